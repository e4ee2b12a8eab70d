// ov3-publish serve against clients that misbehave: any local user can
// connect to it, so none of them may stop the others or the server.
#include "eventloop.h"
#include "scratchdir.h"
#include "testfiles.h"
#include "toolrun.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTcpSocket>
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using testsupport::writeFile;

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A blocking connection to the server; -1 when it cannot be made.
int connectTo(quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0)
        return fd;
    if (fd >= 0)
        ::close(fd);
    return -1;
}

// What one GET brought: the head, the length of the body and its last bytes
// (bodies are counted, not kept).
struct Answer
{
    QByteArray head;
    qint64 bodyBytes = 0;
    QByteArray tail;
};

Answer get(quint16 port, const QByteArray &target)
{
    Answer answer;
    QTcpSocket socket;
    socket.connectToHost("127.0.0.1", port);
    if (!socket.waitForConnected(5000))
        return answer;
    socket.write("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    QByteArray pending;
    bool inBody = false;
    while (socket.waitForReadyRead(5000)) {
        pending += socket.readAll();
        if (!inBody) {
            const int end = pending.indexOf("\r\n\r\n");
            if (end < 0)
                continue;
            answer.head = pending.left(end + 4);
            pending.remove(0, end + 4);
            inBody = true;
        }
        answer.bodyBytes += pending.size();
        answer.tail = (answer.tail + pending).right(16);
        pending.clear();
    }
    return answer;
}

// The server's process, started on a free port.
class ServeTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_Dir.isValid());
        m_Tree = m_Dir.filePath("tree");
        ASSERT_TRUE(writeFile(m_Tree + "/file", "served bytes"));
        m_Server.start(testsupport::toolPath("ov3-publish"), {"serve", m_Tree, "--port", "0"});
        ASSERT_TRUE(m_Server.waitForReadyRead(10000));
        const QString first = QString::fromLocal8Bit(m_Server.readLine()).trimmed();
        m_Port = first.section(':', -1).remove('/').toUShort();
        ASSERT_NE(m_Port, 0) << first.toStdString();
    }

    void TearDown() override
    {
        m_Server.kill();
        m_Server.waitForFinished();
    }

    // A line of the server's /proc status, in kB.
    qint64 statusKb(const QByteArray &field) const
    {
        QFile status(QString("/proc/%1/status").arg(m_Server.processId()));
        if (!status.open(QIODevice::ReadOnly))
            return -1;
        for (const QByteArray &line : status.readAll().split('\n'))
            if (line.startsWith(field + ":"))
                return line.mid(field.size() + 1).trimmed().split(' ').first().toLongLong();
        return -1;
    }

    int openSockets() const
    {
        const QString dir = QString("/proc/%1/fd").arg(m_Server.processId());
        int count = 0;
        for (const QString &fd : QDir(dir).entryList(QDir::NoDotAndDotDot | QDir::System))
            if (QFile::symLinkTarget(dir + "/" + fd).contains("socket:"))
                ++count;
        return count;
    }

    ScratchDir m_Dir;
    QString m_Tree;
    QProcess m_Server;
    quint16 m_Port = 0;
};

bool served(const Answer &answer)
{
    return answer.head.startsWith("HTTP/1.1 200 OK\r\n") && answer.tail == "served bytes";
}

// A client that never completes its request head, sending nothing or one
// byte a second, is dropped after a few seconds while a normal request in
// parallel is answered at once.
TEST_F(ServeTest, SlowClientsAreDroppedWhileOthersAreServed)
{
    const int kGiveUpSeconds = 25;
    struct Slow
    {
        bool drips;
        double droppedAfter = -1;
    };
    std::vector<Slow> clients = {{false}, {true}};
    std::vector<std::thread> threads;
    for (Slow &client : clients) {
        threads.emplace_back([&client, port = m_Port] {
            const int fd = connectTo(port);
            if (fd < 0)
                return;
            // Never a blank line, so the head is never complete.
            const QByteArray drip = "GET /file HTTP/1.1\r\nX-Drip: " + QByteArray(100, 'a');
            const auto start = Clock::now();
            for (int i = 0; secondsSince(start) < kGiveUpSeconds; ++i) {
                if (client.drips &&
                    ::send(fd, drip.constData() + i % drip.size(), 1, MSG_NOSIGNAL) != 1)
                    break;
                pollfd readable{fd, POLLIN, 0};
                char byte;
                if (::poll(&readable, 1, 1000) > 0 && ::recv(fd, &byte, 1, 0) <= 0)
                    break;
            }
            client.droppedAfter = secondsSince(start);
            ::close(fd);
        });
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const auto start = Clock::now();
    EXPECT_TRUE(served(get(m_Port, "/file")));
    EXPECT_LT(secondsSince(start), 2.0);
    for (std::thread &thread : threads)
        thread.join();
    for (const Slow &client : clients) {
        EXPECT_GT(client.droppedAfter, 2.0) << "drips " << client.drips;
        EXPECT_LT(client.droppedAfter, 10.0) << "drips " << client.drips;
    }
}

// Connections beyond the cap do not pile up in the server, and the ones
// waiting for a request give way to a client that sends one.
TEST_F(ServeTest, ManyIdleConnectionsDoNotStopARequest)
{
    std::vector<int> idle;
    for (int i = 0; i < 200; ++i) {
        const int fd = connectTo(m_Port);
        if (fd >= 0)
            idle.push_back(fd);
    }
    EXPECT_EQ(idle.size(), 200u);
    const auto start = Clock::now();
    EXPECT_TRUE(served(get(m_Port, "/file")));
    EXPECT_LT(secondsSince(start), 2.0);
    // The listening socket, the connections it keeps and nothing more.
    EXPECT_LE(openSockets(), 1 + 64);
    EXPECT_TRUE(served(get(m_Port, "/file")));
    for (const int fd : idle)
        ::close(fd);
}

// A file far larger than what the server may hold is sent whole while the
// server's peak memory stays a fraction of it.
TEST_F(ServeTest, LargeFileIsStreamedNotHeld)
{
    const qint64 size = 200 * 1024 * 1024;
    QFile large(m_Tree + "/large");
    ASSERT_TRUE(large.open(QIODevice::WriteOnly));
    ASSERT_TRUE(large.resize(size - 4)); // sparse: no disk space used
    ASSERT_TRUE(large.seek(size - 4));
    ASSERT_EQ(large.write("tail"), 4);
    large.close();

    const Answer answer = get(m_Port, "/large");
    EXPECT_TRUE(answer.head.contains("Content-Length: " + QByteArray::number(size) + "\r\n"))
        << answer.head.toStdString();
    EXPECT_EQ(answer.bodyBytes, size);
    EXPECT_TRUE(answer.tail.endsWith("tail"));
    const qint64 peakKb = statusKb("VmHWM");
    ASSERT_GT(peakKb, 0);
    EXPECT_LT(peakKb * 1024, size / 4) << "peak " << peakKb << " kB";
}

// Request targets reach the log line with control characters escaped, so a
// request cannot forge log lines or drive the terminal that shows them.
TEST_F(ServeTest, TargetsAreLoggedWithControlCharactersEscaped)
{
    const std::pair<QByteArray, QByteArray> cases[] = {
        {"/a\x1b[2Jb", "GET /a\\x1b[2Jb 404"},      {"/x\ny", "GET /x\\x0ay 404"},
        {"/x\r\x7f", "GET /x\\x0d\\x7f 404"},       {"/back\\slash", "GET /back\\x5cslash 404"},
        {"/caf\xc3\xa9", "GET /caf\\xc3\\xa9 404"}, {"/file", "GET /file 200"},
    };
    for (const auto &c : cases)
        get(m_Port, c.first);
    QByteArray log;
    testsupport::waitUntil([&] {
        log += m_Server.readAllStandardError();
        return log.count('\n') >= int(std::size(cases));
    });
    const QList<QByteArray> lines = log.split('\n');
    for (const auto &c : cases)
        EXPECT_TRUE(lines.contains(c.second)) << c.second.toStdString() << "\n"
                                              << log.toStdString();
    EXPECT_TRUE(std::all_of(log.begin(), log.end(), [](char byte) {
        return byte == '\n' || (byte >= 0x20 && byte < 0x7f);
    })) << log.toStdString();
}

} // namespace
