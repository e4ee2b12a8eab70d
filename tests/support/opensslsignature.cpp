/*
 * Drives the openssl command line to make RSA keys and to sign and verify files with RSA-PSS over
 * SHA-1; each step is a separate openssl run, and only a zero exit code counts as success. Signing
 * and verifying first write the file's SHA-1 digest beside the signature, then give pkeyutl that
 * digest and a bare copy of the key. leadingDer is the length parser that cuts filler off a key
 * area before openssl sees it.
 */
#include "opensslsignature.h"

#include "testfiles.h"
#include "toolrun.h"

#include <QStringList>

using testsupport::readFile;
using testsupport::writeFile;

namespace OpensslSignature {

namespace {

bool openssl(const QStringList &args)
{
    return testsupport::runProgram("openssl", args).exitCode == 0;
}

// openssl signs and verifies a digest it is given; this is that digest.
bool writeSha1(const QString &file, const QString &digestPath)
{
    return openssl({"dgst", "-sha1", "-binary", "-out", digestPath, file});
}

// openssl wants the bare DER structure; key areas carry filler after it. The
// copy goes beside the scratch file, never beside the key.
QString bareKey(const QString &keyPath, const QString &scratchPath)
{
    const QString bare = scratchPath + ".key";
    writeFile(bare, leadingDer(readFile(keyPath)));
    return bare;
}

const QStringList PSS_OPTIONS(int saltLength)
{
    // The digest option tells pkeyutl which hash produced the given digest; verify always passes
    // salt length 8, so a signature made with another salt length is expected to fail it.
    return {"-pkeyopt", "digest:sha1",
            "-pkeyopt", "rsa_padding_mode:pss",
            "-pkeyopt", QString("rsa_pss_saltlen:%1").arg(saltLength)};
}

} // namespace

bool makeKey(const QString &dir, const QString &name, int bits)
{
    const QString pem = dir + "/" + name + ".pem";
    // Generation goes through a PEM file, then exports the traditional PKCS #1 private key and the
    // RSAPublicKey public key as DER; the && chain stops at the first failing step.
    const QString privateKey = dir + "/" + name + ".private.der";
    // Mode 0600, as ov3-publish wants a key it signs with.
    return openssl({"genrsa", "-out", pem, QString::number(bits)}) &&
           openssl({"rsa", "-in", pem, "-outform", "DER", "-traditional", "-out", privateKey}) &&
           testsupport::setMode(privateKey, 0600) &&
           openssl({"rsa", "-in", pem, "-RSAPublicKey_out", "-outform", "DER", "-out",
                    dir + "/" + name + ".public.der"});
}

bool sign(const QString &privateKey, const QString &file, const QString &sigPath, int saltLength)
{
    // The digest and the bare key copy take names derived from sigPath, so both land beside the
    // signature.
    const QString digest = sigPath + ".sha1";
    return writeSha1(file, digest) &&
           openssl(QStringList{"pkeyutl", "-sign", "-keyform", "DER", "-inkey",
                               bareKey(privateKey, sigPath), "-in", digest, "-out", sigPath} +
                   PSS_OPTIONS(saltLength));
}

bool verify(const QString &publicKey, const QString &file, const QString &sigPath)
{
    // ".check.sha1" keeps this digest apart from the one sign() leaves for the same sigPath, and
    // the bare public key copy is named after it.
    const QString digest = sigPath + ".check.sha1";
    return writeSha1(file, digest) &&
           openssl(QStringList{"pkeyutl", "-verify", "-pubin", "-keyform", "DER", "-inkey",
                               bareKey(publicKey, digest), "-in", digest, "-sigfile", sigPath} +
                   PSS_OPTIONS(8));
}

QByteArray leadingDer(const QByteArray &area)
{
    // An area shorter than a tag and a length byte, or not starting with the 0x30 tag, comes back
    // whole.
    if (area.size() < 2 || quint8(area[0]) != 0x30)
        return area;
    const int first = quint8(area[1]);
    // Short form: the byte is the length itself, e.g. 30 25 keeps 2 + 37 = 39 bytes.
    if (first < 0x80)
        return area.left(2 + first);
    // Long form: the low seven bits count the length bytes that follow; more than three, or an
    // area too short to hold them, returns the area whole.
    const int lengthBytes = first & 0x7f;
    if (lengthBytes > 3 || area.size() < 2 + lengthBytes)
        return area;
    int length = 0;
    // Big-endian: 30 82 02 5c gives length 0x025c = 604 and keeps 2 + 2 + 604 = 608 bytes.
    for (int i = 0; i < lengthBytes; ++i)
        length = length << 8 | quint8(area[2 + i]);
    // left() stops at the end of the area, so a length past the data returns all of it.
    return area.left(2 + lengthBytes + length);
}

} // namespace OpensslSignature
