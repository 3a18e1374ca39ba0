// Modes, symbolic and hard links and names beyond ustar's reach, as the tar writer stores them:
// GNU tar, bsdtar and python's tarfile must read back exactly what was handed in.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "engine/archive/archive_ops.h"
#include "engine/archive/create_writers.h"
#include "engine/tar/writer.h"
#include "support/linux_tree.h"
#include "tar_support.h"

namespace qv::tar::test {
namespace {

// Hands the tar writer a hand-built list of items and checks that GNU tar, bsdtar, python's
// tarfile and the engine itself find the same modes, links and long names in the result. The items
// refer to real files in a scratch folder, and the expected tree is copied from those files with
// ordinary filesystem calls, so the items must be filled in first. A second test skips the archive
// and compares the extended header records for single members as text.
std::string long_target() { return "../" + std::string(70, 'g') + "/" + std::string(70, 'h'); }
// 300 bytes: no ustar split holds it.
std::string long_name() { return "t/" + very_long_path(); }
// The last component alone has 120 bytes. A ustar split may fall only at a slash and leaves at
// most 100 bytes for the name, so no split works.
std::string long_folder() { return "t/" + std::string(120, 'f'); }

struct Written {
    ScratchDir dir;
    std::vector<InputItem> items;
};

// The walked items of a small tree, built by hand: what the input walk hands the writer.
void fill_items(const fs::path& dir, std::vector<InputItem>& items) {
    write_file(dir / "in/run.sh", "#!/bin/sh\necho hi\n");
    write_file(dir / "in/ro.txt", "read only");
    write_file(dir / "in/shared.txt", "one file, two names");
    write_file(dir / "in/long.txt", "far away");
    struct stat st {};
    // The real device and inode numbers are needed, because they are what marks the two
    // hard-linked items as one file.
    ASSERT_EQ(::stat((dir / "in/shared.txt").c_str(), &st), 0);
    // The mode comes from the item and is never set on the source file, so a writer that asked the
    // disk for it would fail the comparison. File times count 10,000,000 units per second.
    const auto file = [&](std::string name, const char* source, std::uint32_t mode) {
        return InputItem{.path = dir / "in" / source, .name = std::move(name), .mtime = UNIX_EPOCH_FILETIME + 10'000'000ull * 1'700'000'000,
                         .unix_mode = S_IFREG | mode};
    };
    items.push_back({.path = dir / "in", .name = "t", .is_dir = true, .unix_mode = S_IFDIR | 0750});
    items.push_back(file("t/run.sh", "run.sh", 0755));
    items.push_back(file("t/ro.txt", "ro.txt", 0444));
    // Nothing is created at this path, so the writer has to take the target from link_target
    // instead of reading a link.
    items.push_back({.path = dir / "in/link", .name = "t/link", .unix_mode = S_IFLNK | 0777, .is_link = true, .link_target = "run.sh"});
    // The target is 3 + 70 + 1 + 70 = 144 bytes, more than the 100 that the ustar link field
    // holds.
    items.push_back({.path = dir / "in/long-link", .name = "t/long-link", .unix_mode = S_IFLNK | 0777, .is_link = true,
                     .link_target = long_target()});
    // Both names share one source, device and inode. The first is to be stored with the data and
    // the second as a hard link to it, so their order decides which is which.
    for (const char* name : {"t/h1", "t/h2"}) {
        InputItem hard = file(name, "shared.txt", 0640);
        hard.device = st.st_dev, hard.inode = st.st_ino, hard.link_count = 2;
        items.push_back(hard);
    }
    items.push_back({.path = dir / "in", .name = long_folder(), .is_dir = true, .unix_mode = S_IFDIR | 0755});
    items.push_back(file(long_name(), "long.txt", 0600));
}

// What the tree extracted from the items must look like (describe_tree's lines).
std::map<std::string, std::string> expected_tree(const fs::path& dir) {
    const fs::path scratch = dir / "expected";
    fs::create_directories(scratch / long_folder());
    // These parent folders are not items of their own, so the extracting tools have to create them
    // unasked.
    fs::create_directories((scratch / long_name()).parent_path());
    fs::copy_file(dir / "in/run.sh", scratch / "t/run.sh");
    fs::copy_file(dir / "in/ro.txt", scratch / "t/ro.txt");
    fs::copy_file(dir / "in/shared.txt", scratch / "t/h1");
    fs::create_hard_link(scratch / "t/h1", scratch / "t/h2");
    fs::copy_file(dir / "in/long.txt", scratch / long_name());
    fs::create_symlink("run.sh", scratch / "t/link");
    fs::create_symlink(long_target(), scratch / "t/long-link");
    fs::permissions(scratch / "t/run.sh", fs::perms(0755));
    fs::permissions(scratch / "t/ro.txt", fs::perms(0444));
    // Covers t/h2 as well, since both names lead to the same inode.
    fs::permissions(scratch / "t/h1", fs::perms(0640));
    fs::permissions(scratch / long_name(), fs::perms(0600));
    fs::permissions(scratch / "t", fs::perms(0750));
    auto tree = describe_tree(scratch);
    // The description is taken while the folder still has 0750, and this change no longer affects
    // it.
    fs::permissions(scratch / "t", fs::perms(0755));
    return tree;
}

TEST(WrittenTarLinks, PeersExtractModesLinksAndLongNames) {
    ScratchDir dir;
    std::vector<InputItem> items;
    fill_items(dir.path(), items);
    const auto want = expected_tree(dir.path());
    NullProgress progress;
    CancelFlag cancel{false};
    for (const auto [format, file] : {std::pair{ArchiveFormat::Tar, "out.tar"}, std::pair{ArchiveFormat::TarGz, "out.tar.gz"}}) {
        CreateOptions options;
        options.format = format;
        const fs::path archive = dir / file;
        ASSERT_TRUE(create_detail::write_tar(archive, items, options, progress, cancel));
        for (const char* tool : {"tar", "bsdtar"}) {
            const fs::path x = dir / (std::string("x-") + tool + "-" + file);
            fs::create_directories(x);
            // The p option makes the tools apply the stored modes as they are. Without it the
            // umask could strip bits and the trees would differ.
            run_ok({tool, "-xpf", archive.string(), "-C", x.string()});
            EXPECT_EQ(describe_tree(x), want) << tool << " " << file;
            // Two separate copies would have the same contents, so the link itself is checked too.
            EXPECT_TRUE(same_file(x / "t/h1", x / "t/h2")) << tool << " " << file;
            fs::permissions(x / "t", fs::perms(0755));
        }
    }

    // Python reads the member kinds, the link names and the modes from the headers alone.
    auto listed = run_command({"python3", "-c",
                               "import tarfile,sys\n"
                               "for m in tarfile.open(sys.argv[1]):\n"
                               "  print(m.name, m.type.decode(), oct(m.mode), m.linkname)",
                               (dir / "out.tar").string()});
    ASSERT_EQ(listed.status, 0) << listed.output;
    // Each line holds name, type, mode and link target. The types are 0 for a file, 1 for a hard
    // link, 2 for a symbolic link and 5 for a folder, and a member without a target ends in a
    // space.
    for (const std::string& line : std::vector<std::string>{"t/link 2 0o777 run.sh\n", "t/long-link 2 0o777 " + long_target() + "\n",
                                   "t/h2 1 0o640 t/h1\n", "t/h1 0 0o640 \n", long_name() + " 0 0o600 \n",
                                   long_folder() + " 5 0o755 \n", "t 5 0o750 \n"})
        EXPECT_NE(listed.output.find(line), std::string::npos) << line << " in\n" << listed.output;

    // And the engine reads its own archive back the same way.
    auto archive = open_archive(dir / "out.tar", std::nullopt, cancel);
    ASSERT_TRUE(archive);
    std::map<std::string, Entry> by_name;
    // Looking up a missing name in this map adds a default entry, so a lost member shows up as a
    // failed expectation and not as a crash.
    for (const Entry& e : list_entries(*archive)) by_name[e.name] = e;
    EXPECT_TRUE(by_name["t/link"].is_link);
    EXPECT_EQ(by_name["t/long-link"].link_target, long_target());
    EXPECT_TRUE(by_name["t/h2"].is_hardlink);
    // A hard link names its target by the full member path, whereas the symbolic link keeps its
    // text, run.sh, as handed in.
    EXPECT_EQ(by_name["t/h2"].link_target, "t/h1");
    EXPECT_EQ(by_name[long_name()].unix_mode, S_IFREG | 0600u);
    EXPECT_TRUE(by_name[long_folder()].is_dir);
}

TEST(WrittenTarLinks, PaxRecordsOnlyWhereUstarFallsShort) {
    // 150 bytes fit when split at the second slash: 96 go into the prefix, which holds up to 155,
    // and 53 into the name. Splitting at the first slash would leave 109 for the name, which is
    // too many.
    const std::string ok_split = split_path();
    // One byte over the 100-byte name field and without a slash to split at.
    const std::string unsplittable = std::string(101, 'n');
    const std::string target = long_target();
    // The ustar time field holds 11 octal digits, so it ends just below 8589934592 seconds, and
    // 10413792000 is past that. The 8 GiB size below is exactly the first value that no longer
    // fits.
    const FileTime year_2300 = UNIX_EPOCH_FILETIME + 10'000'000ull * 10'413'792'000ull;
    const struct {
        const char* what;
        MemberHeader member;
        // Empty when the ustar header is enough. Otherwise a record starts with its own length,
        // which counts the digits, the space and the newline: for the size that is 2 + 1 + 5 + 10
        // + 1 = 19.
        std::string want;
    } cases[] = {
        {"short", {.name = "a.txt", .mtime = UNIX_EPOCH_FILETIME}, ""},
        {"splittable", {.name = ok_split, .mtime = UNIX_EPOCH_FILETIME}, ""},
        {"before 1970 is 0 in ustar", {.name = "old", .mtime = 0}, ""},
        {"unsplittable", {.name = unsplittable, .mtime = UNIX_EPOCH_FILETIME}, "111 path=" + unsplittable + "\n"},
        {"long target", {.name = "l", .typeflag = '2', .mtime = UNIX_EPOCH_FILETIME, .linkname = target},
         "158 linkpath=" + target + "\n"},
        {"8 GiB", {.name = "big", .size = 1ull << 33, .mtime = UNIX_EPOCH_FILETIME}, "19 size=8589934592\n"},
        {"year 2300", {.name = "future", .mtime = year_2300}, "21 mtime=10413792000\n"},
    };
    // A time before 1970 yields no record either, so an extracted file gets 1970 and not its real
    // date.
    for (const auto& c : cases) EXPECT_EQ(pax_records_for(c.member), c.want) << c.what;
}

}  // namespace
}  // namespace qv::tar::test
