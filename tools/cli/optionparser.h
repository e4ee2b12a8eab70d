#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

// The command line of the tools (ovpatch, ov3-publish): subcommands that
// declare their options, one parser that reads them the way command-line
// users expect, and the help and errors built from the declarations. Plain
// C++, so the patch engine's tool does without Qt.
//
// A subcommand's words are read like this:
//   - options and operands mix in any order; "--" ends the options, every
//     word after it is an operand;
//   - an option with a value takes it as "--opt=value" or "--opt value"; a
//     following word that looks like an option ("-x", "--x", but not "-" or
//     "-5") is not taken as its value;
//   - "--help" or "-h" anywhere before "--" asks for the help, whatever else
//     the words hold;
//   - an unknown option, a missing value or a value given to a flag is a
//     usage error: one line on stderr naming it, the command's usage line,
//     exit code 2.
namespace toolcli {

enum class OptionKind
{
    // Present or not: "--force".
    Flag,
    // One value; given again, the last one counts: "--key PRIVATE".
    Value,
    // One value each time, all of them kept in order: "--old DIR"....
    Repeated,
    // Takes its value and then each following word that holds its marker,
    // up to the next option; may be given again: "--channel A:1:a B:2:b".
    List,
};

struct OptionSpec
{
    std::string name;
    // The placeholder of its value in the help ("DIR"); empty for a flag.
    std::string valueName;
    std::string help;
    // What Arguments::value gives when the option is absent, and the default
    // the help shows; empty shows as "none" ("off" for a flag).
    std::string defaultValue;
    OptionKind kind = OptionKind::Flag;
    // Shown as required in the help; the command itself checks it, with its
    // own words.
    bool required = false;
    // For a List: the text that a further word must contain to be taken, so
    // that an operand after the list stays an operand.
    std::string listMarker;
};

OptionSpec flag(const std::string &name, const std::string &help);
OptionSpec value(const std::string &name, const std::string &valueName,
                 const std::string &defaultValue, const std::string &help);
OptionSpec required(const std::string &name, const std::string &valueName, const std::string &help);
OptionSpec repeated(const std::string &name, const std::string &valueName, const std::string &help);
OptionSpec list(const std::string &name, const std::string &valueName, const std::string &marker,
                const std::string &help);

// What a subcommand declares about itself.
struct CommandSpec
{
    // "make"; a command of a group is named with both words: "versions encode".
    std::string name;
    // The usage line after the tool's and the command's name:
    // "[--no-elements] OLD NEW PATCH".
    std::string synopsis;
    // One or two sentences on what the command does.
    std::string summary;
    std::vector<OptionSpec> options;
    // A whole example line after the tool's name.
    std::string example;
};

// The options and operands of one run of a command.
class Arguments
{
public:
    // True when the option was given at least once.
    bool has(const std::string &name) const;
    // The last value given, else the declared default.
    std::string value(const std::string &name) const;
    // Every value given, in order (each word of a List option).
    std::vector<std::string> values(const std::string &name) const;
    const std::vector<std::string> &operands() const { return m_Operands; }

private:
    // A command that reads an option it never declared is a programming
    // error; it stops the tool in every build rather than read an empty value.
    void requireDeclared(const std::string &name) const;

    friend class Parser;
    std::map<std::string, std::string> m_Defaults;
    std::vector<std::pair<std::string, std::string>> m_Given;
    std::vector<std::string> m_Operands;
};

// A tool: its name, version, options of its own and its commands. Texts shown
// to the user pass through translate.
struct ToolSpec
{
    std::string name;
    std::string version;
    std::string summary;
    // Options taken before the command and by every command ("--verbose").
    std::vector<OptionSpec> common;
    std::string example;
    std::string (*translate)(const std::string &text) = nullptr;
};

// Reads a tool's command line and runs the command it names. Prints help,
// version and usage errors itself.
class Parser
{
public:
    explicit Parser(ToolSpec tool) : m_Tool(std::move(tool)) {}

    // The help lists the commands by name.
    void add(const CommandSpec &command) { m_Commands[command.name] = command; }

    enum class Outcome
    {
        // command() and arguments() describe the run.
        Run,
        // Help or version printed: exit 0.
        Done,
        // A usage error printed: exit 2.
        UsageError,
    };
    // Reads the words after the tool's name.
    Outcome parse(const std::vector<std::string> &words);
    // parse() for main(): true when the command is to run; otherwise the
    // tool's exit code (0 after help or version, 2 after a usage error) is
    // in *exitCode.
    bool parseMain(int argc, char **argv, int *exitCode);

    const CommandSpec &command() const { return *m_Current; }
    // The common options given before the command count as given to it.
    const Arguments &arguments() const { return m_Arguments; }

    // Prints "TOOL: message" and the usage line of the command being run (or
    // of the tool) on stderr; returns 2.
    int usageError(const std::string &message) const;
    // Prints "TOOL: message" on stderr; returns 1.
    int failure(const std::string &message) const;

    std::string toolHelp() const;
    std::string commandHelp(const CommandSpec &command) const;

private:
    std::string tr(const std::string &text) const;
    // The commands whose name starts with "group ".
    std::vector<const CommandSpec *> group(const std::string &group) const;
    std::string groupHelp(const std::string &group) const;
    // Each of these ends with a newline.
    std::string usageLine(const CommandSpec &command) const;
    std::string commandLines(const std::vector<const CommandSpec *> &commands) const;
    std::string toolUsage() const;
    std::string groupUsage(const std::string &group) const;
    std::string exampleLines(const std::string &example) const;
    // One line per option, then --version when withVersion, then the help.
    std::string optionLines(const std::vector<OptionSpec> &options, bool withVersion) const;
    const OptionSpec *find(const CommandSpec &command, const std::string &name) const;
    // Prints the usage error; returns UsageError.
    Outcome refuse(const std::string &message);
    // Reads the command's words from words[first] on.
    Outcome parseCommand(const CommandSpec &command, const std::vector<std::string> &words,
                         size_t first);

    ToolSpec m_Tool;
    std::map<std::string, CommandSpec> m_Commands;
    const CommandSpec *m_Current = nullptr;
    // The group named on the command line, while its command is not known.
    std::string m_Group;
    Arguments m_Arguments;
};

} // namespace toolcli
