#pragma once

#include <QMap>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <sys/types.h>

// Another local user, for tests of what one user can do to another through
// the shared temporary directory. It needs root: the cases that use it skip
// with a message otherwise.
namespace testsupport {

const uid_t kOtherUid = 65534;

bool isRoot();
// Gives path (a link itself, not its target) to the other user.
bool giveToOtherUser(const QString &path);
// Makes dir what the shared temporary directory is: everybody may create
// entries, only an entry's owner may remove or rename it (mode 1777).
bool makeShared(const QString &dir);

// Every entry below root as lstat sees it (type and mode, owner, size, link
// target, content), keyed by relative path: links are listed, never followed,
// so any change another user's planting let through shows.
QMap<QString, QString> entryListing(const QString &root);

// The update log file names a run may take when it starts between from and
// to seconds from now, one per second: what another user would plant links
// under.
QStringList logNamesFromNow(int from = -1, int to = 20);

// A process of the other user that binds a local socket at path and accepts
// connections until it is stopped; what it reads is thrown away.
class ForeignListener
{
public:
    explicit ForeignListener(const QString &path);
    ~ForeignListener();
    ForeignListener(const ForeignListener &) = delete;
    ForeignListener &operator=(const ForeignListener &) = delete;

    // True once the socket is bound and listening; false when the process
    // could not start or bind (its output says why).
    bool isListening() const { return m_Listening; }
    QByteArray output() const { return m_Output; }
    bool isRunning() const { return m_Process.state() == QProcess::Running; }

private:
    QProcess m_Process;
    bool m_Listening = false;
    QByteArray m_Output;
};

} // namespace testsupport
