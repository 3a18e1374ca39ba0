// Runs killed at any point (an edit of an encrypted-header 7z, a ZIP edit, a split, an extraction
// through bsdtar) leave nothing that the next start of the program does not remove: not in the
// temporary root, not beside the user's files, and no plaintext of the encrypted archive anywhere.
// qvtool tidies at its start as the program does: what a killed qvtool left goes with the next.
// The runs are the crash child, which kills itself at its Nth point (or a bsdtar that kills its
// caller once it has written everything); the start is the program without a display, which
// tidies and gives up on its window.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace qv::test;

fs::path crash_child() { return qvtool_path().parent_path() / "crash_child"; }

// The program started without a display: it tidies what dead runs left, then ends with 101.
CommandResult start_without_display(const fs::path& tmp, const fs::path& home) {
    return run_command({"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "TMPDIR=" + tmp.string(),
                        "HOME=" + home.string(), "XDG_DATA_HOME=" + (home / "data").string(),
                        "XDG_CONFIG_HOME=" + (home / "config").string(), QV_QUARVEL});
}

// Every regular file below `root`, by path.
std::vector<fs::path> files_below(const fs::path& root) {
    std::vector<fs::path> files;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->is_regular_file(ec)) files.push_back(it->path());
    return files;
}

std::string utf16le(std::string_view ascii) {
    std::string out;
    for (char c : ascii) out += {c, '\0'};
    return out;
}

struct Row {
    std::string name;
    std::vector<std::string> args;  // after the point: the operation and its paths, {} for the row's folder
    std::string target;             // the user's file the row works on, copied into the row's folder
    std::string killing_bsdtar;     // with "yes", bsdtar kills its caller once it has extracted
    std::set<long> kill_at = {10, 20, 30};  // in fortieths of the run's points
};

TEST(KilledWork, AStartRemovesEverythingKilledRunsLeftAndNoPlaintextStays) {
    for (const char* peer : {"7zz", "bsdtar", "zip"})
        if (!have_program(peer)) GTEST_SKIP() << "needs " << peer;
    ScratchDir base;
    const fs::path tmp = base / "tmp", home = base / "home", work = base / "work";
    fs::create_directories(tmp);
    fs::create_directories(home);
    fs::create_directories(work);

    // The secret: incompressible, so any copy of it, compressed or not, holds these bytes verbatim;
    // the name stands in the header of the 7z in UTF-16.
    const std::string secret = random_text(200'000, 21);
    const std::string sample = secret.substr(100'000, 48);
    const std::string secret_name = "secret-name-0451";
    // The edit drops entry 0 (a.bin) and keeps the rest.
    write_file(base / "in" / "a.bin", random_text(50'000, 22));
    write_file(base / "in" / (secret_name + ".bin"), secret);
    write_file(base / "added.bin", random_text(50'000, 23));
    const std::vector<std::string> inputs{"a.bin", secret_name + ".bin"};
    std::vector<std::string> make_7z{"7zz", "a", "-bd", "-ppw", "-mhe=on", "-mx=1", (base / "enc.7z").string()};
    std::vector<std::string> make_zip{"zip", "-q0", (base / "a.zip").string()};
    make_7z.insert(make_7z.end(), inputs.begin(), inputs.end());
    make_zip.insert(make_zip.end(), inputs.begin(), inputs.end());
    ASSERT_EQ(run_command(make_7z, base / "in").status, 0);
    ASSERT_EQ(run_command(make_zip, base / "in").status, 0);
    // The same secret in an entry larger than one write, which a conversion stages in a hidden
    // file beside its name inside the conversion's folder.
    write_file(base / "in-big" / (secret_name + ".bin"), secret + random_text(1'300'000, 28));
    ASSERT_EQ(run_command({"7zz", "a", "-bd", "-ppw", "-mhe=on", "-mx=1", (base / "big.7z").string(), secret_name + ".bin"},
                          base / "in-big")
                  .status,
              0);
    write_file(base / "s.bin", random_text(350'000, 24));
    write_file(base / "iso" / "a", random_text(300'000, 25));
    write_file(base / "iso" / "b", random_text(1'500'000, 26));
    write_file(base / "iso" / "c", std::string(1000, 'c'));
    ASSERT_EQ(run_command({"bsdtar", "--format", "iso9660", "-cf", "../full.iso", "a", "b", "c"}, base / "iso").status, 0);
    const std::string iso = read_file(base / "full.iso");
    write_file(base / "cut.iso", std::string_view(iso).substr(0, iso.find(read_file(base / "iso" / "b").substr(0, 64)) + 500'000));
    // A bsdtar that ends its caller the moment it has extracted anything: the program dies with
    // everything bsdtar wrote where bsdtar wrote it.
    write_file(base / "bin" / "bsdtar",
               "#!/bin/sh\n/usr/bin/bsdtar \"$@\"\nstatus=$?\ncase \" $* \" in *\" -x\"*) kill -9 $PPID;; esac\nexit $status\n");
    fs::permissions(base / "bin" / "bsdtar", fs::perms(0755));

    const Row rows[] = {
        {"edit of an encrypted-header 7z", {"edit", "{}/enc.7z", (base / "added.bin").string(), "pw"}, "enc.7z", ""},
        {"ZIP edit", {"edit", "{}/a.zip", (base / "added.bin").string()}, "a.zip", ""},
        // Killed while the large entry is staged, the conversion's points 9 to 13 of 28.
        {"conversion of an encrypted-header 7z", {"convert", "{}/big.7z", "{}/out.zip", "pw"}, "big.7z", "",
         {13, 15, 16, 18}},
        {"split", {"split", "{}/s.bin", "{}/s.bin", "75000"}, "s.bin", ""},
        {"extraction of a whole ISO", {"extract", (base / "full.iso").string(), "{}/out"}, "", ""},
        {"extraction of a cut ISO, bsdtar's caller killed", {"extract", (base / "cut.iso").string(), "{}/out"}, "",
         "yes"},
    };
    const auto run = [&](const Row& row, const fs::path& folder, long at) {
        fs::create_directories(folder);
        if (!row.target.empty()) fs::copy_file(base / row.target, folder / row.target);
        std::vector<std::string> argv{"env", "TMPDIR=" + tmp.string()};
        if (!row.killing_bsdtar.empty()) argv.push_back("PATH=" + (base / "bin").string() + ":/usr/bin:/bin");
        argv.push_back(crash_child().string());
        argv.push_back(std::to_string(at));
        for (std::string arg : row.args) {
            if (const auto at_folder = arg.find("{}"); at_folder != std::string::npos) arg.replace(at_folder, 2, folder.string());
            argv.push_back(arg);
        }
        return run_command(argv);
    };

    std::map<fs::path, const Row*> killed;  // every killed run's folder
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        long points = 2;
        if (row.killing_bsdtar.empty()) {
            const auto counted = run(row, base / "counted" / row.target, 1L << 40);
            ASSERT_EQ(counted.status, 0) << counted.output;
            points = std::stol(counted.output.substr(counted.output.find("points ") + 7));
        }
        std::set<long> kill_points;
        for (const long fortieths : row.kill_at) kill_points.insert(points * fortieths / 40);
        if (!row.killing_bsdtar.empty()) kill_points = {1L << 40};
        for (const long at : kill_points) {
            const fs::path folder = work / (row.target.empty() ? "iso" : row.target) / std::to_string(at);
            const auto killed_run = run(row, folder, at);
            ASSERT_EQ(killed_run.status, -1) << "not killed at " << at << ": " << killed_run.output;
            killed[folder] = &row;
        }
    }
    const fs::path root = tmp / ("quarvel-" + std::to_string(::geteuid()));
    ASSERT_FALSE(files_below(root).empty()) << "the killed runs left nothing in the temporary root";
    ASSERT_TRUE(std::ranges::any_of(files_below(root), [](const fs::path& file) {
        return file.filename().string().find(".quarvel-extract-") != std::string::npos;
    })) << "no conversion was killed while its large entry was staged";
    // Beside the user's files a dead run's work goes once past the grace; in the temporary root,
    // at any age.
    age_tree(work);

    const auto started = start_without_display(tmp, home);
    ASSERT_EQ(started.status, 101) << started.output;

    std::set<std::string> left;
    for (const auto& item : fs::directory_iterator(root)) left.insert(item.path().filename().string());
    left.erase("quarvel-bridge.log");
    left.erase("quarvel-panic.log");
    EXPECT_EQ(left, std::set<std::string>()) << "left in the temporary root";

    for (const auto& [folder, row] : killed) {
        SCOPED_TRACE(row->name + " killed, in " + folder.string());
        for (const auto& [name, bytes] : tree_contents(folder)) {
            const std::string last = fs::path(name).filename().string();
            if (last.front() == '.') {
                ADD_FAILURE() << name << ": a hidden leftover";
            } else if (row->target == "s.bin" && last != "s.bin") {
                // A piece under its final name is a whole one.
                EXPECT_EQ(bytes.size(), last.ends_with(".005") ? 50'000u : 75'000u) << name;
            } else if (row->target.empty() && name != "out") {
                // Only whole members stand under their names.
                EXPECT_TRUE(bytes == read_file(base / "iso" / last)) << name << " is not the whole member";
            }
        }
    }
    // The edit of the encrypted archive decodes its entries: no copy of them outlives the runs.
    for (const fs::path& top : {tmp, work / "enc.7z"}) {
        for (const fs::path& file : files_below(top)) {
            const std::string bytes = read_file(file);
            EXPECT_EQ(bytes.find(sample), std::string::npos) << file << " holds the secret's bytes";
            EXPECT_EQ(bytes.find(utf16le(secret_name)), std::string::npos) << file << " holds the secret's name";
        }
    }
}

// The names in `folder`, none when it cannot be listed.
std::set<std::string> listed_names(const fs::path& folder) {
    std::set<std::string> names;
    std::error_code ec;
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        names.insert(it->path().filename().string());
    return names;
}

bool any_begins_with(const std::set<std::string>& names, std::initializer_list<std::string_view> prefixes) {
    return std::ranges::any_of(names, [&](const std::string& name) {
        return std::ranges::any_of(prefixes, [&](std::string_view prefix) { return name.starts_with(prefix); });
    });
}

// qvtool with `args` and the temporary folder `tmp`, stopped (SIGSTOP) the first time `root` holds a
// name beginning with one of `prefixes` that was not there before, and holding it still once
// stopped; -1 when the run ended first every time of a few tries.
pid_t stopped_qvtool(const fs::path& tmp, const std::vector<std::string>& args, const fs::path& root,
                     std::initializer_list<std::string_view> prefixes) {
    const std::set<std::string> before = listed_names(root);
    const auto made = [&] {
        std::set<std::string> names;
        std::ranges::set_difference(listed_names(root), before, std::inserter(names, names.end()));
        return any_begins_with(names, prefixes);
    };
    // Made before the fork: the child only runs the program.
    const std::string program = qvtool_path().string(), tmpdir = "TMPDIR=" + tmp.string();
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp{const_cast<char*>(tmpdir.c_str())};
    for (char** var = environ; *var; ++var)
        if (!std::string_view(*var).starts_with("TMPDIR=")) envp.push_back(*var);
    envp.push_back(nullptr);
    for (int attempt = 0; attempt < 5; ++attempt) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        for (int status = 0; ::waitpid(pid, &status, WNOHANG) == 0;) {
            if (!made()) continue;
            ::kill(pid, SIGSTOP);
            if (::waitpid(pid, &status, WUNTRACED) == pid && WIFSTOPPED(status) && made()) return pid;
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        for (const auto& name : listed_names(root))
            if (!before.contains(name)) fs::remove_all(root / name);
    }
    return -1;
}

void end_run(pid_t pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

// kill -9 of a qvtool extraction or conversion of an encrypted-header 7z while its decrypted block
// (and the steps of its coder chain) stand in the temporary root: the next qvtool start, a test of
// another archive run at once, removes them, and no byte of the plaintext stays there; a run that
// lives (only stopped) keeps its own.
TEST(KilledWork, WhatAKilledQvtoolLeftInTheTemporaryRootGoesWithTheNextQvtoolStart) {
    if (!have_program("7zz")) GTEST_SKIP() << "needs 7zz";
    ScratchDir base;
    // Two entries of one solid block, so that the block is decoded whole into the temporary root:
    // text that takes LZMA2 a while to unpack, with a sample that stands in it once.
    const std::string sample = "sample-of-the-plaintext-0451";
    std::uint32_t seed = 1;
    for (const char* name : {"a.txt", "b.txt"}) {
        std::string text;
        while (text.size() < (8u << 20)) {
            seed = seed * 1103515245u + 12345u;
            text += "word" + std::to_string(seed >> 20) + (seed & 0x100 ? " " : "\n");
        }
        if (name[0] == 'b') text.insert(text.size() / 2, sample);
        write_file(base / "in" / name, text);
    }
    ASSERT_EQ(run_command({"7zz", "a", "-bd", "-ppw", "-mhe=on", "-mx=1", (base / "k.7z").string(), "a.txt", "b.txt"},
                          base / "in").status, 0);
    write_file(base / "other" / "a.txt", "another archive");
    ASSERT_EQ(run_command({"7zz", "a", "-bd", (base / "other.7z").string(), "a.txt"}, base / "other").status, 0);

    struct Row {
        std::string name;
        std::vector<std::string> args;
        std::initializer_list<std::string_view> prefixes;
    };
    const Row rows[] = {
        {"extraction", {"extract", (base / "k.7z").string(), (base / "o").string(), "-p", "pw"}, {"quarvel-data-"}},
        {"conversion", {"convert", (base / "k.7z").string(), (base / "out.zip").string(), "-p", "pw"},
         {"quarvel-data-", "quarvel-s0-"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path tmp = base / ("tmp-" + row.name);
        fs::create_directories(tmp);
        const fs::path root = tmp / ("quarvel-" + std::to_string(::geteuid()));
        const pid_t killed = stopped_qvtool(tmp, row.args, root, row.prefixes);
        ASSERT_NE(killed, -1) << "the run never stood with its block in the temporary root";
        end_run(killed);
        const std::set<std::string> left = listed_names(root);
        // A run that lives on: stopped, its work held by its locks.
        const pid_t live = stopped_qvtool(tmp, row.args, root, {"quarvel-data-"});
        ASSERT_NE(live, -1);
        // Its work that it holds: one made a moment before the stop may not be held yet, and goes
        // with a purge (a run that finds its new item taken before it held it makes another).
        std::set<std::string> live_work;
        for (const auto& name : listed_names(root)) {
            const int fd = ::open((root / name).c_str(), O_RDONLY | O_CLOEXEC);
            if (!left.contains(name) && fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0) live_work.insert(name);
            if (fd >= 0) ::close(fd);
        }
        ASSERT_TRUE(any_begins_with(live_work, {"quarvel-data-"}));

        // Right after the kill, nothing aged: what no live run holds is dead whatever its age.
        const auto next = run_command({"env", "TMPDIR=" + tmp.string(), qvtool_path().string(), "test",
                                       (base / "other.7z").string()});
        EXPECT_EQ(next.status, 0) << next.output;

        const std::set<std::string> after = listed_names(root);
        for (const auto& name : left)
            if (name.starts_with("quarvel-data-") || name.starts_with("quarvel-s") || name.starts_with("quarvel-convert-")) {
                EXPECT_FALSE(after.contains(name)) << name << ": of the killed run";
            }
        for (const auto& name : live_work) EXPECT_TRUE(after.contains(name)) << name << ": of the live run";
        end_run(live);
        for (const auto& name : after) {
            if (live_work.contains(name)) continue;
            for (const fs::path& file : files_below(root / name))
                EXPECT_EQ(read_file(file).find(sample), std::string::npos) << file << " holds the plaintext";
            if (fs::is_regular_file(root / name)) {
                EXPECT_EQ(read_file(root / name).find(sample), std::string::npos) << name << " holds the plaintext";
            }
        }
    }
}

// A split killed while its whole pieces take their names leaves some of them named. Its record
// names them: one start of the program, or the next split of the file, removes them (while they
// are still the pieces it wrote), and the next split goes through and leaves nothing hidden.
TEST(KilledWork, ASplitKilledWhilePiecesTakeTheirNamesIsUndoneByAStartOrTheNextSplit) {
    ScratchDir base;
    const std::string source = random_text(350'000, 27);  // five pieces of 75,000 bytes or less
    const auto split = [&](const fs::path& tmp, const fs::path& folder, long at) {
        return run_command({"env", "TMPDIR=" + tmp.string(), crash_child().string(), std::to_string(at), "split",
                            (folder / "s.bin").string(), (folder / "s.bin").string(), "75000"});
    };
    const auto fresh = [&](const fs::path& folder) {
        fs::create_directories(folder);
        write_file(folder / "s.bin", source);
        return folder;
    };
    fs::create_directories(base / "tmp-count");
    const auto counted = split(base / "tmp-count", fresh(base / "count"), 1L << 40);
    ASSERT_EQ(counted.status, 0) << counted.output;
    const long points = std::stol(counted.output.substr(counted.output.find("points ") + 7));
    std::map<std::string, std::string> whole;
    for (const auto& [name, bytes] : tree_contents(base / "count")) whole[name] = bytes;
    ASSERT_EQ(whole.size(), 6u);

    // The last points are those of the five moves into place (the look for older pieces comes
    // before them). Each run has a temporary folder of its own: a record there would add points of
    // its own.
    for (const std::string tidy : {"the next split", "a start"}) {
        for (const int renamed : {1, 4}) {
            SCOPED_TRACE(tidy + ", " + std::to_string(renamed) + " pieces named when killed");
            const fs::path folder = fresh(base / tidy / std::to_string(renamed) / "work");
            const fs::path tmp = folder.parent_path() / "tmp";
            fs::create_directories(tmp);
            ASSERT_EQ(split(tmp, folder, points - 4 + renamed).status, -1);
            std::set<std::string> named;
            for (const auto& [name, bytes] : tree_contents(folder))
                if (name.starts_with("s.bin.")) named.insert(name);
            ASSERT_EQ(named.size(), static_cast<std::size_t>(renamed)) << "killed elsewhere than while pieces took names";
            // The killed run's work made old, not the pieces: they are told by their times too.
            age_tree(tmp);
            for (const auto& item : fs::directory_iterator(folder))
                if (item.path().filename().string().front() == '.') age_tree(item.path());
            if (tidy == "a start") {
                const fs::path home = base / "home";
                const auto started = start_without_display(tmp, home);
                ASSERT_EQ(started.status, 101) << started.output;
                EXPECT_EQ(tree_contents(folder), (std::map<std::string, std::string>{{"s.bin", source}}));
            }
            const auto again = split(tmp, folder, 1L << 40);
            ASSERT_EQ(again.status, 0) << again.output;
            EXPECT_EQ(tree_contents(folder), whole);
        }
    }
}

// A create over an older volume set of its name (seven pieces, another password), killed at any
// point, while its whole pieces take their names among them: one start of the program, or the
// next create, leaves one set whole, the old or the new, never pieces of both, and nothing hidden.
TEST(KilledWork, ACreateOverAnOlderVolumeSetKilledLeavesOneSetWhole) {
    if (!have_program("7zz")) GTEST_SKIP() << "needs 7zz";
    ScratchDir base;
    write_file(base / "in" / "data.bin", random_text(330'000, 29));
    fs::create_directories(base / "old");
    const auto old_set = qvtool({"create", (base / "old" / "v.7z").string(), (base / "in").string(), "-p", "old",
                                 "--volume", "50000"});
    ASSERT_EQ(old_set.status, 0) << old_set.output;
    const auto old_pieces = tree_contents(base / "old");
    ASSERT_EQ(old_pieces.size(), 7u);
    const auto create = [&](const fs::path& tmp, const fs::path& folder, long at) {
        return run_command({"env", "TMPDIR=" + tmp.string(), crash_child().string(), std::to_string(at), "create",
                            (folder / "v.7z").string(), (base / "in").string(), "7z", "75000"});
    };
    const auto fresh = [&](const fs::path& folder) {
        fs::create_directories(folder);
        for (const auto& [name, bytes] : old_pieces) write_file(folder / name, bytes);
        return folder;
    };
    fs::create_directories(base / "tmp-count");
    const auto counted = create(base / "tmp-count", fresh(base / "count"), 1L << 40);
    ASSERT_EQ(counted.status, 0) << counted.output;
    const long points = std::stol(counted.output.substr(counted.output.find("points ") + 7));
    const auto new_pieces = tree_contents(base / "count");
    ASSERT_EQ(new_pieces.size(), 5u);

    // The last points are those of the pieces taking their names, the old pieces going and what
    // follows; a few before them, while the new set is written.
    for (const std::string tidy : {"a start", "the next create"}) {
        for (long at = points - 14; at <= points; ++at) {
            SCOPED_TRACE(tidy + ", killed at point " + std::to_string(at) + " of " + std::to_string(points));
            const fs::path folder = fresh(base / tidy / std::to_string(at) / "work");
            const fs::path tmp = folder.parent_path() / "tmp";
            fs::create_directories(tmp);
            const auto killed = create(tmp, folder, at);
            ASSERT_EQ(killed.status, -1) << killed.output;
            // The killed run's work made old, not what it holds: the files set aside there are
            // told by their times too.
            age_tree(tmp);
            for (const auto& item : fs::directory_iterator(folder))
                if (item.path().filename().string().front() == '.')
                    fs::last_write_time(item.path(), fs::file_time_type::clock::now() - std::chrono::minutes(2));
            if (tidy == "a start") {
                const fs::path home = base / "home";
                const auto started = start_without_display(tmp, home);
                ASSERT_EQ(started.status, 101) << started.output;
                const auto left = tree_contents(folder);
                EXPECT_TRUE(left == old_pieces || left == new_pieces)
                    << "neither set stands whole: " << left.size() << " files";
                const bool old = left == old_pieces;
                const auto tested = run_command({"7zz", "t", "-bd", old ? "-pold" : "-p", "v.7z.001"}, folder);
                EXPECT_EQ(tested.status, 0) << tested.output;
            } else {
                const auto again = create(tmp, folder, 1L << 40);
                ASSERT_EQ(again.status, 0) << again.output;
                EXPECT_TRUE(tree_contents(folder) == new_pieces) << "the next create left other files";
            }
        }
    }
}


// ---- a killed create or split over an older volume set, whatever form its output's name has ----

// The programs whose start tidies what killed runs left, each with its own way of telling the user
// what it did: qvtool on its error output, the program and qvbridge in the bridge log.
enum class Starter { Qvtool, Program, Qvbridge };

std::string starter_name(Starter starter) {
    switch (starter) {
    case Starter::Qvtool: return "qvtool";
    case Starter::Program: return "the program";
    case Starter::Qvbridge: return "qvbridge";
    }
    return "";
}

// A start of `starter` with the temporary folder `tmp`: what it told of its tidying.
std::string start_of(Starter starter, const fs::path& base, const fs::path& tmp) {
    const fs::path log = tmp / ("quarvel-" + std::to_string(::geteuid())) / "quarvel-bridge.log";
    CommandResult run;
    if (starter == Starter::Qvtool) {
        run = run_command({"env", "TMPDIR=" + tmp.string(), qvtool_path().string(), "list", (base / "tiny.zip").string()});
        EXPECT_EQ(run.status, 0) << run.output;
        return run.output;
    }
    if (starter == Starter::Program) {
        run = start_without_display(tmp, base / "home");
        EXPECT_EQ(run.status, 101) << run.output;
    } else {
        run = run_command({"env", "TMPDIR=" + tmp.string(), "sh", "-c", ": | exec \"$0\" --settings-dir \"$1\"",
                           QV_QVBRIDGE, (base / "settings").string()});
        EXPECT_EQ(run.status, 0) << run.output;
    }
    return fs::exists(log) ? read_file(log) : std::string();
}

// Each file of `tree` by name, as a piece of the older set, of the new one, or neither.
std::string described(const std::map<std::string, std::string>& tree, const std::map<std::string, std::string>& older,
                      const std::map<std::string, std::string>& newer) {
    std::string text;
    for (const auto& [name, bytes] : tree) {
        const auto is_in = [&](const std::map<std::string, std::string>& set) {
            const auto it = set.find(name);
            return it != set.end() && it->second == bytes;
        };
        text += "\n  " + name + ": " + (bytes == "<dir>" ? "a folder" : is_in(older) ? "older" : is_in(newer) ? "new" : "other");
    }
    return text;
}

// The environment of a run killed (as kill -9 would) the moment it renames anything onto `name`.
std::vector<std::string> killed_at_rename(const fs::path& tmp, const std::string& name) {
    std::string asan = "verify_asan_link_order=0";
    if (const char* old = std::getenv("ASAN_OPTIONS"); old && *old) asan = std::string(old) + ":" + asan;
    return {"env", "LD_PRELOAD=" QV_KILL_AT_RENAME, "QV_KILL_AT_RENAME=" + name, "ASAN_OPTIONS=" + asan,
            "TMPDIR=" + tmp.string()};
}

// A create over an older volume set of its name (qvtool create --volume) or a split over one (the
// window's split, replacing pieces), killed after its first piece took its name and before the
// second did, for every form of the output's name: bare, "./x.7z", "k/./x.7z", absolute, and
// through a link that is pointed elsewhere before the start and back before a later one. A start
// past the grace leaves one set whole and nothing hidden. When a new file took the first piece's
// name before the start, that file stays, and the older piece comes back beside it under a free
// name, which the start tells: qvtool on its error output, the program and qvbridge in their log.
TEST(KilledWork, ACreateOrSplitKilledOverAnOlderSetLeavesOneSetWholeForEveryFormOfItsName) {
    ScratchDir base;
    // The window's smallest piece.
    const std::size_t piece = 102'400;
    const std::string volume = std::to_string(piece);
    write_file(base / "in-old" / "data.bin", random_text(560'000, 41));
    write_file(base / "in-new" / "data.bin", random_text(250'000, 42));
    const auto made_old = qvtool({"create", (base / "old" / "x.7z").string(), (base / "in-old").string(), "--volume", volume});
    ASSERT_EQ(made_old.status, 0) << made_old.output;
    const auto old_set = tree_contents(base / "old");
    ASSERT_EQ(old_set.size(), 6u);
    // The new sets, as runs that are not killed make them: fewer pieces than the older one.
    const auto made_new = qvtool({"create", (base / "new" / "x.7z").string(), (base / "in-new").string(), "--volume", volume});
    ASSERT_EQ(made_new.status, 0) << made_new.output;
    const auto new_set = tree_contents(base / "new");
    ASSERT_EQ(new_set.size(), 3u);
    const std::string source = random_text(260'000, 43);
    std::map<std::string, std::string> split_set;
    for (std::size_t i = 0; i * piece < source.size(); ++i)
        split_set["x.7z.00" + std::to_string(i + 1)] = source.substr(i * piece, piece);
    ASSERT_EQ(split_set.size(), 3u);
    const auto made_tiny = qvtool({"create", (base / "tiny.zip").string(), (base / "in-new").string()});
    ASSERT_EQ(made_tiny.status, 0) << made_tiny.output;
    fs::create_directories(base / "home");
    fs::create_directories(base / "settings");

    struct Form {
        std::string name;
        bool in_folder;      // run in the set's folder k, else in the folder above it
        std::string output;  // "{k}": k's absolute path
    };
    const Form forms[] = {
        {"bare", true, "x.7z"},
        {"./", true, "./x.7z"},
        {"k/./", false, "k/./x.7z"},
        {"absolute", false, "{k}/x.7z"},
        {"through a link", false, "L/x.7z"},
    };
    int index = 0, told_rows = 0;
    for (const std::string op : {"create", "split"}) {
        for (const Form& form : forms) {
            for (const bool taken : {false, true}) {
                if (taken && form.name == "through a link") continue;
                // Every program tells of a file put back under another name; any start sweeps.
                const Starter starter = taken ? static_cast<Starter>(told_rows++ % 3) : Starter::Qvtool;
                const fs::path row = base / "rows" / std::to_string(index++);
                SCOPED_TRACE(op + ", output " + form.name + (taken ? ", the first name taken" : "") + ", started by " +
                             starter_name(starter));
                const fs::path k = row / "k", tmp = row / "tmp";
                fs::create_directories(k);
                fs::create_directories(tmp);
                std::map<std::string, std::string> old_there = old_set, new_there = new_set;
                if (op == "split") {
                    new_there = split_set;
                    old_there["x.7z"] = new_there["x.7z"] = source;
                }
                for (const auto& [name, bytes] : old_there) write_file(k / name, bytes);
                const bool linked = form.name == "through a link";
                if (linked) {
                    fs::create_directory_symlink("k", row / "L");
                    fs::create_directories(row / "elsewhere");
                }
                std::string output = form.output;
                if (output.starts_with("{k}")) output.replace(0, 3, k.string());

                std::vector<std::string> argv = killed_at_rename(tmp, "x.7z.002");
                if (op == "create") {
                    for (std::string arg : {qvtool_path().string(), std::string("create"), output,
                                            (base / "in-new").string(), std::string("--volume"), volume})
                        argv.push_back(arg);
                } else {
                    const std::string message = "{\"id\":1,\"cmd\":\"split_existing\",\"path\":\"" + output +
                                                "\",\"out\":\"" + output + "\",\"size_bytes\":" + volume +
                                                ",\"overwrite\":true}";
                    for (std::string arg : {std::string("sh"), std::string("-c"),
                                            std::string("printf '%s\\n' \"$1\" | exec \"$0\" --settings-dir \"$2\""),
                                            std::string(QV_QVBRIDGE), message, (base / "settings").string()})
                        argv.push_back(arg);
                }
                const auto killed = run_command(argv, form.in_folder ? k : row);
                ASSERT_TRUE(read_file(k / "x.7z.001") == new_there["x.7z.001"] && read_file(k / "x.7z.002") == old_there["x.7z.002"])
                    << "not killed between the first two pieces' renames:" << described(tree_contents(k), old_there, new_there)
                    << "\n" << killed.output;

                std::map<std::string, std::string> expected = old_there;
                if (taken) {
                    write_file(row / "mine", "a new file of the user's");
                    fs::rename(row / "mine", k / "x.7z.001");
                    expected["x.7z.001"] = "a new file of the user's";
                    expected["x.7z (1).001"] = old_there["x.7z.001"];
                }
                // The killed run's hidden folder past the grace; what it holds keeps its times.
                for (const auto& item : fs::directory_iterator(k))
                    if (item.path().filename().string().front() == '.')
                        fs::last_write_time(item.path(), fs::file_time_type::clock::now() - std::chrono::minutes(2));
                if (linked) {
                    fs::remove(row / "L");
                    fs::create_directory_symlink("elsewhere", row / "L");
                }
                const std::string told = start_of(starter, base.path(), tmp);
                const auto left = tree_contents(k);
                if (taken) {
                    EXPECT_TRUE(left == expected) << described(left, expected, new_there);
                    const fs::path real = fs::canonical(k);
                    EXPECT_NE(told.find((real / "x.7z.001").string()), std::string::npos) << told;
                    EXPECT_NE(told.find((real / "x.7z (1).001").string()), std::string::npos) << told;
                } else {
                    EXPECT_TRUE(left == old_there || left == new_there) << "neither set stands whole:" << described(left, old_there, new_there);
                }
                if (linked) {
                    EXPECT_TRUE(tree_contents(row / "elsewhere").empty());
                    fs::remove(row / "L");
                    fs::create_directory_symlink("k", row / "L");
                    start_of(starter, base.path(), tmp);
                    const auto later = tree_contents(k);
                    EXPECT_TRUE(later == old_there || later == new_there) << "after a later start:" << described(later, old_there, new_there);
                }
            }
        }
    }
}

}  // namespace
