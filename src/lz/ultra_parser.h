// The price-based LZ parser of the ultra mode. Where the greedy parser scores candidates by
// fixed rules, this one prices every packet with the model's live probabilities and finds,
// by dynamic programming over stretches of up to a few thousand positions, the cheapest
// sequence of packets that the format allows; the repeat distances and the packet-kind
// state are followed along every path.
//
// How a compression run uses it, once per input buffer (at most 1 MB):
//   1. ultraBeginBuffer(bytes, n) with the bytes exactly as the window will receive them
//      (x86-transformed where the caller has chosen a BLOCK_X86 block). The match finder
//      sees every position once, in window order, and the candidates are kept for the
//      buffer. Nothing is coded and no coding state changes; the bytes are only read, and
//      must stay in place, unchanged, until the buffer is coded.
//   2. Any number of ultraPriceLz(offset, length) calls: the estimated cost of coding that
//      range of the buffer as the payload of one LZ (or x86) block, end marker included,
//      from the model's current probabilities, `state`, literal context and repeat
//      distances. Nothing the coder writes changes.
//   3. The buffer is then coded in order, range after range with no gap, every byte once:
//      ultraEncodeLz for a BLOCK_LZ or BLOCK_X86 payload (the caller has written the block
//      type; the parser codes the packets and the end marker), ultraFeed for bytes that a
//      stored, literal-only or delta block codes (they enter the window and the parser
//      keeps in step; the caller codes them itself and must not call isRedundant or
//      feedWindow for them).
// In an ultra run every byte reaches the window through these calls. A buffer longer than
// the window (only a window under 1 MB that wraps) cannot lie in the ring all at once: the
// greedy parser codes it, and its prices are those of ultraEstimateLz.
//
// ultraEstimateLz prices arbitrary bytes (for instance the x86-transformed form of a
// range, before the caller decides whether to transform it) with a finder of their own
// that sees only those bytes, from the model as it was set up or from one that
// ultraLearnEstimates trained: use it to compare two forms of one range with each other,
// not with ultraPriceLz. Its answer depends on the bytes (and those the model learnt from)
// alone.
//
// Prices are in 1/16 bit (coder/price.h), as are the bit prices other coders can sum to
// be compared with them.
#pragma once

#include <cstdint>

#include "lz/lz_engine.h"
#include "lz/segment_log.h"

namespace morvel {

struct UltraParserState;

struct UltraParser {
    UltraParserState* state = nullptr;
};

// Set up once per compression run, after initLzEngine, for the engine's window. With a
// reach, the finder's tree holds only that many positions (matches reach no further back),
// for a parser that sees only a stretch of the input. Returns false, with nothing
// allocated, when memory is short.
bool initUltraParser(UltraParser& parser, LzEngine& lz, uint32_t reach = 0);
void releaseUltraParser(UltraParser& parser);
// The same for one parser after another on one thread: `kept` holds what the last one left
// (keepUltraParser), whose tables and lists are taken over where they are large enough
// instead of being allocated, faulted in and zeroed again (a quarter gigabyte for a segment
// and its history). The parse is the same as from fresh memory.
bool initUltraParser(UltraParser& parser, LzEngine& lz, uint32_t reach, UltraParser& kept);
// Ends the parser, keeping its memory in `kept` (whatever it held is released).
void keepUltraParser(UltraParser& parser, UltraParser& kept);
// The most memory the parser holds for a window of this size (and reach), the window not
// included: the tables set up once (the tree takes 8 bytes a position for up to 64 Mi
// positions) and the largest candidate lists of one 1 MB buffer (five bytes for each of up
// to 8 matches a position, and a long match kept whole at most once a position). About
// 640 MB for windows of 64 MB and more with no reach.
uint64_t ultraParserMemory(uint32_t windowSize, uint32_t reach = 0);
// 3 (the default) the strongest parse; 2 and 1 cheaper ones: a shorter tree walk (less
// short on a buffer that looks like text), fewer matches kept, long matches taken whole
// without weighing other paths through them (from further on in text), text parsed once.
void setUltraStrength(UltraParser& parser, uint32_t strength);
// Coded LZ blocks are also recorded into `log` (packets and end marker; the caller records
// the block's type), null to stop.
void ultraRecordInto(UltraParser& parser, SegmentLog* log);

// Steps 1 to 3 above. offset and length are within the buffer given to ultraBeginBuffer.
// ultraBeginBuffer returns false only when memory for the buffer's candidates is short.
bool ultraBeginBuffer(UltraParser& parser, const uint8_t* bytes, uint32_t n);
uint64_t ultraPriceLz(UltraParser& parser, uint32_t offset, uint32_t length);

// Step 1 for the next buffer, ahead of time: its n bytes (in their final form, as for
// ultraBeginBuffer, and left in place) go into the window and the finder, and their
// candidates are kept for the ultraBeginBuffer that is later given the same bytes. This
// may run on another thread while the current buffer is priced and coded (steps 2 and 3,
// ultraEstimateLz included), and nothing else may run at the same time; the candidates
// and everything after them are the same as without it. Only where ultraCanFindAhead
// says so. False when memory is short (the run cannot go on).
bool ultraCanFindAhead(const UltraParser& parser, uint32_t n);
// Whether the current buffer is parsed as text: twice, at about twice the cost.
bool ultraParsesAsText(const UltraParser& parser);
// Whether bytes look like text to the parser (nine tenths printable ASCII, tabs and line
// ends), as it tells for each buffer.
bool ultraLooksLikeText(const uint8_t* bytes, uint32_t n);
// The bytes of those that are none of these: bytes in pieces look like text together when
// this, summed over them, is at most a tenth of their length.
uint32_t ultraOtherBytes(const uint8_t* bytes, uint32_t n);
bool ultraFindAhead(UltraParser& parser, const uint8_t* bytes, uint32_t n);
void ultraEncodeLz(UltraParser& parser, uint32_t offset, uint32_t length);
void ultraFeed(UltraParser& parser, uint32_t offset, uint32_t length);

// Enters n bytes (at most the window, as the window will hold them) that only later bytes
// look back on: they go into the window and the finder and count as coded, with nothing
// coded. False when memory for the candidates is short.
bool ultraPrime(UltraParser& parser, const uint8_t* bytes, uint32_t n);

// With `learnt`, from the model ultraLearnEstimates left.
uint64_t ultraEstimateLz(UltraParser& parser, const uint8_t* bytes, uint32_t n, bool learnt = false);
// Keeps, for the estimates that ask for it, the model as set up once ultraEstimateLz has
// priced the n bytes on it: its probabilities learnt, its packet state and literal context
// those of a model as set up.
void ultraLearnEstimates(UltraParser& parser, const uint8_t* bytes, uint32_t n);

}  // namespace morvel
