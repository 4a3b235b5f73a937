// The life cycle of the per-run codec object (its fields are in blocks/block_codec.h): one
// is created per run, set up once for its direction, taken down and destroyed at the end.
#pragma once

#include <cstdint>

#include "blocks/block_codec.h"
#include "container/container.h"

namespace morvel {

enum CodecMode : int { MODE_ENCODE = 0, MODE_DECODE = 1 };

// Fills the Log2Table and links coder, model and engine.
void createContext(CodecContext& ctx);
// The coder's callbacks for the mode (and chunkStore) must be set before. Allocates both
// stream buffers, primes the coder and sets up the LZ engine (window, and for encoding the
// match-finder tables). Returns false, with nothing left allocated, when memory is short.
bool setUp(CodecContext& ctx, CodecMode mode, uint32_t bufferSize, uint32_t methodLevel,
           uint32_t dictionarySize, bool analysisEnabled);
// setUp for decoding the file that `container` holds, with buffers and a window no larger
// than that file can use (see decoderWindowSize and decoderBufferSize).
bool setUpDecoder(CodecContext& ctx, const Container& container);
void tearDown(CodecContext& ctx);
// A context kept between encoder runs: setUpAgain readies one that ran before for the next
// run, reusing its buffers, window and tables when they fit (else set up afresh), after
// cleanForReuse has undone what a run of `used` bytes left in it. A reused context writes
// the bytes a fresh one writes.
bool setUpAgain(CodecContext& ctx, uint32_t bufferSize, uint32_t methodLevel, uint32_t dictionarySize,
                bool analysisEnabled);
void cleanForReuse(CodecContext& ctx, uint64_t used);

// The window a decoder needs: the header's dictionarySize, or the uncompressed size when
// that is known and smaller. The ring then never wraps, and a stream that would go on past
// it produces more bytes than the header states, which is damage anyway.
uint32_t decoderWindowSize(const ContainerHeader& header);
// Each stream buffer holds one chunk payload: chunkUnit * 1024 bytes at most, and never more
// than the compressed file holds when its length is known, since the chunk reader refuses a
// payload longer than what is left of it. A small file never costs two full chunks.
uint32_t decoderBufferSize(const Container& container);
// Releases what blocks allocated on demand (delta scratch, order-1 table).
void destroyContext(CodecContext& ctx);

}  // namespace morvel
