/*
 * Checks the LZMA2 encoder by unpacking its output with liblzma, so that an error shared by the
 * project's own encoder and decoder cannot hide. A bare LZMA2 stream does not carry its dictionary
 * size, so the round trips take the property byte from the encoder that wrote the stream and hand
 * it to the decoder. The other tests fix that byte for given levels and block sizes, and the error
 * texts for cancelled, invalid and failed runs.
 */
#include <gtest/gtest.h>

#include <lzma.h>

#include "engine/lzma/lzma2_encoder.h"
#include "engine/lzma/result.h"
#include "support/test_support.h"

namespace qv::lzma {
namespace {

// For example, 24 gives 2 << 23 = 16 MiB and 25 gives 3 << 23 = 24 MiB. It holds up to 39; at 40
// the shift would wrap to 0.
std::uint32_t dict_from_prop(std::uint8_t p) { return (2u | (p & 1u)) << (p / 2 + 11); }

// Decodes a bare LZMA2 stream with liblzma, an independent implementation.
std::string liblzma_decode(const std::string& packed, std::uint8_t prop) {
    lzma_options_lzma options{};
    options.dict_size = dict_from_prop(prop);
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream stream = LZMA_STREAM_INIT;
    if (lzma_raw_decoder(&stream, filters) != LZMA_OK) return "<init failed>";
    // Caps the result at 16 MiB. Longer data never reaches the end of the stream and returns the
    // failure text, which then fails the caller's comparison.
    std::string out(1 << 24, '\0');
    stream.next_in = reinterpret_cast<const std::uint8_t*>(packed.data());
    stream.avail_in = packed.size();
    stream.next_out = reinterpret_cast<std::uint8_t*>(out.data());
    stream.avail_out = out.size();
    const lzma_ret ret = lzma_code(&stream, LZMA_FINISH);
    out.resize(out.size() - stream.avail_out);
    lzma_end(&stream);
    return ret == LZMA_STREAM_END ? out : "<decode failed>";
}

TEST(Lzma2Encoder, DictionaryPropertyByte) {
    struct Row {
        int level;
        std::uint32_t block;
        std::uint8_t want;
    };
    // A 16 MiB block holds level 6 to a 16 MiB dictionary (24) instead of 64 MiB (28). Level 0
    // uses 64 KiB (8), already below the block, so both rows agree.
    for (const auto& row : std::vector<Row>{{6, 16u << 20, 24}, {6, 0, 28}, {0, 16u << 20, 8}, {0, 0, 8}}) {
        Lzma2Encoder enc(lzfile_lzma2_enc_create(row.level, 0, 1, row.block));
        ASSERT_TRUE(enc);
        EXPECT_EQ(lzfile_lzma2_enc_props(enc.get()), row.want) << row.level;
    }
    EXPECT_EQ(lzfile_lzma2_enc_props(nullptr), 0);
}

TEST(Lzma2Encoder, StreamsDecodeWithLiblzma) {
    test::ScratchDir dir;
    std::string data;
    for (int i = 0; i < 40000; ++i) data += "line " + std::to_string(i % 977) + " of text\n";
    data += test::random_text(300000, 3);
    test::write_file(dir / "in", data);
    for (int threads : {1, 4}) {
        auto enc = lzma2_encoder_new(5, 0, static_cast<std::uint32_t>(threads), 1 << 20);
        ASSERT_TRUE(enc);
        std::uint64_t reports = 0;
        CancelFlag cancel{false};
        auto from_file = lzma2_encode_file(enc->get(), dir / "in", dir / "out", [&](auto, auto) { ++reports; }, cancel);
        ASSERT_TRUE(from_file) << from_file.error().display();
        EXPECT_EQ(*from_file, std::filesystem::file_size(dir / "out"));
        EXPECT_EQ(liblzma_decode(test::read_file(dir / "out"), lzfile_lzma2_enc_props(enc->get())), data);
    }
    auto enc = lzma2_encoder_new(1, 0, 1, 0);
    CancelFlag cancel{false};
    std::vector<std::uint8_t> bytes(data.begin(), data.end());
    // The buffer path must yield a stream that decodes to the same data, and it accepts an empty
    // progress callback.
    ASSERT_TRUE(lzma2_encode_buffer(enc->get(), bytes, dir / "mem", {}, cancel));
    EXPECT_EQ(liblzma_decode(test::read_file(dir / "mem"), lzfile_lzma2_enc_props(enc->get())), data);
}

TEST(Lzma2Encoder, CancelAndErrors) {
    test::ScratchDir dir;
    test::write_file(dir / "in", test::random_text(4 << 20, 5));
    auto enc = lzma2_encoder_new(1, 0, 1, 0);
    CancelFlag cancel{true};
    auto r = lzma2_encode_file(enc->get(), dir / "in", dir / "out", {}, cancel);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Cancelled);
    CancelFlag go{false};
    // A null encoder comes back as an error value.
    EXPECT_EQ(lzma2_encode_file(nullptr, dir / "in", dir / "x", {}, go).error().display(),
              "归档已损坏: LZMA2 编码: 编码参数非法");
    EXPECT_EQ(codec_result_error(2, "LZMA").display(), "归档已损坏: LZMA: 压缩流意外结束或数据损坏");
    // An unknown code still gives an error and keeps its number in the text.
    EXPECT_EQ(codec_result_error(9, "X").display(), "归档已损坏: X: 编解码失败 (code 9)");
    EXPECT_EQ(codec_result_error(5, "LZMA2 编码").display(), "io: LZMA2 编码: 写盘失败");
}

}  // namespace
}  // namespace qv::lzma
