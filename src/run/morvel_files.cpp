// File handling of the `morvel` program; see morvel_files.h for the rules it keeps.
//
// The order of events for one file is what keeps a crash or a failure from losing data:
// the input is opened and checked, the output is written to a new file beside its final
// name, flushed to disk and closed, given its name (never over an existing file unless
// forced), its directory flushed too, and only then is the input removed.
#include "run/morvel_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include <sys/syscall.h>

#include "common/constants.h"
#include "container/container.h"

namespace morvel {

namespace {

constexpr uint8_t MAGIC[4] = {'q', 'v', 'z', CONTAINER_VERSION};

double nowSeconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

bool stopped(const FileEnvironment& env) { return env.interrupted && *env.interrupted; }

std::string shownName(const std::string& path) { return path == "-" ? "(stdin)" : path; }

// ----- messages -----

class Reporter {
public:
    Reporter(const FileEnvironment& env, const FileOptions& options) : env_(env), options_(options) {}

    int error(const std::string& path, const std::string& reason) {
        if (options_.verbosity >= -1) line(path, reason);
        return STATUS_ERROR;
    }
    int warning(const std::string& path, const std::string& reason) {
        if (options_.verbosity >= 0) line(path, reason);
        return STATUS_WARNING;
    }
    int systemError(const std::string& path, int err) { return error(path, std::strerror(err)); }
    // Text of its own (-v summaries, listings), written as it is.
    void text(const std::string& s) const {
        clearProgress();
        if (env_.messages.write) env_.messages.write(env_.messages.user, s.data(), s.size());
    }
    // A listing, on standard output.
    void listing(const std::string& s) const {
        clearProgress();
        if (env_.out.write) env_.out.write(env_.out.user, s.data(), s.size());
    }
    void progress(const std::string& s) {
        if (!env_.messages.write) return;
        const std::string shown = "\r" + s + "\033[K";
        env_.messages.write(env_.messages.user, shown.data(), shown.size());
        progressShown_ = true;
    }
    void clearProgress() const {
        if (!progressShown_ || !env_.messages.write) return;
        env_.messages.write(env_.messages.user, "\r\033[K", 4);
        progressShown_ = false;
    }

private:
    void line(const std::string& path, const std::string& reason) const {
        text(env_.program + ": " + shownName(path) + ": " + reason + "\n");
    }

    const FileEnvironment& env_;
    const FileOptions& options_;
    mutable bool progressShown_ = false;
};

// The reason to print for a run's result code; system errors are printed by the callers.
std::string runReason(int code) {
    switch (code) {
        case ERR_BAD_MAGIC:
        case ERR_BAD_VERSION: return "File format not recognized";
        case ERR_DAMAGED_INPUT: return "Compressed data is corrupt";
        case ERR_NO_MEMORY: return "Cannot allocate memory";
        case ERR_INTERRUPTED: return "Interrupted; the output was removed";
        case ERR_READ_INPUT: return "Read error";
        case ERR_WRITE_OUTPUT: return "Write error";
        case ERR_INPUT_CHANGED: return "The file changed while it was read";
        case ERR_OUTPUT_LIMIT: return "Output limit reached";
        case ERR_HOLD_LIMIT: return "Hold limit reached (a stream of unknown size; --hold-limit raises it)";
        default: return "Error " + std::to_string(code);
    }
}

std::string humanBytes(double n) {
    static const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int u = 0;
    while (n >= 1024 && u < 4) {
        n /= 1024;
        ++u;
    }
    char text[32];
    std::snprintf(text, sizeof text, u ? "%.1f %s" : "%.0f %s", n, units[u]);
    return text;
}

std::string clock(double seconds) {
    const long s = long(seconds);
    char text[32];
    if (s >= 3600)
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    else
        std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
    return text;
}

// ----- descriptors -----

// A sink on a descriptor that remembers why its last write failed, for the message. A
// regular file that does not append can have its header patched.
class DescriptorSink final : public ByteSink {
public:
    DescriptorSink(int fd, bool owned, const volatile std::sig_atomic_t* stop) : fd_(fd), owned_(owned), stop_(stop) {
        struct stat st;
        const off_t at = ::lseek(fd, 0, SEEK_CUR);
        const int flags = ::fcntl(fd, F_GETFL);
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && at >= 0 && flags >= 0 && !(flags & O_APPEND)) {
            canPatch_ = true;
            base_ = uint64_t(at);
        }
    }
    ~DescriptorSink() override {
        if (owned_ && fd_ >= 0) ::close(fd_);
    }
    int fd() const { return fd_; }
    int error() const { return error_; }
    // Closes an owned descriptor; false (with the reason kept) when the close failed.
    bool close() {
        if (!owned_ || fd_ < 0) return true;
        const int rc = ::close(fd_);
        fd_ = -1;
        if (rc != 0) error_ = errno;
        return rc == 0;
    }
    void setError(int err) { error_ = err; }

private:
    bool put(const uint8_t* data, size_t size) override {
        while (size) {
            const ssize_t n = ::write(fd_, data, size);
            if (n < 0) {
                if (errno == EINTR && !(stop_ && *stop_)) continue;
                error_ = errno;
                return false;
            }
            data += n;
            size -= size_t(n);
        }
        return true;
    }
    bool putAt(uint64_t offset, const uint8_t* data, size_t size) override {
        while (size) {
            const ssize_t n = ::pwrite(fd_, data, size, off_t(base_ + offset));
            if (n < 0) {
                if (errno == EINTR) continue;
                error_ = errno;
                return false;
            }
            data += n;
            size -= size_t(n);
            offset += uint64_t(n);
        }
        return true;
    }

    int fd_;
    bool owned_;
    const volatile std::sig_atomic_t* stop_;
    uint64_t base_ = 0;
    int error_ = 0;
};

std::string directoryOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// A rename that fails when the target exists, unless `replace`: the check before the run
// cannot see a file that appears while it runs. Where the system has no such rename, a
// hard link does the same; a file system with neither gets the plain rename after a check.
int renameInto(const std::string& from, const std::string& to, bool replace) {
    if (replace) return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
#ifdef SYS_renameat2
    if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 1u /* RENAME_NOREPLACE */) == 0)
        return 0;
    if (errno == EEXIST) return EEXIST;
#endif
    if (::link(from.c_str(), to.c_str()) == 0) {
        ::unlink(from.c_str());
        return 0;
    }
    if (errno == EEXIST) return EEXIST;
    struct stat st;
    if (::lstat(to.c_str(), &st) == 0) return EEXIST;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// The process's file-creation mask, read without changing it: umask() would set it for a
// moment, which other threads (files run side by side) could see.
mode_t creationMask() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, 6, "Umask:") == 0) return mode_t(std::strtoul(line.c_str() + 6, nullptr, 8));
    return 022;
}

// The output of one file: standard output, or a temporary file beside the final name.
class Output {
public:
    ~Output() { abandon(); }

    // 0 or the system's reason.
    int openStandardOutput(const volatile std::sig_atomic_t* stop) {
        sink_.reset(new (std::nothrow) DescriptorSink(STDOUT_FILENO, false, stop));
        return sink_ ? 0 : ENOMEM;
    }
    int openFile(const std::string& path, const volatile std::sig_atomic_t* stop) {
        const size_t slash = path.rfind('/');
        std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
        if (base.size() > 200) base.resize(200);  // room for the temporary suffix within a name's limit
        temp_ = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + "." + base + ".XXXXXX";
        const int fd = ::mkostemp(temp_.data(), O_CLOEXEC);
        if (fd < 0) {
            const int err = errno;
            temp_.clear();
            return err;
        }
        final_ = path;
        sink_.reset(new (std::nothrow) DescriptorSink(fd, true, stop));
        if (!sink_) {
            ::close(fd);
            abandon();
            return ENOMEM;
        }
        return 0;
    }

    DescriptorSink& sink() { return *sink_; }
    bool toFile() const { return !temp_.empty(); }

    // Completes the output: standard output is flushed; a file gets the mode, times (and, as
    // root, owner) of `like`, is flushed to disk and closed, takes its name and has its
    // directory flushed. 0 or the system's reason; EEXIST when the name was taken meanwhile.
    int commit(const struct stat* like, bool replace) {
        if (!sink_->flush()) return sink_->error() ? sink_->error() : EIO;
        if (temp_.empty()) return 0;
        const int fd = sink_->fd();
        // A temporary file is made for its owner alone; without an input file to take the
        // mode from (standard input, a device), the output gets the usual mode of a new file.
        if (!like) ::fchmod(fd, 0666 & ~creationMask());
        if (like) {
            if (::geteuid() == 0 && ::fchown(fd, like->st_uid, like->st_gid) != 0) {
                // Best effort: a file system without owners keeps root's.
            }
            ::fchmod(fd, like->st_mode & 0777);
            const struct timespec times[2] = {like->st_atim, like->st_mtim};
            ::futimens(fd, times);
        }
        if (::fsync(fd) != 0 && errno != EINVAL) return errno;
        if (!sink_->close()) return sink_->error();
        sink_.reset();
        const int rc = renameInto(temp_, final_, replace);
        if (rc != 0) return rc;
        temp_.clear();
        const int dir = ::open(directoryOf(final_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0) {
            ::fsync(dir);  // some file systems refuse it for a directory; the data is already safe
            ::close(dir);
        }
        return 0;
    }

    void abandon() {
        sink_.reset();
        if (!temp_.empty()) ::unlink(temp_.c_str());
        temp_.clear();
    }

private:
    std::unique_ptr<DescriptorSink> sink_;
    std::string temp_;
    std::string final_;
};

// An input operand, opened and checked.
struct Input {
    std::string path;
    bool standardInput = false;
    int fd = -1;
    struct stat st = {};
    ~Input() {
        if (fd >= 0 && !standardInput) ::close(fd);
    }
};

bool hasSuffix(const std::string& path, const std::string& suffix) {
    return !suffix.empty() && path.size() > suffix.size() &&
           path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0 &&
           path[path.size() - suffix.size() - 1] != '/';
}

// ----- progress -----

struct Progress {
    Reporter* reporter = nullptr;
    std::string name;
    double start = 0;
    double last = 0;
    const ByteSink* sink = nullptr;      // compression: the bytes written so far
    const ByteSource* source = nullptr;  // decompression: the compressed bytes read so far
    uint64_t sourceBefore = 0;           // of the streams before this one
    bool compressing = true;

    static void update(void* user, uint64_t done, uint64_t total) {
        Progress& p = *static_cast<Progress*>(user);
        const double now = nowSeconds();
        if (now - p.last < 0.25) return;
        p.last = now;
        const double elapsed = now - p.start;
        std::string line = p.name + ": " + humanBytes(double(done));
        if (total) {
            char percent[16];
            std::snprintf(percent, sizeof percent, " (%.0f%%)", double(done) / double(total) * 100);
            line += " of " + humanBytes(double(total)) + percent;
        }
        if (p.compressing && p.sink && done) {
            char ratio[32];
            std::snprintf(ratio, sizeof ratio, " -> %s = %.3f", humanBytes(double(p.sink->written())).c_str(),
                          double(p.sink->written()) / double(done));
            line += ratio;
        }
        if (!p.compressing && p.source)
            line = p.name + ": " + humanBytes(double(p.sourceBefore + p.source->position())) + " -> " +
                   line.substr(p.name.size() + 2);
        if (elapsed > 0) line += ", " + humanBytes(double(done) / elapsed) + "/s";
        line += ", " + clock(elapsed);
        if (total && done && done < total && elapsed > 0)
            line += ", ETA " + clock(elapsed * double(total - done) / double(done));
        p.reporter->progress(line);
    }
};

// ----- one file -----

class FileRunner {
public:
    FileRunner(const FileOptions& options, const FileEnvironment& env)
        : options_(options), env_(env), report_(env, options) {
        ioBuffer_.reset(new (std::nothrow) uint8_t[IO_BUFFER_SIZE]);
    }

    int run(const std::string& path) {
        if (!ioBuffer_) return report_.error(path, std::strerror(ENOMEM));
        switch (options_.action) {
            case FileAction::COMPRESS: return compress(path);
            case FileAction::LIST: return list(path);
            default: return decompress(path);
        }
    }

    int listTotals();
    Reporter& reporter() { return report_; }

private:
    RunEnvironment runEnvironment(Progress& progress, const std::string& path, const ByteSink* sink, bool compressing) {
        RunEnvironment run;
        run.ioBuffer = ioBuffer_.get();
        run.interrupted = env_.interrupted;
        if (options_.verbosity >= 1 && env_.messagesToTerminal) {
            progress.reporter = &report_;
            progress.name = shownName(path);
            if (progress.start == 0) progress.start = nowSeconds();
            progress.sink = sink;
            progress.compressing = compressing;
            run.progress = Progress::update;
            run.progressUser = &progress;
        }
        return run;
    }

    // Opens and checks an operand. Returns STATUS_OK with input.fd open, or the status of
    // the message it printed.
    int openInput(const std::string& path, Input& input) {
        input.path = path;
        if (path == "-") {
            input.standardInput = true;
            input.fd = STDIN_FILENO;
            if (::fstat(STDIN_FILENO, &input.st) != 0) return report_.systemError(path, errno);
            return STATUS_OK;
        }
        struct stat lst;
        if (::lstat(path.c_str(), &lst) != 0) return report_.systemError(path, errno);
        if (S_ISDIR(lst.st_mode)) return report_.warning(path, "Is a directory, skipping");
        if (S_ISLNK(lst.st_mode) && !options_.force && !options_.toStdout)
            return report_.warning(path, "Is a symbolic link, skipping");
        // O_NONBLOCK: opening a FIFO must not wait for a writer; it is read as a stream.
        const int fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) return report_.systemError(path, errno);
        input.fd = fd;
        if (::fstat(fd, &input.st) != 0) return report_.systemError(path, errno);
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        if (S_ISDIR(input.st.st_mode)) return report_.warning(path, "Is a directory, skipping");
        if (!S_ISREG(input.st.st_mode) && !options_.force) return report_.warning(path, "Not a regular file, skipping");
        if (S_ISREG(input.st.st_mode) && input.st.st_nlink > 1 && !options_.force && !options_.toStdout &&
            !options_.keep && options_.action != FileAction::TEST && options_.action != FileAction::LIST)
            return report_.warning(path, "Has " + std::to_string(input.st.st_nlink - 1) + " other hard link" +
                                             (input.st.st_nlink > 2 ? "s" : "") + ", skipping");
        return STATUS_OK;
    }

    // Standard output is taken for the data when there is no file name to write to.
    bool dataToStandardOutput(const Input& input) const {
        return options_.toStdout || input.standardInput;
    }

    int prepareOutput(Output& out, const Input& input, const std::string& outPath) {
        if (dataToStandardOutput(input)) {
            const int err = out.openStandardOutput(env_.interrupted);
            return err ? report_.systemError("(stdout)", err) : STATUS_OK;
        }
        const int err = out.openFile(outPath, env_.interrupted);
        // The directory is where the file could not be made: its name leads the message.
        return err ? report_.systemError(outPath, err) : STATUS_OK;
    }

    int existingOutput(const std::string& outPath) {
        struct stat st;
        if (options_.force || ::lstat(outPath.c_str(), &st) != 0) return STATUS_OK;
        return report_.error(outPath, std::strerror(EEXIST));
    }

    // A run that failed: its output goes (an existing file at the path stays as it was) and
    // the reason is reported, the system's own error where writing failed; an interrupted
    // run says whether a partial file had to be removed (none is made on standard output).
    int failedRun(Output& out, int code, int writeError, const std::string& path, const std::string& outPath) {
        const bool removed = out.toFile();
        out.abandon();
        if (code == ERR_WRITE_OUTPUT && writeError)
            return report_.systemError(outPath.empty() ? "(stdout)" : outPath, writeError);
        if (code == ERR_INTERRUPTED && !removed) return report_.error(path, "Interrupted");
        return report_.error(path, runReason(code));
    }

    // The input is removed only after its output is complete and on disk.
    int finish(Output& out, Input& input, const std::string& outPath) {
        const bool named = !input.standardInput && S_ISREG(input.st.st_mode);
        const int err = out.commit(named ? &input.st : nullptr, options_.force);
        if (err) return report_.systemError(out.toFile() || err == EEXIST ? outPath : "(stdout)", err);
        if (!named || options_.keep || dataToStandardOutput(input)) return STATUS_OK;
        if (::unlink(input.path.c_str()) != 0) return report_.systemError(input.path, errno);
        return STATUS_OK;
    }

    void summary(const std::string& path, uint64_t in, uint64_t out, double seconds, const char* check,
                 uint64_t members) {
        if (options_.verbosity < 1) return;
        char line[512];
        if (options_.robot) {
            std::snprintf(line, sizeof line, "%s\t%s\t%llu\t%llu\t%.3f\t%s\t%llu\n",
                          options_.action == FileAction::COMPRESS ? "compressed" : "decompressed",
                          shownName(path).c_str(), (unsigned long long)in, (unsigned long long)out, seconds, check,
                          (unsigned long long)members);
        } else {
            const uint64_t plain = options_.action == FileAction::COMPRESS ? in : out;
            const uint64_t packed = options_.action == FileAction::COMPRESS ? out : in;
            char ratio[24] = "-";
            if (plain) std::snprintf(ratio, sizeof ratio, "%.2f%%", double(packed) / double(plain) * 100);
            std::snprintf(line, sizeof line, "%s: %s: %llu -> %llu bytes (%s), %.2f s, %s/s, check %s\n",
                          env_.program.c_str(), shownName(path).c_str(), (unsigned long long)in,
                          (unsigned long long)out, ratio, seconds,
                          humanBytes(seconds > 0 ? double(plain) / seconds : 0).c_str(), check);
        }
        report_.text(line);
    }

    int compress(const std::string& path) {
        Input input;
        int status = openInput(path, input);
        if (status != STATUS_OK) return status;
        if (!input.standardInput && hasSuffix(path, options_.suffix) && !options_.force && !options_.toStdout)
            return report_.warning(path, "Already has the " + options_.suffix + " suffix, skipping");
        if (dataToStandardOutput(input) && isatty(STDOUT_FILENO) && !options_.force)
            return report_.error(path, "Compressed data is not written to a terminal (use -f to force it)");
        const std::string outPath = dataToStandardOutput(input) ? std::string() : compressedName(path, options_.suffix);
        if (!outPath.empty() && (status = existingOutput(outPath)) != STATUS_OK) return status;
        Output out;
        if ((status = prepareOutput(out, input, outPath)) != STATUS_OK) return status;

        CompressSettings settings = options_.settings;
        settings.name = options_.storeName && !input.standardInput ? storedName(path) : std::string();
        settings.checksum = checksumInHeader(options_.checksum, out.sink().canPatch());
        FdSource source(input.fd, false, env_.interrupted);
        Progress progress;
        RunEnvironment run = runEnvironment(progress, path, &out.sink(), true);
        const double start = nowSeconds();
        const RunOutcome r = compressRun(run, source, out.sink(), settings);
        report_.clearProgress();
        if (r.code != 0 && r.code != ERR_INPUT_CHANGED)
            return failedRun(out, r.code, out.sink().error(), path, outPath);
        if ((status = finish(out, input, outPath)) != STATUS_OK) return status;
        if (r.threadsWithoutMemoryBound && options_.verbosity >= 1 && !options_.robot) {
            // Not an error: the bytes are the same on every count, only the time grows.
            char line[256];
            std::snprintf(line, sizeof line, "%s: %s: %u thread%s instead of %u: the free memory holds no more\n",
                          env_.program.c_str(), shownName(path).c_str(), r.threads, r.threads == 1 ? "" : "s",
                          r.threadsWithoutMemoryBound);
            report_.text(line);
        }
        summary(path, r.inputBytes, r.outputBytes, nowSeconds() - start, settings.checksum ? "XXH3" : "none", 1);
        // A file that changed while it was read is compressed as far as it was read: the
        // output is complete, but not of the file as it is now.
        return r.code == ERR_INPUT_CHANGED ? report_.warning(path, runReason(r.code)) : STATUS_OK;
    }

    // Passes over the chunks of the stream just decoded that its readers did not need (at
    // most the last few: the range coder's last bytes and the guard bytes), each a flag
    // byte that a writer uses and a length that fits. From a pipe a chunk is read away as it
    // goes, so one that the input cuts short is reported here as what follows the stream.
    enum class Skip { DONE, READ_FAILED, CUT_SHORT };
    static Skip skipUnreadChunks(ByteSource& source, uint32_t chunkBytes) {
        for (int i = 0; i < 4; ++i) {
            uint8_t head[5];
            const size_t got = source.peek(head, 5);
            if (got == 0) return source.failed() ? Skip::READ_FAILED : Skip::DONE;
            if ((head[0] & 0x3F) != 0 || std::memcmp(head, MAGIC, got < 4 ? got : 4) == 0) return Skip::DONE;
            uint64_t length = chunkBytes;
            size_t headLength = 1;
            if (!(head[0] & CHUNK_FULL)) {
                if (got < 5) return Skip::DONE;
                length = uint64_t(head[1]) | uint64_t(head[2]) << 8 | uint64_t(head[3]) << 16 | uint64_t(head[4]) << 24;
                headLength = 5;
            }
            if (length > chunkBytes) return Skip::DONE;
            if (source.seekable()) {
                if (source.length() - source.position() < headLength + length) return Skip::DONE;
                if (!source.seek(source.position() + headLength + length)) return Skip::READ_FAILED;
            } else {
                uint8_t piece[4096];
                uint64_t left = headLength + length;
                while (left) {
                    const size_t n = source.read(piece, left < sizeof piece ? size_t(left) : sizeof piece);
                    if (n == 0) return source.failed() ? Skip::READ_FAILED : Skip::CUT_SHORT;
                    left -= n;
                }
            }
        }
        return Skip::DONE;
    }

    int decompress(const std::string& path) {
        Input input;
        int status = openInput(path, input);
        if (status != STATUS_OK) return status;
        if (input.standardInput && isatty(STDIN_FILENO))
            return report_.error(path, "Compressed data is not read from a terminal");
        const bool testing = options_.action == FileAction::TEST;
        std::string outPath;
        if (!testing && !dataToStandardOutput(input)) {
            outPath = decompressedName(path, options_.suffix);
            if (outPath.empty()) return report_.warning(path, "Unknown suffix, skipping");
            if ((status = existingOutput(outPath)) != STATUS_OK) return status;
        }
        Output out;
        bool opened = false;

        // Each stream after the first is read from its own start: from a file through a
        // source that begins there, from a pipe by reading on.
        const bool seekable = S_ISREG(input.st.st_mode) && ::lseek(input.fd, 0, SEEK_CUR) >= 0;
        const off_t base = seekable ? ::lseek(input.fd, 0, SEEK_CUR) : 0;
        std::unique_ptr<FdSource> source(new (std::nothrow) FdSource(input.fd, false, env_.interrupted));
        if (!source) return report_.error(path, std::strerror(ENOMEM));
        uint64_t at = uint64_t(base);
        uint64_t packed = 0, plain = 0, members = 0;
        bool allChecked = true;
        Progress progress;
        const double start = nowSeconds();
        for (;;) {
            RunEnvironment run = runEnvironment(progress, path, nullptr, false);
            progress.source = source.get();
            progress.sourceBefore = seekable ? at - uint64_t(base) : 0;
            RunOutcome r;
            DecodeRunPtr decoder = startDecompression(run, *source, r, true, options_.limits);
            if (!decoder && r.code == ERR_MEMORY_LIMIT)
                return report_.error(path, "Memory usage limit reached: the file needs " + humanBytes(double(r.memoryNeeded)) +
                                               ", the limit is " + humanBytes(double(options_.limits.memory)));
            if (!decoder) return report_.error(path, members == 0 ? runReason(r.code) : runReason(ERR_DAMAGED_INPUT));
            if (!opened && !testing) {
                if ((status = prepareOutput(out, input, outPath)) != STATUS_OK) return status;
                opened = true;
            }
            r = finishDecompression(*decoder, testing ? nullptr : &out.sink(), nullptr, options_.settings.threads);
            report_.clearProgress();
            if (r.code != 0) return failedRun(out, r.code, opened ? out.sink().error() : 0, path, outPath);
            ++members;
            plain += r.outputBytes;
            const StreamEnd end = decodedStreamEnd(*decoder);
            allChecked = allChecked && end.checked;
            decoder.reset();
            if (seekable) {
                at += end.offset;
                if (::lseek(input.fd, off_t(at), SEEK_SET) < 0) return report_.systemError(path, errno);
                source.reset(new (std::nothrow) FdSource(input.fd, false, env_.interrupted));
                if (!source) return report_.error(path, std::strerror(ENOMEM));
            }
            if (options_.singleStream) break;
            const Skip skipped = skipUnreadChunks(*source, end.chunkBytes);
            if (skipped == Skip::READ_FAILED) {
                out.abandon();
                return report_.error(path, runReason(ERR_READ_INPUT));
            }
            uint8_t head[4];
            const size_t got = skipped == Skip::CUT_SHORT ? 0 : source->peek(head, 4);
            if (got == 0 && !source->failed() && skipped == Skip::DONE) break;
            if (got < 4 || std::memcmp(head, MAGIC, 4) != 0) {
                out.abandon();
                return report_.error(path, "Unexpected data after the compressed data");
            }
            if (seekable) {
                // The source stands at the next stream's start, which is its own offset 0.
                at += source->position();
                if (::lseek(input.fd, off_t(at), SEEK_SET) < 0) return report_.systemError(path, errno);
                source.reset(new (std::nothrow) FdSource(input.fd, false, env_.interrupted));
                if (!source) return report_.error(path, std::strerror(ENOMEM));
            }
        }
        packed = seekable ? at + source->position() - uint64_t(base) : source->position();
        if (!testing && (status = finish(out, input, outPath)) != STATUS_OK) return status;
        summary(path, packed, plain, nowSeconds() - start, allChecked ? "XXH3" : "none", members);
        return STATUS_OK;
    }

    // ----- listing -----

    struct Member {
        uint64_t offset = 0;
        uint64_t compressed = 0;
        ContainerHeader header;
    };

    // Reads a stream's header and walks its chunks by their headers alone, to where the next
    // byte is no chunk flag that a writer uses. 0, or the code of what was wrong.
    static int walkStream(ByteSource& source, Member& m) {
        Container c;
        const int rc = attachContainer(c, source);
        if (rc != 0) return rc;
        m.header = c.header;
        const uint64_t chunkBytes = uint64_t(c.header.chunkUnit) * 1024;
        const uint64_t first = source.position();
        for (;;) {
            uint8_t head[5];
            const size_t got = source.peek(head, 5);
            if (got == 0 || (head[0] & 0x3F) != 0) break;
            uint64_t length = chunkBytes;
            size_t headLength = 1;
            if (!(head[0] & CHUNK_FULL)) {
                if (got < 5) return ERR_DAMAGED_INPUT;
                length = uint64_t(head[1]) | uint64_t(head[2]) << 8 | uint64_t(head[3]) << 16 | uint64_t(head[4]) << 24;
                headLength = 5;
            }
            if (length > chunkBytes) return ERR_DAMAGED_INPUT;
            if (source.seekable()) {
                if (source.length() - source.position() < headLength + length) return ERR_DAMAGED_INPUT;
                if (!source.seek(source.position() + headLength + length)) return ERR_READ_INPUT;
            } else {
                std::unique_ptr<uint8_t[]> piece(new (std::nothrow) uint8_t[65536]);
                if (!piece) return ERR_NO_MEMORY;
                uint64_t left = headLength + length;
                while (left) {
                    const size_t n = source.read(piece.get(), left < 65536 ? size_t(left) : 65536);
                    if (n == 0) return source.failed() ? ERR_READ_INPUT : ERR_DAMAGED_INPUT;
                    left -= n;
                }
            }
        }
        if (source.failed()) return ERR_READ_INPUT;
        if (source.position() == first) return ERR_DAMAGED_INPUT;
        // A stream written to a pipe carries its checksum (and its size) in a trailer after
        // its last chunk; the listing shows them as if the header held them.
        uint8_t tail[TRAILER_BYTES];
        Trailer trailer;
        const TrailerKind kind = readTrailerBytes(tail, source.peek(tail, TRAILER_BYTES), trailer);
        if (kind == TrailerKind::damaged) return ERR_DAMAGED_INPUT;
        if (kind == TrailerKind::trailer && headerChecksum(m.header) == 0) {
            const bool passed = source.seekable() ? source.seek(source.position() + TRAILER_BYTES)
                                                  : source.read(tail, TRAILER_BYTES) == TRAILER_BYTES;
            if (!passed) return ERR_READ_INPUT;
            setHeaderChecksum(m.header, trailer.checksum);
            if (m.header.uncompressedSize == SIZE_UNKNOWN) m.header.uncompressedSize = trailer.uncompressedSize;
        }
        m.compressed = source.position();
        return 0;
    }

    static std::string windowText(uint32_t bytes) {
        char text[32];
        if (bytes % 1048576 == 0)
            std::snprintf(text, sizeof text, "%u MiB", bytes / 1048576);
        else
            return humanBytes(double(bytes));
        return text;
    }

    static std::string ratioText(uint64_t packed, uint64_t plain, bool known) {
        if (!known || plain == 0) return "-";
        char text[24];
        std::snprintf(text, sizeof text, "%.2f%%", double(packed) / double(plain) * 100);
        return text;
    }

    // Control bytes of a stored name (which comes from a file that may be hostile) are shown
    // escaped, so that a name cannot forge rows or send the terminal commands.
    static std::string printable(const std::string& name) {
        std::string shown;
        for (const char ch : name) {
            const unsigned char c = static_cast<unsigned char>(ch);
            if (c >= 0x20 && c != 0x7F) {
                shown += ch;
            } else {
                char code[8];
                std::snprintf(code, sizeof code, "\\x%02x", c);
                shown += code;
            }
        }
        return shown;
    }

    int list(const std::string& path) {
        Input input;
        int status = openInput(path, input);
        if (status != STATUS_OK) return status;
        if (input.standardInput && isatty(STDIN_FILENO))
            return report_.error(path, "Compressed data is not read from a terminal");
        const bool seekable = S_ISREG(input.st.st_mode) && ::lseek(input.fd, 0, SEEK_CUR) >= 0;
        uint64_t at = seekable ? uint64_t(::lseek(input.fd, 0, SEEK_CUR)) : 0;
        const uint64_t base = at;
        std::unique_ptr<FdSource> source(new (std::nothrow) FdSource(input.fd, false, env_.interrupted));
        if (!source) return report_.error(path, std::strerror(ENOMEM));
        std::vector<Member> members;
        for (;;) {
            Member m;
            m.offset = seekable ? at - base : source->position();
            const uint64_t startPosition = source->position();
            const int rc = walkStream(*source, m);
            if (rc != 0) return report_.error(path, members.empty() ? runReason(rc) : runReason(ERR_DAMAGED_INPUT));
            m.compressed -= startPosition;
            members.push_back(m);
            if (seekable) {
                at += source->position();
                if (::lseek(input.fd, off_t(at), SEEK_SET) < 0) return report_.systemError(path, errno);
                source.reset(new (std::nothrow) FdSource(input.fd, false, env_.interrupted));
                if (!source) return report_.error(path, std::strerror(ENOMEM));
            }
            uint8_t head[4];
            const size_t got = source->peek(head, 4);
            if (got == 0 && !source->failed()) break;
            if (got < 4 || std::memcmp(head, MAGIC, 4) != 0)
                return report_.error(path, "Unexpected data after the compressed data");
        }
        if (stopped(env_)) return report_.error(path, runReason(ERR_INTERRUPTED));

        uint64_t packed = 0, plain = 0;
        bool known = true, allChecked = true, anyChecked = false;
        uint32_t window = 0;
        for (const Member& m : members) {
            packed += m.compressed;
            if (m.header.uncompressedSize == SIZE_UNKNOWN) known = false;
            else plain += m.header.uncompressedSize;
            const bool checked = headerChecksum(m.header) != 0;
            allChecked = allChecked && checked;
            anyChecked = anyChecked || checked;
            window = std::max(window, m.header.dictionarySize);
        }
        const char* check = allChecked ? "XXH3" : anyChecked ? "some" : "none";
        totals_.files += 1;
        totals_.members += members.size();
        totals_.packed += packed;
        totals_.plain += plain;
        totals_.known = totals_.known && known;
        std::string rows;
        char line[1024];
        if (options_.robot) {
            std::snprintf(line, sizeof line, "file\t%zu\t%llu\t%s\t%s\t%u\t%s\t%s\n", members.size(),
                          (unsigned long long)packed, known ? std::to_string(plain).c_str() : "unknown",
                          ratioText(packed, plain, known).c_str(), window, check, shownName(path).c_str());
            rows += line;
        } else {
            if (!headingShown_) {
                rows += listHeading();
                headingShown_ = true;
            }
            std::snprintf(line, sizeof line, "%7zu %15llu %15s %8s %9s  %-5s  %s\n", members.size(),
                          (unsigned long long)packed, known ? std::to_string(plain).c_str() : "unknown",
                          ratioText(packed, plain, known).c_str(), windowText(window).c_str(), check,
                          shownName(path).c_str());
            rows += line;
        }
        if (options_.verbosity >= 1) {
            size_t index = 0;
            for (const Member& m : members) {
                ++index;
                const ContainerHeader& h = m.header;
                const bool sized = h.uncompressedSize != SIZE_UNKNOWN;
                const std::string size = sized ? std::to_string(h.uncompressedSize) : "unknown";
                const bool checked = headerChecksum(h) != 0;
                char sum[24] = "-";
                if (checked) std::snprintf(sum, sizeof sum, "%016llx", (unsigned long long)headerChecksum(h));
                if (options_.robot)
                    std::snprintf(line, sizeof line, "member\t%zu\t%llu\t%llu\t%s\t%u\t%u\t%s\t%s\t%s\n", index,
                                  (unsigned long long)m.offset, (unsigned long long)m.compressed, size.c_str(),
                                  h.dictionarySize, unsigned(h.chunkUnit), checked ? "XXH3" : "none", sum,
                                  printable(h.name).c_str());
                else
                    std::snprintf(line, sizeof line,
                                  "    member %zu: offset %llu, compressed %llu, uncompressed %s, window %s, chunk "
                                  "%u KiB, check %s %s, name \"%s\"\n",
                                  index, (unsigned long long)m.offset, (unsigned long long)m.compressed, size.c_str(),
                                  windowText(h.dictionarySize).c_str(), unsigned(h.chunkUnit),
                                  checked ? "XXH3" : "none", sum, printable(h.name).c_str());
                rows += line;
            }
        }
        report_.listing(rows);
        return STATUS_OK;
    }

    static std::string listHeading() {
        return "Members      Compressed    Uncompressed    Ratio    Window  Check  Name\n";
    }

    struct Totals {
        uint64_t files = 0, members = 0, packed = 0, plain = 0;
        bool known = true;
    };

    const FileOptions& options_;
    const FileEnvironment& env_;
    Reporter report_;
    std::unique_ptr<uint8_t[]> ioBuffer_;
    Totals totals_;
    bool headingShown_ = false;
};

int FileRunner::listTotals() {
    if (totals_.files < 2) return STATUS_OK;
    char line[512];
    const std::string plain = totals_.known ? std::to_string(totals_.plain) : "unknown";
    if (options_.robot)
        std::snprintf(line, sizeof line, "totals\t%llu\t%llu\t%s\t%s\t%llu\n", (unsigned long long)totals_.members,
                      (unsigned long long)totals_.packed, plain.c_str(),
                      ratioText(totals_.packed, totals_.plain, totals_.known).c_str(),
                      (unsigned long long)totals_.files);
    else
        std::snprintf(line, sizeof line, "%7llu %15llu %15s %8s %9s  %-5s  %llu files\n",
                      (unsigned long long)totals_.members, (unsigned long long)totals_.packed, plain.c_str(),
                      ratioText(totals_.packed, totals_.plain, totals_.known).c_str(), "", "",
                      (unsigned long long)totals_.files);
    report_.listing(line);
    return STATUS_OK;
}

// ----- directories -----

// The files under `dir`, in name order; directories are entered once each (by device and
// inode, so that no loop of mounts can hang the walk), links to directories are not
// followed. Files that the action would skip by their suffix are left out.
void walkDirectory(const std::string& dir, const FileOptions& options, std::set<std::pair<dev_t, ino_t>>& seen,
                   std::vector<std::string>& files, Reporter& report, int& status) {
    struct stat st;
    if (::lstat(dir.c_str(), &st) != 0 || !seen.insert({st.st_dev, st.st_ino}).second) return;
    DIR* d = ::opendir(dir.c_str());
    if (!d) {
        status = worseStatus(status, report.systemError(dir, errno));
        return;
    }
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    ::closedir(d);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        const std::string path = (dir.back() == '/' ? dir : dir + "/") + name;
        if (::lstat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            walkDirectory(path, options, seen, files, report, status);
            continue;
        }
        const bool suffixed = hasSuffix(path, options.suffix);
        if (options.action == FileAction::COMPRESS ? suffixed : !suffixed) continue;
        files.push_back(path);
    }
}

}  // namespace

int worseStatus(int a, int b) {
    if (a == STATUS_ERROR || b == STATUS_ERROR) return STATUS_ERROR;
    return a == STATUS_WARNING || b == STATUS_WARNING ? STATUS_WARNING : STATUS_OK;
}

bool checksumInHeader(bool wanted, bool) { return wanted; }

std::string compressedName(const std::string& path, const std::string& suffix) { return path + suffix; }

std::string decompressedName(const std::string& path, const std::string& suffix) {
    return hasSuffix(path, suffix) ? path.substr(0, path.size() - suffix.size()) : std::string();
}

std::string storedName(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    const size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

namespace {

void appendToString(void* user, const char* text, size_t length) { static_cast<std::string*>(user)->append(text, length); }

// One operand, or one file found below a directory operand, in the order given; or only a
// message (a walk that failed, standard input named twice) kept for its place in that order.
struct Job {
    std::string path;
    bool run = true;
    bool small = false;  // a regular file short enough to run beside others
    std::string text;    // the messages, when they are held back for the order
    int status = STATUS_OK;
};

// Files below this size run side by side with -T: their windows and tables are small, and
// one thread each codes them faster than the pipeline's threads would one after the other.
// A larger file runs alone, on every thread it was given.
constexpr off_t SIDE_BY_SIDE_LIMIT = 8 << 20;

uint32_t processorsAvailable() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return uint32_t(CPU_COUNT(&set));
    const unsigned n = std::thread::hardware_concurrency();
    return n ? n : 1;
}

// Runs jobs[first, last) on up to `workers` threads, each job with a runner of its own whose
// messages are held; they are printed in the jobs' order, each as soon as it and all before
// it are done.
void runSideBySide(std::vector<Job>& jobs, size_t first, size_t last, uint32_t workers, const FileOptions& options,
                   const FileEnvironment& env) {
    FileOptions alone = options;
    alone.settings.threads = 1;
    std::mutex mutex;
    std::condition_variable finished;
    std::vector<bool> done(last - first, false);
    size_t next = first;
    auto work = [&] {
        for (;;) {
            size_t j;
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (next == last) return;
                j = next++;
            }
            if (!stopped(env)) {
                FileEnvironment held = env;
                held.messages.write = appendToString;
                held.messages.user = &jobs[j].text;
                held.messagesToTerminal = false;
                FileRunner runner(alone, held);
                jobs[j].status = runner.run(jobs[j].path);
            }
            {
                std::lock_guard<std::mutex> lock(mutex);
                done[j - first] = true;
            }
            finished.notify_all();
        }
    };
    std::vector<std::thread> threads;
    for (uint32_t i = 1; i < workers; ++i) {
        try {
            threads.emplace_back(work);
        } catch (const std::system_error&) {
            break;  // fewer threads, the same result
        }
    }
    std::thread printer([&] {
        for (size_t j = first; j < last; ++j) {
            std::unique_lock<std::mutex> lock(mutex);
            finished.wait(lock, [&] { return bool(done[j - first]); });
            lock.unlock();
            if (env.messages.write && !jobs[j].text.empty())
                env.messages.write(env.messages.user, jobs[j].text.data(), jobs[j].text.size());
        }
    });
    work();
    for (std::thread& t : threads) t.join();
    printer.join();
}

}  // namespace

int runFiles(const std::vector<std::string>& operands, const FileOptions& options, const FileEnvironment& env) {
    const std::vector<std::string> paths = operands.empty() ? std::vector<std::string>{"-"} : operands;
    // Whether files may run side by side: several files, each written to a file of its own.
    const bool sideBySide = options.settings.threads != 1 && !options.toStdout && options.action != FileAction::LIST &&
                            std::find(paths.begin(), paths.end(), "-") == paths.end();
    FileRunner runner(options, env);
    std::vector<Job> jobs;
    int standardInputUses = 0;
    for (const std::string& path : paths) {
        struct stat st;
        if (path == "-" && ++standardInputUses > 1) {
            Job job;
            job.run = false;
            FileEnvironment held = env;
            held.messages.write = appendToString;
            held.messages.user = &job.text;
            job.status = Reporter(held, options).error(path, "Standard input can be read only once");
            jobs.push_back(job);
            continue;
        }
        if (options.recursive && path != "-" && ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            Job walk;
            walk.run = false;
            FileEnvironment held = env;
            held.messages.write = appendToString;
            held.messages.user = &walk.text;
            Reporter report(held, options);
            std::set<std::pair<dev_t, ino_t>> seen;
            std::vector<std::string> files;
            walkDirectory(path, options, seen, files, report, walk.status);
            if (!walk.text.empty()) jobs.push_back(walk);
            for (const std::string& file : files) {
                Job job;
                job.path = file;
                jobs.push_back(job);
            }
            continue;
        }
        Job job;
        job.path = path;
        jobs.push_back(job);
    }
    for (Job& job : jobs) {
        struct stat st;
        job.small = sideBySide && job.run && ::lstat(job.path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                    st.st_size < SIDE_BY_SIDE_LIMIT;
    }
    const uint32_t workers = options.settings.threads ? options.settings.threads : processorsAvailable();

    int status = STATUS_OK;
    for (size_t i = 0; i < jobs.size() && !stopped(env);) {
        size_t end = i;
        while (end < jobs.size() && jobs[end].small) ++end;
        if (end - i >= 2 && workers >= 2) {
            runSideBySide(jobs, i, end, workers, options, env);
            for (; i < end; ++i) status = worseStatus(status, jobs[i].status);
            continue;
        }
        Job& job = jobs[i++];
        if (!job.run) {
            if (env.messages.write && !job.text.empty()) env.messages.write(env.messages.user, job.text.data(), job.text.size());
            status = worseStatus(status, job.status);
            continue;
        }
        status = worseStatus(status, runner.run(job.path));
    }
    if (options.action == FileAction::LIST) runner.listTotals();
    if (stopped(env)) status = STATUS_ERROR;
    return status;
}

}  // namespace morvel
