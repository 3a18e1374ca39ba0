/*
 * Builds the engine's error values and turns them into the messages shown to users. Each factory
 * fills just the fields its kind needs, and display() picks the wording by kind and reads those
 * same fields back. A new kind therefore needs a factory and a case in display() that agree on the
 * fields.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/paths.h"

namespace qv {

std::string ArchiveError::display() const {
    switch (kind) {
    case ErrorKind::Io:
        // Code 0 marks an error that brings its own text. With any other code the system supplies
        // the words: errno 2 gives "io: No such file or directory (os error 2)" on Linux.
        if (os_code == 0) return "io: " + text;
        return fmt::format("io: {} (os error {})", std::strerror(os_code), os_code);
    case ErrorKind::UnknownFormat: return "无法识别的归档格式: " + text;
    case ErrorKind::Corrupt: return "归档已损坏: " + text;
    case ErrorKind::Unsupported: return "不支持的压缩方式: " + text;
    case ErrorKind::PasswordRequired: return "需要密码";
    case ErrorKind::WrongPassword: return "密码错误或归档损坏";
    case ErrorKind::NoSuchEntry: return fmt::format("条目不存在: 索引 {}", index);
    case ErrorKind::Security: return "安全拦截: " + text;
    case ErrorKind::Limit: return "超出限额: " + text;
    case ErrorKind::Cancelled: return "已取消";
    case ErrorKind::MissingVolume: return "缺少分片: " + text;
    case ErrorKind::PasswordMismatch: return "密码不匹配（校验值不符）";
    case ErrorKind::InvalidArgument: return "参数错误: " + text;
    case ErrorKind::AtPath: return path_to_lossy_string(path) + ": " + text;
    }
    // Every enumerator returns above, so this line serves just a kind holding some other number.
    return text;
}

// An error that at_path() has relocated keeps its errno but has kind AtPath, so it answers false
// here. Test for a lock before adding the path.
bool ArchiveError::is_locked() const {
    return kind == ErrorKind::Io && (os_code == EBUSY || os_code == ETXTBSY);
}

ArchiveError ArchiveError::io(int errno_code) { return {.kind = ErrorKind::Io, .os_code = errno_code}; }
ArchiveError ArchiveError::io_text(std::string t) { return {.kind = ErrorKind::Io, .text = std::move(t)}; }
// Must directly follow the failed call, because another library call in between may overwrite
// errno.
ArchiveError ArchiveError::last_os_error() { return io(errno); }
ArchiveError ArchiveError::unknown_format(std::string t) { return {.kind = ErrorKind::UnknownFormat, .text = std::move(t)}; }
ArchiveError ArchiveError::corrupt(std::string t) { return {.kind = ErrorKind::Corrupt, .text = std::move(t)}; }
ArchiveError ArchiveError::unsupported(std::string t) { return {.kind = ErrorKind::Unsupported, .text = std::move(t)}; }
ArchiveError ArchiveError::password_required() { return {.kind = ErrorKind::PasswordRequired}; }
ArchiveError ArchiveError::wrong_password() { return {.kind = ErrorKind::WrongPassword}; }
ArchiveError ArchiveError::no_such_entry(std::uint64_t i) { return {.kind = ErrorKind::NoSuchEntry, .index = i}; }
ArchiveError ArchiveError::security(std::string t) { return {.kind = ErrorKind::Security, .text = std::move(t)}; }
ArchiveError ArchiveError::limit(std::string t) { return {.kind = ErrorKind::Limit, .text = std::move(t)}; }
ArchiveError ArchiveError::cancelled() { return {.kind = ErrorKind::Cancelled}; }
ArchiveError ArchiveError::missing_volume(std::string n) { return {.kind = ErrorKind::MissingVolume, .text = std::move(n)}; }
ArchiveError ArchiveError::password_mismatch() { return {.kind = ErrorKind::PasswordMismatch}; }
ArchiveError ArchiveError::invalid_argument(std::string t) { return {.kind = ErrorKind::InvalidArgument, .text = std::move(t)}; }
ArchiveError ArchiveError::at_path(std::filesystem::path p, std::string m) {
    return {.kind = ErrorKind::AtPath, .text = std::move(m), .path = std::move(p)};
}

// Other kinds pass through, so an error that already names a path does not gain a second one.
// Errno 13 on /a/b displays as "/a/b: Permission denied (os error 13)", without the "io: " prefix.
ArchiveError ArchiveError::at_path(std::filesystem::path p, const ArchiveError& e) {
    if (e.kind != ErrorKind::Io) return e;
    ArchiveError located = at_path(std::move(p), e.os_code == 0 ? e.text
                                                                : fmt::format("{} (os error {})", std::strerror(e.os_code), e.os_code));
    // Kept for callers that examine the code; display() does not read it for AtPath.
    located.os_code = e.os_code;
    return located;
}

ArchiveError header_too_large() { return ArchiveError::security("7z 头部尺寸异常，拒绝读取"); }

}  // namespace qv
