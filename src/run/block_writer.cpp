#include "run/block_writer.h"

#include <sys/mman.h>

#include <cassert>
#include <new>
#include <system_error>

#include "blocks/x86_transform.h"

namespace morvel {

std::unique_ptr<BlockWriter> BlockWriter::start(ByteSink* output, PlainBytes& plain, uint8_t* window,
                                                uint64_t prefaultBytes) {
    std::unique_ptr<BlockWriter> w(new (std::nothrow) BlockWriter(output, plain));
    if (!w) return nullptr;
    w->spare_.reset(new (std::nothrow) uint8_t[IO_BUFFER_SIZE]);
    if (!w->spare_) return nullptr;
    w->prefault_ = window;
    w->prefaultBytes_ = prefaultBytes;
    try {
        w->thread_ = std::thread([p = w.get()] { p->work(); });
    } catch (const std::system_error&) {
        return nullptr;
    }
    return w;
}

uint8_t* BlockWriter::submit(uint8_t* data, uint32_t n, bool x86, uint8_t* ioBuffer) {
    // The decoder alternates between its work buffer and the spare one, and a block fits
    // either: any other pointer would be a buffer the thread may still be writing.
    assert((data == ioBuffer || data == spare_.get()) && n <= IO_BUFFER_SIZE);
    std::unique_lock<std::mutex> lock(mutex_);
    idle_.wait(lock, [this] { return !hasJob_; });
    if (failed_) return nullptr;
    job_ = {data, n, x86};
    hasJob_ = true;
    lock.unlock();
    wake_.notify_one();
    return data == ioBuffer ? spare_.get() : ioBuffer;
}

bool BlockWriter::finish() {
    if (thread_.joinable()) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }
    return !failed_;
}

// Asks for the window's pages up to `until` bytes from its start (a window of stated
// size fills from its start and never wraps). The request leaves every byte as it is,
// so it may overlap the decoder's writes; a system without it answers with an error, and
// nothing is lost. It takes whole pages: the partial ones at either end are left to the
// decoder.
void BlockWriter::prefaultUntil(uint64_t until) {
#ifdef MADV_POPULATE_WRITE
    if (until > prefaultBytes_) until = prefaultBytes_;
    if (until <= prefaulted_) return;
    const uintptr_t page = 4096;
    const uintptr_t base = reinterpret_cast<uintptr_t>(prefault_);
    const uintptr_t from = (base + prefaulted_ + page - 1) & ~(page - 1);
    const uintptr_t to = until == prefaultBytes_ ? (base + until) & ~(page - 1) : base + until;
    if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
    prefaulted_ = to > from ? to - base : prefaulted_;
    // Never past the window: the request would touch memory that is not the decoder's.
    assert(prefaulted_ <= prefaultBytes_);
#else
    (void)until;
#endif
}

void BlockWriter::work() {
    uint64_t handled = 0;
    prefaultUntil(PREFAULT_AHEAD);
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return hasJob_ || stop_; });
        if (!hasJob_) return;
        const Job job = job_;
        const bool failed = failed_;
        lock.unlock();
        bool ok = true;
        if (!failed) {
            if (job.x86) x86Decode(job.data, job.n);
            plain_.add(job.data, job.n);
            ok = !output_ || job.n == 0 || output_->write(job.data, job.n);
            // The decoder is one block past this one at most.
            handled += job.n;
            prefaultUntil(handled + PREFAULT_AHEAD);
        }
        lock.lock();
        if (!ok) failed_ = true;
        hasJob_ = false;
        idle_.notify_one();
    }
}

}  // namespace morvel
