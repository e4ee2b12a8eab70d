/*
 * Tests SingleInstanceChecker, which listens on a local socket under a name so that a later start
 * can knock on it and make the running one emit otherInstanceActivate. serverName derives that
 * name from a fixed prefix and a CRC of the lowercased program path and the home directory, and
 * socketPath picks the directory the socket file goes in. The tests knock with QLocalSocket, raw
 * sockets or a process run as another user, then watch the signal with QSignalSpy. The root-only
 * tests use the otheruser.h helpers to check that another user's socket is neither joined, removed
 * nor obeyed.
 */
#include "otheruser.h"
#include "scopedenvironment.h"
#include "scratchdir.h"
#include "singleinstancechecker.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>
#include <QSignalSpy>
#include <QUuid>
#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <memory>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace testsupport;

namespace {

// A random UUID keeps repeated or parallel runs from meeting each other's sockets; Id128 gives 32
// hex digits without braces or dashes.
QString uniqueName()
{
    return "OV3Test" + QUuid::createUuid().toString(QUuid::Id128);
}

// lstat reports a link itself rather than its target; on failure the result has st_ino 0 and a
// zero mode, which no S_ISSOCK check accepts.
struct stat lstatOf(const QString &path)
{
    struct stat st = {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        st.st_ino = 0;
    return st;
}

} // namespace

TEST(SingleInstanceName, SamePathIgnoringCaseAndSameHomeShareTheName)
{
    struct Case
    {
        const char *pathA, *homeA, *pathB, *homeB;
        bool same;
    };
    // Only the path's case is ignored: a different home, a different path or a home that differs
    // only in case each gives another name.
    const Case cases[] = {
        {"/opt/App/update", "/home/ann", "/opt/app/update", "/home/ann", true},
        {"/opt/app/update", "/home/ann", "/opt/app/update", "/home/bob", false},
        {"/opt/app/update", "/home/ann", "/opt/other/update", "/home/ann", false},
        // The home directory keeps its case.
        {"/opt/app/update", "/home/Ann", "/opt/app/update", "/home/ann", false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(SingleInstanceChecker::serverName(c.pathA, c.homeA) ==
                      SingleInstanceChecker::serverName(c.pathB, c.homeB),
                  c.same)
            << c.pathA << c.homeA << " vs " << c.pathB << c.homeB;
    }
}

TEST(SingleInstanceName, IsPrefixAndLowerCaseHexCrcOfPathAndHome)
{
    const QString name = SingleInstanceChecker::serverName("/Opt/A:b/update", "/home/x");
    // "/" and ":" are dropped after lowering the path: "optabupdatehomex".
    const QByteArray key = "optabupdatehomex";
    // qChecksum yields a 16-bit CRC, and the expected name prints it in hex without padding, so
    // the suffix is one to four digits.
    const quint16 crc = qChecksum(key.constData(), uint(key.size()));
    EXPECT_EQ(name, "OV3ClientUpdate" + QString::number(crc, 16));
    // "OV3ClientUpdate" is 15 characters, so mid(15) is just the hex suffix, which must already be
    // lowercase.
    EXPECT_TRUE(name.mid(15) == name.mid(15).toLower());
}

TEST(SingleInstanceGuard, EachKnockRaisesOnceAndIsClosedAfterItsRead)
{
    const QString name = uniqueName();
    SingleInstanceChecker checker(name, nullptr);
    ASSERT_TRUE(checker.isListening());
    QSignalSpy spy(&checker, SIGNAL(otherInstanceActivate(QString)));

    // Each of the three knocks opens a new connection; the spy count must then equal the knock
    // number, so every connection raises exactly one signal.
    for (int knock = 1; knock <= 3; ++knock) {
        QLocalSocket socket;
        socket.connectToServer(name);
        ASSERT_TRUE(socket.waitForConnected(1000));
        // The explicit length of 6 sends the NUL and "junk" as well, which a plain literal would
        // cut off at the NUL.
        socket.write(QByteArray("#\0junk", 6));
        ASSERT_TRUE(socket.waitForBytesWritten(1000));
        ASSERT_TRUE(spy.wait(5000));
        EXPECT_EQ(spy.size(), knock);
        // Text ends at the first NUL byte.
        EXPECT_EQ(spy.last().first().toString(), "#");
        // The receiver closes the connection after its first read.
        QDeadlineTimer deadline(5000);
        // The receiver's socket may be closed through a deferred delete, so posted deletes and
        // events are pumped until the client sees the disconnect or 5 s pass.
        while (socket.state() != QLocalSocket::UnconnectedState && !deadline.hasExpired()) {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            QCoreApplication::processEvents();
            socket.waitForDisconnected(10);
        }
        EXPECT_EQ(socket.state(), QLocalSocket::UnconnectedState);
    }
}

TEST(SingleInstanceGuard, KnockWithoutRunningInstanceFails)
{
    // No checker listens on a fresh unique name, so the connection fails and the knock reports
    // false.
    EXPECT_FALSE(SingleInstanceChecker::notifyRunningInstance(uniqueName(), "#"));
}

// A crashed run leaves its socket file behind; the next run must still be
// reachable by later knocks.
TEST(SingleInstanceGuard, StaleSocketFileIsTakenOver)
{
    ScratchDir dir;
    const QString path = dir.filePath("stale");
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const QByteArray encoded = path.toLocal8Bit();
    // sun_path must also hold the terminating NUL, which the zeroed addr supplies, so the encoded
    // path has to be strictly shorter.
    ASSERT_LT(size_t(encoded.size()), sizeof(addr.sun_path));
    memcpy(addr.sun_path, encoded.constData(), size_t(encoded.size()));
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
    ::close(fd); // the file stays, nobody listens: what a crash leaves

    // A name that is already a path is used as the socket location as it stands; the checker must
    // listen despite the leftover file.
    SingleInstanceChecker checker(path, nullptr);
    ASSERT_TRUE(checker.isListening());
    QSignalSpy spy(&checker, SIGNAL(otherInstanceActivate(QString)));
    QLocalSocket socket;
    socket.connectToServer(path);
    ASSERT_TRUE(socket.waitForConnected(1000));
    socket.write("#");
    ASSERT_TRUE(spy.wait(5000));
}

TEST(SingleInstanceGuard, LiveInstanceIsNotTakenOver)
{
    const QString name = uniqueName();
    SingleInstanceChecker first(name, nullptr);
    ASSERT_TRUE(first.isListening());
    QSignalSpy spy(&first, SIGNAL(otherInstanceActivate(QString)));
    // The second checker under the same name must not listen, and a knock must still reach the
    // first.
    SingleInstanceChecker second(name, nullptr);
    EXPECT_FALSE(second.isListening());

    QLocalSocket socket;
    socket.connectToServer(name);
    ASSERT_TRUE(socket.waitForConnected(1000));
    socket.write("#");
    ASSERT_TRUE(spy.wait(5000));
}

// The socket goes where no other user can make names: the runtime directory,
// but only when it is this user's own private folder.
TEST(SingleInstanceSocket, LivesInAPrivateRuntimeDirectoryElseInTheTemporaryDirectory)
{
    struct Case
    {
        const char *name;
        std::function<QString(const ScratchDir &)> runtimeDir; // empty: skip
        bool inRuntimeDir;
    };
    // Only the first case, a real 0700 directory, is accepted; every other case expects the socket
    // in TMPDIR.
    const Case cases[] = {
        {"own private folder", [](const ScratchDir &d) { return d.filePath("run"); }, true},
        {"unset", [](const ScratchDir &) { return QString(); }, false},
        {"relative", [](const ScratchDir &) { return QString("run"); }, false},
        {"world-writable",
         [](const ScratchDir &d) {
             ::chmod(QFile::encodeName(d.filePath("run")).constData(), 0777);
             return d.filePath("run");
         },
         false},
        {"link to own private folder",
         [](const ScratchDir &d) {
             QFile::link(d.filePath("run"), d.filePath("link"));
             return d.filePath("link");
         },
         false},
        {"another user's folder",
         [](const ScratchDir &d) {
             if (!isRoot())
                 return QString("skip");
             giveToOtherUser(d.filePath("run"));
             return d.filePath("run");
         },
         false},
    };
    for (const Case &c : cases) {
        ScratchDir tmp;
        // Each case starts with its own scratch directory holding run at mode 0700, which some
        // lambdas then change.
        ASSERT_TRUE(QDir().mkdir(tmp.filePath("run")));
        ::chmod(QFile::encodeName(tmp.filePath("run")).constData(), 0700);
        const QString runtimeDir = c.runtimeDir(tmp);
        if (runtimeDir == "skip") {
            std::cout << "skipped (needs root): " << c.name << std::endl;
            continue;
        }
        // Pointing TMPDIR at tmp makes the fallback location known, so the expected path is either
        // directory plus "/OV3Name".
        ScopedEnvironment tmpDir("TMPDIR", QFile::encodeName(tmp.path()));
        ScopedEnvironment runtime("XDG_RUNTIME_DIR", QFile::encodeName(runtimeDir));
        const QString expected = (c.inRuntimeDir ? runtimeDir : tmp.path()) + "/OV3Name";
        EXPECT_EQ(SingleInstanceChecker::socketPath("OV3Name"), expected) << c.name;
        SingleInstanceChecker checker("OV3Name", nullptr);
        EXPECT_TRUE(checker.isListening()) << c.name;
        // Checks that a socket file, not a link, now sits at the expected path.
        EXPECT_TRUE(S_ISSOCK(lstatOf(expected).st_mode)) << c.name;
    }
}

// Another user can bind any name in the shared temporary directory. Whether
// somebody listens there or only a socket file is left, the updater neither
// gives way to it nor removes it.
TEST(SingleInstanceGuard, AnotherUsersSocketNeitherStopsTheUpdaterNorIsRemoved)
{
    if (!isRoot())
        GTEST_SKIP() << "needs root to run a process as another user";
    // alive true keeps the foreign listener running; false destroys it and leaves only its socket
    // file.
    for (const bool alive : {true, false}) {
        ScratchDir tmp;
        ASSERT_TRUE(makeShared(tmp.path()));
        ScopedEnvironment tmpDir("TMPDIR", QFile::encodeName(tmp.path()));
        // An empty runtime directory forces the fallback to TMPDIR, which the assertion below
        // confirms.
        ScopedEnvironment runtime("XDG_RUNTIME_DIR", QByteArray());
        const QString name = uniqueName();
        const QString path = tmp.filePath(name);
        ASSERT_EQ(SingleInstanceChecker::socketPath(name), path);

        auto listener = std::make_unique<ForeignListener>(path);
        ASSERT_TRUE(listener->isListening()) << listener->output().toStdString();
        if (!alive)
            listener.reset(); // the file stays, nobody listens
        // The inode and owner are recorded so removal or replacement of the foreign file can be
        // seen afterwards.
        const struct stat before = lstatOf(path);
        ASSERT_TRUE(S_ISSOCK(before.st_mode));
        ASSERT_EQ(before.st_uid, kOtherUid);

        // The knock must fail both when the other user listens and when only their file is left.
        EXPECT_FALSE(SingleInstanceChecker::notifyRunningInstance(name, "#")) << alive;
        {
            // The scope destroys the checker before the file is examined again, so its cleanup
            // cannot have removed it either.
            SingleInstanceChecker checker(name, nullptr);
            EXPECT_FALSE(checker.isListening());
        }
        const struct stat after = lstatOf(path);
        EXPECT_EQ(after.st_ino, before.st_ino) << alive;
        EXPECT_EQ(after.st_uid, kOtherUid) << alive;
        if (alive)
            EXPECT_TRUE(listener->isRunning());
    }
}

// A socket another user can reach (made so here on purpose) still raises
// the window only for a knock of the same user.
TEST(SingleInstanceGuard, KnockOfAnotherUserDoesNotRaise)
{
    if (!isRoot())
        GTEST_SKIP() << "needs root to run a process as another user";
    ScratchDir tmp;
    ASSERT_TRUE(makeShared(tmp.path()));
    const QString path = tmp.filePath("guard");
    SingleInstanceChecker checker(path, nullptr);
    ASSERT_TRUE(checker.isListening());
    // Mode 0777 lets the other user connect at all; the "connected" output below proves the
    // connection was made.
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0777), 0);
    QSignalSpy spy(&checker, SIGNAL(otherInstanceActivate(QString)));

    QProcess knock;
    knock.setProcessChannelMode(QProcess::MergedChannels);
    // setpriv runs python3 with the other uid and gid and no supplementary groups; the script
    // connects to argv[1], reports it, sends "#" and waits for a byte or for the socket to close.
    knock.start("setpriv",
                {"--reuid=" + QString::number(kOtherUid), "--regid=" + QString::number(kOtherUid),
                 "--clear-groups", "/usr/bin/python3", "-c",
                 "import socket, sys\n"
                 "s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)\n"
                 "s.connect(sys.argv[1])\n"
                 "print('connected', flush=True)\n"
                 "try:\n"
                 "    s.sendall(b'#')\n"
                 "    s.recv(1)\n"
                 "except OSError:\n"
                 "    pass\n",
                 path});
    // 1.5 s pass without the signal.
    EXPECT_FALSE(spy.wait(1500));
    // The knocking process has either already ended or must end within 5 s.
    ASSERT_TRUE(knock.state() == QProcess::NotRunning || knock.waitForFinished(5000));
    const QByteArray output = knock.readAll();
    ASSERT_TRUE(output.startsWith("connected\n")) << output.toStdString();
    EXPECT_EQ(spy.size(), 0);

    // A knock of the same user still raises the signal, so the silence before came from the other
    // user's identity.
    EXPECT_TRUE(SingleInstanceChecker::notifyRunningInstance(path, "#"));
    EXPECT_TRUE(spy.wait(5000));
}
