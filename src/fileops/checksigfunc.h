#pragma once

#include "asyncfunc.h"
#include "manifestlimits.h"

#include <QByteArray>
#include <QString>

// Checks one file: against its expected SHA-512 when one is given, otherwise
// against the RSA signature in the file's ".sig" companion, made with the
// private key that belongs to the compiled-in public key.
class CheckSigFunc : public ASyncFunc
{
    Q_OBJECT
public:
    CheckSigFunc(const QString &filePath, const QString &sha512);

    bool run() override;

    // The largest file that the RSA check reads into memory: the product ini,
    // and its packed form on the way in.
    static const qint64 MAX_SIGNED_FILE_SIZE = ManifestLimits::kMaxSignedFileBytes;

    // Reads the whole file into out; on failure emits a message and returns
    // false.
    bool readFile(const QString &path, QByteArray &out);
    // The same, refusing a file larger than maxSize without reading it.
    bool readFile(const QString &path, QByteArray &out, qint64 maxSize);

    // Lower-case hexadecimal SHA-512 of the file (sha512HexOfFile), read in
    // blocks so that large files are neither held in memory nor limited in
    // size. Returns an empty string when the file cannot be read (emitting
    // the messages readFile() would) or libcrypto fails (logged only).
    QString hashFile(const QString &path);

private:
    bool checkSHA512();
    bool checkRSA();

    QString m_FilePath;
    QString m_Sha512;
};
