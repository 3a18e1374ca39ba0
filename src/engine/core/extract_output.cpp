#include "engine/core/extract_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>

#include <fmt/format.h>

#include "base/paths.h"
#include "engine/core/sibling_names.h"
#include "base/utf8.h"
#include "platform/beneath.h"
#include "platform/file.h"

namespace qv {
namespace {

// The kernel gives up after 40 links in one lookup; so does the check.
constexpr int MAX_LINK_HOPS = 40;

std::filesystem::path below(const std::filesystem::path& dest, const std::filesystem::path& path) {
    return path.lexically_relative(dest);
}

ArchiveError through_link(const std::filesystem::path& path) {
    return ArchiveError::security("拒绝经由符号链接写入: " + path_to_lossy_string(path));
}

ArchiveError link_refused(std::string_view name) {
    return ArchiveError::security(fmt::format("符号链接条目默认不解出: {}", name));
}

Status map_beneath_error(ArchiveError error, const std::filesystem::path& path) {
    if (error.kind == ErrorKind::Io && (error.os_code == ELOOP || error.os_code == EXDEV))
        return fail(through_link(path));
    return fail(std::move(error));
}

// What replaces an existing item during extraction, or stands in for a large entry's free name
// until the entry is whole, waits in a work file beside it.
Result<WorkFile> replacement_beside(const std::filesystem::path& target) {
    return make_work_file_beside(target, work::EXTRACT_PARTIAL);
}

// The process's umask, read once: it is asked for every file an extraction makes.
unsigned umask_bits() {
    static const unsigned mask = platform::process_umask();
    return mask;
}

// Whether the policy lets an entry's data replace what stands at the name: never a folder, nor a
// file marked read-only (it keeps its mark against extraction, as on a system that enforces it).
Status may_replace(const platform::Metadata& existing) {
    QV_ENSURE(!existing.is_dir(), ArchiveError::io(EISDIR));
    QV_ENSURE(existing.kind != platform::FileKind::File || !existing.read_only, ArchiveError::io(EACCES));
    return {};
}

std::filesystem::path joined_under(const std::filesystem::path& dest, const std::vector<std::string>& stack) {
    std::filesystem::path p = dest;
    for (const auto& part : stack) p /= part;
    return p;
}


// Where a new link goes under the policy: the path, or nothing when skipped.
Result<std::optional<std::filesystem::path>> link_place(const std::filesystem::path& dest,
                                                        const std::filesystem::path& at, OverwritePolicy policy) {
    QV_TRY(make_folders_below(dest, at.parent_path()));
    const auto existing = platform::metadata(at, false);
    if (!existing) return std::optional(at);
    if (policy == OverwritePolicy::Skip) return std::optional<std::filesystem::path>();
    if (policy == OverwritePolicy::Rename) return std::optional(security::unique_rename(at));
    QV_ENSURE(!existing->is_dir(), ArchiveError::io(EISDIR));
    return std::optional(at);
}

// Makes the link with `make` at `place`: in place when the name is free, else in a work folder
// beside it and then moved over the old item, so the old item stays until the link exists.
template <class Make>
Status place_link(const std::filesystem::path& place, Make&& make) {
    if (!platform::metadata(place, false)) return make(place);
    const WorkFolder folder = QV_TRY(make_work_folder_beside(place, work::LINK_STAGING));
    const std::filesystem::path link = folder.path() / place.filename();
    QV_TRY(make(link));
    return replace_file_with_retry(link, place);
}

ArchiveError hard_link_outside(std::string_view name) {
    return ArchiveError::security(fmt::format("硬链接目标不在目标文件夹中: {}", name));
}

// Makes `place` a second name of `source`, a regular file reached from `dest` without a link.
Status link_file_beneath(const std::filesystem::path& dest, std::string_view name, const std::filesystem::path& source,
                         const std::filesystem::path& place) {
    if (!platform::check_folders_beneath(dest, below(dest, source.parent_path()))) return fail(hard_link_outside(name));
    const auto meta = platform::metadata(source, false);
    QV_ENSURE(meta && meta->kind == platform::FileKind::File, hard_link_outside(name));
    // A name that already is the file (a link given twice, a link to itself) stays as it is.
    if (const auto there = platform::metadata(place, false);
        there && there->device == meta->device && there->inode == meta->inode)
        return {};
    return place_link(place, [&](const std::filesystem::path& at) { return platform::make_hardlink(source, at); });
}

Status make_hard_link(const std::filesystem::path& dest, const LinkRequest& link, const std::filesystem::path& place) {
    auto parts = sanitize_entry_name(link.target);
    if (!parts) return fail(hard_link_outside(link.name));
    auto source = safe_join(dest, *parts);
    if (!source) return fail(hard_link_outside(link.name));
    return link_file_beneath(dest, link.name, *source, place);
}

}  // namespace

Status make_folders_below(const std::filesystem::path& dest, const std::filesystem::path& folder,
                          std::vector<std::filesystem::path>* made) {
    auto walked = platform::make_folders_beneath(dest, below(dest, folder), made);
    // The destination itself is the caller's choice and may be missing yet, or reached by a link.
    if (!walked && walked.error().kind == ErrorKind::Io && walked.error().os_code == ENOENT &&
        !platform::metadata(dest, true)) {
        QV_TRY(platform::create_folders(long_path(dest)));
        walked = platform::make_folders_beneath(dest, below(dest, folder), made);
    }
    if (!walked) return map_beneath_error(std::move(walked.error()), folder);
    return {};
}

void KnownFolders::add(const std::filesystem::path& dest, const std::filesystem::path& folder) {
    for (std::filesystem::path at = folder; at.native().size() > dest.native().size(); at = at.parent_path())
        if (!folders_.insert(at.native()).second) break;
}

void KnownFolders::add_made(const std::vector<std::filesystem::path>& folders) {
    for (const std::filesystem::path& folder : folders) made_.insert(folder.native());
}

Status make_folders_below(const std::filesystem::path& dest, const std::filesystem::path& folder,
                          KnownFolders& known) {
    if (known.contains(folder)) return {};
    std::vector<std::filesystem::path> made;
    // Below a folder this run has already checked, only the rest of the path is walked.
    std::filesystem::path base = folder.parent_path();
    while (base.native().size() > dest.native().size() && !known.contains(base)) base = base.parent_path();
    Status walked;
    if (base.native().size() <= dest.native().size()) walked = make_folders_below(dest, folder, &made);
    else if (auto beneath = platform::make_folders_beneath(base, below(base, folder), &made); !beneath)
        walked = map_beneath_error(std::move(beneath.error()), folder);
    // A folder made before a later step failed is the run's all the same.
    known.add_made(made);
    QV_TRY(walked);
    known.add(dest, folder);
    return {};
}

// The entry's file exists and holds nothing yet: a point the fault injector sees ("made", the
// entry's name), where a test stops or kills the run.
Status FileOutput::made() const {
    if (int injected = platform::injected_fault("made", target_)) return fail(ArchiveError::io(injected));
    return {};
}

Status FileOutput::make_replacement() {
    if (replacement_.path().empty()) replacement_ = QV_TRY(replacement_beside(target_));
    return {};
}

Result<platform::File> FileOutput::create(unsigned mode) {
    if (!replaces()) {
        auto unnamed = platform::File::create_unnamed(long_path(target_.parent_path()), mode);
        if (unnamed) {
            unnamed_ = std::move(*unnamed);
            QV_TRY(made());
            return platform::File::borrowed(unnamed_.fd());
        }
        if (unnamed.error().os_code != EOPNOTSUPP) return fail(unnamed.error());
        // A file system without unnamed files: a hidden file beside the name stands in for one.
        target_was_free_ = free_beside_ = true;
    }
    QV_TRY(make_replacement());
    replacement_mode_ = mode;
    QV_TRY(made());
    return replacement_.borrow();
}

Status FileOutput::write_beside_when_large(std::uint64_t size) {
    declared_size_ = size;
    if (replaces() || size <= ONE_WRITE_BYTES || unnamed_.is_open()) return {};
    target_was_free_ = true;
    return {};
}

void FileOutput::start_over() {
    unnamed_ = platform::File();
    replacement_.remove();
    replacement_mode_.reset();
}

Status FileOutput::adopt_unnamed() {
    QV_TRY(make_replacement());
    const platform::Metadata meta = QV_TRY(unnamed_.metadata());
    platform::File copy = replacement_.borrow();
    std::vector<std::uint8_t> block(static_cast<std::size_t>(std::min<std::uint64_t>(meta.size, ONE_WRITE_BYTES)));
    for (std::uint64_t at = 0; at < meta.size;) {
        const std::size_t got = QV_TRY(unnamed_.read_at(at, block));
        QV_ENSURE(got > 0, ArchiveError::io(EIO));
        QV_TRY(copy.write_all(std::span(block).first(got)));
        at += got;
    }
    QV_TRY(replacement_.set_mode(meta.mode));
    QV_TRY(copy.set_modified_time(meta.mtime));
    unnamed_ = platform::File();
    replacement_mode_.reset();
    return {};
}

Result<bool> FileOutput::commit(const Entry* metadata) {
    // An entry whose writer never made its file (no data) still gets one, and still replaces what
    // stands there.
    if (!replaces() && !unnamed_.is_open()) QV_TRY(create());
    if (unnamed_.is_open()) {
        if (metadata) apply_entry_metadata(unnamed_, *metadata);
        return place(/*synced=*/false);
    }
    QV_TRY(make_replacement());
    if (replacement_mode_) QV_TRY(replacement_.set_mode(*replacement_mode_ & ~umask_bits()));
    if (metadata) apply_entry_metadata(replacement_.path(), *metadata);
    if (!target_was_free_ && run_ && run_->wrote(target_)) {
        // Over a copy this same run wrote, without waiting for the disk: nothing of the user's is
        // lost if the newer copy does not reach it.
        QV_TRY(replacement_.commit(target_, /*durable=*/false));
        run_->add_written(target_);
        return true;
    }
    if (!batched()) return place(/*synced=*/false);
    // The batch takes the data; this output still tells where it goes.
    FileOutput waiting = std::move(*this);
    target_ = waiting.target_;
    QV_TRY(run_->wait_in_batch(std::move(waiting)));
    return true;
}

Result<bool> FileOutput::commit_file(const std::filesystem::path& whole, const Entry* metadata) {
    replacement_.remove();
    unnamed_ = platform::File();
    whole_ = whole;
    if (batched() && replaces()) {
        // A file that cannot be read for its sync moves at once, as a rename alone.
        if (auto opened = File::open_read(whole_)) {
            whole_file_ = std::move(*opened);
            if (metadata) apply_entry_metadata(whole_, *metadata);
            FileOutput waiting = std::move(*this);
            target_ = waiting.target_;
            QV_TRY(run_->wait_in_batch(std::move(waiting)));
            return true;
        }
    }
    if (metadata) apply_entry_metadata(whole_, *metadata);
    return place(/*synced=*/false);
}

Status FileOutput::move_data(bool replace, bool synced) {
    if (unnamed_.is_open()) {
        if (!replace) {
            auto named = with_retry("replace-free", target_,
                                    [&] { return platform::name_unnamed(unnamed_, long_path(target_)); });
            if (named) {
                unnamed_ = platform::File();
                return {};
            }
            if (named.error().os_code != EOPNOTSUPP) return named;
            // This process cannot name it: moved as a hidden file standing in for a free name.
            target_was_free_ = free_beside_ = true;
        }
        // Over a file another program put at the name meanwhile, or where this process cannot
        // name the file: the data goes beside the name first, and moves as a hidden file does.
        QV_TRY(adopt_unnamed());
    }
    if (whole_.empty()) {
        if (synced) return replacement_.move_synced(target_, /*only_while_free=*/!replace);
        return replace ? replacement_.commit(target_, durable_)
                       : replacement_.commit_to_free_name(target_, durable_ && !free_beside_);
    }
    if (replace) return replace_file_with_retry(whole_, target_, durable_ && !synced);
    return with_retry("replace-free", target_, [&] { return platform::rename_no_replace(whole_, target_); });
}

Result<bool> FileOutput::place(bool synced) {
    const bool only_while_free = unnamed_.is_open() || (whole_.empty() ? target_was_free_ : !replacing_);
    for (;;) {
        auto moved = move_data(/*replace=*/!only_while_free, synced);
        if (moved) break;
        if (!only_while_free || moved.error().os_code != EEXIST) return fail(moved.error());
        // Another program took the name meanwhile: the policy decides again.
        if (policy_ == OverwritePolicy::Skip) {
            unnamed_ = platform::File();
            replacement_.remove();
            return false;
        }
        if (policy_ == OverwritePolicy::Rename) {
            target_ = run_ ? run_->free_sibling(asked_) : security::unique_rename(asked_);
            continue;
        }
        if (const auto existing = platform::metadata(target_, false)) QV_TRY(may_replace(*existing));
        QV_TRY(move_data(/*replace=*/true, synced));
        break;
    }
    if (run_) run_->add_written(target_);
    return true;
}

struct ExtractRun::Waiting {
    FileOutput out;
    std::uint64_t device = 0;            // of its data
    std::vector<std::uint64_t> entries;  // told where it went once it is there
};

ExtractRun::ExtractRun() = default;
ExtractRun::ExtractRun(OnFileWritten on_written) : on_written_(std::move(on_written)) {}
// What still waits (a run that ends without settling) goes with its hidden files: the names keep
// what they held.
ExtractRun::~ExtractRun() = default;

void ExtractRun::file_written(std::uint64_t index, const std::filesystem::path& file) {
    if (const auto waiting = batch_targets_.find(file.native()); waiting != batch_targets_.end()) {
        batch_[waiting->second].entries.push_back(index);
        batch_entries_.insert(index);
        return;
    }
    if (on_written_) on_written_(index, file);
}

Status ExtractRun::wait_in_batch(FileOutput&& out) {
    // The hidden file this output made is on the device it was made on, and holds what its
    // writer was declared to write; the caller's whole file, or one of a writer that declared
    // nothing, is asked.
    std::uint64_t device = 0;
    std::uint64_t size = 0;
    if (out.whole_.empty() && out.declared_size_) {
        device = out.replacement_.identity().device;
        size = *out.declared_size_;
    } else {
        const platform::Metadata meta = QV_TRY(platform::File::borrowed(out.data_fd()).metadata());
        device = meta.device;
        size = meta.size;
    }
    QV_TRY(batch_sync_.start(
        {.fd = out.data_fd(), .device = device, .shown = &out.data_path(), .named = &out.target()}));
    batch_bytes_ += size;
    batch_targets_[out.target().native()] = batch_.size();
    // Room for a whole batch at its first file: the outputs are not moved again as it grows.
    if (batch_.empty()) batch_.reserve(BATCH_FILES);
    batch_.emplace_back(std::move(out), device);
    if (batch_.size() >= BATCH_FILES || batch_bytes_ >= BATCH_BYTES) return settle();
    return {};
}

namespace {

bool no_room(const ArchiveError& error) {
    return error.kind == ErrorKind::Io && (error.os_code == ENOSPC || error.os_code == EDQUOT);
}

}  // namespace

Result<bool> ExtractRun::made_room(FileOutput& out, const ArchiveError& error) {
    if (!no_room(error) || batch_.empty()) return false;
    out.start_over();
    QV_TRY(settle());
    return true;
}

ArchiveError ExtractRun::no_room_named(const FileOutput& out, ArchiveError error) const {
    if (!no_room(error)) return error;
    // Staging in the private temporary root names the root, as the program's other work there does.
    if (in_private_temp_root(out.target())) return in_work_root(std::move(error));
    return ArchiveError::at_path(out.target(), error);
}

Status ExtractRun::settle() {
    if (batch_.empty()) return {};
    std::vector<Waiting> batch = std::exchange(batch_, {});
    batch_targets_.clear();
    batch_entries_.clear();
    batch_bytes_ = 0;
    std::vector<platform::FileToSync> files;
    files.reserve(batch.size());
    for (const Waiting& waiting : batch)
        files.push_back({.fd = waiting.out.data_fd(), .device = waiting.device, .shown = &waiting.out.data_path(),
                         .named = &waiting.out.target()});
    // A failed flush moves nothing: the files go, and every name keeps what it held.
    QV_TRY(batch_sync_.flush(files));
    std::vector<std::filesystem::path> placed;
    Status moved;
    for (Waiting& waiting : batch) {
        auto went = waiting.out.place(/*synced=*/true);
        if (!went) {
            // The files after it go too: each name has its old file or its new one, whole.
            moved = fail(ArchiveError::at_path(waiting.out.target(), went.error()));
            break;
        }
        if (!*went) continue;
        if (on_written_)
            for (std::uint64_t index : waiting.entries) on_written_(index, waiting.out.target());
        // The output is done with: its name goes to the folders' sync.
        placed.push_back(std::move(waiting.out.target_));
    }
    platform::sync_folders_of(placed);
    return moved;
}

Status ExtractRun::settle_after(Status result) {
    Status settled = settle();
    if (!result) return result;
    return settled;
}

Status ExtractRun::settle_for(const std::filesystem::path& path) {
    if (batch_.empty()) return {};
    // The path and each folder above it, as text: asked for every entry a run writes.
    const std::string& text = path.native();
    for (std::size_t end = text.size(); end > 0 && end != std::string::npos; end = text.rfind('/', end - 1)) {
        folder_key_.assign(text, 0, end);
        if (batch_targets_.contains(folder_key_)) return settle();
    }
    return {};
}

std::filesystem::path ExtractRun::free_sibling(const std::filesystem::path& target) {
    LastSibling& last = last_sibling_[target.native()];
    security::FreeSibling sibling = security::unique_rename_from(target, last.n + 1);
    last.n = sibling.n;
    if (sibling.n <= security::LAST_NUMBERED_SIBLING) return std::move(sibling.path);
    // Past the numbered names every copy would get the same timed name within a millisecond; it
    // moves on to the next free millisecond after the last one taken.
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    last.millis = std::max<std::int64_t>(last.millis + 1, std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
    for (;; ++last.millis) {
        std::filesystem::path timed = security::timed_sibling(target, last.millis);
        if (!platform::metadata(timed, false)) return timed;
    }
}

bool ExtractRun::known_free(const std::filesystem::path& target, const std::filesystem::path& folder) {
    if (folder.native() != last_folder_) {
        last_folder_ = folder.native();
        if (met_folders_.insert(last_folder_).second && platform::folder_is_empty(long_path(folder)))
            empty_when_met_.insert(last_folder_);
        last_folder_empty_ = empty_when_met_.contains(last_folder_);
    }
    return last_folder_empty_ && !wrote(target) && !batch_targets_.contains(target.native());
}

bool ExtractRun::keeps(const std::filesystem::path& path) const {
    return wrote(path) || folders.contains(path) || (planned_ && planned_(path));
}

bool ExtractRun::syncs_below(const std::filesystem::path& dest) {
    if (!syncs_below_ || syncs_below_->first != dest) syncs_below_.emplace(dest, !in_private_temp_root(dest));
    return syncs_below_->second;
}

void ExtractRun::remove_dead_work(const std::filesystem::path& folder) {
    if (!swept_folders_.insert(folder.native()).second) return;
    if (!dead_work_) dead_work_ = DeadWork::read();
    dead_work_->sweep_folder(folder, [&](const std::filesystem::path& path) {
        return keeps(path) || (inputs_ && inputs_(path));
    });
}

namespace {

// `run` is the caller's, or null for an entry written on its own.
Result<std::optional<FileOutput>> choose_output(const std::filesystem::path& dest, const std::filesystem::path& target,
                                                OverwritePolicy policy, KnownFolders& known, ExtractRun* run) {
    // What stands at the name (or at a folder of it) counts once this run's own moves there are made.
    if (run) QV_TRY(run->settle_for(target));
    const std::filesystem::path folder = target.parent_path();
    QV_TRY(make_folders_below(dest, folder, known));
    if (run && run->known_free(target, folder)) return std::optional(FileOutput(target, false, run, policy));
    const auto existing = platform::metadata(target, false);
    if (!existing) return std::optional(FileOutput(target, false, run, policy));
    switch (policy) {
    case OverwritePolicy::Skip: return std::optional<FileOutput>();
    case OverwritePolicy::Rename: {
        std::filesystem::path sibling = run ? run->free_sibling(target) : security::unique_rename(target);
        // A sibling that looks free may be where one of this run's files waits to go.
        while (run && run->waits_for(sibling)) {
            QV_TRY(run->settle());
            sibling = run->free_sibling(target);
        }
        return std::optional(FileOutput(std::move(sibling), false, run, policy, target));
    }
    case OverwritePolicy::Overwrite: break;
    }
    QV_TRY(may_replace(*existing));
    // A copy this same run wrote is nothing of the user's: it goes first and the entry is written
    // as a new file. Renaming over it would make the file system flush the new data at once
    // (ext4 does on a replacing rename), which thousands of entries sharing a name pay for each.
    if (run && run->wrote(target) && existing->kind == platform::FileKind::File &&
        ::unlink(long_path(target).c_str()) == 0)
        return std::optional(FileOutput(target, false, run, policy));
    return std::optional(FileOutput(target, true, run, policy));
}

// The output under the policy; what the records of dead runs name in its folder goes first.
Result<std::optional<FileOutput>> prepare_output(const std::filesystem::path& dest, const std::filesystem::path& target,
                                                 OverwritePolicy policy, KnownFolders& known, ExtractRun* run) {
    std::optional<FileOutput> out = QV_TRY(choose_output(dest, target, policy, known, run));
    if (!out) return out;
    if (run ? !run->syncs_below(dest) : in_private_temp_root(dest)) out->without_sync();
    const std::filesystem::path folder = long_path(out->target().parent_path());
    if (run) run->remove_dead_work(folder);
    else DeadWork::read().sweep_folder(folder);
    return out;
}

}  // namespace

Result<std::optional<FileOutput>> prepare_file_output(const std::filesystem::path& dest,
                                                      const std::filesystem::path& target, OverwritePolicy policy) {
    KnownFolders once;
    return prepare_output(dest, target, policy, once, nullptr);
}

Result<std::optional<FileOutput>> prepare_file_output(const std::filesystem::path& dest,
                                                      const std::filesystem::path& target, OverwritePolicy policy,
                                                      ExtractRun& run) {
    return prepare_output(dest, target, policy, run.folders, &run);
}

std::optional<unsigned> stored_permissions(const Entry& entry, bool folder) {
    if (!entry.unix_mode) return std::nullopt;
    const std::uint32_t mode = *entry.unix_mode;
    const std::uint32_t kind = mode & S_IFMT;
    if (kind == 0 && (mode & 07777) == 0) return std::nullopt;
    if (kind != 0 && kind != (folder ? S_IFDIR : S_IFREG)) return std::nullopt;
    return mode & 0777 & ~umask_bits();
}

std::optional<unsigned> made_folder_permissions(const Entry& entry) {
    const auto permissions = stored_permissions(entry, /*folder=*/true);
    if (!permissions) return std::nullopt;
    return *permissions | S_IRWXU;
}

bool link_stays_inside(const std::filesystem::path& dest, const std::filesystem::path& at, std::string_view target) {
    if (target.empty() || target.front() == '/') return false;
    std::vector<std::string> stack;
    for (const auto& part : below(dest, at.parent_path())) {
        const std::string text = part.native();
        if (text.empty() || text == ".") continue;
        if (text == "..") return false;
        stack.push_back(text);
    }
    std::deque<std::string> pending;
    for (std::string_view part : split_fields(target, '/')) pending.emplace_back(part);
    int hops = 0;
    while (!pending.empty()) {
        const std::string part = std::move(pending.front());
        pending.pop_front();
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (stack.empty()) return false;
            stack.pop_back();
            continue;
        }
        stack.push_back(part);
        const std::filesystem::path here = joined_under(dest, stack);
        const auto meta = platform::metadata(here, false);
        if (!meta || meta->kind != platform::FileKind::Link) continue;
        // A link on the way is followed as the kernel would follow it.
        if (++hops > MAX_LINK_HOPS) return false;
        auto text = platform::read_symlink(here);
        if (!text || text->empty() || text->front() == '/') return false;
        stack.pop_back();
        const auto parts = split_fields(*text, '/');
        pending.insert(pending.begin(), parts.begin(), parts.end());
    }
    return true;
}

Status make_links(const std::filesystem::path& dest, const std::vector<LinkRequest>& links, OverwritePolicy policy) {
    std::vector<std::pair<std::filesystem::path, const LinkRequest*>> made;
    std::vector<std::optional<std::filesystem::path>> placed(links.size());
    for (std::size_t i = 0; i < links.size(); ++i) {
        const LinkRequest& link = links[i];
        // Refused before anything of it is made, whatever stands at its name.
        QV_ENSURE(link.hard || link_stays_inside(dest, link.at, link.target), link_refused(link.name));
        const auto place = QV_TRY(link_place(dest, link.at, policy));
        if (!place) continue;
        if (link.hard) {
            QV_TRY(make_hard_link(dest, link, *place));
            continue;
        }
        QV_ENSURE(link_stays_inside(dest, *place, link.target), link_refused(link.name));
        const std::optional<std::filesystem::path> first =
            link.second_name_of && *link.second_name_of < i ? placed[*link.second_name_of] : std::nullopt;
        // Without following: the second name is of the link itself, never of what it points to.
        QV_TRY(place_link(*place, [&](const std::filesystem::path& at) {
            return first ? platform::make_hardlink(*first, at) : platform::make_symlink(link.target, at);
        }));
        if (link.mtime) (void)platform::set_file_times(*place, std::max(*link.mtime, UNIX_EPOCH_FILETIME));
        placed[i] = *place;
        made.emplace_back(*place, &link);
    }
    // A link checked early may lead out through one made after it; the finished tree decides.
    const LinkRequest* refused = nullptr;
    for (const auto& [place, link] : made) {
        if (link_stays_inside(dest, place, link->target)) continue;
        platform::remove_tree_quietly(place);
        if (!refused) refused = link;
    }
    QV_ENSURE(!refused, link_refused(refused->name));
    return {};
}

Result<std::optional<std::filesystem::path>> link_to_written_file(const std::filesystem::path& dest,
                                                                  std::string_view name,
                                                                  const std::filesystem::path& file,
                                                                  const std::filesystem::path& at,
                                                                  OverwritePolicy policy) {
    const auto place = QV_TRY(link_place(dest, at, policy));
    if (place) QV_TRY(link_file_beneath(dest, name, file, *place));
    return place;
}

ArchiveError naming_entry(ArchiveError error, std::string_view entry) {
    const bool clash = error.kind == ErrorKind::Io &&
                       (error.os_code == EISDIR || error.os_code == ENOTDIR || error.os_code == EEXIST);
    if (!clash) return error;
    return ArchiveError::at_path(std::filesystem::path(std::string(entry)), error.display());
}

void apply_entry_metadata(const std::filesystem::path& path, const Entry& entry) {
    const std::filesystem::path target = long_path(path);
    // Only regular files take the entry's time and mark; a folder keeps the time of its creation.
    const auto meta = platform::metadata(target, /*follow=*/false);
    if (!meta || meta->kind != platform::FileKind::File) return;
    if (entry.mtime) (void)platform::set_file_times(target, std::max(*entry.mtime, UNIX_EPOCH_FILETIME));
    if (const auto permissions = stored_permissions(entry, /*folder=*/false))
        (void)platform::set_file_permissions(target, *permissions);
    else if (entry.attributes && (*entry.attributes & 1) && !entry.is_dir)
        (void)platform::set_read_only(target, true);
}

unsigned new_file_mode(const Entry& entry) {
    if (const auto permissions = stored_permissions(entry, /*folder=*/false)) return *permissions;
    if (entry.attributes && (*entry.attributes & 1) && !entry.is_dir) return 0444;
    return 0644;
}

void apply_entry_time(platform::File& file, const Entry& entry) {
    if (entry.mtime) (void)file.set_modified_time(std::max(*entry.mtime, UNIX_EPOCH_FILETIME));
}

void apply_entry_metadata(platform::File& file, const Entry& entry) {
    apply_entry_time(file, entry);
    if (const auto permissions = stored_permissions(entry, /*folder=*/false)) {
        (void)::fchmod(file.fd(), *permissions);
    } else if (entry.attributes && (*entry.attributes & 1) && !entry.is_dir) {
        if (const auto meta = file.metadata()) (void)::fchmod(file.fd(), meta->mode & ~0222u);
    }
}

}  // namespace qv
