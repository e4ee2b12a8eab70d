#include "updateinidata.h"

#include "configuration.h"
#include "durablefile.h"
#include "filepaths.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSettings>

#include <cstdio>
#include <functional>

namespace {

const char *const IniName = "update.ini";

void writeRecord(QSettings &settings, int version, const QString &tempDir,
                 const QString &installDir, const QString &type)
{
    settings.beginGroup("current");
    settings.setValue("version", version);
    settings.setValue("dir", tempDir);
    settings.setValue("ov3dir", installDir);
    settings.setValue("type", type);
    settings.endGroup();
}

// Whether the INI file at path holds every key of expected with its value.
// Keys with an empty part (a hand-edited "a//b" or "/") and values that are
// no value are left out: the INI format cannot keep them, and they would fail
// every write for good.
bool readsAs(const QString &path, const QVariantMap &expected)
{
    const QSettings written(path, QSettings::IniFormat);
    if (written.status() != QSettings::NoError)
        return false;
    for (auto it = expected.begin(); it != expected.end(); ++it) {
        if (it.key().split(QLatin1Char('/')).contains(QString()) || !it.value().isValid())
            continue;
        const QVariant value = written.value(it.key());
        if (!written.contains(it.key()) || value.toString() != it.value().toString() ||
            value.toStringList() != it.value().toStringList())
            return false;
    }
    return true;
}

// Rewrites the INI file at iniPath with edit applied, keeping its other
// groups: the new file is written beside it, flushed and renamed over it, so
// a crash leaves either the old record or the new one, never a part. The
// status of the write is logged under label.
bool saveIni(const QString &iniPath, const char *label,
             const std::function<void(QSettings &)> &edit)
{
    // The part file is new: whatever had its name (a link among it) is
    // removed first, and QSettings writes through a temporary file of its own
    // that the rename puts in place; the rename below replaces a link at
    // iniPath rather than writing through it.
    const QString part = iniPath + FilePaths::PART_SUFFIX;
    QFile::remove(part);
    QSettings::Status status = QSettings::AccessError;
    QVariantMap intended;
    {
        QSettings settings(part, QSettings::IniFormat);
        const QSettings current(iniPath, QSettings::IniFormat);
        for (const QString &key : current.allKeys())
            settings.setValue(key, current.value(key));
        edit(settings);
        for (const QString &key : settings.allKeys())
            intended.insert(key, settings.value(key));
        settings.sync();
        status = settings.status();
    }
    qDebug() << label << "write result" << int(status);
    // Qt reports success for a write that fails while its buffer is flushed
    // on commit, and the short file would replace the user's settings; so the
    // file is read back (a settings object without changes reads the disk).
    if (status == QSettings::NoError && !readsAs(part, intended)) {
        qDebug() << label << "wrote something else than it was given";
        status = QSettings::AccessError;
    }
    const bool ok = status == QSettings::NoError && DurableFile::syncFile(part) &&
                    ::rename(QFile::encodeName(part).constData(),
                             QFile::encodeName(iniPath).constData()) == 0 &&
                    DurableFile::syncDirectory(QFileInfo(iniPath).path());
    if (!ok)
        QFile::remove(part);
    return ok;
}

} // namespace

QString UpdateIniData::path()
{
    return FilePaths::join(QCoreApplication::applicationDirPath(), IniName);
}

bool UpdateIniData::get(int *version, QString *type, QString *tempDir, QString *installDir)
{
    return get(path(), version, type, tempDir, installDir);
}

bool UpdateIniData::get(const QString &iniPath, int *version, QString *type, QString *tempDir,
                        QString *installDir)
{
    QSettings settings(iniPath, QSettings::IniFormat);
    settings.beginGroup("current");
    bool versionOk = false;
    const int iniVersion = settings.value("version").toInt(&versionOk);
    const QString iniDir = settings.value("dir").toString();
    const QString iniInstallDir = settings.value("ov3dir").toString();
    const QString iniType = settings.value("type").toString();
    settings.endGroup();

    qDebug() << "get" << iniPath << iniVersion << iniDir << iniInstallDir << iniType;

    if (!versionOk || iniType.isEmpty() || iniDir.isEmpty() || !QFile::exists(iniDir))
        return false;

    if (version)
        *version = iniVersion;
    if (tempDir)
        *tempDir = iniDir;
    if (installDir)
        *installDir = iniInstallDir;
    if (type)
        *type = iniType;
    return true;
}

bool UpdateIniData::modify(int version, const QString &tempDir, const QString &installDir,
                           const QString &type)
{
    qDebug() << "modify" << path() << version << tempDir << installDir << type;
    return saveIni(path(), "UpdateiniData::modify", [&](QSettings &settings) {
        writeRecord(settings, version, tempDir, installDir, type);
    });
}

bool UpdateIniData::modifyTempIni(const QString &tempDir)
{
    const QString tempIni = FilePaths::join(tempDir, IniName);
    qDebug() << "modifyTempIni" << tempIni;

    int version = 0;
    QString type;
    QString dir;
    QString installDir;
    if (!get(&version, &type, &dir, &installDir)) {
        qDebug() << "Failed to read existing update.ini";
        return false;
    }

    // The copy is read by the new updater, which runs step two and therefore
    // updates the client, whatever this run updated. It also takes the
    // installation's channel and network settings along: behind a mandatory
    // proxy step two could fetch nothing without them.
    const QSettings installed(path(), QSettings::IniFormat);
    return saveIni(tempIni, "UpdateiniData::modifyTempIni", [&](QSettings &settings) {
        for (const QString &key : installed.allKeys()) {
            if (key.startsWith(QLatin1String("update/")) ||
                key.startsWith(QLatin1String("Channel/")))
                settings.setValue(key, installed.value(key));
        }
        writeRecord(settings, version, dir, installDir, Configuration::defaultClientType(1));
    });
}

bool UpdateIniData::removeRecord(const QString &iniPath)
{
    qDebug() << "removeRecord" << iniPath;
    if (!QFileInfo::exists(iniPath))
        return true;
    const QSettings current(iniPath, QSettings::IniFormat);
    const QStringList keys = current.allKeys();
    // Nothing but the record in it: the file goes, as it did before the
    // record was kept across the two steps.
    if (keys.filter(QRegularExpression("^current/")).size() == keys.size())
        return QFile::remove(iniPath);
    return saveIni(iniPath, "UpdateiniData::removeRecord",
                   [](QSettings &settings) { settings.remove("current"); });
}

bool UpdateIniData::getInstalled(const QString &iniPath, int *version, QString *channel)
{
    const QSettings settings(iniPath, QSettings::IniFormat);
    bool versionOk = false;
    const int iniVersion = settings.value("installed/version").toInt(&versionOk);
    const QString iniChannel = settings.value("installed/channel").toString();
    qDebug() << "getInstalled" << iniPath << iniVersion << iniChannel;
    if (!versionOk)
        return false;
    if (version)
        *version = iniVersion;
    if (channel)
        *channel = iniChannel;
    return true;
}

bool UpdateIniData::recordInstalled(const QString &iniPath, int version, const QString &channel)
{
    qDebug() << "recordInstalled" << iniPath << version << channel;
    return saveIni(iniPath, "UpdateiniData::recordInstalled", [&](QSettings &settings) {
        settings.setValue("installed/version", version);
        settings.setValue("installed/channel", channel);
    });
}
