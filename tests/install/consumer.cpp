// Uses the installed library the way an application would: buffer, stream and file round
// trips. Its compressed file is compared with the installed program's by the script
// that builds it. Usage: morvel_consumer FILE (a bare name in the current directory).
#include <morvel/morvel.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// Only the public header is visible to a consumer; the library's own headers stay inside.
#if __has_include("run/runs.h") || __has_include("container/container.h")
#error "internal headers leaked into the installed package's include path"
#endif

namespace mv = morvel::api;

namespace {

std::vector<uint8_t> load(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

int fail(const std::string& what, const mv::Result& r) {
    std::printf("FAIL %s: %s\n", what.c_str(), r.message.c_str());
    return 1;
}

mv::Reader pieces(const std::vector<uint8_t>& bytes) {
    return [&bytes, at = size_t(0)](void* to, size_t size) mutable -> std::ptrdiff_t {
        const size_t n = std::min({size, bytes.size() - at, size_t(7777)});
        std::memcpy(to, bytes.data() + at, n);
        at += n;
        return std::ptrdiff_t(n);
    };
}

mv::Writer collect(std::vector<uint8_t>& bytes) {
    return [&bytes](const void* from, size_t size) {
        const auto* p = static_cast<const uint8_t*>(from);
        bytes.insert(bytes.end(), p, p + size);
        return true;
    };
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::printf("usage: %s FILE\n", argv[0]);
        return 2;
    }
    if (std::string(mv::versionString()) != MORVEL_PACKAGE_VERSION) {
        std::printf("FAIL version: library %s, package %s\n", mv::versionString(), MORVEL_PACKAGE_VERSION);
        return 1;
    }
    const std::string name = argv[1];
    const std::vector<uint8_t> data = load(name);

    std::vector<uint8_t> packed, unpacked;
    mv::Result r = mv::encodeBuffer(data.data(), data.size(), packed, {}, name);
    if (!r) return fail("encodeBuffer", r);
    r = mv::decodeBuffer(packed.data(), packed.size(), unpacked);
    if (!r) return fail("decodeBuffer", r);
    if (unpacked != data) {
        std::printf("FAIL buffer round trip differs\n");
        return 1;
    }
    // A reused encoder writes the same file; the decoder takes it pushed in 4 KB pieces.
    static_assert(MORVEL_VERSION_MAJOR >= 3, "the version macros");
    mv::Encoder encoder;
    std::vector<uint8_t> again;
    encoder.setName(name);
    for (int i = 0; i < 2; ++i) {
        r = encoder.encode(data.data(), data.size(), again);
        if (!r || again != packed) return fail("Encoder::encode", r);
    }
    mv::Decoder decoder;
    std::vector<uint8_t> pushedBack, piece(4096);
    mv::Status st = mv::Status::ok;
    for (size_t at = 0; st == mv::Status::ok;) {
        size_t consumed = 0, produced = 0;
        const size_t n = std::min(piece.size(), packed.size() - at);
        st = at < packed.size() ? decoder.update(packed.data() + at, n, piece.data(), piece.size(), consumed, produced)
                                : decoder.finish(piece.data(), piece.size(), produced);
        at += consumed;
        pushedBack.insert(pushedBack.end(), piece.begin(), piece.begin() + long(produced));
    }
    if (st != mv::Status::streamEnd || pushedBack != data) return fail("Decoder::update", decoder.result());

    // The stream calls, through readers that hand out odd-sized pieces: the same file as
    // encodeBuffer's (the input ends within the window), and the bytes back.
    std::vector<uint8_t> streamed, restored;
    r = mv::encodeStream(pieces(data), collect(streamed), {}, name);
    if (!r) return fail("encodeStream", r);
    if (streamed != packed) {
        std::printf("FAIL encodeStream: its file differs from encodeBuffer's\n");
        return 1;
    }
    r = mv::decodeStream(pieces(streamed), collect(restored));
    if (!r) return fail("decodeStream", r);
    if (restored != data) {
        std::printf("FAIL stream round trip differs\n");
        return 1;
    }

    uint64_t lastDone = 0;
    mv::RunCallbacks callbacks;
    callbacks.progress = [&](uint64_t done, uint64_t) {
        lastDone = done;
        return true;
    };
    r = mv::encodeFile(name, name + ".lib.qvz", {}, callbacks);
    if (!r) return fail("encodeFile", r);
    if (lastDone != data.size() || load(name + ".lib.qvz") != packed) {
        std::printf("FAIL encodeFile: progress ended at %llu, or its file differs from encodeBuffer's\n",
                    (unsigned long long)lastDone);
        return 1;
    }
    mv::HeaderInfo info;
    if (mv::readFileHeader(name + ".lib.qvz", info) != mv::Status::ok || info.name != name ||
        info.uncompressedSize != data.size()) {
        std::printf("FAIL readFileHeader\n");
        return 1;
    }
    r = mv::decodeFile(name + ".lib.qvz", name + ".lib.out");
    if (!r) return fail("decodeFile", r);
    if (load(name + ".lib.out") != data) {
        std::printf("FAIL file round trip differs\n");
        return 1;
    }
    std::printf("OK %zu bytes -> %zu bytes\n", data.size(), packed.size());
    return 0;
}
