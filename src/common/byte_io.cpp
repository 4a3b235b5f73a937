/*
 * Moves bytes between the program and descriptors or memory, behind one reading and one writing
 * interface. read and peek take bytes from a derived class's fill; a read-ahead buffer serves
 * sources that cannot seek, while seekable ones are read straight into the caller's memory. Writes
 * collect in a buffer that drain passes to put, and patch flushes it before overwriting earlier
 * bytes with putAt. A failure sets failed_, after which no further fill or put is tried.
 */
#include "common/byte_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

namespace morvel {

// Returns less than size only at the end of input or on failure, since short fills are repeated.
size_t ByteSource::read(uint8_t* data, size_t size) {
    size_t done = 0;
    if (bufferPos_ < bufferEnd_) {
        const size_t take = size < bufferEnd_ - bufferPos_ ? size : bufferEnd_ - bufferPos_;
        std::memcpy(data, buffer_.get() + bufferPos_, take);
        bufferPos_ += take;
        done = take;
    }
    while (done < size && !ended_ && !failed_) {
        const size_t want = size - done;
        // Leftover bytes are used up by now, so the buffer can be refilled without loss. Small
        // reads from a pipe ask for a whole buffer and keep the rest; large ones go straight to
        // data.
        if (!seekable_ && want < BUFFER_SIZE) {
            if (!buffer_) {
                buffer_.reset(new (std::nothrow) uint8_t[BUFFER_SIZE]);
                if (!buffer_) {
                    failed_ = true;
                    break;
                }
            }
            const size_t n = fill(buffer_.get(), BUFFER_SIZE);
            if (n == 0) {
                ended_ = !seekable_;
                break;
            }
            const size_t take = want < n ? want : n;
            std::memcpy(data + done, buffer_.get(), take);
            bufferPos_ = take;
            bufferEnd_ = n;
            done += take;
        } else {
            const size_t n = fill(data + done, want);
            if (n == 0) {
                // A file may still grow; a pipe that has ended stays ended (a terminal
                // would otherwise wait for a second end of input).
                ended_ = !seekable_;
                break;
            }
            done += n;
        }
    }
    position_ += done;
    return done;
}

size_t ByteSource::peek(uint8_t* data, size_t size) {
    // PEEK_LIMIT must not exceed BUFFER_SIZE: with a full buffer the loop below would ask fill for
    // 0 bytes and take the answer for the end of input.
    if (size > PEEK_LIMIT) size = PEEK_LIMIT;
    if (seekable_) {
        const uint64_t at = position_;
        const size_t n = read(data, size);
        seek(at);
        return n;
    }
    // Gather the bytes at the front of the read-ahead buffer, which read() serves first.
    if (!buffer_) {
        buffer_.reset(new (std::nothrow) uint8_t[BUFFER_SIZE]);
        if (!buffer_) {
            failed_ = true;
            return 0;
        }
    }
    // Pending bytes move to the front so that the whole rest of the buffer is free for fill; the
    // ranges may overlap, hence memmove.
    if (bufferPos_ > 0) {
        std::memmove(buffer_.get(), buffer_.get() + bufferPos_, bufferEnd_ - bufferPos_);
        bufferEnd_ -= bufferPos_;
        bufferPos_ = 0;
    }
    while (bufferEnd_ < size && !ended_ && !failed_) {
        const size_t n = fill(buffer_.get() + bufferEnd_, BUFFER_SIZE - bufferEnd_);
        if (n == 0) ended_ = true;
        bufferEnd_ += n;
    }
    const size_t n = size < bufferEnd_ ? size : bufferEnd_;
    std::memcpy(data, buffer_.get(), n);
    return n;
}

bool ByteSource::seek(uint64_t offset) {
    if (!seekable_ || failed_) return false;
    // A refused offset is a lasting failure, unlike a seek on a source that cannot seek, which
    // just returns false.
    if (!seekTo(offset)) {
        failed_ = true;
        return false;
    }
    bufferPos_ = bufferEnd_ = 0;
    ended_ = false;
    position_ = offset;
    return true;
}

bool ByteSink::write(const uint8_t* data, size_t size) {
    if (failed_) return false;
    if (size == 0) return true;
    if (!buffer_) {
        buffer_.reset(new (std::nothrow) uint8_t[BUFFER_SIZE]);
        if (!buffer_) {
            failed_ = true;
            return false;
        }
    }
    if (buffered_ + size > BUFFER_SIZE && !drain()) return false;
    // The buffer is empty here: anything pending plus a size this large would have been drained
    // above. So the direct put keeps the bytes in order.
    if (size >= BUFFER_SIZE) {
        if (!put(data, size)) {
            failed_ = true;
            return false;
        }
    } else {
        std::memcpy(buffer_.get() + buffered_, data, size);
        buffered_ += size;
    }
    written_ += size;
    return true;
}

bool ByteSink::drain() {
    if (buffered_ && !put(buffer_.get(), buffered_)) failed_ = true;
    // Cleared even when put failed: the sink then accepts nothing more and the bytes are not tried
    // again.
    buffered_ = 0;
    return !failed_;
}

bool ByteSink::flush() { return !failed_ && drain(); }

bool ByteSink::patch(uint64_t offset, const uint8_t* data, size_t size) {
    // Only bytes already written can be replaced, and the flush makes sure they are in the target
    // and not still in the buffer.
    if (!canPatch_ || offset + size > written_ || !flush()) return false;
    if (!putAt(offset, data, size)) failed_ = true;
    return !failed_;
}

namespace {

bool interrupted(const volatile std::sig_atomic_t* stop) { return stop && *stop; }

}  // namespace

FdSource::FdSource(int fd, bool owned, const volatile std::sig_atomic_t* stop)
    : fd_(fd), owned_(owned), stop_(stop) {
    // Standard input may be a file read from the middle: offsets count from where we start.
    // A regular file of size 0 is read in order as a stream: files under /proc and /sys say
    // 0 and hold text all the same (a file that is really empty ends at once either way).
    struct stat st;
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 && at >= 0) {
        seekable_ = true;
        base_ = uint64_t(at);
        // Started at byte 100 of a 250-byte file the length is 150; started past the end it is 0.
        length_ = uint64_t(st.st_size) > base_ ? uint64_t(st.st_size) - base_ : 0;
    }
}

FdSource::~FdSource() {
    if (owned_) ::close(fd_);
}

size_t FdSource::fill(uint8_t* data, size_t size) {
    for (;;) {
        const ssize_t n = ::read(fd_, data, size);
        if (n >= 0) return size_t(n);
        // A signal restarts the read unless the stop flag is set; then it counts as a failure.
        if (errno == EINTR && !interrupted(stop_)) continue;
        failed_ = true;
        return 0;
    }
}

bool FdSource::shrank() const {
    struct stat st;
    return length_ != SIZE_UNKNOWN && ::fstat(fd_, &st) == 0 && uint64_t(st.st_size) < base_ + length_;
}

bool FdSource::seekTo(uint64_t offset) {
    return ::lseek(fd_, off_t(base_ + offset), SEEK_SET) == off_t(base_ + offset);
}

MemorySource::MemorySource(const uint8_t* data, size_t size) : data_(data), size_(size) {
    seekable_ = true;
    length_ = size;
}

size_t MemorySource::fill(uint8_t* data, size_t size) {
    const size_t n = size < size_ - at_ ? size : size_ - at_;
    if (n) std::memcpy(data, data_ + at_, n);
    at_ += n;
    return n;
}

bool MemorySource::seekTo(uint64_t offset) {
    // An offset equal to size_ is allowed and leaves nothing to read.
    if (offset > size_) return false;
    at_ = size_t(offset);
    return true;
}

FdSink::FdSink(int fd, bool owned, const volatile std::sig_atomic_t* stop) : fd_(fd), owned_(owned), stop_(stop) {
    // Patching needs a regular file written at a known offset: with O_APPEND every write
    // lands at the end, and standard output may already hold bytes before ours.
    struct stat st;
    const int flags = ::fcntl(fd, F_GETFL);
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    canPatch_ = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && at >= 0 && flags >= 0 && !(flags & O_APPEND);
    base_ = at > 0 ? uint64_t(at) : 0;
}

FdSink::~FdSink() { close(); }

bool FdSink::close() {
    bool ok = flush();
    if (owned_ && fd_ >= 0 && ::close(fd_) != 0) ok = false;
    // Ownership ends even if closing failed, so the destructor cannot close a descriptor number
    // that may since belong to another file.
    owned_ = false;
    return ok;
}

bool FdSink::put(const uint8_t* data, size_t size) {
    while (size) {
        const ssize_t n = ::write(fd_, data, size);
        if (n < 0) {
            if (errno == EINTR && !interrupted(stop_)) continue;
            return false;
        }
        data += n;
        size -= size_t(n);
    }
    return true;
}

bool FdSink::putAt(uint64_t offset, const uint8_t* data, size_t size) {
    while (size) {
        // pwrite leaves the file position alone, so later put calls still continue after the last
        // byte written.
        const ssize_t n = ::pwrite(fd_, data, size, off_t(base_ + offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= size_t(n);
        offset += uint64_t(n);
    }
    return true;
}

VectorSink::VectorSink(std::vector<uint8_t>& out) : out_(out) { canPatch_ = true; }

bool VectorSink::put(const uint8_t* data, size_t size) {
    try {
        out_.insert(out_.end(), data, data + size);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

bool VectorSink::putAt(uint64_t offset, const uint8_t* data, size_t size) {
    // Offsets index the vector itself, so they agree with the sink's count only if the vector was
    // empty at the start.
    if (offset + size > out_.size()) return false;
    std::memcpy(out_.data() + offset, data, size);
    return true;
}

}  // namespace morvel
