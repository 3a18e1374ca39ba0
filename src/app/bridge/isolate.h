// Runs the preview program in a sandbox and turns what it prints into its output text or a
// preview failure. Every preview and thumbnail of a ZIP, 7z or tar archive is decoded there,
// never in this process.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace qv::bridge {

struct WallTime {
    std::uint64_t seconds = 0;
    std::uint32_t nanos = 0;
};

struct IsolateLimits {
    std::uint64_t memory_bytes = 0;
    std::uint64_t cpu_time = 0;  // 100-ns units
    WallTime wall_time;
};

inline constexpr IsolateLimits PREVIEW_LIMITS{256ull << 20, 50'000'000, {8, 0}};
inline constexpr IsolateLimits THUMBNAIL_LIMITS{64ull << 20, 20'000'000, {3, 0}};

// The most the host waits for the preview program, and the most output it keeps (a 16 MiB image
// as Base64 fits).
inline constexpr std::chrono::milliseconds MAX_PREVIEW_WAIT{120'000};
inline constexpr std::uint64_t PREVIEW_OUTPUT_CAP = 64ull << 20;

struct IsolatedOutput {
    std::string json;  // the whole output as read
};

enum class PreviewErrorKind : std::uint8_t { NotShipped, SpawnFailed, TimedOut, Failed, AbnormalExit };

struct PreviewError {
    PreviewErrorKind kind = PreviewErrorKind::NotShipped;
    std::string message;     // SpawnFailed, Failed
    std::uint32_t code = 0;  // AbnormalExit
};

std::string preview_error_text(const PreviewError& error);

// The error a preview command answers with: a damaged archive only when the preview program
// says so; its own failures (a crash, a limit, a time-out, a failed start) are not the archive's.
// A message of the program is passed on under its own one prefix; the page puts "预览失败："
// before every failure.
ArchiveError preview_failure(const PreviewError& error);

// The wall time in whole milliseconds, at most MAX_PREVIEW_WAIT (also when the sum overflows).
std::chrono::milliseconds preview_wait(WallTime wall);
// CPU seconds for the limit: the 100-ns value rounded up.
std::uint64_t cpu_seconds(std::uint64_t cpu_time);

// "tools/quarvel-preview" beside the running program, else "quarvel-preview" beside it; none
// when neither exists or the program's own path is unknown.
std::optional<std::filesystem::path> find_preview_program();

// Runs the preview program with `args`, then "--stdout", "--password-stdin" when a password is
// sent (written to its standard input), then `extra`; its own folder is its working folder. It
// may read the archive or file that follows "--archive" or "--file" and nothing else of the user's.
std::expected<IsolatedOutput, PreviewError> run_isolated(const std::vector<std::string>& args,
                                                        const std::optional<std::string>& password,
                                                        const std::vector<std::string>& extra,
                                                        const IsolateLimits& limits);

// The reading of a finished run's output (`status` the exit code, 128 + signal for a signal).
std::expected<IsolatedOutput, PreviewError> interpret_preview_output(std::string output, std::uint32_t status);

}  // namespace qv::bridge
