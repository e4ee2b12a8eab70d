// ov3-publish check: a tree published with the real `ov3-publish release`
// passes; each way of breaking it afterwards (a file gone or changed, a
// signature that no longer matches, a patch that does not rebuild its file
// although the re-signed ini vouches for it, a file no ini lists) is found
// with exit 1 and a line naming the path.
#include "demokey.h"
#include "hashes.h"
#include "scratchdir.h"
#include "testfiles.h"
#include "toolrun.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <ostream>

using namespace testsupport;

namespace {

// Publishes two client builds and two updater builds once per suite with the real `ov3-publish
// release` into a pristine tree under the static scratch folder s_Dir. SetUp then gives each case
// its own copy of that tree in m_Dir, so no breaking reaches another case. Tests change the copy
// through published, clientIni, publishClientIni and replacePatchListed, then run check on it.
// Each Breaking pairs such a change with the path an error line must name. That path is computed
// on the unbroken copy, before the change is applied.
const QString kFixtures = QStringLiteral(OV3_TEST_DATA_DIR "/ovpatch/ensemble/");
const QString kClientIni = QStringLiteral("ov3_client_linux_amd64.ini");
const QString kVersion2 = QStringLiteral("updater-images/client/2/");

// The builds and the tree published from them, made once for all cases.
class CheckTree : public ::testing::Test
{
public:
    // Version 1 must be published before version 2, because version 2's releases pass the version
    // 1 builds as --old to make their patches. All four releases write into the same pristine
    // tree. An ASSERT here only returns from this function, so later cases run against whatever
    // was built up to that point.
    static void SetUpTestSuite()
    {
        // Allocated because the folder is static and must outlive every fixture instance; it is
        // deleted in TearDownTestSuite.
        s_Dir = new ScratchDir;
        ASSERT_TRUE(s_Dir->isValid());
        const QByteArray v1 = readFile(kFixtures + "sample_x64_v1.so");
        const QByteArray v2 = readFile(kFixtures + "sample_x64_v2.so");
        ASSERT_FALSE(v1.isEmpty());
        ASSERT_FALSE(v2.isEmpty());
        QByteArray table;
        // 2000 lines that cycle through "row 0" to "row 6", a large and repetitive file that only
        // version 2 of the client has.
        for (int i = 0; i < 2000; ++i)
            table += "row " + QByteArray::number(i % 7) + "\n";
        ASSERT_TRUE(writeTree(build("update-1"), {{"update", "the updater, version one\n"}}));
        ASSERT_TRUE(writeTree(build("update-2"), {{"update", "the updater, version two\n"}}));
        ASSERT_TRUE(writeTree(build("client-1"), {{"update", "the updater, version one\n"},
                                                  {"lib/libsample.so", v1},
                                                  {"data/readme.txt", "version one\n"}}));
        ASSERT_TRUE(writeTree(build("client-2"), {{"update", "the updater, version two\n"},
                                                  {"lib/libsample.so", v2},
                                                  {"data/readme.txt", "version two\n"},
                                                  {"data/table.txt", table}}));
        // The loop order matters: the version 2 pass reads builds update-1 and client-1 through
        // --old.
        for (const int version : {1, 2}) {
            const QString n = QString::number(version);
            QStringList common{"--version", n, "--key", demoPrivateKey(), "--out", pristine()};
            QStringList updater =
                QStringList{"release", "--type", "update", "--new", build("update-" + n)} << common;
            // Only the client release names a version string ("1.0", "2.0") and the stable
            // channel; the updater release passes neither.
            QStringList client = QStringList{"release", "--new", build("client-" + n)}
                                 << common << "--version-string" << n + ".0"
                                 << "--channel"
                                 << "stable";
            if (version == 2) {
                updater << "--old" << build("update-1");
                client << "--old" << build("client-1");
            }
            ASSERT_TRUE(succeeded(runTool("ov3-publish", updater)));
            ASSERT_TRUE(succeeded(runTool("ov3-publish", client)));
        }
        // patchOfLibrary is empty unless exactly one patch of the library exists, so this also
        // fails when release made several.
        ASSERT_FALSE(patchOfLibrary(pristine()).isEmpty())
            << "the release made no patch of the library";
    }

    static void TearDownTestSuite()
    {
        delete s_Dir;
        s_Dir = nullptr;
    }

    static QString build(const QString &name) { return s_Dir->filePath("builds/" + name); }
    static QString pristine() { return s_Dir->filePath("tree"); }

    // The library's patch from version 1, relative to tree.
    static QString patchOfLibrary(const QString &tree)
    {
        // Matches names like libsample.so.<something>._patch_ in version 2's client/lib folder and
        // returns the path relative to the tree, or an empty string on zero or several matches.
        const QStringList patches = QDir(tree + "/" + kVersion2 + "client/lib")
                                        .entryList({"libsample.so.*._patch_"}, QDir::Files);
        return patches.size() == 1 ? kVersion2 + "client/lib/" + patches.front() : QString();
    }

protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_Dir.isValid());
        // Every case starts from an unbroken copy; breaking the pristine tree itself would leak
        // into all later cases.
        ASSERT_TRUE(copyTree(pristine(), tree()));
    }

public:
    QString tree() const { return m_Dir.filePath("tree"); }
    QString at(const QString &rel) const { return tree() + "/" + rel; }

    // The default olds are the version 1 builds, so check can try the patches. An empty
    // treeArgument means tree(); a non-empty one lets a case pass the tree in another form, such
    // as a relative path.
    ToolRun check(const QStringList &olds = {build("client-1"), build("update-1")},
                  const QString &treeArgument = QString()) const
    {
        QStringList args{"check", treeArgument.isEmpty() ? tree() : treeArgument, "--key",
                         demoPublicKey()};
        for (const QString &old : olds)
            args << "--old" << old;
        return runTool("ov3-publish", args);
    }

    // The published form of a file of the client's version 2: its package
    // when there is one, else the file itself.
    QString published(const QString &rel) const
    {
        const QString section = kVersion2 + "client/";
        // Example: published("data/readme.txt") gives
        // "updater-images/client/2/client/data/readme.txt._lzma2_" when that package exists in
        // this case's tree, else the name without the suffix.
        return QFileInfo::exists(at(section + rel + "._lzma2_")) ? section + rel + "._lzma2_"
                                                                 : section + rel;
    }

    // The client ini of version 2 as text, and a new ini text packed and
    // signed over it the way release does.
    QByteArray clientIni() const
    {
        // The packed ini is unpacked into a file beside the tree, so the text read back is what
        // the signature covers.
        const QString unpacked = m_Dir.filePath("ini");
        const ToolRun run =
            runTool("ovpatch", {"unpack", at(kVersion2 + kClientIni + "._lzma2_"), unpacked});
        // EXPECT rather than ASSERT, because a fatal assertion cannot return from a function that
        // returns a value.
        EXPECT_TRUE(succeeded(run));
        return readFile(unpacked);
    }
    // With sign false the old .sig stays in place and no longer matches the new text, which is how
    // IniChangedAfterSigning breaks the tree.
    void publishClientIni(const QByteArray &text, bool sign) const
    {
        const QString ini = m_Dir.filePath("edited.ini");
        ASSERT_TRUE(writeFile(ini, text));
        // The ini is packed with --plain over the published package, so only its text changes.
        ASSERT_TRUE(succeeded(
            runTool("ovpatch", {"pack", "--plain", ini, at(kVersion2 + kClientIni + "._lzma2_")})));
        if (!sign)
            return;
        QString why;
        const QByteArray signature = demoSignature(text, &why);
        ASSERT_FALSE(signature.isEmpty()) << why.toStdString();
        ASSERT_TRUE(writeFile(at(kVersion2 + kClientIni + ".sig"), signature));
    }

    // Replaces the library's patch with bytes and lists them in a newly
    // signed ini, so that only applying the patch can tell.
    void replacePatchListed(const QByteArray &bytes) const
    {
        // The ini lists the patch as "<sha512 hex>::<size>::". That exact run of the old bytes is
        // replaced by the hash and size of the new bytes, and the ini is signed again.
        const QString patch = at(patchOfLibrary(tree()));
        const QByteArray before = readFile(patch);
        const QByteArray listed =
            sha512Hex(before).toLatin1() + "::" + QByteArray::number(before.size()) + "::";
        QByteArray text = clientIni();
        // Guards against a listing of another form, where replace would silently change nothing.
        ASSERT_TRUE(text.contains(listed));
        text.replace(listed,
                     sha512Hex(bytes).toLatin1() + "::" + QByteArray::number(bytes.size()) + "::");
        ASSERT_TRUE(writeFile(patch, bytes));
        publishClientIni(text, true);
    }

    ScratchDir m_Dir;

private:
    static ScratchDir *s_Dir;
};

ScratchDir *CheckTree::s_Dir = nullptr;

// XOR with 0x5a always changes the byte and keeps the size; for example 0x00 becomes 0x5a and 0x5a
// becomes 0x00. The index must lie inside bytes.
QByteArray flipByte(QByteArray bytes, int at)
{
    bytes[at] = char(bytes[at] ^ 0x5a);
    return bytes;
}

TEST_F(CheckTree, TheTreeReleaseMadePasses)
{
    // The tree given relative to the working directory.
    const ToolRun run =
        check({build("client-1"), build("update-1")}, QDir::current().relativeFilePath(tree()));
    // Passing the tree as a relative path also shows that check resolves it against the working
    // directory.
    ASSERT_TRUE(succeeded(run));
    EXPECT_TRUE(run.err.isEmpty()) << run.errText();
    // The library's patch was applied to the old build's library.
    EXPECT_TRUE(QString::fromLocal8Bit(run.out).contains(QRegExp(" [1-9]\\d* patches rebuilt")))
        << run.out.toStdString();

    // Without old builds the patches cannot be tried, which is no fault of
    // the tree.
    const ToolRun withoutOlds = check({});
    // With no --old arguments, check still succeeds and reports 0 patches rebuilt.
    EXPECT_TRUE(succeeded(withoutOlds));
    EXPECT_TRUE(withoutOlds.out.contains(" 0 patches rebuilt")) << withoutOlds.out.toStdString();
}

// A gzip file is listed by hand only, never by release; the updater unpacks
// it like a package.
TEST_F(CheckTree, GzipFileMustUnpackToItsListedFile)
{
    const QByteArray gzip = gzipBytes("the listed content\n");
    const QString rel = kVersion2 + "client/data/extra.txt.gz";
    // The ini is read once before the loop, so the second pass appends its section to the original
    // text and not to the first pass's.
    const QByteArray ini = clientIni();
    for (const QByteArray listed : {"the listed content\n", "other content\n"}) {
        SCOPED_TRACE(listed.toStdString());
        ASSERT_TRUE(writeFile(at(rel), gzip));
        // A gzip line gives the hash and size of the .gz file, then the hash and size of the
        // content it should unpack to, then the name it unpacks to.
        publishClientIni(ini + "[client]\ndata/extra.txt.gz=" + sha512Hex(gzip).toLatin1() + "::" +
                             QByteArray::number(gzip.size()) + "::" + sha512Hex(listed).toLatin1() +
                             "::" + QByteArray::number(listed.size()) + "::data/extra.txt\n",
                         true);
        const ToolRun run = check();
        // Only the first pass lists the content the gzip really holds, so only that pass should
        // pass check.
        const bool right = listed.startsWith("the listed");
        EXPECT_EQ(run.exitCode, right ? 0 : 1) << run.errText();
        // An error line names the full path of the .gz followed by ": " exactly when the listed
        // content is wrong.
        EXPECT_EQ(run.err.contains(at(rel).toUtf8() + ": "), !right) << run.errText();
    }
}

// One way of breaking a published tree. apply changes a CheckTree's copy; path gives the path,
// relative to the tree, that an error line must name.
struct Breaking
{
    const char *name;
    std::function<void(const CheckTree &)> apply;
    // The path below the tree a line must name, as it is before the
    // breaking.
    std::function<QString(const CheckTree &)> path;
};

// gtest prints the case by its name instead of dumping the structure's bytes.
void PrintTo(const Breaking &breaking, std::ostream *out)
{
    *out << breaking.name;
}

class CheckBrokenTree : public CheckTree, public ::testing::WithParamInterface<Breaking>
{
};

TEST_P(CheckBrokenTree, IsFoundWithALineNamingThePath)
{
    // The expected path is taken before apply. After a removal, published() would no longer find
    // the package and would give another name.
    const QString expected = at(GetParam().path(*this));
    ASSERT_NO_FATAL_FAILURE(GetParam().apply(*this));
    // ASSERT_NO_FATAL_FAILURE only catches fatal failures; HasFailure also stops on non-fatal
    // ones, such as an EXPECT in clientIni.
    ASSERT_FALSE(HasFailure());
    const ToolRun run = check();
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 1) << run.errText();
    // A broken tree must print nothing to stdout; every stderr line must carry the check prefix,
    // and at least one must name the path followed by ": ".
    EXPECT_TRUE(run.out.isEmpty()) << run.out.toStdString();
    bool named = false;
    for (const QString &line : QString::fromLocal8Bit(run.err).split('\n', Qt::SkipEmptyParts)) {
        EXPECT_TRUE(line.startsWith("ov3-publish: check: ")) << line.toStdString();
        named = named || line.contains(expected + ": ");
    }
    EXPECT_TRUE(named) << "no line names " << expected.toStdString() << ":\n" << run.errText();
}

INSTANTIATE_TEST_SUITE_P(
    Breakings, CheckBrokenTree,
    ::testing::Values(
        Breaking{"MissingFile",
                 [](const CheckTree &t) {
                     // Removes the published form of the table, whether that is its package or the
                     // plain file.
                     ASSERT_TRUE(QFile::remove(t.at(t.published("data/table.txt"))));
                 },
                 [](const CheckTree &t) { return t.published("data/table.txt"); }},
        Breaking{"ByteChangedSizeKept",
                 [](const CheckTree &t) {
                     const QString path = t.at(t.published("data/readme.txt"));
                     // Flipping byte 0 keeps the size, so only the hash can reveal the change.
                     ASSERT_TRUE(writeFile(path, flipByte(readFile(path), 0)));
                 },
                 [](const CheckTree &t) { return t.published("data/readme.txt"); }},
        Breaking{"IniChangedAfterSigning",
                 [](const CheckTree &t) {
                     // The text changes but the signature stays, so the error must name the .sig
                     // file.
                     t.publishClientIni(t.clientIni() + "\n; edited after signing\n", false);
                 },
                 [](const CheckTree &) { return kVersion2 + kClientIni + ".sig"; }},
        Breaking{"IniSignatureOfAnotherVersion",
                 [](const CheckTree &t) {
                     // Version 1's signature is genuine but covers version 1's text, so it fails
                     // against version 2's ini.
                     const QString sig = t.at(kVersion2 + kClientIni + ".sig");
                     ASSERT_TRUE(QFile::remove(sig));
                     ASSERT_TRUE(
                         QFile::copy(t.at("updater-images/client/1/" + kClientIni + ".sig"), sig));
                 },
                 [](const CheckTree &) { return kVersion2 + kClientIni + ".sig"; }},
        Breaking{"VersionAnswerSignatureChanged",
                 [](const CheckTree &t) {
                     const QString sig = t.at("ov3-client-2.sig");
                     // Byte 40 of the version answer's signature is flipped; the signature must
                     // therefore be longer than 40 bytes.
                     ASSERT_TRUE(writeFile(sig, flipByte(readFile(sig), 40)));
                 },
                 [](const CheckTree &) { return QStringLiteral("ov3-client-2.sig"); }},
        Breaking{"PatchFromAnotherOldFile",
                 [](const CheckTree &t) {
                     // The patch of a library that differs from version 1's
                     // in one byte, named and listed as version 1's.
                     const QString old = t.m_Dir.filePath("other-old.so");
                     const QString patch = t.m_Dir.filePath("other.patch");
                     ASSERT_TRUE(
                         writeFile(old, flipByte(readFile(kFixtures + "sample_x64_v1.so"), 200)));
                     ASSERT_TRUE(succeeded(
                         runTool("ovpatch", {"make", old, kFixtures + "sample_x64_v2.so", patch})));
                     t.replacePatchListed(readFile(patch));
                 },
                 [](const CheckTree &t) { return CheckTree::patchOfLibrary(t.tree()); }},
        Breaking{"ByteFlippedInsidePatch",
                 [](const CheckTree &t) {
                     const QByteArray patch = readFile(t.at(CheckTree::patchOfLibrary(t.tree())));
                     // The patch is damaged in its middle byte but listed with its new hash, so
                     // the tree's listing alone still agrees.
                     t.replacePatchListed(flipByte(patch, patch.size() / 2));
                 },
                 [](const CheckTree &t) { return CheckTree::patchOfLibrary(t.tree()); }},
        Breaking{"KeyLeavingItsFolder",
                 [](const CheckTree &t) {
                     // A signed line that names a file beside the tree,
                     // which must not be read, however well it matches.
                     const QByteArray outside = "outside the tree\n";
                     // The file is written into m_Dir. From tree/updater-images/client/2/client,
                     // five ".." steps lead to client/2, updater-images, tree and then m_Dir, so
                     // the line points at this file. The line uses backslashes and only
                     // hash::size, while the error is expected to name the path with forward
                     // slashes.
                     ASSERT_TRUE(writeFile(t.m_Dir.filePath("outside.txt"), outside));
                     t.publishClientIni(t.clientIni() +
                                            "[client]\n..\\..\\..\\..\\..\\outside.txt=" +
                                            sha512Hex(outside).toLatin1() +
                                            "::" + QByteArray::number(outside.size()) + "\n",
                                        true);
                 },
                 [](const CheckTree &) { return kVersion2 + "client/../../../../../outside.txt"; }},
        Breaking{"UnlistedFile",
                 [](const CheckTree &t) {
                     // The file is not listed in any ini, so it must be reported as unlisted.
                     ASSERT_TRUE(writeFile(t.at(kVersion2 + "client/data/stray.txt"), "stray\n"));
                 },
                 [](const CheckTree &) { return kVersion2 + "client/data/stray.txt"; }},
        Breaking{"UnlistedFileNamedInNoEncoding",
                 [](const CheckTree &t) {
                     // The byte 0xff is not valid UTF-8. The file is created with fopen from raw
                     // bytes, and the expected path decodes the same bytes with QFile::decodeName,
                     // so the test matches however Qt decodes them.
                     const QByteArray name = "stray-\xff.txt";
                     FILE *file = std::fopen(
                         (QFile::encodeName(t.at(kVersion2 + "client/")) + name).constData(), "w");
                     ASSERT_NE(file, nullptr);
                     std::fclose(file);
                 },
                 [](const CheckTree &) {
                     return kVersion2 + "client/" + QFile::decodeName("stray-\xff.txt");
                 }}),
    [](const ::testing::TestParamInfo<Breaking> &info) { return std::string(info.param.name); });

// Each argument list lacks the tree, lacks the key, lacks the key's value or adds an unknown
// option. Each must end with exit code 2 and the check prefix.
TEST(CheckUsage, MissingTreeOrKeyIsAUsageError)
{
    const QStringList cases[] = {{"check"},
                                 {"check", "--key", demoPublicKey()},
                                 {"check", "tree"},
                                 {"check", "tree", "--key"},
                                 {"check", "tree", "--key", demoPublicKey(), "--bogus"}};
    for (const QStringList &args : cases) {
        const ToolRun run = runTool("ov3-publish", args);
        EXPECT_EQ(run.exitCode, 2) << args.join(' ').toStdString() << "\n" << run.errText();
        EXPECT_TRUE(run.err.startsWith("ov3-publish: check: ")) << run.errText();
    }
}

} // namespace
