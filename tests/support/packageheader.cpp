#include "packageheader.h"

namespace testsupport {

namespace {

// Little-endian groups of 7 bits, bit 7 set while another byte follows.
void appendVarint(QByteArray *out, quint32 v)
{
    for (; v >= 0x80; v >>= 7)
        *out += char(v | 0x80);
    *out += char(v);
}

} // namespace

QByteArray packageHeaderClaiming(quint32 directive, quint32 unpackedSize)
{
    QByteArray out;
    appendVarint(&out, 132781929);
    appendVarint(&out, 0);
    appendVarint(&out, directive);
    out += char(0x10);
    appendVarint(&out, unpackedSize);
    return out + QByteArray(4096, 'z');
}

} // namespace testsupport
