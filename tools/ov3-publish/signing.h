#pragma once

#include <QString>

#include <functional>
#include <string>
#include <vector>

// What the commands that sign or check (keygen, sign, verify, release) share:
// the crypto wrapper's set-up and failure reporting; and the one way every
// command of ov3-publish writes its files.

// Runs a signing command's body once the crypto wrapper is initialised. The
// body returns an empty text on success, otherwise what failed; that text, or
// the text of a crypt_exception thrown by the wrapper, becomes the command's
// one failure line "COMMAND: TEXT" with exit status 1. 0 on success.
int runSigningCommand(const char *command, const std::function<QString()> &body);

// Empty when the private key file at path is for its owner alone, else the
// refusal naming the file and its mode: a signing key that group or others
// can read or replace is no longer the publisher's secret. A file that
// cannot be examined is left to the key's import to report.
QString checkPrivateKeyAccess(const QString &path);

// Who may read a file the tools write.
enum class FileAccess
{
    // As the umask says, like any other file.
    SHARED,
    // Mode 0600: a private key is for its owner alone.
    OWNER_ONLY
};

// Writes bytes to path through the patch engine's atomic write, so path holds
// either its previous content or all of bytes, never a part. Empty on
// success, otherwise the failure text: "Cannot open file for writing: PATH"
// when the file cannot be created or replaced at all, else "Cannot write
// file: PATH".
QString writePublishedFile(const std::string &path, const std::vector<unsigned char> &bytes,
                           FileAccess access);

class RsaKey;

// Signs data with key (which holds a private part), checks that the signature
// verifies, and writes it to sigPath as the updater reads a detached
// signature: the raw signature bytes alone. Empty on success, otherwise what
// failed; the wrapper's crypt_exception passes through.
QString writeSignature(const RsaKey &key, const std::vector<unsigned char> &data,
                       const std::string &sigPath);

// Loads the signing key of sign, release and versions encode from path into
// key. Empty when it is a private key for its owner alone; otherwise the
// refusal (a public key, or checkPrivateKeyAccess's). The wrapper's
// crypt_exception passes through.
QString importPrivateKey(RsaKey &key, const QString &path);
