// ovpatch apply OLD PATCH NEW: applies an ensemble patch. NEW is written only
// when the whole patch applied; a failure names the status, e.g.
// "PS_CHECKSUM_MISMATCH (8)", and the engine's reason, e.g. which checksum
// refused with the expected and the actual value.
#include "command.h"

namespace ovpatch_cli {
namespace {

int apply(const Args &args, const StderrSink &log)
{
    const std::vector<std::string> &files = args.operands();
    if (files.size() != 3)
        return usageError("apply takes OLD PATCH NEW");
    // Fresh mappings for each buffer were a good part of an apply's page
    // faults; a large pair's peak hardly grows, as its buffers are above
    // the limit.
    keepFreedMemoryInHeap();
    // The heap is not advised for huge pages: that cut a library's page
    // faults to a few hundred, but each stretch of heap touched then took
    // whole 2 MiB pages, up to a third more peak memory on the libraries
    // below 10 MB.
    const ovpatch::PatchStatus status = ovpatch::ApplyEnsemble(files[0], files[1], files[2]);
    if (status != ovpatch::PS_OK)
        return failure(log.explain("apply failed: " + describe(status)));
    return 0;
}

const Command registration({"apply",
                            "OLD PATCH NEW",
                            "Applies the ensemble patch PATCH to OLD and writes the result to NEW, "
                            "only when the whole patch applied.",
                            {},
                            "apply libgame.so.1 libgame.so._patch_ libgame.so.2"},
                           apply);

} // namespace
} // namespace ovpatch_cli
