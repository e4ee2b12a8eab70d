// ovpatch diff [--header] [--method 0|1|2] OLD NEW DIFF: writes a binary diff,
// by default with its whole body as one LZMA2 block.
#include "command.h"

namespace ovpatch_cli {
namespace {

int runDiff(const Args &args, const StderrSink &log)
{
    uint8_t method = ovpatch::DIFF_BODY_LZMA2;
    Args rest;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] != "--method") {
            rest.push_back(args[i]);
            continue;
        }
        if (i + 1 == args.size())
            return usageError("--method needs a value");
        const std::string &value = args[++i];
        if (value.size() != 1 || value[0] < '0' || value[0] >= '0' + ovpatch::kDiffMethodCount)
            return usageError("--method takes 0, 1 or 2");
        method = static_cast<uint8_t>(value[0] - '0');
    }
    bool withHeader = false;
    const Args files = takeFlags(rest, {{kHeaderFlag, &withHeader}});
    if (files.size() != 3)
        return usageError("diff needs OLD NEW DIFF");
    return report(ovpatch::CreateBinaryDiffFile(files[0], files[1], files[2], withHeader, method),
                  "creating the diff failed", log);
}

const Command command("diff", "diff [--header] [--method 0|1|2] OLD NEW DIFF", runDiff);

} // namespace
} // namespace ovpatch_cli
