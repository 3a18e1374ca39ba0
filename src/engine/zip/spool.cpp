// Compressing one entry into its spool file, then committing it: adding a file or a buffer. The
// writer itself only ever commits what is spooled here.
#include <fcntl.h>
#include <sys/stat.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <memory>

#include "base/paths.h"
#include "engine/zip/aes_writer.h"
#include "engine/zip/writer.h"
#include "engine/zip/format.h"

namespace qv::zip {

namespace {

// Caps what one feed receives at 1 MiB, so the casts of the input size to uInt in
// DeflateCompressor::run lose nothing.
constexpr std::size_t READ_BLOCK = 1 << 20;
constexpr std::size_t OUT_BLOCK = 64 << 10;
constexpr std::size_t SINK_BLOCK = 256 << 10;
constexpr std::uint64_t MAX32 = 0xFFFFFFFF;

// One block buffer per thread for all the entries it spools, left uninitialised: clearing 1 MiB
// for every small file would cost more than compressing it.
std::span<std::uint8_t> read_buffer() {
    // A second spool on the same thread gets this same memory, so a `read` callback must not spool
    // another entry while its own block is in use.
    thread_local std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[READ_BLOCK]);
    return {buffer.get(), READ_BLOCK};
}

ArchiveError compressor_error(const char* what) { return ArchiveError::io_text(std::string("compressor failed: ") + what); }

// Where compressed bytes go: through the optional AES layer into the spool file, buffered.
class SpoolSink {
public:
    // The file is held by reference and must outlive the sink; the cipher is moved in and belongs
    // to it.
    SpoolSink(platform::File& file, std::optional<AesStreamEncryptor> aes) : file_(file), aes_(std::move(aes)) {}

    // Must run before the first write, so that the AES preamble lies ahead of the ciphertext. Its
    // bytes are counted by put and so end up in the entry's compressed size.
    Status begin() {
        if (aes_) return put(aes_->preamble());
        return {};
    }
    // `data` may be changed in place (it is encrypted there).
    Status write(std::span<std::uint8_t> data) {
        if (aes_) QV_TRY(aes_->encrypt(data));
        return put(data);
    }
    // Called once, after the compressor has pushed out its tail: the authentication code has to
    // follow the last encrypted byte. The total returned covers preamble, ciphertext and code.
    Result<std::uint64_t> finish() {
        if (aes_) {
            const auto code = QV_TRY(aes_->finish());
            QV_TRY(put(code));
        }
        QV_TRY(flush());
        return written_;
    }

private:
    // Writes go out in runs of up to SINK_BLOCK bytes; larger pieces bypass the buffer.
    Status put(std::span<const std::uint8_t> data) {
        // Counts bytes accepted, not bytes on disk; the two agree only after a flush.
        written_ += data.size();
        // Flushing first keeps the order. With 200 KiB waiting, a 64 KiB piece would make 264 KiB,
        // so the 200 KiB are written and the piece starts a new run.
        if (buffer_.size() + data.size() > SINK_BLOCK) QV_TRY(flush());
        // The buffer is empty here: a piece this large on top of even one waiting byte would have
        // caused the flush above. Writing it directly therefore cannot overtake older bytes.
        if (data.size() >= SINK_BLOCK) return file_.write_all(data);
        buffer_.insert(buffer_.end(), data.begin(), data.end());
        return {};
    }
    Status flush() {
        if (buffer_.empty()) return {};
        QV_TRY(file_.write_all(buffer_));
        buffer_.clear();
        return {};
    }

    platform::File& file_;
    std::optional<AesStreamEncryptor> aes_;
    std::vector<std::uint8_t> buffer_;
    std::uint64_t written_ = 0;
};

// Contract: feed any number of blocks, then finish once. Output goes to the sink as it is made,
// and finish ends only the compressed stream; the sink needs its own finish afterwards. The block
// passed to feed may be overwritten.
class Compressor {
public:
    virtual ~Compressor() = default;
    virtual Status feed(std::span<std::uint8_t> data) = 0;
    virtual Status finish() = 0;
};

class StoreCompressor final : public Compressor {
public:
    explicit StoreCompressor(SpoolSink& sink) : sink_(sink) {}
    // Hands over the caller's own block without a copy, so with a password the plaintext in it is
    // replaced by ciphertext.
    Status feed(std::span<std::uint8_t> data) override { return sink_.write(data); }
    Status finish() override { return {}; }

private:
    SpoolSink& sink_;
};

class DeflateCompressor final : public Compressor {
public:
    DeflateCompressor(SpoolSink& sink, int level) : sink_(sink), out_(new std::uint8_t[OUT_BLOCK]) {
        // Window bits of -15 give raw deflate without the zlib header and trailer, which is what a
        // ZIP entry holds. The level may arrive as high as 19, and zlib accepts at most 9.
        ok_ = deflateInit2(&z_, std::min(level, 9), Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
    }
    ~DeflateCompressor() override {
        if (ok_) deflateEnd(&z_);
    }
    // The constructor cannot return a Result, so make_compressor asks here before it hands the
    // object out.
    bool ok() const { return ok_; }
    Status feed(std::span<std::uint8_t> data) override { return run(data, Z_NO_FLUSH); }
    Status finish() override { return run({}, Z_FINISH); }

private:
    Status run(std::span<std::uint8_t> data, int flush) {
        z_.next_in = data.data();
        z_.avail_in = static_cast<uInt>(data.size());
        for (;;) {
            z_.next_out = out_.get();
            z_.avail_out = static_cast<uInt>(OUT_BLOCK);
            const int rc = deflate(&z_, flush);
            // Z_BUF_ERROR is let through on purpose: it only means that no progress was possible,
            // as when the previous round took the last input and exactly filled the output block.
            if (rc == Z_STREAM_ERROR) return fail(compressor_error("deflate"));
            const std::size_t produced = OUT_BLOCK - z_.avail_out;
            if (produced) QV_TRY(sink_.write({out_.get(), produced}));
            // Spare output space shows that deflate has nothing more to hand over for this input.
            // If a round fills all 64 KiB, another follows even with no input left. When
            // finishing, only Z_STREAM_END proves that the final block is complete.
            if (flush == Z_FINISH ? rc == Z_STREAM_END : (z_.avail_in == 0 && z_.avail_out != 0)) return {};
        }
    }

    SpoolSink& sink_;
    std::unique_ptr<std::uint8_t[]> out_;
    z_stream z_{};
    bool ok_ = false;
};

class ZstdCompressor final : public Compressor {
public:
    ZstdCompressor(SpoolSink& sink, int level, std::uint32_t threads)
        : sink_(sink), out_(new std::uint8_t[OUT_BLOCK]), ctx_(ZSTD_createCCtx()) {
        // ok_ stays false, and make_compressor turns that into an error.
        if (!ctx_) return;
        ok_ = !ZSTD_isError(ZSTD_CCtx_setParameter(ctx_, ZSTD_c_compressionLevel, std::min(level, ZSTD_maxCLevel())));
        // A library built without thread support refuses this; the frame is then made on one thread.
        if (threads > 1) ZSTD_CCtx_setParameter(ctx_, ZSTD_c_nbWorkers, static_cast<int>(threads));
    }
    ~ZstdCompressor() override { ZSTD_freeCCtx(ctx_); }
    bool ok() const { return ok_; }
    Status feed(std::span<std::uint8_t> data) override { return run(data, ZSTD_e_continue); }
    Status finish() override { return run({}, ZSTD_e_end); }

private:
    Status run(std::span<std::uint8_t> data, ZSTD_EndDirective mode) {
        ZSTD_inBuffer in{data.data(), data.size(), 0};
        for (;;) {
            ZSTD_outBuffer out{out_.get(), OUT_BLOCK, 0};
            const std::size_t rc = ZSTD_compressStream2(ctx_, &out, &in, mode);
            if (ZSTD_isError(rc)) return fail(compressor_error(ZSTD_getErrorName(rc)));
            if (out.pos) QV_TRY(sink_.write({out_.get(), out.pos}));
            // While feeding, it is enough that the input is consumed; zstd may keep output back
            // for a later call. At the end, rc is the number of bytes still to be flushed, so 0
            // means the frame is complete.
            if (mode == ZSTD_e_end ? rc == 0 : in.pos == in.size) return {};
        }
    }

    SpoolSink& sink_;
    std::unique_ptr<std::uint8_t[]> out_;
    ZSTD_CCtx* ctx_ = nullptr;
    bool ok_ = false;
};

Result<std::unique_ptr<Compressor>> make_compressor(const ZipWriteOptions& options, SpoolSink& sink) {
    // Level 0 becomes 1 and anything above 19 becomes 19; the deflate and zstd constructors then
    // apply their own upper limits.
    const int level = static_cast<int>(effective_level(options.level));
    switch (options.method) {
    case ZipMethodKind::Store: return std::make_unique<StoreCompressor>(sink);
    case ZipMethodKind::Deflate: {
        auto c = std::make_unique<DeflateCompressor>(sink, level);
        if (!c->ok()) return fail(compressor_error("deflateInit2"));
        return c;
    }
    case ZipMethodKind::Zstd: {
        auto c = std::make_unique<ZstdCompressor>(sink, level, options.threads);
        if (!c->ok()) return fail(compressor_error("ZSTD_createCCtx"));
        return c;
    }
    }
    // Reached only for a value outside the enumerators handled above.
    return fail(compressor_error("method"));
}

// What the caller knows about an entry before its data is read. A unix_mode of 0 makes
// zip_writer_finish leave out the Unix host mark.
struct EntryFacts {
    std::string name;  // normalised
    FileTime mtime = 0;
    std::uint32_t external_attrs = 0x20;
    std::uint32_t unix_mode = 0;
};

// Runs the data through compressor, cipher and spool. `read` fills a block and returns its length
// (0 at the end); `before_block` may stop the loop; `after_block` gets the bytes read so far.
template <class Read, class BeforeBlock, class AfterBlock>
Result<SpooledEntry> spool_stream_into(const ZipWriteOptions& options, EntryFacts facts, Read&& read,
                                       BeforeBlock&& before_block, AfterBlock&& after_block) {
    // Checked first, so a name too long for its 16-bit length field fails before a work file is
    // made.
    QV_TRY(check_name(facts.name));
    SpooledEntry spooled;
    // A fresh name of our own, readable by us alone; it stays open for the copy into the archive.
    spooled.spool = QV_TRY(make_work_file(work::ZIP_SPOOL));
    spooled.file = QV_TRY(spooled.spool.open());
    std::optional<AesStreamEncryptor> aes;
    if (options.password) aes = QV_TRY(AesStreamEncryptor::create(*options.password));
    // Noted before the cipher moves into the sink; the entry's flags and method depend on it after
    // the loop.
    const bool encrypted = aes.has_value();
    SpoolSink sink(spooled.file, std::move(aes));
    QV_TRY(sink.begin());
    auto compressor = QV_TRY(make_compressor(options, sink));

    std::span<std::uint8_t> block = read_buffer();
    std::uint32_t crc = static_cast<std::uint32_t>(crc32_z(0, nullptr, 0));
    std::uint64_t total = 0;
    for (;;) {
        // Runs ahead of each read, including the one that finds the end, so a cancel waits for at
        // most one block.
        QV_TRY(before_block());
        const std::size_t n = QV_TRY(read(block));
        if (n == 0) break;
        // The CRC is that of the plaintext and must be taken before feed: a stored entry with a
        // password is encrypted in this very block.
        crc = static_cast<std::uint32_t>(crc32_z(crc, block.data(), n));
        QV_TRY(compressor->feed(block.first(n)));
        total += n;
        after_block(total);
    }
    // The order matters: this sends the compressor's last bytes into the sink, and only then may
    // the sink add its authentication code and flush.
    QV_TRY(compressor->finish());
    compressor.reset();
    const std::uint64_t csize = QV_TRY(sink.finish());

    CentralDirEntry& e = spooled.entry;
    e.name = std::move(facts.name);
    // The DOS fields are derived from the clamped time, so they agree with the time stored in the
    // NTFS extra field.
    e.mtime = zip_entry_time(facts.mtime);
    const DosDateTime dos = dos_date_time(e.mtime);
    e.dos_date = dos.date;
    e.dos_time = dos.time;
    e.flags = name_flags(e.name);
    e.external_attrs = facts.external_attrs;
    e.unix_mode = facts.unix_mode;
    e.crc32 = crc;
    e.usize = total;
    e.csize = csize;
    e.method = zip_method_code(options.method);
    if (encrypted) {
        e.flags |= FLAG_ENCRYPTED;
        // The method field now only says that the entry is encrypted; the real compression method
        // moves into the AES values, from which a reader learns how to decompress.
        e.method = METHOD_AES;
        e.aes = AesValues{AES_STRENGTH_256, zip_method_code(options.method)};
    }
    // Equality counts, because 0xFFFFFFFF in a 32-bit size field is itself the Zip64 marker. Both
    // sizes are tested: a stored file just under the limit can cross it through the AES preamble
    // and code.
    e.zip64 = e.usize >= MAX32 || e.csize >= MAX32;
    return spooled;
}

// The same, a spool that finds no room naming the temporary folder it is in.
template <class Read, class BeforeBlock, class AfterBlock>
Result<SpooledEntry> spool_stream(const ZipWriteOptions& options, EntryFacts facts, Read&& read,
                                  BeforeBlock&& before_block, AfterBlock&& after_block) {
    auto spooled = spool_stream_into(options, std::move(facts), std::forward<Read>(read),
                                     std::forward<BeforeBlock>(before_block), std::forward<AfterBlock>(after_block));
    if (!spooled) return fail(in_work_root(std::move(spooled.error())));
    return spooled;
}

}  // namespace

// Needs only the options, not the writer, so an entry can be spooled apart from the archive and
// committed later. Either `cancel` or the optional `stop` ends it with the cancelled error.
Result<SpooledEntry> zip_spool_file(const ZipWriteOptions& options, std::string_view name,
                                    const std::filesystem::path& source, Progress& progress,
                                    const CancelFlag& cancel, const CancelFlag* stop) {
    auto stopped = [&] { return cancelled(cancel) || (stop && cancelled(*stop)); };
    QV_ENSURE(!stopped(), ArchiveError::cancelled());
    platform::File input = QV_TRY(open_file_retry(long_path(source)));
    // Used only as the progress total; the recorded size comes from the bytes read.
    const std::uint64_t expected = QV_TRY(input.size());
    const Metadata meta = QV_TRY(metadata_retry(long_path(source)));
    QV_ENSURE(!stopped(), ArchiveError::cancelled());

    // A read-only file gets 0x20 | 0x01 = 0x21, and the regular-file type bits are added to its
    // mode.
    EntryFacts facts{.name = zip_normalize_name(name), .mtime = meta.mtime,
                     .external_attrs = 0x20u | (meta.read_only ? 0x01u : 0u),
                     .unix_mode = S_IFREG | meta.mode};
    // A copy for the progress callback, since `facts` is moved away before the first report.
    const std::string shown = facts.name;
    // The CRC and the size recorded are those of the bytes read here, whatever the file's size
    // was a moment ago: a file that changes meanwhile still gives an archive that checks out.
    return spool_stream(
        options, std::move(facts), [&](std::span<std::uint8_t> buf) { return input.read(buf); },
        [&]() -> Status {
            if (stopped()) return fail(ArchiveError::cancelled());
            return {};
        },
        [&](std::uint64_t done) { progress.report(Stage::Compress, done, std::max(done, expected), shown); });
}

namespace {

// Copies the input block by block into the thread's buffer, because the sink may encrypt in place
// and `bytes` is read-only.
Result<SpooledEntry> spool_bytes(const ZipWriteOptions& options, EntryFacts facts, std::span<const std::uint8_t> bytes) {
    std::size_t pos = 0;
    auto read = [&](std::span<std::uint8_t> buf) -> Result<std::size_t> {
        // For 1.5 MiB the calls give 1 MiB, then 512 KiB, then 0, which ends the loop in
        // spool_stream_into.
        const std::size_t n = std::min(buf.size(), bytes.size() - pos);
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(pos), n, buf.begin());
        pos += n;
        return n;
    };
    return spool_stream(options, std::move(facts), read, []() -> Status { return {}; }, [](std::uint64_t) {});
}

}  // namespace

Status zip_add_file(ZipWriter& writer, std::string_view name, const std::filesystem::path& source,
                    Progress& progress, const CancelFlag& cancel) {
    // The whole entry is spooled before the archive is touched, so a read error or a cancel during
    // compression leaves the writer as it was.
    SpooledEntry spooled = QV_TRY(zip_spool_file(writer.options, name, source, progress, cancel));
    return zip_commit_spooled(writer, std::move(spooled));
}

Status zip_add_bytes(ZipWriter& writer, std::string_view name, std::span<const std::uint8_t> bytes,
                     std::optional<FileTime> time) {
    EntryFacts facts{.name = zip_normalize_name(name), .mtime = time.value_or(platform::filetime_now())};
    SpooledEntry spooled = QV_TRY(spool_bytes(writer.options, std::move(facts), bytes));
    return zip_commit_spooled(writer, std::move(spooled));
}

// The link's target text becomes the entry's data, unchanged, while S_IFLNK in the mode marks it
// as a link. It is compressed and encrypted by the same options as a file.
Result<SpooledEntry> zip_spool_link(const ZipWriteOptions& options, std::string_view name, std::string_view target,
                                    std::optional<FileTime> time) {
    EntryFacts facts{.name = zip_normalize_name(name), .mtime = time.value_or(platform::filetime_now()),
                     .external_attrs = 0x20u, .unix_mode = S_IFLNK | 0777};
    return spool_bytes(options, std::move(facts),
                       std::span(reinterpret_cast<const std::uint8_t*>(target.data()), target.size()));
}

}  // namespace qv::zip
