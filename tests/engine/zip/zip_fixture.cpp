/*
 * Builds ZIP archives as byte vectors and prepares the compressed, checksummed or encoded bytes
 * that go into them. The archive is laid out in file order: local headers with their stored data,
 * then the central directory, then the end record, so each later part can use the offsets and
 * sizes already reached. Values the caller leaves unset are computed from the entry, while those
 * it sets are written as given, even when they contradict the data. A last helper writes an
 * archive entry out to a file through the engine.
 */
#include "engine/zip/zip_fixture.h"

#include <zlib.h>

#include <sstream>
#include <stdexcept>

#include "engine/core/extract_output.h"
#include "engine/zip/backend.h"
#include "support/test_support.h"

namespace qv::test {

Bytes to_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

void put16(Bytes& out, std::uint16_t v) {
    // Low byte first, as ZIP stores its integers: 0x1234 goes out as 34 12.
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(Bytes& out, std::uint32_t v) {
    put16(out, static_cast<std::uint16_t>(v));
    put16(out, static_cast<std::uint16_t>(v >> 16));
}
void put64(Bytes& out, std::uint64_t v) {
    put32(out, static_cast<std::uint32_t>(v));
    put32(out, static_cast<std::uint32_t>(v >> 32));
}

std::uint32_t crc32_of(const Bytes& data) {
    // The running CRC starts at 0, so an empty vector gives 0.
    return static_cast<std::uint32_t>(::crc32_z(0, data.data(), data.size()));
}

Bytes deflate_raw(const Bytes& data, int level) {
    z_stream zs{};
    // Negative window bits make zlib leave out its header and checksum trailer, since a ZIP entry
    // holds bare Deflate data.
    deflateInit2(&zs, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    // The bound is the worst case for these settings, which lets one Z_FINISH call take the whole
    // input without a loop.
    Bytes out(deflateBound(&zs, data.size()) + 16);
    zs.next_in = const_cast<Bytef*>(data.data());
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

namespace {
// Flags to name length: the fields local and central headers share, in the same order.
void put_shared_fields(Bytes& out, const RawEntry& e) {
    // Without `plain`, the stored bytes count as the uncompressed ones, which suits method 0. The
    // reference keeps the copy made by value_or alive until the function returns.
    const Bytes& plain = e.plain.value_or(e.data);
    put16(out, e.flags);
    put16(out, e.method);
    put16(out, e.dos_time);
    put16(out, e.dos_date);
    put32(out, e.crc.value_or(crc32_of(plain)));
    put32(out, static_cast<std::uint32_t>(e.data.size()));
    put32(out, static_cast<std::uint32_t>(e.size.value_or(plain.size())));
    put16(out, static_cast<std::uint16_t>(e.name.size()));
}
}  // namespace

Bytes build_zip(const RawZip& zip) {
    Bytes body;
    std::vector<std::uint32_t> offsets;
    for (const auto& e : zip.entries) {
        // Offsets count within `body`, which never contains the prefix.
        offsets.push_back(static_cast<std::uint32_t>(body.size()));
        put32(body, 0x04034b50);
        put16(body, 20);
        put_shared_fields(body, e);
        // The local extra length is zero because `central_extra` goes into the central record
        // alone.
        put16(body, 0);
        body.insert(body.end(), e.name.begin(), e.name.end());
        body.insert(body.end(), e.data.begin(), e.data.end());
    }
    const auto cd_offset = static_cast<std::uint32_t>(body.size());
    for (std::size_t i = 0; i < zip.entries.size(); ++i) {
        const auto& e = zip.entries[i];
        put32(body, 0x02014b50);
        put16(body, 20);
        put16(body, 20);
        put_shared_fields(body, e);
        put16(body, static_cast<std::uint16_t>(e.central_extra.size()));
        put16(body, 0);
        put16(body, 0);
        put16(body, 0);
        put32(body, e.external_attributes);
        put32(body, offsets[i]);
        body.insert(body.end(), e.name.begin(), e.name.end());
        body.insert(body.end(), e.central_extra.begin(), e.central_extra.end());
    }
    // Taken before the end record is appended, so it covers the central records only.
    const auto cd_size = static_cast<std::uint32_t>(body.size() - cd_offset);
    put32(body, 0x06054b50);
    put16(body, 0);
    put16(body, 0);
    put16(body, static_cast<std::uint16_t>(zip.entries.size()));
    put16(body, static_cast<std::uint16_t>(zip.entries.size()));
    put32(body, cd_size);
    put32(body, cd_offset);
    put16(body, static_cast<std::uint16_t>(zip.comment.size()));
    body.insert(body.end(), zip.comment.begin(), zip.comment.end());
    // The prefix is joined on last, leaving the offsets above untouched: with a 10-byte prefix the
    // first entry's stored offset is still 0, though its header sits at byte 10.
    Bytes out = zip.prefix;
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

Bytes encode_with_python(const std::string& text, const std::string& codec) {
    return encode_all_with_python({text}, codec).front();
}

std::vector<Bytes> encode_all_with_python(const std::vector<std::string>& texts, const std::string& codec) {
    // With -c, sys.argv[0] is "-c" itself, so the codec is argv[1] and the texts start at argv[2].
    // Hex keeps encoded newlines from splitting a line.
    std::vector<std::string> argv = {"python3", "-c",
                                     "import sys\nfor t in sys.argv[2:]: print(t.encode(sys.argv[1]).hex())", codec};
    argv.insert(argv.end(), texts.begin(), texts.end());
    const auto r = run_command(argv);
    if (r.status != 0) throw std::runtime_error("python3 failed: " + r.output);
    std::vector<Bytes> all;
    std::istringstream lines(r.output);
    for (std::string hex; std::getline(lines, hex);) {
        // An empty text prints an empty line and still gets its own empty vector, so results stay
        // in step with `texts`.
        Bytes& out = all.emplace_back();
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
            out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    if (all.size() != texts.size()) throw std::runtime_error("python3 gave " + std::to_string(all.size()) + " lines");
    return all;
}

std::size_t central_directory_offset(const Bytes& zip) {
    // The result counts from the start of the vector, prefix included, unlike the offset in the
    // end record.
    for (std::size_t i = 0; i + 4 <= zip.size(); ++i)
        if (zip[i] == 0x50 && zip[i + 1] == 0x4b && zip[i + 2] == 0x01 && zip[i + 3] == 0x02) return i;
    throw std::runtime_error("no central directory");
}

Status extract_zip_entry_to(zip::ZipArchive& archive, std::uint64_t index, const std::filesystem::path& out,
                            const CancelFlag& cancel) {
    FileOutput output(out, /*replacing=*/false);
    NullProgress progress;
    platform::File file = QV_TRY(zip::zip_write_entry(archive, index, [&] { return output.create(); }, progress, cancel));
    QV_TRY(file.close());
    QV_TRY(output.commit());
    return {};
}

}  // namespace qv::test
