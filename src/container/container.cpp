// Container header and chunk store.
//
// A chunk is a flag byte (bit 7: RangeStream, bit 6: full size, no length field), an
// optional 4-byte little-endian length and the payload. Each stream's reader keeps its own
// file offset and passes over the other stream's chunks by their headers alone; on a
// source that cannot seek the passed-over chunks are held for their own reader instead.
#include "container/container.h"

#include <fcntl.h>

#include <cstring>
#include <new>

#include "common/damage.h"

namespace morvel {

namespace {

void putLe(uint8_t* p, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) p[i] = uint8_t(v >> (8 * i));
}

uint64_t getLe(const uint8_t* p, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= uint64_t(p[i]) << (8 * i);
    return v;
}

void writeChunk(Container& c, uint8_t flag, const uint8_t* data, uint32_t count) {
    if (c.writeFailed || !c.sink) return;
    uint8_t head[5];
    size_t headLen = 1;
    if (count == uint32_t(c.header.chunkUnit) * 1024) {
        flag |= CHUNK_FULL;
    } else {
        putLe(head + 1, count, 4);
        headLen = 5;
    }
    head[0] = flag;
    if (!c.sink->write(head, headLen) || !c.sink->write(data, count)) c.writeFailed = true;
}

constexpr uint32_t READ_AHEAD_BYTES = 16384;

// Charges a chunk met by a reader against the file's budget.
bool charge(Container& c, uint64_t bytes) {
    if (bytes > c.chunkBudget - c.chunkBytes) return false;
    c.chunkBytes += bytes;
    return true;
}

// Reads `size` bytes at `pos` of a seekable source through the stream's read-ahead. A long
// payload takes what the read-ahead holds of it and reads the rest straight into `data`.
bool readAt(Container& c, Container::ReadAhead& a, uint64_t pos, uint8_t* data, size_t size) {
    ByteSource& in = *c.source;
    const uint64_t end = a.start + a.size;
    if (pos >= a.start && pos + size <= end) {
        std::memcpy(data, a.bytes.get() + (pos - a.start), size);
        return true;
    }
    if (size >= READ_AHEAD_BYTES / 2) {
        size_t have = 0;
        if (pos >= a.start && pos < end) {
            have = size_t(end - pos);
            std::memcpy(data, a.bytes.get() + (pos - a.start), have);
        }
        return in.seek(pos + have) && in.read(data + have, size - have) == size - have;
    }
    if (!a.bytes) {
        a.bytes.reset(new (std::nothrow) uint8_t[READ_AHEAD_BYTES]);
        if (!a.bytes) return false;
    }
    const uint64_t left = c.fileSize > pos ? c.fileSize - pos : 0;
    const size_t want = size_t(left < READ_AHEAD_BYTES ? left : READ_AHEAD_BYTES);
    a.size = 0;
    if (!in.seek(pos)) return false;
    a.size = uint32_t(in.read(a.bytes.get(), want));
    a.start = pos;
    if (a.size < size) return false;
    std::memcpy(data, a.bytes.get(), size);
    return true;
}

// Scans from `readPos` for the next chunk whose bit 7 equals `rangeFlag` and reads its payload.
// A read that fails part way (the file cut short, or an I/O error, which the run tells apart
// by the source's own state) is damage here like a length no writer gives.
int readChunkAt(Container& c, uint64_t& readPos, uint8_t rangeFlag, uint8_t* data, uint32_t* countOut) {
    Container::ReadAhead& a = c.ahead[rangeFlag ? 1 : 0];
    const uint64_t capacity = uint64_t(c.header.chunkUnit) * 1024;
    for (;;) {
        MORVEL_DAMAGED_IF(readPos >= c.fileSize);
        uint8_t head[5];
        MORVEL_DAMAGED_IF(!readAt(c, a, readPos, head, 1));
        uint64_t length;
        uint64_t next = readPos + 1;
        if (head[0] & CHUNK_FULL) {
            length = capacity;
        } else {
            MORVEL_DAMAGED_IF(!readAt(c, a, next, head + 1, 4));
            length = getLe(head + 1, 4);
            next += 4;
        }
        MORVEL_DAMAGED_IF(length > capacity || length > c.fileSize - next || !charge(c, next - readPos));
        readPos = next + length;
        if ((head[0] & CHUNK_RANGE) != rangeFlag) continue;
        MORVEL_DAMAGED_IF(!charge(c, length) || (length && !readAt(c, a, next, data, size_t(length))));
        *countOut = uint32_t(length);
        return 0;
    }
}

// The same on a source read in order: the reader's own chunks held earlier come first;
// otherwise the source is read on, and the other stream's chunks go into the hold (whose
// temporary file may fail too, or its limit be reached: the run tells those apart by the
// hold's own state). The other stream's chunks after an empty one are never read, so they
// are passed over rather than held; `data` has room for any payload.
int readChunkInOrder(Container& c, uint8_t rangeFlag, uint8_t* data, uint32_t* countOut) {
    const bool range = rangeFlag != 0;
    if (!c.hold.empty() && c.hold.holdsRange() == range) {
        MORVEL_DAMAGED_IF(!c.hold.pop(data, *countOut));
        return 0;
    }
    ByteSource& in = *c.source;
    const uint64_t capacity = uint64_t(c.header.chunkUnit) * 1024;
    for (;;) {
        uint8_t head[5];
        MORVEL_DAMAGED_IF(in.read(head, 1) != 1);
        uint64_t length = capacity;
        uint64_t headBytes = 1;
        if (!(head[0] & CHUNK_FULL)) {
            MORVEL_DAMAGED_IF(in.read(head + 1, 4) != 4);
            length = getLe(head + 1, 4);
            headBytes = 5;
        }
        MORVEL_DAMAGED_IF(length > capacity || !charge(c, headBytes + length));
        const bool own = (head[0] & CHUNK_RANGE) == rangeFlag;
        const int stream = (head[0] & CHUNK_RANGE) ? 1 : 0;
        if (own || c.streamEnded[stream]) {
            MORVEL_DAMAGED_IF(length && in.read(data, size_t(length)) != length);
            MORVEL_DAMAGED_IF(!own && !c.hold.passOver(uint32_t(length)));
            if (!own) continue;
            if (length == 0) c.streamEnded[stream] = true;
            *countOut = uint32_t(length);
            return 0;
        }
        if (length == 0) c.streamEnded[stream] = true;
        MORVEL_DAMAGED_IF(!c.hold.push(!range, in, uint32_t(length)));
    }
}

// The coder's callbacks answer yes or no; a damaged layout also stays marked, so that
// neither stream reads on past it.
bool readChunk(Container& c, uint64_t& readPos, uint8_t rangeFlag, uint8_t* data, uint32_t* countOut) {
    if (c.readDamaged || !c.source) return false;
    const int rc = c.source->seekable() ? readChunkAt(c, readPos, rangeFlag, data, countOut)
                                        : readChunkInOrder(c, rangeFlag, data, countOut);
    if (rc != 0) c.readDamaged = true;
    return rc == 0;
}

}  // namespace

int attachContainer(Container& c, ByteSource& source) {
    closeContainer(c);
    c.source = &source;
    c.writeFailed = false;
    c.readDamaged = false;
    c.fileSize = source.seekable() ? source.length() : SIZE_UNKNOWN;
    c.chunkBytes = 0;
    c.streamEnded[0] = c.streamEnded[1] = false;
    for (Container::ReadAhead& a : c.ahead) a.size = 0;
    if (source.seekable() && !source.seek(0)) return ERR_BAD_MAGIC;
    const int rc = readHeader(c);
    c.chunkBudget = rc == 0 && c.header.uncompressedSize != SIZE_UNKNOWN ? chunkBytesBound(c.header.uncompressedSize)
                                                                          : UINT64_MAX;
    return rc;
}

uint64_t chunkBytesBound(uint64_t size) {
    constexpr uint64_t SLACK = 16ull << 20;
    return size > (UINT64_MAX - SLACK) / 4 ? UINT64_MAX : 4 * size + SLACK;
}

int openContainer(Container& c, const char* path) {
    closeContainer(c);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return ERR_OPEN_INPUT;
    std::unique_ptr<ByteSource> source(new (std::nothrow) FdSource(fd, true));
    if (!source) {
        ::close(fd);
        return ERR_NO_MEMORY;
    }
    const int rc = attachContainer(c, *source);
    c.ownedSource = std::move(source);
    return rc;
}

int startContainer(Container& c, ByteSink& sink) {
    closeContainer(c);
    c.sink = &sink;
    c.writeFailed = false;
    c.readDamaged = false;
    return writeHeader(c);
}

int createContainer(Container& c, const char* path) {
    closeContainer(c);
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return ERR_CREATE_OUTPUT;
    std::unique_ptr<FdSink> sink(new (std::nothrow) FdSink(fd, true));
    if (!sink) {
        ::close(fd);
        return ERR_NO_MEMORY;
    }
    const int rc = startContainer(c, *sink);
    c.ownedSink = std::move(sink);
    return rc;
}

bool closeContainer(Container& c) {
    bool ok = true;
    if (c.sink && !c.sink->flush()) ok = false;
    if (c.ownedSink && !c.ownedSink->close()) ok = false;
    c.ownedSink.reset();
    c.ownedSource.reset();
    c.sink = nullptr;
    c.source = nullptr;
    return ok;
}

int readHeader(Container& c) {
    ByteSource& in = *c.source;
    uint8_t fixed[HEADER_FIXED_BYTES];
    size_t got = in.read(fixed, 3);
    if (got < 3 || std::memcmp(fixed, "qvz", 3) != 0) return ERR_BAD_MAGIC;
    if (in.read(fixed + 3, 1) != 1 || fixed[3] != CONTAINER_VERSION) return ERR_BAD_VERSION;

    // From here on the file is a compressed file whatever follows: a header that is cut
    // short or holds values no compressor writes is damage, not a foreign file.
    ContainerHeader& h = c.header;
    h.name.clear();
    h.nameLength = 0;
    MORVEL_DAMAGED_IF(in.read(fixed + 4, HEADER_FIXED_BYTES - 4) != HEADER_FIXED_BYTES - 4);
    std::memcpy(h.reserved, fixed + HEADER_CHECKSUM_OFFSET, 8);
    h.uncompressedSize = getLe(fixed + HEADER_SIZE_OFFSET, 8);
    h.dictionarySize = uint32_t(getLe(fixed + HEADER_DICTIONARY_OFFSET, 4));
    h.chunkUnit = uint16_t(getLe(fixed + HEADER_CHUNK_UNIT_OFFSET, 2));
    h.nameLength = uint16_t(getLe(fixed + HEADER_NAME_LENGTH_OFFSET, 2));
    MORVEL_DAMAGED_IF(h.chunkUnit == 0 || h.dictionarySize > MAX_DICTIONARY_SIZE);
    // Read straight into the record: a buffer for the longest name would put 64 KB on the
    // stack of whatever thread the caller runs on. Never more than the file holds.
    const uint64_t want = uint64_t(h.nameLength) + 1;
    const uint64_t room = c.fileSize > HEADER_FIXED_BYTES ? c.fileSize - HEADER_FIXED_BYTES : 0;
    h.name.resize(size_t(want < room ? want : room));
    got = h.name.empty() ? 0 : in.read(reinterpret_cast<uint8_t*>(&h.name[0]), h.name.size());
    h.name.resize(got < h.nameLength ? got : h.nameLength);
    MORVEL_DAMAGED_IF(got != want);
    c.rangeReadPos = c.bitReadPos = HEADER_FIXED_BYTES + uint64_t(h.nameLength) + 1;
    return 0;
}

int writeHeader(Container& c) {
    const ContainerHeader& h = c.header;
    uint8_t fixed[HEADER_FIXED_BYTES];
    std::memcpy(fixed, h.magic, 3);
    fixed[3] = h.version;
    std::memcpy(fixed + HEADER_CHECKSUM_OFFSET, h.reserved, 8);
    putLe(fixed + HEADER_SIZE_OFFSET, h.uncompressedSize, 8);
    putLe(fixed + HEADER_DICTIONARY_OFFSET, h.dictionarySize, 4);
    putLe(fixed + HEADER_CHUNK_UNIT_OFFSET, h.chunkUnit, 2);
    putLe(fixed + HEADER_NAME_LENGTH_OFFSET, h.nameLength, 2);
    const uint8_t terminator = 0;
    if (!c.sink->write(fixed, sizeof fixed) ||
        !c.sink->write(reinterpret_cast<const uint8_t*>(h.name.data()), h.nameLength) ||
        !c.sink->write(&terminator, 1))
        c.writeFailed = true;
    return 0;
}

bool rewriteUncompressedSize(Container& c, uint64_t size) {
    uint8_t field[8];
    putLe(field, size, 8);
    c.header.uncompressedSize = size;
    if (!c.sink || !c.sink->canPatch()) return false;
    if (!c.sink->patch(HEADER_SIZE_OFFSET, field, 8)) {
        c.writeFailed = true;
        return false;
    }
    return true;
}

uint64_t headerChecksum(const ContainerHeader& h) { return getLe(h.reserved, 8); }

void setHeaderChecksum(ContainerHeader& h, uint64_t field) { putLe(h.reserved, field, 8); }

bool rewriteChecksum(Container& c, uint64_t field) {
    setHeaderChecksum(c.header, field);
    if (!c.sink || !c.sink->canPatch()) return false;
    if (!c.sink->patch(HEADER_CHECKSUM_OFFSET, c.header.reserved, 8)) {
        c.writeFailed = true;
        return false;
    }
    return true;
}

bool writeTrailer(Container& c, const Trailer& trailer) {
    uint8_t bytes[TRAILER_BYTES];
    writeTrailerBytes(trailer, bytes);
    if (c.writeFailed || !c.sink || !c.sink->write(bytes, sizeof bytes)) c.writeFailed = true;
    return !c.writeFailed;
}

TrailerKind readTrailer(Container& c, uint64_t maxChunks, Trailer& out, uint64_t* endOffset) {
    if (!c.source) return TrailerKind::none;
    ByteSource& in = *c.source;
    const uint64_t capacity = uint64_t(c.header.chunkUnit) * 1024;
    const bool seekable = in.seekable();
    uint64_t pos = c.rangeReadPos > c.bitReadPos ? c.rangeReadPos : c.bitReadPos;
    if (!seekable) pos = in.position();
    uint8_t bytes[ByteSource::PEEK_LIMIT];
    TrailerKind kind = TrailerKind::none;
    // Looked at before anything is taken, and no more than each step needs: on a source
    // read in order, what is not a trailer or a whole small chunk (the next file, a chunk
    // cut short) stays there for whoever reads on, as it does in a file; and a source fed
    // as the bytes come (a push decoder) is asked for 4 bytes past the chunks, not for all
    // it could look at, before the end can be told.
    const auto look = [&](size_t want) -> size_t {
        if (want > sizeof bytes) want = sizeof bytes;
        if (!seekable) return in.peek(bytes, want);
        const uint64_t left = pos < c.fileSize ? c.fileSize - pos : 0;
        const size_t n = size_t(left < want ? left : want);
        return n && (!in.seek(pos) || in.read(bytes, n) != n) ? 0 : n;
    };
    for (uint64_t chunks = 0;; ++chunks) {
        size_t n = look(sizeof TRAILER_MAGIC);
        if (n == sizeof TRAILER_MAGIC && std::memcmp(bytes, TRAILER_MAGIC, n) == 0) n = look(TRAILER_BYTES);
        kind = readTrailerBytes(bytes, n, out);
        if (kind == TrailerKind::trailer) {
            pos += TRAILER_BYTES;
            if (!seekable && in.read(bytes, TRAILER_BYTES) != TRAILER_BYTES) kind = TrailerKind::damaged;
        }
        if (kind != TrailerKind::none || chunks == maxChunks || n == 0) break;
        if (n >= 4 && std::memcmp(bytes, "qvz\4", 4) == 0) break;
        // A chunk no reader took holds only what the readers did not need: the last bytes
        // of a stream, a few at most. A full one, or one longer than can be looked at, is
        // left alone.
        if (bytes[0] & CHUNK_FULL) break;
        if ((n = look(5)) < 5) break;
        const uint64_t length = getLe(bytes + 1, 4);
        if (length > capacity || 5 + length > sizeof bytes || look(size_t(5 + length)) != 5 + length) break;
        if (!seekable && in.read(bytes, size_t(5 + length)) != 5 + length) break;
        pos += 5 + length;
    }
    if (endOffset) *endOffset = seekable ? pos : in.position();
    return kind;
}

TrailerKind findTrailer(Container& c, uint8_t* scratch, Trailer& out) {
    if (!c.source) return TrailerKind::none;
    ByteSource& in = *c.source;
    const uint64_t capacity = uint64_t(c.header.chunkUnit) * 1024;
    uint8_t bytes[TRAILER_BYTES];
    if (in.seekable()) {
        for (uint64_t pos = c.rangeReadPos;;) {
            if (pos >= c.fileSize) return TrailerKind::none;
            const uint64_t left = c.fileSize - pos;
            const size_t n = size_t(left < TRAILER_BYTES ? left : TRAILER_BYTES);
            if (!in.seek(pos) || in.read(bytes, n) != n) return TrailerKind::none;
            const TrailerKind kind = readTrailerBytes(bytes, n, out);
            if (kind != TrailerKind::none) return kind;
            uint64_t length = capacity;
            uint64_t head = 1;
            if (!(bytes[0] & CHUNK_FULL)) {
                if (n < 5) return TrailerKind::none;
                length = getLe(bytes + 1, 4);
                head = 5;
            }
            if (length > capacity || head + length > left) return TrailerKind::none;
            pos += head + length;
        }
    }
    for (;;) {
        const size_t n = in.peek(bytes, TRAILER_BYTES);
        const TrailerKind kind = readTrailerBytes(bytes, n, out);
        if (kind != TrailerKind::none || n == 0) return kind;
        uint64_t length = capacity;
        if (in.read(bytes, 1) != 1) return TrailerKind::none;
        if (!(bytes[0] & CHUNK_FULL)) {
            if (in.read(bytes + 1, 4) != 4) return TrailerKind::none;
            length = getLe(bytes + 1, 4);
        }
        if (length > capacity || (length && in.read(scratch, size_t(length)) != length)) return TrailerKind::none;
    }
}

void writeRangeChunk(void* store, const uint8_t* data, uint32_t count) {
    writeChunk(*static_cast<Container*>(store), CHUNK_RANGE, data, count);
}

void writeBitChunk(void* store, const uint8_t* data, uint32_t count) {
    writeChunk(*static_cast<Container*>(store), 0, data, count);
}

bool readRangeChunk(void* store, uint8_t* data, uint32_t* countOut) {
    Container& c = *static_cast<Container*>(store);
    return readChunk(c, c.rangeReadPos, CHUNK_RANGE, data, countOut);
}

bool readBitChunk(void* store, uint8_t* data, uint32_t* countOut) {
    Container& c = *static_cast<Container*>(store);
    return readChunk(c, c.bitReadPos, 0, data, countOut);
}

}  // namespace morvel
