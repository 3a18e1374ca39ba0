/*
 * Builds the bytes of a 7z header from entries and finished blocks, and the two structures that
 * lead a reader to it. write_main_header lays out the plain header; write_encoded_header
 * compresses that with LZMA2, encrypts it and describes the result as a folder of its own;
 * write_signature_header fills in the start of the archive. The signature header carries the
 * offset, size and CRC of the next header, so it can be written only once those bytes are final.
 * Properties are written in the order and with the counts that the reader in header.cpp relies on.
 */
#include "engine/sevenz/header_writer.h"


#include <algorithm>
#include <array>

#include "base/bytes.h"
#include "engine/core/file_helpers.h"
#include "base/paths.h"
#include "base/utf8.h"
#include "engine/lzma/lzma2_encoder.h"
#include "engine/sevenz/aes.h"
#include "engine/sevenz/header.h"
#include "engine/sevenz/methods.h"
#include "engine/core/work_files.h"

namespace qv::sevenz {

namespace {


// All values are below 0x80, so pushing one as a single byte is also its complete encoding as a 7z
// number.
enum Property : std::uint8_t {
    END = 0x00, HEADER = 0x01, MAIN_STREAMS_INFO = 0x04, FILES_INFO = 0x05, PACK_INFO = 0x06,
    UNPACK_INFO = 0x07, SUBSTREAMS_INFO = 0x08, SIZE = 0x09, CRC = 0x0A, FOLDER = 0x0B,
    CODERS_UNPACK_SIZE = 0x0C, NUM_UNPACK_STREAM = 0x0D, EMPTY_STREAM = 0x0E, EMPTY_FILE = 0x0F,
    NAME = 0x11, MTIME = 0x14, ATTRIBUTES = 0x15, ENCODED_HEADER = 0x17,
};

// The coder order fixes the numbering: AES is coder 0 and LZMA2 coder 1, so the pair reads "input
// 1, output 0". Unpack sizes must follow the same order. One packed input remains, so no index
// list is written. `iv` is used only when encrypting.
void write_folder(ByteList& out, bool encrypted, std::span<const std::uint8_t, 16> iv, std::uint8_t dict_prop) {
    const std::array<std::uint8_t, 1> lzma2_props = {dict_prop};
    if (encrypted) {
        out.push_back(2);
        write_coder_record(out, METHOD_AES, aes_props_for_iv(iv));
        write_coder_record(out, METHOD_LZMA2, lzma2_props);
        out.push_back(1);  // bind pair: the LZMA2 coder's input takes the AES coder's output
        out.push_back(0);
    } else {
        out.push_back(1);
        write_coder_record(out, METHOD_LZMA2, lzma2_props);
    }
}

// `units` grows by the name's UTF-16 units and its terminating 0, because the caller derives the
// size of the whole name property from it.
void append_utf16le_name(ByteList& out, const std::string& name, std::uint64_t& units) {
    std::string slashed = name;
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    units += append_utf16le(out, slashed);
    out.push_back(0);
    out.push_back(0);
    ++units;
}

}  // namespace

// Inverse of read_7z_number: 300 needs one extra byte and becomes 0x81 0x2C.
void write_number(ByteList& out, std::uint64_t value) {
    // The first byte's leading one bits count the bytes that follow; its remaining bits hold the
    // value's highest part.
    int extra = 0;
    while (extra < 8 && value >= (1ull << (7 * (extra + 1)))) ++extra;
    // Reached from 2^56 upwards, where the first byte has no room for value bits.
    if (extra == 8) {
        out.push_back(0xFF);
        put_le(out, value, 8);
        return;
    }
    const std::uint8_t mask = static_cast<std::uint8_t>(0xFF00 >> extra);
    out.push_back(static_cast<std::uint8_t>(mask | (value >> (8 * extra))));
    for (int i = 0; i < extra; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// The first flag goes to the top bit, as read_bit_vector expects; unused bits of the last byte
// stay 0.
void write_bit_vector(ByteList& out, const std::vector<bool>& flags) {
    ByteList bits((flags.size() + 7) / 8, 0);
    for (std::size_t i = 0; i < flags.size(); ++i)
        if (flags[i]) bits[i / 8] |= static_cast<std::uint8_t>(0x80 >> (i % 8));
    out.insert(out.end(), bits.begin(), bits.end());
}

// The id's length shares a byte with the flags and must fit in four bits. 0x20 is set even for
// empty properties, whose size is then written as 0. With 0x10 clear, the coder has one input and
// one output.
void write_coder_record(ByteList& out, std::span<const std::uint8_t> method_id, std::span<const std::uint8_t> props) {
    out.push_back(static_cast<std::uint8_t>(method_id.size() | 0x20));
    out.insert(out.end(), method_id.begin(), method_id.end());
    write_number(out, props.size());
    out.insert(out.end(), props.begin(), props.end());
}

// Pack sizes, folders, unpack sizes and digests are each written in the order of `blocks`, which
// is all that ties them together. Without blocks the streams section is left out entirely.
ByteList write_main_header(const std::vector<SevenZWriteEntry>& entries, const std::vector<BlockOutput>& blocks) {
    ByteList h;
    h.push_back(HEADER);
    if (!blocks.empty()) {
        h.push_back(MAIN_STREAMS_INFO);
        h.push_back(PACK_INFO);
        write_number(h, 0);
        write_number(h, blocks.size());
        h.push_back(SIZE);
        for (const auto& b : blocks) write_number(h, b.packed_size);
        h.push_back(END);

        h.push_back(UNPACK_INFO);
        h.push_back(FOLDER);
        write_number(h, blocks.size());
        h.push_back(0);
        for (const auto& b : blocks) write_folder(h, b.encrypted, b.iv, b.dict_prop);
        h.push_back(CODERS_UNPACK_SIZE);
        for (const auto& b : blocks) {
            // The AES coder comes first in an encrypted folder, so its output size, that of the
            // LZMA2 data, precedes the final size.
            if (b.encrypted) write_number(h, b.lzma2_size);
            write_number(h, b.unpacked_size);
        }
        h.push_back(END);

        h.push_back(SUBSTREAMS_INFO);
        bool any_not_one = false, any_many = false;
        for (const auto& b : blocks) {
            any_not_one |= b.entries.size() != 1;
            any_many |= b.entries.size() > 1;
        }
        // The reader assumes one stream per folder, so the counts are needed only when some block
        // differs.
        if (any_not_one) {
            h.push_back(NUM_UNPACK_STREAM);
            for (const auto& b : blocks) write_number(h, b.entries.size());
        }
        // The last size of each block is left out, as the reader subtracts the others from the
        // block's size: 30, 50 and 20 are stored as 30 and 50.
        if (any_many) {
            h.push_back(SIZE);
            for (const auto& b : blocks)
                for (std::size_t k = 0; b.entries.size() > 1 && k + 1 < b.entries.size(); ++k)
                    write_number(h, b.file_sizes[k]);
        }
        // No CRC was written with the folders, so single-file blocks need their digest here too.
        // The 1 declares all digests defined.
        h.push_back(CRC);
        h.push_back(1);
        for (const auto& b : blocks) {
            if (b.entries.size() == 1) put_le(h, b.crc, 4);
            else
                for (auto crc : b.file_crcs) put_le(h, crc, 4);
        }
        h.push_back(END);
        h.push_back(END);
    }

    h.push_back(FILES_INFO);
    write_number(h, entries.size());
    // `empty_file` has one flag per empty entry only. A 5-byte file, a directory and a zero-length
    // file give 0,1,1 and 0,1, written as 0x60 and 0x40.
    std::vector<bool> empty, empty_file;
    for (const auto& e : entries) {
        const bool is_empty = e.is_dir || e.size == 0;
        empty.push_back(is_empty);
        if (is_empty) empty_file.push_back(!e.is_dir);
    }
    if (!empty_file.empty()) {
        h.push_back(EMPTY_STREAM);
        write_number(h, (entries.size() + 7) / 8);
        write_bit_vector(h, empty);
        h.push_back(EMPTY_FILE);
        write_number(h, (empty_file.size() + 7) / 8);
        write_bit_vector(h, empty_file);
    }
    // Collected separately because the property's size precedes the names; the 1 added to it is
    // the external byte.
    ByteList names;
    std::uint64_t units = 0;
    for (const auto& e : entries) append_utf16le_name(names, e.name, units);
    h.push_back(NAME);
    write_number(h, 2 * units + 1);
    h.push_back(0);
    h.insert(h.end(), names.begin(), names.end());

    h.push_back(MTIME);
    write_number(h, 8 * entries.size() + 2);
    h.push_back(1);
    h.push_back(0);
    // All times are declared defined, so a missing or earlier one is replaced by
    // UNIX_EPOCH_FILETIME rather than omitted.
    for (const auto& e : entries)
        put_le(h, e.mtime && *e.mtime >= UNIX_EPOCH_FILETIME ? *e.mtime : UNIX_EPOCH_FILETIME, 8);

    h.push_back(ATTRIBUTES);
    write_number(h, 4 * entries.size() + 2);
    h.push_back(1);
    h.push_back(0);
    for (const auto& e : entries) put_le(h, e.attributes.value_or(e.is_dir ? 0x10 : 0x20), 4);
    h.push_back(END);
    h.push_back(END);
    return h;
}

// Encrypts the header unconditionally. `block` describes the data and `cipher_text` is the data
// itself, which the caller has to place at `pack_position`.
Result<EncodedHeader> write_encoded_header(std::uint32_t level, std::uint32_t dict_size, const ByteList& header,
                                           const std::string& password, AesKeyCache& keys,
                                           std::uint64_t pack_position, const CancelFlag& cancel) {
    // The header in the clear (names and all) lives in a held work file only while it is packed.
    const WorkFile plain_file = QV_TRY(make_work_file(work::SEVENZ_HEADER_IN));
    const WorkFile packed_file = QV_TRY(make_work_file(work::SEVENZ_HEADER_LZMA2));
    {
        File plain = QV_TRY(plain_file.open());
        QV_TRY(plain.write_all(std::span<const std::uint8_t>(header)));
    }
    // The dictionary shrinks to the header: a full one at level 5 would be cleared for nothing.
    auto encoder = QV_TRY(lzma::lzma2_encoder_new(level, dict_size, 1, 0, header.size()));
    // Asked of the encoder rather than derived from `dict_size`, since the dictionary may have
    // been reduced.
    const std::uint8_t dict_prop = lzma::lzfile_lzma2_enc_props(encoder.get());
    QV_TRY(lzma::lzma2_encode_file(encoder.get(), plain_file.path(), packed_file.path(), {}, cancel));
    const auto packed = QV_TRY(read_file_retry(packed_file.path()));
    auto cipher = QV_TRY(aes_encrypt_buffer(packed, password, keys));

    EncodedHeader out;
    ByteList& b = out.block;
    b.push_back(ENCODED_HEADER);
    b.push_back(PACK_INFO);
    write_number(b, pack_position);
    write_number(b, 1);
    b.push_back(SIZE);
    write_number(b, cipher.data.size());
    b.push_back(END);
    b.push_back(UNPACK_INFO);
    b.push_back(FOLDER);
    write_number(b, 1);
    b.push_back(0);
    write_folder(b, true, cipher.iv, dict_prop);
    b.push_back(CODERS_UNPACK_SIZE);
    // The length before encryption; the cipher text may be longer, and its own length is the pack
    // size above.
    write_number(b, packed.size());
    write_number(b, header.size());
    b.push_back(CRC);
    b.push_back(1);
    put_le(b, crc32_of(header), 4);
    b.push_back(END);
    b.push_back(END);
    out.cipher_text = std::move(cipher.data);
    return out;
}

// Writes 32 bytes at the start of the file: 6 of signature, 2 of version, a 4-byte CRC and the
// 20-byte start header it covers. The start header is therefore built first. The format counts
// `next_header_offset` from the end of these 32 bytes.
Status write_signature_header(platform::File& output, std::span<const std::uint8_t> next_header,
                              std::uint64_t next_header_offset) {
    ByteList start_header;
    put_le(start_header, next_header_offset, 8);
    put_le(start_header, next_header.size(), 8);
    put_le(start_header, crc32_of(next_header), 4);
    ByteList signature(SEVENZ_SIGNATURE.begin(), SEVENZ_SIGNATURE.end());
    signature.push_back(0);
    signature.push_back(4);
    put_le(signature, crc32_of(start_header), 4);
    signature.insert(signature.end(), start_header.begin(), start_header.end());
    QV_TRY(output.seek(0));
    return output.write_all(std::span<const std::uint8_t>(signature));
}

}  // namespace qv::sevenz
