/*
 * A small command-line parser for tools with subcommands. OptionSpec values are built by free
 * functions; Parser::parse reads tool flags, then a command or a group of commands named "group
 * sub", and collects options and operands into Arguments. The help and usage builders render text
 * wrapped at 79 columns. Parsing sets m_Current and m_Group, and usageError reads them to choose
 * which usage to print, so they must be set before refuse is called. Arguments keeps given options
 * in order as name/value pairs plus a default for each declared name. parseMain maps outcomes to
 * the exit codes 0 and 2.
 */
#include "optionparser.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace toolcli {
namespace {

const char kHelpLong[] = "--help";
const char kHelpShort[] = "-h";
const char kVersion[] = "--version";
const char kEndOfOptions[] = "--";
// Help lines are wrapped to this width; text in a column starts at most
// kMaxIndent characters in.
const size_t kWidth = 79;
const size_t kMaxIndent = 28;

// "-x" and "--x" are options; "-" (standard input by convention) and "-5" (a
// negative number) are not.
bool looksLikeOption(const std::string &word)
{
    // "--" also counts as an option here, since its second character is not a digit; callers check
    // for it before looking it up.
    return word.size() > 1 && word[0] == '-' && !std::isdigit(static_cast<unsigned char>(word[1]));
}

// Splits on single spaces only. A run of spaces yields no empty word: "a  b" gives "a", then a
// skipped position at index 2, then "b".
std::vector<std::string> words(const std::string &text)
{
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        // When find returns npos, min clamps it to the end so that the last word is taken.
        const size_t space = std::min(text.find(' ', at), text.size());
        if (space > at)
            out.push_back(text.substr(at, space - at));
        at = space + 1;
    }
    return out;
}

// The words of a usage or command line grouped into the pieces that a line
// break must not split: an option with the words it takes, and a bracketed
// group.
std::vector<std::string> pieces(const std::string &text)
{
    std::vector<std::string> out;
    int depth = 0;
    bool takes = false;
    for (const std::string &word : words(text)) {
        const bool option = word.rfind("--", 0) == 0 || word.rfind("[--", 0) == 0;
        // In "[--key FILE] OLD", "[--key" opens a piece at depth 1 and "FILE]" joins it. Depth
        // then returns to 0 and ends with ']', so "OLD" starts a new piece. After "--license", "N"
        // joins it, but a following '[' word or option starts its own piece.
        if (!out.empty() && (depth > 0 || (takes && !option && word[0] != '['))) {
            out.back() += " " + word;
        } else {
            out.push_back(word);
            takes = option;
        }
        // Depth is the net bracket count across words, so nested groups stay together until every
        // '[' is closed.
        depth += int(std::count(word.begin(), word.end(), '[')) -
                 int(std::count(word.begin(), word.end(), ']'));
        if (depth == 0 && word.back() == ']')
            takes = false;
    }
    return out;
}

// The pieces joined into lines of at most kWidth characters where they
// allow, the first taken to start at column start and every further one
// indented by indent; a line that continues ends with lineEnd. Ends with a
// newline.
std::string wrap(const std::vector<std::string> &parts, size_t start, size_t indent,
                 const std::string &lineEnd = std::string())
{
    std::string out;
    size_t column = start;
    bool lineEmpty = true;
    for (const std::string &part : parts) {
        // Breaks only when the line already holds a part. Example: at column 70, a 9-character
        // part needs 70+1+9 = 80 > 79, so it starts a new line. A single part wider than the line
        // is never split.
        if (!lineEmpty && column + 1 + part.size() + lineEnd.size() > kWidth) {
            out += lineEnd + "\n" + std::string(indent, ' ');
            column = indent;
        } else if (!lineEmpty) {
            out += ' ';
            ++column;
        }
        out += part;
        column += part.size();
        lineEmpty = false;
    }
    return out + "\n";
}

// Prose wrapped at blanks.
std::string wrap(const std::string &text, size_t indent)
{
    // Prose starts at the indent, and every further line uses that same indent.
    return wrap(words(text), indent, indent);
}

bool isHelp(const std::string &word)
{
    return word == kHelpLong || word == kHelpShort;
}

// text with "%1" replaced by a and "%2" by b, in one pass, so that words the
// user typed are never taken for placeholders.
std::string arg(const std::string &text, const std::string &a, const std::string &b = std::string())
{
    std::string out;
    for (size_t at = 0; at < text.size(); ++at) {
        // Substituted text is never rescanned: arg("%1: unknown command '%2'", "x", "%1") gives
        // "x: unknown command '%1'". A '%' not followed by 1 or 2 is copied as is.
        if (text[at] == '%' && at + 1 < text.size() && (text[at + 1] == '1' || text[at + 1] == '2'))
            out += text[++at] == '1' ? a : b;
        else
            out += text[at];
    }
    return out;
}

OptionSpec make(const std::string &name, const std::string &valueName,
                const std::string &defaultValue, const std::string &help, OptionKind kind,
                bool isRequired)
{
    OptionSpec o;
    o.name = name;
    o.valueName = valueName;
    o.help = help;
    o.defaultValue = defaultValue;
    o.kind = kind;
    o.required = isRequired;
    return o;
}

} // namespace

OptionSpec flag(const std::string &name, const std::string &help)
{
    return make(name, std::string(), std::string(), help, OptionKind::Flag, false);
}

OptionSpec value(const std::string &name, const std::string &valueName,
                 const std::string &defaultValue, const std::string &help)
{
    return make(name, valueName, defaultValue, help, OptionKind::Value, false);
}

// required options have no default. In this file, the required flag changes only the help text,
// which shows "(required)".
OptionSpec required(const std::string &name, const std::string &valueName, const std::string &help)
{
    return make(name, valueName, std::string(), help, OptionKind::Value, true);
}

OptionSpec repeated(const std::string &name, const std::string &valueName, const std::string &help)
{
    return make(name, valueName, std::string(), help, OptionKind::Repeated, false);
}

OptionSpec list(const std::string &name, const std::string &valueName, const std::string &marker,
                const std::string &help)
{
    OptionSpec o = make(name, valueName, std::string(), help, OptionKind::List, false);
    o.listMarker = marker;
    return o;
}

void Arguments::requireDeclared(const std::string &name) const
{
    // A name counts as declared when it is in m_Defaults, which parseCommand fills for the
    // command's options and the common ones. Reading any other name aborts the process.
    if (m_Defaults.count(name) == 0) {
        std::fprintf(stderr, "internal error: option %s read but never declared\n", name.c_str());
        std::abort();
    }
}

bool Arguments::has(const std::string &name) const
{
    requireDeclared(name);
    return std::any_of(m_Given.begin(), m_Given.end(),
                       [&](const auto &given) { return given.first == name; });
}

std::string Arguments::value(const std::string &name) const
{
    requireDeclared(name);
    // Searching from the back makes the last occurrence win, so "--method 1 --method 2" reads "2".
    // With none given, the declared default is returned, which may be empty.
    for (auto it = m_Given.rbegin(); it != m_Given.rend(); ++it) {
        if (it->first == name)
            return it->second;
    }
    return m_Defaults.at(name);
}

std::vector<std::string> Arguments::values(const std::string &name) const
{
    requireDeclared(name);
    std::vector<std::string> out;
    // All occurrences are returned in the order given. The default is never included, so an option
    // that was not given yields an empty vector.
    for (const auto &[option, text] : m_Given) {
        if (option == name)
            out.push_back(text);
    }
    return out;
}

std::string Parser::tr(const std::string &text) const
{
    // Without a translate function the text is returned unchanged.
    return m_Tool.translate ? m_Tool.translate(text) : text;
}

int Parser::usageError(const std::string &message) const
{
    std::fprintf(stderr, "%s: %s\n", m_Tool.name.c_str(), message.c_str());
    // The narrowest usage is printed: the command's line once a command was chosen, the group's
    // commands once only a group was, and otherwise every command.
    if (m_Current)
        std::fputs(usageLine(*m_Current).c_str(), stderr);
    else if (!m_Group.empty())
        std::fputs(groupUsage(m_Group).c_str(), stderr);
    else
        std::fputs(toolUsage().c_str(), stderr);
    // 2 is the usage-error code, the same one parseMain returns for UsageError.
    return 2;
}

int Parser::failure(const std::string &message) const
{
    std::fprintf(stderr, "%s: %s\n", m_Tool.name.c_str(), message.c_str());
    return 1;
}

std::string Parser::usageLine(const CommandSpec &command) const
{
    // Continuation lines align under the synopsis, but never start more than kMaxIndent (28)
    // characters in.
    const std::string head = arg(tr("usage: %1 %2"), m_Tool.name, command.name) + " ";
    return head +
           wrap(pieces(command.synopsis), head.size(), std::min<size_t>(head.size(), kMaxIndent));
}

std::string Parser::commandLines(const std::vector<const CommandSpec *> &commands) const
{
    std::string out;
    for (const CommandSpec *command : commands) {
        const std::string head = "  " + m_Tool.name + " " + command->name + " ";
        out += head + wrap(pieces(command->synopsis), head.size(),
                           std::min<size_t>(head.size(), kMaxIndent));
    }
    return out;
}

std::string Parser::exampleLines(const std::string &example) const
{
    // Continued the way a shell reads it, so it can be pasted.
    return "  " + wrap(pieces(m_Tool.name + " " + example), 2, 4, " \\");
}

std::string Parser::toolUsage() const
{
    std::vector<const CommandSpec *> all;
    for (const auto &[name, command] : m_Commands)
        all.push_back(&command);
    return arg(tr("usage: %1 [OPTIONS] COMMAND [ARGS...]"), m_Tool.name) + "\n" + commandLines(all);
}

std::string Parser::groupUsage(const std::string &name) const
{
    return arg(tr("usage: %1 %2 COMMAND [ARGS...]"), m_Tool.name, name) + "\n" +
           commandLines(group(name));
}

std::string Parser::optionLines(const std::vector<OptionSpec> &options, bool withVersion) const
{
    std::vector<std::pair<std::string, std::string>> rows;
    for (const OptionSpec &o : options) {
        std::string left = o.name;
        if (!o.valueName.empty())
            left += " " + o.valueName + (o.kind == OptionKind::List ? "..." : "");
        std::string right = tr(o.help) + " ";
        // Labels take precedence in this order: required, then flag (off), then no default (none),
        // then the default itself.
        if (o.required)
            right += tr("(required)");
        else if (o.kind == OptionKind::Flag)
            right += tr("(default: off)");
        else if (o.defaultValue.empty())
            right += tr("(default: none)");
        else
            right += arg(tr("(default: %1)"), o.defaultValue);
        rows.emplace_back(left, right);
    }
    if (withVersion)
        rows.emplace_back(kVersion, tr("print the tool's name and version and exit"));
    // The help row is always last, after --version when --version is shown.
    rows.emplace_back(std::string(kHelpShort) + ", " + kHelpLong, tr("print this help and exit"));
    size_t width = 0;
    for (const auto &row : rows)
        width = std::max(width, row.first.size());
    // A long name gets its text on the lines below it.
    const size_t column = std::min<size_t>(width + 4, kMaxIndent);
    std::string out;
    for (const auto &[left, right] : rows) {
        out += "  " + left;
        if (left.size() + 4 > column)
            out += "\n" + std::string(column, ' ');
        else
            out += std::string(column - 2 - left.size(), ' ');
        out += wrap(right, column);
    }
    return out;
}

std::string Parser::commandHelp(const CommandSpec &command) const
{
    std::vector<OptionSpec> options = command.options;
    // The common options are listed after the command's own.
    options.insert(options.end(), m_Tool.common.begin(), m_Tool.common.end());
    return usageLine(command) + wrap(tr(command.summary), 0) + "\n" + tr("options:") + "\n" +
           optionLines(options, false) + "\n" + tr("example:") + "\n" +
           exampleLines(command.example);
}

std::string Parser::toolHelp() const
{
    return toolUsage() + "\n" + wrap(tr(m_Tool.summary), 0) + "\n" + tr("options:") + "\n" +
           optionLines(m_Tool.common, true) + "\n" + tr("example:") + "\n" +
           exampleLines(m_Tool.example) + "\n" +
           wrap(arg(tr("'%1 COMMAND --help' shows a command's options and an example."),
                    m_Tool.name),
                0);
}

std::vector<const CommandSpec *> Parser::group(const std::string &group) const
{
    std::vector<const CommandSpec *> members;
    for (const auto &[name, command] : m_Commands) {
        // Membership requires the group name followed by a space: "versions encode" belongs to
        // "versions", while "versionsx" does not.
        if (name.size() > group.size() && name.compare(0, group.size() + 1, group + " ") == 0)
            members.push_back(&command);
    }
    return members;
}

std::string Parser::groupHelp(const std::string &name) const
{
    std::string out = groupUsage(name) + "\n" + tr("examples:") + "\n";
    for (const CommandSpec *command : group(name))
        out += exampleLines(command->example);
    return out + "\n" +
           wrap(arg(tr("'%1 COMMAND --help' shows a command's options and an example."),
                    m_Tool.name + " " + name),
                0);
}

const OptionSpec *Parser::find(const CommandSpec &command, const std::string &name) const
{
    // The command's options are searched first, so one of them shadows a common option of the same
    // name.
    for (const std::vector<OptionSpec> *options : {&command.options, &m_Tool.common}) {
        for (const OptionSpec &o : *options) {
            if (o.name == name)
                return &o;
        }
    }
    return nullptr;
}

Parser::Outcome Parser::parse(const std::vector<std::string> &words)
{
    // State is reset, so a stale m_Current or m_Group from an earlier parse cannot change which
    // usage an error prints.
    m_Current = nullptr;
    m_Group.clear();
    m_Arguments = Arguments();
    // The tool's own options come before the command; of the common ones only
    // flags are taken there.
    size_t i = 0;
    // The loop stops at the first word that does not look like an option, which is taken as the
    // command name.
    for (; i < words.size() && looksLikeOption(words[i]); ++i) {
        const std::string &word = words[i];
        if (isHelp(word)) {
            std::fputs(toolHelp().c_str(), stdout);
            return Outcome::Done;
        }
        if (word == kVersion) {
            std::printf("%s %s\n", m_Tool.name.c_str(), m_Tool.version.c_str());
            return Outcome::Done;
        }
        if (word == kEndOfOptions) {
            ++i;
            break;
        }
        const auto common = std::find_if(m_Tool.common.begin(), m_Tool.common.end(),
                                         [&](const OptionSpec &o) { return o.name == word; });
        // A common option that takes a value is refused before the command, so it has to follow
        // the command name.
        if (common == m_Tool.common.end() || common->kind != OptionKind::Flag)
            return refuse(arg(tr("unknown option '%1'"), word));
        // A tool-level flag is recorded in m_Given; its default is only registered later, in
        // parseCommand.
        m_Arguments.m_Given.emplace_back(word, std::string());
    }
    if (i == words.size())
        return refuse(tr("no command given"));

    const std::string &name = words[i];
    // An exact command name is tried before a group, so a command and a group may share a first
    // word.
    if (m_Commands.count(name))
        return parseCommand(m_Commands.at(name), words, i + 1);
    const std::vector<const CommandSpec *> members = group(name);
    if (members.empty())
        return refuse(arg(tr("unknown command '%1'"), name));
    // m_Group is set before any later refuse, so those errors print the group's usage.
    m_Group = name;
    if (i + 1 < words.size() && isHelp(words[i + 1])) {
        std::fputs(groupHelp(name).c_str(), stdout);
        return Outcome::Done;
    }
    // A two-word command is found by joining the group and the next word with a space.
    if (i + 1 < words.size() && m_Commands.count(name + " " + words[i + 1]))
        return parseCommand(m_Commands.at(name + " " + words[i + 1]), words, i + 2);
    if (i + 1 == words.size()) {
        std::string choices;
        // For two members "a" and "b" this gives "'a' or 'b'", and for three "'a', 'b' or 'c'", in
        // m_Commands order.
        for (size_t m = 0; m < members.size(); ++m) {
            if (m > 0)
                choices += m + 1 == members.size() ? tr(" or ") : ", ";
            choices += "'" + members[m]->name.substr(name.size() + 1) + "'";
        }
        return refuse(arg(tr("%1: expected %2"), name, choices));
    }
    return refuse(arg(tr("%1: unknown command '%2'"), name, words[i + 1]));
}

Parser::Outcome Parser::refuse(const std::string &message)
{
    usageError(message);
    return Outcome::UsageError;
}

bool Parser::parseMain(int argc, char **argv, int *exitCode)
{
    // argv[0], the program name, is skipped.
    switch (parse(std::vector<std::string>(argv + 1, argv + argc))) {
    case Outcome::Run:
        return true;
    case Outcome::Done:
        *exitCode = 0;
        return false;
    case Outcome::UsageError:
        *exitCode = 2;
        return false;
    }
    *exitCode = 2;
    return false;
}

Parser::Outcome Parser::parseCommand(const CommandSpec &command,
                                     const std::vector<std::string> &words, size_t first)
{
    m_Current = &command;
    // Common defaults are written second, so they replace the default of a command option with the
    // same name.
    for (const OptionSpec &o : command.options)
        m_Arguments.m_Defaults[o.name] = o.defaultValue;
    for (const OptionSpec &o : m_Tool.common)
        m_Arguments.m_Defaults[o.name] = o.defaultValue;
    // Help is looked for only before "--": after it, "-h" is an operand. A help word before "--"
    // wins even over options that would be refused later.
    const auto end = std::find(words.begin() + first, words.end(), kEndOfOptions);
    if (std::any_of(words.begin() + first, end, isHelp)) {
        std::fputs(commandHelp(command).c_str(), stdout);
        return Outcome::Done;
    }

    // Complaints start with the command's name, as the commands' own do.
    const std::string prefix = command.name + ": ";
    // Options and operands may be interleaved in any order.
    for (size_t i = first; i < words.size(); ++i) {
        const std::string &word = words[i];
        if (word == kEndOfOptions) {
            m_Arguments.m_Operands.insert(m_Arguments.m_Operands.end(), words.begin() + i + 1,
                                          words.end());
            break;
        }
        if (!looksLikeOption(word)) {
            m_Arguments.m_Operands.push_back(word);
            continue;
        }
        // '=' splits only long options: "--method=2" gives name "--method" and value "2", while a
        // short "-m=2" is looked up whole.
        const size_t equals = word.rfind("--", 0) == 0 ? word.find('=') : std::string::npos;
        const std::string name = word.substr(0, equals);
        const OptionSpec *option = find(command, name);
        if (!option)
            return refuse(prefix + arg(tr("unknown option '%1'"), name));
        auto &given = m_Arguments.m_Given;
        if (option->kind == OptionKind::Flag) {
            if (equals != std::string::npos)
                return refuse(prefix + arg(tr("%1 takes no value"), name));
            given.emplace_back(name, std::string());
            continue;
        }
        if (equals != std::string::npos) {
            given.emplace_back(name, word.substr(equals + 1));
        } else if (i + 1 == words.size() || looksLikeOption(words[i + 1])) {
            return refuse(prefix + arg(tr("%1 needs a value"), name));
        } else {
            given.emplace_back(name, words[++i]);
        }
        // A List option keeps taking following words as long as each contains listMarker. For
        // example, with ':' as the marker, "--channel a:1:x b:2:y OLD" takes both specs and leaves
        // OLD as an operand.
        while (option->kind == OptionKind::List && i + 1 < words.size() &&
               !looksLikeOption(words[i + 1]) &&
               words[i + 1].find(option->listMarker) != std::string::npos)
            given.emplace_back(name, words[++i]);
    }
    // Operand counts are not checked here; the command's own code receives m_Operands as
    // collected.
    return Outcome::Run;
}

} // namespace toolcli
