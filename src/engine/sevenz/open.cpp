/*
 * Opens a 7z archive: reads the start header, finds the next header from it and turns the parsed
 * result into entry records. sevenz_open checks sizes and CRCs before it parses. An encoded next
 * header first passes through parse_encoded_header_info and decode_encoded_header, which unpack it
 * to a work file and parse what comes out. build_entry_table then pairs files with folder
 * substreams by walking both lists in order, so that order alone ties a name to its data. It also
 * fills the stream layout that substream_offset reads later.
 */
#include "engine/sevenz/open.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>


#include "base/bytes.h"
#include "engine/core/file_helpers.h"
#include "base/paths.h"
#include "engine/sevenz/backend.h"
#include "engine/sevenz/folder.h"
#include "engine/sevenz/methods.h"

namespace qv::sevenz {
namespace {

// folder and position become the entry's location; position counts from 0 inside its folder. crc
// stays empty when the header has none for the substream.
struct SubstreamRow {
    std::uint64_t folder = 0;
    std::uint64_t position = 0;
    std::uint64_t size = 0;
    std::optional<std::uint32_t> crc;
};

// One row per substream, folder after folder. A single-file folder that carries its own CRC has
// no item in the SubStreamsInfo CRC list: the 7z format gives that file the folder's CRC.
std::vector<SubstreamRow> substream_table(const StreamsInfo& streams) {
    std::vector<SubstreamRow> rows;
    // Moves only when a row takes its CRC from the list, so it can lag behind the row number. With
    // a one-file folder that has its own CRC, then a folder of two files, rows 1 and 2 take
    // digests 0 and 1.
    std::size_t digest = 0;
    for (std::size_t f = 0; f < streams.folders.size(); ++f) {
        const Folder& folder = streams.folders[f];
        const std::uint64_t n = folder_substreams(folder);
        for (std::uint64_t k = 0; k < n; ++k) {
            SubstreamRow row;
            row.folder = f;
            row.position = k;
            const std::size_t j = rows.size();
            // Sizes are indexed by the row number over all folders. Past the end of the list the
            // folder's whole unpack size is used, which for a folder of one file is that file's
            // size.
            row.size = j < streams.substream_sizes.size() ? streams.substream_sizes[j] : folder_unpack_size(folder);
            if (folder.num_unpack_streams <= 1 && folder.crc) {
                row.crc = folder.crc;
            } else if (digest < streams.substream_digests.size()) {
                row.crc = streams.substream_digests[digest++];
            }
            rows.push_back(row);
        }
    }
    return rows;
}

// Picks the one method shown for a folder of several coders. A compression method, once found,
// stays; until then each later coder replaces the candidate. BCJ x86 with LZMA2 shows as LZMA2 in
// either order, and AES alone leaves Store. encrypted is set but not cleared here, so it must
// start out false.
Method folder_method(const Folder& folder, bool& encrypted) {
    Method method{MethodKind::Store};
    auto sticky = [](Method m) {
        switch (m.kind) {
            case MethodKind::BZip2: case MethodKind::Lzma: case MethodKind::Lzma2: case MethodKind::Ppmd:
            case MethodKind::Zstd: case MethodKind::Deflate: case MethodKind::Deflate64: return true;
            default: return false;
        }
    };
    for (const Coder& coder : folder.coders) {
        if (coder.method_id == METHOD_AES) {
            encrypted = true;
            continue;
        }
        const MethodInfo* info = find_method(coder.method_id);
        const Method candidate = info && info->entry_method ? *info->entry_method : Method::other(0);
        if (!sticky(method)) method = candidate;
    }
    return method;
}

// The name 7-Zip shows for a file the header leaves unnamed: the archive's file name without its
// ".7z" (else its last) extension, or with "~" added when it has none; trailing blanks dropped.
std::string unnamed_file_name(const std::filesystem::path& archive) {
    const std::string file = path_to_lossy_string(archive.filename());
    const std::size_t n = file.size();
    const std::size_t dot = file.rfind('.');
    std::string name;
    // A file called just ".7z" fails both this test and the dot > 0 test, and so comes out as
    // ".7z~".
    if (n > 3 && file[n - 3] == '.' && file[n - 2] == '7' && (file[n - 1] == 'z' || file[n - 1] == 'Z'))
        name = file.substr(0, n - 3);
    else if (dot != std::string::npos && dot > 0)
        name = file.substr(0, dot);
    else
        name = file + "~";
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t' || name.back() == '\n')) name.pop_back();
    // 7zz writes a file whose name comes out empty as "_".
    return name.empty() ? "_" : name;
}

// A time before the Unix epoch is dropped as if the header had none. The list may be shorter than
// the file list, or empty.
std::optional<FileTime> kept_time(const std::vector<std::optional<std::uint64_t>>& times, std::size_t p) {
    if (p >= times.size() || !times[p] || *times[p] < UNIX_EPOCH_FILETIME) return std::nullopt;
    return times[p];
}

}  // namespace

// substream_table and substream_offset both count through here, so a stored 0 yields one row and
// makes position 0 valid in both.
std::uint64_t folder_substreams(const Folder& folder) {
    return folder.num_unpack_streams == 0 ? 1 : folder.num_unpack_streams;
}

// Takes the whole next header, id included. The id is stepped over without a look at its value, so
// the caller must have checked it.
Result<StreamsInfo> parse_encoded_header_info(std::span<const std::uint8_t> next_header) {
    HeaderCursor cursor(next_header);
    QV_TRY(read_7z_number(cursor));  // the EncodedHeader id
    StreamsInfo info = QV_TRY(parse_streams_info(cursor));
    info.layout = locate_streams(info);
    return info;
}

// Unpacks folder 0 only, and the caller must make sure that it exists. The output goes to a work
// file first and is then read back, cut to size, checked and parsed.
Result<SevenZHeader> decode_encoded_header(const std::filesystem::path& archive, File* archive_file,
                                           const Unlock& unlock, const CancelFlag& cancel,
                                           const StreamsInfo& encoded) {
    const WorkFile temp = QV_TRY(make_work_file(work::SEVENZ_HEADER));
    const Folder& folder = encoded.folders.front();
    const std::uint64_t size = folder_unpack_size(folder);
    // Without a declared unpack size, none of the decoded bytes are kept below.
    const bool has_size = !folder.unpack_sizes.empty();
    // A header is parsed in memory; it cannot be larger than this, whatever the folder claims.
    QV_ENSURE(size <= MAX_NEXT_HEADER_SIZE, header_too_large());
    const bool encrypted = std::ranges::any_of(folder.coders, [](const Coder& c) { return c.method_id == METHOD_AES; });
    QV_TRY(decode_folder(archive, archive_file, encoded, 0, unlock, temp.path(), size, cancel,
                         encrypted ? "7z 加密头部" : "7z 编码头部", OnBytes{}));
    std::vector<std::uint8_t> bytes = QV_TRY(read_file_retry(temp.path()));
    // Surplus output is cut off and short output is not padded: with 10 bytes declared, 12 decoded
    // become 10 and 8 stay 8.
    bytes.resize(has_size ? std::min<std::uint64_t>(bytes.size(), size) : 0);
    // CBC decryption gives no error of its own for a wrong key; the CRC is what shows it. A folder
    // without a CRC goes straight on to the id check.
    QV_ENSURE(!folder.crc || crc32_of(bytes) == *folder.crc, ArchiveError::wrong_password());
    HeaderCursor cursor(bytes);
    const std::uint64_t id = QV_TRY(read_7z_number(cursor));
    // The result must be a plain header: a second level of encoding is refused.
    QV_ENSURE(id == K_HEADER, corrupt("解密后的头部类型非法"));
    return parse_7z_header(bytes);
}

// Takes the header by value because it fills in the layout and then moves the header into the
// result. The names are settled first, then the stream rows, and one pass over the files joins the
// two.
Result<SevenZArchive> build_entry_table(const std::filesystem::path& archive, SevenZHeader header,
                                        std::optional<std::string> password, const CancelFlag& cancel) {
    QV_ENSURE(!cancelled(cancel), ArchiveError::cancelled());
    const FilesInfo& files = header.files;
    const auto zeros = static_cast<std::uint64_t>(std::count(files.names.begin(), files.names.end(), 0));
    std::vector<std::string> names = QV_TRY(decode_utf16_names(files.names, zeros));
    // The length of empty_stream serves as the file count, so it must have a flag for every file,
    // not just for the empty ones.
    const std::size_t declared = files.empty_stream.size();
    QV_ENSURE(names.size() <= declared, corrupt("7z 名称数量多于文件数"));
    // A header without names is whole (7-Zip stores none for a piped stream); one that names only
    // some files has lost the others' names, and with them which file is which.
    if (names.empty()) names.assign(declared, unnamed_file_name(archive));
    QV_ENSURE(names.size() == declared, corrupt("7z 名称数量少于文件数"));
    // A file beyond the end of the flags counts as having data.
    auto has_data = [&](std::size_t p) { return !(p < files.empty_stream.size() && files.empty_stream[p]); };
    auto flag_at = [](const std::vector<bool>& v, std::size_t p) { return p < v.size() && v[p]; };

    std::vector<SubstreamRow> rows;
    std::vector<std::uint64_t> packed_sizes;
    if (header.main_streams) {
        header.main_streams->layout = locate_streams(*header.main_streams);
        rows = substream_table(*header.main_streams);
        packed_sizes = folder_packed_sizes(*header.main_streams);
    } else {
        // An archive of only folders and empty files needs no streams info; a file that claims
        // data without it is refused.
        for (std::size_t p = 0; p < names.size(); ++p) QV_ENSURE(!has_data(p), corrupt("7z 头部缺少流信息"));
    }

    SevenZArchive result;
    result.entries.reserve(names.size());
    // Advances only for files with data: for data, empty, data the files take row 0, no row and
    // row 1.
    std::size_t next_row = 0;
    for (std::size_t p = 0; p < names.size(); ++p) {
        Entry entry;
        entry.name = names[p];
        // Has to be noted before the replacement below, which removes the backslashes it looks
        // for.
        entry.name_folded = entry.name.find('\\') != std::string::npos;
        std::replace(entry.name.begin(), entry.name.end(), '\\', '/');
        // The locator numbers all files in header order. The location set below points into the
        // decoded streams, and only files with data get one.
        entry.locator = p;
        entry.mtime = kept_time(files.mtime, p);
        entry.ctime = kept_time(files.ctime, p);
        entry.atime = kept_time(files.atime, p);
        if (p < files.attributes.size()) entry.attributes = files.attributes[p];
        // The Unix extension: bit 15 set, st_mode in the high half. A link's target is its data.
        if (entry.attributes && (*entry.attributes & UNIX_EXTENSION) && (*entry.attributes >> 16) != 0) {
            // Attributes 0xA1FF8000 give mode 0xA1FF, whose type bits 0xA000 mark a symbolic link.
            // Without data there is no target to read, so such an entry is not marked as a link.
            entry.unix_mode = *entry.attributes >> 16;
            entry.is_link = (*entry.unix_mode & S_IFMT) == S_IFLNK && has_data(p);
        }
        if (!has_data(p)) {
            // No stream and no empty-file flag means a folder. The flag is looked up by file
            // number, so the vector must be spread over all files, although 7z stores these bits
            // only for files without a stream.
            entry.is_dir = !flag_at(files.empty_file, p);
            entry.method = Method{MethodKind::Store};
        } else {
            QV_ENSURE(next_row < rows.size(), corrupt("7z 数据流数量少于文件数"));
            const SubstreamRow& row = rows[next_row++];
            const StreamsInfo& streams = *header.main_streams;
            const Folder& folder = streams.folders[row.folder];
            entry.size = row.size;
            entry.crc32 = row.crc;
            entry.location = std::make_pair(row.folder, row.position);
            entry.method = folder_method(folder, entry.encrypted);
            // The size of the whole folder, repeated for each of its files; a sum over the entries
            // would count a solid folder several times.
            entry.packed = packed_sizes[row.folder];
        }
        result.entries.push_back(std::move(entry));
    }
    // Moved only now, because the loop still reads files and main_streams out of this header.
    result.header = std::move(header);
    result.path = archive;
    result.password = std::move(password);
    return result;
}

// Gives the number of decoded bytes that come before a file in its folder. The starts run on
// across folders, so the folder's own first start is taken off: if it is 100 and the file's is
// 160, the offset is 60.
Result<std::uint64_t> substream_offset(const SevenZArchive& archive, std::uint64_t folder, std::uint64_t position) {
    QV_ENSURE(archive.header.main_streams.has_value(), corrupt("文件夹索引越界"));
    const StreamsInfo& streams = *archive.header.main_streams;
    const StreamsLayout& layout = streams.layout;
    QV_ENSURE(folder < streams.folders.size() && folder < layout.first_substream.size(), corrupt("文件夹索引越界"));
    QV_ENSURE(position < folder_substreams(streams.folders[folder]), corrupt("子流索引越界"));
    // Answered before the size tables are consulted, so the first file of a folder works even when
    // the header lists no substream sizes.
    if (position == 0) return std::uint64_t{0};
    const std::uint64_t first = layout.first_substream[folder];
    // The offset covers the sizes before this file, not its own, but needs its start: first 3 and
    // position 2 call for at least 5 sizes and 6 starts.
    QV_ENSURE(streams.substream_sizes.size() >= first + position && layout.substream_starts.size() > first + position,
              corrupt("子流尺寸表缺失"));
    return layout.substream_starts[first + position] - layout.substream_starts[first];
}

// A plain header is read without the password, which is then only stored in the archive and not
// tested.
Result<SevenZArchive> sevenz_open(const std::filesystem::path& path, std::optional<std::string> password,
                                  const CancelFlag& cancel) {
    QV_ENSURE(!cancelled(cancel), ArchiveError::cancelled());
    File file = QV_TRY(File::open_read(long_path(path)));
    std::uint8_t start[32];
    std::size_t got = 0;
    // A read may return less than was asked for. An error or the end of the file ends the loop,
    // and both are reported as a file that is too short.
    while (got < sizeof start) {
        auto n = file.read(std::span(start + got, sizeof start - got));
        if (!n || *n == 0) break;
        got += *n;
    }
    QV_ENSURE(got == sizeof start, corrupt("7z 文件过短"));
    QV_ENSURE(std::memcmp(start, SEVENZ_SIGNATURE.data(), SEVENZ_SIGNATURE.size()) == 0, corrupt("7z 签名不匹配"));
    // The CRC at byte 8 covers bytes 12 to 31: the next header's offset, size and own CRC. It is
    // checked before any of these is used.
    QV_ENSURE(crc32_of(std::span(start + 12, 20)) == le32(std::span(start, 32), 8), corrupt("7z 起始头 CRC 不符"));
    const std::uint64_t next_offset = le64(std::span(start, 32), 12);
    const std::uint64_t next_size = le64(std::span(start, 32), 20);
    QV_ENSURE(next_size <= MAX_NEXT_HEADER_SIZE, header_too_large());
    // The file's own length bounds any real header: check it before allocating.
    const std::uint64_t file_size = QV_TRY(file.size());
    std::uint64_t header_at = 0;
    // The offset counts from the end of the 32-byte start header. The tests run in this order so
    // that the subtraction cannot wrap. In a 100-byte file, offset 60 puts the header at 92 and
    // leaves room for 8 bytes.
    const bool beyond = __builtin_add_overflow(next_offset, 32, &header_at) || header_at > file_size ||
                        next_size > file_size - header_at;
    QV_ENSURE(!beyond, ArchiveError::io_text("failed to fill whole buffer"));
    QV_TRY(file.seek(header_at));
    std::vector<std::uint8_t> next(static_cast<std::size_t>(next_size));
    QV_TRY(file.read_exact(next));
    QV_ENSURE(crc32_of(next) == le32(std::span(start, 32), 28), corrupt("7z 头部 CRC 不符"));
    const std::vector<ByteRange> listing = {{0, sizeof start}, {header_at, next_size}};
    // Every later read of the archive goes through this descriptor: the file that was listed.
    const auto held = [&](SevenZArchive archive) {
        archive.listing = listing;
        // This empties the local file, so held may run only once, and decode_encoded_header, which
        // reads through that file, has to come before it.
        archive.file = std::move(file);
        return archive;
    };

    // 7-Zip writes an empty archive as the start header alone.
    if (next_offset == 0 && next_size == 0)
        return held(QV_TRY(build_entry_table(path, SevenZHeader{}, std::move(password), cancel)));
    if (!next.empty() && next[0] == K_HEADER) {
        SevenZHeader header = QV_TRY(parse_7z_header(next));
        return held(QV_TRY(build_entry_table(path, std::move(header), std::move(password), cancel)));
    }
    HeaderCursor cursor(next);
    const std::uint64_t id = QV_TRY(read_7z_number(cursor));
    QV_ENSURE(id == K_ENCODED_HEADER, corrupt("7z 头部类型无法识别"));
    const StreamsInfo encoded = QV_TRY(parse_encoded_header_info(next));
    // decode_encoded_header takes the first folder without asking whether there is one.
    QV_ENSURE(!encoded.folders.empty() && !encoded.pack_sizes.empty(), corrupt("EncodedHeader 缺少流信息"));
    // The header's key is usually the data's too: it is kept for the open archive.
    auto keys = std::make_shared<AesKeyCache>();
    auto header = decode_encoded_header(path, &file, Unlock{password, *keys}, cancel, encoded);
    if (!header) {
        const ErrorKind kind = header.error().kind;
        // A wrong key yields garbage that may fail in decoding or parsing before any CRC is
        // compared, so with a password given, Corrupt is reported as a wrong password too. Other
        // kinds, such as a cancel, pass through unchanged.
        if (password && (kind == ErrorKind::Corrupt || kind == ErrorKind::WrongPassword))
            return fail(ArchiveError::wrong_password());
        return fail(header.error());
    }
    SevenZArchive archive = held(QV_TRY(build_entry_table(path, std::move(*header), std::move(password), cancel)));
    archive.aes_keys = std::move(keys);
    const auto& coders = encoded.folders.front().coders;
    // An encoded header may be merely compressed; only an AES coder makes it count as encrypted.
    archive.header_encrypted =
        std::any_of(coders.begin(), coders.end(), [](const Coder& c) { return c.method_id == METHOD_AES; });
    return archive;
}

}  // namespace qv::sevenz
