/*
 * Fetches the version answer and its ".sig" on two HTTPDownloader threads, and counts the
 * outstanding requests in m_Pending. Each completion slot stores its body and calls
 * finishWhenComplete. Once both have arrived, that method verifies the signature with the
 * compiled-in key, decodes the answer, emits update_available and deletes the object. If crypto
 * setup fails, no request is sent and an empty answer is emitted from the event loop.
 */
#include "updatechecker.h"

#include "crypt_exception.h"
#include "crypto.h"
#include "httpdownloader.h"
#include "ov3settings.h"

#include <QDebug>
#include <QNetworkRequest>
#include <QProcessEnvironment>
#include <QTimer>
#include <QUrl>

namespace {

// True when signature is a valid signature of answer under the compiled-in
// key.
bool answerIsSigned(const QByteArray &answer, const QByteArray &signature)
{
    // An empty signature, which is what a failed fetch yields, is refused here without touching
    // the key.
    if (signature.size() != int(compiledKeySignatureSize())) {
        qDebug() << "UpdateChecker: refusing the answer, its signature has" << signature.size()
                 << "bytes, not" << compiledKeySignatureSize();
        return false;
    }
    try {
        // The public key is imported anew on each call, and any crypt_exception from it or from
        // the verification yields false.
        RsaKey key;
        key.import(compiledPublicKey(), KEY_AREA_SIZE);
        const bool pass = verifySignature(
            key.get(), reinterpret_cast<const unsigned char *>(answer.constData()), answer.size(),
            reinterpret_cast<const unsigned char *>(signature.constData()), signature.size());
        if (!pass)
            qDebug() << "UpdateChecker: refusing the answer, its signature does not verify";
        return pass;
    } catch (const crypt_exception &e) {
        qDebug() << "UpdateChecker: refusing the answer, signature check failed:" << e.what();
        return false;
    }
}

} // namespace

UpdateChecker::UpdateChecker(QObject *parent) : QObject(parent) {}

QString UpdateChecker::versionServerUrl()
{
    const QString url = QProcessEnvironment::systemEnvironment().value("OV3_VERSION_SERVER_URL");
    // An empty variable counts as unset.
    return url.isEmpty() ? QString(OV3_DEFAULT_VERSION_SERVER_URL) : url;
}

void UpdateChecker::setProxy(const QNetworkProxy &proxy)
{
    m_Proxy = proxy;
}

void UpdateChecker::checkForUpdate()
{
    const QUrl url(versionServerUrl());
    QUrl sigUrl = url;
    sigUrl.setPath(url.path() + ".sig");
    qDebug() << "checkForUpdate" << url.toString();

    qint64 sigSize = 0;
    try {
        initCrypto();
        sigSize = qint64(compiledKeySignatureSize());
    } catch (const crypt_exception &e) {
        qDebug() << "UpdateChecker: cannot check signatures:" << e.what();
        // Answered from the event loop, as a query that was sent would be.
        m_Failed = true;
        // Deferred so that a caller connecting after checkForUpdate() returns still gets the
        // signal; m_Pending is 0, so the answer comes at once.
        QTimer::singleShot(0, this, [this] { finishWhenComplete(); });
        return;
    }
    // Each body arrives as a queued signal on this thread, so m_Pending reaches 2 before either
    // slot can run.
    startDownload(url, HTTPDownloader::MaxBodySize, SLOT(on_updateCheckAvailable(QByteArray)));
    // Nothing longer than a signature of the key can verify, so nothing
    // longer is read.
    startDownload(sigUrl, sigSize, SLOT(on_signatureAvailable(QByteArray)));
}

void UpdateChecker::startDownload(const QUrl &url, qint64 maxBodySize, const char *slot)
{
    HTTPDownloader *downloader = new HTTPDownloader(QNetworkRequest(url));
    downloader->setProxy(m_Proxy);
    downloader->setMaxBodySize(maxBodySize);
    connect(downloader, SIGNAL(download_available(QByteArray)), this, slot);
    ++m_Pending;
    downloader->start();
}

void UpdateChecker::on_updateCheckAvailable(QByteArray updateData)
{
    m_Answer = updateData;
    --m_Pending;
    finishWhenComplete();
}

void UpdateChecker::on_signatureAvailable(QByteArray signature)
{
    m_Signature = signature;
    --m_Pending;
    finishWhenComplete();
}

void UpdateChecker::finishWhenComplete()
{
    // The first body to arrive leaves 1 pending and waits here.
    if (m_Pending > 0)
        return;
    UpdateVersions versions;
    if (m_Failed) {
        qDebug() << "UpdateChecker: no query sent";
    } else if (m_Answer.isEmpty()) {
        qDebug() << "UpdateChecker: no answer received";
    } else if (answerIsSigned(m_Answer, m_Signature)) {
        versions = updateVersionsFromMessage(m_Answer);
        if (versions.isEmpty())
            qDebug() << "UpdateChecker: no usable answer," << m_Answer.size() << "bytes received";
    }
    emit update_available(versions);
    // Receivers connected directly have already run, and deletion waits for the event loop.
    deleteLater();
}
