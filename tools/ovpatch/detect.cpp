// ovpatch detect FILE: names the kind of executable FILE holds and the number
// of bytes that belong to it, as "KIND LENGTH" ("UNKNOWN 0" when no
// disassembler accepts it).
#include <cinttypes>
#include <cstdio>

#include "command.h"

namespace ovpatch_cli {
namespace {

int detect(const Args &args, const StderrSink &)
{
    const std::vector<std::string> &files = args.operands();
    if (files.size() != 1)
        return usageError("detect takes exactly one file");
    ovpatch::ExecutableType type = ovpatch::EXE_UNKNOWN;
    uint64_t length = 0;
    if (!ovpatch::DetectExecutableFile(files[0], &type, &length))
        return failure("cannot read " + files[0]);
    std::printf("%s %" PRIu64 "\n", ovpatch::ExecutableTypeName(type), length);
    return 0;
}

const Command kDetect({"detect",
                       "FILE",
                       "Prints the kind of executable FILE holds and how many of its bytes belong "
                       "to it, as \"KIND LENGTH\" (\"UNKNOWN 0\" when none).",
                       {},
                       "detect libgame.so"},
                      detect);

} // namespace
} // namespace ovpatch_cli
