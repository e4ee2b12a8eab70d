/*
 * Writes data, then sig beside it; a failed first write skips the second.
 */
#include "signaturecase.h"

#include "testfiles.h"

bool SignatureCase::writeTo(const QString &path) const
{
    return testsupport::writeFile(path, data) && testsupport::writeFile(path + ".sig", sig);
}
