// ov3-publish release: turns a new build folder (and the builds users have)
// into a release the updater consumes, below a tree that mirrors the URL
// paths of the default servers:
//
//   TREE/ov3-client-2                          the version server's answer
//   TREE/ov3-client-2.sig                      its signature
//   TREE/updater-images/client/N/INI._lzma2_   the packed product ini
//   TREE/updater-images/client/N/INI.sig       its signature
//   TREE/updater-images/client/N/SECTION/...   packages, patches, plain files
//
// INI and SECTION are "ov3_client_linux_amd64.ini" and "client" for the
// client, "update_linux_amd64.ini" and "updater" for the updater; INI names
// its release ("version = N", "type = client" or "update") before its first
// section. Only the
// client's release changes the version answer: the updater's release of a
// version goes in first, so that a version is announced only when both of
// its steps can be fetched.

#include "buildfolder.h"
#include "command.h"
#include "crypto.h"
#include "installcommands.h"
#include "productini.h"
#include "releasefile.h"
#include "releaseprogress.h"
#include "releasetree.h"
#include "signing.h"

#include "UpdateMessage.pb.h"
#include "ovpatch.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QSettings>
#include <QTemporaryDir>

#include <tomcrypt.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace {

// How much more CPU time a patch (made and applied) takes than a package
// (packed and unpacked) of the same file: some 6 µs against 0.8 µs a byte
// on the corpus's libraries and compressed documents alike.
const qint64 kPatchWeight = 7;

struct ReleaseOptions
{
    QString newDir;
    QStringList oldDirs;
    int version = 0;
    QString versionString;
    QString channel;
    QString key;
    QString out;
    bool updater = false;
    QString commandsFile;
    bool force = false;
};

ProductIni::Release releaseOf(bool updater)
{
    return updater ? ProductIni::Release::Updater : ProductIni::Release::Client;
}

QString iniName(bool updater)
{
    return ProductIni::fileName(releaseOf(updater));
}

// Empty when args make a complete set of options, else the usage complaint.
QString parseOptions(const PublishArgs &args, ReleaseOptions *o)
{
    if (!args.operands().isEmpty())
        return "unexpected argument '" + args.operands().front() + "'";
    o->force = args.has("--force");
    o->newDir = args.value("--new");
    o->oldDirs = args.values("--old");
    const bool haveVersion = args.has("--version");
    if (haveVersion) {
        bool ok = false;
        o->version = args.value("--version").toInt(&ok, 10);
        // The updater takes only positive numbers as a target version.
        if (!ok || o->version <= 0)
            return "invalid version number '" + args.value("--version") + "'";
    }
    o->versionString = args.value("--version-string");
    o->channel = args.value("--channel");
    o->key = args.value("--key");
    o->out = args.value("--out");
    const QString type = args.value("--type");
    if (type != "client" && type != "update")
        return "--type is client or update, not '" + type + "'";
    o->updater = type == "update";
    o->commandsFile = args.value("--commands");
    if (o->newDir.isEmpty() || !haveVersion || o->key.isEmpty() || o->out.isEmpty())
        return "--new, --version, --key and --out are required";
    // The version answer names a channel and a version string; the updater's
    // release does not touch it.
    if (!o->updater && (o->channel.isEmpty() || o->versionString.isEmpty()))
        return "a client release needs --channel and --version-string";
    return QString();
}

// Names the updater can read back and install: QSettings takes "\" for "/"
// in a key, the product ini splits values at "::", and a key ending in
// "_patch_" is a patch. Downloads land in the session directory under their
// names, beside the session's own files, and the updater keeps its working
// copies under names of its own beside the installed files and the
// downloads; a file of the build under such a name would be overwritten or
// removed as a leftover.
QString checkPublishableName(const QString &rel, const QSet<QString> &all)
{
    const QString separator = ProductIni::FIELD_SEPARATOR;
    if (rel.contains(QLatin1Char('\\')) || rel.contains(separator))
        return "cannot publish " + rel + ": a path may not contain '\\' or '" + separator + "'";
    if (ProductIni::isPatchKey(rel))
        return "cannot publish " + rel + ": a name ending in " + ProductIni::PATCH_SUFFIX +
               " is read as a patch";
    const QString package = ProductIni::packageName(rel);
    if (all.contains(package))
        return "cannot publish " + rel + " beside " + package + ", the name of its package";
    const QString fileName = rel.section(QLatin1Char('/'), -1);
    for (const char *working : {".ov3_new", ".ov3_part", ".ov3_old"})
        if (fileName.contains(QLatin1String(working)))
            return "cannot publish " + rel + ": the updater names its working files with " +
                   working;
    if (rel.endsWith("_old") && all.contains(rel.chopped(4)))
        return "cannot publish " + rel + " beside " + rel.chopped(4) +
               ": the updater keeps the file a patch starts from under that name";
    QStringList own{QStringLiteral("update.ini")};
    for (const bool updater : {true, false})
        own << iniName(updater) << iniName(updater) + ".sig"
            << ProductIni::packageName(iniName(updater));
    if (own.contains(rel))
        return "cannot publish " + rel + ": the updater keeps a file of its own under that name";
    return QString();
}

// The updater's own files in an installation: the program and its
// translations.
bool isUpdaterFile(const QString &rel)
{
    return rel == "update" || rel.startsWith("translations/update_") ||
           rel.startsWith("translations/qt_");
}

// Step one installs the updater's build as the new updater, and step two
// makes the installation equal to the client's build, deleting what an old
// build had and the new one lacks. So the updater's build must hold the
// program, and a client build must keep every updater file an old build
// had, or step two would delete the updater from installations.
QString checkUpdaterFiles(const ReleaseOptions &o, const BuildFolder &newBuild,
                          const QList<BuildFolder> &oldBuilds)
{
    if (o.updater)
        return newBuild.files.contains("update")
                   ? QString()
                   : "updater build " + o.newDir + " holds no file update, the program itself";
    for (int i = 0; i < oldBuilds.size(); ++i)
        for (auto it = oldBuilds[i].files.cbegin(); it != oldBuilds[i].files.cend(); ++it)
            if (isUpdaterFile(it.key()) && !newBuild.files.contains(it.key()))
                return "client build " + o.newDir + " lacks " + it.key() + ", which " +
                       o.oldDirs[i] +
                       " has: step two would delete the updater's own file from installations";
    return QString();
}

QString describe(const PublishedFile &f)
{
    QString text =
        f.packaged ? QString("package %1 B").arg(f.packageSize) : QString("plain %1 B").arg(f.size);
    if (f.kind != "UNKNOWN")
        text += " (" + f.kind + ")";
    for (const PublishedPatch &p : f.patches)
        text += QString(", patch %1 B").arg(p.size);
    return text;
}

// Runs fn(i) for i below count on every core.
void onEveryCore(int count, const std::function<void(int)> &fn)
{
    std::atomic<int> next{0};
    auto worker = [&] {
        for (int i = next++; i < count; i = next++)
            fn(i);
    };
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::thread> pool;
    for (unsigned t = 1; t < std::min<unsigned>(cores, unsigned(std::max(count, 1))); ++t)
        pool.emplace_back(worker);
    worker();
    for (std::thread &t : pool)
        t.join();
}

// A guess at a unit's work, comparable between units: the new file's bytes,
// weighed by what is done with them.
qint64 unitWork(const FileRelease &file, int unit)
{
    const qint64 bytes = std::max<qint64>(1, file.result().size);
    const bool package = !file.job().plainOnly && unit == 0;
    return package ? bytes : bytes * kPatchWeight;
}

// Publishes every job on every core: first each file is hashed, then its
// package and its patches run as separate units, the costliest first, so
// that a long patch of a big executable does not start last while the other
// core idles; the unit that ends a file's work settles the file. The result
// is sorted by path; a failed file carries its error.
QList<PublishedFile> runJobs(const QVector<FileJob> &jobs, const QString &sectionDir,
                             const QString &scratchDir)
{
    std::vector<std::unique_ptr<FileRelease>> files;
    for (const FileJob &job : jobs)
        files.push_back(std::make_unique<FileRelease>(job, sectionDir, scratchDir));
    std::sort(files.begin(), files.end(), [](const auto &a, const auto &b) {
        return QFileInfo(a->job().path).size() > QFileInfo(b->job().path).size();
    });
    std::atomic<bool> failed{false};
    onEveryCore(int(files.size()), [&](int i) {
        if (!files[i]->inspect())
            failed = true;
    });

    struct Unit
    {
        FileRelease *file;
        int number;
        qint64 work;
        // The units of the file still to run.
        std::atomic<int> *remaining;
    };
    std::vector<std::unique_ptr<std::atomic<int>>> remaining;
    std::vector<Unit> units;
    qint64 totalWork = 0;
    if (!failed) {
        for (const auto &file : files) {
            remaining.push_back(std::make_unique<std::atomic<int>>(file->unitCount()));
            for (int u = 0; u < file->unitCount(); ++u) {
                units.push_back(Unit{file.get(), u, unitWork(*file, u), remaining.back().get()});
                totalWork += units.back().work;
            }
        }
    }
    std::stable_sort(units.begin(), units.end(),
                     [](const Unit &a, const Unit &b) { return a.work > b.work; });

    ReleaseProgress progress(int(files.size()), totalWork);
    auto settle = [&](FileRelease &file) {
        file.finish();
        const PublishedFile &r = file.result();
        if (!r.error.isEmpty())
            failed = true;
        progress.finished(r.rel, r.error.isEmpty() ? describe(r) : r.error);
    };
    if (!failed) {
        for (const auto &file : files)
            if (file->unitCount() == 0)
                settle(*file);
        onEveryCore(int(units.size()), [&](int i) {
            const Unit &unit = units[i];
            if (failed)
                return;
            progress.started(unit.file->job().rel);
            unit.file->runUnit(unit.number);
            progress.workDone(unit.work);
            if (--*unit.remaining == 0)
                settle(*unit.file);
        });
    }
    progress.close();

    QList<PublishedFile> list;
    for (const auto &file : files)
        list.append(file->result());
    std::sort(list.begin(), list.end(),
              [](const PublishedFile &a, const PublishedFile &b) { return a.rel < b.rel; });
    return list;
}

// Writes the sections of the product ini with Qt's INI writer, the reader
// the updater uses, so that every key and value reads back as written.
QString writeProductIniSections(const QString &path, const QString &section,
                                const QList<PublishedFile> &files, const QStringList &deletes,
                                const QList<InstallCommand> &commands)
{
    QSettings ini(path, QSettings::IniFormat);
    ini.setIniCodec("UTF-8");
    auto put = [&ini](const IniEntry &entry) { ini.setValue(entry.key, entry.value); };
    ini.beginGroup(section);
    for (const PublishedFile &f : files) {
        const quint64 size = quint64(f.size);
        if (f.packaged)
            put(ProductIni::write(PackageLine{f.packageKey, f.packageSha512, quint64(f.packageSize),
                                              f.sha512, size, f.rel}));
        else
            put(ProductIni::write(FileLine{f.rel, f.sha512, size}));
        for (const PublishedPatch &p : f.patches)
            put(ProductIni::write(PatchLine{p.key, p.sha512, quint64(p.size), p.oldSha512,
                                            quint64(p.oldSize), f.rel}));
    }
    ini.endGroup();
    if (!deletes.isEmpty()) {
        ini.beginGroup(ProductIni::DELETE_SECTION);
        for (const QString &rel : deletes)
            put(ProductIni::write(DeleteLine{rel, 0}));
        ini.endGroup();
    }
    for (const bool pre : {true, false}) {
        ini.beginGroup(pre ? ProductIni::PREINSTALL_SECTION : ProductIni::POSTINSTALL_SECTION);
        for (const InstallCommand &c : commands)
            if (c.preInstall == pre)
                put(ProductIni::write(
                    CommandLine{c.program, {ProductIni::OWN_PLATFORM}, c.args, c.optional}));
        ini.endGroup();
    }
    ini.sync();
    return ini.status() == QSettings::NoError ? QString() : "cannot write " + path;
}

// Writes the product ini: the release it belongs to as the keys "version"
// and "type" before the first section, where readers of the sections do not
// look, then the sections. The updater refuses a manifest whose keys name
// another release than the one it asked for, so that an older release's
// manifest, signed as well as this one, cannot be passed off as this one.
// Qt's writer would put top-level keys into a section of their own, so the
// two lines are written by hand in front of its output.
QString writeProductIni(const QString &path, const ReleaseOptions &o, const QString &section,
                        const QList<PublishedFile> &files, const QStringList &deletes,
                        const QList<InstallCommand> &commands)
{
    QString error = writeProductIniSections(path, section, files, deletes, commands);
    if (!error.isEmpty())
        return error;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return "cannot read " + path + ": " + file.errorString();
    const QByteArray sections = file.readAll();
    file.close();
    const QByteArray header = ProductIni::releaseHeader(o.version, releaseOf(o.updater));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        file.write(header + sections) != header.size() + sections.size() || !file.flush())
        return "cannot write " + path + ": " + file.errorString();
    return QString();
}

std::vector<unsigned char> readBytes(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray bytes = file.readAll();
    return std::vector<unsigned char>(bytes.begin(), bytes.end());
}

// Packs and signs the product ini into versionDir; the packed form is checked
// to unpack to the ini and the signature to verify under the key.
QString packAndSign(const QString &ini, const QString &versionDir, const RsaKey &key)
{
    const QString name = QFileInfo(ini).fileName();
    const QString packed = versionDir + "/" + ProductIni::packageName(name);
    const QString unpacked = ini + ".check";
    const std::vector<unsigned char> text = readBytes(ini);
    if (text.empty() || !ovpatch::PackFile(QFile::encodeName(ini).toStdString(),
                                           QFile::encodeName(packed).toStdString(), false))
        return "cannot pack " + name;
    if (!ovpatch::UnpackPackage(QFile::encodeName(packed).toStdString(),
                                QFile::encodeName(unpacked).toStdString()) ||
        readBytes(unpacked) != text)
        return "the packed " + name + " does not reproduce it";
    std::vector<unsigned char> sig(KEY_AREA_SIZE);
    unsigned long sigLength = sig.size();
    signData(key.get(), text.data(), text.size(), sig.data(), &sigLength);
    sig.resize(sigLength);
    if (!verifySignature(key.get(), text.data(), text.size(), sig.data(), sig.size()))
        return "the signature of " + name + " does not verify";
    return writePublishedFile((versionDir + "/" + name + ".sig").toStdString(), sig,
                              FileAccess::SHARED);
}

// The answer already in the tree, or a new one when there is none.
QString readVersionAnswer(const QString &path, com::orvane::update::Versions *answer)
{
    answer->set_licenseagreementid(0);
    if (!QFileInfo::exists(path))
        return QString();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return "cannot read " + path;
    const QByteArray bytes = file.readAll();
    if (!answer->ParsePartialFromArray(bytes.constData(), bytes.size()) || !answer->IsInitialized())
        return path + " is not a valid version answer";
    return QString();
}

// Sets the channel's entry (the first one, which the updater reads) and
// drops later duplicates. Refuses a version that is not above the channel's
// current one unless force.
QString mergeChannel(com::orvane::update::Versions *answer, const ReleaseOptions &o)
{
    com::orvane::update::Versions merged;
    merged.set_licenseagreementid(answer->licenseagreementid());
    com::orvane::update::Channel *entry = nullptr;
    for (const auto &channel : answer->channels()) {
        if (QString::fromStdString(channel.name()) != o.channel) {
            *merged.add_channels() = channel;
            continue;
        }
        if (entry)
            continue;
        if (channel.version_number() >= o.version && !o.force)
            return QString("channel %1 is at version %2 already; version %3 is not above it "
                           "(--force publishes it anyway)")
                .arg(o.channel)
                .arg(channel.version_number())
                .arg(o.version);
        entry = merged.add_channels();
    }
    if (!entry)
        entry = merged.add_channels();
    entry->set_name(o.channel.toStdString());
    entry->set_version_number(o.version);
    entry->set_version_string(o.versionString.toStdString());
    *answer = merged;
    return QString();
}

QString moveIntoPlace(const QString &from, const QString &to, const QString &aside)
{
    if (QFileInfo::exists(to) && !QDir().rename(to, aside))
        return "cannot move " + to + " aside";
    if (!QDir().rename(from, to))
        return "cannot move the release into " + to;
    return QString();
}

// The summary on stdout: what was published, the bytes of the full release
// and, per old build, the bytes its users download (the product ini and its
// signature included).
void printSummary(const ReleaseOptions &o, const QString &versionDir,
                  const QList<PublishedFile> &files, int deletes, int oldBuilds)
{
    const qint64 iniBytes =
        QFileInfo(versionDir + "/" + ProductIni::packageName(iniName(o.updater))).size() +
        QFileInfo(versionDir + "/" + iniName(o.updater) + ".sig").size();
    qint64 full = iniBytes;
    int packages = 0;
    int patches = 0;
    for (const PublishedFile &f : files) {
        full += f.packaged ? f.packageSize : f.size;
        packages += f.packaged ? 1 : 0;
        patches += f.patches.size();
    }
    std::printf("published %s version %d%s into %s\n", o.updater ? "updater" : "client", o.version,
                o.updater ? ""
                          : qPrintable(" (" + o.versionString + ", channel " + o.channel + ")"),
                qPrintable(versionDir));
    std::printf("files: %d (%d packages, %d plain), %d patches, %d deleted\n", int(files.size()),
                packages, int(files.size()) - packages, patches, deletes);
    std::printf("full release: %lld bytes\n", static_cast<long long>(full));
    for (int i = 0; i < oldBuilds; ++i) {
        qint64 bytes = iniBytes;
        for (const PublishedFile &f : files)
            bytes += f.downloads.value(i);
        std::printf("from %s: %lld bytes (%.1f%% of the full release)\n", qPrintable(o.oldDirs[i]),
                    static_cast<long long>(bytes), full > 0 ? 100.0 * bytes / full : 0.0);
    }
}

// The builds a release is made from, read and checked.
struct Builds
{
    BuildFolder newBuild;
    // In the order of --old.
    QList<BuildFolder> olds;
    QList<InstallCommand> commands;
    // The files commands start, which are published plain.
    QSet<QString> programs;
};

QString readCommandsFile(const QString &path, QList<InstallCommand> *commands)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return "cannot read " + path + ": " + file.errorString();
    QString error;
    if (!parseInstallCommands(QString::fromUtf8(file.readAll()), commands, &error))
        return path + " " + error;
    return QString();
}

// Scans the build folders and the install commands, and refuses builds that
// the updater could not install or that would break installations.
QString readBuilds(const ReleaseOptions &o, Builds *b)
{
    QString error;
    if (!scanBuildFolder(o.newDir, &b->newBuild, &error))
        return error;
    if (b->newBuild.files.isEmpty())
        return "build folder " + o.newDir + " holds no files";
    for (const QString &dir : o.oldDirs) {
        BuildFolder old;
        if (!scanBuildFolder(dir, &old, &error))
            return error;
        b->olds.append(old);
    }
    for (const QString &warning : b->newBuild.warnings)
        std::fprintf(stderr, "ov3-publish: warning: %s\n", qPrintable(warning));

    if (!o.commandsFile.isEmpty()) {
        error = readCommandsFile(o.commandsFile, &b->commands);
        if (!error.isEmpty())
            return error;
    }
    error = checkUpdaterFiles(o, b->newBuild, b->olds);
    if (!error.isEmpty())
        return error;

    for (const InstallCommand &c : b->commands) {
        if (!b->newBuild.files.contains(c.program))
            return "install command " + c.program + " is not a file of " + o.newDir;
        b->programs.insert(c.program);
    }

    const QSet<QString> names(b->newBuild.files.keyBegin(), b->newBuild.files.keyEnd());
    for (const QString &rel : names) {
        error = checkPublishableName(rel, names);
        if (!error.isEmpty())
            return error;
    }
    return QString();
}

// The version's folder must not hold this type's release yet, and a client
// release must raise its channel's version: *answer is the version answer
// to publish then.
QString checkVersion(const ReleaseOptions &o, const QString &versionDir, const QString &answerPath,
                     com::orvane::update::Versions *answer)
{
    const QString packedIni = versionDir + "/" + ProductIni::packageName(iniName(o.updater));
    if (QFileInfo::exists(packedIni) && !o.force)
        return QString("version %1 holds a%2 release already (--force replaces it)")
            .arg(o.version)
            .arg(o.updater ? "n updater" : " client");
    if (o.updater)
        return QString();
    QString error = readVersionAnswer(answerPath, answer);
    if (error.isEmpty())
        error = mergeChannel(answer, o);
    return error;
}

// One job per file of the new build, with each old build's version of it.
QVector<FileJob> planFiles(const Builds &b)
{
    QVector<FileJob> jobs;
    for (auto it = b.newBuild.files.cbegin(); it != b.newBuild.files.cend(); ++it) {
        FileJob job;
        job.rel = it.key();
        job.path = it.value();
        job.plainOnly = b.programs.contains(it.key());
        for (const BuildFolder &old : b.olds)
            job.olds.append(OldFile{old.files.value(it.key())});
        jobs.append(job);
    }
    return jobs;
}

// Makes every file's package, patches or plain copy below sectionDir.
QString makeFiles(const Builds &b, const QString &sectionDir, const QString &scratchDir,
                  QList<PublishedFile> *files)
{
    *files = runJobs(planFiles(b), sectionDir, scratchDir);
    for (const PublishedFile &f : *files)
        if (!f.error.isEmpty())
            return f.error;
    return QString();
}

// What an old build has and the new one lacks, sorted.
QStringList deletedFiles(const Builds &b)
{
    QStringList deletes;
    for (const BuildFolder &old : b.olds)
        for (auto it = old.files.cbegin(); it != old.files.cend(); ++it)
            if (!b.newBuild.files.contains(it.key()) && !deletes.contains(it.key()))
                deletes.append(it.key());
    deletes.sort();
    return deletes;
}

// Writes the product ini into scratchDir, then packs and signs it into
// stagingDir.
QString writeInis(const ReleaseOptions &o, const RsaKey &key, const QString &scratchDir,
                  const QString &stagingDir, const QString &section,
                  const QList<PublishedFile> &files, const QStringList &deletes,
                  const QList<InstallCommand> &commands)
{
    const QString ini = QDir(scratchDir).filePath(iniName(o.updater));
    QString error = writeProductIni(ini, o, section, files, deletes, commands);
    if (error.isEmpty())
        error = packAndSign(ini, stagingDir, key);
    return error;
}

// Moves the staged files into the version's folder: the files first, then
// the signed ini that names them.
QString moveRelease(const ReleaseOptions &o, const QTemporaryDir &staging, const QString &section,
                    const QString &versionDir)
{
    if (!QDir().mkpath(versionDir))
        return "cannot create " + versionDir;
    for (const QString &name :
         {section, ProductIni::packageName(iniName(o.updater)), iniName(o.updater) + ".sig"}) {
        const QString error = moveIntoPlace(staging.filePath(name), versionDir + "/" + name,
                                            staging.filePath("replaced-" + name));
        if (!error.isEmpty())
            return error;
    }
    return QString();
}

// Writes the version answer that announces the version, and its signature.
QString announceVersion(const ReleaseOptions &o, const RsaKey &key,
                        const com::orvane::update::Versions &answer, const QString &answerPath,
                        const QString &versionDir)
{
    std::string bytes;
    if (!answer.SerializeToString(&bytes))
        return "cannot serialize the version answer";
    // The updater takes the answer only with its signature; the signature
    // goes last, so an answer is accepted once both are in place.
    const std::vector<unsigned char> answerBytes(bytes.begin(), bytes.end());
    QString error = writePublishedFile(QFile::encodeName(answerPath).toStdString(), answerBytes,
                                       FileAccess::SHARED);
    if (error.isEmpty())
        error =
            writeSignature(key, answerBytes, QFile::encodeName(answerPath + ".sig").toStdString());
    if (!error.isEmpty())
        return error;
    if (!QFileInfo::exists(versionDir + "/" + ProductIni::packageName(iniName(true))))
        std::fprintf(stderr,
                     "ov3-publish: warning: version %d has no updater release yet; step "
                     "one of an update to it fails until one is published\n",
                     o.version);
    return QString();
}

QString release(const ReleaseOptions &o)
{
    QElapsedTimer clock;
    clock.start();

    RsaKey key;
    QString error = importPrivateKey(key, o.key);
    if (!error.isEmpty())
        return error;
    Builds builds;
    error = readBuilds(o, &builds);
    if (!error.isEmpty())
        return error;
    const QString versionDir =
        QDir(o.out).filePath(kVersionsFolder + "/" + QString::number(o.version));
    const QString answerPath = QDir(o.out).filePath(kVersionAnswer);
    com::orvane::update::Versions answer;
    error = checkVersion(o, versionDir, answerPath, &answer);
    if (!error.isEmpty())
        return error;

    if (!QDir().mkpath(o.out))
        return "cannot create " + o.out;
    // Everything is made inside the tree, so that the final moves are renames
    // on one file system; the staging folder goes with whatever failed.
    QTemporaryDir staging(QDir(o.out).filePath(".ov3-publish-XXXXXX"));
    if (!staging.isValid())
        return "cannot create a staging folder in " + o.out;
    const QString section = ProductIni::fileSection(releaseOf(o.updater));
    const QString stagedSection = staging.filePath(section);
    const QString scratch = staging.filePath("scratch");
    if (!QDir().mkpath(stagedSection) || !QDir().mkpath(scratch))
        return "cannot create a staging folder in " + o.out;

    QList<PublishedFile> files;
    error = makeFiles(builds, stagedSection, scratch, &files);
    const QStringList deletes = deletedFiles(builds);
    if (error.isEmpty())
        error =
            writeInis(o, key, scratch, staging.path(), section, files, deletes, builds.commands);
    if (error.isEmpty())
        error = moveRelease(o, staging, section, versionDir);
    // The answer goes last, once the version it announces can be fetched.
    if (error.isEmpty() && !o.updater)
        error = announceVersion(o, key, answer, answerPath, versionDir);
    if (!error.isEmpty())
        return error;

    printSummary(o, versionDir, files, deletes.size(), builds.olds.size());
    std::printf("time: %.1f s\n", clock.elapsed() / 1000.0);
    return QString();
}

int releaseCommand(const PublishArgs &args)
{
    ReleaseOptions options;
    const QString usage = parseOptions(args, &options);
    if (!usage.isEmpty())
        return publishUsageError("release: " + usage);
    return runSigningCommand("release", [&] { return release(options); });
}

const PublishCommand command(
    {"release",
     "--new DIR [--old DIR]... --version N --key PRIVATE --out TREE "
     "[--version-string S --channel NAME] [--type client|update] [--commands FILE] [--force]",
     "Turns the build folder DIR into a signed release below TREE: packages of its files, "
     "patches from each old build, deletions, install commands, and for a client release the "
     "version answer. Release the updater (--type update) of a version first.",
     {toolcli::required("--new", "DIR", "the new build folder"),
      toolcli::repeated("--old", "DIR", "a build users have now, patched from; repeat for each"),
      toolcli::required("--version", "N", "the release's version number, above 0"),
      toolcli::value("--version-string", "S", "",
                     "the version shown to users; a client release needs it"),
      toolcli::value("--channel", "NAME", "",
                     "the channel whose answer announces the release; a client release needs it"),
      toolcli::required("--key", "PRIVATE", "the private key that signs the release"),
      toolcli::required("--out", "TREE", "the release tree, as the servers publish it"),
      toolcli::value("--type", "client|update", "client", "the client's release or the updater's"),
      toolcli::value("--commands", "FILE", "",
                     "install commands, one a line: preinstall|postinstall [optional] PROGRAM "
                     "[ARGUMENT...]"),
      toolcli::flag("--force",
                    "replace a release of this version, or announce a version not above the "
                    "channel's")},
     "release --new client-5002/ --old client-5001/ --old client-5000/ --version 5002 "
     "--version-string 3.1.5 --channel stable --key private.der --out tree/"},
    releaseCommand);

} // namespace
