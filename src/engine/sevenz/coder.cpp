/*
 * Looks up the coder's method and runs it from a StepInput into a StepTarget. LZMA, LZMA2 and PPMd
 * go through C streams, because their decoders take FILE handles: open_sdk_input supplies one end
 * and SdkOutput the other. The other methods loop block by block between a PackedInput, which ends
 * at the packed size, and a StepOutput, which holds the output to the unpack size. StepOutput must
 * be created before its first write and closed after its last. SdkOutput must be closed before its
 * failure or length means anything, since buffered bytes and late write errors only arrive at the
 * close.
 */
#include "engine/sevenz/coder.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include <bzlib.h>
#include <fmt/format.h>
#include <zlib.h>
#include <zstd.h>

#include "Bra.h"
#include "Delta.h"
#include "engine/core/file_helpers.h"
#include "engine/core/work_files.h"
#include "base/paths.h"
#include "engine/lzma/codec.h"
#include "engine/sevenz/aes.h"
#include "engine/sevenz/methods.h"
#include "engine/codec/deflate64.h"

namespace qv::sevenz {

ArchiveError lzma_size_missing_error() { return corrupt("LZMA 缺少解压后大小"); }
ArchiveError ppmd_size_missing_error() { return corrupt("PPMd 缺少解压后大小"); }

namespace {

constexpr std::size_t BLOCK = 1 << 20;
// The largest AES cycles power run (63, "no hashing", aside): 2^24 rounds take a second or two,
// and the key derivation cannot be cancelled part-way.
constexpr std::uint8_t MAX_AES_CYCLES_POWER = 24;

// A step's working buffer, left uninitialised: a block of a few bytes must not pay for
// clearing a whole 1 MiB.
class Buffer {
public:
    explicit Buffer(std::size_t size) : data_(std::make_unique_for_overwrite<std::uint8_t[]>(size)), size_(size) {}
    std::span<std::uint8_t> span() { return {data_.get(), size_}; }
    std::span<std::uint8_t> first(std::size_t n) { return span().first(n); }
    std::span<std::uint8_t> subspan(std::size_t from) { return span().subspan(from); }
    std::uint8_t* data() { return data_.get(); }
    std::uint8_t& operator[](std::size_t i) { return data_[i]; }
    std::size_t size() const { return size_; }

private:
    std::unique_ptr<std::uint8_t[]> data_;
    std::size_t size_;
};

// The bytes a step reads: a file from an offset, ending after the packed stream's size when the
// input is the archive itself. An archive the caller holds open is read by position.
class PackedInput {
public:
    static Result<PackedInput> open(const StepInput& input) {
        PackedInput in;
        if (input.file != nullptr) {
            in.shared_ = input.file;
            in.position_ = input.offset;
        } else {
            in.file_ = QV_TRY(File::open_read(long_path(input.path)));
            if (input.offset != 0) QV_TRY(in.file_.seek(input.offset));
        }
        // Without a limit left_ stays empty, and reading goes on until the file itself ends.
        in.left_ = input.packed_limit;
        return in;
    }
    // Gives 0 both when the packed size is used up and at the end of the file, so the loops need
    // one end test. With 10 bytes left and a 4096-byte span, at most 10 are asked for, which keeps
    // a step out of the next packed stream. A file that ends before left_ reaches zero is not an
    // error here; the caller has to judge whether its data was complete.
    Result<std::size_t> read(std::span<std::uint8_t> out) {
        if (left_) out = out.first(static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), *left_)));
        if (out.empty()) return std::size_t{0};
        std::size_t got = 0;
        if (shared_ != nullptr) {
            got = QV_TRY(shared_->read_at(position_, out));
            position_ += got;
        } else {
            got = QV_TRY(file_.read(out));
        }
        if (left_) *left_ -= got;
        return got;
    }
    // A read buffer no larger than what there is to read.
    std::size_t block_size() const {
        // A packed stream of 300 bytes gets a 300-byte buffer and an unlimited input gets the full
        // 1 MiB. The lower bound of 1 keeps the buffer from being empty when the packed size is 0.
        return static_cast<std::size_t>(std::clamp<std::uint64_t>(left_.value_or(BLOCK), 1, BLOCK));
    }
    // Fills `out` as far as the input allows.
    Result<std::size_t> read_full(std::span<std::uint8_t> out) {
        std::size_t total = 0;
        while (total < out.size()) {
            const std::size_t got = QV_TRY(read(out.subspan(total)));
            if (got == 0) break;
            total += got;
        }
        return total;
    }

private:
    File file_;
    File* shared_ = nullptr;
    std::uint64_t position_ = 0;
    std::optional<std::uint64_t> left_;
};

// The file (or sink) a step writes, refusing anything past the coder's unpack size (a prefix:
// dropping it).
class StepOutput {
public:
    StepOutput(std::optional<std::uint64_t> cap, std::string_view label, const OnBytes& on_bytes,
               lzma::DecodeSpan span)
        : cap_(cap), label_(label), on_bytes_(on_bytes), span_(span) {}
    Status create(const StepTarget& target) {
        // The pointer goes into the target's own variant, so the target has to outlive this
        // object.
        if (const auto* sink = std::get_if<OutputSink>(&target)) sink_ = sink;
        else if (const auto* given = std::get_if<File*>(&target)) file_ = File::borrowed((*given)->fd());
        else file_ = QV_TRY(File::create(long_path(std::get<std::filesystem::path>(target))));
        return {};
    }
    // With a cap of 100, 90 bytes written and a block of 30, a Prefix span writes 10 and drops 20
    // without an error, while a Whole span fails before any of the 30 goes out. Both rest on
    // written_ never passing the cap, which keeps `*cap_ - written_` from wrapping.
    Status write(std::span<const std::uint8_t> data) {
        if (cap_ && span_ == lzma::DecodeSpan::Prefix)
            data = data.first(static_cast<std::size_t>(std::min<std::uint64_t>(data.size(), *cap_ - written_)));
        // A decoder round that only took in input arrives here with nothing, as does a block after
        // a full prefix; neither reaches the sink or the progress callback.
        if (data.empty()) return {};
        QV_ENSURE(!cap_ || data.size() <= *cap_ - written_,
                  corrupt(fmt::format("{}: 解码输出超出声明的大小", label_)));
        if (sink_ != nullptr) (*sink_)(data);
        else QV_TRY(file_.write_all(data));
        written_ += data.size();
        // Reports this block's size, not a running total.
        if (on_bytes_) on_bytes_(data.size());
        return {};
    }
    Status close() { return sink_ != nullptr ? Status{} : file_.close(); }
    // What may still be written, when the output has a cap.
    std::optional<std::uint64_t> room() const {
        // run_aes uses this to find where the data ends inside padded blocks.
        return cap_ ? std::optional<std::uint64_t>(*cap_ - written_) : std::nullopt;
    }

private:
    File file_;
    const OutputSink* sink_ = nullptr;
    std::optional<std::uint64_t> cap_;
    // The label is a view and the callback below a reference, so the caller's originals must live
    // as long as the step.
    std::string_view label_;
    const OnBytes& on_bytes_;
    lzma::DecodeSpan span_;
    std::uint64_t written_ = 0;
};

// Turns the flag into an error that QV_TRY can pass up out of a block loop. A cancel is therefore
// noticed between blocks, not inside a decoder call.
Status check_cancel(const CancelFlag& cancel) {
    QV_ENSURE(!cancelled(cancel), ArchiveError::cancelled());
    return {};
}

Status run_copy(PackedInput& in, StepOutput& out, const CancelFlag& cancel) {
    Buffer buf(in.block_size());
    for (;;) {
        QV_TRY(check_cancel(cancel));
        const std::size_t got = QV_TRY(in.read(buf.span()));
        if (got == 0) return {};
        QV_TRY(out.write(buf.first(got)));
    }
}

Status run_bzip2(PackedInput& in, StepOutput& out, const CancelFlag& cancel) {
    Buffer in_buf(in.block_size()), out_buf(BLOCK);
    bz_stream s{};
    QV_ENSURE(BZ2_bzDecompressInit(&s, 0, 0) == BZ_OK, ArchiveError::io_text("bzip2: decoder init failed"));
    // Declared after the init succeeded, so it ends a stream that exists. It holds a pointer to
    // `s`, so it also covers the decoder that is set up again for a following stream.
    struct End { bz_stream* s; ~End() { BZ2_bzDecompressEnd(s); } } end{&s};
    bool eof = false;
    // Reads only when bzlib has used up the previous block, because a refill overwrites in_buf.
    // Once a read gives 0, `eof` stays set and the input is not asked again.
    const auto refill = [&]() -> Status {
        if (s.avail_in != 0 || eof) return {};
        const std::size_t got = QV_TRY(in.read(in_buf.span()));
        eof = got == 0;
        s.next_in = reinterpret_cast<char*>(in_buf.data());
        s.avail_in = static_cast<unsigned>(got);
        return {};
    };
    for (;;) {
        QV_TRY(check_cancel(cancel));
        QV_TRY(refill());
        s.next_out = reinterpret_cast<char*>(out_buf.data());
        s.avail_out = static_cast<unsigned>(out_buf.size());
        const int r = BZ2_bzDecompress(&s);
        const std::size_t produced = out_buf.size() - s.avail_out;
        // Written before the result is looked at, so bytes decoded ahead of an error, or together
        // with the end of the stream, are still delivered.
        QV_TRY(out.write(out_buf.first(produced)));
        if (r == BZ_STREAM_END) {
            // Concatenated streams go on; the end of the input ends the data.
            QV_TRY(refill());
            // Bytes that remain are taken as another bzip2 stream; if they do not start like one,
            // the next round fails as damaged.
            if (s.avail_in == 0) return {};
            // These bytes already sit in in_buf and belong to the next stream. They are saved
            // because clearing `s` below forgets where they are.
            char* next = s.next_in;
            const unsigned avail = s.avail_in;
            BZ2_bzDecompressEnd(&s);
            // Clearing the state pointer also means that, if the init below fails, the guard's
            // BZ2_bzDecompressEnd finds nothing to free a second time.
            s = bz_stream{};
            QV_ENSURE(BZ2_bzDecompressInit(&s, 0, 0) == BZ_OK, ArchiveError::io_text("bzip2: decoder init failed"));
            s.next_in = next;
            s.avail_in = avail;
            continue;
        }
        QV_ENSURE(r == BZ_OK, ArchiveError::io_text(fmt::format("bzip2: damaged data (error {})", r)));
        // No input left is not enough to call the data short, since the decoder may still be
        // giving out what it holds. Only a round that also produces nothing shows that the end of
        // the stream will not come.
        QV_ENSURE(!(eof && s.avail_in == 0 && produced == 0),
                  ArchiveError::io_text("bzip2: compressed data ends early"));
    }
}

Status run_zstd(PackedInput& in, StepOutput& out, const CancelFlag& cancel) {
    ZSTD_DStream* ds = ZSTD_createDStream();
    QV_ENSURE(ds != nullptr, ArchiveError::io_text("zstd: decoder init failed"));
    struct Free { ZSTD_DStream* d; ~Free() { ZSTD_freeDStream(d); } } guard{ds};
    Buffer in_buf(in.block_size()), out_buf(BLOCK);
    // The decoder's latest answer: 0 when a frame is complete and fully given out, otherwise a
    // sign that more is due. Starting at 0 lets an input without a single byte count as empty
    // output.
    std::size_t last = 0;
    for (;;) {
        QV_TRY(check_cancel(cancel));
        const std::size_t got = QV_TRY(in.read(in_buf.span()));
        if (got == 0) break;
        ZSTD_inBuffer input{in_buf.data(), got, 0};
        // One input block can expand into many output blocks, so it is offered again until used
        // up. When a frame ends inside the block, the next call starts on the frame that follows.
        while (input.pos < input.size) {
            ZSTD_outBuffer output{out_buf.data(), out_buf.size(), 0};
            last = ZSTD_decompressStream(ds, &output, &input);
            QV_ENSURE(!ZSTD_isError(last),
                      ArchiveError::io_text(fmt::format("zstd: {}", ZSTD_getErrorName(last))));
            QV_TRY(out.write(out_buf.first(output.pos)));
        }
    }
    // Flush what the decoder still holds; 0 from the last call means the frame ended there.
    while (last != 0) {
        ZSTD_inBuffer input{nullptr, 0, 0};
        ZSTD_outBuffer output{out_buf.data(), out_buf.size(), 0};
        last = ZSTD_decompressStream(ds, &output, &input);
        QV_ENSURE(!ZSTD_isError(last), ArchiveError::io_text(fmt::format("zstd: {}", ZSTD_getErrorName(last))));
        QV_TRY(out.write(out_buf.first(output.pos)));
        // With no input to add, an output buffer that is not filled means the decoder has nothing
        // more to give. `last` is then still above 0 and the check below reports the short data;
        // without this break the loop could go on forever.
        if (output.pos < output.size) break;
    }
    QV_ENSURE(last == 0, ArchiveError::io_text("zstd: compressed data ends early"));
    return {};
}

Status run_deflate(PackedInput& in, StepOutput& out, const CancelFlag& cancel, std::string_view label) {
    z_stream z{};
    // Negative window bits select raw Deflate, without a zlib header or checksum, and 15 allows
    // the full 32 KiB window (2^15 bytes).
    QV_ENSURE(inflateInit2(&z, -15) == Z_OK, ArchiveError::limit(fmt::format("{}: 内存分配失败", label)));
    struct End { z_stream* z; ~End() { inflateEnd(z); } } end{&z};
    Buffer in_buf(in.block_size()), out_buf(BLOCK);
    const ArchiveError damaged = corrupt(fmt::format("{}: 压缩流意外结束或数据损坏", label));
    for (;;) {
        QV_TRY(check_cancel(cancel));
        if (z.avail_in == 0) {
            const std::size_t got = QV_TRY(in.read(in_buf.span()));
            // Success is returned only at Z_STREAM_END, so input that runs out earlier is an
            // error, even for an empty packed stream. Bytes after the end of the stream are not
            // looked at.
            QV_ENSURE(got > 0, damaged);
            z.next_in = in_buf.data();
            z.avail_in = static_cast<uInt>(got);
        }
        z.next_out = out_buf.data();
        z.avail_out = static_cast<uInt>(out_buf.size());
        const int r = inflate(&z, Z_NO_FLUSH);
        QV_TRY(out.write(out_buf.first(out_buf.size() - z.avail_out)));
        if (r == Z_STREAM_END) return {};
        // zlib gives Z_BUF_ERROR when a call could make no progress, which is not fatal. The next
        // round offers an empty output buffer, and new input if the old is used up.
        QV_ENSURE(r == Z_OK || r == Z_BUF_ERROR, damaged);
    }
}

// The Deflate64 codec, fed through its source and sink ends.
Status run_deflate64(PackedInput& in, StepOutput& out, const CancelFlag& cancel) {
    // This function has no loop of its own, so a cancel is checked on each read the codec makes.
    // The Sink passes through StepOutput::write, which keeps the cap and the progress reports
    // working as for the other methods.
    struct Source final : codec::ByteSource {
        PackedInput& in;
        const CancelFlag& cancel;
        Source(PackedInput& i, const CancelFlag& c) : in(i), cancel(c) {}
        Result<std::size_t> read(std::span<std::uint8_t> buf) override {
            QV_TRY(check_cancel(cancel));
            return in.read(buf);
        }
    } source(in, cancel);
    struct Sink final : codec::EntrySink {
        StepOutput& out;
        explicit Sink(StepOutput& o) : out(o) {}
        Status write_all(std::span<const std::uint8_t> data) override { return out.write(data); }
    } sink(out);
    return codec::inflate64(source, sink);
}

Status run_aes(const Coder& coder, PackedInput& in, StepOutput& out, const Unlock& unlock, const CancelFlag& cancel) {
    QV_ENSURE(unlock.password.has_value(), ArchiveError::password_required());
    const AesParams params = QV_TRY(parse_aes_props(coder.props));
    // Must come before key_for, where the cost is paid: a power of 24 is 16,777,216 rounds and is
    // accepted, 25 is refused.
    QV_ENSURE(params.num_cycles_power <= MAX_AES_CYCLES_POWER || params.num_cycles_power == 0x3F,
              ArchiveError::unsupported(
                  fmt::format("7z AES 密钥派生轮数 2^{} 过多，暂不支持", params.num_cycles_power)));
    // Writers may store fewer than 16 IV bytes (7-Zip 9.x and py7zr write 8); the rest are zeros.
    QV_ENSURE(params.iv.size() <= 16, corrupt("AES IV 必须为 16 字节"));
    std::array<std::uint8_t, 16> iv{};
    std::copy(params.iv.begin(), params.iv.end(), iv.begin());
    const auto key = unlock.keys.key_for(params, *unlock.password);
    // One cipher object serves the whole stream. CBC mixes each 16-byte block with the ciphertext
    // of the one before, so the chain must continue from one read to the next.
    AesCbc cbc = cbc_new(key, iv, false);
    Buffer buf(BLOCK);
    std::size_t carry = 0;  // bytes of an unfinished block at the start of the buffer
    for (;;) {
        QV_TRY(check_cancel(cancel));
        const std::size_t got = QV_TRY(in.read(buf.subspan(carry)));
        if (got == 0) return {};  // a partial block at the end is padding noise
        const std::size_t have = carry + got;
        // Rounds down to whole 16-byte cipher blocks: 1000 bytes give 992 to decrypt and a carry
        // of 8. The carry stays below 16, so the next read always has space, and a read of 0 can
        // only mean the end of the input.
        const std::size_t whole = have & ~std::size_t{15};
        cbc.process(buf.first(whole));
        // The packed stream is padded to whole blocks; the coder's unpack size ends the data.
        const std::uint64_t keep = std::min<std::uint64_t>(whole, out.room().value_or(whole));
        QV_TRY(out.write(buf.first(static_cast<std::size_t>(keep))));
        // With an unpack size of 21 and 32 decrypted bytes, 21 are written and the step ends here.
        // Trimming first matters because StepOutput would refuse the padding as output past the
        // declared size.
        if (keep < whole) return {};
        carry = have - whole;
        std::memmove(buf.data(), buf.data() + whole, carry);
    }
}

// The converters work in place and return the address where they stopped. run_branch turns it into
// the number of finished bytes.
Byte* convert_branch(BranchArch arch, Byte* data, SizeT size, UInt32 pc) {
    switch (arch) {
        case BranchArch::Ppc: return z7_BranchConv_PPC_Dec(data, size, pc);
        case BranchArch::Ia64: return z7_BranchConv_IA64_Dec(data, size, pc);
        case BranchArch::Arm: return z7_BranchConv_ARM_Dec(data, size, pc);
        case BranchArch::Armt: return z7_BranchConv_ARMT_Dec(data, size, pc);
        case BranchArch::Sparc: return z7_BranchConv_SPARC_Dec(data, size, pc);
        case BranchArch::Arm64: return z7_BranchConv_ARM64_Dec(data, size, pc);
        case BranchArch::RiscV: return z7_BranchConv_RISCV_Dec(data, size, pc);
        case BranchArch::None: break;
    }
    return data;
}

// The branch converters leave an unfinished instruction at the end of what they are given; it is
// carried into the next block, and written unchanged at the end of the stream.
Status run_branch(const MethodInfo& method, const Coder& coder, PackedInput& in, StepOutput& out,
                  const CancelFlag& cancel) {
    // Each read asks for a full BLOCK behind the carried bytes, so the carry has to fit in the 64
    // spare ones.
    Buffer buf(BLOCK + 64);
    std::size_t carry = 0;
    UInt32 pc = 0;
    // The x86 converter remembers the bytes just before its position, so this has to survive from
    // block to block. The other converters need only `pc`.
    UInt32 x86_state = Z7_BRANCH_CONV_ST_X86_STATE_INIT_VAL;
    // ARM64 and RISC-V may carry the start address as their property.
    if ((method.arch == BranchArch::Arm64 || method.arch == BranchArch::RiscV) && coder.props.size() == 4)
        std::memcpy(&pc, coder.props.data(), 4);
    for (;;) {
        QV_TRY(check_cancel(cancel));
        const std::size_t got = QV_TRY(in.read(buf.span().subspan(carry, BLOCK)));
        if (got == 0) return out.write(buf.first(carry));
        const std::size_t have = carry + got;
        Byte* end = method.kind == CoderKind::BcjX86
                        ? z7_BranchConvSt_X86_Dec(buf.data(), have, pc, &x86_state)
                        : convert_branch(method.arch, buf.data(), have, pc);
        const std::size_t done = static_cast<std::size_t>(end - buf.data());
        QV_TRY(out.write(buf.first(done)));
        // `pc` is the stream position of the buffer's first byte, which the converters need to
        // turn absolute branch targets back into relative ones. It moves by the bytes finished,
        // not those read: if 1,048,572 of 1,048,576 are done, the 4 carried bytes start the next
        // round at the right address. Counting them twice would shift every later target.
        pc += static_cast<UInt32>(done);
        carry = have - done;
        std::memmove(buf.data(), buf.data() + done, carry);
    }
}

Status run_delta(const MethodInfo& method, const Coder& coder, PackedInput& in, StepOutput& out,
                 const CancelFlag& cancel) {
    Buffer buf(in.block_size());
    if (method.published_delta) {
        // The published filter: distance = property byte + 1, adding the byte that many
        // positions back in the output.
        const unsigned distance = (coder.props.empty() ? 0u : coder.props[0]) + 1u;
        // Keeps the latest output bytes between calls, so the distance can reach back into the
        // previous block. A property byte of 3 means distance 4, and 255 means 256, the most the
        // state can hold.
        Byte state[DELTA_STATE_SIZE];
        Delta_Init(state);
        for (;;) {
            QV_TRY(check_cancel(cancel));
            const std::size_t got = QV_TRY(in.read(buf.span()));
            if (got == 0) return {};
            Delta_Decode(state, distance, buf.data(), got);
            QV_TRY(out.write(buf.first(got)));
        }
    }
    // This system's own filter: distance = the property byte (0 or none: 1), adding the input
    // byte that many positions back.
    const std::size_t distance = coder.props.empty() || coder.props[0] == 0 ? 1 : coder.props[0];
    // A ring of the last `distance` input bytes. It starts as zeros, so the first `distance` bytes
    // come out unchanged.
    std::vector<std::uint8_t> history(distance, 0);
    // Counts over the whole stream, so the ring's slots stay in step when a new block starts.
    std::uint64_t position = 0;
    for (;;) {
        QV_TRY(check_cancel(cancel));
        const std::size_t got = QV_TRY(in.read(buf.span()));
        if (got == 0) return {};
        for (std::size_t i = 0; i < got; ++i, ++position) {
            const std::size_t slot = position % distance;
            // Saved before the buffer is overwritten, because the history must hold input bytes
            // and not results. At distance 1 the input 5, 1, 1 gives 5, 6, 2 here, while the
            // published filter gives 5, 6, 7.
            const std::uint8_t input = buf[i];
            buf[i] = static_cast<std::uint8_t>(input + history[slot]);
            history[slot] = input;
        }
        QV_TRY(out.write(buf.first(got)));
    }
}

// Input length of a one-shot SDK decoder: its packed stream, or the rest of the file.
Result<std::uint64_t> sdk_input_length(const StepInput& input) {
    if (input.packed_limit) return *input.packed_limit;
    const Metadata meta = QV_TRY(metadata_retry(input.path));
    // An offset at or past the end gives 0; a plain subtraction would wrap to a huge length.
    return meta.size > input.offset ? meta.size - input.offset : 0;
}

Status run_lzma2(const Coder& coder, const StepInput& input, const StepTarget& output,
                 std::optional<std::uint64_t> unpack_size, const CancelFlag& cancel, std::string_view label,
                 const OnBytes& on_bytes, lzma::DecodeSpan span) {
    QV_ENSURE(coder.props.size() == 1, corrupt("LZMA2 属性应为 1 字节"));
    lzma::CFile in = QV_TRY(open_sdk_input(input));
    SdkOutput out = QV_TRY(SdkOutput::open(output));
    // An empty packed stream holds no LZMA2 data at all.
    QV_ENSURE(!input.packed_limit || *input.packed_limit > 0, lzma::codec_result_error(lzma::LZFILE_DATA, label));
    // A missing limit is passed as 0. It cannot be confused with a real packed size of 0, which
    // the check above has already turned away.
    const int result = lzma::lzma2_decode_file(in.get(), out.stream(), coder.props[0], unpack_size,
                                               input.packed_limit.value_or(0), cancel, span);
    // Closed before the result is judged: the last buffered bytes are written here, so a decoder
    // that reported success can still have lost its output.
    out.close();
    if (auto failed = out.failure(result, label)) return fail(std::move(*failed));
    // Reported once for the whole step. The length is measured because LZMA2 marks its own end and
    // can run without an unpack size.
    if (on_bytes) on_bytes(out.length());
    return {};
}

// The decoders called here take no cancel flag, so run_coder's check beforehand is where a cancel
// is honoured.
Status run_lzma_or_ppmd(bool ppmd, const Coder& coder, const StepInput& input, const StepTarget& output,
                        std::optional<std::uint64_t> unpack_size, std::string_view label, const OnBytes& on_bytes,
                        lzma::DecodeSpan span) {
    // Both formats use one byte of model settings and a 4-byte memory size: the dictionary for
    // LZMA, the model's memory for PPMd.
    QV_ENSURE(coder.props.size() == 5, corrupt(ppmd ? "PPMd 属性应为 5 字节" : "LZMA 属性应为 5 字节"));
    // These raw streams do not state their length and need not carry an end mark, so the decoder
    // has to be told how much to produce.
    QV_ENSURE(unpack_size.has_value(), ppmd ? ppmd_size_missing_error() : lzma_size_missing_error());
    lzma::CFile in = QV_TRY(open_sdk_input(input));
    SdkOutput out = QV_TRY(SdkOutput::open(output));
    const std::uint64_t in_len = QV_TRY(sdk_input_length(input));
    const int result =
        ppmd ? lzma::lzfile_ppmd7_decode(in.get(), in_len, out.stream(), coder.props.data(), 5, *unpack_size, span)
             : lzma::lzfile_lzma_decode(in.get(), in_len, out.stream(), coder.props.data(), 5, *unpack_size, span);
    out.close();
    if (auto failed = out.failure(result, label)) return fail(std::move(*failed));
    if (on_bytes) on_bytes(*unpack_size);
    return {};
}

}  // namespace

// Either way the stream starts at the packed data's first byte, but it does not stop at
// packed_limit. The decoders are given the length separately.
Result<lzma::CFile> open_sdk_input(const StepInput& input) {
    if (input.file != nullptr) {
        lzma::CFile in(platform::open_stream_at(*input.file, input.offset));
        QV_ENSURE(in != nullptr, ArchiveError::last_os_error());
        return in;
    }
    lzma::CFile in = QV_TRY(lzma::fopen_read_retry(input.path));
    if (input.offset != 0) QV_TRY(lzma::seek_stream(in.get(), input.offset));
    return in;
}

Result<SdkOutput> SdkOutput::open(const StepTarget& target) {
    SdkOutput out;
    if (const auto* sink = std::get_if<OutputSink>(&target)) {
        // On the heap because the callback below keeps its raw address, which must not change when
        // `out` is moved to the caller. The callback also keeps a pointer into the target, so the
        // target must outlive this object.
        out.counted_ = std::make_unique<Counted>();
        out.counted_->pass = [counted = out.counted_.get(), sink](std::span<const std::uint8_t> data) {
            counted->bytes += data.size();
            (*sink)(data);
        };
        out.stream_.reset(platform::open_sink_stream(out.counted_->pass));
        QV_ENSURE(out.stream_ != nullptr, ArchiveError::last_os_error());
    } else {
        out.written_ = std::make_unique<Written>();
        if (const auto* given = std::get_if<File*>(&target)) {
            out.given_ = *given;
            out.written_->file = File::borrowed((*given)->fd());
        } else {
            out.path_ = std::get<std::filesystem::path>(target);
            out.written_->file =
                QV_TRY(with_retry("fopen_write", out.path_, [&] { return File::create(long_path(out.path_)); }));
        }
        // The stream is given the error slot that failure() reads later, which is how a system
        // error gets past a decoder that returns only a result code.
        out.stream_.reset(platform::open_write_stream(out.written_->file, out.written_->error));
        QV_ENSURE(out.stream_ != nullptr, ArchiveError::last_os_error());
    }
    return out;
}

// To be called once, since it leaves stream_ empty. release() hands the stream to fclose, so CFile
// does not close it again. When fclose fails the answer is already settled and the file's own
// close is not tried.
bool SdkOutput::close() {
    closed_ = std::fclose(stream_.release()) == 0;
    if (written_ && closed_) closed_ = written_->file.close().has_value();
    return closed_;
}

// Before close() even a good result counts as a failure, since closed_ starts false. If the
// decoder ended well but the final flush met a full disk, the result is LZFILE_OK with closed_
// false, and the stored system error is returned. For a sink, or when no system error was stored,
// the same case becomes LZFILE_WRITE. Other codes, such as damaged data, keep their own meaning.
std::optional<ArchiveError> SdkOutput::failure(int result, std::string_view label) const {
    if (result == lzma::LZFILE_OK && closed_) return std::nullopt;
    // A write that failed, in the coder or at the close: the system's reason (a full disk).
    if ((result == lzma::LZFILE_WRITE || result == lzma::LZFILE_OK) && written_ && written_->error != 0)
        return ArchiveError::io(written_->error);
    return lzma::codec_result_error(result == lzma::LZFILE_OK ? lzma::LZFILE_WRITE : result, label);
}

// A sink's output exists nowhere afterwards, so its bytes were counted as they passed. A file of
// the caller's is asked for its full size, and one created here is looked up by its path.
std::uint64_t SdkOutput::length() const {
    if (counted_) return counted_->bytes;
    if (given_) {
        auto size = given_->size();
        return size ? *size : 0;
    }
    auto meta = metadata_retry(path_);
    return meta ? meta->size : 0;
}

namespace {

Status run_coder(const Coder& coder, const StepInput& input, const StepTarget& output, const Unlock& unlock,
                 std::optional<std::uint64_t> unpack_size, const CancelFlag& cancel, std::string_view label,
                 const OnBytes& on_bytes, lzma::DecodeSpan span) {
    QV_TRY(check_cancel(cancel));
    const MethodInfo* method = find_method(coder.method_id);
    // BCJ2 joins several packed streams into one output, while a StepInput carries a single one.
    QV_ENSURE(method != nullptr && method->kind != CoderKind::Bcj2,
              ArchiveError::unsupported(fmt::format("7z 编码器 {} 暂不支持", coder_method_name(coder.method_id))));
    // These three open their own ends. They have to branch off before the PackedInput and
    // StepOutput below, or the output would be opened twice.
    switch (method->kind) {
        case CoderKind::Lzma2: return run_lzma2(coder, input, output, unpack_size, cancel, label, on_bytes, span);
        case CoderKind::Lzma: return run_lzma_or_ppmd(false, coder, input, output, unpack_size, label, on_bytes, span);
        case CoderKind::Ppmd: return run_lzma_or_ppmd(true, coder, input, output, unpack_size, label, on_bytes, span);
        default: break;
    }
    PackedInput in = QV_TRY(PackedInput::open(input));
    StepOutput out(unpack_size, label, on_bytes, span);
    // Created before any decoding, so a step that produces no bytes still leaves an empty file for
    // the next one to open.
    QV_TRY(out.create(output));
    switch (method->kind) {
        case CoderKind::Copy: QV_TRY(run_copy(in, out, cancel)); break;
        case CoderKind::Bzip2: QV_TRY(run_bzip2(in, out, cancel)); break;
        case CoderKind::Zstd: QV_TRY(run_zstd(in, out, cancel)); break;
        case CoderKind::Deflate: QV_TRY(run_deflate(in, out, cancel, label)); break;
        case CoderKind::Deflate64: QV_TRY(run_deflate64(in, out, cancel)); break;
        case CoderKind::Aes: QV_TRY(run_aes(coder, in, out, unlock, cancel)); break;
        case CoderKind::BcjX86:
        case CoderKind::Branch: QV_TRY(run_branch(*method, coder, in, out, cancel)); break;
        case CoderKind::Delta: QV_TRY(run_delta(*method, coder, in, out, cancel)); break;
        default: break;
    }
    // A failed close fails the step, even though the decoder itself ended well.
    return out.close();
}

}  // namespace

Status decode_coder(const Coder& coder, const StepInput& input, const StepTarget& output,
                    const Unlock& unlock, std::optional<std::uint64_t> unpack_size,
                    const CancelFlag& cancel, std::string_view label, const OnBytes& on_bytes,
                    lzma::DecodeSpan span) {
    // Only a path target can lie in the temporary root, so errors from a sink or from the caller's
    // open file are returned unchanged.
    auto done = run_coder(coder, input, output, unlock, unpack_size, cancel, label, on_bytes, span);
    // A step written into the temporary root names it when it had no room there.
    if (const auto* path = std::get_if<std::filesystem::path>(&output); path && !done)
        return fail(in_work_root(*path, std::move(done.error())));
    return done;
}

}  // namespace qv::sevenz
