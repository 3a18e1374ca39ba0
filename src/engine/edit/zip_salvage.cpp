/*
 * Recovers entries from a damaged ZIP by searching the input for local header signatures, without
 * using the central directory. For each header, salvage_zip settles the name, salvage_entry_data
 * bounds and decodes the data into a spool file, and the writer compresses the spool's content
 * into a new archive beside the output. One spool serves all decoded entries in turn, so each must
 * be flushed and added before the next truncates it. A damaged entry is skipped or kept as
 * partial, while a failing write or a cancel ends the whole run. The output appears only at the
 * final commit.
 */
#include "engine/edit/zip_salvage.h"

#include <algorithm>
#include <fmt/format.h>
#include <set>
#include <zlib.h>

#include "base/bytes.h"
#include "engine/core/encoding.h"
#include "engine/core/file_helpers.h"
#include "engine/core/work_files.h"
#include "engine/core/name_safety.h"
#include "base/paths.h"
#include "base/utf8.h"
#include "engine/zip/decode.h"
#include "engine/zip/format.h"
#include "engine/zip/stream.h"
#include "engine/zip/writer.h"
#include "platform/file.h"

namespace qv::edit {
namespace {

using zip::SIG_LOCAL_HEADER;
using zip::SIG_CENTRAL_HEADER;
using zip::SIG_EOCD;
using zip::SIG_DATA_DESCRIPTOR;
constexpr std::size_t LOCAL_SIZE = 30;
constexpr std::size_t DEFLATE_STEP = 1 << 20;
constexpr std::uint32_t SATURATED = 0xFFFFFFFF;
constexpr std::size_t SPOOL_BLOCK = 1 << 20;


// A CRC of 0 counts as unknown, so such data is not reported as differing.
bool crc_differs(std::uint32_t expected, std::span<const std::uint8_t> data) {
    return expected != 0 && crc32_of(data) != expected;
}

class VectorSink final : public zip::EntrySink {
public:
    std::vector<std::uint8_t> bytes;
    Status write_all(std::span<const std::uint8_t> data) override {
        bytes.insert(bytes.end(), data.begin(), data.end());
        return {};
    }
};

// Where one entry's decoded bytes go: the spool file, written in runs of up to 1 MiB, with the
// CRC-32 of what passed. A failed write is kept apart from the entry's own damage: it ends the
// whole salvage instead of skipping the entry.
class SpoolSink final : public zip::EntrySink {
public:
    explicit SpoolSink(platform::File& file) : file_(file) { buffer_.reserve(SPOOL_BLOCK); }

    Status write_all(std::span<const std::uint8_t> data) override {
        crc_ = static_cast<std::uint32_t>(crc32_z(crc_, data.data(), data.size()));
        // Flushing before a write that would overflow the buffer keeps the bytes in order. A run
        // of 1 MiB or more then finds the buffer empty and goes straight to the file.
        if (buffer_.size() + data.size() > SPOOL_BLOCK) QV_TRY(flush());
        if (data.size() >= SPOOL_BLOCK) return put(data);
        buffer_.insert(buffer_.end(), data.begin(), data.end());
        return {};
    }
    // Must be called after the last write_all; until then the final bytes may exist only in the
    // buffer.
    Status flush() {
        if (buffer_.empty()) return {};
        const Status written = put(buffer_);
        buffer_.clear();
        return written;
    }
    std::uint32_t crc() const { return crc_; }
    const std::optional<ArchiveError>& failure() const { return failure_; }

private:
    Status put(std::span<const std::uint8_t> data) {
        // After the first failure nothing more is written, and each later call returns that same
        // error.
        if (failure_) return fail(*failure_);
        Status written = file_.write_all(data);
        if (!written) failure_ = written.error();
        return written;
    }

    platform::File& file_;
    std::vector<std::uint8_t> buffer_;
    std::uint32_t crc_ = static_cast<std::uint32_t>(crc32_z(0, nullptr, 0));
    std::optional<ArchiveError> failure_;
};

// The sizes are 64 bits wide so that apply_zip64 can replace them; data_start counts from the
// start of the input.
struct LocalHeader {
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint32_t crc = 0;
    std::uint64_t csize = 0;
    std::uint64_t usize = 0;
    std::size_t data_start = 0;
};

// The Zip64 field (0x0001) supplies the sizes whose 32-bit fields are saturated.
void apply_zip64(std::span<const std::uint8_t> extra, LocalHeader& header) {
    std::size_t at = 0;
    while (at + 4 <= extra.size()) {
        const std::uint16_t id = le16(extra, at);
        const std::uint16_t len = le16(extra, at + 2);
        if (at + 4 + len > extra.size()) break;
        if (id == 0x0001) {
            const auto field = extra.subspan(at + 4, len);
            std::size_t pos = 0;
            // The field holds only the saturated sizes, uncompressed first. If both are, usize
            // comes from bytes 0 to 7 and csize from 8 to 15; if only csize is, it comes from
            // bytes 0 to 7.
            if (header.usize == SATURATED && pos + 8 <= field.size()) {
                header.usize = le64(field, pos);
                pos += 8;
            }
            if (header.csize == SATURATED && pos + 8 <= field.size()) header.csize = le64(field, pos);
        }
        at += 4 + len;
    }
}

// The entry's bytes are in the sink; only the verdict comes back.
struct Decoded {
    bool partial = false;
};

// A stored entry without sizes ends at the next ZIP signature. When a data descriptor stands
// right before that signature, it bounds the data and gives the CRC-32.
Result<Decoded> stored_until_signature(std::span<const std::uint8_t> file, const LocalHeader& header,
                                       zip::EntrySink& sink, const CancelFlag& cancel) {
    const std::size_t ds = header.data_start;
    const auto corrupt_end = [] { return ArchiveError::corrupt("无法定位数据末尾"); };
    QV_ENSURE(file.size() - ds >= 4, corrupt_end());
    std::optional<std::size_t> end;
    // The nearest of the three signatures ends the data, whichever kind it is.
    for (std::uint32_t sig : {SIG_LOCAL_HEADER, SIG_CENTRAL_HEADER, SIG_EOCD})
        if (auto at = find_signature(file, ds, sig); at && (!end || *at < *end)) end = at;
    QV_ENSURE(end.has_value(), corrupt_end());
    QV_ENSURE(!cancelled(cancel), ArchiveError::cancelled());
    std::size_t data_end = *end;
    std::uint32_t crc = header.crc;
    if (data_end >= ds + 16) {
        // A descriptor with its signature (16 bytes), or one without (12 bytes), whose size
        // field matches the bytes before it.
        if (le32(file, data_end - 16) == SIG_DATA_DESCRIPTOR && le32(file, data_end - 8) == data_end - 16 - ds) {
            crc = le32(file, data_end - 12);
            data_end -= 16;
        } else if (le32(file, data_end - 8) == data_end - 12 - ds && le32(file, data_end - 4) == data_end - 12 - ds) {
            // Without a signature to confirm it, the 12-byte form needs both its size fields to
            // match.
            crc = le32(file, data_end - 12);
            data_end -= 12;
        }
    }
    const auto data = file.subspan(ds, data_end - ds);
    QV_TRY(sink.write_all(data));
    return Decoded{.partial = crc_differs(crc, data)};
}

Result<Decoded> decode_bounded(std::span<const std::uint8_t> data, const LocalHeader& header, SpoolSink& sink,
                               const CancelFlag& cancel) {
    zip::MemorySource source(data);
    const Method method = zip::method_from_code(header.method);
    if (header.method == zip::METHOD_AES) return fail(ArchiveError::unsupported(method_name({MethodKind::Aes256, 0})));
    if (header.method == 14 && data.size() < 4) return fail(ArchiveError::io_text("failed to fill whole buffer"));
    QV_TRY(zip::decode_entry_data(method, header.method, source, sink, cancel, SALVAGE_ENTRY_LIMIT));
    // The sink's CRC covers everything written to it, which is why each entry needs a sink of its
    // own.
    return Decoded{.partial = header.crc != 0 && sink.crc() != header.crc};
}

// Bounds and decodes one entry's data into `sink`, which starts empty.
Result<Decoded> salvage_entry_data(std::span<const std::uint8_t> file, const LocalHeader& header, SpoolSink& sink,
                                   const CancelFlag& cancel) {
    const std::size_t ds = header.data_start;
    const std::uint64_t avail = file.size() - ds;
    const auto rest = file.subspan(ds);
    // Bit 3 says that the CRC and sizes follow the data, so the header's own values may be zero.
    const bool descriptor = (header.flags & 0x0008) != 0;
    auto from_deflate_end = [&]() -> Result<Decoded> {
        const DeflateEnd r = QV_TRY(find_deflate_end(rest, header.crc, sink, cancel));
        return Decoded{.partial = r.partial};
    };

    std::uint64_t length = 0;
    switch (header.method) {
    case 8:
        // Deflate data marks its own end, so a missing or deferred size is no obstacle: csize is
        // ignored and the stream is decoded until it ends.
        if (descriptor || header.csize == 0) return from_deflate_end();
        length = header.csize;
        break;
    case 0:
        if (header.csize == 0) {
            if (header.usize == 0) return stored_until_signature(file, header, sink, cancel);
            // Stored data is not compressed, so the uncompressed size bounds it just as well.
            length = header.usize;
        } else {
            if (descriptor && header.usize == 0) return stored_until_signature(file, header, sink, cancel);
            length = header.csize;
        }
        break;
    default:
        if (header.csize != 0) length = header.csize;
        else if (descriptor || header.usize != 0) length = header.usize;
        else return fail(ArchiveError::corrupt("尺寸信息缺失"));
    }

    QV_ENSURE(length <= SALVAGE_ENTRY_LIMIT, ArchiveError::limit("条目超过 8GB"));
    if (avail < length) {
        if (header.method == 0) {
            // For a stored entry with a usize of 1000 and 300 bytes left, those 300 are kept as
            // partial. Cut deflate data is decoded as far as it goes; other methods are refused.
            const std::uint64_t keep = std::min<std::uint64_t>(header.usize, avail);
            QV_ENSURE(keep != 0, ArchiveError::corrupt("数据区缺失"));
            QV_TRY(sink.write_all(rest.first(static_cast<std::size_t>(keep))));
            return Decoded{.partial = true};
        }
        if (header.method == 8) return from_deflate_end();
        return fail(ArchiveError::corrupt("条目数据被截断"));
    }
    return decode_bounded(rest.first(static_cast<std::size_t>(length)), header, sink, cancel);
}

std::string decode_name(std::span<const std::uint8_t> raw, bool utf8_flag, std::vector<std::string>& notes) {
    const std::string_view bytes(reinterpret_cast<const char*>(raw.data()), raw.size());
    if (utf8_flag) return utf8_lossy(bytes);
    // Without the UTF-8 flag the encoding is guessed from the bytes, GBK being the fallback; a
    // note is left when the fallback was used.
    const EncodingGuess guess = detect_encoding(bytes, TextEncoding::Gbk);
    std::string name = decode_text(guess.encoding == TextEncoding::Auto ? TextEncoding::Gbk : guess.encoding, bytes);
    if (guess.used_fallback) notes.push_back(fmt::format("{}：文件名编码为推测结果（GBK 回退）", name));
    return name;
}

// The new ZIP, written under a hidden name beside the output until it is complete; dropped before
// it has been moved into place, it takes the hidden file with it.
struct StagedZip {
    std::filesystem::path output;
    WorkFile staged;
    // Declared after `staged`, so destroyed before it: the writer is gone when the hidden file is
    // removed.
    zip::ZipWriter writer;
};

Result<StagedZip> open_staged_zip(const std::filesystem::path& path, const std::optional<std::filesystem::path>& out) {
    StagedZip rebuilt{.output = out ? *out : default_repair_output(path, "rebuilt.zip"), .staged = {}, .writer = {}};
    rebuilt.staged = QV_TRY(staged_repair_file(rebuilt.output));
    rebuilt.writer = QV_TRY(zip::zip_writer_create(
        rebuilt.staged.path(),
        {.method = zip::ZipMethodKind::Deflate, .level = 6, .threads = 4, .password = std::nullopt}));
    return rebuilt;
}

// The one private file every entry is decoded into in turn before the writer takes it.
struct EntrySpool {
    WorkFile guard;
    platform::File file;
};

Result<EntrySpool> open_entry_spool() {
    EntrySpool spool{.guard = QV_TRY(make_work_file(work::SALVAGE_SPOOL)), .file = {}};
    spool.file = QV_TRY(spool.guard.open());
    return spool;
}

}  // namespace

std::optional<std::size_t> find_signature(std::span<const std::uint8_t> bytes, std::size_t from, std::uint32_t sig) {
    // The signature is stored low byte first: 0x04034B50 is searched as 50 4B 03 04. The result
    // counts from the start of `bytes`, not from `from`.
    const std::array<std::uint8_t, 4> pattern = {static_cast<std::uint8_t>(sig), static_cast<std::uint8_t>(sig >> 8),
                                                 static_cast<std::uint8_t>(sig >> 16),
                                                 static_cast<std::uint8_t>(sig >> 24)};
    if (from >= bytes.size()) return std::nullopt;
    const auto it = std::search(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.end(), pattern.begin(),
                                pattern.end());
    if (it == bytes.end()) return std::nullopt;
    return static_cast<std::size_t>(it - bytes.begin());
}

Status check_repair_input_size(std::uint64_t size) {
    QV_ENSURE(size <= REPAIR_INPUT_LIMIT, ArchiveError::limit("修复输入超过 4GB"));
    return {};
}

Result<std::vector<std::uint8_t>> read_repair_input(const std::filesystem::path& path) {
    platform::File file = QV_TRY(platform::File::open_read(long_path(path)));
    const std::uint64_t size = QV_TRY(file.size());
    QV_TRY(check_repair_input_size(size));
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const std::size_t n = QV_TRY(file.read(std::span(bytes).subspan(filled)));
        if (n == 0) break;
        filled += n;
    }
    bytes.resize(filled);
    return bytes;
}

// Inflates raw deflate data in steps of up to 1 MiB in and out until the stream ends, breaks or
// stalls. Output that came before a decoding failure is kept and reported as partial; with none,
// the call fails.
Result<DeflateEnd> find_deflate_end(std::span<const std::uint8_t> input, std::uint32_t crc, zip::EntrySink& sink,
                                    const CancelFlag& cancel) {
    z_stream z{};
    // Negative window bits select raw deflate, without the zlib header and trailer.
    QV_ENSURE(inflateInit2(&z, -MAX_WBITS) == Z_OK, ArchiveError::corrupt("Deflate 解码失败: inflateInit2"));
    // Frees zlib's state on every return below, including the early ones of QV_TRY.
    const std::unique_ptr<z_stream, void (*)(z_stream*)> guard(&z, [](z_stream* s) { inflateEnd(s); });
    std::vector<std::uint8_t> out(DEFLATE_STEP);
    DeflateEnd result;
    std::uint32_t out_crc = static_cast<std::uint32_t>(crc32_z(0, nullptr, 0));
    std::size_t consumed = 0;
    for (;;) {
        QV_ENSURE(!cancelled(cancel), ArchiveError::cancelled());
        // consumed advances by what inflate used, not by the chunk offered, so unread input is
        // offered again. For 2.5 MiB with 2 MiB consumed, the chunk is the last 0.5 MiB and
        // Z_FINISH is passed.
        const std::size_t chunk = std::min(input.size(), consumed + DEFLATE_STEP) - consumed;
        z.next_in = const_cast<Bytef*>(input.data() + consumed);
        z.avail_in = static_cast<uInt>(chunk);
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(DEFLATE_STEP);
        const int rc = inflate(&z, consumed + DEFLATE_STEP >= input.size() ? Z_FINISH : Z_NO_FLUSH);
        const std::size_t used = chunk - z.avail_in;
        const std::size_t produced = DEFLATE_STEP - z.avail_out;
        // Written before rc is judged, so that the output of a failing step is not lost.
        if (produced != 0) {
            QV_TRY(sink.write_all(std::span(out).first(produced)));
            out_crc = static_cast<std::uint32_t>(crc32_z(out_crc, out.data(), produced));
            result.size += produced;
        }
        if (rc == Z_STREAM_END) {
            result.partial = crc != 0 && out_crc != crc;
            return result;
        }
        // Z_BUF_ERROR only means that this step ran out of input or output room; whether to go on
        // is decided by the progress below.
        if (rc != Z_OK && rc != Z_BUF_ERROR) {
            if (result.size != 0) {
                result.partial = true;
                return result;
            }
            return fail(ArchiveError::corrupt(fmt::format("Deflate 解码失败: {}", z.msg ? z.msg : zError(rc))));
        }
        if (used != 0 || produced != 0) {
            consumed += used;
            // Tested after the step was written, so the sink can hold up to 1 MiB more than the
            // limit.
            QV_ENSURE(result.size <= SALVAGE_ENTRY_LIMIT, ArchiveError::limit("条目超过 8GB"));
            continue;
        }
        // No input was taken and no output made, so another round would change nothing and the
        // loop has to end here.
        if (result.size != 0) {
            result.partial = true;
            return result;
        }
        return fail(ArchiveError::corrupt(consumed < input.size() ? "Deflate 流损坏" : "数据区不完整，无法恢复"));
    }
}

Result<DeflateRecovery> find_deflate_end(std::span<const std::uint8_t> input, std::uint32_t crc,
                                         const CancelFlag& cancel) {
    VectorSink sink;
    const DeflateEnd end = QV_TRY(find_deflate_end(input, crc, sink, cancel));
    return DeflateRecovery{.data = std::move(sink.bytes), .partial = end.partial};
}

Result<RepairReport> salvage_zip(const std::filesystem::path& path, const std::optional<std::filesystem::path>& out,
                                 Progress& progress, const CancelFlag& cancel) {
    const std::vector<std::uint8_t> bytes = QV_TRY(read_repair_input(path));
    const std::span<const std::uint8_t> file(bytes);
    // Kept, encrypted and undecodable entries are listed here with `data` left empty; refused and
    // repeated names appear only in the notes.
    std::vector<SalvagedEntry> entries;
    std::vector<std::string> notes;
    std::set<std::string> seen;
    // Both are made when the first entry worth keeping turns up: a file with nothing to keep
    // writes nothing at all.
    std::optional<StagedZip> rebuilt;
    std::optional<EntrySpool> spool;
    const auto writer = [&]() -> Result<zip::ZipWriter*> {
        QV_ENSURE(!cancelled(cancel), ArchiveError::cancelled());
        if (!rebuilt) rebuilt.emplace(QV_TRY(open_staged_zip(path, out)));
        return &rebuilt->writer;
    };

    std::size_t p = 0;
    while (p + 4 <= file.size()) {
        QV_ENSURE(!cancelled(cancel), ArchiveError::cancelled());
        const auto found = find_signature(file, p, SIG_LOCAL_HEADER);
        if (!found) break;
        const std::size_t h = *found;
        // The search resumes just after the signature, not after the entry's data, so a wrong size
        // cannot hide later headers. A local header inside an entry's stored data is therefore
        // found as well.
        p = h + 4;
        if (h + LOCAL_SIZE > file.size()) continue;
        const std::size_t name_len = le16(file, h + 26);
        const std::size_t extra_len = le16(file, h + 28);
        // A name or extra field running past the end drops the header; afterwards data_start is at
        // most the file size, on which the subtractions in the decoding helpers rely.
        if (name_len == 0 || h + LOCAL_SIZE + name_len + extra_len > file.size()) continue;

        LocalHeader header{.flags = le16(file, h + 6), .method = le16(file, h + 8), .crc = le32(file, h + 14),
                           .csize = le32(file, h + 18), .usize = le32(file, h + 22),
                           .data_start = h + LOCAL_SIZE + name_len + extra_len};
        if (extra_len >= 4) apply_zip64(file.subspan(h + LOCAL_SIZE + name_len, extra_len), header);

        const std::string name = decode_name(file.subspan(h + LOCAL_SIZE, name_len), header.flags & 0x0800, notes);
        if (auto checked = sanitize_entry_name(name); !checked) {
            notes.push_back(fmt::format("{}：跳过（{}）", name, checked.error().display()));
            continue;
        }
        // The name is claimed before any decoding, so the first header that carries it decides.
        if (!seen.insert(name).second) {
            notes.push_back(fmt::format("{}：同名条目重复出现，保留首个", name));
            continue;
        }
        if (name.ends_with('/')) {
            entries.push_back({.name = name, .data = {}, .skip_reason = {}, .is_dir = true, .partial = false});
            zip::ZipWriter* target = QV_TRY(writer());
            QV_TRY(zip::zip_add_dir(*target, name, std::nullopt));
            continue;
        }
        if (header.flags & 0x0001) {
            entries.push_back({.name = name, .data = {}, .skip_reason = "加密条目无法抢救（跳过）", .is_dir = false, .partial = false});
            continue;
        }
        if (!spool) spool.emplace(QV_TRY(open_entry_spool()));
        QV_TRY(spool->file.truncate(0));
        // Truncating does not move the write position, so the spool also has to be rewound.
        QV_TRY(spool->file.seek(0));
        SpoolSink sink(spool->file);
        Result<Decoded> decoded = salvage_entry_data(file, header, sink, cancel);
        // The writer reads the spool by its path, so buffered bytes must reach the file first. A
        // failed entry is not added, and its buffered rest is dropped.
        if (decoded) {
            if (Status flushed = sink.flush(); !flushed) return fail(in_work_root(flushed.error()));
        }
        // A spool that cannot be written is no fault of the entry: it ends the salvage, naming the
        // temporary folder when it had no room.
        if (sink.failure()) return fail(in_work_root(*sink.failure()));
        if (decoded) {
            progress.report(Stage::Extract, entries.size(), 0, name);
            entries.push_back({.name = name, .data = {}, .skip_reason = {}, .is_dir = false,
                               .partial = decoded->partial});
            zip::ZipWriter* target = QV_TRY(writer());
            NullProgress quiet;
            // The spool has to be fully read when this returns, since the next entry truncates it.
            QV_TRY(zip::zip_add_file(*target, name, spool->guard.path(), quiet, cancel));
        } else {
            // A cancel inside one entry ends the salvage at the next scan step.
            entries.push_back({.name = name, .data = {}, .skip_reason = decoded.error().display(), .is_dir = false,
                               .partial = false});
        }
    }
    // The loop can end without another cancel test when fewer than 4 bytes are left after a
    // cancelled entry; this catches that case.
    QV_ENSURE(!cancelled(cancel), ArchiveError::cancelled());
    QV_ENSURE(std::ranges::any_of(entries, [](const SalvagedEntry& e) { return !e.skip_reason; }),
              ArchiveError::corrupt("未找到可恢复的数据"));
    spool.reset();

    zip::ZipWriter* target = QV_TRY(writer());
    QV_TRY(zip::zip_writer_finish(*target, {}, progress));
    // The file is closed before the commit, so a failing close leaves an existing output alone.
    QV_TRY(target->file.close());
    QV_TRY(commit_repair_file(rebuilt->staged, rebuilt->output));
    notes.push_back(fmt::format("共扫描到 {} 个本地文件头", entries.size()));
    return assemble_report(rebuilt->output, entries, std::move(notes));
}

}  // namespace qv::edit
