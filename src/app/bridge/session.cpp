/*
 * One process-wide slot holds the open archive, and this code fills, empties and reads it under
 * its mutex. `open_session` does the slow work (joining volumes, opening, listing) without the
 * lock and takes it only to swap the finished session in, so a failure before that leaves the old
 * one in place. Commands either lock the slot while they use the session or take a
 * `session_snapshot` and work on the copies. The mutex is not recursive: opening, closing,
 * `session_snapshot` and `session_is_joined` lock it themselves and must not be called by a thread
 * that already holds it.
 */
#include "app/bridge/session.h"

#include <chrono>

#include <fmt/format.h>

#include "app/bridge/host_link.h"
#include "engine/archive/archive_ops.h"
#include "base/paths.h"
#include "engine/archive/volumes.h"
#include "platform/file.h"

namespace qv::bridge {

using json = nlohmann::json;

SessionSlot& session_slot() {
    // Built on first use, which the language makes thread-safe, and shared by all callers from
    // then on.
    static SessionSlot slot;
    return slot;
}

ArchiveError no_open_archive() { return ArchiveError::invalid_argument("尚未打开归档"); }

Status check_unchanged(const Session& session, const ArchiveError& refusal) {
    // Takes no lock itself, so a caller passing the slot's session must hold the mutex throughout,
    // or the reference could go stale.
    QV_ENSURE(still_names(archive_path(session.archive), session.identity, held_file(session.archive)), refusal);
    return {};
}

ArchiveError changed_before_read(const std::filesystem::path& archive) {
    return ArchiveError::at_path(archive, "压缩包已被其他程序修改，请重新打开");
}

Status check_unchanged_for_read(const Session& session) {
    return check_unchanged(session, changed_before_read(archive_path(session.archive)));
}

Result<OpenInfo> open_session(const std::string& path, std::optional<std::string> password,
                              const CancelFlag& cancel) {
    // A folder has no bytes to look at: said plainly rather than as a failed read.
    if (const auto meta = platform::metadata(path); meta && meta->is_dir())
        return fail(ArchiveError::at_path(path, "是文件夹，不是压缩包"));
    JoinedPath target = QV_TRY(join_volumes(path));
    // On failure `target.joined` removes the joined file on the way out. The user's limits bound
    // what opening decodes up front (a compressed tarball's image).
    auto [archive, identity] = QV_TRY(open_identified(target.path, std::move(password), cancel, user_limits()));
    OpenInfo info;
    info.format = std::string(format_extension(archive_format(archive)));
    // The page gets the bare name, so ".zip" would become "zip".
    if (info.format.starts_with('.')) info.format.erase(0, 1);
    // The listing is taken here because `archive` is moved into the slot further down.
    info.entries = entries_to_json(list_entries(archive));
    // For a volume set this is the size of the joined file, not of the chosen piece. If the lookup
    // fails, the size stays 0 and the open still succeeds.
    if (const auto meta = platform::metadata(target.path, /*follow=*/true)) info.size = meta->size;

    std::optional<Session> previous;
    {
        SessionSlot& slot = session_slot();
        std::lock_guard lock(slot.mutex);
        previous.swap(slot.session);
        slot.session.emplace(Session{std::move(archive), path, std::nullopt, std::move(identity), std::move(target.joined)});
        // The previous session is dropped while the lock is held, so nobody sees it half closed.
        previous.reset();
    }
    return info;
}

void close_session() {
    SessionSlot& slot = session_slot();
    std::lock_guard lock(slot.mutex);
    // Does nothing when no archive is open.
    slot.session.reset();
}

Result<SessionSnapshot> session_snapshot() {
    SessionSlot& slot = session_slot();
    std::lock_guard lock(slot.mutex);
    QV_ENSURE(slot.session, no_open_archive());
    // Everything is returned by value, so the caller can go on after the lock is released, even if
    // the session is closed meanwhile.
    return SessionSnapshot{archive_path(slot.session->archive), stored_password(slot.session->archive),
                           slot.session->names_encoding};
}

bool session_is_joined() {
    SessionSlot& slot = session_slot();
    std::lock_guard lock(slot.mutex);
    return slot.session && slot.session->joined.path() != std::filesystem::path{};
}

std::string format_entry_time(FileTime time) {
    using namespace std::chrono;
    // Ticks are 100 ns, so 10'000'000 make a second. Comparing first keeps the unsigned result
    // from wrapping for earlier times. 900'000'000'000 ticks past the epoch are 90'000 s, one day
    // and one hour, which prints as 1970-01-02 01:00; leftover seconds are dropped.
    const std::uint64_t unix_seconds = time > UNIX_EPOCH_FILETIME ? (time - UNIX_EPOCH_FILETIME) / 10'000'000 : 0;
    const sys_seconds point{seconds{static_cast<std::int64_t>(unix_seconds)}};
    const auto day = floor<days>(point);
    const year_month_day date{day};
    const hh_mm_ss clock{point - day};
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
                       clock.minutes().count());
}

json entries_to_json(const std::vector<Entry>& entries) {
    // Starting from an explicit array makes an empty archive give [] rather than null. The order
    // of `entries` is kept, so an element's index is the entry's position.
    json list = json::array();
    for (const Entry& entry : entries) {
        list.push_back(json{
            {"crc32", entry.crc32 ? json(fmt::format("{:08X}", *entry.crc32)) : json(nullptr)},
            {"encrypted", entry.encrypted},
            {"isDir", entry.is_dir},
            {"method", method_name(entry.method)},
            {"mtime", entry.mtime ? json(format_entry_time(*entry.mtime)) : json(nullptr)},
            {"name", entry.name},
            {"packed", entry.packed},
            {"size", entry.size},
        });
    }
    return list;
}

}  // namespace qv::bridge
