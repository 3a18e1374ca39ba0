// Version rules, manifest reading, the release signature, the address split and the schedule of
// the automatic check: tables of cases, no network.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/update/auto_check.h"
#include "app/update/https_client.h"
#include "app/update/manifest.h"
#include "app/update/test_seams.h"
#include "app/update/update_server.h"

namespace qv::test {
namespace {

using json = nlohmann::json;
using update::parse_version;

// Feeds fixed inputs to the updater's functions and compares the values or exact error texts, so a
// reworded message fails a row here. The manifest tests start from base_manifest(), whose digest
// is DIGEST, 64 lower-case hex digits, and change what a row is about. The configured server and
// the cancel flag live in the updater and not in a test object, so the tests that depend on them
// set them first.
const std::string DIGEST(64, 'a');

// Turns success into an empty string, so one EXPECT_EQ covers both outcomes: a check that passes
// where it should refuse shows up as "" against the expected text.
std::string error_of(const update::TextResult<void>& result) { return result ? "" : result.error(); }

// The rows fix a lenient reading: outer blanks and leading v's go, and a component keeps its
// leading digits, so "2rc1.4" gives 2 and 4. A plus sign ends the version, so the 5 in
// "1.3+build.5" is not a third component. An empty component or one without leading digits refuses
// the whole text.
TEST(UpdateVersions, ParseTable) {
    using V = std::vector<std::uint64_t>;
    // A component must fit 64 bits: 18446744073709551615 is the largest value, and one more gives
    // nullopt instead of wrapping to 0.
    const std::pair<const char*, std::optional<V>> rows[] = {
        {"1.2.0", V{1, 2, 0}},
        {"  v1.2.0\n", V{1, 2, 0}},
        {"Vv2", V{2}},
        {"1.2.0-beta", V{1, 2, 0}},
        {"1.3+build.5", V{1, 3}},
        {"2rc1.4", V{2, 4}},
        {"18446744073709551615", V{18446744073709551615ULL}},
        {"18446744073709551616", std::nullopt},
        {"", std::nullopt},
        {"abc", std::nullopt},
        {"-1.2", std::nullopt},
        {"1..2", std::nullopt},
        {"1.2.", std::nullopt},
        {"v", std::nullopt},
        {"1.x", std::nullopt},
    };
    for (const auto& [text, want] : rows) EXPECT_EQ(parse_version(text), want) << text;
}

TEST(UpdateVersions, NewerThanRunning) {
    for (const char* older : {"1.2.0", "1.2", "1.2.0.0", "1.2.0-beta", "V1.2.0", "1.1.9", "0.9", "junk", ""})
        EXPECT_FALSE(update::is_newer_version(older)) << older;
    // Components compare as numbers: "1.10" is newer because 10 > 2, although it sorts before
    // "1.2" as text.
    for (const char* newer : {"1.2.1", "1.10", "1.2.0.1", "v1.3.0", "2"})
        EXPECT_TRUE(update::is_newer_version(newer)) << newer;
}

// Holds just the three keys that parse_manifest needs here to succeed, so a row that adds size,
// notes or a page tests that key against a manifest that is otherwise accepted.
json base_manifest() {
    return {{"version", "1.3.0"}, {"url", "https://example.org/q.zip"}, {"sha256", DIGEST}};
}

TEST(UpdateManifest, ReadsKeysAsTheTableSays) {
    update::set_update_server({"updates.example", "", ""});
    struct Row {
        const char* name;
        json changes;
        // A function instead of a full expected manifest, so a row asserts just the fields it is
        // about.
        std::function<void(const update::UpdateManifest&)> check;
    };
    // A size that is not a whole, non-negative number reads as 0 and does not refuse the manifest;
    // 209715200 (200 * 1024 * 1024) is the largest accepted. The two key spellings fall back
    // differently: a pubDate of the wrong type gives way to pub_date, but a pageUrl that is text
    // and not https hides a good page_url.
    const Row rows[] = {
        {"trimmed and lowered", {{"version", "  1.3.0 "}, {"url", " https://example.org/q.zip\n"},
                                 {"sha256", " " + std::string(64, 'A') + " "}},
         [](const auto& m) {
             EXPECT_EQ(m.version, "1.3.0");
             EXPECT_EQ(m.url, "https://example.org/q.zip");
             EXPECT_EQ(m.sha256, DIGEST);
         }},
        {"size as digits", {{"size", "+123"}}, [](const auto& m) { EXPECT_EQ(m.size, 123u); }},
        {"size negative", {{"size", -5}}, [](const auto& m) { EXPECT_EQ(m.size, 0u); }},
        {"size fraction", {{"size", 1.5}}, [](const auto& m) { EXPECT_EQ(m.size, 0u); }},
        {"size letter", {{"size", "12a"}}, [](const auto& m) { EXPECT_EQ(m.size, 0u); }},
        {"size bool", {{"size", true}}, [](const auto& m) { EXPECT_EQ(m.size, 0u); }},
        {"size at cap", {{"size", 209715200}}, [](const auto& m) { EXPECT_EQ(m.size, 209715200u); }},
        {"pub date fallback", {{"pubDate", 5}, {"pub_date", "2026-12-01"}},
         [](const auto& m) { EXPECT_EQ(m.pub_date, "2026-12-01"); }},
        {"notes untrimmed", {{"notes", " a\n<b>"}}, [](const auto& m) { EXPECT_EQ(m.notes, " a\n<b>"); }},
        {"no page", json::object(), [](const auto& m) {
             EXPECT_EQ(m.page_url, "https://updates.example/p/quarvel");
             EXPECT_EQ(m.notes, "");
             EXPECT_EQ(m.pub_date, "");
         }},
        {"https page", {{"page_url", "https://example.org/r"}},
         [](const auto& m) { EXPECT_EQ(m.page_url, "https://example.org/r"); }},
        // Only https pages reach the page; anything else falls back to the product page.
        {"page not https", {{"pageUrl", "file:///etc/passwd"}, {"page_url", "https://example.org/r"}},
         [](const auto& m) { EXPECT_EQ(m.page_url, "https://updates.example/p/quarvel"); }},
        {"empty page", {{"pageUrl", ""}},
         [](const auto& m) { EXPECT_EQ(m.page_url, "https://updates.example/p/quarvel"); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        json manifest = base_manifest();
        // update() overwrites the keys named in the row and adds new ones; the rest of the base
        // manifest stays.
        manifest.update(row.changes);
        auto parsed = update::parse_manifest(manifest.dump());
        // Must be an ASSERT, since the row's check dereferences the result.
        ASSERT_TRUE(parsed) << parsed.error();
        row.check(*parsed);
    }
}

TEST(UpdateManifest, RefusalTable) {
    // Written as raw text because some rows, such as the one with trailing characters, cannot be
    // made by dumping a json object. The limits are tested from both sides: digests of 63 and 65
    // digits, a 64-digit one with a "g", and a size one byte over the cap. The upper-case HTTPS
    // row shows that the scheme is compared with case.
    const std::pair<std::string, std::string> rows[] = {
        {"<html><body>502</body></html>", "更新清单格式无法识别（服务器可能返回了错误页面）"},
        {"{\"version\":\"1.3.0\"} trailing", "更新清单格式无法识别（服务器可能返回了错误页面）"},
        {"[1,2]", "更新清单缺少可识别的版本号"},
        {R"({"version":13,"url":"https://a/b","sha256":")" + DIGEST + "\"}", "更新清单缺少可识别的版本号"},
        {R"({"version":"1..3","url":"https://a/b","sha256":")" + DIGEST + "\"}", "更新清单缺少可识别的版本号"},
        {R"({"version":"1.3","url":"http://a/b","sha256":")" + DIGEST + "\"}", "更新清单的下载地址不是 https"},
        {R"({"version":"1.3","url":"HTTPS://a/b","sha256":")" + DIGEST + "\"}", "更新清单的下载地址不是 https"},
        {R"({"version":"1.3","url":"https://a/b","sha256":")" + DIGEST.substr(1) + "\"}", "更新清单的 SHA-256 无效"},
        {R"({"version":"1.3","url":"https://a/b","sha256":")" + DIGEST + "a\"}", "更新清单的 SHA-256 无效"},
        {R"({"version":"1.3","url":"https://a/b","sha256":")" + std::string(63, 'a') + "g\"}", "更新清单的 SHA-256 无效"},
        {R"({"version":"1.3","url":"https://a/b","size":209715201,"sha256":")" + DIGEST + "\"}", "更新包超过大小上限"},
    };
    for (const auto& [text, message] : rows) {
        auto parsed = update::parse_manifest(text);
        ASSERT_FALSE(parsed) << text;
        EXPECT_EQ(parsed.error(), message) << text;
    }
}

TEST(UpdateManifest, SignatureBindsVersionAndDigest) {
    // RFC 8032, test 1: the empty message. Its key and signature stand in for a release key here.
    const std::string key = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";
    // Dereferenced without a check, which relies on the base manifest parsing. The signature is
    // then set on the parsed object, so parse_manifest plays no part in judging it.
    update::UpdateManifest manifest = *update::parse_manifest(base_manifest().dump());
    manifest.signature = "5VZDAMNgrHKQhuLMgG6CioSHfx645dl02HPgZSJJAVVfuIIVkKM7rMYeOXAc+bRr0lv18FlbviRlUUFDjnoQCw==";
    // A valid signature over another text is refused, as are malformed ones and a missing key.
    EXPECT_EQ(error_of(update::verify_manifest_signature(manifest, key)), "更新清单签名无效");
    // The cause does not reach the page: bad characters and a wrong length ("AAAA" decodes to 3
    // bytes, a signature has 64) give the same text as a signature that does not match.
    for (const char* bad : {"", "not base64!", "AAAA"}) {
        manifest.signature = bad;
        EXPECT_EQ(error_of(update::verify_manifest_signature(manifest, key)), "更新清单签名无效") << bad;
    }
    EXPECT_EQ(error_of(update::verify_manifest_signature(manifest, "")), "更新清单签名无效");
    // The exact bytes that get signed, with a line break after the digest too. Whatever signs a
    // release must build the same text, or its manifests are refused.
    EXPECT_EQ(update::signed_release_text(manifest), "quarvel-update\n1.3.0\n" + DIGEST + "\n");
}

TEST(UpdateUrl, SplitTable) {
    struct Row {
        const char* url;
        const char* host;
        std::uint16_t port;
        const char* path;
        // Null marks a row that must succeed; otherwise host and path are null and must not be
        // compared.
        const char* error;
    };
    // A port that is not a number from the valid range is not cut off, so "example.org:65536"
    // stays whole as the host and is refused for its colon. The query and fragment stay in the
    // path.
    const Row rows[] = {
        {"https://example.org", "example.org", 443, "/", nullptr},
        {"https://example.org:8443/p/q?x=1#f", "example.org", 8443, "/p/q?x=1#f", nullptr},
        {"https://example.org:+8443/", "example.org", 8443, "/", nullptr},
        {"https://127.0.0.1:65535/a", "127.0.0.1", 65535, "/a", nullptr},
        {"http://example.org/", nullptr, 0, nullptr, "更新地址必须是 https"},
        {"HTTPS://example.org/", nullptr, 0, nullptr, "更新地址必须是 https"},
        {"https://", nullptr, 0, nullptr, "更新地址缺少主机名"},
        {"https:///x", nullptr, 0, nullptr, "更新地址缺少主机名"},
        // What the split leaves as the host must be a plain name: no user part, brackets or colon.
        {"https://example.org:/", nullptr, 0, nullptr, "连接服务器失败（错误码 3）"},
        {"https://example.org:65536/", nullptr, 0, nullptr, "连接服务器失败（错误码 3）"},
        {"https://example.org:http/", nullptr, 0, nullptr, "连接服务器失败（错误码 3）"},
        {"https://x@localhost:8443/", nullptr, 0, nullptr, "连接服务器失败（错误码 3）"},
        {"https://[::1]:8443/", nullptr, 0, nullptr, "连接服务器失败（错误码 3）"},
        {"https://evil.example#@good.example/", nullptr, 0, nullptr, "连接服务器失败（错误码 3）"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.url);
        auto parts = update::split_update_url(row.url);
        if (row.error) {
            ASSERT_FALSE(parts);
            EXPECT_EQ(parts.error().message, row.error);
            // A bad address stays bad, so the error must not start another attempt.
            EXPECT_FALSE(parts.error().retryable);
            continue;
        }
        ASSERT_TRUE(parts) << parts.error().message;
        EXPECT_EQ(parts->host, row.host);
        EXPECT_EQ(parts->port, row.port);
        EXPECT_EQ(parts->path, row.path);
    }
}

// Fixes the order inside https_get: address, then cancel flag, then connection. With the flag set
// before both calls, the http address still gets the address error, while the https one reports
// the cancel.
TEST(UpdateUrl, CancelIsSeenBeforeConnectingButAfterTheAddress) {
    update::reset_updater_state();
    update::update_cancel_flag().store(true);
    update::BodySink ignore = [](std::span<const std::uint8_t>) -> std::expected<void, update::HttpError> { return {}; };
    auto bad = update::https_get("http://127.0.0.1:1/", 10, ignore);
    EXPECT_EQ(bad.error().message, "更新地址必须是 https");
    auto cancelled = update::https_get("https://127.0.0.1:1/", 10, ignore);
    EXPECT_EQ(cancelled.error().message, "已取消");
    EXPECT_TRUE(cancelled.error().cancelled);
    // The flag is shared by the process, so a cancel left set here could reach tests that run
    // later.
    update::reset_updater_state();
    EXPECT_EQ(update::user_agent(), "Quarvel/1.2.0 (Linux)");
}

TEST(UpdateSchedule, DueTable) {
    // Times are in milliseconds. NOW lies 1000 hours after zero, so going back 48 hours cannot
    // wrap the unsigned value, and 0 is free to mean that nothing was recorded.
    constexpr std::uint64_t HOUR = 3600000;
    constexpr std::uint64_t NOW = 1000 * HOUR;
    struct Row {
        const char* name;
        update::AutoCheckRecord record;
        bool due;
    };
    // Records are written as last success, then last failure. A success holds for 24 hours, with
    // exactly 24 already due; a failure holds the next check back for a shorter time, between 30
    // and 61 minutes by these rows. The future row guards against an unsigned NOW minus last
    // success, which would wrap to a huge age and look due.
    const Row rows[] = {
        {"never checked", {0, 0}, true},
        {"ok 23 h ago", {NOW - 23 * HOUR, 0}, false},
        {"ok 25 h ago", {NOW - 25 * HOUR, 0}, true},
        {"ok exactly 24 h ago", {NOW - 24 * HOUR, 0}, true},
        {"failed 30 min ago after an ok", {NOW - 48 * HOUR, NOW - HOUR / 2}, false},
        {"failed 61 min ago", {NOW - 48 * HOUR, NOW - 61 * HOUR / 60}, true},
        {"failed only, 30 min ago", {0, NOW - HOUR / 2}, false},
        {"ok after an old failure, 2 h ago", {NOW - 2 * HOUR, NOW - 3 * HOUR}, false},
        {"clock set back: ok in the future", {NOW + HOUR, 0}, false},
    };
    for (const Row& row : rows) EXPECT_EQ(update::auto_check_due(row.record, NOW), row.due) << row.name;
    // A time in the future postpones until it has passed plus the interval.
    EXPECT_FALSE(update::auto_check_due({NOW + HOUR, 0}, NOW + 24 * HOUR));
    // The success lies at NOW + 1 h, so 24 hours after it is NOW + 25 h; at NOW + 24 h just 23
    // hours have passed.
    EXPECT_TRUE(update::auto_check_due({NOW + HOUR, 0}, NOW + 25 * HOUR));
}

}  // namespace
}  // namespace qv::test
