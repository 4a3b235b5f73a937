#include "common/chunk_hold.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace morvel {

ChunkHold::~ChunkHold() {
    if (spillFd_ >= 0) ::close(spillFd_);
}

bool ChunkHold::openSpill() {
    if (spillFd_ >= 0) return true;
    const char* dir = std::getenv("TMPDIR");
    std::string path = dir && *dir ? dir : "/tmp";
    path += "/morvel-hold-XXXXXX";
    const int fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0) return false;
    ::unlink(path.c_str());
    spillFd_ = fd;
    return true;
}

// Spilled bytes go through two buffers: a write-behind one that the pushes fill and a
// read-ahead one that the pops empty, so that a stream of small chunks costs a system call
// per 64 KB and not two per chunk (1.4 million 1-byte chunks took 4 s, nearly all of it in
// the kernel).
bool ChunkHold::writeRaw(const uint8_t* data, size_t size, uint64_t at) {
    while (size) {
        const ssize_t n = ::pwrite(spillFd_, data, size, off_t(at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= size_t(n);
        at += uint64_t(n);
    }
    return true;
}

bool ChunkHold::flushStage() {
    if (stageLength_ == 0) return true;
    const bool ok = writeRaw(stage_.get(), stageLength_, fileWrite_ - stageLength_);
    stageLength_ = 0;
    return ok;
}

bool ChunkHold::writeFile(const uint8_t* data, size_t size) {
    if (!stage_) {
        stage_.reset(new (std::nothrow) uint8_t[BUFFER_BYTES]);
        ahead_.reset(new (std::nothrow) uint8_t[BUFFER_BYTES]);
        if (!stage_ || !ahead_) return false;
    }
    if (stageLength_ + size > BUFFER_BYTES && !flushStage()) return false;
    fileWrite_ += size;
    if (size >= BUFFER_BYTES) return writeRaw(data, size, fileWrite_ - size);
    std::memcpy(stage_.get() + stageLength_, data, size);
    stageLength_ += size;
    return true;
}

bool ChunkHold::readFile(uint8_t* data, size_t size) {
    if (!flushStage()) return false;
    while (size) {
        if (fileRead_ >= aheadStart_ && fileRead_ < aheadStart_ + aheadLength_) {
            const uint64_t have = aheadStart_ + aheadLength_ - fileRead_;
            const size_t take = size < have ? size : size_t(have);
            std::memcpy(data, ahead_.get() + (fileRead_ - aheadStart_), take);
            data += take;
            size -= take;
            fileRead_ += take;
            continue;
        }
        const uint64_t left = fileWrite_ - fileRead_;
        uint8_t* to = size >= BUFFER_BYTES ? data : ahead_.get();
        size_t want = size >= BUFFER_BYTES ? size : size_t(left < BUFFER_BYTES ? left : BUFFER_BYTES);
        if (want < size) return false;
        const ssize_t n = ::pread(spillFd_, to, want, off_t(fileRead_));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        if (to == data) {
            data += n;
            size -= size_t(n);
            fileRead_ += uint64_t(n);
        } else {
            aheadStart_ = fileRead_;
            aheadLength_ = size_t(n);
        }
    }
    return true;
}

bool ChunkHold::pushToFile(ByteSource& source, uint32_t length) {
    if (!openSpill()) {
        spillFailed_ = true;
        return false;
    }
    const uint8_t head[4] = {uint8_t(length), uint8_t(length >> 8), uint8_t(length >> 16), uint8_t(length >> 24)};
    if (!writeFile(head, 4)) {
        spillFailed_ = true;
        return false;
    }
    // Straight into the write-behind buffer: no allocation and no copy per chunk.
    for (uint32_t left = length; left;) {
        if (stageLength_ == BUFFER_BYTES && !flushStage()) {
            spillFailed_ = true;
            return false;
        }
        const size_t room = BUFFER_BYTES - stageLength_;
        const size_t want = left < room ? left : room;
        if (source.read(stage_.get() + stageLength_, want) != want) return false;
        stageLength_ += want;
        fileWrite_ += want;
        left -= uint32_t(want);
    }
    ++fileChunks_;
    return true;
}

bool ChunkHold::push(bool range, ByteSource& source, uint32_t length) {
    if (entries_.empty()) range_ = range;
    if (uint64_t(length) + CHUNK_COST > limit_ - heldBytes_) {
        limitReached_ = true;
        return false;
    }
    heldBytes_ += uint64_t(length) + CHUNK_COST;
    const uint64_t cost = uint64_t(length) + ENTRY_COST;
    std::unique_ptr<uint8_t[]> bytes;
    bool inMemory = memoryBytes_ + cost <= memoryLimit_;
    if (inMemory && length) {
        bytes.reset(new (std::nothrow) uint8_t[length]);
        inMemory = bytes != nullptr;
    }
    try {
        if (inMemory) {
            if (length && source.read(bytes.get(), length) != length) return false;
            Entry e;
            e.length = length;
            e.bytes = std::move(bytes);
            entries_.push_back(std::move(e));
            memoryBytes_ += cost;
            return true;
        }
        if (!pushToFile(source, length)) return false;
        if (entries_.empty() || entries_.back().fileChunks == 0) entries_.emplace_back();
        ++entries_.back().fileChunks;
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

bool ChunkHold::pop(uint8_t* data, uint32_t& count) {
    if (entries_.empty()) return false;
    Entry& e = entries_.front();
    if (e.fileChunks == 0) {
        if (e.length) std::memcpy(data, e.bytes.get(), e.length);
        count = e.length;
        memoryBytes_ -= uint64_t(e.length) + ENTRY_COST;
        heldBytes_ -= uint64_t(e.length) + CHUNK_COST;
        entries_.pop_front();
        return true;
    }
    // The length was the reader's own to check before the chunk was held; it is checked
    // again here only against the file's end, which the reader's capacity already bounds.
    uint8_t head[4];
    if (!readFile(head, 4)) {
        spillFailed_ = true;
        return false;
    }
    const uint32_t length = uint32_t(head[0]) | uint32_t(head[1]) << 8 | uint32_t(head[2]) << 16 |
                            uint32_t(head[3]) << 24;
    if (length > fileWrite_ - fileRead_ || !readFile(data, length)) {
        spillFailed_ = true;
        return false;
    }
    count = length;
    heldBytes_ -= uint64_t(length) + CHUNK_COST;
    if (--e.fileChunks == 0) entries_.pop_front();
    // Once the file is drained its space is given back and used again from the start.
    if (--fileChunks_ == 0) {
        fileRead_ = fileWrite_ = 0;
        aheadStart_ = aheadLength_ = 0;
        if (::ftruncate(spillFd_, 0) != 0) {
            // Only disk space is at stake; the offsets start afresh either way.
        }
    }
    return true;
}

}  // namespace morvel
