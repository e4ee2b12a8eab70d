#include "ovpatch.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

namespace ovpatch {

namespace {

// Writes all n bytes, resuming after short writes and signals.
bool writeAll(int fd, const void *data, size_t n)
{
    const char *cursor = static_cast<const char *>(data);
    while (n > 0) {
        const ssize_t written = ::write(fd, cursor, n);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        cursor += written;
        n -= static_cast<size_t>(written);
    }
    return true;
}

} // namespace

bool WriteFileAtomically(const std::string &path, const void *data, size_t n)
{
    // The temporary file sits beside the target so that the rename stays
    // within one file system; the process id and a counter keep concurrent
    // writers (threads or processes) apart. O_EXCL never reuses a name that
    // someone else made, and mode 0666 lets the umask decide as fopen would.
    static std::atomic<unsigned> counter{0};
    std::string temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temporary =
            path + ".tmp" + std::to_string(::getpid()) + "_" + std::to_string(counter.fetch_add(1));
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST)
            return false;
    }
    if (fd < 0)
        return false;
    const bool written = writeAll(fd, data, n) && ::fsync(fd) == 0;
    if (::close(fd) != 0 || !written || std::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

} // namespace ovpatch
