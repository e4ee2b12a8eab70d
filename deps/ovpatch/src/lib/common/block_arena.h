#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

// Memory for the small objects of a disassembly (instructions, scanned
// fields), handed out from large blocks and freed only all at once. A
// program of a large executable holds millions of them, and one heap
// allocation and free for each cost as much as the rest of the disassembly.
namespace ovpatch {

class BlockArena
{
public:
    BlockArena() = default;
    ~BlockArena();
    BlockArena(const BlockArena &) = delete;
    BlockArena &operator=(const BlockArena &) = delete;

    // size bytes aligned for a pointer or a 64-bit value, or null when
    // memory runs out.
    void *Allocate(size_t size);

    // Constructs a T in the arena, or returns null when memory runs out. The
    // object's destructor never runs, so T must hold plain values only.
    template <class T, class... Args> T *Make(const Args &...args)
    {
        static_assert(alignof(T) <= kAlignment, "the arena aligns to pointers");
        void *memory = Allocate(sizeof(T));
        return memory ? new (memory) T(args...) : nullptr;
    }

private:
    static constexpr size_t kAlignment = alignof(void *) > alignof(uint64_t) ? alignof(void *)
                                                                             : alignof(uint64_t);
    struct Block;
    Block *m_Blocks = nullptr;
    unsigned char *m_Free = nullptr;
    size_t m_FreeBytes = 0;
};

} // namespace ovpatch
