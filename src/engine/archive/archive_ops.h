// The engine's entry points on an archive that is looked at rather than written: open whatever
// the format, list, read and test entries, and what the opened archive remembers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/archive/archive.h"
#include "engine/core/encoding.h"
#include "base/error.h"
#include "engine/core/name_safety.h"
#include "base/types.h"

namespace qv {

// Detects the format and opens the file with its back end; a locked file is retried (detection
// included) on the locked-file schedule. Only ZIP and 7z keep the password. A compressed tarball
// is decoded into an image whose size the caller's extraction `limits` bound (none: unbounded).
Result<OpenArchive> open_archive(const std::filesystem::path& path, std::optional<std::string> password,
                                 const CancelFlag& cancel, const ExtractLimits& limits = {});

// Copies of the entries, in the back end's order.
std::vector<Entry> list_entries(const OpenArchive& archive);
// The entry's bytes, failing with Limit when the entry is larger than `cap`.
Result<std::vector<std::uint8_t>> read_entry(OpenArchive& archive, std::uint64_t index, std::uint64_t cap,
                                             const CancelFlag& cancel);
// The entry's first `cap` bytes, all of it when smaller: a larger entry is cut, unchecked (for
// previews), each format reading no further into it than its decoder must.
Result<std::vector<std::uint8_t>> read_entry_head(OpenArchive& archive, std::uint64_t index, std::uint64_t cap,
                                                  const CancelFlag& cancel);
// Reads the entry completely and reports only whether that worked.
Status test_entry(OpenArchive& archive, std::uint64_t index, const CancelFlag& cancel);
// Names of the entries that failed, in entry order. Cancelling is no error: the names so far.
// Fails as a whole where the archive is damaged beyond its listed entries (a RAR, CAB or ISO that
// ends early after them).
Result<std::vector<std::string>> test_archive(OpenArchive& archive, Progress& progress, const CancelFlag& cancel);
// Whether the test's `failed` entries failed for want of the right password: the first encrypted
// one whose test again ends in PasswordRequired or WrongPassword gives that error, so that a test
// asks for the password, as extraction does, instead of reporting every encrypted entry damaged.
// Only entries that already failed are read again: an archive that passes costs nothing more.
Status password_problem(OpenArchive& archive, const std::vector<std::string>& failed, const CancelFlag& cancel);

std::filesystem::path archive_path(const OpenArchive& archive);
// ZIP and 7z keep the password for later reads; the other formats ignore it.
void set_password(OpenArchive& archive, std::optional<std::string> password);
std::optional<std::string> stored_password(const OpenArchive& archive);
// ZIP is Zip and 7z is SevenZ; the tar family and the system-tar formats carry their own.
ArchiveFormat archive_format(const OpenArchive& archive);
// The ZIP archive comment as text; empty for every other format.
std::string archive_comment(const OpenArchive& archive);
// A 7z whose names were stored encrypted; false for every other format.
bool archive_header_encrypted(const OpenArchive& archive);
// Decodes every entry name of a ZIP archive again in `encoding` (Auto: a guess per name); other
// formats store their names in one known encoding: Unsupported.
Status set_names_encoding(OpenArchive& archive, TextEncoding encoding);

}  // namespace qv
