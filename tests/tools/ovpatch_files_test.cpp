// End-to-end checks of the ovpatch subcommands that work on diffs and
// packages: round trips on real files, exit codes and failure lines.

#include "scratchdir.h"
#include "testfiles.h"
#include "toolrun.h"

#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

namespace {

// Outcome holds the exit code and the stderr text as one std::string.
struct Outcome
{
    int exitCode;
    std::string err;
};

class OvpatchFiles : public ::testing::Test
{
protected:
    // An ASSERT in SetUp stops the test before its body, so no test runs without a scratch
    // directory.
    void SetUp() override { ASSERT_TRUE(m_Dir.isValid()); }

    std::string path(const std::string &name) const
    {
        return m_Dir.filePath(QString::fromStdString(name)).toStdString();
    }

    // Runs ovpatch with arguments separated by spaces, as a shell would split
    // them (no name here holds a space).
    Outcome ovpatch(const std::string &arguments) const
    {
        // Splitting on single spaces and skipping empty parts means doubled spaces add no empty
        // arguments. It also means that no path used here may contain a space.
        const ToolRun run = testsupport::runTool(
            "ovpatch", QString::fromStdString(arguments).split(' ', Qt::SkipEmptyParts));
        return {run.exitCode, run.errText()};
    }

    static std::string read(const std::string &file)
    {
        return testsupport::readFile(QString::fromStdString(file)).toStdString();
    }

    static void write(const std::string &file, const std::string &bytes)
    {
        testsupport::writeFile(QString::fromStdString(file), QByteArray::fromStdString(bytes));
    }

    // Two real executables of this build stand in for an old and a new version.
    std::string oldFile() const { return std::string(OV3_BIN_DIR) + "/ovpatch"; }
    // readlink does not add a terminating NUL, so the returned count n sets the length. One byte
    // of the buffer is left spare. If the call fails, n is -1 and the result is an empty string.
    std::string newFile() const
    {
        char self[4096];
        const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
        return std::string(self, n > 0 ? static_cast<size_t>(n) : 0);
    }

private:
    ScratchDir m_Dir;
};

TEST_F(OvpatchFiles, DiffAndApplyRoundTripInEveryMethod)
{
    const std::string expected = read(newFile());
    // There are three --method values and a --header diff, and each round trip reuses the diff and
    // result paths.
    for (const std::string options : {"--method 0", "--method 1", "--method 2", "--header"}) {
        const std::string diff = path("diff");
        const std::string result = path("result");
        ASSERT_EQ(
            ovpatch("diff " + options + " " + oldFile() + " " + newFile() + " " + diff).exitCode, 0)
            << options;
        // Only a diff made with --header is applied with --header. Diffs made with --method are
        // applied without options.
        const std::string header = options == "--header" ? "--header " : "";
        const Outcome applied =
            ovpatch("apply-diff " + header + oldFile() + " " + diff + " " + result);
        ASSERT_EQ(applied.exitCode, 0) << options << applied.err;
        // EXPECT_TRUE on == keeps a failure from printing both executables' bytes.
        EXPECT_TRUE(read(result) == expected) << options;
    }
}

TEST_F(OvpatchFiles, PackAndUnpackRoundTrip)
{
    const std::string package = path("package._lzma2_");
    const std::string output = path("unpacked");
    // The first package is made with --plain and the second without, into the same path; both must
    // unpack to the exact input.
    ASSERT_EQ(ovpatch("pack --plain " + oldFile() + " " + package).exitCode, 0);
    ASSERT_EQ(ovpatch("unpack " + package + " " + output).exitCode, 0);
    EXPECT_TRUE(read(output) == read(oldFile()));
    EXPECT_EQ(ovpatch("pack " + oldFile() + " " + package).exitCode, 0);
    ASSERT_EQ(ovpatch("unpack " + package + " " + output).exitCode, 0);
    EXPECT_TRUE(read(output) == read(oldFile()));
}

TEST_F(OvpatchFiles, FailuresAndUsageErrors)
{
    // A short text file that is neither a package nor a diff nor an executable serves as bad input
    // for several subcommands.
    const std::string notPackage = path("plain.txt");
    write(notPackage, "just text");
    struct Case
    {
        std::string arguments;
        int exitCode;
        std::string err; // first line of stderr
    };
    const std::vector<Case> cases = {
        {"unpack " + notPackage + " " + path("out"), 1,
         "ovpatch: unpacking " + notPackage + " failed: not lzma file\n"},
        {"apply-diff --header " + notPackage + " " + notPackage + " " + path("out"), 1,
         "ovpatch: applying the diff failed: Corrupt patch header\n"},
        {"diff " + path("missing") + " " + notPackage + " " + path("out"), 1,
         "ovpatch: cannot read " + path("missing") + "\n"},
        {"make " + path("missing") + " " + notPackage + " " + path("out"), 1,
         "ovpatch: cannot read " + path("missing") + "\n"},
        {"make " + notPackage + " " + path("missing") + " " + path("out"), 1,
         "ovpatch: cannot read " + path("missing") + "\n"},
        {"diff --method 3 a b c", 2, "ovpatch: --method takes 0, 1 or 2\n"},
        {"apply-diff a b", 2, "ovpatch: apply-diff needs OLD DIFF NEW\n"},
        {"unpack a", 2, "ovpatch: unpack needs PACKAGE OUTPUT\n"},
        {"pack", 2, "ovpatch: pack needs INPUT PACKAGE\n"},
    };
    for (const Case &c : cases) {
        const Outcome run = ovpatch(c.arguments);
        EXPECT_EQ(run.exitCode, c.exitCode) << c.arguments;
        // Only the first stderr line is compared: substr takes everything up to and including the
        // first newline. With no newline, find gives npos, npos+1 wraps to 0 and the substring is
        // empty, which matches no expected line.
        EXPECT_EQ(run.err.substr(0, run.err.find('\n') + 1), c.err) << c.arguments;
    }
    // --verbose shows the engine's own log line.
    const Outcome verbose = ovpatch("--verbose unpack " + notPackage + " " + path("out"));
    EXPECT_NE(verbose.err.find("|ERROR   |              |   |not lzma file\n"), std::string::npos)
        << verbose.err;
}

} // namespace
