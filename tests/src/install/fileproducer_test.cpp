#include "checksigfunc.h"
#include "clientrelease.h"
#include "crypto.h"
#include "demokey.h"
#include "downloadreplacelists.h"
#include "fileproducer.h"
#include "hashes.h"
#include "makedownloadreplacelistfunc.h"
#include "productinilines.h"
#include "scratchdir.h"
#include "slowfileopspecification.h"
#include "taskrun.h"
#include "testfiles.h"
#include "toolrun.h"

#include <QFileInfo>

#include <gtest/gtest.h>

#include <memory>
#include <ostream>

using namespace testsupport;

namespace {

const int kVersion = 31;

// The bytes of a small release: a real package and patch from ovpatch, which
// is built beside the tests, and a gzip file from zlib.
struct Release
{
    QByteArray patch, package, gzip;
    QByteArray trueBytes = readFile("/bin/true");
    QByteArray falseBytes = readFile("/bin/false");
    QByteArray echoBytes = readFile("/bin/echo");
    QByteArray oldText = "old content\n";
    QByteArray newText = "new readme\n";
    QByteArray bar = QByteArray("new bar library\n").repeated(300);
};

// One installed file of the release and what the server offers for it.
struct KindCase
{
    const char *name;
    PlannedFileKind kind;
    const char *installedName;
    // What the run fetches: its name below the section and its bytes.
    const char *download;
    QByteArray Release::*downloadBytes;
    // The installed file before and after.
    QByteArray Release::*before;
    QByteArray Release::*after;
    // The file section's lines.
    QString (*lines)(const Release &);
};

void PrintTo(const KindCase &c, std::ostream *os)
{
    *os << c.name;
}

const KindCase kKindCases[] = {
    {"Plain", PlannedFileKind::Plain, "data/readme.txt", "data/readme.txt", &Release::newText,
     &Release::oldText, &Release::newText,
     [](const Release &r) { return fileLine("data/readme.txt", r.newText); }},
    {"Package", PlannedFileKind::Package, "lib/libfoo.so.1", "libfoo.so.1._lzma2_",
     &Release::package, &Release::oldText, &Release::echoBytes,
     [](const Release &r) {
         return packageLine("libfoo.so.1._lzma2_", r.package, r.echoBytes, "lib/libfoo.so.1");
     }},
    {"Gzip", PlannedFileKind::Gzip, "lib/libbar.so.1.2", "libbar.so.1.2.gz", &Release::gzip,
     &Release::oldText, &Release::bar,
     [](const Release &r) {
         return packageLine("libbar.so.1.2.gz", r.gzip, r.bar, "lib/libbar.so.1.2");
     }},
    // The full package is listed too; the patch wins because the installed
    // file has its old hash.
    {"Patch", PlannedFileKind::Patch, "bin/app", "app._patch_", &Release::patch,
     &Release::trueBytes, &Release::falseBytes,
     [](const Release &r) {
         return packageLine("app._lzma2_", r.package, r.falseBytes, "bin/app") +
                patchLine("app._patch_", r.patch, r.trueBytes, "bin/app");
     }},
};

class PlannedFileKinds : public ::testing::TestWithParam<KindCase>
{
protected:
    static void SetUpTestSuite() { initCrypto(); }

    void SetUp() override
    {
        if (!QFileInfo::exists(toolPath("ovpatch")))
            GTEST_SKIP() << "ovpatch is not built in this tree";
        QString why;
        ASSERT_TRUE(ClientRelease::artifacts(&m_Release.patch, &m_Release.package, &why))
            << why.toStdString();
        m_Release.gzip = gzipBytes(m_Release.bar);
        ASSERT_TRUE(m_Install.isValid() && m_Temp.isValid());
        m_Paths.step = UpdateStep::Client;
        m_Paths.version = kVersion;
        m_Paths.tempDir = m_Temp.path();
        m_Paths.installDir = m_Install.path();
        m_Paths.fileServerUrl = QStringLiteral("http://files.example/client/");
    }

    // Writes the product ini with its signature, as the ini download leaves
    // them, and checks the pair the way the run does before compiling.
    void writeSignedIni(const QString &section)
    {
        const QString path =
            m_Temp.filePath(MakeDownloadReplaceListFunc::iniFileName(m_Paths.step));
        const QByteArray ini = (releaseKeys(kVersion, QStringLiteral("client")) +
                                QStringLiteral("[client]\n") + section)
                                   .toUtf8();
        QString why;
        const QByteArray signature = demoSignature(ini, &why);
        ASSERT_FALSE(signature.isEmpty()) << why.toStdString();
        ASSERT_TRUE(writeFile(path, ini));
        ASSERT_TRUE(writeFile(path + QStringLiteral(".sig"), signature));
        ASSERT_TRUE(CheckSigFunc(path, QString()).run());
    }

    ScratchDir m_Install;
    ScratchDir m_Temp;
    SessionPaths m_Paths;
    Release m_Release;
};

// The compiler resolves a file once; the download lands where the producer
// reads, the patch starts from a copy of the installed file that has the old
// hash, and the file produced has the hash the plan expects.
TEST_P(PlannedFileKinds, DownloadProducerAndPatchBaseAgree)
{
    const KindCase &c = GetParam();
    const QByteArray &downloadBytes = m_Release.*c.downloadBytes;
    const QByteArray &before = m_Release.*c.before;
    const QByteArray &after = m_Release.*c.after;
    const QString installed = m_Install.filePath(c.installedName);
    ASSERT_TRUE(writeFile(installed, before));
    writeSignedIni(c.lines(m_Release));

    DownloadReplaceLists lists;
    ASSERT_TRUE(MakeDownloadReplaceListFunc(m_Paths, &lists).run());
    ASSERT_EQ(lists.replaceList.size(), 1);
    ASSERT_EQ(lists.downloadList.size(), 1);
    const PlannedFile file = lists.replaceList[0];
    EXPECT_EQ(file.kind, c.kind);
    EXPECT_EQ(file.installedPath, installed);
    EXPECT_EQ(file.outputPath, installed + QStringLiteral(".ov3_new"));

    // The download: fetched from the section's folder of this version into
    // the session directory, vouched for by its own line.
    EXPECT_EQ(lists.downloadList[0].downloadPath, file.downloadPath);
    EXPECT_EQ(file.downloadPath, m_Temp.filePath(c.download));
    EXPECT_EQ(file.downloadUrl,
              QStringLiteral("http://files.example/client/31/client/") + c.download);
    EXPECT_EQ(file.downloadSha512, sha512Hex(downloadBytes));
    EXPECT_EQ(file.downloadSize, quint64(downloadBytes.size()));
    EXPECT_EQ(FileProducer::sourcePath(file), file.downloadPath);

    if (c.kind == PlannedFileKind::Patch) {
        EXPECT_EQ(file.patchBasePath, m_Temp.filePath(QString(c.installedName) + "_old"));
        EXPECT_EQ(file.patchBaseSha512, sha512Hex(before));
        EXPECT_EQ(file.patchBaseSize, quint64(before.size()));
    } else {
        EXPECT_TRUE(file.patchBasePath.isEmpty());
    }
    EXPECT_EQ(file.producedSha512, sha512Hex(after));
    EXPECT_EQ(file.producedSize, quint64(after.size()));

    // What the download would leave, then the producer on its own.
    ASSERT_TRUE(writeFile(file.downloadPath, downloadBytes));
    std::unique_ptr<SlowFileOpSpecification> produce(
        FileProducer::makeTask(file, nullptr, nullptr, 1.0));
    QStringList messages;
    ASSERT_TRUE(runTask(produce.get(), &messages));
    EXPECT_EQ(produce->m_TaskState, TaskSpecification::FINISHED)
        << messages.join('\n').toStdString();
    EXPECT_EQ(sha512Hex(readFile(file.outputPath)), file.producedSha512);
    if (c.kind == PlannedFileKind::Patch) {
        EXPECT_EQ(sha512Hex(readFile(file.patchBasePath)), file.patchBaseSha512);
    }
    // The installed file is replaced later, by the swap.
    EXPECT_EQ(readFile(installed), before);
}

INSTANTIATE_TEST_SUITE_P(EachKind, PlannedFileKinds, ::testing::ValuesIn(kKindCases),
                         [](const ::testing::TestParamInfo<KindCase> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
