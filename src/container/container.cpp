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

// Scans from `readPos` for the next chunk whose bit 7 equals `rangeFlag` and reads its payload.
// A read that fails part way (the file cut short, or an I/O error, which the run tells apart
// by the source's own state) is damage here like a length no writer gives.
int readChunkAt(Container& c, uint64_t& readPos, uint8_t rangeFlag, uint8_t* data, uint32_t* countOut) {
    ByteSource& in = *c.source;
    const uint64_t capacity = uint64_t(c.header.chunkUnit) * 1024;
    for (;;) {
        MORVEL_DAMAGED_IF(readPos >= c.fileSize || !in.seek(readPos));
        uint8_t head[5];
        MORVEL_DAMAGED_IF(in.read(head, 1) != 1);
        uint64_t length;
        uint64_t next = readPos + 1;
        if (head[0] & CHUNK_FULL) {
            length = capacity;
        } else {
            MORVEL_DAMAGED_IF(in.read(head + 1, 4) != 4);
            length = getLe(head + 1, 4);
            next += 4;
        }
        MORVEL_DAMAGED_IF(length > capacity || length > c.fileSize - next);
        readPos = next + length;
        if ((head[0] & CHUNK_RANGE) != rangeFlag) continue;
        MORVEL_DAMAGED_IF(length && in.read(data, size_t(length)) != length);
        *countOut = uint32_t(length);
        return 0;
    }
}

// The same on a source read in order: the reader's own chunks held earlier come first;
// otherwise the source is read on, and the other stream's chunks go into the hold (whose
// temporary file may fail too: the run tells that apart by the hold's own state).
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
        if (!(head[0] & CHUNK_FULL)) {
            MORVEL_DAMAGED_IF(in.read(head + 1, 4) != 4);
            length = getLe(head + 1, 4);
        }
        MORVEL_DAMAGED_IF(length > capacity);
        if ((head[0] & CHUNK_RANGE) == rangeFlag) {
            MORVEL_DAMAGED_IF(length && in.read(data, size_t(length)) != length);
            *countOut = uint32_t(length);
            return 0;
        }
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
    if (source.seekable() && !source.seek(0)) return ERR_BAD_MAGIC;
    return readHeader(c);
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
