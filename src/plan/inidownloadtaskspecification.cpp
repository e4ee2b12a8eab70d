#include "inidownloadtaskspecification.h"

#include "checksigfunc.h"
#include "checksignaturetaskspecification.h"
#include "crypto.h"
#include "downloadtaskspecification.h"
#include "filepaths.h"
#include "fileunpacktaskspecification_lzma2.h"
#include "makedownloadreplacelistfunc.h"
#include "ovpatch.h"
#include "productini.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>

namespace {
const QString kSignatureSuffix = QStringLiteral(".sig");
// The shares of the subtasks; with nothing cached they add up to 2.0, so the
// task's progress can pass its weight before it settles there.
const qreal kDownloadWeight = 0.3333;
const qreal kUnpackWeight = 1.0;

// Refuses a packed product ini that would unpack past the cap, before the
// unpacker allocates anything: only a plain package announces its unpacked
// size in its header, so nothing else is taken for the ini.
QString checkPackedIni(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return IniDownloadTaskSpecification::tr("Could not open file %1 for reading").arg(path);
    const QByteArray head = file.read(qint64(ovpatch::kPackageHeaderMaxBytes));
    uint64_t unpacked = 0;
    const bool plain =
        ovpatch::ReadPlainPackageSize(head.constData(), size_t(head.size()), &unpacked);
    if (!plain || unpacked > quint64(CheckSigFunc::MAX_SIGNED_FILE_SIZE)) {
        qDebug() << "Packed product ini refused:" << plain << unpacked;
        return IniDownloadTaskSpecification::tr("%1 is not a product ini of at most %2 bytes")
            .arg(QFileInfo(path).fileName().remove(FilePaths::PART_SUFFIX))
            .arg(CheckSigFunc::MAX_SIGNED_FILE_SIZE);
    }
    return QString();
}
} // namespace

IniDownloadTaskSpecification::IniDownloadTaskSpecification(QNetworkAccessManager *nam,
                                                           const SessionPaths &paths,
                                                           QObject *parent, qreal weight)
    : ComposedTaskSpecification(1, parent, weight), m_NetworkManager(nam), m_Paths(paths)
{
}

void IniDownloadTaskSpecification::execute()
{
    emit message(tr("Download / check product ini"));
    makeSubtasksAndStart();
}

void IniDownloadTaskSpecification::makeSubtasksAndStart()
{
    const QString ini = MakeDownloadReplaceListFunc::iniFileName(m_Paths.step);
    const QString packed = ProductIni::packageName(ini);
    qDebug() << "makeSubtasksAndStart" << ini << packed;

    const QString local = FilePaths::join(m_Paths.tempDir, ini);
    const QString localPacked = FilePaths::join(m_Paths.tempDir, packed);
    qreal checkWeight = 1.0;
    if (!QFile::exists(local)) {
        qDebug() << "Requesting" << packed;
        auto *download =
            new DownloadTaskSpecification(m_NetworkManager, m_Paths.fileUrl(packed), packed,
                                          localPacked, -1, this, kDownloadWeight);
        download->setMaxSize(CheckSigFunc::MAX_SIGNED_FILE_SIZE);
        download->setContentCheck(checkPackedIni);
        addSubtask(download);
        addSubtask(new FileUnpackTaskSpecification_lzma2(nullptr, localPacked, local, this,
                                                         kUnpackWeight));
        checkWeight = 0.6667;
    }

    const QString sig = ini + kSignatureSuffix;
    const QString localSig = FilePaths::join(m_Paths.tempDir, sig);
    if (!QFile::exists(localSig)) {
        qDebug() << "Requesting" << sig;
        // Only a signature of exactly the key's length can verify.
        addSubtask(new DownloadTaskSpecification(m_NetworkManager, m_Paths.fileUrl(sig), sig,
                                                 localSig, qint64(compiledKeySignatureSize()), this,
                                                 kDownloadWeight));
        checkWeight -= kDownloadWeight;
    }

    // An empty hash selects the RSA check against the ".sig" companion.
    auto *check = new CheckSignatureTaskSpecification(local, QString(), true, this, checkWeight);
    connect(check, &CheckSignatureTaskSpecification::checkDone, this,
            &IniDownloadTaskSpecification::onSigCheckDone);
    addSubtask(check);

    startSubtasks();
}

void IniDownloadTaskSpecification::onSigCheckDone(bool pass, CheckSignatureTaskSpecification *task)
{
    Q_UNUSED(task)
    if (pass)
        return;
    qDebug() << "Failed to verify product ini, aborting";
    emit message(tr("Could not verify the product ini file. Aborting"));
    // A cached pair that does not verify would be reused, and fail, in every
    // later run of this session; without it the next run fetches both again.
    const QString ini =
        FilePaths::join(m_Paths.tempDir, MakeDownloadReplaceListFunc::iniFileName(m_Paths.step));
    QFile::remove(ini);
    QFile::remove(ini + kSignatureSuffix);
    setFailed();
}

void IniDownloadTaskSpecification::reset()
{
    clearSubtasks();
    TaskSpecification::reset();
}
