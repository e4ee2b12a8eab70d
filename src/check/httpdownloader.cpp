#include "httpdownloader.h"

#include "transferwatchdog.h"

#include <QCoreApplication>
#include <QDebug>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTimer>

#include <memory>

HTTPDownloader::HTTPDownloader(const QNetworkRequest &request) : request(request)
{
    // A query that never answers must not outlive the application: a thread
    // still running its network access manager while the process tears down
    // its globals can crash the exit. Ending the loop lets run() clean up.
    if (QCoreApplication *app = QCoreApplication::instance()) {
        connect(app, &QCoreApplication::aboutToQuit, this, [this] {
            quit();
            wait();
        });
    }
}

HTTPDownloader::~HTTPDownloader()
{
    // run() schedules this deletion as its last step, so the GUI thread may
    // get here while the thread is still winding down; destroying a running
    // QThread aborts the process.
    wait();
}

void HTTPDownloader::setProxy(const QNetworkProxy &proxy)
{
    m_Proxy = proxy;
}

void HTTPDownloader::setMaxBodySize(qint64 size)
{
    m_MaxBodySize = size;
}

void HTTPDownloader::setPollInterval(int milliseconds)
{
    m_PollInterval = milliseconds;
}

bool HTTPDownloader::isSameOrigin(const QUrl &from, const QUrl &to)
{
    const QUrl target = from.resolved(to);
    const int defaultPort = from.scheme() == QLatin1String("https") ? 443 : 80;
    return target.scheme() == from.scheme() &&
           target.host().compare(from.host(), Qt::CaseInsensitive) == 0 &&
           target.port(defaultPort) == from.port(defaultPort);
}

void HTTPDownloader::run()
{
    QNetworkAccessManager *manager = new QNetworkAccessManager;
    manager->setProxy(m_Proxy);
    // The downloader object lives on the creating thread, so the slot runs
    // there, queued.
    connect(manager, SIGNAL(finished(QNetworkReply *)), this,
            SLOT(on_downloadFinished(QNetworkReply *)));
    // Qt's own policies let a redirect change the host (and go from http to
    // https); every redirect is checked here instead.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::UserVerifiedRedirectPolicy);
    request.setMaximumRedirectsAllowed(MaxRedirects);
    QNetworkReply *reply = manager->get(request);
    watch(reply);
    exec();
    // Deleting the manager deletes its replies and their watchdog with them.
    delete manager;
    deleteLater();
}

void HTTPDownloader::watch(QNetworkReply *reply)
{
    const qint64 maxBodySize = m_MaxBodySize;
    auto received = std::make_shared<qint64>(0);
    connect(reply, &QNetworkReply::downloadProgress, reply,
            [reply, received, maxBodySize](qint64 bytes, qint64 total) {
                *received = bytes;
                if (bytes > maxBodySize || total > maxBodySize) {
                    qWarning() << "HTTPDownloader: answer larger than" << maxBodySize
                               << "bytes, aborting";
                    reply->abort();
                }
            });

    auto current = std::make_shared<QUrl>(request.url());
    connect(reply, &QNetworkReply::redirected, reply, [reply, current](const QUrl &target) {
        if (!isSameOrigin(*current, target)) {
            qWarning() << "HTTPDownloader: refusing a redirect from" << current->toString()
                       << "to another scheme, host or port:" << target.toString();
            reply->abort();
            return;
        }
        *current = current->resolved(target);
        emit reply->redirectAllowed();
    });

    QTimer *timer = new QTimer(reply);
    auto watchdog = std::make_shared<TransferWatchdog>();
    connect(timer, &QTimer::timeout, reply, [reply, received, watchdog] {
        if (reply->isFinished())
            return;
        const TransferWatchdog::Verdict verdict = watchdog->poll(*received);
        if (verdict == TransferWatchdog::RUNNING)
            return;
        qWarning() << "HTTPDownloader:" << reply->url().toString()
                   << (verdict == TransferWatchdog::STALLED ? "stalled" : "too slow") << "after"
                   << *received << "bytes, aborting";
        reply->abort();
    });
    timer->start(m_PollInterval);
}

void HTTPDownloader::on_downloadFinished(QNetworkReply *reply)
{
    QByteArray body;
    if (reply->error() != QNetworkReply::NoError) {
        qDebug() << "HTTPDownloader: request failed:" << reply->error() << reply->errorString();
    } else if (reply->bytesAvailable() > m_MaxBodySize) {
        // Arrived in one piece before the progress check could stop it.
        qWarning() << "HTTPDownloader: answer larger than" << m_MaxBodySize << "bytes, ignored";
    } else {
        body = reply->readAll();
    }
    emit download_available(body);
    reply->deleteLater();
    quit();
}
