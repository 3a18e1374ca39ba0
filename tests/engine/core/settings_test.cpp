/*
 * Checks that settings and the list of recent paths survive a trip through quarvel.json, and that
 * an older quarvel.ini is read when there is no JSON file yet. Tests that store something work in
 * a scratch folder: they save through the engine or place raw text there, then compare the file's
 * bytes, the parsed values or the folder's listing. Settings and recent paths share one file, so
 * saving either has to carry the other along. The last tests cover where that file lives, and look
 * at the running program's own path and environment.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "engine/core/settings.h"
#include "platform/user_folders.h"
#include "support/test_support.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using test::ScratchDir;
using Recent = std::vector<std::string>;

// The file names in a folder, to see what a write left behind.
std::vector<std::string> folder_names(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    // A directory_iterator gives entries in no fixed order, so they are sorted before being
    // compared with a list.
    std::sort(names.begin(), names.end());
    return names;
}

// Three values lie outside their range on purpose, so one object serves to test both writing and
// clamping. What is read back therefore equals clamp_settings(sample_settings()), not this object
// itself.
Settings sample_settings() {
    Settings s;
    s.format = ArchiveFormat::TarXz;
    s.level = 12;  // saved as 9
    s.threads = 4;
    s.solid = true;
    s.encrypt_header = false;
    s.volume_mb = 100;
    s.default_encoding = TextEncoding::Big5;
    s.max_entry_gb = 0;  // saved as 1
    // More than 32 bits can hold (4,294,967,295), so a narrower field anywhere on the way would
    // show.
    s.max_total_gb = 5000000000ULL;
    s.max_ratio = 1;  // saved as 2
    return s;
}

TEST(SettingsFile, WrittenByteForByte) {
    ScratchDir dir;
    const auto files = SettingsFiles::in(dir.path());
    // The first path is a raw string, so its backslashes and quotes stand for themselves; the
    // second holds a real tab. In the file they must appear as escapes, while the Chinese
    // characters stay as plain UTF-8.
    const Recent recent = {R"(C:\Users\张三\报告 "终稿".zip)", "/home/u/a\tb.7z"};
    ASSERT_TRUE(write_config(files, sample_settings(), recent, true));
    EXPECT_EQ(test::read_file(files.json), R"({
  "compress": {
    "encrypt_header": false,
    "format": "tar.xz",
    "level": 9,
    "solid": true,
    "threads": 4,
    "volume_mb": 100
  },
  "names": {
    "default_encoding": "big5"
  },
  "recent": [
    "C:\\Users\\张三\\报告 \"终稿\".zip",
    "/home/u/a\tb.7z"
  ],
  "safety": {
    "max_entry_gb": 1,
    "max_ratio": 2,
    "max_total_gb": 5000000000
  },
  "version": 1
}
)");
    // The defaults with nothing recent: a format that is not set is saved as zip.
    ASSERT_TRUE(write_config(files, Settings{}, {}, true));
    EXPECT_EQ(test::read_file(files.json), R"({
  "compress": {
    "encrypt_header": false,
    "format": "zip",
    "level": 6,
    "solid": false,
    "threads": 0,
    "volume_mb": 0
  },
  "names": {
    "default_encoding": "auto"
  },
  "recent": [],
  "safety": {
    "max_entry_gb": 8,
    "max_ratio": 10000,
    "max_total_gb": 64
  },
  "version": 1
}
)");
    // The file replaced the old one in one step and no temporary file is left.
    EXPECT_EQ(folder_names(dir.path()), std::vector<std::string>{"quarvel.json"});
}

// Python's json module, asked for sorted keys and two-space indentation, must print the file
// exactly as it is: the layout is the standard one, whatever the paths hold.
TEST(SettingsFile, LayoutMatchesPythonJson) {
    if (!test::have_program("python3")) GTEST_SKIP() << "python3 is not installed";
    ScratchDir dir;
    const auto files = SettingsFiles::in(dir.path());
    // These paths hold control characters that JSON must escape (0x01, 0x1f), one that it may
    // leave alone (0x7f), a character beyond 16 bits, backslashes before ordinary letters and
    // before a dot, and an empty path.
    const Recent recent = {R"(D:\归档\新建 "压缩" 文件.zip)", "/tmp/ctl\x01\x1f\x7f.7z", "/tmp/😀/é.tar.gz",
                           "/tmp/slash/and\\back\\.zip", ""};
    ASSERT_TRUE(write_config(files, sample_settings(), recent, true));
    // The script parses the file and prints it anew. ensure_ascii=False keeps non-ASCII characters
    // unescaped as the engine does, and the newline is added by hand because json.dumps ends
    // without one.
    const auto result = test::run_command(
        {"python3", "-c",
         "import json, sys\n"
         "raw = open(sys.argv[1], encoding='utf-8').read()\n"
         "again = json.dumps(json.loads(raw), indent=2, sort_keys=True, ensure_ascii=False) + '\\n'\n"
         "print('same' if raw == again else 'differs:\\n' + again)\n",
         files.json.string()});
    EXPECT_EQ(result.output, "same\n");
    // The empty path survives as well: a JSON list keeps it, whereas an empty value in the INI
    // file's recent section is dropped.
    EXPECT_EQ(load_recent(files), recent);
}

TEST(SettingsFile, ReadsBackWhatItWrote) {
    ScratchDir dir;
    const auto files = SettingsFiles::in(dir.path());
    ASSERT_TRUE(write_config(files, sample_settings(), {"a.zip"}, true));
    // read_settings_file reads exactly the file it is given, while load_settings chooses between
    // the JSON and the INI file. With the JSON file present, both must agree.
    EXPECT_EQ(read_settings_file(files.json), clamp_settings(sample_settings()));
    EXPECT_EQ(load_settings(files), clamp_settings(sample_settings()));
    EXPECT_EQ(load_recent(files), Recent{"a.zip"});
}

TEST(SettingsFile, FormatNamesRoundTrip) {
    struct Row {
        std::optional<ArchiveFormat> saved;
        const char* written;
        std::optional<ArchiveFormat> read_back;
    };
    // Gz and Rar cannot be stored as the format for new archives, so they are written as zip, just
    // like a format that is not set. After a save, the format therefore never reads back as unset.
    const Row rows[] = {
        {std::nullopt, "zip", ArchiveFormat::Zip},
        {ArchiveFormat::Zip, "zip", ArchiveFormat::Zip},
        {ArchiveFormat::SevenZ, "7z", ArchiveFormat::SevenZ},
        {ArchiveFormat::Tar, "tar", ArchiveFormat::Tar},
        {ArchiveFormat::TarGz, "tar.gz", ArchiveFormat::TarGz},
        {ArchiveFormat::TarBz2, "tar.bz2", ArchiveFormat::TarBz2},
        {ArchiveFormat::TarXz, "tar.xz", ArchiveFormat::TarXz},
        {ArchiveFormat::TarZst, "tar.zst", ArchiveFormat::TarZst},
        {ArchiveFormat::Gz, "zip", ArchiveFormat::Zip},
        {ArchiveFormat::Rar, "zip", ArchiveFormat::Zip},
    };
    ScratchDir dir;
    const auto files = SettingsFiles::in(dir.path());
    for (const Row& row : rows) {
        Settings s;
        s.format = row.saved;
        ASSERT_TRUE(save_settings(files, s));
        // The closing quote is part of the search, otherwise "tar" would also be found in
        // "tar.gz".
        EXPECT_NE(test::read_file(files.json).find(std::string("\"format\": \"") + row.written + "\""),
                  std::string::npos)
            << row.written;
        EXPECT_EQ(load_settings(files).format, row.read_back) << row.written;
    }
}

TEST(SettingsFile, EncodingNamesRoundTrip) {
    using E = TextEncoding;
    // The trip is not lossless: Utf8 and Cp437 are written under their own names, but the reader
    // knows neither and gives Auto.
    const std::tuple<E, const char*, E> rows[] = {
        {E::Utf8, "utf-8", E::Auto},        {E::Gbk, "gbk", E::Gbk},
        {E::Big5, "big5", E::Big5},         {E::ShiftJis, "shift-jis", E::ShiftJis},
        {E::EucKr, "euc-kr", E::EucKr},     {E::Cp437, "cp437", E::Auto},
        {E::Auto, "auto", E::Auto},
    };
    ScratchDir dir;
    const auto files = SettingsFiles::in(dir.path());
    for (const auto& [saved, written, read_back] : rows) {
        Settings s;
        s.default_encoding = saved;
        ASSERT_TRUE(save_settings(files, s));
        EXPECT_NE(test::read_file(files.json).find(std::string("\"default_encoding\": \"") + written + "\""),
                  std::string::npos)
            << written;
        EXPECT_EQ(load_settings(files).default_encoding, read_back) << written;
    }
}

TEST(SettingsFile, ParsesNamesLeniently) {
    // Case and surrounding blanks are ignored, tabs and carriage returns included. A format that
    // exists but cannot be chosen here, such as gz or rar, gives nullopt just as an unknown name
    // does.
    const std::pair<const char*, std::optional<ArchiveFormat>> formats[] = {
        {"zip", ArchiveFormat::Zip},         {" ZIP ", ArchiveFormat::Zip},
        {"7z", ArchiveFormat::SevenZ},       {"7Zip", ArchiveFormat::SevenZ},
        {"tar", ArchiveFormat::Tar},         {"TGZ", ArchiveFormat::TarGz},
        {"tar.gz", ArchiveFormat::TarGz},    {"tar.BZ2", ArchiveFormat::TarBz2},
        {"\ttar.xz\r", ArchiveFormat::TarXz}, {"tar.zst", ArchiveFormat::TarZst},
        {"", std::nullopt},                  {"gz", std::nullopt},
        {"tar.lz", std::nullopt},            {"rar", std::nullopt},
    };
    for (const auto& [text, want] : formats) EXPECT_EQ(parse_config_format(text), want) << text;
    using E = TextEncoding;
    // There is no separate result for an unknown name: it gives Auto. Spellings must match a known
    // one, so "big5" is understood and "big-5" is not.
    const std::pair<const char*, E> encodings[] = {
        {"gbk", E::Gbk},           {"GB2312", E::Gbk},        {" gb18030 ", E::Gbk},
        {"Big5", E::Big5},         {"sjis", E::ShiftJis},     {"ShiftJIS", E::ShiftJis},
        {"shift-jis", E::ShiftJis}, {"EUCKR", E::EucKr},      {"euc-kr", E::EucKr},
        {"utf-8", E::Auto},        {"utf8", E::Auto},         {"cp437", E::Auto},
        {"auto", E::Auto},         {"", E::Auto},             {"big-5", E::Auto},
    };
    for (const auto& [text, want] : encodings) EXPECT_EQ(parse_config_encoding(text), want) << text;
}

// A file's text and what reading it must give: the change applied to the defaults.
struct ReadRow {
    std::string text;
    // Receives default settings and changes what the text should change. An empty function means
    // the text must have no effect at all.
    std::function<void(Settings&)> expect;
};

// The extension of file_name decides whether the rows are read as JSON or as INI. Each row
// overwrites the same file and is compared with fresh defaults, so no row depends on the one
// before.
void expect_reads(const char* file_name, const std::vector<ReadRow>& rows) {
    ScratchDir dir;
    for (const ReadRow& row : rows) {
        test::write_file(dir / file_name, row.text);
        Settings want;
        row.expect(want);
        EXPECT_EQ(read_settings_file(dir / file_name), want) << row.text;
    }
}

TEST(SettingsFile, JsonValuesAndClamps) {
    // A value of the wrong type is passed over by itself: 2.5 and -4 leave their fields at the
    // default while max_ratio beside them is still read. An integer of the right type is cut to
    // the field's width before it is clamped, so 4294967303 (2^32 + 7) gives level 7, and a
    // max_ratio of 2^32 becomes 0 and then 2. A document that does not parse gives the defaults
    // throughout.
    expect_reads("quarvel.json", {
        {R"({"compress":{"level":7}})", [](Settings& s) { s.level = 7; }},
        {R"({"compress":{"level":7.0}})", [](Settings&) {}},
        {R"({"compress":{"level":"7"}})", [](Settings&) {}},
        {R"({"compress":{"level":0}})", [](Settings& s) { s.level = 1; }},
        {R"({"compress":{"level":12}})", [](Settings& s) { s.level = 9; }},
        {R"({"compress":{"level":4294967303}})", [](Settings& s) { s.level = 7; }},  // low 32 bits
        {R"({"compress":{"threads":-1}})", [](Settings&) {}},
        {R"({"compress":{"threads":16,"volume_mb":700}})", [](Settings& s) { s.threads = 16, s.volume_mb = 700; }},
        {R"({"compress":{"solid":1,"encrypt_header":true}})", [](Settings& s) { s.encrypt_header = true; }},
        {R"({"compress":{"format":" TAR.ZST"}})", [](Settings& s) { s.format = ArchiveFormat::TarZst; }},
        {R"({"compress":{"format":3}})", [](Settings&) {}},
        {R"({"names":{"default_encoding":"SJIS"}})", [](Settings& s) { s.default_encoding = TextEncoding::ShiftJis; }},
        {R"({"safety":{"max_entry_gb":0,"max_total_gb":0,"max_ratio":1}})",
         [](Settings& s) { s.max_entry_gb = 1, s.max_total_gb = 1, s.max_ratio = 2; }},
        {R"({"safety":{"max_ratio":4294967296}})", [](Settings& s) { s.max_ratio = 2; }},
        {R"({"safety":{"max_entry_gb":2.5,"max_total_gb":-4,"max_ratio":3}})", [](Settings& s) { s.max_ratio = 3; }},
        {R"({"compress":[],"names":"gbk","safety":null})", [](Settings&) {}},
        {R"({"compress":{"level":3},"extra":{"x":1}})", [](Settings& s) { s.level = 3; }},
        {R"([{"compress":{"level":3}}])", [](Settings&) {}},
        {R"("text")", [](Settings&) {}},
        {"\xEF\xBB\xBF" R"({"compress":{"level":3}})", [](Settings&) {}},  // a byte-order mark
        {R"({"compress":{"level":3})", [](Settings&) {}},                     // not JSON
        {"{\"compress\":{\"level\":3,\"x\":\"\xff\"}}", [](Settings&) {}},    // not UTF-8
    });
    ScratchDir dir;
    // Only a name ending in ".json" is read as JSON; in any case.
    test::write_file(dir / "other.JSON", R"({"compress":{"level":2}})");
    EXPECT_EQ(read_settings_file(dir / "other.JSON").level, 2u);
    test::write_file(dir / ".json", R"({"compress":{"level":2}})");
    // A file name that is only ".json" has no extension to std::filesystem, so its text is not
    // taken as JSON and the level of 2 is not found.
    EXPECT_EQ(read_settings_file(dir / ".json"), Settings{});
    EXPECT_EQ(read_settings_file(dir / "missing.json"), Settings{});
}

TEST(SettingsFile, IniValuesAndClamps) {
    // Numbers are treated differently from JSON: 4294967303 does not fit the level field and is
    // ignored, not cut to 7. A later line wins even when its value is useless, so
    // "format=nonsense" after "format=tgz" leaves the format unset. For the switches, "true" in
    // any case and "1" turn them on, while "yes" and "on" do not.
    expect_reads("quarvel.ini", {
        {"[compress]\nlevel=12\n", [](Settings& s) { s.level = 9; }},
        {"[compress]\nlevel=0\n", [](Settings& s) { s.level = 1; }},
        {"[compress]\nlevel=-3\n", [](Settings&) {}},
        {"[compress]\nlevel=six\n", [](Settings&) {}},
        {"[compress]\nlevel=+7\n", [](Settings& s) { s.level = 7; }},
        {"[compress]\nlevel=\n", [](Settings&) {}},
        {"[compress]\nlevel=4294967303\n", [](Settings&) {}},  // too large for the field
        {"[compress]\nthreads=8\nvolume_mb=18446744073709551615\n",
         [](Settings& s) { s.threads = 8, s.volume_mb = 18446744073709551615ULL; }},
        {"[compress]\nsolid=TRUE\nencrypt_header=1\n", [](Settings& s) { s.solid = s.encrypt_header = true; }},
        {"[compress]\nsolid=yes\nencrypt_header=on\n", [](Settings&) {}},
        {"[compress]\nsolid=1\nsolid=0\n", [](Settings&) {}},  // the later line wins
        {"[compress]\nformat=TGZ\n", [](Settings& s) { s.format = ArchiveFormat::TarGz; }},
        {"[compress]\nformat=tgz\nformat=nonsense\n", [](Settings&) {}},
        {"[names]\ndefault_encoding = Big5\n", [](Settings& s) { s.default_encoding = TextEncoding::Big5; }},
        {"[safety]\nmax_entry_gb=0\nmax_total_gb=0\nmax_ratio=2\n",
         [](Settings& s) { s.max_entry_gb = 1, s.max_total_gb = 1, s.max_ratio = 2; }},
        {"[safety]\nmax_ratio=500\n", [](Settings& s) { s.max_ratio = 500; }},
        // Section and key names in any case and with spaces, CRLF lines, comments, junk.
        {"\xEF\xBB\xBF\r\n; comment\r\n  [ Compress ]  \r\n# level=2\r\n LEVEL = 3 \r\nno equals sign\r\n"
         "[other]\r\nlevel=8\r\n[SAFETY]\r\nMax_Ratio=77\r\n",
         [](Settings& s) { s.level = 3, s.max_ratio = 77; }},
        {"level=4\n[names]\nlevel=4\n", [](Settings&) {}},  // keys outside their section
        {"\xEF\xBB\xBF[compress]\nlevel=3\n", [](Settings& s) { s.level = 3; }},  // saved by Notepad
    });
    ScratchDir dir;
    EXPECT_EQ(read_settings_file(dir / "missing.ini"), Settings{});
}

TEST(SettingsFile, IniIsMigratedOnce) {
    ScratchDir dir;
    const auto files = SettingsFiles::in(dir.path());
    // Of the five recent lines, 3 is empty and 4 repeats 1, so three paths remain, in order and
    // without the blanks around them.
    const std::string ini =
        "[compress]\nformat=7z\nlevel=9\nsolid=true\n[names]\ndefault_encoding=euc-kr\n"
        "[recent]\n1=/data/b.zip\n2 = /data/a.7z \n3=\n4=/data/b.zip\n5=/data/c.tar\n";
    test::write_file(files.ini, ini);
    Settings want;
    want.format = ArchiveFormat::SevenZ;
    want.level = 9;
    want.solid = true;
    want.default_encoding = TextEncoding::EucKr;
    const Recent want_recent = {"/data/b.zip", "/data/a.7z", "/data/c.tar"};

    // This has to run before load_settings, which is the call that writes the JSON file. Reading
    // the recent list alone must not migrate anything.
    EXPECT_EQ(load_recent(files), want_recent);  // read from the INI file, nothing written
    EXPECT_FALSE(fs::exists(files.json));
    EXPECT_EQ(load_settings(files), want);
    ASSERT_TRUE(fs::exists(files.json));
    EXPECT_EQ(test::read_file(files.ini), ini);  // left in place
    // Read directly from the JSON file, to show that the migrated values were stored and not
    // merely returned.
    EXPECT_EQ(read_settings_file(files.json), want);
    EXPECT_EQ(load_recent(files), want_recent);

    // From now on the INI file is not read.
    test::write_file(files.ini, "[compress]\nlevel=2\n[recent]\n1=/elsewhere.zip\n");
    // Kept to show that loading again does not rewrite the file; the changed INI text would give
    // itself away in the settings or the list.
    const std::string json = test::read_file(files.json);
    EXPECT_EQ(load_settings(files), want);
    EXPECT_EQ(load_recent(files), want_recent);
    EXPECT_EQ(test::read_file(files.json), json);
}

// Section names are matched more strictly here than for the settings: there "[ Compress ]" counts
// as the compress section, while here "[ recent ]" does not count, so /outside.zip is left out.
// Letter case is ignored in both.
TEST(SettingsFile, IniRecentSection) {
    ScratchDir dir;
    const auto files = SettingsFiles::in(dir.path());
    // Comments, empty values, lines without "=" and repeats add nothing; a bracketed name with
    // spaces inside is another section; the section may come back; eight paths at most.
    std::string ini = "\xEF\xBB\xBF[ReCeNt]\n; 0=/commented/out.zip\na=/r/1.zip\nb=\nc = /r/2.zip \n"
                      "no equals sign\nd=/r/1.zip\n[ recent ]\nk=/outside.zip\n[other]\nx=/other.zip\n[recent]\n";
    // Adds eight paths to the two found before, ten in all. The limit keeps the first eight in
    // file order, so 9 and 10 fall away.
    for (int i = 3; i <= 10; ++i) ini += "k" + std::to_string(i) + "=/r/" + std::to_string(i) + ".zip\n";
    test::write_file(files.ini, ini);
    EXPECT_EQ(load_recent(files), (Recent{"/r/1.zip", "/r/2.zip", "/r/3.zip", "/r/4.zip", "/r/5.zip",
                                          "/r/6.zip", "/r/7.zip", "/r/8.zip"}));
}

TEST(SettingsFile, NothingStoredYet) {
    ScratchDir dir;
    const auto files = SettingsFiles::in(dir.path());
    EXPECT_EQ(load_settings(files), Settings{});
    EXPECT_TRUE(load_recent(files).empty());
    // Loading with neither file present must not create one; the JSON file first appears with the
    // add_recent below.
    EXPECT_TRUE(folder_names(dir.path()).empty());
    ASSERT_TRUE(add_recent(files, "/x/first.zip"));
    // The defaults, stored: a format that was not set is saved, and so read back, as zip.
    Settings stored;
    stored.format = ArchiveFormat::Zip;
    EXPECT_EQ(load_settings(files), stored);
    EXPECT_EQ(load_recent(files), Recent{"/x/first.zip"});
}

TEST(RecentList, OrderLimitAndSettingsKept) {
    ScratchDir dir;
    const auto files = SettingsFiles::in(dir.path());
    ASSERT_TRUE(save_settings(files, sample_settings()));
    // The newest path goes to the front, so after ten additions 1 and 2, the oldest, have dropped
    // off the end.
    for (int i = 1; i <= 10; ++i) ASSERT_TRUE(add_recent(files, "/a/" + std::to_string(i) + ".zip"));
    EXPECT_EQ(load_recent(files), (Recent{"/a/10.zip", "/a/9.zip", "/a/8.zip", "/a/7.zip", "/a/6.zip",
                                          "/a/5.zip", "/a/4.zip", "/a/3.zip"}));
    // The third moves to the front without a copy; a different letter case is another path.
    ASSERT_TRUE(add_recent(files, "/a/8.zip"));
    ASSERT_TRUE(add_recent(files, "/A/10.zip"));
    // Moving 8 to the front leaves the length at eight, but /A/10.zip is a ninth path and pushes
    // out the oldest, /a/3.zip.
    EXPECT_EQ(load_recent(files), (Recent{"/A/10.zip", "/a/8.zip", "/a/10.zip", "/a/9.zip", "/a/7.zip",
                                          "/a/6.zip", "/a/5.zip", "/a/4.zip"}));
    // Recent changes leave the settings as they were, and saving settings keeps the list.
    EXPECT_EQ(load_settings(files), clamp_settings(sample_settings()));
    Settings other;
    // Set explicitly, because an unset format is read back as zip and the comparisons with this
    // object would fail.
    other.format = ArchiveFormat::Zip;
    other.level = 2;
    ASSERT_TRUE(save_settings(files, other));
    EXPECT_EQ(load_recent(files).size(), 8u);
    EXPECT_EQ(load_settings(files), other);
    ASSERT_TRUE(clear_recent(files));
    EXPECT_TRUE(load_recent(files).empty());
    EXPECT_EQ(load_settings(files), other);
    EXPECT_EQ(folder_names(dir.path()), std::vector<std::string>{"quarvel.json"});
}

TEST(RecentList, JsonArrayIsFiltered) {
    ScratchDir dir;
    const auto files = SettingsFiles::in(dir.path());
    std::string list;
    // The parentheses around the path make it a std::string before the comma is put in front.
    // Without them two char pointers would be added, which does not compile.
    for (int i = 1; i <= 10; ++i) list += (i > 1 ? "," : "") + ("\"/j/" + std::to_string(i) + ".zip\"");
    // The first 11 characters are the first quoted path and its comma, so 42 and null land between
    // paths 1 and 2. Items that are not strings are skipped and take up none of the eight places.
    test::write_file(files.json, R"({"recent":[)" + list.substr(0, 11) + R"(42,null,)" + list.substr(11) + "]}");
    EXPECT_EQ(load_recent(files), (Recent{"/j/1.zip", "/j/2.zip", "/j/3.zip", "/j/4.zip", "/j/5.zip",
                                          "/j/6.zip", "/j/7.zip", "/j/8.zip"}));
    test::write_file(files.json, R"({"recent":"/j/1.zip"})");
    EXPECT_TRUE(load_recent(files).empty());
}

TEST(SettingsFile, MalformedFileIsReplacedByTheNextSave) {
    ScratchDir dir;
    const auto files = SettingsFiles::in(dir.path());
    // The byte-order mark alone makes this file unreadable as JSON, so neither its level nor its
    // recent path may show up.
    test::write_file(files.json, "\xEF\xBB\xBF{\"compress\":{\"level\":3},\"recent\":[\"/a.zip\"]}");
    EXPECT_EQ(load_settings(files), Settings{});
    EXPECT_TRUE(load_recent(files).empty());
    test::write_file(files.ini, "[compress]\nlevel=2\n");  // not read: the JSON file exists
    EXPECT_EQ(load_settings(files), Settings{});
    ASSERT_TRUE(add_recent(files, "/b.zip"));
    EXPECT_EQ(load_recent(files), Recent{"/b.zip"});
    // The save started from the defaults, whose level is 6: neither the 3 from the malformed file
    // nor the 2 from the INI file is carried over.
    EXPECT_EQ(read_settings_file(files.json).level, 6u);
    EXPECT_EQ(read_settings_file(files.json).format, ArchiveFormat::Zip);
}

TEST(SettingsFile, FailedWritesAreReported) {
    ScratchDir dir;
    // The settings folder's place is taken by a file: nothing can be written there.
    test::write_file(dir / "blocked", "x");
    // Here quarvel.json would have to lie inside a regular file, so its folder can be neither used
    // nor created.
    const auto blocked = SettingsFiles::in(dir / "blocked");
    EXPECT_FALSE(save_settings(blocked, Settings{}));
    EXPECT_FALSE(add_recent(blocked, "/a.zip"));
    EXPECT_FALSE(clear_recent(blocked));
    // A folder where the file should be is never replaced.
    const auto files = SettingsFiles::in(dir.path());
    fs::create_directory(files.json);
    EXPECT_FALSE(save_settings(files, Settings{}));
    EXPECT_TRUE(fs::is_directory(files.json));
    // Just these two names: the failed saves have left no temporary file behind.
    EXPECT_EQ(folder_names(dir.path()), (std::vector<std::string>{"blocked", "quarvel.json"}));
}

TEST(SettingsFile, ReadOnlyFolderKeepsTheOldFile) {
    if (test::running_as_root()) GTEST_SKIP() << "root writes into read-only folders";
    ScratchDir dir;
    const auto files = SettingsFiles::in(dir / "conf");
    // The conf folder is not there yet; this first save has to create it.
    ASSERT_TRUE(add_recent(files, "/old.zip"));
    const std::string before = test::read_file(files.json);
    // With read and execute permission only, the old file can still be opened, but no new file can
    // be created beside it or put in its place.
    fs::permissions(dir / "conf", fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_FALSE(add_recent(files, "/new.zip"));
    EXPECT_FALSE(platform::folder_is_writable(dir / "conf"));
    // The checks before this are EXPECTs, which do not end the test, so write permission comes
    // back even if one fails. Without it the folder's contents could not be removed afterwards.
    fs::permissions(dir / "conf", fs::perms::owner_all);
    EXPECT_EQ(test::read_file(files.json), before);
}

TEST(ProgramFolder, Rules) {
    // A program in a folder named exactly "tools" belongs to the folder above it. The match is on
    // the whole name and its case, so "Tools" and "tools.d" are program folders themselves. Where
    // nothing is left of a relative path, the result is ".", never an empty path.
    const std::pair<const char*, const char*> rows[] = {
        {"/opt/quarvel/quarvel", "/opt/quarvel"},
        {"/opt/quarvel/tools/quarvel-preview", "/opt/quarvel"},
        {"/opt/quarvel/Tools/quarvel", "/opt/quarvel/Tools"},
        {"/opt/tools.d/quarvel", "/opt/tools.d"},
        {"/tools/quarvel", "/"},
        {"tools/quarvel", "."},
        {"quarvel", "."},
        {"", "."},
    };
    for (const auto& [exe, want] : rows) EXPECT_EQ(app_dir(exe), fs::path(want)) << exe;
    const auto exe = platform::executable_path();
    ASSERT_TRUE(exe);
    // The name of this test program itself: renaming the binary means changing this line.
    EXPECT_EQ(exe->filename(), "engine_tests");
    // Holds as long as the test program is not run from a folder called "tools", for which app_dir
    // would go one level up.
    EXPECT_EQ(app_dir(), exe->parent_path());
    // Settings live in the program folder unless it cannot be written (as for an install owned by
    // another user); the legacy file is only ever looked for there.
    if (platform::folder_is_writable(app_dir()))
        EXPECT_EQ(config_path(), app_dir() / "quarvel.json");
    else
        EXPECT_EQ(config_path(), platform::user_config_home() / "Quarvel" / "quarvel.json");
    EXPECT_EQ(legacy_ini_path(), app_dir() / "quarvel.ini");
}

TEST(ProgramFolder, UserConfigHome) {
    const char* saved = std::getenv("XDG_CONFIG_HOME");
    // Copied because the setenv calls below may invalidate the text that getenv returned.
    // Afterwards the pointer serves only to tell whether the variable was set at all.
    const std::string keep = saved ? saved : "";
    ::setenv("XDG_CONFIG_HOME", "/srv/conf", 1);
    EXPECT_EQ(platform::user_config_home(), fs::path("/srv/conf"));
    ::setenv("XDG_CONFIG_HOME", "relative/conf", 1);  // not absolute: ignored
    // Only the last component is compared, since the home folder in front of it differs between
    // machines.
    EXPECT_EQ(platform::user_config_home().filename(), ".config");
    // The environment belongs to the whole process, so it is put back for later tests. A variable
    // that was not set is removed, because setting it to an empty string would not be the same
    // state.
    if (saved) ::setenv("XDG_CONFIG_HOME", keep.c_str(), 1);
    else ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace qv
