#pragma once

#include <QByteArray>

// The value of the header called name (any case) in a raw request head, or
// empty. The test servers that read heads themselves share it.
QByteArray headerValue(const QByteArray &head, const QByteArray &name);
