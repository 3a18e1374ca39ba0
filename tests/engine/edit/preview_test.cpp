/*
 * Checks how a file on disk is previewed: which kind of body its name leads to, where each kind is
 * cut off or refused for its size, and what a raised cancel flag stops. Files of many megabytes
 * are mostly made as holes, so they need little disk space. Each body is a variant, and std::get
 * throws when the kind is not the expected one, which fails the test.
 */
#include <gtest/gtest.h>

#include "engine/edit/preview.h"
#include "support/test_support.h"

namespace qv::edit {
namespace {

namespace fs = std::filesystem;

// A file of `size` bytes starting with `head`, the rest a hole.
fs::path sized_file(const test::ScratchDir& dir, const std::string& name, std::uint64_t size, const std::string& head = "") {
    // The head is written first and the file then stretched to `size`, so the rest reads as zeros.
    // A head longer than `size` would be cut.
    const auto path = dir / name;
    test::write_file(path, head);
    fs::resize_file(path, size);
    return path;
}

TEST(PreviewDiskFile, ClassesCapsAndNotes) {
    test::ScratchDir dir;
    CancelFlag go{false};
    auto body = [&](const fs::path& p) { return preview_disk_file(p, go).value().body; };

    // A name without an extension and one ending in .gz get the note instead of being tried as
    // text.
    test::write_file(dir / "README", "text");
    test::write_file(dir / "archive.tar.gz", "gz");
    for (auto name : {"README", "archive.tar.gz"})
        EXPECT_EQ(std::get<PreviewMeta>(body(dir / name)).note, UNSUPPORTED_PREVIEW_NOTE) << name;

    test::write_file(dir / "NOTES.TXT", "中文笔记\n");
    const auto notes = std::get<PreviewText>(body(dir / "NOTES.TXT"));
    EXPECT_EQ(notes.text, "中文笔记\n");
    EXPECT_EQ(notes.encoding, "UTF-8");
    test::write_file(dir / "empty.txt", "");
    const auto empty = std::get<PreviewText>(body(dir / "empty.txt"));
    EXPECT_EQ(empty.text, "");
    EXPECT_EQ(empty.encoding, "UTF-8");
    EXPECT_FALSE(empty.guessed);
    EXPECT_FALSE(empty.truncated);

    const auto log = dir / "big.log";
    // The text is ASCII, so the cut at the limit shows directly as a number of bytes.
    test::write_file(log, std::string(9ull << 20, 'x'));
    const auto big = std::get<PreviewText>(body(log));
    EXPECT_TRUE(big.truncated);
    EXPECT_EQ(big.text.size(), PREVIEW_TEXT_LIMIT);

    // The limit is inclusive: one byte more, and a note takes the place of the image.
    const auto at_limit = std::get<PreviewImage>(body(sized_file(dir, "a.png", PREVIEW_IMAGE_LIMIT, "\x89PNG")));
    EXPECT_EQ(at_limit.mime, "png");
    EXPECT_EQ(at_limit.data.size(), PREVIEW_IMAGE_LIMIT);
    EXPECT_EQ(std::get<PreviewMeta>(body(sized_file(dir, "b.png", PREVIEW_IMAGE_LIMIT + 1))).note, IMAGE_TOO_LARGE_NOTE);
    // These files hold only zeros, so the type comes from the extension, in either case, and not
    // from the content.
    EXPECT_EQ(std::get<PreviewImage>(body(sized_file(dir, "c.ICO", 10))).mime, "x-icon");
    EXPECT_EQ(std::get<PreviewImage>(body(sized_file(dir, "d.jpg", 10))).mime, "jpeg");

    // At 20 MiB the file is still shown as audio, but without any facts about it. The PDF below
    // behaves alike: it loses its page count, while the same text in 100 bytes gives 3.
    const auto mp3 = std::get<PreviewAudio>(body(sized_file(dir, "song.mp3", 20ull << 20, "ID3")));
    EXPECT_FALSE(mp3.duration || mp3.bitrate || mp3.sample_rate || mp3.channels);
    EXPECT_FALSE(std::get<PreviewPdf>(body(sized_file(dir, "doc.pdf", 20ull << 20, "%PDF-1.4 /Type /Pages /Count 3"))).pages);
    EXPECT_EQ(std::get<PreviewPdf>(body(sized_file(dir, "small.pdf", 100, "%PDF-1.4 /Type /Pages /Count 3 "))).pages, 3u);

    auto folder = preview_disk_file(dir.path(), go);
    ASSERT_TRUE(folder);
    EXPECT_TRUE(folder->entry.is_dir);
    EXPECT_TRUE(std::holds_alternative<PreviewDir>(folder->body));
    EXPECT_EQ(preview_disk_file(dir / "missing.txt", go).error().kind, ErrorKind::Io);
}

// The flag is raised before the call. Text and images need their content and so fail as cancelled,
// whereas for a PDF or audio file the body holds only facts, and the preview must still succeed.
TEST(PreviewDiskFile, CancelFailsContentButNotFacts) {
    test::ScratchDir dir;
    CancelFlag raised{true};
    test::write_file(dir / "a.txt", "x");
    test::write_file(dir / "a.png", "x");
    test::write_file(dir / "a.pdf", "%PDF-1.4");
    test::write_file(dir / "a.wav", "RIFF");
    EXPECT_EQ(preview_disk_file(dir / "a.txt", raised).error().kind, ErrorKind::Cancelled);
    EXPECT_EQ(preview_disk_file(dir / "a.png", raised).error().kind, ErrorKind::Cancelled);
    EXPECT_TRUE(preview_disk_file(dir / "a.pdf", raised));
    EXPECT_TRUE(preview_disk_file(dir / "a.wav", raised));
}

}  // namespace
}  // namespace qv::edit
