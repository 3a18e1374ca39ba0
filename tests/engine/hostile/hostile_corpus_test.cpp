// The hostile corpus: archives made at test time (tests/engine/hostile/make_hostile.py) with
// traversal names (ZIP, tar, 7z, RAR and ISO), links that leave the folder, bombs, lying sizes,
// many entries, long names and deep paths. Each must open and extract to a clear error or a safe
// result: nothing written outside the destination (nor in the working folder), and the process's
// peak memory bounded.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>

#include "engine/archive/archive_ops.h"
#include "engine/archive/extract.h"
#include "engine/core/settings.h"
#include "support/test_support.h"

namespace qv {
namespace {

using test::ScratchDir;
namespace fs = std::filesystem;

constexpr long PEAK_MEMORY_KB = 1536L * 1024;

struct Case {
    std::string file;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.file; }

std::string case_name(const testing::TestParamInfo<Case>& info) {
    std::string name = info.param.file;
    for (char& c : name) {
        if (c == '.') c = '_';
    }
    return name;
}

// Every path below `root` with its contents (folders and links marked).
std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> seen;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        seen[it->path().lexically_relative(root).string()] =
            it->is_symlink() ? "<link>" : it->is_directory() ? "<dir>" : test::read_file(it->path());
    }
    return seen;
}

long peak_memory_kb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

class HostileCorpus : public testing::TestWithParam<Case> {};

TEST_P(HostileCorpus, EndsInAClearErrorOrASafeResult) {
    const Case& c = GetParam();
    if (c.file.ends_with(".7z") && !test::have_program("7zz")) GTEST_SKIP() << "7zz is missing";
    // RAR and ISO images are read through bsdtar.
    if ((c.file.ends_with(".rar") || c.file.ends_with(".iso")) && !test::have_program("bsdtar")) {
        GTEST_SKIP() << "bsdtar is missing";
    }
    if (c.file.ends_with(".iso") && !test::have_program("xorriso")) GTEST_SKIP() << "xorriso is missing";
    ScratchDir scratch;
    const fs::path corpus = scratch / "corpus", outside = scratch / "outside", dest = scratch / "dest";
    const fs::path cwd = scratch / "cwd";
    fs::create_directories(outside);
    fs::create_directories(dest);
    fs::create_directories(cwd);
    test::write_file(outside / "canary.txt", std::string_view("untouched"));
    const auto made = test::run_command({"python3", std::string(QV_SOURCE_DIR) + "/tests/engine/hostile/make_hostile.py",
                                         corpus.string(), outside.string(), c.file});
    ASSERT_EQ(made.status, 0) << made.output;
    const fs::path archive_file = corpus / c.file;
    ASSERT_TRUE(fs::exists(archive_file));
    const auto before = snapshot(scratch.path());

    // The program's own limits, as the settings give them by default.
    const Settings defaults;
    ExtractOptions options;
    options.limits.max_entry = defaults.max_entry_gb << 30;
    options.limits.max_total = defaults.max_total_gb << 30;
    options.limits.max_ratio = defaults.max_ratio;
    options.dest = dest;

    // Relative names that slip through would land in the working folder.
    const fs::path old_cwd = fs::current_path();
    fs::current_path(cwd);
    CancelFlag cancel{false};
    NullProgress progress;
    auto opened = open_archive(archive_file, std::nullopt, cancel);
    if (!opened) {
        EXPECT_FALSE(opened.error().display().empty());
    } else {
        const Status status = extract_all(*opened, dest, options, OverwritePolicy::Overwrite, progress, cancel);
        if (!status) {
            EXPECT_FALSE(status.error().display().empty());
        }
        // A name that climbs out, or names a drive or a share, is refused, never skipped quietly;
        // an absolute name is kept inside the destination instead.
        if (c.file.starts_with("traversal_") && !c.file.starts_with("traversal_absolute")) {
            ASSERT_FALSE(status) << "the unsafe name passed";
            EXPECT_EQ(status.error().kind, ErrorKind::Security) << status.error().display();
        }
        // Whatever was written is inside the destination: no link below it points out. (Found
        // with find(1): a tree deeper than the system's path limit defeats std::filesystem.)
        const auto links = test::run_command({"find", dest.string(), "-type", "l"});
        std::istringstream lines(links.output);
        for (std::string line; std::getline(lines, line);) {
            const fs::path item(line);
            const fs::path target = fs::weakly_canonical(item.parent_path() / fs::read_symlink(item));
            EXPECT_TRUE(target.string().starts_with(fs::weakly_canonical(dest).string()))
                << item << " points to " << target;
        }
    }
    fs::current_path(old_cwd);
    // rm(1) also removes a tree deeper than the path limit, which the scratch folder could not.
    const auto removed = test::run_command({"rm", "-rf", dest.string()});
    ASSERT_EQ(removed.status, 0) << removed.output;

    fs::create_directories(dest);
    EXPECT_EQ(snapshot(scratch.path()), before) << "something was written outside the destination";
    EXPECT_FALSE(fs::exists("/abs/evil.txt"));
    EXPECT_LT(peak_memory_kb(), PEAK_MEMORY_KB);
}

std::vector<Case> hostile_cases() {
    std::vector<Case> cases;
    for (const char* key : {"dotdot", "dotdot_deep", "absolute", "backslash", "drive", "drive_slash", "unc"}) {
        for (const char* ext : {".zip", ".tar", ".7z", ".rar", ".v4.rar", ".iso"}) {
            cases.push_back({std::string("traversal_") + key + ext});
        }
    }
    for (const char* file : {"link_through_relative.zip", "link_through_relative.tar", "link_through_absolute.zip",
                             "link_through_absolute.tar"}) {
        cases.push_back({file});
    }
    for (const char* file : {"ratio_single.zip", "overlap_bomb.zip", "nested_bomb.zip", "size_small.zip",
                             "size_large.zip", "size_small.tar", "size_large.tar", "many_entries.zip",
                             "long_name.zip", "long_name.tar", "deep_path.zip", "deep_path.tar"}) {
        cases.push_back({file});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Archives, HostileCorpus, testing::ValuesIn(hostile_cases()), case_name);

// An entry that holds less data than its declared size fails testing as it fails extraction, as
// `unzip -t` and `7zz t` report it.
TEST(HostileSizes, TestFailsWhatExtractionRefuses) {
    for (const char* file : {"short_stored.zip", "short_zip64.zip"}) {
        SCOPED_TRACE(file);
        ScratchDir scratch;
        const auto made = test::run_command({"python3", std::string(QV_SOURCE_DIR) + "/tests/engine/hostile/make_hostile.py",
                                             (scratch / "corpus").string(), (scratch / "outside").string(), file});
        ASSERT_EQ(made.status, 0) << made.output;
        const fs::path archive_file = scratch / "corpus" / file;
        if (test::have_program("unzip")) EXPECT_NE(test::run_command({"unzip", "-tq", archive_file.string()}).status, 0);
        if (test::have_program("7zz")) EXPECT_NE(test::run_command({"7zz", "t", archive_file.string()}).status, 0);
        CancelFlag cancel{false};
        NullProgress progress;
        auto opened = open_archive(archive_file, std::nullopt, cancel);
        ASSERT_TRUE(opened) << opened.error().display();
        EXPECT_EQ(test_archive(*opened, progress, cancel).value(), std::vector<std::string>{"data"});
        const Status extracted = extract_all(*opened, scratch / "dest", {}, OverwritePolicy::Overwrite, progress, cancel);
        ASSERT_FALSE(extracted);
        EXPECT_EQ(extracted.error().display(), "归档已损坏: 条目 data 数据不足");
        EXPECT_TRUE(test::tree_contents(scratch / "dest").empty());
    }
}

}  // namespace
}  // namespace qv
