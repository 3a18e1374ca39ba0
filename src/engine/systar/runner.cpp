#include "engine/systar/runner.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "engine/core/utf8.h"
#include "platform/file.h"

namespace qv::systar {

// ASCII white space, NEL, NBSP, U+1680, the spaces of the U+2000 block, U+205F and U+3000.
std::size_t space_length(std::string_view s) {
    if (s.empty()) return 0;
    const auto c = static_cast<unsigned char>(s[0]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    if (s.size() >= 2 && c == 0xC2 && (static_cast<unsigned char>(s[1]) == 0x85 || static_cast<unsigned char>(s[1]) == 0xA0))
        return 2;
    if (s.size() >= 3 && c == 0xE1 && s.substr(0, 3) == "\xE1\x9A\x80") return 3;  // U+1680
    if (s.size() >= 3 && c == 0xE2) {
        const auto b1 = static_cast<unsigned char>(s[1]), b2 = static_cast<unsigned char>(s[2]);
        if (b1 == 0x80 && (b2 <= 0x8A || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) return 3;
        if (b1 == 0x81 && b2 == 0x9F) return 3;  // U+205F
    }
    if (s.size() >= 3 && s.substr(0, 3) == "\xE3\x80\x80") return 3;  // U+3000
    return 0;
}

namespace {

std::size_t space_at_end(std::string_view s) {
    for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len)
        if (space_length(s.substr(s.size() - len)) == len) return len;
    return 0;
}

}  // namespace

std::string_view trim_space(std::string_view text) {
    while (std::size_t n = space_length(text)) text.remove_prefix(n);
    while (std::size_t n = space_at_end(text)) text.remove_suffix(n);
    return text;
}

std::optional<std::filesystem::path> find_bsdtar_in(std::string_view path_list) {
    std::size_t start = 0;
    while (start <= path_list.size()) {
        std::size_t end = path_list.find(':', start);
        if (end == std::string_view::npos) end = path_list.size();
        std::string_view folder = path_list.substr(start, end - start);
        start = end + 1;
        const std::filesystem::path candidate = std::filesystem::path(folder.empty() ? "." : std::string(folder)) / BSDTAR_NAME;
        if (platform::metadata(candidate, true)) return candidate;
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> find_bsdtar() {
    const char* path = std::getenv("PATH");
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
    runs_started.fetch_add(1, std::memory_order_relaxed);
    auto result = platform::run_process(command);
    if (!result) {
        const ArchiveError& e = result.error();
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

std::string stderr_text(std::string_view bytes) { return std::string(trim_space(utf8_lossy(bytes))); }

Status check_encrypt_message(std::string_view text) {
    std::string lower(text);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (lower.find("encrypt") != std::string::npos)
        return fail(ArchiveError::unsupported("RAR 加密暂不支持：系统 bsdtar 未启用解密支持（含文件名加密）"));
    return {};
}

}  // namespace qv::systar
