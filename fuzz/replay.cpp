#include <algorithm>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <string>
#include <vector>

#include "fuzz_targets.h"

// Runs every kept input of a target through its entry point: the folder
// REGRESSIONS/<target>/ holds one file per finding, named after what it
// guards. A finding that comes back aborts through the sanitizers or a
// broken requirement. Usage: replay REGRESSIONS [TARGET...]; exit 0 when
// every input ran, 1 when a file could not be read, 2 on a usage error.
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

int Replay(const std::string &regressions, const ov3fuzz::FuzzTarget &target)
{
    const std::string folder = regressions + "/" + target.name;
    const std::vector<std::string> names = FilesIn(folder);
    for (const std::string &name : names) {
        std::vector<uint8_t> bytes;
        if (!ReadFile(folder + "/" + name, &bytes)) {
            std::fprintf(stderr, "%s: cannot read %s\n", target.name, name.c_str());
            return 1;
        }
        std::printf("%s: %s (%zu bytes)\n", target.name, name.c_str(), bytes.size());
        std::fflush(stdout);
        target.run(bytes.data(), bytes.size());
    }
    std::printf("%s: %zu inputs replayed (%s)\n", target.name, names.size(), target.description);
    return 0;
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
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s REGRESSIONS [TARGET...]\n", argv[0]);
        return 2;
    }
    size_t count = 0;
    const ov3fuzz::FuzzTarget *targets = ov3fuzz::FuzzTargets(&count);
    std::vector<const ov3fuzz::FuzzTarget *> chosen;
    for (int i = 2; i < argc; ++i) {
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
    for (const ov3fuzz::FuzzTarget *target : chosen) {
        if (Replay(argv[1], *target) != 0)
            return 1;
    }
    return 0;
}
