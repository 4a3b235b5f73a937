// What both programs do first: a standard stream that was closed is held open on /dev/null
// the wrong way round (standard input for writing, the others for reading). Using it then
// fails as it would have, but no file a run opens can take its number, where messages would
// go into an output or data into an input.
#pragma once

namespace morvel {

void holdClosedStandardStreams();

}  // namespace morvel
