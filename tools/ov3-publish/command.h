#pragma once

#include "optionparser.h"

#include <QString>
#include <QStringList>

// Each subcommand of ov3-publish lives in its own file and registers itself
// with a static PublishCommand object that declares its options. The words
// are read by toolcli::Parser: options in any order, "--opt=value" or
// "--opt value", "--" before operands that start with "-", "--help" on every
// command; a command of a group is named with both words ("versions encode").
//
// Exit codes: 0 success, 1 failure (one line on stderr names what failed),
// 2 usage error.

// The options and operands of one run, as Qt strings (decoded like
// QCoreApplication::arguments()). Option names are those the command declared.
class PublishArgs
{
public:
    explicit PublishArgs(const toolcli::Arguments &args) : m_Args(args) {}

    bool has(const char *option) const { return m_Args.has(option); }
    // The last value given, else the declared default.
    QString value(const char *option) const;
    // Every value given, in order.
    QStringList values(const char *option) const;
    QStringList operands() const;

private:
    const toolcli::Arguments &m_Args;
};

using PublishHandler = int (*)(const PublishArgs &args);

struct PublishCommand
{
    PublishCommand(const toolcli::CommandSpec &command, PublishHandler handler);
};

// Prints "ov3-publish: message" and the running command's usage line;
// returns 2.
int publishUsageError(const QString &message);
// Prints "ov3-publish: message"; returns 1.
int publishFailure(const QString &message);
