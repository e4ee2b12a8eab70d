/*
 * Helpers for tests where a second user acts in a shared directory: changing owners and modes
 * through POSIX calls, taking an lstat snapshot of a tree to compare before and after, listing the
 * log names a run may pick, and starting a listener process as the other user. The listener is a
 * Python script started through setpriv with the other user's ids; its constructor waits until the
 * script reports that it is bound.
 */
#include "otheruser.h"

#include "testfiles.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <sys/stat.h>
#include <unistd.h>

namespace testsupport {

bool isRoot()
{
    return ::geteuid() == 0;
}

bool giveToOtherUser(const QString &path)
{
    // The other user's id serves as both owner and group id.
    return ::lchown(QFile::encodeName(path).constData(), kOtherUid, kOtherUid) == 0;
}

bool makeShared(const QString &dir)
{
    return ::chmod(QFile::encodeName(dir).constData(), 01777) == 0;
}

QMap<QString, QString> entryListing(const QString &root)
{
    QMap<QString, QString> result;
    // Hidden and System bring in dot files, links and sockets; Subdirectories walks the whole
    // tree.
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        struct stat st;
        // An entry that vanishes between listing and lstat is left out rather than failing the
        // listing.
        if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
            continue;
        // The key drops the root prefix, so ROOT/a/b becomes "/a/b"; the mode is printed in octal,
        // e.g. 100644 for a plain file, and only regular files add their content in hex.
        result[path.mid(root.size())] =
            QString("%1 %2 %3 %4 %5")
                .arg(st.st_mode, 0, 8)
                .arg(st.st_uid)
                .arg(st.st_size)
                .arg(QFileInfo(path).symLinkTarget())
                .arg(S_ISREG(st.st_mode) ? QString::fromLatin1(readFile(path).toHex()) : "");
    }
    return result;
}

QStringList logNamesFromNow(int from, int to)
{
    QStringList names;
    const QDateTime now = QDateTime::currentDateTime();
    // from is included and to is not: the defaults give 21 names, from one second before now to 19
    // seconds after.
    for (int s = from; s < to; ++s) {
        // ":" becomes "_" and "T" becomes "__", giving names of the form
        // update__DATE__HH_MM_SS.log.
        QString stamp = now.addSecs(s).toString(Qt::ISODate);
        stamp.replace(":", "_");
        stamp.replace("T", "__");
        names << "update__" + stamp + ".log";
    }
    return names;
}

ForeignListener::ForeignListener(const QString &path)
{
    // argv[1] is the socket path; mode 0o777 lets any user connect, and the printed line tells the
    // parent that the bind succeeded.
    static const char script[] = R"(
import os, socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.bind(sys.argv[1])
os.chmod(sys.argv[1], 0o777)
s.listen(8)
print("listening", flush=True)
while True:
    c, _ = s.accept()
    c.recv(64)
    c.close()
)";
    m_Process.setProcessChannelMode(QProcess::MergedChannels);
    // Changing the real and effective ids needs root; --clear-groups leaves the script without
    // supplementary groups.
    m_Process.start("setpriv", {"--reuid=" + QString::number(kOtherUid),
                                "--regid=" + QString::number(kOtherUid), "--clear-groups",
                                "/usr/bin/python3", "-c", script, path});
    if (!m_Process.waitForStarted(5000))
        return;
    // Output is gathered until the marker appears or five seconds pass with nothing new, so a
    // failed bind leaves Python's error in m_Output.
    while (!m_Output.contains("listening\n") && m_Process.waitForReadyRead(5000))
        m_Output += m_Process.readAll();
    m_Listening = m_Output.contains("listening\n");
}

ForeignListener::~ForeignListener()
{
    if (m_Process.state() != QProcess::NotRunning) {
        // kill, since the script loops until it is stopped.
        m_Process.kill();
        m_Process.waitForFinished(5000);
    }
}

} // namespace testsupport
