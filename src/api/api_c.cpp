// The C interface, a thin layer over the C++ API: statuses become fixed integers, buffers
// that the C++ calls hand back in vectors are copied into malloc'd memory that the caller
// releases with morvel_free, and no exception leaves a C call.
#include "morvel/morvel_c.h"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "morvel/morvel.h"

namespace {

namespace mv = morvel::api;

// A switch rather than a cast: the C values are fixed for good, whatever order the C++
// enum comes to have, and a new C++ status without a C value here is a compiler warning.
int cStatus(mv::Status status) {
    switch (status) {
        case mv::Status::ok: return MORVEL_OK;
        case mv::Status::openInput: return MORVEL_OPEN_INPUT;
        case mv::Status::createOutput: return MORVEL_CREATE_OUTPUT;
        case mv::Status::readInput: return MORVEL_READ_INPUT;
        case mv::Status::writeOutput: return MORVEL_WRITE_OUTPUT;
        case mv::Status::notCompressed: return MORVEL_NOT_COMPRESSED;
        case mv::Status::damaged: return MORVEL_DAMAGED;
        case mv::Status::noMemory: return MORVEL_NO_MEMORY;
        case mv::Status::sameFile: return MORVEL_SAME_FILE;
        case mv::Status::inputChanged: return MORVEL_INPUT_CHANGED;
        case mv::Status::cancelled: return MORVEL_CANCELLED;
        case mv::Status::nameTooLong: return MORVEL_NAME_TOO_LONG;
        case mv::Status::invalidArgument: return MORVEL_INVALID_ARGUMENT;
        case mv::Status::tooLarge: return MORVEL_TOO_LARGE;
        case mv::Status::failed: return MORVEL_FAILED;
    }
    return MORVEL_FAILED;
}

// Any exception (bad_alloc from a vector or a string, or one a callback raised through the
// C++ layer) ends as a status: it may not unwind into C frames.
template <typename Call>
int guarded(Call call) noexcept {
    try {
        return call();
    } catch (const std::bad_alloc&) {
        return MORVEL_NO_MEMORY;
    } catch (...) {
        return MORVEL_FAILED;
    }
}

// The fields a caller compiled against an older header lacks keep their C++ defaults.
#define MORVEL_HAS_FIELD(options, field) \
    ((options)->struct_size >= offsetof(morvel_encode_options, field) + sizeof((options)->field))

bool encodeOptions(const morvel_encode_options* options, mv::EncodeOptions& o) {
    if (!options) return true;
    if (!MORVEL_HAS_FIELD(options, filters)) return false;
    o.level = options->level;
    o.dictionarySize = options->dictionary_size;
    o.filters = options->filters != 0;
    if (MORVEL_HAS_FIELD(options, threads)) o.threads = options->threads;
    if (MORVEL_HAS_FIELD(options, checksum)) o.checksum = options->checksum != 0;
    if (MORVEL_HAS_FIELD(options, ultra)) o.ultra = options->ultra != 0;
    return true;
}

mv::RunCallbacks callbacksFor(morvel_progress_fn progress, void* user) {
    mv::RunCallbacks callbacks;
    if (progress)
        callbacks.progress = [progress, user](uint64_t done, uint64_t total) { return progress(user, done, total) != 0; };
    return callbacks;
}

mv::Reader readerFor(morvel_read_fn reader, void* user) {
    return [reader, user](void* data, size_t size) -> std::ptrdiff_t { return reader(user, data, size); };
}

mv::Writer writerFor(morvel_write_fn writer, void* user) {
    return [writer, user](const void* data, size_t size) { return writer(user, data, size) != 0; };
}

void setIf(uint64_t* target, uint64_t value) {
    if (target) *target = value;
}

// Hands `bytes` to the caller in memory of its own.
int giveBuffer(const std::vector<uint8_t>& bytes, void** out, size_t* outSize) {
    void* copy = std::malloc(bytes.empty() ? 1 : bytes.size());
    if (!copy) return MORVEL_NO_MEMORY;
    if (!bytes.empty()) std::memcpy(copy, bytes.data(), bytes.size());
    *out = copy;
    *outSize = bytes.size();
    return MORVEL_OK;
}

int giveHeader(mv::Status status, const mv::HeaderInfo& info, morvel_header* header) {
    if (status != mv::Status::ok) return cStatus(status);
    char* name = static_cast<char*>(std::malloc(info.name.size() + 1));
    if (!name) return MORVEL_NO_MEMORY;
    std::memcpy(name, info.name.c_str(), info.name.size() + 1);
    header->uncompressed_size = info.uncompressedSize;
    header->dictionary_size = info.dictionarySize;
    header->chunk_unit = info.chunkUnit;
    header->header_bytes = info.headerBytes;
    header->name = name;
    header->has_checksum = info.hasChecksum;
    header->checksum = info.checksum;
    return MORVEL_OK;
}

}  // namespace

extern "C" {

int morvel_encode_file(const char* input, const char* output, const morvel_encode_options* options,
                       morvel_progress_fn progress, void* user, uint64_t* input_bytes, uint64_t* output_bytes) {
    setIf(input_bytes, 0);
    setIf(output_bytes, 0);
    return guarded([&]() -> int {
        mv::EncodeOptions o;
        if (!input || !output || !encodeOptions(options, o)) return MORVEL_INVALID_ARGUMENT;
        const mv::Result r = mv::encodeFile(input, output, o, callbacksFor(progress, user));
        setIf(input_bytes, r.inputBytes);
        setIf(output_bytes, r.outputBytes);
        return cStatus(r.status);
    });
}

int morvel_decode_file(const char* input, const char* output, int test_only, morvel_progress_fn progress,
                       void* user, uint64_t* output_bytes) {
    setIf(output_bytes, 0);
    return guarded([&]() -> int {
        if (!input || (!output && !test_only)) return MORVEL_INVALID_ARGUMENT;
        mv::DecodeOptions o;
        o.testOnly = test_only != 0;
        const mv::Result r = mv::decodeFile(input, output ? output : "", o, callbacksFor(progress, user));
        setIf(output_bytes, r.outputBytes);
        return cStatus(r.status);
    });
}

int morvel_encode_buffer(const void* data, size_t size, const morvel_encode_options* options,
                         const char* stored_name, void** out, size_t* out_size) {
    if (!out || !out_size) return MORVEL_INVALID_ARGUMENT;
    *out = nullptr;
    *out_size = 0;
    return guarded([&]() -> int {
        mv::EncodeOptions o;
        if (!encodeOptions(options, o)) return MORVEL_INVALID_ARGUMENT;
        std::vector<uint8_t> packed;
        const mv::Result r = mv::encodeBuffer(data, size, packed, o, stored_name ? stored_name : "");
        return r ? giveBuffer(packed, out, out_size) : cStatus(r.status);
    });
}

int morvel_decode_buffer(const void* data, size_t size, uint64_t max_output, void** out, size_t* out_size) {
    if (!out || !out_size) return MORVEL_INVALID_ARGUMENT;
    *out = nullptr;
    *out_size = 0;
    return guarded([&]() -> int {
        std::vector<uint8_t> restored;
        const mv::Result r = mv::decodeBuffer(data, size, restored, max_output);
        return r ? giveBuffer(restored, out, out_size) : cStatus(r.status);
    });
}

int morvel_encode_stream(morvel_read_fn reader, void* reader_user, morvel_write_fn writer, void* writer_user,
                         const morvel_encode_options* options, const char* stored_name, uint64_t* input_bytes,
                         uint64_t* output_bytes) {
    setIf(input_bytes, 0);
    setIf(output_bytes, 0);
    return guarded([&]() -> int {
        mv::EncodeOptions o;
        if (!reader || !writer || !encodeOptions(options, o)) return MORVEL_INVALID_ARGUMENT;
        const mv::Result r = mv::encodeStream(readerFor(reader, reader_user), writerFor(writer, writer_user), o,
                                              stored_name ? stored_name : "");
        setIf(input_bytes, r.inputBytes);
        setIf(output_bytes, r.outputBytes);
        return cStatus(r.status);
    });
}

int morvel_decode_stream(morvel_read_fn reader, void* reader_user, morvel_write_fn writer, void* writer_user,
                         int test_only, uint64_t* output_bytes) {
    setIf(output_bytes, 0);
    return guarded([&]() -> int {
        if (!reader || (!writer && !test_only)) return MORVEL_INVALID_ARGUMENT;
        mv::DecodeOptions o;
        o.testOnly = test_only != 0;
        // Testing writes nothing; a writer that takes everything stands in for a missing one.
        const mv::Writer sink = writer ? writerFor(writer, writer_user) : [](const void*, size_t) { return true; };
        const mv::Result r = mv::decodeStream(readerFor(reader, reader_user), sink, o);
        setIf(output_bytes, r.outputBytes);
        return cStatus(r.status);
    });
}

int morvel_read_file_header(const char* path, morvel_header* header) {
    if (!path || !header) return MORVEL_INVALID_ARGUMENT;
    return guarded([&]() -> int {
        mv::HeaderInfo info;
        return giveHeader(mv::readFileHeader(path, info), info, header);
    });
}

int morvel_read_buffer_header(const void* data, size_t size, morvel_header* header) {
    if (!header) return MORVEL_INVALID_ARGUMENT;
    return guarded([&]() -> int {
        mv::HeaderInfo info;
        return giveHeader(mv::readBufferHeader(data, size, info), info, header);
    });
}

void morvel_free(void* pointer) { std::free(pointer); }

const char* morvel_status_text(int status) {
    switch (status) {
        case MORVEL_OK: return mv::statusText(mv::Status::ok);
        case MORVEL_OPEN_INPUT: return mv::statusText(mv::Status::openInput);
        case MORVEL_CREATE_OUTPUT: return mv::statusText(mv::Status::createOutput);
        case MORVEL_READ_INPUT: return mv::statusText(mv::Status::readInput);
        case MORVEL_WRITE_OUTPUT: return mv::statusText(mv::Status::writeOutput);
        case MORVEL_NOT_COMPRESSED: return mv::statusText(mv::Status::notCompressed);
        case MORVEL_DAMAGED: return mv::statusText(mv::Status::damaged);
        case MORVEL_NO_MEMORY: return mv::statusText(mv::Status::noMemory);
        case MORVEL_SAME_FILE: return mv::statusText(mv::Status::sameFile);
        case MORVEL_INPUT_CHANGED: return mv::statusText(mv::Status::inputChanged);
        case MORVEL_CANCELLED: return mv::statusText(mv::Status::cancelled);
        case MORVEL_NAME_TOO_LONG: return mv::statusText(mv::Status::nameTooLong);
        case MORVEL_INVALID_ARGUMENT: return mv::statusText(mv::Status::invalidArgument);
        case MORVEL_TOO_LARGE: return mv::statusText(mv::Status::tooLarge);
        default: return mv::statusText(mv::Status::failed);
    }
}

const char* morvel_version(void) { return mv::versionString(); }

}  // extern "C"
