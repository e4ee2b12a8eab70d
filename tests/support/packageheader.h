#pragma once

#include <QByteArray>
#include <QtGlobal>

namespace testsupport {

// The start of a compressed package as the engine writes it (varints of the
// magic, the checksum 0 and directive, the LZMA2 property byte, the varint
// of the unpacked size), followed by filler instead of LZMA2 data: what a
// lying server sends to make an unpacker allocate unpackedSize bytes.
QByteArray packageHeaderClaiming(quint32 directive, quint32 unpackedSize);

} // namespace testsupport
