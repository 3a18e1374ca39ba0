// Entry decoding: declared sizes, CRCs, every method's errors, caps, local headers and bombs.
#include <gtest/gtest.h>

#include "engine/archive/archive_ops.h"
#include "engine/archive/extract.h"
#include "engine/zip/backend.h"
#include "engine/zip/zip_fixture.h"
#include "support/test_support.h"

namespace qv::zip {
namespace {

using test::build_zip;
using test::Bytes;
using test::RawEntry;
using test::RawZip;
using test::ScratchDir;
using test::to_bytes;
namespace fs = std::filesystem;

// Only name, data and method are set here; the other fields keep the defaults of RawEntry. Tests
// then change size, crc or flags on the returned value to make a header that disagrees with the
// data.
RawEntry entry(std::string name, Bytes data, std::uint16_t method = 0) {
    RawEntry e;
    e.name = to_bytes(name);
    e.data = std::move(data);
    e.method = method;
    return e;
}

// Entry data is read from t.zip after this returns, so the scratch folder has to outlive the
// archive. The file name is fixed: a second call with the same folder replaces the first archive.
// Without a password argument the archive is opened with nullopt, which is different from an empty
// password.
ZipArchive open_built(const ScratchDir& dir, const RawZip& raw, std::optional<std::string> pw = {}) {
    test::write_file(dir / "t.zip", build_zip(raw));
    CancelFlag cancel{false};
    auto r = zip_open(dir / "t.zip", std::move(pw), cancel);
    EXPECT_TRUE(r) << r.error().display();
    return std::move(*r);
}

// Output of a peer tool run on bytes written to a file, read back.
Bytes peer_output(const ScratchDir& dir, const std::string& line) {
    // The braces put all commands of the line under one redirect, so "bzip2 -c one; bzip2 -c two"
    // leaves both streams back to back in peer.out. The semicolon before the closing brace is
    // required by the shell. The status checked below is that of the last command.
    const auto r = test::run_shell("{ " + line + "; } > peer.out", dir.path());
    EXPECT_EQ(r.status, 0) << line << ": " << r.output;
    return test::read_bytes(dir / "peer.out");
}

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Each row goes through extraction and through zip_test_entry, and both must give the same verdict
// with the same text. The entries are stored, so the length of the data is exactly the number of
// bytes the decoder yields.
TEST(ZipExtractEntry, DeclaredSizeAndCrc) {
    struct Row {
        const char* what;
        RawEntry e;
        std::string want_error;  // empty: success
    };
    // 12 bytes against a declared 10: the overrun is reported as an io error, while the shortfall
    // below (8 bytes of 10) is reported as a damaged archive.
    auto over = entry("s.bin", to_bytes("0123456789AB"));
    over.size = 10;
    auto under = entry("s.bin", to_bytes("01234567"));
    under.size = 10;
    // This entry and crc_bad hold the same 8 bytes and differ only in the recorded CRC: 0 is
    // accepted, a wrong non-zero value is refused.
    auto crc_zero = entry("s.bin", to_bytes("anything"));
    crc_zero.crc = 0;
    auto crc_bad = entry("s.bin", to_bytes("anything"));
    crc_bad.crc = 0x12345678;
    const std::vector<Row> rows = {
        {"more data than declared", over, "io: 解压数据超过声明大小"},
        {"less data than declared", under, "归档已损坏: 条目 s.bin 数据不足"},
        {"stored CRC 0 disables the check", crc_zero, ""},
        {"CRC mismatch", crc_bad, "归档已损坏: 条目 s.bin CRC 校验失败"},
    };
    // A new scratch folder per row keeps an out.bin written by one row from upsetting the check
    // for an absent file in another.
    for (const auto& row : rows) {
        ScratchDir dir;
        auto archive = open_built(dir, {{row.e}});
        CancelFlag cancel{false};
        auto r = test::extract_zip_entry_to(archive, 0, dir / "out.bin", cancel);
        // Testing judges the entry as extracting does.
        auto tested = zip_test_entry(archive, 0, cancel);
        if (row.want_error.empty()) {
            EXPECT_TRUE(r) << row.what << ": " << r.error().display();
            EXPECT_TRUE(tested) << row.what << ": " << tested.error().display();
            // 8 is the length of "anything", the data of the one row that succeeds. A further
            // success row with data of another length needs its own expected size.
            EXPECT_EQ(fs::file_size(dir / "out.bin"), 8u) << row.what;
        } else {
            // ASSERT and not EXPECT, because the next line calls error(), which has meaning only
            // on a failed result. A failure here ends the test, so later rows do not run.
            ASSERT_FALSE(r) << row.what;
            EXPECT_EQ(r.error().display(), row.want_error) << row.what;
            ASSERT_FALSE(tested) << row.what;
            EXPECT_EQ(tested.error().display(), row.want_error) << row.what;
            // The CRC can be judged only after the last byte, so this also covers a failure found
            // when all the data has been decoded.
            EXPECT_FALSE(fs::exists(dir / "out.bin")) << row.what;
        }
    }
}

// Packs the text with python3, so callers check for that program first. props_size goes into the
// header as given, but five property bytes follow whatever it says; passing 4 therefore makes a
// header that disagrees with its own content. forged_dict changes the claimed dictionary size
// after packing.
Bytes lzma_entry_data(const ScratchDir& dir, const std::string& plain, std::uint16_t props_size,
                      std::optional<std::uint32_t> forged_dict = std::nullopt) {
    // The ZIP LZMA layout: version, properties size, 5 property bytes, a raw LZMA stream.
    const std::string script =
        "import lzma,sys\n"
        "f={'id': lzma.FILTER_LZMA1, 'dict_size': 1 << 20}\n"
        "p=lzma._encode_filter_properties(f)\n"
        "c=lzma.LZMACompressor(lzma.FORMAT_RAW, filters=[f])\n"
        "d=c.compress(open(sys.argv[1],'rb').read())+c.flush()\n"
        "sys.stdout.buffer.write(bytes([9,20])+int(sys.argv[2]).to_bytes(2,'little')+p+d)\n";
    // The text is passed in a file because Linux limits a single argument to 128 KiB, and one
    // caller packs more than 100000 bytes.
    test::write_file(dir / "lzma.in", plain);
    const auto r = test::run_command({"python3", "-c", script, (dir / "lzma.in").string(), std::to_string(props_size)});
    EXPECT_EQ(r.status, 0) << r.output;
    Bytes out = to_bytes(r.output);
    // The dictionary size starts at offset 5: two version bytes, two size bytes and one byte of
    // coder settings come before it. It is little-endian, so k = 0 writes the lowest 8 bits to
    // out[5] and k = 3 the highest to out[8]. The stream was packed with a 1 MiB dictionary, and
    // its matches stay valid under any larger claim.
    if (forged_dict)
        for (int k = 0; k < 4; ++k) out[5 + k] = static_cast<std::uint8_t>(*forged_dict >> (8 * k));
    return out;
}

// All rows share one archive, and row i is read as entry i, so raw.entries must be filled in the
// order of the table. Valid streams must return the exact text; damaged ones must return the error
// text of the decoder or of the check that stops them.
TEST(ZipReadEntry, MethodsAndTheirErrors) {
    if (!test::have_program("python3") || !test::have_program("bzip2") || !test::have_program("zstd"))
        GTEST_SKIP() << "needs python3, bzip2 and zstd";
    ScratchDir dir;
    // This first piece is 14 bytes long. A decoder that stopped at the end of the first bzip2
    // stream or zstd frame would return just those 14 bytes, so the joined text shows that
    // decoding goes on into the second.
    test::write_file(dir / "one", "first stream, ");
    test::write_file(dir / "two", test::random_text(20000, 9));
    const std::string joined = "first stream, " + test::read_file(dir / "two");
    const Bytes bz = peer_output(dir, "bzip2 -c one; bzip2 -c two");
    const Bytes zst = peer_output(dir, "zstd -q -c one; zstd -q -c two");
    const Bytes deflated = test::deflate_raw(to_bytes(joined));
    const std::string lzma_text = test::random_text(50000, 4) + std::string(100000, 'z');

    struct Row {
        const char* what;
        RawEntry e;
        std::string want;  // the bytes, or the error's display text
        bool ok;
    };
    // For packed data the size and CRC in a ZIP header describe the uncompressed text, which
    // cannot be taken from e.data; this supplies it. The entry is taken by value, so the caller's
    // copy stays as it was.
    auto with_plain = [](RawEntry e, const std::string& plain) {
        e.plain = to_bytes(plain);
        return e;
    };
    // Takes a copy, so deflated, bz and zst stay whole for the rows that expect success, whatever
    // the order of the table.
    auto cut = [](Bytes b, std::size_t keep) {
        b.resize(keep);
        return b;
    };
    // Bit 0 of the flags marks an entry as encrypted and method 99 announces AES, but no extra
    // field says which key strength or inner method applies. The archive is opened with a
    // password, so the refusal comes from the absent field and not from a missing password.
    auto aes_no_field = entry("m99", to_bytes("abcdefghijklmnop"), 99);
    aes_no_field.flags = 1;
    aes_no_field.crc = 0;
    aes_no_field.size = 4;
    // In the deflate64 row the first byte is 0x07, binary 111: the lowest bit marks the last block
    // and the next two bits give block type 3, which is reserved. The garbage row starts with the
    // same three bits, since 0xff is all ones. The cut rows keep the true uncompressed text, so it
    // is the decoder that notices the missing input.
    const std::vector<Row> rows = {
        {"two bzip2 streams", with_plain(entry("b", bz, 12), joined), joined, true},
        {"two zstd frames", with_plain(entry("z", zst, 93), joined), joined, true},
        {"deflate", with_plain(entry("d", deflated, 8), joined), joined, true},
        {"lzma with end marker", with_plain(entry("l", lzma_entry_data(dir, lzma_text, 5), 14), lzma_text),
         lzma_text, true},
        // A forged 4 GiB dictionary costs no more memory than the declared size needs.
        {"lzma claiming a 4 GiB dictionary",
         with_plain(entry("l", lzma_entry_data(dir, lzma_text, 5, 0xffffffffu), 14), lzma_text), lzma_text, true},
        {"lzma properties size 4", with_plain(entry("l", lzma_entry_data(dir, "x", 4), 14), "x"),
         "不支持的压缩方式: ZIP LZMA props 长度 4", false},
        {"method 98", entry("m", to_bytes("abc"), 98), "不支持的压缩方式: Method(98)", false},
        {"method 99 without an AES field", aes_no_field, "不支持的压缩方式: AES-256", false},
        {"deflate garbage", with_plain(entry("d", Bytes(40, 0xff), 8), "x"), "io: corrupt deflate stream", false},
        {"deflate cut short", with_plain(entry("d", cut(deflated, deflated.size() / 2), 8), joined),
         "io: incomplete deflate stream", false},
        {"bzip2 without its header", with_plain(entry("b", to_bytes("hello world"), 12), "x"),
         "io: bzip2: bz2 header missing", false},
        {"bzip2 cut short", with_plain(entry("b", cut(bz, bz.size() - 30), 12), joined),
         "io: decompression not finished but EOF reached", false},
        {"zstd cut short", with_plain(entry("z", cut(zst, zst.size() - 5), 93), joined), "io: incomplete frame", false},
        {"deflate64 with block type 3", with_plain(entry("d", Bytes{0x07, 0, 0}, 9), "x"), "io: invalid deflate64",
         false},
    };
    RawZip raw;
    for (const auto& row : rows) raw.entries.push_back(row.e);
    // One password serves the whole archive; the entries without the encryption flag must read the
    // same with it as they would without.
    auto archive = open_built(dir, raw, std::string("pw"));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        CancelFlag cancel{false};
        // A cap of 1 GiB is far above the size of each row's text, so the limit check cannot hide
        // the error a row is after.
        auto r = zip_read_entry(archive, i, 1 << 30, cancel);
        if (rows[i].ok) {
            ASSERT_TRUE(r) << rows[i].what << ": " << r.error().display();
            // Comparing inside EXPECT_TRUE keeps a mismatch from printing up to 150000 bytes of
            // text; the two sizes in the message are enough to tell a short result from altered
            // bytes.
            EXPECT_TRUE(text(*r) == rows[i].want) << rows[i].what << ": " << r->size() << " bytes, want " << rows[i].want.size();
        } else {
            ASSERT_FALSE(r) << rows[i].what;
            EXPECT_EQ(r.error().display(), rows[i].want) << rows[i].what;
        }
    }
}

// Deflate64 streams from 7zz cut anywhere end quietly in the decoder: reading and extraction
// report the shortfall.
TEST(ZipReadEntry, CutDeflate64EndsQuietly) {
    if (!test::have_program("7zz")) GTEST_SKIP() << "needs 7zz";
    ScratchDir dir;
    const std::string plain = test::random_text(100000, 2) + test::random_text(100000, 2);
    test::write_file(dir / "f.bin", plain);
    // The shell line runs in the scratch folder, so the entry is named plain f.bin, the name the
    // error texts below contain.
    ASSERT_EQ(test::run_shell("7zz a -tzip -mm=Deflate64 a.zip f.bin >/dev/null", dir.path()).status, 0);
    CancelFlag cancel{false};
    auto full = zip_open(dir / "a.zip", std::nullopt, cancel);
    ASSERT_TRUE(full);
    // The cap of 1 MiB is well above the text. Reading the whole entry first proves that the
    // stream is good, so the later failure can come only from the cut.
    auto bytes = zip_read_entry(*full, 0, 1 << 20, cancel);
    ASSERT_TRUE(bytes) << bytes.error().display();
    EXPECT_TRUE(text(*bytes) == plain);

    // Same entry with its packed size halved: the stream is cut in the middle.
    full->entries[0].packed /= 2;
    // Only the record in memory was changed; a.zip itself is intact. The reader now hands the
    // decoder half of the packed bytes, and because the decoder raises no error of its own, the
    // missing output shows up only when the count is compared with the unchanged declared size.
    auto part = zip_read_entry(*full, 0, 1 << 20, cancel);
    ASSERT_FALSE(part);
    EXPECT_EQ(part.error().display(), "归档已损坏: 条目 f.bin 数据不足");
    // Extraction has to make the same comparison, so it must give the same text as the read above.
    auto extracted = test::extract_zip_entry_to(*full, 0, dir / "out.bin", cancel);
    ASSERT_FALSE(extracted);
    EXPECT_EQ(extracted.error().display(), "归档已损坏: 条目 f.bin 数据不足");
}

TEST(ZipReadEntry, CapFoldersAndLocalHeaders) {
    ScratchDir dir;
    // The two sizes sit on either side of the cap of 100: exactly 100 bytes are returned, 101 are
    // refused. The cap is inclusive.
    auto exact = entry("c100.bin", Bytes(100, 'a'));
    auto over = entry("c101.bin", Bytes(101, 'a'));
    // The trailing slash is what makes this a folder in a ZIP; it has no data.
    auto folder = entry("dir/", {});
    auto archive = open_built(dir, {{exact, over, folder}});
    CancelFlag cancel{false};
    auto a = zip_read_entry(archive, 0, 100, cancel);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->size(), 100u);
    auto b = zip_read_entry(archive, 1, 100, cancel);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().display(), "超出限额: 条目 c101.bin 超出 100 字节预览限额");
    // The archive has entries 0 to 2, so 3 is the first index out of range. It must come back as
    // an error value, not as a read past the entry table.
    auto idx = zip_read_entry(archive, 3, 100, cancel);
    ASSERT_FALSE(idx);
    EXPECT_EQ(idx.error().kind, ErrorKind::NoSuchEntry);

    // A folder is answered without opening the file, which is gone by now.
    fs::remove(dir / "t.zip");
    // A cap of 0 is enough too, since a folder has zero bytes to return.
    auto c = zip_read_entry(archive, 2, 0, cancel);
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->empty());

    // Local headers: a wrong signature, and a locator past the end of the file.
    Bytes bytes = build_zip({{entry("x", to_bytes("data"))}});
    // Byte 0 is the "P" of the first local header's signature. The central directory at the end is
    // untouched, so zip_open still succeeds and the damage is met only when the entry is read.
    bytes[0] = 'Q';
    test::write_file(dir / "sig.zip", bytes);
    auto bad_sig = zip_open(dir / "sig.zip", std::nullopt, cancel);
    ASSERT_TRUE(bad_sig);
    auto r1 = zip_read_entry(*bad_sig, 0, 100, cancel);
    ASSERT_FALSE(r1);
    EXPECT_EQ(r1.error().display(), "归档已损坏: 条目 x 本地头签名不符");
    // Ten bytes are left from this position, but the fixed part of a local header takes 30. The
    // read itself falls short before there is a signature to compare, hence the different message.
    bad_sig->entries[0].locator = bytes.size() - 10;
    auto r2 = zip_read_entry(*bad_sig, 0, 100, cancel);
    ASSERT_FALSE(r2);
    EXPECT_EQ(r2.error().display(), "归档已损坏: 条目 x 本地头读取失败");
}

// Entries too large to inflate in one piece stream through zlib with the same result, and the
// declared size still bounds them.
TEST(ZipReadEntry, LargeDeflateEntryStreams) {
    ScratchDir dir;
    // The loop below appends the first 1 MiB again and again until 40 MiB are reached, each time
    // followed by the length the text had before. Those numbers differ from copy to copy, so a
    // block that is lost, doubled or out of order makes the final comparison fail.
    std::string plain = test::random_text(1 << 20, 8);
    while (plain.size() < (40u << 20)) plain += plain.substr(0, 1 << 20) + "block " + std::to_string(plain.size());
    const Bytes compressed = test::deflate_raw(to_bytes(plain), 1);
    RawEntry whole = entry("big.bin", compressed, 8);
    whole.plain = to_bytes(plain);
    // Same packed data, but declared one byte shorter than it inflates to. This is the smallest
    // possible overrun, and it appears only at the very end of the stream, after all earlier
    // output has fitted.
    RawEntry forged = whole;
    forged.name = to_bytes("forged.bin");
    forged.size = plain.size() - 1;
    auto archive = open_built(dir, {{whole, forged}});
    CancelFlag cancel{false};
    ASSERT_TRUE(test::extract_zip_entry_to(archive, 0, dir / "big.bin", cancel));
    EXPECT_TRUE(test::read_file(dir / "big.bin") == plain);
    auto r = test::extract_zip_entry_to(archive, 1, dir / "forged.bin", cancel);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "io: 解压数据超过声明大小");
    // The file must be gone although all but the last byte of its content was acceptable.
    EXPECT_FALSE(fs::exists(dir / "forged.bin"));
}

// A small archive whose entry inflates far past its declared size is stopped at that size on
// every path; an honest declared size is refused by the caller's cap before any decoding.
TEST(ZipBombs, DecodingStopsAtTheDeclaredSize) {
    if (!test::have_program("python3")) GTEST_SKIP() << "needs python3";
    // Each name is an attribute of python's zipfile module and is looked up there by the script,
    // so it must be spelled exactly as the module has it.
    for (const char* method : {"ZIP_DEFLATED", "ZIP_LZMA", "ZIP_BZIP2"}) {
        SCOPED_TRACE(method);
        ScratchDir dir;
        ASSERT_EQ(test::run_command({"python3", "-c",
                                     "import zipfile,sys\n"
                                     "with zipfile.ZipFile('bomb.zip','w',getattr(zipfile,sys.argv[1])) as z:\n"
                                     "  z.writestr('zeros.bin', bytes(64 << 20))",
                                     method},
                                    dir.path())
                      .status,
                  0);
        // 64 MiB of zeros must pack into less than 1 MiB, a ratio above 64. This guards the test
        // itself: with a poorly packed archive the checks below would prove little.
        EXPECT_LT(fs::file_size(dir / "bomb.zip"), 1u << 20);
        CancelFlag cancel{false};
        auto honest = open_archive(dir / "bomb.zip", std::nullopt, cancel);
        ASSERT_TRUE(honest);
        // The declared 64 MiB exceed the cap of 1 MiB, so the kind is Limit, unlike the io error
        // which the forged archive gives below.
        auto capped = read_entry(*honest, 0, 1 << 20, cancel);
        ASSERT_FALSE(capped);
        EXPECT_EQ(capped.error().kind, ErrorKind::Limit);

        // Forge the central record's uncompressed size down to 1000 bytes.
        Bytes bytes = test::read_bytes(dir / "bomb.zip");
        // The uncompressed size is a 4-byte little-endian field at offset 24 of a central record.
        // The bytes e8 03 00 00 read as 0x3e8 = 1000. The local header is not changed, so the
        // results below hold only if the size is taken from the central record.
        const std::size_t cd = test::central_directory_offset(bytes);
        bytes[cd + 24] = 0xe8;
        bytes[cd + 25] = 0x03;
        bytes[cd + 26] = 0;
        bytes[cd + 27] = 0;
        test::write_file(dir / "forged.zip", bytes);
        auto forged = open_archive(dir / "forged.zip", std::nullopt, cancel);
        ASSERT_TRUE(forged);
        // The cap of 1 GiB lies above both the forged 1000 bytes and the real 64 MiB, so the
        // declared size is the only bound that can stop this read.
        auto read = read_entry(*forged, 0, 1 << 30, cancel);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().display(), "io: 解压数据超过声明大小");
        auto tested = test_entry(*forged, 0, cancel);
        ASSERT_FALSE(tested);
        EXPECT_EQ(tested.error().display(), "io: 解压数据超过声明大小");
        NullProgress progress;
        // Full extraction is the third path after reading and testing; it must stop with the same
        // error and leave no zeros.bin behind.
        auto out = extract_all(*forged, dir / "out", {}, OverwritePolicy::Overwrite, progress, cancel);
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().display(), "io: 解压数据超过声明大小");
        EXPECT_FALSE(fs::exists(dir / "out" / "zeros.bin"));
    }
}

}  // namespace
}  // namespace qv::zip
