/*
 * Builds whole RAR4 and RAR5 archives as byte strings, without any RAR tool. Both builders write a
 * signature, an archive header, one header plus data per member and an end block, packing the
 * fields themselves and leaving sizes and CRCs to the block helpers. With encrypted headers they
 * stop early and append noise where the members would be. All noise comes from fixed seeds, so
 * equal input gives equal bytes on every run.
 */
#include "engine/systar/rar_fixture.h"

#include <zlib.h>

#include <ctime>

namespace qv::test {

namespace {

std::uint32_t crc_of(std::string_view bytes) {
    return static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

// Low byte first whatever the host's byte order, as both formats store their fixed-width numbers.
void put16(std::string& out, std::uint32_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void put32(std::string& out, std::uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

// Packs UTC time into the DOS layout: years since 1980 from bit 25, then month, day, hour, minute
// and seconds halved. 2020-09-13 12:26:40 gives the fields 40, 9, 13, 12, 26 and 20. An odd second
// is rounded down, and the date must not lie before 1980.
std::uint32_t dos_time(std::uint32_t unix_time) {
    const std::time_t t = unix_time;
    std::tm tm{};
    gmtime_r(&t, &tm);
    return static_cast<std::uint32_t>((tm.tm_year - 80) << 25 | (tm.tm_mon + 1) << 21 | tm.tm_mday << 16 |
                                      tm.tm_hour << 11 | tm.tm_min << 5 | tm.tm_sec / 2);
}

std::string noise(std::size_t size, std::uint32_t seed) {
    std::string out(size, '\0');
    for (auto& c : out) {
        // A linear congruential step; the byte is taken from bit 16 up because the lowest bits of
        // such a generator repeat after a few steps.
        seed = seed * 1103515245u + 12345u;
        c = static_cast<char>(seed >> 16);
    }
    return out;
}

// A RAR4 block: the 2-byte CRC (low half of the CRC-32 of everything after it, the block's data
// included), type, flags, header size, then the rest of the header and the data.
std::string rar4_block(std::uint8_t type, std::uint32_t flags, const std::string& fields, const std::string& data) {
    std::string body;
    body.push_back(static_cast<char>(type));
    put16(body, flags);
    // The 7 counts the CRC (2), type (1), flags (2) and this size field (2). Data is not part of
    // the header size, so the archive header with its six field bytes gives 13.
    put16(body, static_cast<std::uint32_t>(7 + fields.size()));
    body += fields;
    const bool crc_covers_data = type != 0x74;  // file headers check their header only
    const std::uint32_t crc = crc_of(crc_covers_data ? body + data : body) & 0xFFFF;
    std::string block;
    put16(block, crc);
    return block + body + data;
}

// File and service headers always carry a data size, even of 0 (libarchive insists on it).
std::string rar5_header(std::uint64_t type, std::uint64_t flags, const std::string& fields, const std::string& extra,
                        std::uint64_t data_size) {
    std::string h = rar5_vint(type);
    std::uint64_t header_flags = flags;
    const bool has_data = data_size || type == 2 || type == 3;
    if (!extra.empty()) header_flags |= 0x01;
    if (has_data) header_flags |= 0x02;
    // The flags announce which of the two sizes follow, so both bits must be settled before this
    // line writes them.
    h += rar5_vint(header_flags);
    if (!extra.empty()) h += rar5_vint(extra.size());
    if (has_data) h += rar5_vint(data_size);
    h += fields + extra;
    // The size counts from the type up to the end of the extra area, not itself, while the CRC
    // covers the size too. The data is only announced here; the caller appends it.
    const std::string sized = rar5_vint(h.size()) + h;
    std::string out;
    put32(out, crc_of(sized));
    return out + sized;
}

}  // namespace

// Seven bits per byte, lowest group first, with the high bit set while more follow: 300 becomes AC
// 02. The loop tests at its end so that 0 still yields one byte, and the largest 64-bit value
// takes ten.
std::string rar5_vint(std::uint64_t value) {
    std::string out;
    do {
        std::uint8_t byte = value & 0x7F;
        value >>= 7;
        if (value) byte |= 0x80;
        out.push_back(static_cast<char>(byte));
    } while (value);
    return out;
}

std::string make_rar4(const std::vector<RarMember>& members, const Rar4Options& options) {
    // The explicit length keeps the zero byte that ends the signature; without it the string would
    // stop there.
    std::string out("Rar!\x1A\x07\x00", 7);
    out += rar4_block(0x73, options.headers_encrypted ? 0x0080 : 0, std::string(6, '\0'), "");
    // Neither the comment block nor any member is written in this case, so the options do not
    // combine.
    if (options.headers_encrypted) return out + noise(256, 7);
    if (options.comment) {
        // An old-style comment block: a long block whose data follows its header.
        const std::string text = "a comment that comes before every file header";
        std::string fields;
        put32(fields, static_cast<std::uint32_t>(text.size()));
        out += rar4_block(0x75, 0x8000, fields, text);
    }
    std::uint32_t seed = 1;
    for (const auto& m : members) {
        // Encrypted data is 16 bytes longer than the plain data, which makes the packed and
        // unpacked sizes differ. Each such member takes a new seed, and a folder stores nothing
        // even if it is marked encrypted.
        const std::string data = m.folder ? std::string() : m.encrypted ? noise(m.data.size() + 16, ++seed) : m.data;
        std::uint32_t flags = 0x8000;
        if (m.encrypted) flags |= 0x0004;
        if (m.folder) flags |= 0x00E0;
        if (m.utf8_name) flags |= 0x0200;
        std::string fields;
        put32(fields, static_cast<std::uint32_t>(data.size()));    // packed size
        put32(fields, static_cast<std::uint32_t>(m.data.size()));  // unpacked size
        fields.push_back(2);                                       // host: Windows
        // The CRC is that of the plain data, also for an encrypted member whose stored bytes are
        // noise.
        put32(fields, m.folder ? 0 : crc_of(m.data));
        put32(fields, dos_time(m.unix_mtime));
        fields.push_back(29);                                      // version needed
        fields.push_back(0x30);                                    // method: stored
        put16(fields, static_cast<std::uint32_t>(m.name.size()));
        put32(fields, m.folder ? 0x10 : 0x20);
        fields += m.name;
        out += rar4_block(0x74, flags, fields, data);
    }
    out += rar4_block(0x7B, 0x4000, "", "");
    return out;
}

std::string make_rar5(const std::vector<RarMember>& members, const Rar5Options& options) {
    std::string out("Rar!\x1A\x07\x01\x00", 8);
    if (options.headers_encrypted) {
        std::string fields = rar5_vint(0) + rar5_vint(0);  // version, flags
        fields.push_back(15);                              // key derivation count (log2)
        fields += noise(16, 3);                            // salt
        out += rar5_header(4, 0, fields, "", 0);
        return out + noise(256, 9);
    }
    out += rar5_header(1, 0, rar5_vint(0), "", 0);
    const auto encryption_record = [](std::uint32_t seed) {
        std::string body = rar5_vint(1) + rar5_vint(0) + rar5_vint(0);  // type 1, version, flags
        body.push_back(15);
        body += noise(32, seed);  // salt and IV
        return rar5_vint(body.size()) + body;
    };
    if (options.encrypted_service) {
        const std::string name = "CMT";
        // The same field order as a file header below; with file flags 0 there is no time or CRC
        // between the attributes and the compression value.
        std::string fields = rar5_vint(0) + rar5_vint(0) + rar5_vint(0) + rar5_vint(0) + rar5_vint(0) +
                             rar5_vint(name.size()) + name;
        out += rar5_header(3, 0, fields, encryption_record(5), 0);
    }
    std::uint32_t seed = 11;
    for (const auto& m : members) {
        const std::string data = m.folder ? std::string() : m.encrypted ? noise(m.data.size() + 16, ++seed) : m.data;
        // 0x02 promises a modification time and 0x04 a CRC, so these bits must agree with the two
        // put32 calls below. A folder has 0x01 in place of the CRC bit.
        std::uint64_t file_flags = 0x02 | (m.folder ? 0x01 : 0x04);
        std::string fields = rar5_vint(file_flags) + rar5_vint(m.data.size()) + rar5_vint(m.folder ? 0x10 : 0x20);
        put32(fields, m.unix_mtime);
        if (!m.folder) put32(fields, crc_of(m.data));
        fields += rar5_vint(0);  // compression: version 0, stored
        fields += rar5_vint(0);  // host: Windows
        fields += rar5_vint(m.name.size()) + m.name;
        std::string extra = m.encrypted ? encryption_record(++seed) : "";
        if (!m.hard_link_to.empty()) {
            // A file system redirection record: type 4 is a hard link, flags 0, then the target.
            const std::string body = rar5_vint(5) + rar5_vint(4) + rar5_vint(0) + rar5_vint(m.hard_link_to.size()) +
                                     m.hard_link_to;
            extra += rar5_vint(body.size()) + body;
        }
        out += rar5_header(2, 0, fields, extra, data.size());
        out += data;
    }
    out += rar5_header(5, 0, rar5_vint(0), "", 0);
    return out;
}

}  // namespace qv::test
