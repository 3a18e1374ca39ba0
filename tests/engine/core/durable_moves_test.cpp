// Every move of a work file onto a user's name is: write, sync the file, rename, sync the folder.
// A fault hook fails the rename and checks that the file was synced before it, where a power loss
// could otherwise leave an empty file under the final name: an extracted file over an existing
// one, a large entry's hidden file onto a free name, a new archive over an older one, an edit's
// commit and a split's piece. The failed move leaves the user's name as it was.
#include <gtest/gtest.h>

#include <string>
#include <vector>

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

Status extract_zip(const fs::path& zip, const fs::path& dest) {
    CancelFlag cancel{false};
    auto archive = open_archive(zip, std::nullopt, cancel);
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
        {"an extracted file over an existing one", out / "in" / "f.txt", [&] { return extract_zip(dir / "source.zip", out); }},
        {"a large entry onto a free name", out / "in" / "big.bin", [&] { return extract_zip(dir / "source.zip", out); }},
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

}  // namespace
}  // namespace qv
