// The checksum field: XXH3-64 of the uncompressed bytes, 0 reserved for "no checksum", and
// its place in the header's reserved bytes.
#include <gtest/gtest.h>

#include "container/checksum.h"
#include "container/container.h"
#include "test_util.h"

namespace {

using morvel_test::Bytes;

TEST(Checksum, IsXxh3WithZeroKeptForNoChecksum) {
    // XXH3-64 with seed 0 of the empty input, as published with the algorithm; a different
    // hash (XXH64, another seed) would be a different format.
    EXPECT_EQ(morvel::checksumOf(nullptr, 0), 0x2D06800538D394C2ull);
    // The one value that cannot be stored: a hash of 0 becomes 1, every other stays.
    EXPECT_EQ(morvel::checksumField(0), 1u);
    EXPECT_EQ(morvel::checksumField(1), 1u);
    EXPECT_EQ(morvel::checksumField(0x8000000000000000ull), 0x8000000000000000ull);
}

TEST(Checksum, RunningHashEqualsTheWholeBuffersWhateverTheSteps) {
    const Bytes data = morvel_datagen::random(3 * 1048576 + 17, 5);
    // The XXH3 state has internal boundaries at 64, 256 and 1024 bytes; steps around them.
    for (size_t step : {size_t(1), size_t(63), size_t(240), size_t(241), size_t(1025), size_t(1048576)}) {
        SCOPED_TRACE(step);
        morvel::Checksum sum;
        ASSERT_TRUE(sum.start());
        const size_t size = step < 64 ? 100000 : data.size();
        for (size_t at = 0; at < size; at += step) sum.update(data.data() + at, std::min(step, size - at));
        EXPECT_EQ(sum.field(), morvel::checksumOf(data.data(), size));
        // start() begins a new hash on the same state.
        ASSERT_TRUE(sum.start());
        EXPECT_EQ(sum.field(), morvel::checksumOf(nullptr, 0));
    }
}

TEST(Checksum, FieldSitsInTheReservedBytesLittleEndian) {
    morvel_test::ScratchDir dir;
    const auto path = dir / "out.qvz";
    morvel::Container w;
    w.header.name = "n";
    w.header.nameLength = 1;
    ASSERT_EQ(morvel::createContainer(w, path.c_str()), 0);
    const uint8_t payload[3] = {7, 8, 9};
    morvel::writeRangeChunk(&w, payload, 3);
    ASSERT_TRUE(morvel::rewriteChecksum(w, 0x0102030405060708ull));
    morvel::writeBitChunk(&w, payload, 3);  // still appended at the end
    ASSERT_TRUE(morvel::closeContainer(w));

    const Bytes file = morvel_test::readFile(path);
    ASSERT_EQ(file.size(), 30u + 8 + 8);
    EXPECT_EQ(Bytes(file.begin() + 4, file.begin() + 12), (Bytes{8, 7, 6, 5, 4, 3, 2, 1}));
    EXPECT_EQ(Bytes(file.end() - 8, file.end()), (Bytes{0, 3, 0, 0, 0, 7, 8, 9}));
    morvel::Container r;
    ASSERT_EQ(morvel::openContainer(r, path.c_str()), 0);
    EXPECT_EQ(morvel::headerChecksum(r.header), 0x0102030405060708ull);
    morvel::closeContainer(r);

    morvel::ContainerHeader none;
    EXPECT_EQ(morvel::headerChecksum(none), 0u);
}

}  // namespace
