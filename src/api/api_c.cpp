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

// The C++ enum has the C values, so a status converts by its value.
static_assert(int(mv::Status::failed) == MORVEL_FAILED && int(mv::Status::tooLarge) == MORVEL_TOO_LARGE &&
                  int(mv::Status::invalidArgument) == MORVEL_INVALID_ARGUMENT &&
                  int(mv::Status::tooSmall) == MORVEL_TOO_SMALL && int(mv::Status::streamEnd) == MORVEL_STREAM_END,
              "one numbering for C and C++");
// The cast is right only while both enums keep the same numbers; statusText also indexes its table
// by them, so a status may not be renumbered on one side alone.
int cStatus(mv::Status status) { return int(status); }

// Any exception (bad_alloc from a vector or a string, or one a callback raised through the
// C++ layer) ends as a status: it may not unwind into C frames.
template <typename Call>
int guarded(Call call) noexcept {
    // The handler for bad_alloc has to come first: catch (...) would take it too, and lack of
    // memory would then be reported as a plain failure.
    try {
        return call();
    } catch (const std::bad_alloc&) {
        return MORVEL_NO_MEMORY;
    } catch (...) {
        // An exception from a C++ callback arrives here late: the run keeps it, stops and cleans
        // up, and FileCall::finish rethrows it.
        return MORVEL_FAILED;
    }
}

// The fields a caller compiled against an older header lacks keep their C++ defaults.
#define MORVEL_HAS_FIELD(options, field) \
    ((options)->struct_size >= offsetof(morvel_encode_options, field) + sizeof((options)->field))

// Fills `o` from the caller's struct. A null pointer is accepted and leaves the defaults; false
// means the struct is too short to be used, which the calls that check it report as
// MORVEL_INVALID_ARGUMENT.
bool encodeOptions(const morvel_encode_options* options, mv::EncodeOptions& o) {
    if (!options) return true;
    // Fields up to `filters` are the required part, so they are read below without further tests;
    // the later ones are tested one by one.
    if (!MORVEL_HAS_FIELD(options, filters)) return false;
    // The level is copied unchecked here. The encode calls test it in optionProblem, so level 5
    // comes back as an invalid argument from there.
    o.level = options->level;
    o.dictionarySize = options->dictionary_size;
    o.filters = options->filters != 0;
    if (MORVEL_HAS_FIELD(options, threads)) o.threads = options->threads;
    if (MORVEL_HAS_FIELD(options, checksum)) o.checksum = options->checksum != 0;
    if (MORVEL_HAS_FIELD(options, ultra)) o.ultra = options->ultra != 0;
    return true;
}

// A field counts as present only if struct_size covers its last byte: one of 8 bytes at offset 16
// needs a struct_size of at least 24, and 20 leaves it unread. New fields must therefore go at the
// end of the struct, as moving an old one would change what older callers mean.
#define MORVEL_HAS_DECODE_FIELD(options, field) \
    ((options)->struct_size >= offsetof(morvel_decode_options, field) + sizeof((options)->field))

// Works like encodeOptions, with `test_only` as the last required field. Callers look at
// o.testOnly afterwards to decide whether an output is needed, so this must run before that test.
bool decodeOptions(const morvel_decode_options* options, mv::DecodeOptions& o) {
    if (!options) return true;
    if (!MORVEL_HAS_DECODE_FIELD(options, test_only)) return false;
    o.testOnly = options->test_only != 0;
    if (MORVEL_HAS_DECODE_FIELD(options, verify_checksum)) o.verifyChecksum = options->verify_checksum != 0;
    if (MORVEL_HAS_DECODE_FIELD(options, threads)) o.threads = options->threads;
    if (MORVEL_HAS_DECODE_FIELD(options, max_output)) o.maxOutput = options->max_output;
    if (MORVEL_HAS_DECODE_FIELD(options, memory_limit)) o.memoryLimit = options->memory_limit;
    return true;
}

// The function pointer and `user` are captured by value; what `user` points to must outlive the
// run. A return of 0 from the C function becomes false, which raises the stop flag and ends the
// run as cancelled.
mv::RunCallbacks callbacksFor(morvel_progress_fn progress, void* user) {
    mv::RunCallbacks callbacks;
    // Without a C function the std::function must stay empty, since progressTrampoline tests it
    // before calling; a lambda around a null pointer would pass that test and crash.
    if (progress)
        callbacks.progress = [progress, user](uint64_t done, uint64_t total) { return progress(user, done, total) != 0; };
    return callbacks;
}

// The C function must be checked for null before it is wrapped: the lambda makes a non-empty
// Reader either way, so the `!input` test in the C++ stream calls could not catch it.
mv::Reader readerFor(morvel_read_fn reader, void* user) {
    // The count goes through unchanged. ReaderSource::fill treats a negative one, or one above
    // `size`, as a failed read: 5000 returned for a request of 4096 fails the source.
    return [reader, user](void* data, size_t size) -> std::ptrdiff_t { return reader(user, data, size); };
}

// The C function answers for the whole block: nonzero means all `size` bytes were taken, 0 that
// the write failed. There is no way to report a partial write, so a count returned from here would
// be read as success.
mv::Writer writerFor(morvel_write_fn writer, void* user) {
    return [writer, user](const void* data, size_t size) { return writer(user, data, size) != 0; };
}

// Makes an output parameter optional: a null target is skipped.
void setIf(uint64_t* target, uint64_t value) {
    if (target) *target = value;
}

// Hands `bytes` to the caller in memory of its own.
int giveBuffer(const std::vector<uint8_t>& bytes, void** out, size_t* outSize) {
    // malloc(0) may return null, which would look like a lack of memory. Asking for 1 byte gives
    // an empty result a real pointer, to be released like any other, with a size of 0.
    void* copy = std::malloc(bytes.empty() ? 1 : bytes.size());
    // The outputs are still untouched here, so the caller keeps the null and 0 that the entry
    // point stored before the work began.
    if (!copy) return MORVEL_NO_MEMORY;
    // An empty vector may have a null data(), which memcpy may not be given even for 0 bytes.
    if (!bytes.empty()) std::memcpy(copy, bytes.data(), bytes.size());
    *out = copy;
    *outSize = bytes.size();
    return MORVEL_OK;
}

// Fills the C header only when the read succeeded and the name could be copied; on failure the
// caller's struct stays as it was. The name becomes the caller's, to be released with morvel_free.
int giveHeader(mv::Status status, const mv::HeaderInfo& info, morvel_header* header) {
    if (status != mv::Status::ok) return cStatus(status);
    char* name = static_cast<char*>(std::malloc(info.name.size() + 1));
    if (!name) return MORVEL_NO_MEMORY;
    // The extra byte is the terminating zero, which c_str() guarantees: a name of 5 characters
    // takes 6 bytes.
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
    // The counts are cleared before the arguments are checked, so an early return or an exception
    // leaves 0 rather than an old value.
    setIf(input_bytes, 0);
    setIf(output_bytes, 0);
    return guarded([&]() -> int {
        mv::EncodeOptions o;
        if (!input || !output || !encodeOptions(options, o)) return MORVEL_INVALID_ARGUMENT;
        // The temporary RunCallbacks lives until this statement ends. That is long enough for the
        // run, which keeps only a pointer to it.
        const mv::Result r = mv::encodeFile(input, output, o, callbacksFor(progress, user));
        setIf(input_bytes, r.inputBytes);
        // A nonzero count does not prove success: when the input changed during the run,
        // encodeFile returns that status together with the size of the output it wrote.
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
        // A std::string may not be built from a null pointer, so a missing output becomes "".
        // Arguments let that through only for a test, where decodeFile ignores the path.
        const mv::Result r = mv::decodeFile(input, output ? output : "", o, callbacksFor(progress, user));
        setIf(output_bytes, r.outputBytes);
        return cStatus(r.status);
    });
}

int morvel_encode_buffer(const void* data, size_t size, const morvel_encode_options* options,
                         const char* stored_name, void** out, size_t* out_size) {
    // Both outputs are required here, since without them the caller could neither reach nor
    // release the memory.
    if (!out || !out_size) return MORVEL_INVALID_ARGUMENT;
    *out = nullptr;
    *out_size = 0;
    return guarded([&]() -> int {
        mv::EncodeOptions o;
        if (!encodeOptions(options, o)) return MORVEL_INVALID_ARGUMENT;
        std::vector<uint8_t> packed;
        // A null name becomes "" because a string_view cannot be made from null. Null data at a
        // size above 0 is refused inside encodeBuffer.
        const mv::Result r = mv::encodeBuffer(data, size, packed, o, stored_name ? stored_name : "");
        // The packed bytes exist twice for a moment, in the vector and in the malloc'd copy, so
        // memory can still run out after the coding succeeded.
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
        // On failure nothing restored is handed over: `out` stays null and the vector's contents
        // are dropped.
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
        // The wrapped reader and writer are temporaries that the run holds by reference, valid
        // until the call returns. encodeStream sets the thread count to 1 whatever the options
        // ask, so the C writer is called on the caller's own thread.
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
        // `info` is passed by reference, and the read completes before giveHeader's body starts,
        // so the order in which the arguments are evaluated does not matter.
        return giveHeader(mv::readFileHeader(path, info), info, header);
    });
}

int morvel_read_buffer_header(const void* data, size_t size, morvel_header* header) {
    if (!header) return MORVEL_INVALID_ARGUMENT;
    return guarded([&]() -> int {
        mv::HeaderInfo info;
        // Size 0 is reported as not compressed, even with null data; null data at a larger size is
        // an invalid argument.
        return giveHeader(mv::readBufferHeader(data, size, info), info, header);
    });
}

int morvel_decode_file_ex(const char* input, const char* output, const morvel_decode_options* options,
                          morvel_progress_fn progress, void* user, uint64_t* output_bytes) {
    setIf(output_bytes, 0);
    return guarded([&]() -> int {
        mv::DecodeOptions o;
        // The order of these tests matters: o.testOnly holds the caller's choice only after
        // decodeOptions has run, and a missing output is allowed only for a test.
        if (!input || !decodeOptions(options, o) || (!output && !o.testOnly)) return MORVEL_INVALID_ARGUMENT;
        const mv::Result r = mv::decodeFile(input, output ? output : "", o, callbacksFor(progress, user));
        setIf(output_bytes, r.outputBytes);
        return cStatus(r.status);
    });
}

int morvel_decode_stream_ex(morvel_read_fn reader, void* reader_user, morvel_write_fn writer, void* writer_user,
                            const morvel_decode_options* options, uint64_t* output_bytes) {
    setIf(output_bytes, 0);
    return guarded([&]() -> int {
        mv::DecodeOptions o;
        if (!reader || !decodeOptions(options, o) || (!writer && !o.testOnly)) return MORVEL_INVALID_ARGUMENT;
        // The accept-all writer keeps `sink` callable, though decodeStream gives a test run no
        // sink at all.
        const mv::Writer sink = writer ? writerFor(writer, writer_user) : [](const void*, size_t) { return true; };
        const mv::Result r = mv::decodeStream(readerFor(reader, reader_user), sink, o);
        setIf(output_bytes, r.outputBytes);
        return cStatus(r.status);
    });
}

size_t morvel_encode_bound(size_t size, const morvel_encode_options* options, size_t name_length) {
    mv::EncodeOptions o;
    // The result can be ignored: encodeBound does not use the options, so a struct that is too
    // short changes nothing in the bound.
    encodeOptions(options, o);
    const uint64_t bound = mv::encodeBound(size, o, name_length);
    // Matters where size_t has 32 bits: for a size of 4294967295 the slack alone lifts the bound
    // to 4429185278, which a plain cast would cut to a far too small number. SIZE_MAX then stands
    // for a bound that does not fit.
    return bound > SIZE_MAX ? SIZE_MAX : size_t(bound);
}

// Pairs with the malloc in giveBuffer and giveHeader. Handles come from new and need their own
// free calls; null is allowed.
void morvel_free(void* pointer) { std::free(pointer); }

const char* morvel_status_text(int status) {
    // Numbers outside the table, such as -1, get the text of the general failure.
    if (status < MORVEL_OK || status > MORVEL_STREAM_END) status = MORVEL_FAILED;
    return mv::statusText(mv::Status(status));
}

const char* morvel_version(void) { return mv::versionString(); }

}  // extern "C"

// The objects behind the C handles: the C++ object, and the message of its last call kept
// where a const char* can point at it.
struct morvel_encoder {
    mv::Encoder encoder;
};
struct morvel_decoder {
    mv::Decoder decoder;
};

namespace {

// Lets a caller leave out a count: the code then writes to `scratch`, which must be a local of the
// calling function, as its address is returned.
size_t* orScratch(size_t* p, size_t& scratch) { return p ? p : &scratch; }

}  // namespace

extern "C" {

int morvel_encoder_create(morvel_encoder** encoder, const morvel_encode_options* options) {
    if (!encoder) return MORVEL_INVALID_ARGUMENT;
    *encoder = nullptr;
    return guarded([&]() -> int {
        mv::EncodeOptions o;
        if (!encodeOptions(options, o)) return MORVEL_INVALID_ARGUMENT;
        morvel_encoder* e = new morvel_encoder;
        // The options take effect through this reset, and its status decides whether the caller
        // gets a handle; when it refuses them, the object is deleted and `*encoder` stays null.
        const mv::Result r = e->encoder.reset(o);
        if (!r) {
            delete e;
            return cStatus(r.status);
        }
        *encoder = e;
        return MORVEL_OK;
    });
}

int morvel_encoder_reset(morvel_encoder* encoder, const morvel_encode_options* options) {
    if (!encoder) return MORVEL_INVALID_ARGUMENT;
    return guarded([&]() -> int {
        mv::EncodeOptions o;
        // A struct that is too short is refused before the encoder is touched, so its state stays
        // as it was. Null options reset it to the defaults.
        if (!encodeOptions(options, o)) return MORVEL_INVALID_ARGUMENT;
        return cStatus(encoder->encoder.reset(o).status);
    });
}

void morvel_encoder_free(morvel_encoder* encoder) { delete encoder; }

int morvel_encoder_set_name(morvel_encoder* encoder, const char* stored_name) {
    if (!encoder) return MORVEL_INVALID_ARGUMENT;
    return guarded([&]() -> int { return cStatus(encoder->encoder.setName(stored_name ? stored_name : "").status); });
}

int morvel_encoder_set_input_size(morvel_encoder* encoder, uint64_t size) {
    if (!encoder) return MORVEL_INVALID_ARGUMENT;
    return cStatus(encoder->encoder.setInputSize(size).status);
}

int morvel_encoder_encode(morvel_encoder* encoder, const void* data, size_t size, void* out, size_t capacity,
                          size_t* out_size) {
    size_t scratch = 0;
    size_t* written = orScratch(out_size, scratch);
    *written = 0;
    if (!encoder) return MORVEL_INVALID_ARGUMENT;
    return guarded([&]() -> int {
        const mv::Result r = encoder->encoder.encode(data, size, out, capacity);
        // The count is passed on for tooSmall as well as for success, so the status must be
        // checked before the count is taken as bytes written. Other failures leave 0.
        if (r || r.status == mv::Status::tooSmall) *written = size_t(r.outputBytes);
        return cStatus(r.status);
    });
}

int morvel_encoder_update(morvel_encoder* encoder, const void* in, size_t in_size, void* out, size_t out_capacity,
                          size_t* consumed, size_t* produced) {
    size_t c = 0, p = 0;
    if (consumed) *consumed = 0;
    if (produced) *produced = 0;
    // Unlike the one-shot encode, both counts are required: without them the caller could not tell
    // where to continue in its buffers.
    if (!encoder || !consumed || !produced) return MORVEL_INVALID_ARGUMENT;
    return guarded([&]() -> int {
        // The counts are collected in locals and handed over whatever the status, so progress made
        // before an error is still reported; an exception leaves both at 0.
        const int status = cStatus(encoder->encoder.update(in, in_size, out, out_capacity, c, p));
        *consumed = c;
        *produced = p;
        return status;
    });
}

int morvel_encoder_finish(morvel_encoder* encoder, void* out, size_t out_capacity, size_t* produced) {
    size_t p = 0;
    if (produced) *produced = 0;
    if (!encoder || !produced) return MORVEL_INVALID_ARGUMENT;
    return guarded([&]() -> int {
        const int status = cStatus(encoder->encoder.finish(out, out_capacity, p));
        *produced = p;
        return status;
    });
}

const char* morvel_encoder_message(const morvel_encoder* encoder) {
    // The text belongs to the encoder: copy it before the next call on the handle, and do not pass
    // it to morvel_free.
    return encoder ? encoder->encoder.result().message.c_str() : "";
}

int morvel_decoder_create(morvel_decoder** decoder, const morvel_decode_options* options) {
    if (!decoder) return MORVEL_INVALID_ARGUMENT;
    *decoder = nullptr;
    return guarded([&]() -> int {
        mv::DecodeOptions o;
        // No status is checked after this, unlike in morvel_encoder_create: the options go to the
        // constructor. If that or the allocation throws, `*decoder` is still null.
        if (!decodeOptions(options, o)) return MORVEL_INVALID_ARGUMENT;
        *decoder = new morvel_decoder{mv::Decoder(o)};
        return MORVEL_OK;
    });
}

int morvel_decoder_reset(morvel_decoder* decoder, const morvel_decode_options* options) {
    if (!decoder) return MORVEL_INVALID_ARGUMENT;
    return guarded([&]() -> int {
        mv::DecodeOptions o;
        if (!decodeOptions(options, o)) return MORVEL_INVALID_ARGUMENT;
        return cStatus(decoder->decoder.reset(o).status);
    });
}

void morvel_decoder_free(morvel_decoder* decoder) { delete decoder; }

int morvel_decoder_decode(morvel_decoder* decoder, const void* data, size_t size, void* out, size_t capacity,
                          size_t* out_size, size_t* consumed) {
    // Two separate scratch variables, as either count may be left out independently of the other.
    size_t s1 = 0, s2 = 0;
    size_t* written = orScratch(out_size, s1);
    size_t* taken = orScratch(consumed, s2);
    *written = *taken = 0;
    if (!decoder) return MORVEL_INVALID_ARGUMENT;
    return guarded([&]() -> int {
        const mv::Result r = decoder->decoder.decode(data, size, out, capacity);
        if (r || r.status == mv::Status::tooSmall) *written = size_t(r.outputBytes);
        // The consumed count is set on success only, so after tooSmall the caller sees 0 taken and
        // passes the same input again with a larger buffer.
        if (r) *taken = size_t(r.inputBytes);
        return cStatus(r.status);
    });
}

int morvel_decoder_update(morvel_decoder* decoder, const void* in, size_t in_size, void* out, size_t out_capacity,
                          size_t* consumed, size_t* produced) {
    size_t c = 0, p = 0;
    if (consumed) *consumed = 0;
    if (produced) *produced = 0;
    if (!decoder || !consumed || !produced) return MORVEL_INVALID_ARGUMENT;
    return guarded([&]() -> int {
        // Counts are reported as in morvel_encoder_update, also when the status is not MORVEL_OK.
        const int status = cStatus(decoder->decoder.update(in, in_size, out, out_capacity, c, p));
        *consumed = c;
        *produced = p;
        return status;
    });
}

int morvel_decoder_finish(morvel_decoder* decoder, void* out, size_t out_capacity, size_t* produced) {
    size_t p = 0;
    if (produced) *produced = 0;
    if (!decoder || !produced) return MORVEL_INVALID_ARGUMENT;
    return guarded([&]() -> int {
        const int status = cStatus(decoder->decoder.finish(out, out_capacity, p));
        *produced = p;
        return status;
    });
}

// Returns the decoder's own trailing bytes without copying them, so they must not be freed by the
// caller. No decoder and no trailing bytes look the same: null with a size of 0.
const void* morvel_decoder_trailing(const morvel_decoder* decoder, size_t* size) {
    if (size) *size = 0;
    if (!decoder || decoder->decoder.trailing().empty()) return nullptr;
    if (size) *size = decoder->decoder.trailing().size();
    return decoder->decoder.trailing().data();
}

const char* morvel_decoder_message(const morvel_decoder* decoder) {
    return decoder ? decoder->decoder.result().message.c_str() : "";
}

}  // extern "C"
