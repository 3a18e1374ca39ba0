// Drives the LZMA SDK's decoders between C streams. Every record here lives for one call.
#include "engine/lzma/lzfile.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "Alloc.h"
#include "Bcj2.h"
#include "Lzma2DecMt.h"
#include "LzmaDec.h"
#include "Ppmd7.h"

namespace qv::lzma {
namespace {

// Sequential input over a FILE*, optionally limited to a byte count.
struct SeqReader {
    // The interface has to stay the first member: the SDK passes back a pointer to it, and
    // seq_read casts that to the whole record. SeqWriter, ProgressAdapter and PpmdByteReader rely
    // on the same layout.
    ISeqInStream vt;
    std::FILE* file;
    // Counts down only when `limited` is set; otherwise reading goes on to the end of the file.
    std::uint64_t remaining;
    bool limited;
};

// The SDK takes SZ_OK with a size of 0 as the end of the input, so a spent limit and a real end of
// file look alike to the decoder. A short read is allowed and simply reports what came.
SRes seq_read(ISeqInStreamPtr p, void* buf, size_t* size) {
    auto* reader = reinterpret_cast<SeqReader*>(const_cast<ISeqInStream*>(p));
    if (*size == 0) return SZ_OK;
    size_t want = *size;
    if (reader->limited) {
        if (reader->remaining == 0) {
            *size = 0;
            return SZ_OK;
        }
        want = static_cast<size_t>(std::min<std::uint64_t>(want, reader->remaining));
    }
    const size_t got = std::fread(buf, 1, want, reader->file);
    if (reader->limited) reader->remaining -= got;
    *size = got;
    // An error after some bytes is not reported yet: those bytes are delivered first, and the
    // error counts only on a call that reads nothing.
    if (got == 0 && std::ferror(reader->file)) return SZ_ERROR_READ;
    return SZ_OK;
}

struct SeqWriter {
    ISeqOutStream vt;
    std::FILE* file;
};

// There is no error code to return here; a count below `size` tells the SDK that the write failed.
size_t seq_write(ISeqOutStreamPtr p, const void* buf, size_t size) {
    auto* writer = reinterpret_cast<SeqWriter*>(const_cast<ISeqOutStream*>(p));
    return std::fwrite(buf, 1, size, writer->file);
}

struct ProgressAdapter {
    ICompressProgress vt;
    LzfileProgress callback;
    void* context;
};

// A nonzero answer from the callback becomes SZ_ERROR_PROGRESS, which stops the decoder and which
// map_lzma2_result turns into LZFILE_CANCELLED.
SRes progress_call(ICompressProgressPtr p, UInt64 in, UInt64 out) {
    auto* adapter = reinterpret_cast<ProgressAdapter*>(const_cast<ICompressProgress*>(p));
    if (adapter->callback == nullptr) return SZ_OK;
    return adapter->callback(adapter->context, in, out) != 0 ? SZ_ERROR_PROGRESS : SZ_OK;
}

// Buffered bytes may fail to reach the disk only at the flush, so a decode counts as successful
// after it. An earlier error is kept, as it is nearer to the cause.
int flush_result(std::FILE* out, int result) {
    if (std::fflush(out) != 0 && result == LZFILE_OK) return LZFILE_WRITE;
    return result;
}

// The LZMA2 dictionary size a property byte stands for (40 and above: the largest).
std::uint64_t lzma2_dict_size(unsigned prop) {
    if (prop >= 40) return 0xFFFFFFFFull;
    // The low bit picks 2 or 3 and the rest the shift: 0 gives 2 << 11 = 4096, 1 gives 3 << 11 =
    // 6144, and 24 gives 2 << 23 = 16 MiB.
    return static_cast<std::uint64_t>(2 | (prop & 1)) << (prop / 2 + 11);
}

// Truncated and corrupt input share LZFILE_DATA; a property the decoder does not support counts as
// a parameter error.
int map_lzma2_result(SRes res) {
    switch (res) {
        case SZ_OK: return LZFILE_OK;
        case SZ_ERROR_DATA: case SZ_ERROR_INPUT_EOF: return LZFILE_DATA;
        case SZ_ERROR_MEM: return LZFILE_MEMORY;
        case SZ_ERROR_UNSUPPORTED: case SZ_ERROR_PARAM: return LZFILE_PARAM;
        case SZ_ERROR_WRITE: return LZFILE_WRITE;
        case SZ_ERROR_PROGRESS: return LZFILE_CANCELLED;
        default: return LZFILE_OTHER;
    }
}

}  // namespace

int lzfile_lzma2_decode(std::FILE* in, std::FILE* out, std::uint8_t dict_prop, const std::uint64_t* unpack_size,
                        std::uint64_t input_limit, LzfileProgress progress, void* context, DecodeSpan span) {
    // A stream never refers further back than its own output, so a known size bounds the
    // dictionary the decoder allocates.
    if (unpack_size != nullptr && dict_prop <= 40) {
        // The floor of 4096 is the size that property 0 stands for. With 1 MiB of output, property
        // 24 steps down to 16: that is exactly 1 MiB, while 15 would give only 768 KiB. A property
        // above 40 is not touched and reaches the decoder as it came.
        const std::uint64_t need = std::max<std::uint64_t>(*unpack_size, 4096);
        while (dict_prop > 0 && lzma2_dict_size(dict_prop - 1u) >= need) --dict_prop;
    }
    CLzma2DecMtHandle decoder = Lzma2DecMt_Create(&g_AlignedAlloc, &g_BigAlloc);
    if (decoder == nullptr) return LZFILE_MEMORY;
    CLzma2DecMtProps props;
    Lzma2DecMtProps_Init(&props);
    // No larger an input buffer than the packed stream: a block of a few bytes is common.
    if (input_limit != 0 && input_limit < props.inBufSize_ST) props.inBufSize_ST = static_cast<size_t>(input_limit);
    // A limit of 0 switches the counting off instead of meaning empty input.
    SeqReader reader{{seq_read}, in, input_limit, input_limit != 0};
    SeqWriter writer{{seq_write}, out};
    ProgressAdapter adapter{{progress_call}, progress, context};
    UInt64 in_processed = 0;
    int is_mt = 0;
    // For a whole stream the decoder must also find the end of the data at the stated size; for
    // any other span it may stop once that much output is made.
    const int must_finish = span == DecodeSpan::Whole ? 1 : 0;
    const SRes res = Lzma2DecMt_Decode(decoder, dict_prop, &props, &writer.vt, unpack_size, must_finish, &reader.vt,
                                       &in_processed, &is_mt, progress != nullptr ? &adapter.vt : nullptr);
    Lzma2DecMt_Destroy(decoder);
    return flush_result(out, map_lzma2_result(res));
}

// Runs the one-call-at-a-time LZMA decoder over two local buffers, refilling the input when it is
// used up and writing the output after each step, until `unpack_size` bytes are out or something
// ends it early.
int lzfile_lzma_decode(std::FILE* in, std::uint64_t in_len, std::FILE* out, const std::uint8_t* props,
                       std::uint32_t prop_count, std::uint64_t unpack_size, DecodeSpan span) {
    if (prop_count != LZMA_PROPS_SIZE) return LZFILE_OTHER;
    // Like LZMA2: the dictionary never needs to exceed the output.
    std::uint8_t local_props[LZMA_PROPS_SIZE];
    // The dictionary size may be lowered below, so the caller's bytes are copied first. Byte 0
    // holds the literal and position settings, and the next four the dictionary size.
    std::memcpy(local_props, props, LZMA_PROPS_SIZE);
    std::uint32_t dict = 0;
    std::memcpy(&dict, local_props + 1, 4);
    const std::uint64_t need = std::max<std::uint64_t>(unpack_size, 4096);
    // A 64 MiB dictionary with 100000 bytes of output is cut to 100000, which spares the
    // allocation without changing what decodes.
    if (dict > need) {
        dict = static_cast<std::uint32_t>(need);
        std::memcpy(local_props + 1, &dict, 4);
    }
    CLzmaDec dec;
    // Clears the decoder's pointers, since LzmaDec_Allocate looks at them to decide whether
    // earlier buffers can be kept or must be freed.
    LzmaDec_CONSTRUCT(&dec)
    const SRes alloc = LzmaDec_Allocate(&dec, local_props, LZMA_PROPS_SIZE, &g_Alloc);
    if (alloc == SZ_ERROR_MEM) return LZFILE_MEMORY;
    if (alloc != SZ_OK) return LZFILE_OTHER;
    LzmaDec_Init(&dec);

    // Left uninitialised and no larger than the stream needs: small blocks are common.
    const auto in_size = static_cast<size_t>(std::clamp<std::uint64_t>(in_len, 1, 1 << 16));
    // The lower bound of 1 keeps the buffer non-empty for a size of 0. An output of 300 bytes gets
    // 300, and one of 5 MiB gets 1 MiB and is decoded in several rounds.
    const auto out_size = static_cast<size_t>(std::clamp<std::uint64_t>(unpack_size, 1, 1 << 20));
    const auto in_buf = std::make_unique_for_overwrite<Byte[]>(in_size);
    const auto out_buf = std::make_unique_for_overwrite<Byte[]>(out_size);
    size_t in_pos = 0;
    size_t in_fill = 0;
    std::uint64_t in_left = in_len;
    std::uint64_t out_left = unpack_size;
    int result = LZFILE_OK;
    while (out_left > 0) {
        // Refills only once the buffer is fully consumed, so unread bytes are not overwritten. A
        // read that yields nothing sets `in_left` to 0, and the end check at the foot of the loop
        // can then fire.
        if (in_pos == in_fill && in_left > 0) {
            const size_t want = static_cast<size_t>(std::min<std::uint64_t>(in_left, in_size));
            in_fill = std::fread(in_buf.get(), 1, want, in);
            in_pos = 0;
            in_left = in_fill == 0 ? 0 : in_left - in_fill;
        }
        // Both lengths go in as room and input available, and come back as bytes produced and
        // consumed.
        SizeT dest_len = static_cast<SizeT>(std::min<std::uint64_t>(out_left, out_size));
        SizeT src_len = in_fill - in_pos;
        // The strict finish is asked for only when the remaining output fits this buffer. For 2.5
        // MiB the first two full rounds use LZMA_FINISH_ANY and the last half MiB LZMA_FINISH_END.
        const bool last = dest_len == out_left && span == DecodeSpan::Whole;
        const ELzmaFinishMode finish = last ? LZMA_FINISH_END : LZMA_FINISH_ANY;
        ELzmaStatus status = LZMA_STATUS_NOT_SPECIFIED;
        const SRes res = LzmaDec_DecodeToBuf(&dec, out_buf.get(), &dest_len, in_buf.get() + in_pos, &src_len,
                                             finish, &status);
        in_pos += src_len;
        // Written before `res` is looked at, so bytes decoded ahead of a data error still reach
        // the output.
        if (dest_len > 0 && std::fwrite(out_buf.get(), 1, dest_len, out) != dest_len) {
            result = LZFILE_OTHER;
            break;
        }
        out_left -= dest_len;
        if (res != SZ_OK) {
            result = res == SZ_ERROR_MEM ? LZFILE_MEMORY : res == SZ_ERROR_INPUT_EOF ? LZFILE_DATA : LZFILE_OTHER;
            break;
        }
        if (status == LZMA_STATUS_FINISHED_WITH_MARK) break;
        // Exhausted input alone is not the end, because the decoder can still hold output to
        // deliver; only a round that also produces nothing proves a truncated stream.
        if (dest_len == 0 && src_len == 0 && in_pos == in_fill && in_left == 0) {
            result = LZFILE_DATA;  // the input ended before the output was complete
            break;
        }
    }
    LzmaDec_Free(&dec, &g_Alloc);
    return flush_result(out, result);
}

namespace {

struct PpmdByteReader {
    IByteIn vt;
    std::FILE* file;
    std::uint64_t remaining;
    std::uint8_t buffer[1 << 16];
    std::uint64_t pos;
    std::uint64_t filled;
    // The byte callback cannot return an error, so this flag is how the decode loop learns that
    // the input ran out.
    int at_end;
};

// Past the end it hands out zeros, which the model would decode as if they were data. The caller
// therefore has to check `at_end` after each symbol. A failed read is treated like the end.
Byte ppmd_read_byte(IByteInPtr p) {
    auto* reader = reinterpret_cast<PpmdByteReader*>(const_cast<IByteIn*>(p));
    if (reader->pos == reader->filled) {
        if (reader->remaining == 0) {
            reader->at_end = 1;
            return 0;
        }
        const size_t want = static_cast<size_t>(std::min<std::uint64_t>(reader->remaining, sizeof reader->buffer));
        const size_t got = std::fread(reader->buffer, 1, want, reader->file);
        if (got == 0) {
            reader->at_end = 1;
            return 0;
        }
        reader->remaining -= got;
        reader->pos = 0;
        reader->filled = got;
    }
    return reader->buffer[reader->pos++];
}

}  // namespace

int lzfile_ppmd7_decode(std::FILE* in, std::uint64_t in_len, std::FILE* out, const std::uint8_t* props,
                        int prop_count, std::uint64_t unpack_size, DecodeSpan span) {
    if (prop_count != 5) return LZFILE_PARAM;
    // Byte 0 is the model order and the next four are its memory size; both are checked before
    // anything is allocated.
    const unsigned order = props[0];
    std::uint32_t mem = 0;
    std::memcpy(&mem, props + 1, 4);
    if (order < PPMD7_MIN_ORDER || order > PPMD7_MAX_ORDER) return LZFILE_PARAM;
    if (mem < PPMD7_MIN_MEM_SIZE || mem > PPMD7_MAX_MEM_SIZE) return LZFILE_PARAM;

    // On the heap because of its 64 KiB buffer, and not initialised, so each field except the
    // buffer has to be set by hand here.
    auto reader = std::make_unique_for_overwrite<PpmdByteReader>();
    reader->vt.Read = ppmd_read_byte;
    reader->file = in;
    reader->remaining = in_len;
    reader->pos = reader->filled = 0;
    reader->at_end = 0;

    auto model = std::make_unique<CPpmd7>();
    Ppmd7_Construct(model.get());
    if (!Ppmd7_Alloc(model.get(), mem, &g_BigAlloc)) return LZFILE_MEMORY;
    Ppmd7_Init(model.get(), order);
    // Must be set before Ppmd7z_RangeDec_Init, which already reads through it.
    model->rc.dec.Stream = &reader->vt;

    int result = LZFILE_OK;
    const auto out_size = static_cast<size_t>(std::clamp<std::uint64_t>(unpack_size, 1, 1 << 16));
    const auto out_buf = std::make_unique_for_overwrite<std::uint8_t[]>(out_size);
    size_t out_fill = 0;
    // Input that ends inside the range decoder's opening bytes is damaged data like any other
    // early end: the caller expects the whole output after a success.
    if (!Ppmd7z_RangeDec_Init(&model->rc.dec) || reader->at_end) {
        result = LZFILE_DATA;
    } else {
        for (std::uint64_t i = 0; i < unpack_size; ++i) {
            const int symbol = Ppmd7z_DecodeSymbol(model.get());
            // Checked before the symbol is stored, so a value decoded from filler zeros is
            // dropped. A negative symbol is an end mark or a data error, and either comes too
            // early here.
            if (reader->at_end || symbol < 0) {
                result = LZFILE_DATA;
                break;
            }
            out_buf[out_fill++] = static_cast<std::uint8_t>(symbol);
            if (out_fill == out_size) {
                if (std::fwrite(out_buf.get(), 1, out_fill, out) != out_fill) {
                    result = LZFILE_WRITE;
                    break;
                }
                out_fill = 0;
            }
        }
        // The loop writes only full buffers; this writes the remainder, and only after a clean
        // run.
        if (result == LZFILE_OK && out_fill > 0 && std::fwrite(out_buf.get(), 1, out_fill, out) != out_fill)
            result = LZFILE_WRITE;
        const bool whole = span == DecodeSpan::Whole;
        // Only a whole stream leaves the range decoder in its final state; a shorter span stops in
        // the middle, where this check would fail.
        if (result == LZFILE_OK && whole && !Ppmd7z_RangeDec_IsFinishedOK(&model->rc.dec)) result = LZFILE_DATA;
    }
    Ppmd7_Free(model.get(), &g_BigAlloc);
    return flush_result(out, result);
}

namespace {

constexpr size_t BCJ2_WINDOW = 1 << 16;

// Tops a window up from its stream; the call and jump streams come in whole 32-bit words.
bool bcj2_fill(int stream, std::FILE* in, std::uint64_t& remaining, std::uint8_t* window, size_t& filled) {
    size_t want = static_cast<size_t>(std::min<std::uint64_t>(remaining, BCJ2_WINDOW - filled));
    const bool word_stream = BCJ2_IS_32BIT_STREAM(stream);
    // Applies only while more input will follow, and ends the window on a word boundary. The last
    // piece is not rounded, so an odd tail shows up in the check below.
    if (word_stream && want < remaining) want = ((filled + want) & ~size_t{3}) - filled;
    const size_t got = want == 0 ? 0 : std::fread(window + filled, 1, want, in);
    filled += got;
    remaining -= got;
    if (got < want) remaining = 0;  // the stream ended before its stated length
    // A call stream of 10 bytes leaves 10 & 3 = 2 bytes that form no word, so the input is
    // damaged.
    if (word_stream && remaining == 0 && (filled & 3) != 0) return false;
    return true;
}

}  // namespace

int lzfile_bcj2_decode(std::FILE* const in[4], const std::uint64_t lengths[4], std::FILE* out,
                       std::uint64_t out_size) {
    // One block holds the four windows, with stream `s` starting at `s * BCJ2_WINDOW`.
    std::unique_ptr<std::uint8_t[]> windows(new (std::nothrow) std::uint8_t[4 * BCJ2_WINDOW]);
    std::unique_ptr<std::uint8_t[]> out_buf(new (std::nothrow) std::uint8_t[BCJ2_WINDOW]);
    if (!windows || !out_buf) return LZFILE_MEMORY;
    CBcj2Dec dec;
    Bcj2Dec_Init(&dec);
    std::uint64_t remaining[4];
    size_t filled[4] = {0, 0, 0, 0};
    for (int s = 0; s < 4; ++s) {
        remaining[s] = lengths[s];
        if (!bcj2_fill(s, in[s], remaining[s], windows.get() + s * BCJ2_WINDOW, filled[s])) return LZFILE_DATA;
    }
    std::uint64_t done = 0;
    int result = LZFILE_OK;
    while (done < out_size) {
        // The pointers are set again each round, because the refill below moves unread bytes to
        // the front of their windows.
        for (int s = 0; s < 4; ++s) {
            dec.bufs[s] = windows.get() + s * BCJ2_WINDOW;
            dec.lims[s] = dec.bufs[s] + filled[s];
        }
        // An output of 100000 bytes takes a round of up to 65536 and leaves the rest for later, so
        // the decoder cannot run past the stated size.
        const size_t room = static_cast<size_t>(std::min<std::uint64_t>(out_size - done, BCJ2_WINDOW));
        dec.dest = out_buf.get();
        dec.destLim = out_buf.get() + room;
        // Returns SZ_OK also when it merely needs more input or room. The loop does not ask which:
        // it empties the output and tops up all four windows.
        const SRes res = Bcj2Dec_Decode(&dec);
        if (res != SZ_OK) {
            result = res == SZ_ERROR_WRITE ? LZFILE_WRITE : LZFILE_DATA;
            break;
        }
        const size_t produced = static_cast<size_t>(dec.dest - out_buf.get());
        if (produced > 0 && std::fwrite(out_buf.get(), 1, produced, out) != produced) {
            result = LZFILE_WRITE;
            break;
        }
        done += produced;
        if (done == out_size) break;
        bool consumed_any = false;
        for (int s = 0; s < 4; ++s) {
            std::uint8_t* window = windows.get() + s * BCJ2_WINDOW;
            const size_t used = static_cast<size_t>(dec.bufs[s] - window);
            if (used > 0) consumed_any = true;
            // With 65536 bytes held and 65532 used, the last 4 move to the front and 65532 become
            // free for the refill.
            std::memmove(window, window + used, filled[s] - used);
            filled[s] -= used;
            const size_t before = filled[s];
            if (!bcj2_fill(s, in[s], remaining[s], window, filled[s])) {
                result = LZFILE_DATA;
                // Leaves only the loop over the streams; the check after it ends the decode.
                break;
            }
            if (filled[s] != before) consumed_any = true;
        }
        if (result != LZFILE_OK) break;
        // Nothing produced, consumed or refilled means the next round would be the same, so the
        // loop would never end: a stream ran out before the output was complete.
        if (produced == 0 && !consumed_any) {
            result = LZFILE_DATA;
            break;
        }
    }
    return flush_result(out, result);
}

}  // namespace qv::lzma
