// ovpatch unpack PACKAGE OUTPUT: decodes a compressed package.
#include "command.h"

namespace ovpatch_cli {
namespace {

// Takes PACKAGE then OUTPUT and returns 2 on any other operand count.
int runUnpack(const Args &args, const StderrSink &log)
{
    const std::vector<std::string> &files = args.operands();
    if (files.size() != 2)
        return usageError("unpack needs PACKAGE OUTPUT");
    // A false return gives exit code 1; the line names the package and adds the engine's last
    // ERROR message when one was logged.
    if (!ovpatch::UnpackPackage(files[0], files[1]))
        return failure(log.explain("unpacking " + files[0] + " failed"));
    return 0;
}

const Command command({"unpack",
                       "PACKAGE OUTPUT",
                       "Decodes the compressed package PACKAGE into OUTPUT.",
                       {},
                       "unpack libgame.so._lzma2_ libgame.so"},
                      runUnpack);

} // namespace
} // namespace ovpatch_cli
