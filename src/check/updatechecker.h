#pragma once

#include "protobufhelper.h"

#include <QNetworkProxy>
#include <QObject>

// Asks the version server for the newest version of every channel. Answers
// exactly once through update_available, then deletes itself.
//
// The answer is trusted only with its detached signature: the answer's URL
// with ".sig" appended is fetched beside it, and an answer whose signature
// does not verify under the compiled-in key is not decoded at all; the query
// has then failed.
class UpdateChecker : public QObject
{
    Q_OBJECT

public:
    explicit UpdateChecker(QObject *parent);

    // Both requests go through this proxy (none by default). Set before
    // checkForUpdate().
    void setProxy(const QNetworkProxy &proxy);

    // Starts the query and returns at once.
    void checkForUpdate();

    // The compiled-in endpoint, unless OV3_VERSION_SERVER_URL names another.
    static QString versionServerUrl();

signals:
    // Empty when the query failed, the answer's signature did not verify or
    // the answer did not decode.
    void update_available(UpdateVersions versions);

private slots:
    void on_updateCheckAvailable(QByteArray updateData);
    void on_signatureAvailable(QByteArray signature);

private:
    void startDownload(const QUrl &url, qint64 maxBodySize, const char *slot);
    // Answers once both bodies are in.
    void finishWhenComplete();

    QNetworkProxy m_Proxy{QNetworkProxy::NoProxy};
    QByteArray m_Answer;
    QByteArray m_Signature;
    int m_Pending = 0;
    bool m_Failed = false;
};
