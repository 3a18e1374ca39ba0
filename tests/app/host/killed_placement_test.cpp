// A new volume set placed over an older one of its name is one step for a kill: a create with
// volumes and a split through the bridge, run by the normal user and killed before any system call
// that changes something, from the moment the pieces are whole to the run's end (the record's own
// writes included; every such call strace sees the run make, counted, not picked), leave after a
// start past the grace the older set or the new one whole, nothing hidden, and no record. A set
// whose drive went away and came back on another device number is mended once it is back; a
// folder that is not the one the record names (a copy of the file system from before the run,
// another file system with the same numbers, a folder put in the place of the first) is left as
// it is, and the record waits for the real one. A placement whose drive fails midway (errors
// injected, a drive turned read-only) leaves the older set whole after a start.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "platform/file.h"
#include "support/test_support.h"

namespace placement_kill {

namespace fs = std::filesystem;
using namespace qv::test;
using Tree = std::map<std::string, std::string>;

// The calls whose kill can leave something other than a kill just before the next one does: what
// changes files, folders, the record and locks, and what syncs them. (Plain writes go, in that
// stretch, only to the output and the log, as many as progress reports in time take.)
constexpr std::string_view CHANGING_CALLS =
    "pwrite64,renameat2,renameat,rename,unlink,unlinkat,rmdir,mkdir,mkdirat,fsync,fdatasync,flock,ftruncate,"
    "link,linkat,fchmod,fchown";

// The user the runs are made by: the normal user when running as root.
unsigned run_user() { return running_as_root() ? NORMAL_USER : ::geteuid(); }

// The records in the temporary folder `tmp` of the user's runs.
std::vector<fs::path> records_in(const fs::path& tmp) {
    std::vector<fs::path> records;
    std::error_code ec;
    const fs::path root = tmp / ("quarvel-" + std::to_string(run_user()));
    for (auto it = fs::directory_iterator(root, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        if (it->path().filename().string().starts_with("quarvel-beside")) records.push_back(it->path());
    return records;
}

// The hidden items of `folder` (a killed run's work) made to look two minutes old: past the grace.
void age_hidden(const fs::path& folder) {
    for (const auto& item : fs::directory_iterator(folder))
        if (item.path().filename().string().front() == '.')
            fs::last_write_time(item.path(), fs::file_time_type::clock::now() - std::chrono::minutes(2));
}

// Each file of `tree` by name, as a file of the older set, of the new one, or neither.
std::string described(const Tree& tree, const Tree& older, const Tree& newer) {
    std::string text;
    for (const auto& [name, bytes] : tree) {
        const auto is_in = [&](const Tree& set) {
            const auto it = set.find(name);
            return it != set.end() && it->second == bytes;
        };
        text += "\n  " + name + ": " + (bytes == "<dir>" ? "a folder" : is_in(older) ? "older" : is_in(newer) ? "new" : "other");
    }
    return text;
}

// One kind of run over an older set in a folder `k`.
struct Row {
    std::string name;
    Tree older;  // what `k` holds before
    Tree newer;  // what the run leaves when it is not killed
    // The run's words (after those that make the normal user), given the folder and the temporary folder.
    std::function<std::vector<std::string>(const fs::path& k, const fs::path& tmp)> run;
};

// The user may pass through every folder above `folder` that this process made in the temporary
// folders (the test process's own, and the one of its test binary around it).
void let_user_pass_above(const fs::path& folder) {
    for (fs::path above = folder.parent_path(); above.has_relative_path(); above = above.parent_path())
        if (above.filename().string().starts_with("qv")) fs::permissions(above, fs::perms::others_exec, fs::perm_options::add);
}

// A folder `at` with `tree` in it (and everything above it the user may pass), the user's own.
void lay_out(const fs::path& at, const Tree& tree) {
    fs::create_directories(at);
    for (const auto& [name, bytes] : tree) write_file(at / name, bytes);
    give_to_normal_user(at);
}

// The words that run `words` as the normal user with `tmp` as temporary and home folder.
std::vector<std::string> as_user(const fs::path& tmp, const std::vector<std::string>& words) {
    std::vector<std::string> argv = *as_normal_user(tmp);
    argv.insert(argv.end(), words.begin(), words.end());
    return argv;
}

// A start of qvtool as the user: it tidies what the user's dead runs left.
CommandResult start(const fs::path& tmp, const fs::path& any_archive) {
    return run_command(as_user(tmp, {normal_user_program(qvtool_path()).string(), "list", any_archive.string()}));
}

// One call of a traced run: its thread, its name and its text as strace shows it.
struct Call {
    std::string thread;
    std::string name;
    std::string text;
};

std::vector<Call> traced_calls(const std::string& log) {
    std::vector<Call> calls;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        const auto space = line.find(' ');
        const auto text_at = line.find_first_not_of(' ', space);
        const auto paren = line.find('(', text_at);
        if (text_at == std::string::npos || paren == std::string::npos) continue;
        const std::string name = line.substr(text_at, paren - text_at);
        // A call resumed after another thread's, or the end of a process.
        if (name.empty() || !std::isalpha(static_cast<unsigned char>(name.front()))) continue;
        calls.push_back({line.substr(0, space), name, line.substr(text_at)});
    }
    return calls;
}

// A kill before the `nth` call named `name` of the thread that places the pieces.
struct KillPoint {
    std::string name;
    long nth = 0;
    std::string call;
};

// Every changing call of the thread that moves the first piece (`first_piece`) onto its name, from
// the first after the last piece's sync (the pieces are whole) to its end. Each is told by its
// name and how many calls of that name its thread made up to it: strace counts each thread's
// calls apart. `fault` tells where another thread makes as many calls of a name, so that the
// count could hit that thread first.
std::vector<KillPoint> kill_points(const std::vector<Call>& calls, std::string_view first_piece, std::string& fault) {
    const auto placing = std::ranges::find_if(calls, [&](const Call& c) {
        return c.name.starts_with("rename") && c.text.find("/" + std::string(first_piece) + "\"") != std::string::npos;
    });
    if (placing == calls.end()) {
        fault = "no call moves a piece onto its name";
        return {};
    }
    const std::string thread = placing->thread;
    // The thread's calls; the points start after the last sync before the placing one.
    std::vector<const Call*> own;
    std::size_t from = 0;
    for (auto it = calls.begin(); it != calls.end(); ++it) {
        if (it->thread != thread) continue;
        if (it < placing && it->name == "fsync") from = own.size() + 1;
        own.push_back(&*it);
    }
    std::map<std::string, long> counted;
    std::vector<KillPoint> points;
    for (std::size_t i = 0; i < own.size(); ++i) {
        const long nth = ++counted[own[i]->name];
        if (i >= from) points.push_back({own[i]->name, nth, own[i]->text});
    }
    std::map<std::string, std::map<std::string, long>> others;  // name -> thread -> calls
    for (const Call& c : calls)
        if (c.thread != thread) ++others[c.name][c.thread];
    for (const KillPoint& point : points)
        for (const auto& [other, count] : others[point.name])
            if (count >= point.nth) fault += fmt::format("thread {} makes {} calls {} too\n", other, count, point.name);
    return points;
}

// `job(i)` for every i below `count`, a few at a time; what each reports, in order.
std::vector<std::string> in_parallel(std::size_t count, const std::function<std::string(std::size_t)>& job) {
    std::vector<std::string> reports(count);
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> workers;
    const unsigned width = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
    for (unsigned w = 0; w < width; ++w)
        workers.emplace_back([&] {
            for (std::size_t i; (i = next++) < count;) reports[i] = job(i);
        });
    for (std::thread& worker : workers) worker.join();
    return reports;
}

// strace with `options` over `words` as the normal user; the sanitizers' leak check, which cannot
// run under a tracer, is left out.
std::vector<std::string> traced_as_user(const fs::path& tmp, std::vector<std::string> options,
                                        const std::vector<std::string>& words) {
    std::string asan = "detect_leaks=0";
    if (const char* old = std::getenv("ASAN_OPTIONS"); old && *old) asan = std::string(old) + ":" + asan;
    options.insert(options.begin(), {"strace", "-f", "-qq", "--trace=" + std::string(CHANGING_CALLS)});
    std::vector<std::string> user = {"env", "ASAN_OPTIONS=" + asan};
    user.insert(user.end(), words.begin(), words.end());
    for (std::string& word : as_user(tmp, user)) options.push_back(std::move(word));
    return options;
}

// The volume set qvtool creates of `input` in pieces of 20,000 bytes, by name: a tar, which takes
// the least time to write (the set is placed alike whatever its format).
Tree created_set(const fs::path& input, const fs::path& scratch) {
    const auto made = qvtool({"create", (scratch / "x.tar").string(), input.string(), "--volume", "20000"});
    EXPECT_EQ(made.status, 0) << made.output;
    return tree_contents(scratch);
}

// `source` cut into pieces of `piece` bytes named after x.tar.
Tree split_set(const std::string& source, std::size_t piece) {
    Tree set;
    for (std::size_t i = 0; i * piece < source.size(); ++i) set[fmt::format("x.tar.{:03}", i + 1)] = source.substr(i * piece, piece);
    return set;
}

// What the tests of many runs share: a scratch folder the normal user may pass through, the
// programs where that user can run them, and an archive whose listing makes a start.
struct UserRuns {
    ScratchDir base;
    std::string qvtool_program = normal_user_program(qvtool_path()).string();
    std::string bridge = normal_user_program(QV_QVBRIDGE).string();
    fs::path tiny = base / "tiny.zip";
    UserRuns() {
        let_user_pass_above(base.path());
        write_file(base / "tiny" / "t.txt", "tiny");
        EXPECT_EQ(qvtool({"create", tiny.string(), (base / "tiny").string()}).status, 0);
        give_to_normal_user(base.path());
    }
    // The bridge's split_existing of k/x.tar into pieces of 102,400 bytes, replacing pieces there;
    // with `then_quit`, a quit after it.
    std::vector<std::string> split(const fs::path& k, const fs::path& tmp, bool then_quit = false) const {
        std::string messages = nlohmann::json{{"id", 1}, {"cmd", "split_existing"}, {"path", (k / "x.tar").string()},
                                              {"out", (k / "x.tar").string()}, {"size_bytes", 102'400},
                                              {"overwrite", true}}.dump() + "\n";
        if (then_quit) messages += nlohmann::json{{"id", 2}, {"cmd", "quit"}}.dump() + "\n";
        write_file(tmp / "messages", messages);
        return {"sh", "-c", "exec \"$0\" --settings-dir \"$1\" < \"$2\"", bridge, tmp.string(), (tmp / "messages").string()};
    }
    // The run `words` gives for a folder `k` laid out as `older` (in `at`, with its temporary
    // folder), traced with `options` and killed before `kill`, then a start past the grace: a
    // fault (led by `where`) unless it was killed there and `k` then holds `older` or `newer`
    // (when given) whole, nothing hidden, and no record stays.
    std::string killed_then_started(const fs::path& at, const Tree& older, const Tree* newer,
                                    const std::function<std::vector<std::string>(const fs::path&, const fs::path&)>& words,
                                    std::vector<std::string> options, const KillPoint& kill, const std::string& where) const {
        const fs::path k = at / "k", tmp = at / "tmp";
        lay_out(k, older);
        lay_out(tmp, {});
        options.insert(options.end(), {"-o", (at / "log").string(),
                                       fmt::format("--inject={}:error=EINTR:signal=SIGKILL:when={}", kill.name, kill.nth)});
        const auto killed = run_command(traced_as_user(tmp, options, words(k, tmp)));
        if (killed.status != -1) return where + "not killed: " + killed.output + "\n";
        if (read_file(at / "log").find("killed by SIGKILL") == std::string::npos) return where + "killed elsewhere\n";
        age_hidden(k);
        const auto started = start(tmp, tiny);
        if (started.status != 0) return where + "the start failed: " + started.output + "\n";
        const Tree left = tree_contents(k);
        std::string fault;
        if (left != older && (!newer || left != *newer))
            fault += where + "no set stands whole:" + described(left, older, newer ? *newer : Tree{}) + "\n";
        if (!records_in(tmp).empty()) fault += where + "a record stays\n";
        return fault;
    }
};

// The rows' runs killed at every point: each row's points counted from one run of it traced whole
// below `work` / "counted" (a row without its new set takes the one that run leaves), each point's
// run in a folder of its own below `work` / "killed", followed by a start past the grace. The
// faults found, one line each; `counted` tells how many points of each call there were.
std::string killed_at_every_point(const UserRuns& runs, const fs::path& work, std::vector<Row>& rows, std::string& counted) {
    // Each row's points, from one run traced whole.
    struct Point {
        const Row* row;
        KillPoint kill;
    };
    std::vector<Point> points;
    std::string all;
    for (Row& row : rows) {
        const fs::path k = work / "counted" / row.name / "k", tmp = work / "counted" / row.name / "tmp";
        lay_out(k, row.older);
        lay_out(tmp, {});
        const auto traced = run_command(traced_as_user(tmp, {"-o", (tmp.parent_path() / "log").string()}, row.run(k, tmp)));
        if (traced.status != 0) return row.name + ": the run not killed failed: " + traced.output;
        if (row.newer.empty()) row.newer = tree_contents(k);
        if (tree_contents(k) != row.newer || row.newer == row.older)
            return row.name + ": the run not killed:" + described(tree_contents(k), row.older, row.newer);
        std::string fault;
        const std::string first = row.newer.contains("x.tar.001") ? "x.tar.001" : "x.tar";
        for (KillPoint& kill : kill_points(traced_calls(read_file(tmp.parent_path() / "log")), first, fault))
            points.push_back({&row, std::move(kill)});
        if (!fault.empty()) return row.name + ": " + fault;
    }

    const auto faults = in_parallel(points.size(), [&](std::size_t i) -> std::string {
        const Point& point = points[i];
        const std::string where = fmt::format("{}, killed before {} #{} ({}): ", point.row->name, point.kill.name,
                                              point.kill.nth, point.kill.call.substr(0, 160));
        return runs.killed_then_started(work / "killed" / std::to_string(i), point.row->older, &point.row->newer,
                                        point.row->run, {}, point.kill, where);
    });
    for (const std::string& fault : faults) all += fault;
    std::map<std::string, int> by_call;
    for (const Point& point : points) ++by_call[point.kill.name];
    counted = fmt::format("{} kill points:", points.size());
    for (const auto& [name, count] : by_call) counted += fmt::format(" {} {}", count, name);
    return all;
}

TEST(KilledPlacement, ACreateOrSplitOverAnOlderSetKilledAtEveryCallFromItsFirstPlacementLeavesOneSetWhole) {
    if (!have_program("strace")) GTEST_SKIP() << "needs strace";
    if (!as_normal_user("/")) GTEST_SKIP() << "running as root without setpriv";
    const UserRuns runs;
    const fs::path& base = runs.base.path();
    const std::string& qvtool_program = runs.qvtool_program;

    // A create: qvtool create with volumes over an older set of more pieces, and of fewer, and
    // without volumes over one. A split: the bridge's split_existing, replacing pieces, over an
    // older split of more pieces. Small sets: each piece adds a few points.
    const auto create = [&](const fs::path& input, bool volumes) {
        return [&, input, volumes](const fs::path& k, const fs::path&) {
            std::vector<std::string> words = {qvtool_program, "create", (k / "x.tar").string(), input.string()};
            if (volumes) words.insert(words.end(), {"--volume", "20000"});
            return words;
        };
    };
    const auto split = [&](const fs::path& k, const fs::path& tmp) { return runs.split(k, tmp); };
    for (const auto& [name, size, seed] : {std::tuple{"in-3", 50'000, 1}, std::tuple{"in-2", 30'000, 2}})
        write_file(base / name / "data.bin", random_text(size, seed));
    give_to_normal_user(base);
    const std::string long_source = random_text(300'000, 4), short_source = random_text(190'000, 5);
    const auto with_source = [](Tree set, const std::string& source) {
        set["x.tar"] = source;
        return set;
    };
    // The new sets of a create come from the run traced whole.
    std::vector<Row> rows = {
        {"create, 3 older pieces and 2 new", created_set(base / "in-3", base / "made-3"), {}, create(base / "in-2", true)},
        {"create, 2 older pieces and 3 new", created_set(base / "in-2", base / "made-2"), {}, create(base / "in-3", true)},
        {"create, 3 older pieces and a whole archive", created_set(base / "in-3", base / "made-3w"), {},
         create(base / "in-2", false)},
        {"split, 3 older pieces and 2 new", with_source(split_set(long_source, 102'400), short_source),
         with_source(split_set(short_source, 102'400), short_source), split},
    };
    ASSERT_EQ(rows[0].older.size(), 3u);
    ASSERT_EQ(rows[1].older.size(), 2u);
    ASSERT_EQ(rows[2].older.size(), 3u);

    std::string counted;
    EXPECT_EQ(killed_at_every_point(runs, base, rows, counted), "") << counted;
    std::cout << counted << "\n";
}

// An overlay whose layers lie on two file systems (two tmpfs, xino=off), as where the layers'
// numbers do not fit in one: its folders give the overlay's device, its files that of the layer
// they lie on. There too a create over an older set, killed at every point from its first
// placement, leaves after a start past the grace one set whole and no record; and an extraction
// killed inside an entry leaves no partial file once a start has come.
TEST(KilledPlacement, OnAnOverlayOfTwoFileSystemsAKilledCreateLeavesOneSetWholeAndAKilledExtractionNoPartialFile) {
    if (!running_as_root()) GTEST_SKIP() << "only root can mount an overlay";
    if (!have_program("strace")) GTEST_SKIP() << "needs strace";
    if (!as_normal_user("/")) GTEST_SKIP() << "running as root without setpriv";
    const UserRuns runs;
    const fs::path& base = runs.base.path();
    const std::string& qvtool_program = runs.qvtool_program;
    for (const auto& [name, size, seed] : {std::tuple{"in-3", 50'000, 1}, std::tuple{"in-4", 70'000, 3}})
        write_file(base / name / "data.bin", random_text(size, seed));
    // One entry of 16 MiB, written in as many writes.
    const auto zipped = run_command({"python3", "-c",
                                     "import zipfile\n"
                                     "with zipfile.ZipFile('big.zip', 'w', zipfile.ZIP_DEFLATED) as z:\n"
                                     "    with z.open('big.bin', 'w') as f:\n"
                                     "        for _ in range(16): f.write(bytes(1 << 20))\n"},
                                    base);
    ASSERT_EQ(zipped.status, 0) << zipped.output;
    give_to_normal_user(base);
    const auto create = [&](const fs::path& input) {
        return [&, input](const fs::path& k, const fs::path&) {
            return std::vector<std::string>{qvtool_program, "create", (k / "x.tar").string(), input.string(), "--volume", "20000"};
        };
    };
    std::vector<Row> rows = {
        {"create, 3 older pieces and 4 new", created_set(base / "in-3", base / "made-3"), {}, create(base / "in-4")},
        {"create, 4 older pieces and 3 new", created_set(base / "in-4", base / "made-4"), {}, create(base / "in-3")},
    };

    const fs::path lower = base / "lower", upper = base / "upper", at = base / "at";
    for (const fs::path& folder : {lower, upper, at}) fs::create_directories(folder);
    const auto checked = in_own_mount({"mount", "-t", "tmpfs", "-o", "mode=0755", "qvlower", lower.string()}, [&]() -> std::string {
        if (run_command({"mount", "-t", "tmpfs", "-o", "mode=0755", "qvupper", upper.string()}).status != 0)
            return "skip: a second tmpfs could not be mounted";
        fs::create_directories(lower / "layer" / "sets");
        fs::create_directories(upper / "layer");
        fs::create_directories(upper / "work");
        const auto overlay = run_command({"mount", "-t", "overlay", "qvoverlay", "-o",
                                          "lowerdir=" + (lower / "layer").string() + ",upperdir=" + (upper / "layer").string() +
                                              ",workdir=" + (upper / "work").string() + ",xino=off",
                                          at.string()});
        if (overlay.status != 0) return "skip: no overlay could be mounted: " + overlay.output;
        give_to_normal_user(at);
        // Folders lie in the lower layer and the upper; files in the upper.
        lay_out(at / "sets" / "probe", {{"f", "x"}});
        struct stat folder {}, file {};
        ::stat((at / "sets" / "probe").c_str(), &folder);
        ::stat((at / "sets" / "probe" / "f").c_str(), &file);
        std::string faults;
        if (folder.st_dev == file.st_dev) faults += "the overlay gives a file its folder's device: the test shows nothing\n";

        std::string counted;
        faults += killed_at_every_point(runs, at / "sets", rows, counted);
        std::cout << counted << std::endl;

        // An overwriting extraction of a file of the user's, killed at the write of the entry's
        // 8th MiB into its hidden file, then a start past the grace. That write's number among the
        // thread's writes is counted on a run not killed: a sanitized build writes on that thread
        // too, as it probes memory.
        const fs::path out = at / "x" / "out", tmp = at / "x" / "tmp";
        const auto extract = [&](const fs::path& into) {
            return std::vector<std::string>{qvtool_program, "extract", (base / "big.zip").string(), into.string(), "--policy", "overwrite"};
        };
        lay_out(at / "x" / "counted" / "out", {{"big.bin", "the user's"}});
        lay_out(at / "x" / "counted" / "tmp", {});
        const fs::path counted_log = at / "x" / "counted" / "log";
        run_command(traced_as_user(at / "x" / "counted" / "tmp", {"-o", counted_log.string(), "--trace=write,openat"},
                                   extract(at / "x" / "counted" / "out")));
        long nth_write = 0;
        const std::vector<Call> calls = traced_calls(read_file(counted_log));
        const auto opening = std::ranges::find_if(calls, [](const Call& c) {
            return c.name == "openat" && c.text.find("/.big.bin.quarvel-") != std::string::npos;
        });
        if (opening != calls.end()) {
            const std::string fd = opening->text.substr(opening->text.rfind(' ') + 1);
            long writes = 0, data = 0;
            for (auto call = calls.begin(); call != calls.end() && nth_write == 0; ++call) {
                if (call->thread != opening->thread || call->name != "write") continue;
                ++writes;
                if (call > opening && call->text.starts_with("write(" + fd + ",") && ++data == 8) nth_write = writes;
            }
        }
        if (nth_write == 0) return faults + "the extraction not killed wrote no 8th MiB into a hidden file\n";
        lay_out(out, {{"big.bin", "the user's"}});
        lay_out(tmp, {});
        const auto killed = run_command(traced_as_user(
            tmp, {"-o", (tmp.parent_path() / "log").string(), "--trace=write", fmt::format("--inject=write:error=EINTR:signal=SIGKILL:when={}", nth_write)},
            extract(out)));
        const auto hidden = [&] {
            std::size_t count = 0;
            for (const auto& item : fs::directory_iterator(out)) count += item.path().filename().string().front() == '.';
            return count;
        };
        if (killed.status != -1 || hidden() == 0) {
            faults += "the extraction was not killed inside its entry: " + killed.output + "\n";
        } else {
            age_hidden(out);
            if (start(tmp, runs.tiny).status != 0) faults += "the start after the extraction failed\n";
            if (hidden() != 0) faults += "a partial file of the killed extraction stays\n";
            if (tree_contents(out) != Tree{{"big.bin", "the user's"}}) faults += "the user's file changed\n";
            if (!records_in(tmp).empty()) faults += "the extraction's record stays\n";
        }
        return faults;
    });
    if (!checked) GTEST_SKIP() << "no tmpfs could be mounted here: not tried";
    if (checked->starts_with("skip: ")) GTEST_SKIP() << checked->substr(6);
    EXPECT_EQ(*checked, "");
}

// ---- a set whose folder is away, or another folder in its place, when a start comes ----

// What the two tests below share: an older set of three pieces, and a create of four pieces over
// it by the normal user, killed (as kill -9 would) as it moves its third piece onto its name, so
// that the folder holds new pieces and older ones.
struct KilledCreate {
    ScratchDir base;
    fs::path tmp = base / "tmp";
    Tree older;
    Tree newer;
    KilledCreate() {
        let_user_pass_above(base.path());
        write_file(base / "in-3" / "data.bin", random_text(50'000, 1));
        write_file(base / "in-4" / "data.bin", random_text(70'000, 3));
        write_file(base / "tiny" / "t.txt", "tiny");
        EXPECT_EQ(qvtool({"create", (base / "tiny.zip").string(), (base / "tiny").string()}).status, 0);
        older = created_set(base / "in-3", base / "made-3");
        newer = created_set(base / "in-4", base / "made-4");
        lay_out(tmp, {});
        give_to_normal_user(base.path());
    }
    // The create over the older set in `k`; a fault when it was not killed between its pieces.
    std::string killed_in(const fs::path& k) const {
        std::string asan = "verify_asan_link_order=0";
        if (const char* old = std::getenv("ASAN_OPTIONS"); old && *old) asan = std::string(old) + ":" + asan;
        const auto killed = run_command(as_user(tmp, {"env", "LD_PRELOAD=" + normal_user_program(QV_KILL_AT_RENAME).string(),
                                                      "QV_KILL_AT_RENAME=x.tar.003", "ASAN_OPTIONS=" + asan,
                                                      normal_user_program(qvtool_path()).string(), "create",
                                                      (k / "x.tar").string(), (base / "in-4").string(), "--volume", "20000"}));
        const Tree left = tree_contents(k);
        const auto piece = [&](const Tree& tree, const std::string& name) {
            const auto it = left.find(name);
            return it != left.end() && it->second == tree.at(name);
        };
        if (killed.status != -1 || !piece(newer, "x.tar.002") || !piece(older, "x.tar.003"))
            return "not killed between the second and third pieces:" + described(left, older, newer) + "\n" + killed.output + "\n";
        return "";
    }
    CommandResult start() const { return placement_kill::start(tmp, base / "tiny.zip"); }
    std::size_t records() const { return records_in(tmp).size(); }
};

// A set on a drive (an ext4 file system made at test time), a create over it killed, the drive
// taken away: a start keeps the record. Another drive at the same place, a copy of the first from
// before the create (the same file system id and numbers) or a file system made the same way (the
// same numbers), the user saving a file in the set's folder there: nothing in it is touched and
// the record stays. The first drive back, from another
// device (as a USB drive plugged in again): a start leaves one set whole and lets the record go.
TEST(KilledPlacement, ASetOnADriveBackOnAnotherDeviceIsMendedAndAnotherDriveInItsPlaceIsLeftAlone) {
    if (!running_as_root()) GTEST_SKIP() << "only root can mount a drive";
    if (!have_program("mkfs.ext4") || !have_program("losetup")) GTEST_SKIP() << "needs mkfs.ext4 and losetup";
    KilledCreate run;
    const fs::path& base = run.base.path();
    const fs::path drive = base / "drive.img", copy = base / "copy.img", other = base / "other.img", at = base / "at";
    for (const fs::path& image : {drive, other})
        ASSERT_EQ(run_command({"mkfs.ext4", "-q", "-F", image.string(), "8M"}).status, 0);
    write_file(base / "holder.img", std::string(1 << 20, '\0'));
    fs::create_directories(at);
    const auto mounted = in_own_mount({"mount", "-o", "loop", drive.string(), at.string()}, [&]() -> std::string {
        std::string faults;
        const auto mount = [&](const fs::path& image) {
            const auto done = run_command({"mount", "-o", "loop", image.string(), at.string()});
            if (done.status != 0) faults += "mount " + image.filename().string() + ": " + done.output;
        };
        const auto unmount = [&] {
            if (run_command({"umount", at.string()}).status != 0) faults += "umount failed\n";
        };
        lay_out(at / "k", run.older);
        struct stat first {}, k_first {}, k_other {};
        ::stat(at.c_str(), &first);
        ::stat((at / "k").c_str(), &k_first);
        unmount();
        fs::copy_file(drive, copy);
        mount(other);
        lay_out(at / "k", run.older);
        ::stat((at / "k").c_str(), &k_other);
        if (k_other.st_ino != k_first.st_ino) std::cout << "the other drive's folder has another number: the row shows less" << std::endl;
        unmount();
        mount(drive);
        faults += run.killed_in(at / "k");
        const Tree mixed = tree_contents(at / "k");
        unmount();
        if (run.start().status != 0 || run.records() != 1) faults += "the record went while the drive was away\n";
        for (const fs::path& image : {copy, other}) {
            mount(image);
            // The user saves a file in the set's folder there: the folder changed after the create.
            write_file(at / "k" / "notes.txt", "the user's notes");
            give_to_normal_user(at / "k");
            const Tree before = tree_contents(at / "k");
            age_hidden(at / "k");
            if (run.start().status != 0) faults += "a start failed\n";
            if (tree_contents(at / "k") != before)
                faults += image.filename().string() + " was touched:" + described(tree_contents(at / "k"), run.older, run.newer) + "\n";
            if (run.records() != 1) faults += "the record went while " + image.filename().string() + " stood in the drive's place\n";
            unmount();
        }
        // The loop device the drive had is taken, so that it comes back on another.
        const auto holder = run_command({"losetup", "--find", "--show", (base / "holder.img").string()});
        mount(drive);
        struct stat back {};
        ::stat(at.c_str(), &back);
        if (back.st_dev == first.st_dev) faults += "the drive came back on the same device\n";
        if (tree_contents(at / "k") != mixed) faults += "the drive changed while away\n";
        age_hidden(at / "k");
        if (run.start().status != 0) faults += "the last start failed\n";
        const Tree left = tree_contents(at / "k");
        if (left != run.older && left != run.newer) faults += "neither set stands whole:" + described(left, run.older, run.newer) + "\n";
        if (run.records() != 0) faults += "the record stays\n";
        unmount();
        if (holder.status == 0) run_command({"losetup", "-d", holder.output.substr(0, holder.output.find('\n'))});
        return faults;
    });
    if (!mounted) GTEST_SKIP() << "no loop device could be mounted here: not tried";
    EXPECT_EQ(*mounted, "");
}

// After the kill, the set's folder moved away and a folder of the user's put in its place, holding
// files named like the pieces: a start touches none of them and keeps the record. The set's
// folder back: a start leaves one set whole and lets the record go.
TEST(KilledPlacement, AFolderPutInPlaceOfTheSetsIsLeftAloneAndTheSetMendedOnceItIsBack) {
    KilledCreate run;
    if (!as_normal_user(run.tmp)) GTEST_SKIP() << "running as root without setpriv";
    const fs::path k = run.base / "k", moved = run.base / "k-moved", users = run.base / "k-users";
    lay_out(k, run.older);
    ASSERT_EQ(run.killed_in(k), "");
    const Tree mixed = tree_contents(k);
    fs::rename(k, moved);
    Tree mine;
    for (const auto& [name, bytes] : run.newer) mine[name] = "the user's own " + name;
    lay_out(k, mine);
    age_hidden(moved);
    ASSERT_EQ(run.start().status, 0);
    EXPECT_EQ(tree_contents(k), mine) << "the user's folder was touched";
    EXPECT_EQ(tree_contents(moved), mixed) << "the set's folder, away, was touched";
    EXPECT_EQ(run.records(), 1u) << "the record went";

    fs::rename(k, users);
    fs::rename(moved, k);
    ASSERT_EQ(run.start().status, 0);
    const Tree left = tree_contents(k);
    EXPECT_TRUE(left == run.older || left == run.newer) << "neither set stands whole:" << described(left, run.older, run.newer);
    EXPECT_EQ(run.records(), 0u);
    EXPECT_EQ(tree_contents(users), mine);
}

// After the kill every file of the folder had its last-write time changed (a tool that sets the
// times of a whole tree): the pieces placed are no longer told for the run's, but the older pieces
// set aside still are, by their device and inode in the run's hidden folder. A start loses none of
// them: each is put back, beside the new piece at its name where one stays there.
TEST(KilledPlacement, OlderPiecesSetAsideWhoseTimesChangedAreNotLost) {
    KilledCreate run;
    if (!as_normal_user(run.tmp)) GTEST_SKIP() << "running as root without setpriv";
    const fs::path k = run.base / "k";
    lay_out(k, run.older);
    ASSERT_EQ(run.killed_in(k), "");
    for (const auto& item : fs::recursive_directory_iterator(k))
        fs::last_write_time(item.path(), fs::file_time_type::clock::now() - std::chrono::minutes(2));
    ASSERT_EQ(run.start().status, 0);
    const Tree left = tree_contents(k);
    for (const auto& [name, bytes] : run.older)
        EXPECT_TRUE(std::ranges::any_of(left, [&](const auto& file) { return file.second == bytes; }))
            << "the older " << name << " is lost:" << described(left, run.older, run.newer);
    EXPECT_EQ(run.records(), 0u);
}

// The start that undoes the killed create is itself killed, or has a call fail (EIO, as a failing
// drive gives), at each call that changes the folder or the record (every one a start traced whole
// makes, counted): the starts after it, past the grace, leave the older set whole and nothing
// hidden; a piece whose removal failed is removed by a later start before the older one is put
// back at its name.
TEST(KilledPlacement, AStartKilledOrFailingWhileItUndoesASetLeavesItToTheNextStart) {
    if (!have_program("strace")) GTEST_SKIP() << "needs strace";
    KilledCreate run;
    if (!as_normal_user(run.tmp)) GTEST_SKIP() << "running as root without setpriv";
    const std::vector<std::string> start_words = {normal_user_program(qvtool_path()).string(), "list",
                                                  (run.base / "tiny.zip").string()};
    const auto killed_set = [&](const fs::path& k) {
        fs::remove_all(k);
        lay_out(k, run.older);
        return run.killed_in(k);
    };
    const fs::path k = run.base / "k";
    ASSERT_EQ(killed_set(k), "");
    age_hidden(k);
    const fs::path log = run.base / "start.log";
    ASSERT_EQ(run_command(traced_as_user(run.tmp, {"-o", log.string()}, start_words)).status, 0);
    std::map<std::string, long> calls;
    for (const Call& call : traced_calls(read_file(log)))
        if (call.name != "pwrite64" && call.name != "flock" && call.name != "fsync") ++calls[call.name];
    ASSERT_FALSE(calls.empty());
    std::string faults;
    for (const auto& [name, count] : calls) {
        for (long nth = 1; nth <= count; ++nth) {
            for (const std::string how : {"error=EINTR:signal=SIGKILL", "error=EIO"}) {
                const std::string where = fmt::format("{} #{} {}: ", name, nth, how);
                ASSERT_EQ(killed_set(k), "") << where;
                age_hidden(k);
                run_command(traced_as_user(run.tmp, {"-o", log.string(), fmt::format("--inject={}:{}:when={}", name, how, nth)},
                                           start_words));
                for (int again = 0; again < 2; ++again) {
                    age_hidden(k);
                    if (run.start().status != 0) faults += where + "a start after it failed\n";
                }
                if (tree_contents(k) != run.older) faults += where + "the older set is not whole:" + described(tree_contents(k), run.older, run.newer) + "\n";
            }
        }
    }
    EXPECT_EQ(faults, "");
}

// ---- a version before this one, sharing the temporary folder ----

// The start of a version before records told their format (as two installed versions share a
// temporary folder, or a user goes back to the older one) reads as a record every file of the
// user's temporary root named "quarvel-beside-", 16 upper-case hexadecimal digits and ".tmp", and
// removes every other item there whose name has the form of one of its own kinds, held by no
// process. A record this version writes has neither form.
const std::vector<std::string> OLDER_RECORD_FORMS = {"quarvel-beside-[0-9A-F]{16}\\.tmp"};
const std::vector<std::string> OLDER_ITEM_FORMS = {
    "quarvel-(tape|joined|zw|salvage|data|hdr|open|newdirs|libarchive-cache|libarchive-entry|libarchive-read)-[0-9A-F]{16}\\.tmp",
    "quarvel-(s|bcj2s)[0-9]+-[0-9A-F]{16}\\.tmp",
    "quarvel-(wg[0-9]+\\.(lz|bin|enc)|whdr\\.(in|lz))-[0-9A-F]{12}\\.tmp",
    "quarvel-(edit|convert|opsdir)-[0-9a-f]{16}",
    "quarvel-sandbox-[0-9A-Za-z]{6}",
};

TEST(KilledPlacement, ARecordThisVersionWritesIsNeitherReadNorRemovedByAnOlderVersionsStart) {
    KilledCreate run;
    if (!as_normal_user(run.tmp)) GTEST_SKIP() << "running as root without setpriv";
    const fs::path k = run.base / "k";
    lay_out(k, run.older);
    ASSERT_EQ(run.killed_in(k), "");
    const std::vector<fs::path> records = records_in(run.tmp);
    ASSERT_EQ(records.size(), 1u) << "the killed create left no record";
    const std::string name = records.front().filename().string();
    for (const std::string& form : OLDER_RECORD_FORMS)
        EXPECT_FALSE(std::regex_match(name, std::regex(form))) << name << ": an older version reads it as its own record";
    for (const std::string& form : OLDER_ITEM_FORMS)
        EXPECT_FALSE(std::regex_match(name, std::regex(form))) << name << ": an older version removes it as its own item";
    // This version reads it.
    age_hidden(k);
    ASSERT_EQ(run.start().status, 0);
    const Tree left = tree_contents(k);
    EXPECT_TRUE(left == run.older || left == run.newer) << "neither set stands whole:" << described(left, run.older, run.newer);
    EXPECT_EQ(run.records(), 0u);
}

// A record as the version before records told their format wrote it, of a create killed as it
// placed its pieces: each line the item's kind, its path and its identity (device, inode and
// last-write time, 16 upper-case hexadecimal digits each, '-' for none), each ended by a zero
// byte. A start of this version mends the set from it and lets it go.
TEST(KilledPlacement, ARecordOfTheVersionBeforeIsMended) {
    KilledCreate run;
    if (!as_normal_user(run.tmp)) GTEST_SKIP() << "running as root without setpriv";
    const fs::path k = run.base / "k";
    lay_out(k, run.older);
    ASSERT_EQ(run.killed_in(k), "");
    // This version's record gives way to the one the version before wrote for the same run.
    for (const fs::path& record : records_in(run.tmp)) fs::remove(record);
    const fs::path real = fs::canonical(k);
    std::optional<fs::path> staging;
    for (const auto& item : fs::directory_iterator(real))
        if (item.path().filename().string().starts_with(".x.tar.quarvel-create-")) staging = item.path();
    ASSERT_TRUE(staging) << "no staging folder beside the set";
    const auto identity = [](const fs::path& path, bool with_time) {
        const auto meta = qv::platform::metadata(path, false);
        EXPECT_TRUE(meta) << path;
        return fmt::format("{:016X}{:016X}", meta->device, meta->inode) +
               (with_time ? fmt::format("{:016X}", meta->mtime) : std::string(16, '-'));
    };
    std::string text;
    const auto line = [&](const std::string& kind, const fs::path& path, const std::string& id) {
        text += kind + '\0' + path.string() + '\0' + id + '\0';
    };
    line("dquarvel-create", *staging, identity(*staging, false));
    for (const std::string name : {"x.tar.001", "x.tar.002", "x.tar.003"}) {
        // The new piece stands at the name once placed, in the staging folder until then; the
        // older file the other way round.
        const bool placed = read_file(real / name) == run.newer.at(name);
        line("fquarvel-piece", real / name, identity(placed ? real / name : *staging / name, true));
        line("fquarvel-aside", *staging / name, identity(placed ? *staging / name : real / name, true));
    }
    const fs::path record = run.tmp / ("quarvel-" + std::to_string(run_user())) / "quarvel-beside-0123456789ABCDEF.tmp";
    write_file(record, text);
    fs::permissions(record, fs::perms::owner_read | fs::perms::owner_write);
    if (running_as_root()) {
        ASSERT_EQ(::chown(record.c_str(), NORMAL_USER, NORMAL_USER), 0);
    }
    age_hidden(k);
    ASSERT_EQ(run.start().status, 0);
    const Tree left = tree_contents(k);
    EXPECT_TRUE(left == run.older || left == run.newer) << "neither set stands whole:" << described(left, run.older, run.newer);
    EXPECT_EQ(run.records(), 0u);
}

// ---- a placement that fails midway: a drive that errs, or turns read-only ----

// How a drive fails under the thread that places the pieces: its `exchange`th swap of a piece with
// the file at its name fails (EIO), and with `swaps` every later swap too; with `renames` every
// rename from there on, with `removals` every removal of a file or folder on the drive.
struct DriveFailure {
    long exchange = 0;
    bool swaps = false, renames = false, removals = false;
};

// The strace options that make `failure` happen, counted on a traced run of the same work that did
// not fail: strace counts each thread's calls of each name apart. `fault` tells where the count
// does not find the swap, or another thread makes as many calls of a name.
std::vector<std::string> failing_drive(const std::vector<Call>& calls, const DriveFailure& failure, std::string& fault) {
    const auto swap = [](const Call& c) { return c.name == "renameat2" && c.text.find("RENAME_EXCHANGE") != std::string::npos; };
    const auto first = std::ranges::find_if(calls, swap);
    if (first == calls.end()) {
        fault = "no call swaps a piece with the file at its name";
        return {};
    }
    const std::string thread = first->thread;
    std::map<std::string, long> before;  // the thread's calls of each name before the failing swap
    long swaps = 0;
    for (const Call& c : calls) {
        if (c.thread != thread) continue;
        if (swap(c) && ++swaps == failure.exchange) break;
        ++before[c.name];
    }
    if (swaps < failure.exchange) {
        fault = fmt::format("the run makes {} swaps", swaps);
        return {};
    }
    std::vector<std::string> options = {
        fmt::format("--inject=renameat2:error=EIO:when={}{}", before["renameat2"] + 1, failure.swaps ? "+" : "")};
    std::vector<std::string> onward;
    if (failure.renames) onward.insert(onward.end(), {"rename", "renameat"});
    // The drive's removals go by unlinkat; the record, on the drive of the temporary folder, goes
    // by unlink, which is left alone.
    if (failure.removals) onward.insert(onward.end(), {"unlinkat", "rmdir"});
    for (const std::string& name : onward) options.push_back(fmt::format("--inject={}:error=EIO:when={}+", name, before[name] + 1));
    std::map<std::string, std::map<std::string, long>> others;  // name -> thread -> calls
    for (const Call& c : calls)
        if (c.thread != thread) ++others[c.name][c.thread];
    onward.push_back("renameat2");
    for (const std::string& name : onward)
        for (const auto& [other, count] : others[name])
            if (count > before[name]) fault += fmt::format("thread {} makes {} calls {} too\n", other, count, name);
    return options;
}

// A create with volumes over an older set, and the bridge's split of a file over an older split
// (once with a quit after it), whose drive fails midway through the placement: the run fails, and
// once the drive is well again a start past the grace leaves the older set whole, nothing hidden,
// and no record; so too where the drive errs at one swap, which the run undoes, and then fails to
// remove the run's folder. The same runs killed at each changing call after the failure (what
// they undo, remove and record; counted, not picked) leave the same after a start, but for the
// kill as a run that undid its work whole removes its record: that record waits (see below).
TEST(KilledPlacement, APlacementWhoseDriveFailsMidwayLeavesTheOlderSetAfterAStart) {
    if (!have_program("strace")) GTEST_SKIP() << "needs strace";
    if (!as_normal_user("/")) GTEST_SKIP() << "running as root without setpriv";
    const UserRuns runs;
    const fs::path& base = runs.base.path();
    write_file(base / "in-3" / "data.bin", random_text(50'000, 1));
    write_file(base / "in-4" / "data.bin", random_text(70'000, 3));
    const Tree older_created = created_set(base / "in-3", base / "made-3");
    const std::string long_source = random_text(400'000, 4), short_source = random_text(300'000, 5);
    Tree older_split = split_set(long_source, 102'400);
    older_split["x.tar"] = short_source;
    give_to_normal_user(base);

    const auto create = [&](const fs::path& k, const fs::path&) -> std::vector<std::string> {
        return {runs.qvtool_program, "create", (k / "x.tar").string(), (base / "in-4").string(), "--volume", "20000"};
    };
    const auto split = [&](bool then_quit) {
        return [&, then_quit](const fs::path& k, const fs::path& tmp) { return runs.split(k, tmp, then_quit); };
    };
    struct FailingRow {
        std::string name;
        Tree older;
        std::function<std::vector<std::string>(const fs::path& k, const fs::path& tmp)> run;
        DriveFailure failure;
    };
    const DriveFailure from_third{.exchange = 3, .swaps = true, .renames = true, .removals = true};
    const DriveFailure third_alone{.exchange = 3};
    const FailingRow rows[] = {
        {"create, 3 older pieces and 4 new, the drive failing from the 3rd swap on", older_created, create, from_third},
        {"create, the 2nd swap failing, then every removal", older_created, create,
         {.exchange = 2, .swaps = false, .renames = false, .removals = true}},
        {"create, the 3rd swap failing alone", older_created, create, third_alone},
        {"split, 4 older pieces and 3 new, the drive failing from the 3rd swap on", older_split, split(false), from_third},
        {"split, the drive failing from the 3rd swap on, then a quit", older_split, split(true), from_third},
        {"split, the 3rd swap failing alone", older_split, split(false), third_alone},
    };
    // A failed run killed before a changing call after its failure: its row, the options that make
    // it fail, and the call.
    struct Point {
        const FailingRow* row;
        std::vector<std::string> failing;
        KillPoint kill;
    };
    std::vector<Point> points;
    for (const FailingRow& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path at = base / "rows" / row.name.substr(0, row.name.find(',')) / std::to_string(&row - rows);
        const fs::path counted = at / "counted", failed = at / "failed";
        lay_out(counted / "k", row.older);
        lay_out(counted / "tmp", {});
        const auto traced = run_command(traced_as_user(counted / "tmp", {"-o", (counted / "log").string()},
                                                       row.run(counted / "k", counted / "tmp")));
        ASSERT_EQ(traced.status, 0) << traced.output;
        ASSERT_NE(tree_contents(counted / "k"), row.older);
        std::string fault;
        std::vector<std::string> options = failing_drive(traced_calls(read_file(counted / "log")), row.failure, fault);
        ASSERT_EQ(fault, "");

        const fs::path k = failed / "k", tmp = failed / "tmp";
        lay_out(k, row.older);
        lay_out(tmp, {});
        options.insert(options.end(), {"-o", (failed / "log").string()});
        const auto run = run_command(traced_as_user(tmp, options, row.run(k, tmp)));
        EXPECT_TRUE(run.status != 0 || run.output.find("\"ok\":false") != std::string::npos) << "the run did not fail: " << run.output;
        const std::vector<Call> calls = traced_calls(read_file(failed / "log"));
        const auto failure = std::ranges::find_if(calls, [](const Call& c) { return c.text.ends_with("(INJECTED)"); });
        ASSERT_NE(failure, calls.end()) << "nothing failed";
        options.resize(options.size() - 2);
        std::map<std::string, long> counted_calls;
        for (auto it = calls.begin(); it != calls.end(); ++it) {
            if (it->thread != failure->thread) continue;
            const long nth = ++counted_calls[it->name];
            const bool failing = std::ranges::any_of(options, [&](const std::string& o) { return o.starts_with("--inject=" + it->name + ":"); });
            if (it > failure && !failing) points.push_back({&row, options, {it->name, nth, it->text}});
        }
        age_hidden(k);
        ASSERT_EQ(start(tmp, runs.tiny).status, 0);
        const Tree left = tree_contents(k);
        EXPECT_TRUE(left == row.older) << "the older set is not back whole, or something stays hidden:"
                                   << described(left, row.older, tree_contents(counted / "k"));
        EXPECT_EQ(records_in(tmp).size(), 0u) << "a record stays";
    }

    const auto faults = in_parallel(points.size(), [&](std::size_t i) -> std::string {
        const Point& point = points[i];
        const std::string where = fmt::format("{}, failing, killed before {} #{} ({}): ", point.row->name, point.kill.name,
                                              point.kill.nth, point.kill.call.substr(0, 160));
        std::string fault = runs.killed_then_started(base / "killed" / std::to_string(i), point.row->older, nullptr,
                                                     point.row->run, point.failing, point.kill, where);
        // A run that undid its work whole, killed as it removes its record, leaves nothing it made
        // in the folder: a start cannot tell that folder from a copy of the drive made before the
        // run, so the record waits as for a drive not mounted, touching nothing.
        if (point.kill.call.find("quarvel-beside") != std::string::npos && fault == where + "a record stays\n") fault.clear();
        return fault;
    });
    std::string all;
    for (const std::string& fault : faults) all += fault;
    EXPECT_EQ(all, "") << points.size() << " kill points";
    std::cout << points.size() << " kill points after the failure\n";
}

// Where the file system cannot swap two names (some network and FUSE file systems: here every
// renameat2 fails with EINVAL, as there), a piece takes its name in three moves, which set the
// file at its name aside first. A create over an older set whose last move of the third piece
// fails: the run fails, and the older set stands whole, the file set aside back at its name, also
// after a start. Killed at any point of its placement instead, it leaves one set whole after a
// start.
TEST(KilledPlacement, APlacementWithoutSwapsWhoseLastMoveFailsPutsTheFileItSetAsideBack) {
    if (!have_program("strace")) GTEST_SKIP() << "needs strace";
    if (!as_normal_user("/")) GTEST_SKIP() << "running as root without setpriv";
    const UserRuns runs;
    const fs::path& base = runs.base.path();
    write_file(base / "in-3" / "data.bin", random_text(50'000, 1));
    write_file(base / "in-4" / "data.bin", random_text(70'000, 3));
    const Tree older = created_set(base / "in-3", base / "made-3");
    give_to_normal_user(base);
    const auto create = [&](const fs::path& k) {
        return std::vector<std::string>{runs.qvtool_program, "create", (k / "x.tar").string(), (base / "in-4").string(),
                                        "--volume", "20000"};
    };
    const std::string no_swaps = "--inject=renameat2:error=EINVAL";

    // The move of the third piece onto its name, counted on a run that does not fail.
    const fs::path counted = base / "counted", failed = base / "failed";
    lay_out(counted / "k", older);
    lay_out(counted / "tmp", {});
    ASSERT_EQ(run_command(traced_as_user(counted / "tmp", {no_swaps, "-o", (counted / "log").string()}, create(counted / "k"))).status, 0);
    long nth = 0;
    for (const Call& call : traced_calls(read_file(counted / "log"))) {
        if (call.name != "link") continue;
        ++nth;
        if (call.text.find("x.tar.003.placing\", ") != std::string::npos) break;
    }
    ASSERT_NE(read_file(counted / "log").find("x.tar.003.placing\", "), std::string::npos) << "no piece moved in three steps";

    lay_out(failed / "k", older);
    lay_out(failed / "tmp", {});
    const auto run = run_command(traced_as_user(
        failed / "tmp", {no_swaps, fmt::format("--inject=link:error=EIO:when={}", nth), "-o", (failed / "log").string()},
        create(failed / "k")));
    EXPECT_NE(run.status, 0) << "the run did not fail";
    EXPECT_TRUE(tree_contents(failed / "k") == older) << "the older set is not whole after the run:"
                                                      << described(tree_contents(failed / "k"), older, {});
    age_hidden(failed / "k");
    ASSERT_EQ(start(failed / "tmp", runs.tiny).status, 0);
    EXPECT_TRUE(tree_contents(failed / "k") == older) << "the older set is not whole after a start:"
                                                      << described(tree_contents(failed / "k"), older, {});
    EXPECT_EQ(records_in(failed / "tmp").size(), 0u) << "a record stays";

    // The same run killed at each changing call from its first placement to its end (but the
    // swaps, which fail at once), then a start past the grace: one set whole, nothing hidden.
    std::string fault;
    std::vector<KillPoint> points;
    for (KillPoint& point : kill_points(traced_calls(read_file(counted / "log")), "x.tar.001", fault))
        if (point.name != "renameat2") points.push_back(std::move(point));
    ASSERT_EQ(fault, "");
    const Tree newer = tree_contents(counted / "k");
    const auto faults = in_parallel(points.size(), [&](std::size_t i) {
        const std::string where = fmt::format("without swaps, killed before {} #{} ({}): ", points[i].name, points[i].nth,
                                              points[i].call.substr(0, 160));
        return runs.killed_then_started(base / "killed" / std::to_string(i), older, &newer,
                                        [&](const fs::path& k, const fs::path&) { return create(k); }, {no_swaps},
                                        points[i], where);
    });
    std::string all;
    for (const std::string& f : faults) all += f;
    EXPECT_EQ(all, "") << points.size() << " kill points";
    std::cout << points.size() << " kill points without swaps\n";
}

// A create over an older set on a drive (an ext4 file system made at test time) that turns
// read-only as the third piece is about to take its name (as ext4 does after an error of the
// disk): the run fails. Once the drive is writable again, a start past the grace leaves the older
// set whole, nothing hidden, and no record.
TEST(KilledPlacement, APlacementOnADriveTurnedReadOnlyMidwayLeavesTheOlderSetOnceItIsWritable) {
    if (!running_as_root()) GTEST_SKIP() << "only root can mount a drive";
    if (!have_program("mkfs.ext4") || !have_program("losetup")) GTEST_SKIP() << "needs mkfs.ext4 and losetup";
    KilledCreate run;
    const fs::path& base = run.base.path();
    const fs::path drive = base / "drive.img", at = base / "at", flag = run.tmp / "paused";
    ASSERT_EQ(run_command({"mkfs.ext4", "-q", "-F", drive.string(), "8M"}).status, 0);
    fs::create_directories(at);
    const auto mounted = in_own_mount({"mount", "-o", "loop", drive.string(), at.string()}, [&]() -> std::string {
        std::string faults;
        const auto remount = [&](const char* how) {
            const auto done = run_command({"mount", "-o", std::string("remount,") + how, at.string()});
            if (done.status != 0) faults += std::string("remount ") + how + ": " + done.output;
        };
        lay_out(at / "k", run.older);
        std::string asan = "verify_asan_link_order=0";
        if (const char* old = std::getenv("ASAN_OPTIONS"); old && *old) asan = std::string(old) + ":" + asan;
        CommandResult ended;
        std::atomic<bool> finished{false};
        std::thread create([&] {
            ended = run_command(as_user(
                run.tmp, {"env", "LD_PRELOAD=" + normal_user_program(QV_KILL_AT_RENAME).string(),
                          "QV_PAUSE_AT_RENAME=x.tar.003", "QV_PAUSE_FLAG=" + flag.string(), "ASAN_OPTIONS=" + asan,
                          normal_user_program(qvtool_path()).string(), "create", (at / "k" / "x.tar").string(),
                          (base / "in-4").string(), "--volume", "20000"}));
            finished = true;
        });
        // The run pauses as it is about to move its third piece onto its name, however long that takes.
        while (!fs::exists(flag) && !finished) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const bool paused = fs::exists(flag);
        if (paused) remount("ro");
        fs::remove(flag);
        create.join();
        if (!paused) return "the run ended before its third piece: " + ended.output;
        if (ended.status == 0 || ended.output.find("Read-only file system") == std::string::npos)
            faults += "the run did not fail on the read-only drive: " + ended.output + "\n";
        remount("rw");
        age_hidden(at / "k");
        if (run.start().status != 0) faults += "the start failed\n";
        const Tree left = tree_contents(at / "k");
        if (left != run.older)
            faults += "the older set is not back whole, or something stays hidden:" + described(left, run.older, run.newer) + "\n";
        if (run.records() != 0) faults += "the record stays\n";
        return faults;
    });
    if (!mounted) GTEST_SKIP() << "no loop device could be mounted here: not tried";
    EXPECT_EQ(*mounted, "");
}

}  // namespace placement_kill
