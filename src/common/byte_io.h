// Where a run's bytes come from and go to. The codec never touches a file itself: the
// container reads a ByteSource and writes a ByteSink, so one compression run and one
// decompression run serve files, memory, pipes and a caller's own reader and writer.
//
// Calls are made per chunk or per megabyte, never per byte, so the one virtual call per
// read or write costs nothing measurable.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/constants.h"

namespace morvel {

class ByteSource {
public:
    virtual ~ByteSource() = default;
    ByteSource() = default;
    ByteSource(const ByteSource&) = delete;
    ByteSource& operator=(const ByteSource&) = delete;

    // Reads `size` bytes, gathering short pieces; returns fewer only at the end of the input
    // or on a failure, which failed() then tells apart.
    size_t read(uint8_t* data, size_t size);
    // Looks at the first bytes without consuming them (at most PEEK_LIMIT), so that the
    // direction of a run can be chosen from a pipe that cannot be read twice.
    size_t peek(uint8_t* data, size_t size);
    // Random access, for sources that can seek (files, memory).
    bool seek(uint64_t offset);
    bool seekable() const { return seekable_; }
    bool failed() const { return failed_; }
    // The length when it is known in advance (regular files, memory), else SIZE_UNKNOWN.
    uint64_t length() const { return length_; }
    // Bytes delivered so far; the offset of the next byte of a source that cannot seek.
    uint64_t position() const { return position_; }
    // True when the source is a file now shorter than the length measured at the start: it
    // was cut while it was read. A file that only states more than it holds (under /sys)
    // goes on stating it.
    virtual bool shrank() const { return false; }

    static constexpr size_t PEEK_LIMIT = 64;

protected:
    // One raw read: up to `size` bytes, 0 at the end. A failure sets failed_ and returns 0.
    virtual size_t fill(uint8_t* data, size_t size) = 0;
    virtual bool seekTo(uint64_t) { return false; }

    bool seekable_ = false;
    bool failed_ = false;
    uint64_t length_ = SIZE_UNKNOWN;

private:
    // Read-ahead for sources that cannot seek: chunk headers are a few bytes each, and a
    // pipe should not cost a system call for every one of them.
    static constexpr size_t BUFFER_SIZE = 65536;
    std::unique_ptr<uint8_t[]> buffer_;
    size_t bufferPos_ = 0;
    size_t bufferEnd_ = 0;
    bool ended_ = false;
    uint64_t position_ = 0;
};

class ByteSink {
public:
    virtual ~ByteSink() = default;
    ByteSink() = default;
    ByteSink(const ByteSink&) = delete;
    ByteSink& operator=(const ByteSink&) = delete;

    // Writes all `size` bytes or fails; after a failure every further write fails too.
    bool write(const uint8_t* data, size_t size);
    // Hands on everything buffered. Returns false when any write has failed.
    bool flush();
    // Whether bytes already written may be rewritten (a file or memory, not a pipe): header
    // fields known only at the end of a run (the real uncompressed size) are patched in.
    bool canPatch() const { return canPatch_; }
    // Rewrites `size` bytes at `offset` of what was written; writing then continues at the end.
    bool patch(uint64_t offset, const uint8_t* data, size_t size);
    bool failed() const { return failed_; }
    uint64_t written() const { return written_; }

protected:
    // One raw write of all `size` bytes; false on failure.
    virtual bool put(const uint8_t* data, size_t size) = 0;
    virtual bool putAt(uint64_t, const uint8_t*, size_t) { return false; }

    bool canPatch_ = false;

private:
    static constexpr size_t BUFFER_SIZE = 65536;
    bool drain();
    std::unique_ptr<uint8_t[]> buffer_;
    size_t buffered_ = 0;
    bool failed_ = false;
    uint64_t written_ = 0;
};

// A file descriptor: a regular file seeks and knows its length; a pipe, a terminal, a
// device or a regular file that says it is empty is read in order. `stop` (may be null) ends a read that a signal interrupted.
class FdSource final : public ByteSource {
public:
    FdSource(int fd, bool owned, const volatile std::sig_atomic_t* stop = nullptr);
    ~FdSource() override;
    int fd() const { return fd_; }
    bool shrank() const override;

private:
    size_t fill(uint8_t* data, size_t size) override;
    bool seekTo(uint64_t offset) override;
    int fd_;
    bool owned_;
    const volatile std::sig_atomic_t* stop_;
    uint64_t base_ = 0;  // the file offset of our first byte
};

class MemorySource final : public ByteSource {
public:
    MemorySource(const uint8_t* data, size_t size);

private:
    size_t fill(uint8_t* data, size_t size) override;
    bool seekTo(uint64_t offset) override;
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

// The descriptor is not closed here when owned is false (standard output); close() reports
// a failed close of an owned one, which can be a lost write on some file systems.
class FdSink final : public ByteSink {
public:
    FdSink(int fd, bool owned, const volatile std::sig_atomic_t* stop = nullptr);
    ~FdSink() override;
    bool close();
    int fd() const { return fd_; }

private:
    bool put(const uint8_t* data, size_t size) override;
    bool putAt(uint64_t offset, const uint8_t* data, size_t size) override;
    int fd_;
    bool owned_;
    const volatile std::sig_atomic_t* stop_;
    uint64_t base_ = 0;  // the file offset of our first byte
};

class VectorSink final : public ByteSink {
public:
    explicit VectorSink(std::vector<uint8_t>& out);

private:
    bool put(const uint8_t* data, size_t size) override;
    bool putAt(uint64_t offset, const uint8_t* data, size_t size) override;
    std::vector<uint8_t>& out_;
};

}  // namespace morvel
