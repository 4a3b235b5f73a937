// File runs around the two codec runs: the input opened once, the same-file refusal, the
// output under a temporary name, its permissions and times, and the run's messages.
//
// An output that is a regular file (or absent, or a symbolic link) is written to a new
// file beside it, which is renamed over the output path only when the run has succeeded:
// a failed or interrupted run removes that temporary file alone, so whatever was at the
// output path stays exactly as it was, and a link there is replaced, never written
// through. Any other output (a device such as /dev/null, a FIFO) is written directly and
// never opened for reading; standard output is the "-" output.
#include "run/file_runs.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <new>

#include "common/messages.h"
#include "run/run_messages.h"

namespace morvel {

namespace {

void sayText(const Console& console, const std::string& text) {
    if (console.write && !text.empty()) console.write(console.user, text.data(), text.size());
}

// True when the output is the file already open as the input: another path or a link to
// it, or standard output opened on it ("morvel32 f - >> f"). Standard input counts only as
// a regular file: pipes and devices such as /dev/null may well be both streams.
bool sameFile(const InputFile& input, const OutputChoice& output) {
    if (!output.path || (input.standardInput && !S_ISREG(input.st.st_mode))) return false;
    struct stat st;
    const bool standardOutput = output.dashIsStandardOutput && std::strcmp(output.path, "-") == 0;
    const int rc = standardOutput ? ::fstat(STDOUT_FILENO, &st) : ::stat(output.path, &st);
    return rc == 0 && st.st_dev == input.st.st_dev && st.st_ino == input.st.st_ino;
}

// The process's file-creation mask, read without changing it: umask() would set it for a
// moment, which other threads of a library caller could see.
mode_t currentUmask() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, 6, "Umask:") == 0) return mode_t(std::strtoul(line.c_str() + 6, nullptr, 8));
    return 022;
}

// The descriptor a path names when it is one of the system's names for an open descriptor
// (/dev/fd/N, /proc/self/fd/N, /dev/stdout, /dev/stderr); -1 for any other path.
int descriptorOfPath(const std::string& path) {
    if (path == "/dev/stdout") return STDOUT_FILENO;
    if (path == "/dev/stderr") return STDERR_FILENO;
    for (const char* prefix : {"/dev/fd/", "/proc/self/fd/"}) {
        const size_t n = std::strlen(prefix);
        if (path.compare(0, n, prefix) != 0 || path.size() == n || path.size() > n + 9) continue;
        int fd = 0;
        for (size_t i = n; i < path.size(); ++i) {
            if (path[i] < '0' || path[i] > '9') return -1;
            fd = fd * 10 + (path[i] - '0');
        }
        return fd;
    }
    return -1;
}

class OutputFile {
public:
    ~OutputFile() { abandon(); }

    // Returns 0 or ERR_CREATE_OUTPUT.
    int open(const OutputChoice& choice, const volatile std::sig_atomic_t* stop) {
        const std::string path = choice.path;
        if (path.empty()) return ERR_CREATE_OUTPUT;
        if (choice.dashIsStandardOutput && path == "-") {
            sink_.reset(new (std::nothrow) FdSink(STDOUT_FILENO, false, stop));
            return sink_ ? 0 : ERR_CREATE_OUTPUT;
        }
        // A path that names an open descriptor of this process (/dev/fd/N, /dev/stderr,
        // /proc/self/fd/N) means that descriptor, as the shell that set it up meant it:
        // written through a duplicate, at its offset and in its append mode. Opened again by
        // name, a regular file behind it would be written over from its start.
        const int named = descriptorOfPath(path);
        if (named >= 0 && ::fcntl(named, F_GETFD) != -1) {
            const int dup = ::fcntl(named, F_DUPFD_CLOEXEC, 3);
            if (dup < 0) return ERR_CREATE_OUTPUT;
            sink_.reset(new (std::nothrow) FdSink(dup, true, stop));
            if (!sink_) {
                ::close(dup);
                return ERR_CREATE_OUTPUT;
            }
            finalPath_ = path;
            return 0;
        }
        // What the system provides under /dev and /proc (/dev/stdout, /dev/fd/N, devices)
        // is written through, never replaced: those links name open files, not outputs. A
        // regular file there (/dev/shm) is an output like any other.
        const bool systemPath = path.compare(0, 5, "/dev/") == 0 || path.compare(0, 6, "/proc/") == 0;
        struct stat st;
        int fd;
        const bool exists = ::lstat(path.c_str(), &st) == 0;
        replaces_ = exists;
        if (exists && !S_ISREG(st.st_mode) && (!S_ISLNK(st.st_mode) || systemPath)) {
            fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        } else {
            const size_t slash = path.rfind('/');
            const std::string dir = slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
            std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
            if (base.size() > 200) base.resize(200);  // room for the suffix within a name's limit
            tempPath_ = (slash == std::string::npos ? std::string() : dir) + "." + base + ".XXXXXX";
            fd = ::mkostemp(tempPath_.data(), O_CLOEXEC);
            if (fd < 0) tempPath_.clear();
        }
        if (fd < 0) return ERR_CREATE_OUTPUT;
        sink_.reset(new (std::nothrow) FdSink(fd, true, stop));
        if (!sink_) {
            ::close(fd);
            abandon();
            return ERR_CREATE_OUTPUT;
        }
        finalPath_ = path;
        return 0;
    }

    ByteSink& sink() { return *sink_; }
    // Whether committing would put the new file in place of something at the output path.
    bool replaces() const { return replaces_ && !tempPath_.empty(); }

    // Gives a finished temporary file the permission bits (without setuid, setgid and
    // sticky) and times of `like` when given, its owner too when running as root (best
    // effort), and then the output's name. False when a write, the close or the rename failed.
    bool commit(const struct stat* like) {
        if (!sink_) return false;
        if (tempPath_.empty()) {
            const bool ok = sink_->close();
            sink_.reset();
            return ok;
        }
        if (!sink_->flush()) return false;
        const int fd = sink_->fd();
        mode_t mode = 0666 & ~currentUmask();
        if (like) {
            if (::geteuid() == 0 && ::fchown(fd, like->st_uid, like->st_gid) != 0) {
                // Best effort: a file system without owners keeps the root's.
            }
            mode = like->st_mode & 0777;
            const struct timespec times[2] = {like->st_atim, like->st_mtim};
            ::futimens(fd, times);
        }
        bool ok = ::fchmod(fd, mode) == 0;
        ok = sink_->close() && ok;
        sink_.reset();
        if (ok && ::rename(tempPath_.c_str(), finalPath_.c_str()) != 0) ok = false;
        if (ok) tempPath_.clear();
        return ok;
    }

    // Removes what this run created; an output written directly stays as it is. True when
    // a temporary file was removed.
    bool abandon() {
        sink_.reset();
        const bool removed = !tempPath_.empty();
        if (removed) ::unlink(tempPath_.c_str());
        tempPath_.clear();
        return removed;
    }

private:
    std::unique_ptr<FdSink> sink_;
    std::string finalPath_;
    std::string tempPath_;  // empty: written directly
    bool replaces_ = false;
};

// A failed run's output is abandoned; an interruption then says whether it was removed.
void abandonOutput(OutputFile& file, RunOutcome& r) {
    if (file.abandon() && r.code == ERR_INTERRUPTED)
        setReport(r, r.code,
                  ownLine(message_forms::INTERRUPTED_REMOVED, LineKind::error, r.message.compare(0, 1, "\n") == 0));
}

RunOutcome failed(const RunEnvironment& env, int code, RunSide side, int systemError = 0, const char* path = nullptr) {
    RunOutcome r;
    setReport(r, code, tableLine(code, side));
    r.systemError = systemError;
    if (path) r.failedPath = path;
    sayText(env.messages, r.message);
    return r;
}

}  // namespace

void openInput(InputFile& input, const std::string& path, bool dashIsStandardInput,
               const volatile std::sig_atomic_t* stop) {
    input = InputFile();
    input.path = path;
    input.standardInput = dashIsStandardInput && path == "-";
    const int fd = input.standardInput ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        input.openError = errno;
        return;
    }
    if (::fstat(fd, &input.st) != 0 || S_ISDIR(input.st.st_mode)) {
        input.openError = S_ISDIR(input.st.st_mode) ? EISDIR : errno;
        if (!input.standardInput) ::close(fd);
        return;
    }
    input.source.reset(new (std::nothrow) FdSource(fd, !input.standardInput, stop));
    if (!input.source) input.openError = ENOMEM;
    if (!input.source && !input.standardInput) ::close(fd);
}

bool isCompressedInput(InputFile& input) {
    if (!input.source) return false;
    uint8_t head[4];
    return input.source->peek(head, 4) == 4 && std::memcmp(head, "qvz\4", 4) == 0;
}

bool outputCanSeek(const OutputChoice& output) {
    if (!output.path) return false;
    struct stat st;
    // A descriptor is patched where it stands: a regular file at a known offset, not appending.
    auto patchable = [&st](int fd) {
        return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::lseek(fd, 0, SEEK_CUR) >= 0 &&
               !(::fcntl(fd, F_GETFL) & O_APPEND);
    };
    if (output.dashIsStandardOutput && std::strcmp(output.path, "-") == 0) return patchable(STDOUT_FILENO);
    const int named = descriptorOfPath(output.path);
    if (named >= 0 && ::fcntl(named, F_GETFD) != -1) return patchable(named);
    // As OutputFile::open decides: anything but a regular file or a link is written directly.
    return ::lstat(output.path, &st) != 0 || S_ISREG(st.st_mode) || S_ISLNK(st.st_mode);
}

RunOutcome compressFile(RunEnvironment& env, InputFile& input, const OutputChoice& output,
                        const CompressSettings& settings) {
    const Console& out = env.console;
    CompressSettings s = settings;
    s.name = input.standardInput ? std::string() : input.path;
    // Checked first: such a path is also beyond what the system opens, and the reason to
    // report is that the header could not hold it.
    if (s.name.size() > MAX_NAME_LENGTH)
        return failed(env, ERR_NAME_TOO_LONG, RunSide::compressing);
    if (!input.isOpen())
        return failed(env, ERR_OPEN_INPUT, RunSide::compressing, input.openError,
                      input.path.c_str());
    if (sameFile(input, output))
        return failed(env, ERR_SAME_FILE, RunSide::compressing);
    OutputFile file;
    if (file.open(output, env.interrupted) != 0)
        return failed(env, ERR_CREATE_OUTPUT, RunSide::compressing, errno, output.path);

    RunOutcome r = compressRun(env, *input.source, file.sink(), s);
    // An input that shrank or grew while it was read leaves a complete file of what was
    // read, but the run fails: that file may take an empty place, never an existing file's.
    if (r.code == ERR_INPUT_CHANGED && file.replaces()) {
        file.abandon();
        setReport(r, r.code, Report{r.message, r.reason} + ownLine(message_forms::OUTPUT_KEPT));
        sayText(env.messages, r.message);
        return r;
    }
    if (r.code != 0 && r.code != ERR_INPUT_CHANGED) {
        abandonOutput(file, r);
        sayText(env.messages, r.message);
        return r;
    }
    const bool named = !input.standardInput && S_ISREG(input.st.st_mode);
    if (!file.commit(named ? &input.st : nullptr)) {
        setReport(r, ERR_WRITE_OUTPUT, tableLine(ERR_WRITE_OUTPUT, RunSide::compressing, true));
        sayText(env.messages, r.message);
        return r;
    }
    sayCompressSummary(out, r);
    sayText(env.messages, r.message);
    return r;
}

RunOutcome decompressFile(RunEnvironment& env, InputFile& input, const OutputChoice& output, bool verifyChecksum,
                          uint32_t threads, const DecodeLimits& limits) {
    const Console& out = env.console;
    if (!input.isOpen())
        return failed(env, ERR_OPEN_INPUT, RunSide::decompressing, input.openError,
                      input.path.c_str());
    RunOutcome r;
    DecodeRunPtr run = startDecompression(env, *input.source, r, verifyChecksum, limits);
    if (!run) {
        sayText(env.messages, r.message);
        return r;
    }
    const bool writing = output.path != nullptr;
    if (writing && sameFile(input, output))
        return failed(env, ERR_SAME_FILE, RunSide::decompressing);
    OutputFile file;
    if (writing && file.open(output, env.interrupted) != 0)
        return failed(env, ERR_CREATE_OUTPUT, RunSide::decompressing, errno, output.path);

    r = finishDecompression(*run, writing ? &file.sink() : nullptr, nullptr, threads);
    run.reset();
    if (r.code != 0) {
        abandonOutput(file, r);
        sayText(env.messages, r.message);
        return r;
    }
    const bool named = !input.standardInput && S_ISREG(input.st.st_mode);
    if (writing && !file.commit(named ? &input.st : nullptr)) {
        setReport(r, ERR_WRITE_OUTPUT, tableLine(ERR_WRITE_OUTPUT, RunSide::decompressing, true));
        sayText(env.messages, r.message);
        return r;
    }
    sayDecompressSummary(out, r);
    return r;
}

}  // namespace morvel
