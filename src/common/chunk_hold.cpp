#include "common/chunk_hold.h"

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
    const int fd = ::mkstemp(path.data());
    if (fd < 0) return false;
    ::unlink(path.c_str());
    spillFd_ = fd;
    return true;
}

bool ChunkHold::pushToFile(ByteSource& source, uint32_t length) {
    if (!openSpill()) {
        spillFailed_ = true;
        return false;
    }
    uint8_t piece[65536];
    uint64_t at = fileWrite_;
    for (uint32_t left = length; left;) {
        const size_t want = left < sizeof piece ? left : sizeof piece;
        if (source.read(piece, want) != want) return false;
        for (size_t done = 0; done < want;) {
            const ssize_t n = ::pwrite(spillFd_, piece + done, want - done, off_t(at));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                spillFailed_ = true;
                return false;
            }
            done += size_t(n);
            at += uint64_t(n);
        }
        left -= uint32_t(want);
    }
    fileWrite_ = at;
    ++fileEntries_;
    return true;
}

bool ChunkHold::push(bool range, ByteSource& source, uint32_t length) {
    if (entries_.empty()) range_ = range;
    Entry e;
    e.length = length;
    if (memoryBytes_ + length <= memoryLimit_) {
        e.bytes.reset(new (std::nothrow) uint8_t[length ? length : 1]);
    }
    if (e.bytes) {
        if (source.read(e.bytes.get(), length) != length) return false;
        memoryBytes_ += length;
    } else if (!pushToFile(source, length)) {
        return false;
    }
    entries_.push_back(std::move(e));
    return true;
}

bool ChunkHold::pop(uint8_t* data, uint32_t& count) {
    if (entries_.empty()) return false;
    Entry& e = entries_.front();
    if (e.bytes) {
        std::memcpy(data, e.bytes.get(), e.length);
        memoryBytes_ -= e.length;
    } else {
        for (uint32_t done = 0; done < e.length;) {
            const ssize_t n = ::pread(spillFd_, data + done, e.length - done, off_t(fileRead_ + done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                spillFailed_ = true;
                return false;
            }
            done += uint32_t(n);
        }
        fileRead_ += e.length;
        // Once the file is drained its space is given back and used again from the start.
        if (--fileEntries_ == 0) {
            fileRead_ = fileWrite_ = 0;
            if (::ftruncate(spillFd_, 0) != 0) {
                // Only disk space is at stake; the offsets start afresh either way.
            }
        }
    }
    count = e.length;
    entries_.pop_front();
    return true;
}

}  // namespace morvel
