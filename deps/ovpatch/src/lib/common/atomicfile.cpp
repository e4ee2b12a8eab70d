#include "atomicfile.h"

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

bool AtomicFile::Open()
{
    // The temporary file sits beside the target so that the rename stays
    // within one file system; the process id and a counter keep concurrent
    // writers (threads or processes) apart. O_EXCL never reuses a name that
    // someone else made, and mode 0666 lets the umask decide as fopen would.
    static std::atomic<unsigned> counter{0};
    if (m_Fd >= 0 || m_Failed)
        return false;
    for (int attempt = 0; attempt < 100 && m_Fd < 0; ++attempt) {
        const std::string name = m_Path + ".tmp" + std::to_string(::getpid()) + "_" +
                                 std::to_string(counter.fetch_add(1));
        m_Fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (m_Fd >= 0)
            m_Temporary = name; // only a name this object made is ever removed
        else if (errno != EEXIST)
            break;
    }
    m_Failed = m_Fd < 0;
    return !m_Failed;
}

bool AtomicFile::Write(const void *data, size_t n)
{
    if (m_Fd < 0 || m_Failed || !writeAll(m_Fd, data, n))
        m_Failed = true;
    return !m_Failed;
}

bool AtomicFile::Commit()
{
    if (m_Fd < 0 || m_Failed)
        return false;
    const bool written = ::fsync(m_Fd) == 0;
    const bool closed = ::close(m_Fd) == 0;
    m_Fd = -1;
    if (!written || !closed || std::rename(m_Temporary.c_str(), m_Path.c_str()) != 0) {
        m_Failed = true;
        Discard();
        return false;
    }
    m_Temporary.clear();
    return true;
}

void AtomicFile::Discard()
{
    if (m_Fd >= 0)
        ::close(m_Fd);
    m_Fd = -1;
    if (!m_Temporary.empty())
        ::unlink(m_Temporary.c_str());
    m_Temporary.clear();
}

bool WriteFileAtomically(const std::string &path, const void *data, size_t n)
{
    AtomicFile file(path);
    return file.Open() && file.Write(data, n) && file.Commit();
}

} // namespace ovpatch
