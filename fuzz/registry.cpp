#include <cstring>
#include <vector>

#include "fuzz_targets.h"

// The targets of one program: the engine's always, the updater's when the
// program links them (OV3_FUZZ_UPDATER), so that the replay of a tree without
// Qt still builds.
namespace ov3fuzz {
namespace {

const std::vector<FuzzTarget> &AllTargets()
{
    static const std::vector<FuzzTarget> all = [] {
        std::vector<FuzzTarget> targets;
        size_t count = 0;
        const FuzzTarget *engine = EngineFuzzTargets(&count);
        targets.assign(engine, engine + count);
#ifdef OV3_FUZZ_UPDATER
        const FuzzTarget *updater = UpdaterFuzzTargets(&count);
        targets.insert(targets.end(), updater, updater + count);
#endif
        return targets;
    }();
    return all;
}

} // namespace

const FuzzTarget *FuzzTargets(size_t *count)
{
    *count = AllTargets().size();
    return AllTargets().data();
}

const FuzzTarget *FindFuzzTarget(const char *name)
{
    for (const FuzzTarget &target : AllTargets()) {
        if (std::strcmp(target.name, name) == 0)
            return &target;
    }
    return nullptr;
}

} // namespace ov3fuzz
