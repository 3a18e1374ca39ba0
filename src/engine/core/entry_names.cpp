#include "engine/core/entry_names.h"

#include <unordered_map>
#include <vector>

#include <fmt/format.h>

namespace qv {

std::optional<ClashingNames> find_clashing_names(std::span<const NamedEntry> names) {
    std::unordered_map<std::string_view, std::vector<std::size_t>> by_key;
    for (std::size_t i = 0; i < names.size(); ++i) by_key[names[i].key].push_back(i);
    using Kind = ClashingNames::Kind;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const NamedEntry& later = names[i];
        for (const std::size_t j : by_key[later.key]) {
            if (j >= i) break;
            const NamedEntry& earlier = names[j];
            if ((earlier.is_dir && later.is_dir) || !(earlier.made || later.made)) continue;
            const Kind kind = earlier.is_dir || later.is_dir ? Kind::FileAndFolder : Kind::TwoFiles;
            return ClashingNames{kind, j, i, later.key};
        }
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        const NamedEntry& below = names[i];
        const std::string_view key = below.key;
        // Each folder above the name, nearest first.
        for (auto slash = key.rfind('/'); slash != std::string_view::npos && slash > 0; slash = key.rfind('/', slash - 1)) {
            const auto above = by_key.find(key.substr(0, slash));
            if (above == by_key.end()) continue;
            for (const std::size_t j : above->second) {
                const NamedEntry& file = names[j];
                if (file.is_dir || !(file.made || below.made)) continue;
                return ClashingNames{Kind::BelowFile, j, i, file.made && !below.made ? below.key : file.key};
            }
        }
    }
    return std::nullopt;
}

ArchiveError name_already_taken(std::string_view name) {
    return ArchiveError::invalid_argument(fmt::format("包内已存在同名条目：{}", name));
}

}  // namespace qv
