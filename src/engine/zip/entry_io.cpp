// The front ends over the entry decoder: extraction to a file, reading into memory and testing.
#include <fmt/format.h>
#include <libdeflate.h>

#include <algorithm>

#include "engine/core/paths.h"
#include "engine/zip/backend.h"
#include "engine/zip/decode.h"

namespace qv::zip {
namespace {

constexpr std::uint64_t MAX_INITIAL_RESERVE = 64ull << 20;
// The decoders hand over pieces of at most 8 KiB; the page hears of every 1 MiB.
constexpr std::uint64_t PROGRESS_STEP = 1ull << 20;

std::uint32_t crc_update(std::uint32_t crc, std::span<const std::uint8_t> data) {
    return libdeflate_crc32(crc, data.data(), data.size());
}

// Output is gathered into writes of up to this size: most entries then take one write call.
constexpr std::size_t WRITE_BUFFER = 1u << 20;

// Writes the pieces to the output file in large writes, keeps the CRC-32 and the count, then
// checks the cancel flag; reports progress each time another 1 MiB is written, and once at the end.
class ProgressCrcWriter final : public EntrySink {
public:
    ProgressCrcWriter(std::string name, platform::File& out, Progress& progress, const CancelFlag& cancel,
                      std::uint64_t declared)
        : name_(std::move(name)), out_(out), progress_(progress), cancel_(cancel), declared_(declared) {
        pending_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(declared, WRITE_BUFFER)));
    }

    Status write_all(std::span<const std::uint8_t> data) override {  // progress_write
        if (pending_.size() + data.size() > pending_.capacity()) QV_TRY(flush());
        if (data.size() > pending_.capacity()) QV_TRY(out_.write_all(data));
        else pending_.insert(pending_.end(), data.begin(), data.end());
        crc_ = crc_update(crc_, data);
        written_ += data.size();
        if (cancelled(cancel_)) {
            // What was decoded before the cancel is on disk, as it would be without the buffer.
            (void)flush();
            return fail(ArchiveError::cancelled());
        }
        if (written_ - reported_ >= PROGRESS_STEP) report();
        return {};
    }
    // Writes what is still held and reports the last bytes.
    Status finish() {
        QV_TRY(flush());
        if (written_ != reported_) report();
        return {};
    }
    std::uint32_t crc() const { return crc_; }

private:
    std::string name_;
    platform::File& out_;
    std::vector<std::uint8_t> pending_;
    std::uint32_t crc_ = 0;
    std::uint64_t written_ = 0;
    std::uint64_t reported_ = 0;
    Progress& progress_;
    const CancelFlag& cancel_;
    std::uint64_t declared_;

    Status flush() {
        if (pending_.empty()) return {};
        QV_TRY(out_.write_all(pending_));
        pending_.clear();
        return {};
    }
    void report() {
        reported_ = written_;
        progress_.report(Stage::Extract, written_, declared_, name_);
    }
};

class VectorSink final : public EntrySink {
public:
    explicit VectorSink(std::vector<std::uint8_t>& out) : out_(out) {}
    Status write_all(std::span<const std::uint8_t> data) override {
        out_.insert(out_.end(), data.begin(), data.end());
        return {};
    }

private:
    std::vector<std::uint8_t>& out_;
};

// Keeps the first `cap` bytes, then stops the decoder: a preview of a large entry needs no more.
class HeadSink final : public EntrySink {
public:
    HeadSink(std::vector<std::uint8_t>& out, std::uint64_t cap) : out_(out), cap_(cap) {}
    Status write_all(std::span<const std::uint8_t> data) override {
        const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(cap_ - out_.size(), data.size()));
        out_.insert(out_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
        if (take == data.size()) return {};
        full_ = true;
        return fail(ArchiveError::cancelled());
    }
    bool full() const { return full_; }

private:
    std::vector<std::uint8_t>& out_;
    std::uint64_t cap_;
    bool full_ = false;
};

// Testing keeps only the CRC, and stops at the next piece when cancelled.
class CrcSink final : public EntrySink {
public:
    explicit CrcSink(const CancelFlag& cancel) : cancel_(cancel) {}
    Status write_all(std::span<const std::uint8_t> data) override {
        crc_ = crc_update(crc_, data);
        QV_ENSURE(!cancelled(cancel_), ArchiveError::cancelled());
        return {};
    }
    std::uint32_t crc() const { return crc_; }

private:
    const CancelFlag& cancel_;
    std::uint32_t crc_ = 0;
};

ArchiveError crc_mismatch(const Entry& entry) { return corrupt(fmt::format("条目 {} CRC 校验失败", entry.name)); }

// The check of decoded data against the stored CRC (0: none stored). An AES entry's
// authentication code has already vouched for its data; a ZipCrypto entry that decodes to the
// wrong bytes had the wrong password.
Status check_decoded_crc(const Entry& entry, std::uint32_t crc) {
    const std::uint32_t stored = entry.crc32.value_or(0);
    if (stored == 0 || stored == crc) return {};
    if (entry.encrypted && entry.method.kind == MethodKind::Aes256) return {};
    if (entry.encrypted) return fail(ArchiveError::wrong_password());
    return fail(crc_mismatch(entry));
}

}  // namespace

Status zip_write_entry(ZipArchive& archive, std::uint64_t index, platform::File& out, Progress& progress,
                       const CancelFlag& cancel) {
    QV_ENSURE(index < archive.entries.size(), ArchiveError::no_such_entry(index));
    const Entry& entry = archive.entries[index];
    ProgressCrcWriter writer(entry.name, out, progress, cancel, entry.size);
    BoundedSink sink(writer, entry.size);
    QV_TRY(zip_decode_entry(archive, index, sink, cancel));
    QV_TRY(writer.finish());
    QV_ENSURE(sink.remaining() == 0, corrupt(fmt::format("条目 {} 数据不足", entry.name)));
    return check_decoded_crc(entry, writer.crc());
}

Status zip_extract_entry(ZipArchive& archive, std::uint64_t index, const std::filesystem::path& output,
                         Progress& progress, const CancelFlag& cancel) {
    QV_ENSURE(index < archive.entries.size(), ArchiveError::no_such_entry(index));
    QV_TRY(refuse_overlapping(archive));  // before the output file is made
    auto out = QV_TRY(platform::File::create(long_path(output)));
    QV_TRY(zip_write_entry(archive, index, out, progress, cancel));
    return out.close();
}

Result<std::vector<std::uint8_t>> zip_read_entry(ZipArchive& archive, std::uint64_t index, std::uint64_t cap,
                                                 const CancelFlag& cancel) {
    QV_ENSURE(index < archive.entries.size(), ArchiveError::no_such_entry(index));
    const Entry& entry = archive.entries[index];
    if (entry.is_dir) return std::vector<std::uint8_t>{};
    QV_ENSURE(entry.size <= cap, ArchiveError::limit(fmt::format("条目 {} 超出 {} 字节预览限额", entry.name, cap)));
    std::vector<std::uint8_t> bytes;
    // The declared size is the archive's word: room grows with the data actually decoded.
    bytes.reserve(static_cast<std::size_t>(std::min(entry.size, MAX_INITIAL_RESERVE)));
    VectorSink collect(bytes);
    BoundedSink sink(collect, entry.size);
    QV_TRY(zip_decode_entry(archive, index, sink, cancel));
    QV_ENSURE(sink.remaining() == 0, corrupt(fmt::format("条目 {} 数据不足", entry.name)));
    QV_TRY(check_decoded_crc(entry, crc_update(0, bytes)));
    return bytes;
}

Result<std::vector<std::uint8_t>> zip_read_entry_head(ZipArchive& archive, std::uint64_t index, std::uint64_t cap,
                                                      const CancelFlag& cancel) {
    QV_ENSURE(index < archive.entries.size(), ArchiveError::no_such_entry(index));
    const Entry& entry = archive.entries[index];
    if (entry.is_dir || entry.size <= cap) return zip_read_entry(archive, index, cap, cancel);
    std::vector<std::uint8_t> bytes;
    bytes.reserve(static_cast<std::size_t>(std::min(cap, MAX_INITIAL_RESERVE)));
    HeadSink head(bytes, cap);
    BoundedSink sink(head, entry.size);
    const Status decoded = zip_decode_entry(archive, index, sink, cancel);
    if (!decoded && !head.full()) return fail(decoded.error());
    return bytes;
}

Status zip_test_entry(ZipArchive& archive, std::uint64_t index, const CancelFlag& cancel) {
    QV_ENSURE(index < archive.entries.size(), ArchiveError::no_such_entry(index));
    const Entry& entry = archive.entries[index];
    if (entry.is_dir) return {};
    CrcSink crc(cancel);
    BoundedSink sink(crc, entry.size);
    QV_TRY(zip_decode_entry(archive, index, sink, cancel));
    const std::uint32_t stored = entry.crc32.value_or(0);
    QV_ENSURE(stored == 0 || stored == crc.crc(), crc_mismatch(entry));
    return {};
}

}  // namespace qv::zip
