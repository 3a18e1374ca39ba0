/*
 * Feeds short byte sequences, written out by hand, to the 7z header parsers and compares the
 * parsed fields or the exact error text. The tests go from the small pieces to the whole: numbers,
 * bit vectors and names first, then the streams section, then a complete header with its file
 * properties. The parsers of the first pieces and of the streams section share a HeaderCursor that
 * moves forward as it is read, so checking that nothing remains shows that a parser took exactly
 * its own bytes.
 */
#include <gtest/gtest.h>

#include "engine/sevenz/header.h"
#include "engine/sevenz/methods.h"

namespace qv::sevenz {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(SevenZNumber, DecodesEveryLengthAndStopsAtTheEnd) {
    struct Case {
        Bytes bytes;
        std::optional<std::uint64_t> value;  // none: fails
    };
    // The count of leading 1 bits in the first byte tells how many bytes follow, lowest first; the
    // bits left over in the first byte go on top. C1 02 03 has two leading ones: the bytes give
    // 0x0302 and the remaining 1 is shifted by 16, making 0x010302. FF promises eight bytes, so
    // seven are too few.
    const Case cases[] = {
        {{0x7F}, 0x7F},
        {{0x80, 0x80}, 0x80},
        {{0xBF, 0xFF}, 0x3FFF},
        {{0xC1, 0x02, 0x03}, 0x010302},
        {{0xE1, 0x01, 0x02, 0x03}, 0x01030201},
        {{0xFE, 1, 2, 3, 4, 5, 6, 7}, 0x07060504030201},
        {{0xFF, 1, 2, 3, 4, 5, 6, 7, 8}, 0x0807060504030201},
        {{0xFF, 1, 2, 3, 4, 5, 6, 7}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const Case& c : cases) {
        HeaderCursor cursor(c.bytes);
        auto v = read_7z_number(cursor);
        if (c.value) {
            ASSERT_TRUE(v) << v.error().display();
            EXPECT_EQ(*v, *c.value);
            EXPECT_EQ(cursor.remaining(), 0u);
        } else {
            ASSERT_FALSE(v);
            EXPECT_EQ(v.error().text, "7z 头部数据意外结束");
        }
    }
}

TEST(SevenZVectors, BitOrderAndAllDefined) {
    // Bits are read from the highest of each byte down, so item 0 is the top bit of the first byte
    // and item 8 the top bit of the second.
    const Bytes bits = {0x80, 0x80};
    HeaderCursor c1(bits);
    auto v = read_bit_vector(c1, 9);
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, std::vector<bool>({true, false, false, false, false, false, false, false, true}));

    const Bytes all = {0x05, 0, 0, 0, 0};  // any non-zero byte means "all defined"
    HeaderCursor c2(all);
    // The leading byte alone settles it; no bits are read after it.
    auto d = read_defined_vector(c2, 1);
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, std::vector<bool>{true});

    const Bytes zero_items = {0x00};
    HeaderCursor c3(zero_items);
    // Even with no items the leading byte has to be consumed, or the next field would be read one
    // byte too early.
    ASSERT_TRUE(read_defined_vector(c3, 0));
    EXPECT_EQ(c3.remaining(), 0u);
}

TEST(SevenZNames, SplitsOnZeroUnitsAndChecksTheCount) {
    const std::vector<std::uint16_t> two = {'a', 0, 'b', 0};
    auto names = decode_utf16_names(two, 2);
    ASSERT_TRUE(names);
    EXPECT_EQ(*names, (std::vector<std::string>{"a", "b"}));

    // The trailing b has no 0 after it but still counts as a name, so 2 are found where 1 was
    // expected.
    const std::vector<std::uint16_t> unterminated = {'a', 0, 'b'};
    auto bad = decode_utf16_names(unterminated, 1);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text, "7z 名称数量不符: 2 / 1");

    // A surrogate pair: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, four bytes in UTF-8. The next
    // case has a low surrogate with no high one before it.
    const std::vector<std::uint16_t> pair = {0xD83D, 0xDE00, 0};
    EXPECT_EQ(decode_utf16_names(pair, 1).value(), std::vector<std::string>{"\xF0\x9F\x98\x80"});
    const std::vector<std::uint16_t> lone = {0xDC00, 0};
    EXPECT_EQ(decode_utf16_names(lone, 1).error().text, "7z 名称非法 UTF-16");
}

TEST(SevenZStreamsInfo, Bcj2LayoutSubstreamSizesAndCrcCount) {
    // Folder 0: BCJ2 (4 inputs) fed by three coders, 4 packed streams, one file with a folder CRC.
    // Folder 1: LZMA2 holding three files of 10, 20 and the rest of 100 bytes.
    const Bytes bytes = {
        0x06, 0x00, 0x05, 0x09, 1, 1, 1, 1, 1, 0x00,  // PackInfo: 5 streams of 1 byte
        0x07, 0x0B, 0x02, 0x00,                        // UnpackInfo, 2 folders
        0x04,                                          // folder 0: 4 coders
        0x14, 0x03, 0x03, 0x01, 0x1B, 0x04, 0x01,      // BCJ2, complex 4 in / 1 out
        0x01, 0x21, 0x03, 0x03, 0x01, 0x01, 0x03, 0x03, 0x01, 0x01,
        0x00, 0x01, 0x01, 0x02, 0x02, 0x03,            // bind pairs
        0x04, 0x05, 0x06, 0x03,                        // packed streams
        0x01, 0x01, 0x21,                              // folder 1: one LZMA2 coder
        0x0C, 50, 40, 4, 4, 100,                       // unpack sizes
        0x0A, 0x01, 1, 0, 0, 0, 2, 0, 0, 0,            // folder CRCs
        0x00,
        0x08, 0x0D, 0x01, 0x03, 0x09, 10, 20,          // SubStreamsInfo: 1 and 3 files
        0x0A, 0x01, 7, 0, 0, 0, 8, 0, 0, 0, 9, 0, 0, 0, 0x00,
        0x00};
    HeaderCursor cursor(bytes);
    auto info = parse_streams_info(cursor);
    ASSERT_TRUE(info) << info.error().display();
    ASSERT_EQ(info->folders.size(), 2u);
    const Folder& bcj2 = info->folders[0];
    EXPECT_EQ(bcj2.bind_pairs.size(), 3u);
    // BCJ2 has inputs 0 to 3 and the three other coders have 4, 5 and 6. The bind pairs feed 0, 1
    // and 2 from other coders, so 4, 5, 6 and 3 read packed data, in this order.
    EXPECT_EQ(bcj2.packed_streams, (std::vector<std::uint32_t>{4, 5, 6, 3}));
    EXPECT_EQ(bcj2.coders[0].num_in_streams, 4u);
    // A folder with only one packed stream does not store its index, so the list stays empty.
    EXPECT_TRUE(info->folders[1].packed_streams.empty());
    // The BCJ2 folder's size is its main coder's output, not the last coder's.
    EXPECT_EQ(folder_unpack_size(bcj2), 50u);
    // Only 10 and 20 are stored. The single file of folder 0 takes the whole 50, and the last file
    // of folder 1 gets the rest: 100 - 10 - 20 = 70.
    EXPECT_EQ(info->substream_sizes, (std::vector<std::uint64_t>{50, 10, 20, 70}));
    // Folder 0 holds one file and has its own CRC, so the list carries digests only for the three
    // files of folder 1.
    EXPECT_EQ(info->substream_digests.size(), 3u);
    EXPECT_EQ(cursor.remaining(), 0u);
}

// Each case is well formed up to one point, and the text shows which check stopped it. In the last
// two, F0 FF FF FF FF is a number with four bytes after the first: a count of 4294967295 with
// hardly any data behind it.
TEST(SevenZStreamsInfo, RefusesDamagedStructure) {
    struct Case {
        Bytes bytes;
        std::string text;
    };
    const Case cases[] = {
        {{0x07, 0x0C}, "UnpackInfo 缺少 K_FOLDER"},
        {{0x07, 0x0B, 0x01, 0x01}, "UnpackInfo external 暂不支持"},
        {{0x07, 0x0B, 0x01, 0x00, 0x01, 0x40}, "7z 编码器标志位非法"},
        {{0x07, 0x0B, 0x01, 0x00, 0x01, 0x01, 0x21, 0x09, 0x00}, "UnpackInfo 未按 K_END 结束"},
        {{0x09}, "StreamsInfo 未按 K_END 结束 (id=9 pos=1"},
        // Counts far beyond the bytes that remain fail before anything is sized by them.
        {{0x06, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, "7z 头部计数超出剩余数据"},
        {{0x07, 0x0B, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x00}, "7z 头部计数超出剩余数据"},
        {{0x07, 0x0B, 0x01, 0x00, 0xF0, 0xFF, 0xFF, 0xFF, 0xFF}, "7z 头部计数超出剩余数据"},
        {{0x07, 0x0B, 0x01, 0x00, 0x01, 0x01, 0x21, 0x0C, 0x05, 0x00,
          0x08, 0x0D, 0xF0, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}, "7z 头部计数超出剩余数据"},
    };
    for (const Case& c : cases) {
        HeaderCursor cursor(c.bytes);
        auto info = parse_streams_info(cursor);
        ASSERT_FALSE(info) << c.text;
        EXPECT_EQ(info.error().kind, ErrorKind::Corrupt);
        EXPECT_EQ(info.error().text, c.text);
    }
}

TEST(SevenZHeader, FilesInfoPropertiesAndSkippedIds) {
    const Bytes bytes = {
        0x01,
        0x09, 0x02, 0xAA, 0xBB,                      // an unknown top-level id is skipped by size
        0x05, 0x03,                                  // FilesInfo, 3 files
        0x0F, 0x01, 0x80,                            // EmptyFile before EmptyStream reads 0 bits
        0x0E, 0x01, 0x60,                            // items 1 and 2 have no data
        0x0F, 0x01, 0x80,                            // item 1 is an empty file, item 2 a folder
        0x11, 0x0D, 0x00, 'a', 0, 0, 0, 'b', 0, 0, 0, 'c', 0, 0, 0,
        0x14, 0x0B, 0x00, 0x80, 0x00,                // MTime defined for item 0
        0x00, 0x80, 0x3E, 0xD5, 0xDE, 0xB1, 0x9D, 0x01,
        0x15, 0x06, 0x01, 0x00, 0x20, 0x00, 0x00, 0x00,  // attributes for all three
        0x20, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00,
        0x19, 0x02, 0x00, 0x00,                      // Dummy
        0x00,
        0x00};
    auto header = parse_7z_header(bytes);
    ASSERT_TRUE(header) << header.error().display();
    const FilesInfo& f = header->files;
    EXPECT_EQ(f.empty_stream, (std::vector<bool>{false, true, true}));
    // The stored bits cover only the items without data: the first bit is item 1 and the second
    // item 2. The parsed vector is spread out again to one element per file.
    EXPECT_EQ(f.empty_file, (std::vector<bool>{false, true, false}));
    // The names are still raw units here, three letters and three zeros; decode_utf16_names splits
    // them later.
    EXPECT_EQ(f.names.size(), 6u);
    // The eight bytes are stored lowest first. Items whose defined bit is 0 have no bytes at all
    // and come out as nullopt.
    EXPECT_EQ(f.mtime[0], std::optional<std::uint64_t>(0x019DB1DED53E8000ull));
    EXPECT_EQ(f.mtime[1], std::nullopt);
    EXPECT_EQ(f.mtime[2], std::nullopt);
    EXPECT_EQ(f.attributes[2], std::optional<std::uint32_t>(0x10));
    // The header has no streams section, which is accepted here although item 0 is marked as
    // having data; build_entry_table is what refuses that.
    EXPECT_FALSE(header->main_streams);

    // The size of 4 includes the external flag, so 3 bytes remain for the names, which is not a
    // whole number of 16-bit units.
    const Bytes odd_name = {0x01, 0x05, 0x01, 0x11, 0x04, 0x00, 'a', 0, 0, 0x00, 0x00};
    EXPECT_EQ(parse_7z_header(odd_name).error().text, "7z 名称长度非偶数");
    const Bytes external_name = {0x01, 0x05, 0x01, 0x11, 0x03, 0x01, 0x00, 0x00};
    EXPECT_EQ(parse_7z_header(external_name).error().text, "7z 名称 external 暂不支持");
    const Bytes huge_file_count = {0x01, 0x05, 0xF0, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    EXPECT_EQ(parse_7z_header(huge_file_count).error().text, "7z 头部计数超出剩余数据");
    EXPECT_EQ(parse_7z_header(Bytes{}).error().text, "7z 头部数据意外结束");
}

// An id that the table does not know is not an error: its bytes are shown in hexadecimal without
// leading zeros, so 0x04 appears as 4.
TEST(SevenZMethods, DisplayNamesFromTheTable) {
    EXPECT_EQ(coder_method_name(METHOD_LZMA2), "LZMA2");
    EXPECT_EQ(coder_method_name(std::vector<std::uint8_t>{0x03, 0x03, 0x01, 0x03}), "BCJ x86");
    EXPECT_EQ(coder_method_name(std::vector<std::uint8_t>{0x04, 0x01, 0x08}), "Deflate");
    EXPECT_EQ(coder_method_name(std::vector<std::uint8_t>{0x04, 0xF7, 0x11}), "coder [4, F7, 11]");
}

}  // namespace
}  // namespace qv::sevenz
