// Helpers shared by the tests: files, a scratch directory, running the real program as a
// subprocess, and locating the optional shared golden files and corpus.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace morvel_test {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

inline Bytes readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void writeFile(const fs::path& p, const Bytes& data) {
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

inline Bytes randomBytes(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    Bytes b(n);
    for (auto& x : b) x = uint8_t(gen());
    return b;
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

// Runs the real program with `args` in directory `cwd`, feeding `input` on standard input.
// A run that takes longer than `timeoutSeconds` is killed and reported with exit code -1.
inline ProgramResult runProgram(const std::vector<std::string>& args, const fs::path& cwd = fs::current_path(),
                                const std::string& input = "", int timeoutSeconds = 120) {
    ProgramResult result;
    int outPipe[2], inPipe[2];
    if (pipe(outPipe) != 0 || pipe(inPipe) != 0) return result;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(inPipe[0], 0);
        dup2(outPipe[1], 1);
        dup2(outPipe[1], 2);
        close(inPipe[1]);
        close(outPipe[0]);
        if (chdir(cwd.c_str()) != 0) _exit(127);
        std::vector<char*> argv;
        std::string program = MORVEL_PROGRAM;
        argv.push_back(program.data());
        std::vector<std::string> copy = args;
        for (auto& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    close(inPipe[0]);
    close(outPipe[1]);
    if (!input.empty()) {
        ssize_t ignored = write(inPipe[1], input.data(), input.size());
        (void)ignored;
    }
    close(inPipe[1]);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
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

}  // namespace morvel_test
