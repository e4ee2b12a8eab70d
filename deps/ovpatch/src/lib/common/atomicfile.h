#pragma once

#include <cstddef>
#include <string>
#include <utility>

namespace ovpatch {

// A file written piece by piece under a temporary name beside its path and
// renamed over the path only by Commit, so the path holds either its old
// content or all of the new one. Unless committed, the temporary file is
// removed when the object goes.
class AtomicFile
{
public:
    explicit AtomicFile(std::string path) : m_Path(std::move(path)) {}
    ~AtomicFile() { Discard(); }
    AtomicFile(const AtomicFile &) = delete;
    AtomicFile &operator=(const AtomicFile &) = delete;

    // Creates the temporary file.
    bool Open();
    bool Write(const void *data, size_t n);
    // Flushes the temporary file to the disk and renames it over the path;
    // on failure it is removed.
    bool Commit();

private:
    void Discard();

    std::string m_Path;
    std::string m_Temporary;
    int m_Fd = -1;
    bool m_Failed = false;
};

} // namespace ovpatch
