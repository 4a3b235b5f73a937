// Helpers shared by the tests: files, a scratch directory, running the real program as a
// subprocess, and locating the optional shared golden files and corpus. The synthetic inputs
// come from datagen.h, which the fuzzers' seed writer and the benchmarks share.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "datagen.h"

namespace morvel_test {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// The threads this process has now, counted from /proc: a run that returns must leave none
// of its own behind.
inline size_t threadsOfProcess() {
    size_t n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

// The process's threads once those a run joined have left: a joined thread may still be
// listed for a moment after its join returns (the kernel takes it off the task list after
// it wakes the joiner), so the count is read again for up to two seconds until it is
// `expected`, and the last count is returned either way.
inline size_t threadsOfProcessSettledTo(size_t expected) {
    size_t n = threadsOfProcess();
    for (int i = 0; i < 200 && n != expected; ++i) {
        usleep(10000);
        n = threadsOfProcess();
    }
    return n;
}

inline Bytes readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void writeFile(const fs::path& p, const Bytes& data) {
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

// A fresh directory under the system's temporary directory, removed with the object.
struct ScratchDir {
    fs::path path;
    ScratchDir() {
        std::string tmpl = (fs::temp_directory_path() / "morvel-test-XXXXXX").string();
        path = mkdtemp(tmpl.data());
    }
    ~ScratchDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    fs::path operator/(const std::string& name) const { return path / name; }
};

struct ProgramResult {
    int exitCode = -1;  // -1: did not exit normally (signal, timeout)
    std::string output;  // standard output and standard error together
};

struct RunOptions {
    std::string program;           // the program to run; empty: MORVEL_PROGRAM
    std::vector<std::string> environment;  // NAME=VALUE pairs added to the child's environment
    std::string stdoutPath;        // standard output to this file (in `cwd`); empty: with the messages
    bool unprivileged = false;     // run as nobody when the tests run as root (permission checks)
    std::string input;             // fed on standard input, which is then closed
    int timeoutSeconds = 120;      // a longer run is killed and reported with exit code -1
    rlim_t addressSpace = 0;       // a limit on the child's address space; 0: none
    int signal = 0;                // sent once `signalAfter` has appeared on the output
    std::string signalAfter;       // (50 ms later, so that the run is under way); empty: 300 ms after the start
};

// Runs the real program with `args` in directory `cwd`.
inline ProgramResult runProgram(const std::vector<std::string>& args, const fs::path& cwd, const RunOptions& options) {
    ProgramResult result;
    int outPipe[2], inPipe[2];
    if (pipe(outPipe) != 0) return result;
    if (pipe(inPipe) != 0) {
        close(outPipe[0]);
        close(outPipe[1]);
        return result;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(inPipe[0], 0);
        dup2(outPipe[1], 1);
        dup2(outPipe[1], 2);
        close(inPipe[1]);
        close(outPipe[0]);
        if (options.addressSpace) {
            const rlimit limit{options.addressSpace, options.addressSpace};
            if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(126);
        }
        if (chdir(cwd.c_str()) != 0) _exit(127);
        if (!options.stdoutPath.empty()) {
            const int fd = open(options.stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd < 0 || dup2(fd, 1) < 0) _exit(126);
            close(fd);
        }
        for (const std::string& pair : options.environment) putenv(const_cast<char*>(pair.c_str()));
        if (options.unprivileged && geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(126);
        std::vector<char*> argv;
        std::string program = options.program.empty() ? std::string(MORVEL_PROGRAM) : options.program;
        argv.push_back(program.data());
        std::vector<std::string> copy = args;
        for (auto& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    close(inPipe[0]);
    close(outPipe[1]);
    if (!options.input.empty()) {
        ssize_t ignored = write(inPipe[1], options.input.data(), options.input.size());
        (void)ignored;
    }
    close(inPipe[1]);
    bool signalled = options.signal == 0;
    const auto started = std::chrono::steady_clock::now();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeoutSeconds);
    char buf[65536];
    for (;;) {
        fd_set set;
        FD_ZERO(&set);
        FD_SET(outPipe[0], &set);
        timeval tv{0, 100000};
        if (select(outPipe[0] + 1, &set, nullptr, nullptr, &tv) > 0) {
            const ssize_t n = read(outPipe[0], buf, sizeof buf);
            if (n <= 0) break;
            result.output.append(buf, size_t(n));
            if (!signalled && result.output.find(options.signalAfter) != std::string::npos) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                kill(pid, options.signal);
                signalled = true;
            }
        }
        if (!signalled && options.signalAfter.empty() &&
            std::chrono::steady_clock::now() - started > std::chrono::milliseconds(300)) {
            kill(pid, options.signal);
            signalled = true;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            break;
        }
    }
    close(outPipe[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    return result;
}

inline ProgramResult runProgram(const std::vector<std::string>& args, const fs::path& cwd = fs::current_path(),
                                const std::string& input = "", int timeoutSeconds = 120) {
    RunOptions options;
    options.input = input;
    options.timeoutSeconds = timeoutSeconds;
    return runProgram(args, cwd, options);
}

// The shared folder beside the project (golden files, corpus script); empty when absent,
// as in a user's clone.
inline fs::path sharedDir() {
    fs::path p = fs::path(MORVEL_SOURCE_DIR) / ".." / "shared";
    return fs::exists(p / "golden" / "expected.tsv") ? p : fs::path();
}

// A corpus assembled by the shared fetch script, named by MORVEL_CORPUS_DIR; empty if unset.
inline fs::path corpusDir() {
    const char* dir = std::getenv("MORVEL_CORPUS_DIR");
    return dir && fs::exists(fs::path(dir) / "kjv.txt") ? fs::path(dir) : fs::path();
}

// Why a test that needs the shared files or the corpus does not run, for its skip message.
inline std::string sharedMissing() {
    return "no shared golden files: " + (fs::path(MORVEL_SOURCE_DIR) / ".." / "shared" / "golden").lexically_normal().string() +
           " holds no expected.tsv (a clone of the project alone has none)";
}
inline std::string corpusMissing() {
    const char* dir = std::getenv("MORVEL_CORPUS_DIR");
    if (!dir || !*dir) return "MORVEL_CORPUS_DIR is not set; it names the folder of real files these cases compress";
    return std::string("MORVEL_CORPUS_DIR=") + dir + " holds no kjv.txt, so it is no complete corpus";
}

// Runs `command` with the shell in `dir`, the program under test named by $M, and returns
// its exit status (-1 when it did not exit).
inline int shellWithProgram(const fs::path& dir, const std::string& program, const std::string& command) {
    ::setenv("M", program.c_str(), 1);
    const int status = std::system(("cd '" + dir.string() + "' && " + command).c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::string readText(const fs::path& p) {
    const Bytes b = readFile(p);
    return std::string(b.begin(), b.end());
}

}  // namespace morvel_test
