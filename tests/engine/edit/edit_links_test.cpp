// Edits and open-with copies on Linux trees: modes and links survive a rewrite (and folders'
// modes a conversion), an archive reached through a symbolic link is edited in place of the link,
// overlapping add targets give one entry, and a link opened with another program is a plain file
// holding its target.
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "engine/archive/archive_ops.h"
#include "engine/archive/extract.h"
#include "engine/edit/convert.h"
#include "engine/edit/edit_names.h"
#include "engine/edit/edit_plan.h"
#include "engine/edit/edits.h"
#include "engine/edit/open_temp.h"
#include "support/linux_tree.h"
#include "support/test_support.h"

namespace qv::edit {
namespace {

namespace fs = std::filesystem;

std::uint64_t entry_index(const std::vector<Entry>& entries, std::string_view name) {
    for (std::uint64_t i = 0; i < entries.size(); ++i)
        if (entries[i].name == name) return i;
    ADD_FAILURE() << "no entry " << name;
    return 0;
}

bool peers_present() { return test::have_program("zip") && test::have_program("unzip") && test::have_program("7zz"); }

// An add through a link to the archive: the link stays, the real archive gets the new entries
// and keeps the old ones' modes and links; a folder and a file inside it added under the
// folder's name give that name once, the later input's.
TEST(EditLinks, AddThroughALinkKeepsModesAndLinks) {
    if (!peers_present()) GTEST_SKIP() << "zip, unzip or 7zz is missing";
    for (const char* format : {"zip", "7z"}) {
        SCOPED_TRACE(format);
        test::ScratchDir dir;
        fs::create_directories(dir / "tree");
        test::make_linux_tree(dir / "tree");
        const std::string name = std::string("real.") + format;
        const auto made = std::string(format) == "zip"
                              ? test::run_command({"zip", "-qry", name, "tree"}, dir.path())
                              : test::run_command({"7zz", "a", "-snl", "-bd", name, "tree"}, dir.path());
        ASSERT_EQ(made.status, 0) << made.output;
        fs::create_symlink(name, dir / "via-link");
        fs::create_directories(dir / "add/docs");
        test::write_file(dir / "add/docs/n.txt", std::string_view("from the folder"));
        test::write_file(dir / "newer.txt", std::string_view("from the file"));

        CancelFlag cancel{false};
        NullProgress progress;
        const Status added = add_paths(dir / "via-link",
                                       {InputSpec{dir / "add/docs", "extra"}, InputSpec{dir / "newer.txt", "extra/n.txt"}},
                                       std::nullopt, test::default_limits(), progress, cancel);
        ASSERT_TRUE(added) << added.error().display();
        EXPECT_TRUE(fs::is_symlink(dir / "via-link"));
        EXPECT_EQ(fs::read_symlink(dir / "via-link"), name);

        auto opened = open_archive(dir / name, std::nullopt, cancel);
        ASSERT_TRUE(opened) << opened.error().display();
        const auto entries = list_entries(*opened);
        EXPECT_EQ(std::count_if(entries.begin(), entries.end(), [](const Entry& e) { return e.name == "extra/n.txt"; }), 1);
        const auto content = read_entry(*opened, entry_index(entries, "extra/n.txt"), 100, cancel);
        ASSERT_TRUE(content);
        EXPECT_EQ(std::string(content->begin(), content->end()), "from the file");

        const fs::path out = dir / "out";
        fs::create_directories(out);
        ExtractOptions options;
        ASSERT_TRUE(extract_all(*opened, out, options, OverwritePolicy::Overwrite, progress, cancel));
        EXPECT_EQ(test::describe_tree(out / "tree"), test::describe_tree(dir / "tree"));
    }
}

// A folder's stored mode survives a save and a conversion as it was, though the extraction that
// stages it opens it to its owner: a read-only folder stays read-only in the new archive.
TEST(EditLinks, FolderModesSurviveASaveAndAConversion) {
    if (!peers_present()) GTEST_SKIP() << "zip, unzip or 7zz is missing";
    test::ScratchDir dir;
    test::write_file(dir / "tree/ro/a.txt", "alpha");
    test::write_file(dir / "tree/pub/b.txt", "bravo");
    fs::permissions(dir / "tree/ro", static_cast<fs::perms>(0555));
    fs::permissions(dir / "tree/pub", static_cast<fs::perms>(0750));
    ASSERT_EQ(test::run_command({"zip", "-qr", "../t.zip", "ro", "pub"}, dir / "tree").status, 0);
    CancelFlag cancel{false};
    NullProgress progress;
    const Status saved = apply_ops(dir / "t.zip", {{EditOp::AddDir{"new"}}}, std::nullopt, test::default_limits(),
                                   progress, cancel, CommentChange::keep());
    ASSERT_TRUE(saved) << saved.error().display();
    CreateOptions to_7z;
    to_7z.format = ArchiveFormat::SevenZ;
    const Status converted = convert_archive(dir / "t.zip", dir / "t.7z", to_7z, std::nullopt, test::default_limits(),
                                             progress, cancel);
    ASSERT_TRUE(converted) << converted.error().display();
    for (const char* archive : {"t.zip", "t.7z"}) {
        SCOPED_TRACE(archive);
        auto opened = open_archive(dir / archive, std::nullopt, cancel);
        ASSERT_TRUE(opened) << opened.error().display();
        std::map<std::string, unsigned> modes;
        for (const Entry& entry : list_entries(*opened))
            if (entry.is_dir && entry.unix_mode) modes[std::string(trimmed_name(entry.name))] = *entry.unix_mode & 07777 & ~022u;
        EXPECT_EQ(modes["ro"], 0555u);
        EXPECT_EQ(modes["pub"], 0750u);
    }
}

// Copies for another program: a link entry is a file holding its target, nothing is executable.
TEST(EditLinks, OpenWithCopiesAreNeverLinksNorExecutable) {
    if (!test::have_program("zip")) GTEST_SKIP() << "zip is missing";
    test::ScratchDir dir;
    fs::create_directories(dir / "tree");
    test::make_linux_tree(dir / "tree");
    ASSERT_EQ(test::run_command({"zip", "-qry", "t.zip", "tree"}, dir.path()).status, 0);
    CancelFlag cancel{false};
    auto opened = open_archive(dir / "t.zip", std::nullopt, cancel);
    ASSERT_TRUE(opened);
    const auto entries = list_entries(*opened);
    const ExtractLimits limits = test::default_limits();
    for (const char* name : {"tree/link-to-file", "tree/bin/run.sh"}) {
        SCOPED_TRACE(name);
        auto copy = extract_entry_to_temp(*opened, entry_index(entries, name), limits, cancel);
        ASSERT_TRUE(copy) << copy.error().display();
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(*copy)));
        struct stat st {};
        ASSERT_EQ(::stat(copy->c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0111, 0u);
    }
    EXPECT_EQ(test::read_file(*extract_entry_to_temp(*opened, entry_index(entries, "tree/link-to-file"), limits, cancel)),
              "docs/readme.txt");
    auto folder = extract_entries_to_temp(*opened, {entry_index(entries, "tree/link-to-dir")}, limits, cancel);
    ASSERT_TRUE(folder) << folder.error().display();
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(*folder / "tree/link-to-dir")));
    EXPECT_EQ(test::read_file(*folder / "tree/link-to-dir"), "docs");
    cleanup_open_temp();
}

}  // namespace
}  // namespace qv::edit
