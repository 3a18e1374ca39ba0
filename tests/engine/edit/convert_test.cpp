// Conversion: every readable kind made by peers into every writable format, compared by the
// trees peers extract; names stored more than once; the refusals; the limits of the extraction;
// cancel and progress.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "edit_fixture.h"
#include "engine/archive/archive_ops.h"
#include "engine/edit/convert.h"
#include "platform/temp_root.h"
#include "support/test_support.h"

namespace qv::edit {
namespace {

namespace fs = std::filesystem;
using test::run_command;
using test_fixture::IsolatedTemp;

using Tree = std::map<std::string, std::string>;

// Each key is a path relative to the tree's root, and the content "<dir>" marks a folder. The
// entries cover what a conversion can lose: a folder with nothing in it, a file of no bytes, a
// nested file, a name outside ASCII. The tree is built afresh for the source and for the
// expectation, so random_text has to return the same text for the same arguments.
Tree convert_tree() {
    return {{"docs", "<dir>"},
            {"docs/a.txt", "alpha " + test::random_text(40000, 3)},
            {"docs/sub", "<dir>"},
            {"docs/sub/b.txt", "beta\n"},
            {"empty", "<dir>"},
            {"top.txt", "top level"},
            {"zero.bin", ""},
            {"名字.txt", "unicode name"}};
}

void write_tree(const fs::path& root, const Tree& tree) {
    // The map is sorted, so a folder comes before what lies in it: "docs" is created before
    // "docs/a.txt" is written.
    for (const auto& [name, content] : tree) {
        if (content == "<dir>") fs::create_directories(root / name);
        else test::write_file(root / name, content);
    }
}

// ASSERT_EQ returns from this function alone, and needs it to be void. The caller runs on after a
// failure unless it checks HasFailure() itself.
void must(const test::CommandResult& r, const std::string& what) { ASSERT_EQ(r.status, 0) << what << ":\n" << r.output; }

struct SourceKind {
    std::string name;
    std::string file;
    // Handed to convert_archive and to the 7zz check of the source. It has to match the password
    // spelled out in argv.
    std::optional<std::string> password;
    std::vector<std::string> argv;  // run in the source folder; OUT is replaced by the archive path
    // False when the archiver is told to store no folder records. A folder without files then
    // leaves no trace in the archive, and the expected tree must drop it.
    bool keeps_empty_dirs = true;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// SourceKind. Failures then show the kind's name rather than its raw bytes.
void PrintTo(const SourceKind& kind, std::ostream* out) { *out << kind.name; }

// Other tests pick rows by index, 0 for the plain ZIP and 4 for the plain tar, so new rows belong
// at the end. Each name becomes part of a test name: keep it unique, with letters, digits and
// underscores. Archiving "." makes tar store names that begin with "./", and -mhe=on encrypts the
// 7z header too, so even the names need the password.
std::vector<SourceKind> source_kinds() {
    return {
        {"zip", "s.zip", std::nullopt, {"zip", "-q", "-r", "OUT", "."}},
        {"zip_no_dirs", "s.zip", std::nullopt, {"zip", "-q", "-r", "-D", "OUT", "."}, false},
        {"sevenz", "s.7z", std::nullopt, {"7zz", "a", "-bd", "-y", "OUT", "."}},
        {"sevenz_password", "s.7z", "Pw-42", {"7zz", "a", "-bd", "-y", "-pPw-42", "-mhe=on", "OUT", "."}},
        {"tar", "s.tar", std::nullopt, {"tar", "-cf", "OUT", "."}},
        {"tar_gz", "s.tar.gz", std::nullopt, {"tar", "-czf", "OUT", "."}},
        {"tar_bz2", "s.tar.bz2", std::nullopt, {"tar", "-cjf", "OUT", "."}},
        {"tar_xz", "s.tar.xz", std::nullopt, {"tar", "-cJf", "OUT", "."}},
        {"tar_zst", "s.tar.zst", std::nullopt, {"tar", "--zstd", "-cf", "OUT", "."}},
    };
}

struct TargetKind {
    ArchiveFormat format;
    std::string file;
};

// The list is kept by hand: a format added to ArchiveFormat is not tested by the matrix until it
// has a row here. The extensions matter as well, since peers may choose their reader by them.
std::vector<TargetKind> target_kinds() {
    return {{ArchiveFormat::Zip, "t.zip"},       {ArchiveFormat::SevenZ, "t.7z"},     {ArchiveFormat::Tar, "t.tar"},
            {ArchiveFormat::TarGz, "t.tar.gz"},  {ArchiveFormat::TarBz2, "t.tar.bz2"}, {ArchiveFormat::TarXz, "t.tar.xz"},
            {ArchiveFormat::TarZst, "t.tar.zst"}};
}

// The peers' extraction of a converted archive: 7zz for ZIP and 7z, GNU tar for the tar family.
Tree peer_tree(const fs::path& archive, ArchiveFormat format, const fs::path& dest) {
    // tar -C needs the folder to exist already.
    fs::create_directories(dest);
    test::CommandResult r;
    if (format == ArchiveFormat::Zip || format == ArchiveFormat::SevenZ)
        r = run_command({"7zz", "x", "-bd", "-y", "-o" + dest.string(), archive.string()});
    else
        r = run_command({"tar", "-xf", archive.string(), "-C", dest.string()});
    // EXPECT, not ASSERT, because ASSERT cannot be used in a function that returns a value. After
    // a failed extraction the caller still gets whatever tree is there.
    EXPECT_EQ(r.status, 0) << r.output;
    return test::tree_contents(dest);
}

// The archive is written beside "src", not in it, so the archiver does not pick up its own output.
// The command runs inside "src" to get names relative to the tree, hence the output path must hold
// from another working folder.
fs::path make_source(const SourceKind& kind, const fs::path& dir) {
    write_tree(dir / "src", convert_tree());
    const fs::path out = dir / kind.file;
    // A copy, as the kind is const and shared; only this copy gets OUT replaced.
    std::vector<std::string> argv = kind.argv;
    for (auto& a : argv)
        if (a == "OUT") a = out.string();
    must(run_command(argv, dir / "src"), kind.name);
    return out;
}

// One test for each source kind, and each test loops over the targets: 9 sources into 7 formats
// make 63 conversions.
class ConvertMatrix : public ::testing::TestWithParam<SourceKind> {};

TEST_P(ConvertMatrix, EveryWritableFormatExtractsToTheSourceTree) {
    const SourceKind& kind = GetParam();
    test::ScratchDir dir;
    IsolatedTemp temp(dir.path());
    const fs::path source = make_source(kind, dir.path());
    // A failed archiver ends only the helper that ran it, so the test has to stop here itself.
    if (HasFailure()) return;
    Tree expected = convert_tree();
    // Only "empty" goes. "docs" and "docs/sub" have no records either, but extracting their files
    // creates them again.
    if (!kind.keeps_empty_dirs) expected.erase("empty");
    for (const TargetKind& target : target_kinds()) {
        SCOPED_TRACE(target.file);
        CreateOptions options;
        options.format = target.format;
        NullProgress progress;
        const CancelFlag cancel{false};
        // Archive and extraction folder are both named after the target, as in "out-t.zip" and
        // "x-t.zip", so no round finds an existing target or the files of an earlier one.
        const fs::path out = dir / ("out-" + target.file);
        auto converted = convert_archive(source, out, options, kind.password, test::default_limits(), progress, cancel);
        // A failed conversion ends the whole loop, while a tree that differs lets the remaining
        // formats run.
        ASSERT_TRUE(converted) << converted.error().display();
        EXPECT_EQ(peer_tree(out, target.format, dir / ("x-" + target.file)), expected);
    }
    // The source is untouched and no temporary folder remains.
    EXPECT_EQ(run_command({"7zz", "t", "-bd", "-p" + kind.password.value_or(""), source.string()}).status, 0);
    for (const auto& e : fs::directory_iterator(platform::private_temp_root().value()))
        EXPECT_FALSE(e.path().filename().string().starts_with("quarvel-convert-")) << e.path();
}

// The lambda names each instance after its kind, so a run can be filtered by "tar_gz" rather than
// by a number.
INSTANTIATE_TEST_SUITE_P(Sources, ConvertMatrix, ::testing::ValuesIn(source_kinds()),
                         [](const auto& info) { return info.param.name; });

TEST(ConvertArchive, Refusals) {
    test::ScratchDir dir;
    IsolatedTemp temp(dir.path());
    // Row 0 writes "s.zip", the file name that the second case below spells out again.
    const fs::path source = make_source(source_kinds()[0], dir.path());
    // An archive of folders alone, written by python.
    must(run_command({"python3", "-c",
                      "import zipfile,sys\n"
                      "with zipfile.ZipFile(sys.argv[1],'w') as z:\n"
                      "  z.writestr('a/',''); z.writestr('a/b/','')\n",
                      (dir / "dirs.zip").string()}),
         "python");
    test::write_file(dir / "exists.zip", "keep me");
    const auto source_text = source.string();
    struct Case {
        fs::path source, target;
        std::string message;
    };
    // The second case names the source by another spelling: for "/tmp/x/s.zip" it builds
    // "/tmp/x//./s.zip". The strings differ but the file is the same, so comparing text alone
    // would not catch it.
    const std::vector<Case> cases = {
        {source, source, "参数错误: 源与目标不能是同一个文件"},
        {source, fs::path(source_text.substr(0, source_text.rfind('/')) + "//./s.zip"), "参数错误: 源与目标不能是同一个文件"},
        {source, dir / "exists.zip", "参数错误: 目标文件已存在：" + (dir / "exists.zip").string()},
        {dir / "dirs.zip", dir / "new.zip", "参数错误: 源压缩包没有任何文件条目"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target.string());
        NullProgress progress;
        const CancelFlag cancel{false};
        auto result = convert_archive(c.source, c.target, {}, std::nullopt, test::default_limits(), progress, cancel);
        // Must be an ASSERT: the next line reads error(), which a successful result does not have.
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().display(), c.message);
    }
    EXPECT_EQ(test::read_file(dir / "exists.zip"), "keep me");
    EXPECT_FALSE(fs::exists(dir / "new.zip"));
    for (const auto& e : fs::directory_iterator(platform::private_temp_root().value()))
        EXPECT_FALSE(e.path().filename().string().starts_with("quarvel-convert-")) << e.path();
}

// A ZIP written by python's zipfile, which stores a name as often as it is given.
void python_zip(const fs::path& archive, const std::string& members) {
    // The members are pasted into the script as a Python list literal, and a name that ends in "/"
    // is stored as a folder. "-W ignore" silences zipfile's warning about duplicate names, which
    // are wanted here.
    must(run_command({"python3", "-W", "ignore", "-c",
                      "import sys, zipfile\n"
                      "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                      "  for name, text in " + members + ": z.writestr(name, text)\n",
                      archive.string()}),
         "python");
}

// (name without trailing '/', content or "<dir>") of every member, as the peers read them: 7zz for
// 7z and ZIP, python's tarfile for the tar family.
std::multiset<std::pair<std::string, std::string>> peer_members(const fs::path& archive) {
    // The script reads the records instead of extracting to disk, where two records of one folder
    // would merge unseen. It prints one line per member, name, tab, content, so a member's text
    // must not hold a line break.
    const char* script = R"(
import subprocess, sys, tarfile, zipfile
path = sys.argv[1]
if path.endswith('.zip'):
    with zipfile.ZipFile(path) as z:
        rows = [(i.filename, '<dir>' if i.is_dir() else z.read(i).decode()) for i in z.infolist()]
elif path.endswith('.7z'):
    listing = subprocess.run(['7zz', 'l', '-ba', '-slt', path], capture_output=True, text=True, check=True).stdout
    rows = []
    for block in listing.split('\n\n'):
        fields = dict(line.split(' = ', 1) for line in block.splitlines() if ' = ' in line)
        if 'Path' not in fields: continue
        if fields.get('Attributes', '').startswith('D'): rows.append((fields['Path'], '<dir>'))
        else: rows.append((fields['Path'], subprocess.run(['7zz', 'e', '-so', path, fields['Path']], capture_output=True, text=True, check=True).stdout))
else:
    with tarfile.open(path) as t:
        rows = [(m.name, '<dir>' if m.isdir() else t.extractfile(m).read().decode()) for m in t.getmembers()]
for name, text in rows: print(name.rstrip('/') + '\t' + text)
)";
    const auto listed = run_command({"python3", "-c", script, archive.string()});
    EXPECT_EQ(listed.status, 0) << listed.output;
    // A multiset, so that a record stored twice counts twice and fails the comparison with a list
    // that has it once.
    std::multiset<std::pair<std::string, std::string>> members;
    std::istringstream lines(listed.output);
    for (std::string line; std::getline(lines, line);) {
        // Splits at the first tab: "d\t<dir>" gives "d" and "<dir>". Without a tab, find returns
        // npos and npos + 1 wraps to 0, so the whole line lands in both halves and shows up as a
        // mismatch.
        const auto tab = line.find('\t');
        members.emplace(line.substr(0, tab), line.substr(tab + 1));
    }
    return members;
}

// A file name stored more than once cannot be extracted twice: the conversion refuses it, naming
// it, rather than keep one of the files and drop the other; writes nothing. A folder stored twice
// is one folder, with the files of both its records.
TEST(ConvertArchive, AFileNameStoredTwiceIsRefusedAndAFolderNameIsOneFolder) {
    test::ScratchDir dir;
    IsolatedTemp temp(dir.path());
    const fs::path twice = dir / "dup.zip";
    python_zip(twice, "[('a.txt', 'first'), ('b.txt', 'bravo'), ('a.txt', 'second')]");
    const fs::path folders = dir / "folders.zip";
    // Five records, and four members expected: the second "d/" adds nothing, yet "d/q.txt" after
    // it must survive.
    python_zip(folders, "[('b.txt', 'bravo'), ('d/', ''), ('d/p.txt', 'p'), ('d/', ''), ('d/q.txt', 'q')]");
    const std::multiset<std::pair<std::string, std::string>> expected = {
        {"b.txt", "bravo"}, {"d", "<dir>"}, {"d/p.txt", "p"}, {"d/q.txt", "q"}};
    const std::pair<ArchiveFormat, std::string> targets[] = {
        {ArchiveFormat::SevenZ, "out.7z"}, {ArchiveFormat::TarGz, "out.tar.gz"}, {ArchiveFormat::Zip, "out.zip"}};
    // Both conversions of a round write to the same name. The second can succeed only if the
    // refused one left no file, since an existing target is refused.
    for (const auto& [format, name] : targets) {
        SCOPED_TRACE(name);
        NullProgress progress;
        const CancelFlag cancel{false};
        auto refused = convert_archive(twice, dir / name, {.format = format}, std::nullopt, test::default_limits(),
                                       progress, cancel);
        // The "ok" branch keeps error() from being read on a success and makes the failure message
        // plain.
        EXPECT_EQ(refused ? "ok" : refused.error().display(), "参数错误: 包内已存在同名条目：a.txt");
        EXPECT_FALSE(fs::exists(dir / name));
        auto done = convert_archive(folders, dir / name, {.format = format}, std::nullopt, test::default_limits(),
                                    progress, cancel);
        ASSERT_TRUE(done) << done.error().display();
        EXPECT_EQ(peer_members(dir / name), expected);
    }
}

// A folder and a file of one name cannot both be extracted: the conversion says so in the
// edits' words, not in the system's, and writes nothing.
TEST(ConvertArchive, AFolderAndAFileOfOneNameAreRefused) {
    test::ScratchDir dir;
    IsolatedTemp temp(dir.path());
    // The clash is tried with the file first, with the folder first, and with a folder that has no
    // record: "a/b.txt" alone makes "a" a folder. The name reported is the same in either order.
    const struct {
        std::string members;
        std::string taken;
    } rows[] = {
        {"[('x', 'file x'), ('x/', ''), ('x/y.txt', 'y')]", "x"},
        {"[('x/', ''), ('x/y.txt', 'y'), ('x', 'file x')]", "x"},
        {"[('a', 'file a'), ('a/b.txt', 'b')]", "a"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.members);
        const fs::path source = dir / "clash.zip";
        // The rows share one path. Removing the file first, which is no error when it is missing,
        // keeps a row from running on the archive of the row before.
        fs::remove(source);
        python_zip(source, row.members);
        NullProgress progress;
        const CancelFlag cancel{false};
        auto done = convert_archive(source, dir / "out.7z", {.format = ArchiveFormat::SevenZ}, std::nullopt,
                                    test::default_limits(), progress, cancel);
        EXPECT_EQ(done ? "ok" : done.error().display(), "参数错误: 包内已存在同名条目：" + row.taken);
        EXPECT_FALSE(fs::exists(dir / "out.7z"));
    }
}

// Records the reports; sets the cancel flag at a chosen scan step.
struct Recorder final : Progress {
    std::vector<std::tuple<Stage, std::uint64_t, std::uint64_t, std::string>> events;
    // Not owned. Cancelling needs both this and cancel_at; with either unset the recorder only
    // records.
    CancelFlag* cancel = nullptr;
    std::optional<std::uint64_t> cancel_at;
    void report(Stage stage, std::uint64_t done, std::uint64_t total, std::string_view entry) override {
        // The entry is copied because the view need not outlive the call. The event is stored
        // before the flag is set, so the report that cancels is counted too.
        events.emplace_back(stage, done, total, std::string(entry));
        if (cancel && cancel_at && stage == Stage::Scan && done == *cancel_at) cancel->store(true);
    }
};

TEST(ConvertArchive, ProgressRunsFromScanToDoneAndCancelStopsBetweenEntries) {
    test::ScratchDir dir;
    IsolatedTemp temp(dir.path());
    const fs::path source = make_source(source_kinds()[4], dir.path());  // tar
    OpenArchive opened = open_archive(source, std::nullopt, CancelFlag{false}).value();
    // Counts the entries independently of the conversion, folder records included, as the number
    // of scan reports to expect.
    const std::size_t count = list_entries(opened).size();

    Recorder recorder;
    CancelFlag cancel{false};
    ASSERT_TRUE(convert_archive(source, dir / "p.zip", {}, std::nullopt, test::default_limits(), recorder, cancel));
    // The scan reports come first, one per entry, with a zero-based step: 0 to count - 1, out of
    // count.
    for (std::size_t i = 0; i < count; ++i) {
        EXPECT_EQ(std::get<0>(recorder.events[i]), Stage::Scan);
        EXPECT_EQ(std::get<1>(recorder.events[i]), i);
        EXPECT_EQ(std::get<2>(recorder.events[i]), count);
    }
    EXPECT_EQ(recorder.events.back(), std::make_tuple(Stage::Done, std::uint64_t{1}, std::uint64_t{1}, std::string()));

    Recorder stopping;
    // The flag from the first conversion can be reused: that recorder had no pointer to it, so it
    // is still false.
    stopping.cancel = &cancel;
    // Steps start at 0, so step 1 is the second entry. The events are then step 0 and step 1, two
    // in all.
    stopping.cancel_at = 1;
    auto result = convert_archive(source, dir / "c.zip", {}, std::nullopt, test::default_limits(), stopping, cancel);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, ErrorKind::Cancelled);
    EXPECT_EQ(stopping.events.size(), 2u);  // the second entry's report, then nothing more
    EXPECT_FALSE(fs::exists(dir / "c.zip"));
    for (const auto& e : fs::directory_iterator(platform::private_temp_root().value()))
        EXPECT_FALSE(e.path().filename().string().starts_with("quarvel-convert-")) << e.path();
}

TEST(ConvertInto, ExtractionLimitsHold) {
    test::ScratchDir dir;
    IsolatedTemp temp(dir.path());
    const fs::path source = make_source(source_kinds()[0], dir.path());
    OpenArchive opened = open_archive(source, std::nullopt, CancelFlag{false}).value();
    const std::vector<Entry> entries = list_entries(opened);
    // convert_into is called directly here, so the test supplies the staging folder itself.
    fs::create_directories(dir / "stage");
    NullProgress progress;
    const CancelFlag cancel{false};
    // Only "docs/a.txt" can exceed 1000 bytes, as the other files hold 12 at most. The other two
    // limits are unset, so the refusal has to come from max_entry.
    const ExtractLimits tight{.max_entry = 1000, .max_total = std::nullopt, .max_ratio = std::nullopt};
    auto refused = convert_into(opened, entries, dir / "stage", dir / "l.zip", {}, tight, progress, cancel);
    ASSERT_FALSE(refused);
    // The engine reports a size over the limits as a security block.
    EXPECT_EQ(refused.error().kind, ErrorKind::Security) << refused.error().display();
    EXPECT_FALSE(fs::exists(dir / "l.zip"));

    // Pins the limits that default settings give: 8 GiB for an entry, 64 GiB in total, and a ratio
    // of 10000. Changing those defaults means changing these lines.
    const ExtractLimits stored = settings_limits(Settings{});
    EXPECT_EQ(stored.max_entry, 8ULL << 30);
    EXPECT_EQ(stored.max_total, 64ULL << 30);
    EXPECT_EQ(stored.max_ratio, 10000u);
}

TEST(NextConvertInput, FolderEntriesCarryTheirContent) {
    auto entry = [](std::string name, bool is_dir) {
        Entry e;
        e.name = std::move(name);
        e.is_dir = is_dir;
        return e;
    };
    struct Case {
        std::vector<Entry> entries;
        std::vector<std::string> names;
    };
    // A folder entry stands for all that lies below it, so its files are not returned again, even
    // when they are listed before it, as "a/b/c.txt" is before "a/b". Files without a folder entry
    // come one by one. "./" itself yields nothing, and a leading "./" or trailing "/" is dropped
    // from names. In the last case "a" is a file, so it covers nothing.
    const std::vector<Case> cases = {
        {{entry("docs", true), entry("docs/a.txt", false), entry("docs/sub/b.txt", false), entry("top", false)},
         {"docs", "top"}},
        {{entry("docs/", true), entry("docs/a.txt", false)}, {"docs"}},
        {{entry("./", true), entry("./docs/", true), entry("./docs/a", false), entry("./t", false)}, {"docs", "t"}},
        {{entry("x/y/a.txt", false), entry("x/b.txt", false)}, {"x/y/a.txt", "x/b.txt"}},
        {{entry("a/b/c.txt", false), entry("a/b", true), entry("a", false)}, {"a/b", "a"}},
    };
    for (const Case& c : cases) {
        // The test never creates "/stage"; the paths are compared as values only.
        ConvertCursor cursor = convert_cursor(c.entries, "/stage");
        std::vector<std::string> names;
        std::vector<fs::path> paths;
        // An empty result ends the loop. A failure is a different thing: value() does not let it
        // pass for the end of the input.
        while (auto next = next_convert_input(cursor).value()) {
            names.push_back(next->name.value());
            paths.push_back(next->path);
        }
        EXPECT_EQ(names, c.names);
        for (std::size_t i = 0; i < paths.size(); ++i) {
            // Paths are built from the cleaned name: "./docs/" must give "/stage/docs", and
            // "/stage/./docs" would not compare equal.
            EXPECT_EQ(paths[i], fs::path("/stage") / names[i]);
        }
    }
}

}  // namespace
}  // namespace qv::edit
