// Container header and chunk store.
//
// A chunk is a flag byte (bit 7: RangeStream, bit 6: full size, no length field), an
// optional 4-byte little-endian length and the payload. Each stream's reader keeps its own
// file offset and passes over the other stream's chunks by their headers alone.
#include "container/container.h"

#include <cstring>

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
    if (c.writeFailed || !c.file) return;
    uint8_t head[5];
    size_t headLen = 1;
    if (count == uint32_t(c.header.chunkUnit) * 1024) {
        flag |= CHUNK_FULL;
    } else {
        putLe(head + 1, count, 4);
        headLen = 5;
    }
    head[0] = flag;
    if (std::fwrite(head, 1, headLen, c.file) != headLen ||
        (count && std::fwrite(data, 1, count, c.file) != count))
        c.writeFailed = true;
}

// Scans from `readPos` for the next chunk whose bit 7 equals `rangeFlag` and reads its payload.
bool readChunk(Container& c, uint64_t& readPos, uint8_t rangeFlag, uint8_t* data, uint32_t* countOut) {
    if (c.readDamaged || !c.file) return false;
    const uint64_t capacity = uint64_t(c.header.chunkUnit) * 1024;
    for (;;) {
        if (readPos >= c.fileSize || fseeko(c.file, off_t(readPos), SEEK_SET) != 0) break;
        uint8_t head[5];
        if (std::fread(head, 1, 1, c.file) != 1) break;
        uint64_t length;
        uint64_t next = readPos + 1;
        if (head[0] & CHUNK_FULL) {
            length = capacity;
        } else {
            if (std::fread(head + 1, 1, 4, c.file) != 4) break;
            length = getLe(head + 1, 4);
            next += 4;
        }
        if (length > capacity || length > c.fileSize - next) break;
        readPos = next + length;
        if ((head[0] & CHUNK_RANGE) != rangeFlag) continue;
        if (length && std::fread(data, 1, length, c.file) != length) break;
        *countOut = uint32_t(length);
        return true;
    }
    c.readDamaged = true;
    return false;
}

}  // namespace

int attachContainer(Container& c, FILE* file) {
    closeContainer(c);
    c.file = file;
    c.writeFailed = false;
    c.readDamaged = false;
    c.fileSize = 0;
    if (fseeko(file, 0, SEEK_END) == 0) {
        off_t end = ftello(file);
        if (end > 0) c.fileSize = uint64_t(end);
    }
    fseeko(file, 0, SEEK_SET);
    return readHeader(c);
}

int openContainer(Container& c, const char* path) {
    closeContainer(c);
    FILE* f = std::fopen(path, "rb");
    if (!f) return ERR_OPEN_INPUT;
    return attachContainer(c, f);
}

int createContainer(Container& c, const char* path) {
    closeContainer(c);
    FILE* f = std::fopen(path, "wb");
    if (!f) return ERR_CREATE_OUTPUT;
    c.file = f;
    c.writeFailed = false;
    c.readDamaged = false;
    return writeHeader(c);
}

bool closeContainer(Container& c) {
    bool ok = true;
    if (c.file) {
        ok = std::fclose(c.file) == 0;
        c.file = nullptr;
    }
    return ok;
}

int readHeader(Container& c) {
    uint8_t fixed[HEADER_FIXED_BYTES];
    size_t got = std::fread(fixed, 1, 3, c.file);
    if (got < 3 || std::memcmp(fixed, "qvz", 3) != 0) return ERR_BAD_MAGIC;
    if (std::fread(fixed + 3, 1, 1, c.file) != 1 || fixed[3] != CONTAINER_VERSION) return ERR_BAD_VERSION;

    // From here on the file is a compressed file whatever follows; a header that is cut
    // short or holds impossible values marks the file as damaged instead of failing.
    ContainerHeader& h = c.header;
    c.headerDamaged = false;
    got = std::fread(fixed + 4, 1, HEADER_FIXED_BYTES - 4, c.file);
    std::memset(fixed + 4 + got, 0, HEADER_FIXED_BYTES - 4 - got);
    std::memcpy(h.reserved, fixed + 4, 8);
    h.uncompressedSize = getLe(fixed + 12, 8);
    h.dictionarySize = uint32_t(getLe(fixed + 20, 4));
    h.chunkUnit = uint16_t(getLe(fixed + 24, 2));
    h.nameLength = uint16_t(getLe(fixed + 26, 2));
    h.name.clear();
    if (got != HEADER_FIXED_BYTES - 4) {
        h.nameLength = 0;
        c.headerDamaged = true;
    } else {
        char name[MAX_NAME_LENGTH + 1];
        size_t want = size_t(h.nameLength) + 1;
        got = std::fread(name, 1, want, c.file);
        h.name.assign(name, got < h.nameLength ? got : h.nameLength);
        if (got != want) c.headerDamaged = true;
    }
    if (h.chunkUnit == 0 || h.dictionarySize > MAX_DICTIONARY_SIZE) c.headerDamaged = true;
    c.rangeReadPos = c.bitReadPos = HEADER_FIXED_BYTES + uint64_t(h.nameLength) + 1;
    return 0;
}

int writeHeader(Container& c) {
    const ContainerHeader& h = c.header;
    uint8_t fixed[HEADER_FIXED_BYTES];
    std::memcpy(fixed, h.magic, 3);
    fixed[3] = h.version;
    std::memcpy(fixed + 4, h.reserved, 8);
    putLe(fixed + 12, h.uncompressedSize, 8);
    putLe(fixed + 20, h.dictionarySize, 4);
    putLe(fixed + 24, h.chunkUnit, 2);
    putLe(fixed + 26, h.nameLength, 2);
    if (std::fwrite(fixed, 1, sizeof fixed, c.file) != sizeof fixed ||
        std::fwrite(h.name.data(), 1, h.nameLength, c.file) != h.nameLength ||
        std::fputc(0, c.file) == EOF)
        c.writeFailed = true;
    return 0;
}

bool rewriteUncompressedSize(Container& c, uint64_t size) {
    uint8_t field[8];
    putLe(field, size, 8);
    c.header.uncompressedSize = size;
    if (!c.file || fseeko(c.file, 12, SEEK_SET) != 0 || std::fwrite(field, 1, 8, c.file) != 8 ||
        fseeko(c.file, 0, SEEK_END) != 0) {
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
