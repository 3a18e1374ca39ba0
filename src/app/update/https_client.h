// The updater's only network code: one blocking HTTPS GET through libcurl that streams the body
// into a caller's sink under a byte cap, polling the updater's cancel flag, and the small-text
// fetch with three attempts built on it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "app/update/update_dir.h"

namespace qv::update {

inline constexpr std::uint64_t MAX_TEXT_BYTES = 65536;
inline constexpr int FETCH_ATTEMPTS = 3;

// The time a whole check (each of its requests and their retries) and a whole download (each of
// its attempts) may take, so that a server that keeps sending a little never holds the updater.
struct UpdateDeadlines {
    std::chrono::milliseconds check{120'000};
    std::chrono::milliseconds download{3'600'000};
};
const UpdateDeadlines& update_deadlines();

// When a whole operation must have ended, and the text it then fails with.
struct Deadline {
    std::chrono::steady_clock::time_point at = std::chrono::steady_clock::time_point::max();
    std::string message;
};
// `limit` from now; its text "{what}超时（{seconds} 秒内未完成）".
Deadline deadline_after(std::chrono::milliseconds limit, std::string_view what);
bool deadline_passed(const Deadline& deadline);

// Raised by update_cancel; cleared when a check or a download starts.
std::atomic<bool>& update_cancel_flag();

struct HttpResponseHead {
    std::uint16_t status = 0;
};

struct HttpError {
    std::string message;
    bool retryable = false;
    bool cancelled = false;
};

using BodySink = std::function<std::expected<void, HttpError>(std::span<const std::uint8_t>)>;

// What a URL names: the host, the port and the request path (query and fragment kept).
struct UrlParts {
    std::string host;
    std::uint16_t port = 443;
    std::string path;
};

// The split of an update address: "https://" exactly, the authority up to the first "/", the port
// after its last ":" when that is a valid one. A host holding anything but ASCII letters, digits,
// "-" and "." is refused, so that user information or brackets never steer the connection.
std::expected<UrlParts, HttpError> split_update_url(std::string_view url);

// "Quarvel/<version> (Linux)".
std::string user_agent();

// Sets libcurl up for the process; called once at start-up (and again harmlessly).
void init_https();

HttpError cancelled_error();

// One GET. The status is returned, not judged; a redirect to anything but https is not followed
// and its 3xx status is returned. More than `cap` body bytes (after decoding) fail, and so does a
// transfer still running at `deadline` (not retryable).
std::expected<HttpResponseHead, HttpError> https_get(std::string_view url, std::uint64_t cap, const BodySink& sink,
                                                     const Deadline& deadline = {});

struct FetchedText {
    std::uint16_t status = 0;
    std::string body;  // UTF-8, invalid sequences replaced by U+FFFD
};

// A small text with up to three attempts, all before `deadline`; a 5xx status counts as a
// retryable failure.
TextResult<FetchedText> fetch_text(std::string_view url, const Deadline& deadline = {});

// Waits attempt x 700 ms before the next attempt, in 50 ms slices; false when the cancel flag is
// seen meanwhile.
bool wait_before_retry(int attempt);

}  // namespace qv::update
