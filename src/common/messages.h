// The lines morvel32 prints for a failed run, keyed by result code, for every layer that
// reports one: the runs, the program and the library (which gives the same words without
// the console's prefix). Their bytes are fixed output, so each is written here once.
//
// A line that ends the progress display begins with a line break: consoleLine gives a line
// as it stands, consoleLineAfterProgress with that break before it. Both are constant
// expressions, so a run may name its lines as constants.
#pragma once

#include "common/codes.h"

namespace morvel {

// Some codes read differently in the two directions ("the compressed file" is the output
// of one and the input of the other).
enum class RunSide { compressing, decompressing };

namespace message_table {

struct Row {
    int code;
    // Each text starts with the line break that a line after the progress display needs;
    // the plain line starts one byte later.
    const char* compressing;
    const char* decompressing;
};

inline constexpr Row ROWS[] = {
    {ERR_OPEN_INPUT, "\n Error:Can't open the file to compress.\n", "\n Error:Can't open the file to decompress.\n"},
    {ERR_CREATE_OUTPUT, "\n Error:Can't create compressed file.\n", "\n Error:Can't create the output file.\n"},
    {ERR_BAD_MAGIC, nullptr, "\n Error:The file to decompress is not a compressed file.\n"},
    {ERR_BAD_VERSION, nullptr, "\n Error:The file to decompress is not a compressed file.\n"},
    {ERR_WRITE_OUTPUT, "\n Error:Can't write the compressed file.\n", "\n Error:Can't write the output file.\n"},
    {ERR_DAMAGED_INPUT, nullptr, "\n Error:The compressed file is damaged.\n"},
    {ERR_NO_MEMORY, "\n Error:Not enough memory.\n", "\n Error:Not enough memory.\n"},
    {ERR_SAME_FILE, "\n Error:The output file is the input file.\n", "\n Error:The output file is the input file.\n"},
    {ERR_READ_INPUT, "\n Error:Can't read the file to compress.\n", "\n Error:Can't read the file to decompress.\n"},
    {ERR_INTERRUPTED, "\n Error:Interrupted.\n", "\n Error:Interrupted.\n"},
    {ERR_NAME_TOO_LONG, "\n Error:The file name is too long to be stored (at most 65535 bytes).\n", nullptr},
    {ERR_BAD_DICTIONARY, "\n Error:The window must be a whole number of 8 KB pieces.\n", nullptr},
    {ERR_OUTPUT_LIMIT, nullptr, "\n Error:The decompressed data would be longer than the bound set for it.\n"},
};

// A row per code, and every text a whole line after the progress display: a row that
// shadowed another or a text that lost its break would print other bytes.
constexpr bool wellFormed(const char* text) {
    if (!text) return true;
    const char head[] = "\n Error:";
    for (int i = 0; head[i]; ++i)
        if (text[i] != head[i]) return false;
    int n = 0;
    while (text[n]) ++n;
    return text[n - 1] == '\n';
}

constexpr bool tableIsSound() {
    constexpr int rows = int(sizeof ROWS / sizeof ROWS[0]);
    for (int i = 0; i < rows; ++i) {
        if (!wellFormed(ROWS[i].compressing) || !wellFormed(ROWS[i].decompressing)) return false;
        for (int j = i + 1; j < rows; ++j)
            if (ROWS[i].code == ROWS[j].code) return false;
    }
    return true;
}
static_assert(tableIsSound(), "one row per code, each text a line after the progress display");

}  // namespace message_table

// The line for `code` on `side` (" Error:...\n"), or nullptr for a code with no fixed line:
// its reporter words it itself (with figures or a name), or it is no failure there.
constexpr const char* consoleLineAfterProgress(int code, RunSide side) {
    for (const message_table::Row& row : message_table::ROWS)
        if (row.code == code) return side == RunSide::compressing ? row.compressing : row.decompressing;
    return nullptr;
}

constexpr const char* consoleLine(int code, RunSide side) {
    const char* text = consoleLineAfterProgress(code, side);
    return text ? text + 1 : nullptr;
}

}  // namespace morvel
