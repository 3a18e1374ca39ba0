// The header walk and numeric fields on tapes built byte by byte, so that each case holds exactly
// the header shape it is about.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/tar/header.h"
#include "support/test_support.h"

namespace qv::tar {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The text of one header's fields, written as given. The defaults describe an empty regular file
// with ustar magic, and a case names only what it changes. Size is free text, independent of the
// data, so that wrong or oversized numbers can be put on a tape.
struct Header {
    std::string name;
    std::string size = "00000000000";
    char type = '0';
    std::string mtime = "00000000000";
    // The length is given because the sixth byte is a zero, which would otherwise end the string
    // before it.
    std::string magic = std::string("ustar\0", 6);
    std::string prefix;
    std::string linkname;
    std::string mode;
};

// Writes the checksum of the block at `at`: the unsigned sum with the field counted as blanks.
void seal(Bytes& tape, std::size_t at) {
    std::memset(tape.data() + at + 148, ' ', 8);
    unsigned sum = 0;
    for (std::size_t i = 0; i < 512; ++i) sum += tape[at + i];
    // Six digits are enough: 512 bytes of 255 add up to 130560, octal 377000. snprintf ends them
    // with a zero byte at offset 154, and the next line puts the blank after it.
    std::snprintf(reinterpret_cast<char*>(tape.data() + at + 148), 8, "%06o", sum);
    tape[at + 155] = ' ';
}

// Copies without extending the tape or checking the field's width: the tape must already reach
// that far, and a text longer than its field runs into the next one.
void put(Bytes& tape, std::size_t at, const std::string& text) { std::memcpy(tape.data() + at, text.data(), text.size()); }

// Appends one header block and `data` padded to a block.
void add(Bytes& tape, const Header& h, const std::string& data = "") {
    const std::size_t at = tape.size();
    // resize fills with zeros, so fields left empty and the unused end of each field read as zero
    // bytes.
    tape.resize(at + 512);
    put(tape, at, h.name);
    put(tape, at + 124, h.size);
    put(tape, at + 136, h.mtime);
    tape[at + 156] = static_cast<std::uint8_t>(h.type);
    put(tape, at + 257, h.magic);
    put(tape, at + 345, h.prefix);
    put(tape, at + 157, h.linkname);
    put(tape, at + 100, h.mode);
    // Must come after every field is in place, since any later change to the block would make the
    // sum wrong.
    seal(tape, at);
    const std::size_t data_at = tape.size();
    // Rounds up to whole blocks: 0 bytes add nothing, 5 add 512 and 512 add exactly 512.
    tape.resize(data_at + (data.size() + 511) / 512 * 512);
    put(tape, data_at, data);
}

// At least eleven digits, the usual form in a 12-byte field. From 8 GiB on there are twelve, which
// fill the field and leave no room for an ending zero byte.
std::string octal(std::uint64_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%011llo", static_cast<unsigned long long>(v));
    return buf;
}

// Unlike a bare add, this keeps the declared size equal to the data.
void add_file(Bytes& tape, const std::string& name, const std::string& data) {
    add(tape, {.name = name, .size = octal(data.size())}, data);
}

std::string pax_record(const std::string& key, const std::string& value) {
    const std::string body = " " + key + "=" + value + "\n";
    // A record's length counts its own digits, so it is found by trying upwards from the smallest
    // possible value. For path=pax/wins the rest is 15 bytes: 16 fails because two digits and 15
    // make 17, and 17 fits.
    std::size_t length = body.size() + 1;
    while (std::to_string(length).size() + body.size() != length) ++length;
    return std::to_string(length) + body;
}

// Type x describes the next member; type g is the global form.
void add_pax(Bytes& tape, const std::string& records, char type = 'x') {
    add(tape, {.name = "PaxHeader", .size = octal(records.size()), .type = type}, records);
}

// For tapes that must parse: a failure is recorded in the running test and an empty list returned,
// so callers can go on without touching an error result.
std::vector<TarEntry> parse(const Bytes& tape) {
    CancelFlag cancel{false};
    auto entries = parse_tar(tape, cancel);
    EXPECT_TRUE(entries) << (entries ? "" : entries.error().display());
    return entries ? *entries : std::vector<TarEntry>{};
}

std::vector<std::string> names(const std::vector<TarEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.entry.name);
    return out;
}

// Always 12 bytes, the width of a size or time field: shorter text is filled with zeros and longer
// text cut, and twelve characters leave no ending zero.
Bytes field(const std::string& text) {
    Bytes f(12, 0);
    std::memcpy(f.data(), text.data(), std::min<std::size_t>(text.size(), 12));
    return f;
}

// A field that starts with a zero byte counts as 0 whatever follows, and blanks may stand on
// either side of the digits. In the base-256 row the 02 lies four bytes above the last one, hence
// 2 shifted left by 32, plus 1.
TEST(ParseOctal, ReadsTheFormsWritersUse) {
    struct Case {
        Bytes field;
        std::uint64_t want;
    } cases[] = {
        {field(""), 0},
        {field(std::string("\0 junk", 6)), 0},
        {field("0000644"), 0644},
        {field("   12 "), 012},
        {field("+7"), 7},
        {field("77777777777 "), 077777777777ULL},
        // GNU base-256: marker 0x80, the value big-endian in the low bytes.
        {Bytes{0x80, 0, 0, 0, 0, 0, 0, 0x02, 0, 0, 0, 0x01}, (2ULL << 32) + 1},
    };
    for (const auto& c : cases) {
        auto v = parse_octal(c.field);
        ASSERT_TRUE(v) << v.error().display();
        EXPECT_EQ(*v, c.want);
    }
}

// An all-blank field is refused although an empty one reads as 0, and so are digits after an inner
// blank. In the last row the 01 has eight bytes below it, so the value is 2 to the 64th, one more
// than fits.
TEST(ParseOctal, RefusesWhatIsNotANumber) {
    struct Case {
        Bytes field;
        std::string text;
    } cases[] = {
        {field("            "), "归档已损坏: tar 数值字段非法:             "},
        {field("+"), "归档已损坏: tar 数值字段非法: +"},
        {field("0000089"), "归档已损坏: tar 数值字段非法: 0000089"},
        {field("12 34"), "归档已损坏: tar 数值字段非法: 12 34"},
        // Negative base-256 (0xFF...) has no meaning as a size.
        {Bytes(12, 0xFF), ""},
        // Base-256 values beyond 64 bits.
        {Bytes{0x80, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}, ""},
    };
    for (const auto& c : cases) {
        auto v = parse_octal(c.field);
        ASSERT_FALSE(v);
        EXPECT_EQ(v.error().kind, ErrorKind::Corrupt);
        // An empty text means that only the error kind is checked for that row.
        if (!c.text.empty()) {
            EXPECT_EQ(v.error().display(), c.text);
        }
    }
}

TEST(ParseMtime, ZeroIsNoTimeAndBase256ReachesBefore1970) {
    EXPECT_EQ(*parse_mtime(field("0")), std::nullopt);
    // Times are in 100-nanosecond ticks since 1601, where 1970 begins at 116444736000000000; one
    // second adds 10000000.
    EXPECT_EQ(*parse_mtime(field("1")), 116444736010000000ULL);
    // The same bytes that parse_octal refuses as a size are a valid time here, read as a signed
    // number.
    Bytes minus_one(12, 0xFF);  // -1 second
    EXPECT_EQ(*parse_mtime(minus_one), 116444735990000000ULL);
}

TEST(ParseTar, EmptyAndShortTapesHaveNoMembers) {
    EXPECT_TRUE(parse(Bytes{}).empty());
    // One byte short of a block, so there is no header to read.
    EXPECT_TRUE(parse(Bytes(511, 'a')).empty());
    // A block of zeros ends the walk, so the valid member behind it must not be listed.
    Bytes zero_first(512, 0);
    add_file(zero_first, "hidden", "x");
    EXPECT_TRUE(parse(zero_first).empty());
}

TEST(ParseTar, NamesFromPrefixLongNamesAndPax) {
    struct Case {
        const char* what;
        Bytes tape;
        std::vector<std::string> want;
    };
    std::vector<Case> cases;
    {
        // The prefix is joined with a slash under both the ustar and the GNU magic, and ignored
        // when there is no magic.
        Bytes t;
        add(t, {.name = "a", .prefix = "dir"});
        add(t, {.name = "b", .magic = std::string(6, '\0'), .prefix = "dir"});
        add(t, {.name = "c", .magic = "ustar ", .prefix = "12345670123"});  // GNU magic, times at 345
        cases.push_back({"prefix", t, {"dir/a", "b", "12345670123/c"}});
    }
    {
        // The substr call keeps the newline and drops the zero, so the first long name must lose a
        // trailing newline. The second is 400 bytes, and its name ends at the first zero byte.
        Bytes t;
        add(t, {.name = "././@LongLink", .size = octal(14), .type = 'L'}, std::string("long/name.txt\n\0", 15).substr(0, 14));
        add(t, {.name = "short"});
        add(t, {.name = "././@LongLink", .size = octal(400), .type = 'L'}, "second" + std::string(394, '\0'));
        add(t, {.name = "short2"});
        cases.push_back({"long names", t, {"long/name.txt", "second"}});
    }
    {
        // A PAX path beats a GNU long name for the same member, and both beat the header. The
        // global path replaces the name of the next member only: first becomes global, while
        // second keeps its own.
        Bytes t;
        add(t, {.name = "././@LongLink", .size = octal(6), .type = 'L'}, "gnu-nm");
        add_pax(t, pax_record("path", "pax/wins") + pax_record("mtime", "1.5"));
        add(t, {.name = "header"});
        add_pax(t, pax_record("path", "global"), 'g');
        add(t, {.name = "first"});
        add(t, {.name = "second"});
        cases.push_back({"pax", t, {"pax/wins", "global", "second"}});
    }
    {
        Bytes t;
        // The bad record ends the reading of this list, so the valid path after it is not used and
        // the member keeps its header name.
        add_pax(t, "1 x" + pax_record("path", "never"));  // a length that does not pass the blank
        add(t, {.name = "kept"});
        // No member follows this record; it is complete, so it neither adds an entry nor fails.
        add_pax(t, pax_record("path", "orphan"));
        cases.push_back({"bad pax and pax at end", t, {"kept"}});
    }
    {
        Bytes t;
        add(t, {.name = "before"});
        add(t, {.name = "   ", .size = octal(3)}, "abc");
        // The name is empty but the block is not, thanks to its type, magic and checksum, so it
        // does not end the walk.
        add(t, {.name = ""});
        add(t, {.name = "after"});
        cases.push_back({"blank names are members", t, {"before", "   ", "", "after"}});
    }
    for (const auto& c : cases) EXPECT_EQ(names(parse(c.tape)), c.want) << c.what;
}

TEST(ParseTar, DirectoriesLinksAndSizes) {
    Bytes t;
    add(t, {.name = "./", .type = '5'});
    add(t, {.name = "/", .type = '5'});
    // A regular type with a trailing slash counts as a directory. It reports size 0, yet its 512
    // stored bytes must still be stepped over to find the next header.
    add(t, {.name = "slashdir/", .size = octal(512)}, std::string(512, 'z'));
    add(t, {.name = "link", .type = '2', .linkname = "short/target", .mode = "0000777"});
    add(t, {.name = "././@LongLink", .size = octal(5), .type = 'K'}, "tgt/x");
    add(t, {.name = "hard", .type = '1', .linkname = "ignored"});
    // The PAX size replaces the 5000 in the header. Going by the header, the walk would jump past
    // the end and lose the member next.
    add_pax(t, pax_record("size", "3"));
    add(t, {.name = "paxsized", .size = octal(5000), .mtime = octal(1)}, "xyz");
    add_file(t, "next", "12345");
    const auto entries = parse(t);
    ASSERT_EQ(names(entries), (std::vector<std::string>{".", "", "slashdir", "link", "hard", "paxsized", "next"}));
    EXPECT_TRUE(entries[0].entry.is_dir);
    EXPECT_TRUE(entries[1].entry.is_dir);
    EXPECT_TRUE(entries[2].entry.is_dir);
    EXPECT_EQ(entries[2].entry.size, 0u);
    EXPECT_EQ(entries[2].entry.packed, 512u);
    EXPECT_TRUE(entries[3].entry.is_link);
    EXPECT_FALSE(entries[3].entry.is_hardlink);
    EXPECT_EQ(entries[3].entry.link_target, "short/target");
    // The header holds only the permissions 0777; the symbolic link bits 0120000 come from the
    // type.
    EXPECT_EQ(entries[3].entry.unix_mode, 0120777u);
    // A GNU long link name ('K') names the next member's target, not a member of its own.
    EXPECT_TRUE(entries[4].entry.is_hardlink);
    EXPECT_FALSE(entries[4].entry.is_link);
    EXPECT_EQ(entries[4].entry.link_target, "tgt/x");
    EXPECT_EQ(entries[5].entry.size, 3u);
    EXPECT_EQ(entries[5].entry.mtime, 116444736010000000ULL);
    EXPECT_EQ(entries[0].entry.mtime, std::nullopt);
    EXPECT_EQ(entries[6].entry.size, 5u);
    // The last member's five bytes fill one padded block, so its data starts 512 bytes before the
    // end.
    EXPECT_EQ(entries[6].data_offset, t.size() - 512);
    for (const auto& e : entries) EXPECT_EQ(e.entry.method, Method{MethodKind::Store});
}

TEST(ParseTar, MemberRunningPastTheEndIsListedAndEndsTheWalk) {
    Bytes t;
    add_file(t, "whole", "ab");
    // Declares 100000 bytes, but only one block follows.
    add(t, {.name = "cut", .size = octal(100000)}, "partial");
    const auto entries = parse(t);
    ASSERT_EQ(names(entries), (std::vector<std::string>{"whole", "cut"}));
    EXPECT_EQ(entries[1].entry.size, 100000u);
    // The first member takes two blocks and this header one, so its data starts at 3 * 512.
    EXPECT_EQ(entries[1].data_offset, 1536u);
}

TEST(ParseTar, BadNumberFailsAndCancelStops) {
    Bytes t;
    add_file(t, "ok", "1");
    // The good member before it does not help: one unreadable size fails the whole parse.
    add(t, {.name = "bad", .size = "zz"});
    CancelFlag cancel{false};
    auto r = parse_tar(t, cancel);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "归档已损坏: tar 数值字段非法: zz");
    // The same tape now gives Cancelled, not Corrupt, so the flag is looked at before the bad
    // header is reached.
    cancel = true;
    auto c = parse_tar(t, cancel);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().kind, ErrorKind::Cancelled);
}

TEST(ParseTar, Base256SizeIsRead) {
    Bytes t;
    // The size is 3, so one data block is skipped. Read as 0, the block holding abc would be taken
    // for the next header and after would not be found in its place.
    add(t, {.name = "big", .size = std::string("\x80\0\0\0\0\0\0\0\0\0\0\x03", 12)}, "abc");
    add_file(t, "after", "x");
    EXPECT_EQ(names(parse(t)), (std::vector<std::string>{"big", "after"}));
}

TEST(ParseTar, SparseMapsAreCheckedBeforeUse) {
    // Exactly the stored bytes of two runs of four, which the valid maps place at 0 and 100 in a
    // file of 200.
    const std::string data(8, 'd');
    struct Case {
        const char* what;
        std::string records;
        std::string member_data;  // what follows the member header
        bool ok;
    };
    // The first three rows write one and the same map in the three PAX sparse forms; in 1.0 it is
    // 12 characters of text filled up to a block ahead of the data. The others break one rule
    // each: 4 lies inside the run 0 to 8, 190 + 20 passes 200, 100 bytes are claimed where 8 are
    // stored, or the list is odd, cut or shorter than its count.
    const Case cases[] = {
        {"0.1 map", pax_record("GNU.sparse.numblocks", "2") + pax_record("GNU.sparse.map", "0,4,100,4") +
                        pax_record("GNU.sparse.size", "200") + pax_record("GNU.sparse.name", "real"),
         data, true},
        {"0.0 pairs", pax_record("GNU.sparse.size", "200") + pax_record("GNU.sparse.numblocks", "2") +
                          pax_record("GNU.sparse.offset", "0") + pax_record("GNU.sparse.numbytes", "4") +
                          pax_record("GNU.sparse.offset", "100") + pax_record("GNU.sparse.numbytes", "4"),
         data, true},
        {"1.0 map in the data", pax_record("GNU.sparse.major", "1") + pax_record("GNU.sparse.minor", "0") +
                                    pax_record("GNU.sparse.realsize", "200"),
         "2\n0\n4\n100\n4\n" + std::string(512 - 12, '\0') + data, true},
        {"overlapping runs", pax_record("GNU.sparse.map", "0,8,4,4") + pax_record("GNU.sparse.size", "200"), data, false},
        {"run past the real size", pax_record("GNU.sparse.map", "190,20") + pax_record("GNU.sparse.size", "200"), data, false},
        {"more run bytes than stored", pax_record("GNU.sparse.map", "0,100") + pax_record("GNU.sparse.size", "200"), data, false},
        {"odd map", pax_record("GNU.sparse.map", "0,4,100") + pax_record("GNU.sparse.size", "200"), data, false},
        {"1.0 map cut short", pax_record("GNU.sparse.major", "1") + pax_record("GNU.sparse.realsize", "200"), "2\n0\n4\n", false},
        {"1.0 count beyond the map", pax_record("GNU.sparse.major", "1") + pax_record("GNU.sparse.realsize", "200"),
         "99999999999\n0\n4\n" + std::string(600, '\0'), false},
    };
    for (const auto& c : cases) {
        Bytes t;
        add_pax(t, c.records);
        // Only the first row carries a name record; for the others the expected name real must
        // come from this one, without its first folder.
        add(t, {.name = "GNUSparseFile.7/real", .size = octal(c.member_data.size())}, c.member_data);
        CancelFlag cancel{false};
        auto entries = parse_tar(t, cancel);
        if (!c.ok) {
            ASSERT_FALSE(entries) << c.what;
            EXPECT_EQ(entries.error().kind, ErrorKind::Corrupt) << c.what;
            continue;
        }
        ASSERT_TRUE(entries) << c.what << ": " << entries.error().display();
        ASSERT_EQ(entries->size(), 1u) << c.what;
        const TarEntry& e = entries->front();
        EXPECT_EQ(e.entry.name, "real") << c.what;
        EXPECT_EQ(e.entry.size, 200u) << c.what;
        EXPECT_TRUE(e.sparse) << c.what;
        EXPECT_EQ(e.sparse_runs, (std::vector<SparseRun>{{0, 4}, {100, 4}})) << c.what;
        // The 1.0 map block is not counted, although the size in the header includes it.
        EXPECT_EQ(e.stored_size, 8u) << c.what;
        // The offset must point past the map: 1536 in the first two rows and 2048 in the 1.0 row.
        EXPECT_EQ(std::string(t.begin() + e.data_offset, t.begin() + e.data_offset + 8), data) << c.what;
    }
}

// A tape that ends inside a long-name, link-name or PAX record has lost the member that record
// was for, and a record larger than any name or record list is damage too: neither is an empty
// archive. Each tape goes through the parser and through qvtool's list, test and extract.
TEST(ParseTar, CutOrOversizedExtensionRecordsAreDamage) {
    constexpr std::uint64_t GIB = 1ull << 30;
    struct Case {
        const char* what;
        char type;
        std::uint64_t declared;  // the record's size field
        std::size_t present;     // record bytes in the tape, then the tape ends
        std::string error;       // empty: the tape is whole and lists "long/name.txt"
    };
    // The 8 GiB records are cut short as well, yet must be reported as too large, so the size
    // limit is checked before the end of the tape. The offset is 0 because the record's header is
    // the first block.
    const Case cases[] = {
        {"L cut", 'L', 2000, 1000, "归档已损坏: tar 扩展头部被截断（偏移 0）"},
        {"K cut", 'K', 2000, 1000, "归档已损坏: tar 扩展头部被截断（偏移 0）"},
        {"x cut", 'x', 2000, 1000, "归档已损坏: tar 扩展头部被截断（偏移 0）"},
        {"g cut", 'g', 2000, 1000, "归档已损坏: tar 扩展头部被截断（偏移 0）"},
        {"L of 8 GiB", 'L', 8 * GIB, 1000, "归档已损坏: tar 扩展头部过大（偏移 0，8589934592 字节）"},
        {"K of 8 GiB", 'K', 8 * GIB, 1000, "归档已损坏: tar 扩展头部过大（偏移 0，8589934592 字节）"},
        {"x of 8 GiB", 'x', 8 * GIB, 1000, "归档已损坏: tar 扩展头部过大（偏移 0，8589934592 字节）"},
        {"g of 8 GiB", 'g', 8 * GIB, 1000, "归档已损坏: tar 扩展头部过大（偏移 0，8589934592 字节）"},
        {"whole long name", 'L', 13, 13, ""},
    };
    qv::test::ScratchDir dir;
    for (const Case& c : cases) {
        Bytes t;
        // The bytes present hold a complete, readable name, so a parser that made do with what is
        // there would not notice the damage.
        const std::string record = c.type == 'x' || c.type == 'g'
                                       ? pax_record("path", "long/name.txt") + std::string(c.present, '\n')
                                       : "long/name.txt" + std::string(c.present, '\0');
        add(t, {.name = "././@LongLink", .size = octal(c.declared), .type = c.type}, record.substr(0, c.present));
        if (c.error.empty()) {
            add_file(t, "short", "data");
            // Two blocks of zeros, the usual end of a tar archive.
            t.resize(t.size() + 1024);
        } else {
            // Cuts off the padding that add wrote, since 1000 bytes had been filled up to 1024;
            // the tape now ends inside the record.
            t.resize(512 + c.present);
        }
        CancelFlag cancel{false};
        auto entries = parse_tar(t, cancel);
        const std::filesystem::path tar = dir / (std::string(c.what) + ".tar");
        qv::test::write_file(tar, t);
        const auto list = qv::test::run_command({qv::test::qvtool_path().string(), "list", tar.string()});
        const auto test = qv::test::run_command({qv::test::qvtool_path().string(), "test", tar.string()});
        const auto extract =
            qv::test::run_command({qv::test::qvtool_path().string(), "extract", tar.string(), (dir / "out").string()});
        if (c.error.empty()) {
            ASSERT_TRUE(entries) << c.what << ": " << entries.error().display();
            EXPECT_EQ(names(*entries), (std::vector<std::string>{"long/name.txt"})) << c.what;
            EXPECT_EQ(list.status, 0) << c.what << ": " << list.output;
            EXPECT_NE(list.output.find("long/name.txt"), std::string::npos) << list.output;
            EXPECT_EQ(test.status, 0) << c.what << ": " << test.output;
            EXPECT_EQ(extract.status, 0) << c.what << ": " << extract.output;
            EXPECT_EQ(qv::test::read_file(dir / "out/long/name.txt"), "data");
            continue;
        }
        ASSERT_FALSE(entries) << c.what;
        EXPECT_EQ(entries.error().kind, ErrorKind::Corrupt) << c.what;
        EXPECT_EQ(entries.error().display(), c.error) << c.what;
        // Each command must exit with status 1 and print the very message the parser gave, so none
        // of them may pass the tape off as an empty archive.
        for (const auto* run : {&list, &test, &extract}) {
            EXPECT_EQ(run->status, 1) << c.what << ": " << run->output;
            EXPECT_NE(run->output.find(c.error), std::string::npos) << c.what << ": " << run->output;
        }
    }
}

}  // namespace
}  // namespace qv::tar
