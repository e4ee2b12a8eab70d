/*
 * Dispatches ov3-publish subcommands: each command's file defines a static PublishCommand, whose
 * constructor adds its spec to the shared parser and its handler to a map keyed by command name.
 * main parses the command line, then calls the handler registered under the parsed command's name,
 * wrapping the arguments in PublishArgs, which decodes each word from the local 8-bit encoding.
 */
#include "command.h"

#include <QCoreApplication>

#include <map>
#include <string>
#include <vector>

namespace {

QString decoded(const std::string &word)
{
    return QString::fromLocal8Bit(word.data(), int(word.size()));
}

std::string translated(const std::string &text)
{
    return QCoreApplication::translate("ov3-publish", text.c_str()).toStdString();
}

// A function-local static, so the map exists whenever another file's static PublishCommand
// registers into it.
std::map<std::string, PublishHandler> &handlers()
{
    static std::map<std::string, PublishHandler> commands;
    return commands;
}

toolcli::Parser &parser()
{
    static toolcli::Parser tool(
        {"ov3-publish",
         OV3_TOOLS_VERSION,
         "The publisher's tools: signing keys and signatures, the version server's answer, "
         "release trees and a local server to try them.",
         {},
         "release --new client-2/ --old client-1/ --version 2 --version-string 2.0 "
         "--channel stable --key private.der --out tree/",
         translated});
    return tool;
}

} // namespace

QString PublishArgs::value(const char *option) const
{
    return decoded(m_Args.value(option));
}

QStringList PublishArgs::values(const char *option) const
{
    QStringList out;
    for (const std::string &word : m_Args.values(option))
        out.append(decoded(word));
    return out;
}

QStringList PublishArgs::operands() const
{
    QStringList out;
    for (const std::string &word : m_Args.operands())
        out.append(decoded(word));
    return out;
}

PublishCommand::PublishCommand(const toolcli::CommandSpec &command, PublishHandler handler)
{
    parser().add(command);
    handlers()[command.name] = handler;
}

int publishUsageError(const QString &message)
{
    // Encoded back to local 8-bit, the encoding decoded() reads arguments in.
    return parser().usageError(message.toLocal8Bit().toStdString());
}

int publishFailure(const QString &message)
{
    return parser().failure(message.toLocal8Bit().toStdString());
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    toolcli::Parser &tool = parser();
    int exitCode = 0;
    // A false return ends the run at parsing, with the exit code the parser set.
    if (!tool.parseMain(argc, argv, &exitCode))
        return exitCode;
    // Every command the parser accepts was added together with its handler, so at() finds the
    // name.
    return handlers().at(tool.command().name)(PublishArgs(tool.arguments()));
}
