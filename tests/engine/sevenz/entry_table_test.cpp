/*
 * Builds 7z headers by hand, in memory, and checks the rows that build_entry_table makes of them,
 * so no archive file is needed. units() and lzma2_folder() supply the name list and the folders;
 * each test then fills the per-file vectors, which are indexed by file number and so get one
 * element for each name. The first test covers items without data. The second one puts a solid
 * folder next to an encrypted one, then hands the built archive to substream_offset.
 */
#include <gtest/gtest.h>

#include "engine/sevenz/open.h"

namespace qv::sevenz {
namespace {

// Packs names the way the header stores them: one run of 16-bit units with a 0 after each name, so
// {"a", "b"} gives a, 0, b, 0. Each byte becomes one unit, which is right for ASCII names only.
std::vector<std::uint16_t> units(std::initializer_list<const char*> names) {
    std::vector<std::uint16_t> out;
    for (const char* n : names) {
        for (const char* p = n; *p; ++p) out.push_back(static_cast<std::uint8_t>(*p));
        out.push_back(0);
    }
    return out;
}

Folder lzma2_folder(std::uint64_t size, std::uint32_t files) {
    Folder f;
    f.coders.push_back(Coder{{0x21}, {0x10}, 1, 1});
    f.unpack_sizes = {size};
    f.num_unpack_streams = files;
    return f;
}

TEST(SevenZEntryTable, FoldersAndEmptyFilesWithoutStreams) {
    SevenZHeader header;
    header.files.names = units({"dir", "dir\\empty", "old"});
    // An item without a stream is a folder unless empty_file marks it as a file: item 0 becomes a
    // folder, item 1 an empty file.
    header.files.empty_stream = {true, true, true};
    header.files.empty_file = {false, true, true};
    header.files.mtime = {UNIX_EPOCH_FILETIME, UNIX_EPOCH_FILETIME - 1, std::nullopt};
    header.files.ctime = header.files.atime = {std::nullopt, std::nullopt, std::nullopt};
    header.files.attributes = {0x10, 0x21, std::nullopt};
    CancelFlag cancel{false};
    auto archive = build_entry_table("x.7z", header, std::nullopt, cancel);
    ASSERT_TRUE(archive) << archive.error().display();
    const auto& e = archive->entries;
    ASSERT_EQ(e.size(), 3u);
    EXPECT_TRUE(e[0].is_dir);
    EXPECT_FALSE(e[1].is_dir);
    EXPECT_EQ(e[1].name, "dir/empty");
    EXPECT_EQ(e[0].mtime, std::optional<FileTime>(UNIX_EPOCH_FILETIME));  // 1970-01-01 is kept
    EXPECT_EQ(e[1].mtime, std::nullopt);                                  // 1969-12-31 is not
    EXPECT_EQ(e[1].attributes, std::optional<std::uint32_t>(0x21));
    EXPECT_EQ(e[2].locator, 2u);

    // main_streams was never set, which is fine while every item is empty; one item with data is
    // enough to make the build fail.
    header.files.empty_stream[2] = false;  // an item with data, but no streams at all
    EXPECT_EQ(build_entry_table("x.7z", header, std::nullopt, cancel).error().text, "7z 头部缺少流信息");
}

TEST(SevenZEntryTable, SolidFolderRowsOffsetsAndMethods) {
    SevenZHeader header;
    header.files.names = units({"a", "b", "c", "d"});
    header.files.empty_stream.assign(4, false);
    header.files.empty_file.assign(4, false);
    header.files.mtime = header.files.ctime = header.files.atime = {std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    header.files.attributes.assign(4, std::nullopt);
    StreamsInfo streams;
    streams.pack_sizes = {40, 7};
    streams.folders = {lzma2_folder(60, 3), lzma2_folder(5, 1)};
    // The BCJ x86 filter before LZMA2 lists as LZMA2; AES only marks the entry encrypted.
    streams.folders[1].coders.insert(streams.folders[1].coders.begin(), Coder{{0x06, 0xF1, 0x07, 0x01}, {0x13}, 1, 1});
    streams.folders[1].coders.insert(streams.folders[1].coders.begin(), Coder{{0x03, 0x03, 0x01, 0x03}, {}, 1, 1});
    streams.folders[1].unpack_sizes = {5, 5, 16};
    streams.folders[1].bind_pairs = {{0, 1}, {1, 2}};
    streams.folders[1].crc = 0xABCD;
    // One flat list over both folders: 10 + 20 + 30 fill the 60 bytes of folder 0, and 5 belongs
    // to folder 1.
    streams.substream_sizes = {10, 20, 30, 5};
    streams.substream_digests = {1, 2, 3};
    header.main_streams = streams;
    CancelFlag cancel{false};
    auto archive = build_entry_table("x.7z", header, std::nullopt, cancel);
    ASSERT_TRUE(archive) << archive.error().display();
    const auto& e = archive->entries;
    ASSERT_EQ(e.size(), 4u);
    EXPECT_EQ(e[2].location, (std::pair<std::uint64_t, std::uint64_t>(0, 2)));
    EXPECT_EQ(e[2].packed, 40u);  // the folder's own packed stream
    EXPECT_EQ(e[3].packed, 7u);
    EXPECT_EQ(e[2].crc32, std::optional<std::uint32_t>(3));
    // A single-file folder with its own CRC takes that one, not the next of the list.
    EXPECT_EQ(e[3].crc32, std::optional<std::uint32_t>(0xABCD));
    EXPECT_EQ(e[3].method.kind, MethodKind::Lzma2);
    EXPECT_TRUE(e[3].encrypted);
    EXPECT_FALSE(e[0].encrypted);

    struct Case {
        std::uint64_t folder, position;
        std::optional<std::uint64_t> offset;
        std::string text;
    };
    const Case cases[] = {
        {0, 0, 0, ""}, {0, 2, 30, ""}, {0, 3, std::nullopt, "子流索引越界"}, {1, 0, 0, ""},
        {1, 1, std::nullopt, "子流索引越界"}, {2, 0, std::nullopt, "文件夹索引越界"},
    };
    for (const Case& c : cases) {
        // Offsets count from the start of the entry's own folder: position 2 of folder 0 gives 10
        // + 20 = 30, while position 0 of folder 1 gives 0.
        auto offset = substream_offset(*archive, c.folder, c.position);
        if (c.offset) {
            ASSERT_TRUE(offset) << offset.error().display();
            EXPECT_EQ(*offset, *c.offset);
        } else {
            ASSERT_FALSE(offset);
            EXPECT_EQ(offset.error().text, c.text);
        }
    }
    // Folder 0 still claims three files, so position 1 is in range and the lookup gets as far as
    // the missing size list.
    archive->header.main_streams->substream_sizes.clear();
    EXPECT_EQ(substream_offset(*archive, 0, 1).error().text, "子流尺寸表缺失");
}

}  // namespace
}  // namespace qv::sevenz
