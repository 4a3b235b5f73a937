// Compression and decompression runs: context life cycle, read/code/write loops, progress
// lines and summaries, and the checks that make every failure visible (exit status, no
// complete-looking output).
#include "run/runs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>

#include "blocks/block_types.h"
#include "blocks/segmenter.h"
#include "run/codec_context.h"

namespace morvel {

namespace {

// Must agree with the chunkUnit of 256 that compressFile stores in the header: the decoder sizes
// its buffer as 256 * 1024 = 262144 bytes.
constexpr uint32_t ENCODER_BUFFER_SIZE = 262144;
// Counted in decoded bytes, 6 * 1048576, not in bytes of the compressed file.
constexpr uint32_t DECODE_PROGRESS_STEP = 6291456;
constexpr double MB = 1048576.0;

// A steady clock does not jump when the system time is set, so only the difference of two readings
// has a meaning.
int64_t clockMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// With no flag given, the run cannot be interrupted. Both loops poll this once per buffer, so a
// stop takes effect after the current one.
bool isInterrupted(const RunEnvironment& env) { return env.interrupted && *env.interrupted; }

// True when `output` names the file already open as `input` (another path or a link too).
bool sameFile(const struct stat& input, const char* output) {
    struct stat st;
    // Device and inode together identify a file, and stat follows links. An output that does not
    // exist yet fails stat and so counts as different.
    return output && ::stat(output, &st) == 0 && st.st_dev == input.st_dev && st.st_ino == input.st_ino;
}

// Owns a run's context; destruction releases everything on every way out.
struct ContextHolder {
    std::unique_ptr<CodecContext> ctx{new CodecContext};
    ContextHolder() { createContext(*ctx); }
    // The early returns that come before setUp rely on this alone to release the context.
    ~ContextHolder() { destroyContext(*ctx); }
};

// What the run created as its output, taken from the open handle right after creation, so
// that a failed run removes that file and nothing else.
struct OutputIdentity {
    bool regular = false;
    dev_t dev = 0;
    ino_t ino = 0;
};

// A null handle (test mode) or a failed fstat leaves `regular` false, which makes removeOutput do
// nothing.
OutputIdentity identify(FILE* f) {
    OutputIdentity id;
    struct stat st;
    if (f && ::fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode)) {
        id.regular = true;
        id.dev = st.st_dev;
        id.ino = st.st_ino;
    }
    return id;
}

// Undoes the output of a failed run, touching only the regular file the run created: that
// path is unlinked, and a file reached through a symbolic link is emptied (the link stays).
// A device such as /dev/full, a pipe, or a file put there by someone else in the meantime
// is left alone.
void removeOutput(const char* path, const OutputIdentity& id) {
    if (!path || !id.regular) return;
    auto same = [&](const struct stat& st) {
        return S_ISREG(st.st_mode) && st.st_dev == id.dev && st.st_ino == id.ino;
    };
    struct stat st;
    // lstat describes a link itself, so a symbolic link fails `same` here and goes on to stat,
    // which follows it to the file behind.
    if (::lstat(path, &st) == 0 && same(st)) {
        ::unlink(path);
    } else if (::stat(path, &st) == 0 && same(st) && ::truncate(path, 0) != 0) {
        // Nothing more can be done; the run's own message already reports the failure.
    }
}

}  // namespace

// Returns 0 for a file that is empty, cannot be opened or cannot seek. Callers can't tell these
// apart by the result, so both runs open the input again and report a failure there.
uint64_t fileLength(const char* path) {
    FILE* f = std::fopen(path, "rb");
    if (!f) return 0;
    uint64_t length = 0;
    if (fseeko(f, 0, SEEK_END) == 0) {
        const off_t end = ftello(f);
        if (end > 0) length = uint64_t(end);
    }
    std::fclose(f);
    return length;
}

int compressFile(RunEnvironment& env, const char* inputPath, const char* outputPath, uint32_t methodLevel,
                 uint32_t dictionarySize, bool analysisEnabled) {
    Container& container = *env.container;
    const Console& out = env.console;
    ContextHolder holder;
    CodecContext& ctx = *holder.ctx;

    const uint64_t inputLength = fileLength(inputPath);
    // The window never needs to exceed the input: 4194304 asked for a 10000-byte file becomes
    // 10000, and an empty file gives 0. The cast loses nothing, as the length is below a 32-bit
    // value here.
    if (dictionarySize > inputLength) dictionarySize = uint32_t(inputLength);

    // Checked first: such a path is also beyond what the system opens, and the reason to
    // report is that the header could not hold it.
    const size_t nameLength = std::char_traits<char>::length(inputPath);
    if (nameLength > MAX_NAME_LENGTH) {
        say(out, " Error:The file name is too long to be stored (at most 65535 bytes).\n");
        return ERR_NAME_TOO_LONG;
    }
    FILE* input = std::fopen(inputPath, "rb");
    struct stat inputStat;
    // On Linux, fopen for reading succeeds on a directory and only the reads fail, so it is
    // refused here. The stat taken also serves the same-file check below.
    if (input && (::fstat(fileno(input), &inputStat) != 0 || S_ISDIR(inputStat.st_mode))) {
        std::fclose(input);
        input = nullptr;
    }
    if (!input) {
        say(out, " Error:Can't open the file to compress.\n");
        return ERR_OPEN_INPUT;
    }
    std::unique_ptr<FILE, int (*)(FILE*)> inputGuard(input, std::fclose);
    // Has to come before createContainer opens the output path, while the input is still intact.
    if (sameFile(inputStat, outputPath)) {
        say(out, " Error:The output file is the input file.\n");
        return ERR_SAME_FILE;
    }

    ContainerHeader& h = container.header;
    h.name.assign(inputPath, nameLength);
    h.nameLength = uint16_t(nameLength);
    h.chunkUnit = 256;
    h.dictionarySize = dictionarySize;
    h.uncompressedSize = inputLength;
    if (createContainer(container, outputPath) != 0) {
        say(out, " Error:Can't create compressed file.\n");
        return ERR_CREATE_OUTPUT;
    }
    // Taken while the container's handle is open, since closeContainer comes before any removal.
    const OutputIdentity outputId = identify(container.file);
    // For failures while the context and container are still in use. The container is closed
    // before its file is removed, so that no buffered bytes reach a file just emptied.
    auto fail = [&](int code) {
        tearDown(ctx);
        closeContainer(container);
        removeOutput(outputPath, outputId);
        return code;
    };

    ctx.coder.writeRangeChunk = writeRangeChunk;
    ctx.coder.writeBitChunk = writeBitChunk;
    ctx.coder.chunkStore = &container;
    if (!setUp(ctx, MODE_ENCODE, ENCODER_BUFFER_SIZE, methodLevel, dictionarySize, analysisEnabled)) {
        say(out, " Error:Not enough memory.\n");
        return fail(ERR_NO_MEMORY);
    }

    const int64_t startMs = clockMs();
    const float inputLengthF = float(inputLength);
    uint64_t readSoFar = 0;
    size_t n;
    do {
        // Never reads past the measured length, so readSoFar cannot exceed inputLength and this
        // subtraction cannot wrap.
        uint64_t want = inputLength - readSoFar;
        if (want > IO_BUFFER_SIZE) want = IO_BUFFER_SIZE;
        n = std::fread(env.ioBuffer, 1, size_t(want), input);
        // A short read without an error is the end of a file that shrank. It is not a failure: the
        // loop ends and the header is corrected afterwards.
        if (n < want && std::ferror(input)) {
            say(out, "\n Error:Can't read the file to compress.\n");
            return fail(ERR_READ_INPUT);
        }
        if (!encodeInput(ctx, env.ioBuffer, uint32_t(n))) {
            say(out, "\n Error:Not enough memory.\n");
            return fail(ERR_NO_MEMORY);
        }
        readSoFar += n;
        const double coded = float(codedBytes(ctx.coder));
        const double readF = float(readSoFar);
        // An empty input is wholly read and codes to nothing.
        const double percent = inputLength ? readF / inputLengthF * 100.0 : 100.0;
        const double ratio = readSoFar ? coded / readF * 100.0 : 0.0;
        say(out, "\r Compress %lld MB (%.2f%%)--> %.2f MB Ratio:%.2f%%", (long long)(readSoFar / 1048576), percent,
            coded / MB, ratio);
        if (env.progress) env.progress(env.progressUser, readSoFar, inputLength);
        // The chunk callbacks leave a write failure in this flag, separate from encodeInput's
        // result, so it is polled after each buffer and once more after closing.
        if (container.writeFailed) {
            say(out, "\n Error:Can't write the compressed file.\n");
            return fail(ERR_WRITE_OUTPUT);
        }
        if (isInterrupted(env)) {
            say(out, "\n Error:Interrupted; the incomplete output was removed.\n");
            return fail(ERR_INTERRUPTED);
        }
    } while (n == IO_BUFFER_SIZE);
    const int64_t endMs = clockMs();

    // The end mark gives the decoder the empty block that stops its loop. It has to be written
    // before the flush, which pushes out what the coder still holds.
    writeRawBits(ctx.coder, BLOCK_END, BLOCK_TYPE_BITS);
    flushCoder(ctx.coder);
    // The measured length sized the window; bytes beyond it are not compressed.
    const bool grew = readSoFar == inputLength && std::fgetc(input) != EOF;
    // The decoder rejects a file whose stated size differs from what it produces. If 5000 bytes
    // were measured but 4000 read, the header must say 4000, and it is changed while the container
    // is still open.
    if (readSoFar < inputLength) rewriteUncompressedSize(container, readSoFar);
    tearDown(ctx);
    const bool closed = closeContainer(container);
    // Closing can reveal a failed write of buffered data. The context and container are already
    // released, so `fail` is not used here.
    if (container.writeFailed || !closed) {
        say(out, "\n Error:Can't write the compressed file.\n");
        removeOutput(outputPath, outputId);
        return ERR_WRITE_OUTPUT;
    }

    // The length is measured after closing, so that buffered bytes count. The trailing spaces
    // cover the rest of the longer progress line.
    say(out, "\r Compression complete,compressed size: %lld.                  \n", (long long)fileLength(outputPath));
    say(out, " Time: %.2fs\n", double(endMs - startMs) / 1000.0);
    if (grew) {
        say(out, " Warning:The input grew while it was read; only its first %lld bytes were compressed.\n",
            (long long)readSoFar);
        // A warning only: the status is nonzero, but the output is complete for the bytes it
        // states and is kept.
        return ERR_INPUT_CHANGED;
    }
    return 0;
}

int decompressFile(RunEnvironment& env, const char* inputPath, const char* outputPath) {
    Container& container = *env.container;
    const Console& out = env.console;
    ContextHolder holder;
    CodecContext& ctx = *holder.ctx;
    const uint64_t compressedLength = fileLength(inputPath);
    const char* damaged = " Error:The compressed file is damaged.\n";

    if (openContainer(container, inputPath) != 0) {
        closeContainer(container);
        say(out, " Error:Can't open the file to decompress.\n");
        return ERR_OPEN_INPUT;
    }
    if (container.headerDamaged) {
        closeContainer(container);
        say(out, "%s", damaged);
        return ERR_DAMAGED_INPUT;
    }
    struct stat inputStat;
    const bool writing = !env.testMode && outputPath;
    // Opening the output with "wb" would empty the input if both were one file, so this comes
    // first.
    if (writing && ::fstat(fileno(container.file), &inputStat) == 0 && sameFile(inputStat, outputPath)) {
        closeContainer(container);
        say(out, " Error:The output file is the input file.\n");
        return ERR_SAME_FILE;
    }

    const ContainerHeader& h = container.header;
    ctx.coder.readRangeChunk = readRangeChunk;
    ctx.coder.readBitChunk = readBitChunk;
    ctx.coder.chunkStore = &container;
    if (!setUp(ctx, MODE_DECODE, uint32_t(h.chunkUnit) * 1024, 1, h.dictionarySize, true)) {
        closeContainer(container);
        say(out, " Error:Not enough memory.\n");
        return ERR_NO_MEMORY;
    }
    // setUp can succeed on memory and still leave the coder failed, which is reported as damage.
    // As the output is not open yet, an existing file at that path keeps its content.
    if (ctx.coder.failed) {
        tearDown(ctx);
        closeContainer(container);
        say(out, "%s", damaged);
        return ERR_DAMAGED_INPUT;
    }

    FILE* output = nullptr;
    if (writing) {
        output = std::fopen(outputPath, "wb");
        if (!output) {
            tearDown(ctx);
            closeContainer(container);
            say(out, " Error:Can't create the output file.\n");
            return ERR_CREATE_OUTPUT;
        }
    }
    const OutputIdentity outputId = identify(output);
    auto fail = [&](int code) {
        tearDown(ctx);
        closeContainer(container);
        if (output) {
            std::fclose(output);
            removeOutput(outputPath, outputId);
        }
        return code;
    };

    const uint64_t expected = h.uncompressedSize;
    uint64_t produced = 0;
    // Starting at the full step makes the first non-empty block print a line. After that, one
    // follows each time more than 6291456 further bytes are decoded.
    uint32_t sinceLine = DECODE_PROGRESS_STEP;
    const int64_t startMs = clockMs();
    uint32_t n;
    do {
        n = 0;
        uint32_t type = 0;
        const int rc = decodeBlock(ctx, env.ioBuffer, IO_BUFFER_SIZE, n, type);
        if (rc == ERR_NO_MEMORY) {
            say(out, "\n Error:Not enough memory.\n");
            return fail(ERR_NO_MEMORY);
        }
        // Adds the type to the report, then falls through to the damage message and exit below.
        if (rc == ERR_BAD_BLOCK_TYPE) say(out, "Error No such type :%d\n", int(type));
        // More bytes than the header states is as sure a sign of damage as a bad block.
        if (rc != 0 || n > expected - produced) {
            say(out, "%s", damaged);
            return fail(ERR_DAMAGED_INPUT);
        }
        if (output && n && std::fwrite(env.ioBuffer, 1, n, output) != n) {
            say(out, "\n Error:Can't write the output file.\n");
            return fail(ERR_WRITE_OUTPUT);
        }
        produced += n;
        sinceLine += n;
        if (sinceLine > DECODE_PROGRESS_STEP) {
            const double coded = float(codedBytes(ctx.coder));
            say(out, "\r Decompress %.2f MB (%.2f%%)--> %lld MB", coded / MB,
                compressedLength ? coded / double(compressedLength) * 100.0 : 0.0, (long long)(produced / 1048576));
            sinceLine = 0;
        }
        if (env.progress) env.progress(env.progressUser, produced, expected);
        if (isInterrupted(env)) {
            say(out, "\n Error:Interrupted; the incomplete output was removed.\n");
            return fail(ERR_INTERRUPTED);
        }
    } while (n != 0);
    const int64_t endMs = clockMs();

    // Catches the opposite case, an end mark that comes before all the stated bytes were produced.
    if (produced != expected) {
        say(out, "%s", damaged);
        return fail(ERR_DAMAGED_INPUT);
    }
    tearDown(ctx);
    closeContainer(container);
    if (output) {
        // fclose writes out what is still buffered, so a full disk may show only here, and the run
        // can't report success before it.
        const bool ok = std::fclose(output) == 0;
        output = nullptr;
        if (!ok) {
            say(out, "\n Error:Can't write the output file.\n");
            removeOutput(outputPath, outputId);
            return ERR_WRITE_OUTPUT;
        }
    }
    say(out, "\r Decompression complete,decompressed size: %lld.                  \n", (long long)produced);
    say(out, " Time: %.2fs\n", double(endMs - startMs) / 1000.0);
    return 0;
}

}  // namespace morvel
