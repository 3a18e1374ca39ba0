#include "engine/core/entry_names.h"

#include <unordered_map>

#include <fmt/format.h>

namespace qv {

namespace {

// The earliest names of one key so far: a file, a file the run names, a folder, a folder the run
// names. One look per name, however many names share a key.
struct Holders {
    std::optional<std::size_t> file, made_file, folder, made_folder;
    // An earlier holder of the other kind (or of files, for a file) that meets a name the run
    // makes (`made`) or not.
    std::optional<std::size_t> met_by_file(bool made) const { return made ? file : made_file; }
    std::optional<std::size_t> met_by_folder(bool made) const { return made ? folder : made_folder; }
    void add(std::size_t i, const NamedEntry& name) {
        auto& first = name.is_dir ? folder : file;
        auto& first_made = name.is_dir ? made_folder : made_file;
        if (!first) first = i;
        if (name.made && !first_made) first_made = i;
    }
};

}  // namespace

std::optional<ClashingNames> find_clashing_names(std::span<const NamedEntry> names) {
    using Kind = ClashingNames::Kind;
    std::unordered_map<std::string_view, Holders> by_key;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const NamedEntry& later = names[i];
        Holders& holders = by_key[later.key];
        if (const auto file = holders.met_by_file(later.made))
            return ClashingNames{later.is_dir ? Kind::FileAndFolder : Kind::TwoFiles, *file, i, later.key};
        if (const auto folder = later.is_dir ? std::nullopt : holders.met_by_folder(later.made))
            return ClashingNames{Kind::FileAndFolder, *folder, i, later.key};
        holders.add(i, later);
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        const NamedEntry& below = names[i];
        const std::string_view key = below.key;
        // Each folder above the name, nearest first.
        for (auto slash = key.rfind('/'); slash != std::string_view::npos && slash > 0; slash = key.rfind('/', slash - 1)) {
            const auto above = by_key.find(key.substr(0, slash));
            if (above == by_key.end()) continue;
            if (const auto file = above->second.met_by_file(below.made)) {
                const bool told_below = names[*file].made && !below.made;
                return ClashingNames{Kind::BelowFile, *file, i, told_below ? below.key : names[*file].key};
            }
        }
    }
    return std::nullopt;
}

ArchiveError name_already_taken(std::string_view name) {
    return ArchiveError::invalid_argument(fmt::format("包内已存在同名条目：{}", name));
}

}  // namespace qv
