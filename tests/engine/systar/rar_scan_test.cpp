/*
 * Checks the RAR scanner, which reports one encryption flag per file header and whether the
 * headers themselves are encrypted, and the variable-length integer reader beneath it. Most
 * archives come from the fixture builders, some are cut or patched afterwards, and a few are
 * written by hand. They are scanned in memory and compared with the expected flags, while one test
 * goes through a file on disk.
 */
#include "engine/systar/rar_scan.h"

#include <gtest/gtest.h>

#include "engine/systar/rar_fixture.h"
#include "support/test_support.h"

namespace qv::systar {
namespace {

using test::RarMember;

// A view, not a copy: the string must outlive the span.
std::span<const std::uint8_t> bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

const std::vector<RarMember> MIXED = {
    {.name = "plain1.txt", .data = "hello one"},
    {.name = "secret.txt", .data = "top secret", .encrypted = true},
    {.name = "dir", .folder = true},
    {.name = "dir/plain2.txt", .data = "hello two"},
    {.name = "secret2.bin", .data = std::string(3000, 'z'), .encrypted = true},
};
// One flag per entry of MIXED in the same order, the folder included, so the two lists must be
// changed together.
const std::vector<bool> MIXED_FLAGS = {false, true, false, false, true};

TEST(RarScan, FlagsEveryFileHeaderInOrder) {
    struct Case {
        const char* name;
        std::string file;
        std::vector<bool> flags;
        bool headers_encrypted;
    };
    const Case cases[] = {
        {"rar4", test::make_rar4(MIXED), MIXED_FLAGS, false},
        // A comment block with data of its own before the files must not hide them.
        {"rar4 comment first", test::make_rar4(MIXED, {.comment = true}), MIXED_FLAGS, false},
        {"rar4 headers encrypted", test::make_rar4(MIXED, {.headers_encrypted = true}), {}, true},
        {"rar5", test::make_rar5(MIXED), MIXED_FLAGS, false},
        // An encryption record on a service header adds no flag.
        {"rar5 encrypted service", test::make_rar5(MIXED, {.encrypted_service = true}), MIXED_FLAGS, false},
        {"rar5 headers encrypted", test::make_rar5(MIXED, {.headers_encrypted = true}), {}, true},
        {"rar4 second encrypted", test::make_rar4({{.name = "a", .data = "1"}, {.name = "b", .data = "2", .encrypted = true}}),
         {false, true}, false},
    };
    // With encrypted headers the expected list is empty, since no file header can be read; only
    // the separate flag tells that apart from an archive without files.
    for (const auto& c : cases) {
        const RarScan scan = scan_rar_window(bytes(c.file));
        EXPECT_EQ(scan.file_encrypted, c.flags) << c.name;
        EXPECT_EQ(scan.headers_encrypted, c.headers_encrypted) << c.name;
    }
}

TEST(RarScan, RecordOfTypeOneAfterAnotherRecordMarksTheFile) {
    // Hand-made RAR5 file header: an extra area holding a file-time record (type 3) and then the
    // encryption record (type 1).
    std::string fields = test::rar5_vint(0) + test::rar5_vint(0) + test::rar5_vint(0x20) + test::rar5_vint(0) +
                         test::rar5_vint(0) + test::rar5_vint(1) + "x";
    // The scanner has to step over this record by its size to reach the next one; looking at the
    // first record alone would miss the encryption.
    const std::string time_record = test::rar5_vint(3) + test::rar5_vint(0) + std::string(2, '\0');
    const std::string crypt_record = test::rar5_vint(1) + test::rar5_vint(0) + test::rar5_vint(0);
    const std::string extra = test::rar5_vint(time_record.size()) + time_record +
                              test::rar5_vint(crypt_record.size()) + crypt_record;
    // Header flags 0x03 announce both an extra area and a data size, and the two sizes follow in
    // that order.
    std::string header = test::rar5_vint(2) + test::rar5_vint(0x03) + test::rar5_vint(extra.size()) +
                         test::rar5_vint(0) + fields + extra;
    // The four zero bytes stand where the header CRC belongs. The flag is expected all the same,
    // so the scan must not depend on a matching CRC.
    const std::string file = std::string("Rar!\x1A\x07\x01\x00", 8) + std::string(4, '\0') +
                             test::rar5_vint(header.size()) + header;
    EXPECT_EQ(scan_rar_window(bytes(file)).file_encrypted, std::vector<bool>{true});
}

TEST(RarScan, DamagedOrForeignInputYieldsFewerFlags) {
    const std::string rar4 = test::make_rar4(MIXED);
    std::string huge_pack = rar4;
    // The first file header's packed size and its high half as large as they go: the position
    // would leave the 64-bit range, so the walk ends after that header.
    const std::size_t first_file = 7 + 13;
    // Flags lie at offsets 3 and 4 of a block, low byte first, so bit 0x01 of the second byte is
    // 0x0100.
    huge_pack[first_file + 4] = static_cast<char>(huge_pack[first_file + 4] | 0x01);  // flag 0x0100
    // The packed size is the first field after the 7-byte block start.
    for (int i = 0; i < 4; ++i) huge_pack[first_file + 7 + i] = '\xFF';
    std::string high(4, '\xFF');
    // 32 is those 7 bytes plus 25 bytes of fixed file fields, the place where the name began.
    huge_pack.insert(first_file + 32, high);  // header size is unchanged: the high half overlays the name

    struct Case {
        const char* name;
        std::string file;
        std::vector<bool> flags;
    };
    // The cut tape keeps the signature (7), archive header (13), first file header (32 fixed bytes
    // and a ten-byte name) and its 9 data bytes, then 20 of the second header's 42 bytes. The
    // first flag must survive and the second must not appear.
    const Case cases[] = {
        {"rar5 signature, 12 bytes", std::string("Rar!\x1A\x07\x01\x00\x00\x00\x00\x00", 12), {}},
        {"zip renamed .rar", std::string("PK\x03\x04", 4) + std::string(100, '\0'), {}},
        {"rar4 cut inside the second file", rar4.substr(0, 7 + 13 + 42 + 9 + 20), {false}},
        {"rar4 position overflow", huge_pack, {false}},
        // Eleven bytes of vint, every one with the high bit: unreadable, nothing found.
        {"rar5 eleven-byte vint", std::string("Rar!\x1A\x07\x01\x00", 8) + std::string(4, '\0') + std::string(11, '\x80'), {}},
        {"empty", "", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(scan_rar_window(bytes(c.file)).file_encrypted, c.flags) << c.name;
}

// A missing file gives an empty result, not a failure the caller has to handle.
TEST(RarScan, ReadsTheFileAndToleratesMissingOnes) {
    test::ScratchDir dir;
    test::write_file(dir / "a.rar", test::make_rar5(MIXED));
    EXPECT_EQ(scan_rar_encryption(dir / "a.rar").file_encrypted, MIXED_FLAGS);
    EXPECT_TRUE(scan_rar_encryption(dir / "missing.rar").file_encrypted.empty());
}

TEST(RarVint, DecodesAndRefusesOverlongValues) {
    struct Case {
        std::string bytes;
        std::optional<std::uint64_t> value;
        std::size_t end;
    };
    // Nine bytes carry 63 bits, so a tenth may add only the last one: 01 there completes the
    // largest value, while 81 asks for an eleventh byte and is refused. The position moves past
    // the bytes read even on failure, which is why the lone 80 ends at 1.
    const Case cases[] = {
        {"\x05", 5, 1},
        {"\x80\x01", 128, 2},
        {std::string("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x01", 10), ~0ULL, 10},
        {std::string("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x81", 10), std::nullopt, 10},
        {"\x80", std::nullopt, 1},
        {"", std::nullopt, 0},
    };
    for (const auto& c : cases) {
        std::size_t pos = 0;
        EXPECT_EQ(read_rar5_vint(bytes(c.bytes), pos), c.value) << testing::PrintToString(c.bytes);
        EXPECT_EQ(pos, c.end);
    }
    // Values round the edges of the encoding: 127 is the largest single byte, 300 needs two and
    // the last needs all ten.
    for (std::uint64_t v : {0ULL, 127ULL, 300ULL, 1ULL << 40, ~0ULL}) {
        const std::string enc = test::rar5_vint(v);
        std::size_t pos = 0;
        EXPECT_EQ(read_rar5_vint(bytes(enc), pos), v);
    }
}

}  // namespace
}  // namespace qv::systar
