#include "inidownloadtaskspecification.h"

#include "checksigfunc.h"
#include "checksignaturetaskspecification.h"
#include "crypto.h"
#include "downloadtaskspecification.h"
#include "filepaths.h"
#include "fileunpacktaskspecification_lzma2.h"
#include "makedownloadreplacelistfunc.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>

namespace {
const QString kSignatureSuffix = QStringLiteral(".sig");
// The shares of the subtasks; with nothing cached they add up to 2.0, so the
// task's progress can pass its weight before it settles there.
const qreal kDownloadWeight = 0.3333;
const qreal kUnpackWeight = 1.0;

// The package header as the engine writes it: varint magic, varint checksum,
// varint directive, then the LZMA2 block's property byte and its unpacked
// size as a varint. Varints are little-endian groups of 7 bits, bit 7 set
// while another byte follows, at most 5 bytes.
const quint32 kPackageMagic = 132781929;
const quint32 kPlainDirective = 1;
const int kMaxVarintBytes = 5;
const int kPackageHeaderBytes = 3 * kMaxVarintBytes + 1 + kMaxVarintBytes;

bool readVarint(const QByteArray &bytes, int *pos, quint32 *value)
{
    quint32 result = 0;
    for (int k = 0; k < kMaxVarintBytes; ++k) {
        if (*pos >= bytes.size())
            return false;
        const quint8 byte = quint8(bytes.at((*pos)++));
        result |= quint32(byte & 0x7F) << (7 * k);
        if ((byte & 0x80) == 0) {
            *value = result;
            return true;
        }
    }
    return false;
}

// Refuses a packed product ini that would unpack past the cap, before the
// unpacker allocates anything: only a plain package announces its unpacked
// size in its header, so nothing else is taken for the ini.
QString checkPackedIni(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return IniDownloadTaskSpecification::tr("Could not open file %1 for reading").arg(path);
    const QByteArray head = file.read(kPackageHeaderBytes);
    int pos = 0;
    quint32 magic = 0;
    quint32 checksum = 0;
    quint32 directive = 0;
    quint32 unpacked = 0;
    const bool parsed = readVarint(head, &pos, &magic) && readVarint(head, &pos, &checksum) &&
                        readVarint(head, &pos, &directive) && pos < head.size() &&
                        readVarint(head, &++pos, &unpacked);
    if (!parsed || magic != kPackageMagic || directive != kPlainDirective ||
        qint64(unpacked) > CheckSigFunc::MAX_SIGNED_FILE_SIZE) {
        qDebug() << "Packed product ini refused:" << parsed << magic << directive << unpacked;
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
    const QString packed = ini + "." + FilePaths::PACKAGE_SUFFIX;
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
