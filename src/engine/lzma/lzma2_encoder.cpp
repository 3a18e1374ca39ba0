/*
 * Compresses bytes from memory, a file or a pull function into a bare LZMA2 stream on disk. All
 * three entry points end in run_encode, which wraps the output, the input and the progress hook in
 * structs the SDK calls back through. A callback can hand the SDK only a code or a count, so the
 * output and input structs also keep the detailed error, and run_encode looks there before it
 * translates the SDK's code. The encoder handle is created and configured first, then passed to
 * each encode call.
 */
#include "engine/lzma/lzma2_encoder.h"

#include <atomic>
#include <optional>
#include <vector>

#include "Alloc.h"
#include "Lzma2Enc.h"
#include "engine/core/file_helpers.h"
#include "engine/core/work_files.h"
#include "base/paths.h"
#include "engine/lzma/result.h"

namespace qv::lzma {

// Owns the SDK encoder. The pointer is null only while lzfile_lzma2_enc_create is still building
// the handle.
struct Lzma2EncoderHandle {
    CLzma2EncHandle encoder = nullptr;
};

void Lzma2EncoderDeleter::operator()(Lzma2EncoderHandle* handle) const { lzfile_lzma2_enc_free(handle); }

namespace {

// Its first error is kept, so that the caller sees why the output took no more (a full disk).
struct FileOut {
    // Must stay the first member: the SDK hands the callback the address of vt, and file_out_write
    // casts it back to FileOut.
    ISeqOutStream vt;
    File* file;
    std::optional<ArchiveError> error;
};

// The SDK takes a count smaller than `size` as a failed write and ends with SZ_ERROR_WRITE. After
// one failure every later call returns 0 without touching the file, so nothing is appended behind
// a gap.
size_t file_out_write(ISeqOutStreamPtr p, const void* buf, size_t size) {
    auto* self = reinterpret_cast<FileOut*>(const_cast<ISeqOutStream*>(p));
    if (self->error) return 0;
    if (auto written = self->file->write_all(std::span(static_cast<const std::uint8_t*>(buf), size)); !written) {
        self->error = std::move(written.error());
        return 0;
    }
    return size;
}

// Input pulled from a function; its first error is kept so that the caller sees the real reason
// (a file that vanished, a cancel) rather than the SDK's read error.
struct SourceIn {
    // First member for the same reason as in FileOut: source_in_read casts its address back to
    // SourceIn.
    ISeqInStream vt;
    const EncodeSource* source;
    std::optional<ArchiveError> error;
};

// On entry `size` holds the room in `buf`, on return the bytes delivered. SZ_OK with zero bytes
// tells the encoder that the input has ended, so a failure must return an error code instead of
// just an empty read.
SRes source_in_read(ISeqInStreamPtr p, void* buf, size_t* size) {
    auto* self = reinterpret_cast<SourceIn*>(const_cast<ISeqInStream*>(p));
    if (*size == 0) return SZ_OK;
    auto got = (*self->source)(std::span(static_cast<std::uint8_t*>(buf), *size));
    if (!got) {
        if (!self->error) self->error = std::move(got.error());
        *size = 0;
        return SZ_ERROR_READ;
    }
    *size = *got;
    return SZ_OK;
}

// The encoder's threads call this; it only reads the cancel flag and calls the hook.
struct ProgressAdapter {
    // First member, because progress_report casts its address back to ProgressAdapter.
    ICompressProgress vt;
    const CodecProgressHook* hook;
    const CancelFlag* cancel;
};

// A result other than SZ_OK makes the encoder stop, so this is the point where a cancel takes
// effect. SZ_ERROR_PROGRESS then comes back from the encode call and map_encode_result turns it
// into LZFILE_CANCELLED.
SRes progress_report(ICompressProgressPtr p, UInt64 in_size, UInt64 out_size) {
    auto* self = reinterpret_cast<ProgressAdapter*>(const_cast<ICompressProgress*>(p));
    if (cancelled(*self->cancel)) return SZ_ERROR_PROGRESS;
    // The SDK passes all ones for a size it does not know. Counting that as 0 keeps it from
    // winning the max below.
    const std::uint64_t in = in_size == static_cast<UInt64>(-1) ? 0 : in_size;
    const std::uint64_t out = out_size == static_cast<UInt64>(-1) ? 0 : out_size;
    // The hook may be empty. Sizes of 1000 in and 300 out report (1000, 1000); an unknown input
    // with 300 out reports (300, 0).
    if (*self->hook) (*self->hook)(std::max(in, out), in);
    return SZ_OK;
}

// A read error has no case of its own, since run_encode returns the source's stored error before
// it gets here.
int map_encode_result(SRes res) {
    switch (res) {
    case SZ_OK: return LZFILE_OK;
    case SZ_ERROR_MEM: return LZFILE_MEMORY;
    case SZ_ERROR_PARAM: return LZFILE_PARAM;
    case SZ_ERROR_WRITE: return LZFILE_WRITE;
    case SZ_ERROR_PROGRESS: return LZFILE_CANCELLED;
    default: return LZFILE_OTHER;
    }
}

// A non-null `input` is pulled from and `data` is ignored; a null `input` means that `data` is the
// whole input. The adapters live on this stack frame, which is enough because the encode call
// returns only when the work is over. Nothing here removes a partly written output after a
// failure.
Result<std::uint64_t> run_encode(Lzma2EncoderHandle* encoder, const EncodeSource* input,
                                 std::span<const std::uint8_t> data, const std::filesystem::path& output,
                                 const CodecProgressHook& hook, const CancelFlag& cancel) {
    // Checked before the output is created, so a null handle leaves the file system untouched.
    if (!encoder) return fail(encoder_result_error(LZFILE_PARAM, "LZMA2 编码"));
    File out = QV_TRY(create_file_retry(long_path(output)));
    FileOut sink{{file_out_write}, &out, {}};
    SourceIn source{{source_in_read}, input, {}};
    ProgressAdapter progress{{progress_report}, &hook, &cancel};
    // The null buffer pair after the sink selects stream output instead of output to memory.
    // Likewise only one of the input stream and the input buffer is non-null.
    const SRes res = Lzma2Enc_Encode2(encoder->encoder, &sink.vt, nullptr, nullptr, input ? &source.vt : nullptr,
                                      input ? nullptr : data.data(), input ? 0 : data.size(), &progress.vt);
    // The source's own error goes first, whatever code the SDK settled on, because it names the
    // real cause. The sink's error counts only when the SDK reports a failed write; all else goes
    // through the general mapping.
    if (source.error) return fail(std::move(*source.error));
    if (res == SZ_ERROR_WRITE && sink.error) return fail(in_work_root(output, std::move(*sink.error)));
    if (int code = map_encode_result(res); code != LZFILE_OK) return fail(encoder_result_error(code, "LZMA2 编码"));
    return out.size();
}

}  // namespace

Lzma2EncoderHandle* lzfile_lzma2_enc_create(int level, std::uint32_t dict_size, int threads, std::uint32_t block_size,
                                            std::uint64_t size_hint) {
    auto* handle = new (std::nothrow) Lzma2EncoderHandle;
    if (!handle) return nullptr;
    handle->encoder = Lzma2Enc_Create(&g_Alloc, &g_BigAlloc);
    if (!handle->encoder) {
        delete handle;
        return nullptr;
    }
    CLzma2EncProps props;
    // Marks the fields as unset, so that whatever is not assigned below is filled in from the
    // level during normalization.
    Lzma2EncProps_Init(&props);
    props.lzmaProps.level = level;
    if (dict_size != 0) props.lzmaProps.dictSize = dict_size;
    // A known input size keeps the dictionary (and so the match finder's memory) no larger than
    // the input needs.
    if (size_hint != 0) props.lzmaProps.reduceSize = size_hint;
    // The binary-tree match finder of the stronger levels runs on a thread of its own: with four
    // threads or more, blocks are coded in pairs of threads, which halves the coders held in memory
    // at the same speed.
    CLzmaEncProps normal = props.lzmaProps;
    // Only the copy is normalized here, to learn whether the level resolves to the binary-tree
    // match finder. `props` has to stay open until the thread counts are set, as its own
    // normalization works from them.
    LzmaEncProps_Normalize(&normal);
    const bool paired = normal.btMode && threads >= 4;
    // With 8 threads and binary trees this gives 2 threads per block, 4 blocks at once and 8 in
    // total. With 5 it gives 2, 2 and 4, leaving the odd thread out. With 3 it gives 1, 3 and 3.
    props.lzmaProps.numThreads = paired ? 2 : 1;
    props.numBlockThreads_Max = paired ? threads / 2 : threads;
    props.numTotalThreads = paired ? threads / 2 * 2 : threads;
    if (block_size != 0) props.blockSize = block_size;
    Lzma2EncProps_Normalize(&props);
    // From here on a failure has to release the SDK encoder as well as the handle, hence the free
    // function rather than a plain delete.
    if (Lzma2Enc_SetProps(handle->encoder, &props) != SZ_OK) {
        lzfile_lzma2_enc_free(handle);
        return nullptr;
    }
    return handle;
}

void lzfile_lzma2_enc_free(Lzma2EncoderHandle* handle) {
    if (!handle) return;
    if (handle->encoder) Lzma2Enc_Destroy(handle->encoder);
    delete handle;
}

// Call it on a configured handle, as the byte follows from the settings. A null handle gives 0,
// which a caller cannot tell from a real property byte of 0.
std::uint8_t lzfile_lzma2_enc_props(const Lzma2EncoderHandle* handle) {
    return handle ? Lzma2Enc_WriteProperties(handle->encoder) : 0;
}

Result<Lzma2Encoder> lzma2_encoder_new(std::uint32_t level, std::uint32_t dict_size, std::uint32_t threads,
                                       std::uint32_t block_size, std::uint64_t size_hint) {
    auto* handle = lzfile_lzma2_enc_create(static_cast<int>(level), dict_size, static_cast<int>(threads), block_size,
                                           size_hint);
    // Refused settings and exhausted memory both arrive as null, so they share one error here.
    if (!handle) return fail(ArchiveError::corrupt("LZMA2 编码器创建失败"));
    return Lzma2Encoder(handle);
}

Result<std::uint64_t> lzma2_encode_buffer(Lzma2EncoderHandle* encoder, std::span<const std::uint8_t> data,
                                          const std::filesystem::path& output, const CodecProgressHook& hook,
                                          const CancelFlag& cancel) {
    return run_encode(encoder, nullptr, data, output, hook, cancel);
}

Result<std::uint64_t> lzma2_encode_file(Lzma2EncoderHandle* encoder, const std::filesystem::path& input,
                                        const std::filesystem::path& output, const CodecProgressHook& hook,
                                        const CancelFlag& cancel) {
    // Opened before run_encode creates the output, so an input that cannot be opened leaves no
    // output behind.
    File in = QV_TRY(open_file_retry(long_path(input)));
    // Capturing `in` by reference holds because run_encode finishes with the source before this
    // function returns.
    const EncodeSource source = [&](std::span<std::uint8_t> buffer) { return in.read(buffer); };
    return run_encode(encoder, &source, {}, output, hook, cancel);
}

Result<std::uint64_t> lzma2_encode_source(Lzma2EncoderHandle* encoder, const EncodeSource& source,
                                          const std::filesystem::path& output, const CodecProgressHook& hook,
                                          const CancelFlag& cancel) {
    return run_encode(encoder, &source, {}, output, hook, cancel);
}

}  // namespace qv::lzma
