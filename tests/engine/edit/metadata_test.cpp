/*
 * Builds the smallest audio headers and PDF texts that the metadata readers need, directly in
 * memory, and checks what audio_meta and pdf_page_count get out of them. The builders take as
 * arguments the fields a test wants to vary, so a header can claim something its content does not
 * bear out. Many cases sit one byte on either side of a limit, which makes the offsets in the
 * builders part of what is tested. The last test compares sha256_hex with the sha256sum command.
 */
#include <gtest/gtest.h>

#include <string>

#include "engine/edit/metadata.h"
#include "support/test_support.h"

namespace qv::edit {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes(std::string_view s) { return {s.begin(), s.end()}; }
void put(Bytes& b, std::string_view s) { b.insert(b.end(), s.begin(), s.end()); }
// Least significant byte first, as RIFF and Vorbis store numbers: 44100, or 0xAC44, becomes 44 AC
// 00 00.
void le32(Bytes& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void le16(Bytes& b, std::uint32_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}

// A RIFF/WAVE with chunks in the given order; `data_size` is what the data chunk declares.
Bytes wav(bool fmt_first, std::uint32_t byte_rate, std::uint32_t data_size, std::size_t data_present) {
    Bytes b;
    put(b, "RIFF");
    // The overall RIFF size stays 0. The good case is read all the same, so the reader must not
    // rely on it.
    le32(b, 0);
    put(b, "WAVE");
    auto fmt = [&] {
        put(b, "fmt ");
        le32(b, 16);
        le16(b, 1);
        le16(b, 2);
        le32(b, 44100);
        le32(b, byte_rate);
        le16(b, 4);
        le16(b, 16);
    };
    auto data = [&] {
        put(b, "data");
        le32(b, data_size);
        // The bytes that really follow are set apart from the declared size, so a chunk can
        // promise more than it holds.
        b.resize(b.size() + data_present);
    };
    if (fmt_first) fmt(), data();
    else data(), fmt();
    return b;
}

// Makes 42 bytes: the marker, a 4-byte block header and 34 bytes of STREAMINFO. The rate takes 20
// bits over three bytes, so 44100 with two channels gives 0A C4 43, where the last byte also holds
// the channel count less one. The sample count has 36 bits, the top four in byte 13.
Bytes flac(std::uint32_t rate, unsigned channels, std::uint64_t samples) {
    Bytes b = bytes("fLaC");
    b.push_back(0x80);  // last block, STREAMINFO
    b.push_back(0);
    b.push_back(0);
    b.push_back(34);
    Bytes info(34, 0);
    info[10] = static_cast<std::uint8_t>(rate >> 12);
    info[11] = static_cast<std::uint8_t>(rate >> 4);
    info[12] = static_cast<std::uint8_t>(((rate & 0xF) << 4) | ((channels - 1) << 1) | 1);
    info[13] = static_cast<std::uint8_t>((15 << 4) | ((samples >> 32) & 0xF));
    for (int i = 0; i < 4; ++i) info[14 + i] = static_cast<std::uint8_t>(samples >> (24 - 8 * i));
    b.insert(b.end(), info.begin(), info.end());
    return b;
}

Bytes ogg_vorbis(std::int32_t max_bitrate, std::int32_t nominal) {
    Bytes b = bytes("OggS");
    // The page header takes 27 bytes and its one-entry segment table another, so the Vorbis packet
    // begins at offset 28.
    b.resize(28, 0);
    b.push_back(0x01);
    put(b, "vorbis");
    le32(b, 0);  // version, offsets 35..38
    b.push_back(2);  // channels at 39
    le32(b, 48000);
    le32(b, static_cast<std::uint32_t>(max_bitrate));
    le32(b, static_cast<std::uint32_t>(nominal));
    b.resize(64, 0);
    return b;
}

Bytes mp3(std::size_t tag_total, std::size_t gap, std::size_t total, bool mono) {
    Bytes b;
    if (tag_total > 0) {
        put(b, "ID3");
        b.push_back(3);
        b.push_back(0);
        b.push_back(0);
        // The tag stores its size without its own 10-byte header, seven bits to a byte. For a
        // total of 1024 that is 1014, written as 0, 0, 7, 118.
        const std::size_t size = tag_total - 10;
        for (int shift : {21, 14, 7, 0}) b.push_back(static_cast<std::uint8_t>((size >> shift) & 0x7F));
        b.resize(tag_total, 0);
    }
    b.resize(b.size() + gap, 0);
    // MPEG-1 Layer III, 128 kbit/s, 44,100 Hz.
    for (std::uint8_t x : {0xFF, 0xFB, 0x90, static_cast<int>(mono ? 0xC0 : 0x00)}) b.push_back(x);
    b.resize(total, 0);
    return b;
}

TEST(AudioMeta, Wav) {
    auto good = audio_meta(wav(true, 176400, 176400 * 2, 1000));
    EXPECT_EQ(good.channels, 2u);
    EXPECT_EQ(good.sample_rate, 44100u);
    // 176,400 bytes a second times 8 is 1411.2 kbit/s, and the fraction is dropped.
    EXPECT_EQ(good.bitrate, 1411u);
    ASSERT_TRUE(good.duration);
    EXPECT_DOUBLE_EQ(*good.duration, 1000.0 / 176400);  // the bytes present, not the declared size
    // A data chunk ahead of the fmt chunk yields nothing at all.
    EXPECT_EQ(audio_meta(wav(false, 176400, 100, 100)), AudioMeta{});
    auto no_rate = audio_meta(wav(true, 0, 100, 100));
    EXPECT_EQ(no_rate.channels, 2u);
    EXPECT_FALSE(no_rate.duration || no_rate.bitrate);
    // The headers alone come to 12 + 24 + 8 = 44 bytes, and a file of that length gives not even
    // its channels.
    Bytes short_riff = wav(true, 176400, 0, 0);
    short_riff.resize(44);
    EXPECT_EQ(audio_meta(short_riff), AudioMeta{});
}

TEST(AudioMeta, FlacAndOgg) {
    auto ten = audio_meta(flac(44100, 2, 441000));
    EXPECT_EQ(ten, (AudioMeta{.duration = 10.0, .sample_rate = 44100u, .channels = 2u}));
    // A rate of zero is still reported, but no duration, since the samples cannot be divided by
    // it.
    auto zero_rate = audio_meta(flac(0, 1, 5));
    EXPECT_EQ(zero_rate, (AudioMeta{.sample_rate = 0u, .channels = 1u}));
    Bytes f41 = flac(44100, 2, 1);
    f41.resize(41);
    EXPECT_EQ(audio_meta(f41), AudioMeta{});

    // The maximum rate is the one reported. When it is zero or negative the bitrate stays unset,
    // with no fall back to the nominal one.
    EXPECT_EQ(audio_meta(ogg_vorbis(320000, 128000)), (AudioMeta{.bitrate = 320u, .sample_rate = 48000u, .channels = 2u}));
    EXPECT_FALSE(audio_meta(ogg_vorbis(-1, 128000)).bitrate);
    EXPECT_FALSE(audio_meta(ogg_vorbis(0, 128000)).bitrate);
    // The identification header is 30 bytes long and ends at 58, so 57 cuts off its last byte.
    Bytes ogg57 = ogg_vorbis(1, 1);
    ogg57.resize(57);
    EXPECT_EQ(audio_meta(ogg57), AudioMeta{});
}

TEST(AudioMeta, Mpeg) {
    // Without the 1024-byte tag 1,600,000 bytes remain; times 8 and divided by 128,000 that is 100
    // seconds.
    auto stereo = audio_meta(mp3(1024, 0, 1'601'024, false));
    EXPECT_EQ(stereo, (AudioMeta{.duration = 100.0, .bitrate = 128u, .sample_rate = 44100u, .channels = 2u}));
    EXPECT_EQ(audio_meta(mp3(1024, 0, 1'601'024, true)).channels, 1u);
    // The 4-byte frame header must lie wholly within the 8192 bytes after the tag: 8188 + 4 just
    // fits, and one byte further is not found.
    EXPECT_TRUE(audio_meta(mp3(1024, 8188, 20000, false)).bitrate);
    EXPECT_EQ(audio_meta(mp3(1024, 8189, 20000, false)), AudioMeta{});
    EXPECT_EQ(audio_meta(Bytes{0xFF, 0xFB, 0x90, 0x00}), AudioMeta{});
}

Bytes pdf(std::string body, std::size_t pad_before = 0) {
    std::string s = "%PDF-1.7\n" + std::string(pad_before, ' ') + body;
    return bytes(s);
}

TEST(PdfPageCount, FindsThePageTree) {
    EXPECT_EQ(pdf_page_count(pdf("1 0 obj << /Type /Pages /Count 12 /Kids [] >>")), 12u);
    EXPECT_EQ(pdf_page_count(pdf("<< /Type/Pages/Count 3 >>")), 3u);
    // A missing slash before Pages and a stray one before the number are both tolerated.
    EXPECT_EQ(pdf_page_count(pdf("<< /Type Pages /Count / 0 >>")), 0u);
    EXPECT_EQ(pdf_page_count(pdf("<< /Count 12 /Type /Pages >>")), std::nullopt);
    // A count too large for 32 bits is passed over and the search goes on to the next page tree.
    EXPECT_EQ(pdf_page_count(pdf("<< /Type /Pages /Count 99999999999 >> << /Type /Pages /Count 4 >>")), 4u);
    EXPECT_EQ(pdf_page_count(pdf("<< /Type /Page >>")), std::nullopt);
    EXPECT_EQ(pdf_page_count(bytes("not a pdf /Type /Pages /Count 1")), std::nullopt);
    EXPECT_EQ(pdf_page_count(pdf("<< /Type /Pages /Count 7 >>", 16 * 1024 * 1024)), std::nullopt);
}

TEST(Sha256Hex, AgreesWithSha256sum) {
    test::ScratchDir dir;
    for (const std::string& content : {std::string(), std::string("abc"), test::random_text(100000, 7)}) {
        test::write_file(dir / "f", content);
        auto out = test::run_command({"sha256sum", (dir / "f").string()});
        // sha256sum prints 64 lower-case digits and then the file name, while sha256_hex gives
        // upper case.
        std::string want = out.output.substr(0, 64);
        for (char& c : want) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        EXPECT_EQ(sha256_hex(bytes(content)), want);
    }
}

}  // namespace
}  // namespace qv::edit
