#include "engine/zip/decode.h"

#include <bzlib.h>
#include <libdeflate.h>
#include <fmt/format.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "LzmaDec.h"
#include "base/paths.h"
#include "engine/zip/aes.h"
#include "engine/zip/backend.h"
#include "engine/codec/deflate64.h"
#include "engine/zip/format.h"
#include "engine/zip/zipcrypto.h"

namespace qv::zip {
namespace {

constexpr std::size_t PIECE = 8192;
constexpr std::size_t INPUT_CHUNK = 64 * 1024;

using Input = std::array<std::uint8_t, INPUT_CHUNK>;

Status copy_store(ByteSource& source, EntrySink& sink) {
    std::array<std::uint8_t, PIECE> buf;
    for (;;) {
        const std::size_t n = QV_TRY(source.read(buf));
        if (n == 0) return {};
        QV_TRY(sink.write_all(std::span(buf).first(n)));
    }
}

Status inflate_streaming(ByteSource& source, EntrySink& sink) {
    z_stream zs{};
    if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) return fail(ArchiveError::io_text("corrupt deflate stream"));
    const std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&zs, inflateEnd);
    auto in = std::make_unique<Input>();
    std::array<std::uint8_t, PIECE> out;
    bool eof = false;
    for (;;) {
        if (zs.avail_in == 0 && !eof) {
            const std::size_t n = QV_TRY(source.read(*in));
            eof = n == 0;
            zs.next_in = in->data();
            zs.avail_in = static_cast<uInt>(n);
        }
        zs.next_out = out.data();
        zs.avail_out = static_cast<uInt>(out.size());
        const int ret = inflate(&zs, Z_NO_FLUSH);
        const std::size_t produced = out.size() - zs.avail_out;
        if (produced) QV_TRY(sink.write_all(std::span(out).first(produced)));
        if (ret == Z_STREAM_END) return {};
        if (ret == Z_DATA_ERROR || ret == Z_NEED_DICT || ret == Z_MEM_ERROR || ret == Z_STREAM_ERROR)
            return fail(ArchiveError::io_text("corrupt deflate stream"));
        if (ret == Z_BUF_ERROR && eof && zs.avail_in == 0 && produced == 0)
            return fail(ArchiveError::io_text("incomplete deflate stream"));
    }
}

Status write_in_pieces(std::span<const std::uint8_t> data, EntrySink& sink) {
    for (std::size_t at = 0; at < data.size(); at += PIECE)
        QV_TRY(sink.write_all(data.subspan(at, std::min(PIECE, data.size() - at))));
    return {};
}

// Entries up to these sizes are inflated in one call of libdeflate, which is about twice as fast
// as zlib's streaming inflate; larger ones, and every stream libdeflate does not take as it is,
// go through zlib, whose errors and partial output are the ones reported.
constexpr std::uint64_t WHOLE_OUTPUT_LIMIT = 32ull << 20;
constexpr std::size_t WHOLE_INPUT_LIMIT = 32u << 20;

struct DecompressorFree {
    void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// Memory a thread reuses from entry to entry, never cleared: a fresh zero-filled buffer per entry
// cost more than inflating the small files most archives hold. Only small buffers are kept.
class Scratch {
public:
    static constexpr std::size_t KEPT = 1u << 20;

    // Room for `size` bytes, keeping the first `keep` bytes already held.
    std::span<std::uint8_t> room(std::size_t size, std::size_t keep = 0) {
        if (size > capacity_) {
            auto bigger = std::make_unique_for_overwrite<std::uint8_t[]>(size);
            std::copy_n(data_.get(), std::min(keep, capacity_), bigger.get());
            data_ = std::move(bigger);
            capacity_ = size;
        }
        return {data_.get(), size};
    }
    void trim() {
        if (capacity_ > KEPT) {
            data_.reset();
            capacity_ = 0;
        }
    }

private:
    std::unique_ptr<std::uint8_t[]> data_;
    std::size_t capacity_ = 0;
};

Status inflate_deflate(ByteSource& source, EntrySink& sink, std::uint64_t declared) {
    if (declared > WHOLE_OUTPUT_LIMIT) return inflate_streaming(source, sink);
    thread_local Scratch input;
    thread_local Scratch output;
    const auto trim = [](void*) { input.trim(); output.trim(); };
    const std::unique_ptr<void, decltype(trim)> trim_at_end(&input, trim);
    std::span<std::uint8_t> in;
    std::size_t have = 0;
    bool ended = false;
    while (!ended && have < WHOLE_INPUT_LIMIT) {
        in = input.room(std::min(std::max<std::size_t>(have * 2, INPUT_CHUNK), WHOLE_INPUT_LIMIT), have);
        const std::size_t n = QV_TRY(read_full(source, in.subspan(have)));
        ended = have + n < in.size();
        have += n;
    }
    in = in.first(have);
    if (!ended) {
        MemorySource rest(in, &source);
        return inflate_streaming(rest, sink);
    }
    thread_local std::unique_ptr<libdeflate_decompressor, DecompressorFree> decompressor(
        libdeflate_alloc_decompressor());
    const std::span<std::uint8_t> out = output.room(static_cast<std::size_t>(declared));
    std::size_t produced = 0, consumed = 0;
    if (decompressor &&
        libdeflate_deflate_decompress_ex(decompressor.get(), in.data(), in.size(), out.data(), out.size(), &consumed,
                                         &produced) == LIBDEFLATE_SUCCESS)
        return write_in_pieces(out.first(produced), sink);
    MemorySource again(in);
    return inflate_streaming(again, sink);
}

ArchiveError bzip2_error(int code) {
    switch (code) {
    case BZ_DATA_ERROR_MAGIC: return ArchiveError::io_text("bzip2: bz2 header missing");
    case BZ_SEQUENCE_ERROR: return ArchiveError::io_text("bzip2: sequence of operations invalid");
    case BZ_PARAM_ERROR: return ArchiveError::io_text("bzip2: invalid parameters");
    default: return ArchiveError::io_text("bzip2: invalid data");
    }
}

Status decode_bzip2(ByteSource& source, EntrySink& sink) {
    auto in = std::make_unique<Input>();
    std::array<std::uint8_t, PIECE> out;
    std::size_t in_pos = 0, in_len = 0;
    bool eof = false;
    const auto refill = [&]() -> Status {
        if (in_pos == in_len && !eof) {
            in_len = QV_TRY(source.read(*in));
            in_pos = 0;
            eof = in_len == 0;
        }
        return {};
    };
    // One stream after another while the source holds bytes after a stream's end.
    for (;;) {
        QV_TRY(refill());
        if (in_pos == in_len) return {};
        bz_stream bz{};
        if (int rc = BZ2_bzDecompressInit(&bz, 0, 0); rc != BZ_OK) return fail(bzip2_error(rc));
        const std::unique_ptr<bz_stream, int (*)(bz_stream*)> guard(&bz, BZ2_bzDecompressEnd);
        for (;;) {
            QV_TRY(refill());
            bz.next_in = reinterpret_cast<char*>(in->data() + in_pos);
            bz.avail_in = static_cast<unsigned>(in_len - in_pos);
            bz.next_out = reinterpret_cast<char*>(out.data());
            bz.avail_out = static_cast<unsigned>(out.size());
            const int rc = BZ2_bzDecompress(&bz);
            in_pos = in_len - bz.avail_in;
            const std::size_t produced = out.size() - bz.avail_out;
            if (produced) QV_TRY(sink.write_all(std::span(out).first(produced)));
            if (rc == BZ_STREAM_END) break;
            if (rc != BZ_OK) return fail(bzip2_error(rc));
            if (eof && in_pos == in_len && produced == 0)
                return fail(ArchiveError::io_text("decompression not finished but EOF reached"));
        }
    }
}

Status decode_zstd(ByteSource& source, EntrySink& sink) {
    const std::unique_ptr<ZSTD_DStream, std::size_t (*)(ZSTD_DStream*)> ds(ZSTD_createDStream(), ZSTD_freeDStream);
    if (!ds) return fail(ArchiveError::io_text("Allocation error : not enough memory"));
    auto in = std::make_unique<Input>();
    std::array<std::uint8_t, PIECE> out;
    std::size_t last = 0;  // 0 when the last frame was complete
    for (;;) {
        const std::size_t n = QV_TRY(source.read(*in));
        if (n == 0) break;
        ZSTD_inBuffer ib{in->data(), n, 0};
        while (ib.pos < ib.size) {
            ZSTD_outBuffer ob{out.data(), out.size(), 0};
            last = ZSTD_decompressStream(ds.get(), &ob, &ib);
            if (ZSTD_isError(last)) return fail(ArchiveError::io_text(ZSTD_getErrorName(last)));
            if (ob.pos) QV_TRY(sink.write_all(std::span(out).first(ob.pos)));
        }
        // Output the decoder still holds for input it has taken in.
        for (;;) {
            ZSTD_outBuffer ob{out.data(), out.size(), 0};
            ZSTD_inBuffer none{nullptr, 0, 0};
            if (last == 0) break;
            last = ZSTD_decompressStream(ds.get(), &ob, &none);
            if (ZSTD_isError(last)) return fail(ArchiveError::io_text(ZSTD_getErrorName(last)));
            if (ob.pos == 0) break;
            QV_TRY(sink.write_all(std::span(out).first(ob.pos)));
        }
    }
    QV_ENSURE(last == 0, ArchiveError::io_text("incomplete frame"));
    return {};
}

void* lzma_alloc(ISzAllocPtr, size_t size) { return std::malloc(size); }
void lzma_free(ISzAllocPtr, void* p) { std::free(p); }
const ISzAlloc LZMA_ALLOC = {lzma_alloc, lzma_free};

std::string lzma_result_text(SRes res) {
    switch (res) {
    case SZ_ERROR_DATA: return "数据损坏";
    case SZ_ERROR_MEM: return "内存不足";
    case SZ_ERROR_UNSUPPORTED: return "不支持的属性";
    default: return fmt::format("错误 {}", res);
    }
}

// A dictionary the decoder cannot allocate is this machine's limit, not damage to the entry.
ArchiveError lzma_failure(SRes res) {
    if (res == SZ_ERROR_MEM) return ArchiveError::limit("ZIP LZMA 解码: " + lzma_result_text(res));
    return zip_lzma_error(lzma_result_text(res));
}

// The most bytes one byte of LZMA input can decode to, with room to spare: a bit costs at least
// log2(2048/2017) of a bit of input (the coder's most skewed probability), so a byte carries at
// most ~364 bits, and the cheapest bytes, the longest repeat (273 bytes), take 14 bits.
constexpr std::uint64_t LZMA_MAX_EXPANSION = 1 << 14;

// The ZIP LZMA header, then one LZMA stream decoded block by block. The stream ends at its end
// marker or where the data ends; it never yields more than `declared` bytes: after those, a
// stream that neither ends cleanly nor carries an end marker has more data than declared.
Status decode_lzma(ByteSource& source, EntrySink& sink, std::uint64_t declared, std::optional<std::uint64_t> input_size) {
    std::array<std::uint8_t, 4> header{};
    QV_ENSURE(QV_TRY(read_full(source, header)) == header.size(), ArchiveError::io_text("failed to fill whole buffer"));
    const std::uint16_t props_size = le16(header, 2);
    QV_ENSURE(props_size == LZMA_PROPS_SIZE, ArchiveError::unsupported(fmt::format("ZIP LZMA props 长度 {}", props_size)));
    std::array<std::uint8_t, LZMA_PROPS_SIZE> props{};
    QV_ENSURE(QV_TRY(read_full(source, props)) == props.size(), ArchiveError::io_text("failed to fill whole buffer"));

    // Matches never reach further back than the output goes, so a dictionary larger than the
    // declared size, or than the input can decode to, is never used.
    const std::uint32_t dict = le32(props, 1);
    std::uint64_t reachable = declared;
    if (input_size && *input_size < UINT64_MAX / LZMA_MAX_EXPANSION)
        reachable = std::min(reachable, *input_size * LZMA_MAX_EXPANSION);
    const std::uint64_t needed = std::max<std::uint64_t>(reachable + 1, 4096);
    if (dict > needed) {
        const auto capped = static_cast<std::uint32_t>(needed);
        for (int k = 0; k < 4; ++k) props[1 + k] = static_cast<std::uint8_t>(capped >> (8 * k));
    }

    CLzmaDec dec;
    LzmaDec_Construct(&dec);
    if (SRes res = LzmaDec_Allocate(&dec, props.data(), LZMA_PROPS_SIZE, &LZMA_ALLOC); res != SZ_OK)
        return fail(lzma_failure(res));
    const std::unique_ptr<CLzmaDec, void (*)(CLzmaDec*)> guard(&dec, [](CLzmaDec* d) { LzmaDec_Free(d, &LZMA_ALLOC); });
    LzmaDec_Init(&dec);

    auto in = std::make_unique<Input>();
    std::array<std::uint8_t, PIECE> out;
    std::size_t in_pos = 0, in_len = 0;
    bool eof = false;
    std::uint64_t remaining = declared;
    for (;;) {
        if (in_pos == in_len && !eof) {
            in_len = QV_TRY(source.read(*in));
            in_pos = 0;
            eof = in_len == 0;
        }
        SizeT src_len = in_len - in_pos;
        SizeT out_len = static_cast<SizeT>(std::min<std::uint64_t>(out.size(), remaining));
        ELzmaStatus status = LZMA_STATUS_NOT_SPECIFIED;
        const bool probing = remaining == 0;
        const SRes res = LzmaDec_DecodeToBuf(&dec, out.data(), &out_len, in->data() + in_pos, &src_len,
                                             probing ? LZMA_FINISH_END : LZMA_FINISH_ANY, &status);
        in_pos += src_len;
        if (probing) {
            if (res != SZ_OK) return fail(over_declared_size());
            if (status == LZMA_STATUS_NEEDS_MORE_INPUT && !eof) continue;
            return {};
        }
        if (res != SZ_OK) return fail(lzma_failure(res));
        if (out_len) {
            QV_TRY(sink.write_all(std::span(out).first(out_len)));
            remaining -= out_len;
        }
        if (status == LZMA_STATUS_FINISHED_WITH_MARK) return {};
        if (out_len == 0 && src_len == 0) {
            if (in_pos == in_len && !eof) continue;  // take in more input
            return {};  // the data ends here
        }
    }
}

// A small entry is read with its local header in one call; the header's names rarely take more
// than this beyond the packed size.
constexpr std::uint64_t READ_AHEAD_SLACK = 512;
constexpr std::uint64_t READ_AHEAD_LIMIT = 256u << 10;

// Where an entry's data starts, with what its local header says; `own` holds the archive file
// when the archive has no open descriptor to share. `ahead` holds the bytes read from the local
// header on, which may already take in all of the data.
struct OpenedEntry {
    platform::File own;
    platform::File* file = nullptr;
    std::uint64_t data_offset = 0;
    std::uint16_t local_flags = 0;
    std::uint16_t local_time = 0;
    std::span<const std::uint8_t> ahead;

    // The entry's data when `ahead` holds all of it.
    std::optional<std::span<const std::uint8_t>> data_in_memory(std::uint64_t locator, std::uint64_t packed) const {
        const std::uint64_t start = data_offset - locator;
        if (start > ahead.size() || packed > ahead.size() - start) return std::nullopt;
        return ahead.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(packed));
    }
};

Result<OpenedEntry> open_entry_data(ZipArchive& archive, const Entry& entry) {
    OpenedEntry opened;
    if (archive.file.is_open()) {
        opened.file = &archive.file;
    } else {
        opened.own = QV_TRY(platform::File::open_read(long_path(archive.path)));
        opened.file = &opened.own;
    }
    thread_local Scratch ahead;
    const std::uint64_t header_room = LOCAL_HEADER_SIZE + READ_AHEAD_SLACK;
    const std::uint64_t wanted = entry.packed <= READ_AHEAD_LIMIT - header_room ? header_room + entry.packed : header_room;
    const std::span<std::uint8_t> room = ahead.room(static_cast<std::size_t>(wanted));
    std::size_t got = 0;
    while (got < room.size()) {
        auto n = opened.file->read_at(entry.locator + got, room.subspan(got));
        if (!n) return fail(corrupt(fmt::format("条目 {} 本地头读取失败", entry.name)));
        if (*n == 0) break;
        got += *n;
    }
    QV_ENSURE(got >= LOCAL_HEADER_SIZE, corrupt(fmt::format("条目 {} 本地头读取失败", entry.name)));
    const std::span<const std::uint8_t> header = room.first(LOCAL_HEADER_SIZE);
    QV_ENSURE(le32(header, 0) == SIG_LOCAL_HEADER, corrupt(fmt::format("条目 {} 本地头签名不符", entry.name)));
    opened.local_flags = le16(header, 6);
    opened.local_time = le16(header, 10);
    opened.data_offset = entry.locator + LOCAL_HEADER_SIZE + le16(header, 26) + le16(header, 28);
    opened.ahead = room.first(got);
    return opened;
}

// The salt at the start of an AES entry's data, once a password is held and the entry is large
// enough for the salt, verifier and code.
Result<std::vector<std::uint8_t>> aes_salt(const ZipArchive& archive, const Entry& entry, const OpenedEntry& opened,
                                           std::uint8_t strength) {
    QV_ENSURE(archive.password, ArchiveError::password_required());
    std::vector<std::uint8_t> salt(aes_salt_length(strength));
    QV_TRY(opened.file->read_exact_at(opened.data_offset, salt));
    QV_ENSURE(entry.packed >= aes_overhead(strength), aes_entry_size_error());
    return salt;
}

// A source and a sink that remember whether they failed, to tell the decoder's own errors apart.
class NotingSource final : public ByteSource {
public:
    explicit NotingSource(ByteSource& inner) : inner_(inner) {}
    Result<std::size_t> read(std::span<std::uint8_t> out) override {
        auto n = inner_.read(out);
        failed_ = failed_ || !n;
        return n;
    }
    bool failed() const { return failed_; }

private:
    ByteSource& inner_;
    bool failed_ = false;
};

class NotingSink final : public EntrySink {
public:
    explicit NotingSink(EntrySink& inner) : inner_(inner) {}
    Status write_all(std::span<const std::uint8_t> data) override {
        Status written = inner_.write_all(data);
        failed_ = failed_ || !written;
        return written;
    }
    bool failed() const { return failed_; }

private:
    EntrySink& inner_;
    bool failed_ = false;
};

// The ZipCrypto keys behind the entry's 12-byte header, once its check byte agrees with the
// password.
Result<ZipCryptoKeys> zipcrypto_keys(const ZipArchive& archive, const Entry& entry, const OpenedEntry& opened) {
    QV_ENSURE(archive.password, ArchiveError::password_required());
    std::array<std::uint8_t, ZIPCRYPTO_HEADER_SIZE> header{};
    QV_TRY(opened.file->read_exact_at(opened.data_offset, header));
    ZipCryptoKeys keys = zipcrypto_init_keys(*archive.password);
    zipcrypto_decrypt_in_place(keys, header);
    // Writers that stream (data descriptor) cannot know the CRC in advance and put the high
    // byte of the DOS time in the check byte instead.
    const std::uint32_t crc = entry.crc32.value_or(0);
    if (opened.local_flags & FLAG_DATA_DESCRIPTOR) {
        QV_ENSURE(header[11] == (opened.local_time >> 8), ArchiveError::wrong_password());
    } else if (crc != 0) {
        QV_ENSURE(header[11] == (crc >> 24), ArchiveError::wrong_password());
    }
    return keys;
}

}  // namespace

Status zip_check_password(ZipArchive& archive, std::uint64_t index) {
    QV_ENSURE(index < archive.entries.size(), ArchiveError::no_such_entry(index));
    const Entry& entry = archive.entries[index];
    if (!entry.encrypted) return {};
    QV_ENSURE(archive.password, ArchiveError::password_required());
    const OpenedEntry opened = QV_TRY(open_entry_data(archive, entry));
    if (const auto aes = archive.aes.find(index); aes != archive.aes.end()) {
        const std::uint8_t strength = aes->second.strength;
        const std::vector<std::uint8_t> salt = QV_TRY(aes_salt(archive, entry, opened, strength));
        QV_TRY(checked_aes_keys(*opened.file, opened.data_offset + salt.size(), *archive.password, strength, salt));
        return {};
    }
    QV_TRY(zipcrypto_keys(archive, entry, opened));
    return {};
}

Status refuse_overlapping(const ZipArchive& archive) {
    QV_ENSURE(!archive.overlapping, ArchiveError::security("条目数据区相互重叠，疑似解压炸弹"));
    return {};
}

ArchiveError over_declared_size() { return ArchiveError::io_text("解压数据超过声明大小"); }

ArchiveError zip_lzma_error(std::string decoder_text) {
    return corrupt(fmt::format("ZIP LZMA 解码失败: {}", decoder_text));
}

Status BoundedSink::write_all(std::span<const std::uint8_t> data) {
    if (data.size() > remaining_) {
        exceeded_ = true;
        return fail(over_declared_size());
    }
    remaining_ -= data.size();
    return next_.write_all(data);
}

Status decode_entry_data(Method method, std::uint16_t method_code, ByteSource& source, EntrySink& sink,
                         const CancelFlag& cancel, std::uint64_t declared, std::optional<std::uint64_t> input_size) {
    (void)method_code;
    switch (method.kind) {
    case MethodKind::Store: return copy_store(source, sink);
    case MethodKind::Deflate: return inflate_deflate(source, sink, declared);
    case MethodKind::Deflate64:
        QV_TRY(codec::inflate64(source, sink));
        QV_ENSURE(!cancelled(cancel), ArchiveError::cancelled());
        return {};
    case MethodKind::BZip2: return decode_bzip2(source, sink);
    case MethodKind::Lzma:
        QV_TRY(decode_lzma(source, sink, declared, input_size));
        QV_ENSURE(!cancelled(cancel), ArchiveError::cancelled());
        return {};
    case MethodKind::Zstd: return decode_zstd(source, sink);
    default: return fail(ArchiveError::unsupported(method_name(method)));
    }
}

Status zip_decode_entry(ZipArchive& archive, std::uint64_t index, EntrySink& sink, const CancelFlag& cancel,
                        bool* data_refused) {
    if (data_refused) *data_refused = false;
    QV_ENSURE(index < archive.entries.size(), ArchiveError::no_such_entry(index));
    QV_TRY(refuse_overlapping(archive));
    const Entry& entry = archive.entries[index];
    OpenedEntry opened = QV_TRY(open_entry_data(archive, entry));
    platform::File& file = *opened.file;

    if (const auto aes = archive.aes.find(index); aes != archive.aes.end()) {
        const std::uint16_t actual = aes->second.actual_method;
        const std::uint8_t strength = aes->second.strength;
        const std::vector<std::uint8_t> salt = QV_TRY(aes_salt(archive, entry, opened, strength));
        auto plaintext = QV_TRY(decrypt_aes_entry(file, opened.data_offset + salt.size(), *archive.password, strength, salt,
                                                  entry.packed - aes_overhead(strength)));
        return decode_entry_data(method_from_code(actual), actual, *plaintext, sink, cancel, entry.size,
                                 entry.packed - aes_overhead(strength));
    }

    const std::uint16_t code = entry.method.kind == MethodKind::Other ? static_cast<std::uint16_t>(entry.method.code) : 0;
    if (!entry.encrypted) {
        if (const auto data = opened.data_in_memory(entry.locator, entry.packed)) {
            MemorySource source(*data);
            return decode_entry_data(entry.method, code, source, sink, cancel, entry.size, data->size());
        }
        FileRangeSource source(file, opened.data_offset, entry.packed);
        // The source ends at the end of the file whatever the packed size says.
        const std::uint64_t file_size = QV_TRY(file.size());
        const std::uint64_t available = file_size > opened.data_offset ? file_size - opened.data_offset : 0;
        return decode_entry_data(entry.method, code, source, sink, cancel, entry.size, std::min(entry.packed, available));
    }

    const ZipCryptoKeys keys = QV_TRY(zipcrypto_keys(archive, entry, opened));
    const std::uint64_t encrypted = entry.packed > ZIPCRYPTO_HEADER_SIZE ? entry.packed - ZIPCRYPTO_HEADER_SIZE : 0;
    ZipCryptoReader reader(file, opened.data_offset + ZIPCRYPTO_HEADER_SIZE, encrypted, keys);
    NotingSource source(reader);
    NotingSink noted(sink);
    Status decoded = decode_entry_data(entry.method, code, source, noted, cancel, entry.size, encrypted);
    if (!decoded && data_refused)
        *data_refused = !source.failed() && !noted.failed() &&
                        (decoded.error().kind == ErrorKind::Io || decoded.error().kind == ErrorKind::Corrupt);
    return decoded;
}

}  // namespace qv::zip
