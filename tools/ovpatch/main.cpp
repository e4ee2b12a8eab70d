/*
 * Dispatches ovpatch subcommands. Each subcommand file's static Command adds its spec to the one
 * shared parser and stores its handler under the command's name. main parses argv, attaches a
 * StderrSink for the run and calls the chosen handler. The file also holds the helpers shared for
 * exit codes, status names, heap tuning and outcome reporting.
 */
#include "command.h"

#include <malloc.h>

#include <map>
#include <string>
#include <vector>

namespace ovpatch_cli {
namespace {

// A function-local static is built on first use, so Command objects in other files can register
// during static initialization whatever their order.
std::map<std::string, Handler> &handlers()
{
    static std::map<std::string, Handler> commands;
    return commands;
}

// Same first-use construction as handlers, since every Command adds its spec here before main
// runs.
toolcli::Parser &parser()
{
    static toolcli::Parser tool({"ovpatch",
                                 OV3_TOOLS_VERSION,
                                 "Makes and applies the patch engine's patches, packages and "
                                 "binary diffs.",
                                 {toolcli::flag("--verbose", "show the engine log on stderr")},
                                 "make client-1/libgame.so client-2/libgame.so libgame.so._patch_",
                                 nullptr});
    return tool;
}

} // namespace

Command::Command(const toolcli::CommandSpec &command, Handler handler)
{
    parser().add(command);
    handlers()[command.name] = handler;
}

int usageError(const std::string &message)
{
    return parser().usageError(message);
}

int failure(const std::string &message)
{
    return parser().failure(message);
}

std::string describe(ovpatch::PatchStatus status)
{
    return std::string(ovpatch::PatchStatusName(status)) + " (" + std::to_string(status) + ")";
}

void keepFreedMemoryInHeap()
{
    // 32 << 20 is 32 MiB: freed buffers up to that size stay in the heap, and larger ones get
    // mappings of their own.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
}

int report(const ovpatch::FileOutcome &outcome, const std::string &what, const StderrSink &log)
{
    switch (outcome.step) {
    case ovpatch::FileOutcome::kDone:
        return 0;
    case ovpatch::FileOutcome::kRead:
        return failure("cannot read " + outcome.path);
    case ovpatch::FileOutcome::kProcess:
        break;
    case ovpatch::FileOutcome::kWrite:
        return failure("cannot write " + outcome.path);
    }
    // Only kProcess reaches here, where the engine's last ERROR gives the reason, as in "applying
    // the diff failed: reason".
    return failure(log.explain(what));
}

} // namespace ovpatch_cli

int main(int argc, char **argv)
{
    using namespace ovpatch_cli;
    toolcli::Parser &tool = parser();
    int exitCode = 0;
    if (!tool.parseMain(argc, argv, &exitCode))
        return exitCode;
    // The sink stays attached until main returns, so it covers the whole handler.
    const orvlog::Attached<StderrSink> log(tool.arguments().has("--verbose"));
    // The handler receives this sink.
    return handlers().at(tool.command().name)(tool.arguments(), log);
}
