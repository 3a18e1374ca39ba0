// The ustar headers the writer produces, byte for byte where the layout is fixed.
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "engine/tar/header.h"
#include "engine/tar/writer.h"
#include "tar_support.h"

namespace qv::tar::test {
namespace {

using Block = std::array<std::uint8_t, TAR_HEADER_SIZE>;

// Returns the field at its full width, NULs included, so a comparison also covers terminators and
// padding. Offset plus width must stay within the 512-byte block, as nothing here checks it.
std::string text_at(const Block& h, std::size_t offset, std::size_t width) {
    return std::string(reinterpret_cast<const char*>(h.data() + offset), width);
}
// Cuts the field at its first NUL. A field without one keeps its whole width, because find then
// returns npos, and an all-NUL field gives "".
std::string field_str(const Block& h, std::size_t offset, std::size_t width) {
    std::string s = text_at(h, offset, width);
    return s.substr(0, s.find('\0'));
}

// Starts from a zeroed block and passes a refusal by the writer on to the caller as the error. The
// default time is the Unix epoch, which is stored as zero seconds.
Result<Block> header_for(std::string_view name, std::uint64_t size = 0, char type = '0',
                         std::optional<FileTime> mtime = UNIX_EPOCH_FILETIME) {
    Block h{};
    QV_TRY(write_tar_header(h, name, size, type, mtime));
    return h;
}

// Recomputes the sum over all 512 bytes, counting the checksum's own eight bytes (148 to 155) as
// spaces, since the sum cannot include itself. Even 512 bytes of 0xff add up to 130560, octal
// 377000, so six digits are enough.
void expect_valid_checksum(const Block& h) {
    unsigned sum = 0;
    for (std::size_t i = 0; i < h.size(); ++i) sum += (i >= 148 && i < 156) ? ' ' : h[i];
    char want[9];
    std::snprintf(want, sizeof want, "%06o", sum);
    // The field is six digits, a NUL and a space. The explicit length 2 keeps the NUL, where a
    // plain literal would end at it.
    EXPECT_EQ(text_at(h, 148, 8), std::string(want, 6) + std::string("\0 ", 2));
}

TEST(WriteTarHeader, NamePlacement) {
    struct Case {
        std::string name;
        std::string want_prefix;  // empty: not split
        std::string want_name;
    };
    const std::string n100(100, 'n');
    // 40 + 1 + 19 + 1 + 89 = 150 bytes, with slashes at 40 and 60. Splitting at 40 would leave 109
    // bytes for the 100-byte name field, so only the slash at 60 works.
    const std::string at60 = std::string(40, 'a') + "/" + std::string(19, 'b') + "/" + std::string(89, 'c');
    // 154 + 1 + 100 = 255 bytes. The slash at the split is not stored, so the prefix takes 154 of
    // its 155 bytes and the name fills its field exactly.
    const std::string n255 = std::string(154, 'x') + "/" + std::string(100, 'y');
    const Case cases[] = {
        {"short.txt", "", "short.txt"},
        {n100, "", n100},
        {at60, std::string(40, 'a') + "/" + std::string(19, 'b'), std::string(89, 'c')},
        {n255, std::string(154, 'x'), std::string(100, 'y')},
    };
    for (const auto& c : cases) {
        auto h = header_for(c.name);
        ASSERT_TRUE(h) << h.error().display();
        EXPECT_EQ(text_at(*h, 0, 100).substr(0, c.want_name.size()), c.want_name);
        EXPECT_EQ(field_str(*h, 345, 155), c.want_prefix);
        expect_valid_checksum(*h);
        // Our own reader joins the parts back.
        TapeBuffer tape;
        // The tape holds one header of size 0 and no closing zero blocks, and the reader is
        // expected to accept that.
        ASSERT_TRUE(tape.append(*h));
        CancelFlag cancel{false};
        auto entries = parse_tar(tape.bytes(), cancel);
        ASSERT_TRUE(entries);
        ASSERT_EQ(entries->size(), 1u);
        EXPECT_EQ((*entries)[0].entry.name, c.name);
    }
    // 100 bytes fill the field with no terminator.
    EXPECT_EQ((*header_for(n100))[99], 'n');
}

TEST(WriteTarHeader, NamesTheHeaderCannotHold) {
    // 150 bytes again, within the total limit, but the only slash leaves 109 bytes for the name,
    // so no split fits.
    const std::string only_at40 = std::string(40, 'a') + "/" + std::string(109, 'b');
    // Each of the two Chinese characters takes three bytes in UTF-8. The first covers bytes 30 to
    // 32, so a cut after 32 bytes would split it, and the message has to stop at 30.
    const std::string cjk = std::string(30, 'z') + "中文" + std::string(100, 'w');  // byte 32 inside a character
    struct Case {
        std::string name;
        std::string want;
    } cases[] = {
        {std::string(101, 'n'), "参数错误: tar 条目名过长且无法 ustar 分割: " + std::string(32, 'n') + "…"},
        {only_at40, "参数错误: tar 条目名过长且无法 ustar 分割: " + std::string(32, 'a') + "…"},
        {cjk, "参数错误: tar 条目名过长且无法 ustar 分割: " + std::string(30, 'z') + "…"},
        {std::string(100, 'a') + "/" + std::string(100, 'b') + "/" + std::string(54, 'c'), "参数错误: tar 条目名超过 255 字节"},
    };
    // The last name is 100 + 1 + 100 + 1 + 54 = 256 bytes, one over the limit. Neither of its
    // slashes gives a split that fits either, so this row also pins that the length error takes
    // precedence.
    for (const auto& c : cases) {
        auto h = header_for(c.name);
        ASSERT_FALSE(h) << c.name;
        EXPECT_EQ(h.error().display(), c.want);
    }
}

TEST(WriteTarHeader, NumericFields) {
    // FILETIME counts units of 100 ns, so 10'000'000 make a second. 0777 is an octal literal (511
    // seconds), which is why the field below reads 777.
    auto dir = *header_for("d/", 0, '5', UNIX_EPOCH_FILETIME + 10'000'000ull * 0777);
    EXPECT_EQ(text_at(dir, 100, 8), std::string("0000755\0", 8));  // folders must be enterable
    EXPECT_EQ(text_at(dir, 124, 12), std::string("00000000000\0", 12));
    EXPECT_EQ(text_at(dir, 136, 12), std::string("00000000777\0", 12));
    // The literal is in two pieces because "\000" in one piece would be read as a single octal
    // escape, losing the two version digits.
    EXPECT_EQ(text_at(dir, 257, 8), std::string("ustar\0" "00", 8));
    // 513 is 1001 in octal. A time before 1970 has no unsigned octal form and is stored as zero.
    auto file = *header_for("f", 513, '0', 1000);  // before 1970
    EXPECT_EQ(text_at(file, 100, 8), std::string("0000644\0", 8));
    EXPECT_EQ(text_at(file, 124, 12), std::string("00000001001\0", 12));
    EXPECT_EQ(text_at(file, 136, 12), std::string("00000000000\0", 12));
    EXPECT_EQ(file[156], '0');
    expect_valid_checksum(file);
    // Without a time, now.
    auto now = *header_for("f", 0, '0', std::nullopt);
    // The exact second can't be predicted, so the field is read back and compared with the clock,
    // give or take a minute.
    auto seconds = *parse_octal(std::span(now).subspan(136, 12));
    EXPECT_NEAR(static_cast<double>(seconds), static_cast<double>(std::time(nullptr)), 60.0);
    // 8 GiB and up no longer fits 11 octal digits: GNU's base-256 form, read back exactly.
    const std::uint64_t huge = (8ull << 30) + 5;
    // Eleven octal digits end at 2^33 - 1, so 8 GiB is the first size that does not fit. The extra
    // 5 puts something in the lowest byte too, so a misplaced byte would show.
    auto big = *header_for("big", huge);
    EXPECT_EQ(big[124], 0x80);
    EXPECT_EQ(*parse_octal(std::span(big).subspan(124, 12)), huge);
    expect_valid_checksum(big);
}

// Backslashes become slashes, a leading slash goes, and a slash is appended even where one already
// ends the name, hence "a//" and "/".
TEST(TapeAddDir, NormalisesTheName) {
    const std::pair<std::string, std::string> cases[] = {{"a\\b", "a/b/"}, {"/a", "a/"}, {"a/", "a//"}, {"", "/"}};
    for (const auto& [given, stored] : cases) {
        TarTape tape;
        ASSERT_TRUE(tape_add_dir(tape, given, std::nullopt));
        EXPECT_EQ(tape.count, 1u);
        ASSERT_EQ(tape.buf.size(), 512u);
        Block h;
        // The copy fills the uninitialised block completely. The size assertion before it
        // guarantees that 512 bytes are there.
        std::memcpy(h.data(), tape.buf.bytes().data(), 512);
        EXPECT_EQ(field_str(h, 0, 100), stored);
        EXPECT_EQ(h[156], '5');
    }
}

TEST(TapeAddFile, PadsDataToBlocksAndReportsEachRead) {
    ScratchDir dir;
    // One full mebibyte plus 513 bytes, so the file takes two reads, and its last part needs two
    // blocks with 1024 - 513 = 511 bytes of padding.
    const std::string data = random_text((1u << 20) + 513, 9);
    write_file(dir / "f", data);
    write_file(dir / "empty", "");
    TarTape tape;
    RecordingProgress progress;
    CancelFlag cancel{false};
    ASSERT_TRUE(tape_add_file(tape, "empty", dir / "empty", progress, cancel));
    EXPECT_EQ(tape.buf.size(), 512u);  // a header and no data block
    ASSERT_TRUE(tape_add_file(tape, "f", dir / "f", progress, cancel));
    EXPECT_EQ(tape.count, 2u);
    EXPECT_EQ(tape.buf.size(), 512u + 512u + (1u << 20) + 1024u);
    const auto bytes = tape.buf.bytes();
    // The data starts at 1024, after the header of the empty file and its own.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()) + 1024, data.size()), data);
    EXPECT_TRUE(std::all_of(bytes.end() - 511, bytes.end(), [](std::uint8_t b) { return b == 0; }));
    // Both reports belong to "f", as the empty file makes none. Their done count is cumulative,
    // not per read.
    ASSERT_EQ(progress.reports.size(), 2u);
    EXPECT_EQ(progress.reports[0].stage, Stage::Compress);
    EXPECT_EQ(progress.reports[0].done, 1u << 20);
    EXPECT_EQ(progress.reports[1].done, data.size());
    EXPECT_EQ(progress.reports[1].total, data.size());
    EXPECT_EQ(progress.reports[1].entry, "f");

    cancel = true;
    auto stopped = tape_add_file(tape, "again", dir / "f", progress, cancel);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().kind, ErrorKind::Cancelled);
    // The flag is still set here, so getting Io rather than Cancelled shows that the file is
    // opened before cancellation is looked at.
    auto missing = tape_add_file(tape, "gone", dir / "missing", progress, cancel);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ErrorKind::Io);
}

TEST(FinishTape, EmptyPlainTapeIsTwoZeroBlocksAndGzipHeaderIsBare) {
    ScratchDir dir;
    CancelFlag cancel{false};
    RecordingProgress progress;
    auto n = finish_tape(TarTape{}, dir / "e.tar", StreamKind::None, progress, cancel);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 1024u);
    EXPECT_EQ(read_file(dir / "e.tar"), std::string(1024, '\0'));
    ASSERT_EQ(progress.reports.size(), 1u);
    EXPECT_EQ(progress.reports[0].stage, Stage::Done);
    EXPECT_EQ(progress.reports[0].total, 1024u);

    ASSERT_TRUE(finish_tape(TarTape{}, dir / "e.tar.gz", StreamKind::Gzip, progress, cancel));
    // Magic, method 8 (deflate), no flags, a zero time, and 0xFF for an unknown system. With no
    // name or time in it, the header does not vary from run to run.
    EXPECT_EQ(read_file(dir / "e.tar.gz").substr(0, 10), std::string("\x1F\x8B\x08\0\0\0\0\0\0\xFF", 10));

    cancel = true;
    auto c = finish_tape(TarTape{}, dir / "c.tar", StreamKind::None, progress, cancel);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().kind, ErrorKind::Cancelled);
    // A cancelled write must not leave a file under the target name.
    EXPECT_FALSE(fs::exists(dir / "c.tar"));
}

}  // namespace
}  // namespace qv::tar::test
