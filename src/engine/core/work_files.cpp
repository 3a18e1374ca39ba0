#include "engine/core/work_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <list>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/paths.h"
#include "engine/core/file_helpers.h"
#include "engine/core/sibling_names.h"
#include "platform/file.h"
#include "platform/file_lock.h"
#include "platform/process.h"
#include "platform/temp_root.h"

namespace qv {

namespace {

constexpr FileTime TICKS_PER_SECOND = 10'000'000;
constexpr FileTime SECONDS_PER_DAY = 86'400;
// The longest file name, in bytes, that the usual Linux file systems accept.
constexpr std::size_t NAME_MAX_BYTES = 255;
constexpr std::string_view BESIDE_SUFFIX = ".tmp";
// Fresh digits are drawn this often while the names drawn are taken.
constexpr int NAME_ATTEMPTS = 8;

// ---- names ----------------------------------------------------------------------------------

std::size_t digit_count(WorkDigits digits) {
    switch (digits) {
    case WorkDigits::Upper16:
    case WorkDigits::Lower16: return 16;
    case WorkDigits::Upper12: return 12;
    case WorkDigits::Mkdtemp6: return 6;
    }
    return 0;
}

bool is_digit_of(char c, WorkDigits digits) {
    switch (digits) {
    case WorkDigits::Upper16:
    case WorkDigits::Upper12: return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
    case WorkDigits::Lower16: return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    case WorkDigits::Mkdtemp6: return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    }
    return false;
}

bool are_digits_of(std::string_view text, WorkDigits digits) {
    return text.size() == digit_count(digits) && std::ranges::all_of(text, [&](char c) { return is_digit_of(c, digits); });
}

Result<std::string> fresh_digits(const WorkKind& kind) {
    const std::string_view failure = kind.bare_random_failure ? std::string_view() : RANDOM_UNAVAILABLE;
    std::string hex = QV_TRY(random_hex(digit_count(kind.digits) / 2, failure));
    if (kind.digits == WorkDigits::Lower16) hex = ascii_lower(hex);
    return hex;
}

std::string temp_root_name(const WorkKind& kind, std::uint64_t number, std::string_view digits) {
    std::string head(kind.prefix);
    if (const auto hole = head.find('#'); hole != std::string::npos) head.replace(hole, 1, std::to_string(number));
    return head + std::string(digits) + std::string(kind.suffix);
}

std::string inside_name(const WorkKind& kind, std::string_view digits) {
    return "." + std::string(kind.prefix) + "-" + std::string(digits) + std::string(BESIDE_SUFFIX);
}

// Whether `name` is PREFIX (with its '#' standing for one or more decimal digits), the digits
// and SUFFIX.
bool matches_temp_root(std::string_view name, const WorkKind& kind) {
    const std::string_view prefix = kind.prefix;
    const auto hole = prefix.find('#');
    const std::string_view before = prefix.substr(0, hole);
    if (!name.starts_with(before)) return false;
    name.remove_prefix(before.size());
    if (hole != std::string_view::npos) {
        std::size_t n = 0;
        while (n < name.size() && name[n] >= '0' && name[n] <= '9') ++n;
        if (n == 0) return false;
        name.remove_prefix(n);
        const std::string_view after = prefix.substr(hole + 1);
        if (!name.starts_with(after)) return false;
        name.remove_prefix(after.size());
    }
    if (!name.ends_with(kind.suffix)) return false;
    name.remove_suffix(kind.suffix.size());
    return are_digits_of(name, kind.digits);
}

// Whether `name` is "." + something + "." + PREFIX + "-" + digits + ".tmp", the something being
// `target_name` as beside_name shortens it (anything not empty when that is empty).
bool matches_beside(std::string_view name, const WorkKind& kind, std::string_view target_name) {
    if (!target_name.empty()) {
        const std::string example = beside_name(target_name, kind, std::string(digit_count(kind.digits), '0'));
        if (name.size() != example.size()) return false;
        const std::size_t digits_at = example.size() - BESIDE_SUFFIX.size() - digit_count(kind.digits);
        return name.substr(0, digits_at) == std::string_view(example).substr(0, digits_at) &&
               are_digits_of(name.substr(digits_at, digit_count(kind.digits)), kind.digits) &&
               name.ends_with(BESIDE_SUFFIX);
    }
    const std::string tail = "." + std::string(kind.prefix) + "-";
    if (!name.starts_with('.') || !name.ends_with(BESIDE_SUFFIX)) return false;
    name.remove_suffix(BESIDE_SUFFIX.size());
    if (name.size() < digit_count(kind.digits)) return false;
    const std::string_view digits = name.substr(name.size() - digit_count(kind.digits));
    name.remove_suffix(digits.size());
    return are_digits_of(digits, kind.digits) && name.ends_with(tail) && name.size() > tail.size() + 1;
}

// ---- what this process holds ----------------------------------------------------------------

struct LiveItem {
    std::filesystem::path path;
    WorkItem item;
};

// In the order they were made. A list: an item goes from anywhere in it (a run that replaces many
// files holds a batch of them, and lets go of the oldest first) without moving the others.
using LiveItems = std::list<LiveItem>;

std::mutex live_mutex;
LiveItems& live_items() {
    static auto* items = new LiveItems;  // outlives every holder at exit
    return *items;
}

void note_live(const std::filesystem::path& path, WorkItem item) {
    std::lock_guard lock(live_mutex);
    live_items().push_back({path, item});
}

void forget_live(const std::filesystem::path& path) {
    std::lock_guard lock(live_mutex);
    auto& items = live_items();
    if (auto it = std::ranges::find(items, path, &LiveItem::path); it != items.end()) items.erase(it);
}

void rename_live(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::lock_guard lock(live_mutex);
    auto& items = live_items();
    if (auto it = std::ranges::find(items, from, &LiveItem::path); it != items.end()) it->path = to;
}

// ---- making ---------------------------------------------------------------------------------

// `lock`: for an item the purge may take by its kind, in the temporary root. One the purge took
// before it was held fails with ESTALE (platform::taken_before_held): its maker makes another.
Result<platform::Fd> create_locked_file(const std::filesystem::path& path, platform::FileIdentity& identity,
                                        bool lock = true) {
    platform::Fd fd = QV_TRY(with_retry("create", path, [&]() -> Result<platform::Fd> {
        platform::Fd made(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (made.get() < 0) return fail(ArchiveError::last_os_error());
        return made;
    }));
    // A umask may have taken bits the owner needs (a sandbox refuses the change, and needs none).
    struct stat made {};
    if (::fstat(fd.get(), &made) != 0 || ((made.st_mode & 07777) != 0600 && ::fchmod(fd.get(), 0600) != 0)) {
        const ArchiveError error = ArchiveError::last_os_error();
        ::unlink(path.c_str());
        return fail(error);
    }
    if (auto held = lock ? platform::hold_made_item(fd, path) : Status(); !held) {
        // Taken before it was held: the name is no longer this file's.
        if (!platform::taken_before_held(held.error())) ::unlink(path.c_str());
        return fail(held.error());
    }
    identity = {.device = made.st_dev, .inode = made.st_ino};
    return fd;
}

bool name_taken(const ArchiveError& error) { return error.kind == ErrorKind::Io && error.os_code == EEXIST; }

// Another name is drawn where the one drawn is taken, or where the purge took the item made
// under it before its maker held it.
template <class Item, class Name, class Make>
Result<Item> make_with_fresh_name(const WorkKind& kind, Name&& name_for, Make&& make) {
    for (int attempt = 1;; ++attempt) {
        const std::string digits = QV_TRY(fresh_digits(kind));
        auto made = make(name_for(digits));
        if (made || !(name_taken(made.error()) || platform::taken_before_held(made.error())) ||
            attempt == NAME_ATTEMPTS)
            return made;
    }
}

// An item beside the user's files is written down before it is made, and its identity once it
// exists: a run killed in between leaves a record of a name without an identity (or that does not
// exist), never an item that a reachable record does not list.
template <class Make>
auto made_recorded(const std::filesystem::path& path, const WorkKind& kind, Make&& make) -> decltype(make(RecordedLine{})) {
    RecordedLine line;
    if (kind.place != WorkPlace::TempRoot) line = note_beside(path, kind);
    auto made = make(line);
    // Not made: whatever is at the name (another's, met by a clash) is not ours to name.
    if (!made) end_line(line, true);
    return made;
}

}  // namespace

Result<WorkFile> make_work_file_at(const std::filesystem::path& path, const WorkKind& kind) {
    return made_recorded(path, kind, [&](const RecordedLine& line) -> Result<WorkFile> {
        WorkFile file;
        file.fd_ = QV_TRY(create_locked_file(path, file.identity_, kind.place == WorkPlace::TempRoot));
        file.path_ = path;
        file.line_ = line;
        note_identity(line, file.identity_, path);
        note_live(path, WorkItem::File);
        return file;
    });
}

Result<WorkFolder> make_work_folder_at(const std::filesystem::path& path, const WorkKind& kind) {
    return made_recorded(path, kind, [&](const RecordedLine& line) -> Result<WorkFolder> {
        WorkFolder folder;
        folder.held_ = QV_TRY(platform::HeldFolder::make(path));
        folder.line_ = line;
        if (struct stat made {}; ::lstat(path.c_str(), &made) == 0) {
            if ((made.st_mode & 07777) != 0700) (void)::chmod(path.c_str(), 0700);
            note_identity(line, {.device = made.st_dev, .inode = made.st_ino}, path);
        }
        note_live(path, WorkItem::Folder);
        return folder;
    });
}

// ---- WorkFile -------------------------------------------------------------------------------

WorkFile::WorkFile(WorkFile&& other) noexcept
    : path_(std::exchange(other.path_, {})), fd_(std::move(other.fd_)), identity_(other.identity_),
      line_(std::exchange(other.line_, {})) {}

WorkFile& WorkFile::operator=(WorkFile&& other) noexcept {
    if (this != &other) {
        remove();
        path_ = std::exchange(other.path_, {});
        fd_ = std::move(other.fd_);
        identity_ = other.identity_;
        line_ = std::exchange(other.line_, {});
    }
    return *this;
}

Result<platform::File> WorkFile::open() const {
    platform::File file(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
    if (!file.is_open()) return fail(ArchiveError::last_os_error());
    QV_TRY(file.seek(0));
    return file;
}

Status WorkFile::set_mode(unsigned mode) {
    if (::fchmod(fd_.get(), mode & 07777) != 0) return fail(ArchiveError::last_os_error());
    return {};
}

Status WorkFile::set_group(std::uint32_t group) {
    if (::fchown(fd_.get(), static_cast<uid_t>(-1), static_cast<gid_t>(group)) != 0) return fail(ArchiveError::last_os_error());
    return {};
}

void WorkFile::let_go() {
    forget_live(path_);
    end_line(std::exchange(line_, {}));
    path_.clear();
    fd_.reset();
}

void WorkFile::remove() {
    if (path_.empty()) return;
    // Removed while still held, so no start takes it for a dead run's meanwhile.
    if (::unlink(path_.c_str()) == 0 || errno == ENOENT) let_go();
    else leave();
}

void WorkFile::leave() {
    if (path_.empty()) return;
    forget_live(path_);
    leave_line(std::exchange(line_, {}));
    path_.clear();
    fd_.reset();
}

Status WorkFile::commit(const std::filesystem::path& target, bool durable) {
    if (durable) QV_TRY(platform::sync_file(fd_.get(), path_));
    QV_TRY(move_to(target, /*only_while_free=*/false, durable ? "replace" : "replace-own"));
    if (durable) platform::sync_folder_of(target);
    return {};
}

Status WorkFile::commit_to_free_name(const std::filesystem::path& target, bool durable) {
    if (durable) QV_TRY(platform::sync_file(fd_.get(), path_));
    QV_TRY(move_to(target, /*only_while_free=*/true, "replace-free"));
    if (durable) platform::sync_folder_of(target);
    return {};
}

Status WorkFile::move_synced(const std::filesystem::path& target, bool only_while_free) {
    return move_to(target, only_while_free, only_while_free ? "replace-free" : "replace", /*look=*/false);
}

Status WorkFile::move_to(const std::filesystem::path& target, bool only_while_free, std::string_view operation,
                         bool look) {
    if (only_while_free) {
        QV_TRY(with_retry(operation, target, [&] { return platform::rename_no_replace(path_, target); }));
        let_go();
        return {};
    }
    // One look at the target: a folder is never replaced, and a name that already is this very
    // file takes no move (rename(2) of one name of a file onto another does nothing, and the work
    // name would stay as a third).
    if (struct stat there {}; look && ::lstat(target.c_str(), &there) == 0) {
        QV_ENSURE(!S_ISDIR(there.st_mode), ArchiveError::io(EISDIR));
        if (there.st_dev == identity_.device && there.st_ino == identity_.inode) {
            ::unlink(path_.c_str());
            let_go();
            return {};
        }
    }
    QV_TRY(with_retry(operation, target, [&] { return platform::rename_file(path_, target); }));
    let_go();
    return {};
}

Status WorkFile::rename_as(const WorkKind& kind, std::uint64_t number) {
    const std::filesystem::path folder = path_.parent_path();
    for (int attempt = 1;; ++attempt) {
        const std::filesystem::path to = folder / temp_root_name(kind, number, QV_TRY(fresh_digits(kind)));
        auto moved = platform::rename_no_replace(path_, to);
        if (moved) {
            rename_live(path_, to);
            path_ = to;
            return {};
        }
        if (!name_taken(moved.error()) || attempt == NAME_ATTEMPTS) return moved;
    }
}

// ---- WorkFolder -----------------------------------------------------------------------------

WorkFolder::WorkFolder(WorkFolder&& other) noexcept
    : held_(std::move(other.held_)), line_(std::exchange(other.line_, {})) {}

WorkFolder& WorkFolder::operator=(WorkFolder&& other) noexcept {
    if (this != &other) {
        remove();
        held_ = std::move(other.held_);
        line_ = std::exchange(other.line_, {});
    }
    return *this;
}

void WorkFolder::remove() {
    if (held_.path().empty()) return;
    const std::filesystem::path path = held_.path();
    const bool removed = held_.remove_or_fail().has_value();
    forget_live(path);
    if (removed) end_line(std::exchange(line_, {}));
    else leave_line(std::exchange(line_, {}));
}

void WorkFolder::leave() {
    if (held_.path().empty()) return;
    forget_live(held_.path());
    held_.release();
    leave_line(std::exchange(line_, {}));
}

namespace {

RecordedLine note_placed(const std::filesystem::path& at, const std::filesystem::path& file, const WorkKind& kind,
                         const RecordedLine& set) {
    const auto meta = platform::metadata(file, false);
    if (!meta) return {};
    return note_beside(at, kind, platform::FileIdentity{.device = meta->device, .inode = meta->inode}, meta->mtime, set);
}

}  // namespace

bool PlacedFiles::note(const std::filesystem::path& final_path, const std::filesystem::path& file) {
    return noted(note_placed(final_path, file, *kind_, opened_set()));
}

bool PlacedFiles::note_aside(const std::filesystem::path& aside, const std::filesystem::path& file) {
    return noted(note_placed(aside, file, work::SET_ASIDE, opened_set()));
}

const RecordedLine& PlacedFiles::opened_set() {
    if (!set_.recorded() && lines_.empty()) set_ = note_set();
    return set_;
}

bool PlacedFiles::noted(const RecordedLine& line) {
    lines_.push_back(line);
    return line.recorded() && set_.recorded();
}

void PlacedFiles::keep() {
    commit_set(set_);
    forget();
}

void PlacedFiles::leave() {
    for (const RecordedLine& line : lines_) leave_line(line);
    lines_.clear();
    leave_line(std::exchange(set_, {}));
}

void PlacedFiles::forget() {
    for (const RecordedLine& line : lines_) end_line(line);
    lines_.clear();
    end_line(std::exchange(set_, {}));
}

// ---- makers ---------------------------------------------------------------------------------

namespace {

// A fresh item named by `name_for` (given the digits), made by `make_at`.
template <class Item, class Name>
Result<Item> make_named(const WorkKind& kind, Name&& name_for,
                        Result<Item> (*make_at)(const std::filesystem::path&, const WorkKind&)) {
    return make_with_fresh_name<Item>(kind, name_for,
                                      [&](std::filesystem::path&& path) { return make_at(long_path(std::move(path)), kind); });
}

template <class Item>
Result<Item> make_in_root(const WorkKind& kind, std::uint64_t number,
                          Result<Item> (*make_at)(const std::filesystem::path&, const WorkKind&)) {
    // A failure here is the temporary folder's, and says so.
    auto root = platform::private_temp_root();
    if (!root) return fail(ArchiveError::at_path(platform::temp_base(), root.error()));
    auto made = make_named<Item>(
        kind, [&](const std::string& digits) { return *root / temp_root_name(kind, number, digits); }, make_at);
    if (!made) return fail(ArchiveError::at_path(*root, made.error()));
    return made;
}

template <class Item>
Result<Item> make_beside(const std::filesystem::path& target, const WorkKind& kind,
                         Result<Item> (*make_at)(const std::filesystem::path&, const WorkKind&)) {
    QV_ENSURE(target.has_filename(), ArchiveError::invalid_argument("输出路径缺少文件名"));
    return make_named<Item>(
        kind,
        [&](const std::string& digits) {
            return target.parent_path() / beside_name(target.filename().native(), kind, digits);
        },
        make_at);
}

}  // namespace

ArchiveError in_work_root(ArchiveError error) {
    // Told after the failed work file has gone and given its room back: the code alone says it.
    const bool no_room = error.os_code == ENOSPC || error.os_code == EDQUOT;
    if (error.kind != ErrorKind::Io || !no_room) return error;
    const auto root = platform::private_temp_root();
    return root ? ArchiveError::at_path(*root, error) : error;
}

ArchiveError in_work_root(const std::filesystem::path& written, ArchiveError error) {
    return in_private_temp_root(written) ? in_work_root(std::move(error)) : error;
}

bool is_work_root_failure(const ArchiveError& error) {
    if (error.kind != ErrorKind::AtPath) return false;
    if (error.path == platform::temp_base()) return true;
    const auto root = platform::private_temp_root();
    return root && (error.path == *root || in_private_temp_root(error.path));
}

Result<WorkFile> make_work_file(const WorkKind& kind, std::uint64_t number) {
    return make_in_root<WorkFile>(kind, number, make_work_file_at);
}

Result<WorkFolder> make_work_folder(const WorkKind& kind, std::uint64_t number) {
    return make_in_root<WorkFolder>(kind, number, make_work_folder_at);
}

Result<WorkFile> make_work_file_beside(const std::filesystem::path& target, const WorkKind& kind) {
    return make_beside<WorkFile>(target, kind, make_work_file_at);
}

Result<WorkFolder> make_work_folder_beside(const std::filesystem::path& target, const WorkKind& kind) {
    return make_beside<WorkFolder>(target, kind, make_work_folder_at);
}

Result<WorkFolder> make_work_folder_inside(const std::filesystem::path& folder, const WorkKind& kind) {
    return make_named<WorkFolder>(
        kind, [&](const std::string& digits) { return folder / inside_name(kind, digits); }, make_work_folder_at);
}

std::string beside_name(std::string_view target_name, const WorkKind& kind, std::string_view digits) {
    std::string_view kept = target_name;
    const std::size_t fixed = 1 + 1 + kind.prefix.size() + 1 + digits.size() + BESIDE_SUFFIX.size();
    if (fixed + kept.size() > NAME_MAX_BYTES) {
        std::size_t cut = NAME_MAX_BYTES > fixed ? NAME_MAX_BYTES - fixed : 0;
        // Cut on a character boundary, so the name stays valid UTF-8 where the target's was.
        while (cut > 0 && (static_cast<unsigned char>(kept[cut]) & 0xC0) == 0x80) --cut;
        kept = kept.substr(0, cut);
    }
    // Built in place: a name is drawn for every file an extraction replaces.
    std::string name;
    name.reserve(fixed + kept.size());
    name += '.';
    name += kept;
    name += '.';
    name += kind.prefix;
    name += '-';
    name += digits;
    name += BESIDE_SUFFIX;
    return name;
}

bool is_work_name(std::string_view name, const WorkKind& kind, std::string_view target_name) {
    switch (kind.place) {
    case WorkPlace::TempRoot: return matches_temp_root(name, kind);
    case WorkPlace::Beside: return matches_beside(name, kind, target_name);
    case WorkPlace::Inside: {
        const std::string head = "." + std::string(kind.prefix) + "-";
        if (!name.starts_with(head) || !name.ends_with(BESIDE_SUFFIX)) return false;
        name.remove_prefix(head.size());
        name.remove_suffix(BESIDE_SUFFIX.size());
        return are_digits_of(name, kind.digits);
    }
    }
    return false;
}

// ---- sweeping -------------------------------------------------------------------------------

namespace {

bool holds_a_folder(const std::filesystem::path& folder) {
    auto listing = read_dir_retry(folder);
    if (!listing) return true;  // what cannot be looked into is not taken
    return std::ranges::any_of(*listing, [](const DirEntry& e) { return e.metadata.is_dir(); });
}

// Whether `path` names something below `folder`.
bool lies_in(const std::filesystem::path& folder, const std::filesystem::path& path) {
    const auto [end, at] = std::ranges::mismatch(folder, path);
    return end == folder.end() && at != path.end();
}

bool past_grace(FileTime written, FileTime now) {
    return now >= written && (now - written) / TICKS_PER_SECOND >= static_cast<FileTime>(WORK_GRACE_SECS);
}

bool fits(const platform::Metadata& meta, const WorkKind& kind) {
    return kind.item == WorkItem::File ? meta.kind == platform::FileKind::File : meta.is_dir();
}

platform::HeldItem held_item(const WorkKind& kind) {
    return kind.item == WorkItem::File ? platform::HeldItem::File : platform::HeldItem::Folder;
}

}  // namespace

bool in_private_temp_root(const std::filesystem::path& path) {
    const auto root = platform::private_temp_root();
    return root && lies_in(*root, path);
}

KeepWork keeping_inputs(std::vector<platform::FileIdentity> inputs) {
    std::ranges::sort(inputs, {}, [](const platform::FileIdentity& id) { return std::pair(id.device, id.inode); });
    const auto is_input = [inputs = std::move(inputs)](const std::filesystem::path& path) {
        const auto meta = platform::metadata(path, false);
        const platform::FileIdentity id{.device = meta ? meta->device : 0, .inode = meta ? meta->inode : 0};
        return meta && std::ranges::binary_search(inputs, std::pair(id.device, id.inode), {},
                                                  [](const platform::FileIdentity& i) { return std::pair(i.device, i.inode); });
    };
    return [is_input](const std::filesystem::path& path) {
        if (is_input(path)) return true;
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(path, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
            if (is_input(it->path())) return true;
        return false;
    };
}

bool sweep_work_item(const std::filesystem::path& path, const WorkKind& kind, const WhatStays& stays) {
    if (kind.place != WorkPlace::TempRoot || !is_work_name(path.filename().native(), kind)) return false;
    const auto meta = platform::metadata(path, false);
    if (!meta || !fits(*meta, kind)) return false;
    const auto removed = platform::remove_unless_held(path, held_item(kind));
    if (removed) return *removed;
    if (stays) stays(removed.error());
    return true;
}

void remove_work_items() {
    forget_record_at_quit([] {
        LiveItems items;
        {
            std::lock_guard lock(live_mutex);
            items.swap(live_items());
        }
        for (const LiveItem& item : items) {
            if (item.item == WorkItem::File) ::unlink(item.path.c_str());
            else platform::remove_tree_quietly(item.path);
        }
    });
}

// ---- what dead runs left ------------------------------------------------------------------------

namespace {

std::mutex put_back_mutex;
std::function<void(const PutBack&)>& put_back_teller() {
    static auto* tell = new std::function<void(const PutBack&)>;  // outlives a purge still running at exit
    return *tell;
}

void tell_put_back(const PutBack& put_back) {
    std::function<void(const PutBack&)> tell;
    {
        std::lock_guard lock(put_back_mutex);
        tell = put_back_teller();
    }
    if (tell) tell(put_back);
}

}  // namespace

std::string put_back_text(const PutBack& put_back) {
    return fmt::format("{}：名称已被另一个文件占用，原来的文件已放回为 {}", path_to_lossy_string(put_back.name),
                       path_to_lossy_string(put_back.put_at));
}

void on_put_back(std::function<void(const PutBack&)> tell) {
    std::lock_guard lock(put_back_mutex);
    put_back_teller() = std::move(tell);
}

DeadWork::DeadWork(DeadWork&& other) noexcept
    : records_(std::move(other.records_)), root_(std::move(other.root_)), now_(other.now_) {
    other.records_.clear();
}

DeadWork& DeadWork::operator=(DeadWork&& other) noexcept {
    if (this != &other) {
        drop_finished_records();
        records_ = std::move(other.records_);
        other.records_.clear();
        root_ = std::move(other.root_);
        now_ = other.now_;
    }
    return *this;
}

DeadWork::~DeadWork() { drop_finished_records(); }

namespace {

// The start-up purge on its thread: whether it runs, and whether it may still hold records.
struct BackgroundPurge {
    std::mutex mutex;
    std::condition_variable changed;
    bool running = false;
    bool records_pending = false;
};

BackgroundPurge& background_purge() {
    static auto* purge = new BackgroundPurge;  // outlives a process that ends while it runs
    return *purge;
}

void records_let_go() {
    BackgroundPurge& purge = background_purge();
    std::lock_guard lock(purge.mutex);
    purge.records_pending = false;
    purge.changed.notify_all();
}

}  // namespace

namespace {

// The device the item of `line` is looked for on, its folder lying on `device` now: the folder's,
// for an item that lay on its folder's device when written (a drive mounted again from another
// device moves both); for one whose file system gave it another number than its folder's (the
// layers of an overlay, a subvolume), that number, which alone confirms it.
std::uint64_t item_device(std::uint64_t device, const RecordLine& line) {
    if (!line.identity || !line.folder || line.identity->device == line.folder->device) return device;
    return line.identity->device;
}

// The identity of the item of `line`, its folder lying on `device` now.
std::optional<platform::FileIdentity> identity_on(std::uint64_t device, const RecordLine& line) {
    if (!line.identity) return std::nullopt;
    return platform::FileIdentity{.device = item_device(device, line), .inode = line.identity->inode};
}

}  // namespace

DeadWork DeadWork::read() {
    {
        BackgroundPurge& purge = background_purge();
        std::unique_lock lock(purge.mutex);
        purge.changed.wait(lock, [&] { return !purge.records_pending; });
    }
    auto root = platform::private_temp_root();
    return root ? read_at(*root, platform::filetime_now()) : DeadWork();
}

DeadWork DeadWork::read_at(const std::filesystem::path& root, FileTime now) {
    DeadWork dead;
    dead.root_ = root;
    dead.now_ = now;
    auto listing = read_dir_retry(root);
    if (!listing) return dead;
    for (const DirEntry& item : *listing) {
        if (item.metadata.kind != platform::FileKind::File || (!matches_temp_root(item.name, work::BESIDE_RECORD) &&
                                                               !matches_temp_root(item.name, work::BESIDE_RECORD_UNTOLD)))
            continue;
        Record record{.path = root / item.name, .lock = {}, .lines = {}};
        // A live process holds its record from before its first line. Read while the lock is
        // ours, so that no other run reads it meanwhile.
        auto lock = platform::try_lock_existing(record.path);
        if (!lock) continue;
        record.lock = std::move(*lock);
        // Only what this user's runs wrote is obeyed: a record is made 0600 and never changed.
        if (!platform::is_own_private_file(record.lock.get())) continue;
        // Read through the lock's descriptor: the file is the one locked.
        std::string bytes;
        char block[4096];
        for (ssize_t n; (n = ::pread(record.lock.get(), block, sizeof block, static_cast<off_t>(bytes.size()))) > 0;)
            bytes.append(block, static_cast<std::size_t>(n));
        // Past its bound, a record lets go of what it cannot reach.
        if (const auto meta = platform::File::borrowed(record.lock.get()).metadata())
            record.past_bound = now >= meta->mtime && (now - meta->mtime) / TICKS_PER_SECOND >=
                                                          UNREACHABLE_RECORD_DAYS * SECONDS_PER_DAY;
        for (RecordLine& recorded : read_record_lines(bytes)) {
            Line line{std::move(recorded)};
            line.done = line.stands;
            // As it stood before anything was removed: removing one item may touch another's time.
            if (const auto meta = platform::metadata(line.path, false)) line.written = meta->mtime;
            record.lines.push_back(std::move(line));
        }
        // A record that names nothing to do, held by none, is done with: its process is gone, or
        // made it a moment ago and, finding it gone once it holds it, makes another. It goes at
        // once, while the lock is ours, rather than be held for the length of the caller's command
        // (which its maker would wait for).
        if (std::ranges::all_of(record.lines, &Line::stands)) {
            ::unlink(record.path.c_str());
            continue;
        }
        // An item not found is gone for good where its folder is the record's, or the record has
        // waited long enough for it.
        for (Line& line : record.lines)
            if (!line.done && !line.written) line.done = record.past_bound || dead.home_device(record, line).has_value();
        dead.records_.push_back(std::move(record));
    }
    return dead;
}

namespace {

// Whether the item at a line's path still is what the line says.
bool still_recorded(const WorkKind& kind, const std::filesystem::path& path,
                    const std::optional<platform::FileIdentity>& identity, std::optional<FileTime> mtime,
                    const platform::Metadata& meta) {
    if (!fits(meta, kind)) return false;
    if (identity && (identity->device != meta.device || identity->inode != meta.inode)) return false;
    // A file set aside lies in its run's own work folder, where nothing else takes its number: its
    // device and inode tell it whatever became of its time, and it is put back rather than lost
    // with the folder.
    if (mtime && *mtime != meta.mtime && !kind.put_back) return false;
    // A file set aside lies directly in a work folder its run put pieces in.
    if (kind.put_back && !is_work_name(path.parent_path().filename().native(), work::CREATE_STAGING) &&
        !is_work_name(path.parent_path().filename().native(), work::SPLIT_STAGING))
        return false;
    // A placed file has a name of the user's: only its identity tells it.
    if (kind.placed) return identity && mtime;
    if (!is_work_name(path.filename().native(), kind)) return false;
    // A line without an identity (its run was killed before the item existed, or an older
    // record): the item's kind alone speaks for it.
    return identity || !(kind.item == WorkItem::Folder && kind.flat && holds_a_folder(path));
}

}  // namespace

namespace {

// What stands at a line's path (`meta`, none for nothing), its folder lying on `device`: the
// item the line names, another, or one whose identity cannot be told (it lies on another device
// than the line's: a layer of an overlay mounted anew), which is never taken as gone, another's or
// the program's own.
enum class Found : std::uint8_t { Nothing, Recorded, Other, Untold };

Found found_at(const RecordLine& line, std::uint64_t device, const std::optional<platform::Metadata>& meta) {
    if (!meta) return Found::Nothing;
    if (!fits(*meta, *line.kind)) return Found::Other;
    const auto identity = identity_on(device, line);
    if (identity && identity->device != meta->device) return Found::Untold;
    return still_recorded(*line.kind, line.path, identity, line.mtime, *meta) ? Found::Recorded : Found::Other;
}

Found found_at(const RecordLine& line, std::uint64_t device) {
    const auto meta = platform::metadata(line.path, false);
    return found_at(line, device, meta ? std::optional(*meta) : std::nullopt);
}

// The order a sweep takes a record's lines in: the files a run placed go first, then what it set
// aside for them comes back to their names, then its work folders (which hold what was set aside)
// and the rest go.
int sweep_pass(const WorkKind& kind) { return kind.put_back ? 1 : kind.placed ? 0 : 2; }

// Puts a file set aside back at its name or, where another file took the name meanwhile, beside
// it under a free one, and tells so. False when it could not be moved: it stays where it is.
bool put_back(const std::filesystem::path& aside) {
    const std::filesystem::path name = aside.parent_path().parent_path() / aside.filename();
    // The file at the name is the very file set aside where a move by a link and an unlink (a file
    // system without renameat2's flags) was cut between the two: the name set aside goes alone.
    if (const auto there = platform::metadata(name, false), set_aside = platform::metadata(aside, false);
        there && set_aside && there->device == set_aside->device && there->inode == set_aside->inode)
        return ::unlink(aside.c_str()) == 0;
    std::filesystem::path to = name;
    for (int attempt = 0, next = 1;; ++attempt) {
        auto moved = platform::rename_no_replace(aside, to);
        if (moved) break;
        // The next free name is looked for while the one found is taken before the move.
        if (!name_taken(moved.error()) || attempt == NAME_ATTEMPTS) return false;
        auto free = security::unique_rename_from(name, next);
        to = std::move(free.path);
        next = free.n + 1;
    }
    platform::sync_folder_of(to);
    if (to != name) tell_put_back({.name = name, .put_at = to});
    return true;
}

}  // namespace

void DeadWork::new_pass() {
    homes_.clear();
    for (Record& record : records_) record.shown.clear();
}

const std::optional<DeadWork::Home>& DeadWork::home(const std::filesystem::path& folder) {
    const auto [at, fresh] = homes_.try_emplace(folder);
    if (fresh) {
        if (const auto meta = platform::metadata(folder, false); meta && meta->is_dir()) {
            Home seen{.device = meta->device, .inode = meta->inode, .changed = meta->ctime, .file_system = std::nullopt};
            if (const auto id = platform::file_system_id(folder)) seen.file_system = *id;
            at->second = seen;
        }
    }
    return at->second;
}

// The device the items of `line` lie on now: that of the folder they belong in, when that folder is
// the one the line was written in; none when it cannot be reached (a drive not mounted: its mount
// point shows a folder of the file system above it) or is another (another folder, or another file
// system with the same numbers, in its place: see FolderStamp), or is not shown to be the one
// (shows_its_folder). A line of an older record, which has no stamp, knows its folder by its
// item's device alone.
std::optional<std::uint64_t> DeadWork::home_device(Record& record, const RecordLine& line) {
    const std::filesystem::path folder = home_folder(*line.kind, line.path);
    const auto& seen = home(folder);
    if (!seen) return std::nullopt;
    if (!line.folder) {
        if (line.identity && line.identity->device != seen->device) return std::nullopt;
        return seen->device;
    }
    // The folder's last change is what a copy made before the run lacks (file systems keep it as
    // finely as they report it: a copy made a second before the run is told apart too).
    if (seen->inode != line.folder->inode || seen->changed < line.folder->changed) return std::nullopt;
    if (!seen->file_system || *seen->file_system != line.folder->file_system) return std::nullopt;
    // A file system without an id of its own is told by its device.
    if (*seen->file_system == 0 && seen->device != line.folder->device) return std::nullopt;
    if (!shows_its_folder(record, folder, seen->device)) return std::nullopt;
    return seen->device;
}

// A copy of the file system made before the run has the folder's id and number, and a later
// change once the user writes in it: where the record names a work folder it made in `folder`
// (stamped, with its identity), some item the run made there must still be found as the record
// says (that work folder, a file of a set that stands, ...) before anything there is taken as gone
// or done; until then the record waits, as for a drive not mounted. A work folder the user
// removed by hand so keeps its record until UNREACHABLE_RECORD_DAYS.
bool DeadWork::shows_its_folder(Record& record, const std::filesystem::path& folder, std::uint64_t device) {
    if (const auto known = record.shown.find(folder); known != record.shown.end()) return known->second;
    const auto made_there = [&](const Line& line) {
        return !line.kind->put_back && line.identity && line.folder && line.path.parent_path() == folder;
    };
    bool shown = std::ranges::none_of(
        record.lines, [&](const Line& line) { return made_there(line) && line.kind->item == WorkItem::Folder; });
    for (auto line = record.lines.begin(); !shown && line != record.lines.end(); ++line)
        shown = made_there(*line) && found_at(*line, device) == Found::Recorded;
    record.shown[folder] = shown;
    return shown;
}

// Whether `folder` still holds a file the record's run set aside, or may: one not shown put back
// (or never moved there) is taken to, unless its set stands.
bool DeadWork::holds_set_aside(Record& record, const std::filesystem::path& folder) {
    return std::ranges::any_of(record.lines, [&](const Line& line) {
        if (!line.kind->put_back || line.stands || line.path.parent_path() != folder) return false;
        const auto device = home_device(record, line);
        if (!device) return true;
        const Found found = found_at(line, *device);
        return found == Found::Recorded || found == Found::Untold;
    });
}

void DeadWork::sweep_lines(const std::filesystem::path* folder, const KeepWork& keep, const WhatStays& stays) {
    new_pass();
    for (int pass = 0; pass < 3; ++pass) {
        for (Record& record : records_) {
            for (Line& line : record.lines) {
                if (sweep_pass(*line.kind) == pass) sweep_line(record, line, folder, keep, stays);
            }
        }
    }
}

void DeadWork::sweep_line(Record& record, Line& line, const std::filesystem::path* folder, const KeepWork& keep,
                          const WhatStays& stays) {
    if (line.done || (folder && home_folder(*line.kind, line.path) != *folder)) return;
    record.touched = true;
    if (keep && keep(line.path)) return;
    // Nothing is touched where the folder is out of reach for now, or another than the line's: a
    // later start sees to it.
    const auto device = home_device(record, line);
    if (!device) {
        line.done = record.past_bound;
        return;
    }
    const auto meta = platform::metadata(line.path, false);
    const auto identity = identity_on(*device, line);
    switch (found_at(line, *device, meta ? std::optional(*meta) : std::nullopt)) {
    case Found::Recorded: break;
    case Found::Untold: line.done = record.past_bound; return;
    case Found::Nothing:
    case Found::Other: line.done = true; return;
    }
    // What a run set aside is never removed: it goes back, or stays where it is (and the folder
    // holding it with it) for a later start, until the record lets go of it.
    if (line.kind->put_back) {
        // Its name still holds the run's own file, which this sweep could not remove: a later
        // start removes it first, and puts this one back at its name rather than beside it.
        const std::filesystem::path name = line.path.parent_path().parent_path() / line.path.filename();
        if (std::ranges::any_of(record.lines, [&](const Line& placed) {
                return placed.kind->placed && !placed.kind->put_back && !placed.done && placed.path == name;
            })) {
            line.done = record.past_bound;
            return;
        }
        line.done = put_back(line.path) || record.past_bound;
        return;
    }
    if (line.kind->item == WorkItem::Folder && holds_set_aside(record, line.path)) {
        line.done = record.past_bound;
        return;
    }
    // A placed file is told by its identity, last-write time included: its time says when its
    // data was written, not when it took its name.
    // In the temporary root (a file staged in a work folder there) no age is asked, as of the
    // root's own items: the record's run is gone.
    if (!line.kind->placed && !lies_in(root_, line.path) && !past_grace(line.written.value_or(meta->mtime), now_))
        return;
    const auto removed = platform::remove_unless_held(line.path, held_item(*line.kind), identity ? &*identity : nullptr);
    // What stays of one not removed whole is left to a later start, which tries again.
    if (removed && *removed) line.done = true;
    else if (!removed && stays) stays(removed.error());
}

bool DeadWork::finished(Record& record, const Line& line) {
    if (line.done) return true;
    const auto device = home_device(record, line);
    if (!device) return record.past_bound;
    switch (found_at(line, *device)) {
    case Found::Recorded: return false;
    case Found::Untold: return record.past_bound;
    case Found::Nothing:
    case Found::Other: break;
    }
    return true;
}

void DeadWork::sweep_folder(const std::filesystem::path& folder, const KeepWork& keep) {
    if (records_.empty()) return;
    const std::filesystem::path key = record_folder(folder);
    // The caller knows what its run needs by the form of the folder it gave.
    const KeepWork keep_as_given = keep ? KeepWork([&](const std::filesystem::path& path) {
        return keep(folder / path.lexically_relative(key));
    }) : KeepWork();
    sweep_lines(&key, keep_as_given, {});
}

void DeadWork::sweep_all(const WhatStays& stays) {
    for (Record& record : records_) record.touched = true;
    sweep_lines(nullptr, {}, stays);
}

void DeadWork::drop_finished_records() {
    new_pass();
    for (Record& record : records_) {
        if (!record.touched) continue;
        const bool all_finished =
            std::ranges::all_of(record.lines, [&](const Line& line) { return finished(record, line); });
        // Removed while its lock is ours.
        if (all_finished) ::unlink(record.path.c_str());
    }
    records_.clear();
}

namespace {

// `records_done` is told once the records are let go, before the items of the root are removed.
void purge_root(const std::filesystem::path& root, FileTime now, const WhatStays& stays,
                void (*records_done)()) {
    auto listing = read_dir_retry(root);
    if (!listing) {
        if (records_done) records_done();
        return;
    }
    struct Seen {
        std::filesystem::path path;
        const WorkKind* kind;
    };
    std::vector<Seen> seen;
    for (const DirEntry& item : *listing) {
        const auto kind = std::ranges::find_if(work::ALL, [&](const WorkKind* k) {
            return k->place == WorkPlace::TempRoot && k != &work::BESIDE_RECORD && k != &work::BESIDE_RECORD_UNTOLD &&
                   matches_temp_root(item.name, *k);
        });
        if (kind != std::end(work::ALL)) seen.push_back({root / item.name, *kind});
    }
    {
        DeadWork dead = DeadWork::read_at(root, now);
        dead.sweep_all(stays);
    }
    if (records_done) records_done();
    for (const Seen& item : seen) sweep_work_item(item.path, *item.kind, stays);
}

}  // namespace

void purge_dead_work_at(const std::filesystem::path& root, FileTime now, const WhatStays& stays) {
    purge_root(root, now, stays, nullptr);
}

void purge_dead_work(const WhatStays& stays) {
    if (auto root = platform::private_temp_root()) purge_root(*root, platform::filetime_now(), stays, records_let_go);
    else records_let_go();
}

void purge_in_background(std::function<void()> tidy) {
    BackgroundPurge& purge = background_purge();
    {
        std::lock_guard lock(purge.mutex);
        if (purge.running) return;
        purge.running = purge.records_pending = true;
    }
    const auto run = [tidy = std::move(tidy)] {
        tidy();
        BackgroundPurge& state = background_purge();
        std::lock_guard lock(state.mutex);
        state.running = state.records_pending = false;
        state.changed.notify_all();
    };
    try {
        std::thread(run).detach();
    } catch (const std::system_error&) {
        run();  // no thread to be had: the start waits for its purge, as it did before
    }
}

bool wait_for_background_purge(std::optional<std::chrono::milliseconds> limit) {
    BackgroundPurge& purge = background_purge();
    std::unique_lock lock(purge.mutex);
    const auto ended = [&] { return !purge.running; };
    if (!limit) {
        purge.changed.wait(lock, ended);
        return true;
    }
    return purge.changed.wait_for(lock, *limit, ended);
}

int end_after_purge(int status, std::chrono::milliseconds limit) {
    if (wait_for_background_purge(limit)) return status;
    std::fflush(stdout);
    std::fflush(stderr);
    platform::exit_now(status);
}

}  // namespace qv
