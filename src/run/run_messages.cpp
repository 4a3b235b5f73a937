/*
 * Turns run codes and counters into text: reports pair a framed console line with a bare reason,
 * and setReport copies both into a RunOutcome. The progress and summary printers write straight to
 * the Console. Progress lines open with a carriage return and have no line break, so each redraws
 * the last; text that follows one must first break the line or overwrite it.
 */
#include "run/run_messages.h"

namespace morvel {

namespace {

constexpr double MB = 1048576.0;

}  // namespace

// A code with no console line gives a wholly empty Report, without looking up its sentence.
Report tableLine(int code, RunSide side, bool afterProgress) {
    const char* line = afterProgress ? consoleLineAfterProgress(code, side) : consoleLine(code, side);
    if (!line) return {};
    return {line, std::string(sentenceOf(code, side))};
}

Report ownLine(std::string_view sentence, LineKind kind, bool afterProgress) {
    return {(afterProgress ? "\n" : "") + consoleFramed(sentence, kind), std::string(sentence)};
}

// Console texts are joined as they stand; reasons get a newline between them only when both are
// non-empty.
Report operator+(const Report& first, const Report& then) {
    Report both = first;
    both.console += then.console;
    if (!both.reason.empty() && !then.reason.empty()) both.reason += '\n';
    both.reason += then.reason;
    return both;
}

// Other fields of the outcome, such as outputBytes and seconds, keep their values.
void setReport(RunOutcome& r, int code, const Report& report) {
    r.code = code;
    r.message = report.console;
    r.reason = report.reason;
}

void sayCompressProgress(const Console& console, uint64_t readSoFar, bool lengthKnown, uint64_t length,
                         uint64_t codedBytes) {
    // Single precision on purpose: the progress texts are fixed output, and doubles print
    // other digits.
    const float lengthF = float(length);
    const double coded = float(codedBytes);
    const double readF = float(readSoFar);
    const double ratio = readSoFar ? coded / readF * 100.0 : 0.0;
    if (lengthKnown) {
        // An empty input is wholly read and codes to nothing.
        const double percent = length ? readF / lengthF * 100.0 : 100.0;
        // With 3 MB of 12 MB read and 1.5 MB coded, this prints 3 MB (25.00%), 1.50 MB and
        // Ratio:50.00%; whole megabytes read are rounded down.
        say(console, "\r Compress %lld MB (%.2f%%)--> %.2f MB Ratio:%.2f%%", (long long)(readSoFar / 1048576), percent,
            coded / MB, ratio);
    } else {
        say(console, "\r Compress %lld MB--> %.2f MB Ratio:%.2f%%", (long long)(readSoFar / 1048576), coded / MB,
            ratio);
    }
}

void sayDecompressProgress(const Console& console, uint64_t codedBytes, uint64_t compressedLength, uint64_t decoded) {
    // Through float, as in compression: the printed progress figures are fixed output.
    const double coded = float(codedBytes);
    // SIZE_UNKNOWN drops the percentage; a zero length shows 0.00%, which also avoids dividing by
    // zero.
    if (compressedLength != SIZE_UNKNOWN)
        say(console, "\r Decompress %.2f MB (%.2f%%)--> %lld MB", coded / MB,
            compressedLength ? coded / double(compressedLength) * 100.0 : 0.0, (long long)(decoded / 1048576));
    else
        say(console, "\r Decompress %.2f MB--> %lld MB", coded / MB, (long long)(decoded / 1048576));
}

void sayCompressSummary(const Console& console, const RunOutcome& outcome) {
    // The trailing spaces blot out what a longer progress line left behind.
    say(console, "\r Compression complete,compressed size: %lld.                  \n", (long long)outcome.outputBytes);
    say(console, " Time: %.2fs\n", outcome.seconds);
}

void sayDecompressSummary(const Console& console, const RunOutcome& outcome) {
    say(console, "\r Decompression complete,decompressed size: %lld.                  \n",
        (long long)outcome.outputBytes);
    say(console, " Time: %.2fs\n", outcome.seconds);
}

}  // namespace morvel
