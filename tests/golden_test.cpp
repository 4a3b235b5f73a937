// The expected compressed files: the real program must write them byte for byte, decode them
// back to their inputs, and give them the expected block lists. The work is done by
// scripts/golden-check.sh; these tests run it when the shared golden files (and, for the
// full set, the corpus) are present.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "test_util.h"

namespace {

using morvel_test::ScratchDir;

std::string quoted(const std::string& s) { return "'" + s + "'"; }

// Runs the script and reports its failing lines; returns its exit code.
int runGoldenCheck(const std::string& corpusArg, std::string& report) {
    ScratchDir work;
    const std::string log = (work / "golden.log").string();
    const std::string command = "bash " + quoted(std::string(MORVEL_SOURCE_DIR) + "/scripts/golden-check.sh") + " " +
                                quoted(MORVEL_PROGRAM) + " " + quoted(corpusArg) + " " +
                                quoted((work / "work").string()) + " " + quoted(MORVEL_BLOCK_LIST) + " > " +
                                quoted(log) + " 2>&1";
    const int status = std::system(command.c_str());
    std::ifstream in(log);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("OK ", 0) != 0) report += line + "\n";
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Golden, EveryCaseMatches) {
    if (morvel_test::sharedDir().empty()) GTEST_SKIP() << morvel_test::sharedMissing();
    const auto corpus = morvel_test::corpusDir();
    if (corpus.empty()) GTEST_SKIP() << morvel_test::corpusMissing();
    // Every row of the table is checked, none skipped.
    std::ifstream table(morvel_test::sharedDir() / "golden" / "expected.tsv");
    size_t rows = 0;
    for (std::string line; std::getline(table, line);) rows += !line.empty() && line.rfind("input\t", 0) != 0;
    std::string report;
    EXPECT_EQ(runGoldenCheck(corpus.string(), report), 0) << report;
    const std::string all = std::to_string(rows);
    // A build without the Python module adds a note after the count that the library was
    // not compared (the sanitizer builds have none); the count itself must be whole.
    EXPECT_NE(report.find(all + " cases checked: " + all + " passed, 0 failed"), std::string::npos) << report;
    EXPECT_EQ(report.find(" skipped"), std::string::npos) << report;
}

TEST(Golden, SyntheticCasesMatchWithoutCorpus) {
    // The fixed-seed inputs (empty, one byte, random, zeros, runs, a noisy wave) do not depend
    // on the corpus, so these cases can be checked anywhere the golden files are.
    if (morvel_test::sharedDir().empty()) GTEST_SKIP() << morvel_test::sharedMissing();
    if (std::system("command -v python3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 not found: the synthetic golden inputs are written by a Python script";
    std::string report;
    EXPECT_EQ(runGoldenCheck("-", report), 0) << report;
    EXPECT_NE(report.find(" passed, 0 failed, "), std::string::npos) << report;
    // The summary says how many cases were left out because their inputs are corpus files.
    std::printf("%s", report.c_str());
}

}  // namespace
