/* Uses the installed library through its C interface, compiled as C99: buffer, stream and
 * file round trips, header reading, the version, and the statuses of the usual failures. Its
 * compressed file is compared with the installed program's by the script that builds it.
 * Usage: morvel_c_consumer FILE (a bare name in the current directory). */
#include <morvel/morvel_c.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Failed checks are counted here rather than ending the run, so one run can report many of them,
   and main turns a non-zero count into exit code 1. main loads the input and compresses it into a
   buffer that serves as the reference: the stream and file calls must give the same bytes. That
   buffer is released only after the file comparison, and the file written next to the input is
   needed until the cancellation case removes it. Options, bad arguments and an empty input follow,
   then pushCalls repeats the work on the same data with the encoder and decoder objects. */
static int failures = 0;

static void expect(int condition, const char* what) {
    if (!condition) {
        printf("FAIL %s\n", what);
        ++failures;
    }
}

/* Callers pass the library call itself as `got`, so the call has finished and filled its output
   arguments before the comparison, and the next statement can use them. A mismatch is only
   counted: the code after it still runs. */
static void expectStatus(int got, int want, const char* what) {
    if (got != want) {
        printf("FAIL %s: status %d (%s), expected %d (%s)\n", what, got, morvel_status_text(got), want,
               morvel_status_text(want));
        ++failures;
    }
}

/* Returns NULL when the file cannot be opened, measured or given memory. A short read returns a
   buffer with *size still 0, so callers must check the size as well as the pointer. The caller
   releases the buffer with free. */
static unsigned char* load(const char* path, size_t* size) {
    FILE* f = fopen(path, "rb");
    unsigned char* data = NULL;
    long length;
    *size = 0;
    if (!f) return NULL;
    if (fseek(f, 0, SEEK_END) == 0 && (length = ftell(f)) >= 0 && fseek(f, 0, SEEK_SET) == 0) {
        /* The extra byte keeps the request above zero for an empty file, where malloc(0) may
           return NULL and look like a failure. */
        data = malloc((size_t)length + 1);
        if (data && fread(data, 1, (size_t)length, f) == (size_t)length) *size = (size_t)length;
    }
    fclose(f);
    return data;
}

/* Shared between main and the callback through the user pointer. `last` and `calls` show
   afterwards how far the run came and how often it reported. */
struct progress {
    uint64_t last;
    int calls;
    int stopAfter; /* 0: never stop */
};

static int onProgress(void* user, uint64_t done, uint64_t total) {
    struct progress* p = user;
    (void)total;
    p->last = done;
    ++p->calls;
    /* Non-zero lets the run go on, zero asks it to stop. With stopAfter 1 the first call raises
       calls to 1, and 1 < 1 is false, so the run is stopped at its first report. */
    return p->stopAfter == 0 || p->calls < p->stopAfter;
}

/* A reader over memory that hands out odd-sized pieces, and a writer into growing memory;
 * either fails on purpose when `fail` is set. */
struct memory {
    unsigned char* bytes;
    /* For a reader, size is the length of the data and at the next byte to hand out. For a writer,
       size is what has been written so far and capacity what is allocated; at is not used. */
    size_t size, at, capacity;
    int fail;
};

/* Returns the number of bytes given, 0 at the end of the data and -1 for a failure. The cap of
   7777 makes the library cope with short reads: with 10000 bytes left and a large request, the
   calls return 7777, then 2223, then 0. */
static ptrdiff_t readMemory(void* user, void* data, size_t size) {
    struct memory* m = user;
    size_t n = m->size - m->at;
    if (m->fail) return -1;
    if (n > size) n = size;
    if (n > 7777) n = 7777;
    memcpy(data, m->bytes + m->at, n);
    m->at += n;
    return (ptrdiff_t)n;
}

/* Returns 1 when all bytes were taken and 0 on failure, the opposite sense of a zero-is-success
   status. */
static int writeMemory(void* user, const void* data, size_t size) {
    struct memory* m = user;
    if (m->fail) return 0;
    if (m->size + size > m->capacity) {
        /* Twice the need, so that many small writes do not each move the whole buffer. With 100
           bytes held, a capacity of 150 and 100 more to write, 200 does not fit and the capacity
           becomes 400. */
        size_t capacity = (m->size + size) * 2;
        /* The result goes to its own pointer because a failed realloc leaves the old block
           allocated; m->bytes must still point to it so that the caller can free it. On the first
           write m->bytes is NULL and realloc acts as malloc. */
        unsigned char* bytes = realloc(m->bytes, capacity);
        if (!bytes) return 0;
        m->bytes = bytes;
        m->capacity = capacity;
    }
    memcpy(m->bytes + m->size, data, size);
    m->size += size;
    return 1;
}

/* The encoder and decoder objects: a caller buffer sized by the bound, the file pushed
 * through both in 1000-byte pieces, and the bytes after it handed back. */
static void pushCalls(const unsigned char* data, size_t size) {
#if MORVEL_VERSION_NUMBER < 30000
#error "the version macros"
#endif
    morvel_encoder* encoder = NULL;
    morvel_decoder* decoder = NULL;
    morvel_encode_options options;
    morvel_decode_options decodeOptions;
    size_t bound, packedSize = 0, outSize = 0, consumed = 0, produced = 0, at = 0, restoredSize = 0;
    unsigned char *packed, *restored, piece[1000];
    int status;
    morvel_encode_options_init(&options);
    morvel_decode_options_init(&decodeOptions);
    expectStatus(morvel_encoder_create(&encoder, &options), MORVEL_OK, "encoder");
    bound = morvel_encode_bound(size, &options, 0);
    /* The 8 bytes past the bound leave room for the "TRAILING" mark that is appended to the
       finished file further down. */
    packed = malloc(bound + 8);
    restored = malloc(size);
    if (!encoder || !packed || !restored) {
        expect(0, "objects and buffers");
        return;
    }
    /* Ten bytes cannot hold the file, but the call must still report the size needed in outSize,
       which is compared with the real size below. The same encoder is then used again, so a
       refused call must not spoil the object. */
    expectStatus(morvel_encoder_encode(encoder, data, size, packed, 10, &outSize), MORVEL_TOO_SMALL, "too small");
    expectStatus(morvel_encoder_encode(encoder, data, size, packed, bound, &packedSize), MORVEL_OK, "into a buffer");
    expect(packedSize == outSize && packedSize <= bound, "the size needed, within the bound");
    /* Pushed in pieces, the same file. */
    while (at < size) {
        /* The last piece may be shorter than 1000 bytes. The position moves on by what was
           consumed, not by n, so input the encoder did not take is offered again. */
        size_t n = size - at < sizeof piece ? size - at : sizeof piece;
        expectStatus(morvel_encoder_update(encoder, data + at, n, piece, sizeof piece, &consumed, &produced), MORVEL_OK,
                     "encoder update");
        at += consumed;
    }
    expectStatus(morvel_encoder_update(encoder, NULL, 0, NULL, 0, &consumed, &produced), MORVEL_OK, "empty update");
    /* Counting starts here, after the updates, and the output is compared from the first byte of
       packed. The check therefore expects the whole file to come out of finish. */
    outSize = 0;
    do {
        status = morvel_encoder_finish(encoder, piece, sizeof piece, &produced);
        /* The guard keeps memcmp inside the reference file if too many bytes come out; the size
           check after the loop then reports the excess. The call that returns MORVEL_STREAM_END
           may carry bytes too, so they are compared and counted before the status is tested. */
        if (outSize + produced <= packedSize) expect(memcmp(piece, packed + outSize, produced) == 0, "pushed bytes");
        outSize += produced;
    } while (status == MORVEL_OK);
    expectStatus(status, MORVEL_STREAM_END, "encoder finish");
    expect(outSize == packedSize, "pushed file size");
    options.level = 9;
    expectStatus(morvel_encoder_reset(encoder, &options), MORVEL_INVALID_ARGUMENT, "reset out of range");
    expect(strstr(morvel_encoder_message(encoder), "level") != NULL, "the message names the option");
    morvel_encoder_free(encoder);

    memcpy(packed + packedSize, "TRAILING", 8);
    expectStatus(morvel_decoder_create(&decoder, &decodeOptions), MORVEL_OK, "decoder");
    if (!decoder) return;
    /* The input given is 8 bytes longer than the file, so consumed has to name the end of the
       compressed file and not the end of the buffer. */
    expectStatus(morvel_decoder_decode(decoder, packed, packedSize + 8, restored, size, &outSize, &consumed), MORVEL_OK,
                 "decode into a buffer");
    expect(outSize == size && consumed == packedSize && memcmp(restored, data, size) == 0, "decoded, file length");
    /* Both variables still hold values from the encoder: at equals size and status is the end of
       that stream. Without the reset the loop would not run. */
    at = 0;
    status = MORVEL_OK;
    /* The decoder may report the end before all input was offered, so at can stop anywhere from
       the end of the file to the end of the mark. */
    while (status == MORVEL_OK && at < packedSize + 8) {
        size_t n = packedSize + 8 - at < sizeof piece ? packedSize + 8 - at : sizeof piece;
        status = morvel_decoder_update(decoder, packed + at, n, restored + restoredSize, size - restoredSize, &consumed,
                                       &produced);
        at += consumed;
        restoredSize += produced;
    }
    /* The input has ended: finish says whether the file is complete. */
    while (status == MORVEL_OK) {
        status = morvel_decoder_finish(decoder, restored + restoredSize, size - restoredSize, &produced);
        restoredSize += produced;
    }
    expectStatus(status, MORVEL_STREAM_END, "decoder end");
    expect(restoredSize == size && memcmp(restored, data, size) == 0, "pushed round trip");
    {
        size_t held = 0;
        const void* trailing = morvel_decoder_trailing(decoder, &held);
        /* The mark may be split between what the decoder took in and what it never consumed. If it
           took 3 of the 8 bytes, held is 3 and at is packedSize + 3, which gives 3 + 5 = 8. With
           nothing held the pointer is not read. */
        expect(held + (packedSize + 8 - at) == 8 && (held == 0 || memcmp(trailing, "TRAILING", held) == 0),
               "the bytes after the file");
    }
    /* A memory limit below the window is refused before anything is decoded. */
    decodeOptions.memory_limit = 1000;
    expectStatus(morvel_decoder_reset(decoder, &decodeOptions), MORVEL_OK, "decoder reset");
    expectStatus(morvel_decoder_decode(decoder, packed, packedSize, restored, size, &outSize, NULL), MORVEL_TOO_LARGE,
                 "memory limit");
    expect(strstr(morvel_decoder_message(decoder), "bytes of memory") != NULL, "the message says the need");
    morvel_decoder_free(decoder);
    free(packed);
    free(restored);
}

int main(int argc, char** argv) {
    const char* name;
    char packedName[4096], restoredName[4096];
    unsigned char *data, *fileBytes;
    void *packed, *restored;
    size_t size, packedSize, restoredSize, fileSize;
    uint64_t inBytes, outBytes;
    morvel_encode_options options;
    morvel_header header;
    struct progress progress = {0, 0, 0};
    FILE* f;

    if (argc != 2) {
        printf("usage: %s FILE\n", argv[0]);
        return 2;
    }
    name = argv[1];
    data = load(name, &size);
    /* A short read in load leaves the size 0 and is caught here too. The minimum length also
       guarantees the 300000-byte slice taken later. */
    if (!data || size < 2000000) {
        printf("FAIL %s: cannot be read, or shorter than 2 MB\n", name);
        return 1;
    }
    snprintf(packedName, sizeof packedName, "%s.c.qvz", name);
    snprintf(restoredName, sizeof restoredName, "%s.c.out", name);
    expect(strncmp(morvel_version(), "3.", 2) == 0, "version");
    expect(strcmp(morvel_status_text(MORVEL_DAMAGED), "the compressed data is damaged") == 0, "status text");
    expect(strcmp(morvel_status_text(-1), morvel_status_text(MORVEL_FAILED)) == 0, "text of no status");

    /* Buffers, with the defaults; the file equals the program's for the same name. */
    expectStatus(morvel_encode_buffer(data, size, NULL, name, &packed, &packedSize), MORVEL_OK, "encode buffer");
    expect(packedSize > 0 && packedSize < size, "buffer compressed");
    expectStatus(morvel_decode_buffer(packed, packedSize, UINT64_MAX, &restored, &restoredSize), MORVEL_OK,
                 "decode buffer");
    expect(restoredSize == size && memcmp(restored, data, size) == 0, "buffer round trip");
    morvel_free(restored);
    expectStatus(morvel_decode_buffer(packed, packedSize, size - 1, &restored, &restoredSize), MORVEL_TOO_LARGE,
                 "output bound");
    {
        /* With a checksum only the 8 reserved header bytes differ, and the data is verified. */
        morvel_encode_options checked;
        void* sealed = NULL;
        size_t sealedSize = 0;
        morvel_encode_options_init(&checked);
        checked.checksum = 1;
        expectStatus(morvel_encode_buffer(data, size, &checked, name, &sealed, &sealedSize), MORVEL_OK, "checksum");
        /* Bytes 4 to 11 must differ and everything from byte 12 on must be equal. */
        expect(sealedSize == packedSize && memcmp((char*)sealed + 12, (char*)packed + 12, packedSize - 12) == 0 &&
                   memcmp((char*)sealed + 4, (char*)packed + 4, 8) != 0,
               "checksum in the reserved bytes alone");
        expectStatus(morvel_read_buffer_header(sealed, sealedSize, &header), MORVEL_OK, "header with checksum");
        expect(header.has_checksum && header.checksum != 0, "checksum in the header");
        morvel_free(header.name);
        ((unsigned char*)sealed)[sealedSize / 2] ^= 1;
        expectStatus(morvel_decode_buffer(sealed, sealedSize, UINT64_MAX, &restored, &restoredSize), MORVEL_DAMAGED,
                     "checksum verified");
        morvel_free(sealed);
    }
    /* restored still held a freed pointer when the refused decodes began, so this passes only if a
       failing call itself sets the pointer to NULL and the size to 0. */
    expect(restored == NULL && restoredSize == 0, "no output past the bound");
    expectStatus(morvel_read_buffer_header(packed, packedSize, &header), MORVEL_OK, "buffer header");
    expect(header.uncompressed_size == size && strcmp(header.name, name) == 0 &&
               header.header_bytes == 29 + strlen(name) && !header.has_checksum && header.checksum == 0,
           "buffer header fields");
    morvel_free(header.name);
    /* Cut short inside the first chunk: damage, never success. */
    expectStatus(morvel_decode_buffer(packed, packedSize / 2, UINT64_MAX, &restored, &restoredSize),
                 MORVEL_DAMAGED, "cut buffer");
    expectStatus(morvel_decode_buffer(data, size, UINT64_MAX, &restored, &restoredSize), MORVEL_NOT_COMPRESSED,
                 "plain bytes");

    /* Streams: the same file as the buffer call's, and the bytes back; failing ends. */
    {
        struct memory in = {NULL, 0, 0, 0, 0}, out = {NULL, 0, 0, 0, 0}, back = {NULL, 0, 0, 0, 0};
        in.bytes = data;
        in.size = size;
        expectStatus(morvel_encode_stream(readMemory, &in, writeMemory, &out, NULL, name, &inBytes, &outBytes),
                     MORVEL_OK, "encode stream");
        expect(inBytes == size && outBytes == packedSize && out.size == packedSize &&
                   memcmp(out.bytes, packed, packedSize) == 0,
               "stream file equals buffer file");
        /* The reader now borrows the writer's buffer, and at goes back to 0 to read it from the
           start. in owns nothing, so only out and back are freed at the end. */
        in.bytes = out.bytes;
        in.size = out.size;
        in.at = 0;
        expectStatus(morvel_decode_stream(readMemory, &in, writeMemory, &back, 0, &outBytes), MORVEL_OK,
                     "decode stream");
        expect(outBytes == size && back.size == size && memcmp(back.bytes, data, size) == 0, "stream round trip");
        in.at = 0;
        expectStatus(morvel_decode_stream(readMemory, &in, NULL, NULL, 1, &outBytes), MORVEL_OK, "test stream");
        in.at = 0;
        back.fail = 1;
        expectStatus(morvel_decode_stream(readMemory, &in, writeMemory, &back, 0, NULL), MORVEL_WRITE_OUTPUT,
                     "writer failure");
        in.fail = 1;
        expectStatus(morvel_encode_stream(readMemory, &in, writeMemory, &out, NULL, NULL, NULL, NULL),
                     MORVEL_READ_INPUT, "reader failure");
        /* in.fail is still set, so any read would fail. Getting MORVEL_INVALID_ARGUMENT instead
           shows that the missing writer takes precedence. */
        expectStatus(morvel_decode_stream(readMemory, &in, NULL, NULL, 0, NULL), MORVEL_INVALID_ARGUMENT,
                     "no writer");
        free(out.bytes);
        free(back.bytes);
    }

    /* File to file with the defaults, progress seen to the end; same bytes as the buffer call. */
    expectStatus(morvel_encode_file(name, packedName, NULL, onProgress, &progress, &inBytes, &outBytes),
                 MORVEL_OK, "encode file");
    expect(inBytes == size && outBytes == packedSize && progress.last == size && progress.calls >= 2,
           "encode file sizes and progress");
    fileBytes = load(packedName, &fileSize);
    expect(fileBytes && fileSize == packedSize && memcmp(fileBytes, packed, packedSize) == 0,
           "file equals buffer");
    free(fileBytes);
    morvel_free(packed);
    expectStatus(morvel_read_file_header(packedName, &header), MORVEL_OK, "file header");
    expect(header.uncompressed_size == size && header.dictionary_size == size, "file header fields");
    morvel_free(header.name);
    expectStatus(morvel_decode_file(packedName, restoredName, 0, NULL, NULL, &outBytes), MORVEL_OK, "decode file");
    fileBytes = load(restoredName, &fileSize);
    expect(outBytes == size && fileBytes && fileSize == size && memcmp(fileBytes, data, size) == 0,
           "file round trip");
    free(fileBytes);
    expectStatus(morvel_decode_file(packedName, NULL, 1, NULL, NULL, &outBytes), MORVEL_OK, "test only");
    expect(outBytes == size, "test only size");

    /* Options: the strongest level, a 32 MB window, no filters; a stop from the callback. */
    morvel_encode_options_init(&options);
    options.level = 4;
    options.dictionary_size = MORVEL_DICTIONARY_STEP;
    options.filters = 0;
    expectStatus(morvel_encode_buffer(data, size, &options, NULL, &packed, &packedSize), MORVEL_OK, "level 4");
    expectStatus(morvel_decode_buffer(packed, packedSize, UINT64_MAX, &restored, &restoredSize), MORVEL_OK,
                 "level 4 decode");
    expect(restoredSize == size && memcmp(restored, data, size) == 0, "level 4 round trip");
    morvel_free(restored);
    /* On one thread as on the default threads: the same bytes. */
    options.threads = 1;
    /* Here restored holds a second compressed file, not decoded data, to be compared with the one
       in packed. */
    expectStatus(morvel_encode_buffer(data, size, &options, NULL, &restored, &restoredSize), MORVEL_OK, "one thread");
    expect(restoredSize == packedSize && memcmp(restored, packed, packedSize) == 0, "threads change no byte");
    morvel_free(packed);
    morvel_free(restored);
    /* The smallest files, on a slice: they decode like any other. */
    morvel_encode_options_init(&options);
    options.ultra = 1;
    expectStatus(morvel_encode_buffer(data, 300000, &options, NULL, &packed, &packedSize), MORVEL_OK, "ultra");
    expectStatus(morvel_decode_buffer(packed, packedSize, UINT64_MAX, &restored, &restoredSize), MORVEL_OK,
                 "ultra decode");
    expect(restoredSize == 300000 && memcmp(restored, data, 300000) == 0, "ultra round trip");
    morvel_free(packed);
    morvel_free(restored);
    options.ultra = 0;
    options.level = 4;
    options.dictionary_size = MORVEL_DICTIONARY_STEP;
    options.filters = 0;
    progress.calls = 0;
    progress.stopAfter = 1;
    /* The file from the earlier successful run still has this name. It is removed so that a file
       found afterwards can only come from the stopped run. */
    remove(packedName);
    expectStatus(morvel_encode_file(name, packedName, &options, onProgress, &progress, NULL, NULL),
                 MORVEL_CANCELLED, "stopped by the callback");
    f = fopen(packedName, "rb");
    expect(f == NULL, "a stopped run leaves no output");
    if (f) fclose(f);

    /* Arguments a binding may get wrong. */
    options.level = 5;
    expectStatus(morvel_encode_buffer(data, size, &options, NULL, &packed, &packedSize), MORVEL_INVALID_ARGUMENT,
                 "level out of range");
    /* A window of no whole number of pieces is rounded down to one. */
    morvel_encode_options_init(&options);
    options.dictionary_size = MORVEL_DICTIONARY_UNIT + 1;
    expectStatus(morvel_encode_buffer(data, size, &options, NULL, &packed, &packedSize), MORVEL_OK,
                 "window not whole pieces");
    expectStatus(morvel_read_buffer_header(packed, packedSize, &header), MORVEL_OK, "rounded window header");
    expect(header.dictionary_size == MORVEL_DICTIONARY_UNIT, "window rounded down to whole pieces");
    morvel_free(header.name);
    morvel_free(packed);
    morvel_encode_options_init(&options);
    options.struct_size = sizeof(size_t);
    expectStatus(morvel_encode_buffer(data, size, &options, NULL, &packed, &packedSize), MORVEL_INVALID_ARGUMENT,
                 "options too short to hold the fields");
    expectStatus(morvel_encode_buffer(NULL, 10, NULL, NULL, &packed, &packedSize), MORVEL_INVALID_ARGUMENT,
                 "null data");
    expectStatus(morvel_encode_buffer(data, size, NULL, NULL, NULL, &packedSize), MORVEL_INVALID_ARGUMENT,
                 "null output");
    /* packedName no longer exists at this point, so the missing output path must be reported ahead
       of the missing input file. */
    expectStatus(morvel_decode_file(packedName, NULL, 0, NULL, NULL, NULL), MORVEL_INVALID_ARGUMENT,
                 "no output path");
    expectStatus(morvel_encode_file("no such file", packedName, NULL, NULL, NULL, NULL, NULL), MORVEL_OPEN_INPUT,
                 "missing input");
    expectStatus(morvel_read_file_header(name, &header), MORVEL_NOT_COMPRESSED, "header of a plain file");
    /* An empty input compresses to a header alone and comes back empty. */
    expectStatus(morvel_encode_buffer("", 0, NULL, NULL, &packed, &packedSize), MORVEL_OK, "empty input");
    /* An output bound of 0 is enough for an empty result: the bound is the largest size allowed,
       just as size - 1 was one byte too few above. */
    expectStatus(morvel_decode_buffer(packed, packedSize, 0, &restored, &restoredSize), MORVEL_OK, "empty decode");
    expect(restoredSize == 0, "empty round trip");
    morvel_free(packed);
    morvel_free(restored);

    pushCalls(data, size);

    free(data);
    if (failures) return 1;
    printf("OK C interface %s, %zu bytes\n", morvel_version(), size);
    return 0;
}
