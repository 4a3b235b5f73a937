// The lines of `morvel32 --list`: what a compressed file's header says about it, read
// without decoding, and the table row that shows it.
#pragma once

#include <cstdint>
#include <string>

#include "run/file_runs.h"

namespace morvel {

struct ListEntry {
    std::string name;                       // the stored name
    uint64_t uncompressedSize = SIZE_UNKNOWN;
    uint64_t compressedSize = 0;            // the whole file
    uint32_t dictionarySize = 0;
    uint32_t chunkUnit = 0;
    bool checksum = false;                  // the file carries a checksum of its data
};

// Reads the header of `input` (a file, or standard input read to its end for its length).
// Returns 0, ERR_OPEN_INPUT, ERR_BAD_MAGIC or ERR_BAD_VERSION (no compressed file), or
// ERR_DAMAGED_INPUT (the magic and version are right, the rest of the header is not).
int readListEntry(InputFile& input, ListEntry& entry);

std::string listHeading();
std::string listRow(const ListEntry& entry, const std::string& path);
// The message for a file that readListEntry refused.
std::string listProblem(int code, const std::string& path);

}  // namespace morvel
