/*
 * Fetches the package of the stored manifest into a ".part" file, checks it and renames it to its
 * final name. The manifest is copied and the busy flag set under one hold of the state lock; the
 * network and disk work runs without that lock. Each attempt gets its own PartFile, whose
 * destructor deletes the partial file on an early return. Only after the size check, the digest
 * check and the rename is the path recorded in the shared state.
 */
#include "app/update/download.h"

#include <fcntl.h>
#include <unistd.h>
#include <openssl/evp.h>

#include <chrono>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "app/update/https_client.h"
#include "app/update/manifest.h"
#include "app/update/state.h"
#include "platform/file.h"

namespace qv::update {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t WRITE_BUFFER_BYTES = 8192;
constexpr std::size_t HASH_BLOCK_BYTES = 1 << 20;
constexpr auto PROGRESS_INTERVAL = std::chrono::milliseconds(150);

// Marked as neither retryable nor cancelled, so a full or failing disk ends the download at once
// instead of causing another attempt.
HttpError write_package_error(const ArchiveError& error) {
    return {fmt::format("写入更新包失败：{}", io_error_text(error)), false, false};
}

void remove_quietly(const fs::path& path) { ::unlink(path.c_str()); }

// The partial package: a private file written through a small buffer, removed unless kept.
class PartFile {
public:
    static TextResult<PartFile> create(const fs::path& path) {
        // A leftover from an interrupted run has to go first, since O_EXCL makes the open fail
        // when the name exists.
        remove_quietly(path);
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0)
            return std::unexpected(fmt::format("无法创建更新包文件：{}", io_error_text(ArchiveError::last_os_error())));
        return PartFile(path, platform::File(fd));
    }
    // The path is exchanged for an empty one so that the moved-from object's destructor skips the
    // unlink; otherwise returning from create could delete the new file.
    PartFile(PartFile&& other) noexcept
        : path_(std::exchange(other.path_, {})), file_(std::move(other.file_)), buffer_(std::move(other.buffer_)),
          kept_(other.kept_) {}
    PartFile& operator=(PartFile&&) = delete;
    ~PartFile() {
        if (!path_.empty() && !kept_) {
            (void)file_.close();
            remove_quietly(path_);
        }
    }

    std::expected<void, HttpError> write(std::span<const std::uint8_t> chunk) {
        // Flushing first keeps the bytes in order. With 8000 bytes buffered, a chunk of 500 would
        // make 8500, more than 8192, so the 8000 are written and the 500 start a new buffer.
        if (buffer_.size() + chunk.size() > WRITE_BUFFER_BYTES) {
            if (auto flushed = flush(); !flushed) return flushed;
        }
        // A chunk this large bypasses the buffer, which is empty here: had it held even one byte,
        // the sum above would have exceeded the limit and flushed it.
        if (chunk.size() >= WRITE_BUFFER_BYTES) {
            if (auto written = file_.write_all(chunk); !written) return std::unexpected(write_package_error(written.error()));
            return {};
        }
        buffer_.insert(buffer_.end(), chunk.begin(), chunk.end());
        return {};
    }

    std::expected<void, HttpError> flush() {
        if (buffer_.empty()) return {};
        auto written = file_.write_all(std::span<const std::uint8_t>(buffer_));
        buffer_.clear();
        if (!written) return std::unexpected(write_package_error(written.error()));
        return {};
    }

    // Flushes and closes; the file stays on disk until the object goes.
    std::expected<void, HttpError> finish() {
        if (auto flushed = flush(); !flushed) return flushed;
        if (auto closed = file_.close(); !closed) return std::unexpected(write_package_error(closed.error()));
        return {};
    }

    const fs::path& path() const { return path_; }
    void keep() { kept_ = true; }

private:
    PartFile(fs::path path, platform::File file) : path_(std::move(path)), file_(std::move(file)) {
        buffer_.reserve(WRITE_BUFFER_BYTES);
    }
    fs::path path_;
    platform::File file_;
    std::vector<std::uint8_t> buffer_;
    bool kept_ = false;
};

// Progress of one download: at most one event per interval, and always the one that completes it.
class DownloadProgress {
public:
    DownloadProgress(std::string version, std::uint64_t size) : version_(std::move(version)), size_(size) {}
    // One object serves all attempts while the byte count restarts with each, so a retry can
    // report less than was reported before. The interval also runs from construction, so the first
    // 150 ms stay quiet unless the download completes.
    void report(std::uint64_t done) {
        const auto now = Clock::now();
        const auto elapsed = now > last_ ? now - last_ : Clock::duration::zero();
        if (elapsed < PROGRESS_INTERVAL && done != size_) return;
        send_update_event("downloading", version_, nullptr, done, size_);
        last_ = now;
    }

private:
    std::string version_;
    std::uint64_t size_;
    Clock::time_point last_ = Clock::now();
};

// `failure` carries errors the caller may retry. An error returned in place of an outcome ends the
// whole download.
struct AttemptOutcome {
    std::optional<HttpError> failure;
    std::uint64_t received = 0;
};

// One transfer into a fresh partial file; on success the file is flushed and closed.
TextResult<AttemptOutcome> download_once(const UpdateManifest& manifest, PartFile& part, DownloadProgress& progress,
                                         const Deadline& deadline) {
    AttemptOutcome outcome;
    BodySink sink = [&](std::span<const std::uint8_t> chunk) -> std::expected<void, HttpError> {
        // A failed write is handed back to https_get as the sink's result. `received` counts bytes
        // accepted by the PartFile, whether or not they have been flushed.
        if (auto written = part.write(chunk); !written) return written;
        outcome.received += chunk.size();
        progress.report(outcome.received);
        return {};
    };
    auto head = https_get(manifest.url, MAX_PACKAGE_BYTES, sink, deadline);
    if (!head) {
        outcome.failure = head.error();
        return outcome;
    }
    if (auto finished = part.finish(); !finished) return std::unexpected(finished.error().message);
    // Another status is returned as an error, not as an outcome, so it is never retried.
    if (head->status != 200) return std::unexpected(fmt::format("下载更新包失败（HTTP {}）", head->status));
    // A manifest size of 0 turns this check off. With a size of 5000 and 4200 bytes received, the
    // attempt counts as failed but retryable.
    if (manifest.size != 0 && outcome.received != manifest.size)
        outcome.failure = HttpError{fmt::format("更新包不完整（收到 {} / {} 字节）", outcome.received, manifest.size), true, false};
    return outcome;
}

struct DigestDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

}  // namespace

fs::path package_path(std::string_view version) {
    return version_dir(version) / fmt::format("Quarvel-V{}.zip", sanitize_version(version));
}

TextResult<std::string> sha256_file(const fs::path& path) {
    auto file = platform::File::open_read(path);
    if (!file) return std::unexpected(fmt::format("无法读取更新包：{}", io_error_text(file.error())));
    std::unique_ptr<EVP_MD_CTX, DigestDeleter> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
        return std::unexpected("读取更新包失败：SHA-256 不可用");
    // Reading block by block keeps memory use at 1 MiB whatever the package size.
    std::vector<std::uint8_t> block(HASH_BLOCK_BYTES);
    for (;;) {
        auto got = file->read(block);
        if (!got) return std::unexpected(fmt::format("读取更新包失败：{}", io_error_text(got.error())));
        if (*got == 0) break;
        EVP_DigestUpdate(context.get(), block.data(), *got);
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context.get(), digest, &length);
    std::string hex;
    // Two digits per byte, zero-padded: 0x0a must give "0a", or the text would be shorter than the
    // digest it is compared with.
    for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
    return hex;
}

TextResult<std::string> download_update() {
    update_cancel_flag().store(false);
    UpdateManifest manifest;
    std::optional<BusyClaim> claim;
    {
        std::lock_guard lock(updater_state_lock());
        UpdaterState& state = updater_state();
        if (state.busy) return std::unexpected(std::string(BUSY_TEXT));
        if (!state.manifest) return std::unexpected("请先检查更新");
        manifest = *state.manifest;
        // Set under the same lock that tested it, so two callers cannot both find it clear;
        // adopt() then wraps the flag that is already set.
        state.busy = true;
        claim.emplace(BusyClaim::adopt());
    }

    const fs::path target = package_path(manifest.version);
    fs::path partial = target;
    partial += ".part";
    QV_TRY(ensure_update_dir());
    if (auto made = platform::create_folders(target.parent_path()); !made)
        return std::unexpected(fmt::format("无法创建更新目录：{}", io_error_text(made.error())));
    // The file is about to be replaced: a record naming it would report a package that is gone.
    {
        std::lock_guard lock(updater_state_lock());
        if (updater_state().package == target) updater_state().package.reset();
    }
    remove_quietly(target);

    send_update_event("downloading", manifest.version, nullptr, 0, manifest.size);
    DownloadProgress progress(manifest.version, manifest.size);
    // One deadline covers all attempts and is not renewed by a retry.
    const Deadline deadline = deadline_after(update_deadlines().download, "下载更新包");
    std::optional<PartFile> part;
    for (int attempt = 1;; ++attempt) {
        // The old part must be gone before create runs. Its destructor unlinks the same path, and
        // inside emplace it would run after the new file had been created.
        part.reset();
        part.emplace(QV_TRY(PartFile::create(partial)));
        AttemptOutcome outcome = QV_TRY(download_once(manifest, *part, progress, deadline));
        if (!outcome.failure) break;
        part.reset();
        const HttpError& failure = *outcome.failure;
        // With 3 attempts there are at most two waits, after the first and the second failure.
        if (attempt >= DOWNLOAD_ATTEMPTS || !failure.retryable || failure.cancelled)
            return std::unexpected(failure.message);
        if (!wait_before_retry(attempt)) return std::unexpected(cancelled_error().message);
    }
    // Catches a cancel that arrived too late to stop the transfer, before time is spent on
    // hashing.
    if (update_cancel_flag().load()) return std::unexpected(cancelled_error().message);

    auto size = platform::metadata(partial, false);
    if (!size) return std::unexpected(fmt::format("无法读取更新包：{}", io_error_text(size.error())));
    if (size->size < MIN_PACKAGE_BYTES) return std::unexpected("更新包内容异常（文件过小）");
    std::string digest = QV_TRY(sha256_file(partial));
    // An exact text comparison, so the manifest's digest has to be in the lower-case form that
    // sha256_file produces.
    if (digest != manifest.sha256) return std::unexpected("更新包校验失败（SHA-256 不一致），已删除");
    // Both names are in one folder, so the rename is atomic and the final name appears only with
    // contents that matched the digest.
    if (::rename(partial.c_str(), target.c_str()) != 0)
        return std::unexpected(write_package_error(ArchiveError::last_os_error()).message);
    // The partial name no longer belongs to this object, so its destructor must leave that path
    // alone.
    part->keep();
    {
        std::lock_guard lock(updater_state_lock());
        updater_state().package = target;
    }
    send_update_event("ready", manifest.version, &manifest.notes);
    return manifest.version;
}

}  // namespace qv::update
