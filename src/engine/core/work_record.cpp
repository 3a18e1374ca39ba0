#include "engine/core/work_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <system_error>

#include "engine/core/work_files.h"

namespace qv {

namespace {

constexpr std::size_t HEX_DIGITS = 16;
constexpr std::size_t IDENTITY_DIGITS = 3 * HEX_DIGITS;
// "+", then the folder's last change, its file system's id, its device and inode, and the set.
constexpr char STAMP_MARK = '+';
constexpr std::size_t STAMP_DIGITS = 5 * HEX_DIGITS;
constexpr char ENDED_LINE = 'x';
// The first byte of a set's line: its files are being placed, or they all stand.
constexpr char SET_PLACING = 'p';
constexpr char SET_STANDS = 'c';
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

// The folders resolved lately, each reused while the name given still leads to that very folder:
// a run makes its items in few folders, often many in each. With each, what a line's stamp needs of
// it besides what the look at it gives (its file system's id), read once.
struct ResolvedFolder {
    platform::FileIdentity identity;
    std::filesystem::path real;
    std::optional<std::uint64_t> file_system;
    // An item of this process was made in it since: its last change, as read now, already is later
    // than that of any copy of it made before the run, and a line needs no stamp after its making.
    bool changed_by_us = false;
};
// Folders kept at most; past it, the next is resolved afresh.
constexpr std::size_t RESOLVED_FOLDERS_KEPT = 64;

std::optional<platform::Metadata> folder_metadata(const std::filesystem::path& folder) {
    auto meta = folder.empty() ? platform::metadata(".") : platform::metadata(folder);
    if (!meta || !meta->is_dir()) return std::nullopt;
    return *meta;
}

bool same_identity(const platform::FileIdentity& a, const platform::FileIdentity& b) {
    return a.device == b.device && a.inode == b.inode;
}

platform::FileIdentity identity_of(const platform::Metadata& meta) { return {.device = meta.device, .inode = meta.inode}; }

using ResolvedFolders = std::map<std::filesystem::path, ResolvedFolder>;

// What is known of `folder`, its real path among it; none for a folder not there, or not the one its
// name leads to, whose real path goes to `real` then. `seen` is the look at it taken now.
ResolvedFolder* resolve_folder_cached(const std::filesystem::path& folder, ResolvedFolders& known,
                                      std::optional<platform::Metadata>& seen, std::filesystem::path& real) {
    seen = folder_metadata(folder);
    if (seen) {
        if (auto it = known.find(folder); it != known.end() && same_identity(it->second.identity, identity_of(*seen)))
            return &it->second;
    }
    real = resolve_folder(folder);
    // Only a folder that is there, and is the one the name leads to, is kept.
    const auto at_real = folder_metadata(real);
    if (!seen || !at_real || !same_identity(identity_of(*seen), identity_of(*at_real))) return nullptr;
    if (known.size() >= RESOLVED_FOLDERS_KEPT) known.clear();
    return &(known[folder] = ResolvedFolder{.identity = identity_of(*seen), .real = std::move(real)});
}

// The text of `folder` / `name` (a name without a separator), as the path's operator/ joins them.
void append_joined(std::string& text, const std::string& folder, std::string_view name) {
    text += folder;
    // A separator follows a folder that has a file name, as operator/ puts one.
    if (!folder.empty() && folder.back() != '/') text.push_back('/');
    text += name;
}

// The file name of `path` (the text after its last separator), as path::filename gives it, without
// taking the path apart.
std::string_view file_name_of(const std::filesystem::path& path) {
    const std::string& text = path.native();
    return std::string_view(text).substr(text.rfind('/') + 1);
}

// ---- this process's record --------------------------------------------------------------------

struct BesideRecord {
    std::mutex mutex;
    WorkFile file;
    std::uint64_t end = 0;
    std::size_t live = 0;   // lines of items still in this process's hands
    std::size_t holds = 0;  // RecordHold objects
    bool left = false;      // holds lines left for a later start
    // Counts the records made and emptied: a line of an earlier one is never written to again.
    std::uint64_t generation = 0;
    ResolvedFolders folders;
};

BesideRecord& beside_record() {
    static auto* record = new BesideRecord;  // outlives every holder at exit
    return *record;
}

// The fields are appended to the text of a line as it is built: a line is written for every item
// made beside the user's files, thousands in a run.
void append_hex_digits(std::string& text, std::optional<std::uint64_t> value) {
    if (!value) {
        text.append(HEX_DIGITS, '-');
        return;
    }
    static constexpr char DIGITS[] = "0123456789ABCDEF";
    const std::size_t at = text.size();
    text.append(HEX_DIGITS, '0');
    for (std::size_t i = HEX_DIGITS; i-- > 0; *value >>= 4) text[at + i] = DIGITS[*value & 15];
}

void append_identity_digits(std::string& text, const std::optional<platform::FileIdentity>& identity,
                            std::optional<FileTime> mtime) {
    append_hex_digits(text, identity ? std::optional(identity->device) : std::nullopt);
    append_hex_digits(text, identity ? std::optional(identity->inode) : std::nullopt);
    append_hex_digits(text, mtime);
}

// Called with the record's lock held.
void drop_record(BesideRecord& record) {
    record.file.remove();
    record.end = 0;
    ++record.generation;
}

// The stamp field of a line: the folder's, and where its set's line lies; '-' for what is not known.
void append_stamp_digits(std::string& text, const std::optional<FolderStamp>& stamp, std::optional<std::uint64_t> set) {
    text.push_back(STAMP_MARK);
    append_hex_digits(text, stamp ? std::optional(stamp->changed) : std::nullopt);
    append_hex_digits(text, stamp ? std::optional(stamp->file_system) : std::nullopt);
    append_hex_digits(text, stamp ? std::optional(stamp->device) : std::nullopt);
    append_hex_digits(text, stamp ? std::optional(stamp->inode) : std::nullopt);
    append_hex_digits(text, set);
}

// Appends `line` (its fields, each ended) to this process's record, made first when there is
// none; `identity_at` is where the line's identity field begins. Called with the record's lock
// held. None where the temporary root cannot take it.
RecordedLine append_line(BesideRecord& record, const std::string& line, std::size_t identity_at) {
    if (record.file.path().empty()) {
        auto made = make_work_file(work::BESIDE_RECORD);
        if (!made) return {};
        record.file = std::move(*made);
        record.end = 0;
        ++record.generation;
    }
    const ssize_t wrote = ::pwrite(record.file.fd(), line.data(), line.size(), static_cast<off_t>(record.end));
    if (wrote != static_cast<ssize_t>(line.size())) {
        // A full or failing root: nothing half written stays, nor a record that names nothing.
        if (record.live == 0 && record.holds == 0) drop_record(record);
        else (void)::ftruncate(record.file.fd(), static_cast<off_t>(record.end));
        return {};
    }
    const RecordedLine recorded{.generation = record.generation, .start = record.end, .identity_at = record.end + identity_at};
    record.end += line.size();
    ++record.live;
    return recorded;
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

bool are_record_digits(std::string_view text) {
    return std::ranges::all_of(text, [](char c) { return c == '-' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
}

bool is_identity_field(std::string_view text) { return text.size() == IDENTITY_DIGITS && are_record_digits(text); }

bool is_stamp_field(std::string_view text) {
    return text.size() == 1 + STAMP_DIGITS && text.front() == STAMP_MARK && are_record_digits(text.substr(1));
}

// The next field ended by a zero byte at `at`; none when the text ends first (a line cut short).
std::optional<std::string_view> next_field(std::string_view text, std::size_t& at) {
    const std::size_t end = text.find('\0', at);
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view field = text.substr(at, end - at);
    at = end + 1;
    return field;
}

// A file a run moved onto a final name is a piece of the output a staging folder of the record (a
// folder beside the user's files, made for that output) was made for: that name, "." and three or
// more digits; or, for a create's folder, the output itself (a new archive not cut into pieces); in
// the same folder. (A split's folder is made for its source, which never moves.)
bool names_an_output(const RecordLine& placed, const std::vector<RecordLine>& lines) {
    const std::string name = placed.path.filename().native();
    std::string_view piece_of;
    if (const auto dot = name.rfind('.'); dot != std::string::npos && dot != 0) {
        const std::string_view digits = std::string_view(name).substr(dot + 1);
        if (digits.size() >= 3 && std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; }))
            piece_of = std::string_view(name).substr(0, dot);
    }
    return std::ranges::any_of(lines, [&](const RecordLine& line) {
        if (line.kind->place != WorkPlace::Beside || line.kind->item != WorkItem::Folder ||
            line.path.parent_path() != placed.path.parent_path())
            return false;
        const std::string staging = line.path.filename().native();
        return (line.kind == &work::CREATE_STAGING && is_work_name(staging, *line.kind, name)) ||
               (!piece_of.empty() && is_work_name(staging, *line.kind, piece_of));
    });
}

// The line's stamp: its folder's, and where its set's line lies.
struct ReadStamp {
    std::optional<FolderStamp> folder;
    std::optional<std::uint64_t> set;
};

ReadStamp parse_stamp(std::string_view field) {
    field.remove_prefix(1);
    const auto digits = [&](std::size_t i) { return parse_hex_digits(field.substr(i * HEX_DIGITS, HEX_DIGITS)); };
    ReadStamp stamp{.folder = std::nullopt, .set = digits(4)};
    const auto changed = digits(0), file_system = digits(1), device = digits(2), inode = digits(3);
    if (changed && file_system && device && inode)
        stamp.folder = FolderStamp{.changed = *changed, .file_system = *file_system, .device = *device, .inode = *inode};
    return stamp;
}

}  // namespace

std::filesystem::path record_folder(const std::filesystem::path& folder) { return resolve_folder(folder); }

std::optional<FolderStamp> folder_stamp(const std::filesystem::path& folder) {
    const auto meta = platform::metadata(folder.empty() ? "." : folder, false);
    if (!meta || !meta->is_dir()) return std::nullopt;
    const auto file_system = platform::file_system_id(folder.empty() ? "." : folder);
    if (!file_system) return std::nullopt;
    return FolderStamp{.changed = meta->ctime, .file_system = *file_system, .device = meta->device, .inode = meta->inode};
}

std::filesystem::path home_folder(const WorkKind& kind, const std::filesystem::path& path) {
    return kind.put_back ? path.parent_path().parent_path() : path.parent_path();
}

RecordedLine note_beside(const std::filesystem::path& path, const WorkKind& kind,
                         const std::optional<platform::FileIdentity>& identity, std::optional<FileTime> mtime,
                         const RecordedLine& set) {
    BesideRecord& record = beside_record();
    std::lock_guard lock(record.mutex);
    std::optional<platform::Metadata> seen;
    std::filesystem::path unkept;
    ResolvedFolder* const known = resolve_folder_cached(path.parent_path(), record.folders, seen, unkept);
    const std::filesystem::path& real_folder = known ? known->real : unkept;
    const std::string_view name = file_name_of(path);
    // The stamp of the folder the item belongs in: for an item in a folder known already, the look
    // just taken and the id read once.
    std::optional<FolderStamp> stamp;
    if (kind.put_back || !known) {
        stamp = folder_stamp(home_folder(kind, real_folder / path.filename()));
    } else {
        if (!known->file_system) {
            if (const auto id = platform::file_system_id(real_folder)) known->file_system = *id;
        }
        if (known->file_system)
            stamp = FolderStamp{.changed = seen->ctime, .file_system = *known->file_system, .device = seen->device,
                                .inode = seen->inode};
    }
    std::string line;
    line.reserve(1 + kind.prefix.size() + 1 + real_folder.native().size() + 1 + name.size() + 1 + IDENTITY_DIGITS +
                 1 + 1 + STAMP_DIGITS + 1);
    line.push_back(kind.item == WorkItem::File ? 'f' : 'd');
    line += kind.prefix;
    line.push_back('\0');
    append_joined(line, real_folder.native(), name);
    line.push_back('\0');
    const std::size_t identity_at = line.size();
    append_identity_digits(line, identity, mtime);
    line.push_back('\0');
    // A set's line is named only within the record it lies in.
    const bool in_set = set.recorded() && set.generation == record.generation;
    append_stamp_digits(line, stamp, in_set ? std::optional(set.start) : std::nullopt);
    line.push_back('\0');
    RecordedLine recorded = append_line(record, line, identity_at);
    if (recorded.recorded() && stamp) {
        recorded.folder = {.device = stamp->device, .inode = stamp->inode};
        recorded.restamp = !known || !known->changed_by_us;
    }
    return recorded;
}

void note_identity(const RecordedLine& line, const platform::FileIdentity& identity, const std::filesystem::path& path) {
    if (!line.recorded()) return;
    BesideRecord& record = beside_record();
    std::lock_guard lock(record.mutex);
    if (line.generation != record.generation) return;
    std::string text;
    text.reserve(IDENTITY_DIGITS + 2 + HEX_DIGITS);
    append_identity_digits(text, identity, std::nullopt);
    // The folder's last change follows the identity's field, so one write holds both.
    if (const auto stamp = line.restamp ? folder_stamp(path.parent_path()) : std::nullopt;
        stamp && stamp->device == line.folder.device && stamp->inode == line.folder.inode) {
        text.push_back('\0');
        text.push_back(STAMP_MARK);
        append_hex_digits(text, stamp->changed);
        // The lines written in it from now on read a change this run made.
        if (const auto known = record.folders.find(path.parent_path());
            known != record.folders.end() && same_identity(known->second.identity, line.folder))
            known->second.changed_by_us = true;
    }
    (void)::pwrite(record.file.fd(), text.data(), text.size(), static_cast<off_t>(line.identity_at));
}

RecordedLine note_set() {
    BesideRecord& record = beside_record();
    std::lock_guard lock(record.mutex);
    std::string line(1, SET_PLACING);
    line.push_back('\0');
    line.push_back('\0');
    append_identity_digits(line, std::nullopt, std::nullopt);
    line.push_back('\0');
    append_stamp_digits(line, std::nullopt, std::nullopt);
    line.push_back('\0');
    return append_line(record, line, 3);
}

void commit_set(const RecordedLine& set) {
    if (!set.recorded()) return;
    BesideRecord& record = beside_record();
    std::lock_guard lock(record.mutex);
    if (set.generation != record.generation) return;
    (void)::pwrite(record.file.fd(), &SET_STANDS, 1, static_cast<off_t>(set.start));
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

void leave_line(const RecordedLine& line) {
    if (!line.recorded()) return;
    BesideRecord& record = beside_record();
    std::lock_guard lock(record.mutex);
    // Never ended, the line keeps the record from going with the process's last item.
    if (line.generation == record.generation) record.left = true;
}

void forget_record_at_quit(const std::function<void()>& remove_items) {
    BesideRecord& record = beside_record();
    std::lock_guard lock(record.mutex);
    if (record.left) {
        // Held until the process ends, so that no start takes it for a dead run's meanwhile.
        (void)::fcntl(record.file.fd(), F_DUPFD_CLOEXEC, 0);
        record.file.leave();
    }
    remove_items();
    record.file = WorkFile();
    record.end = 0;
    record.live = 0;
    record.left = false;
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
    struct Read {
        RecordLine line;
        std::optional<std::uint64_t> set;
    };
    std::vector<Read> lines;
    std::map<std::uint64_t, bool> sets;  // where a set's line lies -> whether its files stand
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t line_at = at;
        const auto kind_field = next_field(text, at);
        const auto path_field = kind_field ? next_field(text, at) : std::nullopt;
        if (!path_field) break;
        // The identity, missing in lines of older records, and the stamp, missing in theirs too. A
        // field begun but not ended is a line cut short.
        std::optional<std::string_view> identity, stamp;
        std::size_t after = at;
        if (const auto field = next_field(text, after); field && is_identity_field(*field)) {
            identity = field;
            at = after;
        } else if (!field && at < text.size()) {
            break;
        }
        after = at;
        if (const auto field = next_field(text, after); field && is_stamp_field(*field)) {
            stamp = field;
            at = after;
        } else if (!field && at < text.size()) {
            break;
        }
        if (*kind_field == std::string_view(&SET_PLACING, 1) || *kind_field == std::string_view(&SET_STANDS, 1)) {
            sets[line_at] = kind_field->front() == SET_STANDS;
            continue;
        }
        const WorkKind* kind = recorded_kind(*kind_field);
        if (!kind) continue;  // a file that stays, or a kind this program does not know
        const std::filesystem::path path{std::string(*path_field)};
        // Older records kept the caller's "." components: the same folder, told apart by its name.
        Read read{.line = {.kind = kind,
                           .path = path.is_absolute() ? tidy_folder(path.parent_path()) / path.filename() : path},
                  .set = std::nullopt};
        if (identity) {
            const auto device = parse_hex_digits(identity->substr(0, HEX_DIGITS));
            const auto inode = parse_hex_digits(identity->substr(HEX_DIGITS, HEX_DIGITS));
            if (device && inode) read.line.identity = platform::FileIdentity{.device = *device, .inode = *inode};
            read.line.mtime = parse_hex_digits(identity->substr(2 * HEX_DIGITS));
        }
        if (stamp) {
            const ReadStamp parsed = parse_stamp(*stamp);
            read.line.folder = parsed.folder;
            read.set = parsed.set;
        }
        lines.push_back(std::move(read));
    }
    // The files of a set that stands stay as they are; those of one that does not (or whose line
    // is not found) are undone.
    std::vector<RecordLine> kept, standing;
    for (Read& read : lines) {
        const auto set = read.set ? sets.find(*read.set) : sets.end();
        if (set == sets.end() || !set->second) kept.push_back(std::move(read.line));
        else if (!read.line.kind->put_back) standing.push_back(std::move(read.line));
    }
    // A placed line names nothing but an output its record names, or a piece of it. (A file set
    // aside lies in a work folder of the record's, under the name it had, whatever it is.)
    std::vector<RecordLine> obeyed;
    for (const RecordLine& line : kept)
        if (!line.kind->placed || line.kind->put_back || names_an_output(line, kept)) obeyed.push_back(line);
    for (RecordLine& line : standing) {
        line.stands = true;
        obeyed.push_back(std::move(line));
    }
    return obeyed;
}

}  // namespace qv
