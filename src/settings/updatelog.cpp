#include "updatelog.h"

#include "filepaths.h"
#include "orvlog.h"
#include "ownedpath.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QMutexLocker>

#include <cstdlib>

bool UpdateLog::s_Enabled = false;
UpdateLog *UpdateLog::s_Instance = nullptr;

namespace {

const char *levelSeparator(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg:
        return "\t|\tDebug\t|\t";
    case QtWarningMsg:
        return "\t|\tWarning\t|\t";
    case QtCriticalMsg:
        return "\t|\tCritical\t|\t";
    case QtFatalMsg:
        return "\t|\tFatal\t|\t";
    case QtInfoMsg:
        return "\t|\tInfo\t|\t";
    }
    return nullptr;
}

QtMsgType messageType(orvlog::LogLevel level)
{
    switch (level) {
    case orvlog::LogLevel_CRITICAL:
        return QtFatalMsg;
    case orvlog::LogLevel_ERROR:
        return QtCriticalMsg;
    case orvlog::LogLevel_WARNING:
        return QtWarningMsg;
    default:
        return QtDebugMsg;
    }
}

// The engine logs from pool threads and without Qt; each line goes through
// the log's own lock like any other message. A CRITICAL line ends the process
// right after the sinks, and write() has flushed it by then.
class EngineLogSink : public orvlog::LogBase
{
public:
    void Deliver(const std::string &, const std::string &message, orvlog::LogLevel level,
                 const std::string &, uint64_t, const std::string &) override
    {
        UpdateLog::instance()->write(messageType(level),
                                     "Patch engine: " + QString::fromStdString(message));
    }
};

} // namespace

UpdateLog::UpdateLog()
{
    // Anyone can make this name in a shared temporary directory; a marker of
    // another user, or a link, would switch on a log that user then controls.
    s_Enabled = OwnedPath::isOwnedFile(QDir::tempPath() + "/ov3_update_log");
}

UpdateLog *UpdateLog::instance()
{
    // The handler may be called from pool threads; creation must happen once.
    static QBasicMutex creationMutex;
    QMutexLocker locker(&creationMutex);
    if (!s_Instance) {
        s_Instance = new UpdateLog;
        s_Instance->open();
    }
    return s_Instance;
}

void UpdateLog::attachEngineLog()
{
    // The log decides whether it is on when it is made.
    instance();
    if (!s_Enabled)
        return;
    // Never destroyed, so never detached: a pool thread may still log while
    // the process ends.
    static orvlog::Attached<EngineLogSink> *sink = new orvlog::Attached<EngineLogSink>;
    Q_UNUSED(sink);
}

bool UpdateLog::exists()
{
    return s_Instance != nullptr;
}

void UpdateLog::open()
{
    if (!s_Enabled)
        return;
    QString stamp = QDateTime::currentDateTime().toString(Qt::ISODate);
    stamp.replace(":", "_");
    stamp.replace("T", "__");
    const QString dir = FilePaths::join(QDir::tempPath(), "orvane_update_log");
    // The folder is written into only when nobody else can add or swap
    // entries in it; a folder another user made first means no log at all.
    if (!OwnedPath::makePrivateDirectory(dir) && !OwnedPath::isPrivateDirectory(dir))
        return;
    QMutexLocker locker(&m_Mutex);
    const QString path = FilePaths::join(dir, "update__" + stamp + ".log");
    m_File = new QFile(path);
    // An earlier run's file (or anything left in its place) is replaced, never
    // written through.
    if (OwnedPath::createNew(*m_File, path)) {
        m_FileName = path;
        m_Stream.setDevice(m_File);
    }
}

void UpdateLog::close()
{
    QMutexLocker locker(&m_Mutex);
    if (!m_File)
        return;
    m_Stream.flush();
    m_File->close();
}

QString UpdateLog::fileName() const
{
    return m_FileName;
}

void UpdateLog::write(QtMsgType type, const QString &message)
{
    const char *separator = levelSeparator(type);
    if (!separator)
        return;
    QByteArray line = QDateTime::currentDateTime().toString("yyyy-MM-dd hh:mm:ss:zzz").toLatin1();
    line.append(separator);
    line.append(message.toLocal8Bit());
    line.append('\n');
    // One lock per line: lines written from pool threads never interleave, and
    // each line reaches the file before the next message is taken.
    QMutexLocker locker(&m_Mutex);
    QIODevice *device = m_Stream.device();
    if (device && device->isOpen()) {
        device->write(line);
        m_File->flush();
    }
}

void updateLogMessageHandler(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (!UpdateLog::isEnabled())
        return;
    UpdateLog::instance()->write(type, message);
    if (type == QtFatalMsg)
        abort();
}
