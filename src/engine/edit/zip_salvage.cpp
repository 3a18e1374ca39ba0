#include "engine/edit/zip_salvage.h"

#include <algorithm>
#include <fmt/format.h>
#include <set>
#include <zlib.h>

#include "engine/core/encoding.h"
#include "engine/core/name_safety.h"
#include "engine/core/paths.h"
#include "engine/core/utf8.h"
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

std::uint16_t rd16(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
std::uint32_t rd32(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint32_t>(rd16(b, at)) | (static_cast<std::uint32_t>(rd16(b, at + 2)) << 16);
}
std::uint64_t rd64(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint64_t>(rd32(b, at)) | (static_cast<std::uint64_t>(rd32(b, at + 4)) << 32);
}

std::optional<std::size_t> find_sig(std::span<const std::uint8_t> bytes, std::size_t from, std::uint32_t sig) {
    const std::array<std::uint8_t, 4> pattern = {static_cast<std::uint8_t>(sig), static_cast<std::uint8_t>(sig >> 8),
                                                 static_cast<std::uint8_t>(sig >> 16),
                                                 static_cast<std::uint8_t>(sig >> 24)};
    if (from >= bytes.size()) return std::nullopt;
    const auto it = std::search(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.end(), pattern.begin(),
                                pattern.end());
    if (it == bytes.end()) return std::nullopt;
    return static_cast<std::size_t>(it - bytes.begin());
}

std::uint32_t crc_of(std::span<const std::uint8_t> data) {
    uLong crc = crc32_z(0, nullptr, 0);
    return static_cast<std::uint32_t>(crc32_z(crc, data.data(), data.size()));
}

bool crc_differs(std::uint32_t expected, std::span<const std::uint8_t> data) {
    return expected != 0 && crc_of(data) != expected;
}

class VectorSink final : public zip::EntrySink {
public:
    std::vector<std::uint8_t> bytes;
    Status write_all(std::span<const std::uint8_t> data) override {
        bytes.insert(bytes.end(), data.begin(), data.end());
        return {};
    }
};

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
        const std::uint16_t id = rd16(extra, at);
        const std::uint16_t len = rd16(extra, at + 2);
        if (at + 4 + len > extra.size()) break;
        if (id == 0x0001) {
            const auto field = extra.subspan(at + 4, len);
            std::size_t pos = 0;
            if (header.usize == SATURATED && pos + 8 <= field.size()) {
                header.usize = rd64(field, pos);
                pos += 8;
            }
            if (header.csize == SATURATED && pos + 8 <= field.size()) header.csize = rd64(field, pos);
        }
        at += 4 + len;
    }
}

struct Decoded {
    std::vector<std::uint8_t> data;
    bool partial = false;
};

// A stored entry without sizes ends at the next ZIP signature. When a data descriptor stands
// right before that signature, it bounds the data and gives the CRC-32.
Result<Decoded> stored_until_signature(std::span<const std::uint8_t> file, const LocalHeader& header,
                                       const CancelFlag& cancel) {
    const std::size_t ds = header.data_start;
    const auto corrupt_end = [] { return ArchiveError::corrupt("无法定位数据末尾"); };
    QV_ENSURE(file.size() - ds >= 4, corrupt_end());
    std::optional<std::size_t> end;
    for (std::uint32_t sig : {SIG_LOCAL_HEADER, SIG_CENTRAL_HEADER, SIG_EOCD})
        if (auto at = find_sig(file, ds, sig); at && (!end || *at < *end)) end = at;
    QV_ENSURE(end.has_value(), corrupt_end());
    QV_ENSURE(!cancelled(cancel), ArchiveError::cancelled());
    std::size_t data_end = *end;
    std::uint32_t crc = header.crc;
    if (data_end >= ds + 16) {
        // A descriptor with its signature (16 bytes), or one without (12 bytes), whose size
        // field matches the bytes before it.
        if (rd32(file, data_end - 16) == SIG_DATA_DESCRIPTOR && rd32(file, data_end - 8) == data_end - 16 - ds) {
            crc = rd32(file, data_end - 12);
            data_end -= 16;
        } else if (rd32(file, data_end - 8) == data_end - 12 - ds && rd32(file, data_end - 4) == data_end - 12 - ds) {
            crc = rd32(file, data_end - 12);
            data_end -= 12;
        }
    }
    Decoded decoded;
    decoded.data.assign(file.begin() + static_cast<std::ptrdiff_t>(ds), file.begin() + static_cast<std::ptrdiff_t>(data_end));
    decoded.partial = crc_differs(crc, decoded.data);
    return decoded;
}

Result<Decoded> decode_bounded(std::span<const std::uint8_t> data, const LocalHeader& header,
                               const CancelFlag& cancel) {
    zip::MemorySource source(data);
    VectorSink sink;
    const Method method = zip::method_from_code(header.method);
    if (header.method == zip::METHOD_AES) return fail(ArchiveError::unsupported(method_name({MethodKind::Aes256, 0})));
    if (header.method == 14 && data.size() < 4) return fail(ArchiveError::io_text("failed to fill whole buffer"));
    QV_TRY(zip::decode_entry_data(method, header.method, source, sink, cancel, SALVAGE_ENTRY_LIMIT));
    Decoded decoded{.data = std::move(sink.bytes), .partial = false};
    decoded.partial = crc_differs(header.crc, decoded.data);
    return decoded;
}

Result<Decoded> salvage_entry_data(std::span<const std::uint8_t> file, const LocalHeader& header,
                                   const CancelFlag& cancel) {
    const std::size_t ds = header.data_start;
    const std::uint64_t avail = file.size() - ds;
    const auto rest = file.subspan(ds);
    const bool descriptor = (header.flags & 0x0008) != 0;
    auto from_deflate_end = [&]() -> Result<Decoded> {
        DeflateRecovery r = QV_TRY(find_deflate_end(rest, header.crc, cancel));
        return Decoded{.data = std::move(r.data), .partial = r.partial};
    };

    std::uint64_t length = 0;
    switch (header.method) {
    case 8:
        if (descriptor || header.csize == 0) return from_deflate_end();
        length = header.csize;
        break;
    case 0:
        if (header.csize == 0) {
            if (header.usize == 0) return stored_until_signature(file, header, cancel);
            length = header.usize;
        } else {
            if (descriptor && header.usize == 0) return stored_until_signature(file, header, cancel);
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
            const std::uint64_t keep = std::min<std::uint64_t>(header.usize, avail);
            QV_ENSURE(keep != 0, ArchiveError::corrupt("数据区缺失"));
            return Decoded{.data = {rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(keep)}, .partial = true};
        }
        if (header.method == 8) return from_deflate_end();
        return fail(ArchiveError::corrupt("条目数据被截断"));
    }
    return decode_bounded(rest.first(static_cast<std::size_t>(length)), header, cancel);
}

std::string decode_name(std::span<const std::uint8_t> raw, bool utf8_flag, std::vector<std::string>& notes) {
    const std::string_view bytes(reinterpret_cast<const char*>(raw.data()), raw.size());
    if (utf8_flag) return utf8_lossy(bytes);
    const EncodingGuess guess = detect_encoding(bytes, TextEncoding::Gbk);
    std::string name = decode_text(guess.encoding == TextEncoding::Auto ? TextEncoding::Gbk : guess.encoding, bytes);
    if (guess.used_fallback) notes.push_back(fmt::format("{}：文件名编码为推测结果（GBK 回退）", name));
    return name;
}

}  // namespace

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

Result<DeflateRecovery> find_deflate_end(std::span<const std::uint8_t> input, std::uint32_t crc,
                                         const CancelFlag& cancel) {
    z_stream z{};
    QV_ENSURE(inflateInit2(&z, -MAX_WBITS) == Z_OK, ArchiveError::corrupt("Deflate 解码失败: inflateInit2"));
    const std::unique_ptr<z_stream, void (*)(z_stream*)> guard(&z, [](z_stream* s) { inflateEnd(s); });
    DeflateRecovery result;
    std::size_t consumed = 0;
    for (;;) {
        QV_ENSURE(!cancelled(cancel), ArchiveError::cancelled());
        const std::size_t chunk = std::min(input.size(), consumed + DEFLATE_STEP) - consumed;
        const std::size_t before = result.data.size();
        result.data.resize(before + DEFLATE_STEP);
        z.next_in = const_cast<Bytef*>(input.data() + consumed);
        z.avail_in = static_cast<uInt>(chunk);
        z.next_out = result.data.data() + before;
        z.avail_out = static_cast<uInt>(DEFLATE_STEP);
        const int rc = inflate(&z, consumed + DEFLATE_STEP >= input.size() ? Z_FINISH : Z_NO_FLUSH);
        const std::size_t used = chunk - z.avail_in;
        const std::size_t produced = DEFLATE_STEP - z.avail_out;
        result.data.resize(before + produced);
        if (rc == Z_STREAM_END) {
            result.partial = crc_differs(crc, result.data);
            return result;
        }
        if (rc != Z_OK && rc != Z_BUF_ERROR) {
            if (!result.data.empty()) {
                result.partial = true;
                return result;
            }
            return fail(ArchiveError::corrupt(fmt::format("Deflate 解码失败: {}", z.msg ? z.msg : zError(rc))));
        }
        if (used != 0 || produced != 0) {
            consumed += used;
            QV_ENSURE(result.data.size() <= SALVAGE_ENTRY_LIMIT, ArchiveError::limit("条目超过 8GB"));
            continue;
        }
        if (!result.data.empty()) {
            result.partial = true;
            return result;
        }
        return fail(ArchiveError::corrupt(consumed < input.size() ? "Deflate 流损坏" : "数据区不完整，无法恢复"));
    }
}

Result<RepairReport> salvage_zip(const std::filesystem::path& path, const std::optional<std::filesystem::path>& out,
                                 Progress& progress, const CancelFlag& cancel) {
    const std::vector<std::uint8_t> bytes = QV_TRY(read_repair_input(path));
    const std::span<const std::uint8_t> file(bytes);
    std::vector<SalvagedEntry> entries;
    std::vector<std::string> notes;
    std::set<std::string> seen;

    std::size_t p = 0;
    while (p + 4 <= file.size()) {
        QV_ENSURE(!cancelled(cancel), ArchiveError::cancelled());
        const auto found = find_sig(file, p, SIG_LOCAL_HEADER);
        if (!found) break;
        const std::size_t h = *found;
        p = h + 4;
        if (h + LOCAL_SIZE > file.size()) continue;
        const std::size_t name_len = rd16(file, h + 26);
        const std::size_t extra_len = rd16(file, h + 28);
        if (name_len == 0 || h + LOCAL_SIZE + name_len + extra_len > file.size()) continue;

        LocalHeader header{.flags = rd16(file, h + 6), .method = rd16(file, h + 8), .crc = rd32(file, h + 14),
                           .csize = rd32(file, h + 18), .usize = rd32(file, h + 22),
                           .data_start = h + LOCAL_SIZE + name_len + extra_len};
        if (extra_len >= 4) apply_zip64(file.subspan(h + LOCAL_SIZE + name_len, extra_len), header);

        const std::string name = decode_name(file.subspan(h + LOCAL_SIZE, name_len), header.flags & 0x0800, notes);
        if (auto checked = sanitize_entry_name(name); !checked) {
            notes.push_back(fmt::format("{}：跳过（{}）", name, checked.error().display()));
            continue;
        }
        if (!seen.insert(name).second) {
            notes.push_back(fmt::format("{}：同名条目重复出现，保留首个", name));
            continue;
        }
        if (name.ends_with('/')) {
            entries.push_back({.name = name, .data = {}, .skip_reason = {}, .is_dir = true, .partial = false});
            continue;
        }
        if (header.flags & 0x0001) {
            entries.push_back({.name = name, .data = {}, .skip_reason = "加密条目无法抢救（跳过）", .is_dir = false, .partial = false});
            continue;
        }
        Result<Decoded> decoded = salvage_entry_data(file, header, cancel);
        if (decoded) {
            progress.report(Stage::Extract, entries.size(), 0, name);
            entries.push_back({.name = name, .data = std::move(decoded->data), .skip_reason = {}, .is_dir = false,
                               .partial = decoded->partial});
        } else {
            // A cancel inside one entry ends the salvage at the next scan step.
            entries.push_back({.name = name, .data = {}, .skip_reason = decoded.error().display(), .is_dir = false,
                               .partial = false});
        }
    }
    QV_ENSURE(!cancelled(cancel), ArchiveError::cancelled());
    QV_ENSURE(std::ranges::any_of(entries, [](const SalvagedEntry& e) { return !e.skip_reason; }),
              ArchiveError::corrupt("未找到可恢复的数据"));

    const std::filesystem::path output = out ? *out : default_repair_output(path, "rebuilt.zip");
    zip::ZipWriter writer = QV_TRY(zip::zip_writer_create(
        output, {.method = zip::ZipMethodKind::Deflate, .level = 6, .threads = 4, .password = std::nullopt}));
    for (const SalvagedEntry& entry : entries) {
        QV_ENSURE(!cancelled(cancel), ArchiveError::cancelled());
        if (entry.skip_reason) continue;
        if (entry.is_dir) QV_TRY(zip::zip_add_dir(writer, entry.name, std::nullopt));
        else QV_TRY(zip::zip_add_bytes(writer, entry.name, entry.data, std::nullopt));
    }
    QV_TRY(zip::zip_writer_finish(writer, {}, progress));
    notes.push_back(fmt::format("共扫描到 {} 个本地文件头", entries.size()));
    return assemble_report(output, entries, std::move(notes));
}

}  // namespace qv::edit
