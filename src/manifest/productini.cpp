/*
 * Maps between the raw keys and values that QSettings gives and typed product ini lines. Fields
 * are split and joined at "::", and numbers parse leniently to 0. Each reader picks the line type
 * from the number of fields; each writer builds the key and value its matching reader parses.
 */
#include "productini.h"

#include <QFileInfo>

namespace {

QStringList splitFields(const QString &value)
{
    // KeepEmptyParts keeps a trailing empty field, so "h::1::u::2::" gives five fields with an
    // empty fifth, which readFileSectionLine() reads as a plain file.
    return value.split(QLatin1String(ProductIni::FIELD_SEPARATOR), Qt::KeepEmptyParts);
}

QString joinFields(const QStringList &fields)
{
    return fields.join(QLatin1String(ProductIni::FIELD_SEPARATOR));
}

// Unparsable sizes read as 0, like every other number of the product ini.
quint64 toSize(const QString &text)
{
    // Text such as "12x" or an empty field gives 0, and no error is reported.
    return text.toULongLong();
}

QString wrongFieldCount(int fields, const char *expected)
{
    return QStringLiteral("%1 fields, %2 expected").arg(fields).arg(QLatin1String(expected));
}

} // namespace

QString ProductIni::fileName(Release release)
{
    return release == Release::Updater ? QStringLiteral("update_linux_amd64.ini")
                                       : QStringLiteral("ov3_client_linux_amd64.ini");
}

QString ProductIni::typeName(Release release)
{
    return release == Release::Updater ? QStringLiteral("update") : QStringLiteral("client");
}

QString ProductIni::fileSection(Release release)
{
    return release == Release::Updater ? QStringLiteral("updater") : QStringLiteral("client");
}

bool ProductIni::isFileSection(const QString &section)
{
    return section != QLatin1String(DELETE_SECTION) &&
           section != QLatin1String(PREINSTALL_SECTION) &&
           section != QLatin1String(POSTINSTALL_SECTION);
}

bool ProductIni::isPatchKey(const QString &key)
{
    // The match is case-sensitive, so a key ending in "_PATCH_" is not a patch key.
    return key.endsWith(QLatin1String(PATCH_SUFFIX), Qt::CaseSensitive);
}

QString ProductIni::packageName(const QString &name)
{
    return name + QLatin1Char('.') + QLatin1String(PACKAGE_SUFFIX);
}

bool ProductIni::isPackageName(const QString &name)
{
    // suffix() is what follows the last dot: "lib/a.so._lzma2_" gives "_lzma2_", while
    // "lib/a.so.gz" gives "gz" and is no package name.
    return QFileInfo(name).suffix() == QLatin1String(PACKAGE_SUFFIX);
}

QString ProductIni::patchName(const QString &path, const QString &oldSha512)
{
    // Only the first 16 characters of the old hash are used: path "bin/x" with a hash starting
    // "0123456789abcdef" gives "bin/x.0123456789abcdef._patch_".
    return path + QLatin1Char('.') + oldSha512.left(16) + QLatin1Char('.') +
           QLatin1String(PATCH_SUFFIX);
}

QByteArray ProductIni::releaseHeader(int version, Release release)
{
    // The two-argument arg() fills %3 and %4 in one call; version 7 of the updater gives "version
    // = 7\ntype = update\n\n".
    return QStringLiteral("%1 = %2\n%3 = %4\n\n")
        .arg(QLatin1String(VERSION_KEY))
        .arg(version)
        .arg(QLatin1String(TYPE_KEY), typeName(release))
        .toUtf8();
}

bool ProductIni::readVersion(const QString &text, int *version)
{
    bool ok = false;
    *version = text.toInt(&ok, 10);
    return ok;
}

bool ProductIni::readFileSectionLine(const QString &key, const QVariant &value,
                                     FileSectionLine *line, QString *reason)
{
    const QStringList f = splitFields(value.toString());
    if (f.size() == 2) {
        *line = FileLine{key, f[0], toSize(f[1])};
        return true;
    }
    // A package line without an installed path stands for its key, like a
    // file line: its download is copied, never unpacked or patched.
    if (f.size() == 5 && f[4].isEmpty()) {
        *line = FileLine{key, f[0], toSize(f[1])};
        return true;
    }
    // Five fields with a non-empty installed path make a package line; the third and fourth fields
    // are the unpacked hash and size.
    if (f.size() == 5) {
        *line = PackageLine{key, f[0], toSize(f[1]), f[2], toSize(f[3]), f[4]};
        return true;
    }
    *reason = wrongFieldCount(f.size(), "2 or 5");
    return false;
}

bool ProductIni::readPatchLine(const QString &key, const QVariant &value, PatchLine *line,
                               QString *reason)
{
    const QStringList f = splitFields(value.toString());
    if (f.size() != 5) {
        *reason = wrongFieldCount(f.size(), "5");
        return false;
    }
    *line = PatchLine{key, f[0], toSize(f[1]), f[2], toSize(f[3]), f[4]};
    return true;
}

DeleteLine ProductIni::readDeleteLine(const QString &key, const QVariant &value)
{
    // A code that is empty or no number reads as 0, which applies() accepts.
    return DeleteLine{key, value.toString().trimmed().toInt()};
}

bool ProductIni::readCommandLine(const QString &key, const QVariant &value, CommandLine *line)
{
    // A value QSettings read without commas is one string and becomes a one-item list, so the
    // program then has platforms only.
    const QStringList items = value.toStringList();
    if (items.isEmpty())
        return false;
    line->program = key;
    line->platforms = splitFields(items[0]);
    line->args = items.size() >= 2 ? splitFields(items[1]) : QStringList();
    // The mark counts only as the third item; "optional" in second place is read as an argument.
    line->optional = items.size() >= 3 && items[2] == QLatin1String(OPTIONAL_MARK);
    return true;
}

IniEntry ProductIni::write(const FileLine &line)
{
    // A plain file has no separate key: its installed path is the key.
    return {line.path, joinFields({line.sha512, QString::number(line.size)})};
}

IniEntry ProductIni::write(const PackageLine &line)
{
    return {line.key, joinFields({line.sha512, QString::number(line.size), line.unpackedSha512,
                                  QString::number(line.unpackedSize), line.installedPath})};
}

IniEntry ProductIni::write(const PatchLine &line)
{
    return {line.key, joinFields({line.sha512, QString::number(line.size), line.oldSha512,
                                  QString::number(line.oldSize), line.installedPath})};
}

IniEntry ProductIni::write(const DeleteLine &line)
{
    // The code is stored as a number; readDeleteLine() reads it back through its string form.
    return {line.path, line.code};
}

IniEntry ProductIni::write(const CommandLine &line)
{
    // The platform item always comes first, so the list holds one to three items in reader order.
    QStringList items{joinFields(line.platforms)};
    if (!line.args.isEmpty())
        items << joinFields(line.args);
    if (line.optional)
        items << QLatin1String(OPTIONAL_MARK);
    // A single item is written as a plain value, as the list would read.
    return {line.program, items.size() == 1 ? QVariant(items[0]) : QVariant(items)};
}
