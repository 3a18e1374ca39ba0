// Archives made by 7zz at test time: extraction must match `7zz x` byte for byte and the listing
// must match `7zz l -slt`.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <sstream>

#include <fmt/format.h>

#include "engine/archive/archive.h"
#include "engine/archive/archive_ops.h"
#include "engine/archive/extract.h"
#include "engine/core/file_helpers.h"
#include "engine/sevenz/archive.h"
#include "platform/file.h"
#include "support/test_support.h"

namespace qv::sevenz {
namespace {

namespace fs = std::filesystem;
using test::run_command;
using test::ScratchDir;

// One of the tree's files is an ELF executable, so that 7zz applies its x86 filter.
void make_tree(const fs::path& root) {
    // The tree mixes shapes that archivers treat differently: text with a long run of one letter,
    // a nested folder, an empty folder, an empty file and a name outside ASCII. notes.txt comes to
    // 40000 + 60000 = 100000 bytes, a size the qvtool listing test searches for, so the two must
    // change together.
    fs::create_directories(root / "docs" / "deep");
    fs::create_directories(root / "empty folder");
    test::write_file(root / "docs" / "notes.txt", test::random_text(40000, 1) + std::string(60000, 'a'));
    test::write_file(root / "docs" / "deep" / "table.csv", test::random_text(120000, 2));
    test::write_file(root / "noise.bin", test::random_text(200000, 3));
    test::write_file(root / "empty.txt", "");
    test::write_file(root / "名字 with space.txt", "unicode name\n");
    fs::copy_file("/bin/ls", root / "ls-copy");
    // The mode becomes exactly 0740 whatever /bin/ls has, so slt_attributes spells it "-rwxr-----"
    // on any machine.
    fs::permissions(root / "ls-copy", fs::perms::owner_all | fs::perms::group_read, fs::perm_options::replace);
}

// Values stay as the text 7zz prints. A field that is blank or not printed is an empty string,
// which is also what slt_time and slt_attributes return for an absent value, so both sides compare
// directly.
struct SltEntry {
    std::string size, packed, crc, attributes, modified, created, accessed;
};

// Path -> fields of `7zz l -slt`, in UTC.
std::map<std::string, SltEntry> slt_listing(const fs::path& archive, const std::string& password) {
    // TZ=UTC is needed because slt_time formats with gmtime_r; in local time the two texts would
    // differ by the zone's offset.
    const auto out = test::run_shell(fmt::format("TZ=UTC 7zz l -slt -p'{}' '{}'", password, archive.string()));
    std::map<std::string, SltEntry> entries;
    std::istringstream in(out.output);
    std::string line, path;
    bool in_entries = false;
    while (std::getline(in, line)) {
        // The block above the dashes describes the archive itself and has a Path of its own, so it
        // must not reach the entry fields.
        if (line == "----------") in_entries = true;
        if (!in_entries) continue;
        // "Size = 100000" splits at 4 into the key "Size" and the value "100000". A line without "
        // = ", such as the blank one between entries, becomes a key that matches nothing below.
        const auto eq = line.find(" = ");
        const std::string key = eq == std::string::npos ? line : line.substr(0, eq);
        const std::string value = eq == std::string::npos ? "" : line.substr(eq + 3);
        // Path comes first in an entry's block, and the fields after it are filed under the path
        // last seen. The map gains an entry at its first field, not at the Path line.
        if (key == "Path") path = value;
        else if (key == "Size") entries[path].size = value;
        else if (key == "CRC") entries[path].crc = value;
        else if (key == "Packed Size") entries[path].packed = value;
        else if (key == "Attributes") entries[path].attributes = value;
        else if (key == "Modified") entries[path].modified = value;
        else if (key == "Created") entries[path].created = value;
        else if (key == "Accessed") entries[path].accessed = value;
    }
    return entries;
}

std::string slt_time(std::optional<FileTime> t) {
    if (!t) return "";
    // A FileTime counts 100-nanosecond ticks, so 10000000 of them make one second.
    const std::time_t seconds = static_cast<std::time_t>((*t - UNIX_EPOCH_FILETIME) / 10000000);
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    // The Unix epoch is a whole number of seconds in ticks, so the remainder of the raw value is
    // already the fraction: 1234567 spare ticks print as ".1234567".
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:07}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec, *t % 10000000);
}

// 7-Zip's text for Windows attributes, with the Unix mode it keeps in the high 16 bits.
std::string slt_attributes(std::optional<std::uint32_t> a) {
    if (!a) return "";
    std::string text;
    // A bit's number is its index here: 0x20 is bit 5 and gives 'A', 0x10 is bit 4 and gives 'D'.
    // Bit 15 adds no letter, because it says that the high half holds a Unix mode.
    const char letters[] = "RHS8DAdNTsLCOIEV";
    for (int bit = 0; bit < 16; ++bit)
        if (*a & (1u << bit) && bit != 15) text += letters[bit];
    if (*a & 0x8000) {
        // Example: 0x81E08020 gives "A" from the low half, and the high half 0x81E0 is 0100740 in
        // octal, so the whole text is "A -rwxr-----".
        const std::uint32_t mode = *a >> 16;
        std::string m = (mode & 0170000) == 0040000 ? "d" : (mode & 0170000) == 0120000 ? "l" : "-";
        const char rwx[] = "rwx";
        // Bits run from 8 down to 0, so (8 - i) % 3 steps through r, w, x three times, for owner,
        // group and others.
        for (int i = 8; i >= 0; --i) m += (mode & (1u << i)) ? rwx[(8 - i) % 3] : '-';
        text += " " + m;
    }
    return text;
}

// Each test gets a fresh folder with the sample tree under "tree"; archives and extracted copies
// go beside the tree, so they are not packed into it.
class SevenZInterop : public ::testing::Test {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp, so the tree is not built and the test body does not run.
        if (!test::have_program("7zz")) GTEST_SKIP() << "7zz is not installed";
        make_tree(dir / "tree");
    }
    ScratchDir dir;
};

// The password stands apart from the options because the options go only to `7zz a`, while
// extraction, listing and open_archive need the password by itself.
struct InteropCase {
    std::string options;
    std::string password;
};

TEST_F(SevenZInterop, ExtractsAndListsLike7zz) {
    // The cases vary one thing at a time where they can: method, branch filter, solid grouping,
    // header compression, encryption and the extra timestamps. A new codec or filter is covered by
    // adding a row.
    const InteropCase cases[] = {
        {"", ""}, {"-mx0", ""}, {"-m0=LZMA", ""}, {"-m0=PPMd", ""}, {"-m0=BZip2", ""}, {"-m0=Deflate", ""},
        {"-mf=BCJ2", ""}, {"-mf=ARM64", ""}, {"-m0=Delta:4 -m1=LZMA2", ""}, {"-ms=off", ""}, {"-ms=e", ""},
        {"-mhc=off", ""}, {"-pPW", "PW"}, {"-pPW -mhe=on", "PW"}, {"-mtc=on -mta=on", ""}, {"-m0=LZMA -mf=BCJ2", ""},
        {"-m0=Copy -pPW", "PW"}, {"-mf=ARM", ""}, {"-mf=SPARC", ""}, {"-mf=PPC", ""}, {"-mf=IA64", ""},
        {"-mf=ARMT", ""}, {"-mf=RISCV", ""}, {"-m0=Deflate64", ""},
        // A block per file, each reading four packed streams: every block's streams are found.
        {"-ms=off -mf=BCJ2", ""},
    };
    // The number keeps the cases' files apart. It is raised in the last of the three names, so
    // archive, reference and output of one case share it.
    int n = 0;
    for (const InteropCase& c : cases) {
        SCOPED_TRACE(c.options);
        const fs::path archive = dir / fmt::format("a{}.7z", n);
        const fs::path ref = dir / fmt::format("ref{}", n);
        const fs::path out = dir / fmt::format("out{}", n++);
        // Running inside the tree and adding "." stores names relative to it. The options are left
        // unquoted so that "-m0=Delta:4 -m1=LZMA2" reaches 7zz as two arguments.
        const auto made = test::run_shell(fmt::format("cd '{}' && 7zz a {} '{}' . >/dev/null",
                                                      (dir / "tree").string(), c.options, archive.string()));
        ASSERT_EQ(made.status, 0) << made.output;
        ASSERT_EQ(run_command({"7zz", "x", "-y", "-p" + c.password, "-o" + ref.string(), archive.string()}).status, 0);

        CancelFlag cancel{false};
        std::optional<std::string> password;
        // An archive without encryption is opened with no password at all, not with an empty one.
        if (!c.password.empty()) password = c.password;
        auto opened = open_archive(archive, password, cancel);
        ASSERT_TRUE(opened) << opened.error().display();
        NullProgress progress;
        ExtractOptions options;
        options.dest = out;
        auto done = extract_all(*opened, out, options, OverwritePolicy::Overwrite, progress, cancel);
        ASSERT_TRUE(done) << done.error().display();
        EXPECT_EQ(test::tree_contents(out), test::tree_contents(ref));

        const auto slt = slt_listing(archive, c.password);
        const auto entries = list_entries(*opened);
        // As long as no name repeats, equal counts and the lookup by name below show together that
        // neither listing has an entry the other lacks.
        ASSERT_EQ(entries.size(), slt.size());
        for (const Entry& e : entries) {
            SCOPED_TRACE(e.name);
            ASSERT_TRUE(slt.contains(e.name));
            const SltEntry& s = slt.at(e.name);
            EXPECT_EQ(fmt::to_string(e.size), s.size);
            // 7zz gives a folder's packed size on its first file only.
            if (!s.packed.empty()) EXPECT_EQ(fmt::to_string(e.packed), s.packed);
            // 7zz prints eight upper-case digits, so leading zeros must be kept; an entry without
            // a checksum has to match a blank field.
            EXPECT_EQ(e.crc32 ? fmt::format("{:08X}", *e.crc32) : "", s.crc);
            EXPECT_EQ(slt_attributes(e.attributes), s.attributes);
            EXPECT_EQ(slt_time(e.mtime), s.modified);
            // Creation and access times are asked for in the "-mtc=on -mta=on" case; where an
            // archive holds none, both sides are empty strings.
            EXPECT_EQ(slt_time(e.ctime), s.created);
            EXPECT_EQ(slt_time(e.atime), s.accessed);
        }
    }
}

TEST_F(SevenZInterop, QvtoolListsAndExtractsASelection) {
    const fs::path archive = dir / "a.7z";
    ASSERT_EQ(test::run_shell(fmt::format("cd '{}' && 7zz a '{}' docs >/dev/null", (dir / "tree").string(),
                                          archive.string())).status, 0);
    ASSERT_EQ(run_command({"7zz", "x", "-y", "-o" + (dir / "ref").string(), archive.string()}).status, 0);
    const auto listed = run_command({test::qvtool_path().string(), "list", archive.string()});
    ASSERT_EQ(listed.status, 0) << listed.output;
    // This is docs/notes.txt, shown as a file of 100000 bytes.
    EXPECT_NE(listed.output.find("\tf-\t100000\t"), std::string::npos) << listed.output;
    std::string files;
    std::istringstream lines(listed.output);
    // The text before the first tab is what --entries takes, and the letter after it is "f" for a
    // file. Folders are left out of the selection.
    for (std::string line; std::getline(lines, line);) {
        const auto tab = line.find('\t');
        if (line.compare(tab + 1, 1, "f") == 0) files += (files.empty() ? "" : ",") + line.substr(0, tab);
    }
    const auto extracted = run_command({test::qvtool_path().string(), "extract", archive.string(),
                                        (dir / "out").string(), "--entries", files});
    ASSERT_EQ(extracted.status, 0) << extracted.output;
    // The trees match although no folder was selected, because both folders under docs hold files
    // and are made as their parents.
    EXPECT_EQ(test::tree_contents(dir / "out"), test::tree_contents(dir / "ref"));
}

}  // namespace
}  // namespace qv::sevenz

namespace qv::sevenz {
namespace {

// 7zz writes an archive whose last file was deleted as the 32-byte start header alone.
TEST_F(SevenZInterop, EmptyArchiveHasNoEntries) {
    ASSERT_EQ(test::run_shell("7zz a e.7z tree/empty.txt >/dev/null && 7zz d e.7z tree/empty.txt >/dev/null",
                              dir.path()).status, 0);
    // This checks what 7zz produced, so that the test really covers an archive with no header
    // behind its first 32 bytes.
    ASSERT_EQ(fs::file_size(dir / "e.7z"), 32u);
    CancelFlag cancel{false};
    auto opened = open_archive(dir / "e.7z", std::nullopt, cancel);
    ASSERT_TRUE(opened) << opened.error().display();
    EXPECT_TRUE(list_entries(*opened).empty());
    NullProgress progress;
    EXPECT_TRUE(test_archive(*opened, progress, cancel).value().empty());
}

// A key is derived once per password, salt and cycle count for the open archive, however many
// blocks and reads use it: here an encrypted header and five non-solid blocks.
TEST_F(SevenZInterop, AesKeyDerivedOncePerArchive) {
    // docs holds two files, so five files are packed, and -ms=off gives each its own block.
    const auto made = test::run_shell("7zz a -pPW -mhe=on -ms=off k.7z tree/docs tree/noise.bin tree/ls-copy "
                                      "'tree/名字 with space.txt' >/dev/null", dir.path());
    ASSERT_EQ(made.status, 0) << made.output;
    CancelFlag cancel{false};
    auto opened = open_archive(dir / "k.7z", std::string("PW"), cancel);
    ASSERT_TRUE(opened) << opened.error().display();
    // The reference points into opened, which must stay alive until the counter is read at the
    // end.
    const SevenZArchive& archive = *std::get<std::unique_ptr<SevenZArchive>>(opened->value);
    NullProgress progress;
    ExtractOptions options;
    ASSERT_TRUE(extract_all(*opened, dir / "out", options, OverwritePolicy::Overwrite, progress, cancel));
    const auto entries = list_entries(*opened);
    std::size_t reads = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].is_dir) continue;
        // Reading each file again after the full extraction makes every block need the key a
        // second time on the same open archive.
        auto bytes = read_entry(*opened, i, UINT64_MAX, cancel);
        ASSERT_TRUE(bytes) << entries[i].name << ": " << bytes.error().display();
        ++reads;
    }
    // This guards the count below: one derivation proves little unless many encrypted reads took
    // place.
    EXPECT_GE(reads, 5u);
    EXPECT_EQ(archive.aes_keys->derivations(), 1u);
}

// This system's own writer, read back.
TEST_F(SevenZInterop, ReadsWhatTheWriterMakes) {
    const std::vector<std::vector<std::string>> option_sets = {
        {}, {"--solid"}, {"--solid", "-p", "PW", "--encrypt-header"}, {"-p", "PW"}};
    int n = 0;
    for (const auto& extra : option_sets) {
        SCOPED_TRACE(fmt::format("{}", fmt::join(extra, " ")));
        const fs::path archive = dir / fmt::format("w{}.7z", n);
        const fs::path out = dir / fmt::format("wout{}", n++);
        std::vector<std::string> argv = {test::qvtool_path().string(), "create", archive.string(),
                                         (dir / "tree").string(), "--format", "7z"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        const auto made = run_command(argv);
        ASSERT_EQ(made.status, 0) << made.output;
        std::vector<std::string> x = {test::qvtool_path().string(), "extract", archive.string(), out.string()};
        // Set size stands in for "has a password": {} and {"--solid"} have none, and the other two
        // have 4 and 2 words. A one-word set with a password, or a longer set without one, would
        // break this test.
        if (extra.size() > 1) x.insert(x.end(), {"-p", "PW"});
        const auto extracted = run_command(x);
        ASSERT_EQ(extracted.status, 0) << extracted.output;
        // qvtool stores the input folder under its own name, so the copy lies one level down.
        EXPECT_EQ(test::tree_contents(out / "tree"), test::tree_contents(dir / "tree"));
    }
}

}  // namespace
}  // namespace qv::sevenz
