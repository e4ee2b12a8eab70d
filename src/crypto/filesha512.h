#pragma once

#include <cstdint>
#include <string>

// How hashing a file ended.
enum class FileHashResult
{
    Ok,
    // The file could not be opened for reading, or is a directory.
    OpenFailed,
    // The file gave fewer bytes than asked for (it shrank, or a read failed).
    ReadFailed,
    // libcrypto failed, or no memory was left for the read buffers.
    HashFailed,
};

// Writes the SHA-512 (Sha512::DIGEST_SIZE bytes) of the first size bytes of
// the open file fd to digest, reading with pread so fd's position is left
// alone. A file of more than a few blocks is read by a second thread while
// this one hashes, so the hashing core never waits for a copy out of the page
// cache; memory stays at a few blocks whatever the file's size. Falls back to
// reading on this thread when no thread can be started.
FileHashResult sha512OfFile(int fd, std::uint64_t size, unsigned char *digest);

// The one file hash of the updater and ov3-publish: the lower-case
// hexadecimal SHA-512 of the file at path (a native path), exactly as many
// bytes as it holds when opened, in *hex; *hex is cleared on failure.
FileHashResult sha512HexOfFile(const char *path, std::string *hex);
