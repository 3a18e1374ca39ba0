/*
 * Cleans a requested name in steps, then checks it: normalize_target trims and unifies the text,
 * valid_target looks at its last segment alone, and check_new_name walks every segment before
 * handing over to the engine's check. The comparisons work on plain bytes, so both sides must
 * already be in the same form. Functions returning a view point into the caller's text, which must
 * outlive the result.
 */
#include "engine/edit/edit_names.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <fmt/format.h>

#include "engine/core/name_safety.h"

namespace qv::edit {

std::string_view trimmed_name(std::string_view name) {
    while (!name.empty() && name.back() == '/') name.remove_suffix(1);
    return name;
}

std::vector<std::string> entry_keys(const std::vector<Entry>& entries) {
    std::vector<std::string> keys;
    keys.reserve(entries.size());
    for (const Entry& entry : entries) keys.push_back(entry_key(entry.name));
    return keys;
}

bool lies_under(std::string_view p, std::string_view q) {
    // The length test comes first, so p[q.size()] is in range; the '/' test keeps "docs2/a" from
    // lying under "docs".
    return q.size() < p.size() && p.starts_with(q) && p[q.size()] == '/';
}

std::string_view trim_white(std::string_view text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t begin = 0;
    while (begin < length) {
        std::int32_t next = begin;
        UChar32 c;
        U8_NEXT(bytes, next, length, c);
        // Malformed UTF-8 gives a negative c and ends the trimming, so broken bytes stay in the
        // name.
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        begin = next;
    }
    std::int32_t end = length;
    while (end > begin) {
        std::int32_t prev = end;
        UChar32 c;
        // Bounded by begin, so the backward step never enters what the first loop removed;
        // all-white text leaves begin == end, an empty view.
        U8_PREV(bytes, begin, prev, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        end = prev;
    }
    return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

std::string normalize_target(std::string_view text) {
    std::string t = stored_entry_name(trim_white(text));
    while (t.ends_with('/')) t.pop_back();
    return t;
}

std::string_view last_segment(std::string_view text) {
    const auto slash = text.rfind('/');
    return slash == std::string_view::npos ? text : text.substr(slash + 1);
}

bool valid_target(std::string_view normalized) {
    const std::string_view last = last_segment(normalized);
    return !last.empty() && last != "." && last != "..";
}

ArchiveError illegal_name(std::string_view name) {
    return ArchiveError::invalid_argument(fmt::format("非法名称：{}", name));
}

ArchiveError folder_into_itself() { return ArchiveError::invalid_argument("不能把文件夹移到它自己或它的子文件夹里"); }

Status check_stored_name(std::string_view name) {
    if (!sanitize_entry_name(name)) return fail(illegal_name(name));
    return {};
}

Status check_new_name(std::string_view name) {
    std::string_view rest = name;
    for (;;) {
        const auto slash = rest.find('/');
        const std::string_view segment = rest.substr(0, slash);
        // "a//b" fails at its second segment and "a/" at its empty last one, so trailing slashes
        // must be gone before the call.
        if (segment.empty() || segment == "." || segment == "..") return fail(illegal_name(name));
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    return check_stored_name(name);
}

}  // namespace qv::edit
