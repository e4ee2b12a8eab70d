// ovpatch apply-diff [--header] OLD DIFF NEW: applies a binary diff.
#include "command.h"

namespace ovpatch_cli {
namespace {

int runApplyDiff(const Args &args, const StderrSink &log)
{
    bool withHeader = false;
    const Args files = takeFlags(args, {{kHeaderFlag, &withHeader}});
    if (files.size() != 3)
        return usageError("apply-diff needs OLD DIFF NEW");
    return report(ovpatch::ApplyBinaryDiffFile(files[0], files[1], files[2], withHeader),
                  "applying the diff failed", log);
}

const Command command("apply-diff", "apply-diff [--header] OLD DIFF NEW", runApplyDiff);

} // namespace
} // namespace ovpatch_cli
