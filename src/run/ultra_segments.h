// The ultra mode on several threads, with the bytes of one.
//
// The input is cut into segments of a fixed size (ULTRA_SEGMENT_BYTES, a constant of the
// mode, never of the thread count or the machine), and each segment is parsed on its own,
// by a context of its own: a window that mirrors the run's (same size, every byte at the
// same ring position), a match finder that holds the segment and the ULTRA_HISTORY_BYTES
// before it (so matches reach back across the cut that far), and a model that starts as
// set up. Its blocks and packets, chosen by the same planner and parse as on one thread,
// are recorded in a SegmentLog. Then, segment after segment in input order, the caller's
// thread codes those logs through the run's own model and coder, which is all the decoder
// ever sees: the packets are valid wherever they are coded, since their distances reach no
// further back than bytes both windows hold alike, and repeat indexes refer only to
// distances of the segment's own matches, which stand at the same places in both lists.
//
// Everything a segment's log holds follows from the segment's bytes, the bytes of its
// history and the options, so the output is the same whether one thread parses all the
// segments one after another or fifteen parse them side by side.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "blocks/block_codec.h"
#include "blocks/encode_pipeline.h"

namespace morvel {

constexpr uint32_t ULTRA_SEGMENT_BYTES = 16u << 20;
constexpr uint32_t ULTRA_HISTORY_BYTES = 16u << 20;
// At the strongest form, a segment whose first 8 MB look like text ends there: text is
// parsed twice, and its segments would otherwise decide when a run on many cores ends.
constexpr uint32_t ULTRA_TEXT_SEGMENT_BYTES = 12u << 20;

// How the input is cut. Tests set small ones; a run takes the defaults. The segment is
// parsed in buffers of min(segment, 1 MB, window) bytes, and both sizes are taken down to
// whole buffers, so that a buffer's bytes are settled alike in the segment that codes them
// and in the one that looks back on them.
struct UltraLayout {
    uint32_t segment = ULTRA_SEGMENT_BYTES;
    uint32_t history = ULTRA_HISTORY_BYTES;
    // The buffers a segment is parsed in, at most: the input buffer (1 MB) in every run;
    // tests and fuzzing give short segments several buffers with less.
    uint32_t buffer = IO_BUFFER_SIZE;
    // A segment whose bytes up to here look like text ends here (0: never). The cut
    // depends on the bytes alone, as every cut must.
    uint32_t textSegment = ULTRA_TEXT_SEGMENT_BYTES;
};

// The layout of a run at a strength (1 to 3): the cheaper forms look back on less history,
// whose entering into the finder costs a tenth (text) to a fifth (code) of the time that
// parsing as many bytes takes at the strongest form.
UltraLayout ultraLayoutFor(uint32_t strength);

// Memory one parsing thread takes at most for a window of this size (its context, finder,
// candidates, the segment's bytes and a typical log), and the memory the system says is
// available (MemAvailable; 0 when it cannot tell).
uint64_t ultraThreadMemory(uint32_t windowSize, const UltraLayout& layout = {});
uint64_t availableMemory();
// Parsing threads for a run asked for `requested` (0: one per processor), at most as many
// as `available` bytes hold beside the window (all of them when available is 0), and
// never more than there are segments in `inputLength` (SIZE_UNKNOWN: no bound). At least 1.
uint32_t ultraThreads(uint32_t requested, uint32_t windowSize, uint64_t inputLength, uint64_t available,
                      const UltraLayout& layout = {});

class UltraPipeline {
public:
    // threads: parsing threads, 1 or more (1: every segment is parsed on the caller's
    // thread). strength: 1 to 3 (see setUltraStrength). Null when a thread could not start.
    static std::unique_ptr<UltraPipeline> start(CodecContext& ctx, uint32_t threads, uint32_t strength,
                                                PipelineHooks hooks, UltraLayout layout = {});
    // Stops and joins every thread; segments not yet coded are abandoned.
    ~UltraPipeline();
    UltraPipeline(const UltraPipeline&) = delete;
    UltraPipeline& operator=(const UltraPipeline&) = delete;

    // The next input bytes (copied; any length). Codes every segment that is ready; waits
    // while as many segments as threads are being parsed. PIPELINE_OK or the status that
    // stopped the pipeline.
    int submit(const uint8_t* data, uint32_t n);
    // Parses and codes what is left, then ends the threads.
    int finish();
    uint64_t codedBytes() const { return coded_; }

    struct Job;
    struct Piece;

private:
    UltraPipeline(CodecContext& ctx, uint32_t threads, uint32_t strength, PipelineHooks hooks, UltraLayout layout);
    bool dispatch();
    bool codeReady(bool wait);
    void parseLoop();
    struct Settled;
    bool parse(Job& job, UltraParser* kept, std::deque<Settled>* settled);
    bool parseBuffers(CodecContext& c, Job& job, std::vector<uint8_t>& scratch, std::deque<Settled>* settled);
    bool waitForRoom();
    bool takeSpareCore(bool dear);
    void stopThreads();

    CodecContext& ctx_;
    const uint32_t threads_, strength_;
    const PipelineHooks hooks_;
    uint32_t buffer_ = 0, segment_ = 0, history_ = 0, textSegment_ = 0;

    std::unique_ptr<Job> filling_;
    // The input chunks of the last segments handed over, as much as the next one's history
    // needs.
    std::deque<std::shared_ptr<const std::vector<uint8_t>>> recent_;
    uint64_t submitted_ = 0;     // input bytes handed over
    uint64_t coded_ = 0;
    int status_ = PIPELINE_OK;

    std::mutex mu_;
    std::condition_variable changed_;
    std::deque<std::unique_ptr<Job>> jobs_;  // dispatched, in input order, not yet coded
    bool stop_ = false;
    std::atomic<bool> abandon_{false};
    std::atomic<uint32_t> busy_{0};     // threads parsing or finding candidates ahead  // set by the destructor: parses stop at their next buffer
    std::vector<std::thread> workers_;
    UltraParser kept_;  // on one thread: the tables the last segment's parse left
    // On one thread: the last buffers of the segment parsed last, in the form their parse
    // settled, which the next segment's history takes as they are.
    std::deque<Settled> settled_;
};

}  // namespace morvel
