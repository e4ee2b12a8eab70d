// ovpatch pack [--plain] INPUT PACKAGE: writes a compressed package; without
// --plain its executables are stored disassembled.
#include "command.h"

namespace ovpatch_cli {
namespace {

int runPack(const Args &args, const StderrSink &log)
{
    bool plain = false;
    const Args files = takeFlags(args, {{"--plain", &plain}});
    if (files.size() != 2)
        return usageError("pack needs INPUT PACKAGE");
    if (!ovpatch::PackFile(files[0], files[1], !plain))
        return failure(log.explain("packing " + files[0] + " failed"));
    return 0;
}

const Command command("pack", "pack [--plain] INPUT PACKAGE", runPack);

} // namespace
} // namespace ovpatch_cli
