// Every move of a work file onto a user's name is: write, sync the file, rename, sync the folder.
// A fault hook fails the rename and checks that the file was synced before it, where a power loss
// could otherwise leave an empty file under the final name: an extracted file over an existing
// one, a large entry's hidden file onto a free name, a new archive over an older one, an edit's
// commit and a split's piece. The failed move leaves the user's name as it was. Extraction moves
// its files in batches: every file's writeback starts, one flush covers them all, and only then do
// they take their names.
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/archive/archive_ops.h"
#include "engine/archive/create.h"
#include "engine/archive/extract.h"
#include "engine/archive/volumes.h"
#include "engine/core/settings.h"
#include "engine/edit/edits.h"
#include "platform/file.h"
#include "support/test_support.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using test::ScratchDir;

// Whether `synced` is the file that moves onto `target`: a hidden file beside it, or its own name
// in a hidden folder beside it.
bool is_moving_file(const fs::path& synced, const fs::path& target) {
    const bool hidden_beside = synced.parent_path() == target.parent_path() &&
                               synced.filename().string().front() == '.' && synced != target;
    const bool in_hidden_folder = synced.parent_path().parent_path() == target.parent_path() &&
                                  synced.parent_path().filename().string().front() == '.' &&
                                  synced.filename() == target.filename();
    return hidden_beside || in_hidden_folder;
}

Status create_zip(const fs::path& zip, const fs::path& input) {
    CreateOptions options;
    options.format = ArchiveFormat::Zip;
    NullProgress progress;
    CancelFlag cancel{false};
    return create_archive(zip, {InputSpec{input, std::nullopt}}, options, progress, cancel);
}

Status extract_into(const fs::path& path, const fs::path& dest) {
    CancelFlag cancel{false};
    auto archive = open_archive(path, std::nullopt, cancel);
    if (!archive) return fail(archive.error());
    NullProgress progress;
    ExtractOptions options;
    options.dest = dest;
    return extract_all(*archive, dest, options, OverwritePolicy::Overwrite, progress, cancel);
}

TEST(DurableMoves, AFileIsSyncedBeforeItTakesTheUsersName) {
    ScratchDir dir;
    test::write_file(dir / "in" / "f.txt", "new data");
    test::write_file(dir / "in" / "big.bin", test::random_text((1 << 20) + 1, 3));
    ASSERT_TRUE(create_zip(dir / "source.zip", dir / "in"));
    test::write_file(dir / "s.bin", test::random_text(5000, 4));

    struct Row {
        std::string why;
        fs::path target;  // the user's name the move fails onto
        std::function<Status()> run;
    };
    const fs::path out = dir / "out";
    const Row rows[] = {
        {"an extracted file over an existing one", out / "in" / "f.txt", [&] { return extract_into(dir / "source.zip", out); }},
        {"a large entry onto a free name", out / "in" / "big.bin", [&] { return extract_into(dir / "source.zip", out); }},
        {"a new archive over an older one", dir / "old.zip", [&] { return create_zip(dir / "old.zip", dir / "in" / "f.txt"); }},
        {"an edit's commit", dir / "edited.zip",
         [&] {
             NullProgress progress;
             CancelFlag cancel{false};
             return edit::set_comment(dir / "edited.zip", "new comment", std::nullopt, settings_limits(Settings{}),
                                      progress, cancel);
         }},
        {"a split's piece", dir / "s.bin.002",
         [&]() -> Status {
             NullProgress progress;
             CancelFlag cancel{false};
             auto split = split_existing_file(dir / "s.bin", dir / "s.bin", {.size_bytes = 2000}, progress, cancel);
             if (!split) return fail(split.error());
             return {};
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        fs::remove_all(out);
        test::write_file(out / "in" / "f.txt", "the user's old data");
        for (const char* name : {"old.zip", "edited.zip"}) fs::copy_file(dir / "source.zip", dir / name, fs::copy_options::overwrite_existing);
        const std::string before = fs::exists(row.target) ? test::read_file(row.target) : "<none>";

        std::vector<fs::path> synced;
        bool failed_a_move = false;
        bool synced_first = false;
        platform::set_fault_injector([&](std::string_view operation, const fs::path& path) {
            if (operation == "sync") synced.push_back(path);
            if (!operation.starts_with("replace") || path != row.target) return 0;
            failed_a_move = true;
            synced_first = std::ranges::any_of(synced, [&](const fs::path& s) { return is_moving_file(s, row.target); });
            return EIO;
        });
        const Status status = row.run();
        platform::set_fault_injector(nullptr);

        EXPECT_TRUE(failed_a_move) << "no move onto the name";
        EXPECT_TRUE(synced_first) << "moved before its data was synced";
        EXPECT_FALSE(status) << "a failed move reported as success";
        EXPECT_EQ(fs::exists(row.target) ? test::read_file(row.target) : "<none>", before);
    }
}

// What is wrong with one extraction of `archive` into `dest` (which puts f0..f4 and big.bin into
// `out`, over the user's f0..f4) while the rename onto `fails_onto` fails; nothing when it is right.
// `flushes_wanted`: how many syncs the batch takes before its renames (one where a journal commits
// them all; else each file's).
std::string batch_faults(const fs::path& archive, const fs::path& dest, const fs::path& out,
                         const std::string& fails_onto, const std::map<std::string, std::string>& fresh,
                         std::optional<std::size_t> flushes_wanted) {
    std::ostringstream faults;
    fs::remove_all(dest);
    std::map<std::string, std::string> old;
    for (int i = 0; i < 5; ++i) old["f" + std::to_string(i)] = "the user's old " + std::to_string(i);
    for (const auto& [name, bytes] : old) test::write_file(out / name, bytes);

    struct Event {
        std::string operation;
        fs::path path;
    };
    std::vector<Event> events;
    platform::set_fault_injector([&](std::string_view operation, const fs::path& path) {
        const bool watched = operation == "writeback" || operation == "sync" || operation == "sync-folder" ||
                             operation.starts_with("replace");
        if (!watched) return 0;
        events.push_back({std::string(operation), path});
        return operation.starts_with("replace") && path == out / fails_onto ? EIO : 0;
    });
    const Status status = extract_into(archive, dest);
    platform::set_fault_injector(nullptr);
    if (status) faults << "a failed move reported as success\n";

    // The writeback of every file starts, then the flush, then the renames.
    std::size_t renames = 0, flushes = 0, writebacks = 0;
    for (const Event& event : events) {
        if (event.operation == "writeback") {
            ++writebacks;
            if (flushes != 0) faults << "writeback after the flush: " << event.path << "\n";
        }
        if (event.operation == "sync") {
            ++flushes;
            if (renames != 0) faults << "a sync after a rename: " << event.path << "\n";
        }
        if (!event.operation.starts_with("replace")) continue;
        if (flushes == 0) faults << "a rename before the flush: " << event.path << "\n";
        ++renames;
    }
    if (writebacks != fresh.size()) faults << writebacks << " writebacks started\n";
    if (flushes_wanted && flushes != *flushes_wanted) faults << flushes << " syncs for the batch\n";
    if (renames == 0) faults << "no rename\n";
    // Each folder is synced once, after the renames that went through.
    const auto folder_syncs = std::ranges::count_if(events, [](const Event& e) { return e.operation == "sync-folder"; });
    if (folder_syncs > 1) faults << folder_syncs << " syncs of the folder\n";
    if (folder_syncs == 1 && (events.back().operation != "sync-folder" || events.back().path != out))
        faults << "the folder synced before a rename\n";

    // Each name holds its old file or its new one, whole: new where its rename went through.
    for (const auto& [name, bytes] : fresh) {
        const bool renamed = std::ranges::any_of(events, [&](const Event& e) {
            return e.operation.starts_with("replace") && e.path == out / name && name != fails_onto;
        });
        const std::string want = renamed ? bytes : old.contains(name) ? old[name] : "<none>";
        const fs::path at = out / name;
        if ((fs::exists(at) ? test::read_file(at) : "<none>") != want) faults << name << " is neither old nor new\n";
    }
    for (const auto& item : fs::recursive_directory_iterator(dest))
        if (item.path().filename().string().starts_with(".")) faults << "a hidden file stays: " << item.path() << "\n";
    return faults.str();
}

// `body` with a journaled ext4 file system at `at` (made in the file `image`).
std::optional<std::string> on_journaled_ext4(const fs::path& image, const fs::path& at,
                                             const std::function<std::string()>& body) {
    if (test::run_command({"mkfs.ext4", "-q", "-F", "-O", "has_journal", image.string(), "32M"}).status != 0)
        return std::nullopt;
    fs::create_directories(at);
    return test::in_own_mount({"mount", "-o", "loop", image.string(), at.string()}, body);
}

// The moves of one extraction go in a batch: each file's writeback starts as it is written, the
// flush comes before any of them takes its name (one sync for the batch where a journal commits
// them all, as on ext4 and XFS), and each folder is synced once after the renames. A rename that
// fails ends the run there: each name then holds its old file or its new one, whole, and no hidden
// file stays. So it goes for ZIP entries over the user's files and a large one onto its free name,
// and for the members bsdtar writes (a large one onto its free name, and members over the user's
// files); on the disk the tests run on, and on a journaled ext4, where one file's sync flushes all.
TEST(DurableMoves, ABatchIsFlushedBeforeAnyOfItsFilesTakesItsName) {
    ScratchDir dir;
    std::map<std::string, std::string> fresh;
    for (int i = 0; i < 5; ++i) fresh["f" + std::to_string(i)] = "new data " + std::to_string(i);
    fresh["big.bin"] = test::random_text(1'500'000, 5);
    for (const auto& [name, bytes] : fresh) test::write_file(dir / "in" / name, bytes);
    ASSERT_TRUE(create_zip(dir / "source.zip", dir / "in"));
    const bool iso = test::have_program("bsdtar") &&
                     test::run_command({"bsdtar", "--format", "iso9660", "-cf", "../source.iso", "f0", "f1", "f2", "f3",
                                        "f4", "big.bin"}, dir / "in").status == 0;

    struct Row {
        std::string why;
        std::string archive;
        bool in_folder;          // the archive puts the files in "in"
        std::string fails_onto;  // the name whose rename fails
    };
    std::vector<Row> rows = {
        {"ZIP entries over the user's files", "source.zip", true, "f2"},
        {"a large ZIP entry onto its free name", "source.zip", true, "big.bin"},
    };
    if (iso) {
        rows.push_back({"bsdtar members over the user's files", "source.iso", false, "f2"});
        rows.push_back({"a large bsdtar member onto its free name", "source.iso", false, "big.bin"});
    }
    const auto run_rows = [&](const fs::path& dest, std::optional<std::size_t> flushes) {
        std::string faults;
        for (const Row& row : rows) {
            const std::string found = batch_faults(dir / row.archive, dest, row.in_folder ? dest / "in" : dest,
                                                   row.fails_onto, fresh, flushes);
            if (!found.empty()) faults += row.why + ":\n" + found;
        }
        return faults;
    };
    EXPECT_EQ(run_rows(dir / "out", std::nullopt), "");
    if (::geteuid() != 0 || !test::have_program("mkfs.ext4")) GTEST_SKIP() << "only root can mount a journaled ext4";
    const auto journaled = on_journaled_ext4(dir / "ext4.img", dir / "ext4", [&] { return run_rows(dir / "ext4" / "out", 1); });
    if (!journaled) GTEST_SKIP() << "no journaled ext4 could be mounted";
    EXPECT_EQ(*journaled, "");
}


// A flush of the batch that fails moves none of its files (each name keeps the user's file) and
// says which file's data did not reach the disk, by its name in the destination.
TEST(DurableMoves, AFailedFlushMovesNothingAndNamesTheFile) {
    ScratchDir dir;
    std::map<std::string, std::string> fresh;
    for (int i = 0; i < 5; ++i) fresh["f" + std::to_string(i)] = "new data " + std::to_string(i);
    for (const auto& [name, bytes] : fresh) test::write_file(dir / "in" / name, bytes);
    ASSERT_TRUE(create_zip(dir / "source.zip", dir / "in"));
    const fs::path out = dir / "out" / "in";
    for (const auto& [name, bytes] : fresh) test::write_file(out / name, "the user's " + name);

    platform::set_fault_injector([](std::string_view operation, const fs::path&) { return operation == "sync" ? EIO : 0; });
    const Status status = extract_into(dir / "source.zip", dir / "out");
    platform::set_fault_injector(nullptr);
    ASSERT_FALSE(status);
    const std::string said = status.error().display();
    EXPECT_TRUE(said.starts_with(out.string() + "/f")) << said;
    EXPECT_NE(said.find("(os error 5)"), std::string::npos) << said;
    for (const auto& [name, bytes] : fresh) EXPECT_EQ(test::read_file(out / name), "the user's " + name);
    for (const auto& item : fs::directory_iterator(out)) EXPECT_NE(item.path().filename().string().front(), '.');
}

// ---- an overwrite on a nearly full disk ---------------------------------------------------------

// 100 files of 16 KiB written over 100 of 8 KiB where the disk holds about 2 MiB: the new files
// fit once the old ones are gone, though not beside them. The files the batch has written take
// their names when the disk is full, freeing the old ones, and the file that did not fit is
// written again: every name ends with its new file, as unzip, 7zz and bsdtar leave it. Files that
// do not fit even then (100 of 24 KiB) fail the run with the name of the file and its folder, and
// every name keeps its old file or its new one, whole. So it goes for every back end that writes
// an entry's data itself (ZIP, tar, 7z in its own block or a solid one), on a tmpfs and on a
// journaled ext4 (whose freed blocks come back only once its journal commits).
TEST(NoRoom, AnOverwriteThatFitsOnceTheOldFilesGoSucceedsAndOneThatDoesNotNamesTheFile) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can mount a small file system";
    ScratchDir dir;
    const auto files = [](std::size_t size, std::uint32_t seed) {
        std::map<std::string, std::string> made;
        for (int i = 0; i < 100; ++i) made[fmt::format("f{:03}.bin", i)] = test::random_text(size, seed + i);
        return made;
    };
    const auto old = files(8 << 10, 1000), fits = files(16 << 10, 2000), too_big = files(24 << 10, 3000);
    struct Kind {
        std::string name;
        std::string peer;
        std::vector<std::string> make;  // run in the folder of the files, making ../NAME
    };
    std::vector<Kind> kinds = {
        {"zip", "zip", {"zip", "-q", "-0", "-r", "../a.zip", "."}},
        {"tar", "tar", {"tar", "-cf", "../a.tar", "."}},
        {"tar.gz", "tar", {"tar", "-czf", "../a.tar.gz", "."}},
        {"7z", "7zz", {"7zz", "a", "-bd", "-mx=1", "-ms=off", "../a.7z", "."}},
        {"solid.7z", "7zz", {"7zz", "a", "-bd", "-mx=1", "-ms=on", "../solid.7z", "."}},
    };
    std::erase_if(kinds, [](const Kind& kind) { return !test::have_program(kind.peer); });
    for (const auto& [set, members] : {std::pair{"fits", &fits}, std::pair{"too-big", &too_big}}) {
        for (const auto& [name, bytes] : *members) test::write_file(dir / set / name, bytes);
        for (Kind kind : kinds) {
            kind.make[kind.make.size() - 2] = "../" + std::string(set) + "." + kind.name;
            const auto made = test::run_command(kind.make, dir / set);
            ASSERT_EQ(made.status, 0) << made.output;
        }
    }
    // What is wrong with each extraction into `at`, one line each.
    const auto extractions = [&](const fs::path& at) {
        std::string faults;
        for (const Kind& kind : kinds) {
            for (const std::string set : {"fits", "too-big"}) {
                const std::string row = kind.name + ", " + set + ": ";
                const fs::path out = at / "out";
                fs::remove_all(out);
                for (const auto& [name, bytes] : old) test::write_file(out / name, bytes);
                const Status status = extract_into(dir / (set + "." + kind.name), out);
                const auto& fresh = set == "fits" ? fits : too_big;
                std::size_t new_files = 0;
                for (const auto& [name, bytes] : fresh) {
                    const std::string now = fs::exists(out / name) ? test::read_file(out / name) : "<none>";
                    if (now == bytes) ++new_files;
                    else if (now != old.at(name)) faults += row + name + " is neither old nor new\n";
                }
                for (const auto& item : fs::directory_iterator(out))
                    if (item.path().filename().string().front() == '.')
                        faults += row + "a hidden file stays: " + item.path().filename().string() + "\n";
                if (set == "fits") {
                    if (!status) faults += row + status.error().display() + "\n";
                    else if (new_files != fresh.size()) faults += row + std::to_string(new_files) + " files new\n";
                    continue;
                }
                if (status) {
                    faults += row + "reported as success\n";
                    continue;
                }
                // The file the disk had no room for, by its path in the destination.
                const std::string said = status.error().display();
                if (said.find(out.string() + "/f") == std::string::npos || said.find("(os error 28)") == std::string::npos)
                    faults += row + "the error names no file of " + out.string() + ": " + said + "\n";
            }
        }
        return faults;
    };
    const fs::path at = dir / "small";
    fs::create_directories(at);
    const auto on_tmpfs = test::in_own_mount({"mount", "-t", "tmpfs", "-o", "size=2m", "none", at.string()},
                                       [&] { return extractions(at); });
    if (!on_tmpfs) GTEST_SKIP() << "no tmpfs could be mounted";
    EXPECT_EQ(*on_tmpfs, "") << "on a tmpfs of 2 MiB";
    // 3 MiB with its journal of 1 MiB: about 1.8 MiB for files.
    if (!test::have_program("mkfs.ext4")) return;
    ASSERT_EQ(test::run_command({"mkfs.ext4", "-q", "-F", "-O", "has_journal", (dir / "ext4.img").string(), "3M"}).status, 0);
    const auto on_ext4 = test::in_own_mount({"mount", "-o", "loop", (dir / "ext4.img").string(), at.string()},
                                      [&] { return extractions(at); });
    if (!on_ext4) GTEST_SKIP() << "no ext4 could be mounted";
    EXPECT_EQ(*on_ext4, "") << "on a journaled ext4 with about 1.8 MiB for files";
}

}  // namespace
}  // namespace qv
