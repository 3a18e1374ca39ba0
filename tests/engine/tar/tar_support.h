// Shared by the tar tests: a source tree with the shapes that matter to tar (empty, odd-sized,
// multi-block and long-named files, non-ASCII names), progress recording and peer helpers.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/types.h"
#include "support/test_support.h"

namespace qv::tar::test {

namespace fs = std::filesystem;
using namespace qv::test;

// A 150-byte path with slashes: ustar must split it between prefix and name.
inline std::string split_path() { return std::string(40, 'p') + "/" + std::string(55, 'q') + "/" + std::string(53, 'r'); }
// A 300-byte path: only GNU long names and PAX can hold it.
inline std::string very_long_path() { return std::string(100, 'a') + "/" + std::string(100, 'b') + "/" + std::string(98, 'c'); }

inline void make_tree(const fs::path& root, bool with_very_long_path) {
    fs::create_directories(root / "sub/deeper");
    fs::create_directories(root / "empty-dir");
    write_file(root / "empty.txt", "");
    write_file(root / "odd.bin", random_text(513, 1));
    // Over 2 MiB: extraction copies it in three blocks.
    std::string big;
    for (int i = 0; big.size() < (5u << 19); ++i) big += "line " + std::to_string(i) + " " + random_text(40, i) + "\n";
    big.resize(5u << 19);
    write_file(root / "big.txt", big);
    write_file(root / "sub/deeper/notes.txt", "notes\n");
    write_file(root / "中文目录/名字.txt", "你好");
    fs::create_directories((root / split_path()).parent_path());
    write_file(root / split_path(), "split name");
    if (with_very_long_path) {
        fs::create_directories((root / very_long_path()).parent_path());
        write_file(root / very_long_path(), "very long");
    }
}

// Compares two trees, naming only the paths that differ.
inline void expect_same_tree(const std::map<std::string, std::string>& got,
                             const std::map<std::string, std::string>& want, const std::string& who = "") {
    std::vector<std::string> differ;
    for (const auto& [path, contents] : want) {
        auto it = got.find(path);
        if (it == got.end()) differ.push_back("missing " + path);
        else if (it->second != contents) differ.push_back("changed " + path);
    }
    for (const auto& [path, contents] : got)
        if (!want.contains(path)) differ.push_back("extra " + path);
    EXPECT_TRUE(differ.empty()) << who << ": " << ::testing::PrintToString(differ);
}

inline void run_ok(const std::vector<std::string>& argv, const fs::path& cwd = {}) {
    auto r = run_command(argv, cwd);
    ASSERT_EQ(r.status, 0) << argv[0] << ": " << r.output;
}

}  // namespace qv::tar::test
