/*
 * Drives the stream decoders for PPMd7, LZMA, LZMA2 and BCJ2 on small temporary files. Packed
 * input is built in memory, by liblzma for the two LZMA kinds, then written to one temporary
 * stream and decoded into another. The tests compare the result code, the bytes produced and, in
 * some cases, how far the input was read. That last check matters because packed streams lie back
 * to back in an archive, so a decoder must not run into its neighbour.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include <lzma.h>

#include "engine/lzma/codec.h"
#include "engine/lzma/lzfile.h"
#include "support/test_support.h"

namespace qv::lzma {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A temporary file that is opened before the constructor body runs and closed, and thereby
// deleted, on destruction. It is rewound after filling so that a decoder starts at byte 0; without
// data it serves as an empty output.
struct TempStream {
    std::FILE* f = std::tmpfile();
    ~TempStream() { std::fclose(f); }
    explicit TempStream(const Bytes& data = {}) {
        if (!data.empty()) std::fwrite(data.data(), 1, data.size(), f);
        std::rewind(f);
    }
    // Returns the whole file whatever the current position. The flush and rewind are required
    // between writing and reading on one stdio stream; afterwards the position is at the end.
    Bytes contents() {
        std::fflush(f);
        std::rewind(f);
        Bytes out;
        std::uint8_t buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.insert(out.end(), buf, buf + n);
        return out;
    }
    long position() { return std::ftell(f); }
};

// The first quarter is random text and the rest a single repeated letter, so nearly all of the
// packed size belongs to that first quarter. The prefix test relies on this: of 4 MiB, 1 MiB is
// random, and the first eighth (512 KiB) is half of it, hence about half of the packed stream.
Bytes text(std::size_t n) {
    const std::string t = test::random_text(n / 4, 9) + std::string(n - n / 4, 'q');
    return Bytes(t.begin(), t.end());
}

// A bare LZMA or LZMA2 stream, made by liblzma.
Bytes raw_encode(lzma_vli filter, const Bytes& data, std::uint32_t preset, Bytes* props = nullptr) {
    lzma_options_lzma opt;
    lzma_lzma_preset(&opt, preset);
    // Overrides the preset's dictionary with 1 MiB. The property byte 16 used in the LZMA2 test
    // states this same size, so change both together.
    opt.dict_size = 1 << 20;
    lzma_filter filters[] = {{filter, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    Bytes out(data.size() + 4096);
    std::size_t pos = 0;
    EXPECT_EQ(lzma_raw_buffer_encode(filters, nullptr, data.data(), data.size(), out.data(), &pos, out.size()), LZMA_OK);
    out.resize(pos);
    // Only LZMA1 callers pass props: its properties take 5 bytes, one for lc/lp/pb and four for
    // the dictionary size, whereas LZMA2 has a single byte.
    if (props) {
        props->assign(5, 0);
        EXPECT_EQ(lzma_properties_encode(&filters[0], props->data()), LZMA_OK);
    }
    return out;
}

TEST(LzfilePpmd, PropertyChecksComeBeforeAnyRead) {
    struct Case {
        Bytes props;
        int result;
    };
    // Properties are one order byte and a little-endian 32-bit memory size, 5 bytes in all. The
    // rows sit on both sides of the limits: lengths 4 and 6, orders 1 and 65, and sizes just
    // outside the range are refused, while orders 2 and 64 with 0x800 = 2,048 bytes pass.
    const Case cases[] = {
        {{6, 0, 0, 0}, LZFILE_PARAM},
        {{6, 0, 0, 1, 0, 0}, LZFILE_PARAM},
        {{1, 0, 0, 1, 0}, LZFILE_PARAM},
        {{65, 0, 0, 1, 0}, LZFILE_PARAM},
        {{6, 0xFF, 0x07, 0, 0}, LZFILE_PARAM},        // 2,047 bytes
        {{6, 0xDC, 0xFF, 0xFF, 0xFF}, LZFILE_PARAM},  // 2^32 - 36
        {{2, 0x00, 0x08, 0, 0}, LZFILE_DATA},         // accepted; the empty input then fails
        {{64, 0x00, 0x08, 0, 0}, LZFILE_DATA},
    };
    for (const Case& c : cases) {
        TempStream in(Bytes(16, 0x55)), out;
        // The packed size is 0 although the file holds 16 bytes, so accepted properties still end
        // in a data error.
        EXPECT_EQ(lzfile_ppmd7_decode(in.f, 0, out.f, c.props.data(), static_cast<int>(c.props.size()), 10), c.result);
        if (c.result == LZFILE_PARAM) {
            EXPECT_EQ(in.position(), 0);
        }
    }
}

TEST(LzfileLzma, StreamsWithinItsInputAndRefusesShortOrDamagedInput) {
    const Bytes data = text(3 << 20);
    Bytes props;
    const Bytes packed = raw_encode(LZMA_FILTER_LZMA1, data, 6, &props);
    Bytes with_tail = packed;
    with_tail.insert(with_tail.end(), 1000, 0xEE);  // what follows the packed stream in an archive
    {
        TempStream in(with_tail), out;
        ASSERT_EQ(lzfile_lzma_decode(in.f, packed.size(), out.f, props.data(), 5, data.size()), LZFILE_OK);
        EXPECT_EQ(out.contents(), data);
        // Buffered reading must stop at the packed size, or the decoder would swallow the tail.
        // This is only an upper bound; the LZMA2 test below demands the exact end.
        EXPECT_LE(in.position(), static_cast<long>(packed.size()));
    }
    {
        // The full packed size is declared but only half the bytes exist, so the file runs out in
        // the middle of decoding.
        TempStream in(Bytes(packed.begin(), packed.begin() + packed.size() / 2)), out;
        EXPECT_EQ(lzfile_lzma_decode(in.f, packed.size(), out.f, props.data(), 5, data.size()), LZFILE_DATA);
    }
    {
        Bytes damaged = packed;
        for (std::size_t i = 100; i < 200; ++i) damaged[i] ^= 0xA5;
        TempStream in(damaged), out;
        const int result = lzfile_lzma_decode(in.f, damaged.size(), out.f, props.data(), 5, data.size());
        // Flipped bytes may surface as different decoder errors, so no particular code is fixed,
        // only that it is a failure reported as corruption.
        EXPECT_NE(result, LZFILE_OK);
        EXPECT_EQ(codec_result_error(result, "LZMA").kind, ErrorKind::Corrupt);
    }
}

TEST(LzfileBcj2, MisalignedCallStreamAndEarlyFinish) {
    std::FILE* streams[4];
    // The order is main, call, jump, range coder. 0x90 is no branch opcode, so the main bytes pass
    // through unchanged, and five zero bytes are just enough to start the range decoder.
    TempStream main_stream(Bytes(32, 0x90)), call(Bytes(10, 0)), jump, rc(Bytes{0, 0, 0, 0, 0});
    streams[0] = main_stream.f;
    streams[1] = call.f;
    streams[2] = jump.f;
    streams[3] = rc.f;
    {
        // Call addresses are 4 bytes each, so a length of 10 leaves 2 bytes over and must be
        // refused.
        const std::uint64_t lengths[4] = {32, 10, 0, 5};
        TempStream out;
        EXPECT_EQ(lzfile_bcj2_decode(streams, lengths, out.f, 32), LZFILE_DATA);
    }
    // The failed decode may have moved the streams, and the next one has to read from their start.
    for (auto* s : streams) std::rewind(s);
    {
        // Output complete while input remains: fine.
        const std::uint64_t lengths[4] = {32, 0, 0, 5};
        TempStream out;
        EXPECT_EQ(lzfile_bcj2_decode(streams, lengths, out.f, 16), LZFILE_OK);
        EXPECT_EQ(out.contents(), Bytes(16, 0x90));
    }
}

TEST(LzfileLzma2, InputLimitAndCancel) {
    // liblzma's raw LZMA2 gives the bare stream the 7z coder stores. The decoder reports (and so
    // sees the cancel flag) every 4 MiB.
    const Bytes data = text(9 << 20);
    const Bytes packed = raw_encode(LZMA_FILTER_LZMA2, data, 1);
    Bytes with_tail = packed;
    with_tail.insert(with_tail.end(), 500, 0x11);
    // The property decodes as (2 | 0) << (16 / 2 + 11), that is 2 << 19.
    const std::uint8_t dict_prop = 16;  // 1 MiB
    {
        TempStream in(with_tail), out;
        CancelFlag cancel{false};
        ASSERT_EQ(lzma2_decode_file(in.f, out.f, dict_prop, data.size(), packed.size(), cancel), LZFILE_OK);
        EXPECT_EQ(out.contents(), data);
        EXPECT_EQ(in.position(), static_cast<long>(packed.size()));
    }
    {
        TempStream in(packed), out;
        // Set before the call, so a 9 MiB output passes a report point well before it is complete.
        CancelFlag cancel{true};
        const int result = lzma2_decode_file(in.f, out.f, dict_prop, data.size(), 0, cancel);
        EXPECT_EQ(result, LZFILE_CANCELLED);
        EXPECT_EQ(codec_result_error(result, "x").kind, ErrorKind::Cancelled);
    }
}

TEST(LzfilePrefix, FirstPartDecodesWithoutTheDamagedRest) {
    // The first eighth of the text packs into about the first half of the stream; the end of the
    // stream is damaged. A Prefix stops before reaching it; the same size as Whole is refused.
    const Bytes data = text(4 << 20);
    const std::uint64_t part = data.size() / 8;
    const Bytes want(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(part));
    const auto damage_tail = [](Bytes packed) {
        // Damage starts at 80% of the stream while the prefix needs about 50%, which leaves room
        // for the decoder's read-ahead.
        for (std::size_t i = packed.size() * 8 / 10; i < packed.size(); ++i) packed[i] ^= 0xA5;
        return packed;
    };
    Bytes props;
    const Bytes lzma1 = damage_tail(raw_encode(LZMA_FILTER_LZMA1, data, 6, &props));
    const Bytes lzma2 = damage_tail(raw_encode(LZMA_FILTER_LZMA2, data, 6));
    for (const DecodeSpan span : {DecodeSpan::Prefix, DecodeSpan::Whole}) {
        const bool prefix = span == DecodeSpan::Prefix;
        {
            TempStream in(lzma1), out;
            const int result = lzfile_lzma_decode(in.f, lzma1.size(), out.f, props.data(), 5, part, span);
            EXPECT_EQ(result == LZFILE_OK, prefix);
            if (prefix) EXPECT_EQ(out.contents(), want);
        }
        {
            TempStream in(lzma2), out;
            CancelFlag cancel{false};
            // Property 20 means a 4 MiB dictionary. That is more than the 1 MiB used for encoding,
            // which is allowed; a smaller one could break distant matches.
            const int result = lzma2_decode_file(in.f, out.f, 20, part, lzma2.size(), cancel, span);
            EXPECT_EQ(result == LZFILE_OK, prefix);
            if (prefix) EXPECT_EQ(out.contents(), want);
        }
    }
}

}  // namespace
}  // namespace qv::lzma
