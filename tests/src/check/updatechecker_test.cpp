/*
 * Tests the update check against loopback HTTP servers. UpdateChecker takes its endpoint from
 * OV3_VERSION_SERVER_URL and fetches the answer and the signature beside it through
 * HTTPDownloader. It emits update_available exactly once: with the channel versions only when the
 * body is a valid Versions message with a valid signature of exactly its bytes, and empty
 * otherwise. Further tests pin down the same-origin rule for redirects, TransferWatchdog's stall
 * and crawl limits, and how HTTPDownloader gives up, ends with the application and hands back
 * bodies. Signatures come from the demo key, so checker tests skip when the build uses another
 * key.
 */
#include "crypto.h"
#include "demokey.h"
#include "httpdownloader.h"
#include "loopbackhttpserver.h"
#include "qobjecttracker.h"
#include "transferwatchdog.h"
#include "updatechecker.h"

#include "UpdateMessage.pb.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>

namespace {

const char *const VersionPath = "/ov3-client-2";
// The signature lives at the version path plus .sig. Cases that serve the answer with serveBody
// must serve this path themselves, while serveSigned alone suffices for the Valid case.
const char *const SignaturePath = "/ov3-client-2.sig";

// The default stable number matches expectedVersions; any other number yields a different answer
// that is just as well formed.
QByteArray versionsAnswer(int stableVersion = 5001)
{
    com::orvane::update::Versions versions;
    versions.set_licenseagreementid(4);
    auto *stable = versions.add_channels();
    stable->set_name("stable");
    stable->set_version_number(stableVersion);
    stable->set_version_string("3.1.4");
    auto *beta = versions.add_channels();
    beta->set_name("beta");
    beta->set_version_number(5010);
    beta->set_version_string("3.1.5-beta");
    const std::string bytes = versions.SerializeAsString();
    return QByteArray(bytes.data(), int(bytes.size()));
}

// Field 15, length-delimited, that the schema does not know: parsers skip it.
QByteArray unknownField(int size)
{
    // The key byte is 15 << 3 | 2, that is 122: field 15 with wire type 2.
    QByteArray field(1, char(15 << 3 | 2));
    // The size follows as a base-128 varint, low seven bits first, with the high bit set on every
    // byte but the last; 300 becomes 0xAC 0x02.
    for (quint32 n = quint32(size);; n >>= 7) {
        if (n < 0x80) {
            field += char(n);
            break;
        }
        field += char((n & 0x7f) | 0x80);
    }
    return field + QByteArray(size, 'x');
}

QByteArray signatureOf(const QByteArray &bytes)
{
    return testsupport::demoKeySignature(bytes);
}

// A genuine signature with one bit flipped.
QByteArray damaged(QByteArray signature)
{
    // Flipping one bit keeps the length, so only the signature check itself can reject the result.
    signature[signature.size() / 2] = char(signature.at(signature.size() / 2) ^ 0x01);
    return signature;
}

const UpdateVersions expectedVersions{{"stable", {"5001", "3.1.4"}},
                                      {"beta", {"5010", "3.1.5-beta"}}};

// Everything the query creates; none of it may outlive the answer.
const QStringList queryClasses{"UpdateChecker", "HTTPDownloader", "QNetworkAccessManager",
                               "QNetworkReply"};

quint16 closedPort()
{
    QTcpServer probe;
    // Port 0 lets the system pick a free port, and once the probe closes nothing listens there.
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}

struct QueryCase
{
    const char *name;
    // Runs on the fixture's server before the query and registers what each path answers.
    std::function<void(LoopbackHttpServer &)> setUp;
    // Whether the spy must receive expectedVersions rather than an empty map.
    bool answers;
    // An endpoint other than the server's version path.
    std::function<QString(LoopbackHttpServer &)> endpoint;
};

void PrintTo(const QueryCase &row, std::ostream *out)
{
    *out << row.name;
}

class VersionQuery : public ::testing::TestWithParam<QueryCase>
{
protected:
    void SetUp() override
    {
        // The metatype lets QSignalSpy store the UpdateVersions argument.
        registerUpdateVersionsMetaType();
        initCrypto();
        if (!testsupport::compiledKeyIsDemoKey())
            GTEST_SKIP() << "the updater is built with a key other than the demo key";
        ASSERT_TRUE(server.start());
    }
    // Cleared after each case, so no later test inherits the endpoint.
    void TearDown() override { qunsetenv("OV3_VERSION_SERVER_URL"); }

    LoopbackHttpServer server;
};

TEST_P(VersionQuery, AnswersOnceAndLeavesNothingBehind)
{
    const QueryCase &row = GetParam();
    row.setUp(server);
    // A null endpoint function means the server's own version path.
    const QString endpoint =
        row.endpoint ? row.endpoint(server) : server.url(VersionPath).toString();
    qputenv("OV3_VERSION_SERVER_URL", endpoint.toUtf8());

    QObjectTracker tracker;
    QObject owner;
    // The stack owner deletes the checker at the end of the test if it still exists, but the
    // tracker check below expects it to be gone by then.
    UpdateChecker *checker = new UpdateChecker(&owner);
    QSignalSpy answered(checker, SIGNAL(update_available(UpdateVersions)));
    checker->checkForUpdate();
    // Every case, the failing ones included, must end in a signal within ten seconds.
    ASSERT_TRUE(answered.wait(10000));

    const auto versions = answered.at(0).at(0).value<UpdateVersions>();
    if (row.answers)
        EXPECT_EQ(expectedVersions, versions);
    else
        EXPECT_TRUE(versions.isEmpty());

    EXPECT_TRUE(tracker.waitUntilNoneAlive(queryClasses));
    for (const QString &name : queryClasses)
        EXPECT_EQ(0, tracker.aliveCount(name.toLatin1().constData())) << qPrintable(name);
    // This is checked after the tracker wait, so a second emission during clean-up would also be
    // caught.
    EXPECT_EQ(1, answered.count());
}

INSTANTIATE_TEST_SUITE_P(
    Server, VersionQuery,
    ::testing::Values(
        QueryCase{"Valid",
                  [](LoopbackHttpServer &s) { s.serveSigned(VersionPath, versionsAnswer()); }, true,
                  nullptr},
        QueryCase{"Redirected",
                  [](LoopbackHttpServer &s) {
                      // The version redirect is absolute and the signature redirect is relative;
                      // both stay on the same origin and are followed.
                      s.serveRedirect(VersionPath, s.url("/moved/ov3-client-2").toString());
                      s.serveRedirect(SignaturePath, "/moved/ov3-client-2.sig");
                      s.serveSigned("/moved/ov3-client-2", versionsAnswer());
                  },
                  true, nullptr},
        QueryCase{"NotFound", [](LoopbackHttpServer &) {}, false, nullptr},
        QueryCase{"ServerErrorWithValidBody",
                  [](LoopbackHttpServer &s) {
                      // A 500 status is refused even with a valid body and a valid signature, so
                      // the status alone decides.
                      s.serveStatus(VersionPath, 500, versionsAnswer());
                      s.serveBody(SignaturePath, signatureOf(versionsAnswer()));
                  },
                  false, nullptr},
        QueryCase{"RedirectLoop",
                  [](LoopbackHttpServer &s) {
                      // Redirecting to itself must end in an empty answer rather than an endless
                      // chain.
                      s.serveRedirect(VersionPath, s.url(VersionPath).toString());
                      s.serveBody(SignaturePath, signatureOf(versionsAnswer()));
                  },
                  false, nullptr},
        // The same server under another name is another host.
        QueryCase{"RedirectedToAnotherHostName",
                  [](LoopbackHttpServer &s) {
                      QUrl moved = s.url("/moved/ov3-client-2");
                      moved.setHost("localhost");
                      s.serveRedirect(VersionPath, moved.toString());
                      s.serveSigned("/moved/ov3-client-2", versionsAnswer());
                      s.serveBody(SignaturePath, signatureOf(versionsAnswer()));
                  },
                  false, nullptr},
        QueryCase{"EmptyBody", [](LoopbackHttpServer &s) { s.serveSigned(VersionPath, ""); }, false,
                  nullptr},
        QueryCase{"GarbageBody",
                  [](LoopbackHttpServer &s) { s.serveSigned(VersionPath, "\x12\x05stable"); },
                  false, nullptr},
        QueryCase{
            "NotHttp",
            [](LoopbackHttpServer &s) { s.serveGarbage(VersionPath, "\x01\x02garbage\r\n\r\n"); },
            false, nullptr},
        QueryCase{"TruncatedBody",
                  [](LoopbackHttpServer &s) {
                      const QByteArray answer = versionsAnswer();
                      // The body stops three bytes short of the message that its signature covers.
                      s.serveTruncated(VersionPath, answer, answer.size() - 3);
                      s.serveBody(SignaturePath, signatureOf(answer));
                  },
                  false, nullptr},
        QueryCase{"ClosedWithoutAnswer",
                  [](LoopbackHttpServer &s) {
                      LoopbackHttpServer::Response response;
                      response.fault = LoopbackHttpServer::Fault::CloseWithoutAnswer;
                      s.setResponse(VersionPath, response);
                  },
                  false, nullptr},
        // A valid message that carries megabytes in an unknown field: refused
        // for its size alone.
        QueryCase{"Oversized",
                  [](LoopbackHttpServer &s) {
                      s.serveSigned(VersionPath, versionsAnswer() +
                                                     unknownField(2 * HTTPDownloader::MaxBodySize));
                  },
                  false, nullptr},
        QueryCase{"ConnectionRefused", [](LoopbackHttpServer &) {}, false,
                  [](LoopbackHttpServer &) {
                      // Nothing listens on this port, so the connection is refused outright.
                      return QString("http://127.0.0.1:%1%2").arg(closedPort()).arg(VersionPath);
                  }},
        // The answer is trusted only with a valid signature of exactly its
        // bytes beside it.
        QueryCase{"SignatureMissing",
                  [](LoopbackHttpServer &s) { s.serveBody(VersionPath, versionsAnswer()); }, false,
                  nullptr},
        QueryCase{"SignatureDamaged",
                  [](LoopbackHttpServer &s) {
                      s.serveBody(VersionPath, versionsAnswer());
                      s.serveBody(SignaturePath, damaged(signatureOf(versionsAnswer())));
                  },
                  false, nullptr},
        // A genuine answer of an older release, served with the signature
        // that was genuine for it, beside today's answer.
        QueryCase{"SignatureOfAnotherAnswer",
                  [](LoopbackHttpServer &s) {
                      s.serveBody(VersionPath, versionsAnswer());
                      // The signature is genuine, but it covers the bytes with stable version
                      // 4999, not the bytes served.
                      s.serveBody(SignaturePath, signatureOf(versionsAnswer(4999)));
                  },
                  false, nullptr},
        QueryCase{"SignatureTruncated",
                  [](LoopbackHttpServer &s) {
                      s.serveBody(VersionPath, versionsAnswer());
                      // One byte short of a genuine signature.
                      s.serveBody(SignaturePath, signatureOf(versionsAnswer()).chopped(1));
                  },
                  false, nullptr},
        // A valid signature followed by more bytes: nothing past the key's
        // signature length is read.
        QueryCase{"SignatureOversized",
                  [](LoopbackHttpServer &s) {
                      s.serveBody(VersionPath, versionsAnswer());
                      s.serveBody(SignaturePath,
                                  signatureOf(versionsAnswer()) + QByteArray(4096, '\0'));
                  },
                  false, nullptr},
        QueryCase{"SignatureNotFoundWithBody",
                  [](LoopbackHttpServer &s) {
                      s.serveBody(VersionPath, versionsAnswer());
                      // A 404 is refused like a missing signature, even with a correct signature
                      // as its body.
                      s.serveStatus(SignaturePath, 404, signatureOf(versionsAnswer()));
                  },
                  false, nullptr}),
    [](const ::testing::TestParamInfo<QueryCase> &info) { return std::string(info.param.name); });

// A redirect to another port of the same host is not followed: the other
// port serves a correctly signed answer that would otherwise be taken.
TEST(VersionQueryRedirect, ToAnotherPortIsNotFollowed)
{
    registerUpdateVersionsMetaType();
    initCrypto();
    if (!testsupport::compiledKeyIsDemoKey())
        GTEST_SKIP() << "the updater is built with a key other than the demo key";
    LoopbackHttpServer server;
    LoopbackHttpServer other;
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(other.start());
    // The other server holds a correctly signed answer, so only refusing the redirect can make the
    // result empty.
    other.serveSigned(VersionPath, versionsAnswer());
    server.serveRedirect(VersionPath, other.url(VersionPath).toString());
    server.serveRedirect(SignaturePath, other.url(SignaturePath).toString());
    qputenv("OV3_VERSION_SERVER_URL", server.url(VersionPath).toEncoded());

    QObject owner;
    UpdateChecker *checker = new UpdateChecker(&owner);
    QSignalSpy answered(checker, SIGNAL(update_available(UpdateVersions)));
    checker->checkForUpdate();
    ASSERT_TRUE(answered.wait(10000));
    // Unset here because this test has no fixture TearDown.
    qunsetenv("OV3_VERSION_SERVER_URL");
    EXPECT_TRUE(answered.at(0).at(0).value<UpdateVersions>().isEmpty());
    // One request to the first server and none to the other show that the redirect was refused
    // before any second request.
    EXPECT_EQ(1, server.requestCount(VersionPath));
    EXPECT_TRUE(other.requests().isEmpty());
}

TEST(VersionQueryRedirect, OnlySameSchemeHostAndPort)
{
    const QUrl from("http://updates.example:8080/ov3-client-2");
    const struct
    {
        const char *target;
        bool followed;
    } rows[] = {
        {"/moved/ov3-client-2", true},
        {"moved", true},
        {"http://UPDATES.example:8080/moved", true},
        {"https://updates.example:8080/ov3-client-2", false},
        {"http://updates.example/ov3-client-2", false},
        {"http://updates.example:8081/ov3-client-2", false},
        {"http://mirror.example:8080/ov3-client-2", false},
        {"//mirror.example:8080/ov3-client-2", false},
        {"ftp://updates.example:8080/ov3-client-2", false},
    };
    // Relative targets, and a host that differs only in case, count as the same origin. A
    // different scheme, port or host does not, nor does an omitted non-default port or a
    // scheme-relative target naming another host.
    for (const auto &row : rows)
        EXPECT_EQ(row.followed, HTTPDownloader::isSameOrigin(from, QUrl(row.target))) << row.target;
    // The default port written out is the same port.
    EXPECT_TRUE(HTTPDownloader::isSameOrigin(QUrl("http://updates.example/a"),
                                             QUrl("http://updates.example:80/b")));
}

// The rules of the file downloads: fifteen quiet polls are borne, the
// sixteenth ends the transfer; and over sixty polls at least 1 KiB a poll
// must arrive on average, however steadily the bytes trickle.
TEST(TransferWatchdog, StallAndCrawl)
{
    TransferWatchdog quiet;
    // Each poll gets the total bytes received so far, not the bytes since the last poll; fifteen
    // zero totals stay RUNNING.
    for (int poll = 1; poll <= 15; ++poll)
        ASSERT_EQ(TransferWatchdog::RUNNING, quiet.poll(0)) << "poll " << poll;
    EXPECT_EQ(TransferWatchdog::STALLED, quiet.poll(0));

    // A byte now and then resets the quiet count.
    TransferWatchdog trickle;
    qint64 received = 0;
    for (int poll = 1; poll <= 60; ++poll) {
        // 1000 bytes a poll is under the 1024 needed, yet every poll brings bytes, so the quiet
        // count never runs out and only the rate check can end this.
        received += 1000;
        ASSERT_EQ(TransferWatchdog::RUNNING, trickle.poll(received)) << "poll " << poll;
    }
    received += 1000;
    // Poll 61 is the first with sixty polls behind it, and an average of 1000, below 1024, now
    // gives CRAWLING.
    EXPECT_EQ(TransferWatchdog::CRAWLING, trickle.poll(received));

    // Exactly the minimum rate keeps going.
    TransferWatchdog steady;
    received = 0;
    for (int poll = 1; poll <= 200; ++poll) {
        received += 1024;
        // At 1024 bytes a poll the average equals the minimum, which counts as enough for as long
        // as it lasts.
        ASSERT_EQ(TransferWatchdog::RUNNING, steady.poll(received)) << "poll " << poll;
    }

    // A new attempt starts from nothing.
    quiet.reset();
    // After reset, the fifteen earlier quiet polls and the stall no longer count, so one zero poll
    // is RUNNING again.
    EXPECT_EQ(TransferWatchdog::RUNNING, quiet.poll(0));
}

// A server that sends its headers and then nothing: the query gives up after
// the sixteenth quiet poll, here a poll every 20 ms.
TEST(HTTPDownloader, StalledAnswerIsGivenUp)
{
    LoopbackHttpServer server;
    ASSERT_TRUE(server.start());
    LoopbackHttpServer::Response response;
    response.body = versionsAnswer();
    response.fault = LoopbackHttpServer::Fault::StallAfterHeaders;
    server.setResponse(VersionPath, response);

    HTTPDownloader *downloader = new HTTPDownloader(QNetworkRequest(server.url(VersionPath)));
    // Polls every 20 ms bring the sixteenth quiet poll at about 320 ms, which keeps the test
    // short.
    downloader->setPollInterval(20);
    QSignalSpy spy(downloader, SIGNAL(download_available(QByteArray)));
    QElapsedTimer clock;
    clock.start();
    downloader->start();
    ASSERT_TRUE(spy.wait(10000));
    // Fifteen quiet polls of 20 ms must pass before it gives up, so at least 300 ms.
    EXPECT_GE(clock.elapsed(), 15 * 20);
    EXPECT_TRUE(spy.at(0).at(0).toByteArray().isEmpty());
    // A single request shows that the stall is not retried.
    EXPECT_EQ(1, server.requestCount(VersionPath));
}

// The version query has no timeout; closing the application while it hangs
// must still wind its thread down before main returns.
TEST(HTTPDownloader, StalledQueryEndsWithTheApplication)
{
    LoopbackHttpServer server;
    ASSERT_TRUE(server.start());
    server.serveStall("/stall");
    QObjectTracker tracker;
    QPointer<HTTPDownloader> downloader = new HTTPDownloader(QNetworkRequest(server.url("/stall")));
    QSignalSpy spy(downloader.data(), SIGNAL(download_available(QByteArray)));
    downloader->start();
    // Quitting after 300 ms ends exec while the query still waits on the stalled server.
    QTimer::singleShot(300, [] { QCoreApplication::quit(); });
    QCoreApplication::exec();

    EXPECT_EQ(1, server.requestCount("/stall"));
    // The thread ended and deleted its manager before exec() returned, and
    // the application's last clean-up deleted the downloader.
    EXPECT_EQ(0, tracker.aliveCount("QNetworkAccessManager"));
    EXPECT_TRUE(downloader.isNull());
    // No signal may be emitted when the application, not the server, ends the query.
    EXPECT_EQ(0, spy.count());
    // Only if the downloader survived is it stopped and deleted here, so that it does not reach
    // later tests.
    if (downloader) {
        downloader->quit();
        delete downloader.data();
    }
}

TEST(HTTPDownloader, HandsBackTheBodyOrNothing)
{
    LoopbackHttpServer server;
    ASSERT_TRUE(server.start());
    // The length of 15 keeps the leading NUL and the 0xff byte, so the body must pass through byte
    // for byte.
    const QByteArray body("\x00\x01 body bytes \xff", 15);
    server.serveBody("/file", body);

    for (const QString &path : {QString("/file"), QString("/missing")}) {
        HTTPDownloader *downloader = new HTTPDownloader(QNetworkRequest(server.url(path)));
        QSignalSpy spy(downloader, SIGNAL(download_available(QByteArray)));
        downloader->start();
        ASSERT_TRUE(spy.wait(10000)) << qPrintable(path);
        // The missing path gives an empty array rather than the server's error body.
        EXPECT_EQ(path == "/file" ? body : QByteArray(), spy.at(0).at(0).toByteArray());
        EXPECT_EQ(1, server.requestCount(path));
    }
    ASSERT_EQ(2, server.requests().size());
    // Two requests in total, one per path, and the first must be a GET.
    EXPECT_EQ("GET", server.requests().at(0).method);
}

} // namespace
