// Archives put together byte by byte: coders no peer here writes (Zstandard, this system's own
// Delta), and headers and folders that must be refused.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <fmt/format.h>

#include "engine/archive/archive.h"
#include "engine/archive/archive_ops.h"
#include "engine/archive/extract.h"
#include "engine/sevenz/aes.h"
#include "engine/sevenz/header_writer.h"
#include "support/test_support.h"

namespace qv::sevenz {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

struct CoderSpec {
    Bytes id;
    Bytes props;
};

Bytes num(std::uint64_t v) {
    Bytes out;
    write_number(out, v);
    return out;
}

void append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

std::uint32_t crc_of(const Bytes& data) {
    return static_cast<std::uint32_t>(crc32(0, data.data(), static_cast<uInt>(data.size())));
}

void put_u32(Bytes& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The coders of one folder, run as a chain: coder i + 1 feeds coder i, and the packed stream
// feeds the last coder.
void append_chain(Bytes& h, const std::vector<CoderSpec>& coders) {
    append(h, num(coders.size()));
    for (const CoderSpec& c : coders) {
        h.push_back(static_cast<std::uint8_t>(c.id.size() | (c.props.empty() ? 0 : 0x20)));
        append(h, c.id);
        if (!c.props.empty()) {
            append(h, num(c.props.size()));
            append(h, c.props);
        }
    }
    for (std::size_t i = 0; i + 1 < coders.size(); ++i) {
        append(h, num(i));
        append(h, num(i + 1));
    }
}

// A plain header of one folder holding one file named "f".
Bytes one_file_header(const std::vector<CoderSpec>& coders, std::uint64_t pack_size,
                      const std::vector<std::uint64_t>& unpack_sizes, std::uint32_t crc) {
    Bytes h = {0x01, 0x04, 0x06, 0x00, 0x01, 0x09};
    append(h, num(pack_size));
    append(h, {0x00, 0x07, 0x0B, 0x01, 0x00});
    append_chain(h, coders);
    h.push_back(0x0C);
    for (std::uint64_t s : unpack_sizes) append(h, num(s));
    append(h, {0x00, 0x08, 0x0A, 0x01});
    put_u32(h, crc);
    append(h, {0x00, 0x00, 0x05, 0x01, 0x11, 0x05, 0x00, 'f', 0, 0, 0, 0x00, 0x00});
    return h;
}

Bytes make_archive(const Bytes& packed, const Bytes& header) {
    Bytes out = {0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C, 0x00, 0x04, 0, 0, 0, 0};
    for (std::uint64_t v : {static_cast<std::uint64_t>(packed.size()), static_cast<std::uint64_t>(header.size())})
        for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    put_u32(out, crc_of(header));
    const auto start_crc = static_cast<std::uint32_t>(crc32(0, out.data() + 12, 20));
    std::memcpy(out.data() + 8, &start_crc, 4);
    append(out, packed);
    append(out, header);
    return out;
}

Bytes text_bytes(std::size_t n, std::uint32_t seed) {
    const std::string t = test::random_text(n / 2, seed) + std::string(n - n / 2, 'z');
    return Bytes(t.begin(), t.end());
}

class SevenZCrafted : public ::testing::Test {
protected:
    Result<std::vector<std::uint8_t>> read_only_entry(const Bytes& archive_bytes,
                                                      std::optional<std::string> password = std::nullopt) {
        const fs::path path = dir / "a.7z";
        test::write_file(path, archive_bytes);
        CancelFlag cancel{false};
        auto opened = open_archive(path, password, cancel);
        if (!opened) return fail(opened.error());
        return read_entry(*opened, 0, UINT64_MAX, cancel);
    }
    test::ScratchDir dir;
};

const Bytes ZSTD_ID = {0x04, 0xF7, 0x11, 0x01};
const Bytes COPY_ID = {0x00};

TEST_F(SevenZCrafted, ZstandardCoderExtractsAndLists) {
    const Bytes data = text_bytes(300000, 7);
    Bytes packed(ZSTD_compressBound(data.size()));
    packed.resize(ZSTD_compress(packed.data(), packed.size(), data.data(), data.size(), 3));
    const fs::path path = dir / "z.7z";
    test::write_file(path, make_archive(packed, one_file_header({{ZSTD_ID, {}}}, packed.size(), {data.size()},
                                                                crc_of(data))));
    CancelFlag cancel{false};
    auto opened = open_archive(path, std::nullopt, cancel);
    ASSERT_TRUE(opened) << opened.error().display();
    const auto entries = list_entries(*opened);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].method.kind, MethodKind::Zstd);
    EXPECT_EQ(entries[0].size, data.size());
    NullProgress progress;
    ExtractOptions options;
    auto done = extract_all(*opened, dir / "out", options, OverwritePolicy::Overwrite, progress, cancel);
    ASSERT_TRUE(done) << done.error().display();
    EXPECT_EQ(test::read_bytes(dir / "out" / "f"), data);
}

// The packed stream is followed by the header in the file: a first step that read past its
// packed stream would take header bytes for data.
TEST_F(SevenZCrafted, StepsStayWithinTheirPackedStreamAndUnpackSize) {
    const Bytes data = text_bytes(5000, 3);
    auto copied = read_only_entry(make_archive(data, one_file_header({{COPY_ID, {}}}, data.size(), {data.size()},
                                                                     crc_of(data))));
    ASSERT_TRUE(copied) << copied.error().display();
    EXPECT_EQ(*copied, data);

    // A coder that produces more than the header declares fails instead of writing on.
    auto over = read_only_entry(make_archive(data, one_file_header({{COPY_ID, {}}}, data.size(), {100}, 0)));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().kind, ErrorKind::Corrupt);
    EXPECT_NE(over.error().text.find("解码输出超出声明的大小"), std::string::npos);
}

// This system's own Delta (04 01 0D) adds the input byte `distance` positions back; the
// published Delta (03) takes the property byte plus one and adds the output byte.
TEST_F(SevenZCrafted, DeltaFiltersBothForms) {
    const Bytes input = text_bytes(3 * 1024 * 1024 + 17, 11);
    struct Case {
        Bytes id;
        Bytes props;
        std::size_t distance;
        bool published;
    };
    const Case cases[] = {
        {{0x04, 0x01, 0x0D}, {}, 1, false},
        {{0x04, 0x01, 0x0D}, {0x00}, 1, false},
        {{0x04, 0x01, 0x0D}, {0x03}, 3, false},
        {{0x03}, {0x03}, 4, true},
    };
    for (const Case& c : cases) {
        Bytes expected(input.size());
        for (std::size_t p = 0; p < input.size(); ++p) {
            const std::uint8_t back = p < c.distance ? 0 : (c.published ? expected[p - c.distance] : input[p - c.distance]);
            expected[p] = static_cast<std::uint8_t>(input[p] + back);
        }
        auto decoded = read_only_entry(make_archive(
            input, one_file_header({{c.id, c.props}, {COPY_ID, {}}}, input.size(), {input.size(), input.size()},
                                   crc_of(expected))));
        ASSERT_TRUE(decoded) << decoded.error().display();
        EXPECT_TRUE(*decoded == expected) << "distance " << c.distance;
    }
}

TEST_F(SevenZCrafted, RefusedCodersAndKeys) {
    const Bytes data = text_bytes(64, 1);
    struct Case {
        std::vector<CoderSpec> coders;
        std::optional<std::string> password;
        ErrorKind kind;
        std::string text;
    };
    const Case cases[] = {
        {{{{0x04, 0xF7, 0x11}, {}}}, std::nullopt, ErrorKind::Unsupported, "7z 编码器 coder [4, F7, 11] 暂不支持"},
        {{{{0x03, 0x03, 0x01, 0x1B}, {}}}, std::nullopt, ErrorKind::Unsupported, "7z 编码器 BCJ2 暂不支持"},
        {{{{0x21}, {0x10, 0x00}}}, std::nullopt, ErrorKind::Corrupt, "LZMA2 属性应为 1 字节"},
        {{{{0x03, 0x01, 0x01}, {0x5D, 0, 0, 1, 0, 0}}}, std::nullopt, ErrorKind::Corrupt, "LZMA 属性应为 5 字节"},
        {{{{0x06, 0xF1, 0x07, 0x01}, {0x13}}}, std::nullopt, ErrorKind::PasswordRequired, ""},
        // 2^30 key rounds could not be cancelled: refused before any is run.
        {{{{0x06, 0xF1, 0x07, 0x01}, {0x1E}}}, "pw", ErrorKind::Unsupported, "7z AES 密钥派生轮数 2^30 过多，暂不支持"},
    };
    for (const Case& c : cases) {
        std::vector<std::uint64_t> sizes(c.coders.size(), data.size());
        auto result = read_only_entry(make_archive(data, one_file_header(c.coders, data.size(), sizes, 0)), c.password);
        ASSERT_FALSE(result) << c.text;
        EXPECT_EQ(result.error().kind, c.kind) << result.error().display();
        if (!c.text.empty()) {
            EXPECT_EQ(result.error().text, c.text);
        }
    }
}

// Writers may store an IV of fewer than 16 bytes (7-Zip 9.x and py7zr write 8): the rest is zeros.
TEST_F(SevenZCrafted, AesIvShorterThanABlock) {
    const Bytes data = text_bytes(100, 4);
    const std::string password = "pw";
    for (std::size_t iv_size : {0u, 1u, 8u, 16u}) {
        SCOPED_TRACE(iv_size);
        Bytes stored_iv;
        for (std::size_t i = 0; i < iv_size; ++i) stored_iv.push_back(static_cast<std::uint8_t>(0xA0 + i));
        // Few key rounds keep the case quick; the IV rule does not depend on them.
        Bytes props = {static_cast<std::uint8_t>(0x04 | (iv_size ? 0x40 : 0))};
        if (iv_size) props.push_back(static_cast<std::uint8_t>(iv_size - 1));
        append(props, stored_iv);
        std::array<std::uint8_t, 16> iv{};
        std::copy(stored_iv.begin(), stored_iv.end(), iv.begin());
        auto params = parse_aes_props(props);
        ASSERT_TRUE(params);
        Bytes packed = data;
        packed.resize((data.size() + 15) / 16 * 16, 0);
        cbc_new(derive_aes_key(*params, password), iv, true).process(packed);
        auto decoded = read_only_entry(
            make_archive(packed, one_file_header({{{0x06, 0xF1, 0x07, 0x01}, props}}, packed.size(), {data.size()},
                                                 crc_of(data))),
            password);
        ASSERT_TRUE(decoded) << decoded.error().display();
        EXPECT_EQ(*decoded, data);
    }
}

// Sizes and counts far beyond the file fail at once, before anything is sized by them.
TEST_F(SevenZCrafted, HostileHeadersFailFast) {
    const Bytes data = text_bytes(64, 1);
    struct Case {
        Bytes archive;
        ErrorKind kind;
    };
    Bytes huge_next = make_archive(data, {0x01, 0x00});
    const std::uint64_t too_big = (std::uint64_t{1} << 40) + 1;
    std::memcpy(huge_next.data() + 20, &too_big, 8);
    const auto start_crc = static_cast<std::uint32_t>(crc32(0, huge_next.data() + 12, 20));
    std::memcpy(huge_next.data() + 8, &start_crc, 4);
    Bytes beyond_file = huge_next;
    const std::uint64_t big = std::uint64_t{1} << 39;
    std::memcpy(beyond_file.data() + 20, &big, 8);
    const auto beyond_crc = static_cast<std::uint32_t>(crc32(0, beyond_file.data() + 12, 20));
    std::memcpy(beyond_file.data() + 8, &beyond_crc, 4);
    const Case cases[] = {
        {huge_next, ErrorKind::Security},
        {beyond_file, ErrorKind::Io},
        // 2^32 files, 2^56 packed streams, 2^32 substreams in a header of a few bytes.
        {make_archive(data, {0x01, 0x05, 0xF0, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00}), ErrorKind::Corrupt},
        {make_archive(data, {0x01, 0x04, 0x06, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00}),
         ErrorKind::Corrupt},
        {make_archive(data, {0x01, 0x04, 0x07, 0x0B, 0x01, 0x00, 0x01, 0x01, 0x00, 0x0C, 0x40, 0x00,
                             0x08, 0x0D, 0xF0, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00}), ErrorKind::Corrupt},
        // A file declared as 2^62 bytes of a 64-byte packed stream is read only as far as it goes.
        {make_archive(data, one_file_header({{COPY_ID, {}}}, data.size(), {std::uint64_t{1} << 62}, 0)),
         ErrorKind::Corrupt},
    };
    for (const Case& c : cases) {
        auto result = read_only_entry(c.archive);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, c.kind) << result.error().display();
    }
}

// Files "a" (holding "a") and "b" (holding "b") in one Copy folder, with a names property holding
// `names` (one or two of them), or none at all.
Bytes two_file_archive(const std::vector<std::string>& names, bool with_names = true) {
    Bytes h = {0x01, 0x04, 0x06, 0x00, 0x01, 0x09, 0x02, 0x00,                        // one packed stream of 2
               0x07, 0x0B, 0x01, 0x00, 0x01, 0x01, 0x00, 0x0C, 0x02, 0x00,            // one Copy folder
               0x08, 0x0D, 0x02, 0x09, 0x01, 0x0A, 0x01};                              // two files: 1 + 1
    put_u32(h, crc_of({'a'}));
    put_u32(h, crc_of({'b'}));
    append(h, {0x00, 0x00, 0x05, 0x02});
    if (with_names) {
        Bytes units;
        for (const std::string& n : names) {
            for (char c : n) append(units, {static_cast<std::uint8_t>(c), 0});
            append(units, {0, 0});
        }
        append(h, {0x11});
        append(h, num(units.size() + 1));
        h.push_back(0x00);
        append(h, units);
    }
    append(h, {0x00, 0x00});
    return make_archive({'a', 'b'}, h);
}

test::CommandResult qvtool(std::vector<std::string> args) {
    args.insert(args.begin(), test::qvtool_path().string());
    return test::run_command(args);
}

// The name column of `qvtool list`.
std::vector<std::string> listed_names(const std::string& listing) {
    std::vector<std::string> names;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) names.push_back(line.substr(line.rfind('\t') + 1));
    return names;
}

// A header naming some of its files but not all has lost names: the files without one would be
// dropped unseen, so the archive is refused as damaged, as 7zz refuses to open it.
TEST_F(SevenZCrafted, NamesForSomeFilesOnlyAreDamage) {
    const fs::path whole = dir / "whole.7z";
    const fs::path partial = dir / "partial.7z";
    test::write_file(whole, two_file_archive({"a", "b"}));
    test::write_file(partial, two_file_archive({"a"}));
    const auto listed = qvtool({"list", whole.string()});
    ASSERT_EQ(listed.status, 0) << listed.output;
    EXPECT_EQ(listed_names(listed.output), (std::vector<std::string>{"a", "b"}));
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"list", partial.string()}, {"test", partial.string()}, {"extract", partial.string(), (dir / "out").string()}}) {
        const auto r = qvtool(args);
        EXPECT_EQ(r.status, 1) << args[0] << ": " << r.output;
        EXPECT_NE(r.output.find("7z 名称数量少于文件数"), std::string::npos) << args[0] << ": " << r.output;
    }
    EXPECT_FALSE(fs::exists(dir / "out" / "a"));
}

// An archive that stores no names at all (7zz -si writes one) is whole: like 7zz, each file is
// listed, tested and extracted under the archive's name without its extension.
TEST_F(SevenZCrafted, NamelessFilesTakeTheArchiveName) {
    if (!test::have_program("7zz")) GTEST_SKIP() << "7zz is not installed";
    ASSERT_EQ(test::run_shell("printf 'hi\\n' | 7zz a -si piped.7z >/dev/null", dir.path()).status, 0);
    const Bytes piped = test::read_bytes(dir / "piped.7z");
    const std::pair<const char*, Bytes> cases[] = {
        {"x.7z", piped}, {"a.tar.7z", piped}, {"noext", piped}, {"two.7z", two_file_archive({}, false)},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        const fs::path case_dir = dir / (std::string(name) + ".d");
        fs::create_directories(case_dir);
        const fs::path archive = case_dir / name;
        test::write_file(archive, bytes);
        std::vector<std::string> peer_names;
        std::istringstream slt(test::run_command({"7zz", "l", "-slt", archive.string()}).output);
        bool in_entries = false;
        for (std::string line; std::getline(slt, line);) {
            in_entries = in_entries || line == "----------";
            if (in_entries && line.starts_with("Path = ")) peer_names.push_back(line.substr(7));
        }
        const auto listed = qvtool({"list", archive.string()});
        ASSERT_EQ(listed.status, 0) << listed.output;
        EXPECT_EQ(listed_names(listed.output), peer_names);
        const auto tested = qvtool({"test", archive.string()});
        EXPECT_EQ(tested.status, 0) << tested.output;
        const auto extracted = qvtool({"extract", archive.string(), (case_dir / "q").string(), "--policy", "overwrite"});
        ASSERT_EQ(extracted.status, 0) << extracted.output;
        ASSERT_EQ(test::run_command({"7zz", "x", "-y", "-o" + (case_dir / "p").string(), archive.string()}).status, 0);
        EXPECT_EQ(test::tree_contents(case_dir / "q"), test::tree_contents(case_dir / "p"));
        EXPECT_FALSE(test::tree_contents(case_dir / "q").empty());
    }
}

// One folder of a crafted archive: its chain of coders with the unpack size of each, its packed
// stream, and its files, the last taking what the others leave of the folder's size.
struct CraftedFolder {
    std::vector<CoderSpec> coders;
    std::vector<std::uint64_t> unpack_sizes;
    Bytes packed;
    std::vector<std::string> names;
    std::vector<std::uint64_t> leading_sizes;  // of every file but the last
    std::vector<std::uint32_t> crcs;           // of every file, or none at all
};

Bytes crafted_archive(const std::vector<CraftedFolder>& folders) {
    Bytes packed;
    Bytes h = {0x01, 0x04, 0x06, 0x00};
    append(h, num(folders.size()));
    h.push_back(0x09);
    for (const CraftedFolder& f : folders) {
        append(h, num(f.packed.size()));
        append(packed, f.packed);
    }
    append(h, {0x00, 0x07, 0x0B});
    append(h, num(folders.size()));
    h.push_back(0x00);
    for (const CraftedFolder& f : folders) append_chain(h, f.coders);
    h.push_back(0x0C);
    for (const CraftedFolder& f : folders)
        for (std::uint64_t size : f.unpack_sizes) append(h, num(size));
    append(h, {0x00, 0x08, 0x0D});
    for (const CraftedFolder& f : folders) append(h, num(f.names.size()));
    h.push_back(0x09);
    for (const CraftedFolder& f : folders)
        for (std::uint64_t size : f.leading_sizes) append(h, num(size));
    if (!folders.front().crcs.empty()) {
        append(h, {0x0A, 0x01});
        for (const CraftedFolder& f : folders)
            for (std::uint32_t crc : f.crcs) put_u32(h, crc);
    }
    append(h, {0x00, 0x00, 0x05});
    Bytes units;
    std::size_t files = 0;
    for (const CraftedFolder& f : folders) {
        for (const std::string& name : f.names) {
            for (char c : name) append(units, {static_cast<std::uint8_t>(c), 0});
            append(units, {0, 0});
            ++files;
        }
    }
    append(h, num(files));
    h.push_back(0x11);
    append(h, num(units.size() + 1));
    h.push_back(0x00);
    append(h, units);
    append(h, {0x00, 0x00});
    return make_archive(packed, h);
}

Bytes deflate_raw(const Bytes& data) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    Bytes out(deflateBound(&z, data.size()));
    z.next_in = const_cast<Bytef*>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

Bytes bzip2_of(const Bytes& data) {
    Bytes out(data.size() + 1024);
    auto size = static_cast<unsigned>(out.size());
    Bytes in = data;
    EXPECT_EQ(BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &size, reinterpret_cast<char*>(in.data()),
                                       static_cast<unsigned>(in.size()), 9, 0, 0),
              BZ_OK);
    out.resize(size);
    return out;
}

Bytes zstd_of(const Bytes& data) {
    Bytes out(ZSTD_compressBound(data.size()));
    out.resize(ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3));
    return out;
}

// Raw LZMA (ending with its end marker, as a stream of unknown size does) or LZMA2, with the
// coder properties 7z stores for it.
std::pair<Bytes, Bytes> lzma_of(const Bytes& data, lzma_vli filter_id) {
    lzma_options_lzma options{};
    lzma_lzma_preset(&options, 6);
    options.dict_size = 1 << 16;
    const lzma_filter filters[] = {{filter_id, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    Bytes out(data.size() + 1024);
    std::size_t size = 0;
    EXPECT_EQ(lzma_raw_buffer_encode(filters, nullptr, data.data(), data.size(), out.data(), &size, out.size()),
              LZMA_OK);
    out.resize(size);
    std::uint32_t props_size = 0;
    EXPECT_EQ(lzma_properties_size(&props_size, filters), LZMA_OK);
    Bytes props(props_size);
    EXPECT_EQ(lzma_properties_encode(filters, props.data()), LZMA_OK);
    return {out, props};
}

// An entry's data that ends before the size its header lists is damage on every way to it, as
// 7zz finds it: listed as 100 bytes, the stream holds 16, whether the CRC of those 16 is stored
// or none is, alone in its folder (decoded straight to its file) or after another file in a
// solid one (decoded to a temporary file first). Nothing is left under its name.
TEST_F(SevenZCrafted, EntriesShorterThanListedAreDamage) {
    const std::string short_text = "short entry data";  // 16 bytes: whole AES blocks
    const std::string whole_text = "the whole file a";
    constexpr std::uint64_t LISTED = 100;
    const std::string password = "pw";
    // Few key rounds keep the case quick.
    const Bytes aes_props = [] {
        Bytes props = {0x04 | 0x40, 0x0F};
        for (int i = 0; i < 16; ++i) props.push_back(static_cast<std::uint8_t>(0x30 + i));
        return props;
    }();
    const Bytes aes_id = {0x06, 0xF1, 0x07, 0x01};
    auto encrypt = [&](const Bytes& data) {
        Bytes out = data;
        std::array<std::uint8_t, 16> iv{};
        std::copy(aes_props.begin() + 2, aes_props.end(), iv.begin());
        cbc_new(derive_aes_key(*parse_aes_props(aes_props), password), iv, true).process(out);
        return out;
    };
    struct Coding {
        const char* name;
        std::vector<CoderSpec> coders;
        Bytes packed;  // filled per layout below
        bool encrypted = false;
        bool peer_reads = true;       // 7zz has no Zstandard
        bool decoder_knows = false;   // LZMA2 marks its own end, so its decoder refuses an early one
    };
    auto codings_for = [&](const Bytes& data) {
        const auto [lzma, lzma_props] = lzma_of(data, LZMA_FILTER_LZMA1);
        const auto [lzma2, lzma2_props] = lzma_of(data, LZMA_FILTER_LZMA2);
        return std::vector<Coding>{
            {"copy", {{COPY_ID, {}}}, data},
            {"deflate", {{{0x04, 0x01, 0x08}, {}}}, deflate_raw(data)},
            {"bzip2", {{{0x04, 0x02, 0x02}, {}}}, bzip2_of(data)},
            {"zstd", {{ZSTD_ID, {}}}, zstd_of(data), false, false},
            {"lzma", {{{0x03, 0x01, 0x01}, lzma_props}}, lzma},
            {"lzma2", {{{0x21}, lzma2_props}}, lzma2, false, true, true},
            {"aes-copy", {{COPY_ID, {}}, {aes_id, aes_props}}, encrypt(data), true},
        };
    };
    const Bytes short_data(short_text.begin(), short_text.end());
    const Bytes whole_data(whole_text.begin(), whole_text.end());
    Bytes solid_data = whole_data;
    append(solid_data, short_data);
    const auto alone = codings_for(short_data);
    const auto solid = codings_for(solid_data);
    // What a run left below a destination it may not have made.
    auto left_in = [](const fs::path& dest) {
        return fs::exists(dest) ? test::tree_contents(dest) : std::map<std::string, std::string>{};
    };
    for (std::size_t row = 0; row < alone.size(); ++row) {
        for (const bool with_crc : {true, false}) {
            for (const bool in_solid : {false, true}) {
                const Coding& coding = in_solid ? solid[row] : alone[row];
                const std::string what =
                    fmt::format("{}, {}, {}", coding.name, with_crc ? "crc" : "no crc", in_solid ? "solid" : "alone");
                SCOPED_TRACE(what);
                CraftedFolder folder{coding.coders, {}, coding.packed, {"f"}, {}, {}};
                const std::uint64_t folder_size = in_solid ? whole_data.size() + LISTED : LISTED;
                folder.unpack_sizes.assign(coding.coders.size(), folder_size);
                if (in_solid) {
                    folder.names = {"a", "f"};
                    folder.leading_sizes = {whole_data.size()};
                }
                if (with_crc) {
                    if (in_solid) folder.crcs.push_back(crc_of(whole_data));
                    folder.crcs.push_back(crc_of(short_data));
                }
                const fs::path case_dir = dir / fmt::format("case{}{}{}", row, with_crc, in_solid);
                const fs::path archive = case_dir / "a.7z";
                test::write_file(archive, crafted_archive({folder}));
                const std::string f_index = in_solid ? "1" : "0";
                std::vector<std::string> pw;
                if (coding.encrypted) pw = {"-p", password};
                auto run = [&](std::vector<std::string> args) {
                    args.insert(args.end(), pw.begin(), pw.end());
                    return qvtool(args);
                };

                // The file before it is whole, unless the decoder refuses the block as a whole.
                const bool a_whole = in_solid && !coding.decoder_knows;
                const std::map<std::string, std::string> written_before =
                    a_whole ? std::map<std::string, std::string>{{"a", whole_text}}
                            : std::map<std::string, std::string>{};
                const auto all = run({"extract", archive.string(), (case_dir / "all").string()});
                const auto one = run({"extract", archive.string(), (case_dir / "one").string(), "--entries", f_index});
                for (const auto* r : {&all, &one}) {
                    EXPECT_EQ(r->status, 1) << r->output;
                    if (!coding.decoder_knows) {
                        EXPECT_NE(r->output.find("f: 数据流提前结束"), std::string::npos) << r->output;
                    }
                }
                EXPECT_EQ(left_in(case_dir / "all"), written_before);
                EXPECT_TRUE(left_in(case_dir / "one").empty());

                const auto tested = run({"test", archive.string()});
                EXPECT_EQ(tested.status, 1) << tested.output;
                const auto failed = listed_names(tested.output);
                EXPECT_NE(std::find(failed.begin(), failed.end(), "f"), failed.end()) << tested.output;
                if (a_whole) {
                    EXPECT_EQ(std::find(failed.begin(), failed.end(), "a"), failed.end()) << tested.output;
                }

                CancelFlag cancel{false};
                auto opened =
                    open_archive(archive, coding.encrypted ? std::optional(password) : std::nullopt, cancel);
                ASSERT_TRUE(opened) << opened.error().display();
                auto read = read_entry(*opened, in_solid ? 1 : 0, UINT64_MAX, cancel);
                ASSERT_FALSE(read);
                EXPECT_EQ(read.error().kind, ErrorKind::Corrupt) << read.error().display();

                if (coding.peer_reads && test::have_program("7zz")) {
                    const auto peer = test::run_command({"7zz", "t", "-p" + password, archive.string()});
                    EXPECT_NE(peer.status, 0) << peer.output;
                }
            }
        }
    }

    // After a plain file, the encrypted entry is decoded before anything is written, for its
    // password: ending early there is damage, not a wrong password, and nothing is written.
    const Coding& aes = alone.back();
    const CraftedFolder plain{{{COPY_ID, {}}}, {whole_data.size()}, whole_data, {"a"}, {}, {crc_of(whole_data)}};
    const CraftedFolder cut{aes.coders, {LISTED, LISTED}, aes.packed, {"f"}, {}, {crc_of(short_data)}};
    const fs::path mixed = dir / "mixed.7z";
    test::write_file(mixed, crafted_archive({plain, cut}));
    const auto r = qvtool({"extract", mixed.string(), (dir / "mixed").string(), "-p", password});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("f: 数据流提前结束"), std::string::npos) << r.output;
    EXPECT_TRUE(left_in(dir / "mixed").empty());
}

}  // namespace
}  // namespace qv::sevenz
