// Archives for the edit tests, made at test time by peers (zip, 7zz, tar) and by the engine, and
// the checks an edited archive must pass: the engine's own listing and extraction, and the peers'
// tests and extractions.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/types.h"

namespace qv::edit::test_fixture {

namespace fs = std::filesystem;
using Tree = std::map<std::string, std::string>;  // relative path -> content, "<dir>" for folders

// docs/a.txt, docs/sub/b.txt, top.txt, empty/ and their folders.
Tree sample_tree();
void write_tree(const fs::path& root, const Tree& tree);
// Moves `from` and everything below it to `to`, as a rename in the archive does.
void move_subtree(Tree& tree, const std::string& from, const std::string& to);

struct ArchiveKind {
    std::string name;
    ArchiveFormat format;
    std::optional<std::string> password;
    std::optional<std::string> comment;  // what the made archive carries (ZIP only)
    // Makes `out` from the folder `src` holding the sample tree.
    std::function<void(const fs::path& src, const fs::path& out)> make;
    bool hidden_names = false;  // a 7z whose names only the password shows
};
std::vector<ArchiveKind> archive_kinds();
// gtest prints a parameter by its name (the test list must not change from run to run).
void PrintTo(const ArchiveKind& kind, std::ostream* out);
// The archive's file name for a kind.
std::string archive_file_name(const ArchiveKind& kind);

// Makes the kind's archive of the sample tree under `dir`; an empty path when the engine cannot
// open that format on this build (the caller skips).
fs::path make_archive(const ArchiveKind& kind, const fs::path& dir);

// Trimmed entry name -> index, of a fresh listing.
std::map<std::string, std::uint64_t> index_by_name(const fs::path& archive, const std::optional<std::string>& password);
std::uint64_t index_of(const fs::path& archive, const std::optional<std::string>& password, const std::string& name);

// Everything an edited archive must pass; records gtest failures.
void verify_archive(const fs::path& archive, const ArchiveKind& kind, const Tree& expected,
                    const std::optional<std::string>& expected_comment);

// Names of leftovers of a rewrite: staging and new-folder folders in the private temporary root,
// temporary outputs and create staging folders beside `archive`.
std::set<std::string> leftovers(const fs::path& archive);

// Points TMPDIR at a scratch folder for the life of the object, so that a test process started
// alone has a private temporary root of its own.
class IsolatedTemp {
public:
    explicit IsolatedTemp(const fs::path& dir);
    ~IsolatedTemp();

private:
    std::optional<std::string> saved_;
};

}  // namespace qv::edit::test_fixture
