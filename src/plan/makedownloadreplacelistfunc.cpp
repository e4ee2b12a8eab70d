#include "makedownloadreplacelistfunc.h"

#include "checksigfunc.h"
#include "downloadreplacelists.h"
#include "durablefile.h"
#include "filepaths.h"
#include "filereplaceleftovers.h"
#include "productini.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QThread>
#include <QThreadPool>
#include <QVector>
#include <QtConcurrent/QtConcurrentRun>

namespace {

const int kOwnPlatform = 4;

const char *boolText(bool b)
{
    return b ? "true" : "false";
}

ProductIni::Release releaseOfStep(UpdateStep step)
{
    return step == UpdateStep::Updater ? ProductIni::Release::Updater : ProductIni::Release::Client;
}

// The installed path a file or patch line names, empty when the line leaves
// it to its key; false for a line of the wrong number of fields.
bool readTarget(const QString &key, const QVariant &value, QString *target)
{
    QString reason;
    if (ProductIni::isPatchKey(key)) {
        PatchLine patch;
        if (!ProductIni::readPatchLine(key, value, &patch, &reason))
            return false;
        *target = patch.installedPath;
        return true;
    }
    FileSectionLine line;
    if (!ProductIni::readFileSectionLine(key, value, &line, &reason))
        return false;
    const PackageLine *package = std::get_if<PackageLine>(&line);
    *target = package ? package->installedPath : QString();
    return true;
}

} // namespace

MakeDownloadReplaceListFunc::MakeDownloadReplaceListFunc(const SessionPaths &paths,
                                                         DownloadReplaceLists *out)
    : m_Paths(paths), m_Out(out)
{
}

QString MakeDownloadReplaceListFunc::iniFileName(UpdateStep step)
{
    return ProductIni::fileName(releaseOfStep(step));
}

QString MakeDownloadReplaceListFunc::releaseType(UpdateStep step)
{
    return ProductIni::typeName(releaseOfStep(step));
}

int MakeDownloadReplaceListFunc::platformCode(const QString &name)
{
    const QString n = name.toLower();
    if (n == QLatin1String("win32"))
        return 1;
    if (n == QLatin1String("win64"))
        return 2;
    if (n == QLatin1String("linux32"))
        return 3;
    if (n == QLatin1String("linux64"))
        return 4;
    if (n == QLatin1String("mac"))
        return 5;
    return 0;
}

bool MakeDownloadReplaceListFunc::isContainedPath(const QString &path)
{
    if (path.isEmpty() || path.startsWith(QLatin1Char('/')) || QDir::isAbsolutePath(path))
        return false;
    const QString clean = QDir::cleanPath(path);
    if (clean.isEmpty() || clean == QLatin1String("."))
        return false;
    return clean != QLatin1String("..") && !clean.startsWith(QLatin1String("../"));
}

bool MakeDownloadReplaceListFunc::fileMatches(const QString &path, const QString &expected)
{
    CheckSigFunc check(path, expected);
    return check.run();
}

bool MakeDownloadReplaceListFunc::run()
{
    m_Out->clear();
    m_CurrentFiles.clear();

    const QString prodIni = FilePaths::join(m_Paths.tempDir, iniFileName(m_Paths.step));
    qDebug() << "prodIni" << prodIni;

    emit message(tr("Compiling download and replace list for %1").arg(m_Paths.stepName()));

    QSettings ini(prodIni, QSettings::IniFormat);
    ini.setIniCodec("UTF-8");
    const QStringList sections = ini.childGroups();
    int total = 0;
    for (const QString &section : sections) {
        ini.beginGroup(section);
        total += ini.allKeys().size();
        ini.endGroup();
    }
    if (total == 0) {
        emit message(tr("No files in product ini"));
        return false;
    }

    if (!checkRelease(ini)) {
        // Kept, the pair would verify and be refused again in every later
        // run of this session; without it the next run fetches both anew.
        QFile::remove(prodIni);
        QFile::remove(prodIni + QStringLiteral(".sig"));
        return false;
    }
    if (!checkPaths(ini) || !checkUniqueNames(ini))
        return false;

    int n = 0;
    for (const QString &section : sections) {
        ini.beginGroup(section);
        QStringList keys;
        QStringList patchKeys;
        for (const QString &key : ini.allKeys()) {
            if (ProductIni::isPatchKey(key))
                patchKeys.append(key);
            else
                keys.append(key);
        }

        // Patches apply only to files of their own section.
        QMultiMap<QString, PatchEntry> patches;
        for (const QString &key : patchKeys) {
            PatchLine line;
            QString reason;
            if (!ProductIni::readPatchLine(key, ini.value(key), &line, &reason)) {
                qDebug() << "Invalid patch line" << section << key << reason;
                emit message(
                    tr("Warning: product ini contains invalid line in section %1").arg(section));
                ini.endGroup();
                return false;
            }
            PatchEntry p;
            p.section = section;
            p.key = key;
            p.sha512 = line.sha512;
            p.size = line.size;
            p.oldSha512 = line.oldSha512;
            p.oldSize = line.oldSize;
            p.targetName = line.installedPath;
            // insert() puts the new entry in front of older ones with the same
            // target, so the line read last is tried first.
            patches.insert(p.targetName, p);
            qDebug() << "ADD PATCH" << p.targetName << p.key << p.sha512 << p.size << p.oldSha512
                     << p.oldSize;
        }

        if (section == QLatin1String(ProductIni::DELETE_SECTION))
            addDeleteEntries(ini, keys, n, total);
        else if (!ProductIni::isFileSection(section))
            addCommandEntries(ini, section, keys);
        else
            addFileEntries(ini, section, keys, patches, n, total);
        ini.endGroup();
    }
    provideCurrentCommands();
    return true;
}

void MakeDownloadReplaceListFunc::provideCurrentCommands()
{
    // Without this, a release whose command is already installed could never
    // be finished: a run interrupted after the replacement, or any later run,
    // would fail at starting a program that was never downloaded. The
    // installed copy has just matched the manifest's hash.
    for (const QList<CommandEntry> *list : {&m_Out->preInstallList, &m_Out->postInstallList}) {
        for (const CommandEntry &command : *list) {
            const auto current = m_CurrentFiles.constFind(command.command);
            if (current == m_CurrentFiles.constEnd())
                continue;
            const QString program = FilePaths::join(m_Paths.tempDir, command.command);
            if (QFile::exists(program) && fileMatches(program, current->sha512))
                continue;
            QDir().mkpath(QFileInfo(program).path());
            const bool copied = DurableFile::copyFile(current->installed, program);
            qDebug() << "Copying current command program:" << current->installed << "to" << program
                     << boolText(copied);
        }
    }
}

bool MakeDownloadReplaceListFunc::checkRelease(QSettings &ini)
{
    const int wantVersion = m_Paths.version;
    const QString wantType = releaseType(m_Paths.step);
    // The reader keeps the keys before the first section at the top level;
    // the same names inside a section belong to that section's files.
    const QStringList topKeys = ini.childKeys();
    if (!topKeys.contains(ProductIni::VERSION_KEY) || !topKeys.contains(ProductIni::TYPE_KEY)) {
        qDebug() << "Refusing the product ini: no release keys" << topKeys;
        emit message(tr("The product ini does not say which release it belongs to (release %1, "
                        "%2 expected). Aborting")
                         .arg(QString::number(wantVersion), wantType));
        return false;
    }
    const QString versionText = ini.value(ProductIni::VERSION_KEY).toString();
    const QString type = ini.value(ProductIni::TYPE_KEY).toString();
    int version = 0;
    const bool ok = ProductIni::readVersion(versionText, &version);
    qDebug() << "Product ini release" << versionText << type << "expected" << wantVersion
             << wantType;
    if (ok && version == wantVersion && type == wantType)
        return true;
    qDebug() << "Refusing the product ini of another release";
    emit message(tr("The product ini belongs to release %1 (%2), not to the release %3 (%4) "
                    "that was asked for. Aborting")
                     .arg(versionText, type, QString::number(wantVersion), wantType));
    return false;
}

void MakeDownloadReplaceListFunc::reportUnsafePath(const QString &section, const QString &key,
                                                   const QString &path)
{
    qDebug() << "Unsafe path in product ini" << section << key << path;
    emit message(tr("Product ini line '%1' in section %2 names the path '%3', which is absolute "
                    "or leaves its directory. Aborting")
                     .arg(key, section, path));
}

bool MakeDownloadReplaceListFunc::checkPaths(QSettings &ini)
{
    // Every key is a path: below the installation directory (files, delete
    // lines), below the temporary directory (downloads, commands) or both.
    // The installed path of a package or patch comes from its fifth field.
    for (const QString &section : ini.childGroups()) {
        ini.beginGroup(section);
        const QStringList keys = ini.allKeys();
        for (const QString &key : keys) {
            if (!isContainedPath(key)) {
                reportUnsafePath(section, key, key);
                ini.endGroup();
                return false;
            }
            const bool patch = ProductIni::isPatchKey(key);
            if (!patch && !ProductIni::isFileSection(section))
                continue;
            // An empty installed path means the key is the installed path.
            QString target;
            if (!readTarget(key, ini.value(key), &target))
                continue;
            if (!target.isEmpty() && !isContainedPath(target)) {
                reportUnsafePath(section, key, target);
                ini.endGroup();
                return false;
            }
            // Even settling an interrupted run's leftovers writes beside the
            // installed file, so a path behind a folder link ends the run here.
            const QString installed = !target.isEmpty() ? target : patch ? QString() : key;
            if (!installed.isEmpty() &&
                FilePaths::passesThroughLink(m_Paths.installDir, installed)) {
                qDebug() << "Installed path behind a symbolic link" << section << key << installed;
                emit message(tr("Product ini line '%1' in section %2 names the path '%3', which "
                                "lies behind a symbolic link in the installation. Aborting")
                                 .arg(key, section, installed));
                ini.endGroup();
                return false;
            }
        }
        ini.endGroup();
    }
    return true;
}

bool MakeDownloadReplaceListFunc::checkUniqueNames(QSettings &ini)
{
    // The downloads of every file section land in the one session directory
    // under their names, and every file section installs into the one
    // installation. Two lines for one download or one installed file would
    // write over each other's work, and which one ended up installed would
    // depend on timing; a signed manifest like that is a publishing slip,
    // refused before anything is fetched. Several patch lines for one
    // installed file are the normal case and name different downloads.
    struct Line
    {
        QString section;
        QString key;
    };
    QHash<QString, Line> downloads;
    QHash<QString, Line> installed;
    const QString twoDownloads = tr("Product ini lines '%1' in section %2 and '%3' in section "
                                    "%4 both download '%5'. Aborting");
    const QString twoInstalls = tr("Product ini lines '%1' in section %2 and '%3' in section %4 "
                                   "both install '%5'. Aborting");
    auto claim = [this](QHash<QString, Line> &claimed, const QString &path, const Line &line,
                        const QString &refusal) {
        const QString name = QDir::cleanPath(path);
        const auto earlier = claimed.constFind(name);
        if (earlier == claimed.constEnd()) {
            claimed.insert(name, line);
            return true;
        }
        qDebug() << "Two product ini lines for" << name << earlier->section << earlier->key
                 << line.section << line.key;
        emit message(refusal.arg(earlier->key, earlier->section, line.key, line.section, name));
        return false;
    };
    bool unique = true;
    for (const QString &section : ini.childGroups()) {
        if (!ProductIni::isFileSection(section))
            continue;
        ini.beginGroup(section);
        const QStringList keys = ini.allKeys();
        for (int i = 0; i < keys.size() && unique; ++i) {
            const QString &key = keys[i];
            QString target;
            // Malformed lines are reported by the compilation itself.
            if (!readTarget(key, ini.value(key), &target))
                continue;
            const Line line{section, key};
            unique = claim(downloads, key, line, twoDownloads);
            if (unique && !ProductIni::isPatchKey(key))
                unique = claim(installed, !target.isEmpty() ? target : key, line, twoInstalls);
        }
        ini.endGroup();
        if (!unique)
            return false;
    }
    return true;
}

void MakeDownloadReplaceListFunc::addDeleteEntries(QSettings &ini, const QStringList &keys, int &n,
                                                   int total)
{
    const QString installDir = m_Paths.installDir;
    for (const QString &key : keys) {
        ++n;
        emit progress(qreal(n) / total);
        if (!QFileInfo::exists(FilePaths::join(installDir, key)))
            continue;
        const DeleteLine line = ProductIni::readDeleteLine(key, ini.value(key));
        if (line.applies()) {
            DeleteEntry entry;
            entry.path = key;
            entry.recursive = line.recursive();
            m_Out->deleteList.append(entry);
        }
    }
}

void MakeDownloadReplaceListFunc::addCommandEntries(QSettings &ini, const QString &section,
                                                    const QStringList &keys)
{
    const QString installDir = m_Paths.installDir;
    QList<CommandEntry> &out = section == QLatin1String(ProductIni::PREINSTALL_SECTION)
                                   ? m_Out->preInstallList
                                   : m_Out->postInstallList;
    for (const QString &key : keys) {
        qDebug() << "prepostinstall cmd" << key << "v" << ini.value(key).toStringList();
        CommandLine line;
        if (!ProductIni::readCommandLine(key, ini.value(key), &line))
            continue;
        const QStringList &platforms = line.platforms;
        QStringList args = line.args;
        const bool optional = line.optional;
        qDebug() << "--->" << key << "os list" << platforms << "args" << args << "required"
                 << boolText(!optional);
        for (QString &arg : args)
            arg.replace(QLatin1String(ProductIni::INSTALL_DIR_PLACEHOLDER), installDir,
                        Qt::CaseSensitive);
        qDebug() << "replaced args: " << args;
        // A platform named twice runs the command twice, as the list says.
        for (const QString &platform : platforms) {
            if (platformCode(platform) != kOwnPlatform)
                continue;
            CommandEntry entry;
            entry.command = key;
            entry.args = args;
            entry.required = !optional;
            out.append(entry);
        }
    }
}

// The file is hashed at most once however many patches name it; an empty
// expected hash means the ".sig" check, as for every other check of the
// compiler.
MakeDownloadReplaceListFunc::InstalledVerdict MakeDownloadReplaceListFunc::judgeInstalled(
    const QString &installed, const QStringList &patchOldHashes, const QString &expected)
{
    QString hash;
    bool hashed = false;
    auto matches = [&](const QString &want) {
        if (want.isEmpty())
            return CheckSigFunc(installed, want).run();
        if (!hashed) {
            hash = CheckSigFunc(installed, want).hashFile(installed);
            hashed = true;
        }
        return !hash.isEmpty() && want.compare(hash, Qt::CaseInsensitive) == 0;
    };
    InstalledVerdict v;
    for (int i = 0; i < patchOldHashes.size(); ++i) {
        const bool match = matches(patchOldHashes[i]);
        qDebug() << "Check Sig" << installed << patchOldHashes[i] << "=>" << boolText(match);
        if (match) {
            v.replace = true;
            v.patch = i;
            return v;
        }
    }
    v.replace = !matches(expected);
    return v;
}

bool MakeDownloadReplaceListFunc::readFileLine(const QString &section, const QString &key,
                                               const QVariant &value, PlannedFile *file) const
{
    FileSectionLine line;
    QString reason;
    if (!ProductIni::readFileSectionLine(key, value, &line, &reason)) {
        qDebug() << "Invalid file line" << section << key << reason;
        return false;
    }
    if (const PackageLine *package = std::get_if<PackageLine>(&line))
        *file = PlannedFile::fromPackageLine(m_Paths, section, key, package->sha512, package->size,
                                             package->unpackedSha512, package->unpackedSize,
                                             package->installedPath);
    else
        *file = PlannedFile::fromFileLine(m_Paths, section, key, std::get<::FileLine>(line).sha512,
                                          std::get<::FileLine>(line).size);
    return true;
}

void MakeDownloadReplaceListFunc::startJudging(FileLine &line,
                                               const QMultiMap<QString, PatchEntry> &patches,
                                               QThreadPool *pool)
{
    const PlannedFile &file = line.file;
    // An interrupted run may have left the file half swapped; settled
    // first, also for a file that turns out current and is not replaced.
    FileReplaceLeftovers::resolve(file.installedPath, file.producedSha512);
    line.exists = QFile::exists(file.installedPath);
    // Patches name the installed path of a package line; a file line has
    // none.
    const bool hasPatch =
        file.kind != PlannedFileKind::Plain && patches.contains(file.installedName);
    qDebug() << "CHECK PATCH" << file.installedName << boolText(line.exists) << boolText(hasPatch);
    if (!line.exists)
        return;
    // values() lists the newest entry first.
    QStringList oldHashes;
    if (hasPatch) {
        line.patches = patches.values(file.installedName);
        for (const PatchEntry &p : qAsConst(line.patches))
            oldHashes.append(p.oldSha512);
    }
    line.verdict =
        QtConcurrent::run(pool, judgeInstalled, file.installedPath, oldHashes, file.producedSha512);
}

bool MakeDownloadReplaceListFunc::needsReplacement(FileLine &line)
{
    if (!line.exists)
        return true;
    const InstalledVerdict v = line.verdict.result();
    if (v.patch >= 0) {
        const PatchEntry &p = line.patches[v.patch];
        line.file = line.file.patchedBy(m_Paths, p.key, p.sha512, p.size, p.oldSha512, p.oldSize);
        qDebug() << "Found patch for" << line.file.key << line.file.installedPath;
    }
    return v.replace;
}

void MakeDownloadReplaceListFunc::keepCurrentFile(const PlannedFile &file)
{
    // The new updater is assembled in the temporary directory, so a
    // self-update needs a copy of every file it keeps. QFile::copy moves a
    // new file of its own to dest only where nothing is, so nothing is
    // written through a link there.
    if (m_Paths.step == UpdateStep::Updater) {
        QDir().mkpath(QFileInfo(file.outputPath).path());
        const bool copied = QFile::copy(file.installedPath, file.outputPath);
        qDebug() << "Copying updater files:" << file.installedPath << "to" << file.outputPath
                 << boolText(copied);
    } else if (file.kind == PlannedFileKind::Plain) {
        m_CurrentFiles.insert(file.key, {file.installedPath, file.producedSha512});
    }
}

void MakeDownloadReplaceListFunc::planReplacement(const PlannedFile &file)
{
    m_Out->replaceList.append(file);
    if (!QFile::exists(file.downloadPath) || !fileMatches(file.downloadPath, file.downloadSha512)) {
        m_Out->downloadList.append(file);
        qDebug() << "Queueing download:" << file.key;
    }
}

void MakeDownloadReplaceListFunc::addFileEntries(QSettings &ini, const QString &section,
                                                 const QStringList &keys,
                                                 const QMultiMap<QString, PatchEntry> &patches,
                                                 int &n, int total)
{
    QVector<FileLine> lines(keys.size());

    // Hashing the installed files is nearly all of the compiler's time, and
    // the files are independent, so they are hashed on every core at once;
    // the lists are still filled one line after the other, in the ini's
    // order, exactly as a one-by-one pass would fill them.
    QThreadPool pool;
    pool.setMaxThreadCount(QThread::idealThreadCount());
    for (int i = 0; i < keys.size(); ++i) {
        FileLine &line = lines[i];
        line.valid = readFileLine(section, keys[i], ini.value(keys[i]), &line.file);
        if (line.valid)
            startJudging(line, patches, &pool);
    }

    for (FileLine &line : lines) {
        ++n;
        emit progress(qreal(n) / total);
        if (!line.valid)
            emit message(
                tr("Warning: product ini contains invalid line in section %1").arg(section));
        else if (needsReplacement(line))
            planReplacement(line.file);
        else
            keepCurrentFile(line.file);
    }
}
