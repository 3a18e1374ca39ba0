#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "engine/core/cp437.h"
#include "engine/core/encoding.h"
#include "support/test_support.h"

namespace qv {
namespace {

using E = TextEncoding;

std::string unhex(std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

std::string hex(std::string_view bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

struct PythonCoded {
    std::string bytes;        // the name in the code page
    std::string python_text;  // Python's decoding of those bytes, as UTF-8
};

// Encodes each name with one of Python's codecs and decodes the result again with it, so the
// expected text comes from an independent implementation.
std::vector<PythonCoded> python_codec(const std::string& codec, const std::vector<std::string>& names) {
    std::vector<std::string> argv = {"python3", "-c",
                                     "import sys\n"
                                     "c = sys.argv[1]\n"
                                     "for n in sys.argv[2:]:\n"
                                     "    b = n.encode(c)\n"
                                     "    print(b.hex(), b.decode(c).encode('utf-8').hex())\n",
                                     codec};
    argv.insert(argv.end(), names.begin(), names.end());
    const auto result = test::run_command(argv);
    EXPECT_EQ(result.status, 0) << result.output;
    std::vector<PythonCoded> out;
    std::istringstream lines(result.output);
    std::string bytes_hex, text_hex;
    while (lines >> bytes_hex >> text_hex) out.push_back({unhex(bytes_hex), unhex(text_hex)});
    EXPECT_EQ(out.size(), names.size());
    return out;
}

std::string join_lines(const std::vector<PythonCoded>& coded) {
    std::string all;
    for (const auto& c : coded) all += c.bytes + "\n";
    return all;
}

struct CodePageNames {
    const char* codec;
    TextEncoding encoding;
    std::vector<std::string> names;
};

// Names as archives from each locale hold them: folders, office files, photos, digits and
// punctuation, and the characters that trip simpler decoders (GB18030's four-byte forms, the
// euro sign, HKSCS additions, Shift_JIS trail bytes equal to '\', NEC and IBM extensions,
// half-width katakana, the Korean characters outside EUC-KR proper).
const std::vector<CodePageNames>& real_names() {
    static const std::vector<CodePageNames> table = {
        {"gb18030", E::Gbk,
         {"新建文件夹/", "新建文件夹/工作报告（第三季度）.docx", "财务数据_2023年.xlsx",
          "照片/春节聚会 001.jpg", "价格€100·说明—草稿.txt", "𠀀𠀁生僻字.txt", "《红楼梦》全文.epub"}},
        {"big5hkscs", E::Big5,
         {"新增資料夾/", "新增資料夾/工作報告書.docx", "財務資料（2023年）.xlsx",
          "照片/春節聚會 001.jpg", "香港𨋢與㗎.txt", "臺灣風景「日月潭」.png"}},
        {"cp932", E::ShiftJis,
         {"新しいフォルダー/", "新しいフォルダー/業務報告書（第３四半期）.docx", "表示ソフト.txt",
          "売上データ①～⑩.xlsx", "ﾃｽﾄﾃﾞｰﾀ.csv", "髙橋さんの写真.jpg", "ポケモン図鑑.pdf"}},
        {"cp949", E::EucKr,
         {"새 폴더/", "새 폴더/업무 보고서 (3분기).docx", "재무 자료 2023.xlsx", "똠방각하.txt",
          "사진/가족 여행 001.jpg", "한글 문서_최종본.hwp"}},
        {"cp437", E::Cp437,
         {"Übersicht.txt", "café menu.doc", "naïve résumé.txt", "Größe ½ ¼.txt", "Año señor ¿qué?.txt",
          "│box├─┤.txt"}},
    };
    return table;
}

TEST(DecodeText, AgreesWithPythonCodecsOnRealNames) {
    if (!test::have_program("python3")) GTEST_SKIP() << "python3 is not installed";
    for (const auto& row : real_names()) {
        const auto coded = python_codec(row.codec, row.names);
        ASSERT_EQ(coded.size(), row.names.size()) << row.codec;
        for (std::size_t i = 0; i < coded.size(); ++i) {
            ASSERT_NE(coded[i].bytes, row.names[i]) << row.codec << ": not a code-page name";
            const LossyText decoded = decode_text_checked(row.encoding, coded[i].bytes);
            EXPECT_EQ(decoded.text, coded[i].python_text) << row.codec << " " << hex(coded[i].bytes);
            EXPECT_EQ(decoded.text, row.names[i]) << row.codec;
            EXPECT_FALSE(decoded.had_errors) << row.codec << " " << row.names[i];
        }
    }
}

TEST(DecodeText, Cases) {
    struct Case {
        TextEncoding encoding;
        const char* bytes_hex;
        std::string want;
        bool had_errors;
    };
    const Case cases[] = {
        {E::Gbk, "c4e3bac3", "你好", false},
        {E::Utf8, "c4e3bac3", "\uFFFD\uFFFD\uFFFD", true},  // C4 | E3 BA | C3
        {E::Utf8, "e4bda0e5a5bd", "你好", false},
        {E::Utf8, "f0808080", "\uFFFD\uFFFD\uFFFD\uFFFD", true},  // overlong: four subparts
        {E::Utf8, "eda080", "\uFFFD\uFFFD\uFFFD", true},          // a surrogate
        // A byte-order mark selects another decoder for the legacy code pages only.
        {E::Gbk, "fffe604f7d59", "你好", false},
        {E::Big5, "feff4f60597d", "你好", false},
        {E::ShiftJis, "efbbbfe4bda0", "你", false},
        {E::EucKr, "fffe61", "\uFFFD", true},  // an odd byte after a UTF-16 mark
        {E::Gbk, "fffe3dd800de", "\U0001F600", false},
        {E::Gbk, "fffe00d86100", "\uFFFDa", true},  // a lone surrogate
        {E::Utf8, "efbbbf61", "\uFEFFa", false},
        {E::Cp437, "fffe41", "\u00A0\u25A0A", false},
        // Trailing zero bytes go; a zero inside stays.
        {E::Gbk, "610000", "a", false},
        {E::Utf8, "00000000", "", false},
        {E::Cp437, "61006200", std::string("a\0b", 3), false},
        {E::Gbk, "fffe610000000000", "a", false},
        // Malformed sequences: U+FFFD and the error flag.
        {E::Gbk, "c4e3ff", "你\uFFFD", true},
        {E::Gbk, "81", "\uFFFD", true},
        {E::Gbk, "812078", "\uFFFD x", true},  // an ASCII byte after a lead is kept
        {E::Big5, "80", "\uFFFD", true},
        {E::Big5, "a4ff", "\uFFFD", true},
        {E::Big5, "8140", "\uFFFD@", true},  // user-defined area; the ASCII byte stays
        {E::ShiftJis, "a0", "\uFFFD", true},
        {E::ShiftJis, "fd", "\uFFFD", true},
        {E::EucKr, "80", "\uFFFD", true},
        {E::EucKr, "ff", "\uFFFD", true},
        {E::EucKr, "c9a1", "\uFFFD", true},  // user-defined area
        {E::ShiftJis, "81fd", "\uFFFD", true},   // a non-ASCII second byte is spent with the lead
        {E::ShiftJis, "8468", "\uFFFDh", true},  // an unmapped pair keeps its ASCII byte
        {E::EucKr, "a17c2f", "\uFFFD|/", true},
        {E::Gbk, "8130", "\uFFFD", true},  // cut off inside a four-byte sequence
        {E::Gbk, "8130ff41", "\uFFFD0\uFFFDA", true},
        {E::Gbk, "81308130", "\u0080", false},
        // The bytes the browsers' decoders read differently from the Windows tables.
        {E::Gbk, "80", "€", false},
        {E::ShiftJis, "80", "\u0080", false},
        {E::ShiftJis, "1a1c7f5c7e", "\x1a\x1c\x7f\\~", false},
        {E::Big5, "8840", "\u31C0", false},
        {E::Big5, "8862", "\u00CA\u0304", false},
        {E::Big5, "a145", "\u2027", false},
        {E::Big5, "87a4", "\u9F97", false},
        {E::Gbk, "a6d9", "\uFE10", false},
        {E::Gbk, "a3a0", "\u3000", false},
        {E::Gbk, "8139ee39", "\u3400", false},  // a four-byte sequence
        // Code page 437's graphic characters for the control bytes.
        {E::Cp437, "8182", "üé", false},
        {E::Cp437, "01", "☺", false},
        {E::Cp437, "1f", "▼", false},
        {E::Cp437, "7f", "⌂", false},
    };
    for (const Case& c : cases) {
        const std::string bytes = unhex(c.bytes_hex);
        const LossyText got = decode_text_checked(c.encoding, bytes);
        EXPECT_EQ(got.text, c.want) << static_cast<int>(c.encoding) << " " << c.bytes_hex;
        EXPECT_EQ(got.had_errors, c.had_errors) << static_cast<int>(c.encoding) << " " << c.bytes_hex;
        EXPECT_EQ(decode_text(c.encoding, bytes), got.text);
    }
}

TEST(DecodeText, Cp437TableMatchesPythonAbove0x7F) {
    if (!test::have_program("python3")) GTEST_SKIP() << "python3 is not installed";
    const auto result = test::run_command(
        {"python3", "-c", "print(bytes(range(128, 256)).decode('cp437').encode('utf-8').hex())"});
    ASSERT_EQ(result.status, 0) << result.output;
    std::string high;
    for (int b = 0x80; b <= 0xFF; ++b) high.push_back(static_cast<char>(b));
    EXPECT_EQ(hex(decode_text(E::Cp437, high)), result.output.substr(0, result.output.find('\n')));
    // Printable ASCII is itself; every byte maps to exactly one character.
    for (int b = 0x20; b < 0x7F; ++b) EXPECT_EQ(CP437_TABLE[b], b);
    std::string all;
    for (int b = 1; b <= 0xFF; ++b) all.push_back(static_cast<char>(b));
    EXPECT_EQ(decode_text(E::Cp437, all).find('\0'), std::string::npos);
}

TEST(DecodeText, AutoDecidesPerName) {
    EXPECT_EQ(decode_text(E::Auto, "\xe4\xbd\xa0\xe5\xa5\xbd"), "你好");
    EXPECT_EQ(decode_text(E::Auto, unhex("c4e3bac3cec4bcfe2e747874")), "你好文件.txt");
}

// A set of names per code page, as a ZIP made on one system would hold them.
const std::vector<CodePageNames>& name_sets() {
    static const std::vector<CodePageNames> table = {
        {"gb18030", E::Gbk,
         {"新建文件夹/", "新建文件夹/工作报告.docx", "财务数据2023.xlsx", "会议记录.txt",
          "照片/春节聚会.jpg", "项目计划书.pdf"}},
        {"big5hkscs", E::Big5,
         {"新增資料夾/", "新增資料夾/工作報告.docx", "財務資料2023.xlsx", "會議記錄.txt",
          "照片/春節聚會.jpg", "專案計畫書.pdf"}},
        {"cp932", E::ShiftJis,
         {"新しいフォルダー/", "新しいフォルダー/業務報告書.docx", "売上データ2023.xlsx",
          "会議の議事録.txt", "写真/旅行の思い出.jpg", "企画書.pdf"}},
        {"cp949", E::EucKr,
         {"새 폴더/", "새 폴더/업무 보고서.docx", "재무 자료 2023.xlsx", "회의록.txt",
          "사진/가족 여행.jpg", "프로젝트 계획서.pdf"}},
    };
    return table;
}

TEST(GuessNameEncoding, PicksTheCodePageOfEachLanguage) {
    if (!test::have_program("python3")) GTEST_SKIP() << "python3 is not installed";
    for (const auto& row : name_sets()) {
        const std::string names = join_lines(python_codec(row.codec, row.names));
        // A fallback that is never the answer, so a wrong guess cannot hide behind it.
        EXPECT_EQ(guess_name_encoding(names, E::Cp437), row.encoding) << row.codec;
        EXPECT_EQ(guess_name_encoding(names, E::Gbk), row.encoding) << row.codec;
        EXPECT_EQ(detect_encoding(names, E::Cp437), (EncodingGuess{row.encoding, false})) << row.codec;
    }
}

TEST(GuessNameEncoding, Utf8NamesStayAuto) {
    // Info-ZIP on Linux writes UTF-8 names without the UTF-8 flag; they must not become GBK.
    std::string names;
    for (const auto& row : name_sets())
        for (const auto& n : row.names) names += n + "\n";
    // Every name here has an even count of Chinese characters, so its UTF-8 bytes also decode
    // cleanly as GBK (as mojibake).
    const std::string chinese = "工作报告.docx\n会议记录.txt\n财务数据.xlsx\n项目计划.pdf\n照片/春节.jpg\n";
    ASSERT_FALSE(decode_text_checked(E::Gbk, chinese).had_errors);
    for (const std::string& set : {chinese, names}) {
        EXPECT_EQ(guess_name_encoding(set, E::Gbk), E::Auto);
        EXPECT_EQ(guess_name_encoding(set, E::Cp437), E::Auto);
    }
    EXPECT_EQ(detect_encoding(std::string_view("会议记录.txt"), E::Gbk), (EncodingGuess{E::Utf8, false}));
}

TEST(GuessNameEncoding, AsciiAndFallbacks) {
    EXPECT_EQ(guess_name_encoding("readme.txt\nsrc/main.c\n", E::Gbk), E::Auto);
    EXPECT_EQ(guess_name_encoding("", E::Gbk), E::Auto);
    if (!test::have_program("python3")) GTEST_SKIP() << "python3 is not installed";
    // Western names: the detector names no CJK code page, so the fallback is the candidate. A
    // UTF-8 or CP437 fallback is returned as it is; a legacy one must decode every name.
    const auto western = join_lines(python_codec("latin-1", {"café.txt", "naïve résumé.doc", "Größe.pdf"}));
    EXPECT_EQ(guess_name_encoding(western, E::Cp437), E::Cp437);
    EXPECT_EQ(guess_name_encoding(western, E::Utf8), E::Utf8);
    EXPECT_EQ(guess_name_encoding(western, E::Gbk), E::Auto);  // "é." is no GBK pair
    // One name the guessed code page cannot decode sends every name to the per-name decision.
    std::string gbk = join_lines(python_codec("gb18030", name_sets()[0].names));
    ASSERT_EQ(guess_name_encoding(gbk, E::Cp437), E::Gbk);
    EXPECT_EQ(guess_name_encoding(gbk + "\x81\x20" + "bad.txt\n", E::Cp437), E::Auto);
    // Empty lines are skipped.
    EXPECT_EQ(guess_name_encoding("\n\n" + gbk + "\n\n", E::Cp437), E::Gbk);
}

TEST(DetectEncoding, Cases) {
    EXPECT_EQ(detect_encoding(std::string_view(""), E::Gbk), (EncodingGuess{E::Utf8, false}));
    EXPECT_EQ(detect_encoding(std::string_view("plain.txt"), E::Big5), (EncodingGuess{E::Utf8, false}));
    EXPECT_EQ(detect_encoding(std::string_view("照片.jpg"), E::Gbk), (EncodingGuess{E::Utf8, false}));
    // Bytes no detector can place: the fallback, flagged.
    EXPECT_EQ(detect_encoding(std::string_view("\xff\xff\xff\xfe\x80"), E::Gbk), (EncodingGuess{E::Gbk, true}));
    EXPECT_EQ(detect_encoding(std::string_view("\xff\xff\xff\xfe\x80"), E::EucKr), (EncodingGuess{E::EucKr, true}));
    // Three half-width katakana bytes that decode as Shift_JIS win over the detector.
    EXPECT_EQ(detect_encoding(unhex("c3bdc4c3de2e747874"), E::Gbk), (EncodingGuess{E::ShiftJis, false}));
    EXPECT_EQ(decode_text(E::ShiftJis, unhex("c3bdc4c3de2e747874")), "ﾃｽﾄﾃﾞ.txt");
    // A katakana-range run that is not valid Shift_JIS goes on to the detector.
    EXPECT_EQ(detect_encoding(unhex("c3bdc4ff"), E::Gbk), (EncodingGuess{E::Gbk, true}));
}

// Arbitrary bytes, as a damaged archive holds them: every decoder gives valid UTF-8 without a
// trailing zero, a clean decode has no U+FFFD from a legacy code page, and the guesses stay in range.
TEST(DecodeText, ArbitraryBytes) {
    const TextEncoding code_pages[] = {E::Utf8, E::Gbk, E::Big5, E::ShiftJis, E::EucKr, E::Cp437};
    for (std::uint32_t seed = 1; seed <= 400; ++seed) {
        std::string bytes = test::random_text(seed % 61, seed);
        if (seed % 4 == 0) bytes = "\xff\xfe" + bytes;  // through the UTF-16 path too
        for (TextEncoding e : code_pages) {
            const LossyText got = decode_text_checked(e, bytes);
            ASSERT_TRUE(is_valid_utf8(got.text)) << static_cast<int>(e) << " " << hex(bytes);
            ASSERT_TRUE(got.text.empty() || got.text.back() != '\0');
            if (!got.had_errors && e != E::Utf8) {
                EXPECT_EQ(got.text.find("\uFFFD"), std::string::npos) << static_cast<int>(e) << " " << hex(bytes);
            }
        }
        const EncodingGuess guess = detect_encoding(bytes, E::EucKr);
        EXPECT_TRUE(is_code_page(guess.encoding));
        if (guess.used_fallback) {
            EXPECT_EQ(guess.encoding, E::EucKr);
        }
        EXPECT_LE(static_cast<int>(guess_name_encoding(bytes, E::Big5)), 6);
    }
}

// The legacy code pages against a real browser's decoders: Chromium's TextDecoder decodes every
// single byte and two-byte sequence (and a sample of GB18030's four-byte sequences), and
// decode_text must give the same text and the same verdict on malformed input.
constexpr const char* PAGE = R"(<html><body><pre id=o></pre><script>
const labels = {gbk: "gbk", big5: "big5", sjis: "shift_jis", euckr: "euc-kr"};
const enc = new TextEncoder();
const hex = a => Array.from(a, b => b.toString(16).padStart(2, "0")).join("");
const out = [];
for (const [key, label] of Object.entries(labels)) {
  const loose = new TextDecoder(label), strict = new TextDecoder(label, {fatal: true});
  const one = bytes => {
    const u = new Uint8Array(bytes);
    let err = 0;
    try { strict.decode(u); } catch (e) { err = 1; }
    out.push(key + " " + hex(u) + " " + (hex(enc.encode(loose.decode(u))) || "-") + " " + err);
  };
  for (let a = 0x80; a <= 0xff; a++) {
    one([a]);
    for (let t = 0x30; t <= 0xfe; t++) one([a, t]);
  }
  if (key == "gbk") {
    let s = 12345;
    const r = n => { s = (s * 1103515245 + 12345) & 0x7fffffff; return s % n; };
    for (let i = 0; i < 5000; i++) one([0x81 + r(126), 0x30 + r(10), 0x81 + r(126), 0x30 + r(10)]);
  }
}
document.getElementById("o").textContent = out.join("\n");
</script></body></html>
)";

TEST(DecodeTextInterop, AgreesWithChromiumOnEveryTwoByteSequence) {
    if (!test::have_program("chromium")) GTEST_SKIP() << "chromium is not installed";
    test::ScratchDir dir;
    test::write_file(dir / "page.html", PAGE);
    const auto run = test::run_shell(
        "timeout 300 chromium --headless --no-sandbox --disable-gpu --user-data-dir='" +
        (dir / "profile").string() + "' --dump-dom 'file://" + (dir / "page.html").string() + "' > '" +
        (dir / "dom.html").string() + "' 2>/dev/null");
    ASSERT_EQ(run.status, 0) << run.output;
    const std::string dom = test::read_file(dir / "dom.html");
    const auto start = dom.find("<pre id=\"o\">");
    ASSERT_NE(start, std::string::npos) << dom.substr(0, 500);
    std::istringstream lines(dom.substr(start + 12, dom.find("</pre>") - start - 12));

    const std::map<std::string, TextEncoding> encodings = {
        {"gbk", TextEncoding::Gbk}, {"big5", TextEncoding::Big5},
        {"sjis", TextEncoding::ShiftJis}, {"euckr", TextEncoding::EucKr}};
    std::map<std::string, int> compared, differing;
    std::string key, bytes_hex, text_hex, err;
    while (lines >> key >> bytes_hex >> text_hex >> err) {
        // A leading FF FE or FE FF is a byte-order mark to decode_text.
        if (bytes_hex.starts_with("fffe") || bytes_hex.starts_with("feff")) continue;
        // Big5's four letters with a combining mark (88 62, 88 64, 88 A3, 88 A5), which this
        // Chromium decodes otherwise than the standard says.
        if (key == "big5" && (bytes_hex == "8862" || bytes_hex == "8864" || bytes_hex == "88a3" ||
                              bytes_hex == "88a5"))
            continue;
        const std::string bytes = unhex(bytes_hex);
        const LossyText got = decode_text_checked(encodings.at(key), bytes);
        ++compared[key];
        const std::string want = text_hex == "-" ? "" : text_hex;
        if (hex(got.text) != want || got.had_errors != (err == "1")) {
            if (++differing[key] <= 5)
                ADD_FAILURE() << key << " " << bytes_hex << ": got " << hex(got.text) << " errors "
                              << got.had_errors << ", browser " << text_hex << " errors " << err;
        }
    }
    for (const auto& [name, encoding] : encodings) {
        EXPECT_GT(compared[name], 20000) << name;
        EXPECT_EQ(differing[name], 0) << name;
    }
}

}  // namespace
}  // namespace qv
