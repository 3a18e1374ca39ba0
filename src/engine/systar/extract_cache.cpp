#include "engine/systar/extract_cache.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <exception>

#include <fmt/format.h>

#include "base/utf8.h"
#include "engine/systar/listing.h"
#include "engine/systar/runner.h"
#include "platform/beneath.h"
#include "platform/file.h"

namespace qv::systar {

namespace {

// Holds the cache lock; an exception leaving the holder marks the cache broken for good.
class CacheLock {
public:
    explicit CacheLock(ExtractCache& cache)
        : lock_(cache.mutex), cache_(cache), exceptions_(std::uncaught_exceptions()) {}
    ~CacheLock() {
        if (std::uncaught_exceptions() > exceptions_) cache_.broken = true;
    }
    CacheLock(const CacheLock&) = delete;
    CacheLock& operator=(const CacheLock&) = delete;

private:
    std::unique_lock<std::mutex> lock_;
    ExtractCache& cache_;
    int exceptions_;
};

bool exists_no_follow(const std::filesystem::path& p) { return platform::metadata(p, false).has_value(); }

bool is_pattern_special(char c) { return c == '*' || c == '?' || c == '[' || c == ']' || c == '\\'; }

}  // namespace

namespace {

// What bsdtar says of a member whose data it wrote whole when it cannot give the file the
// archive's time, owner, mode or attributes (in a sandbox, on some file systems).
constexpr std::string_view METADATA_COMPLAINTS[] = {
    "Can't restore time", "Can't update time", "Can't set permissions", "Can't set user", "Can't set group",
    "Can't restore ACL", "Can't restore xattr", "Cannot restore extended attributes", "Can't set fflags",
};
constexpr std::string_view DELAYED_EXIT = "Error exit delayed from previous errors.";

}  // namespace

BsdtarComplaint read_complaint(std::string_view text, const std::vector<Entry>& entries) {
    // Each line without its "bsdtar: " and leading "./", in order, for the names to be found.
    std::set<std::string> lines;
    BsdtarComplaint complaint;
    for (std::string_view line : split_fields(text, '\n')) {
        line = trim_white_space(line);
        if (line.starts_with("bsdtar: ")) line.remove_prefix(8);
        while (line.starts_with("./")) line.remove_prefix(2);
        // The name as the listing gave it: bsdtar escapes both alike.
        if (!line.empty()) lines.emplace(unescape_listing(line));
    }
    std::set<std::string> about_metadata;  // the lines that speak of a member's metadata alone
    const auto named = [&](std::string_view name) {
        if (name.empty()) return false;
        const std::string head = std::string(name) + ": ";
        bool damage = false;
        for (auto at = lines.lower_bound(head); at != lines.end() && at->starts_with(head); ++at) {
            const std::string_view reason = std::string_view(*at).substr(head.size());
            if (std::ranges::any_of(METADATA_COMPLAINTS, [&](std::string_view m) { return reason.starts_with(m); }))
                about_metadata.insert(*at);
            else
                damage = true;
        }
        return damage;
    };
    for (const Entry& e : entries) {
        const std::string raw = e.raw_name ? std::string(e.raw_name->begin(), e.raw_name->end()) : std::string();
        const bool by_name = named(e.name), by_raw = named(raw);
        if (!e.is_dir && (by_name || by_raw)) complaint.damaged.insert(e.name);
    }
    complaint.metadata_only = std::ranges::all_of(
        lines, [&](const std::string& line) { return line == DELAYED_EXIT || about_metadata.contains(line); });
    return complaint;
}

namespace {

// How bsdtar (in the C.UTF-8 locale it runs in) words the errors that mean no room where it wrote.
struct NoRoom {
    int code;
    std::string_view said;
};
constexpr NoRoom NO_ROOM[] = {{ENOSPC, "No space left on device"}, {EDQUOT, "Disk quota exceeded"}};

}  // namespace

ArchiveError bsdtar_failure(std::string_view complaint) {
    // Only the reason of a line ("NAME: Write failed: REASON") tells: a member's name may say anything.
    for (std::size_t at = 0; at < complaint.size();) {
        const std::size_t end = std::min(complaint.find('\n', at), complaint.size());
        const std::string_view line = complaint.substr(at, end - at);
        const std::size_t colon = line.rfind(": ");
        const std::string_view reason = colon == std::string_view::npos ? line : line.substr(colon + 2);
        for (const NoRoom& room : NO_ROOM)
            if (reason.starts_with(room.said)) return ArchiveError::io(room.code);
        at = end + 1;
    }
    return ArchiveError::corrupt(fmt::format("bsdtar 解压失败: {}", complaint));
}

ArchiveError archive_ends_early(std::string_view complaint) {
    return ArchiveError::corrupt(fmt::format("bsdtar 解压失败（归档提前结束）: {}", complaint));
}

Result<std::filesystem::path> ensure_extract_cache(BsdtarArchive& archive) {
    CacheLock lock(archive.cache);
    QV_ENSURE(!archive.cache.broken, ArchiveError::corrupt("解压缓存锁已损坏"));
    if (archive.cache.folder) return archive.cache.folder->path();

    WorkFolder folder = QV_TRY(make_work_folder(work::BSDTAR_CACHE));
    const platform::ProcessOutput run =
        QV_TRY(run_bsdtar(archive.tar_dir, {"-xf", archive.path.native(), "-C", folder.path().native()}));
    open_folders_to_owner(folder.path());
    std::string err;
    if (run.status != 0) {
        err = stderr_text(run.err);
        // Out of room in the temporary folder: what bsdtar left there says nothing of the archive.
        if (ArchiveError failure = bsdtar_failure(err); failure.kind == ErrorKind::Io)
            return fail(in_work_root(std::move(failure)));
        const bool wrote_files = !walk_files(folder.path()).empty();
        // With encrypted members listed, bsdtar's complaint about them is expected: the others
        // are in the folder and the encrypted ones are never taken from it.
        const bool encryption_known =
            std::any_of(archive.entries.begin(), archive.entries.end(), [](const Entry& e) { return e.encrypted; });
        if (!(encryption_known && wrote_files)) {
            QV_TRY(check_encrypt_message(err));
            // bsdtar wrote into the temporary root: a disk full there is that folder's.
            QV_ENSURE(wrote_files, in_work_root(folder.path(), bsdtar_failure(err)));
        }
    }
    // A run that ended with an error is kept for the members it wrote whole; those it complained
    // about are never taken from it.
    const BsdtarComplaint complaint = read_complaint(err, archive.entries);
    archive.cache.clean = run.status == 0 || complaint.metadata_only;
    archive.cache.complaint = err;
    archive.cache.damaged = complaint.damaged;
    archive.cache.folder = std::move(folder);
    return archive.cache.folder->path();
}

bool cache_is_clean(BsdtarArchive& archive) {
    CacheLock lock(archive.cache);
    return !archive.cache.broken && archive.cache.folder && archive.cache.clean;
}

std::optional<std::filesystem::path> cached_extract_dir(BsdtarArchive& archive) {
    CacheLock lock(archive.cache);
    if (archive.cache.broken || !archive.cache.folder) return std::nullopt;
    return archive.cache.folder->path();
}

void clear_extract_cache(BsdtarArchive& archive) {
    CacheLock lock(archive.cache);
    if (archive.cache.broken) return;
    archive.cache.folder.reset();
    archive.cache.clean = false;
    archive.cache.complaint.clear();
    archive.cache.damaged.clear();
}

std::optional<std::string> cache_complaint_about(BsdtarArchive& archive, const Entry& entry) {
    CacheLock lock(archive.cache);
    if (!archive.cache.damaged.contains(entry.name)) return std::nullopt;
    return archive.cache.complaint;
}

std::optional<std::string> cache_failure(BsdtarArchive& archive) {
    CacheLock lock(archive.cache);
    if (archive.cache.broken || !archive.cache.folder || archive.cache.clean) return std::nullopt;
    return archive.cache.complaint;
}

std::string member_pattern(const SafeName& parts) {
    std::string pattern;
    for (const auto& part : parts) {
        if (!pattern.empty()) pattern.push_back('/');
        const bool plain = std::none_of(part.begin(), part.end(), [](char c) {
            return static_cast<unsigned char>(c) >= 0x80 || is_pattern_special(c);
        });
        pattern += plain ? part : "*";
    }
    return pattern;
}

std::filesystem::path join_path_parts(const std::filesystem::path& base, const SafeName& parts) {
    std::filesystem::path out = base;
    for (const auto& part : parts) out /= part;
    return out;
}

namespace {

// Shows `visit` every item below `root` (its path and metadata), each folder before what it
// holds; links are never walked into.
template <class Visit>
void walk_below(const std::filesystem::path& root, Visit visit) {
    std::vector<std::filesystem::path> folders{root};
    while (!folders.empty()) {
        const std::filesystem::path folder = std::move(folders.back());
        folders.pop_back();
        auto items = read_dir_retry(folder);
        if (!items) continue;
        for (const DirEntry& item : *items) {
            std::filesystem::path full = folder / item.name;
            visit(full, item.metadata);
            if (item.metadata.kind == platform::FileKind::Folder) folders.push_back(std::move(full));
        }
    }
}

}  // namespace

std::vector<std::filesystem::path> walk_files(const std::filesystem::path& root) {
    std::vector<std::filesystem::path> files;
    walk_below(root, [&](const std::filesystem::path& path, const platform::Metadata& meta) {
        if (meta.kind != platform::FileKind::Folder) files.push_back(path);
    });
    return files;
}

void open_folders_to_owner(const std::filesystem::path& root) {
    walk_below(root, [](const std::filesystem::path& path, const platform::Metadata& meta) {
        if (meta.kind == platform::FileKind::Folder && (meta.mode & S_IRWXU) != S_IRWXU)
            (void)platform::set_permissions(path, meta.mode | S_IRWXU);
    });
}

std::size_t count_outside_dest(const std::filesystem::path& dest, const std::vector<std::filesystem::path>& files) {
    std::error_code ec;
    const std::filesystem::path root = std::filesystem::weakly_canonical(dest, ec);
    const std::filesystem::path base = ec ? dest.lexically_normal() : root;
    std::size_t outside = 0;
    for (const auto& file : files) {
        // The file itself may be a link (which is not a write through it); its folder is resolved.
        std::filesystem::path folder = std::filesystem::weakly_canonical(file.parent_path(), ec);
        if (ec) folder = file.parent_path().lexically_normal();
        const std::filesystem::path where = folder / file.filename();
        auto b = base.begin();
        auto w = where.begin();
        for (; b != base.end() && w != where.end() && *b == *w; ++b, ++w) {}
        // A trailing empty component of the base ("dest/") matches anything.
        if (b != base.end() && !(std::next(b) == base.end() && b->empty())) ++outside;
    }
    return outside;
}

std::optional<std::filesystem::path> find_member_file(const std::filesystem::path& base, const Entry& entry,
                                                      const SafeName& parts) {
    std::filesystem::path by_name = join_path_parts(base, parts);
    if (exists_no_follow(by_name)) return by_name;
    if (!entry.raw_name) return std::nullopt;
    // The raw bytes split at '/' only: this is how bsdtar itself names the file on Linux.
    const std::string raw(entry.raw_name->begin(), entry.raw_name->end());
    std::filesystem::path by_bytes = base;
    bool any = false;
    for (std::string_view part : split_fields(raw, '/')) {
        if (part.empty() || part == ".") continue;
        if (part == ".." || part.find('\0') != std::string::npos) return std::nullopt;
        by_bytes /= part;
        any = true;
    }
    if (any && exists_no_follow(by_bytes)) return by_bytes;
    return std::nullopt;
}

Result<MemberFile> locate_member(BsdtarArchive& archive, const Entry& entry, const SafeName& parts,
                                 const WorkKind& kind, bool prefer_cache, bool must_be_whole) {
    MemberFile member;
    // With the cache filled, members are plain copies from it: no private folder is needed.
    std::optional<std::filesystem::path> cache = prefer_cache ? cached_extract_dir(archive) : std::nullopt;
    if (cache && must_be_whole && !cache_is_clean(archive)) cache.reset();
    if (!cache) {
        member.private_dir = QV_TRY(make_work_folder(kind));
        // A copy: the folder's own path is gone once it is removed, and the error may name it.
        const std::filesystem::path folder = member.private_dir.path();
        auto run = run_bsdtar(archive.tar_dir, {"-xf", archive.path.native(), "-C", folder.native(), "--",
                                                member_pattern(parts)});
        if (run) open_folders_to_owner(folder);
        // A run that complains only of times or modes wrote the member whole.
        if (run && (run->status == 0 || read_complaint(stderr_text(run->err), archive.entries).metadata_only)) {
            if (auto file = find_member_file(folder, entry, parts)) {
                member.file = *file;
                return member;
            }
        }
        member.private_dir.remove();
        if (must_be_whole) {
            if (!run) return fail(run.error());
            return fail(in_work_root(folder, bsdtar_failure(stderr_text(run->err))));
        }
        cache = QV_TRY(ensure_extract_cache(archive));
    }
    // bsdtar complained about the member when it filled the cache: what it wrote is not whole.
    if (const auto complaint = cache_complaint_about(archive, entry))
        return fail(in_work_root(*cache, bsdtar_failure(*complaint)));
    auto file = find_member_file(*cache, entry, parts);
    if (!file) {
        // A run that ended with an error stopped before the member: that is what went wrong.
        if (const auto failure = cache_failure(archive)) return fail(in_work_root(*cache, bsdtar_failure(*failure)));
        return fail(ArchiveError::corrupt(
            fmt::format("条目 {} 未能在解压缓存中找到（归档可能使用了不支持的名称编码）", entry.name)));
    }
    member.file = *file;
    return member;
}

}  // namespace qv::systar
