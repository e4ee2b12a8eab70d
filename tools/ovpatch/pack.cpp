// ovpatch pack [--plain] INPUT PACKAGE: writes a compressed package; without
// --plain its executables are stored disassembled.
#include "command.h"

namespace ovpatch_cli {
namespace {

int runPack(const Args &args, const StderrSink &log)
{
    const std::vector<std::string> &files = args.operands();
    if (files.size() != 2)
        return usageError("pack needs INPUT PACKAGE");
    if (!ovpatch::PackFile(files[0], files[1], !args.has("--plain")))
        return failure(log.explain("packing " + files[0] + " failed"));
    return 0;
}

const Command command({"pack",
                       "[--plain] INPUT PACKAGE",
                       "Writes INPUT as a compressed package; executables are stored "
                       "disassembled.",
                       {toolcli::flag("--plain", "store executables as plain bytes too")},
                       "pack client-2/libgame.so libgame.so._lzma2_"},
                      runPack);

} // namespace
} // namespace ovpatch_cli
