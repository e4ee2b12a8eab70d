#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <vector>

#include "fuzz_targets.h"

// Runs every kept input of a target through its entry point: the folder
// REGRESSIONS/<target>/ holds one file per finding, named after what it
// guards. A finding that comes back aborts through the sanitizers or a
// broken requirement; an input that runs longer than the fuzzers allow is
// named and fails the replay once every input ran. Usage: replay
// [--seconds-per-input S] REGRESSIONS [TARGET...] (S defaults to the
// fuzzers' 10 s); exit 0 when every input ran in time, 1 when a file could
// not be read or an input was too slow, 2 on a usage error.
namespace {

bool ReadFile(const std::string &path, std::vector<uint8_t> *bytes)
{
    FILE *file = std::fopen(path.c_str(), "rb");
    if (!file)
        return false;
    bytes->clear();
    uint8_t buffer[65536];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof(buffer), file)) > 0)
        bytes->insert(bytes->end(), buffer, buffer + n);
    const bool ok = !std::ferror(file);
    std::fclose(file);
    return ok;
}

// The regular files of folder, sorted; empty when it does not exist.
std::vector<std::string> FilesIn(const std::string &folder)
{
    std::vector<std::string> names;
    if (DIR *dir = opendir(folder.c_str())) {
        while (const dirent *entry = readdir(dir)) {
            if (entry->d_name[0] != '.')
                names.push_back(entry->d_name);
        }
        closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The fuzzers' time limit for one input (-timeout=10): an input kept after
// a finding must stay below it, as every input the fuzzers try must.
constexpr double kFuzzerSecondsPerInput = 10.0;

int Replay(const std::string &regressions, const ov3fuzz::FuzzTarget &target,
           double secondsPerInput)
{
    const std::string folder = regressions + "/" + target.name;
    const std::vector<std::string> names = FilesIn(folder);
    int failures = 0;
    for (const std::string &name : names) {
        std::vector<uint8_t> bytes;
        if (!ReadFile(folder + "/" + name, &bytes)) {
            std::fprintf(stderr, "%s: cannot read %s\n", target.name, name.c_str());
            return 1;
        }
        std::printf("%s: %s (%zu bytes)", target.name, name.c_str(), bytes.size());
        std::fflush(stdout);
        const auto started = std::chrono::steady_clock::now();
        target.run(bytes.data(), bytes.size());
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        std::printf(", %.3f s\n", seconds);
        if (seconds > secondsPerInput) {
            std::fprintf(stderr, "%s: %s took %.1f s, over the bound of %.1f s\n", target.name,
                         name.c_str(), seconds, secondsPerInput);
            ++failures;
        }
    }
    std::printf("%s: %zu inputs replayed (%s)\n", target.name, names.size(), target.description);
    return failures == 0 ? 0 : 1;
}

} // namespace

// Under AddressSanitizer one allocation over 1 GiB is a finding, as it is
// for the fuzzers' memory bound: no kept input needs one, and without the
// limit such a request would succeed on reserved address space unnoticed.
extern "C" const char *__asan_default_options()
{
    return "max_allocation_size_mb=1024";
}

int main(int argc, char **argv)
{
    int first = 1;
    double secondsPerInput = kFuzzerSecondsPerInput;
    if (argc > 2 && std::strcmp(argv[1], "--seconds-per-input") == 0) {
        char *end = nullptr;
        secondsPerInput = std::strtod(argv[2], &end);
        if (end == argv[2] || *end != 0 || !(secondsPerInput >= 0)) {
            std::fprintf(stderr, "not a number of seconds: %s\n", argv[2]);
            return 2;
        }
        first = 3;
    }
    if (argc <= first) {
        std::fprintf(stderr, "usage: %s [--seconds-per-input S] REGRESSIONS [TARGET...]\n",
                     argv[0]);
        return 2;
    }
    size_t count = 0;
    const ov3fuzz::FuzzTarget *targets = ov3fuzz::FuzzTargets(&count);
    std::vector<const ov3fuzz::FuzzTarget *> chosen;
    for (int i = first + 1; i < argc; ++i) {
        const ov3fuzz::FuzzTarget *target = ov3fuzz::FindFuzzTarget(argv[i]);
        if (!target) {
            std::fprintf(stderr, "no fuzz target named %s\n", argv[i]);
            return 2;
        }
        chosen.push_back(target);
    }
    if (chosen.empty()) {
        for (size_t i = 0; i < count; ++i)
            chosen.push_back(&targets[i]);
    }
    int status = 0;
    for (const ov3fuzz::FuzzTarget *target : chosen) {
        if (Replay(argv[first], *target, secondsPerInput) != 0)
            status = 1;
    }
    return status;
}
