// Reading back the records the ZIP writer lays down, so tests can check fields that peer tools
// do not show (flags, versions, extra fields, end records).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qv::test {

// One extra field; its 4-byte tag and size header is not part of `data`.
struct ExtraField {
    std::uint16_t tag = 0;
    std::vector<std::uint8_t> data;
};

// Header values exactly as stored: a 32-bit size of 0xFFFFFFFF is kept, not resolved from a zip64
// extra field.
struct LocalRecord {
    std::uint16_t version_needed = 0;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint16_t dos_time = 0;
    std::uint16_t dos_date = 0;
    std::uint32_t crc32 = 0;
    std::uint32_t csize = 0;
    std::uint32_t usize = 0;
    std::string name;
    std::vector<ExtraField> extras;
};

struct CentralRecord {
    LocalRecord fields;  // the fields the central record shares with the local header
    std::uint16_t version_made_by = 0;
    std::uint32_t external_attrs = 0;
    std::uint32_t local_offset = 0;
    LocalRecord local;  // the local header it points to (when the offset fits 32 bits)
};

// The classic end record's values stay here unchanged even when a zip64 end record supplies the
// ones used to walk the directory.
struct ZipRecords {
    std::vector<CentralRecord> entries;
    bool has_zip64_end = false;
    std::uint16_t end_count = 0;  // entries on this disk, as the classic end record says
    std::uint32_t end_cd_size = 0;
    std::uint32_t end_cd_offset = 0;
    std::string comment;
    // Stays 0 unless a zip64 end record was found.
    std::uint64_t zip64_count = 0;
};

// Reads a little-endian number of up to 8 bytes, highest byte first: bytes 34 12 with width 2 give
// 0x12, then 0x1234. Reading past the end throws std::out_of_range through at().
inline std::uint64_t le(const std::vector<std::uint8_t>& b, std::size_t at, int width) {
    std::uint64_t v = 0;
    for (int i = width - 1; i >= 0; --i) v = v << 8 | b.at(at + static_cast<std::size_t>(i));
    return v;
}

inline std::vector<ExtraField> parse_extras(const std::vector<std::uint8_t>& b, std::size_t at, std::size_t len) {
    std::vector<ExtraField> out;
    const std::size_t end = at + len;
    // A field needs at least its 4-byte header, so one to three leftover bytes end the walk and
    // are ignored.
    while (at + 4 <= end) {
        ExtraField f;
        f.tag = static_cast<std::uint16_t>(le(b, at, 2));
        const auto size = static_cast<std::size_t>(le(b, at + 2, 2));
        f.data.assign(b.begin() + static_cast<std::ptrdiff_t>(at + 4), b.begin() + static_cast<std::ptrdiff_t>(at + 4 + size));
        out.push_back(std::move(f));
        // A field with 5 data bytes moves on by 9; an empty one still moves on by 4.
        at += 4 + size;
    }
    return out;
}

// Returns the first field with this tag, or null. The pointer leads into `extras`, so that vector
// must outlive it and stay unchanged.
inline const ExtraField* find_extra(const std::vector<ExtraField>& extras, std::uint16_t tag) {
    for (const auto& e : extras)
        if (e.tag == tag) return &e;
    return nullptr;
}

// The fixed part of a local header is 30 bytes, followed by the name and then the extras. `at`
// must be the offset of its signature, otherwise this throws.
inline LocalRecord parse_local(const std::vector<std::uint8_t>& b, std::size_t at) {
    LocalRecord r;
    if (le(b, at, 4) != 0x04034B50) throw std::runtime_error("no local header");
    r.version_needed = static_cast<std::uint16_t>(le(b, at + 4, 2));
    r.flags = static_cast<std::uint16_t>(le(b, at + 6, 2));
    r.method = static_cast<std::uint16_t>(le(b, at + 8, 2));
    r.dos_time = static_cast<std::uint16_t>(le(b, at + 10, 2));
    r.dos_date = static_cast<std::uint16_t>(le(b, at + 12, 2));
    r.crc32 = static_cast<std::uint32_t>(le(b, at + 14, 4));
    r.csize = static_cast<std::uint32_t>(le(b, at + 18, 4));
    r.usize = static_cast<std::uint32_t>(le(b, at + 22, 4));
    const auto n = static_cast<std::size_t>(le(b, at + 26, 2));
    const auto m = static_cast<std::size_t>(le(b, at + 28, 2));
    r.name.assign(b.begin() + static_cast<std::ptrdiff_t>(at + 30), b.begin() + static_cast<std::ptrdiff_t>(at + 30 + n));
    r.extras = parse_extras(b, at + 30 + n, m);
    return r;
}

// The whole archive must be in memory: fine for the small archives of these tests.
inline ZipRecords parse_zip(const std::vector<std::uint8_t>& b) {
    ZipRecords z;
    // The end record is 22 bytes plus the archive comment, so the search starts at the last place
    // it could be and steps back: a 10-byte comment is found after ten steps.
    std::size_t eocd = b.size() - 22;
    while (le(b, eocd, 4) != 0x06054B50) --eocd;
    z.end_count = static_cast<std::uint16_t>(le(b, eocd + 10, 2));
    z.end_cd_size = static_cast<std::uint32_t>(le(b, eocd + 12, 4));
    z.end_cd_offset = static_cast<std::uint32_t>(le(b, eocd + 16, 4));
    const auto comment_len = static_cast<std::size_t>(le(b, eocd + 20, 2));
    z.comment.assign(b.begin() + static_cast<std::ptrdiff_t>(eocd + 22),
                     b.begin() + static_cast<std::ptrdiff_t>(eocd + 22 + comment_len));
    // The classic values drive the walk unless the zip64 record below replaces them.
    std::uint64_t cd_offset = z.end_cd_offset, count = z.end_count;
    // The zip64 locator is 20 bytes long and sits directly before the classic end record; its
    // field at offset 8 says where the zip64 end record starts. The first test keeps the
    // subtraction from wrapping when little or nothing precedes the end record.
    if (eocd >= 20 && le(b, eocd - 20, 4) == 0x07064B50) {
        z.has_zip64_end = true;
        const auto end64 = static_cast<std::size_t>(le(b, eocd - 20 + 8, 8));
        if (le(b, end64, 4) != 0x06064B50) throw std::runtime_error("no zip64 end record");
        z.zip64_count = count = le(b, end64 + 32, 8);
        cd_offset = le(b, end64 + 48, 8);
    }
    // Offsets are used directly as indexes into `b`, so the archive must start at byte 0, with no
    // prefix.
    std::size_t at = static_cast<std::size_t>(cd_offset);
    for (std::uint64_t i = 0; i < count; ++i) {
        if (le(b, at, 4) != 0x02014B50) throw std::runtime_error("no central record");
        CentralRecord c;
        // This extra field at the front puts the shared fields two bytes later than in a local
        // header: flags are at 8 here and at 6 there.
        c.version_made_by = static_cast<std::uint16_t>(le(b, at + 4, 2));
        c.fields.version_needed = static_cast<std::uint16_t>(le(b, at + 6, 2));
        c.fields.flags = static_cast<std::uint16_t>(le(b, at + 8, 2));
        c.fields.method = static_cast<std::uint16_t>(le(b, at + 10, 2));
        c.fields.dos_time = static_cast<std::uint16_t>(le(b, at + 12, 2));
        c.fields.dos_date = static_cast<std::uint16_t>(le(b, at + 14, 2));
        c.fields.crc32 = static_cast<std::uint32_t>(le(b, at + 16, 4));
        c.fields.csize = static_cast<std::uint32_t>(le(b, at + 20, 4));
        c.fields.usize = static_cast<std::uint32_t>(le(b, at + 24, 4));
        const auto n = static_cast<std::size_t>(le(b, at + 28, 2));
        const auto m = static_cast<std::size_t>(le(b, at + 30, 2));
        // The entry comment's length is needed only to step over it; the text is not kept.
        const auto k = static_cast<std::size_t>(le(b, at + 32, 2));
        c.external_attrs = static_cast<std::uint32_t>(le(b, at + 38, 4));
        c.local_offset = static_cast<std::uint32_t>(le(b, at + 42, 4));
        c.fields.name.assign(b.begin() + static_cast<std::ptrdiff_t>(at + 46), b.begin() + static_cast<std::ptrdiff_t>(at + 46 + n));
        c.fields.extras = parse_extras(b, at + 46 + n, m);
        // 0xFFFFFFFF means the real offset is in the zip64 extra field. It is not followed, and
        // `local` keeps its defaults.
        if (c.local_offset != 0xFFFFFFFF) c.local = parse_local(b, c.local_offset);
        z.entries.push_back(std::move(c));
        // The next record follows the 46 fixed bytes and three variable parts: a 5-byte name, 9
        // bytes of extras and no comment make 60.
        at += 46 + n + m + k;
    }
    return z;
}

}  // namespace qv::test
