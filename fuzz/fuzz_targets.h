#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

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

// The patch engine's targets; count is set to their number.
const FuzzTarget *EngineFuzzTargets(size_t *count);

// The updater's targets. They link Qt and the updater's core, so only a
// tree that builds the updater has them.
const FuzzTarget *UpdaterFuzzTargets(size_t *count);

// Every target the program was built with; count is set to their number.
const FuzzTarget *FuzzTargets(size_t *count);

// The target of that name, or null.
const FuzzTarget *FindFuzzTarget(const char *name);

// A requirement the code must meet whatever the input; a broken one is a
// finding, so it aborts like a sanitizer report.
inline void Require(bool condition, const char *what)
{
    if (!condition) {
        std::fprintf(stderr, "requirement broken: %s\n", what);
        std::abort();
    }
}

// An exact-size heap copy, so the sanitizer sees any read past the end.
inline std::unique_ptr<uint8_t[]> ExactCopy(const uint8_t *data, size_t size)
{
    std::unique_ptr<uint8_t[]> copy(new uint8_t[size ? size : 1]);
    if (size)
        std::memcpy(copy.get(), data, size);
    return copy;
}

} // namespace ov3fuzz
