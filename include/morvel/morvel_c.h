/* Morvel's C interface (C99), for C programs and for bindings from other languages: the
 * file and buffer calls, encoder and decoder objects that keep their memory from call to
 * call and take bytes pushed in as they come, header reading and the version, over the same
 * code as the C++ API in <morvel/morvel.h> and the program morvel32. Link with -lmorvel
 * (pkg-config morvel); the library is C++, so a static link needs
 * `pkg-config --static --libs morvel`.
 *
 * Every call returns a status: MORVEL_OK (0) or one of the positive MORVEL_* codes below,
 * whose values never change (the C++ Status enum has the same values); morvel_status_text
 * gives a short English text for each. No call prints, ends the process or keeps global
 * state. Calls on different objects, files or buffers may run on several threads at once;
 * one encoder or decoder object is used by one thread at a time. Memory that a call hands
 * back (compressed or restored bytes, a stored name) is released with morvel_free. */
#ifndef MORVEL_C_H
#define MORVEL_C_H

#include <stddef.h>
#include <stdint.h>

#include "morvel/export.h"
#include "morvel/version.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    MORVEL_OK = 0,
    MORVEL_OPEN_INPUT = 1,        /* the input cannot be opened for reading */
    MORVEL_CREATE_OUTPUT = 2,     /* the output cannot be created */
    MORVEL_READ_INPUT = 3,        /* reading the input failed part way */
    MORVEL_WRITE_OUTPUT = 4,      /* writing the output failed (disk full, for instance) */
    MORVEL_NOT_COMPRESSED = 5,    /* the input does not begin with a Morvel header */
    MORVEL_DAMAGED = 6,           /* the compressed data is damaged or cut short */
    MORVEL_NO_MEMORY = 7,         /* memory ran short */
    MORVEL_SAME_FILE = 8,         /* the output path names the input file */
    MORVEL_INPUT_CHANGED = 9,     /* the input grew or shrank while it was compressed; the
                                     output is a complete file of the bytes measured before
                                     the run (or those left of them) */
    MORVEL_CANCELLED = 10,        /* the progress callback returned 0 */
    MORVEL_NAME_TOO_LONG = 11,    /* the stored name would exceed 65535 bytes */
    MORVEL_INVALID_ARGUMENT = 12, /* a null pointer where data is needed, or an option out of range */
    MORVEL_FAILED = 13,           /* any other failure */
    MORVEL_TOO_LARGE = 14,        /* decoding: the data would pass max_output */
    MORVEL_TOO_SMALL = 15,        /* the caller's output buffer is too small; the call says
                                     how large it must be */
    MORVEL_STREAM_END = 16        /* push calls: the compressed file is complete and all of
                                     its output has been handed out */
};

/* The window sizes morvel32 offers are (n + 1) * MORVEL_DICTIONARY_STEP for -d0 .. -d9. */
#define MORVEL_DICTIONARY_STEP 33554432u /* 32 MB */
#define MORVEL_DICTIONARY_UNIT 8192u     /* the size of a piece */

typedef struct morvel_encode_options {
    /* sizeof(morvel_encode_options) as the caller compiled it, so that a library with more
     * fields still reads only those the caller knows; morvel_encode_options_init sets it. */
    size_t struct_size;
    unsigned level;           /* 0 Fast, 1 Efficient (default), 2 Medium, 3 Strong, 4 strongest */
    uint32_t dictionary_size; /* window bytes, any value: rounded down to a multiple of
                                 MORVEL_DICTIONARY_UNIT (one unit at least, 320 MB at most),
                                 then lowered to the input's length */
    int filters;              /* 0: no analysis, every block LZ-coded (morvel32 -fo) */
    unsigned threads;         /* 1: the calling thread only; 0: as many as help (same bytes) */
    int checksum;             /* non-zero: store a checksum of the data (morvel32 --check): in
                                 the header, or after the chunks where the output cannot seek */
    int ultra;                /* non-zero: the smallest files, several times slower (--ultra) */
} morvel_encode_options;

/* The defaults: what morvel32 does without options (level 1, 64 MB window, filters on). */
static inline void morvel_encode_options_init(morvel_encode_options* options) {
    options->struct_size = sizeof(morvel_encode_options);
    options->level = 1;
    options->dictionary_size = 2 * MORVEL_DICTIONARY_STEP;
    options->filters = 1;
    options->threads = 0;
    options->checksum = 0;
    options->ultra = 0;
}

/* Options of the decoding calls that take them (the _ex calls and the decoder object). */
typedef struct morvel_decode_options {
    /* sizeof(morvel_decode_options) as the caller compiled it; set by morvel_decode_options_init. */
    size_t struct_size;
    int test_only;        /* file and stream calls: decode in full, write nothing (morvel32 -t) */
    int verify_checksum;  /* non-zero (default): a checksum the file carries is compared with
                             the restored data; a mismatch is MORVEL_DAMAGED */
    unsigned threads;     /* file calls: 1 decodes and writes on the calling thread; 0
                             (default) writes on a second thread when that helps */
    uint64_t max_output;  /* the most bytes of data the call may restore (MORVEL_TOO_LARGE
                             past it); UINT64_MAX (default): no bound */
    uint64_t memory_limit; /* the memory a file may need to be restored (its window and chunk
                              buffers, and what is held in memory of a stream read in order):
                              a file that needs more is refused before anything is allocated,
                              with MORVEL_TOO_LARGE and the size in the message (morvel32
                              --memlimit); UINT64_MAX (default): no bound. A caller compiled
                              before this field existed gets the default. */
} morvel_decode_options;

static inline void morvel_decode_options_init(morvel_decode_options* options) {
    options->struct_size = sizeof(morvel_decode_options);
    options->test_only = 0;
    options->verify_checksum = 1;
    options->threads = 0;
    options->max_output = UINT64_MAX;
    options->memory_limit = UINT64_MAX;
}

/* Called during a file call after every 1 MB read (compression) or every block
 * (decompression) with the bytes done and the total; return 0 to stop the run, which then
 * removes its output and returns MORVEL_CANCELLED. */
typedef int (*morvel_progress_fn)(void* user, uint64_t done, uint64_t total);

/* Compresses the file `input` into `output`; the header stores `input` as given. The output
 * is written under a temporary name beside it and renamed over `output` only when the run
 * succeeded, so a failed run leaves whatever was there as it was (a device or FIFO is
 * written directly). `options` may be NULL for the defaults; `progress` may be NULL.
 * `input_bytes` and `output_bytes`, when not NULL, receive the sizes. */
MORVEL_API int morvel_encode_file(const char* input, const char* output, const morvel_encode_options* options,
                                  morvel_progress_fn progress, void* user, uint64_t* input_bytes,
                                  uint64_t* output_bytes);

/* Restores the compressed file `input` into `output`. With test_only non-zero it decodes in
 * full and writes nothing (`output` may be NULL), as morvel32 -t does. The output is
 * written as by morvel_encode_file. `output_bytes`, when not NULL, receives the bytes decoded. */
MORVEL_API int morvel_decode_file(const char* input, const char* output, int test_only, morvel_progress_fn progress,
                                  void* user, uint64_t* output_bytes);

/* morvel_decode_file with its options in a struct; `options` may be NULL for the defaults. */
MORVEL_API int morvel_decode_file_ex(const char* input, const char* output, const morvel_decode_options* options,
                                     morvel_progress_fn progress, void* user, uint64_t* output_bytes);

/* The most bytes a compressed file of `size` bytes of input can take with `options` (NULL:
 * the defaults) and a stored name of `name_length` bytes: an output buffer this large never
 * gets MORVEL_TOO_SMALL. SIZE_MAX when that would not fit a size_t. */
MORVEL_API size_t morvel_encode_bound(size_t size, const morvel_encode_options* options, size_t name_length);

/* Compresses `size` bytes into a complete compressed file in memory; `stored_name` (may be
 * NULL) is the name the header records. On MORVEL_OK, *out holds *out_size bytes, to be
 * released with morvel_free; otherwise *out is NULL and *out_size 0. */
MORVEL_API int morvel_encode_buffer(const void* data, size_t size, const morvel_encode_options* options,
                                    const char* stored_name, void** out, size_t* out_size);

/* Restores a compressed file held in memory, as morvel_encode_buffer returns it; a checksum
 * the file carries is verified (MORVEL_DAMAGED when it does not match). Data longer than
 * `max_output` bytes is refused with MORVEL_TOO_LARGE, at once when the header states its
 * size, which bounds the memory an untrusted input can make this call use (UINT64_MAX: no
 * bound). */
MORVEL_API int morvel_decode_buffer(const void* data, size_t size, uint64_t max_output, void** out,
                                    size_t* out_size);

/* A caller's own input and output for the stream calls (a pipe, a socket, a language's file
 * object). The reader fills up to `size` bytes at `data` and returns how many: fewer than
 * asked is fine, 0 is the end of the input, a negative value a failure (MORVEL_READ_INPUT).
 * The writer takes all `size` bytes and returns non-zero, or 0 for a failure
 * (MORVEL_WRITE_OUTPUT). Both are called on the calling thread, during the call. */
typedef ptrdiff_t (*morvel_read_fn)(void* user, void* data, size_t size);
typedef int (*morvel_write_fn)(void* user, const void* data, size_t size);

/* Compresses everything the reader yields into a complete compressed file handed to the
 * writer; `options` and `stored_name` may be NULL. An input that ends within the window
 * gives the bytes morvel_encode_buffer gives; a longer one records its size as unknown. */
MORVEL_API int morvel_encode_stream(morvel_read_fn reader, void* reader_user, morvel_write_fn writer,
                                    void* writer_user, const morvel_encode_options* options,
                                    const char* stored_name, uint64_t* input_bytes, uint64_t* output_bytes);

/* Restores a compressed file from the reader, handing the data to the writer block by block
 * (with test_only non-zero the writer is never called and may be NULL). After damage, what
 * was written stays written and the status says MORVEL_DAMAGED. */
MORVEL_API int morvel_decode_stream(morvel_read_fn reader, void* reader_user, morvel_write_fn writer,
                                    void* writer_user, int test_only, uint64_t* output_bytes);

/* morvel_decode_stream with its options in a struct (test_only, verify_checksum, max_output,
 * memory_limit). */
MORVEL_API int morvel_decode_stream_ex(morvel_read_fn reader, void* reader_user, morvel_write_fn writer,
                                       void* writer_user, const morvel_decode_options* options,
                                       uint64_t* output_bytes);

/* ---- Encoder objects --------------------------------------------------------------------
 * An encoder keeps its work buffer, coder buffers, window and match-finder tables from one
 * call to the next, so many small inputs cost little more than their coding; a reused
 * encoder writes exactly the bytes a new one (and morvel_encode_buffer) writes. It is owned
 * by its creator, freed with morvel_encoder_free, and used by one thread at a time.
 *
 * An encoder does one thing at a time: a whole-buffer call, or one push stream (update ...
 * finish). A failed call leaves it ready for the next input (a stream in progress is
 * abandoned); morvel_encoder_message tells why it failed. */
typedef struct morvel_encoder morvel_encoder;

/* MORVEL_OK and *encoder set; MORVEL_INVALID_ARGUMENT (options out of range) or
 * MORVEL_NO_MEMORY, and *encoder NULL. */
MORVEL_API int morvel_encoder_create(morvel_encoder** encoder, const morvel_encode_options* options);
/* New options for the next input; a push stream in progress is abandoned. The memory is
 * kept where the new options can use it. MORVEL_OK or MORVEL_INVALID_ARGUMENT (the old
 * options stay). */
MORVEL_API int morvel_encoder_reset(morvel_encoder* encoder, const morvel_encode_options* options);
/* NULL is allowed. */
MORVEL_API void morvel_encoder_free(morvel_encoder* encoder);
/* The name the header of the next file records (NULL: none), as morvel32 records its input
 * path; for whole-buffer calls and push streams. MORVEL_OK or MORVEL_NAME_TOO_LONG. */
MORVEL_API int morvel_encoder_set_name(morvel_encoder* encoder, const char* stored_name);
/* The length of the next push stream's input, when known in advance: the header then
 * records it and the file equals morvel_encode_buffer's byte for byte whatever the length
 * (without it, an input longer than the window records its size as unknown, as a pipe
 * does). An input that turns out longer or shorter fails the stream with
 * MORVEL_INVALID_ARGUMENT. UINT64_MAX: not known (the default, set again by every finish). */
MORVEL_API int morvel_encoder_set_input_size(morvel_encoder* encoder, uint64_t size);
/* Compresses `size` bytes into the caller's `out` of `capacity` bytes: MORVEL_OK with
 * *out_size the file's length; MORVEL_TOO_SMALL with *out_size the capacity it needs
 * (morvel_encode_bound gives one that always suffices); MORVEL_INVALID_ARGUMENT for a NULL
 * pointer with a size, MORVEL_NO_MEMORY. */
MORVEL_API int morvel_encoder_encode(morvel_encoder* encoder, const void* data, size_t size, void* out,
                                     size_t capacity, size_t* out_size);
/* Push streaming. update takes input (*consumed bytes of `in`) and hands out compressed
 * bytes as they are ready (*produced bytes into `out`); it takes all of `in` unless the
 * output is full, so the caller calls it again with the rest once it has made room. Then
 * finish, again and again while it returns MORVEL_OK (more output waits), until it returns
 * MORVEL_STREAM_END: the file is complete. The file equals morvel_encode_buffer's on the
 * same bytes (for an input longer than the window see morvel_encoder_set_input_size).
 * Memory: the encoder's own plus 2 MB; the coding runs on a thread of the encoder's while
 * the stream is longer than 1 MB, at most one window of input is read ahead. Statuses:
 * MORVEL_OK, MORVEL_STREAM_END (finish), MORVEL_INVALID_ARGUMENT (NULL pointers with sizes,
 * a wrong input size), MORVEL_NO_MEMORY. After an error the stream is over. A checksum
 * (options->checksum) follows the last chunk in a 20-byte trailer, as in a file written to
 * a pipe: the header is handed out before the data is known. */
MORVEL_API int morvel_encoder_update(morvel_encoder* encoder, const void* in, size_t in_size, void* out,
                                     size_t out_capacity, size_t* consumed, size_t* produced);
MORVEL_API int morvel_encoder_finish(morvel_encoder* encoder, void* out, size_t out_capacity, size_t* produced);
/* The text of the encoder's last failure ("" after a success); valid until its next call. */
MORVEL_API const char* morvel_encoder_message(const morvel_encoder* encoder);

/* ---- Decoder objects --------------------------------------------------------------------
 * A decoder restores one compressed file after another, whole or pushed in pieces of any
 * size (a byte at a time as well). Owned by its creator, freed with morvel_decoder_free,
 * used by one thread at a time. */
typedef struct morvel_decoder morvel_decoder;

/* MORVEL_OK, MORVEL_INVALID_ARGUMENT or MORVEL_NO_MEMORY; *decoder is NULL on failure. */
MORVEL_API int morvel_decoder_create(morvel_decoder** decoder, const morvel_decode_options* options);
/* New options for the next file; a push stream in progress is abandoned. */
MORVEL_API int morvel_decoder_reset(morvel_decoder* decoder, const morvel_decode_options* options);
MORVEL_API void morvel_decoder_free(morvel_decoder* decoder);
/* Restores the compressed file at the start of `data` into the caller's `out`: MORVEL_OK
 * with *out_size the data's length and *consumed the file's (bytes past it are not looked
 * at: *consumed < size says that data followed); MORVEL_TOO_SMALL with *out_size the
 * capacity needed; MORVEL_NOT_COMPRESSED, MORVEL_DAMAGED, MORVEL_TOO_LARGE (max_output, memory_limit),
 * MORVEL_INVALID_ARGUMENT, MORVEL_NO_MEMORY. `consumed` may be NULL. */
MORVEL_API int morvel_decoder_decode(morvel_decoder* decoder, const void* data, size_t size, void* out,
                                     size_t capacity, size_t* out_size, size_t* consumed);
/* Push decoding: update takes compressed bytes and hands out restored ones, as
 * morvel_encoder_update does. MORVEL_OK while the file goes on; MORVEL_STREAM_END once it
 * is complete and all its data handed out (input after the file's end is not taken:
 * *consumed < in_size, and morvel_decoder_trailing gives the bytes after the end that the
 * decoder had already taken in); MORVEL_NOT_COMPRESSED, MORVEL_DAMAGED (also a checksum
 * that does not match), MORVEL_TOO_LARGE, MORVEL_WRITE_OUTPUT (a temporary file that holds
 * chunks met out of order could not be written), MORVEL_NO_MEMORY, after which the stream
 * is over. A file whose header carries no checksum may have it in a trailer after its
 * chunks: to tell that from what else may follow, the decoder needs up to 4 bytes past the
 * chunks (or finish) before it reports MORVEL_STREAM_END; a trailer found is verified
 * (unless verify_checksum is 0) and counts as part of the file. finish says that the input
 * has ended: MORVEL_STREAM_END, MORVEL_OK (more output waits: call it again) or
 * MORVEL_DAMAGED (the file, or its trailer, was cut short).
 * Memory: the file's window, two chunk buffers, 2 MB, and at most 64 MB of chunks held
 * (the rest in an unlinked temporary file), for any input. */
MORVEL_API int morvel_decoder_update(morvel_decoder* decoder, const void* in, size_t in_size, void* out,
                                     size_t out_capacity, size_t* consumed, size_t* produced);
MORVEL_API int morvel_decoder_finish(morvel_decoder* decoder, void* out, size_t out_capacity, size_t* produced);
/* After MORVEL_STREAM_END: the bytes that followed the file and that the decoder took in
 * before it knew where the file ended (they come before any input update did not take).
 * *size 0 and a NULL result when there are none. Valid until the decoder's next call. */
MORVEL_API const void* morvel_decoder_trailing(const morvel_decoder* decoder, size_t* size);
MORVEL_API const char* morvel_decoder_message(const morvel_decoder* decoder);

/* The library fills the whole struct, so it changes only with a new major version (and
 * library name, libmorvel.so.N). */
typedef struct morvel_header {
    uint64_t uncompressed_size;
    uint32_t dictionary_size; /* window size in bytes */
    uint32_t chunk_unit;      /* full chunk size in units of 1024 bytes */
    uint64_t header_bytes;    /* offset of the first chunk */
    char* name;               /* the stored name, zero-terminated; release with morvel_free */
    int has_checksum;         /* non-zero: the file carries a checksum of its data (--check) */
    uint64_t checksum;        /* that checksum (XXH3-64 of the data; a hash of 0 is stored as 1), or 0 */
} morvel_header;

/* Reads a compressed file's header alone. MORVEL_OK, MORVEL_OPEN_INPUT, MORVEL_NOT_COMPRESSED
 * (no Morvel file: morvel32 would compress it) or MORVEL_DAMAGED; `header` is filled only
 * on MORVEL_OK. */
MORVEL_API int morvel_read_file_header(const char* path, morvel_header* header);
MORVEL_API int morvel_read_buffer_header(const void* data, size_t size, morvel_header* header);

/* Releases memory that a call returned; NULL is allowed. */
MORVEL_API void morvel_free(void* pointer);

/* A short fixed English text for a status ("the compressed data is damaged"); for a value
 * that is no status, the text of MORVEL_FAILED. */
MORVEL_API const char* morvel_status_text(int status);

/* The library's version, "major.minor.patch" (MORVEL_VERSION_STRING of the library that
 * runs, which may be newer than the header compiled against). */
MORVEL_API const char* morvel_version(void);

#ifdef __cplusplus
}
#endif

#endif
