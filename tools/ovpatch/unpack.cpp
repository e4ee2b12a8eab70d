// ovpatch unpack PACKAGE OUTPUT: decodes a compressed package.
#include "command.h"

namespace ovpatch_cli {
namespace {

int runUnpack(const Args &args, const StderrSink &log)
{
    if (args.size() != 2)
        return usageError("unpack needs PACKAGE OUTPUT");
    if (!ovpatch::UnpackPackage(args[0], args[1]))
        return failure(log.explain("unpacking " + args[0] + " failed"));
    return 0;
}

const Command command("unpack", "unpack PACKAGE OUTPUT", runUnpack);

} // namespace
} // namespace ovpatch_cli
