#include "run/listing.h"

#include <cstdio>
#include <memory>
#include <new>

#include "common/messages.h"
#include "container/container.h"

namespace morvel {

namespace {

// The stored name comes from the file, which may be hostile: its control bytes are shown
// escaped, so that a name can neither forge rows of the table nor send the terminal
// commands.
std::string printable(const std::string& name) {
    std::string shown;
    for (const char ch : name) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c >= 0x20 && c != 0x7F) {
            shown += ch;
        } else if (c == '\n') {
            shown += "\\n";
        } else if (c == '\t') {
            shown += "\\t";
        } else if (c == '\r') {
            shown += "\\r";
        } else {
            char code[8];
            std::snprintf(code, sizeof code, "\\x%02x", c);
            shown += code;
        }
    }
    return shown;
}

}  // namespace

int readListEntry(InputFile& input, ListEntry& entry) {
    if (!input.isOpen()) return ERR_OPEN_INPUT;
    ByteSource& source = *input.source;
    Container c;
    const int rc = attachContainer(c, source);
    if (rc != 0) return rc;
    const ContainerHeader& h = c.header;
    entry.name = h.name;
    entry.uncompressedSize = h.uncompressedSize;
    entry.dictionarySize = h.dictionarySize;
    entry.chunkUnit = h.chunkUnit;
    entry.checksum = headerChecksum(h) != 0;
    // On the heap: a library call may run on a thread with a small stack. Room for a whole
    // chunk, which the walk to a trailer passes over on a source read in order.
    const size_t PIECE = size_t(h.chunkUnit) * 1024;
    std::unique_ptr<uint8_t[]> piece(new (std::nothrow) uint8_t[PIECE]);
    if (!piece) return ERR_NO_MEMORY;
    // A file written to a pipe carries its checksum, and its size, in a trailer after the
    // chunks, found by their headers alone.
    if (!entry.checksum) {
        Trailer trailer;
        if (findTrailer(c, piece.get(), trailer) == TrailerKind::trailer) {
            entry.checksum = true;
            if (entry.uncompressedSize == SIZE_UNKNOWN) entry.uncompressedSize = trailer.uncompressedSize;
        }
    }
    if (source.length() != SIZE_UNKNOWN) {
        entry.compressedSize = source.length();
    } else {
        while (source.read(piece.get(), PIECE) == PIECE) {
        }
        if (source.failed()) return ERR_OPEN_INPUT;
        entry.compressedSize = source.position();
    }
    return 0;
}

std::string listHeading() {
    return "      Compressed     Uncompressed    Ratio       Window  Chunk  Check  Name\n";
}

std::string listRow(const ListEntry& e, const std::string& path) {
    char size[32], ratio[16];
    if (e.uncompressedSize == SIZE_UNKNOWN) {
        std::snprintf(size, sizeof size, "%16s", "unknown");
        std::snprintf(ratio, sizeof ratio, "%8s", "-");
    } else {
        std::snprintf(size, sizeof size, "%16llu", (unsigned long long)e.uncompressedSize);
        if (e.uncompressedSize)
            std::snprintf(ratio, sizeof ratio, "%7.2f%%", double(e.compressedSize) / double(e.uncompressedSize) * 100);
        else
            std::snprintf(ratio, sizeof ratio, "%8s", "-");
    }
    char line[256];
    std::snprintf(line, sizeof line, "%16llu %s %s %12lu %4luK  %-5s  ", (unsigned long long)e.compressedSize, size,
                  ratio, (unsigned long)e.dictionarySize, (unsigned long)e.chunkUnit, e.checksum ? "XXH3" : "-");
    // The stored name, or the file's own path when the compressor read standard input.
    return line + printable(e.name.empty() ? "(" + path + ")" : e.name) + "\n";
}

std::string listProblem(int code, const std::string& path) {
    const char* form = code == ERR_OPEN_INPUT      ? message_forms::LIST_OPEN_FAILED
                       : code == ERR_DAMAGED_INPUT ? message_forms::LIST_HEADER_DAMAGED
                                                   : message_forms::LIST_NOT_COMPRESSED;
    return consoleFramed(lineWith(form, path.c_str()), LineKind::error);
}

}  // namespace morvel
