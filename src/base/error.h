// The engine's single error type and the Result alias every fallible operation returns.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <utility>

namespace qv {

// Variant numbers are part of the interface: the command bridge and tests rely on them.
enum class ErrorKind : std::uint8_t {
    Io = 0,
    UnknownFormat = 1,
    Corrupt = 2,
    Unsupported = 3,
    PasswordRequired = 4,
    WrongPassword = 5,
    NoSuchEntry = 6,
    Security = 7,
    Limit = 8,
    Cancelled = 9,
    MissingVolume = 10,
    PasswordMismatch = 11,
    InvalidArgument = 12,
    AtPath = 13,
};

struct ArchiveError {
    ErrorKind kind = ErrorKind::Io;
    // Io: 0 for an error of the I/O layer itself (then `text` holds its English text),
    // else the errno value.
    int os_code = 0;
    std::string text;            // payload text of the text-carrying variants
    std::uint64_t index = 0;     // NoSuchEntry
    std::filesystem::path path;  // AtPath

    // The whole user-visible message, category prefix included.
    std::string display() const;

    // An I/O error whose code the locked-file retry waits out.
    bool is_locked() const;

    static ArchiveError io(int errno_code);
    static ArchiveError io_text(std::string text);  // an I/O-layer error without an OS code
    static ArchiveError last_os_error();             // from errno
    static ArchiveError unknown_format(std::string text);
    static ArchiveError corrupt(std::string text);
    static ArchiveError unsupported(std::string text);
    static ArchiveError password_required();
    static ArchiveError wrong_password();
    static ArchiveError no_such_entry(std::uint64_t index);
    static ArchiveError security(std::string text);
    static ArchiveError limit(std::string text);
    static ArchiveError cancelled();
    static ArchiveError missing_volume(std::string name);
    static ArchiveError password_mismatch();
    static ArchiveError invalid_argument(std::string text);
    static ArchiveError at_path(std::filesystem::path path, std::string message);
    // The error about `path`: an I/O error's own text (its errno kept) with the path before it;
    // every other error as it is.
    static ArchiveError at_path(std::filesystem::path path, const ArchiveError& error);
};

inline ArchiveError corrupt(std::string text) { return ArchiveError::corrupt(std::move(text)); }
ArchiveError header_too_large();

template <class T>
using Result = std::expected<T, ArchiveError>;
using Status = Result<void>;

inline std::unexpected<ArchiveError> fail(ArchiveError e) { return std::unexpected(std::move(e)); }

namespace detail {
template <class T>
T take(std::expected<T, ArchiveError>&& r) { return std::move(*r); }
inline void take(std::expected<void, ArchiveError>&&) {}
}  // namespace detail

}  // namespace qv

// Evaluates a Result; on failure returns its error from the enclosing function, else yields the
// value (nothing for Result<void>).
#define QV_TRY(expr)                                                      \
    ({                                                                    \
        auto qv_try_result_ = (expr);                                     \
        if (!qv_try_result_) return ::std::unexpected(std::move(qv_try_result_).error()); \
        ::qv::detail::take(std::move(qv_try_result_));                    \
    })

// Returns `error` from the enclosing function when `cond` is false.
#define QV_ENSURE(cond, error)                     \
    do {                                           \
        if (!(cond)) return ::qv::fail((error));   \
    } while (0)
