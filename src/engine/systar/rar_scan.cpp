/*
 * Finds which RAR members are encrypted by stepping from block header to block header, without
 * decoding any member data. The path variant reads the start of the file into memory and hands it
 * to the window variant, which picks a RAR4 or RAR5 walk by signature. The walk adds to one
 * RarScan as it goes and stops at an end header, at encrypted headers, or at the first header it
 * cannot follow. Flags gathered before a stop are kept, so the result can cover just the leading
 * members.
 */
#include "engine/systar/rar_scan.h"

#include <array>
#include <algorithm>

#include "platform/file.h"

namespace qv::systar {

namespace {

constexpr std::array<std::uint8_t, 7> RAR4_SIGNATURE = {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x00};
constexpr std::array<std::uint8_t, 8> RAR5_SIGNATURE = {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x01, 0x00};

// RAR4 block types and flags.
constexpr std::uint8_t RAR4_MAIN_HEAD = 0x73;
constexpr std::uint8_t RAR4_FILE_HEAD = 0x74;
constexpr std::uint8_t RAR4_NEWSUB_HEAD = 0x7A;
constexpr std::uint8_t RAR4_END_HEAD = 0x7B;
constexpr std::uint16_t RAR4_MAIN_HEADERS_ENCRYPTED = 0x0080;
constexpr std::uint16_t RAR4_FILE_ENCRYPTED = 0x0004;
constexpr std::uint16_t RAR4_FILE_LARGE = 0x0100;
constexpr std::uint16_t RAR4_LONG_BLOCK = 0x8000;
// The 4-byte data size of a long block (for files the packed size) follows the 7-byte base
// header; a file's high 32 bits follow its 32-byte fixed part.
constexpr std::size_t RAR4_ADD_SIZE_AT = 7;
constexpr std::size_t RAR4_HIGH_PACK_AT = 32;

// RAR5 header types, header flags and extra record types.
constexpr std::uint64_t RAR5_FILE_HEADER = 2;
constexpr std::uint64_t RAR5_ENCRYPTION_HEADER = 4;
constexpr std::uint64_t RAR5_END_HEADER = 5;
constexpr std::uint64_t RAR5_HAS_EXTRA = 0x01;
constexpr std::uint64_t RAR5_HAS_DATA = 0x02;
constexpr std::uint64_t RAR5_FILE_ENCRYPTION_RECORD = 1;

// The caller must have checked that bytes `at` and `at + 1` lie in the window; nothing is checked
// here.
std::uint32_t le16(std::span<const std::uint8_t> w, std::size_t at) {
    return static_cast<std::uint32_t>(w[at]) | static_cast<std::uint32_t>(w[at + 1]) << 8;
}
// Returns 64 bits although four bytes are read, so that walk_rar4 can shift the high half of a
// packed size left by 32 without losing it.
std::uint64_t le32(std::span<const std::uint8_t> w, std::size_t at) {
    return static_cast<std::uint64_t>(le16(w, at)) | static_cast<std::uint64_t>(le16(w, at + 2)) << 16;
}

// a + b + c, or none when it leaves the 64-bit range.
std::optional<std::uint64_t> add(std::uint64_t a, std::uint64_t b, std::uint64_t c = 0) {
    std::uint64_t s = 0, t = 0;
    if (__builtin_add_overflow(a, b, &s) || __builtin_add_overflow(s, c, &t)) return std::nullopt;
    return t;
}

// The base header has its type at byte 2, flags at 3 and header size at 5, hence the seven bytes
// required before each step. With a block at 20, a header size of 45 and 100 data bytes, the next
// block is at 165.
void walk_rar4(std::span<const std::uint8_t> w, RarScan& scan) {
    std::uint64_t pos = RAR4_SIGNATURE.size();
    while (pos + 7 <= w.size()) {
        const std::uint8_t type = w[pos + 2];
        const std::uint32_t flags = le16(w, pos + 3);
        const std::uint64_t header_size = le16(w, pos + 5);
        // The size counts the base header itself, so a value under 7 is malformed; refusing it
        // also keeps a zero size from looping on one block.
        if (header_size < 7 || pos + header_size > w.size()) return;
        if (type == RAR4_MAIN_HEAD && (flags & RAR4_MAIN_HEADERS_ENCRYPTED)) {
            scan.headers_encrypted = true;
            return;
        }
        if (type == RAR4_END_HEAD) return;
        // Recorded before the data is skipped, so a member whose data runs past the window still
        // gets its flag.
        if (type == RAR4_FILE_HEAD) scan.file_encrypted.push_back((flags & RAR4_FILE_ENCRYPTED) != 0);
        // Every long block carries data after its header, whatever its type (a comment or
        // service block before the files too); file headers always do.
        std::uint64_t skip = 0;
        if ((type == RAR4_FILE_HEAD || (flags & RAR4_LONG_BLOCK)) && pos + RAR4_ADD_SIZE_AT + 4 <= w.size()) {
            skip = le32(w, pos + RAR4_ADD_SIZE_AT);
            const bool has_high = (type == RAR4_FILE_HEAD || type == RAR4_NEWSUB_HEAD) && (flags & RAR4_FILE_LARGE);
            if (has_high && pos + RAR4_HIGH_PACK_AT + 4 <= w.size()) skip |= le32(w, pos + RAR4_HIGH_PACK_AT) << 32;
        }
        auto next = add(pos, header_size, skip);
        if (!next) return;
        pos = *next;
    }
}

// The extra area is the tail of the header, so it is found by counting back from `header_end`,
// which the caller has checked against the window. A malformed area gives false, and the file
// still gets its flag, which keeps later flags in step with their headers.
bool has_encryption_record(std::span<const std::uint8_t> w, std::size_t header_end, std::uint64_t extra_size) {
    if (extra_size < 1 || extra_size > header_end) return false;
    std::size_t pos = header_end - static_cast<std::size_t>(extra_size);
    while (pos < header_end) {
        auto record_size = read_rar5_vint(w, pos);
        if (!record_size || *record_size == 0) return false;
        // A record's size counts from after the size field and includes the type, so this position
        // is saved before the type is read. A one-byte size of 5 at 50 puts the next record at 56.
        const std::size_t body = pos;
        auto record_type = read_rar5_vint(w, pos);
        if (!record_type) return false;
        if (*record_type == RAR5_FILE_ENCRYPTION_RECORD) return true;
        auto next = add(body, *record_size);
        if (!next || *next >= header_end) return false;
        pos = static_cast<std::size_t>(*next);
    }
    return false;
}

void walk_rar5(std::span<const std::uint8_t> w, RarScan& scan) {
    // Skips the signature and the four bytes ahead of the first header's size field; the 4 added
    // to `next` below does the same for later headers.
    std::size_t pos = RAR5_SIGNATURE.size() + 4;
    while (pos < w.size()) {
        auto header_size = read_rar5_vint(w, pos);
        if (!header_size || *header_size == 0) return;
        // The header size counts from the byte after its own field, so the end must be taken
        // before the type moves `pos`. A one-byte size of 10 at 12 ends the header at 23; without
        // data the next size field is at 27.
        auto end = add(pos, *header_size);
        if (!end || *end > w.size()) return;
        const std::size_t header_end = static_cast<std::size_t>(*end);
        auto type = read_rar5_vint(w, pos);
        if (!type) return;
        auto flags = read_rar5_vint(w, pos);
        if (!flags) return;
        std::uint64_t extra_size = 0, data_size = 0;
        // Extra size comes before data size in the header, so these two reads cannot be swapped.
        if (*flags & RAR5_HAS_EXTRA) extra_size = read_rar5_vint(w, pos).value_or(0);
        if (*flags & RAR5_HAS_DATA) data_size = read_rar5_vint(w, pos).value_or(0);
        if (*type == RAR5_FILE_HEADER) scan.file_encrypted.push_back(has_encryption_record(w, header_end, extra_size));
        if (*type == RAR5_ENCRYPTION_HEADER) {
            scan.headers_encrypted = true;
            return;
        }
        if (*type == RAR5_END_HEADER) return;
        auto next = add(header_end, data_size, 4);
        if (!next || *next >= w.size()) return;
        pos = static_cast<std::size_t>(*next);
    }
}

}  // namespace

std::optional<std::uint64_t> read_rar5_vint(std::span<const std::uint8_t> window, std::size_t& pos) {
    if (pos >= window.size()) return std::nullopt;
    std::uint64_t value = 0;
    for (int k = 0; k < 10; ++k) {
        if (pos >= window.size()) return std::nullopt;
        const std::uint8_t byte = window[pos++];
        // Nine bytes have filled bits 0 to 62, so the tenth supplies just bit 63 and must end the
        // number. A short case: 0x96 0x01 gives 22 + (1 << 7) = 150.
        if (k == 9) {
            if (byte & 0x80) return std::nullopt;
            return value | static_cast<std::uint64_t>(byte & 0x01) << 63;
        }
        value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * k);
        if (!(byte & 0x80)) return value;
    }
    return std::nullopt;
}

RarScan scan_rar_window(std::span<const std::uint8_t> w) {
    RarScan scan;
    if (w.size() >= RAR5_SIGNATURE.size() && std::equal(RAR5_SIGNATURE.begin(), RAR5_SIGNATURE.end(), w.begin())) {
        if (w.size() >= 13) walk_rar5(w, scan);
    } else if (w.size() >= RAR4_SIGNATURE.size() && std::equal(RAR4_SIGNATURE.begin(), RAR4_SIGNATURE.end(), w.begin())) {
        // 14 is the 7-byte signature plus one base header; the RAR5 minimum of 13 is 8 + 4 + 1.
        if (w.size() >= 14) walk_rar4(w, scan);
    }
    return scan;
}

RarScan scan_rar_encryption(const std::filesystem::path& path) {
    auto file = platform::File::open_read(path);
    if (!file) return {};
    std::vector<std::uint8_t> window(RAR_SCAN_WINDOW);
    std::size_t filled = 0;
    // One read may return less than asked, so reading goes on until the window is full or the file
    // ends.
    while (filled < window.size()) {
        auto n = file->read(std::span(window).subspan(filled));
        if (!n) return {};
        if (*n == 0) break;
        filled += *n;
    }
    // Cuts off the unread zero bytes, so a short file's walk ends at its real end.
    window.resize(filled);
    return scan_rar_window(window);
}

}  // namespace qv::systar
