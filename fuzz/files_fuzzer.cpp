// Arbitrary bytes as a file that morvel tests and lists: each stream of a joined file in
// turn, whatever follows the last one, read from a file that seeks and from a pipe. The two
// reads must end the same way (the same exit status), and neither may crash, hang or leave
// an output behind.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "run/file_ops.h"

namespace {

int runOn(int fd, morvel::FileAction action) {
    morvel::FileOptions options;
    options.action = action;
    options.force = true;  // the input is a descriptor's link under /proc, and may be a pipe
    options.verbosity = -2;
    options.settings.threads = 1;
    morvel::FileEnvironment env;  // every message discarded
    return morvel::runFiles({"/proc/self/fd/" + std::to_string(fd)}, options, env);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const int file = memfd_create("fuzz-input", MFD_CLOEXEC);
    if (file < 0) return 0;
    size_t done = 0;
    while (done < size) {
        const ssize_t n = write(file, data + done, size - done);
        if (n <= 0) break;
        done += size_t(n);
    }
    lseek(file, 0, SEEK_SET);
    const int seekable = runOn(file, morvel::FileAction::TEST);
    lseek(file, 0, SEEK_SET);
    runOn(file, morvel::FileAction::LIST);
    close(file);

    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return 0;
    std::thread writer([&] {
        size_t at = 0;
        while (at < size) {
            const ssize_t n = write(pipeFds[1], data + at, size - at);
            if (n <= 0) break;
            at += size_t(n);
        }
        close(pipeFds[1]);
    });
    const int piped = runOn(pipeFds[0], morvel::FileAction::TEST);
    // What the run left unread is drained, so that the writer can finish.
    char sink[4096];
    while (read(pipeFds[0], sink, sizeof sink) > 0) {
    }
    writer.join();
    close(pipeFds[0]);
    if (seekable != piped) std::abort();
    return 0;
}
