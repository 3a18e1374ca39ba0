#include "engine/core/work_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

#include "base/paths.h"
#include "engine/core/file_helpers.h"
#include "platform/file.h"
#include "platform/file_lock.h"
#include "platform/temp_root.h"

namespace qv {

namespace {

constexpr FileTime TICKS_PER_SECOND = 10'000'000;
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

std::mutex live_mutex;
std::vector<LiveItem>& live_items() {
    static auto* items = new std::vector<LiveItem>;  // outlives every holder at exit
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

// The record of the items beside the user's files: "f" or "d" (file or folder) and the kind's
// prefix, then the path, each ended by a zero byte, appended when an item is made. It exists,
// held, while the process has any such item, and is removed with the last one (or at the
// process's end). A record of a process that is gone tells the start-up purge where to look.
struct BesideRecord {
    std::mutex mutex;
    WorkFile file;
    std::uint64_t end = 0;
    std::size_t live = 0;
};

BesideRecord& beside_record() {
    static auto* record = new BesideRecord;  // outlives every holder at exit
    return *record;
}

Status note_beside(const std::filesystem::path& path, const WorkKind& kind) {
    BesideRecord& record = beside_record();
    std::lock_guard lock(record.mutex);
    if (record.file.path().empty()) {
        record.file = QV_TRY(make_work_file(work::BESIDE_RECORD));
        record.end = 0;
    }
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    std::string line(1, kind.item == WorkItem::File ? 'f' : 'd');
    line += kind.prefix;
    line.push_back('\0');
    line += (ec ? path : absolute).native();
    line.push_back('\0');
    const ssize_t wrote = ::pwrite(record.file.fd(), line.data(), line.size(), static_cast<off_t>(record.end));
    if (wrote != static_cast<ssize_t>(line.size())) return fail(ArchiveError::io(wrote < 0 ? errno : ENOSPC));
    record.end += line.size();
    ++record.live;
    return {};
}

void forget_beside() {
    BesideRecord& record = beside_record();
    std::lock_guard lock(record.mutex);
    if (record.live > 0 && --record.live == 0) {
        record.file.remove();
        record.end = 0;
    }
}

// ---- making ---------------------------------------------------------------------------------

Result<platform::Fd> create_locked_file(const std::filesystem::path& path) {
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
    if (auto held = platform::hold_for_tidying(fd); !held) {
        ::unlink(path.c_str());
        return fail(held.error());
    }
    return fd;
}

bool name_taken(const ArchiveError& error) { return error.kind == ErrorKind::Io && error.os_code == EEXIST; }

template <class Item, class Name, class Make>
Result<Item> make_with_fresh_name(const WorkKind& kind, Name&& name_for, Make&& make) {
    for (int attempt = 1;; ++attempt) {
        const std::string digits = QV_TRY(fresh_digits(kind));
        auto made = make(name_for(digits));
        if (made || !name_taken(made.error()) || attempt == NAME_ATTEMPTS) return made;
    }
}

// An item beside the user's files is written down before it is made: a run killed in between
// leaves a record of a name that does not exist, never an item that no record lists.
template <class Make>
auto made_recorded(const std::filesystem::path& path, const WorkKind& kind, Make&& make) -> decltype(make()) {
    const bool beside = kind.place != WorkPlace::TempRoot;
    if (beside) QV_TRY(note_beside(path, kind));
    auto made = make();
    if (!made && beside) forget_beside();
    return made;
}

}  // namespace

Result<WorkFile> make_work_file_at(const std::filesystem::path& path, const WorkKind& kind) {
    return made_recorded(path, kind, [&]() -> Result<WorkFile> {
        WorkFile file;
        file.beside_ = kind.place != WorkPlace::TempRoot;
        file.fd_ = QV_TRY(create_locked_file(path));
        file.path_ = path;
        note_live(path, WorkItem::File);
        return file;
    });
}

Result<WorkFolder> make_work_folder_at(const std::filesystem::path& path, const WorkKind& kind) {
    return made_recorded(path, kind, [&]() -> Result<WorkFolder> {
        WorkFolder folder;
        folder.held_ = QV_TRY(platform::HeldFolder::make(path));
        if (struct stat made {}; ::lstat(path.c_str(), &made) == 0 && (made.st_mode & 07777) != 0700)
            (void)::chmod(path.c_str(), 0700);
        folder.beside_ = kind.place != WorkPlace::TempRoot;
        note_live(path, WorkItem::Folder);
        return folder;
    });
}

// ---- WorkFile -------------------------------------------------------------------------------

WorkFile::WorkFile(WorkFile&& other) noexcept
    : path_(std::exchange(other.path_, {})), fd_(std::move(other.fd_)), beside_(std::exchange(other.beside_, false)) {}

WorkFile& WorkFile::operator=(WorkFile&& other) noexcept {
    if (this != &other) {
        remove();
        path_ = std::exchange(other.path_, {});
        fd_ = std::move(other.fd_);
        beside_ = std::exchange(other.beside_, false);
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

void WorkFile::let_go() {
    forget_live(path_);
    if (beside_) forget_beside();
    beside_ = false;
    path_.clear();
    fd_.reset();
}

void WorkFile::remove() {
    if (path_.empty()) return;
    // Removed while still held, so no start takes it for a dead run's meanwhile.
    ::unlink(path_.c_str());
    let_go();
}

Status WorkFile::commit(const std::filesystem::path& target, bool durable) {
    if (durable) {
        QV_TRY(replace_file_with_retry(path_, target));
    } else {
        QV_TRY(with_retry("replace-own", target, [&]() -> Status {
            if (::rename(path_.c_str(), target.c_str()) != 0) return fail(ArchiveError::last_os_error());
            return {};
        }));
    }
    // rename(2) of one name of a file onto another name of the same file does nothing: the work
    // name would stay as a third name.
    struct stat left {}, placed {};
    if (::lstat(path_.c_str(), &left) == 0 && ::lstat(target.c_str(), &placed) == 0 && left.st_dev == placed.st_dev &&
        left.st_ino == placed.st_ino)
        ::unlink(path_.c_str());
    let_go();
    return {};
}

Status WorkFile::commit_to_free_name(const std::filesystem::path& target) {
    QV_TRY(platform::rename_no_replace(path_, target));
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

WorkFolder& WorkFolder::operator=(WorkFolder&& other) noexcept {
    if (this != &other) {
        remove();
        held_ = std::move(other.held_);
        beside_ = std::exchange(other.beside_, false);
    }
    return *this;
}

void WorkFolder::remove() {
    if (held_.path().empty()) return;
    const std::filesystem::path path = held_.path();
    held_.remove();
    forget_live(path);
    if (beside_) forget_beside();
    beside_ = false;
}

// ---- makers ---------------------------------------------------------------------------------

namespace {

// A fresh item named by `name_for` (given the digits), made by `make_at`.
template <class Item, class Name>
Result<Item> make_named(const WorkKind& kind, Name&& name_for,
                        Result<Item> (*make_at)(const std::filesystem::path&, const WorkKind&)) {
    return make_with_fresh_name<Item>(kind, name_for,
                                      [&](const std::filesystem::path& path) { return make_at(long_path(path), kind); });
}

template <class Item>
Result<Item> make_in_root(const WorkKind& kind, std::uint64_t number,
                          Result<Item> (*make_at)(const std::filesystem::path&, const WorkKind&)) {
    const std::filesystem::path root = QV_TRY(platform::private_temp_root());
    return make_named<Item>(
        kind, [&](const std::string& digits) { return root / temp_root_name(kind, number, digits); }, make_at);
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
    std::string kept(target_name);
    const std::size_t fixed = 1 + 1 + kind.prefix.size() + 1 + digits.size() + BESIDE_SUFFIX.size();
    if (fixed + kept.size() > NAME_MAX_BYTES) {
        std::size_t cut = NAME_MAX_BYTES > fixed ? NAME_MAX_BYTES - fixed : 0;
        // Cut on a character boundary, so the name stays valid UTF-8 where the target's was.
        while (cut > 0 && (static_cast<unsigned char>(kept[cut]) & 0xC0) == 0x80) --cut;
        kept.resize(cut);
    }
    return "." + kept + "." + std::string(kind.prefix) + "-" + std::string(digits) + std::string(BESIDE_SUFFIX);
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

std::optional<std::string> beside_target_name(std::string_view name, const WorkKind& kind) {
    if (kind.place != WorkPlace::Beside || !matches_beside(name, kind, {})) return std::nullopt;
    const std::size_t tail = 1 + kind.prefix.size() + 1 + digit_count(kind.digits) + BESIDE_SUFFIX.size();
    return std::string(name.substr(1, name.size() - 1 - tail));
}

// ---- sweeping -------------------------------------------------------------------------------

namespace {

bool holds_a_folder(const std::filesystem::path& folder) {
    auto listing = read_dir_retry(folder);
    if (!listing) return true;  // what cannot be looked into is not taken
    return std::ranges::any_of(*listing, [](const DirEntry& e) { return e.metadata.is_dir(); });
}

bool past_grace(FileTime written, FileTime now) {
    return now >= written && (now - written) / TICKS_PER_SECOND >= static_cast<FileTime>(WORK_GRACE_SECS);
}

// What sweep_work_item looks at before it tries the lock; false when the item stays.
bool looks_left_behind(const std::filesystem::path& path, const WorkKind& kind, FileTime now) {
    if (!is_work_name(path.filename().native(), kind)) return false;
    const auto meta = platform::metadata(path, false);
    if (!meta) return false;
    const bool fits = kind.item == WorkItem::File ? meta->kind == platform::FileKind::File : meta->is_dir();
    if (!fits || !past_grace(meta->mtime, now)) return false;
    return !(kind.item == WorkItem::Folder && kind.flat && holds_a_folder(path));
}

}  // namespace

bool sweep_work_item(const std::filesystem::path& path, const WorkKind& kind, FileTime now, const WhatStays& stays) {
    if (!looks_left_behind(path, kind, now)) return false;
    const auto removed = platform::remove_unless_held(
        path, kind.item == WorkItem::File ? platform::HeldItem::File : platform::HeldItem::Folder);
    if (removed) return *removed;
    if (stays) stays(removed.error());
    return true;
}

void sweep_beside(const std::filesystem::path& target, std::span<const WorkKind* const> kinds, const KeepWork& keep) {
    if (!target.has_filename()) return;
    const std::filesystem::path folder = target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
    auto listing = read_dir_retry(long_path(folder));
    if (!listing) return;
    const std::string target_name = target.filename().native();
    const FileTime now = platform::filetime_now();
    for (const DirEntry& item : *listing) {
        if (!item.name.starts_with('.')) continue;
        for (const WorkKind* kind : kinds) {
            if (!is_work_name(item.name, *kind, target_name)) continue;
            const std::filesystem::path path = folder / item.name;
            if (!keep || !keep(path)) sweep_work_item(long_path(path), *kind, now);
            break;
        }
    }
}

void remove_work_items() {
    BesideRecord& record = beside_record();
    std::lock_guard record_lock(record.mutex);
    std::vector<LiveItem> items;
    {
        std::lock_guard lock(live_mutex);
        items.swap(live_items());
    }
    for (const LiveItem& item : items) {
        if (item.item == WorkItem::File) ::unlink(item.path.c_str());
        else platform::remove_tree_quietly(item.path);
    }
    // The record went with the rest: an item made later starts a new one.
    record.file = WorkFile();
    record.end = 0;
    record.live = 0;
}

namespace {

// The kind a record's line names: its item letter and prefix.
const WorkKind* recorded_kind(std::string_view field) {
    if (field.empty()) return nullptr;
    const WorkItem item = field.front() == 'f' ? WorkItem::File : WorkItem::Folder;
    field.remove_prefix(1);
    for (const WorkKind* kind : work::ALL)
        if (kind->place != WorkPlace::TempRoot && kind->item == item && kind->prefix == field) return kind;
    return nullptr;
}

// Sweeps what a dead process's record lists; true when nothing of it may still be swept later
// (every item went, or is not one of ours any more).
bool sweep_recorded(const std::filesystem::path& record, FileTime now, const WhatStays& stays) {
    auto bytes = read_file_retry(record);
    if (!bytes) return false;
    const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    bool done = true;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t prefix_end = text.find('\0', at);
        if (prefix_end == std::string_view::npos) break;
        const std::size_t path_end = text.find('\0', prefix_end + 1);
        if (path_end == std::string_view::npos) break;
        const WorkKind* kind = recorded_kind(text.substr(at, prefix_end - at));
        const std::filesystem::path path(std::string(text.substr(prefix_end + 1, path_end - prefix_end - 1)));
        at = path_end + 1;
        if (!kind || sweep_work_item(path, *kind, now, stays)) continue;
        // Still there, young or held by a live process: a later start looks again.
        const auto meta = platform::metadata(path, false);
        if (meta && is_work_name(path.filename().native(), *kind) &&
            (!past_grace(meta->mtime, now) || platform::is_locked_by_another(path)))
            done = false;
    }
    return done;
}

}  // namespace

void purge_dead_work_at(const std::filesystem::path& root, FileTime now, const WhatStays& stays) {
    auto listing = read_dir_retry(root);
    if (!listing) return;
    for (const DirEntry& item : *listing) {
        const auto kind = std::ranges::find_if(work::ALL, [&](const WorkKind* k) {
            return k->place == WorkPlace::TempRoot && matches_temp_root(item.name, *k);
        });
        if (kind == std::end(work::ALL)) continue;
        const std::filesystem::path path = root / item.name;
        if (*kind != &work::BESIDE_RECORD) {
            sweep_work_item(path, **kind, now, stays);
            continue;
        }
        // A record is read while its lock is ours, so that no other start reads it meanwhile.
        if (!looks_left_behind(path, **kind, now)) continue;
        auto lock = platform::try_lock_existing(path);
        if (!lock) continue;
        if (sweep_recorded(path, now, stays)) ::unlink(path.c_str());
    }
}

void purge_dead_work(const WhatStays& stays) {
    if (auto root = platform::private_temp_root()) purge_dead_work_at(*root, platform::filetime_now(), stays);
}

}  // namespace qv
