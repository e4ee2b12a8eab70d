#pragma once

#include <memory>
#include <string>
#include <vector>

// A thin wrapper over LibTomCrypt (with libtommath as its math library) for
// the one signature scheme of the updater: RSA with PKCS #1 v2.1 PSS padding
// over the SHA-1 digest of the data, salt length 8, exponent 65537. The
// modulus may have any length LibTomCrypt takes; a signature is as long as
// the modulus, so the updater takes the length of a signature from its
// compiled-in key. Every LibTomCrypt error status becomes a crypt_exception
// whose text is the operation's name, ": " and LibTomCrypt's text for the
// status.
//
// Key files and the compiled-in public key are a key area of KEY_AREA_SIZE
// bytes that begins with the DER encoding of a PKCS #1 RSAPublicKey or
// RSAPrivateKey; the bytes after the DER structure are filler that the import
// ignores. A plain DER file (no filler) imports as well. A private key too
// long for the area (4096 bits) is written as its plain DER structure.

struct Rsa_key;
typedef struct Rsa_key rsa_key;

const unsigned long KEY_AREA_SIZE = 2048;
// The most a key file may hold: a 4096-bit private key's DER structure.
const unsigned long MAX_KEY_FILE_SIZE = 4096;
// Length of a signature made with a 1024-bit key.
const unsigned long SIGNATURE_SIZE = 128;
// The modulus lengths makeKey takes, and the one the publisher makes unless
// told otherwise.
const int MIN_KEY_BITS = 2048;
const int MAX_KEY_BITS = 4096;
const int DEFAULT_KEY_BITS = 3072;

// Registers the "sprng" PRNG, the math descriptor and SHA-1. Called once on
// the GUI thread before any check runs; the tables are only read afterwards.
// Throws crypt_exception("Error registering sha1") when a registration fails.
void initCrypto();

// Imports a DER-encoded key; throws on a malformed key.
void importPublicKey(rsa_key *key, const unsigned char *buffer, unsigned long length);

// True when sig is a valid signature of data under key. A well-formed
// signature that does not match gives false; a malformed one (for example of
// the wrong length) throws.
bool verifySignature(rsa_key *key, const unsigned char *data, unsigned long dataLength,
                     const unsigned char *sig, unsigned long sigLength);

// Releases what an import or makeKey allocated in key.
void freeKey(rsa_key *key);

// Owns one key: what an import or makeKey allocated is released when the
// holder goes, also when an operation threw halfway. The loading members
// throw like the free functions they call; a key held before is released
// first.
class RsaKey
{
public:
    RsaKey();
    ~RsaKey();
    RsaKey(const RsaKey &) = delete;
    RsaKey &operator=(const RsaKey &) = delete;

    // See importPublicKey.
    void import(const unsigned char *buffer, unsigned long length);
    // See importKeyFromFile.
    void importFromFile(const std::string &path);
    // See makeKey.
    void make(int bits = DEFAULT_KEY_BITS);

    // The key for the functions of this wrapper; null while nothing is
    // loaded.
    rsa_key *get() const;
    // True when the key holds a private part (it can sign).
    bool isPrivate() const;

private:
    void release();

    std::unique_ptr<rsa_key> m_Key;
    bool m_Loaded = false;
};

// The compiled-in public key area (KEY_AREA_SIZE bytes).
const unsigned char *compiledPublicKey();

// The length of every signature the compiled-in key verifies: its modulus
// length in bytes. SIGNATURE_SIZE when the key cannot be imported (nothing
// verifies then anyway). Needs initCrypto().
unsigned long compiledKeySignatureSize();

// Signing side, used by the publisher's tools only.

// A new key with a modulus of bits bits (a multiple of 8 from MIN_KEY_BITS
// to MAX_KEY_BITS) and exponent 65537.
void makeKey(rsa_key *key, int bits = DEFAULT_KEY_BITS);
// Signs data; out must hold *outLength bytes, which is set to the length of
// the signature.
void signData(rsa_key *key, const unsigned char *data, unsigned long dataLength, unsigned char *out,
              unsigned long *outLength);
// The public (PK_PUBLIC) or private (PK_PRIVATE) key as a whole key area of
// KEY_AREA_SIZE bytes, or as the bare DER structure when that is longer.
std::vector<unsigned char> exportKey(rsa_key *key, int type);
// Writes exportKey's area to path.
void exportKeyToFile(rsa_key *key, int type, const std::string &path);
// Reads up to MAX_KEY_FILE_SIZE bytes of a key file and imports them.
void importKeyFromFile(rsa_key *key, const std::string &path);
void readFileToBuffer(const std::string &path, std::vector<unsigned char> &buffer);
void writeBufferToFile(const std::string &path, const unsigned char *data, unsigned long length);
