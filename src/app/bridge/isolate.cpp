/*
 * Previews are made by a separate sandboxed program, and this code starts it and sorts the result
 * into output text or one of five failure kinds. `run_isolated` finds the program, builds its
 * arguments, readable paths and limits, and waits for the end of the run. Only a run that exited
 * by itself goes on to `interpret_preview_output`, which looks for markers in the printed text;
 * time-outs and exceeded limits become errors before that. `preview_failure` then turns a
 * `PreviewError` into the error that a command answers with. No state is kept between runs.
 */
#include "app/bridge/isolate.h"

#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "app/bridge/host_link.h"
#include "base/utf8.h"
#include "platform/sandbox/sandbox.h"

namespace qv::bridge {

namespace {

constexpr std::string_view PREVIEW_PROGRAM = "quarvel-preview";
// The markers are compared as plain text, so they fit only compact JSON: a space after the colon
// in the program's output would hide a failure.
constexpr std::string_view FAILURE_MARKER = R"("ok":false)";
constexpr std::string_view ERROR_MARKER = R"("error":")";
constexpr std::string_view DAMAGED_PREFIX = "归档已损坏: ";
constexpr std::string_view IO_PREFIX = "io: ";

// The `error_code` overload keeps a failed lookup from throwing; such a candidate counts as
// absent.
bool program_exists(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

// The archive or file the arguments name: the one path the program reads of the user's.
std::vector<std::filesystem::path> previewed_paths(const std::vector<std::string>& args) {
    std::vector<std::filesystem::path> paths;
    // Stopping one short of the end means a flag without a value names no path, and `i + 1` also
    // keeps an empty list from underflowing.
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == "--archive" || args[i] == "--file") paths.emplace_back(args[i + 1]);
    return paths;
}

// The result is a view into `text`, so it lives no longer than the caller's string. Text of
// nothing but white space gives an empty view.
std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n\f\v");
    return text.substr(first, last - first + 1);
}

}  // namespace

std::string preview_error_text(const PreviewError& error) {
    switch (error.kind) {
    case PreviewErrorKind::NotShipped: return "预览子进程未随包分发";
    case PreviewErrorKind::SpawnFailed: return fmt::format("预览子进程启动失败: {}", error.message);
    case PreviewErrorKind::TimedOut: return "预览超时，已强制终止";
    case PreviewErrorKind::Failed: return fmt::format("预览失败: {}", error.message);
    case PreviewErrorKind::AbnormalExit: return fmt::format("预览子进程异常退出 (code {})", error.code);
    }
    // Reached only by a value outside the enumerators; the switch has no default.
    return {};
}

ArchiveError preview_failure(const PreviewError& error) {
    if (error.kind != PreviewErrorKind::Failed) return ArchiveError::io_text(preview_error_text(error));
    // The program's message is an error's whole text already: the page says it was the preview.
    std::string_view message = error.message;
    // The prefix is cut because the text is wrapped in an error of the same kind again: "归档已损坏: x"
    // becomes a corrupt error about "x", and "io: y" an I/O error about "y". Text with neither
    // prefix passes whole as an I/O error.
    if (message.starts_with(DAMAGED_PREFIX))
        return ArchiveError::corrupt(std::string(message.substr(DAMAGED_PREFIX.size())));
    if (message.starts_with(IO_PREFIX)) message.remove_prefix(IO_PREFIX.size());
    return ArchiveError::io_text(std::string(message));
}

// Comparing the seconds before multiplying keeps the product from overflowing. {8, 0} gives 8000
// ms; {120, 500'000'000} passes the first test, adds up to 120500 and is cut to 120000 by the
// `min`.
std::chrono::milliseconds preview_wait(WallTime wall) {
    const std::uint64_t limit = static_cast<std::uint64_t>(MAX_PREVIEW_WAIT.count());
    if (wall.seconds > limit / 1000) return MAX_PREVIEW_WAIT;
    const std::uint64_t millis = wall.seconds * 1000 + wall.nanos / 1'000'000;
    return std::chrono::milliseconds(std::min(millis, limit));
}

// The remainder is tested apart, since adding 9'999'999 before dividing could overflow. 50'000'000
// gives 5, 50'000'001 gives 6, and 0 stays 0.
std::uint64_t cpu_seconds(std::uint64_t cpu_time) {
    constexpr std::uint64_t PER_SECOND = 10'000'000;
    return cpu_time / PER_SECOND + (cpu_time % PER_SECOND != 0 ? 1 : 0);
}

std::optional<std::filesystem::path> find_preview_program() {
    const std::filesystem::path program = host_link().program_path();
    if (program.empty() || !program.has_parent_path()) return std::nullopt;
    const std::filesystem::path folder = program.parent_path();
    // The order matters: a copy in "tools" wins over one directly beside the program.
    for (const auto& candidate : {folder / "tools" / PREVIEW_PROGRAM, folder / PREVIEW_PROGRAM})
        if (program_exists(candidate)) return candidate;
    return std::nullopt;
}

std::expected<IsolatedOutput, PreviewError> interpret_preview_output(std::string output, std::uint32_t status) {
    // Output that is not UTF-8 is treated as no output at all, so it ends as AbnormalExit with the
    // status. The status is used in that case alone; once there is text, the text decides.
    if (!is_valid_utf8(output)) output.clear();
    if (trimmed(output).empty()) return std::unexpected(PreviewError{PreviewErrorKind::AbnormalExit, {}, status});
    if (output.find(FAILURE_MARKER) != std::string::npos) {
        const auto at = output.find(ERROR_MARKER);
        if (at == std::string::npos) return std::unexpected(PreviewError{PreviewErrorKind::Failed, "未知错误"});
        const auto start = at + ERROR_MARKER.size();
        const auto end = output.find('"', start);
        // Without a closing quote `end` is npos, and `substr` cuts the huge length down to the
        // rest of the output.
        return std::unexpected(PreviewError{PreviewErrorKind::Failed, output.substr(start, end - start)});
    }
    return IsolatedOutput{std::move(output)};
}

std::expected<IsolatedOutput, PreviewError> run_isolated(const std::vector<std::string>& args,
                                                        const std::optional<std::string>& password,
                                                        const std::vector<std::string>& extra,
                                                        const IsolateLimits& limits) {
    const auto program = find_preview_program();
    if (!program) return std::unexpected(PreviewError{PreviewErrorKind::NotShipped});

    platform::SandboxSpec job;
    job.program = *program;
    job.args = args;
    // The password itself never joins the arguments; the flag only tells the program to read it
    // from standard input, where `job.input` puts it.
    job.args.emplace_back("--stdout");
    if (password) job.args.emplace_back("--password-stdin");
    job.args.insert(job.args.end(), extra.begin(), extra.end());
    job.working_dir = program->parent_path();
    job.input = password;
    // Only `args` is searched, so a path passed in `extra` would not become readable in the
    // sandbox.
    job.readable = previewed_paths(args);
    job.limits = {.memory_bytes = limits.memory_bytes,
                   .cpu_seconds = cpu_seconds(limits.cpu_time),
                   .wall = preview_wait(limits.wall_time),
                   .output_cap = PREVIEW_OUTPUT_CAP};

    auto run = platform::run_sandboxed(job);
    // No value means the run could not be made at all, unlike the ends handled below. Some errors
    // carry no text of their own, hence the fallback to `display()`.
    if (!run) {
        const ArchiveError& error = run.error();
        return std::unexpected(
            PreviewError{PreviewErrorKind::SpawnFailed, error.text.empty() ? error.display() : error.text});
    }
    switch (run->end) {
    case platform::SandboxEnd::TimedOut: return std::unexpected(PreviewError{PreviewErrorKind::TimedOut});
    case platform::SandboxEnd::OutputTooLarge:
        return std::unexpected(PreviewError{PreviewErrorKind::Failed, "预览输出过大"});
    case platform::SandboxEnd::OverMemory:
        // As the program says when its own allocation fails at the limit.
        return std::unexpected(
            PreviewError{PreviewErrorKind::Failed, ArchiveError::limit("预览子进程: 内存不足").display()});
    case platform::SandboxEnd::Exited: break;
    }
    return interpret_preview_output(std::move(run->output), static_cast<std::uint32_t>(run->status));
}

}  // namespace qv::bridge
