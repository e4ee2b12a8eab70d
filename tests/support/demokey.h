#pragma once

#include <QByteArray>
#include <QString>

// The demo key pair under keys/demo-only/, which the test builds compile in.
namespace testsupport {

// The key files (bare PKCS #1 DER in a key area). The private one is a copy
// of mode 0600 in the build tree, as ov3-publish wants a signing key.
QString demoPrivateKey();
QString demoPublicKey();

// True when the build's compiled-in public key is the demo key, so that only
// then a demo signature passes the updater's RSA check.
bool compiledKeyIsDemoKey();

// The signature `ov3-publish sign` makes of bytes with the demo private key;
// empty with the tool's complaint in why when it failed.
QByteArray demoSignature(const QByteArray &bytes, QString *why);

// The demo private key's signature of bytes, made in this process with the
// crypto wrapper (no tool run); empty when the key cannot sign.
QByteArray demoKeySignature(const QByteArray &bytes);

} // namespace testsupport
