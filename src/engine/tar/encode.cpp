/*
 * Compresses bytes handed over in pieces and writes the result to an open file, with an encoder
 * class for each format. In the compressing classes write() and finish() both lead to run(), which
 * points the library at the input, lets it fill buf_, writes out what was produced and repeats
 * until the input is taken or, for finish(), the stream is closed. make_encoder returns an encoder
 * that is already initialised; the caller then makes its write() calls and ends with one finish().
 * The destructors only free library state, so a stream dropped without finish() lacks its end.
 */
#include "engine/core/threads.h"
#include "engine/tar/encode.h"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace qv::tar {

namespace {

using platform::File;

// Output buffer size of the gzip, bzip2 and xz encoders; zstd asks its library for a size.
constexpr std::size_t OUT_CHUNK = 1 << 20;
// zlib and bzip2 count in 32-bit units: feed them at most this much per call.
constexpr std::size_t FEED_LIMIT = 1u << 30;

ArchiveError encoder_error(std::string text) { return ArchiveError::io_text(std::move(text)); }

// Hands `data` to `run` in pieces of at most FEED_LIMIT bytes.
template <class Run>
Status feed_in_pieces(std::span<const std::uint8_t> data, Run&& run) {
    // Empty data never reaches run. Bzip2Encoder depends on that, because bzlib answers BZ_RUN
    // without input with an error. A span of 2.5 GiB goes out as 1, 1 and 0.5 GiB.
    while (!data.empty()) {
        const std::size_t n = std::min(data.size(), FEED_LIMIT);
        QV_TRY(run(data.first(n)));
        data = data.subspan(n);
    }
    return {};
}

class PlainEncoder final : public StreamEncoder {
public:
    explicit PlainEncoder(File& out) : out_(out) {}
    Status write(std::span<const std::uint8_t> data) override { return out_.write_all(data); }
    Status finish() override { return {}; }

private:
    File& out_;
};

class GzipEncoder final : public StreamEncoder {
public:
    explicit GzipEncoder(File& out) : out_(out), buf_(OUT_CHUNK) {}
    ~GzipEncoder() override {
        if (initialised_) deflateEnd(&z_);
    }
    Status init() {
        // Level 6 and memory level 8; 15 + 16 selects the 32 KiB window with a gzip wrapper.
        if (deflateInit2(&z_, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            return fail(encoder_error("gzip: cannot initialise the encoder"));
        // Set before the header call, so that the destructor frees the deflate state even if that
        // call fails.
        initialised_ = true;
        // No name, comment or extra field; time 0; operating system 255 (unknown).
        header_.os = 255;
        // zlib keeps the pointer and reads the header when the first output is made, so header_
        // has to be a member and not a local.
        if (deflateSetHeader(&z_, &header_) != Z_OK) return fail(encoder_error("gzip: cannot set the header"));
        return {};
    }
    Status write(std::span<const std::uint8_t> data) override {
        return feed_in_pieces(data, [&](std::span<const std::uint8_t> piece) { return run(piece, Z_NO_FLUSH); });
    }
    Status finish() override { return run({}, Z_FINISH); }

private:
    Status run(std::span<const std::uint8_t> data, int flush) {
        // The zlib field is not const by default, but deflate only reads through it.
        z_.next_in = const_cast<Bytef*>(data.data());
        z_.avail_in = static_cast<uInt>(data.size());
        for (;;) {
            z_.next_out = buf_.data();
            z_.avail_out = static_cast<uInt>(buf_.size());
            int rc = deflate(&z_, flush);
            // Z_BUF_ERROR is let through on purpose: it only means that nothing was left to do, as
            // when the previous round filled the buffer exactly.
            if (rc == Z_STREAM_ERROR) return fail(encoder_error("gzip: encoder error"));
            QV_TRY(out_.write_all(std::span<const std::uint8_t>(buf_.data(), buf_.size() - z_.avail_out)));
            // A full buffer may hide more pending output, so a plain write returns only when the
            // input is gone and room was left over. Finishing goes on until zlib reports the end
            // of the stream.
            if (flush == Z_FINISH ? rc == Z_STREAM_END : (z_.avail_in == 0 && z_.avail_out != 0)) return {};
        }
    }

    File& out_;
    std::vector<std::uint8_t> buf_;
    z_stream z_{};
    gz_header header_{};
    bool initialised_ = false;
};

class Bzip2Encoder final : public StreamEncoder {
public:
    explicit Bzip2Encoder(File& out) : out_(out), buf_(OUT_CHUNK) {}
    ~Bzip2Encoder() override {
        if (initialised_) BZ2_bzCompressEnd(&s_);
    }
    Status init() {
        // Blocks of 600,000 bytes, no progress output, work factor 30.
        if (BZ2_bzCompressInit(&s_, 6, 0, 30) != BZ_OK) return fail(encoder_error("bzip2: cannot initialise the encoder"));
        initialised_ = true;
        return {};
    }
    Status write(std::span<const std::uint8_t> data) override {
        return feed_in_pieces(data, [&](std::span<const std::uint8_t> piece) { return run(piece, BZ_RUN); });
    }
    Status finish() override { return run({}, BZ_FINISH); }

private:
    Status run(std::span<const std::uint8_t> data, int action) {
        s_.next_in = reinterpret_cast<char*>(const_cast<std::uint8_t*>(data.data()));
        s_.avail_in = static_cast<unsigned>(data.size());
        for (;;) {
            s_.next_out = reinterpret_cast<char*>(buf_.data());
            s_.avail_out = static_cast<unsigned>(buf_.size());
            int rc = BZ2_bzCompress(&s_, action);
            // Negative codes are errors; the positive ones only tell which phase the encoder is
            // in.
            if (rc < 0) return fail(encoder_error("bzip2: encoder error " + std::to_string(rc)));
            QV_TRY(out_.write_all(std::span<const std::uint8_t>(buf_.data(), buf_.size() - s_.avail_out)));
            // Stops as soon as the input is taken, since another BZ_RUN call without input would
            // be an error. Output still held inside comes out with later calls or with finish().
            if (action == BZ_FINISH ? rc == BZ_STREAM_END : s_.avail_in == 0) return {};
        }
    }

    File& out_;
    std::vector<std::uint8_t> buf_;
    bz_stream s_{};
    bool initialised_ = false;
};

class XzEncoder final : public StreamEncoder {
public:
    explicit XzEncoder(File& out) : out_(out), buf_(OUT_CHUNK) {}
    ~XzEncoder() override { lzma_end(&s_); }
    Status init() {
        lzma_ret rc = lzma_easy_encoder(&s_, 6, LZMA_CHECK_CRC64);
        if (rc != LZMA_OK) return fail(encoder_error("xz: cannot initialise the encoder (" + std::to_string(rc) + ")"));
        return {};
    }
    // liblzma counts input in size_t, so there is no need to cut the data into pieces.
    Status write(std::span<const std::uint8_t> data) override { return run(data, LZMA_RUN); }
    Status finish() override { return run({}, LZMA_FINISH); }

private:
    Status run(std::span<const std::uint8_t> data, lzma_action action) {
        s_.next_in = data.data();
        s_.avail_in = data.size();
        for (;;) {
            s_.next_out = buf_.data();
            s_.avail_out = buf_.size();
            lzma_ret rc = lzma_code(&s_, action);
            if (rc != LZMA_OK && rc != LZMA_STREAM_END)
                return fail(encoder_error("xz: encoder error " + std::to_string(rc)));
            QV_TRY(out_.write_all(std::span<const std::uint8_t>(buf_.data(), buf_.size() - s_.avail_out)));
            // The same rule as for gzip: go on while the buffer comes back full, and when
            // finishing go on until the stream's end.
            if (action == LZMA_FINISH ? rc == LZMA_STREAM_END : (s_.avail_in == 0 && s_.avail_out != 0)) return {};
        }
    }

    File& out_;
    std::vector<std::uint8_t> buf_;
    lzma_stream s_ = LZMA_STREAM_INIT;
};

class ZstdEncoder final : public StreamEncoder {
public:
    ZstdEncoder(File& out, std::uint32_t threads) : out_(out), threads_(threads), buf_(ZSTD_CStreamOutSize()) {}
    ~ZstdEncoder() override { ZSTD_freeCCtx(cctx_); }
    Status init() {
        cctx_ = ZSTD_createCCtx();
        if (!cctx_) return fail(encoder_error("zstd: cannot create the encoder"));
        std::size_t rc = ZSTD_CCtx_setParameter(cctx_, ZSTD_c_compressionLevel, 6);
        if (ZSTD_isError(rc)) return fail(encoder_error(std::string("zstd: ") + ZSTD_getErrorName(rc)));
        // Still one frame that any zstd reads; the workers only change which bytes come out.
        // A library built without threads refuses the setting, and then one thread it is.
        const std::uint32_t workers = worker_threads(threads_);
        note_encoder_threads(ThreadedEncoder::Zstd, workers);
        // With one worker the parameter stays unset and compression runs in the calling thread.
        // The result is ignored because a refusal just leaves that mode in place.
        if (workers > 1) (void)ZSTD_CCtx_setParameter(cctx_, ZSTD_c_nbWorkers, static_cast<int>(workers));
        return {};
    }
    Status write(std::span<const std::uint8_t> data) override { return run(data, ZSTD_e_continue); }
    Status finish() override { return run({}, ZSTD_e_end); }

private:
    Status run(std::span<const std::uint8_t> data, ZSTD_EndDirective mode) {
        ZSTD_inBuffer in{data.data(), data.size(), 0};
        for (;;) {
            ZSTD_outBuffer out{buf_.data(), buf_.size(), 0};
            std::size_t rc = ZSTD_compressStream2(cctx_, &out, &in, mode);
            if (ZSTD_isError(rc)) return fail(encoder_error(std::string("zstd: ") + ZSTD_getErrorName(rc)));
            QV_TRY(out_.write_all(std::span<const std::uint8_t>(buf_.data(), out.pos)));
            // While writing, it is enough that the input was taken; the encoder may keep data for
            // later. With ZSTD_e_end the result is the amount still to be flushed, so only 0 means
            // that the frame is complete.
            if (mode == ZSTD_e_end ? rc == 0 : in.pos == in.size) return {};
        }
    }

    File& out_;
    std::uint32_t threads_;
    std::vector<std::uint8_t> buf_;
    ZSTD_CCtx* cctx_ = nullptr;
};

template <class Encoder, class... Args>
Result<std::unique_ptr<StreamEncoder>> make_initialised(File& out, Args... args) {
    // Initialised before it becomes a StreamEncoder, as init() is not part of that interface; on
    // failure the destructor releases whatever init() had obtained.
    auto encoder = std::make_unique<Encoder>(out, args...);
    QV_TRY(encoder->init());
    return std::unique_ptr<StreamEncoder>(std::move(encoder));
}

}  // namespace

Result<std::unique_ptr<StreamEncoder>> make_encoder(StreamKind kind, File& out, std::uint32_t threads) {
    switch (kind) {
    case StreamKind::Gzip: return make_initialised<GzipEncoder>(out);
    case StreamKind::Bzip2: return make_initialised<Bzip2Encoder>(out);
    case StreamKind::Xz: return make_initialised<XzEncoder>(out);
    case StreamKind::Zstd: return make_initialised<ZstdEncoder>(out, threads);
    case StreamKind::None: break;
    }
    return std::unique_ptr<StreamEncoder>(std::make_unique<PlainEncoder>(out));
}

}  // namespace qv::tar
