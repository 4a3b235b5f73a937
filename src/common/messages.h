// The lines morvel32 prints for a failed run, keyed by result code, for every layer that
// reports one: the runs, the program and the library (which gives the same sentences without
// the console's frame). Their bytes are fixed output, so each is written here once; so are
// the lines that carry a figure or a path, as printf forms further down.
//
// A line that ends the progress display begins with a line break: consoleLine gives a line
// as it stands, consoleLineAfterProgress with that break before it, sentenceOf the sentence
// alone. All three are constant expressions, so a run may name its lines as constants.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>
#include <string_view>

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

// The frame every table line has (wellFormed holds it to that): a line break, " Error:",
// the sentence, a line break.
inline constexpr std::string_view ERROR_FRAME = "\n Error:";

// The sentence of the line for `code` on `side`, as the library gives it; empty for a code
// with no fixed line.
constexpr std::string_view sentenceOf(int code, RunSide side) {
    const char* text = consoleLineAfterProgress(code, side);
    if (!text) return {};
    const std::string_view line(text);
    return line.substr(ERROR_FRAME.size(), line.size() - ERROR_FRAME.size() - 1);
}
static_assert(sentenceOf(ERR_CREATE_OUTPUT, RunSide::decompressing) == "Can't create the output file.",
              "the sentence is the line without its frame");

// The lines that name a figure or a path, each a printf form whose placeholders take them
// (lineWith fills them in). Like the table's, the console frames them (" Error:", or
// " Warning:" for the input that changed) and the library gives the sentence alone.
namespace message_forms {

inline constexpr const char* CHECKSUM_MISMATCH = "The restored data does not match the file's checksum.";
inline constexpr const char* SPILL_FAILED = "Can't write the temporary file that holds the stream.";
inline constexpr const char* HOLD_LIMIT =
    "The stream needs more held for it than the hold limit of %lld bytes (the file states no size).";
inline constexpr const char* MEMORY_LIMIT =
    "Decompressing this file needs %llu bytes of memory, more than the limit of %llu bytes.";
inline constexpr const char* INPUT_GREW = "The input grew while it was read; only its first %lld bytes were compressed.";
inline constexpr const char* INPUT_SHRANK =
    "The input shrank while it was read; only its first %lld bytes were compressed.";
// After either of those, when the output would have replaced a file.
inline constexpr const char* OUTPUT_KEPT = "The output file was left as it was.";
// An interrupted run that removed its temporary output says so instead of the table's line.
inline constexpr const char* INTERRUPTED_REMOVED = "Interrupted; the incomplete output was removed.";
// Damage at a block's start, where its code is one no encoder writes: a line of its own,
// framed by nothing, before the damage line.
inline constexpr const char* UNKNOWN_BLOCK_CODE = "Error No such type :%d";

// --list, for a file it cannot show: the path sits inside the sentence.
inline constexpr const char* LIST_OPEN_FAILED = "Can't open %s.";
inline constexpr const char* LIST_HEADER_DAMAGED = "The header of %s is damaged.";
inline constexpr const char* LIST_NOT_COMPRESSED = "%s is not a compressed file.";

}  // namespace message_forms

// A form with its placeholders filled in, whatever the length of a path.
#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
inline std::string lineWith(const char* form, ...) {
    va_list args;
    va_start(args, form);
    va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, form, args);
    va_end(args);
    std::string text(n > 0 ? size_t(n) : 0, '\0');
    if (n > 0) std::vsnprintf(&text[0], size_t(n) + 1, form, again);
    va_end(again);
    return text;
}

// How the console frames a sentence: " Error:" or " Warning:" before it (nothing for a
// line that is all its own, as UNKNOWN_BLOCK_CODE), a line break after it.
enum class LineKind { error, warning, bare };

inline std::string consoleFramed(std::string_view sentence, LineKind kind) {
    std::string line = kind == LineKind::error ? std::string(ERROR_FRAME.substr(1))
                       : kind == LineKind::warning ? std::string(" Warning:")
                                                   : std::string();
    line += sentence;
    line += '\n';
    return line;
}

}  // namespace morvel
