/*
 * Chooses an extraction folder by collecting the distinct first path components of the entries and
 * noting whether a file lies at the root. Only when the archive's own folder will not do is a
 * subfolder name derived from the archive's file name.
 */
#include "engine/core/smart_destination.h"

#include <set>
#include <string>

#include "base/utf8.h"

namespace qv {

namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

std::string folder_name_for(const std::filesystem::path& archive) {
    if (!archive.has_filename() || archive.filename() == "." || archive.filename() == "..")
        return archive.filename() == ".." ? ".." : "extract";
    const std::string name = utf8_lossy(archive.filename().native());
    const std::string lower = ascii_lower(name);
    // Double extensions are tried before the general rule, which would cut only the last part and
    // turn "a.tar.gz" into "a.tar".
    for (std::string_view suffix : {".tar.gz", ".tar.xz", ".tar.bz2", ".tar.zst"})
        if (lower.ends_with(suffix)) return name.substr(0, name.size() - suffix.size());
    const auto dot = name.rfind('.');
    // A leading dot starts a hidden name and not an extension, so ".data" is kept whole.
    if (dot == std::string::npos || dot == 0) return name;
    return name.substr(0, dot);
}

}  // namespace

std::filesystem::path smart_destination(const std::filesystem::path& archive, const std::vector<Entry>& entries) {
    std::filesystem::path folder = archive.parent_path();
    if (folder.empty()) folder = ".";

    std::set<std::string> top_level;
    bool root_file = false;
    for (const auto& entry : entries) {
        std::string_view name = entry.name;
        while (!name.empty() && is_separator(name.front())) name.remove_prefix(1);
        while (!name.empty() && is_separator(name.back())) name.remove_suffix(1);
        // An entry made only of separators names the root itself and adds no item.
        if (name.empty()) continue;
        const auto sep = name.find_first_of("/\\");
        // Without a separator `sep` is npos, and substr then takes the whole name.
        top_level.emplace(name.substr(0, sep));
        if (sep == std::string_view::npos && !entry.is_dir) root_file = true;
    }
    if (top_level.size() == 1 && !root_file) return folder;
    if (entries.size() == 1 && root_file) return folder;
    return folder / folder_name_for(archive);
}

}  // namespace qv
