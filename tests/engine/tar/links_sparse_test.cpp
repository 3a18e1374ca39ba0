// Links, modes and sparse files in tars that GNU tar (gnu and pax formats, every sparse version)
// and bsdtar write of a Linux tree: the listing says what each member is and where a link
// points, and a sparse member extracts to its full contents with its holes kept.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>

#include "engine/archive/archive_ops.h"
#include "engine/archive/extract.h"
#include "support/linux_tree.h"
#include "tar_support.h"

namespace qv::tar::test {
namespace {

constexpr std::uint64_t SPARSE_SIZE = 20u << 20;

// A link target too long for the 100-byte ustar field: GNU writes a 'K' record, PAX a linkpath.
std::string long_target() { return "far/" + std::string(60, 't') + "/" + std::string(80, 'u'); }

struct Maker {
    const char* name;
    std::vector<std::string> args;  // the tool and its options before "-cf OUT -C ROOT ."
};

const Maker MAKERS[] = {
    {"gnu-gnu", {"tar", "--format=gnu", "--sparse"}},
    {"gnu-pax-0.0", {"tar", "--format=pax", "--sparse", "--sparse-version=0.0"}},
    {"gnu-pax-0.1", {"tar", "--format=pax", "--sparse", "--sparse-version=0.1"}},
    {"gnu-pax-1.0", {"tar", "--format=pax", "--sparse", "--sparse-version=1.0"}},
    {"bsdtar", {"bsdtar"}},
};

std::string without_dot(std::string name) {
    while (name.starts_with("./")) name.erase(0, 2);
    return name;
}

const Entry* find(const std::vector<Entry>& entries, const std::string& name) {
    for (const Entry& e : entries)
        if (without_dot(e.name) == name) return &e;
    return nullptr;
}

class PeerTarMembers : public ::testing::TestWithParam<Maker> {};

TEST_P(PeerTarMembers, LinksModesAndSparseFilesAreWhatTheTreeHolds) {
    const Maker& maker = GetParam();
    if (!have_program(maker.args[0])) GTEST_SKIP() << maker.args[0] << " is not installed";
    ScratchDir dir;
    const fs::path root = dir / "root";
    fs::create_directories(root);
    make_linux_tree(root);
    fs::create_symlink(long_target(), root / "long-link");
    std::vector<std::string> argv = maker.args;
    for (const char* a : {"-cf", "", "-C", "", "."}) argv.emplace_back(a);
    argv[argv.size() - 4] = (dir / "t.tar").string();
    argv[argv.size() - 2] = root.string();
    run_ok(argv);

    CancelFlag cancel{false};
    auto archive = open_archive(dir / "t.tar", std::nullopt, cancel);
    ASSERT_TRUE(archive) << archive.error().display();
    const auto entries = list_entries(*archive);

    const struct {
        const char* name;
        std::uint32_t mode;
        const char* target;  // nullptr: no link
    } symbolic[] = {
        {"link-to-file", S_IFLNK | 0777, "docs/readme.txt"},
        {"link-to-dir", S_IFLNK | 0777, "docs"},
        {"dangling", S_IFLNK | 0777, "missing/nowhere"},
    };
    for (const auto& row : symbolic) {
        const Entry* e = find(entries, row.name);
        ASSERT_NE(e, nullptr) << row.name;
        EXPECT_TRUE(e->is_link) << row.name;
        EXPECT_FALSE(e->is_hardlink) << row.name;
        EXPECT_EQ(e->link_target, row.target) << row.name;
        EXPECT_EQ(e->unix_mode.value_or(0) & S_IFMT, S_IFLNK) << row.name;
    }
    const Entry* long_link = find(entries, "long-link");
    ASSERT_NE(long_link, nullptr);
    EXPECT_EQ(long_link->link_target, long_target());

    const struct {
        const char* name;
        std::uint32_t mode;
    } modes[] = {{"bin/run.sh", S_IFREG | 0755}, {"docs/locked.txt", S_IFREG | 0444}, {"bin", S_IFDIR | 0755}};
    for (const auto& row : modes) {
        const Entry* e = find(entries, row.name);
        ASSERT_NE(e, nullptr) << row.name;
        EXPECT_EQ(e->unix_mode, row.mode) << row.name;
    }

    // One of the two names holds the data, the other is a hard link naming it.
    const Entry* readme = find(entries, "docs/readme.txt");
    const Entry* same = find(entries, "docs/same.txt");
    ASSERT_TRUE(readme && same);
    const Entry* link = readme->is_hardlink ? readme : same;
    const Entry* data = readme->is_hardlink ? same : readme;
    EXPECT_TRUE(link->is_hardlink);
    EXPECT_FALSE(link->is_link);
    EXPECT_FALSE(data->is_hardlink);
    EXPECT_EQ(without_dot(link->link_target), without_dot(data->name));

    EXPECT_EQ(entries.end(), std::find_if(entries.begin(), entries.end(), [](const Entry& e) {
                  return e.name.find("@LongLink") != std::string::npos || e.name.find("GNUSparseFile") != std::string::npos;
              }));

    const Entry* sparse = find(entries, "sparse.img");
    ASSERT_NE(sparse, nullptr);
    EXPECT_EQ(sparse->size, SPARSE_SIZE);
    const std::uint64_t index = static_cast<std::uint64_t>(sparse - entries.data());
    std::uint64_t total = 0;
    NullProgress progress;
    const fs::path out = dir / "out";
    ASSERT_TRUE(extract_entry(*archive, index, out, ExtractOptions{.limits = {}, .dest = out}, OverwritePolicy::Overwrite,
                              total, progress, cancel));
    const fs::path extracted = out / without_dot(sparse->name);
    EXPECT_EQ(read_file(extracted), read_file(root / "sparse.img"));
    EXPECT_LT(allocated_bytes(extracted), 1u << 20) << "the holes were written out";

    auto bytes = read_entry(*archive, index, UINT64_MAX, cancel);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), read_file(root / "sparse.img"));
    EXPECT_TRUE(test_entry(*archive, index, cancel));
}

INSTANTIATE_TEST_SUITE_P(Makers, PeerTarMembers, ::testing::ValuesIn(MAKERS),
                         [](const auto& info) {
                             std::string name = info.param.name;
                             for (char& c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return name;
                         });

// A tar of two files made by GNU tar in `dir`, to be damaged by the caller.
std::vector<std::uint8_t> gnu_tar_of_two_files(const fs::path& dir) {
    write_file(dir / "src/a.txt", "first");
    write_file(dir / "src/b.txt", "second");
    run_command({"tar", "--format=ustar", "-cf", (dir / "made.tar").string(), "-C", (dir / "src").string(), "a.txt", "b.txt"});
    return read_bytes(dir / "made.tar");
}

void rewrite_checksum(std::vector<std::uint8_t>& bytes, std::size_t header, bool as_signed) {
    std::memset(bytes.data() + header + 148, ' ', 8);
    long sum = 0;
    for (std::size_t i = 0; i < 512; ++i)
        sum += as_signed ? static_cast<signed char>(bytes[header + i]) : bytes[header + i];
    std::snprintf(reinterpret_cast<char*>(bytes.data() + header + 148), 8, "%06lo", sum);
}

TEST(TarChecksum, SignedSumsAreReadAndMismatchesRefused) {
    // Old writers summed signed bytes: a name with bytes over 0x7F makes the two sums differ.
    {
        ScratchDir dir;
        auto bytes = gnu_tar_of_two_files(dir.path());
        bytes[0] = 0xC3, bytes[1] = 0xA9;  // "é" in place of "a."
        rewrite_checksum(bytes, 0, /*as_signed=*/true);
        write_file(dir / "t.tar", bytes);
        CancelFlag cancel{false};
        auto archive = open_archive(dir / "t.tar", std::nullopt, cancel);
        ASSERT_TRUE(archive) << archive.error().display();
        EXPECT_EQ(list_entries(*archive).front().name, "étxt");
    }
    const struct {
        const char* what;
        std::size_t header;
        const char* file_name;
        ErrorKind kind;
        const char* text;
    } cases[] = {
        {"first header, .tar", 0, "t.tar", ErrorKind::UnknownFormat, "无法识别的归档格式: t.tar"},
        {"first header, no extension", 0, "data", ErrorKind::UnknownFormat, "无法识别的归档格式: data"},
        {"second header", 1024, "t.tar", ErrorKind::Corrupt, "归档已损坏: tar 头部校验和错误（偏移 1024）"},
    };
    for (const auto& c : cases) {
        ScratchDir dir;
        auto bytes = gnu_tar_of_two_files(dir.path());
        bytes[c.header + 10] ^= 0x01;  // a name byte: the stored checksum no longer matches
        const fs::path path = dir / c.file_name;
        write_file(path, bytes);
        // GNU tar refuses the same damage.
        EXPECT_NE(run_command({"tar", "-tf", path.string()}).status, 0) << c.what;
        CancelFlag cancel{false};
        auto archive = open_archive(path, std::nullopt, cancel);
        ASSERT_FALSE(archive) << c.what;
        EXPECT_EQ(archive.error().kind, c.kind) << c.what;
        EXPECT_EQ(archive.error().display(), c.text) << c.what;
    }
}

}  // namespace
}  // namespace qv::tar::test
