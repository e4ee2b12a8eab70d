#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <variant>

// The product ini: the signed manifest of one release, written by
// ov3-publish and read by the updater's plan compiler, both through this
// file. The container is an INI file as QSettings reads and writes it
// (UTF-8); this file owns what its names and lines mean.
//
// Before the first section two keys name the release: "version = N" and
// "type = client" (or "update" for the updater's own release). QSettings
// keeps them at the top level, apart from every section's keys.
//
// Sections:
//   delete       "path = N": an installed path to remove; 2 removes a
//                directory with its content, 10, 11 and everything above 12
//                are reserved and ignored (see DeleteLine).
//   preinstall,  "program = platforms, args, optional": a program started
//   postinstall  from the download folder before or after the replacement.
//                QSettings splits the unquoted value at commas into a list;
//                platforms and args are "::"-separated inside their item.
//   any other    a file section, also the files' folder on the file server:
//                "path = sha512::size" (a plain file, downloaded as itself),
//                "package = sha512::size::unpackedSha512::unpackedSize::
//                installedPath" (a package when its name ends in "._lzma2_",
//                else a gzip file, unpacked into place), or, for a
//                key ending in PATCH_SUFFIX in any section, a patch:
//                "patch = sha512::size::oldSha512::oldSize::installedPath".
// Hashes are hexadecimal SHA-512 as the publisher wrote them; sizes are
// decimal byte counts, and a size that is no number reads as 0.

// A plain file: downloaded under its installed path and installed as it is.
struct FileLine
{
    QString path;
    QString sha512;
    quint64 size = 0;

    bool operator==(const FileLine &o) const
    {
        return path == o.path && sha512 == o.sha512 && size == o.size;
    }
};

// A file downloaded under key and unpacked into the installed file: a
// package (isPackageName()) or a gzip file. A line whose installed path is
// empty reads as a FileLine of its key: the key is then the installed path.
struct PackageLine
{
    QString key;
    QString sha512;
    quint64 size = 0;
    QString unpackedSha512;
    quint64 unpackedSize = 0;
    QString installedPath;

    bool operator==(const PackageLine &o) const
    {
        return key == o.key && sha512 == o.sha512 && size == o.size &&
               unpackedSha512 == o.unpackedSha512 && unpackedSize == o.unpackedSize &&
               installedPath == o.installedPath;
    }
};

// A patch downloaded under key that turns the installed file of oldSha512
// into the file its section's line for installedPath describes.
struct PatchLine
{
    QString key;
    QString sha512;
    quint64 size = 0;
    QString oldSha512;
    quint64 oldSize = 0;
    QString installedPath;

    bool operator==(const PatchLine &o) const
    {
        return key == o.key && sha512 == o.sha512 && size == o.size && oldSha512 == o.oldSha512 &&
               oldSize == o.oldSize && installedPath == o.installedPath;
    }
};

// An installed path to remove, with its code (a value that is no number
// reads as 0).
struct DeleteLine
{
    QString path;
    int code = 0;

    // Whether the updater acts on the line: 10, 11 and everything above 12
    // are reserved.
    bool applies() const { return code < 10 || code == 12; }
    // Whether a directory goes with everything in it.
    bool recursive() const { return code == 2; }

    bool operator==(const DeleteLine &o) const { return path == o.path && code == o.code; }
};

// A program of the release started before or after the replacement, on
// each listed platform (a platform named twice runs it twice). Arguments
// may hold INSTALL_DIR_PLACEHOLDER.
struct CommandLine
{
    QString program;
    QStringList platforms;
    QStringList args;
    bool optional = false;

    bool operator==(const CommandLine &o) const
    {
        return program == o.program && platforms == o.platforms && args == o.args &&
               optional == o.optional;
    }
};

// A line of a file section whose key is not a patch name.
using FileSectionLine = std::variant<FileLine, PackageLine>;

// One key and its value as QSettings takes and gives them: a command line's
// value is a list, every other a string.
struct IniEntry
{
    QString key;
    QVariant value;
};

class ProductIni
{
public:
    // Which of a version's two releases an ini belongs to.
    enum class Release
    {
        Updater,
        Client,
    };

    static constexpr char VERSION_KEY[] = "version";
    static constexpr char TYPE_KEY[] = "type";
    static constexpr char DELETE_SECTION[] = "delete";
    static constexpr char PREINSTALL_SECTION[] = "preinstall";
    static constexpr char POSTINSTALL_SECTION[] = "postinstall";
    static constexpr char FIELD_SEPARATOR[] = "::";
    // A package's file name is the name of the file it holds, "." and this
    // suffix ("lib/a.so._lzma2_"); the ini is published packed the same way.
    static constexpr char PACKAGE_SUFFIX[] = "_lzma2_";
    // A key ending in this is a patch line; ov3-publish names a patch
    // "PATH.OLDHASH16._patch_" (see patchName()).
    static constexpr char PATCH_SUFFIX[] = "_patch_";
    // The platform name of this updater in a command line.
    static constexpr char OWN_PLATFORM[] = "linux64";
    // Replaced by the installation directory in a command's arguments.
    static constexpr char INSTALL_DIR_PLACEHOLDER[] = "__OV3_DIR__";
    // A command line's third item when its failure does not fail the update.
    static constexpr char OPTIONAL_MARK[] = "optional";

    // "update_linux_amd64.ini" or "ov3_client_linux_amd64.ini".
    static QString fileName(Release release);
    // The value of the "type" key: "update" or "client".
    static QString typeName(Release release);
    // The section of the release's files, also their folder on the file
    // server: "updater" or "client".
    static QString fileSection(Release release);
    // True for every section that lists files.
    static bool isFileSection(const QString &section);
    // True when key names a patch line, in whatever section.
    static bool isPatchKey(const QString &key);
    // name + "._lzma2_".
    static QString packageName(const QString &name);
    // True when the file name (or path) names a package, not a gzip file.
    static bool isPackageName(const QString &name);
    // The name ov3-publish gives the patch of path from the file of
    // oldSha512: "PATH.OLDHASH16._patch_", unique per old file.
    static QString patchName(const QString &path, const QString &oldSha512);

    // The two lines before the first section, and the blank line after them.
    static QByteArray releaseHeader(int version, Release release);
    // The value of the "version" key as a number; false when it is none.
    static bool readVersion(const QString &text, int *version);

    // Readers: a key and its value as QSettings reads them in, a typed line
    // out. Only a wrong number of fields is refused (false, with the reason
    // in *reason); every other field is taken as it is.
    static bool readFileSectionLine(const QString &key, const QVariant &value,
                                    FileSectionLine *line, QString *reason);
    static bool readPatchLine(const QString &key, const QVariant &value, PatchLine *line,
                              QString *reason);
    static DeleteLine readDeleteLine(const QString &key, const QVariant &value);
    // False for a value without items, which names no command.
    static bool readCommandLine(const QString &key, const QVariant &value, CommandLine *line);

    // Writers: a typed line in, the key and value for QSettings out.
    static IniEntry write(const FileLine &line);
    static IniEntry write(const PackageLine &line);
    static IniEntry write(const PatchLine &line);
    static IniEntry write(const DeleteLine &line);
    // The items go in their order (platforms, arguments, mark), so an
    // optional command needs arguments: without them its mark is read back
    // as its argument list.
    static IniEntry write(const CommandLine &line);
};
