/*
 * Wraps one libcrypto SHA-512 context. m_Ok turns false at the first failure, and finish clears it
 * too, so later calls return false without touching the context.
 */
#include "sha512.h"

#include <openssl/evp.h>

void Sha512::Free::operator()(evp_md_ctx_st *ctx) const
{
    EVP_MD_CTX_free(ctx);
}

Sha512::Sha512() : m_Ctx(EVP_MD_CTX_new())
{
    m_Ok = m_Ctx && EVP_DigestInit_ex(m_Ctx.get(), EVP_sha512(), nullptr) == 1;
}

Sha512::~Sha512() = default;

bool Sha512::update(const void *data, std::size_t length)
{
    if (!m_Ok)
        return false;
    if (length == 0)
        return true;
    m_Ok = EVP_DigestUpdate(m_Ctx.get(), data, length) == 1;
    return m_Ok;
}

bool Sha512::finish(unsigned char *digest)
{
    if (!m_Ok)
        return false;
    // A finished context would hash on from an undefined state.
    m_Ok = false;
    unsigned int written = 0;
    // Success also needs exactly DIGEST_SIZE bytes written.
    return EVP_DigestFinal_ex(m_Ctx.get(), digest, &written) == 1 && written == DIGEST_SIZE;
}
