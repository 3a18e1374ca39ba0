// Opening and listing CAB, ISO, RAR and WIM files through bsdtar, against files made by peers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "engine/archive/archive_ops.h"
#include "engine/systar/backend.h"
#include "engine/systar/bsdtar_fixtures.h"
#include "engine/systar/runner.h"

namespace qv::systar {
namespace {

namespace fs = std::filesystem;

// A macro because GTEST_SKIP returns from the function it stands in; inside a helper it would
// leave the test running.
#define REQUIRE_BSDTAR() \
    if (!test::have_bsdtar_peers()) GTEST_SKIP() << "bsdtar is not installed"

struct Listed {
    std::string name;
    std::uint64_t size;
    char kind;  // 'd' folder, 'l' link, 'f' file
};

// Sorted by name, since the archive makers may store members in different orders. Expected lists
// need the same sort before comparing.
std::vector<Listed> listed(const OpenArchive& archive) {
    std::vector<Listed> out;
    for (const Entry& e : list_entries(archive)) out.push_back({e.name, e.size, e.is_dir ? 'd' : e.is_link ? 'l' : 'f'});
    std::sort(out.begin(), out.end(), [](const Listed& a, const Listed& b) { return a.name < b.name; });
    return out;
}

// EXPECT_EQ on vectors of Listed needs this operator, and GoogleTest finds PrintTo by
// argument-dependent lookup, so both must stay in the namespace of Listed.
bool operator==(const Listed& a, const Listed& b) { return a.name == b.name && a.size == b.size && a.kind == b.kind; }
void PrintTo(const Listed& l, std::ostream* os) { *os << l.kind << ' ' << l.name << ' ' << l.size; }

TEST(BsdtarOpen, ListsNamesSizesFoldersAndLinks) {
    REQUIRE_BSDTAR();
    // The CAB files match this list as it stands. RAR adds the folder sub, and ISO adds the folder
    // plus both links.
    const std::vector<Listed> files = {{"a.txt", 6, 'f'}, {"sp ace.txt", 6, 'f'}, {"sub/b.txt", 5000, 'f'}, {"中文.txt", 3, 'f'}};
    std::vector<Listed> with_sub = files;
    with_sub.push_back({"sub", 0, 'd'});
    std::vector<Listed> iso = with_sub;
    iso.push_back({"hard.txt", 6, 'f'});  // a hard link is sized from its target
    iso.push_back({"link", 0, 'l'});
    struct Case {
        std::string file;
        ArchiveFormat format;
        std::vector<Listed> want;
    };
    const Case cases[] = {
        {"stored.cab", ArchiveFormat::Cab, files}, {"mszip.cab", ArchiveFormat::Cab, files},
        {"tree.iso", ArchiveFormat::Iso, iso},     {"plain4.rar", ArchiveFormat::Rar, with_sub},
        {"plain5.rar", ArchiveFormat::Rar, with_sub},
    };
    // Taken by value, because cases is const and want is sorted in the loop.
    for (auto c : cases) {
        if (!fs::exists(test::fixture(c.file))) continue;
        auto archive = test::open_fixture(test::fixture(c.file));
        ASSERT_TRUE(archive) << c.file;
        EXPECT_EQ(test::bsdtar_of(*archive).format, c.format) << c.file;
        std::sort(c.want.begin(), c.want.end(), [](const Listed& a, const Listed& b) { return a.name < b.name; });
        EXPECT_EQ(listed(*archive), c.want) << c.file;
        for (const Entry& e : list_entries(*archive)) {
            EXPECT_EQ(e.method.kind, MethodKind::Libarchive);
            EXPECT_FALSE(e.encrypted) << c.file << " " << e.name;
            EXPECT_TRUE(e.mtime) << c.file << " " << e.name;
        }
    }
}

// FileTime counts 100-nanosecond ticks, hence the factor 10'000'000 and the epoch offset. The file
// time 1614834367 less 18367 seconds (05:06:07) is 1614816000, midnight UTC of that day. Reading
// the date as UTC+8 would give a value 28800 seconds smaller.
TEST(BsdtarOpen, TakesTimesAsUtc) {
    REQUIRE_BSDTAR();
    // a.txt was written 2021-03-04 05:06:07 UTC; bsdtar lists an old date by its day alone.
    const FileTime midnight = static_cast<FileTime>(1614816000) * 10'000'000 + UNIX_EPOCH_FILETIME;
    for (const char* file : {"stored.cab", "tree.iso"}) {
        if (!fs::exists(test::fixture(file))) continue;
        auto archive = test::open_fixture(test::fixture(file));
        ASSERT_TRUE(archive);
        for (const Entry& e : list_entries(*archive))
            if (e.name == "a.txt") {
                EXPECT_EQ(e.mtime, midnight) << file;
            }
    }
    // No existence check here: the RAR files come from the generator and need no peer tool.
    auto rar = test::open_fixture(test::fixture("plain5.rar"));  // members dated 2020-09-13
    ASSERT_TRUE(rar);
    EXPECT_EQ(list_entries(*rar)[0].mtime, static_cast<FileTime>(1599955200) * 10'000'000 + UNIX_EPOCH_FILETIME);
}

// With only the data encrypted, the names stay readable and the archive opens. Encrypted headers
// are refused instead, see RefusesWhatBsdtarCannotRead. The comparison is in stored order,
// unsorted.
TEST(BsdtarOpen, MarksEncryptedRarMembers) {
    REQUIRE_BSDTAR();
    for (const char* file : {"secret4.rar", "secret5.rar"}) {
        auto archive = test::open_fixture(test::fixture(file));
        ASSERT_TRUE(archive) << file;
        std::vector<std::pair<std::string, bool>> got;
        for (const Entry& e : list_entries(*archive)) got.emplace_back(e.name, e.encrypted);
        const std::vector<std::pair<std::string, bool>> want = {
            {"plain1.txt", false}, {"secret.txt", true}, {"dir", false}, {"dir/plain2.txt", false}, {"secret2.bin", true}};
        EXPECT_EQ(got, want) << file;
    }
}

TEST(BsdtarOpen, DecodesAGbkRarName) {
    REQUIRE_BSDTAR();
    auto archive = test::open_fixture(test::fixture("gbk4.rar"));
    ASSERT_TRUE(archive);
    const auto entries = list_entries(*archive);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].name, "中文.txt");
    // The undecoded bytes must survive beside the decoded name: D6 D0 and CE C4 are the two GBK
    // characters, followed by plain ASCII.
    EXPECT_EQ(entries[0].raw_name, (std::vector<std::uint8_t>{0xD6, 0xD0, 0xCE, 0xC4, '.', 't', 'x', 't'}));
    EXPECT_EQ(entries[1].name, "a.txt");
}

TEST(BsdtarOpen, RefusesWhatBsdtarCannotRead) {
    REQUIRE_BSDTAR();
    test::ScratchDir dir;
    // The explicit length 8 keeps the NUL bytes, which would otherwise end the string after MSCF.
    // The result is 48 bytes with a CAB signature and nothing usable behind it.
    test::write_file(dir / "empty.cab", std::string("MSCF\0\0\0\0", 8) + std::string(40, '\0'));
    test::write_file(dir / "noise.rar", test::random_text(200, 3));
    struct Case {
        fs::path file;
        ErrorKind kind;
        std::string text_start;
    };
    const std::string encrypted = "RAR 加密暂不支持：系统 bsdtar 未启用解密支持（含文件名加密）";
    std::vector<Case> cases = {
        {test::fixture("headers4.rar"), ErrorKind::Unsupported, encrypted},
        {test::fixture("headers5.rar"), ErrorKind::Unsupported, encrypted},
        {dir / "empty.cab", ErrorKind::Corrupt, "bsdtar 无法解析: "},
        {dir / "noise.rar", ErrorKind::Corrupt, "bsdtar 无法解析: "},
    };
    // WIM expects Unsupported where the broken files expect Corrupt: the archive is well formed,
    // but bsdtar cannot read it.
    if (fs::exists(test::fixture("tree.wim")))
        cases.push_back({test::fixture("tree.wim"), ErrorKind::Unsupported, "系统 bsdtar 无法读取 WIM 归档: "});
    for (const auto& c : cases) {
        CancelFlag cancel{false};
        auto archive = open_archive(c.file, std::nullopt, cancel);
        ASSERT_FALSE(archive) << c.file;
        EXPECT_EQ(archive.error().kind, c.kind) << c.file << ": " << archive.error().display();
        // Only the start is compared, because the texts ending in a colon are followed by details
        // that vary.
        EXPECT_TRUE(archive.error().text.starts_with(c.text_start)) << c.file << ": " << archive.error().text;
    }
}

TEST(BsdtarOpen, CancelBeforeTheRun) {
    REQUIRE_BSDTAR();
    // The flag is already set when bsdtar_open is called, so the result must be Cancelled although
    // the archive itself is readable.
    CancelFlag cancel{true};
    auto archive = bsdtar_open(test::fixture("plain4.rar"), ArchiveFormat::Rar, cancel);
    ASSERT_FALSE(archive);
    EXPECT_EQ(archive.error().kind, ErrorKind::Cancelled);
}

// Swaps PATH for the duration of a test.
class PathOverride {
public:
    explicit PathOverride(const std::string& value) {
        // Copied into a string at once, since the setenv below may invalidate the pointer from
        // getenv.
        if (const char* old = std::getenv("PATH")) old_ = old;
        ::setenv("PATH", value.c_str(), 1);
    }
    // Runs on an early return from a failed ASSERT too, so a changed PATH does not leak into later
    // tests.
    ~PathOverride() {
        if (old_) ::setenv("PATH", old_->c_str(), 1);
        else ::unsetenv("PATH");
    }

private:
    // Empty means PATH was not set at all, which the destructor restores with unsetenv; a PATH set
    // to "" is kept as a value.
    std::optional<std::string> old_;
};

TEST(BsdtarRunner, FindsBsdtarOnlyByItsName) {
    test::ScratchDir dir;
    fs::create_directories(dir / "empty");
    fs::create_directories(dir / "gnu");
    test::write_file(dir / "gnu" / "tar", "");
    fs::create_directories(dir / "first");
    fs::create_directories(dir / "second");
    test::write_file(dir / "first" / "bsdtar", "");
    test::write_file(dir / "second" / "bsdtar", "");
    fs::create_directories(dir / "odd" / "bsdtar");  // a folder counts: its start fails later

    // Builds a PATH-style value: {"odd", "first"} becomes the full paths of both folders joined by
    // one colon.
    const auto list = [&](std::initializer_list<const char*> folders) {
        std::string out;
        for (const char* f : folders) out += (out.empty() ? "" : ":") + (dir / f).string();
        return out;
    };
    // A program called tar is not accepted in place of bsdtar, even when nothing else is found.
    EXPECT_EQ(find_bsdtar_in(list({"empty", "gnu"})), std::nullopt);
    // The earliest folder in the list wins, as in a shell's PATH search.
    EXPECT_EQ(find_bsdtar_in(list({"empty", "gnu", "first", "second"})), dir / "first" / "bsdtar");
    EXPECT_EQ(find_bsdtar_in(list({"odd", "first"})), dir / "odd" / "bsdtar");

    // The lookup succeeds on the folder named bsdtar, so the error has to come from trying to
    // start it.
    auto run = run_bsdtar(dir / "odd", {"--version"});
    ASSERT_FALSE(run);
    EXPECT_TRUE(run.error().text.starts_with("调用 bsdtar 失败: ")) << run.error().text;
}

// Both archives are made here and not taken from test::fixture(), whose one-time build needs the
// peer tools on PATH.
TEST(BsdtarRunner, MissingBsdtarSaysWhereToGetIt) {
    test::ScratchDir dir;
    const fs::path cab = dir / "x.cab";
    test::write_file(cab, std::string("MSCF\0\0\0\0", 8) + std::string(40, '\0'));
    // This folder is never created, so the search for bsdtar finds nothing.
    PathOverride path((dir / "nothing-here").string());
    CancelFlag cancel{false};
    test::write_file(dir / "x.rar", test::make_rar5({{.name = "a", .data = "b"}}));
    for (auto [file, ext] : {std::pair{cab, ".cab"}, std::pair{dir / "x.rar", ".rar"}}) {
        auto archive = open_archive(file, std::nullopt, cancel);
        ASSERT_FALSE(archive);
        EXPECT_EQ(archive.error().kind, ErrorKind::Unsupported);
        EXPECT_EQ(archive.error().text, std::string(ext) + " 需要系统 bsdtar（Debian 软件包 libarchive-tools 提供），当前不可用");
    }
}

// The match must ignore case and accept any form of the word: encryption, ENCRYPTED, Encrypted. An
// error result means a complaint was recognised; other messages, and an empty one, pass.
TEST(BsdtarRunner, RecognisesEncryptionComplaints) {
    struct Case {
        std::string text;
        bool encrypted;
    };
    const Case cases[] = {
        {"bsdtar: RAR encryption support unavailable.", true},
        {"bsdtar: ENCRYPTED entry", true},
        {"bsdtar: Encryption is not supported", true},
        {stderr_text("bsdtar: \xFF\xFE bad bytes, Encrypted\n"), true},
        {"bsdtar: Error opening archive: Unrecognized archive format", false},
        {"", false},
    };
    for (const auto& c : cases) {
        auto r = check_encrypt_message(c.text);
        EXPECT_EQ(!r, c.encrypted) << c.text;
        if (!r) {
            EXPECT_EQ(r.error().kind, ErrorKind::Unsupported);
        }
    }
    // The bytes E3 80 80 are U+3000, the ideographic space, so trimming must cover more than ASCII
    // blanks. Both ends are stripped and "text" remains.
    EXPECT_EQ(stderr_text("  \xE3\x80\x80 text \n\t"), "text");
}

TEST(BsdtarRunner, RunsInUtf8WithUtcTimes) {
    REQUIRE_BSDTAR();
    // The fixed environment reaches the child whatever the parent's locale.
    PathOverride path(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    ::setenv("TZ", "Asia/Shanghai", 1);
    // Opened while TZ is eight hours ahead of UTC. TZ is cleared before the first ASSERT, which
    // could otherwise return with it still set.
    auto archive = test::open_fixture(test::fixture("plain5.rar"));
    ::unsetenv("TZ");
    ASSERT_TRUE(archive);
    // Index 3 follows the member order in build(): a.txt, sub, sub/b.txt, 中文.txt.
    EXPECT_EQ(list_entries(*archive)[3].name, "中文.txt");
    // If the parent's TZ reached the listing, this time would be off by 28800 seconds.
    EXPECT_EQ(list_entries(*archive)[0].mtime, static_cast<FileTime>(1599955200) * 10'000'000 + UNIX_EPOCH_FILETIME);
}

}  // namespace
}  // namespace qv::systar
