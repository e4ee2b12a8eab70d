#pragma once

#include <cstddef>
#include <memory>

struct evp_md_ctx_st;

// Incremental SHA-512 over OpenSSL's libcrypto, whose hand-tuned assembly
// hashes about twice as fast as a portable C implementation; installed files
// and downloads are hashed on every update, so this speed is what the user
// waits for. Safe to use from any thread, one object per thread.
class Sha512
{
public:
    static const int DIGEST_SIZE = 64;

    // Starts a digest; if libcrypto cannot set one up, every later call
    // returns false.
    Sha512();
    ~Sha512();
    Sha512(const Sha512 &) = delete;
    Sha512 &operator=(const Sha512 &) = delete;

    // Adds length bytes at data (data may be null when length is 0); false
    // when libcrypto failed, after which the digest cannot be finished.
    bool update(const void *data, std::size_t length);

    // Writes the digest of everything added to digest (DIGEST_SIZE bytes);
    // false when any step failed. The object takes no more input afterwards.
    bool finish(unsigned char *digest);

private:
    struct Free
    {
        void operator()(evp_md_ctx_st *ctx) const;
    };
    std::unique_ptr<evp_md_ctx_st, Free> m_Ctx;
    bool m_Ok = false;
};
