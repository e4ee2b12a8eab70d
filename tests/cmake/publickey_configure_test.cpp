// Configuring the source tree: which public key a build trusts is an explicit
// choice, and the public demo key is trusted only when asked for by name.
// Configure only (no build), each case in a scratch tree of its own.
#include "demokey.h"
#include "opensslsignature.h"
#include "scratchdir.h"
#include "testfiles.h"
#include "toolrun.h"

#include <QFile>
#include <gtest/gtest.h>

#include <functional>
#include <ostream>

using testsupport::readFile;
using testsupport::writeFile;

namespace {

struct Keys
{
    QString own;        // a key pair made for the test
    QString paddedDemo; // the demo key padded to a key area, as keygen writes keys
    QString privateOwn; // the private half of own
};

struct Case
{
    const char *name;
    std::function<QStringList(const Keys &)> options;
    bool configures;
    // The generated settings' demo flag when it configures; text the failure
    // names otherwise.
    QStringList expected;
};

void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.name;
}

QString settingsOf(const QString &tree)
{
    return QString::fromUtf8(readFile(tree + "/src/generated/ov3settings.h"));
}

class PublicKeyConfigure : public ::testing::TestWithParam<Case>
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_Dir.isValid());
        ASSERT_TRUE(OpensslSignature::makeKey(m_Dir.path(), "own"));
        m_Keys.own = m_Dir.filePath("own.public.der");
        m_Keys.privateOwn = m_Dir.filePath("own.private.der");
        m_Keys.paddedDemo = m_Dir.filePath("demo-area.der");
        QByteArray area = readFile(testsupport::demoPublicKey());
        area.append(QByteArray(2048 - area.size(), '\0'));
        ASSERT_TRUE(writeFile(m_Keys.paddedDemo, area));
    }

    ScratchDir m_Dir;
    Keys m_Keys;
};

TEST_P(PublicKeyConfigure, TrustsOnlyWhatWasAskedFor)
{
    const Case &c = GetParam();
    const QString tree = m_Dir.filePath("tree");
    const ToolRun run = testsupport::runProgram(
        QStringLiteral(OV3_CMAKE_COMMAND),
        QStringList{"-S", QStringLiteral(OV3_SOURCE_DIR), "-B", tree} + c.options(m_Keys));
    ASSERT_TRUE(run.finished);
    // CMake folds long messages; the checks read the words, not the lines.
    const QString output = QString::fromLocal8Bit(run.out + run.err).simplified();
    if (c.configures) {
        EXPECT_EQ(run.exitCode, 0) << output.toStdString();
        for (const QString &line : c.expected)
            EXPECT_TRUE(settingsOf(tree).contains(line)) << line.toStdString();
    } else {
        EXPECT_NE(run.exitCode, 0);
        for (const QString &text : c.expected)
            EXPECT_TRUE(output.contains(text)) << text.toStdString() << "\n"
                                               << output.toStdString();
        EXPECT_FALSE(QFile::exists(tree + "/Makefile"));
    }
}

const QStringList HOW_TO_MAKE_A_KEY = {
    "No public key configured",
    // ov3-publish is built first, in a tree that needs no key of its own.
    "cmake -S . -B build-keygen -DOV3_DEMO_KEY=ON",
    "cmake --build build-keygen --target ov3-publish",
    "build-keygen/bin/ov3-publish keygen private.der public.der",
    "-DOV3_PUBLIC_KEY=/path/public.der",
};

INSTANTIATE_TEST_SUITE_P(
    Cases, PublicKeyConfigure,
    ::testing::Values(
        Case{"NoKey", [](const Keys &) { return QStringList(); }, false, HOW_TO_MAKE_A_KEY},
        Case{"DemoOptIn",
             [](const Keys &) { return QStringList{"-DOV3_DEMO_KEY=ON"}; },
             true,
             {"#define OV3_TRUSTS_DEMO_KEY 1"}},
        Case{"OwnKey",
             [](const Keys &k) { return QStringList{"-DOV3_PUBLIC_KEY=" + k.own}; },
             true,
             {"#define OV3_TRUSTS_DEMO_KEY 0"}},
        // What a cache from before the opt-in holds.
        Case{"DemoKeyByPath",
             [](const Keys &) {
                 return QStringList{"-DOV3_PUBLIC_KEY=" + testsupport::demoPublicKey()};
             },
             false,
             {"is the public demo key", "-DOV3_DEMO_KEY=ON"}},
        Case{"DemoKeyCopiedAndPadded",
             [](const Keys &k) { return QStringList{"-DOV3_PUBLIC_KEY=" + k.paddedDemo}; },
             false,
             {"is the public demo key"}},
        Case{"OwnKeyWithDemoOptIn",
             [](const Keys &k) {
                 return QStringList{"-DOV3_PUBLIC_KEY=" + k.own, "-DOV3_DEMO_KEY=ON"};
             },
             false,
             {"name different keys"}},
        Case{"PrivateKey",
             [](const Keys &k) { return QStringList{"-DOV3_PUBLIC_KEY=" + k.privateOwn}; },
             false,
             {"is a private key"}},
        Case{"MissingKeyFile",
             [](const Keys &k) { return QStringList{"-DOV3_PUBLIC_KEY=" + k.own + ".gone"}; },
             false,
             {"not found", "ov3-publish keygen private.der public.der"}},
        // The sanitizer tree builds the engine alone and needs no key.
        Case{"EngineOnlyNeedsNoKey",
             [](const Keys &) { return QStringList{"-DOV3_ENGINE_ONLY=ON"}; },
             true,
             {}}),
    [](const ::testing::TestParamInfo<Case> &info) { return info.param.name; });

} // namespace
