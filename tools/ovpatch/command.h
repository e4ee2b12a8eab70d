#pragma once

#include <string>

#include "optionparser.h"
#include "ovpatch.h"
#include "stderrsink.h"

// Each subcommand of ovpatch lives in its own file and registers itself with a
// static Command object that declares its options, so subcommands can be
// added without touching main. The words are read by toolcli::Parser: options
// in any order, "--opt=value" or "--opt value", "--" before operands that
// start with "-", "--help" on every command.
//
// Exit codes: 0 success, 1 failure (one line on stderr names what failed),
// 2 usage error.
namespace ovpatch_cli {

using Args = toolcli::Arguments;
// Runs one subcommand; log is the run's engine log sink, attached for the
// whole run, whose last ERROR explains an engine failure.
using Handler = int (*)(const Args &args, const StderrSink &log);

struct Command
{
    Command(const toolcli::CommandSpec &command, Handler handler);
};

// Prints "ovpatch: message" and the running command's usage line; returns
// the usage exit code 2.
int usageError(const std::string &message);
// Prints "ovpatch: message"; returns the failure exit code 1.
int failure(const std::string &message);

// The flag of diff and apply-diff for a diff with its header and checksum.
constexpr char kHeaderFlag[] = "--header";
inline toolcli::OptionSpec headerFlag()
{
    return toolcli::flag(kHeaderFlag, "the diff starts with its magic and the new file's checksum");
}

// "PS_CHECKSUM_MISMATCH (8)": the status's name and number.
std::string describe(ovpatch::PatchStatus status);

// Keeps freed buffers of up to 32 MiB, and 64 MiB of free heap top, in the
// heap for the next buffer instead of giving them back: the engine frees
// and allocates buffers of a few MiB one after another, and by default each
// gets a mapping of its own whose pages fault in afresh. Buffers above the
// limit (a large pair's) keep their own mappings, so their memory still
// goes back at once.
void keepFreedMemoryInHeap();

// 0 for a finished file-level call; otherwise prints the failure line (the
// unreadable or unwritable path, or what the engine refused and why) and
// returns 1.
int report(const ovpatch::FileOutcome &outcome, const std::string &what, const StderrSink &log);

} // namespace ovpatch_cli
