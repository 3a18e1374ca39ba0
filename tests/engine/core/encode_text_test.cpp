// Saving text in a legacy code page: the encoders' own rows, and every BMP character against
// Chromium, whose URL query encoding in a page of that charset runs the browsers' encoders.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <sstream>
#include <string>

#include "engine/core/encoding.h"
#include "base/utf8.h"
#include "support/test_support.h"

namespace qv {
namespace {

using E = TextEncoding;

// The iterator range copies each byte, so a zero in the encoder's output would not cut the string
// short.
std::string as_text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(EncodeText, RowsOfEachEncoder) {
    struct Row {
        E encoding;
        std::string text;
        std::string bytes;
    };
    // A character the page lacks is expected as a decimal reference: U+1F600 is 128512 and U+E5E5
    // is 58853. The Utf8, Cp437 and Auto rows expect the input bytes back unchanged, even for
    // characters outside code page 437.
    const Row rows[] = {
        {E::Gbk, "中文", "\xD6\xD0\xCE\xC4"},
        {E::Gbk, "a😀b", "a&#128512;b"},
        {E::Gbk, "€", "\x80"},
        {E::Gbk, "\uE5E5", "&#58853;"},
        {E::Gbk, "\u3000", "\xA1\xA1"},
        {E::Big5, "中文", "\xA4\xA4\xA4\xE5"},
        // Listed twice: the last pointer for these, the first for the others.
        {E::Big5, "\u2550\u5341", "\xF9\xF9\xA4\x51"},
        {E::Big5, "\u2551", "\xF9\xF8"},
        {E::ShiftJis, "日本語テキスト", "\x93\xFA\x96\x7B\x8C\xEA\x83\x65\x83\x4C\x83\x58\x83\x67"},
        {E::ShiftJis, "\u00A5\u203E\u2212\uFF71", "\x5C\x7E\x81\x7C\xB1"},
        {E::ShiftJis, "\u2252", "\x81\xE0"},
        {E::ShiftJis, "\uE000", "&#57344;"},
        {E::EucKr, "한국어", "\xC7\xD1\xB1\xB9\xBE\xEE"},
        {E::EucKr, "中", "\xF1\xE9"},
        {E::Utf8, "中文😀", "中文😀"},
        {E::Cp437, "é中", "é中"},
        {E::Auto, "中文", "中文"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(as_text(encode_text(row.encoding, row.text)), row.bytes)
            << static_cast<int>(row.encoding) << " " << row.text;
}

// One page per charset: an anchor's query is encoded in the page's encoding, and what the
// encoder cannot write becomes "&#N;".
constexpr const char* PAGE = R"(<html><head><meta charset="{}"></head><body><pre id=o></pre><script>
const a = document.createElement("a");
const out = [];
for (let cp = 0x80; cp <= 0xffff; cp++) {{
  if (cp >= 0xd800 && cp <= 0xdfff) continue;
  a.href = "?" + String.fromCharCode(cp);
  out.push(cp.toString(16) + " " + a.search.slice(1));
}}
document.getElementById("o").textContent = out.join("\n");
</script></body></html>
)";

// The query's bytes: percent escapes decoded, everything else taken as it is.
std::string query_bytes(std::string_view query) {
    std::string bytes;
    for (std::size_t i = 0; i < query.size(); ++i) {
        // An escape needs two characters after the '%': in "%D6" the test is 0 + 2 < 3 and passes,
        // while a cut-off "%D" is copied literally.
        if (query[i] == '%' && i + 2 < query.size()) {
            bytes.push_back(static_cast<char>(std::stoi(std::string(query.substr(i + 1, 2)), nullptr, 16)));
            // The loop's own ++i steps over one more character, so together they pass the '%' and
            // both digits.
            i += 2;
        } else {
            bytes.push_back(query[i]);
        }
    }
    return bytes;
}

TEST(EncodeTextInterop, AgreesWithChromiumOnEveryBmpCharacter) {
    if (!test::have_program("chromium")) GTEST_SKIP() << "chromium is not installed";
    test::ScratchDir dir;
    const std::map<std::string, E> charsets = {
        {"gbk", E::Gbk}, {"big5", E::Big5}, {"shift_jis", E::ShiftJis}, {"euc-kr", E::EucKr}};
    std::string line;
    for (const auto& [charset, encoding] : charsets) {
        // PAGE is a format string, so its doubled braces come out single and only "{}" takes the
        // charset.
        test::write_file(dir / (charset + ".html"), fmt::format(fmt::runtime(PAGE), charset));
        // The trailing '&' starts the browsers side by side. Each gets its own profile folder,
        // since Chromium lets one instance at a time use a profile.
        line += fmt::format(
            "timeout 300 chromium --headless --no-sandbox --disable-gpu --user-data-dir='{0}/profile-{1}' "
            "--dump-dom 'file://{0}/{1}.html' > '{0}/{1}.dom' 2>/dev/null & ",
            dir.path().string(), charset);
    }
    // A bare "wait" returns 0 whatever the background jobs returned, so a browser that failed or
    // timed out shows up only in the checks on its .dom file below.
    const auto run = test::run_shell(line + "wait");
    ASSERT_EQ(run.status, 0) << run.output;

    for (const auto& [charset, encoding] : charsets) {
        const std::string dom = test::read_file(dir / (charset + ".dom"));
        const auto start = dom.find("<pre id=\"o\">");
        ASSERT_NE(start, std::string::npos) << charset << dom.substr(0, 300);
        // The marker <pre id="o"> is 12 characters long. It has quotes, unlike PAGE, because the
        // dump is the serialized DOM.
        std::istringstream lines(dom.substr(start + 12, dom.find("</pre>") - start - 12));
        int compared = 0, differing = 0;
        std::string cp_hex, query;
        while (lines >> cp_hex >> query) {
            const auto cp = static_cast<char32_t>(std::stoul(cp_hex, nullptr, 16));
            std::string text;
            append_utf8(text, cp);
            // The DOM escapes '&' as "&amp;".
            for (std::size_t at = query.find("&amp;"); at != std::string::npos; at = query.find("&amp;", at + 1))
                query.replace(at, 5, "&");
            const std::string want = query_bytes(query);
            const std::string got = as_text(encode_text(encoding, text));
            ++compared;
            // Each mismatch is counted but only the first eight per charset are printed, so a
            // broken table does not flood the log.
            if (got != want && ++differing <= 8)
                ADD_FAILURE() << charset << " U+" << cp_hex << ": got " << got << " browser " << want;
        }
        // U+0080 to U+FFFF is 65408 values, less 2048 surrogates leaves 63360. The floor catches a
        // dump that was cut short, which would otherwise pass with no differences.
        EXPECT_GT(compared, 60000) << charset;
        EXPECT_EQ(differing, 0) << charset;
    }
}

}  // namespace
}  // namespace qv
