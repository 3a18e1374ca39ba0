// Tar hard links. A hard link names the member whose data it shares; the peers extract in archive
// order, so a link joins the file that name held at that point: the last member of that name
// before the link. These find that member and remember where an extraction run put each member.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/tar/archive.h"

namespace qv {

class HardLinkSources {
public:
    explicit HardLinkSources(std::span<const tar::TarEntry> members);

    // The member the hard link at `index` shares its data with: the last one before it whose name
    // lands where the link's target does. None when `index` is no hard link or no earlier member
    // has that name.
    std::optional<std::uint64_t> source(std::uint64_t index) const;
    // source(), followed through links to links up to the member that holds the data (a file, a
    // folder or a symbolic link).
    std::optional<std::uint64_t> root(std::uint64_t index) const;

private:
    std::span<const tar::TarEntry> members_;
    // Members by the place their name lands on (its safe parts joined by '/'), in archive order.
    std::unordered_map<std::string, std::vector<std::uint64_t>> by_place_;
};

// Where an extraction run put each member, as long as it is still there: a later member written to
// the same file takes it over.
class MemberPlaces {
public:
    void put(std::uint64_t index, const std::filesystem::path& file);
    std::optional<std::filesystem::path> place_of(std::uint64_t index) const;

private:
    std::unordered_map<std::string, std::uint64_t> member_at_;
    std::unordered_map<std::uint64_t, std::string> place_;
};

}  // namespace qv
