/* Morvel's C interface (C99), for C programs and for bindings from other languages: the
 * file and buffer calls, header reading and the version, over the same code as the C++
 * API in <morvel/morvel.h> and the program morvel32. Link with -lmorvel (pkg-config
 * morvel); the library is C++, so a static link needs `pkg-config --static --libs morvel`.
 *
 * Every call returns a status: MORVEL_OK (0) or one of the positive MORVEL_* codes below,
 * whose values never change; morvel_status_text gives a short English text for each. No
 * call prints, ends the process, or keeps state between calls, so calls on different
 * files or buffers may run on several threads at once. Memory that a call hands back
 * (compressed or restored bytes, a stored name) is released with morvel_free. */
#ifndef MORVEL_C_H
#define MORVEL_C_H

#include <stddef.h>
#include <stdint.h>

#include "morvel/export.h"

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
    MORVEL_TOO_LARGE = 14         /* morvel_decode_buffer: the data would pass max_output */
};

/* The window sizes morvel32 offers are (n + 1) * MORVEL_DICTIONARY_STEP for -d0 .. -d9. */
#define MORVEL_DICTIONARY_STEP 33554432u /* 32 MB */
#define MORVEL_DICTIONARY_UNIT 8192u     /* the size of a piece */

typedef struct morvel_encode_options {
    /* sizeof(morvel_encode_options) as the caller compiled it, so that a library with more
     * fields still reads only those the caller knows; morvel_encode_options_init sets it. */
    size_t struct_size;
    unsigned level;           /* 0 Fast, 1 Efficient (default), 2 Medium, 3 Strong, 4 strongest */
    uint32_t dictionary_size; /* window bytes: a multiple of MORVEL_DICTIONARY_UNIT up to 320 MB */
    int filters;              /* 0: no analysis, every block LZ-coded (morvel32 -fo) */
    unsigned threads;         /* 1: the calling thread only; 0: as many as help (same bytes) */
    int checksum;             /* non-zero: store a checksum of the data (morvel32 --check); a
                                 file output must be able to seek */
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

/* The library's version, "major.minor.patch". */
MORVEL_API const char* morvel_version(void);

#ifdef __cplusplus
}
#endif

#endif
