// What the public calls share inside the library: the one mapping from the runs' result
// codes to the public statuses, the option checks, and the tidy form of a run's message.
#pragma once

#include <string>
#include <vector>

#include "morvel/morvel.h"
#include "run/codec_run.h"

namespace morvel {
namespace api {

Status statusFromCode(int code);
// Empty when the options are usable, else the message that names the option and its range.
std::string optionProblem(const EncodeOptions& options);
CompressSettings settingsOf(const EncodeOptions& options);
// The Result of a run: its status, sizes, the system's error and the tidy message.
Result resultOf(const RunOutcome& outcome, uint64_t inputBytes, uint64_t outputBytes);
Result failure(Status status, std::string message = {});
// decodeBuffer with all the decoding options, the Decoder's whole-buffer call without its memory.
Result decodeBufferWith(const void* data, size_t size, std::vector<uint8_t>& out, const DecodeOptions& options);

}  // namespace api
}  // namespace morvel
