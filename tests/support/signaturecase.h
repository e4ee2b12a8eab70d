#pragma once

#include <QByteArray>
#include <QString>

// A file and the signature file beside it, one row of a table that checks
// the signature scheme against good and damaged signatures.
struct SignatureCase
{
    const char *name;
    QByteArray data;
    QByteArray sig;
    // Whether sig is a valid signature of data.
    bool valid;

    // Writes data to path and sig to path + ".sig"; true when both were
    // written.
    bool writeTo(const QString &path) const;
};
