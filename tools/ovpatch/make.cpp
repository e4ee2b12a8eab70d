// ovpatch make [--no-elements] OLD NEW PATCH: writes the ensemble patch that
// turns OLD into NEW; with --no-elements the patch without executable
// elements, one diff of the whole file, which the maker otherwise builds
// beside the element patch and keeps when smaller. The written patch is
// applied to OLD once more before the command succeeds, so a patch that
// would not reproduce NEW is never shipped.
#include "command.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>

namespace ovpatch_cli {
namespace {

// New files up to this size are made by the flow that tries scans and
// encoders one after another (above it, the large flow keeps its own
// memory use).
constexpr int64_t kSmallFlowLimit = int64_t(64) << 20;

// The engine reports an input it cannot map as a bare I/O status; the user
// is told which file it was.
bool readable(const std::string &path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat info;
    const bool regular = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    close(fd);
    return regular;
}

int make(const Args &options, const StderrSink &)
{
    const std::vector<std::string> &args = options.operands();
    if (args.size() != 3)
        return usageError("make takes [--no-elements] OLD NEW PATCH");
    for (size_t i = 0; i < 2; ++i) {
        if (!readable(args[i]))
            return failure("cannot read " + args[i]);
    }
    // The make of an ordinary file allocates and frees suffix arrays,
    // scans' streams and LZMA2 encoders of a few MiB one after another; by
    // default each gets a mapping of its own and faults its pages in afresh.
    // Kept in the heap, freed memory serves the next one (libxml2 armhf:
    // 45 800 page faults down to 21 600, some 5 % of the CPU time).
    struct stat info;
    if (stat(args[1].c_str(), &info) == 0 && info.st_size <= kSmallFlowLimit)
        keepFreedMemoryInHeap();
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
