// ovpatch diff [--header] [--method 0|1|2] OLD NEW DIFF: writes a binary diff,
// by default with its whole body as one LZMA2 block.
#include "command.h"

namespace ovpatch_cli {
namespace {

int runDiff(const Args &args, const StderrSink &log)
{
    const std::string value = args.value("--method");
    if (value.size() != 1 || value[0] < '0' || value[0] >= '0' + ovpatch::kDiffMethodCount)
        return usageError("--method takes 0, 1 or 2");
    const auto method = static_cast<uint8_t>(value[0] - '0');
    const std::vector<std::string> &files = args.operands();
    if (files.size() != 3)
        return usageError("diff needs OLD NEW DIFF");
    return report(
        ovpatch::CreateBinaryDiffFile(files[0], files[1], files[2], args.has(kHeaderFlag), method),
        "creating the diff failed", log);
}

const Command command(
    {"diff",
     "[--header] [--method 0|1|2] OLD NEW DIFF",
     "Writes the binary diff that turns OLD into NEW.",
     {headerFlag(), toolcli::value("--method", "0|1|2", std::to_string(ovpatch::DIFF_BODY_LZMA2),
                                   "the body plain (0), one LZMA2 block per stream (1) or "
                                   "as a whole (2)")},
     "diff --header --method 1 data.bin.1 data.bin.2 data.bin.diff"},
    runDiff);

} // namespace
} // namespace ovpatch_cli
