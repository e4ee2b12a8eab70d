#include "lzma_encoders.h"

#include <algorithm>
#include <mutex>
#include <new>

namespace ovpatch {

namespace {

// Blocks below this size are encoded with a dictionary of this size. A
// dictionary larger than the block encodes the same bytes (no match reaches
// before the block's start either way, and the hash tables' size is the same
// below it), and the block's header still states its own size; one size for
// all small blocks lets a kept encoder keep its tables. Only such encoders
// are kept idle (about 1.4 MB each): larger blocks are few per make, and
// their tables are worth freeing.
constexpr uint32_t kSmallBlockDictionarySize = 64u << 10;
// Both cores encode at once, both with the size estimate's match finder and
// the body's: a few idle encoders serve every caller.
constexpr size_t kIdleLimit = 6;
// The preset of EstimateLzma2Size: the diff scans' ranking preset.
constexpr uint32_t kEstimatePreset = 3;

struct Pool
{
    std::mutex mutex;
    PooledLzmaEncoder::Kept *idle[kIdleLimit] = {};
    size_t count = 0;
};

// Never destroyed: encoders may be returned while static objects are
// destroyed at exit.
Pool &pool()
{
    static Pool *kept = new Pool;
    return *kept;
}

void freeKept(PooledLzmaEncoder::Kept *kept)
{
    lzma_end(&kept->stream);
    delete kept;
}

} // namespace

PooledLzmaEncoder::PooledLzmaEncoder(const lzma_options_lzma &options)
{
    lzma_options_lzma copy = options;
    if (copy.dict_size < kSmallBlockDictionarySize)
        copy.dict_size = kSmallBlockDictionarySize;
    {
        Pool &kept = pool();
        std::lock_guard<std::mutex> lock(kept.mutex);
        size_t chosen = kept.count;
        for (size_t i = 0; i < kept.count; ++i) {
            if (kept.idle[i]->finder == copy.mf && kept.idle[i]->dictionary == copy.dict_size)
                chosen = i;
        }
        if (chosen == kept.count && kept.count > 0)
            chosen = kept.count - 1;
        if (chosen < kept.count) {
            m_Kept = kept.idle[chosen];
            kept.idle[chosen] = kept.idle[--kept.count];
        }
    }
    if (!m_Kept)
        m_Kept = new (std::nothrow) Kept;
    if (!m_Kept)
        return;
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &copy}, {LZMA_VLI_UNKNOWN, nullptr}};
    m_Started = lzma_raw_encoder(&m_Kept->stream, filters) == LZMA_OK;
    m_Kept->finder = copy.mf;
    m_Kept->dictionary = copy.dict_size;
}

PooledLzmaEncoder::~PooledLzmaEncoder()
{
    if (!m_Kept)
        return;
    if (m_Started && m_Kept->dictionary <= kSmallBlockDictionarySize) {
        Pool &kept = pool();
        std::lock_guard<std::mutex> lock(kept.mutex);
        if (kept.count < kIdleLimit) {
            kept.idle[kept.count++] = m_Kept;
            return;
        }
    }
    freeKept(m_Kept);
}

uint64_t EstimateLzma2Size(const uint8_t *data, size_t n)
{
    lzma_options_lzma options;
    if (lzma_lzma_preset(&options, kEstimatePreset))
        return UINT64_MAX;
    options.lc = 0;
    options.pb = 0;
    options.dict_size =
        static_cast<uint32_t>(std::min<uint64_t>(options.dict_size, std::max<uint64_t>(n, 4096)));
    PooledLzmaEncoder encoder(options);
    if (!encoder.started())
        return UINT64_MAX;
    lzma_stream &stream = *encoder.stream();
    uint8_t sink[1 << 16];
    stream.next_in = data;
    stream.avail_in = n;
    lzma_ret result = LZMA_OK;
    do {
        stream.next_out = sink;
        stream.avail_out = sizeof(sink);
        result = lzma_code(&stream, LZMA_FINISH);
    } while (result == LZMA_OK);
    return result == LZMA_STREAM_END ? stream.total_out : UINT64_MAX;
}

} // namespace ovpatch
