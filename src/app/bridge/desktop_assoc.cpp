/*
 * Makes the program an offered opener for archive types by editing two per-user files, the desktop
 * entry and mimeapps.list. An install builds the entry text first and gives up before writing if
 * the program path cannot be expressed; then it writes the entry, merges our id into the lists and
 * runs the desktop database tool. A removal goes through the same files and tool. The text
 * builders touch no disk, and nothing is remembered between calls: the files themselves are the
 * state.
 */
#include "app/bridge/desktop_assoc.h"

#include <algorithm>
#include <sstream>
#include <vector>

#include "engine/core/file_helpers.h"
#include "base/utf8.h"
#include "platform/file.h"
#include "platform/process.h"
#include "platform/user_folders.h"

namespace qv::bridge {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view ADDED_GROUP = "[Added Associations]";

fs::path desktop_file(const AssocPlaces& places) { return places.data_home / "applications" / DESKTOP_FILE_NAME; }
fs::path mimeapps_file(const AssocPlaces& places) { return places.config_home / "mimeapps.list"; }

// Where mimeapps.list is written: a link (a dotfiles checkout, say) is written through to the
// file it names, so that the link stays a link.
fs::path mimeapps_written(const AssocPlaces& places) {
    fs::path path = mimeapps_file(places);
    std::error_code ec;
    // Follows chains of links by hand. The bound of 40 ends a cycle of links; a target that does
    // not exist is no link, so the loop stops there and its path is returned.
    for (int hops = 0; hops < 40 && fs::is_symlink(path, ec); ++hops) {
        const fs::path target = fs::read_symlink(path, ec);
        if (ec) break;
        // A relative target counts from the folder of the link: /home/u/.config/mimeapps.list
        // pointing to ../dots/m.list gives /home/u/.config/../dots/m.list.
        path = target.is_absolute() ? target : path.parent_path() / target;
    }
    return path;
}

// The escapes of a key file's string values: only the backslash needs one here, since the texts
// hold no line breaks (refused earlier) and no leading blank.
std::string key_file_string(std::string_view text) {
    std::string out;
    for (char ch : text) {
        if (ch == '\\') out += '\\';
        out += ch;
    }
    return out;
}

bool usable_in_entry(std::string_view text) {
    // The length 3 is spelled out because the NUL is one of the characters searched for; without
    // it the view would end before the NUL.
    return is_valid_utf8(text) && text.find_first_of(std::string_view("\n\r\0", 3)) == std::string_view::npos;
}

// A read that fails for whatever reason gives none, which callers can tell from an empty file.
std::optional<std::string> read_text(const fs::path& path) {
    auto bytes = read_file_retry(path);
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
}

std::string trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return std::string(text.substr(first, last - first + 1));
}

// The ids of one "type=id;id;" value, and the value written back.
std::vector<std::string> split_ids(std::string_view value) {
    std::vector<std::string> ids;
    std::string current;
    for (char ch : value) {
        if (ch == ';') {
            // Blank pieces are dropped, so "a.desktop; ;b.desktop" gives two ids.
            if (!trim(current).empty()) ids.push_back(trim(current));
            current.clear();
        } else {
            current += ch;
        }
    }
    // The last id may stand without a closing semicolon.
    if (!trim(current).empty()) ids.push_back(trim(current));
    return ids;
}

std::string join_ids(const std::vector<std::string>& ids) {
    std::string out;
    for (const std::string& id : ids) out += id + ";";
    return out;
}

bool is_our_type(std::string_view type) {
    return std::ranges::find(ASSOC_MIME_TYPES, type) != ASSOC_MIME_TYPES.end();
}

// The tool rebuilds the cache that maps MIME types to desktop entries, so it has to run after the
// entry was written or removed. A system without it is no failure, and its result is ignored.
void run_desktop_database(const AssocPlaces& places) {
    const auto tool = platform::find_program("update-desktop-database");
    if (!tool) return;
    platform::ProcessSpec job;
    job.program = *tool;
    job.args = {"-q", (places.data_home / "applications").string()};
    (void)platform::run_process(job);
}

bool install(const AssocPlaces& places, const fs::path& program) {
    const std::string entry = desktop_entry_text(program);
    if (entry.empty()) return false;
    bool ok = static_cast<bool>(write_file_replacing(desktop_file(places), entry));
    const std::string lists = mimeapps_with_quarvel(read_text(mimeapps_file(places)).value_or(""), true);
    // The write stands left of "&& ok" so that it is tried even when the entry could not be
    // written; the answer is true only if both succeeded.
    ok = static_cast<bool>(write_file_replacing(mimeapps_written(places), lists)) && ok;
    run_desktop_database(places);
    return ok;
}

void uninstall(const AssocPlaces& places) {
    std::error_code ec;
    // With the error code passed in, a failed removal does not throw, and an entry that is already
    // gone is no error.
    fs::remove(desktop_file(places), ec);
    if (auto lists = read_text(mimeapps_file(places))) {
        const std::string kept = mimeapps_with_quarvel(*lists, false);
        // Nothing is written when the text comes back unchanged, and a user without the file does
        // not get one.
        if (kept != *lists) (void)write_file_replacing(mimeapps_written(places), kept);
    }
    run_desktop_database(places);
}

}  // namespace

AssocPlaces assoc_places() {
    return {platform::user_data_home(), platform::user_config_home()};
}

std::string desktop_exec(const fs::path& program) {
    const std::string path = program.string();
    if (path.empty() || !usable_in_entry(path) || path.find('%') != std::string::npos) return {};
    std::string quoted = "\"";
    for (char ch : path) {
        // These four characters need a backslash inside a quoted Exec argument. key_file_string
        // then doubles each backslash as a second layer: /opt/a$b is quoted as "/opt/a\$b" and
        // stored as "/opt/a\\$b".
        if (ch == '"' || ch == '`' || ch == '$' || ch == '\\') quoted += '\\';
        quoted += ch;
    }
    // The field code stays outside the quotes, since the desktop entry format does not allow one
    // inside a quoted argument.
    quoted += "\" %f";
    return key_file_string(quoted);
}

std::string desktop_entry_text(const fs::path& program) {
    const std::string exec = desktop_exec(program);
    const std::string icon = (program.parent_path() / "quarvel.png").string();
    if (exec.empty() || !usable_in_entry(icon)) return {};
    std::string types;
    for (std::string_view type : ASSOC_MIME_TYPES) types += std::string(type) + ";";
    std::ostringstream out;
    out << "[Desktop Entry]\n"
        << "Type=Application\n"
        << "Name=Quarvel\n"
        << "Comment=Quarvel 压缩包\n"
        << "Exec=" << exec << "\n"
        << "Icon=" << key_file_string(icon) << "\n"
        << "Terminal=false\n"
        << "Categories=Utility;Archiving;Compression;\n"
        << "MimeType=" << types << "\n";
    return out.str();
}

bool association_installed(const AssocPlaces& places) {
    return static_cast<bool>(platform::metadata(desktop_file(places), /*follow=*/false));
}

bool refresh_association(const AssocPlaces& places, const fs::path& program) {
    const std::string entry = desktop_entry_text(program);
    if (entry.empty()) return false;
    // The whole text is compared, so a changed icon path or type list also causes a rewrite. A
    // missing entry compares unequal and is created; mimeapps.list is left alone here.
    if (read_text(desktop_file(places)) == entry) return true;
    return static_cast<bool>(write_file_replacing(desktop_file(places), entry));
}

bool toggle_association(const AssocPlaces& places, const fs::path& program, bool install_it) {
    if (install_it) return install(places, program);
    uninstall(places);
    return true;
}

// One pass copies the lines to `out` and changes only lines of our types inside the added group;
// types not met there are appended when the group ends. With install,
// "application/zip=foo.desktop;" becomes "application/zip=foo.desktop;quarvel.desktop;".
std::string mimeapps_with_quarvel(std::string_view text, bool install_it) {
    // Lines are read without their CR; a file written with CRLF gets CRLF on every line back.
    std::vector<std::string> lines;
    // A single CRLF line is enough to set this for the whole result.
    bool crlf = false;
    {
        std::string line;
        std::istringstream in{std::string(text)};
        while (std::getline(in, line)) {
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
                crlf = true;
            }
            lines.push_back(line);
        }
    }
    const std::string id(DESKTOP_FILE_NAME);
    std::vector<std::string> out;
    std::vector<std::string_view> seen;
    bool in_added = false;
    bool had_group = false;

    // The types of ours that the group does not list yet, appended at the group's end.
    auto missing_lines = [&] {
        // Reads `seen` at the time of the call, so it gives the right lines only once the group
        // has been read to its end.
        std::vector<std::string> add;
        if (!install_it) return add;
        for (std::string_view type : ASSOC_MIME_TYPES)
            if (std::ranges::find(seen, type) == seen.end()) add.push_back(std::string(type) + "=" + id + ";");
        return add;
    };
    auto close_group = [&] {
        // Makes the call harmless at each header and at the end of the text. Past this point `out`
        // holds at least the group's header, which is not blank and so stops the count below.
        if (!in_added) return;
        // Keep blank lines that separated the group from the next one after our additions.
        std::size_t blanks = 0;
        while (blanks < out.size() && trim(out[out.size() - 1 - blanks]).empty()) ++blanks;
        std::vector<std::string> tail(out.end() - static_cast<std::ptrdiff_t>(blanks), out.end());
        out.resize(out.size() - blanks);
        for (std::string& l : missing_lines()) out.push_back(std::move(l));
        out.insert(out.end(), tail.begin(), tail.end());
        in_added = false;
    };

    for (const std::string& line : lines) {
        const std::string stripped = trim(line);
        if (!stripped.empty() && stripped.front() == '[') {
            close_group();
            in_added = stripped == ADDED_GROUP;
            had_group = had_group || in_added;
            out.push_back(line);
            continue;
        }
        const auto eq = line.find('=');
        // A line with "=" cannot be blank, so front() is reached only with a character to read.
        if (!in_added || eq == std::string::npos || stripped.front() == '#') {
            out.push_back(line);
            continue;
        }
        const std::string type = trim(std::string_view(line).substr(0, eq));
        if (!is_our_type(type)) {
            out.push_back(line);
            continue;
        }
        // Stores the view from the constant array, not one of `type`, which is destroyed at the
        // end of this pass.
        seen.push_back(*std::ranges::find(ASSOC_MIME_TYPES, type));
        std::vector<std::string> ids = split_ids(std::string_view(line).substr(eq + 1));
        // Removing our id before adding it keeps it single and last, so installing twice gives the
        // same line.
        std::erase(ids, id);
        if (install_it) ids.push_back(id);
        if (ids.empty()) continue;  // a list that held only us goes with us
        out.push_back(type + "=" + join_ids(ids));
    }
    // The last group has no header after it to close it.
    close_group();
    // Without the group nothing was seen, so all the types are added under a new header, set off
    // by a blank line unless the text is empty or already ends with one. A removal adds no group.
    if (!had_group && install_it) {
        if (!out.empty() && !trim(out.back()).empty()) out.emplace_back();
        out.emplace_back(ADDED_GROUP);
        for (std::string& l : missing_lines()) out.push_back(std::move(l));
    }
    std::string result;
    for (const std::string& l : out) result += l + (crlf ? "\r\n" : "\n");
    return result;
}

}  // namespace qv::bridge
