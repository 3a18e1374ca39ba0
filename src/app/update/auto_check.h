// The automatic update check: decided once at start-up from the record of earlier attempts, run
// on a background thread a few seconds later, announcing and downloading a newer version.
#pragma once

#include <chrono>
#include <cstdint>

namespace qv::update {

inline constexpr std::uint64_t AUTO_CHECK_AFTER_OK_MS = 86400000;
inline constexpr std::uint64_t AUTO_CHECK_AFTER_FAIL_MS = 3600000;
inline constexpr auto AUTO_CHECK_DELAY = std::chrono::seconds(8);

struct AutoCheckRecord {
    std::uint64_t last_ok = 0;    // ms since 1970 of the last successful automatic check; 0 never
    std::uint64_t last_fail = 0;  // the same for the last failed one
};

// "auto-check.json"; (0, 0) when missing or damaged, 0 for each member that is not a
// non-negative integer.
AutoCheckRecord load_auto_check_record();
// Stores `now_ms` as the time of the last successful (ok) or failed attempt.
void record_auto_check(bool ok, std::uint64_t now_ms);
void record_auto_check(bool ok);

// Whether a check is due at `now_ms`: 1 hour after a failed attempt that is the latest, 24 hours
// after a successful one, at once when there was none. A time in the future counts as just now.
bool auto_check_due(const AutoCheckRecord& record, std::uint64_t now_ms);

// Start-up: when the preference is on and a check is due, a detached thread runs
// auto_update_check after the start delay.
void start_auto_check();
// The thread's work after its delay: check; on a newer version announce it, download it, and
// announce it again when the download failed without a cancel.
void auto_update_check();

}  // namespace qv::update
