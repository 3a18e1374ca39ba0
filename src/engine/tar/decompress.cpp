/*
 * Turns a plain or compressed tar file into a stream of tar bytes, decoding with zlib, bzlib,
 * liblzma or zstd as the stream kind asks. A decoding reader pulls raw chunks through Input, hands
 * the unread part to its library, consumes exactly what the library took and loops until the
 * caller's span is full or the data ends. open_stream_reader opens the file and runs init(), where
 * the reader has one, before the reader is handed out. decompress_stream drains a reader block by
 * block into a TapeBuffer, while sniff_stream makes a single read for the leading bytes.
 */
#include "engine/tar/decompress.h"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/paths.h"
#include "platform/file.h"

namespace qv::tar {

namespace {

using platform::File;

constexpr std::size_t INPUT_CHUNK = 1 << 18;
// Also the step between limit and cancel checks: an image can pass its limit by at most this 1 MiB
// before the check sees it.
constexpr std::size_t IMAGE_BLOCK = 1 << 20;

// The compressed input: a file read in chunks, with the unread rest of the last chunk.
class Input {
public:
    explicit Input(File file, std::size_t chunk = INPUT_CHUNK) : file_(std::move(file)), buf_(chunk) {}

    // Makes unread bytes available unless the file has ended; false at the end.
    Result<bool> fill() {
        // Refills only when the whole chunk has been consumed, so unread bytes are never
        // overwritten and a repeated call costs nothing.
        if (pos_ < len_) return true;
        if (eof_) return false;
        pos_ = 0;
        len_ = QV_TRY(file_.read(buf_));
        // A read of zero bytes marks the end; later calls stop at eof_ without touching the file.
        if (len_ == 0) eof_ = true;
        return len_ > 0;
    }
    std::uint8_t* data() { return buf_.data() + pos_; }
    std::size_t available() const { return len_ - pos_; }
    void consume(std::size_t n) { pos_ += n; }
    // True only once fill() has met the end of the file, not merely when the current chunk is used
    // up.
    bool at_end() const { return eof_ && pos_ == len_; }

    // Whether every byte left in the file is zero (padding after the last member).
    Result<bool> rest_is_zero() {
        // Checks and consumes chunk by chunk, so padding of any length needs no more than the one
        // buffer.
        for (;;) {
            if (!QV_TRY(fill())) return true;
            if (std::any_of(data(), data() + available(), [](std::uint8_t b) { return b != 0; })) return false;
            consume(available());
        }
    }

private:
    File file_;
    std::vector<std::uint8_t> buf_;
    std::size_t pos_ = 0;
    std::size_t len_ = 0;
    bool eof_ = false;
};

class PlainReader final : public StreamReader {
public:
    explicit PlainReader(File file) : file_(std::move(file)) {}
    Result<std::size_t> read(std::span<std::uint8_t> out) override {
        std::size_t done = 0;
        // A file read may come up short, so it is repeated: sniff_stream reads once and takes a
        // short count for the end of the data.
        while (done < out.size()) {
            std::size_t n = QV_TRY(file_.read(out.subspan(done)));
            if (n == 0) break;
            done += n;
        }
        return done;
    }

private:
    File file_;
};

ArchiveError truncated(std::string_view codec) { return ArchiveError::io_text(std::string(codec) + ": unexpected end of file"); }

// Decodes gzip members laid end to end as one stream. in_member_ tells whether inflate is inside a
// member, any_member_ whether one has begun, and finished_ whether the data has ended. They carry
// over between read() calls, since the caller's span may fill up in mid-member.
class GzipReader final : public StreamReader {
public:
    explicit GzipReader(File file) : in_(std::move(file)) {}
    ~GzipReader() override {
        if (initialised_) inflateEnd(&z_);
    }
    Status init() {
        // 15 is the largest window, 32 KiB; adding 16 makes zlib expect a gzip header and trailer
        // instead of its own.
        if (inflateInit2(&z_, 15 + 16) != Z_OK) return fail(ArchiveError::io_text("gzip: cannot initialise the decoder"));
        initialised_ = true;
        return {};
    }

    Result<std::size_t> read(std::span<std::uint8_t> out) override {
        std::size_t done = 0;
        while (done < out.size() && !finished_) {
            if (!in_member_) {
                // Between members: another member, zero padding, or (only at the start) nothing.
                if (!QV_TRY(in_.fill())) {
                    // An empty file has no member at all and counts as cut short; after a member,
                    // the end of the file is the normal end.
                    if (!any_member_) return fail(truncated("gzip"));
                    finished_ = true;
                    break;
                }
                if (in_.data()[0] == 0 && any_member_) {
                    if (!QV_TRY(in_.rest_is_zero())) return fail(ArchiveError::io_text("gzip: trailing garbage after the last member"));
                    finished_ = true;
                    break;
                }
                // A member starts with the byte 0x1F; inflate itself checks the rest of the
                // header.
                if (any_member_ && in_.data()[0] != 0x1F) return fail(ArchiveError::io_text("gzip: trailing garbage after the last member"));
                in_member_ = true;
                any_member_ = true;
            }
            // Inside a member the trailer is still to come, so running out of input here means
            // truncation.
            if (!QV_TRY(in_.fill())) return fail(truncated("gzip"));
            z_.next_in = in_.data();
            z_.avail_in = static_cast<uInt>(in_.available());
            // zlib counts in 32-bit units, so a larger span is filled over several rounds of at
            // most 1 GiB.
            const std::size_t want = std::min<std::size_t>(out.size() - done, 1u << 30);
            z_.next_out = out.data() + done;
            z_.avail_out = static_cast<uInt>(want);
            int rc = inflate(&z_, Z_NO_FLUSH);
            // What inflate leaves over may be the start of the next member and must stay buffered:
            // with 1000 bytes available and avail_in left at 200, 800 are consumed.
            in_.consume(in_.available() - z_.avail_in);
            done += want - z_.avail_out;
            if (rc == Z_STREAM_END) {
                // A reset keeps the gzip setting and the allocated state, so the next member needs
                // no new init.
                inflateReset(&z_);
                in_member_ = false;
            } else if (rc == Z_BUF_ERROR) {
                if (in_.at_end()) return fail(truncated("gzip"));
            } else if (rc != Z_OK) {
                // zlib may leave msg null, hence the fallback text.
                return fail(ArchiveError::io_text(std::string("gzip: ") + (z_.msg ? z_.msg : "corrupt deflate stream")));
            }
        }
        return done;
    }

private:
    Input in_;
    z_stream z_{};
    bool initialised_ = false;
    bool in_member_ = false;
    bool any_member_ = false;
    bool finished_ = false;
};

std::string bzip2_message(int rc) {
    switch (rc) {
    case BZ_DATA_ERROR: return "bzip2: data integrity error";
    case BZ_DATA_ERROR_MAGIC: return "bzip2: not bzip2 data";
    case BZ_MEM_ERROR: return "bzip2: out of memory";
    default: return "bzip2: decoder error " + std::to_string(rc);
    }
}

// Runs the same loop as GzipReader, but bzlib cannot reset a decoder, so a new one is made for
// each stream. in_stream_ therefore also says whether s_ holds memory that the destructor must
// release.
class Bzip2Reader final : public StreamReader {
public:
    explicit Bzip2Reader(File file) : in_(std::move(file)) {}
    ~Bzip2Reader() override {
        if (in_stream_) BZ2_bzDecompressEnd(&s_);
    }

    Result<std::size_t> read(std::span<std::uint8_t> out) override {
        std::size_t done = 0;
        while (done < out.size() && !finished_) {
            if (!in_stream_) {
                // After a stream: the next one starts with "BZh"; anything else ends the data,
                // as bzip2 itself ignores trailing garbage.
                if (!QV_TRY(in_.fill())) {
                    if (!any_stream_) return fail(truncated("bzip2"));
                    finished_ = true;
                    break;
                }
                if (any_stream_ && in_.data()[0] != 'B') {
                    finished_ = true;
                    break;
                }
                // No progress output, and the regular algorithm instead of the slower one that
                // saves memory.
                int rc = BZ2_bzDecompressInit(&s_, 0, 0);
                if (rc != BZ_OK) return fail(ArchiveError::io_text(bzip2_message(rc)));
                in_stream_ = true;
                any_stream_ = true;
            }
            if (!QV_TRY(in_.fill())) return fail(truncated("bzip2"));
            s_.next_in = reinterpret_cast<char*>(in_.data());
            s_.avail_in = static_cast<unsigned>(in_.available());
            const std::size_t want = std::min<std::size_t>(out.size() - done, 1u << 30);
            s_.next_out = reinterpret_cast<char*>(out.data() + done);
            s_.avail_out = static_cast<unsigned>(want);
            int rc = BZ2_bzDecompress(&s_);
            in_.consume(in_.available() - s_.avail_in);
            done += want - s_.avail_out;
            if (rc == BZ_STREAM_END) {
                BZ2_bzDecompressEnd(&s_);
                // Cleared so that the next init starts without stale pointers; in_stream_ then
                // keeps the destructor from ending the same decoder twice.
                s_ = {};
                in_stream_ = false;
            } else if (rc != BZ_OK) {
                return fail(ArchiveError::io_text(bzip2_message(rc)));
            }
        }
        return done;
    }

private:
    Input in_;
    bz_stream s_{};
    bool in_stream_ = false;
    bool any_stream_ = false;
    bool finished_ = false;
};

std::string lzma_message(lzma_ret rc) {
    switch (rc) {
    case LZMA_MEM_ERROR: return "内存不足";
    case LZMA_MEMLIMIT_ERROR: return "超出内存限制";
    case LZMA_FORMAT_ERROR: return "不是 xz 格式";
    case LZMA_OPTIONS_ERROR: return "不支持的选项";
    case LZMA_DATA_ERROR: return "数据已损坏";
    case LZMA_BUF_ERROR: return "数据意外结束";
    case LZMA_UNSUPPORTED_CHECK: return "不支持的校验类型";
    default: return "错误 " + std::to_string(static_cast<int>(rc));
    }
}
// Failed opens and file reads of xz input go through here too, so they come out as corrupt errors
// with the same prefix.
ArchiveError xz_error(std::string message) { return ArchiveError::corrupt("xz 解压失败: " + message); }
// Memory the decoder cannot have is this machine's limit, not damage to the stream.
ArchiveError xz_failure(lzma_ret rc) {
    if (rc == LZMA_MEM_ERROR || rc == LZMA_MEMLIMIT_ERROR) return ArchiveError::limit("xz 解压: " + lzma_message(rc));
    return xz_error(lzma_message(rc));
}

class XzReader final : public StreamReader {
public:
    explicit XzReader(File file) : in_(std::move(file)) {}
    ~XzReader() override { lzma_end(&s_); }
    Status init() {
        // UINT64_MAX turns liblzma's memory limit off. LZMA_CONCATENATED makes the decoder go on
        // into following streams, and it then reports LZMA_STREAM_END only after it has been given
        // LZMA_FINISH.
        lzma_ret rc = lzma_stream_decoder(&s_, UINT64_MAX, LZMA_CONCATENATED);
        if (rc != LZMA_OK) return fail(xz_failure(rc));
        return {};
    }

    Result<std::size_t> read(std::span<std::uint8_t> out) override {
        std::size_t done = 0;
        while (done < out.size() && !finished_) {
            // Taken apart by hand instead of with QV_TRY, so that a failed file read carries the
            // xz text.
            auto more = in_.fill();
            if (!more) return fail(xz_error(more.error().display()));
            s_.next_in = in_.data();
            s_.avail_in = in_.available();
            s_.next_out = out.data() + done;
            s_.avail_out = out.size() - done;
            // At the end of the file the decoder runs with no input and LZMA_FINISH: complete data
            // gives LZMA_STREAM_END, a stream cut short ends in LZMA_BUF_ERROR.
            lzma_ret rc = lzma_code(&s_, *more ? LZMA_RUN : LZMA_FINISH);
            in_.consume(in_.available() - s_.avail_in);
            done = out.size() - s_.avail_out;
            if (rc == LZMA_STREAM_END) finished_ = true;
            else if (rc != LZMA_OK) return fail(xz_failure(rc));
        }
        return done;
    }

private:
    Input in_;
    lzma_stream s_ = LZMA_STREAM_INIT;
    bool finished_ = false;
};

// Decodes zstd frames one after another. The library moves on to the next frame by itself, so what
// is left to decide here is whether the input stopped at the end of a frame, and last_hint_
// answers that.
class ZstdReader final : public StreamReader {
public:
    explicit ZstdReader(File file) : in_(std::move(file), ZSTD_DStreamInSize()) {}
    ~ZstdReader() override { ZSTD_freeDStream(ds_); }
    Status init() {
        ds_ = ZSTD_createDStream();
        if (!ds_) return fail(ArchiveError::io_text("zstd: cannot create the decoder"));
        return {};
    }

    Result<std::size_t> read(std::span<std::uint8_t> out) override {
        std::size_t done = 0;
        while (done < out.size() && !finished_) {
            const bool more = QV_TRY(in_.fill());
            if (!more && !any_input_) return fail(truncated("zstd"));
            any_input_ = true;
            ZSTD_inBuffer in{in_.data(), in_.available(), 0};
            // The whole span is passed with done as the start position, so o.pos comes back as the
            // new total and not as the count of this call.
            ZSTD_outBuffer o{out.data(), out.size(), done};
            const std::size_t before = done;
            // Called even with no input left, since the decoder may still hold output that did not
            // fit before. The result is 0 once a frame is decoded and flushed, otherwise a hint at
            // how much input it wants next.
            std::size_t rc = ZSTD_decompressStream(ds_, &o, &in);
            if (ZSTD_isError(rc)) return fail(ArchiveError::io_text(std::string("zstd: ") + ZSTD_getErrorName(rc)));
            in_.consume(in.pos);
            done = o.pos;
            if (!more && done == before) {
                // The input is spent and nothing more comes out: a complete last frame ends the
                // data, anything else is a frame cut short.
                if (last_hint_ != 0) return fail(truncated("zstd"));
                finished_ = true;
            }
            // Only a call that moved data tells where the frame stands; an idle call at the end
            // asks for the next frame's header.
            if (in.pos > 0 || done > before) last_hint_ = rc;
        }
        return done;
    }

private:
    Input in_;
    ZSTD_DStream* ds_ = nullptr;
    std::size_t last_hint_ = 0;
    bool any_input_ = false;
    bool finished_ = false;
};

template <class Reader>
Result<std::unique_ptr<StreamReader>> make_initialised(File file) {
    // When init() fails the reader is destroyed here, so a destructor must cope with a half-built
    // object: GzipReader guards inflateEnd with a flag, while lzma_end and ZSTD_freeDStream accept
    // the untouched initial state.
    auto reader = std::make_unique<Reader>(std::move(file));
    QV_TRY(reader->init());
    return std::unique_ptr<StreamReader>(std::move(reader));
}

}  // namespace

Result<std::unique_ptr<StreamReader>> open_stream_reader(const std::filesystem::path& path, StreamKind kind) {
    auto opened = File::open_read(long_path(path));
    if (!opened) {
        if (kind == StreamKind::Xz) return fail(xz_error(opened.error().display()));
        return fail(opened.error());
    }
    File file = std::move(*opened);
    switch (kind) {
    case StreamKind::Gzip: return make_initialised<GzipReader>(std::move(file));
    // Has no init(): read() creates the decoder when it meets the first stream.
    case StreamKind::Bzip2: return std::unique_ptr<StreamReader>(std::make_unique<Bzip2Reader>(std::move(file)));
    case StreamKind::Xz: return make_initialised<XzReader>(std::move(file));
    case StreamKind::Zstd: return make_initialised<ZstdReader>(std::move(file));
    case StreamKind::None: break;
    }
    return std::unique_ptr<StreamReader>(std::make_unique<PlainReader>(std::move(file)));
}

Result<TapeBuffer> decompress_stream(const std::filesystem::path& path, StreamKind kind, const ImageBounds& bounds) {
    TapeBuffer tape(bounds.heap_limit);
    auto reader = QV_TRY(open_stream_reader(path, kind));
    const auto meta = QV_TRY(platform::metadata(long_path(path)));
    // A plain tar's size is known beforehand, so its room is reserved at once; a compressed image
    // grows as blocks arrive.
    if (kind == StreamKind::None) QV_TRY(tape.reserve(std::max<std::uint64_t>(meta.size, 8)));
    // A plain tar's image is the file itself; only decompression can outgrow it.
    const ExtractLimits limits{.max_total = bounds.limits.max_total, .max_ratio = bounds.limits.max_ratio};
    const bool bounded = kind != StreamKind::None && (limits.max_total || limits.max_ratio);
    for (;;) {
        QV_ENSURE(!(bounds.cancel && cancelled(*bounds.cancel)), ArchiveError::cancelled());
        // A read fills the room it is given, so blocks stay small for the checks between them.
        auto room = QV_TRY(tape.room(IMAGE_BLOCK));
        std::size_t n = QV_TRY(reader->read(room.first(IMAGE_BLOCK)));
        if (n == 0) break;
        // Committed only after the read, so tape.size() counts decoded bytes and not the room
        // offered.
        tape.commit(n);
        if (bounded) {
            std::uint64_t total = 0;
            // The image so far is weighed as one entry against the compressed file's size. total
            // starts from zero each round because tape.size() already includes the earlier blocks.
            QV_TRY(check_limits(limits, tape.size(), meta.size, total));
        }
    }
    QV_TRY(tape.trim());
    return tape;
}

Result<std::vector<std::uint8_t>> sniff_stream(const std::filesystem::path& path, StreamKind kind, std::size_t limit) {
    auto reader = QV_TRY(open_stream_reader(path, kind));
    std::vector<std::uint8_t> out(limit);
    // One read is enough, since a reader fills the span unless the data ends first. Decoding stops
    // once the span is full, so damage further on does not show here.
    std::size_t n = QV_TRY(reader->read(out));
    out.resize(n);
    return out;
}

}  // namespace qv::tar
