#pragma once

#include <cstddef>
#include <cstdint>

#include <lzma.h>

// LZMA2 encoders kept between blocks. A make of small files encodes a few
// dozen blocks (every scan's size estimate, every setting tried for the
// body), and a fresh liblzma encoder allocates some 1.4 MB of tables each
// time. liblzma keeps a stream's coder and match finder when the stream is
// initialised again with the same filter chain, and keeps the tables too
// when the match finder and dictionary size are the same as before.
namespace ovpatch {

class PooledLzmaEncoder
{
public:
    // Starts a raw LZMA2 encoder with these options on an idle kept stream,
    // preferring one last used with the same match finder and dictionary,
    // or on a new stream.
    explicit PooledLzmaEncoder(const lzma_options_lzma &options);
    // Returns the stream to the pool when its block was small, else frees
    // it: an idle encoder of a large block would hold its whole dictionary.
    ~PooledLzmaEncoder();
    PooledLzmaEncoder(const PooledLzmaEncoder &) = delete;
    PooledLzmaEncoder &operator=(const PooledLzmaEncoder &) = delete;

    // False when no stream could be had or liblzma refused the options.
    bool started() const { return m_Started; }
    lzma_stream *stream() { return &m_Kept->stream; }

    struct Kept
    {
        lzma_stream stream = LZMA_STREAM_INIT;
        lzma_match_finder finder = LZMA_MF_BT4;
        uint32_t dictionary = 0;
    };

private:
    Kept *m_Kept = nullptr;
    bool m_Started = false;
};

// What n bytes take after a quick LZMA2 pass (a fast preset, no literal
// context or position bits, as suits diff streams); UINT64_MAX when the
// encoder fails. Good for ranking alternatives, not for their exact size.
uint64_t EstimateLzma2Size(const uint8_t *data, size_t n);

} // namespace ovpatch
