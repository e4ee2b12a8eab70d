// The command-line conventions both tools keep on every subcommand: --help
// and -h print the usage, each option with its default and an example to
// stdout; an unknown option, a missing value and a value given to a flag are
// named on stderr with exit 2 before anything runs; options mix with
// operands in any order, as --opt=value or --opt value, and "--" ends them.
#include "demokey.h"
#include "scratchdir.h"
#include "testfiles.h"
#include "toolrun.h"
#include "treesnapshot.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <gtest/gtest.h>

using namespace testsupport;

namespace {

// Parse errors come before any work, so a run that takes longer is a
// command that ran (serve would not come back at all).
ToolRun run(const QString &tool, const QStringList &args)
{
    return runProgram(toolPath(tool), args, QByteArray(), 20000);
}

QString text(const QByteArray &bytes)
{
    return QString::fromUtf8(bytes);
}

struct Subcommand
{
    const char *tool;
    QStringList words;
    // An option that takes a value, and its default as the help shows it
    // ("required" for an option without one); empty when the command has
    // none.
    QString valueOption;
    QString shownDefault;
    // A flag of the command; empty when it has none.
    QString flag;
};

void PrintTo(const Subcommand &c, std::ostream *os)
{
    *os << c.tool << " " << c.words.join(' ').toStdString();
}

const Subcommand kSubcommands[] = {
    {"ovpatch", {"apply"}, "", "", ""},
    {"ovpatch", {"apply-diff"}, "", "", "--header"},
    {"ovpatch", {"detect"}, "", "", ""},
    {"ovpatch", {"diff"}, "--method", "(default: 2)", "--header"},
    {"ovpatch", {"make"}, "", "", "--no-elements"},
    {"ovpatch", {"pack"}, "", "", "--plain"},
    {"ovpatch", {"unpack"}, "", "", ""},
    {"ov3-publish", {"check"}, "--key", "(required)", ""},
    {"ov3-publish", {"keygen"}, "--bits", "(default: 3072)", "--force"},
    {"ov3-publish", {"release"}, "--type", "(default: client)", "--force"},
    {"ov3-publish", {"serve"}, "--port", "(default: 8080)", ""},
    {"ov3-publish", {"sign"}, "", "", ""},
    {"ov3-publish", {"verify"}, "", "", ""},
    {"ov3-publish", {"versions", "decode"}, "", "", ""},
    {"ov3-publish", {"versions", "encode"}, "--license", "(required)", ""},
};

// Runs the tools in a scratch folder of their own, so that a command which
// takes its words for file names writes nothing anywhere else.
class InScratchDir : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_Dir.isValid());
        ASSERT_TRUE(QDir::setCurrent(m_Dir.path()));
    }
    void TearDown() override { QDir::setCurrent(m_Before); }

    ScratchDir m_Dir;

private:
    const QString m_Before = QDir::currentPath();
};

class EverySubcommand : public InScratchDir, public ::testing::WithParamInterface<Subcommand>
{
};

// The help of an option: its line and the lines it wraps onto, up to the next
// option.
QString optionHelp(const QString &help, const QString &option)
{
    const QRegularExpression line("\n  " + QRegularExpression::escape(option) +
                                      "[ \n](.*?)(?=\n  -)",
                                  QRegularExpression::DotMatchesEverythingOption);
    return line.match(help).captured(1).simplified();
}

TEST_P(EverySubcommand, AnswersHelpOnStdout)
{
    const Subcommand &c = GetParam();
    const ToolRun help = run(c.tool, c.words + QStringList{"--help"});
    ASSERT_TRUE(succeeded(help));
    EXPECT_TRUE(help.err.isEmpty()) << help.errText();
    const QString out = text(help.out);
    const QString usage = "usage: " + QString(c.tool) + " " + c.words.join(' ') + " ";
    EXPECT_TRUE(out.startsWith(usage)) << out.toStdString();
    EXPECT_TRUE(out.contains("\nexample:\n  " + QString(c.tool) + " " + c.words.join(' ') + " "))
        << out.toStdString();
    if (!c.valueOption.isEmpty()) {
        EXPECT_TRUE(optionHelp(out, c.valueOption).endsWith(c.shownDefault)) << out.toStdString();
    }
    if (!c.flag.isEmpty()) {
        EXPECT_TRUE(optionHelp(out, c.flag).endsWith("(default: off)")) << out.toStdString();
    }

    // -h anywhere among other words gives the same help.
    const ToolRun shortHelp = run(c.tool, c.words + QStringList{"a", "--no-such-option", "-h"});
    EXPECT_EQ(shortHelp.exitCode, 0);
    EXPECT_EQ(shortHelp.out, help.out);
}

TEST_P(EverySubcommand, NamesBadOptionsWithExitTwo)
{
    const Subcommand &c = GetParam();
    const QString command = QString(c.tool) + ": " + c.words.join(' ') + ": ";
    struct Case
    {
        QStringList words;
        QString says;
    };
    std::vector<Case> cases = {
        {{"a", "--no-such-option", "b"}, "unknown option '--no-such-option'"},
        {{"--no-such-option=1"}, "unknown option '--no-such-option'"},
        {{"-x"}, "unknown option '-x'"},
    };
    if (!c.valueOption.isEmpty()) {
        cases.push_back({{"a", c.valueOption}, c.valueOption + " needs a value"});
        cases.push_back({{c.valueOption, "--no-such-option"}, c.valueOption + " needs a value"});
    }
    if (!c.flag.isEmpty())
        cases.push_back({{c.flag + "=yes", "a"}, c.flag + " takes no value"});
    for (const Case &bad : cases) {
        const ToolRun r = run(c.tool, c.words + bad.words);
        const std::string where = bad.words.join(' ').toStdString();
        EXPECT_EQ(r.exitCode, 2) << where << ": " << r.errText();
        EXPECT_TRUE(r.out.isEmpty()) << where;
        const QString firstLine = text(r.err).section('\n', 0, 0);
        EXPECT_EQ(firstLine, command + bad.says) << where;
        EXPECT_TRUE(text(r.err).section('\n', 1).startsWith("usage: ")) << where;
    }
}

INSTANTIATE_TEST_SUITE_P(
    BothTools, EverySubcommand, ::testing::ValuesIn(kSubcommands),
    [](const ::testing::TestParamInfo<Subcommand> &info) {
        QString name = QString(info.param.tool) + "_" + info.param.words.join('_');
        return name.replace(QRegularExpression("[^A-Za-z0-9]"), "_").toStdString();
    });

// The tools themselves: help listing every command, the version, and the
// errors before a command is known.
using ToolCommandLine = InScratchDir;

TEST_F(ToolCommandLine, HelpVersionAndUnknownWords)
{
    for (const char *tool : {"ovpatch", "ov3-publish"}) {
        for (const char *helpWord : {"--help", "-h"}) {
            const ToolRun help = run(tool, {helpWord});
            ASSERT_TRUE(succeeded(help)) << tool << " " << helpWord;
            const QString out = text(help.out);
            EXPECT_TRUE(out.startsWith("usage: " + QString(tool) + " ")) << out.toStdString();
            EXPECT_TRUE(out.contains("\nexample:\n")) << out.toStdString();
            for (const Subcommand &c : kSubcommands) {
                if (QString(c.tool) != tool)
                    continue;
                EXPECT_TRUE(out.contains("  " + QString(tool) + " " + c.words.join(' ') + " "))
                    << tool << " lacks " << c.words.join(' ').toStdString();
            }
        }
        const ToolRun version = run(tool, {"--version"});
        ASSERT_TRUE(succeeded(version));
        EXPECT_TRUE(
            QRegularExpression("^" + QRegularExpression::escape(tool) + " [0-9]+(\\.[0-9]+)+\n$")
                .match(text(version.out))
                .hasMatch())
            << version.out.toStdString();

        const struct
        {
            QStringList words;
            QString says;
        } cases[] = {
            {{}, "no command given"},
            {{"--no-such-option", "detect"}, "unknown option '--no-such-option'"},
            {{"no-such-command"}, "unknown command 'no-such-command'"},
        };
        for (const auto &bad : cases) {
            const ToolRun r = run(tool, bad.words);
            EXPECT_EQ(r.exitCode, 2) << tool << " " << bad.words.join(' ').toStdString();
            EXPECT_EQ(text(r.err).section('\n', 0, 0), QString(tool) + ": " + bad.says);
            EXPECT_TRUE(r.out.isEmpty());
        }
    }

    // A group answers for its commands.
    const ToolRun group = run("ov3-publish", {"versions", "--help"});
    ASSERT_TRUE(succeeded(group));
    EXPECT_TRUE(group.out.contains("ov3-publish versions encode ") &&
                group.out.contains("ov3-publish versions decode "))
        << group.out.toStdString();
    EXPECT_EQ(run("ov3-publish", {"versions", "list"}).exitCode, 2);
}

// The same diff whichever way its options are written and wherever they
// stand; a file named like an option is reached after "--".
TEST_F(ToolCommandLine, OvpatchOptionsInAnyForm)
{
    const ScratchDir &dir = m_Dir;
    const QString oldFile = dir.filePath("old.bin");
    const QString newFile = dir.filePath("new.bin");
    QByteArray bytes;
    for (int i = 0; i < 4000; ++i)
        bytes += "line " + QByteArray::number(i % 97) + "\n";
    ASSERT_TRUE(writeFile(oldFile, bytes));
    ASSERT_TRUE(writeFile(newFile, bytes.left(9000) + "changed" + bytes.mid(9000)));

    const QString byDefault = dir.filePath("default.diff");
    ASSERT_TRUE(succeeded(run("ovpatch", {"diff", "--header", oldFile, newFile, byDefault})));
    const QStringList forms[] = {
        {"diff", "--header", "--method", "0", oldFile, newFile},
        {"diff", "--method=0", "--header", oldFile, newFile},
        {"diff", oldFile, newFile, "--method", "0", "--header"},
        {"diff", oldFile, "--header", newFile, "--method=0"},
    };
    QByteArray first;
    for (const QStringList &form : forms) {
        const QString out = dir.filePath("form.diff");
        const ToolRun r = run("ovpatch", form + QStringList{out});
        ASSERT_TRUE(succeeded(r)) << form.join(' ').toStdString();
        const QByteArray diff = readFile(out);
        if (first.isEmpty())
            first = diff;
        EXPECT_EQ(diff, first) << form.join(' ').toStdString();
    }
    // The method was taken: an uncompressed body differs from the default.
    EXPECT_NE(first, readFile(byDefault));

    // Only a relative name starts with "-"; the tool runs in dir.
    ASSERT_TRUE(writeFile(dir.filePath("-plain.txt"), "text"));
    const ToolRun detect = run("ovpatch", {"detect", "--", "-plain.txt"});
    EXPECT_TRUE(succeeded(detect));
    EXPECT_EQ(detect.out, "UNKNOWN 0\n");
    EXPECT_EQ(run("ovpatch", {"detect", "-plain.txt"}).exitCode, 2);
}

// A release written with --opt=value and with options after each other in
// another order is the same tree as one written with --opt value; only the
// signatures, which are randomised, may differ. The version answer takes its
// output file after the channel list.
TEST_F(ToolCommandLine, PublishOptionsInAnyForm)
{
    const ScratchDir &dir = m_Dir;
    ASSERT_TRUE(writeTree(dir.filePath("old"), {{"data/a.txt", "one\n"}, {"data/b.txt", "b\n"}}));
    ASSERT_TRUE(writeTree(dir.filePath("new"), {{"data/a.txt", "one, two\n"}, {"c.txt", "c\n"}}));
    const QString key = demoPrivateKey();
    const QStringList spaced = {"release",
                                "--new",
                                dir.filePath("new"),
                                "--old",
                                dir.filePath("old"),
                                "--version",
                                "2",
                                "--version-string",
                                "2.0",
                                "--channel",
                                "stable",
                                "--key",
                                key,
                                "--out",
                                dir.filePath("spaced")};
    const QStringList joined = {"release",
                                "--out=" + dir.filePath("joined"),
                                "--channel=stable",
                                "--key=" + key,
                                "--version-string=2.0",
                                "--old=" + dir.filePath("old"),
                                "--version=2",
                                "--new=" + dir.filePath("new")};
    ASSERT_TRUE(succeeded(run("ov3-publish", spaced)));
    ASSERT_TRUE(succeeded(run("ov3-publish", joined)));
    auto withoutSignatures = [](const QString &root) {
        Snapshot tree = snapshot(root);
        for (auto it = tree.begin(); it != tree.end();)
            it = it.key().endsWith(".sig") ? tree.erase(it) : std::next(it);
        return tree;
    };
    const Snapshot expected = withoutSignatures(dir.filePath("spaced"));
    EXPECT_TRUE(expected.contains("ov3-client-2"));
    EXPECT_TRUE(expected.contains("updater-images/client/2/client/c.txt"))
        << snapshot(dir.filePath("spaced")).keys().join(' ').toStdString();
    EXPECT_EQ(diffSnapshots(expected, withoutSignatures(dir.filePath("joined"))), QStringList());

    const QString answer = dir.filePath("answer");
    for (const QString &channel : {QString("--channel"), QString("--channel=stable:3:3.0")}) {
        QStringList words = {"versions", "encode", "--license=7", channel};
        if (!channel.contains('='))
            words << "stable:3:3.0";
        ASSERT_TRUE(succeeded(run("ov3-publish", words << "beta:4:4.0-beta" << answer)));
        EXPECT_EQ(run("ov3-publish", {"versions", "decode", answer}).out,
                  "license 7\nstable:3:3.0\nbeta:4:4.0-beta\n");
        QFile::remove(answer);
    }
}

} // namespace
