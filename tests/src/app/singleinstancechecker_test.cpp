/*
 * Tests the guard that lets only one process listen on a local socket name. serverName derives
 * that name from an install path and a home directory, and the constructor tries to listen on it.
 * A later process knocks by connecting and writing text, which the listener raises as
 * otherInstanceActivate. No event loop runs here, so each guard test pumps events itself through
 * QSignalSpy::wait or explicit processing and bounds every wait with a timeout.
 */
#include "scratchdir.h"
#include "singleinstancechecker.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QSignalSpy>
#include <QUuid>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

QString uniqueName()
{
    // Id128 gives 32 hex digits without braces or hyphens, so each test gets a fresh name and
    // never meets a socket left by another test or a running application.
    return "OV3Test" + QUuid::createUuid().toString(QUuid::Id128);
}

} // namespace

TEST(SingleInstanceName, SamePathIgnoringCaseAndSameHomeShareTheName)
{
    struct Case
    {
        const char *pathA, *homeA, *pathB, *homeB;
        bool same;
    };
    // Each row compares two path and home pairs; only the first row differs in the case of the
    // path alone, and it must still match.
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
    // qChecksum is Qt's 16-bit CRC, and QString::number with base 16 writes it in lower case
    // without leading zeros, which is the form the name must carry.
    const quint16 crc = qChecksum(key.constData(), uint(key.size()));
    EXPECT_EQ(name, "OV3ClientUpdate" + QString::number(crc, 16));
    // The prefix is 15 characters long, so mid(15) is just the hex checksum.
    EXPECT_TRUE(name.mid(15) == name.mid(15).toLower());
}

TEST(SingleInstanceGuard, EachKnockRaisesOnceAndIsClosedAfterItsRead)
{
    const QString name = uniqueName();
    SingleInstanceChecker checker(name, nullptr);
    ASSERT_TRUE(checker.isListening());
    QSignalSpy spy(&checker, SIGNAL(otherInstanceActivate(QString)));

    // Three knocks in a row show that the listener keeps serving after each connection it closes.
    for (int knock = 1; knock <= 3; ++knock) {
        QLocalSocket socket;
        socket.connectToServer(name);
        ASSERT_TRUE(socket.waitForConnected(1000));
        // The explicit length of 6 also sends the NUL and the bytes after it, which the receiver
        // must cut off.
        socket.write(QByteArray("#\0junk", 6));
        ASSERT_TRUE(socket.waitForBytesWritten(1000));
        ASSERT_TRUE(spy.wait(5000));
        EXPECT_EQ(spy.size(), knock);
        // Text ends at the first NUL byte.
        EXPECT_EQ(spy.last().first().toString(), "#");
        // The receiver closes the connection after its first read.
        QDeadlineTimer deadline(5000);
        while (socket.state() != QLocalSocket::UnconnectedState && !deadline.hasExpired()) {
            // processEvents alone does not deliver DeferredDelete events outside a running event
            // loop, so they are sent first; any deleteLater on the receiving side can then take
            // effect within this loop.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            QCoreApplication::processEvents();
            socket.waitForDisconnected(10);
        }
        EXPECT_EQ(socket.state(), QLocalSocket::UnconnectedState);
    }
}

TEST(SingleInstanceGuard, KnockWithoutRunningInstanceFails)
{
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
    // Strictly less keeps at least one zero byte of the zeroed address after the copied path, so
    // sun_path stays terminated.
    ASSERT_LT(size_t(encoded.size()), sizeof(addr.sun_path));
    memcpy(addr.sun_path, encoded.constData(), size_t(encoded.size()));
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
    ::close(fd); // the file stays, nobody listens: what a crash leaves

    // A full path is accepted as the name, and listening succeeds only if the leftover file with
    // no listener behind it is replaced.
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
    // The second guard finds a live listener on the same name and must neither listen nor disturb
    // the first, which still receives the knock below.
    SingleInstanceChecker second(name, nullptr);
    EXPECT_FALSE(second.isListening());

    QLocalSocket socket;
    socket.connectToServer(name);
    ASSERT_TRUE(socket.waitForConnected(1000));
    socket.write("#");
    ASSERT_TRUE(spy.wait(5000));
}
