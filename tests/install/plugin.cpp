// A shared object of the consumer's own with the static Morvel library inside it: one
// exported C function that compresses and restores a buffer.
#include <morvel/morvel.h>

#include <cstddef>
#include <vector>

extern "C" __attribute__((visibility("default"))) int plugin_round_trip(const void* data, size_t size) {
    std::vector<uint8_t> packed, unpacked;
    if (!morvel::api::encodeBuffer(data, size, packed, {}, "plugin")) return 1;
    if (!morvel::api::decodeBuffer(packed.data(), packed.size(), unpacked)) return 2;
    const auto* bytes = static_cast<const uint8_t*>(data);
    if (unpacked != std::vector<uint8_t>(bytes, bytes + size)) return 3;
    return packed.size() < size ? 0 : 4;
}
