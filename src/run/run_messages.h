// What a run says. On the console: its progress lines and the summaries after a success.
// In its outcome: the report of a failure or a warning, in the two forms it is shown in,
// the console's lines (RunOutcome::message, as printed) and the library's sentences
// (RunOutcome::reason); both are built here from the same sentence, so that neither has to
// be taken apart again to get the other.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/messages.h"
#include "run/codec_run.h"
#include "run/console.h"

namespace morvel {

// One or more lines of a report, in both forms.
struct Report {
    std::string console;  // as printed, frames and line breaks included
    std::string reason;   // the sentences, one a line, no final line break
};

// The table's line for `code` on `side` (common/messages.h), after a line break when the
// progress display is still open; empty for a code with no fixed line.
Report tableLine(int code, RunSide side, bool afterProgress = false);
// A line of the run's own wording, framed as `kind` says.
Report ownLine(std::string_view sentence, LineKind kind = LineKind::error, bool afterProgress = false);
// The lines of `first` and then of `then`.
Report operator+(const Report& first, const Report& then);

// The outcome's code and report, replacing any report it had.
void setReport(RunOutcome& r, int code, const Report& report);

// The progress line after each read of a compression: read bytes of `length` (known or not)
// and the coded bytes so far.
void sayCompressProgress(const Console& console, uint64_t readSoFar, bool lengthKnown, uint64_t length,
                         uint64_t codedBytes);
// The progress line of a decompression: the compressed bytes coded so far of
// `compressedLength` (SIZE_UNKNOWN when not known) and the bytes decoded.
void sayDecompressProgress(const Console& console, uint64_t codedBytes, uint64_t compressedLength, uint64_t decoded);

}  // namespace morvel
