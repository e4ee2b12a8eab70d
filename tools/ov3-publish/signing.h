#pragma once

#include <QString>

#include <functional>

// What the signing commands (keygen, sign, verify) share: the crypto wrapper's
// set-up and failure reporting.

// Runs a signing command's body once the crypto wrapper is initialised. The
// body returns an empty text on success, otherwise what failed; that text, or
// the text of a crypt_exception thrown by the wrapper, becomes the command's
// one failure line "COMMAND: TEXT" with exit status 1. 0 on success.
int runSigningCommand(const char *command, const std::function<QString()> &body);
