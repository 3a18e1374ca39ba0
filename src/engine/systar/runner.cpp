/*
 * Locates bsdtar on a search path, prepares its command and runs it to completion. bsdtar_command
 * supplies the environment, run_bsdtar adds arguments, and run_bsdtar_command does the actual run
 * and counts it. Captured output goes back to the caller, who can pass its standard error through
 * stderr_text and then check_encrypt_message.
 */
#include "engine/systar/runner.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "base/utf8.h"
#include "platform/file.h"

namespace qv::systar {

std::optional<std::filesystem::path> find_bsdtar_in(std::string_view path_list) {
    return platform::find_in_path_list(path_list, BSDTAR_NAME, platform::PathMatch::AnyFile);
}

std::optional<std::filesystem::path> find_bsdtar() {
    const char* path = std::getenv("PATH");
    // A string_view must not be built from a null pointer, so an unset PATH ends here.
    if (!path) return std::nullopt;
    return find_bsdtar_in(path);
}

platform::ProcessSpec bsdtar_command(const std::filesystem::path& program) {
    platform::ProcessSpec request;
    request.program = program;
    request.env = {{"LC_ALL", "C.UTF-8"}, {"TZ", "UTC"}};
    return request;
}

namespace {
std::atomic<std::uint64_t> runs_started{0};
}  // namespace

std::uint64_t bsdtar_runs() { return runs_started.load(std::memory_order_relaxed); }

Result<platform::ProcessOutput> run_bsdtar_command(const platform::ProcessSpec& command) {
    // Counted before the launch, so a run that fails to start counts too. Relaxed order is enough
    // because the counter guards no other data.
    runs_started.fetch_add(1, std::memory_order_relaxed);
    auto result = platform::run_process(command);
    if (!result) {
        const ArchiveError& e = result.error();
        // A nonzero system code is worded by strerror; with code 0 the error's own text is used.
        const std::string reason = e.os_code ? std::strerror(e.os_code) : e.text;
        return fail(ArchiveError::io_text(fmt::format("调用 bsdtar 失败: {}", reason)));
    }
    return result;
}

Result<platform::ProcessOutput> run_bsdtar(const std::filesystem::path& tar_dir, std::vector<std::string> args) {
    platform::ProcessSpec command = bsdtar_command(tar_dir / BSDTAR_NAME);
    command.args = std::move(args);
    return run_bsdtar_command(command);
}

std::string stderr_text(std::string_view bytes) { return std::string(trim_white_space(utf8_lossy(bytes))); }

Status check_encrypt_message(std::string_view text) {
    // Matches the bare stem, so "Encrypted" and "encryption" both count; empty text passes.
    if (ascii_lower(text).find("encrypt") != std::string::npos)
        return fail(ArchiveError::unsupported("RAR 加密暂不支持：系统 bsdtar 未启用解密支持（含文件名加密）"));
    return {};
}

}  // namespace qv::systar
