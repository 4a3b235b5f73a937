// The `morvel` program, run as a user runs it: each row of the table is an argument list,
// a small tree of files before, and the tree, exit status and message lines after. The
// compressed files the rows expect are made in process with the same settings, so a row
// checks the exact bytes (the stored name included), not only that they decode.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "cli/morvel_options.h"
#include "fixtures/datagen.h"
#include "run/memory_codec.h"
#include "run/morvel_files.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;
using morvel_test::Bytes;
using morvel_test::readFile;
using morvel_test::RunOptions;
using morvel_test::runProgram;
using morvel_test::ScratchDir;
using morvel_test::writeFile;

// A node of a fixture tree: a regular file's bytes, a symbolic link's target, a directory,
// or a hard link to another path of the tree (only before a run).
struct Node {
    // A default Node is an empty regular file. HARDLINK has no counterpart on reading: once made,
    // two names of one file look alike, so readTree reports both as FILE with the same bytes.
    enum Kind { FILE, LINK, DIR, HARDLINK } kind = FILE;
    std::string data;
    // Both fields count, so a link to "a" and a file holding the text "a" differ. Directories
    // carry empty data, which makes any two of them equal.
    bool operator==(const Node& o) const { return kind == o.kind && data == o.data; }
};
using Tree = std::map<std::string, Node>;

Node file(const std::string& text) { return {Node::FILE, text}; }
Node link(const std::string& target) { return {Node::LINK, target}; }
Node dir() { return {Node::DIR, ""}; }
// `other` is a key of the same tree, counted from the tree's root. A link() target is instead
// stored as written, and the system resolves it from the link's own directory, as with ".." in
// d/e/loop.
Node hardLink(const std::string& other) { return {Node::HARDLINK, other}; }

// What morvel writes for `text` at a level (default -3), with the name stored and the checksum.
std::string qvz(const std::string& text, const std::string& name, int level = morvel::MORVEL_DEFAULT_LEVEL,
                bool checksum = true) {
    // The settings come from the program's own level table, so a changed level moves the expected
    // bytes along with the program's output instead of breaking every row.
    const morvel::MorvelLevel& l = morvel::morvelLevel(level);
    morvel::CompressSettings s;
    s.methodLevel = l.methodLevel;
    s.dictionarySize = l.dictionarySize;
    s.ultra = l.ultraStrength != 0;
    // The strength is set only for an ultra level; otherwise the field keeps its default, because
    // a level's 0 means that the mode is off and is not a strength.
    if (s.ultra) s.ultraStrength = l.ultraStrength;
    s.name = name;
    s.checksum = checksum;
    // One thread is the reference. The -T4 rows compare with bytes made here, so they also check
    // that the thread count does not change the output.
    s.threads = 1;
    std::vector<uint8_t> out;
    // This has to be EXPECT and not ASSERT: a failing ASSERT does a plain return, which does not
    // compile in a function that returns a string.
    EXPECT_EQ(morvel::compressBuffer(reinterpret_cast<const uint8_t*>(text.data()), text.size(), s, out), 0);
    return std::string(out.begin(), out.end());
}

// Nodes are made in the map's sorted order. A hard link needs its target to exist already, so the
// target's path must sort before the link's, as "a" does before "h". A symbolic link has no such
// need and may dangle, as "l" does in the -q row.
void makeTree(const fs::path& root, const Tree& tree) {
    for (const auto& [path, node] : tree) {
        const fs::path p = root / path;
        // Parents are made on demand, so a row can name "d/e/a" without listing "d" and "d/e". For
        // a top-level name the parent is the root itself, and making an existing directory again
        // is no error.
        fs::create_directories(p.parent_path());
        switch (node.kind) {
            case Node::FILE: writeFile(p, Bytes(node.data.begin(), node.data.end())); break;
            case Node::LINK: fs::create_symlink(node.data, p); break;
            case Node::DIR: fs::create_directories(p); break;
            case Node::HARDLINK: fs::create_hard_link(root / node.data, p); break;
        }
    }
}

// Lists everything below root under its relative path, hidden names included, so a stray temporary
// file shows up as an extra key and fails the comparison.
Tree readTree(const fs::path& root) {
    Tree tree;
    // By default the iterator does not descend into symbolic links to directories. This is what
    // ends the walk in the row where d/e/loop points back to "..".
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string rel = it->path().lexically_relative(root).string();
        // The link test has to come first: is_directory follows links, so d/e/loop would otherwise
        // be recorded as a directory and a link to a file as that file's contents.
        if (it->is_symlink()) {
            tree[rel] = link(fs::read_symlink(it->path()).string());
        } else if (it->is_directory()) {
            tree[rel] = dir();
        } else {
            const Bytes b = readFile(it->path());
            tree[rel] = file(std::string(b.begin(), b.end()));
        }
    }
    return tree;
}

// Directories that the tree implies (a/b/c names a and a/b) are listed as they are read.
Tree withDirectories(Tree tree) {
    // Additions go into a copy, so the loop below walks just the given entries and the directories
    // it adds are not visited in turn.
    Tree all = tree;
    for (const auto& [path, node] : tree) {
        (void)node;
        // For "d/e/a" this adds "d/e", then "d", and stops at the empty path. Keys must be
        // relative: the parent of "/" is "/" again, so an absolute path would loop forever.
        for (fs::path p = fs::path(path).parent_path(); !p.empty(); p = p.parent_path()) all[p.string()] = dir();
    }
    // A hard link is replaced by a file with its target's bytes, which is how readTree would see
    // it. The target is looked up in the original tree; `at` throws if it is not a key there. One
    // step is resolved, so the target must itself be a regular file.
    for (auto& [path, node] : all)
        if (node.kind == Node::HARDLINK) node = file(tree.at(node.data).data);
    return all;
}

// Text for a failure message. Data that starts with "qvz" is shown by its size, since compressed
// bytes would garble the log; this also applies to MAGIC_TEXT, although that is plain text.
std::string describe(const Tree& tree) {
    std::string s;
    for (const auto& [path, node] : tree) {
        s += "  " + path + ": ";
        if (node.kind == Node::DIR) s += "<dir>";
        else if (node.kind == Node::LINK) s += "-> " + node.data;
        else if (node.data.compare(0, 3, "qvz") == 0) s += "<" + std::to_string(node.data.size()) + " bytes from qvz>";
        else s += "\"" + node.data + "\"";
        s += "\n";
    }
    return s;
}

// Splits at newlines without adding an empty last line: "a\nb\n" and "a\nb" both give {"a", "b"}.
// Empty text gives an empty list, so a silent run equals a row whose messages are {}. Blank lines
// inside the text are kept.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = text.find('\n', at);
        // The last line may lack its newline; the count is then npos and substr takes the rest.
        // The subtraction must not be done in that case, as it would yield a meaningless length.
        out.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return out;
}

// Rows are filled by position, and members left off the end take the defaults below. A row that
// needs a late member has to spell out those before it, which is why the pipe rows pass "" for
// readOnlyDir ahead of input.
struct Row {
    const char* what;
    std::vector<std::string> args;
    Tree before;
    // The complete tree expected after the run, not a list of changes. An input missing here must
    // have been removed, and one that is kept has to be listed again.
    Tree after;
    // In the table, 1 goes with an error and 2 with nothing worse than a skipped file. An error
    // outranks a skip: the -q row has both a link and a missing file and expects 1.
    int exitCode;
    std::vector<std::string> messages;
    std::vector<std::string> environment = {};
    // A relative path creates a file that readTree finds, so such a row must list it ("out") in
    // `after`. Empty sends standard output to /dev/null.
    std::string stdoutPath = "";  // in the tree when relative
    std::string readOnlyDir = "";  // made read-only, and the program run unprivileged
    std::string input = "";        // on standard input (a pipe)
};

const std::string A = "alpha alpha alpha\n";
const std::string B = "bravo\n";
// Trailing bytes that begin as an empty chunk would.
const std::string ZEROS_JUNK("\0\0\0\0\0\0junk", 10);
// Ordinary text behind the magic bytes. It checks that an input is compressed because it was asked
// for, without its first bytes being taken as a sign that this was already done.
const std::string MAGIC_TEXT = std::string("qvz\4") + " a plain file that begins as a compressed one\n";

std::vector<Row> rows() {
    // The stored name is part of the bytes, so aq fits only an output made from a file named "a".
    // Rows with another input name, such as "l" or "x", call qvz again even though the text is the
    // same.
    const std::string aq = qvz(A, "a");
    const std::string bq = qvz(B, "b");
    return {
        {"several files, one missing: the others still run",
         {"a", "missing", "b"}, {{"a", file(A)}, {"b", file(B)}}, {{"a.qvz", file(aq)}, {"b.qvz", file(bq)}}, 1,
         {"morvel: missing: No such file or directory"}},
        {"an existing output is kept without -f",
         {"a"}, {{"a", file(A)}, {"a.qvz", file("old")}}, {{"a", file(A)}, {"a.qvz", file("old")}}, 1,
         {"morvel: a.qvz: File exists"}},
        {"and replaced with -f",
         {"-f", "a"}, {{"a", file(A)}, {"a.qvz", file("old")}}, {{"a.qvz", file(aq)}}, 0, {}},
        {"-k keeps the input",
         {"-k", "a"}, {{"a", file(A)}}, {{"a", file(A)}, {"a.qvz", file(aq)}}, 0, {}},
        {"-c writes standard output and keeps the input",
         {"-c", "a"}, {{"a", file(A)}}, {{"a", file(A)}, {"out", file(aq)}}, 0, {}, {}, "out"},
        {"the stored name is the base name, whatever the path",
         {"d/e/a"}, {{"d/e/a", file(A)}}, {{"d/e/a.qvz", file(aq)}}, 0, {}},
        {"-n stores no name",
         {"-n", "a"}, {{"a", file(A)}}, {{"a.qvz", file(qvz(A, ""))}}, 0, {}},
        {"a symbolic link is skipped",
         {"l"}, {{"a", file(A)}, {"l", link("a")}}, {{"a", file(A)}, {"l", link("a")}}, 2,
         {"morvel: l: Is a symbolic link, skipping"}},
        {"and followed with -f, the link removed and its target kept",
         {"-f", "l"}, {{"a", file(A)}, {"l", link("a")}}, {{"a", file(A)}, {"l.qvz", file(qvz(A, "l"))}}, 0, {}},
        {"a file with another hard link is skipped",
         {"a"}, {{"a", file(A)}, {"h", hardLink("a")}}, {{"a", file(A)}, {"h", file(A)}}, 2,
         {"morvel: a: Has 1 other hard link, skipping"}},
        {"-d on a file without the suffix",
         {"-d", "a", "b.qvz"}, {{"a", file(A)}, {"b.qvz", file(bq)}}, {{"a", file(A)}, {"b", file(B)}}, 2,
         {"morvel: a: Unknown suffix, skipping"}},
        {"-d restores every stream of a concatenation, in order",
         {"-d", "c.qvz"}, {{"c.qvz", file(aq + bq)}}, {{"c", file(A + B)}}, 0, {}},
        {"-d refuses bytes after the last stream, and leaves no output",
         {"-d", "c.qvz"}, {{"c.qvz", file(aq + bq + "junk")}}, {{"c.qvz", file(aq + bq + "junk")}}, 1,
         {"morvel: c.qvz: Unexpected data after the compressed data"}},
        {"-t tests every stream",
         {"-t", "c.qvz"}, {{"c.qvz", file(aq + bq)}}, {{"c.qvz", file(aq + bq)}}, 0, {}},
        {"-t refuses trailing bytes",
         {"-t", "c.qvz"}, {{"c.qvz", file(aq + ZEROS_JUNK)}}, {{"c.qvz", file(aq + ZEROS_JUNK)}}, 1,
         {"morvel: c.qvz: Unexpected data after the compressed data"}},
        {"--single-stream restores the first stream and ignores the rest",
         {"-d", "--single-stream", "c.qvz"}, {{"c.qvz", file(aq + bq + "junk")}}, {{"c", file(A)}}, 0, {}},
        {"joined streams from a pipe to standard output",
         {"-d"}, {}, {{"out", file(A + B)}}, 0, {}, {}, "out", "", aq + bq},
        {"trailing bytes on a pipe",
         {"-dc"}, {}, {{"out", file(A)}}, 1, {"morvel: (stdin): Unexpected data after the compressed data"}, {}, "out",
         "", aq + "junk"},
        {"a pipe compressed to a file that seeks: the same bytes, with no name",
         {}, {}, {{"out", file(qvz(A, ""))}}, 0, {}, {}, "out", "", A},
        {"a damaged stream after a good one fails the file",
         {"-d", "c.qvz"}, {{"c.qvz", file(aq + bq.substr(0, bq.size() - 3))}},
         {{"c.qvz", file(aq + bq.substr(0, bq.size() - 3))}}, 1, {"morvel: c.qvz: Compressed data is corrupt"}},
        {"-d on a file that is not compressed",
         {"-d", "x.qvz"}, {{"x.qvz", file("plain")}}, {{"x.qvz", file("plain")}}, 1,
         {"morvel: x.qvz: File format not recognized"}},
        {"a directory is skipped without -r",
         {"d"}, {{"d/x", file(A)}}, {{"d/x", file(A)}}, 2, {"morvel: d: Is a directory, skipping"}},
        {"-r walks it, skips compressed files and does not follow a link that makes a cycle",
         {"-r", "d"}, {{"d/x", file(A)}, {"d/y.qvz", file(bq)}, {"d/e/loop", link("..")}},
         {{"d/x.qvz", file(qvz(A, "x"))}, {"d/y.qvz", file(bq)}, {"d/e/loop", link("..")}}, 2,
         {"morvel: d/e/loop: Is a symbolic link, skipping"}},
        {"-r -d restores only files with the suffix",
         {"-r", "-d", "d"}, {{"d/x", file(A)}, {"d/e/b.qvz", file(bq)}}, {{"d/x", file(A)}, {"d/e/b", file(B)}}, 0, {}},
        {"-T4: the same bytes", {"-T4", "a"}, {{"a", file(A)}}, {{"a.qvz", file(aq)}}, 0, {}},
        {"-T 4: the value as the next argument", {"-T", "4", "a"}, {{"a", file(A)}}, {{"a.qvz", file(aq)}}, 0, {}},
        {"-T4 with several files: each output as on its own, the messages in the given order",
         {"-T4", "missing1", "a", "missing2", "b", "c"}, {{"a", file(A)}, {"b", file(B)}, {"c", file(A + B)}},
         {{"a.qvz", file(aq)}, {"b.qvz", file(bq)}, {"c.qvz", file(qvz(A + B, "c"))}}, 1,
         {"morvel: missing1: No such file or directory", "morvel: missing2: No such file or directory"}},
        {"-T4 -r -d: the walk's files side by side",
         {"-T4", "-r", "-d", "d"}, {{"d/a.qvz", file(aq)}, {"d/b.qvz", file(bq)}, {"d/c.qvz", file("bad")}},
         {{"d/a", file(A)}, {"d/b", file(B)}, {"d/c.qvz", file("bad")}}, 1,
         {"morvel: d/c.qvz: File format not recognized"}},
        {"grouped options", {"-dkv", "--robot", "b.qvz"}, {{"b.qvz", file(bq)}},
         {{"b.qvz", file(bq)}, {"b", file(B)}}, 0, {"<summary>"}},
        {"an invalid level is an error, not another level",
         {"-10", "a"}, {{"a", file(A)}}, {{"a", file(A)}}, 1,
         {"morvel: invalid level in '-10' (levels are -0 to -9)", "Try 'morvel --help' for more information."}},
        {"--ultra takes its form only after '=': the next word is a file",
         {"--ultra", "a"}, {{"a", file(A)}}, {{"a.qvz", file(qvz(A, "a", morvel::MORVEL_ULTRA_LEVEL))}}, 0, {}},
        {"--ultra=2 is -9", {"--ultra=2", "a"}, {{"a", file(A)}}, {{"a.qvz", file(qvz(A, "a", 9))}}, 0, {}},
        {"an invalid ultra form", {"--ultra=4", "a"}, {{"a", file(A)}}, {{"a", file(A)}}, 1,
         {"morvel: invalid ultra form (1 to 3): '4'", "Try 'morvel --help' for more information."}},
        {"--memlimit refuses a file that needs more, before anything is written",
         {"-d", "--memlimit=100", "a.qvz"}, {{"a.qvz", file(aq)}}, {{"a.qvz", file(aq)}}, 1,
         {"morvel: a.qvz: Memory usage limit reached: the file needs 143 B, the limit is 100 B"}},
        {"and restores it within the limit", {"-d", "--memlimit", "1KiB", "a.qvz"}, {{"a.qvz", file(aq)}},
         {{"a", file(A)}}, 0, {}},
        {"an invalid thread count", {"--threads=-1", "a"}, {{"a", file(A)}}, {{"a", file(A)}}, 1,
         {"morvel: invalid number of threads: '-1'", "Try 'morvel --help' for more information."}},
        {"-- ends the options", {"--", "-a"}, {{"-a", file(A)}}, {{"-a.qvz", file(qvz(A, "-a"))}}, 0, {}},
        {"a file that begins with the magic is compressed like any other",
         {"m"}, {{"m", file(MAGIC_TEXT)}}, {{"m.qvz", file(qvz(MAGIC_TEXT, "m"))}}, 0, {}},
        {"and restored", {"-d", "m.qvz"}, {{"m.qvz", file(qvz(MAGIC_TEXT, "m"))}}, {{"m", file(MAGIC_TEXT)}}, 0, {}},
        {"a full disk: the system's reason, the input kept",
         {"-c", "a"}, {{"a", file(A)}}, {{"a", file(A)}}, 1, {"morvel: (stdout): No space left on device"}, {},
         "/dev/full"},
        {"a read-only directory: the system's reason, the input kept",
         {"ro/a"}, {{"ro/a", file(A)}}, {{"ro/a", file(A)}}, 1, {"morvel: ro/a.qvz: Permission denied"}, {}, "", "ro"},
        {"MORVEL_OPTIONS is read first, the command line wins",
         {"-0", "a"}, {{"a", file(A)}}, {{"a", file(A)}, {"a.qvz", file(qvz(A, "a", 0))}}, 0, {}, {"MORVEL_OPTIONS=-9 -k"}},
        {"MORVEL_OPTIONS holds no file names",
         {"a"}, {{"a", file(A)}}, {{"a", file(A)}}, 1,
         {"morvel: MORVEL_OPTIONS: 'x': MORVEL_OPTIONS holds options only", "Try 'morvel --help' for more information."},
         {"MORVEL_OPTIONS=-k x"}},
        {"-q silences warnings", {"-q", "l", "missing"}, {{"l", link("a")}}, {{"l", link("a")}}, 1,
         {"morvel: missing: No such file or directory"}},
        {"-qq silences errors too", {"-qq", "missing"}, {}, {}, 1, {}},
    };
}

TEST(MorvelCommandLine, Table) {
    for (const Row& row : rows()) {
        SCOPED_TRACE(row.what);
        // Each row gets its own directory, so files left by one row cannot affect the next.
        ScratchDir scratch;
        makeTree(scratch.path, row.before);
        RunOptions options;
        options.program = MORVEL_EVERYDAY_PROGRAM;
        options.environment = row.environment;
        options.timeoutSeconds = 60;
        // The run's standard output is a file of the tree or a device; the messages are then
        // alone on the captured stream.
        options.stdoutPath = row.stdoutPath.empty() ? "/dev/null" : row.stdoutPath;
        options.input = row.input;
        // The superuser may write to a read-only directory, so the expected refusal appears only
        // when the program runs unprivileged. That other user still has to pass through the
        // scratch directory, hence the execute bits for group and others.
        if (!row.readOnlyDir.empty()) {
            fs::permissions(scratch.path, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
            // Creating a.qvz needs write permission on the directory, not on the input. Read and
            // execute stay, so the input can still be opened and the failure comes from the
            // output.
            fs::permissions(scratch.path / row.readOnlyDir, fs::perms::owner_read | fs::perms::owner_exec |
                                                                fs::perms::group_read | fs::perms::group_exec |
                                                                fs::perms::others_read | fs::perms::others_exec);
            options.unprivileged = true;
        }
        const morvel_test::ProgramResult r = runProgram(row.args, scratch.path, options);
        // Write permission comes back before any check, because entries of a directory without it
        // cannot be deleted when the scratch tree is cleared away.
        if (!row.readOnlyDir.empty()) fs::permissions(scratch.path / row.readOnlyDir, fs::perms::owner_all);
        // The checks are EXPECTs so that a failing row reports its status, messages and tree
        // together, and the rows after it still run.
        EXPECT_EQ(r.exitCode, row.exitCode) << r.output;
        std::vector<std::string> messages = lines(r.output);
        // A -v summary holds a time; only its fixed fields are compared.
        for (std::string& m : messages)
            if (m.compare(0, 13, "decompressed\t") == 0 && m.find("\tXXH3\t1") != std::string::npos) m = "<summary>";
        EXPECT_EQ(messages, row.messages);
        // readTree lists directories as entries of their own, so the ones a row merely implies
        // have to be added before the two maps can be equal.
        const Tree expected = withDirectories(row.after);
        const Tree actual = readTree(scratch.path);
        EXPECT_TRUE(actual == expected) << "expected:\n" << describe(expected) << "actual:\n" << describe(actual);
    }
}

// An interrupted run leaves no output (nor its temporary file) and keeps the input.
TEST(MorvelCommandLine, InterruptLeavesNoOutput) {
    ScratchDir scratch;
    // 48 MiB at level 7 has to keep the program busy until the signal arrives. With a small input
    // the run could finish first, exit with 0 and leave a complete output.
    const Bytes big = morvel_datagen::text(48 << 20, 7);
    writeFile(scratch / "big", big);
    RunOptions options;
    options.program = MORVEL_EVERYDAY_PROGRAM;
    options.signal = SIGINT;
    options.stdoutPath = "/dev/null";
    const morvel_test::ProgramResult r = runProgram({"-7", "big"}, scratch.path, options);
    // Status 1 together with the message shows that the program handled the signal and ended by
    // itself; a process killed by SIGINT would have printed nothing.
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.output, "morvel: big: Interrupted; the output was removed\n");
    const Tree tree = readTree(scratch.path);
    // One entry means just the input: neither big.qvz nor a temporary file under any name is left.
    ASSERT_EQ(tree.size(), 1u) << describe(tree);
    EXPECT_TRUE(readFile(scratch / "big") == big);
}

// tar runs the compressor as `PROG` and `PROG -d` on pipes.
TEST(MorvelCommandLine, TarCreatesAndExtracts) {
    if (std::system("tar --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "no tar";
    ScratchDir scratch;
    makeTree(scratch.path, {{"src/a", file(A)}, {"src/sub/b", file(B)}, {"src/m", file(MAGIC_TEXT)}});
    const std::string program = MORVEL_EVERYDAY_PROGRAM;
    // The inner quotes keep the program and its options one shell word, the single argument of -I.
    // tar splits it and adds -d itself when extracting, so the second form also checks that -d
    // works after -T0 -9.
    for (const std::string& compressor : {program, "'" + program + " -T0 -9'"}) {
        SCOPED_TRACE(compressor);
        const std::string in = "cd '" + scratch.path.string() + "' && ";
        // `2>` starts the error file afresh for each compressor and the extraction below appends
        // with `2>>`, so the check for an empty file covers both commands.
        ASSERT_EQ(std::system((in + "tar -I " + compressor + " -cf src.tar.qvz src 2> err").c_str()), 0);
        ASSERT_EQ(std::system((in + "mkdir -p x && tar -I " + compressor + " -xf src.tar.qvz -C x 2>> err").c_str()), 0);
        EXPECT_TRUE(readTree(scratch / "x/src") == readTree(scratch / "src"));
        EXPECT_TRUE(readFile(scratch / "err").empty());
        // Without this the second compressor could pass on files extracted by the first.
        fs::remove_all(scratch / "x");
    }
}

// Listing: a row per file with its streams, a totals row, and the robot's fields.
TEST(MorvelCommandLine, ListsStreamsAndTotals) {
    ScratchDir scratch;
    // The second stream has no checksum, so c.qvz mixes both kinds and its row must say "some",
    // while a.qvz, with its one checked stream, says "XXH3".
    const std::string aq = qvz(A, "a"), bq = qvz(B, "b", 3, false);
    makeTree(scratch.path, {{"c.qvz", file(aq + bq)}, {"a.qvz", file(aq)}});
    RunOptions options;
    options.program = MORVEL_EVERYDAY_PROGRAM;
    auto run = [&](const std::vector<std::string>& args) { return runProgram(args, scratch.path, options); };
    const auto robot = run({"-l", "--robot", "c.qvz", "a.qvz"});
    EXPECT_EQ(robot.exitCode, 0);
    // Packed size as a percentage of the plain size, so smaller is better: 9 bytes for 18 gives
    // "50.00%". Inputs as short as these may well go above 100.
    auto ratio = [](size_t packed, size_t plain) {
        char text[24];
        std::snprintf(text, sizeof text, "%.2f%%", double(packed) / double(plain) * 100);
        return std::string(text);
    };
    auto n = [](size_t v) { return std::to_string(v); };
    // c.qvz holds 18 + 6 = 24 plain bytes. The totals row adds the 18 of a.qvz for 42 bytes, in 2
    // + 1 = 3 streams and 2 files.
    const size_t cPacked = aq.size() + bq.size(), cPlain = A.size() + B.size();
    EXPECT_EQ(lines(robot.output),
              (std::vector<std::string>{
                  "file\t2\t" + n(cPacked) + "\t" + n(cPlain) + "\t" + ratio(cPacked, cPlain) + "\t" + n(A.size()) +
                      "\tsome\tc.qvz",
                  "file\t1\t" + n(aq.size()) + "\t" + n(A.size()) + "\t" + ratio(aq.size(), A.size()) + "\t" +
                      n(A.size()) + "\tXXH3\ta.qvz",
                  "totals\t3\t" + n(cPacked + aq.size()) + "\t" + n(cPlain + A.size()) + "\t" +
                      ratio(cPacked + aq.size(), cPlain + A.size()) + "\t2"}))
        << robot.output;
    const auto verbose = run({"-lv", "--robot", "c.qvz"});
    // An ASSERT, because the next check indexes the third line and must not run when there are
    // fewer.
    ASSERT_EQ(lines(verbose.output).size(), 3u) << verbose.output;
    // "member\t2\t" is 9 characters, so the cut ends right after the digits of the third field.
    // That field equals the length of the first stream, which is the offset at which the second
    // one starts in c.qvz.
    EXPECT_EQ(lines(verbose.output)[2].substr(0, 9 + std::to_string(aq.size()).size()),
              "member\t2\t" + std::to_string(aq.size()));
    const auto garbage = [&] {
        const std::string joined = aq + "junk";
        writeFile(scratch / "g.qvz", Bytes(joined.begin(), joined.end()));
        return run({"-l", "g.qvz"});
    }();
    EXPECT_EQ(garbage.exitCode, 1);
    // The message is searched for instead of compared with the entire output, so whatever else the
    // listing prints is left open.
    EXPECT_NE(garbage.output.find("morvel: g.qvz: Unexpected data after the compressed data\n"), std::string::npos);
}

// The ultra mode takes as many threads as the free memory holds, and says so under -v when
// that is fewer than it would have taken; the file is the same either way. In process, so
// that the free memory can be set.
TEST(MorvelFiles, UltraThreadsHeldByMemorySaySoUnderVerbose) {
    ScratchDir dir;
    // 98304 bytes, three times the 32768 that the layout below gives as its first value, so there
    // is a segment for each of the three threads asked for.
    const Bytes data = morvel_datagen::mixed(6 * 16384, 5);
    std::string said;
    morvel::FileEnvironment env;
    // The callback has no captures, as a plain function pointer requires; the string travels
    // through `user` instead. The length is passed along, so the text need not end in a zero byte.
    env.messages.write = [](void* user, const char* text, size_t n) { static_cast<std::string*>(user)->append(text, n); };
    env.messages.user = &said;
    morvel::FileOptions o;
    o.settings.ultra = true;
    o.settings.ultraLayout = {4 * 8192, 2 * 8192};  // three segments
    o.settings.threads = 3;
    o.keep = true;
    // The second round finds a.qvz from the first and would otherwise stop with "File exists".
    o.force = true;
    o.verbosity = 1;
    std::map<uint64_t, Bytes> outputs;
    // 1 byte is too little for a second thread and forces the fallback. 0 must bring no message,
    // so it does not act as a limit of nothing.
    for (const uint64_t available : {uint64_t(0), uint64_t(1)}) {
        said.clear();
        writeFile(dir / "a", data);
        o.settings.memoryAvailable = available;
        ASSERT_EQ(morvel::runFiles({(dir / "a").string()}, o, env), morvel::STATUS_OK) << said;
        outputs[available] = readFile(dir / "a.qvz");
        const std::string line = "morvel: " + (dir / "a").string() + ": 1 thread instead of 3: the free memory holds no more\n";
        // Checks both directions: the line must be there with 1 byte available and must be absent
        // with 0.
        EXPECT_EQ(said.find(line) != std::string::npos, available == 1) << said;
    }
    EXPECT_EQ(outputs[0], outputs[1]);
    // memoryAvailable is still 1 from the last round, so the thread count is held down again; what
    // changes is that without -v nothing is said about it.
    o.verbosity = 0;
    said.clear();
    ASSERT_EQ(morvel::runFiles({(dir / "a").string()}, o, env), morvel::STATUS_OK);
    EXPECT_EQ(said, "");
}

}  // namespace
