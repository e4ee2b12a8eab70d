#include "block_arena.h"

#include <cstdlib>

namespace ovpatch {

// A block starts with the link to the block allocated before it; its pieces
// follow at the first aligned offset.
struct BlockArena::Block
{
    Block *next;
};

namespace {

constexpr size_t kBlockBytes = 4u << 20;

} // namespace

BlockArena::~BlockArena()
{
    while (m_Blocks) {
        Block *next = m_Blocks->next;
        std::free(m_Blocks);
        m_Blocks = next;
    }
}

void *BlockArena::Allocate(size_t size)
{
    constexpr size_t kHeaderBytes = (sizeof(Block) + kAlignment - 1) / kAlignment * kAlignment;
    // Rounded up so that every piece stays aligned; a size near the top of
    // size_t cannot be served and is refused before it could wrap.
    if (size > (size_t(-1) - kHeaderBytes) / 2)
        return nullptr;
    size = (size + kAlignment - 1) / kAlignment * kAlignment;
    if (size > m_FreeBytes) {
        const size_t payload = size > kBlockBytes ? size : kBlockBytes;
        void *memory = std::malloc(kHeaderBytes + payload);
        if (!memory)
            return nullptr;
        Block *block = static_cast<Block *>(memory);
        block->next = m_Blocks;
        m_Blocks = block;
        m_Free = static_cast<unsigned char *>(memory) + kHeaderBytes;
        m_FreeBytes = payload;
    }
    void *piece = m_Free;
    m_Free += size;
    m_FreeBytes -= size;
    return piece;
}

} // namespace ovpatch
