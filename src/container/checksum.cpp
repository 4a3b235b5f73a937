// XXH3-64 from the system's xxhash, used through its header alone (XXH_INLINE_ALL): the
// hash is inlined into this file, and neither the library nor the programs that link it
// need the xxhash library at run time.
#include "container/checksum.h"

#define XXH_INLINE_ALL
#include <xxhash.h>

static_assert(XXH_VERSION_NUMBER >= 800, "XXH3 is stable from xxhash 0.8.0 on");

namespace morvel {

Checksum::~Checksum() { XXH3_freeState(static_cast<XXH3_state_t*>(state_)); }

bool Checksum::start() {
    if (!state_) state_ = XXH3_createState();
    if (!state_) return false;
    XXH3_64bits_reset(static_cast<XXH3_state_t*>(state_));
    return true;
}

void Checksum::update(const uint8_t* data, size_t size) {
    if (state_ && size) XXH3_64bits_update(static_cast<XXH3_state_t*>(state_), data, size);
}

uint64_t Checksum::field() const {
    return state_ ? checksumField(XXH3_64bits_digest(static_cast<const XXH3_state_t*>(state_))) : 0;
}

uint64_t checksumOf(const uint8_t* data, size_t size) { return checksumField(XXH3_64bits(data, size)); }

}  // namespace morvel
