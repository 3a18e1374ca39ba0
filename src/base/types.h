// The engine's vocabulary: formats, methods, entries, times, progress and cancel.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv {

// Values are stored in the settings file; 11 to 14 are read-only formats.
enum class ArchiveFormat : std::uint8_t {
    Zip = 0, SevenZ = 1, Tar = 2, TarGz = 3, TarBz2 = 4, TarXz = 5, TarZst = 6,
    Gz = 7, Bz2 = 8, Xz = 9, Zst = 10, Cab = 11, Rar = 12, Iso = 13, Wim = 14,
};
inline constexpr int ARCHIVE_FORMAT_COUNT = 15;

std::string_view format_extension(ArchiveFormat format);
inline bool is_read_only_format(ArchiveFormat f) { return static_cast<int>(f) >= 11; }

enum class MethodKind : std::uint32_t {
    Store = 0, Deflate = 1, Deflate64 = 2, BZip2 = 3, Lzma = 4, Lzma2 = 5, Zstd = 6, Ppmd = 7,
    Libarchive = 8, Aes256 = 9, ZipCrypto = 10, Other = 11,
};

struct Method {
    MethodKind kind = MethodKind::Store;
    std::uint32_t code = 0;  // only for Other
    static Method other(std::uint32_t code) { return {MethodKind::Other, code}; }
    friend bool operator==(const Method&, const Method&) = default;
};

std::string method_name(Method method);

// 100-ns intervals since 1601-01-01 00:00 UTC (the Windows file-time scale).
using FileTime = std::uint64_t;
inline constexpr FileTime UNIX_EPOCH_FILETIME = 116444736000000000ULL;

struct Entry {
    std::optional<std::pair<std::uint64_t, std::uint64_t>> location;  // 7z: folder, stream index
    std::string name;                                  // '/'-separated
    std::optional<std::vector<std::uint8_t>> raw_name;  // name bytes as stored, when re-decodable
    // The archive stores the name otherwise than `name` reads it: a 7z name's '\\' read as '/'.
    bool name_folded = false;
    std::optional<std::uint32_t> crc32;
    std::optional<std::uint32_t> attributes;  // Windows attributes; bit 0 read-only
    Method method;
    std::uint64_t size = 0;
    std::uint64_t packed = 0;
    std::uint64_t locator = 0;
    std::optional<FileTime> mtime;
    std::optional<FileTime> ctime;
    std::optional<FileTime> atime;
    bool is_dir = false;
    bool is_link = false;
    bool encrypted = false;
    // Unix file type and permission bits as stored (ZIP host 3, the 7z Unix extension, the tar mode).
    std::optional<std::uint32_t> unix_mode;
    // Where a link points, for formats that keep it beside the data (tar, bsdtar listings); ZIP and
    // 7z keep a symbolic link's target as the entry's data.
    std::string link_target;
    bool is_hardlink = false;
};

// A stretch of a file: `length` bytes from `offset`.
struct ByteRange {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

enum class Stage : std::uint8_t { Scan = 0, List = 1, Extract = 2, Compress = 3, Split = 4, Done = 5 };
inline constexpr std::array<std::string_view, 6> STAGE_LABELS = {"扫描", "列举", "解压", "压缩", "分片", "完成"};

// Called synchronously and often by long operations; must be cheap and must not re-enter the engine.
class Progress {
public:
    virtual ~Progress() = default;
    virtual void report(Stage stage, std::uint64_t done, std::uint64_t total, std::string_view entry) = 0;
};

class NullProgress final : public Progress {
public:
    void report(Stage, std::uint64_t, std::uint64_t, std::string_view) override {}
};

// Owned by the caller, raised from any thread, only read by the engine.
using CancelFlag = std::atomic<bool>;

inline bool cancelled(const CancelFlag& flag) { return flag.load(std::memory_order_relaxed); }

}  // namespace qv
