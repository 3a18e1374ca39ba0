/*
 * Decodes a raw Deflate64 stream from a ByteSource into an EntrySink. Each block header picks a
 * stored, fixed or dynamic decoder; all of them draw on one shared bit buffer and put their bytes
 * into one ring, which is both the history that matches copy from and the queue of output not yet
 * written. Malformed data travels back as an error through the results, leaving queued bytes
 * unwritten, whereas input that merely runs out is thrown as Cut and ends in a normal final flush.
 */
#include "engine/codec/deflate64.h"

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

namespace qv::codec {
namespace {

constexpr std::size_t PIECE = 8192;
constexpr std::size_t INPUT_CHUNK = 64 * 1024;
// Must stay a power of two, because positions wrap by masking with RING - 1. Unwritten output
// peaks at 8191 + 65538 = 73729 bytes and distances reach 65536, so neither is overwritten too
// early.
constexpr std::size_t RING = 1u << 18;  // 64 KiB of history + a long match + a piece, with room
constexpr unsigned MAX_BITS = 15;
constexpr unsigned TABLE_SIZE = 1u << MAX_BITS;

// Indexed by symbol - 257, the length being base plus extra bits: symbol 266 means 13 or 14. The
// last entry, symbol 285, is where Deflate64 differs from Deflate: 3 plus 16 extra bits, up to
// 65538.
constexpr std::array<std::uint16_t, 29> LENGTH_BASE = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                                       31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 3};
constexpr std::array<std::uint8_t, 29> LENGTH_EXTRA = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2,  2,
                                                       2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 16};
// Symbols 30 and 31, unused in Deflate, carry the window to 64 KiB: 49153 + 16383 = 65536.
constexpr std::array<std::uint32_t, 32> DIST_BASE = {
    1,    2,    3,    4,    5,    7,     9,     13,    17,    25,    33,   49,   65,    97,    129,   193,
    257,  385,  513,  769,  1025, 1537,  2049,  3073,  4097,  6145,  8193, 12289, 16385, 24577, 32769, 49153};
constexpr std::array<std::uint8_t, 32> DIST_EXTRA = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,  6,
                                                     7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};
constexpr std::array<std::uint8_t, 19> CODE_LENGTH_ORDER = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5,
                                                            11, 4,  12, 3, 13, 2, 14, 1, 15};

ArchiveError invalid() { return ArchiveError::io_text("invalid deflate64"); }

// The source ran out in the middle of the stream: decoding ends quietly with what it has.
struct Cut {};

// A canonical Huffman code as one table indexed by the next 15 input bits (least significant
// first); each slot holds symbol << 4 | code length, 0 for bit patterns of no code.
struct Huffman {
    std::vector<std::uint16_t> table = std::vector<std::uint16_t>(TABLE_SIZE);

    // Fails only when the lengths claim more codes than exist, such as three codes of one bit. An
    // incomplete set is accepted; its unused patterns stay 0 and are caught in symbol() if the
    // data uses them.
    bool build(const std::uint8_t* lengths, unsigned count) {
        std::array<unsigned, MAX_BITS + 1> bl_count{};
        for (unsigned i = 0; i < count; ++i) ++bl_count[lengths[i]];
        bl_count[0] = 0;
        int left = 1;
        for (unsigned len = 1; len <= MAX_BITS; ++len) {
            left = left * 2 - static_cast<int>(bl_count[len]);
            if (left < 0) return false;  // over-subscribed
        }
        // First code of each length: lengths 2, 1, 3, 3 give 0 for one bit, 10 for two, and 110
        // and 111 for three, handed out in symbol order.
        std::array<unsigned, MAX_BITS + 2> next{};
        for (unsigned len = 1, code = 0; len <= MAX_BITS; ++len) {
            code = (code + bl_count[len - 1]) << 1;
            next[len] = code;
        }
        std::fill(table.begin(), table.end(), 0);
        for (unsigned sym = 0; sym < count; ++sym) {
            const unsigned len = lengths[sym];
            if (len == 0) continue;
            const unsigned code = next[len]++;
            // Codes arrive most significant bit first but the buffer is read from its low end, so
            // the code is mirrored. 110 becomes 011, and slots 3, 11, 19 and so on are filled,
            // covering whatever bits follow the code.
            unsigned rev = 0;
            for (unsigned b = 0; b < len; ++b) rev |= ((code >> b) & 1u) << (len - 1 - b);
            for (unsigned i = rev; i < TABLE_SIZE; i += 1u << len)
                table[i] = static_cast<std::uint16_t>(sym << 4 | len);
        }
        return true;
    }
};

class Inflater {
public:
    Inflater(ByteSource& source, EntrySink& sink) : source_(source), sink_(sink), ring_(RING) {}

    Status run() {
        try {
            for (bool last = false; !last;) {
                last = QV_TRY(bits(1));
                const unsigned type = QV_TRY(bits(2));
                if (type == 0) QV_TRY(stored_block());
                else if (type == 1) QV_TRY(fixed_block());
                else if (type == 2) QV_TRY(dynamic_block());
                else return fail(invalid());
            }
        } catch (const Cut&) {
        }
        // Reached after the last block and after a Cut alike, so input that ends early is not
        // reported to the caller as an error.
        return flush(0);
    }

private:
    // Input bits, least significant first.
    Result<unsigned> bits(unsigned n) {
        while (count_ < n) QV_TRY(pull_byte(true));
        const auto v = static_cast<unsigned>(bitbuf_ & ((1ull << n) - 1));
        bitbuf_ >>= n;
        count_ -= n;
        return v;
    }

    // Appends one input byte to the bit buffer; at the end of the source either throws Cut or,
    // when `required` is false, reports that nothing was added.
    Result<bool> pull_byte(bool required) {
        if (in_pos_ == in_len_) {
            if (!ended_) {
                // Reads ahead by up to a whole chunk, so the source may be left beyond the end of
                // the stream.
                in_len_ = QV_TRY(source_.read(in_));
                in_pos_ = 0;
                ended_ = in_len_ == 0;
            }
            if (ended_) {
                if (required) throw Cut{};
                return false;
            }
        }
        // Callers pull only while fewer than 16 bits are held, so the buffer never exceeds 23
        // bits.
        bitbuf_ |= static_cast<std::uint64_t>(in_[in_pos_++]) << count_;
        count_ += 8;
        return true;
    }

    Result<unsigned> symbol(const Huffman& h) {
        // A short code can be the last thing in the input, so running out here is not yet a Cut;
        // the absent bits read as 0.
        while (count_ < MAX_BITS)
            if (!QV_TRY(pull_byte(false))) break;
        const std::uint16_t slot = h.table[bitbuf_ & (TABLE_SIZE - 1)];
        const unsigned len = slot & 15;
        if (len == 0) {
            if (count_ < MAX_BITS) throw Cut{};  // may be a code the cut input no longer holds
            return fail(invalid());
        }
        // The match relied on those zero bits, as when 4 bits are left and the slot says 7.
        if (len > count_) throw Cut{};
        bitbuf_ >>= len;
        count_ -= len;
        return slot >> 4;
    }

    Status stored_block() {
        // Stored data starts on a byte boundary. symbol() may have buffered whole bytes already:
        // of 13 bits 5 are dropped and 8 kept, which is why the block is read through bits() and
        // not straight from in_.
        bitbuf_ >>= count_ % 8;
        count_ -= count_ % 8;
        const unsigned len = QV_TRY(bits(16));
        const unsigned nlen = QV_TRY(bits(16));
        QV_ENSURE(len == (~nlen & 0xffff), invalid());
        for (unsigned i = 0; i < len; ++i) {
            put(static_cast<std::uint8_t>(QV_TRY(bits(8))));
            if (pending() >= PIECE) QV_TRY(flush(PIECE));
        }
        return {};
    }

    Status fixed_block() {
        if (!fixed_ready_) {
            std::array<std::uint8_t, 288> lit{};
            // These lengths form a complete code, so build cannot fail. Symbols 286 and 287 get
            // codes too, but codes() rejects them.
            for (unsigned i = 0; i < 288; ++i) lit[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
            std::array<std::uint8_t, 32> dist{};
            dist.fill(5);
            fixed_lit_.build(lit.data(), 288);
            fixed_dist_.build(dist.data(), 32);
            fixed_ready_ = true;
        }
        return codes(fixed_lit_, fixed_dist_);
    }

    Status dynamic_block() {
        const unsigned nlen = QV_TRY(bits(5)) + 257;
        const unsigned ndist = QV_TRY(bits(5)) + 1;
        const unsigned ncode = QV_TRY(bits(4)) + 4;
        QV_ENSURE(nlen <= 286, invalid());
        std::array<std::uint8_t, 19> code_lengths{};
        for (unsigned i = 0; i < ncode; ++i) code_lengths[CODE_LENGTH_ORDER[i]] = static_cast<std::uint8_t>(QV_TRY(bits(3)));
        QV_ENSURE(lens_.build(code_lengths.data(), 19), invalid());

        // Literal and distance lengths form one sequence, so a repeat may run from the first into
        // the second.
        std::array<std::uint8_t, 286 + 32> lengths{};
        for (unsigned i = 0; i < nlen + ndist;) {
            const unsigned sym = QV_TRY(symbol(lens_));
            if (sym < 16) {
                lengths[i++] = static_cast<std::uint8_t>(sym);
                continue;
            }
            std::uint8_t value = 0;
            unsigned repeat = 0;
            if (sym == 16) {
                QV_ENSURE(i > 0, invalid());
                value = lengths[i - 1];
                repeat = 3 + QV_TRY(bits(2));
            } else if (sym == 17) {
                repeat = 3 + QV_TRY(bits(3));
            } else {
                repeat = 11 + QV_TRY(bits(7));
            }
            // Also keeps the writes inside the array, as nlen + ndist is at most 286 + 32.
            QV_ENSURE(i + repeat <= nlen + ndist, invalid());
            while (repeat--) lengths[i++] = value;
        }
        QV_ENSURE(lengths[256] != 0, invalid());  // a block without an end code cannot end
        QV_ENSURE(lit_.build(lengths.data(), nlen), invalid());
        // All lengths may be 0 in a block of literals only; a match in it then fails in symbol().
        QV_ENSURE(dist_.build(lengths.data() + nlen, ndist), invalid());
        return codes(lit_, dist_);
    }

    Status codes(const Huffman& lit, const Huffman& dist) {
        for (;;) {
            const unsigned sym = QV_TRY(symbol(lit));
            if (sym < 256) {
                put(static_cast<std::uint8_t>(sym));
            } else if (sym == 256) {
                return {};
            } else {
                QV_ENSURE(sym - 257 < LENGTH_BASE.size(), invalid());
                const unsigned len = LENGTH_BASE[sym - 257] + QV_TRY(bits(LENGTH_EXTRA[sym - 257]));
                const unsigned dsym = QV_TRY(symbol(dist));
                QV_ENSURE(dsym < DIST_BASE.size(), invalid());
                const std::uint64_t d = DIST_BASE[dsym] + QV_TRY(bits(DIST_EXTRA[dsym]));
                // A match may not reach back before the first byte of output.
                QV_ENSURE(d <= written_, invalid());
                // The unsigned subtraction may wrap and the mask corrects it: position 10 less 12
                // gives 262142.
                std::size_t from = (pos_ - d) & (RING - 1);
                // Goes byte by byte because a match may overlap its own output: distance 1 and
                // length 5 repeat the last byte five times.
                for (unsigned k = 0; k < len; ++k) {
                    put(ring_[from]);
                    from = (from + 1) & (RING - 1);
                }
            }
            if (pending() >= PIECE) QV_TRY(flush(PIECE));
        }
    }

    void put(std::uint8_t b) {
        ring_[pos_] = b;
        pos_ = (pos_ + 1) & (RING - 1);
        ++written_;
    }

    std::uint64_t pending() const { return written_ - flushed_; }

    // Writes pending output in pieces of at most 8 KiB until fewer than `keep_below` bytes wait
    // (0: everything).
    Status flush(std::uint64_t keep_below) {
        while (pending() > 0 && (keep_below == 0 || pending() >= keep_below)) {
            const std::size_t start = static_cast<std::size_t>(flushed_ & (RING - 1));
            // Never runs past the end of the ring. Since RING is a multiple of PIECE, every write
            // but the last of the stream is a full 8192 bytes.
            const std::size_t n = static_cast<std::size_t>(
                std::min<std::uint64_t>({pending(), PIECE, RING - start}));
            QV_TRY(sink_.write_all(std::span<const std::uint8_t>(ring_).subspan(start, n)));
            flushed_ += n;
        }
        return {};
    }

    ByteSource& source_;
    EntrySink& sink_;
    std::vector<std::uint8_t> ring_;
    std::size_t pos_ = 0;
    // Totals for the whole stream, not wrapped; their low 18 bits are the ring positions.
    std::uint64_t written_ = 0, flushed_ = 0;
    std::array<std::uint8_t, INPUT_CHUNK> in_{};
    std::size_t in_pos_ = 0, in_len_ = 0;
    bool ended_ = false;
    std::uint64_t bitbuf_ = 0;
    unsigned count_ = 0;
    Huffman lens_, lit_, dist_, fixed_lit_, fixed_dist_;
    bool fixed_ready_ = false;
};

}  // namespace

Status inflate64(ByteSource& source, EntrySink& sink) {
    // On the heap, as the object holds its 64 KiB input buffer inline.
    auto inflater = std::make_unique<Inflater>(source, sink);
    return inflater->run();
}

}  // namespace qv::codec
