// The standard streams, safe outputs and the long options, run as the real program through
// the shell (pipes both ways, tar), and the library's stream calls on a caller's reader and
// writer.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "../fuzz/fuzz_common.h"
#include "datagen.h"
#include "morvel/morvel.h"
#include "run/listing.h"
#include "run/memory_codec.h"
#include "test_util.h"

namespace {

using namespace morvel_test;
namespace mv = morvel::api;
namespace datagen = morvel_datagen;

const std::string kProgram = MORVEL_PROGRAM;
constexpr size_t HEADER_BYTES = 28;

int shell(const fs::path& dir, const std::string& command) {
    return morvel_test::shellWithProgram(dir, kProgram, command);
}

std::string text(const fs::path& p) { return morvel_test::readText(p); }

uint64_t storedSize(const Bytes& file) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= uint64_t(file.at(12 + i)) << (8 * i);
    return v;
}

// The chunks of a compressed file: everything after its header and stored name.
Bytes chunks(const Bytes& file) {
    const size_t nameLength = size_t(file.at(26)) | size_t(file.at(27)) << 8;
    return Bytes(file.begin() + long(HEADER_BYTES + nameLength + 1), file.end());
}

// Pipes both ways, against the file run of the same input: inputs within and beyond the
// window, to standard output and to a file (which can seek back for the real size).
TEST(Streams, PipeRoundTripsMatchTheFileRun) {
    ScratchDir dir;
    struct Case {
        const char* what;
        Bytes data;
        std::string options;
        bool withinWindow;
    };
    Bytes big = datagen::text(4u << 20, 7);
    datagen::append(big, datagen::random(30u << 20, 8));  // past the 32 MB of -d0
    const std::vector<Case> cases = {
        {"empty", {}, "", true},
        {"mixed, 3 MB", datagen::mixed(3u << 20, 5), "-m2", true},
        {"text and noise, 34 MB, window 32 MB", big, "-d0", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(dir / "in", c.data);
        ASSERT_EQ(shell(dir.path, "$M " + c.options + " in file.qvz > log"), 0);
        ASSERT_EQ(shell(dir.path, "cat in | $M " + c.options + " - - 2> log | cat > pipe.qvz"), 0);
        EXPECT_NE(text(dir / "log").find("Compression complete"), std::string::npos);
        ASSERT_EQ(shell(dir.path, "cat in | $M " + c.options + " - seek.qvz > log"), 0);
        const Bytes file = readFile(dir / "file.qvz"), pipe = readFile(dir / "pipe.qvz"),
                    seek = readFile(dir / "seek.qvz");
        EXPECT_TRUE(chunks(pipe) == chunks(file));
        EXPECT_TRUE(chunks(seek) == chunks(file));
        EXPECT_EQ(pipe[26] | pipe[27], 0) << "standard input stores an empty name";
        EXPECT_EQ(storedSize(pipe), c.withinWindow ? c.data.size() : UINT64_MAX);
        EXPECT_EQ(storedSize(seek), c.data.size());

        // Decompression from a pipe to a pipe, of a file whose header knows the size and of
        // one that may not; and from a file of the latter.
        for (const char* packed : {"file.qvz", "pipe.qvz"}) {
            SCOPED_TRACE(packed);
            ASSERT_EQ(shell(dir.path, std::string("cat ") + packed + " | $M - - 2> log | cat > out"), 0);
            EXPECT_TRUE(readFile(dir / "out") == c.data);
            EXPECT_NE(text(dir / "log").find("Decompression complete"), std::string::npos);
        }
        ASSERT_EQ(shell(dir.path, "$M pipe.qvz out > log"), 0);
        EXPECT_TRUE(readFile(dir / "out") == c.data);
    }
}

// A damaged stream from a pipe: exit 2 with the message on standard error; what was decoded
// before the damage stays written, as peers do.
TEST(Streams, DamagedPipeStreamFailsCleanly) {
    ScratchDir dir;
    const Bytes data = datagen::mixed(2u << 20, 9);
    Bytes packed;
    ASSERT_EQ(morvel::compressBuffer(data.data(), data.size(), {}, packed), 0);
    writeFile(dir / "cut.qvz", Bytes(packed.begin(), packed.begin() + long(packed.size() * 9 / 10)));
    Bytes flipped = packed;
    flipped[flipped.size() / 2] ^= 0x40;  // a chunk header or a payload: damage either way
    writeFile(dir / "flipped.qvz", flipped);
    for (const char* name : {"cut.qvz", "flipped.qvz"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(shell(dir.path, std::string("cat ") + name + " | $M - - 2> log | cat > out"), 0);
        EXPECT_NE(text(dir / "log").find("Error:"), std::string::npos) << text(dir / "log");
        EXPECT_EQ(shell(dir.path, std::string("cat ") + name + " | $M - - 2> log > /dev/null"), 2);
        const Bytes out = readFile(dir / "out");
        EXPECT_LT(out.size(), data.size());
        // The format has no checksum: a flipped payload bit may decode to other bytes first.
        if (std::string(name) == "cut.qvz") {
            EXPECT_TRUE(out.size() > 0 && std::equal(out.begin(), out.end(), data.begin()));
        }
    }
}

// /dev/stdin and /dev/stdout name the standard streams: read in order, written through (the
// link is never replaced), and the messages kept off the data.
TEST(Streams, DevStdinAndDevStdout) {
    ScratchDir dir;
    const Bytes data = datagen::mixed(1200000, 14);
    writeFile(dir / "in", data);
    const bool link = fs::is_symlink("/dev/stdout");
    ASSERT_EQ(shell(dir.path, "cat in | $M /dev/stdin a.qvz > log"), 0) << text(dir / "log");
    ASSERT_EQ(shell(dir.path, "$M a.qvz /dev/stdout > out 2> log"), 0) << text(dir / "log");
    EXPECT_TRUE(readFile(dir / "out") == data);
    EXPECT_NE(text(dir / "log").find("Decompression complete"), std::string::npos);
    EXPECT_EQ(fs::is_symlink("/dev/stdout"), link);
    // Written where standard output stands, after what is already there.
    const Bytes head = {'h', 'e', 'a', 'd', '\n'};
    writeFile(dir / "appended", head);
    ASSERT_EQ(shell(dir.path, "$M a.qvz /dev/stdout >> appended 2> log"), 0) << text(dir / "log");
    ASSERT_EQ(shell(dir.path, "{ echo head; $M a.qvz /dev/fd/1; } > after 2> log"), 0) << text(dir / "log");
    Bytes expected = head;
    expected.insert(expected.end(), data.begin(), data.end());
    EXPECT_TRUE(readFile(dir / "appended") == expected);
    EXPECT_TRUE(readFile(dir / "after") == expected);
    // Any descriptor named by path is written the same way; a checksum, which cannot be
    // patched in place on one that appends, follows the chunks in a trailer.
    writeFile(dir / "fd3", head);
    ASSERT_EQ(shell(dir.path, "$M a.qvz /dev/fd/3 3>> fd3 > log 2>&1"), 0) << text(dir / "log");
    EXPECT_TRUE(readFile(dir / "fd3") == expected);
    writeFile(dir / "fd4", {});
    EXPECT_EQ(shell(dir.path, "$M --check in /dev/fd/3 3>> fd4 > log 2>&1"), 0) << text(dir / "log");
    const Bytes checked = readFile(dir / "fd4");
    ASSERT_GT(checked.size(), 20u);
    EXPECT_EQ(Bytes(checked.end() - 20, checked.end() - 16), (Bytes{0x71, 0x76, 0x74, 0x01}));
    EXPECT_EQ(shell(dir.path, "$M --quiet -t fd4"), 0);
}

// A regular file under /dev (a tmpfs such as /dev/shm) is an output like any other: replaced
// whole by a run that succeeds, and left as it was by one that fails.
TEST(Streams, RegularFilesUnderDevAreReplacedOnlyBySuccess) {
    std::string name = "/dev/shm/morvel-test-XXXXXX";
    const int fd = ::mkstemp(name.data());
    if (fd < 0) GTEST_SKIP() << "no writable /dev/shm";
    ::close(fd);
    ScratchDir dir;
    const Bytes data = datagen::text(200000, 18);
    Bytes packed;
    ASSERT_TRUE(mv::encodeBuffer(data.data(), data.size(), packed).ok());
    writeFile(dir / "a.qvz", packed);
    writeFile(dir / "cut.qvz", Bytes(packed.begin(), packed.begin() + long(packed.size() / 2)));
    const Bytes longer = datagen::random(300000, 19);
    writeFile(name, longer);
    EXPECT_EQ(shell(dir.path, "$M cut.qvz " + name + " > log"), 2);
    EXPECT_TRUE(readFile(name) == longer);
    EXPECT_EQ(shell(dir.path, "$M a.qvz " + name + " > log"), 0) << text(dir / "log");
    EXPECT_TRUE(readFile(name) == data);
    fs::remove(name);
}

// Closed standard streams: a file run writes exactly the file it writes otherwise (no
// message lands in it, though the output is the first file opened), and a run whose data
// would use a closed stream fails.
TEST(Streams, ClosedStandardStreams) {
    ScratchDir dir;
    const Bytes data = datagen::mixed(300000, 15);
    writeFile(dir / "in", data);
    ASSERT_EQ(shell(dir.path, "$M in ref.qvz > log"), 0);
    EXPECT_EQ(shell(dir.path, "$M in out.qvz <&- >&-"), 0);
    EXPECT_TRUE(readFile(dir / "out.qvz") == readFile(dir / "ref.qvz"));
    EXPECT_EQ(shell(dir.path, "$M ref.qvz back <&- >&- 2>&-"), 0);
    EXPECT_TRUE(readFile(dir / "back") == data);
    EXPECT_EQ(shell(dir.path, "$M in - >&- 2> log"), 2);
    // The pause after the run does not wait on a standard input that cannot be read.
    EXPECT_EQ(shell(dir.path, "timeout 20 $M -p in paused.qvz <&- > log"), 0);
    EXPECT_EQ(shell(dir.path, "$M - piped.qvz <&- > log"), 2);
    EXPECT_FALSE(fs::exists(dir / "piped.qvz"));
}

// Standard output opened on the input file (appending, so the shell leaves the input as it
// is) is the input: refused before anything is written, as the same file under another
// path is; so is standard input that is the output file. A device may be both streams.
TEST(Streams, StandardStreamsOnTheInputFileAreRefused) {
    ScratchDir dir;
    const Bytes plain = datagen::text(300000, 16);
    Bytes packed;
    ASSERT_TRUE(mv::encodeBuffer(plain.data(), plain.size(), packed).ok());
    for (const char* command : {"$M f - >> f", "$M - - < f >> f", "$M f /dev/stdout >> f"}) {
        for (const Bytes* content : std::vector<const Bytes*>{&plain, &packed}) {
            SCOPED_TRACE(std::string(command) + (content == &plain ? " (plain)" : " (compressed)"));
            writeFile(dir / "f", *content);
            EXPECT_EQ(shell(dir.path, std::string(command) + " 2> log"), 2);
            EXPECT_NE(text(dir / "log").find(" Error:The output file is the input file.\n"), std::string::npos);
            EXPECT_TRUE(readFile(dir / "f") == *content);
        }
    }
    EXPECT_EQ(shell(dir.path, "$M --quiet - - < /dev/null > /dev/null"), 0);
}

// A regular file that says it is empty may hold data (/proc, /sys): it is read to its end
// as a stream, and a really empty file still gives the bytes of an empty buffer.
TEST(Streams, FilesThatSayTheyAreEmptyAreReadToTheirEnd) {
    ScratchDir dir;
    writeFile(dir / "empty", Bytes());
    ASSERT_EQ(shell(dir.path, "$M empty empty.qvz > log"), 0) << text(dir / "log");
    Bytes expected;
    ASSERT_TRUE(mv::encodeBuffer(nullptr, 0, expected, {}, "empty").ok());
    EXPECT_TRUE(readFile(dir / "empty.qvz") == expected);

    struct stat st;
    if (::stat("/proc/version", &st) != 0 || st.st_size != 0) GTEST_SKIP() << "no /proc/version of size 0";
    ASSERT_EQ(shell(dir.path, "cat /proc/version > version && $M /proc/version v.qvz > log"), 0) << text(dir / "log");
    ASSERT_EQ(shell(dir.path, "$M - - < /proc/version > piped.qvz 2> log"), 0) << text(dir / "log");
    for (const char* packed : {"v.qvz", "piped.qvz"}) {
        Bytes restored;
        const Bytes file = readFile(dir / packed);
        ASSERT_TRUE(mv::decodeBuffer(file.data(), file.size(), restored).ok()) << packed;
        EXPECT_FALSE(restored.empty());
        EXPECT_TRUE(restored == readFile(dir / "version")) << packed;
    }
}

// A closed pipe: one that took only the messages ends nothing (the run completes, the
// messages are lost); one that took the data fails the run with exit 2, not by a signal.
TEST(Streams, ClosedPipes) {
    ScratchDir dir;
    writeFile(dir / "in", datagen::mixed(8 << 20, 17));
    ASSERT_EQ(shell(dir.path, "$M --quiet -m3 in ref.qvz"), 0);
    // The program's own exit status, through a file: the shell reports the pipeline's last.
    ASSERT_EQ(shell(dir.path, "{ $M -m3 in out.qvz; echo $? > status; } | head -c 1 > /dev/null"), 0);
    EXPECT_EQ(text(dir / "status"), "0\n");
    EXPECT_TRUE(readFile(dir / "out.qvz") == readFile(dir / "ref.qvz"));
    ASSERT_EQ(shell(dir.path, "{ $M in - 2> log; echo $? > status; } | head -c 1 > /dev/null"), 0);
    EXPECT_EQ(text(dir / "status"), "2\n");
    EXPECT_NE(text(dir / "log").find(" Error:Can't write the compressed file.\n"), std::string::npos) << text(dir / "log");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 5);
}

TEST(Streams, TarThroughTheFilter) {
    if (shell(fs::temp_directory_path(), "tar --version > /dev/null") != 0) GTEST_SKIP() << "no tar";
    ScratchDir dir;
    fs::create_directories(dir / "tree" / "a" / "b");
    writeFile(dir / "tree" / "a" / "text", datagen::text(300000, 1));
    writeFile(dir / "tree" / "a" / "b" / "noise", datagen::random(400000, 2));
    writeFile(dir / "tree" / "empty", {});
    ASSERT_EQ(shell(dir.path, "tar -I \"$M - -\" -cf x.tar.qvz tree 2> log"), 0) << text(dir / "log");
    fs::create_directories(dir / "back");
    ASSERT_EQ(shell(dir.path, "tar -I \"$M - -\" -xf x.tar.qvz -C back 2> log"), 0) << text(dir / "log");
    EXPECT_EQ(shell(dir.path, "diff -r tree back/tree"), 0);
}

// --check through pipes: the checksum follows the chunks in a trailer, which restores,
// tests, lists and catches damage as the header's checksum does; the file is the one
// written without --check and the trailer after it.
TEST(Streams, ChecksumTrailerOnOutputsThatCannotSeek) {
    if (shell(fs::temp_directory_path(), "tar --version > /dev/null") != 0) GTEST_SKIP() << "no tar";
    ScratchDir dir;
    fs::create_directories(dir / "tree" / "a");
    writeFile(dir / "tree" / "a" / "text", datagen::text(300000, 1));
    writeFile(dir / "tree" / "noise", datagen::random(400000, 2));
    // tar hands the compressor the archive file itself (the header's slot), or a pipe.
    ASSERT_EQ(shell(dir.path, "tar -I \"$M --check --quiet - -\" -cf header.tar.qvz tree 2> log"), 0)
        << text(dir / "log");
    ASSERT_EQ(shell(dir.path, "tar -cf x.tar tree && tar -I \"$M --check --quiet - -\" -cf - tree | cat > x.tar.qvz"),
              0);
    for (const char* extract : {"tar -I \"$M --check --quiet - -\" -xf header.tar.qvz -C back",
                                "tar -I \"$M --check --quiet - -\" -xf x.tar.qvz -C back",
                                "cat x.tar.qvz | tar -I \"$M --check --quiet - -\" -xf - -C back"}) {
        SCOPED_TRACE(extract);
        fs::remove_all(dir / "back");
        fs::create_directories(dir / "back");
        ASSERT_EQ(shell(dir.path, std::string(extract) + " 2> log"), 0) << text(dir / "log");
        EXPECT_EQ(shell(dir.path, "diff -r tree back/tree"), 0);
    }

    ASSERT_EQ(shell(dir.path, "cat x.tar | $M --quiet - - | cat > plain.qvz"), 0);
    const Bytes plain = readFile(dir / "plain.qvz"), piped = readFile(dir / "x.tar.qvz");
    ASSERT_EQ(piped.size(), plain.size() + 20);
    EXPECT_TRUE(Bytes(piped.begin(), piped.begin() + long(plain.size())) == plain);
    EXPECT_EQ(Bytes(piped.begin() + long(plain.size()), piped.begin() + long(plain.size()) + 4),
              (Bytes{0x71, 0x76, 0x74, 0x01}));
    EXPECT_EQ(shell(dir.path, "$M --quiet -t x.tar.qvz && cat x.tar.qvz | $M --quiet -t -"), 0);
    EXPECT_EQ(shell(dir.path, "cat x.tar.qvz | $M --list - > log"), 0);
    EXPECT_NE(text(dir / "log").find("XXH3"), std::string::npos) << text(dir / "log");

    // A changed byte that the file without a checksum restores as other bytes (found by
    // trying a few in the second half, where the noise is stored), and the trailer's
    // checksum changed: the run fails with the checksum's message, from a file and a pipe.
    Bytes stored;
    for (size_t at = plain.size() / 2; at < plain.size() && stored.empty(); at += 997) {
        Bytes changed = plain, restored;
        changed[at] ^= 0x10;
        if (morvel::decompressBuffer(changed.data(), changed.size(), restored) == 0) {
            stored = piped;
            stored[at] ^= 0x10;
        }
    }
    ASSERT_FALSE(stored.empty());
    Bytes sum = piped;
    sum[sum.size() - 1] ^= 0x80;
    const std::string mismatch = " Error:The restored data does not match the file's checksum.\n";
    for (const Bytes* bad : {&stored, &sum}) {
        writeFile(dir / "bad.qvz", *bad);
        EXPECT_EQ(shell(dir.path, "cat bad.qvz | $M --quiet - - 2> log > out"), 2);
        EXPECT_NE(text(dir / "log").find(mismatch), std::string::npos) << text(dir / "log");
        EXPECT_EQ(shell(dir.path, "$M --quiet bad.qvz out 2> log > log"), 2);
        EXPECT_NE(text(dir / "log").find(mismatch), std::string::npos) << text(dir / "log");
    }
    // Cut inside the trailer: damaged, as any file cut short.
    writeFile(dir / "bad.qvz", Bytes(piped.begin(), piped.end() - 7));
    EXPECT_EQ(shell(dir.path, "cat bad.qvz | $M --quiet -t - > log 2>&1"), 2);
    EXPECT_NE(text(dir / "log").find(" Error:The compressed file is damaged.\n"), std::string::npos);
}

// The everyday program's checksum, on by default, reaches pipes too: two streams written
// through pipes and joined restore and list with their checksums, and a changed checksum
// fails the run.
TEST(Streams, EverydayProgramChecksumsPipes) {
    ScratchDir dir;
    ::setenv("E", MORVEL_EVERYDAY_PROGRAM, 1);
    writeFile(dir / "a", datagen::text(200000, 8));
    writeFile(dir / "b", datagen::random(100000, 9));
    ASSERT_EQ(shell(dir.path, "cat a | $E | cat > a.qvz && cat b | $E | cat > b.qvz && cat a.qvz b.qvz > ab.qvz"), 0);
    const Bytes a = readFile(dir / "a.qvz");
    EXPECT_EQ(Bytes(a.end() - 20, a.end() - 16), (Bytes{0x71, 0x76, 0x74, 0x01}));
    EXPECT_EQ(shell(dir.path, "cat ab.qvz | $E -d | cat > ab && cat a b | cmp - ab && $E -t ab.qvz"), 0);
    EXPECT_EQ(shell(dir.path, "$E -l ab.qvz > log"), 0);
    EXPECT_NE(text(dir / "log").find("XXH3"), std::string::npos) << text(dir / "log");
    Bytes bad = a;
    bad[bad.size() - 2] ^= 0x01;
    writeFile(dir / "bad.qvz", bad);
    EXPECT_EQ(shell(dir.path, "cat bad.qvz | $E -d > /dev/null 2> log"), 1);
    EXPECT_NE(text(dir / "log").find("corrupt"), std::string::npos) << text(dir / "log");
}

// An existing file at the output path outlives a failed run untouched; a successful run
// replaces it, and a symbolic link there is replaced rather than written through.
TEST(Streams, OutputsAreReplacedOnlyBySuccess) {
    ScratchDir dir;
    const Bytes data = datagen::text(500000, 3);
    writeFile(dir / "in", data);
    ASSERT_EQ(shell(dir.path, "$M in in.qvz > log"), 0);
    const Bytes packed = readFile(dir / "in.qvz");
    writeFile(dir / "cut.qvz", Bytes(packed.begin(), packed.begin() + long(packed.size() * 9 / 10)));
    const Bytes precious = {'p', 'r', 'e', 'c', 'i', 'o', 'u', 's'};

    writeFile(dir / "victim", precious);
    EXPECT_EQ(shell(dir.path, "$M cut.qvz victim > log"), 2);
    EXPECT_EQ(readFile(dir / "victim"), precious);

    writeFile(dir / "target", precious);
    fs::create_symlink("target", dir / "link");
    EXPECT_EQ(shell(dir.path, "$M in.qvz link > log"), 0);
    EXPECT_FALSE(fs::is_symlink(dir / "link"));
    EXPECT_TRUE(readFile(dir / "link") == data);
    EXPECT_EQ(readFile(dir / "target"), precious);
    // Nothing but the files named here is left in the directory: no temporary file.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 7);

    // Outputs that are not regular files are written directly and never read: a FIFO (whose
    // reader here discards everything) and /dev/null.
    ASSERT_EQ(shell(dir.path, "mkfifo fifo"), 0);
    EXPECT_EQ(shell(dir.path, "(cat fifo > /dev/null &) && timeout 20 $M in fifo > log"), 0) << text(dir / "log");
    EXPECT_EQ(shell(dir.path, "timeout 20 $M in.qvz /dev/null > log"), 0);
}

// An input that grows while it is read (here appended to 0.1 s into a run of about a
// second) fails the run: its prefix file is kept only where the output path was free, and
// an existing output stays as it was.
TEST(Streams, InputThatChangesNeverReplacesAnExistingOutput) {
    ScratchDir dir;
    writeFile(dir / "text", datagen::text(11000000, 6));
    const Bytes old = {'O', 'L', 'D'};
    for (const bool existing : {true, false}) {
        SCOPED_TRACE(existing ? "existing output" : "no output");
        if (existing) writeFile(dir / "out.qvz", old);
        const std::string grow = "cp text in; (sleep 0.1; head -c 1000 text >> in) & ";
        EXPECT_EQ(shell(dir.path, grow + "$M --quiet -m3 --threads=1 in out.qvz > log 2>&1; s=$?; wait; exit $s"), 2);
        EXPECT_NE(text(dir / "log").find(" Warning:The input grew while it was read"), std::string::npos)
            << text(dir / "log");
        if (existing) {
            EXPECT_NE(text(dir / "log").find(" Error:The output file was left as it was.\n"), std::string::npos);
            EXPECT_EQ(readFile(dir / "out.qvz"), old);
        } else {
            EXPECT_EQ(shell(dir.path, "$M --quiet out.qvz back && head -c 11000000 in | cmp - back"), 0);
        }
        fs::remove(dir / "out.qvz");
    }
}

TEST(Streams, OutputsTakeTheInputsModeAndTimes) {
    ScratchDir dir;
    writeFile(dir / "in", datagen::text(100000, 4));
    struct Case {
        mode_t mode, expected;
    } cases[] = {{0640, 0640}, {0604, 0604}, {04755, 0755}, {01777, 0777}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        ASSERT_EQ(::chmod((dir / "in").c_str(), c.mode), 0);
        ASSERT_EQ(shell(dir.path, "touch -m -d '2001-02-03 04:05:06.5' in && touch -a -d '2002-01-01' in"), 0);
        fs::remove(dir / "in.qvz");
        fs::remove(dir / "out");
        // Taken before the runs: reading a file may set its access time.
        struct stat in, packed, out;
        ASSERT_EQ(::stat((dir / "in").c_str(), &in), 0);
        ASSERT_EQ(shell(dir.path, "$M in in.qvz > log"), 0);
        ASSERT_EQ(::stat((dir / "in.qvz").c_str(), &packed), 0);
        ASSERT_EQ(shell(dir.path, "$M in.qvz out > log"), 0);
        ASSERT_EQ(::stat((dir / "out").c_str(), &out), 0);
        for (const struct stat* s : {&packed, &out}) {
            EXPECT_EQ(s->st_mode & 07777, c.expected);
            EXPECT_EQ(s->st_mtim.tv_sec, in.st_mtim.tv_sec);
            EXPECT_EQ(s->st_mtim.tv_nsec, in.st_mtim.tv_nsec);
            EXPECT_EQ(s->st_atim.tv_sec, in.st_atim.tv_sec);
        }
    }
}

TEST(Streams, QuietVersionAndUnknownLongOptions) {
    ScratchDir dir;
    writeFile(dir / "in", datagen::mixed(1500000, 6));
    const auto quiet = runProgram({"--quiet", "in", "in.qvz"}, dir.path);
    EXPECT_EQ(quiet.exitCode, 0);
    EXPECT_EQ(quiet.output, "");
    const auto back = runProgram({"--quiet", "-t", "in.qvz"}, dir.path);
    EXPECT_EQ(back.exitCode, 0);
    EXPECT_EQ(back.output, "");
    // Errors are still printed, with the usual exit codes.
    const auto missing = runProgram({"--quiet", "missing", "out"}, dir.path);
    EXPECT_EQ(missing.exitCode, 2);
    EXPECT_EQ(missing.output, " Error:Can't open the file to compress.\n");
    const auto incomplete = runProgram({"--quiet", "in"}, dir.path);
    EXPECT_EQ(incomplete.exitCode, 1);
    EXPECT_EQ(incomplete.output, " File name incomplete!\n");

    const auto version = runProgram({"--version"}, dir.path);
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.output, std::string("morvel32 ") + mv::versionString() + "\n");
    for (const std::string bad : {"--bogus", "--quiet=yes", "--list=x", "--"}) {
        SCOPED_TRACE(bad);
        const auto r = runProgram({bad, "in", "out"}, dir.path);
        EXPECT_EQ(r.exitCode, 1);
        const std::string name = bad.substr(0, bad.find('='));
        EXPECT_NE(r.output.find("'" + name), std::string::npos) << r.output;
        EXPECT_FALSE(fs::exists(dir / "out"));
    }
}

// A command line refused on a filter prints nothing into the data stream: its banner and
// message go to standard error whenever the data would have gone to standard output (or
// standard input is the data and no output is named); a file run keeps them on standard
// output.
TEST(Streams, RefusedFilterCommandLinesKeepStandardOutputClean) {
    ScratchDir dir;
    writeFile(dir / "in", datagen::mixed(20000, 3));
    struct Case {
        const char* args;
        const char* message;
        bool onStdout;
    };
    const Case cases[] = {
        {"--bogus - -", " Unknown option: '--bogus'\n", false},
        {"-z - -", " Unknown flag: 'z'\n", false},
        {"-- - -", " Unknown option: '--'\n", false},
        {"--threads=abc -m1 - -", " Bad use of option '--threads': '--threads=abc'\n", false},
        {"--quiet=1 in -", " Bad use of option '--quiet': '--quiet=1'\n", false},
        {"--bogus in /dev/stdout", " Unknown option: '--bogus'\n", false},
        {"--quiet -", " File name incomplete!\n", false},
        {"--bogus in out", " Unknown option: '--bogus'\n", true},
        {"--bogus - out", " Unknown option: '--bogus'\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        EXPECT_EQ(shell(dir.path, std::string("$M ") + c.args + " < in > stdout 2> stderr"), 1);
        const std::string printed = text(dir / (c.onStdout ? "stdout" : "stderr"));
        EXPECT_EQ(printed.substr(printed.size() - std::min(printed.size(), std::strlen(c.message))), c.message);
        EXPECT_EQ(text(dir / (c.onStdout ? "stderr" : "stdout")), "");
        EXPECT_FALSE(fs::exists(dir / "out"));
    }
}

// A stored name is the file's, not the user's: its control bytes are escaped, so it can
// forge no row and send no escape sequence to the terminal.
TEST(Streams, ListEscapesControlBytesOfTheStoredName) {
    morvel::ListEntry entry;
    entry.uncompressedSize = 10;
    entry.compressedSize = 40;
    entry.name = std::string("a\n  99 fake\r\t\x1b[31mred\x7f\x01") + "\xc3\xa9";
    const std::string row = morvel::listRow(entry, "f.qvz");
    const std::string shown = "  a\\n  99 fake\\r\\t\\x1b[31mred\\x7f\\x01\xc3\xa9\n";
    ASSERT_GE(row.size(), shown.size());
    EXPECT_EQ(row.substr(row.size() - shown.size()), shown);
    EXPECT_EQ(row.find('\n'), row.size() - 1);
}

TEST(Streams, ListShowsHeadersAndRefusesOtherFiles) {
    ScratchDir dir;
    const Bytes data = datagen::text(200000, 8);
    writeFile(dir / "doc.txt", data);
    ASSERT_EQ(shell(dir.path, "$M doc.txt doc.qvz > log && cat doc.txt | $M - - > piped.qvz 2> log"), 0);
    // A header claiming an unknown size, as one written to a pipe for a long input.
    Bytes unknown = readFile(dir / "piped.qvz");
    for (int i = 12; i < 20; ++i) unknown[size_t(i)] = 0xFF;
    writeFile(dir / "unknown.qvz", unknown);
    writeFile(dir / "damaged.qvz", Bytes{'q', 'v', 'z', 4, 0, 0, 0});
    const uint64_t size = fs::file_size(dir / "doc.qvz");
    char ratio[16];
    std::snprintf(ratio, sizeof ratio, "%.2f%%", double(size) / double(data.size()) * 100);
    // The table's rows, split into their columns.
    const auto rows = [](const std::string& output) {
        std::vector<std::vector<std::string>> result;
        std::istringstream lines(output);
        for (std::string line; std::getline(lines, line);) {
            std::istringstream words(line);
            result.emplace_back();
            for (std::string w; words >> w;) result.back().push_back(w);
        }
        return result;
    };
    using Row = std::vector<std::string>;

    const auto good = runProgram({"--list", "doc.qvz", "unknown.qvz"}, dir.path);
    EXPECT_EQ(good.exitCode, 0);
    const auto table = rows(good.output);
    ASSERT_EQ(table.size(), 3u) << good.output;
    EXPECT_EQ(table[0], (Row{"Compressed", "Uncompressed", "Ratio", "Window", "Chunk", "Check", "Name"}));
    EXPECT_EQ(table[1], (Row{std::to_string(size), "200000", ratio, "200000", "256K", "-", "doc.txt"}));
    EXPECT_EQ(table[2], (Row{std::to_string(unknown.size()), "unknown", "-", "200000", "256K", "-", "(unknown.qvz)"}));

    // A signal ends a listing that waits on a pipe (a FIFO opened both ways never ends).
    ASSERT_EQ(shell(dir.path, "mkfifo fifo"), 0);
    EXPECT_EQ(shell(dir.path, "timeout --preserve-status -k 20 -s INT 1 $M --list - <> fifo > log 2>&1"), 2);
    EXPECT_NE(text(dir / "log").find(" Error:Interrupted.\n"), std::string::npos) << text(dir / "log");

    const auto bad = runProgram({"--list", "damaged.qvz", "doc.txt", "missing", "doc.qvz"}, dir.path);
    EXPECT_EQ(bad.exitCode, 2);
    EXPECT_NE(bad.output.find(" Error:The header of damaged.qvz is damaged.\n"), std::string::npos) << bad.output;
    EXPECT_NE(bad.output.find(" Error:doc.txt is not a compressed file.\n"), std::string::npos);
    EXPECT_NE(bad.output.find(" Error:Can't open missing.\n"), std::string::npos);
    EXPECT_EQ(rows(bad.output).back(), (Row{std::to_string(size), "200000", ratio, "200000", "256K", "-", "doc.txt"}));
}

// The library's stream calls, with a reader that hands out one byte at a time: the same
// bytes as the buffer calls, within the window and beyond it (a 512 KB window, and more
// than the first 1 MB step, after which the length is still unknown), in the ultra mode too.
TEST(Streams, StreamCallsWithAOneByteReader) {
    struct Case {
        const char* what;
        Bytes data;
        uint32_t window;
        bool ultra;
    };
    const std::vector<Case> cases = {
        {"within the window", datagen::mixed(200000, 10), 2 * mv::DICTIONARY_STEP, false},
        {"beyond a 512 KB window", datagen::text(1500000, 11), 524288, false},
        {"ultra", datagen::mixed(200000, 13), 2 * mv::DICTIONARY_STEP, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        mv::EncodeOptions options;
        options.dictionarySize = c.window;
        options.ultra = c.ultra;
        Bytes viaBuffer;
        ASSERT_TRUE(mv::encodeBuffer(c.data.data(), c.data.size(), viaBuffer, options, "s").ok());

        size_t at = 0, calls = 0;
        const mv::Reader oneByte = [&](void* to, size_t size) -> std::ptrdiff_t {
            ++calls;
            if (size == 0 || at == c.data.size()) return 0;
            static_cast<uint8_t*>(to)[0] = c.data[at++];
            return 1;
        };
        Bytes viaStream;
        const mv::Writer collect = [&](const void* p, size_t n) {
            viaStream.insert(viaStream.end(), static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n);
            return true;
        };
        const mv::Result r = mv::encodeStream(oneByte, collect, options, "s");
        ASSERT_TRUE(r.ok()) << r.message;
        EXPECT_GE(calls, c.data.size());
        EXPECT_TRUE(chunks(viaStream) == chunks(viaBuffer));
        const bool within = c.data.size() <= std::max<size_t>(c.window, morvel::IO_BUFFER_SIZE);
        EXPECT_EQ(storedSize(viaStream), within ? c.data.size() : UINT64_MAX);
        if (within) {
            EXPECT_TRUE(viaStream == viaBuffer);
        }

        const Bytes packed = viaStream;
        at = 0;
        const mv::Reader packedByte = [&](void* to, size_t size) -> std::ptrdiff_t {
            if (size == 0 || at == packed.size()) return 0;
            static_cast<uint8_t*>(to)[0] = packed[at++];
            return 1;
        };
        Bytes restored;
        const mv::Result d = mv::decodeStream(packedByte, [&](const void* p, size_t n) {
            restored.insert(restored.end(), static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n);
            return true;
        });
        ASSERT_TRUE(d.ok()) << d.message;
        EXPECT_EQ(d.outputBytes, c.data.size());
        EXPECT_TRUE(restored == c.data);
        Bytes fromBuffer;
        ASSERT_TRUE(mv::decodeBuffer(packed.data(), packed.size(), fromBuffer).ok());
        EXPECT_TRUE(fromBuffer == c.data);
    }

    // Failures of the caller's reader and writer, and damage, are statuses.
    const Bytes data = datagen::text(100000, 12);
    Bytes packed;
    ASSERT_TRUE(mv::encodeBuffer(data.data(), data.size(), packed).ok());
    const auto discard = [](const void*, size_t) { return true; };
    EXPECT_EQ(mv::encodeStream([](void*, size_t) -> std::ptrdiff_t { return -1; }, discard).status,
              mv::Status::readInput);
    size_t at = 0;
    const mv::Reader whole = [&](void* to, size_t size) -> std::ptrdiff_t {
        const size_t n = std::min(size, packed.size() / 2 - at);
        std::memcpy(to, packed.data() + at, n);
        at += n;
        return std::ptrdiff_t(n);
    };
    EXPECT_EQ(mv::decodeStream(whole, discard).status, mv::Status::damaged);
    at = 0;
    const mv::Reader plain = [&](void* to, size_t size) -> std::ptrdiff_t {
        const size_t n = std::min(size, data.size() - at);
        std::memcpy(to, data.data() + at, n);
        at += n;
        return std::ptrdiff_t(n);
    };
    EXPECT_EQ(mv::encodeStream(plain, [](const void*, size_t) { return false; }).status, mv::Status::writeOutput);
}

// Incompressible data puts nearly the whole file into the raw stream before the first range
// chunk: a reader that cannot seek holds all of it, past the memory part into the
// temporary file, and still decodes exactly what the file decoder decodes.
TEST(Streams, FarApartStreamsDecodeFromASourceThatCannotSeek) {
    const Bytes data = datagen::random(3u << 20, 13);
    Bytes packed;
    ASSERT_EQ(morvel::compressBuffer(data.data(), data.size(), {}, packed), 0);
    ASSERT_EQ(packed.back() | packed[packed.size() - 2], 0) << "expected the empty last raw chunk at the end";
    for (const size_t piece : {size_t(1) << 20, size_t(4093)}) {
        SCOPED_TRACE(piece);
        morvel_fuzz::PieceSource source(packed.data(), packed.size(), piece);
        Bytes out;
        EXPECT_EQ(morvel::decompressSource(source, out), 0);
        EXPECT_TRUE(out == data);
    }
}

}  // namespace
