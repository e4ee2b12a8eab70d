/*
 * Tests the compilation step that reads a product ini from the temporary directory and turns it
 * into download, replace, delete, pre-install and post-install lists. The Compile fixture gives
 * each test one scratch directory as the installation and another as the temporary directory. It
 * writes the ini, installed files and cached files there, then runs MakeDownloadReplaceListFunc
 * synchronously while collecting its message and progress signals. Parameterised suites cover the
 * per-file decision table, paths that leave those directories, two lines for one name, and the
 * release keys. Further tests check ordering, progress counting, malformed lines, delete and
 * command lines, the asynchronous task wrapper, and how PlannedFile derives installed names.
 */
#include "downloadreplacelists.h"
#include "hashes.h"
#include "makedownloadreplacelistfunc.h"
#include "makedownloadreplacelisttaskspecification.h"
#include "productinilines.h"
#include "scratchdir.h"
#include "testfiles.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <ostream>

using namespace testsupport;

namespace {

// The ini lines advertise the hashes and sizes of these contents. An installed file holding kNew
// is therefore current, and one holding kOld matches a patch line's source hash.
const QByteArray kNew = "the new content of the file";
const QByteArray kOld = "the old content";
const QByteArray kOther = "something the user changed";
const QByteArray kPackage = "package bytes standing in for an lzma2 package";
const QByteArray kPatch = "patch bytes";

// The patch a planned file is made with, empty when none.
QString patchName(const PlannedFile &file)
{
    // Package and plain entries give a null QString here, which compares equal to the "" that the
    // table rows give as their expected patch name.
    return file.kind == PlannedFileKind::Patch ? file.downloadName : QString();
}

// Each test gets a fresh installation and temporary directory. SetUp fills SessionPaths for the
// client step at version 5002, and the release keys that writeIni prepends must match those
// values.
class Compile : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Asserting here ends the test before anything is written if a scratch directory could not
        // be made.
        ASSERT_TRUE(m_Install.isValid());
        ASSERT_TRUE(m_Temp.isValid());
        m_Paths.step = UpdateStep::Client;
        m_Paths.version = 5002;
        m_Paths.tempDir = m_Temp.path();
        m_Paths.installDir = m_Install.path();
    }

    QString iniPath() const
    {
        // The ini sits directly in the temporary directory under a name that depends on the step,
        // so a test that changes m_Paths.step must do so before writing the ini.
        return m_Temp.path() + QLatin1Char('/') +
               MakeDownloadReplaceListFunc::iniFileName(m_Paths.step);
    }
    // The product ini of the release this run asks for, with text after its
    // keys.
    void writeIni(const QString &text)
    {
        // The version and type keys go before the first section. Without them the compilation
        // refuses the manifest, as the ReleaseKeys cases show.
        writeRawIni(
            releaseKeys(m_Paths.version, MakeDownloadReplaceListFunc::releaseType(m_Paths.step)) +
            text);
    }
    // Writes the text exactly as given, for cases that need wrong, missing or misplaced release
    // keys.
    void writeRawIni(const QString &text) { ASSERT_TRUE(writeFile(iniPath(), text.toUtf8())); }
    // Paths are relative to the installation; writeFile also creates missing parent directories,
    // as later tests rely on.
    void install(const QString &rel, const QByteArray &data)
    {
        ASSERT_TRUE(writeFile(m_Install.path() + QLatin1Char('/') + rel, data));
    }
    // Places a file in the temporary directory, where a matching download counts as already
    // fetched.
    void cache(const QString &rel, const QByteArray &data)
    {
        ASSERT_TRUE(writeFile(m_Temp.path() + QLatin1Char('/') + rel, data));
    }

    // A new func is built on each call and fills m_Lists in place. Messages and progress
    // accumulate across calls, so a test that compiles repeatedly clears them itself.
    bool compile()
    {
        MakeDownloadReplaceListFunc func(m_Paths, &m_Lists);
        // The connections are made before run so that the very first message is captured as well.
        QObject::connect(&func, &ASyncFunc::message, [this](const QString &m) { m_Messages << m; });
        QObject::connect(&func, &ASyncFunc::progress, [this](qreal p) { m_Progress << p; });
        return func.run();
    }

    // True only when all five lists are empty, for cases where nothing may be planned.
    bool listsEmpty() const
    {
        return m_Lists.downloadList.isEmpty() && m_Lists.replaceList.isEmpty() &&
               m_Lists.deleteList.isEmpty() && m_Lists.preInstallList.isEmpty() &&
               m_Lists.postInstallList.isEmpty();
    }

    ScratchDir m_Install;
    ScratchDir m_Temp;
    SessionPaths m_Paths;
    DownloadReplaceLists m_Lists;
    QStringList m_Messages;
    QList<qreal> m_Progress;
};

// One row of the decision table, for a package line with a patch line for the
// same installed file, or for a plain file line.
struct DecisionCase
{
    const char *name;
    // When true, the ini holds a package line and a patch line that both target bin/app.bin; when
    // false, it holds a single plain file line for that path.
    bool packed;
    const char *installed;  // content of the installed file, or null when missing
    const char *cachedName; // a file already in the temporary directory, or null
    // Written under cachedName; ignored when cachedName is null.
    const char *cachedData;
    // False means the installed file is current, so both the replace list and the download list
    // must stay empty.
    bool expectReplace;
    const char *expectDownload; // name of the one expected download, or null
    // The patch name the replace entry must carry, or "" when the file is produced without a
    // patch.
    const char *expectPatchName;
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const DecisionCase &c, std::ostream *os)
{
    *os << c.name;
}

// Combines the Compile fixture with the DecisionCase rows below.
class Decision : public Compile, public ::testing::WithParamInterface<DecisionCase>
{
};

// For example, OldHashChoosesPatch installs kOld, which equals the patch line's source hash. The
// replace entry therefore names app.bin_patch_, and the only download is the patch, with kPatch's
// hash and size.
TEST_P(Decision, FollowsTheDecisionTable)
{
    const DecisionCase &c = GetParam();
    const QString target = QStringLiteral("bin/app.bin");
    // The patch's source content is kOld, so only an installed kOld can make the patch usable.
    if (c.packed) {
        writeIni(QStringLiteral("[client]\n") +
                 packageLine(QStringLiteral("app.pkg._lzma2_"), kPackage, kNew, target) +
                 patchLine(QStringLiteral("app.bin_patch_"), kPatch, kOld, target));
    } else {
        writeIni(QStringLiteral("[client]\n") + fileLine(target, kNew));
    }
    if (c.installed)
        install(target, c.installed);
    if (c.cachedName)
        cache(QString::fromLatin1(c.cachedName), c.cachedData);

    ASSERT_TRUE(compile());

    // A kept file ends the check here, since no other fields are produced for it.
    if (!c.expectReplace) {
        EXPECT_TRUE(m_Lists.replaceList.isEmpty());
        EXPECT_TRUE(m_Lists.downloadList.isEmpty());
        return;
    }
    ASSERT_EQ(m_Lists.replaceList.size(), 1);
    const PlannedFile &re = m_Lists.replaceList[0];
    EXPECT_EQ(re.section, QStringLiteral("client"));
    EXPECT_EQ(patchName(re), QString::fromLatin1(c.expectPatchName));
    // A packaged entry is keyed by the package name, while installedName is always the target
    // path; for a plain line the key and the installed name are both the path.
    EXPECT_EQ(re.key, c.packed ? QStringLiteral("app.pkg._lzma2_") : target);
    EXPECT_EQ(re.installedName, target);
    // The produced hash and size are those of kNew whether a package, a patch or a plain download
    // supplies it.
    EXPECT_EQ(re.producedSha512, sha512Hex(kNew));
    EXPECT_EQ(re.producedSize, quint64(kNew.size()));

    // A null expected download means a cached copy with the right hash satisfies the download, yet
    // the replace entry is still planned.
    if (!c.expectDownload) {
        EXPECT_TRUE(m_Lists.downloadList.isEmpty());
        return;
    }
    ASSERT_EQ(m_Lists.downloadList.size(), 1);
    const PlannedFile &dl = m_Lists.downloadList[0];
    EXPECT_EQ(dl.section, QStringLiteral("client"));
    EXPECT_EQ(dl.downloadName, QString::fromLatin1(c.expectDownload));
    // The expected bytes are chosen by name. A name ending in "_patch_" means kPatch; otherwise a
    // packed row expects kPackage and a plain row expects kNew, so PlainMissing checks the hash of
    // kNew under "bin/app.bin".
    const QByteArray expected =
        dl.downloadName.endsWith(QLatin1String("_patch_")) ? kPatch : (c.packed ? kPackage : kNew);
    EXPECT_EQ(dl.downloadSha512, sha512Hex(expected));
    EXPECT_EQ(dl.downloadSize, quint64(expected.size()));
}

// CorruptCachedPackageIsFetchedAgain caches "truncated", whose hash differs from kPackage's, so
// the package is queued again. CachedPatchIsReused needs both the installed kOld and a cached
// kPatch before it skips the download.
INSTANTIATE_TEST_SUITE_P(
    Rows, Decision,
    ::testing::Values(
        DecisionCase{"MissingDownloadsPackage", true, nullptr, nullptr, nullptr, true,
                     "app.pkg._lzma2_", ""},
        DecisionCase{"OldHashChoosesPatch", true, kOld.constData(), nullptr, nullptr, true,
                     "app.bin_patch_", "app.bin_patch_"},
        DecisionCase{"DifferingDownloadsPackage", true, kOther.constData(), nullptr, nullptr, true,
                     "app.pkg._lzma2_", ""},
        DecisionCase{"CurrentIsKept", true, kNew.constData(), nullptr, nullptr, false, nullptr, ""},
        DecisionCase{"CachedPackageIsReused", true, nullptr, "app.pkg._lzma2_",
                     kPackage.constData(), true, nullptr, ""},
        DecisionCase{"CorruptCachedPackageIsFetchedAgain", true, nullptr, "app.pkg._lzma2_",
                     "truncated", true, "app.pkg._lzma2_", ""},
        DecisionCase{"CachedPatchIsReused", true, kOld.constData(), "app.bin_patch_",
                     kPatch.constData(), true, nullptr, "app.bin_patch_"},
        DecisionCase{"PlainMissing", false, nullptr, nullptr, nullptr, true, "bin/app.bin", ""},
        DecisionCase{"PlainDiffering", false, kOld.constData(), nullptr, nullptr, true,
                     "bin/app.bin", ""},
        DecisionCase{"PlainCurrent", false, kNew.constData(), nullptr, nullptr, false, nullptr, ""},
        DecisionCase{"PlainCached", false, nullptr, "bin/app.bin", kNew.constData(), true, nullptr,
                     ""}),
    [](const ::testing::TestParamInfo<DecisionCase> &info) {
        // The case name becomes the test name, so each name must be unique within the suite and a
        // valid identifier.
        return std::string(info.param.name);
    });

// In the updater step, current files are copied into the temporary directory under their relative
// paths, including subdirectories, and nothing is put on any list.
TEST_F(Compile, SelfUpdateCopiesCurrentFilesIntoTheSession)
{
    // The step is changed before writeIni so that both the release keys and the ini file name
    // follow the updater.
    m_Paths.step = UpdateStep::Updater;
    writeIni(
        QStringLiteral("[updater]\n") +
        packageLine(QStringLiteral("a.bin._lzma2_"), kPackage, kNew, QStringLiteral("dir/a.bin")) +
        fileLine(QStringLiteral("b.txt"), kOld));
    install(QStringLiteral("dir/a.bin"), kNew);
    install(QStringLiteral("b.txt"), kOld);

    ASSERT_TRUE(compile());
    EXPECT_TRUE(listsEmpty());
    EXPECT_EQ(readFile(m_Temp.path() + QStringLiteral("/dir/a.bin")), kNew);
    EXPECT_EQ(readFile(m_Temp.path() + QStringLiteral("/b.txt")), kOld);
    EXPECT_EQ(m_Messages.value(0),
              QStringLiteral("Compiling download and replace list for updater"));
}

TEST_F(Compile, NewestMatchingPatchWinsAndPatchesStayInTheirSection)
{
    const QString target = QStringLiteral("app.bin");
    const QString other = QStringLiteral("other.bin");
    // The reader returns the keys sorted, so of the two patches that apply,
    // "b_patch_" is the newer line and wins; "c_patch_" is tried first but does
    // not match. The patch for other.bin sits in another section and must not
    // be used for the file of section "b_sec".
    writeIni(QStringLiteral("[a_sec]\n") + patchLine(QStringLiteral("z_patch_"), "z", kOld, other) +
             QStringLiteral("[b_sec]\n") +
             packageLine(QStringLiteral("app._lzma2_"), kPackage, kNew, target) +
             packageLine(QStringLiteral("other._lzma2_"), kPackage, kNew, other) +
             patchLine(QStringLiteral("a_patch_"), "a", kOld, target) +
             patchLine(QStringLiteral("b_patch_"), "b", kOld, target) +
             patchLine(QStringLiteral("c_patch_"), "c", kOther, target));
    // other.bin also holds kOld, which matches z_patch_'s source hash. That patch sits in section
    // a_sec, however, so other.bin gets no patch and its package is downloaded.
    install(target, kOld);
    install(other, kOld);
    ASSERT_TRUE(compile());
    // The first replace entry is app.bin's, then other.bin's, in the order of b_sec's file lines.
    ASSERT_EQ(m_Lists.replaceList.size(), 2);
    EXPECT_EQ(patchName(m_Lists.replaceList[0]), QStringLiteral("b_patch_"));
    EXPECT_EQ(patchName(m_Lists.replaceList[1]), QString());
    ASSERT_EQ(m_Lists.downloadList.size(), 2);
    EXPECT_EQ(m_Lists.downloadList[0].downloadName, QStringLiteral("b_patch_"));
    // a_patch_ and b_patch_ have the same source hash, so only the download's hash, that of "b",
    // shows which one was chosen.
    EXPECT_EQ(m_Lists.downloadList[0].downloadSha512, sha512Hex("b"));
    EXPECT_EQ(m_Lists.downloadList[1].downloadName, QStringLiteral("other._lzma2_"));
}

// The installed files are hashed side by side; the lists must still come out
// in the ini's order with each file's own verdict, whichever hash ends first.
TEST_F(Compile, ManyFilesKeepTheirOrderAndTheirOwnVerdicts)
{
    // The state comes from i % 4, so f00 is missing, f01 current, f02 differing, f03 patchable,
    // and so on: twelve files of each state.
    enum State
    {
        Missing,
        Current,
        Differing,
        Patchable
    };
    QString ini = QStringLiteral("[client]\n");
    QStringList expectReplaced, expectPatchNames, expectDownloads;
    for (int i = 0; i < 48; ++i) {
        const QString name = QStringLiteral("f%1.bin").arg(i, 2, 10, QLatin1Char('0'));
        const QString patch = QStringLiteral("f%1_patch_").arg(i, 2, 10, QLatin1Char('0'));
        // Files of different sizes, so the hashes end in no fixed order.
        const QByteArray content = kNew + QByteArray((i * 37) % 11 * 50000, char(i));
        // Each file's old content differs by its count of 'o' bytes, so no patch's source hash
        // matches another file.
        const QByteArray old = kOld + QByteArray(i, 'o');
        ini += packageLine(name + QStringLiteral("._lzma2_"), kPackage, content, name);
        const State state = State(i % 4);
        if (state == Patchable)
            ini += patchLine(patch, kPatch, old, name);
        if (state == Current)
            install(name, content);
        else if (state == Differing)
            install(name, kOther);
        else if (state == Patchable)
            install(name, old);
        // Current files produce neither a replace entry nor a download, so they add no
        // expectation.
        if (state == Current)
            continue;
        expectReplaced << name + QStringLiteral("._lzma2_");
        expectPatchNames << (state == Patchable ? patch : QString());
        // Patchable files download their patch; missing and differing files download their
        // package.
        expectDownloads << (state == Patchable ? patch : name + QStringLiteral("._lzma2_"));
    }
    writeIni(ini);
    ASSERT_TRUE(compile());

    QStringList replaced, patchNames, downloads;
    for (const PlannedFile &re : m_Lists.replaceList) {
        replaced << re.key;
        patchNames << patchName(re);
    }
    for (const PlannedFile &dl : m_Lists.downloadList)
        downloads << dl.downloadName;
    EXPECT_EQ(replaced, expectReplaced);
    EXPECT_EQ(patchNames, expectPatchNames);
    EXPECT_EQ(downloads, expectDownloads);
    // One step per file line, counted against the 60 lines of the ini.
    ASSERT_EQ(m_Progress.size(), 48);
    EXPECT_DOUBLE_EQ(m_Progress.last(), 48.0 / 60);
}

TEST_F(Compile, HashesCompareIgnoringCase)
{
    // The line has only a hash and a size; its hash is written in upper case and still matches the
    // installed copy, so nothing is planned.
    writeIni(QStringLiteral("[client]\n") +
             iniLine(QStringLiteral("a.bin"),
                     {sha512Hex(kNew).toUpper(), QString::number(kNew.size())}));
    install(QStringLiteral("a.bin"), kNew);
    ASSERT_TRUE(compile());
    EXPECT_TRUE(listsEmpty());
}

TEST_F(Compile, MalformedFileLinesAreSkippedAndSizesReadAsNumbers)
{
    // a.bin has three fields and b.bin has one, so both are skipped with a warning each. c.bin has
    // a valid hash and a non-numeric size; it is kept with size 0 and, since it is not installed,
    // downloaded.
    writeIni(QStringLiteral("[client]\n"
                            "a.bin = 11::22::33\n"
                            "b.bin = onlyonefield\n"
                            "c.bin = ") +
             sha512Hex(kNew) + QStringLiteral("::not-a-number\n"));
    ASSERT_TRUE(compile());
    EXPECT_EQ(m_Messages.count(
                  QStringLiteral("Warning: product ini contains invalid line in section client")),
              2);
    ASSERT_EQ(m_Lists.downloadList.size(), 1);
    EXPECT_EQ(m_Lists.downloadList[0].downloadName, QStringLiteral("c.bin"));
    EXPECT_EQ(m_Lists.downloadList[0].downloadSize, 0u);
}

// Unlike a bad file line, a patch line with four fields instead of five fails the whole
// compilation.
TEST_F(Compile, MalformedPatchLineFailsTheCompilation)
{
    writeIni(QStringLiteral("[client]\n") + fileLine(QStringLiteral("a.bin"), kNew) +
             QStringLiteral("a_patch_ = 1::2::3::4\n"));
    EXPECT_FALSE(compile());
    EXPECT_TRUE(m_Messages.contains(
        QStringLiteral("Warning: product ini contains invalid line in section client")));
}

TEST_F(Compile, ProductIniWithoutEntriesFails)
{
    // Case 0 has no ini file at all. Case 1 has only the release keys. In case 2 the line ends up
    // among the keys before any section, so it is no file entry. Case 3 has a section without
    // lines.
    const QStringList inis = {QString(), QStringLiteral(""), QStringLiteral("a.bin = 1::2\n"),
                              QStringLiteral("[empty]\n")};
    for (int i = 0; i < inis.size(); ++i) {
        SCOPED_TRACE(i);
        // Removing the file first gives case 0 a missing ini; the later cases write a new one
        // anyway.
        QFile::remove(iniPath());
        if (i > 0)
            writeIni(inis[i]);
        m_Messages.clear();
        EXPECT_FALSE(compile());
        EXPECT_TRUE(m_Messages.contains(QStringLiteral("No files in product ini")));
    }
}

TEST_F(Compile, DeleteLines)
{
    // olddir is a directory with a subdirectory, while the other installed names are plain files.
    QDir(m_Install.path()).mkpath(QStringLiteral("olddir/sub"));
    for (const char *f : {"two", "eleven", "twelve", "word", "nine"})
        install(QString::fromLatin1(f), "x");
    writeIni(QStringLiteral("[delete]\n"
                            "olddir = 2\n"
                            "two = 2\n"
                            "eleven = 11\n"
                            "twelve = 12\n"
                            "word = remove\n"
                            "nine = 9\n"
                            "missing = 2\n"));
    // The line with value 2 gives a recursive entry whether the path is a directory or a file. The
    // "eleven" line and the line for a path that is not installed give no entry, and the other
    // lines give non-recursive entries. The list comes out sorted by path rather than in the ini's
    // order.
    ASSERT_TRUE(compile());
    QStringList got;
    for (const DeleteEntry &e : m_Lists.deleteList)
        got << e.path + (e.recursive ? QStringLiteral(":r") : QString());
    EXPECT_EQ(got, QStringList({QStringLiteral("nine"), QStringLiteral("olddir:r"),
                                QStringLiteral("twelve"), QStringLiteral("two:r"),
                                QStringLiteral("word")}));
}

TEST_F(Compile, CommandLines)
{
    // A value holds the platforms, then arguments joined by "::", then an optional flag.
    // "__OV3_DIR__" in an argument becomes the installation path, and windows.exe names no linux64
    // platform, so it is not queued.
    writeIni(QStringLiteral("[postinstall]\n"
                            "post.sh = linux32::linux64, a::__OV3_DIR__/x, optional\n"
                            "twice.sh = LINUX64::linux64\n"
                            "windows.exe = win32::win64::mac, a\n"
                            "[preinstall]\n"
                            "pre.sh = linux64, --keep::b=1, Optional\n"));
    ASSERT_TRUE(compile());
    ASSERT_EQ(m_Lists.postInstallList.size(), 3);
    const CommandEntry &post = m_Lists.postInstallList[0];
    EXPECT_EQ(post.command, QStringLiteral("post.sh"));
    EXPECT_EQ(post.args,
              QStringList({QStringLiteral("a"), m_Install.path() + QStringLiteral("/x")}));
    EXPECT_FALSE(post.required);
    EXPECT_EQ(m_Lists.postInstallList[1].command, QStringLiteral("twice.sh"));
    // twice.sh is queued once for each of its two platform spellings, LINUX64 and linux64.
    EXPECT_EQ(m_Lists.postInstallList[2].command, QStringLiteral("twice.sh"));
    EXPECT_TRUE(m_Lists.postInstallList[1].args.isEmpty());
    ASSERT_EQ(m_Lists.preInstallList.size(), 1);
    // "optional" is matched exactly; any other spelling keeps the command required.
    EXPECT_TRUE(m_Lists.preInstallList[0].required);
    EXPECT_EQ(m_Lists.preInstallList[0].args,
              QStringList({QStringLiteral("--keep"), QStringLiteral("b=1")}));
    // Command lines emit no progress.
    EXPECT_TRUE(m_Progress.isEmpty());
}

// Commands start from the temporary directory. A command's program that is
// current in the installation is not downloaded, so the installed copy is put
// there (over a stale one); a changed one is downloaded as usual.
TEST_F(Compile, CurrentCommandProgramsAreCopiedIntoTheSession)
{
    // tools/post.sh and pre.sh are current as installed. new.sh is installed with kOld while its
    // line expects kNew.
    writeIni(QStringLiteral("[client]\n") + fileLine(QStringLiteral("tools/post.sh"), kOld) +
             fileLine(QStringLiteral("pre.sh"), kOld) + fileLine(QStringLiteral("new.sh"), kNew) +
             QStringLiteral("[postinstall]\ntools/post.sh = linux64\nnew.sh = linux64\n"
                            "[preinstall]\npre.sh = linux64\n"));
    install(QStringLiteral("tools/post.sh"), kOld);
    install(QStringLiteral("pre.sh"), kOld);
    install(QStringLiteral("new.sh"), kOld);
    // The stale cached pre.sh must be overwritten by the installed copy.
    cache(QStringLiteral("pre.sh"), "left by an earlier session");

    ASSERT_TRUE(compile());
    EXPECT_EQ(readFile(m_Temp.path() + QStringLiteral("/tools/post.sh")), kOld);
    EXPECT_EQ(readFile(m_Temp.path() + QStringLiteral("/pre.sh")), kOld);
    // new.sh is downloaded rather than copied, so nothing is placed under its name.
    EXPECT_FALSE(QFileInfo::exists(m_Temp.path() + QStringLiteral("/new.sh")));
    ASSERT_EQ(m_Lists.downloadList.size(), 1);
    EXPECT_EQ(m_Lists.downloadList[0].downloadName, QStringLiteral("new.sh"));
}

TEST_F(Compile, ProgressCountsFileAndDeleteLinesAgainstEveryLine)
{
    install(QStringLiteral("gone"), "x");
    // The six lines are a.bin, b.bin, a_patch_, gone, p_patch_ and run.sh. The patch lines and the
    // command line emit no progress.
    writeIni(QStringLiteral("[client]\n") + fileLine(QStringLiteral("a.bin"), kNew) +
             fileLine(QStringLiteral("b.bin"), kNew) +
             patchLine(QStringLiteral("a_patch_"), kPatch, kOld, QStringLiteral("a.bin")) +
             QStringLiteral("[delete]\ngone = 0\n[patchesonly]\n") +
             patchLine(QStringLiteral("p_patch_"), kPatch, kOld, QStringLiteral("p.bin")) +
             QStringLiteral("[postinstall]\nrun.sh = linux64\n"));
    ASSERT_TRUE(compile());
    // Six lines in all; the two file lines and the delete line are counted.
    EXPECT_EQ(m_Progress, QList<qreal>({1.0 / 6, 2.0 / 6, 3.0 / 6}));
    // Neither a.bin nor b.bin is installed, so both are downloaded.
    EXPECT_EQ(m_Lists.downloadList.size(), 2);
    EXPECT_EQ(m_Lists.deleteList.size(), 1);
}

// A product ini that names a path outside the installation or the session
// directory is refused before anything is read from or written to either.
struct HostileCase
{
    const char *name;
    const char *ini;
    // Text that the last message must contain, in the form in which the message shows the path.
    const char *offending;
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const HostileCase &c, std::ostream *os)
{
    *os << c.name;
}

class HostilePath : public Compile, public ::testing::WithParamInterface<HostileCase>
{
};

// In the updater step, the current keep.bin would be copied into the temporary directory, so its
// absence afterwards shows the refusal came before any copying.
TEST_P(HostilePath, IsRefusedBeforeAnythingIsTouched)
{
    m_Paths.step = UpdateStep::Updater;
    // A current file that a self-update would copy into the session directory.
    install(QStringLiteral("keep.bin"), kNew);
    // The directory exists so that "inside/.." resolves to the installation directory itself.
    QDir(m_Install.path()).mkpath(QStringLiteral("inside"));
    writeIni(QStringLiteral("[aaa]\n") + fileLine(QStringLiteral("keep.bin"), kNew) +
             QString::fromLatin1(GetParam().ini));

    EXPECT_FALSE(compile());
    EXPECT_TRUE(listsEmpty());
    EXPECT_FALSE(QFile::exists(m_Temp.path() + QStringLiteral("/keep.bin")));
    const QString last = m_Messages.value(m_Messages.size() - 1);
    // FileKeyClimbsOut shows the backslashes of the key reported as forward slashes.
    EXPECT_TRUE(last.contains(QString::fromLatin1(GetParam().offending))) << last.toStdString();
    EXPECT_TRUE(last.contains(QStringLiteral("Aborting"))) << last.toStdString();
}

// TwoPackagesForOnePath in the next suite relies on "dir/./x" being treated as "dir/x". Here, each
// key or target leaves the installation upward, by an absolute path or through "..".
INSTANTIATE_TEST_SUITE_P(
    Cases, HostilePath,
    ::testing::Values(
        HostileCase{"FileKeyClimbsOut", "[zzz]\n..\\..\\etc\\x = 00::1\n", "../../etc/x"},
        HostileCase{"FileKeyClimbsOutHalfway", "[zzz]\nbin/../../x = 00::1\n", "bin/../../x"},
        HostileCase{"TargetClimbsOut", "[zzz]\npkg = 00::1::00::1::../x\n", "../x"},
        HostileCase{"TargetAbsolute", "[zzz]\npkg = 00::1::00::1::/tmp/x\n", "/tmp/x"},
        HostileCase{"PatchTargetClimbsOut", "[zzz]\nx_patch_ = 00::1::00::1::a/../../x\n",
                    "a/../../x"},
        HostileCase{"DeleteClimbsOut", "[delete]\n../sibling = 2\n", "../sibling"},
        HostileCase{"DeleteTheInstallationItself", "[delete]\ninside/.. = 2\n", "inside/.."},
        HostileCase{"CommandClimbsOut", "[preinstall]\n../../bin/sh = linux64\n", "../../bin/sh"}),
    [](const ::testing::TestParamInfo<HostileCase> &info) { return std::string(info.param.name); });

// Two lines for one download or one installed file would write over each
// other's work; such a manifest is refused as a whole, before anything is
// touched. ("[aaa] keep.bin" is the first line of every case.)
INSTANTIATE_TEST_SUITE_P(
    TwoLinesForOneName, HostilePath,
    ::testing::Values(
        HostileCase{"OnePathInTwoSections", "[zzz]\nkeep.bin = 00::1\n",
                    "'keep.bin' in section aaa and 'keep.bin' in section zzz both download "
                    "'keep.bin'"},
        HostileCase{"PackageNamedLikeAFile", "[zzz]\nkeep.bin = 00::1::00::1::other.bin\n",
                    "both download 'keep.bin'"},
        HostileCase{"PackageInstallsAFilesPath", "[zzz]\npkg._lzma2_ = 00::1::00::1::keep.bin\n",
                    "both install 'keep.bin'"},
        HostileCase{"TwoPackagesForOnePath",
                    "[zzz]\np1._lzma2_ = 00::1::00::1::dir/x\np2._lzma2_ = 00::1::00::1::dir/./x\n",
                    "'p1._lzma2_' in section zzz and 'p2._lzma2_' in section zzz both install "
                    "'dir/x'"},
        HostileCase{"OnePatchNameInTwoSections",
                    "[yyy]\nq_patch_ = 00::1::00::1::a\n[zzz]\nq_patch_ = 00::1::00::1::b\n",
                    "both download 'q_patch_'"}),
    [](const ::testing::TestParamInfo<HostileCase> &info) { return std::string(info.param.name); });

// A product ini is signed whatever release it belongs to, so an older
// release's manifest served for this version verifies; only its keys before
// the first section tell. Anything but this run's version and type is
// refused before a file is hashed, copied or queued, and the cached pair is
// dropped so that the next run fetches it again.
struct ReleaseCase
{
    const char *name;
    UpdateStep step;
    // Written verbatim before the "[files]" section, with no release keys added.
    const char *ini; // before the file lines
    // When true, compilation succeeds and only new.bin is queued.
    bool accepted;
};

void PrintTo(const ReleaseCase &c, std::ostream *os)
{
    *os << c.name;
}

class ReleaseKeys : public Compile, public ::testing::WithParamInterface<ReleaseCase>
{
};

// As an example, OlderVersion refuses a manifest for 5001 while the run asks for 5002.
TEST_P(ReleaseKeys, OnlyTheReleaseAskedForIsCompiled)
{
    const ReleaseCase &c = GetParam();
    m_Paths.step = c.step;
    // A current file that a self-update would copy into the session
    // directory, and a missing one that would be downloaded.
    install(QStringLiteral("keep.bin"), kNew);
    writeRawIni(QString::fromLatin1(c.ini) + QStringLiteral("[files]\n") +
                fileLine(QStringLiteral("keep.bin"), kNew) +
                fileLine(QStringLiteral("new.bin"), kNew));
    // A signature file beside the ini must be removed together with the ini when the manifest is
    // refused.
    cache(MakeDownloadReplaceListFunc::iniFileName(c.step) + QStringLiteral(".sig"), "signature");

    const bool compiled = compile();
    EXPECT_EQ(compiled, c.accepted);
    if (c.accepted) {
        ASSERT_EQ(m_Lists.downloadList.size(), 1);
        EXPECT_EQ(m_Lists.downloadList[0].downloadName, QStringLiteral("new.bin"));
        return;
    }
    EXPECT_TRUE(listsEmpty());
    EXPECT_TRUE(m_Progress.isEmpty());
    // The refused run is an updater step in some rows, so the missing copy of keep.bin shows that
    // nothing was copied first.
    EXPECT_FALSE(QFile::exists(m_Temp.path() + QStringLiteral("/keep.bin")));
    EXPECT_FALSE(QFile::exists(iniPath()));
    EXPECT_FALSE(QFile::exists(iniPath() + QStringLiteral(".sig")));
    const QString last = m_Messages.value(m_Messages.size() - 1);
    // The last message names the version the run asked for and ends with "Aborting".
    EXPECT_TRUE(last.contains(QStringLiteral("5002"))) << last.toStdString();
    EXPECT_TRUE(last.endsWith(QStringLiteral("Aborting"))) << last.toStdString();
}

// The updater's type value is "update", and the key order does not matter. "Client" in another
// case, "5002a", a missing key, and keys placed under a section are all refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReleaseKeys,
    ::testing::Values(
        ReleaseCase{"Client", UpdateStep::Client, "version = 5002\ntype = client\n", true},
        ReleaseCase{"Updater", UpdateStep::Updater, "type = update\nversion = 5002\n", true},
        ReleaseCase{"OlderVersion", UpdateStep::Client, "version = 5001\ntype = client\n", false},
        ReleaseCase{"NewerVersion", UpdateStep::Updater, "version = 5003\ntype = update\n", false},
        ReleaseCase{"UpdaterManifestForTheClient", UpdateStep::Client,
                    "version = 5002\ntype = update\n", false},
        ReleaseCase{"ClientManifestForTheUpdater", UpdateStep::Updater,
                    "version = 5002\ntype = client\n", false},
        ReleaseCase{"TypeInOtherCase", UpdateStep::Client, "version = 5002\ntype = Client\n",
                    false},
        ReleaseCase{"VersionNotANumber", UpdateStep::Client, "version = 5002a\ntype = client\n",
                    false},
        ReleaseCase{"VersionMissing", UpdateStep::Client, "type = client\n", false},
        ReleaseCase{"TypeMissing", UpdateStep::Client, "version = 5002\n", false},
        ReleaseCase{"NoKeys", UpdateStep::Client, "", false},
        ReleaseCase{"KeysInsideASection", UpdateStep::Client,
                    "[aaa]\nversion = 5002\ntype = client\n", false}),
    [](const ::testing::TestParamInfo<ReleaseCase> &info) { return std::string(info.param.name); });

// execute runs the compilation asynchronously; the spy waits up to ten seconds for finished, after
// which the given lists hold a.bin.
TEST_F(Compile, TaskPublishesTheListsOnlyAfterSuccess)
{
    writeIni(QStringLiteral("[client]\n") + fileLine(QStringLiteral("a.bin"), kNew));
    DownloadReplaceLists out;
    MakeDownloadReplaceListTaskSpecification task(m_Paths, &out, nullptr, 0.05);
    QSignalSpy finished(&task, &TaskSpecification::finished);
    task.execute();
    ASSERT_TRUE(finished.wait(10000));
    ASSERT_EQ(out.downloadList.size(), 1);
    EXPECT_EQ(out.replaceList.size(), 1);

    // A failing compilation leaves the given lists as they were.
    writeIni(QStringLiteral("[client]\n") + fileLine(QStringLiteral("b.bin"), kNew) +
             QStringLiteral("[zzz]\n/abs = 00::1\n"));
    // The absolute key "/abs" makes this compilation fail, which shows up as the canceled signal
    // and the FAILED state.
    MakeDownloadReplaceListTaskSpecification failing(m_Paths, &out, nullptr, 0.05);
    QSignalSpy canceled(&failing, &TaskSpecification::canceled);
    failing.execute();
    ASSERT_TRUE(canceled.wait(10000));
    EXPECT_EQ(failing.m_TaskState, TaskSpecification::FAILED);
    // The lists from the first run are still there unchanged, so a failed run publishes nothing.
    ASSERT_EQ(out.downloadList.size(), 1);
    EXPECT_EQ(out.downloadList[0].downloadName, QStringLiteral("a.bin"));
}

TEST(IniFileName, FollowsTheUpdateStep)
{
    // Each step reads its own ini name in the temporary directory.
    EXPECT_EQ(MakeDownloadReplaceListFunc::iniFileName(UpdateStep::Client),
              QStringLiteral("ov3_client_linux_amd64.ini"));
    EXPECT_EQ(MakeDownloadReplaceListFunc::iniFileName(UpdateStep::Updater),
              QStringLiteral("update_linux_amd64.ini"));
}

// The installed path is the key of a file line and the fifth field of a
// package line.
TEST(PlannedFile, InstalledNameIsTheKeyOrTheTarget)
{
    SessionPaths paths;
    paths.installDir = QStringLiteral("/inst");
    struct Row
    {
        const char *key, *target, *expected;
    } rows[] = {
        {"a.bin", nullptr, "a.bin"},
        {"dir/b", nullptr, "dir/b"},
        {"pkg._lzma2_", "dir/sub/a.bin", "dir/sub/a.bin"},
    };
    // Hashes and sizes are left empty or zero, since only the names are checked. The installed
    // path is the installation directory joined to the installed name with "/".
    for (const Row &r : rows) {
        const QString key = QString::fromLatin1(r.key);
        const PlannedFile f =
            r.target ? PlannedFile::fromPackageLine(paths, QStringLiteral("s"), key, QString(), 0,
                                                    QString(), 0, QString::fromLatin1(r.target))
                     : PlannedFile::fromFileLine(paths, QStringLiteral("s"), key, QString(), 0);
        EXPECT_EQ(f.installedName, QString::fromLatin1(r.expected)) << r.key;
        EXPECT_EQ(f.installedPath, QStringLiteral("/inst/") + QString::fromLatin1(r.expected))
            << r.key;
    }
}

} // namespace
