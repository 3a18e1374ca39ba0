// The front ends over the entry decoder: extraction to a file, reading into memory and testing.
#include <fmt/format.h>
#include <libdeflate.h>

#include <algorithm>
#include <atomic>
#include <map>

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
// The file is made by `create` when the first bytes go out, so an entry that fails before that
// (a wrong password, or any failure of an entry that fits the buffer) leaves no file.
class ProgressCrcWriter final : public EntrySink {
public:
    ProgressCrcWriter(std::string name, const CreateOutput& create, Progress& progress, const CancelFlag& cancel,
                      std::uint64_t declared)
        : name_(std::move(name)), create_(create), progress_(progress), cancel_(cancel), declared_(declared) {
        pending_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(declared, WRITE_BUFFER)));
    }

    Status write_all(std::span<const std::uint8_t> data) override {  // progress_write
        if (pending_.size() + data.size() > pending_.capacity()) QV_TRY(flush());
        if (data.size() > pending_.capacity()) QV_TRY(write_out(data));
        else pending_.insert(pending_.end(), data.begin(), data.end());
        crc_ = crc_update(crc_, data);
        written_ += data.size();
        QV_ENSURE(!cancelled(cancel_), ArchiveError::cancelled());
        if (written_ - reported_ >= PROGRESS_STEP) report();
        return {};
    }
    // Writes what is still held, reports the last bytes and hands over the file (made now for
    // an empty entry).
    Result<platform::File> finish() {
        QV_TRY(flush());
        if (!out_.is_open()) out_ = QV_TRY(create_());
        if (written_ != reported_) report();
        return std::move(out_);
    }
    std::uint32_t crc() const { return crc_; }

private:
    std::string name_;
    const CreateOutput& create_;
    platform::File out_;
    std::vector<std::uint8_t> pending_;
    std::uint32_t crc_ = 0;
    std::uint64_t written_ = 0;
    std::uint64_t reported_ = 0;
    Progress& progress_;
    const CancelFlag& cancel_;
    std::uint64_t declared_;

    Status write_out(std::span<const std::uint8_t> data) {
        if (!out_.is_open()) out_ = QV_TRY(create_());
        return out_.write_all(data);
    }
    Status flush() {
        if (pending_.empty()) return {};
        QV_TRY(write_out(pending_));
        pending_.clear();
        return {};
    }
    void report() {
        reported_ = written_;
        progress_.report(Stage::Extract, written_, declared_, name_);
    }
};

// Gathers every byte in memory and keeps their CRC-32.
class VectorSink final : public EntrySink {
public:
    explicit VectorSink(std::vector<std::uint8_t>& out) : out_(out) {}
    Status write_all(std::span<const std::uint8_t> data) override {
        out_.insert(out_.end(), data.begin(), data.end());
        crc_ = crc_update(crc_, data);
        return {};
    }
    std::uint32_t crc() const { return crc_; }

private:
    std::vector<std::uint8_t>& out_;
    std::uint32_t crc_ = 0;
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
ArchiveError short_data(const Entry& entry) { return corrupt(fmt::format("条目 {} 数据不足", entry.name)); }

// An entry under traditional PKWARE encryption (ZipCrypto), as opposed to WinZip AES.
bool is_zipcrypto(const ZipArchive& archive, std::uint64_t index) {
    return archive.entries[index].encrypted && !archive.aes.contains(index);
}

// How many other entries are tried to show a password right: the smallest, so that the try
// costs little.
constexpr std::size_t PASSWORD_WITNESSES = 8;

std::atomic<std::uint64_t> witness_decodes{0};

// What the other ZipCrypto entries say of the archive's password.
enum class Witness : std::uint8_t {
    Opens,    // one of them decodes to the CRC it stores: the password is right
    Refuses,  // none of those tried does
    None,     // there is no other entry with a CRC to try
};

// Whether the archive's password opens another ZipCrypto entry than `failed` to the CRC it
// stores: one wrong password in 256 passes an entry's check byte, one in 2^32 more its CRC. What
// each entry tried gave is kept for the password, so the search costs its decoding once. Entries
// larger than `largest` are not tried: a read of a head costs no more than a head an entry.
Witness password_opens_another_entry(ZipArchive& archive, std::uint64_t failed, const CancelFlag& cancel,
                                     std::uint64_t largest = UINT64_MAX) {
    std::vector<std::uint64_t> witnesses;
    for (std::uint64_t i = 0; i < archive.entries.size(); ++i) {
        const Entry& entry = archive.entries[i];
        if (i != failed && !entry.is_dir && entry.size <= largest && entry.crc32.value_or(0) != 0 &&
            is_zipcrypto(archive, i))
            witnesses.push_back(i);
    }
    if (witnesses.empty()) return Witness::None;
    if (!archive.witnesses || archive.witnesses->password != *archive.password)
        archive.witnesses = PasswordWitnesses{*archive.password, {}};
    std::map<std::uint64_t, bool>& opened = archive.witnesses->opened;
    const std::size_t tried = std::min(witnesses.size(), PASSWORD_WITNESSES);
    std::partial_sort(witnesses.begin(), witnesses.begin() + static_cast<std::ptrdiff_t>(tried), witnesses.end(),
                      [&](std::uint64_t a, std::uint64_t b) { return archive.entries[a].packed < archive.entries[b].packed; });
    for (std::size_t k = 0; k < tried && !cancelled(cancel); ++k) {
        const std::uint64_t index = witnesses[k];
        auto known = opened.find(index);
        if (known == opened.end()) {
            const Entry& entry = archive.entries[index];
            CrcSink crc(cancel);
            BoundedSink sink(crc, entry.size);
            witness_decodes.fetch_add(1, std::memory_order_relaxed);
            const Status decoded = zip_decode_entry(archive, index, sink, cancel);
            // A try the cancel flag cut short says nothing of the password.
            if (cancelled(cancel)) break;
            known = opened.emplace(index, decoded && sink.remaining() == 0 && crc.crc() == *entry.crc32).first;
        }
        if (known->second) return Witness::Opens;
    }
    return Witness::Refuses;
}

// Whose fault is `damage`, a ZipCrypto entry's data failing under the archive's password: the
// decoder refusing it, fewer or more bytes than declared, a CRC mismatch? The entry's one check
// byte lets a wrong password in 256 through, and the bytes it decrypts the data to fail just as
// damaged data under the right password would. Unless the password opens another entry, it is
// taken for the wrong one, so that the user is asked again. Other entries' damage stays damage.
ArchiveError blame_data(ZipArchive& archive, std::uint64_t index, ArchiveError damage, const CancelFlag& cancel,
                        std::uint64_t largest_witness = UINT64_MAX) {
    if (!is_zipcrypto(archive, index) || !archive.password ||
        password_opens_another_entry(archive, index, cancel, largest_witness) == Witness::Opens)
        return damage;
    // A search the cancel flag cut short says nothing of the password.
    if (cancelled(cancel)) return ArchiveError::cancelled();
    return ArchiveError::wrong_password();
}

// Decodes the whole entry into `out` (a sink that keeps the CRC of what it takes) and checks the
// number of bytes and the CRC (0 stored: none). An AES entry's authentication code has already
// vouched for its data when `trust_aes_tag`.
template <class CrcKeepingSink>
Status decode_whole(ZipArchive& archive, std::uint64_t index, CrcKeepingSink& out, const CancelFlag& cancel,
                    bool trust_aes_tag) {
    const Entry& entry = archive.entries[index];
    BoundedSink sink(out, entry.size);
    bool data_refused = false;
    if (Status decoded = zip_decode_entry(archive, index, sink, cancel, &data_refused); !decoded) {
        if (!data_refused && !sink.exceeded()) return decoded;
        return fail(blame_data(archive, index, std::move(decoded).error(), cancel));
    }
    // Less data than declared fails as a CRC mismatch would.
    if (sink.remaining() != 0) return fail(blame_data(archive, index, short_data(entry), cancel));
    const std::uint32_t stored = entry.crc32.value_or(0);
    if (stored == 0 || stored == out.crc() || (trust_aes_tag && archive.aes.contains(index))) return {};
    return fail(blame_data(archive, index, crc_mismatch(entry), cancel));
}

}  // namespace

Result<platform::File> zip_write_entry(ZipArchive& archive, std::uint64_t index, const CreateOutput& create,
                                       Progress& progress, const CancelFlag& cancel) {
    QV_ENSURE(index < archive.entries.size(), ArchiveError::no_such_entry(index));
    const Entry& entry = archive.entries[index];
    ProgressCrcWriter writer(entry.name, create, progress, cancel, entry.size);
    QV_TRY(decode_whole(archive, index, writer, cancel, true));
    return writer.finish();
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
    QV_TRY(decode_whole(archive, index, collect, cancel, true));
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
    bool data_refused = false;
    Status decoded = zip_decode_entry(archive, index, sink, cancel, &data_refused);
    if (!decoded && !head.full()) {
        if (!data_refused && !sink.exceeded()) return fail(std::move(decoded).error());
        return fail(blame_data(archive, index, std::move(decoded).error(), cancel, cap));
    }
    // A ZipCrypto entry that ended within the head is short of its declared size, as decrypted
    // garbage can end (a final block) as well as fail.
    if (!head.full() && is_zipcrypto(archive, index) && archive.password)
        return fail(blame_data(archive, index, short_data(entry), cancel, cap));
    // The head goes unchecked, as a cut preview does; the password it was decrypted with does
    // not. Under a wrong one that passed the check byte, compressed data stops decoding within
    // the head. Stored data decrypts to anything: there the other entries tell, when the archive
    // has any; without them the head is shown unchecked.
    if (is_zipcrypto(archive, index) && archive.password && entry.crc32.value_or(0) != 0 &&
        entry.method.kind == MethodKind::Store &&
        password_opens_another_entry(archive, index, cancel, cap) == Witness::Refuses)
        return fail(cancelled(cancel) ? ArchiveError::cancelled() : ArchiveError::wrong_password());
    return bytes;
}

std::uint64_t zip_password_witness_decodes() { return witness_decodes.load(std::memory_order_relaxed); }

Status zip_test_entry(ZipArchive& archive, std::uint64_t index, const CancelFlag& cancel) {
    QV_ENSURE(index < archive.entries.size(), ArchiveError::no_such_entry(index));
    if (archive.entries[index].is_dir) return {};
    CrcSink crc(cancel);
    return decode_whole(archive, index, crc, cancel, false);
}

}  // namespace qv::zip
