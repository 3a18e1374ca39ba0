/*
 * Turns an archive's entry names into paths under a destination and settles what happens where
 * something already stands. A name is first split into checked parts, which are then joined to the
 * destination as text and checked again together with it; listing the existing targets runs both
 * steps for each name. A taken target goes through the overwrite policy, which can ask for a
 * numbered sibling instead. The size limits stand apart: their running total lives in the caller's
 * variable, which the calls for one extraction must share.
 */
#include "engine/core/name_safety.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "base/paths.h"
#include "engine/core/sibling_names.h"
#include "base/utf8.h"
#include "platform/file.h"

namespace qv {

namespace {

// A name is taken by anything there, a dangling link included: nothing is written through one.
bool name_taken(const std::filesystem::path& p) { return platform::metadata(p, false).has_value(); }

// Counts characters, not bytes, for the drive test ("second character is ':'").
bool second_char_is_colon(std::string_view part) {
    if (part.empty()) return false;
    const auto lead = static_cast<unsigned char>(part[0]);
    // The lead byte gives the length of the first UTF-8 character: "C:" has its colon at index 1,
    // while a three-byte character puts it at index 3. Any first character counts, so "1:30" is
    // caught and "10:30" is not.
    const std::size_t first = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    return part.size() > first && part[first] == ':';
}

}  // namespace

// The match is exact, so "Skip" with a capital or an empty text means overwrite.
OverwritePolicy overwrite_policy_from_text(std::string_view text) {
    if (text == "rename") return OverwritePolicy::Rename;
    if (text == "skip") return OverwritePolicy::Skip;
    return OverwritePolicy::Overwrite;
}

Result<SafeName> sanitize_entry_name(std::string_view name) {
    // A refusal names the entry, except the empty name, which has nothing to show.
    if (name.find('\0') != std::string_view::npos)
        return fail(ArchiveError::security("条目名包含 NUL 字符: " + escaped_text(name)));
    std::string normalised(name);
    for (char& c : normalised)
        if (c == '\\') c = '/';
    // Tested after backslashes have become slashes, so both spellings of a UNC path are caught,
    // and before the leading slash is dropped, which would hide it. A single leading slash is
    // accepted: "/etc/x" becomes the parts "etc" and "x".
    if (normalised.starts_with("//")) return fail(ArchiveError::security("条目名是 UNC 路径: " + normalised));
    std::string_view rest = normalised;
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    // Just the empty name and a lone "/" end up here, since two leading slashes were refused
    // above.
    if (rest.empty())
        return fail(ArchiveError::security(normalised.empty() ? std::string("条目名为空路径") : "条目名为空路径: " + normalised));

    SafeName parts;
    std::size_t start = 0;
    // `start` may equal the size: "a/" gives "a", then an empty part at 2 that is dropped, and
    // start 3 ends the loop.
    while (start <= rest.size()) {
        std::size_t end = rest.find('/', start);
        if (end == std::string_view::npos) end = rest.size();
        std::string_view part = rest.substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == ".") continue;
        // A parent part is refused, not resolved, even where it would stay inside, as in "a/../b".
        if (part == "..") return fail(ArchiveError::security("条目名包含上级目录跳转: " + normalised));
        if (second_char_is_colon(part)) return fail(ArchiveError::security("条目名包含盘符: " + normalised));
        // CON, PRN, AUX and NUL name devices only on Windows; nothing here writes for Windows,
        // so they are kept as the ordinary file names they are on this platform.
        parts.emplace_back(part);
    }
    // Blanks are kept as they stand: a name of blanks alone is a name like any other.
    if (parts.empty()) return fail(ArchiveError::security("条目名规范化后为空: " + normalised));
    return parts;
}

std::string stored_entry_name(std::string_view name) {
    std::string stored(name);
    std::ranges::replace(stored, '\\', '/');
    // With nothing but slashes the search returns npos, which the minimum turns into the full
    // length, so the result is empty. Inner "//", "." and ".." parts stay as they are.
    stored.erase(0, std::min(stored.find_first_not_of('/'), stored.size()));
    return stored;
}

// Never fails, unlike the name check: ".." stays an ordinary part, so "a/../b" and "b" have
// different keys.
std::string entry_key(std::string_view name) {
    std::string key;
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = name.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = name.size();
        const std::string_view part = name.substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == ".") continue;
        if (!key.empty()) key.push_back('/');
        key += part;
    }
    return key;
}

std::string joined_name(const SafeName& parts) {
    std::string joined;
    for (const auto& part : parts) {
        if (!joined.empty()) joined.push_back('/');
        joined += part;
    }
    return joined;
}

// Works on the text alone. The base is checked along with the parts, so a ".." in the destination
// is refused too; absolute_destination resolves a relative one beforehand.
Result<std::filesystem::path> safe_join(const std::filesystem::path& base, const SafeName& parts) {
    std::string joined = base.native();
    for (const auto& part : parts) {
        if (!joined.empty() && joined.back() != '/') joined.push_back('/');
        joined += part;
    }
    // Components by the path rules: "." counts only as the first component of a relative path
    // (an interior "." is no component at all); ".." counts wherever it stands.
    const bool relative = joined.empty() || joined.front() != '/';
    std::size_t start = 0;
    bool first = true;
    while (start <= joined.size()) {
        std::size_t end = joined.find('/', start);
        if (end == std::string::npos) end = joined.size();
        std::string_view comp(joined.data() + start, end - start);
        start = end + 1;
        if (comp.empty()) continue;
        // "./out" is refused, while "/a/./b" passes.
        if (comp == ".." || (comp == "." && first && relative))
            return fail(ArchiveError::security("路径解析后越界: " + utf8_lossy(joined)));
        first = false;
    }
    return std::filesystem::path(joined);
}

Result<std::filesystem::path> absolute_destination(const std::filesystem::path& dest) {
    if (dest.empty() || dest.is_absolute()) return dest;
    std::error_code ec;
    // Made absolute first, because weakly_canonical can return a relative path when no leading
    // part of it exists.
    const std::filesystem::path from_here = std::filesystem::absolute(dest, ec);
    if (ec) return fail(ArchiveError::io(ec.value()));
    std::filesystem::path resolved = std::filesystem::weakly_canonical(from_here, ec);
    if (ec) return fail(ArchiveError::io(ec.value()));
    return resolved;
}

Result<std::vector<std::string>> resolve_output_path(const std::filesystem::path& given,
                                                     const std::vector<std::string>& names) {
    const std::filesystem::path dest = QV_TRY(absolute_destination(given));
    std::vector<std::string> existing;
    for (const auto& name : names) {
        // One refused name fails the whole call; it is not left out of the list.
        SafeName parts = QV_TRY(sanitize_entry_name(name));
        auto target = QV_TRY(safe_join(dest, parts));
        if (name_taken(long_path(target))) existing.push_back(name);
    }
    return existing;
}

// A free target is returned whatever the policy. Overwrite returns a taken one unchanged and
// removes nothing here.
std::optional<std::filesystem::path> resolve_conflict(const std::filesystem::path& target, OverwritePolicy policy) {
    if (!name_taken(target)) return target;
    switch (policy) {
    case OverwritePolicy::Overwrite: return target;
    case OverwritePolicy::Rename: return security::unique_rename(target);
    case OverwritePolicy::Skip: break;
    }
    return std::nullopt;
}

Result<std::uint64_t> check_limits(const ExtractLimits& limits, std::uint64_t declared, std::uint64_t packed,
                                   std::uint64_t& running_total) {
    if (limits.max_entry && declared > *limits.max_entry)
        return fail(ArchiveError::security(fmt::format("单条目解压量超限 {} > {}", declared, *limits.max_entry)));
    // The lower bound on `packed` exempts small entries and also rules out division by zero. The
    // quotient is rounded down: with a limit of 1000 and 100000 packed bytes, 100099999 declared
    // bytes pass and 100100000 are refused.
    if (packed >= 65537 && limits.max_ratio && declared / packed > *limits.max_ratio)
        return fail(ArchiveError::security(fmt::format("压缩比异常 {} -> {}，疑似解压炸弹", packed, declared)));
    // Compared by subtraction, so that no sum can overflow; testing `declared` first keeps the
    // subtraction from going below zero. With a limit of 100 and a total of 70, 30 more pass and
    // 31 are refused.
    if (limits.max_total && (declared > *limits.max_total || running_total > *limits.max_total - declared))
        return fail(ArchiveError::security("总解压量超限，已中止"));
    // Reached only when every limit has passed, so refused entries do not count towards the total.
    running_total += declared;
    return declared;
}

namespace security {
namespace {

// The parts a sibling name is built from: the folder, the stem and the extension part.
struct SiblingParts {
    std::filesystem::path folder;
    // Stands in when the path has no usable file name, as with "/" or "..".
    std::string stem = "file";
    std::string ext_part;
};

SiblingParts sibling_parts(const std::filesystem::path& given) {
    // "…/folder/" names the folder itself: its free name is a sibling, not a file inside it.
    std::filesystem::path path = given;
    while (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
    SiblingParts parts;
    const std::string file_name = path.has_filename() && path.filename() != "." && path.filename() != ".."
                                      ? path.filename().native()
                                      : std::string();
    if (!file_name.empty()) {
        const auto dot = file_name.rfind('.');
        // The last dot splits the name: "a.tar.gz" gives "a.tar" and ".gz". A leading dot starts
        // no extension, so ".profile" is all stem, and "name." keeps its final dot as the
        // extension part.
        if (dot == std::string::npos || dot == 0) {
            parts.stem = file_name;
        } else {
            parts.stem = file_name.substr(0, dot);
            parts.ext_part = "." + file_name.substr(dot + 1);
        }
    }
    parts.stem = utf8_lossy(parts.stem);
    parts.ext_part = utf8_lossy(parts.ext_part);
    // A bare name gets "." as its folder, so its sibling comes out as "./a (1).txt".
    parts.folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    return parts;
}

}  // namespace

std::filesystem::path unique_rename(const std::filesystem::path& path) { return unique_rename_from(path, 1).path; }

// Returns the number used along with the path, so that a caller can go on from there. A `first`
// below 1 counts as 1; one past the last number skips the search and gives a name made from the
// time.
FreeSibling unique_rename_from(const std::filesystem::path& path, int first) {
    const SiblingParts parts = sibling_parts(path);
    for (int n = std::max(first, 1); n <= LAST_NUMBERED_SIBLING; ++n) {
        auto candidate = parts.folder / fmt::format("{} ({}){}", parts.stem, n, parts.ext_part);
        if (!name_taken(candidate)) return {std::move(candidate), n};
    }
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before 1970 counts as 0, which keeps a minus sign out of the name.
    const auto millis = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
    return {timed_sibling(path, millis), LAST_NUMBERED_SIBLING + 1};
}

// "a.txt" with 1700 gives "a-1700.txt" in the same folder.
std::filesystem::path timed_sibling(const std::filesystem::path& path, std::int64_t millis) {
    const SiblingParts parts = sibling_parts(path);
    return parts.folder / fmt::format("{}-{}{}", parts.stem, millis, parts.ext_part);
}

}  // namespace security

}  // namespace qv
