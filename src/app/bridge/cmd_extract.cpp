// extract, extract_conflicts, smart_dest and test.
#include <filesystem>
#include <optional>
#include <unordered_map>

#include "app/bridge/args.h"
#include "app/bridge/commands.h"
#include "app/bridge/host_link.h"
#include "app/bridge/session.h"
#include "engine/archive/archive_ops.h"
#include "engine/archive/extract.h"
#include "engine/core/name_safety.h"
#include "base/paths.h"
#include "engine/core/smart_destination.h"

namespace qv::bridge {

using json = nlohmann::json;

namespace {

// Runs the commands that read the open archive: extraction, a preview of name conflicts, a
// suggested destination and an integrity test. They share the session slot and use it only under
// its mutex. cmd_extract fixes the destination, notes which folders are missing, and lets
// extract_session do the work while a callback feeds FirstWritten; after success
// first_extracted_path takes the lock again to choose the file named in the reply, and after
// failure the noted folders are cleaned up. A password sent with extract or test is set on the
// open archive itself, so it outlasts the command.
constexpr std::size_t CONFLICT_SAMPLES = 8;

// Settings are loaded on each call, so the limits are those in force when the extraction starts.
ExtractOptions extract_options(const std::string& dest) {
    const Settings settings = load_settings(host_link().settings_files());
    ExtractOptions options;
    options.limits = settings_limits(settings);
    options.dest = dest;
    return options;
}

// The lock is held for the whole extraction because the archive belongs to the session, which must
// not be replaced meanwhile. on_written is called within that time, so it should not lock the slot
// itself.
Status extract_session(const std::vector<std::uint64_t>& indices, std::optional<std::string> password,
                       const std::string& dest, const ExtractOptions& options, const CancelToken& token,
                       OverwritePolicy policy, const OnFileWritten& on_written) {
    SessionSlot& slot = session_slot();
    std::lock_guard lock(slot.mutex);
    QV_ENSURE(slot.session, no_open_archive());
    // Comes before set_password, so a refused file leaves the archive's password as it was.
    QV_TRY(check_unchanged_for_read(*slot.session));
    OpenArchive& archive = slot.session->archive;
    if (password) set_password(archive, std::move(password));
    BridgeProgress progress(token);
    if (indices.empty()) return extract_all(archive, dest, options, policy, progress, *token, on_written);
    std::uint64_t total = 0;
    // 7z decodes each solid block once for all selected entries in it.
    return extract_entries(archive, indices, dest, options, policy, total, progress, *token, on_written);
}

// The earliest file of the selection (in the order given; every entry when it is empty) that
// this extraction wrote, and where: under Rename that is the "(n)" copy, not its namesake.
class FirstWritten {
public:
    // try_emplace keeps the first position of a repeated index: for {5, 2, 5}, entry 5 has rank 0
    // and entry 2 has rank 1.
    explicit FirstWritten(const std::vector<std::uint64_t>& indices) {
        for (std::size_t at = 0; at < indices.size(); ++at) rank_of_.try_emplace(indices[at], at);
        all_ = indices.empty();
    }
    // Files may arrive in another order than the selection, so the lowest rank wins. With {7, 3},
    // writing entry 3 first stores rank 1, and entry 7 then replaces it with rank 0. Without a
    // selection the entry index is the rank; an index outside the selection is ignored.
    void record(std::uint64_t index, const std::filesystem::path& file) {
        std::uint64_t rank = index;
        if (!all_) {
            const auto found = rank_of_.find(index);
            if (found == rank_of_.end()) return;
            rank = found->second;
        }
        if (rank_ && *rank_ <= rank) return;
        rank_ = rank;
        file_ = file;
    }
    std::optional<std::uint64_t> rank() const { return rank_; }
    const std::filesystem::path& file() const { return file_; }

private:
    // Maps an archive index to its first position in the selection; stays empty when all_ is set.
    std::unordered_map<std::uint64_t, std::uint64_t> rank_of_;
    bool all_ = false;
    // Empty until a selected file is recorded; file_ has meaning only once this is set.
    std::optional<std::uint64_t> rank_;
    std::filesystem::path file_;
};

// The first selected file that now exists under dest, or null; never fails the command. An
// entry this run wrote answers with where it went; one it left alone (Skip) with its namesake.
json first_extracted_path(const std::vector<std::uint64_t>& indices, const std::string& dest,
                          const FirstWritten& written) {
    // The list is copied out so that the disk lookups below run without the lock. The session may
    // have been closed since the extraction, and then the answer is null.
    std::vector<Entry> entries;
    {
        SessionSlot& slot = session_slot();
        std::lock_guard lock(slot.mutex);
        if (!slot.session) return nullptr;
        entries = list_entries(slot.session->archive);
    }
    auto try_index = [&](std::uint64_t index) -> std::optional<std::filesystem::path> {
        if (index >= entries.size()) return std::nullopt;
        const Entry& entry = entries[index];
        if (entry.is_dir || entry.is_link) return std::nullopt;
        // The name takes the same form as a path below dest before the disk is asked; a name that
        // either step refuses is passed over.
        auto parts = sanitize_entry_name(entry.name);
        if (!parts) return std::nullopt;
        auto target = safe_join(dest, *parts);
        if (!target) return std::nullopt;
        // With an error code the lookup does not throw: a disk error counts as a file that is not
        // there.
        std::error_code ec;
        if (!std::filesystem::exists(*target, ec)) return std::nullopt;
        return *target;
    };
    const std::uint64_t count = indices.empty() ? entries.size() : indices.size();
    for (std::uint64_t rank = 0; rank < count; ++rank) {
        // An empty rank equals no number, so nothing matches if no file was recorded. Earlier
        // ranks are tried on disk first: for {4, 9} with only 9 written, an existing file of entry
        // 4 is still the answer.
        if (written.rank() == rank) return path_to_lossy_string(written.file());
        if (auto found = try_index(indices.empty() ? rank : indices[rank])) return path_to_lossy_string(*found);
    }
    return nullptr;
}

// The folders an extraction into `dest` may make: dest and those of its parents that do not
// exist yet, deepest first.
std::vector<std::filesystem::path> missing_folders(const std::filesystem::path& dest) {
    std::vector<std::filesystem::path> missing;
    std::error_code ec;
    // symlink_status looks at the link itself, so a dangling link counts as present and ends the
    // walk. With only /a on disk, /a/b/c gives /a/b/c and then /a/b.
    for (std::filesystem::path at = dest; !at.empty() && !std::filesystem::exists(std::filesystem::symlink_status(at, ec));
         at = at.parent_path()) {
        missing.push_back(at);
        // A root is its own parent, so without this stop a missing root would loop forever.
        if (at == at.parent_path()) break;
    }
    return missing;
}

// A failed extraction (a wrong password, a cancel) takes back the folders it made and left
// empty, so that no empty destination stays behind.
void remove_empty_made_folders(const std::vector<std::filesystem::path>& made) {
    // Deepest first, since a parent can only be empty once its child is gone. The first folder
    // that is not an empty directory, or cannot be removed, ends the walk, so files already
    // extracted keep their folders.
    for (const std::filesystem::path& folder : made) {
        std::error_code ec;
        if (!std::filesystem::is_directory(std::filesystem::symlink_status(folder, ec)) ||
            !std::filesystem::is_empty(folder, ec) || ec || !std::filesystem::remove(folder, ec))
            return;
    }
}

}  // namespace

void cmd_extract(Command& c) {
    std::string dest = get_str(c.msg, "dest");
    const std::vector<std::uint64_t> indices = get_indices(c.msg, "indices");
    const OverwritePolicy policy = overwrite_policy_from_text(get_str(c.msg, "policy"));
    auto password = get_nonempty_str(c.msg, "password");
    // An empty destination would scatter files into the process's working folder.
    if (dest.empty()) {
        reply_error(c.id, ArchiveError::invalid_argument("缺少输出路径"));
        return;
    }
    // A typed relative folder is the current folder's: the reply names where the files went.
    auto absolute = absolute_destination(dest);
    if (!absolute) {
        reply_error(c.id, absolute.error());
        return;
    }
    dest = absolute->string();
    const ExtractOptions options = extract_options(dest);
    // Must be taken before extraction: afterwards the new folders would exist and could not be
    // told from those that were there before.
    const std::vector<std::filesystem::path> made = missing_folders(dest);
    FirstWritten written(indices);
    const OnFileWritten record = [&](std::uint64_t index, const std::filesystem::path& file) {
        written.record(index, file);
    };
    if (auto done = extract_session(indices, std::move(password), dest, options, c.token, policy, record); !done) {
        remove_empty_made_folders(made);
        reply_error(c.id, done.error());
        return;
    }
    // first can be null even on success, for instance when the selection holds only folders.
    reply_ok(c.id, json{{"dest", dest}, {"first", first_extracted_path(indices, dest, written)}});
}

void cmd_extract_conflicts(Command& c) {
    const std::string dest = get_str(c.msg, "dest");
    const std::vector<std::uint64_t> indices = get_indices(c.msg, "indices");
    SessionSlot& slot = session_slot();
    std::lock_guard lock(slot.mutex);
    if (!slot.session) {
        reply_error(c.id, no_open_archive());
        return;
    }
    const std::vector<Entry> entries = list_entries(slot.session->archive);
    std::vector<std::string> names;
    if (indices.empty()) {
        for (const Entry& entry : entries) names.push_back(entry.name);
    } else {
        // Indices past the end of the list are dropped silently.
        for (std::uint64_t i : indices)
            if (i < entries.size()) names.push_back(entries[i].name);
    }
    auto conflicts = resolve_output_path(dest, names);
    if (!conflicts) {
        reply_error(c.id, conflicts.error());
        return;
    }
    json samples = json::array();
    // Only the samples are capped: 20 conflicts give a count of 20 and 8 names.
    for (std::size_t i = 0; i < conflicts->size() && i < CONFLICT_SAMPLES; ++i) samples.push_back((*conflicts)[i]);
    reply_ok(c.id, json{{"count", conflicts->size()}, {"samples", std::move(samples)}});
}

void cmd_smart_dest(Command& c) {
    SessionSlot& slot = session_slot();
    std::lock_guard lock(slot.mutex);
    if (!slot.session) {
        reply_error(c.id, no_open_archive());
        return;
    }
    const auto path = smart_destination(slot.session->path, list_entries(slot.session->archive));
    reply_ok(c.id, json{{"path", path_to_lossy_string(path)}});
}

void cmd_test(Command& c) {
    auto password = get_nonempty_str(c.msg, "password");
    BridgeProgress progress(c.token);
    // Declared outside the locked block so that the outcome can be answered after the lock is
    // released. password_checked starts as success and stays so unless some entries fail.
    Result<std::vector<std::string>> failed;
    Status password_checked;
    {
        SessionSlot& slot = session_slot();
        std::lock_guard lock(slot.mutex);
        if (!slot.session) {
            reply_error(c.id, no_open_archive());
            return;
        }
        if (Status unchanged = check_unchanged_for_read(*slot.session); !unchanged) {
            reply_error(c.id, unchanged.error());
            return;
        }
        OpenArchive& archive = slot.session->archive;
        // Kept on the archive, as extraction keeps it.
        if (password) set_password(archive, std::move(password));
        failed = test_archive(archive, progress, *c.token);
        // Failing entries may come from a wrong password rather than damage; an error from this
        // check replaces the list in the reply.
        if (failed && !failed->empty()) password_checked = password_problem(archive, *failed, *c.token);
    }
    // Tested first, so that a cancelled run is not reported as damage or a password problem.
    if (cancelled(*c.token)) {
        reply_error(c.id, ArchiveError::cancelled());
        return;
    }
    if (!password_checked) {
        reply_error(c.id, password_checked.error());
        return;
    }
    if (!failed) {
        reply_error(c.id, failed.error());
        return;
    }
    // Entries that fail the test are a result, not an error: the reply is ok, and an empty list
    // means none failed.
    reply_ok(c.id, json{{"failed", *failed}});
}

}  // namespace qv::bridge
