// ovpatch apply OLD PATCH NEW: applies an ensemble patch. NEW is written only
// when the whole patch applied; a failure names the status, e.g.
// "PS_CHECKSUM_MISMATCH (8)", and the engine's reason, e.g. which checksum
// refused with the expected and the actual value.
#include "command.h"

namespace ovpatch_cli {
namespace {

int apply(const Args &args, const StderrSink &log)
{
    if (args.size() != 3)
        return usageError("apply takes OLD PATCH NEW");
    const ovpatch::PatchStatus status = ovpatch::ApplyEnsemble(args[0], args[1], args[2]);
    if (status != ovpatch::PS_OK)
        return failure(log.explain("apply failed: " + describe(status)));
    return 0;
}

const Command registration("apply", "apply OLD PATCH NEW", apply);

} // namespace
} // namespace ovpatch_cli
