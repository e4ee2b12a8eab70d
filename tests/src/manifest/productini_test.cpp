/*
 * Checks the manifest line codec by round trip. Each kind of line is turned into a key and value
 * by ProductIni::write and stored through QSettings with a release header put in front. It is then
 * read back by the reader that the section and key select, and compared with the original. Further
 * cases fix which values the readers accept: file and patch lines by field count only, a package
 * line with no installed path falling back to a file line, delete codes with their flags, command
 * lines, and the package and patch naming helpers.
 */
#include "productini.h"
#include "scratchdir.h"

#include <QFile>
#include <QSettings>
#include <gtest/gtest.h>

#include <variant>

namespace {

using AnyLine = std::variant<FileLine, PackageLine, PatchLine, DeleteLine, CommandLine>;

// Two different fill characters keep the two hash fields apart, so a reader that swapped a line's
// hashes would fail the equality check.
const QString kHash = QString(128, QLatin1Char('a'));
const QString kOtherHash = QString(128, QLatin1Char('b'));

// One table row: a label for SCOPED_TRACE, the section the entry is stored under, and the line
// that must survive the round trip.
struct Row
{
    const char *name;
    QString section;
    AnyLine line;
};

// Dispatches to the ProductIni::write overload for whichever alternative the variant holds; both
// the writing and the checking loop call it, so each line must map to the same key every time.
IniEntry writeLine(const AnyLine &line)
{
    return std::visit([](const auto &l) { return ProductIni::write(l); }, line);
}

// Reads the entry back the way its section and key say, as the updater does.
AnyLine readLine(const QString &section, const IniEntry &entry, const QVariant &value)
{
    // Filled by the readers only when they refuse a value; it is streamed into the assertion
    // message.
    QString reason;
    // Patch keys are tested before the section because patch lines sit in the file section too;
    // only the key tells them apart from file and package lines.
    if (ProductIni::isPatchKey(entry.key)) {
        PatchLine patch;
        EXPECT_TRUE(ProductIni::readPatchLine(entry.key, value, &patch, &reason))
            << reason.toStdString();
        return patch;
    }
    // readDeleteLine returns a DeleteLine for any value, so there is no success flag to check
    // here.
    if (section == QLatin1String(ProductIni::DELETE_SECTION))
        return ProductIni::readDeleteLine(entry.key, value);
    // Any section that is neither the delete section nor a file section is read as a command
    // section, here the preinstall and postinstall rows.
    if (!ProductIni::isFileSection(section)) {
        CommandLine command;
        EXPECT_TRUE(ProductIni::readCommandLine(entry.key, value, &command));
        return command;
    }
    // What is left is a file-section line, either a plain file or a package; readFileSectionLine
    // decides which.
    FileSectionLine line;
    EXPECT_TRUE(ProductIni::readFileSectionLine(entry.key, value, &line, &reason))
        << reason.toStdString();
    // Widens the FileSectionLine variant to AnyLine so it can be compared with the row's line.
    return std::visit([](const auto &l) { return AnyLine(l); }, line);
}

// Every kind of line goes through the writer, a file as ov3-publish writes
// it (the release header by hand, the sections by QSettings) and the reader,
// and comes back equal.
TEST(ProductIni, EveryLineReadsBackAsWritten)
{
    // The rows cover edge cases of each kind: a non-ASCII name with a comma and a space, size 0,
    // the largest quint64, a recursive and a reserved delete code, the install-dir placeholder
    // inside an argument, and a command for two platforms.
    const QString files = ProductIni::fileSection(ProductIni::Release::Client);
    const Row rows[] = {
        {"plain", files, FileLine{"bin/app", kHash, 1234}},
        {"plain, empty, odd name", files, FileLine{"daten/grüße, neu.txt", kHash, 0}},
        {"plain, largest size", files, FileLine{"big", kHash, 18446744073709551615ull}},
        {"package", files,
         PackageLine{ProductIni::packageName("lib/a.so"), kHash, 10, kOtherHash, 20, "lib/a.so"}},
        {"patch", files,
         PatchLine{ProductIni::patchName("lib/a.so", kOtherHash), kHash, 5, kOtherHash, 20,
                   "lib/a.so"}},
        {"delete", ProductIni::DELETE_SECTION, DeleteLine{"old/file", 0}},
        {"delete recursively", ProductIni::DELETE_SECTION, DeleteLine{"old/dir", 2}},
        {"delete, reserved code", ProductIni::DELETE_SECTION, DeleteLine{"old/other", 11}},
        {"command, platform only", ProductIni::PREINSTALL_SECTION,
         CommandLine{"bin/setup", {ProductIni::OWN_PLATFORM}, {}, false}},
        {"command with arguments", ProductIni::POSTINSTALL_SECTION,
         CommandLine{"bin/post",
                     {ProductIni::OWN_PLATFORM},
                     {QStringLiteral("--dir=") + ProductIni::INSTALL_DIR_PLACEHOLDER, "--quiet"},
                     false}},
        {"optional command, two platforms", ProductIni::POSTINSTALL_SECTION,
         CommandLine{"bin/opt", {"win64", ProductIni::OWN_PLATFORM}, {"--x"}, true}},
    };

    ScratchDir scratch;
    ASSERT_TRUE(scratch.isValid());
    // The file takes the name that fileName gives a client release.
    const QString path = scratch.filePath(ProductIni::fileName(ProductIni::Release::Client));
    {
        // Written inside a scope so that QSettings is destroyed and the file closed before the
        // header is put in front below.
        QSettings ini(path, QSettings::IniFormat);
        // UTF-8 keeps the non-ASCII file name intact; the reading QSettings below sets the same
        // codec.
        ini.setIniCodec("UTF-8");
        for (const Row &row : rows) {
            const IniEntry entry = writeLine(row.line);
            // A key of the form section/key makes QSettings write the entry under a [section]
            // group.
            ini.setValue(row.section + QLatin1Char('/') + entry.key, entry.value);
        }
        // sync writes to disk now, so status() reports a write error here rather than at
        // destruction.
        ini.sync();
        ASSERT_EQ(ini.status(), QSettings::NoError);
    }
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    // The whole QSettings output is read and rewritten from offset 0 after the header; the new
    // content only grows, so no stale tail is left.
    const QByteArray sections = file.readAll();
    ASSERT_TRUE(file.seek(0));
    const QByteArray header = ProductIni::releaseHeader(5002, ProductIni::Release::Client);
    // Comparing the written count with both lengths together catches a short write.
    ASSERT_EQ(file.write(header + sections), header.size() + sections.size());
    file.close();

    QSettings ini(path, QSettings::IniFormat);
    ini.setIniCodec("UTF-8");
    // The header keys must appear as top-level keys outside any group for readVersion and the type
    // check below.
    const QStringList topKeys = ini.childKeys();
    EXPECT_TRUE(topKeys.contains(ProductIni::VERSION_KEY) && topKeys.contains(ProductIni::TYPE_KEY))
        << topKeys.join(' ').toStdString();
    int version = 0;
    EXPECT_TRUE(ProductIni::readVersion(ini.value(ProductIni::VERSION_KEY).toString(), &version));
    EXPECT_EQ(version, 5002);
    EXPECT_EQ(ini.value(ProductIni::TYPE_KEY).toString(),
              ProductIni::typeName(ProductIni::Release::Client));
    // Each row's key is computed again with writeLine rather than stored, then read through the
    // reader that readLine picks from section and key.
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const IniEntry entry = writeLine(row.line);
        const QVariant value = ini.value(row.section + QLatin1Char('/') + entry.key);
        // An invalid value means the key was lost or changed on its way through the file, so the
        // row stops before comparing.
        ASSERT_TRUE(value.isValid());
        EXPECT_TRUE(readLine(row.section, entry, value) == row.line);
    }
}

// Only the number of fields decides whether a file or patch line is read;
// what the fields hold is taken as it is, a size that is no number as 0.
TEST(ProductIni, FileAndPatchLinesAreRefusedOnlyForTheirFieldCount)
{
    // Every value goes to both readers: fileLine and patchLine say whether each accepts it, and
    // size is what the file reader should yield.
    struct Case
    {
        const char *name;
        QVariant value;
        bool fileLine;
        bool patchLine;
        quint64 size;
    };
    // Values are split at '::': two or five fields pass as file-section lines, and only five as
    // patch lines. A QStringList, which QSettings returns for an unquoted comma, is refused. For
    // example, "a::7::b::2::c" gives size 7 from its second field.
    const Case cases[] = {
        {"one field", "abc", false, false, 0},
        {"empty value", "", false, false, 0},
        {"three fields", "a::1::b", false, false, 0},
        {"four fields", "a::1::b::2", false, false, 0},
        {"six fields", "a::1::b::2::c::d", false, false, 0},
        {"split at a comma by the ini reader", QStringList{"a::1", "b::2::c"}, false, false, 0},
        {"plain", "a::1", true, false, 1},
        {"five fields", "a::7::b::2::c", true, true, 7},
        {"size not a number", "a::many", true, false, 0},
        {"five fields, sizes not numbers", "a::-1::b::x::c", true, true, 0},
        {"short and empty hashes", "::3:::: ::", true, true, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FileSectionLine line;
        QString reason;
        EXPECT_EQ(ProductIni::readFileSectionLine("k", c.value, &line, &reason), c.fileLine);
        // A reason is set exactly when the reader refuses the value and stays empty when it
        // accepts.
        EXPECT_EQ(reason.isEmpty(), c.fileLine) << reason.toStdString();
        if (c.fileLine) {
            // Whether the reader produced a FileLine or a PackageLine, its size field is compared.
            const quint64 size = std::visit([](const auto &l) { return l.size; }, line);
            EXPECT_EQ(size, c.size);
        }
        PatchLine patch;
        // Cleared because the file reader may have filled it, and the patch check needs its own.
        reason.clear();
        EXPECT_EQ(ProductIni::readPatchLine("k_patch_", c.value, &patch, &reason), c.patchLine);
        EXPECT_EQ(reason.isEmpty(), c.patchLine) << reason.toStdString();
    }
}

// A package line that names no installed path stands for its key: read as
// the file line of its download, so the plan copies it like a plain file.
TEST(ProductIni, PackageLineWithoutInstalledPathReadsAsItsKeysFileLine)
{
    FileSectionLine line;
    QString reason;
    // Five fields with an empty last one: the key b.so, hash abc and size 10 make the file line,
    // and def and 20 are dropped.
    ASSERT_TRUE(ProductIni::readFileSectionLine("b.so", "abc::10::def::20::", &line, &reason));
    EXPECT_TRUE(line == FileSectionLine(FileLine{"b.so", "abc", 10}));
}

// Delete values are trimmed before parsing, and a non-number gives code 0; in these rows only 2 is
// recursive, while 10 and 13 do not apply and 12 does.
TEST(ProductIni, DeleteAndCommandLinesReadEveryValue)
{
    struct DeleteCase
    {
        QVariant value;
        int code;
        bool applies;
        bool recursive;
    };
    const DeleteCase deletes[] = {
        {"0", 0, true, false},    {" 2 ", 2, true, true},  {"x", 0, true, false},
        {"10", 10, false, false}, {"12", 12, true, false}, {"13", 13, false, false},
    };
    for (const DeleteCase &c : deletes) {
        SCOPED_TRACE(c.value.toString().toStdString());
        const DeleteLine line = ProductIni::readDeleteLine("p", c.value);
        EXPECT_EQ(line.code, c.code);
        EXPECT_EQ(line.applies(), c.applies);
        EXPECT_EQ(line.recursive(), c.recursive);
    }

    CommandLine command;
    // An empty value list is refused.
    EXPECT_FALSE(ProductIni::readCommandLine("p", QStringList(), &command));
    ASSERT_TRUE(
        ProductIni::readCommandLine("p", QStringList{"linux64", "--a", "required"}, &command));
    EXPECT_FALSE(command.optional);
}

// The names ov3-publish gives packages and patches are the ones the updater
// recognises: a package by its last suffix, a patch by its key's end.
TEST(ProductIni, PublishedNamesAreRecognised)
{
    // The paths include one without a folder, one with several dots, and one that holds the
    // package suffix in its middle, which must not count because a package is recognised by its
    // last suffix.
    for (const QString path : {"a", "dir/lib.so.1", "x._lzma2_.y"}) {
        SCOPED_TRACE(path.toStdString());
        EXPECT_TRUE(ProductIni::isPackageName(ProductIni::packageName(path)));
        // Any other last suffix is not taken as a package.
        EXPECT_FALSE(ProductIni::isPackageName(path + ".gz"));
        EXPECT_TRUE(ProductIni::isPatchKey(ProductIni::patchName(path, kHash)));
        // A package name is never mistaken for a patch key.
        EXPECT_FALSE(ProductIni::isPatchKey(ProductIni::packageName(path)));
    }
}

} // namespace
