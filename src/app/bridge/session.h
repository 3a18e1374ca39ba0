// The one open archive of the back end: opening it (a volume set joined first), closing it, and
// the lock that every command using it holds.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/archive/archive.h"
#include "engine/archive/identity.h"
#include "engine/core/encoding.h"
#include "base/error.h"
#include "engine/core/file_helpers.h"
#include "engine/core/work_files.h"
#include "base/types.h"

namespace qv::bridge {

struct Session {
    OpenArchive archive;  // for a volume set, opened from the joined temporary file
    std::string path;     // as the page sent it (the piece the user chose)
    std::optional<TextEncoding> names_encoding;  // chosen with set_encoding; none: as opened
    // The file the listing was read from: entry positions mean something only in that file.
    ArchiveIdentity identity;
    // The joined file of a volume set; declared last so that it is removed after the archive's
    // files are closed.
    WorkFile joined;
};

// The lock and the slot together; lock `mutex` before touching `session`.
struct SessionSlot {
    std::mutex mutex;
    std::optional<Session> session;
};
SessionSlot& session_slot();

struct SessionSnapshot {
    std::filesystem::path path;  // the archive's own path (the joined file for a volume set)
    std::optional<std::string> password;
    std::optional<TextEncoding> names_encoding;
};

struct OpenInfo {
    std::string format;
    nlohmann::json entries;
    std::uint64_t size = 0;
};

// "尚未打开归档" behind the InvalidArgument prefix.
ArchiveError no_open_archive();

// A failed open leaves the previous session untouched and no joined file behind.
Result<OpenInfo> open_session(const std::string& path, std::optional<std::string> password,
                              const CancelFlag& cancel);
void close_session();
Result<SessionSnapshot> session_snapshot();
// Refuses when the archive file on disk is no longer the one the session listed, unchanged: its
// entry positions would name other entries. `refusal` is the command's error.
Status check_unchanged(const Session& session, const ArchiveError& refusal);
// A read by position (preview, extraction, test, hash) of a changed archive:
// "{archive}: 压缩包已被其他程序修改，请重新打开".
ArchiveError changed_before_read(const std::filesystem::path& archive);
// The same check for a command that reads entries of the open session by position.
Status check_unchanged_for_read(const Session& session);
bool session_is_joined();

// "YYYY-MM-DD HH:MM" in UTC; times before 1970 read as 1970-01-01 00:00.
std::string format_entry_time(FileTime time);
nlohmann::json entries_to_json(const std::vector<Entry>& entries);

}  // namespace qv::bridge
