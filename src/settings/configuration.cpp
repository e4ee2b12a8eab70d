/*
 * Gathers the run's settings from several places. The channel and any fixed alpha revision come
 * from an update.ini in the config directory or beside the updater. The client type and version
 * come from the command line or a version server. The proxy and stream count come from the
 * updater's own update.ini, and the session directories come last. parseCommandLineOptions sets
 * m_Ready at once when no version query starts; otherwise on_updateAvailable sets it and emits
 * ready(). initalizeStart is called separately, with directories taken from a recorded session or
 * left empty.
 */
#include "configuration.h"

#include "filepaths.h"
#include "ov3settings.h"
#include "ownedpath.h"
#include "updatechecker.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QNetworkProxy>
#include <QProcessEnvironment>
#include <QSettings>
#include <QUrl>

namespace {

const char *const IniName = "update.ini";
const char *const NoUserFlag = "--nouser";
const char *const ClientUpdateFlag = "--clientupdate";
// In the last position of the command line: no version string.
const char *const NoneArgument = "#";

// A base URL that relative names can be appended to.
QString withTrailingSlash(const QString &url)
{
    return url.endsWith("/") ? url : url + "/";
}

} // namespace

Configuration::Configuration(QObject *parent) : QObject(parent) {}

// An unset or empty OV3_CONFIG_DIR falls back to .ov3client/ under the home directory.
QString Configuration::configDir()
{
    const QString dir = QProcessEnvironment::systemEnvironment().value("OV3_CONFIG_DIR");
    if (dir.isEmpty())
        return FilePaths::join(QDir::homePath(), ".ov3client/");
    return FilePaths::join(dir, QString());
}

// Step 0 gives "update_linux_amd64" and any other step gives "client_linux_amd64".
QString Configuration::defaultClientType(int updateStep)
{
    return QString(updateStep == 0 ? "update" : "client") + "_linux_amd64";
}

// Maps the numbers getUpdateChannel sets (1 beta, 2 alpha) to keys, and any other value, 0
// included, to "stable". The key selects the entry in the version server's answer and is what the
// engine stores as the installed channel.
QString Configuration::channelKey(int channel)
{
    switch (channel) {
    case 1:
        return "beta";
    case 2:
        return "alpha";
    default:
        return "stable";
    }
}

QString Configuration::defaultFileServerUrl()
{
    QString url = QProcessEnvironment::systemEnvironment().value("OV3_FILE_SERVER_URL");
    if (url.isEmpty())
        url = OV3_DEFAULT_FILE_SERVER_URL;
    return withTrailingSlash(url);
}

bool Configuration::parseCommandLineOptions()
{
    return parseCommandLineOptions(QCoreApplication::arguments());
}

// Example: "upd --clientupdate client_x 123 v1.2" has count 4, gives step 1, type client_x and
// version 123, and stores "v1.2" as the version string. A "#" in that last place stores no version
// string. With no flag, exactly two arguments are taken as type and version, and any other count
// uses defaults.
bool Configuration::parseCommandLineOptions(const QStringList &arguments)
{
    qDebug() << "parseCommandLineOptions" << arguments;
    // Flags count only in the first position, compared case-sensitively.
    const int count = arguments.size() - 1;
    const QString first = count > 0 ? arguments.at(1) : QString();
    m_UpdateStep = first == ClientUpdateFlag ? 1 : 0;
    m_QueryStarted = false;

    // Runs before the client parameters are read. An alpha revision it puts into m_Version
    // therefore makes parseVersion keep that revision over the command line's number.
    getUpdateChannel();

    if (first == NoUserFlag || first == ClientUpdateFlag) {
        qDebug() << "CLIENTUPDATE" << (first == ClientUpdateFlag ? "true" : "false");
        if (count >= 3 && !readClientParameters(arguments, 2))
            return false;
        if (count >= 4 && arguments.at(4) != NoneArgument)
            m_VersionString = arguments.at(4);
        getDefaultParameters();
    } else if (count == 2) {
        if (!readClientParameters(arguments, 1))
            return false;
    } else {
        qDebug() << "Empty cmdline params";
        getDefaultParameters();
    }

    // When a query was started, m_Ready waits for on_updateAvailable. After an invalid proxy it is
    // never set here, and the engine ends the run instead.
    if (!m_QueryStarted)
        m_Ready = true;
    return true;
}

bool Configuration::readClientParameters(const QStringList &args, int index)
{
    m_ClientType = args.at(index);
    return parseVersion(args.at(index + 1), QObject::tr("Invalid version nr (%1)"));
}

// Parses base-10 text. "12a", "0" and "-3" are rejected, and the rejected text goes into
// errorFormat's %1.
bool Configuration::parseVersion(const QString &text, const QString &errorFormat)
{
    // A version fixed earlier (the alpha channel's revision) wins.
    if (m_Version != 0)
        return true;
    bool ok = false;
    const int version = text.toInt(&ok, 10);
    // 0 stands for "no version yet" and no release has a negative number, so
    // neither can be a target.
    if (ok && version > 0) {
        m_Version = version;
        return true;
    }
    emit fatalError(errorFormat.arg(text));
    return false;
}

bool Configuration::getDefaultParameters()
{
    qDebug() << "getDefaultParameters" << m_ClientType;
    if (m_ClientType.isEmpty())
        m_ClientType = defaultClientType(m_UpdateStep);
    qDebug() << "clientType" << m_ClientType;
    // A version already known, from the command line or an alpha revision, needs no query.
    if (m_Version != 0)
        return true;

    QNetworkProxy proxy;
    if (!proxyFromSetting(m_Proxy, &proxy)) {
        // The engine reports the invalid proxy and ends the run; asking
        // around the proxy the user configured is no option.
        qDebug() << "Version query not sent: invalid proxy setting";
        m_QueryStarted = true;
        return true;
    }
    // The checker is parented to this object. Its answer arrives through on_updateAvailable.
    UpdateChecker *checker = new UpdateChecker(this);
    checker->setProxy(proxy);
    connect(checker, SIGNAL(update_available(UpdateVersions)), this,
            SLOT(on_updateAvailable(UpdateVersions)));
    m_QueryStarted = true;
    checker->checkForUpdate();
    return true;
}

void Configuration::getUpdateChannel()
{
    qDebug() << "Searching update.ini";
    QString iniPath = FilePaths::join(configDir(), IniName);
    bool found = QFile::exists(iniPath);
    qDebug() << "Update ini check #1 in CONFIG" << iniPath << (found ? "true" : "false");
    if (found) {
        qDebug() << "Found CONFIG/update.ini";
    } else {
        iniPath = FilePaths::join(QCoreApplication::applicationDirPath(), IniName);
        found = QFile::exists(iniPath);
        qDebug() << "Update ini check #2 in INSTALL" << iniPath << (found ? "true" : "false");
        if (found)
            qDebug() << "Found INSTALL/update.ini";
    }

    if (!found) {
        m_Channel = 0;
        m_Version = 0;
        m_FileServerUrl = defaultFileServerUrl();
        qDebug() << "No update.ini found, using stable channel, URL =" << m_FileServerUrl;
        return;
    }

    QSettings settings(iniPath, QSettings::IniFormat);
    settings.beginGroup("Channel");
    const QString alpha = settings.value("alpha", QString()).toString();
    bool beta = settings.value("beta", false).toBool();
    if (!beta)
        beta = settings.value("Beta", false).toBool();

    if (!alpha.isEmpty()) {
        m_Channel = 2;
        // A missing or non-numeric alphaRevno reads as 0, which leaves the version to the server
        // query.
        m_Version = settings.value("alphaRevno", 0).toInt();
        if (m_Version < 0) {
            // Not a release; asking the version server is the sane fallback.
            qDebug() << "Ignoring negative alphaRevno" << m_Version;
            m_Version = 0;
        }
        m_FileServerUrl = withTrailingSlash(alpha);
        qDebug() << "Alpha channel detected, URL =" << m_FileServerUrl;
    } else {
        m_Channel = beta ? 1 : 0;
        m_Version = 0;
        m_FileServerUrl = defaultFileServerUrl();
        qDebug() << (beta ? "Beta" : "Stable") << "channel detected, URL =" << m_FileServerUrl;
    }
    settings.endGroup();
}

void Configuration::on_updateAvailable(UpdateVersions versions)
{
    if (versions.isEmpty()) {
        // The window shows the box; quitting only after it closed.
        emit versionQueryFailed();
        QCoreApplication::quit();
        return;
    }

    // A channel absent from the answer yields an empty pair, so it takes the "no version" path
    // below.
    const QPair<QString, QString> entry = versions.value(channelKey(m_Channel));
    qDebug() << "Received version from remote server:" << entry;
    if (entry.first.isEmpty()) {
        emit fatalError(QObject::tr("Update server returned no version"));
        return;
    }
    // A query only starts while m_Version is 0, so parseVersion does parse the server's number
    // here.
    if (parseVersion(entry.first, QObject::tr("Update server returned invalid version nr (%1)"))) {
        m_VersionString = entry.second;
        m_Ready = true;
        emit ready();
    }
}

// Tries orvane_temp_0 up to orvane_temp_999 and keeps the first one makePrivateDirectory creates.
// If _0 and _1 already exist, _2 is used. These names match the engine's session-directory
// pattern.
bool Configuration::createTempDir()
{
    QString base = QDir::tempPath();
    if (base.isEmpty()) {
        qDebug() << "*Error* Unable to get temp directory";
        emit fatalError("Unable to get temp directory.");
        return false;
    }
    base = FilePaths::join(base, "orvane_temp_");

    // Any user can make names in the temporary directory, so a name that
    // exists, whoever made it and whatever it is, is passed over: only a
    // directory this run creates itself, private from the start, is used.
    for (int n = 0; n < 1000; ++n) {
        const QString candidate = base + QString::number(n);
        if (OwnedPath::makePrivateDirectory(candidate)) {
            m_TempDir = candidate;
            return true;
        }
    }
    qDebug() << "*Error* Unable to create temp directory";
    emit fatalError("Unable to create temp directory.");
    return false;
}

// A non-empty tempDir belongs to a continued session and is reused without creating anything. An
// empty installDir means the updater's own directory.
bool Configuration::initalizeStart(const QString &tempDir, const QString &installDir)
{
    qDebug() << "initalizeStart" << tempDir << installDir;
    if (!tempDir.isEmpty())
        m_TempDir = tempDir;
    else if (!createTempDir())
        return false;
    m_InstallDir = installDir.isEmpty() ? QCoreApplication::applicationDirPath() : installDir;
    return true;
}

void Configuration::readUpdateSettings()
{
    readUpdateSettings(FilePaths::join(QCoreApplication::applicationDirPath(), IniName));
}

// Reads group "update". A zero, negative or non-numeric "streams" value (toInt gives 0) falls back
// to 6.
void Configuration::readUpdateSettings(const QString &iniPath)
{
    QSettings settings(iniPath, QSettings::IniFormat);
    settings.beginGroup("update");
    m_Proxy = settings.value("proxy", QString()).toString();
    m_Streams = settings.value("streams", 6).toInt();
    if (m_Streams <= 0)
        m_Streams = 6;
    settings.endGroup();
}

bool Configuration::proxyFromSetting(const QString &setting, QNetworkProxy *proxy)
{
    if (setting.isEmpty()) {
        *proxy = QNetworkProxy(QNetworkProxy::NoProxy);
        return true;
    }
    const QUrl url(setting, QUrl::TolerantMode);
    // A bare "host:port" parses as scheme "host" with no host part; only a
    // URL that names a host can be used.
    if (!url.isValid() || url.host().isEmpty())
        return false;
    const QString scheme = url.scheme().toLower();
    QNetworkProxy::ProxyType type;
    if (scheme == "http" || scheme == "https")
        type = QNetworkProxy::HttpProxy;
    else if (scheme == "socks5" || scheme == "socks5h")
        type = QNetworkProxy::Socks5Proxy;
    else
        return false;
    *proxy = QNetworkProxy(type, url.host(QUrl::FullyDecoded), quint16(url.port(3128)),
                           url.userName(QUrl::FullyDecoded), url.password(QUrl::FullyDecoded));
    return true;
}
