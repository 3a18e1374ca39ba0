/*
 * Turns a 7z header held in memory into the model of streams, folders, coders and files, in one
 * forward pass over a shared HeaderCursor. The section parsers take the current property id by
 * reference: it has been read when they are called, and they leave in it the id that follows their
 * section, so parse_streams_info can test one section after another. Counts are compared with the
 * bytes left before vectors are sized by them, and a failed read ends the whole parse through
 * QV_TRY. Names stay raw UTF-16 units until decode_utf16_names splits and converts them.
 */
#include "engine/sevenz/header.h"

#include <cstdlib>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/bytes.h"

namespace qv::sevenz {
namespace {

constexpr const char* TEXT_EOF = "7z 头部数据意外结束";
// Counts read from a header are checked against what is left of it before anything is sized by
// them: every counted item takes at least one byte there.
constexpr const char* TEXT_COUNT = "7z 头部计数超出剩余数据";
// 7-Zip itself never writes more; larger values only come from damaged or hostile headers.
constexpr std::uint64_t MAX_CODERS = 64;
// With MAX_CODERS this keeps the summed inputs of a folder at or below 64 * 64 = 4096, so the
// 32-bit total in parse_folder cannot wrap.
constexpr std::uint64_t MAX_CODER_STREAMS = 64;

// Consumes nothing; a count equal to the number of bytes left still passes.
Status check_count(const HeaderCursor& cursor, std::uint64_t count) {
    QV_ENSURE(count <= cursor.remaining(), corrupt(TEXT_COUNT));
    return {};
}

// Fails when fewer than `n` bytes are left instead of stopping at the end, so a false size in the
// header cannot pass unnoticed.
Status skip_bytes(HeaderCursor& cursor, std::uint64_t n) {
    QV_TRY(cursor.take(n));
    return {};
}

Result<std::uint64_t> read_u64_le(HeaderCursor& cursor) { return le64(QV_TRY(cursor.take(8)), 0); }

// Called with K_PACK_INFO already read. The sizes are optional: without K_SIZE, `pack_sizes` stays
// empty although a stream count was given.
Status parse_pack_info(HeaderCursor& cursor, StreamsInfo& info, std::uint64_t& id) {
    info.pack_pos = QV_TRY(read_7z_number(cursor));
    const std::uint64_t count = QV_TRY(read_7z_number(cursor));
    QV_TRY(check_count(cursor, count));
    id = QV_TRY(read_7z_number(cursor));
    if (id == K_SIZE) {
        info.pack_sizes.reserve(count);
        for (std::uint64_t i = 0; i < count; ++i) info.pack_sizes.push_back(QV_TRY(read_7z_number(cursor)));
        id = QV_TRY(read_7z_number(cursor));
        if (id == K_CRC) {
            // The CRCs of packed streams are not kept; they are read only to bring the cursor to
            // the next id.
            QV_TRY(read_digests(cursor, count));
            id = QV_TRY(read_7z_number(cursor));
        }
    }
    // Any other property carries its own byte size, so it can be stepped over without being
    // understood.
    while (id != K_END) {
        const std::uint64_t size = QV_TRY(read_7z_number(cursor));
        QV_TRY(skip_bytes(cursor, size));
        id = QV_TRY(read_7z_number(cursor));
    }
    id = QV_TRY(read_7z_number(cursor));
    return {};
}

// Reads the coders, then the bind pairs, then the indices of the packed inputs. The cursor must
// stand on the coder count. Nothing in the record gives its total length, so each part has to be
// read exactly for the next folder to start at the right byte.
Result<Folder> parse_folder(HeaderCursor& cursor) {
    Folder folder;
    const std::uint64_t coder_count = QV_TRY(read_7z_number(cursor));
    QV_TRY(check_count(cursor, coder_count));
    QV_ENSURE(coder_count <= MAX_CODERS, corrupt(TEXT_COUNT));
    std::uint32_t total_in = 0;
    for (std::uint64_t c = 0; c < coder_count; ++c) {
        const std::uint8_t flags = QV_TRY(read_header_byte(cursor));
        // The low four bits are the length of the method id, 0x10 announces stream counts and 0x20
        // announces properties. For example 0x21 means a one-byte id followed by properties, with
        // the default of one input and one output.
        QV_ENSURE(flags <= 0x3F, corrupt("7z 编码器标志位非法"));
        Coder coder;
        auto id = QV_TRY(cursor.take(flags & 0x0F));
        coder.method_id.assign(id.begin(), id.end());
        if (flags & 0x10) {
            const std::uint64_t ins = QV_TRY(read_7z_number(cursor));
            const std::uint64_t outs = QV_TRY(read_7z_number(cursor));
            QV_ENSURE(ins <= MAX_CODER_STREAMS && outs <= MAX_CODER_STREAMS, corrupt(TEXT_COUNT));
            coder.num_in_streams = static_cast<std::uint32_t>(ins);
            coder.num_out_streams = static_cast<std::uint32_t>(outs);
        }
        if (flags & 0x20) {
            const std::uint64_t size = QV_TRY(read_7z_number(cursor));
            auto props = QV_TRY(cursor.take(size));
            coder.props.assign(props.begin(), props.end());
        }
        total_in += coder.num_in_streams;
        folder.coders.push_back(std::move(coder));
    }
    // A folder has one pair fewer than coders. Written as `b + 1 < coder_count` because
    // `coder_count - 1` would wrap to a huge bound for a folder without coders.
    for (std::uint64_t b = 0; b + 1 < coder_count; ++b) {
        BindPair pair;
        pair.in_index = static_cast<std::uint32_t>(QV_TRY(read_7z_number(cursor)));
        pair.out_index = static_cast<std::uint32_t>(QV_TRY(read_7z_number(cursor)));
        folder.bind_pairs.push_back(pair);
    }
    // Inputs that no pair feeds come from packed streams. Two coders with one input each and one
    // pair give 2 - 1 = 1; a single packed input has no index in the header, so `packed_streams`
    // is left empty for it.
    const std::uint32_t packed = total_in - static_cast<std::uint32_t>(folder.bind_pairs.size());
    if (packed >= 2) {
        QV_TRY(check_count(cursor, packed));
        for (std::uint32_t i = 0; i < packed; ++i)
            folder.packed_streams.push_back(static_cast<std::uint32_t>(QV_TRY(read_7z_number(cursor))));
    }
    return folder;
}

// Fills `info.folders` in three steps: the folder records, then the unpack sizes of all folders,
// then their optional CRCs. The later steps rely on the folders being complete, since the number
// of sizes to read follows from their coders.
Status parse_unpack_info(HeaderCursor& cursor, StreamsInfo& info, std::uint64_t& id, bool debug) {
    id = QV_TRY(read_7z_number(cursor));
    QV_ENSURE(id == K_FOLDER, corrupt("UnpackInfo 缺少 K_FOLDER"));
    const std::uint64_t count = QV_TRY(read_7z_number(cursor));
    // A nonzero byte here means that the folder records are stored elsewhere, which this reader
    // refuses.
    QV_ENSURE(QV_TRY(read_header_byte(cursor)) == 0, corrupt("UnpackInfo external 暂不支持"));
    QV_TRY(check_count(cursor, count));
    info.folders.reserve(count);
    for (std::uint64_t f = 0; f < count; ++f) info.folders.push_back(QV_TRY(parse_folder(cursor)));
    if (debug) fmt::print(stderr, "DBG folders={} pos={}\n", count, cursor.position());
    id = QV_TRY(read_7z_number(cursor));
    if (debug) fmt::print(stderr, "DBG after folders id={} pos={}\n", id, cursor.position());
    if (id == K_CODERS_UNPACK_SIZE) {
        for (Folder& folder : info.folders) {
            std::uint64_t outs = 0;
            // A size is stored for every coder output, not only for the folder's final one, so the
            // outputs of all coders are summed to know how many numbers belong to this folder.
            for (const Coder& coder : folder.coders) outs += coder.num_out_streams;
            QV_TRY(check_count(cursor, outs));
            for (std::uint64_t i = 0; i < outs; ++i) folder.unpack_sizes.push_back(QV_TRY(read_7z_number(cursor)));
        }
        id = QV_TRY(read_7z_number(cursor));
    }
    if (id == K_CRC) {
        // CRC values follow only for folders marked as defined; the others keep an empty `crc`,
        // which parse_substreams_info later uses to decide where a digest is stored.
        const auto defined = QV_TRY(read_defined_vector(cursor, count));
        for (std::uint64_t f = 0; f < count; ++f)
            if (defined[f]) info.folders[f].crc = QV_TRY(read_header_u32(cursor));
        id = QV_TRY(read_7z_number(cursor));
    }
    QV_ENSURE(id == K_END, corrupt("UnpackInfo 未按 K_END 结束"));
    id = QV_TRY(read_7z_number(cursor));
    return {};
}

Status parse_substreams_info(HeaderCursor& cursor, StreamsInfo& info, std::uint64_t& id) {
    // One stream per folder is the default that holds when K_NUM_UNPACK_STREAM is absent. Without
    // this section altogether the field stays 0.
    for (Folder& folder : info.folders) folder.num_unpack_streams = 1;
    id = QV_TRY(read_7z_number(cursor));
    if (id == K_NUM_UNPACK_STREAM) {
        // Every file of a folder still needs a name further on, so the sum is bounded too.
        std::uint64_t total = 0;
        for (Folder& folder : info.folders) {
            const std::uint64_t n = QV_TRY(read_7z_number(cursor));
            // Capping each addend keeps the 64-bit sum from wrapping past the check. Counts of 5
            // and 2^64 - 3 would otherwise add up to 2 and look harmless.
            total += std::min<std::uint64_t>(n, UINT32_MAX);
            QV_TRY(check_count(cursor, total));
            folder.num_unpack_streams = static_cast<std::uint32_t>(n);
        }
        id = QV_TRY(read_7z_number(cursor));
    }
    if (id == K_SIZE) {
        // Only the first n - 1 sizes of a folder are stored; the last is what remains of the
        // folder's output. With an output of 100 and stored sizes 30 and 50, the list receives 30,
        // 50 and 20. A folder with one stream stores nothing and takes the whole size, and one
        // with none adds no entry.
        for (const Folder& folder : info.folders) {
            const std::uint32_t n = folder.num_unpack_streams;
            const std::uint64_t whole = folder_unpack_size(folder);
            if (n == 1) {
                info.substream_sizes.push_back(whole);
            } else if (n >= 2) {
                std::uint64_t sum = 0;
                for (std::uint32_t i = 0; i + 1 < n; ++i) {
                    const std::uint64_t size = QV_TRY(read_7z_number(cursor));
                    info.substream_sizes.push_back(size);
                    sum += size;
                }
                info.substream_sizes.push_back(whole - sum);
            }
        }
        id = QV_TRY(read_7z_number(cursor));
    }
    if (id == K_CRC) {
        std::uint64_t count = 0;
        for (const Folder& folder : info.folders) {
            const std::uint32_t n = folder.num_unpack_streams;
            // A folder with one stream and its own CRC has no digest here, as the folder's CRC
            // already covers that stream. Folders with 3 streams, 1 stream with a CRC and 1 stream
            // without give 3 + 0 + 1 = 4. Whoever matches digests to files must skip by the same
            // rule.
            count += n != 1 ? n : (folder.crc ? 0 : 1);
        }
        // Undefined digests cost just one bit each, so an eighth of the count is the most that can
        // be demanded of the remaining bytes before reserving.
        QV_TRY(check_count(cursor, count / 8));
        const auto defined = QV_TRY(read_defined_vector(cursor, count));
        info.substream_digests.reserve(count);
        for (std::uint64_t i = 0; i < count; ++i) {
            // An undefined digest still takes a place in the list, so that positions keep matching
            // the streams.
            if (defined[i]) info.substream_digests.emplace_back(QV_TRY(read_header_u32(cursor)));
            else info.substream_digests.emplace_back(std::nullopt);
        }
        id = QV_TRY(read_7z_number(cursor));
    }
    QV_ENSURE(id == K_END,
              corrupt(fmt::format("SubStreamsInfo 未按 K_END 结束 (id={} pos={}", id, cursor.position())));
    id = QV_TRY(read_7z_number(cursor));
    return {};
}

// Reads one optional value per file for a property. `out` must already hold `n` elements; those
// not marked as defined are left as they are, and no bytes are stored for them. The width read
// follows from `T`: eight bytes for times, four for attributes.
template <class T>
Status read_defined_values(HeaderCursor& cursor, std::uint64_t n, std::vector<std::optional<T>>& out,
                           const char* external_text) {
    const auto defined = QV_TRY(read_defined_vector(cursor, n));
    QV_ENSURE(QV_TRY(read_header_byte(cursor)) == 0, corrupt(external_text));
    for (std::uint64_t i = 0; i < n; ++i) {
        if (!defined[i]) continue;
        if constexpr (sizeof(T) == 8) out[i] = QV_TRY(read_u64_le(cursor));
        else out[i] = QV_TRY(read_header_u32(cursor));
    }
    return {};
}

// Reads properties until K_END. The recognised ones are read by their own layout, and `size`
// matters only for names and for properties that are skipped. K_EMPTY_STREAM has to come before
// K_EMPTY_FILE and K_ANTI, whose bit vectors have one bit per empty stream and not per file.
Status parse_files_info(HeaderCursor& cursor, FilesInfo& files) {
    const std::uint64_t n = QV_TRY(read_7z_number(cursor));
    QV_TRY(check_count(cursor, n));
    files.empty_stream.assign(n, false);
    files.empty_file.assign(n, false);
    files.mtime.assign(n, std::nullopt);
    files.ctime.assign(n, std::nullopt);
    files.atime.assign(n, std::nullopt);
    files.attributes.assign(n, std::nullopt);
    std::uint64_t empty_count = 0;
    for (;;) {
        const std::uint64_t type = QV_TRY(read_7z_number(cursor));
        if (type == K_END) return {};
        const std::uint64_t size = QV_TRY(read_7z_number(cursor));
        switch (type) {
            case K_EMPTY_STREAM: {
                files.empty_stream = QV_TRY(read_bit_vector(cursor, n));
                empty_count = 0;
                for (bool b : files.empty_stream) empty_count += b ? 1 : 0;
                break;
            }
            case K_EMPTY_FILE: {
                const auto bits = QV_TRY(read_bit_vector(cursor, empty_count));
                std::uint64_t k = 0;
                // Spreads the short vector over the files that have no stream. With empty_stream
                // 0,1,1,0 and bits 1,0, file 1 becomes an empty file and file 2 stays false, as a
                // directory does.
                for (std::uint64_t i = 0; i < n && k < bits.size(); ++i)
                    if (files.empty_stream[i]) files.empty_file[i] = bits[k++];
                break;
            }
            case K_ANTI:
                // The flags are dropped, but their bytes must be consumed to reach the next
                // property.
                QV_TRY(read_bit_vector(cursor, empty_count));
                break;
            case K_NAME: {
                QV_ENSURE(QV_TRY(read_header_byte(cursor)) == 0, corrupt("7z 名称 external 暂不支持"));
                // `size` includes the external byte just read, so a size of 11 leaves 10 bytes, or
                // 5 units. The test for 0 keeps the subtraction from wrapping.
                const std::uint64_t len = size == 0 ? 0 : size - 1;
                auto bytes = QV_TRY(cursor.take(len));
                QV_ENSURE(len % 2 == 0, corrupt("7z 名称长度非偶数"));
                files.names.resize(len / 2);
                for (std::size_t i = 0; i < len / 2; ++i)
                    files.names[i] = static_cast<std::uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
                break;
            }
            case K_CTIME: QV_TRY(read_defined_values(cursor, n, files.ctime, "时间戳 external 暂不支持")); break;
            case K_ATIME: QV_TRY(read_defined_values(cursor, n, files.atime, "时间戳 external 暂不支持")); break;
            case K_MTIME: QV_TRY(read_defined_values(cursor, n, files.mtime, "时间戳 external 暂不支持")); break;
            case K_WIN_ATTRIBUTES:
                QV_TRY(read_defined_values(cursor, n, files.attributes, "属性 external 暂不支持"));
                break;
            case K_START_POS: {
                // Start positions are not kept; eight bytes are stepped over for each file that
                // has one.
                const auto defined = QV_TRY(read_defined_vector(cursor, n));
                QV_TRY(read_header_byte(cursor));
                for (bool d : defined)
                    if (d) QV_TRY(skip_bytes(cursor, 8));
                break;
            }
            // Padding (K_DUMMY) and comments end up here as well and are passed over by their
            // size.
            default:
                QV_TRY(skip_bytes(cursor, size));
                break;
        }
    }
}

}  // namespace

// The returned span is a view into the header bytes and copies nothing, so it must not outlive
// them. Comparing `n` with what is left, before any cast or addition, rules out overflow, and on
// failure the position does not move.
Result<std::span<const std::uint8_t>> HeaderCursor::take(std::uint64_t n) {
    QV_ENSURE(n <= remaining(), corrupt(TEXT_EOF));
    auto out = data_.subspan(pos_, static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return out;
}

Result<std::uint8_t> read_header_byte(HeaderCursor& cursor) {
    auto b = QV_TRY(cursor.take(1));
    return b[0];
}

Result<std::uint32_t> read_header_u32(HeaderCursor& cursor) {
    return le32(QV_TRY(cursor.take(4)), 0);
}

// The leading one bits of the first byte tell how many bytes follow, low byte first, and its
// remaining bits are the highest part of the value. For 0x81 0x2C one byte follows: 0x2C | (1 <<
// 8) = 300.
Result<std::uint64_t> read_7z_number(HeaderCursor& cursor) {
    const std::uint8_t first = QV_TRY(read_header_byte(cursor));
    int extra = 0;
    while (extra < 8 && (first & (0x80 >> extra))) ++extra;
    auto bytes = QV_TRY(cursor.take(extra));
    std::uint64_t value = 0;
    for (int i = 0; i < extra; ++i) value |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
    // A first byte of 0xFF has no value bits left, and shifting by 8 * 8 = 64 would be undefined.
    if (extra < 8) {
        const std::uint64_t high = first & ((0x80u >> extra) - 1);
        value |= high << (8 * extra);
    }
    return value;
}

// The first item is the top bit of the first byte. Ten items take two bytes, and item 9 is bit 6
// of the second. Callers bound `n` beforehand, since the result is sized by it.
Result<std::vector<bool>> read_bit_vector(HeaderCursor& cursor, std::uint64_t n) {
    auto bytes = QV_TRY(cursor.take((n + 7) / 8));
    std::vector<bool> bits(n);
    for (std::uint64_t i = 0; i < n; ++i) bits[i] = (bytes[i / 8] >> (7 - i % 8)) & 1;
    return bits;
}

// A nonzero first byte stands for "all defined" and no bits follow it; only after a zero byte is
// there a bit vector to read.
Result<std::vector<bool>> read_defined_vector(HeaderCursor& cursor, std::uint64_t n) {
    const std::uint8_t all = QV_TRY(read_header_byte(cursor));
    if (all != 0) {
        // Every defined item is followed by at least one byte of its value.
        QV_TRY(check_count(cursor, n));
        return std::vector<bool>(n, true);
    }
    return read_bit_vector(cursor, n);
}

Status read_digests(HeaderCursor& cursor, std::uint64_t n) {
    const auto defined = QV_TRY(read_defined_vector(cursor, n));
    for (bool d : defined)
        if (d) QV_TRY(skip_bytes(cursor, 4));
    return {};
}

// Each 0 unit ends a name, so two in a row produce an empty one, and a last name without its 0 is
// accepted. Names are matched to files by position, hence the strict comparison with `expected` at
// the end.
Result<std::vector<std::string>> decode_utf16_names(std::span<const std::uint16_t> units, std::uint64_t expected) {
    std::vector<std::string> names;
    std::string current;
    bool pending = false;  // the current name has units
    for (std::size_t i = 0; i < units.size(); ++i) {
        const std::uint32_t u = units[i];
        if (u == 0) {
            names.push_back(std::move(current));
            // A moved-from string has an unspecified content, so it is cleared before the next
            // name is built in it.
            current.clear();
            pending = false;
            continue;
        }
        pending = true;
        std::uint32_t cp = u;
        if (u >= 0xD800 && u <= 0xDBFF) {
            QV_ENSURE(i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF,
                      corrupt("7z 名称非法 UTF-16"));
            // Joins a surrogate pair into one code point: 0xD83D 0xDE00 gives 0x10000 + (0x3D <<
            // 10) + 0x200 = 0x1F600. The extra increment then passes over the low half, which
            // would be rejected on its own.
            cp = 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            ++i;
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            return fail(corrupt("7z 名称非法 UTF-16"));
        }
        if (cp < 0x80) {
            current += static_cast<char>(cp);
        } else if (cp < 0x800) {
            current += static_cast<char>(0xC0 | (cp >> 6));
            current += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            current += static_cast<char>(0xE0 | (cp >> 12));
            current += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            current += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            current += static_cast<char>(0xF0 | (cp >> 18));
            current += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            current += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            current += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    if (pending) names.push_back(std::move(current));
    QV_ENSURE(names.size() == expected, corrupt(fmt::format("7z 名称数量不符: {} / {}", names.size(), expected)));
    return names;
}

// Every section is optional, but the order is fixed: a section out of place matches none of the
// tests still ahead and fails at the K_END check. `layout` is left empty here; locate_streams
// works it out.
Result<StreamsInfo> parse_streams_info(HeaderCursor& cursor) {
    const bool debug = debug_enabled();
    StreamsInfo info;
    std::uint64_t id = QV_TRY(read_7z_number(cursor));
    if (debug) fmt::print(stderr, "DBG si first id={} pos={}\n", id, cursor.position());
    if (id == K_PACK_INFO) QV_TRY(parse_pack_info(cursor, info, id));
    if (debug) fmt::print(stderr, "DBG si after packinfo id={} pos={}\n", id, cursor.position());
    if (id == K_UNPACK_INFO) QV_TRY(parse_unpack_info(cursor, info, id, debug));
    if (id == K_SUBSTREAMS_INFO) QV_TRY(parse_substreams_info(cursor, info, id));
    QV_ENSURE(id == K_END,
              corrupt(fmt::format("StreamsInfo 未按 K_END 结束 (id={} pos={}", id, cursor.position())));
    return info;
}

// Succeeds only on reaching K_END; bytes after it are not looked at, and data that runs out
// earlier is an error.
Result<SevenZHeader> parse_7z_header(std::span<const std::uint8_t> bytes) {
    HeaderCursor cursor(bytes);
    SevenZHeader header;
    QV_TRY(read_7z_number(cursor));  // the Header id, checked by the caller
    for (;;) {
        const std::uint64_t id = QV_TRY(read_7z_number(cursor));
        switch (id) {
            case K_END:
                return header;
            case K_ARCHIVE_PROPERTIES:
                for (;;) {
                    const std::uint64_t type = QV_TRY(read_7z_number(cursor));
                    if (type == 0) break;
                    QV_TRY(skip_bytes(cursor, QV_TRY(read_7z_number(cursor))));
                }
                break;
            case K_ADDITIONAL_STREAMS_INFO:
                // This section has no overall size to skip by, so it is parsed in full just to get
                // past it, and the result is dropped.
                QV_TRY(parse_streams_info(cursor));
                break;
            case K_MAIN_STREAMS_INFO:
                header.main_streams = QV_TRY(parse_streams_info(cursor));
                break;
            case K_FILES_INFO:
                QV_TRY(parse_files_info(cursor, header.files));
                break;
            default:
                QV_TRY(skip_bytes(cursor, QV_TRY(read_7z_number(cursor))));
                break;
        }
    }
}

// Outputs are numbered through all coders in order, and the first one that no pair consumes is
// chosen. In a folder of AES and LZMA2 whose pair consumes output 0, the answer is 1. Nothing is
// returned when all outputs are bound or the chosen one has no stored size.
std::optional<std::size_t> main_output_index(const Folder& folder) {
    std::uint64_t outs = 0;
    for (const Coder& coder : folder.coders) outs += coder.num_out_streams;
    for (std::uint64_t o = 0; o < outs; ++o) {
        bool bound = false;
        for (const BindPair& pair : folder.bind_pairs) bound = bound || pair.out_index == o;
        if (!bound) return o < folder.unpack_sizes.size() ? std::optional<std::size_t>(o) : std::nullopt;
    }
    return std::nullopt;
}

std::uint64_t folder_unpack_size(const Folder& folder) {
    if (auto index = main_output_index(folder)) return folder.unpack_sizes[*index];
    return folder.unpack_sizes.empty() ? 0 : folder.unpack_sizes.back();
}

bool debug_enabled() { return std::getenv("QV_DEBUG") != nullptr; }

}  // namespace qv::sevenz
