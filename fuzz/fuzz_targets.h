#pragma once

#include <cstddef>
#include <cstdint>

// The parsers of outside bytes, each behind one entry point that takes the
// fuzzer's input. The libFuzzer programs and the regression replay run the
// same functions, so an input kept after a finding replays exactly the path
// that found it.
namespace ov3fuzz {

struct FuzzTarget
{
    const char *name;
    // What the target feeds and what it requires; printed by the replay.
    const char *description;
    // Runs one input; aborts (through a sanitizer or a broken requirement)
    // on a finding and returns 0 otherwise, as libFuzzer expects.
    int (*run)(const uint8_t *data, size_t size);
};

// Every target; count is set to their number.
const FuzzTarget *FuzzTargets(size_t *count);

// The target of that name, or null.
const FuzzTarget *FindFuzzTarget(const char *name);

} // namespace ov3fuzz
