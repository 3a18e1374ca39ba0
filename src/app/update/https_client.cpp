/*
 * Performs one GET at a time with libcurl and turns each outcome into a status or an HttpError.
 * https_get checks and splits the address, then hands curl a Transfer that on_body and on_progress
 * share; a callback that ends the transfer leaves its reason there, and that reason wins over
 * curl's own code. fetch_text loops over https_get, collecting the body afresh each time and
 * pausing in wait_before_retry. The cancel flag is one atomic for the whole process, read before a
 * request, during it and between attempts.
 */
#include "app/update/https_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "app/version.h"
#include "app/update/test_seams.h"
#include "app/update/update_server.h"
#include "base/utf8.h"

namespace qv::update {

namespace {

constexpr long CONNECT_TIMEOUT_SECS = 10;
constexpr long RECEIVE_TIMEOUT_SECS = 15;
constexpr long MAX_REDIRECTS = 10;
constexpr long READ_BUFFER_BYTES = 65536;
// Attempt 1 is followed by 700 ms, or 14 slices, and attempt 2 by 1400 ms, or 28 slices; the slice
// bounds how long a cancel goes unnoticed.
constexpr auto RETRY_UNIT = std::chrono::milliseconds(700);
constexpr auto RETRY_SLICE = std::chrono::milliseconds(50);
// CURLE_URL_MALFORMAT: the code shown for a host we refuse to hand to curl.
constexpr int REFUSED_HOST_CODE = 3;

// Not retryable unless the caller says so, which ends fetch_text's loop at once; the last field
// stays false because cancelled_error alone marks a cancel.
HttpError fixed_error(std::string message, bool retryable = false) {
    return {std::move(message), retryable, false};
}

bool is_host_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// Decimal digits after at most one "+", within 16 bits.
std::optional<std::uint16_t> parse_port(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Checked after each digit, so value is at most 65535 before the next step and cannot
        // overflow 32 bits: "65536" reaches 6553 * 10 + 6 and is refused.
        if (value > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

// What one transfer's callbacks share.
struct Transfer {
    std::uint64_t cap = 0;
    std::uint64_t received = 0;
    // Borrowed pointers: https_get's caller owns both objects, and they outlive the transfer
    // because curl_easy_perform blocks.
    const BodySink* sink = nullptr;
    const Deadline* deadline = nullptr;
    std::optional<HttpError> stopped;  // why a callback ended the transfer
};

// Returning a count other than the one offered makes curl abort with a write error, so each early
// exit first stores the real reason in `stopped`.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    if (update_cancel_flag().load()) {
        transfer.stopped = cancelled_error();
        return 0;
    }
    // Counted before the sink sees the chunk, so the chunk that crosses the cap is dropped whole;
    // a body of exactly `cap` bytes passes.
    transfer.received += length;
    if (transfer.received > transfer.cap) {
        transfer.stopped = fixed_error("更新包超过大小上限");
        return 0;
    }
    if (auto taken = (*transfer.sink)(std::span(reinterpret_cast<const std::uint8_t*>(data), length)); !taken) {
        // The sink's error is kept as it is, so its own retryable flag decides whether fetch_text
        // tries again.
        transfer.stopped = taken.error();
        return 0;
    }
    return length;
}

// Polled by curl about once a second even while the server is silent, so a cancel lands quickly.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& transfer = *static_cast<Transfer*>(user);
    if (update_cancel_flag().load()) {
        transfer.stopped = cancelled_error();
        return 1;
    }
    if (deadline_passed(*transfer.deadline)) {
        transfer.stopped = fixed_error(transfer.deadline->message);
        return 1;
    }
    return 0;
}

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

// Which stage a failed transfer reached decides its text: before the request went out, before a
// status arrived, or while the body was read.
HttpError transport_error(CURL* easy, CURLcode code) {
    // Curl reports 0 for a status that has not arrived, and the request size stays 0 until a
    // request has been sent, for example when the connection or TLS handshake fails. All three
    // errors are retryable.
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    long request_bytes = 0;
    curl_easy_getinfo(easy, CURLINFO_REQUEST_SIZE, &request_bytes);
    const unsigned number = static_cast<unsigned>(code);
    if (status != 0) return fixed_error(fmt::format("读取更新数据失败（错误码 {}）", number), true);
    if (request_bytes > 0) return fixed_error(fmt::format("接收更新服务器响应失败（错误码 {}）", number), true);
    return fixed_error(fmt::format("连接更新服务器失败（错误码 {}）", number), true);
}

}  // namespace

namespace {

// One object for the process: a change through set_update_deadlines also shows through references
// update_deadlines gave out earlier.
UpdateDeadlines& current_deadlines() {
    static UpdateDeadlines deadlines;
    return deadlines;
}

}  // namespace

const UpdateDeadlines& update_deadlines() { return current_deadlines(); }

Deadline deadline_after(std::chrono::milliseconds limit, std::string_view what) {
    // Whole seconds for the text only, rounded down: 1500 ms reads as 1, while the deadline itself
    // keeps the full limit.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    return {std::chrono::steady_clock::now() + limit, fmt::format("{}超时（{} 秒内未完成）", what, seconds)};
}

bool deadline_passed(const Deadline& deadline) { return std::chrono::steady_clock::now() >= deadline.at; }

void set_update_deadlines(UpdateDeadlines deadlines) { current_deadlines() = deadlines; }

std::atomic<bool>& update_cancel_flag() {
    static std::atomic<bool> flag{false};
    return flag;
}

std::string user_agent() { return fmt::format("Quarvel/{} (Linux)", CURRENT_VERSION); }

void init_https() {
    static std::once_flag once;
    // Global set-up must not run twice at once from different threads; call_once makes later or
    // concurrent calls wait for the first and then do nothing.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

HttpError cancelled_error() { return {"已取消", false, true}; }

std::expected<UrlParts, HttpError> split_update_url(std::string_view url) {
    constexpr std::string_view SCHEME = "https://";
    if (!url.starts_with(SCHEME)) return std::unexpected(fixed_error("更新地址必须是 https"));
    std::string_view rest = url.substr(SCHEME.size());
    UrlParts parts;
    const auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    parts.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
    if (authority.empty()) return std::unexpected(fixed_error("更新地址缺少主机名"));
    parts.host = std::string(authority);
    if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        if (auto port = parse_port(authority.substr(colon + 1))) {
            parts.host = std::string(authority.substr(0, colon));
            parts.port = *port;
        }
    }
    if (parts.host.empty() || !std::ranges::all_of(parts.host, is_host_char))
        return std::unexpected(fixed_error(fmt::format("连接服务器失败（错误码 {}）", REFUSED_HOST_CODE)));
    return parts;
}

std::expected<HttpResponseHead, HttpError> https_get(std::string_view url, std::uint64_t cap, const BodySink& sink,
                                                     const Deadline& deadline) {
    auto parts = split_update_url(url);
    if (!parts) return std::unexpected(parts.error());
    if (update_cancel_flag().load()) return std::unexpected(cancelled_error());
    if (deadline_passed(deadline)) return std::unexpected(fixed_error(deadline.message));
    init_https();

    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) return std::unexpected(fixed_error("初始化网络连接失败（错误码 2）"));
    CURL* handle = easy.get();
    // Rebuilt from the checked parts, so curl connects to the host and port that split_update_url
    // accepted.
    const std::string target = fmt::format("https://{}:{}{}", parts->host, parts->port, parts->path);
    const std::string agent = user_agent();
    const UpdateServer& server = update_server();
    Transfer transfer{cap, 0, &sink, &deadline, std::nullopt};

    curl_easy_setopt(handle, CURLOPT_URL, target.c_str());
    // Stops curl from folding "/../" and "/./", so the path is sent as the address gives it.
    curl_easy_setopt(handle, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, MAX_REDIRECTS);
    // Curl decodes the body before on_body runs, which is why the cap counts decoded bytes.
    curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, "gzip, deflate");
    curl_easy_setopt(handle, CURLOPT_USERAGENT, agent.c_str());
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, CONNECT_TIMEOUT_SECS);
    // Together with the next option, gives up when the speed stays below 1 byte per second for 15
    // seconds.
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, RECEIVE_TIMEOUT_SECS);
    // Keeps curl from using signals for its timeouts, which would be unsafe in a program with
    // several threads.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, READ_BUFFER_BYTES);
    if (!server.ca_file.empty()) curl_easy_setopt(handle, CURLOPT_CAINFO, server.ca_file.c_str());
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer);
    // Progress calls are off by default; without this on_progress would not run, and a silent
    // server would delay a cancel.
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    // The default deadline is the largest time point and means no overall limit.
    if (deadline.at != std::chrono::steady_clock::time_point::max()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline.at - std::chrono::steady_clock::now());
        // At least 1 ms, because curl takes 0 as no timeout at all, and the time left may have
        // shrunk to that since the check above.
        curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(left.count(), 1)));
    }

    const CURLcode code = curl_easy_perform(handle);
    // Looked at before `code`, which for a callback's abort says only that the transfer was
    // stopped.
    if (transfer.stopped) return std::unexpected(*transfer.stopped);
    // The connect and low-speed limits end with this same code, so the clock tells them apart:
    // those fall through to transport_error and may be retried, a passed deadline may not.
    if (code == CURLE_OPERATION_TIMEDOUT && deadline_passed(deadline)) return std::unexpected(fixed_error(deadline.message));
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    // A redirect to another scheme stops here; its status tells the caller what happened.
    if (code == CURLE_UNSUPPORTED_PROTOCOL && status >= 300 && status < 400)
        return HttpResponseHead{static_cast<std::uint16_t>(status)};
    if (code != CURLE_OK) return std::unexpected(transport_error(handle, code));
    if (status <= 0 || status > 65535) return std::unexpected(fixed_error("无法读取 HTTP 状态码"));
    return HttpResponseHead{static_cast<std::uint16_t>(status)};
}

bool wait_before_retry(int attempt) {
    // The flag is not read after the last slice; https_get reads it before connecting, so a cancel
    // in that gap still stops the next attempt.
    const auto total = RETRY_UNIT * attempt;
    for (auto waited = std::chrono::milliseconds(0); waited < total; waited += RETRY_SLICE) {
        if (update_cancel_flag().load()) return false;
        std::this_thread::sleep_for(RETRY_SLICE);
    }
    return true;
}

TextResult<FetchedText> fetch_text(std::string_view url, const Deadline& deadline) {
    for (int attempt = 1;; ++attempt) {
        // New for each attempt, so a body cut off halfway does not end up in front of the next
        // one.
        std::string body;
        BodySink collect = [&body](std::span<const std::uint8_t> chunk) -> std::expected<void, HttpError> {
            body.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
            return {};
        };
        auto head = https_get(url, MAX_TEXT_BYTES, collect, deadline);
        HttpError error;
        // Any status outside 5xx is an answer, 404 included, and is left for the caller to judge.
        if (head && (head->status < 500 || head->status > 599))
            return FetchedText{head->status, utf8_lossy(body)};
        if (head) error = fixed_error(fmt::format("更新服务器暂时不可用（HTTP {}）", head->status), true);
        else error = head.error();
        // Passing the deadline gives a non-retryable error, so it ends the loop here even when
        // attempts remain. Only the message goes out, not the flags.
        if (attempt >= FETCH_ATTEMPTS || !error.retryable || error.cancelled) return std::unexpected(error.message);
        if (!wait_before_retry(attempt)) return std::unexpected(cancelled_error().message);
    }
}

}  // namespace qv::update
