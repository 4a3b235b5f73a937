// Every result code of the library in one place. Operations return 0 for success or one
// of these negative values; exceptions play no part in error reporting. The first four
// values are fixed by the format's history; the rest name the failures that a careful
// run must tell apart. Damaged data has one result, ERR_DAMAGED_INPUT, whichever layer
// finds it (common/damage.h); -96 and -87, which once named two kinds of damage apart,
// stay unused.
#pragma once

namespace morvel {

enum : int {
    ERR_OPEN_INPUT = -100,      // the input cannot be opened for reading
    ERR_CREATE_OUTPUT = -99,    // the output cannot be created
    ERR_BAD_MAGIC = -98,        // the first three bytes are not "qvz"
    ERR_BAD_VERSION = -97,      // the version byte is not 4
    ERR_WRITE_OUTPUT = -95,     // a write failed (disk full, closed pipe)
    ERR_DAMAGED_INPUT = -94,    // the compressed data is damaged or cut short: bytes no encoder writes
    ERR_NO_MEMORY = -93,        // an allocation failed
    ERR_SAME_FILE = -92,        // the output path names the input file
    ERR_INPUT_CHANGED = -91,    // the input grew while it was compressed
    ERR_READ_INPUT = -90,       // a read of the input failed part way
    ERR_INTERRUPTED = -89,      // the run was asked to stop
    ERR_NAME_TOO_LONG = -88,    // the stored name would exceed 65535 bytes
    ERR_BAD_DICTIONARY = -86,   // a wrapping window that is empty or not whole pieces
    ERR_OUTPUT_CANNOT_SEEK = -85,  // a checksum asked for on an output that cannot seek (a pipe)
    ERR_OUTPUT_LIMIT = -84,     // the decoded data would pass the bound the caller set
    ERR_MEMORY_LIMIT = -83,     // decoding the file would need more memory than the caller allows
    ERR_HOLD_LIMIT = -82,       // a stream read in order would hold more than the caller allows
};

}  // namespace morvel
