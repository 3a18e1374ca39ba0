#include "engine/core/work_record.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string>
#include <system_error>

#include "engine/core/work_files.h"

namespace qv {

namespace {

constexpr std::size_t HEX_DIGITS = 16;
constexpr std::size_t IDENTITY_DIGITS = 3 * HEX_DIGITS;
constexpr char ENDED_LINE = 'x';
// A held record is emptied once it has grown this large and names no live item: until then the
// lines of items that are gone stay (they name nothing), and emptying costs nothing per item.
constexpr std::uint64_t RECORD_EMPTIED_FROM = 64 * 1024;

// ---- the one form of a path -------------------------------------------------------------------

// `folder` without "." components, ".." taken lexically, and no trailing separator.
std::filesystem::path tidy_folder(const std::filesystem::path& folder) {
    return (folder / "x").lexically_normal().parent_path();
}

// The folder's real path; for one not made yet, that of the nearest folder above it that
// exists, followed by the rest as given (".." there is taken lexically: the system would refuse a
// path that passes through a missing folder anyway). Above that, ".." is the system's: after a
// symbolic link it leads to the parent of the link's target, not back to the link's folder.
std::filesystem::path resolve_folder(const std::filesystem::path& folder) {
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(folder.empty() ? "." : folder, ec);
    if (ec) return tidy_folder(folder);  // no current folder to start from
    std::filesystem::path head = absolute.has_filename() ? absolute : absolute.parent_path();
    std::filesystem::path rest;
    for (;;) {
        if (char* real = ::realpath(head.c_str(), nullptr)) {
            std::filesystem::path resolved(real);
            std::free(real);
            return rest.empty() ? resolved : tidy_folder(resolved / rest);
        }
        if (!head.has_relative_path()) return tidy_folder(absolute);
        rest = rest.empty() ? head.filename() : head.filename() / rest;
        head = head.parent_path();
    }
}

// The last folder resolved, reused while the name given still leads to that very folder: a run
// makes its items in few folders, often many in each.
struct ResolvedFolder {
    std::filesystem::path given;
    platform::FileIdentity identity;
    std::filesystem::path real;
};

std::optional<platform::FileIdentity> folder_identity(const std::filesystem::path& folder) {
    struct stat st {};
    if (::stat(folder.empty() ? "." : folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    return platform::FileIdentity{.device = st.st_dev, .inode = st.st_ino};
}

bool same_identity(const platform::FileIdentity& a, const platform::FileIdentity& b) {
    return a.device == b.device && a.inode == b.inode;
}

std::filesystem::path resolve_folder_cached(const std::filesystem::path& folder, std::optional<ResolvedFolder>& last) {
    const auto identity = folder_identity(folder);
    if (identity && last && last->given == folder && same_identity(last->identity, *identity)) return last->real;
    std::filesystem::path real = resolve_folder(folder);
    // Only a folder that is there, and is the one the name leads to, is kept.
    if (const auto at_real = folder_identity(real); identity && at_real && same_identity(*identity, *at_real))
        last = ResolvedFolder{.given = folder, .identity = *identity, .real = real};
    return real;
}

// ---- this process's record --------------------------------------------------------------------

struct BesideRecord {
    std::mutex mutex;
    WorkFile file;
    std::uint64_t end = 0;
    std::size_t live = 0;   // lines of items still in this process's hands
    std::size_t holds = 0;  // RecordHold objects
    // Counts the records made and emptied: a line of an earlier one is never written to again.
    std::uint64_t generation = 0;
    std::optional<ResolvedFolder> last_folder;
};

BesideRecord& beside_record() {
    static auto* record = new BesideRecord;  // outlives every holder at exit
    return *record;
}

std::string hex_digits(std::optional<std::uint64_t> value) {
    if (!value) return std::string(HEX_DIGITS, '-');
    static constexpr char DIGITS[] = "0123456789ABCDEF";
    std::string text(HEX_DIGITS, '0');
    for (std::size_t i = HEX_DIGITS; i-- > 0; *value >>= 4) text[i] = DIGITS[*value & 15];
    return text;
}

std::string identity_digits(const std::optional<platform::FileIdentity>& identity, std::optional<FileTime> mtime) {
    return hex_digits(identity ? std::optional(identity->device) : std::nullopt) +
           hex_digits(identity ? std::optional(identity->inode) : std::nullopt) + hex_digits(mtime);
}

// Called with the record's lock held.
void drop_record(BesideRecord& record) {
    record.file.remove();
    record.end = 0;
    ++record.generation;
}

// ---- reading ------------------------------------------------------------------------------------

// The kind a record's line names: its item letter and prefix.
const WorkKind* recorded_kind(std::string_view field) {
    if (field.empty() || (field.front() != 'f' && field.front() != 'd')) return nullptr;
    const WorkItem item = field.front() == 'f' ? WorkItem::File : WorkItem::Folder;
    field.remove_prefix(1);
    for (const WorkKind* kind : work::ALL)
        if (kind->place != WorkPlace::TempRoot && kind->item == item && kind->prefix == field) return kind;
    return nullptr;
}

std::optional<std::uint64_t> parse_hex_digits(std::string_view text) {
    std::uint64_t value = 0;
    for (char c : text) {
        const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (digit < 0) return std::nullopt;
        value = value << 4 | static_cast<std::uint64_t>(digit);
    }
    return value;
}

bool is_identity_field(std::string_view text) {
    return text.size() == IDENTITY_DIGITS &&
           std::ranges::all_of(text, [](char c) { return c == '-' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
}

// The next field ended by a zero byte at `at`; none when the text ends first (a line cut short).
std::optional<std::string_view> next_field(std::string_view text, std::size_t& at) {
    const std::size_t end = text.find('\0', at);
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view field = text.substr(at, end - at);
    at = end + 1;
    return field;
}

// A piece is the name of an output the record's staging folder (a folder beside the user's
// files, made for that output) names, followed by "." and three or more digits, in that folder.
bool names_a_piece(const RecordLine& piece, const std::vector<RecordLine>& lines) {
    const std::string name = piece.path.filename().native();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return false;
    const std::string_view digits = std::string_view(name).substr(dot + 1);
    if (digits.size() < 3 || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) return false;
    const std::string_view output = std::string_view(name).substr(0, dot);
    return std::ranges::any_of(lines, [&](const RecordLine& line) {
        return line.kind->place == WorkPlace::Beside && line.kind->item == WorkItem::Folder &&
               line.path.parent_path() == piece.path.parent_path() &&
               is_work_name(line.path.filename().native(), *line.kind, output);
    });
}

}  // namespace

std::filesystem::path record_folder(const std::filesystem::path& folder) { return resolve_folder(folder); }

RecordedLine note_beside(const std::filesystem::path& path, const WorkKind& kind,
                         const std::optional<platform::FileIdentity>& identity, std::optional<FileTime> mtime) {
    BesideRecord& record = beside_record();
    std::lock_guard lock(record.mutex);
    if (record.file.path().empty()) {
        auto made = make_work_file(work::BESIDE_RECORD);
        if (!made) return {};
        record.file = std::move(*made);
        record.end = 0;
        ++record.generation;
    }
    std::string line(1, kind.item == WorkItem::File ? 'f' : 'd');
    line += kind.prefix;
    line.push_back('\0');
    line += (resolve_folder_cached(path.parent_path(), record.last_folder) / path.filename()).native();
    line.push_back('\0');
    const std::uint64_t identity_at = record.end + line.size();
    line += identity_digits(identity, mtime);
    line.push_back('\0');
    const ssize_t wrote = ::pwrite(record.file.fd(), line.data(), line.size(), static_cast<off_t>(record.end));
    if (wrote != static_cast<ssize_t>(line.size())) {
        // A full or failing root: nothing half written stays, nor a record that names nothing.
        if (record.live == 0 && record.holds == 0) drop_record(record);
        else (void)::ftruncate(record.file.fd(), static_cast<off_t>(record.end));
        return {};
    }
    const RecordedLine recorded{.generation = record.generation, .start = record.end, .identity_at = identity_at};
    record.end += line.size();
    ++record.live;
    return recorded;
}

void note_identity(const RecordedLine& line, const platform::FileIdentity& identity) {
    if (!line.recorded()) return;
    BesideRecord& record = beside_record();
    std::lock_guard lock(record.mutex);
    if (line.generation != record.generation) return;
    const std::string text = identity_digits(identity, std::nullopt);
    (void)::pwrite(record.file.fd(), text.data(), text.size(), static_cast<off_t>(line.identity_at));
}

void end_line(const RecordedLine& line, bool stays) {
    if (!line.recorded()) return;
    BesideRecord& record = beside_record();
    std::lock_guard lock(record.mutex);
    if (line.generation != record.generation) return;
    if (stays) (void)::pwrite(record.file.fd(), &ENDED_LINE, 1, static_cast<off_t>(line.start));
    if (record.live == 0 || --record.live > 0) return;
    if (record.holds == 0) {
        drop_record(record);
    } else if (record.end >= RECORD_EMPTIED_FROM) {
        (void)::ftruncate(record.file.fd(), 0);
        record.end = 0;
        ++record.generation;
    }
}

void forget_record_at_quit(const std::function<void()>& remove_items) {
    BesideRecord& record = beside_record();
    std::lock_guard lock(record.mutex);
    remove_items();
    record.file = WorkFile();
    record.end = 0;
    record.live = 0;
    ++record.generation;
}

RecordHold::RecordHold() {
    BesideRecord& record = beside_record();
    std::lock_guard lock(record.mutex);
    ++record.holds;
}

RecordHold::~RecordHold() {
    BesideRecord& record = beside_record();
    std::lock_guard lock(record.mutex);
    if (--record.holds == 0 && record.live == 0 && !record.file.path().empty()) drop_record(record);
}

std::vector<RecordLine> read_record_lines(std::string_view text) {
    std::vector<RecordLine> lines;
    for (std::size_t at = 0; at < text.size();) {
        const auto kind_field = next_field(text, at);
        const auto path_field = kind_field ? next_field(text, at) : std::nullopt;
        if (!path_field) break;
        // The identity, missing in lines of older records.
        std::optional<std::string_view> identity;
        std::size_t after = at;
        if (const auto field = next_field(text, after); field && is_identity_field(*field)) {
            identity = field;
            at = after;
        }
        const WorkKind* kind = recorded_kind(*kind_field);
        if (!kind) continue;  // a file that stays, or a kind this program does not know
        const std::filesystem::path path{std::string(*path_field)};
        // Older records kept the caller's "." components: the same folder, told apart by its name.
        RecordLine line{.kind = kind, .path = path.is_absolute() ? tidy_folder(path.parent_path()) / path.filename() : path};
        if (identity) {
            const auto device = parse_hex_digits(identity->substr(0, HEX_DIGITS));
            const auto inode = parse_hex_digits(identity->substr(HEX_DIGITS, HEX_DIGITS));
            if (device && inode) line.identity = platform::FileIdentity{.device = *device, .inode = *inode};
            line.mtime = parse_hex_digits(identity->substr(2 * HEX_DIGITS));
        }
        lines.push_back(std::move(line));
    }
    // A piece line names nothing but a piece of the output its record names. (A file set aside
    // lies in a work folder of the record's, under the name it had, whatever it is.)
    std::vector<RecordLine> obeyed;
    for (const RecordLine& line : lines)
        if (!line.kind->placed || line.kind->put_back || names_a_piece(line, lines)) obeyed.push_back(line);
    return obeyed;
}

}  // namespace qv
