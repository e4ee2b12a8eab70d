#include "signing.h"

#include "command.h"
#include "crypt_exception.h"
#include "crypto.h"

int runSigningCommand(const char *command, const std::function<QString()> &body)
{
    QString failure;
    try {
        initCrypto();
        failure = body();
    } catch (const crypt_exception &e) {
        failure = QString::fromUtf8(e.what());
    }
    if (failure.isEmpty())
        return 0;
    return publishFailure(QString::fromLatin1(command) + ": " + failure);
}
