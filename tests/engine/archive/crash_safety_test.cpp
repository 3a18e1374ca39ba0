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
#include "engine/core/work_files.h"
#include "platform/file.h"
#include "platform/temp_root.h"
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

// ---- what killed runs leave beside the user's files -----------------------------------------

constexpr std::uint64_t BIG_ENTRY = 300ull << 20;

// A ZIP of one 300 MiB entry of zeros, big.bin: a few hundred KiB to make, long enough to write.
fs::path big_zip(const fs::path& dir) {
    const auto made = test::run_command({"python3", "-c",
                                         "import zipfile\n"
                                         "with zipfile.ZipFile('big.zip', 'w', zipfile.ZIP_DEFLATED) as z:\n"
                                         "    with z.open('big.bin', 'w', force_zip64=True) as f:\n"
                                         "        for _ in range(300): f.write(bytes(1 << 20))\n"},
                                        dir);
    EXPECT_EQ(made.status, 0) << made.output;
    return dir / "big.zip";
}

std::set<std::string> hidden_names(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& item : fs::directory_iterator(folder))
        if (item.path().filename().string().front() == '.') names.insert(item.path().filename().string());
    return names;
}

// What killed runs left in `folder` made to look written two minutes ago: a run leaves the work
// of another alone within its grace (the other may be a moment from holding it).
void age_hidden(const fs::path& folder) {
    const auto past = fs::file_time_type::clock::now() - std::chrono::minutes(2);
    for (const auto& name : hidden_names(folder)) fs::last_write_time(folder / name, past);
}

// `qvtool extract ARCHIVE OUT [--policy POLICY]` started; the caller ends it.
pid_t start_extract(const fs::path& archive, const fs::path& out, const std::string& policy) {
    const std::string tool = test::qvtool_path().string();
    std::vector<std::string> args{tool, "extract", archive.string(), out.string(), "--policy", policy};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    EXPECT_EQ(::posix_spawn(&pid, tool.c_str(), nullptr, nullptr, argv.data(), environ), 0);
    return pid;
}

// Waits until a hidden file that `before` did not hold stands in `out`: the run is writing its
// entry beside the entry's name.
bool wait_for_new_hidden(pid_t pid, const fs::path& out, const std::set<std::string>& before) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < give_up) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) return false;
        for (const auto& name : hidden_names(out))
            if (!before.contains(name)) return true;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
}

int wait_exit(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Killed creates and edits leave their work beside the target (a create's staging folder, an
// edit's new archive); the next run of the same name takes it away.
class KilledThenWhole : public testing::TestWithParam<Case> {};

TEST_P(KilledThenWhole, TheNextRunOfTheNameRemovesWhatKilledRunsLeftBeside) {
    const Case& c = GetParam();
    ScratchDir scratch;
    make_inputs(scratch / "in");
    const fs::path added = scratch / "added.bin";
    test::write_file(added, test::random_text(200'000, 11));
    fs::create_directories(scratch / "tmp");
    const auto run = [&](long kill_at, const fs::path& target) {
        std::vector<std::string> argv{"env", "TMPDIR=" + (scratch / "tmp").string(), child_path().string(),
                                      std::to_string(kill_at), c.operation, target.string()};
        if (c.operation == "create") argv.insert(argv.end(), {(scratch / "in").string(), c.format});
        else argv.push_back(added.string());
        return test::run_command(argv);
    };
    const auto fresh_target = [&](const fs::path& folder) {
        fs::create_directories(folder);
        const fs::path target = folder / ("target." + c.format);
        if (c.operation == "edit") {
            CreateOptions options;
            options.format = c.format == "7z" ? ArchiveFormat::SevenZ : ArchiveFormat::Zip;
            NullProgress progress;
            CancelFlag cancel{false};
            EXPECT_TRUE(create_archive(target, {InputSpec{scratch / "in", std::nullopt}}, options, progress, cancel));
        }
        return target;
    };

    const auto counted = run(1L << 40, fresh_target(scratch / "count"));
    ASSERT_EQ(counted.status, 0) << counted.output;
    const long points = std::stol(counted.output.substr(counted.output.find("points ") + 7));

    const fs::path work = scratch / "work";
    const fs::path target = fresh_target(work);
    for (int k = 1; k <= 4; ++k) ASSERT_EQ(run(points * k / 5, target).status, -1);
    EXPECT_FALSE(hidden_names(work).empty()) << "the killed runs left nothing beside the target";
    age_hidden(work);
    const auto whole = run(1L << 40, target);
    ASSERT_EQ(whole.status, 0) << whole.output;
    EXPECT_EQ(hidden_names(work), std::set<std::string>());
    EXPECT_FALSE(entry_names(target).empty());
}

INSTANTIATE_TEST_SUITE_P(Operations, KilledThenWhole,
                         testing::Values(Case{"CreateZip", "create", "zip"}, Case{"Create7z", "create", "7z"},
                                         Case{"EditZip", "edit", "zip"}, Case{"Edit7z", "edit", "7z"}),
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

// Each killed run leaves a hidden partial file beside the entry's name (where the name was free,
// and beside a file it was to replace); the next run that writes the name takes them away.
TEST(ExtractKilled, AWholeRunAfterThreeKilledOnesLeavesNoHiddenFile) {
    ScratchDir dir;
    const fs::path archive = big_zip(dir.path());
    for (const std::string existing : {"", "older"}) {
        SCOPED_TRACE(existing.empty() ? "a free name" : "a file to replace");
        const fs::path out = dir / ("out" + std::to_string(existing.size()));
        fs::create_directories(out);
        if (!existing.empty()) test::write_file(out / "big.bin", existing);
        for (int kill = 1; kill <= 3; ++kill) {
            const auto before = hidden_names(out);
            const pid_t pid = start_extract(archive, out, "overwrite");
            ASSERT_TRUE(wait_for_new_hidden(pid, out, before)) << "run " << kill << " wrote no hidden file in time";
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        ASSERT_FALSE(hidden_names(out).empty()) << "the killed runs left nothing beside the entry's name";
        age_hidden(out);
        EXPECT_EQ(wait_exit(start_extract(archive, out, "overwrite")), 0);
        EXPECT_EQ(hidden_names(out), std::set<std::string>());
        EXPECT_EQ(fs::file_size(out / "big.bin"), BIG_ENTRY);
    }
}

// What stands under an entry's name in `dest` that is neither the user's file as it was (`users`)
// nor the whole data of the entry (`entries`, by name; a "(n)" sibling holds its entry's data):
// one line each, nothing when all is well.
std::string cut_files(const fs::path& dest, const std::map<std::string, std::string>& entries,
                      const std::map<std::string, std::string>& users) {
    std::string found;
    if (!fs::exists(dest)) return found;
    for (const auto& [name, bytes] : files_in(dest)) {
        if (fs::path(name).filename().string().front() == '.') continue;
        if (const auto user = users.find(name); user != users.end() && user->second == bytes) continue;
        std::string entry = name;
        if (const auto open = entry.rfind(" ("); open != std::string::npos) {
            const auto close = entry.find(')', open);
            if (close != std::string::npos) entry.erase(open, close + 1 - open);
        }
        if (const auto whole = entries.find(entry); whole != entries.end() && whole->second == bytes) continue;
        found += name + " holds " + std::to_string(bytes.size()) + " bytes\n";
    }
    return found;
}

// An extraction of small entries killed at each of its points (once an entry's file is made,
// after its writes, as it takes its name) leaves no cut file under any entry's name, neither at
// once nor after the next start: under each policy, with the destination given as a bare name,
// with "./" and absolute, for each back end's writer (bsdtar's member by member). The name the
// user's file holds is kept or, under Overwrite, replaced whole; the other name is free.
TEST(ExtractKilled, SmallEntriesLeaveNoCutFileAtAnyPointUnderEveryPolicyAndDestinationForm) {
    ScratchDir scratch;
    std::map<std::string, std::string> entries;
    for (int i = 0; i < 2; ++i) {
        const std::string name = "d/f" + std::to_string(i) + ".bin";
        entries[name] = test::random_text(20'000, 80 + i);
        test::write_file(scratch / "src" / name, entries[name]);
    }
    const std::map<std::string, std::string> users{{"d/f1.bin", "the user's f1"}};

    struct Kind {
        std::string name;
        std::string peer;
        std::vector<std::string> make;  // run in src, making ../archive
        bool each = false;              // member by member, as a selection
        // bsdtar runs once for each member: under Rename alone, which writes a free name and a
        // "(n)" sibling.
        std::vector<std::string> policies = {"overwrite", "skip", "rename"};
    };
    const std::vector<Kind> kinds = {
        {"a.zip", "zip", {"zip", "-q", "-r", "../a.zip", "d"}},
        {"a.tar", "tar", {"tar", "-cf", "../a.tar", "d"}},
        {"a.7z", "7zz", {"7zz", "a", "-bd", "-ms=off", "../a.7z", "d"}},
        {"solid.7z", "7zz", {"7zz", "a", "-bd", "-ms=on", "../solid.7z", "d"}},
        {"a.iso", "bsdtar", {"bsdtar", "--format", "iso9660", "-cf", "../a.iso", "d"}, true, {"rename"}},
    };
    fs::create_directories(scratch / "tmp");
    const fs::path root = *platform::make_private_root(scratch / "tmp");
    int row = 0;
    for (const Kind& kind : kinds) {
        if (!test::have_program(kind.peer)) continue;
        const auto made = test::run_command(kind.make, scratch / "src");
        ASSERT_EQ(made.status, 0) << made.output;
        for (const std::string& policy : kind.policies) {
            const int form = row++ % 3;
            const fs::path folder = scratch / ("row" + std::to_string(row));
            const fs::path dest = folder / "out";
            const std::string given = form == 0 ? "out" : form == 1 ? "./out" : dest.string();
            SCOPED_TRACE(kind.name + " under " + policy + " into " + given);
            const auto run = [&](long at) {
                fs::remove_all(folder);
                for (const auto& [name, bytes] : users) test::write_file(dest / name, bytes);
                std::vector<std::string> argv{"env", "TMPDIR=" + (scratch / "tmp").string(), child_path().string(),
                                              std::to_string(at), "extract", (scratch / kind.name).string(), given,
                                              policy};
                if (kind.each) argv.push_back("each");
                return test::run_command(argv, folder);
            };
            const auto full = run(1L << 40);
            ASSERT_EQ(full.status, 0) << full.output;
            ASSERT_EQ(cut_files(dest, entries, users), "");
            const long points = std::stol(full.output.substr(full.output.find("points ") + 7));
            for (long at = 1; at <= points; ++at) {
                const auto killed = run(at);
                ASSERT_EQ(killed.status, -1) << killed.output;
                EXPECT_EQ(cut_files(dest, entries, users), "") << "killed at point " << at << " of " << points;
                purge_dead_work_at(root, platform::filetime_now());
                EXPECT_EQ(cut_files(dest, entries, users), "")
                    << "killed at point " << at << " of " << points << ", then a start";
            }
        }
    }
}

// Another program takes the entry's free name while the run writes beside it: the policy decides
// again, and under Skip or Rename that file stays as it is.
TEST(ExtractRace, ANameTakenBeforeTheMoveIsNotReplacedUnlessThePolicySays) {
    ScratchDir dir;
    const fs::path archive = big_zip(dir.path());
    struct Row {
        std::string policy;
        std::map<std::string, std::uint64_t> sizes;  // every file of `out` afterwards
    };
    const Row rows[] = {
        {"skip", {{"big.bin", 7}}},
        {"rename", {{"big.bin", 7}, {"big (1).bin", BIG_ENTRY}}},
        {"overwrite", {{"big.bin", BIG_ENTRY}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.policy);
        const fs::path out = dir / row.policy;
        fs::create_directories(out);
        const pid_t pid = start_extract(archive, out, row.policy);
        ASSERT_TRUE(wait_for_new_hidden(pid, out, {}));
        // Held still while the other program writes the name.
        ::kill(pid, SIGSTOP);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, WUNTRACED), pid);
        ASSERT_FALSE(fs::exists(out / "big.bin"));
        test::write_file(out / "big.bin", "planted");
        ::kill(pid, SIGCONT);
        EXPECT_EQ(wait_exit(pid), 0);
        std::map<std::string, std::uint64_t> sizes;
        for (const auto& item : fs::directory_iterator(out)) sizes[item.path().filename().string()] = item.file_size();
        EXPECT_EQ(sizes, row.sizes);
        if (row.policy != "overwrite") {
            EXPECT_TRUE(test::read_file(out / "big.bin") == "planted");
        }
    }
}


// A live edit's finished archive waits beside the target for its final move: a second edit of the
// same archive that starts meanwhile leaves it alone, however old it looks, and the first edit
// still ends well. The first holds the archive's lock there, so the second, which would put its
// own new file over the one the first is replacing, is refused.
TEST(LiveWork, ASecondEditOfTheNameLeavesTheFirstOnesWorkAlone) {
    for (const std::string format : {"zip", "7z"}) {
        SCOPED_TRACE(format);
        ScratchDir scratch;
        make_inputs(scratch / "in");
        const fs::path added = scratch / "added.bin";
        test::write_file(added, test::random_text(200'000, 11));
        fs::create_directories(scratch / "tmp");
        const fs::path target = scratch / "work" / ("target." + format);
        {
            CreateOptions options;
            options.format = format == "7z" ? ArchiveFormat::SevenZ : ArchiveFormat::Zip;
            NullProgress progress;
            CancelFlag cancel{false};
            fs::create_directories(target.parent_path());
            ASSERT_TRUE(create_archive(target, {InputSpec{scratch / "in", std::nullopt}}, options, progress, cancel));
        }
        const std::string original = test::read_file(target);
        const auto edit_args = [&](const std::string& at) {
            return std::vector<std::string>{"env", "TMPDIR=" + (scratch / "tmp").string(), child_path().string(), at,
                                            "edit", target.string(), added.string()};
        };
        const auto counted = test::run_command(edit_args(std::to_string(1L << 40)));
        ASSERT_EQ(counted.status, 0) << counted.output;
        const long points = std::stol(counted.output.substr(counted.output.find("points ") + 7));
        const std::string edited = test::read_file(target);

        // The last point at which the edit's new archive stands whole beside the target.
        pid_t first = -1;
        for (long n = points; n > 0 && first < 0; --n) {
            test::write_file(target, original);
            const std::string at = "stop:" + std::to_string(n);
            const auto args = edit_args(at);
            std::vector<char*> argv;
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            pid_t pid = 0;
            ASSERT_EQ(::posix_spawnp(&pid, "env", nullptr, nullptr, argv.data(), environ), 0);
            int status = 0;
            ASSERT_EQ(::waitpid(pid, &status, WUNTRACED), pid);
            ASSERT_TRUE(WIFSTOPPED(status));
            bool whole = false;
            for (const auto& name : hidden_names(target.parent_path()))
                if (name.find(".qvrewrite-") != std::string::npos &&
                    test::read_file(target.parent_path() / name) == edited)
                    whole = true;
            if (whole) {
                first = pid;
            } else {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        }
        ASSERT_GT(first, 0) << "no point where the new archive stood whole beside the target";
        age_hidden(target.parent_path());

        const auto second = test::run_command(edit_args(std::to_string(1L << 40)));
        EXPECT_EQ(second.status, 1) << second.output;
        ::kill(first, SIGCONT);
        int status = 0;
        ASSERT_EQ(::waitpid(first, &status, 0), first);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_EQ(test::read_file(target), edited);
        EXPECT_EQ(hidden_names(target.parent_path()), std::set<std::string>());
    }
}

// A split killed before its last piece is whole leaves no piece under a final name; the next
// split of the file goes through and removes the hidden pieces the killed ones left.
TEST(SplitKilled, TheNextSplitOfTheFileGoesThroughAndLeavesNothingHidden) {
    ScratchDir scratch;
    const fs::path work = scratch / "work";
    const fs::path source = work / "s.bin";
    test::write_file(source, test::random_text(1'000'000, 5));
    fs::create_directories(scratch / "tmp");
    const auto split = [&](long at) {
        return test::run_command({"env", "TMPDIR=" + (scratch / "tmp").string(), child_path().string(),
                                  std::to_string(at), "split", source.string(), source.string(), "150000"});
    };
    const auto counted = split(1L << 40);
    ASSERT_EQ(counted.status, 0) << counted.output;
    const long points = std::stol(counted.output.substr(counted.output.find("points ") + 7));
    const auto finished = files_in(work);
    for (const auto& [name, bytes] : finished)
        if (name != "s.bin") fs::remove(work / name);

    // Points spread over the copying, which is the first half or so of the run; the pieces take
    // their names after it.
    for (int k = 1; k <= 4; ++k) {
        const long at = points * k / 9;
        SCOPED_TRACE("killed at point " + std::to_string(at) + " of " + std::to_string(points));
        ASSERT_EQ(split(at).status, -1);
        for (const auto& [name, bytes] : files_in(work))
            if (name.front() != '.') EXPECT_EQ(name, "s.bin") << "a piece under its final name";
    }
    EXPECT_FALSE(hidden_names(work).empty()) << "the killed splits left nothing";
    age_hidden(work);
    const auto whole = split(1L << 40);
    ASSERT_EQ(whole.status, 0) << whole.output;
    EXPECT_EQ(files_in(work), finished);
}

}  // namespace
}  // namespace qv
