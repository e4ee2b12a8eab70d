// ovpatch apply-diff [--header] OLD DIFF NEW: applies a binary diff.
#include "command.h"

namespace ovpatch_cli {
namespace {

// Takes exactly OLD, DIFF and NEW, in that order; with --header the diff is read as starting with
// its magic and the new file's checksum.
int runApplyDiff(const Args &args, const StderrSink &log)
{
    const std::vector<std::string> &files = args.operands();
    if (files.size() != 3)
        return usageError("apply-diff needs OLD DIFF NEW");
    // report turns the outcome into the exit code: 0 when done, otherwise one line naming the
    // unreadable or unwritable path, or the engine's last error.
    return report(ovpatch::ApplyBinaryDiffFile(files[0], files[1], files[2], args.has(kHeaderFlag)),
                  "applying the diff failed", log);
}

const Command command({"apply-diff",
                       "[--header] OLD DIFF NEW",
                       "Applies the binary diff DIFF to OLD and writes the result to NEW.",
                       {headerFlag()},
                       "apply-diff --header data.bin.1 data.bin.diff data.bin.2"},
                      runApplyDiff);

} // namespace
} // namespace ovpatch_cli
