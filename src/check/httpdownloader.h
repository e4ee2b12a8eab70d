#pragma once

#include "manifestlimits.h"

#include <QByteArray>
#include <QNetworkProxy>
#include <QNetworkRequest>
#include <QThread>

class QNetworkReply;

// Performs one HTTP GET on a thread of its own, with a network access manager
// of its own, and hands the body back on the thread that created it. Deletes
// itself after its thread ended.
//
// The request is as careful as the file downloads: it goes through the proxy
// it is given (none by default), a reply that stalls or crawls is given up
// (TransferWatchdog, polled every pollInterval milliseconds), a body above the
// size limit is refused, and redirects are followed only within the request's
// scheme, host and port, at most MaxRedirects times.
class HTTPDownloader : public QThread
{
    Q_OBJECT

public:
    explicit HTTPDownloader(const QNetworkRequest &request);
    ~HTTPDownloader() override;

    // Bodies above this size are refused: no answer the updater asks for comes
    // near it, and a broken server must not fill the memory.
    static const qint64 MaxBodySize = ManifestLimits::kMaxVersionAnswerBytes;
    static const int MaxRedirects = 10;
    static const int DefaultPollInterval = 1000;

    // Set before start().
    void setProxy(const QNetworkProxy &proxy);
    void setMaxBodySize(qint64 size);
    void setPollInterval(int milliseconds);

    // True when a redirect from one URL to the other stays within the same
    // scheme, host and port; a relative target is resolved against from.
    static bool isSameOrigin(const QUrl &from, const QUrl &to);

signals:
    // The reply body, or an empty array when the request failed.
    void download_available(QByteArray data);

protected:
    void run() override;

private slots:
    virtual void on_downloadFinished(QNetworkReply *reply);

private:
    // Runs on the downloader's thread, next to the reply.
    void watch(QNetworkReply *reply);

    QNetworkRequest request;
    QNetworkProxy m_Proxy{QNetworkProxy::NoProxy};
    qint64 m_MaxBodySize = MaxBodySize;
    int m_PollInterval = DefaultPollInterval;
};
