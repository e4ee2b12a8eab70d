#include <cstdio>
#include <cstdlib>

#include "fuzz_targets.h"

// One libFuzzer program per target; the build names the target.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const ov3fuzz::FuzzTarget *target = ov3fuzz::FindFuzzTarget(OV3_FUZZ_TARGET);
    if (!target) {
        std::fprintf(stderr, "no fuzz target named %s\n", OV3_FUZZ_TARGET);
        std::abort();
    }
    return target->run(data, size);
}
