/*
 * Finds the earlier tar member whose data a hard link shares, and tracks which file on disk each
 * extracted member still holds. The HardLinkSources constructor indexes members by normalized
 * name; source() looks a link's target up there, and root() repeats that lookup along a chain of
 * links. MemberPlaces keeps two maps that put() updates together and place_of() checks against
 * each other.
 */
#include "engine/archive/hard_links.h"

#include <algorithm>

#include "engine/core/name_safety.h"

namespace qv {
namespace {

// "./a//b" and "a/b" land on the same file; a name that cannot be placed lands nowhere.
std::optional<std::string> place_key(std::string_view name) {
    auto parts = sanitize_entry_name(name);
    if (!parts) return std::nullopt;
    std::string key;
    for (const auto& part : *parts) {
        if (!key.empty()) key += '/';
        key += part;
    }
    return key;
}

}  // namespace

HardLinkSources::HardLinkSources(std::span<const tar::TarEntry> members) : members_(members) {
    for (std::uint64_t i = 0; i < members.size(); ++i)
        if (auto key = place_key(members[i].entry.name)) by_place_[*key].push_back(i);
}

std::optional<std::uint64_t> HardLinkSources::source(std::uint64_t index) const {
    if (index >= members_.size() || !members_[index].entry.is_hardlink) return std::nullopt;
    const auto key = place_key(members_[index].entry.link_target);
    if (!key) return std::nullopt;
    const auto found = by_place_.find(*key);
    if (found == by_place_.end()) return std::nullopt;
    const auto& indices = found->second;
    // The constructor adds indices in ascending order, which this search needs. With {2, 5, 9} and
    // a link at 7 it stops at 9, and the step back gives 5; a link at 2 has none before it.
    const auto after = std::lower_bound(indices.begin(), indices.end(), index);
    if (after == indices.begin()) return std::nullopt;
    return *std::prev(after);
}

std::optional<std::uint64_t> HardLinkSources::root(std::uint64_t index) const {
    // Each step goes to an earlier member, so the walk ends.
    std::optional<std::uint64_t> at = source(index);
    while (at && members_[*at].entry.is_hardlink) {
        const auto earlier = source(*at);
        // A link whose own target is not found ends the walk, so the result can itself be a hard
        // link.
        if (!earlier) break;
        at = earlier;
    }
    return at;
}

void MemberPlaces::put(std::uint64_t index, const std::filesystem::path& file) {
    member_at_[file.native()] = index;
    place_[index] = file.native();
}

std::optional<std::filesystem::path> MemberPlaces::place_of(std::uint64_t index) const {
    const auto place = place_.find(index);
    if (place == place_.end()) return std::nullopt;
    const auto holder = member_at_.find(place->second);
    // After put(3, f) and put(8, f), member 3 keeps its entry in place_, but f is now held by 8.
    if (holder == member_at_.end() || holder->second != index) return std::nullopt;
    return std::filesystem::path(place->second);
}

}  // namespace qv
