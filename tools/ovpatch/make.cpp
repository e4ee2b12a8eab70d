// ovpatch make [--no-elements] OLD NEW PATCH: writes the ensemble patch that
// turns OLD into NEW; with --no-elements the patch without executable
// elements, one diff of the whole file, which the maker otherwise builds
// beside the element patch and keeps when smaller. The written patch is
// applied to OLD once more before the command succeeds, so a patch that
// would not reproduce NEW is never shipped.
#include "command.h"

namespace ovpatch_cli {
namespace {

int make(const Args &options, const StderrSink &)
{
    const std::vector<std::string> &args = options.operands();
    if (args.size() != 3)
        return usageError("make takes [--no-elements] OLD NEW PATCH");
    const ovpatch::PatchStatus status =
        ovpatch::CreateEnsemblePatchFile(args[0], args[1], args[2], options.has("--no-elements"));
    if (status != ovpatch::PS_OK)
        return failure("make failed: " + describe(status));
    bool reproduces = false;
    const ovpatch::PatchStatus check =
        ovpatch::VerifyEnsemblePatchFile(args[0], args[1], args[2], &reproduces);
    if (check != ovpatch::PS_OK)
        return failure("the written patch does not apply: " + describe(check));
    if (!reproduces)
        return failure("the written patch does not reproduce " + args[1]);
    return 0;
}

const Command
    registration({"make",
                  "[--no-elements] OLD NEW PATCH",
                  "Writes the ensemble patch that turns OLD into NEW, and checks that it "
                  "does before it succeeds.",
                  {toolcli::flag("--no-elements", "one diff of the whole file, without executable "
                                                  "elements")},
                  "make client-1/libgame.so client-2/libgame.so libgame.so._patch_"},
                 make);

} // namespace
} // namespace ovpatch_cli
