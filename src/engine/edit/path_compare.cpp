#include "engine/edit/path_compare.h"

#include <string>
#include <vector>

namespace qv::edit {
namespace {

// A leading separator is kept as a root part of its own, so "/a" and "a" differ.
std::vector<std::string> path_parts(const std::string& text) {
    std::vector<std::string> parts;
    if (!text.empty() && (text[0] == '/' || text[0] == '\\')) parts.emplace_back("/");
    std::string current;
    auto flush = [&] {
        if (!current.empty() && !(current == "." && !parts.empty())) parts.push_back(current);
        current.clear();
    };
    for (char c : text) {
        if (c == '/' || c == '\\') flush();
        else current.push_back(c);
    }
    flush();
    return parts;
}

}  // namespace

bool same_path_text(const std::filesystem::path& a, const std::filesystem::path& b) {
    return path_parts(a.native()) == path_parts(b.native());
}

}  // namespace qv::edit
