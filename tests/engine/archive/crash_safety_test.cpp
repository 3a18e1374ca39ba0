// Crash safety: creation, an edit and a split run in a child process that kills itself with
// SIGKILL at points spread over the whole operation. Whatever the point, the user's original is
// byte-identical (or, killed after the final move, the finished result stands), and nothing
// partial stands at a target name. Temporary files under their own names may remain: no process
// can remove them after SIGKILL.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/archive/archive_ops.h"
#include "engine/archive/create.h"
#include "support/test_support.h"

namespace qv {
namespace {

using test::ScratchDir;
namespace fs = std::filesystem;

fs::path child_path() { return test::qvtool_path().parent_path() / "crash_child"; }

// Entry names of the archive at `path`, sorted; empty when it does not open.
std::vector<std::string> entry_names(const fs::path& path) {
    CancelFlag cancel{false};
    auto archive = open_archive(path, std::nullopt, cancel);
    if (!archive) return {};
    std::vector<std::string> names;
    for (const auto& entry : list_entries(*archive)) names.push_back(entry.name);
    std::sort(names.begin(), names.end());
    return names;
}

// Every file below `folder` with its bytes.
std::map<std::string, std::string> files_in(const fs::path& folder) {
    std::map<std::string, std::string> files;
    for (const auto& [name, bytes] : test::tree_contents(folder)) {
        if (bytes != "<dir>") files[name] = bytes;
    }
    return files;
}

void make_inputs(const fs::path& folder) {
    fs::create_directories(folder / "sub");
    test::write_file(folder / "a.txt", std::string_view("small text\n"));
    test::write_file(folder / "sub" / "noise.bin", test::random_text(700'000, 7));
    std::string repetitive;
    for (int i = 0; i < 40'000; ++i) repetitive += "line " + std::to_string(i % 97) + "\n";
    test::write_file(folder / "sub" / "rep.txt", repetitive);
}

struct Case {
    std::string name;
    std::string operation;  // create, edit or split
    std::string format;     // create and edit: the archive's kind
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class CrashSafety : public testing::TestWithParam<Case> {};

TEST_P(CrashSafety, KilledAnywhereLeavesOriginalAndNoPartialTarget) {
    const Case& c = GetParam();
    ScratchDir scratch;
    make_inputs(scratch / "in");
    const fs::path work = scratch / "work";
    const fs::path added = scratch / "added.bin";
    test::write_file(added, test::random_text(200'000, 11));

    // The original the operation starts from, made fresh before every run.
    const fs::path original = scratch / ("original." + c.format);
    if (c.operation == "edit" || c.operation == "split") {
        CreateOptions options;
        options.format = c.format == "7z" ? ArchiveFormat::SevenZ : ArchiveFormat::Zip;
        NullProgress progress;
        CancelFlag cancel{false};
        ASSERT_TRUE(create_archive(original, {InputSpec{scratch / "in", std::nullopt}}, options, progress, cancel));
    }
    const std::string original_bytes = c.operation == "create" ? std::string() : test::read_file(original);
    const fs::path target = work / ("target." + c.format);

    auto run = [&](long kill_at) {
        fs::remove_all(work);
        fs::create_directories(work);
        // A killed child cannot remove its temporary files: keep them inside the scratch folder.
        fs::create_directories(scratch / "tmp");
        std::vector<std::string> argv{"env", "TMPDIR=" + (scratch / "tmp").string(), child_path().string(),
                                      std::to_string(kill_at), c.operation};
        if (c.operation == "create") {
            argv.insert(argv.end(), {target.string(), (scratch / "in").string(), c.format});
        } else if (c.operation == "edit") {
            fs::copy_file(original, target);
            argv.insert(argv.end(), {target.string(), added.string()});
        } else {
            fs::copy_file(original, target);
            argv.insert(argv.end(), {target.string(), (work / "piece").string(), "150000"});
        }
        return test::run_command(argv);
    };

    // A run to the end counts the points and gives the finished result.
    const auto full = run(1L << 40);
    ASSERT_EQ(full.status, 0) << full.output;
    const long points = std::stol(full.output.substr(full.output.find("points ") + 7));
    ASSERT_GT(points, 2) << full.output;
    const auto finished_files = files_in(work);
    const auto finished_names = c.operation == "split" ? std::vector<std::string>() : entry_names(target);
    if (c.operation != "split") {
        ASSERT_FALSE(finished_names.empty());
    }

    std::set<long> kill_points{1, 2, points - 1, points};
    for (int i = 1; i < 8; ++i) kill_points.insert(1 + points * i / 8);
    for (const long kill_at : kill_points) {
        SCOPED_TRACE("killed at point " + std::to_string(kill_at) + " of " + std::to_string(points));
        const auto killed = run(kill_at);
        ASSERT_EQ(killed.status, -1) << killed.output;
        const auto files = files_in(work);
        if (c.operation == "create") {
            // Either nothing stands at the target, or the finished archive does.
            if (fs::exists(target)) {
                EXPECT_EQ(entry_names(target), finished_names);
            }
        } else if (c.operation == "edit") {
            const std::string now = test::read_file(target);
            if (now != original_bytes) {
                EXPECT_EQ(entry_names(target), finished_names);
            }
        } else {
            EXPECT_EQ(test::read_file(target), original_bytes);
            // Each piece that stands at its name is complete: the same bytes as in the finished split.
            for (const auto& [name, bytes] : files) {
                if (name == target.filename().string() || !finished_files.contains(name)) continue;
                EXPECT_EQ(bytes, finished_files.at(name)) << name;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Operations, CrashSafety,
                         testing::Values(Case{"CreateZip", "create", "zip"}, Case{"Create7z", "create", "7z"},
                                         Case{"EditZip", "edit", "zip"}, Case{"Edit7z", "edit", "7z"},
                                         Case{"SplitZip", "split", "zip"}),
                         [](const auto& info) { return info.param.name; });

// An extraction killed while it writes an entry larger than one write: nothing stands under the
// entry's name, only a hidden file beside it that no run takes for the entry. The child kills
// itself halfway through its progress points, so the kill lands inside the entry however slowly
// the machine runs it.
TEST(ExtractKilled, InsideALargeEntryLeavesNothingUnderItsName) {
    ScratchDir dir;
    // 64 MiB of zeros deflate to a few dozen KiB: quick to make, 64 writes to extract.
    const auto made = test::run_command({"python3", "-c",
                                         "import zipfile\n"
                                         "with zipfile.ZipFile('big.zip', 'w', zipfile.ZIP_DEFLATED) as z:\n"
                                         "    with z.open('big.bin', 'w', force_zip64=True) as f:\n"
                                         "        for _ in range(64): f.write(bytes(1 << 20))\n"},
                                        dir.path());
    ASSERT_EQ(made.status, 0) << made.output;
    const fs::path out = dir / "out";
    auto run = [&](long kill_at) {
        fs::remove_all(out);
        fs::create_directories(out);
        return test::run_command({"env", "TMPDIR=" + dir.path().string(), child_path().string(),
                                  std::to_string(kill_at), "extract", (dir / "big.zip").string(), out.string()});
    };
    const auto full = run(1L << 40);
    ASSERT_EQ(full.status, 0) << full.output;
    const long points = std::stol(full.output.substr(full.output.find("points ") + 7));

    const auto killed = run(points / 2);
    // Killed once some file below `out` holds 16 MiB of the entry's 64.
    bool midway = false;
    std::error_code ec;
    for (const auto& item : fs::directory_iterator(out, ec))
        if (item.is_regular_file(ec) && item.file_size(ec) >= (16u << 20)) midway = true;
    ASSERT_TRUE(midway) << "no part of the entry was written before the kill, of " << points << " points";
    ASSERT_EQ(killed.status, -1) << killed.output;
    EXPECT_FALSE(fs::exists(fs::symlink_status(out / "big.bin")));
    for (const auto& item : fs::directory_iterator(out))
        EXPECT_EQ(item.path().filename().string().front(), '.') << item.path();
}

}  // namespace
}  // namespace qv
