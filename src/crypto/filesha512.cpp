#include "filesha512.h"

#include "sha512.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

namespace {

// Small enough that a block just copied out of the page cache is still in
// the caches when it is hashed; large enough that system calls do not count.
const std::size_t BLOCK_SIZE = 128 << 10;
// Enough slack that neither side waits on the other's short stalls.
const std::size_t SLOTS = 4;
// Below this a second thread costs more than the copy it takes over.
const std::uint64_t THREADED_MIN_SIZE = 1 << 20;

std::size_t blockLength(std::uint64_t size, std::uint64_t block)
{
    const std::uint64_t offset = block * BLOCK_SIZE;
    return size - offset < BLOCK_SIZE ? std::size_t(size - offset) : BLOCK_SIZE;
}

// Reads exactly length bytes at offset; false at an early end of file or an
// error.
bool readAt(int fd, unsigned char *buffer, std::size_t length, std::uint64_t offset)
{
    while (length > 0) {
        const ssize_t got = ::pread(fd, buffer, length, off_t(offset));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        buffer += got;
        length -= std::size_t(got);
        offset += std::uint64_t(got);
    }
    return true;
}

// The blocks in flight between the reading thread and the hashing one. Block
// k lives in slot k % SLOTS from its read until it is hashed.
class BlockRing
{
public:
    explicit BlockRing(unsigned char *storage) : m_Storage(storage) {}

    unsigned char *slot(std::uint64_t block) { return m_Storage + (block % SLOTS) * BLOCK_SIZE; }

    // Reader: waits until block's slot is free; false when the hasher quit.
    bool waitForRoom(std::uint64_t block)
    {
        std::unique_lock<std::mutex> lock(m_Mutex);
        m_Changed.wait(lock, [&] { return m_Stopped || block - m_Hashed < SLOTS; });
        return !m_Stopped;
    }
    // Reader: block is in its slot, or (ok false) will never be.
    void publish(std::uint64_t block, bool ok)
    {
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            if (ok)
                m_Read = block + 1;
            else
                m_ReadFailed = true;
        }
        m_Changed.notify_all();
    }
    // Hasher: waits until block has been read; false when it never will be.
    bool waitForBlock(std::uint64_t block)
    {
        std::unique_lock<std::mutex> lock(m_Mutex);
        m_Changed.wait(lock, [&] { return m_ReadFailed || m_Read > block; });
        return m_Read > block;
    }
    // Hasher: block's slot may be reused.
    void release(std::uint64_t block)
    {
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_Hashed = block + 1;
        }
        m_Changed.notify_all();
    }
    // Hasher: no more blocks are wanted.
    void stop()
    {
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_Stopped = true;
        }
        m_Changed.notify_all();
    }

private:
    unsigned char *m_Storage;
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    std::uint64_t m_Read = 0;
    std::uint64_t m_Hashed = 0;
    bool m_ReadFailed = false;
    bool m_Stopped = false;
};

FileHashResult hashOnThisThread(int fd, std::uint64_t size, Sha512 &sha, unsigned char *buffer)
{
    const std::uint64_t blocks = (size + BLOCK_SIZE - 1) / BLOCK_SIZE;
    for (std::uint64_t block = 0; block < blocks; ++block) {
        const std::size_t length = blockLength(size, block);
        if (!readAt(fd, buffer, length, block * BLOCK_SIZE))
            return FileHashResult::ReadFailed;
        if (!sha.update(buffer, length))
            return FileHashResult::HashFailed;
    }
    return FileHashResult::Ok;
}

FileHashResult hashWithReader(int fd, std::uint64_t size, Sha512 &sha, unsigned char *storage)
{
    const std::uint64_t blocks = (size + BLOCK_SIZE - 1) / BLOCK_SIZE;
    BlockRing ring(storage);
    std::thread reader;
    try {
        reader = std::thread([&] {
            for (std::uint64_t block = 0; block < blocks; ++block) {
                if (!ring.waitForRoom(block))
                    return;
                const bool ok =
                    readAt(fd, ring.slot(block), blockLength(size, block), block * BLOCK_SIZE);
                ring.publish(block, ok);
                if (!ok)
                    return;
            }
        });
    } catch (const std::system_error &) {
        return hashOnThisThread(fd, size, sha, storage);
    }
    FileHashResult result = FileHashResult::Ok;
    for (std::uint64_t block = 0; block < blocks; ++block) {
        if (!ring.waitForBlock(block)) {
            result = FileHashResult::ReadFailed;
            break;
        }
        if (!sha.update(ring.slot(block), blockLength(size, block))) {
            result = FileHashResult::HashFailed;
            break;
        }
        ring.release(block);
    }
    ring.stop();
    reader.join();
    return result;
}

} // namespace

FileHashResult sha512OfFile(int fd, std::uint64_t size, unsigned char *digest)
{
    // Doubles the kernel's read-ahead for a file that is not cached yet.
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    Sha512 sha;
    const bool threaded = size >= THREADED_MIN_SIZE;
    const std::size_t storageSize =
        threaded ? SLOTS * BLOCK_SIZE : (size < BLOCK_SIZE ? std::size_t(size) + 1 : BLOCK_SIZE);
    std::unique_ptr<unsigned char[]> storage(new (std::nothrow) unsigned char[storageSize]);
    if (!storage)
        return FileHashResult::HashFailed;
    const FileHashResult result = threaded ? hashWithReader(fd, size, sha, storage.get())
                                           : hashOnThisThread(fd, size, sha, storage.get());
    if (result != FileHashResult::Ok)
        return result;
    return sha.finish(digest) ? FileHashResult::Ok : FileHashResult::HashFailed;
}

FileHashResult sha512HexOfFile(const char *path, std::string *hex)
{
    hex->clear();
    int fd = -1;
    do
        fd = ::open(path, O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return FileHashResult::OpenFailed;
    struct stat st;
    FileHashResult result = FileHashResult::ReadFailed;
    unsigned char digest[Sha512::DIGEST_SIZE];
    if (::fstat(fd, &st) != 0)
        result = FileHashResult::ReadFailed;
    else if (S_ISDIR(st.st_mode))
        result = FileHashResult::OpenFailed;
    else
        result = sha512OfFile(fd, std::uint64_t(st.st_size), digest);
    ::close(fd);
    if (result != FileHashResult::Ok)
        return result;
    static const char digits[] = "0123456789abcdef";
    hex->reserve(2 * Sha512::DIGEST_SIZE);
    for (const unsigned char byte : digest) {
        hex->push_back(digits[byte >> 4]);
        hex->push_back(digits[byte & 15]);
    }
    return result;
}
