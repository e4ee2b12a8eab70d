#include <climits>
#include <cstdio>
#include <cstdlib>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QtGlobal>

#include "configuration.h"
#include "crypto.h"
#include "downloadreplacelists.h"
#include "fuzz_targets.h"
#include "makedownloadreplacelistfunc.h"
#include "protobufhelper.h"
#include "sessionpaths.h"
#include "updateinidata.h"

namespace ov3fuzz {
namespace {

// The updater logs every step; thousands of runs a second would bury the
// fuzzer's own report, so only a fatal message gets through, as a finding.
void QuietMessages(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (type == QtFatalMsg) {
        std::fprintf(stderr, "qFatal: %s\n", qPrintable(message));
        std::abort();
    }
}

// Where the scratch folder goes: the shared-memory file system when there is
// one, since the targets create, sync and remove files on every run and a
// disk makes that the whole cost; else the system's temporary folder.
QString ScratchParent()
{
    const QFileInfo shm(QStringLiteral("/dev/shm"));
    return shm.isDir() && shm.isWritable() ? shm.filePath() : QDir::tempPath();
}

// This process's own scratch folder, made on first use and removed at exit.
// Every run works in a new subfolder of it: QSettings caches what it read per
// file name and trusts a file whose size and time did not change, which two
// runs within a millisecond could share.
QString NewRunFolder(const char *prefix)
{
    static QTemporaryDir scratch(ScratchParent() + QStringLiteral("/ov3-fuzz-XXXXXX"));
    // The updater registers its crypto tables once before any check runs.
    static const bool ready = [] {
        qInstallMessageHandler(QuietMessages);
        initCrypto();
        return true;
    }();
    (void)ready;
    Require(scratch.isValid(), "scratch folder made");
    static unsigned long runs = 0;
    const QString folder =
        scratch.path() + QLatin1Char('/') + QLatin1String(prefix) + QString::number(runs++);
    Require(QDir().mkpath(folder), "run folder made");
    return folder;
}

void WriteFile(const QString &path, const QByteArray &bytes)
{
    Require(QDir().mkpath(QFileInfo(path).path()), "folder of a scratch file made");
    QFile file(path);
    Require(file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size(),
            "scratch file written");
}

// The folder's entries, hidden ones included.
QStringList EntriesOf(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden |
                                  QDir::System);
}

QByteArray Bytes(const uint8_t *data, size_t size)
{
    return QByteArray(reinterpret_cast<const char *>(data), static_cast<int>(size));
}

// The version server's answer as the updater decodes it: the channel table
// holds exactly the channels of a message that decodes, each with its own
// number.
int VersionAnswer(const uint8_t *data, size_t size)
{
    if (size > INT_MAX)
        return 0;
    const auto copy = ExactCopy(data, size);
    VersionInfo info;
    const int status = parseVersionsMessage(copy.get(), static_cast<int>(size), &info);
    const UpdateVersions versions = updateVersionsFromMessage(Bytes(data, size));
    const bool decoded = status == VERSIONS_PARSED;
    Require(decoded || status == VERSIONS_INVALID, "a status of the documented ones");
    Require(versions.isEmpty() == (!decoded || info.channelNames.empty()),
            "channels exactly when the answer decodes with one");
    if (!decoded)
        return 0;
    for (const std::string &name : info.channelNames) {
        const QString key = QString::fromStdString(name);
        Require(versions.contains(key), "every decoded channel in the table");
        // Names that differ only in bytes that are not UTF-8 meet in one key;
        // otherwise the first message entry of a name gives its number.
        if (versions.value(key).first == QString::number(info.channels.at(name).versionNumber))
            continue;
        bool sharesKey = false;
        for (const std::string &other : info.channelNames)
            sharesKey = sharesKey || (other != name && QString::fromStdString(other) == key);
        Require(sharesKey, "a channel's number as its first entry says");
    }
    return 0;
}

// The installation every product ini is compiled against: files in folders,
// a backup that an interrupted replacement left beside one of them, and a
// signature companion. fuzz/make_seeds.py writes lines with these contents'
// hashes, so its copy of this table must stay the same.
struct ScratchFile
{
    const char *path;
    const char *content;
};
const ScratchFile kInstallation[] = {
    {"bin/app", "app version one\n"},
    {"bin/app.sig", "not a signature\n"},
    {"lib/libcore.so", "core library one\n"},
    {"data/readme.txt", "readme\n"},
    {"data/readme.txt.ov3_old", "readme before\n"},
    {"update", "updater one\n"},
};

// Names nothing outside the folder it is taken relative to.
bool Contained(const QString &path)
{
    return MakeDownloadReplaceListFunc::isContainedPath(path);
}

// The product ini compiler on a scratch installation: the input is the ini
// text, its length's parity picks the step (odd: the updater's own step, which
// also copies current files into the session folder). The run asks for
// release kProductIniVersion; fuzz/make_seeds.py writes that number into the
// seeds' keys. The compiled plan names only paths inside the installation and
// the session folder, and nothing is written beside them.
const int kProductIniVersion = 5002;

int ProductIni(const uint8_t *data, size_t size)
{
    if (size > INT_MAX)
        return 0;
    const QString run = NewRunFolder("product-");
    const QString install = run + QStringLiteral("/install");
    const QString session = run + QStringLiteral("/session");
    for (const ScratchFile &file : kInstallation)
        WriteFile(install + QLatin1Char('/') + QLatin1String(file.path), file.content);
    const UpdateStep step = size % 2 ? UpdateStep::Updater : UpdateStep::Client;
    WriteFile(session + QLatin1Char('/') + MakeDownloadReplaceListFunc::iniFileName(step),
              Bytes(data, size));

    SessionPaths paths;
    paths.step = step;
    paths.version = kProductIniVersion;
    paths.tempDir = session;
    paths.installDir = install;
    DownloadReplaceLists lists;
    {
        MakeDownloadReplaceListFunc compiler(paths, &lists);
        compiler.run();
    }
    for (const PlannedFile &entry : lists.downloadList)
        Require(Contained(entry.downloadName), "a download stays inside the session folder");
    for (const PlannedFile &entry : lists.replaceList) {
        Require(Contained(entry.key), "a replaced file's key stays inside");
        Require(Contained(entry.installedName),
                "a replaced file's target stays inside the installation");
    }
    for (const DeleteEntry &entry : lists.deleteList)
        Require(Contained(entry.path), "a deletion stays inside the installation");
    for (const QList<CommandEntry> *commands : {&lists.preInstallList, &lists.postInstallList}) {
        for (const CommandEntry &entry : *commands)
            Require(Contained(entry.command), "a command lies inside the session folder");
    }
    Require(EntriesOf(run) == QStringList({QStringLiteral("install"), QStringLiteral("session")}),
            "nothing written beside the installation and the session folder");
    Require(EntriesOf(QFileInfo(run).path()) == QStringList(QFileInfo(run).fileName()),
            "nothing written beside the run's folder");
    Require(QDir(run).removeRecursively(), "run folder removed");
    return 0;
}

// A key as QSettings looks it up: runs of "/" folded to one, none at either
// end. Keys that differ only so name one value.
QString LookupForm(const QString &key)
{
    QString folded;
    for (const QChar c : key) {
        if (c != QLatin1Char('/') || (!folded.isEmpty() && !folded.endsWith(QLatin1Char('/'))))
            folded.append(c);
    }
    if (folded.endsWith(QLatin1Char('/')))
        folded.chop(1);
    return folded;
}

// The keys of the update.ini at path outside the session record that
// QSettings can read back, in lookup form, sorted and once each. It is read
// through a copy of its own name, so that no cached reading of the path
// answers. A key whose value QSettings cannot find (a group name with "//"
// is stored as written but looked up folded) or that folds to nothing (only
// slashes; QSettings writes no empty key) is left out: no reader of the
// updater can name it. So is a value that reads as an empty list (a crafted
// "@Variant(...)"): QSettings writes every empty list as "@Invalid()", by
// design, and both read as the same empty string and list.
QStringList ReadableKeysBesideTheRecord(const QString &path, const QString &copy)
{
    QFile::remove(copy);
    if (QFileInfo::exists(path))
        Require(QFile::copy(path, copy), "update.ini copied");
    const QSettings settings(copy, QSettings::IniFormat);
    QStringList keys;
    for (const QString &key : settings.allKeys()) {
        const QString lookup = LookupForm(key);
        const bool record =
            lookup == QLatin1String("current") || lookup.startsWith(QLatin1String("current/"));
        const QVariant value = settings.value(key);
        const bool emptyList =
            (value.type() == QVariant::List || value.type() == QVariant::StringList) &&
            value.toList().isEmpty();
        if (!record && !lookup.isEmpty() && value.isValid() && !emptyList)
            keys.append(lookup);
    }
    keys.sort();
    keys.removeDuplicates();
    return keys;
}

// update.ini as the updater reads it: the session record, the channel (from
// the configuration folder) and the network settings, then the record's
// removal, which must leave no record and keep every other key the updater
// can read.
int UpdateIni(const uint8_t *data, size_t size)
{
    if (size > INT_MAX)
        return 0;
    const QString run = NewRunFolder("update-");
    const QString ini = run + QStringLiteral("/update.ini");
    WriteFile(ini, Bytes(data, size));
    Require(QDir().mkpath(run + QStringLiteral("/session")), "session folder made");

    int version = 0;
    QString type, dir, installDir;
    if (UpdateIniData::get(ini, &version, &type, &dir, &installDir))
        Require(!type.isEmpty() && QFileInfo::exists(dir),
                "a session record names a type and a folder that exists");

    qputenv("OV3_CONFIG_DIR", QFile::encodeName(run));
    Configuration config;
    Require(config.parseCommandLineOptions({QStringLiteral("update"),
                                            QStringLiteral("client_linux_amd64"),
                                            QStringLiteral("5001")}),
            "a command line with a version is accepted");
    Require(config.m_Version > 0, "the target version is a release number");
    config.readUpdateSettings(ini);
    Require(config.m_Streams > 0, "at least one download at a time");

    const QStringList others =
        ReadableKeysBesideTheRecord(ini, run + QStringLiteral("/before.ini"));
    if (UpdateIniData::removeRecord(ini)) {
        Require(!UpdateIniData::get(ini, nullptr, nullptr, nullptr, nullptr),
                "no session record after its removal");
        Require(ReadableKeysBesideTheRecord(ini, run + QStringLiteral("/after.ini")) == others,
                "the removal keeps every other readable key");
    }
    Require(QDir(run).removeRecursively(), "run folder removed");
    return 0;
}

const FuzzTarget kTargets[] = {
    {"version_answer", "the version server's answer, decoded into the channel table",
     VersionAnswer},
    {"product_ini", "the product ini compiled against a scratch installation", ProductIni},
    {"update_ini", "update.ini: session record, channel, network settings, record removal",
     UpdateIni},
};

} // namespace

const FuzzTarget *UpdaterFuzzTargets(size_t *count)
{
    *count = sizeof(kTargets) / sizeof(kTargets[0]);
    return kTargets;
}

} // namespace ov3fuzz
