#include "base/bytes.h"
#include "engine/core/threads.h"
#include "engine/sevenz/writer.h"


#include <atomic>
#include <mutex>
#include <cerrno>

#include <fmt/format.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "engine/core/file_helpers.h"
#include "base/paths.h"
#include "engine/lzma/lzma2_encoder.h"
#include "engine/sevenz/aes.h"
#include "engine/sevenz/header_writer.h"
#include "platform/temp_root.h"

namespace qv::sevenz {

namespace {

constexpr std::size_t PIECE = 1 << 20;

// One count of bytes read for the whole archive, whichever block reads them: reports reach the
// caller in order and never go back, even while several blocks are compressed at once.
class SharedProgress {
public:
    SharedProgress(Progress& inner, std::uint64_t total) : inner_(inner), total_(total) {}
    void advance(Stage stage, std::uint64_t bytes, std::string_view entry) {
        std::lock_guard lock(mutex_);
        done_ += bytes;
        inner_.report(stage, done_, total_, entry);
    }

private:
    std::mutex mutex_;
    Progress& inner_;
    std::uint64_t total_;
    std::uint64_t done_ = 0;
};

// A block's own reports (bytes it has read so far) turned into steps of the shared count.
class BlockProgress final : public Progress {
public:
    explicit BlockProgress(SharedProgress& shared) : shared_(shared) {}
    void report(Stage stage, std::uint64_t done, std::uint64_t, std::string_view entry) override {
        const std::uint64_t step = done > reported_ ? done - reported_ : 0;
        reported_ = std::max(reported_, done);
        shared_.advance(stage, step, entry);
    }

private:
    SharedProgress& shared_;
    std::uint64_t reported_ = 0;
};

struct BlockJob {
    const SevenZWriteOptions& options;
    AesKeyCache& keys;  // the write's, shared by all its blocks
    std::size_t number;
    const std::vector<std::uint64_t>& indices;
    std::uint32_t threads;  // encoder threads for this block
};

// Streams the LZMA2 file through AES-256-CBC into `output`, zero-padding the last block.
Status encrypt_file(const std::filesystem::path& input, const std::filesystem::path& output,
                    const std::string& password, AesKeyCache& keys, std::array<std::uint8_t, 16>& iv,
                    std::uint64_t& written) {
    auto [fresh_iv, cbc] = QV_TRY(write_cipher(password, keys));
    iv = fresh_iv;
    File in = QV_TRY(open_file_retry(input));
    File out = QV_TRY(create_file_retry(output));
    // No larger than the stream, padding included: most blocks of a non-solid archive are small.
    const std::uint64_t padded = std::max<std::uint64_t>(16, (QV_TRY(in.size()) + 15) / 16 * 16);
    std::vector<std::uint8_t> buffer(std::min<std::uint64_t>(PIECE, padded));
    written = 0;
    for (;;) {
        std::size_t filled = 0;
        while (filled < buffer.size()) {
            const std::size_t got = QV_TRY(in.read(std::span(buffer).subspan(filled)));
            if (got == 0) break;
            filled += got;
        }
        const bool last = filled < buffer.size();
        std::size_t chunk = filled;
        if (last) {
            chunk = (filled + 15) / 16 * 16;
            if (chunk == 0 && written == 0) chunk = 16;  // an empty stream still makes one block
            std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(filled),
                      buffer.begin() + static_cast<std::ptrdiff_t>(chunk), 0);
        }
        cbc.process(std::span(buffer).first(chunk));
        QV_TRY(out.write_all(std::span<const std::uint8_t>(buffer).first(chunk)));
        written += chunk;
        if (last) break;
    }
    // A work file of the temporary root, gone with the run: never waited for on disk.
    return out.close();
}

std::uint64_t block_bytes(const SevenZWriteOptions& options, const std::vector<std::uint64_t>& indices) {
    std::uint64_t bytes = 0;
    for (auto i : indices) bytes += options.entries[i].size;
    return bytes;
}

// The entries of one block read in turn as one stream, straight into the encoder: each file's size
// and CRC and the block's CRC are taken on the way, and nothing is held beyond the encoder's own
// buffers.
class BlockReader {
public:
    BlockReader(const SevenZWriteOptions& options, const std::vector<std::uint64_t>& indices, BlockOutput& out,
                Progress& progress, const CancelFlag& cancel)
        : options_(options), indices_(indices), out_(out), progress_(progress), cancel_(cancel) {}

    Result<std::size_t> read(std::span<std::uint8_t> buffer) {
        for (;;) {
            QV_ENSURE(!cancelled(cancel_), ArchiveError::cancelled());
            if (!open_) {
                if (next_ == indices_.size()) return 0;
                QV_TRY(open_next());
            }
            const auto& entry = options_.entries[indices_[next_]];
            auto got = read_piece(buffer);
            if (!got && got.error().os_code == EPIPE) got = std::size_t{0};
            if (!got) return fail(ArchiveError::at_path(entry.path, got.error().display()));
            if (*got == 0) {
                finish_entry();
                continue;
            }
            const auto bytes = std::span<const std::uint8_t>(buffer).first(*got);
            block_crc_ = crc32_update(block_crc_, bytes);
            file_crc_ = crc32_update(file_crc_, bytes);
            file_size_ += bytes.size();
            read_count_ += bytes.size();
            progress_.report(Stage::Compress, read_count_, 0, entry.name);
            return *got;
        }
    }

    // Once the encoder has taken the whole input.
    void finish() {
        out_.unpacked_size = read_count_;
        out_.crc = block_crc_;
    }

private:
    Status open_next() {
        const auto& entry = options_.entries[indices_[next_]];
        file_.reset();
        link_read_ = 0;
        if (!entry.link_target) {
            auto file = open_file_retry(long_path(entry.path));
            if (!file) return fail(ArchiveError::at_path(entry.path, file.error().display()));
            file_ = std::move(*file);
        }
        file_crc_ = 0;
        file_size_ = 0;
        open_ = true;
        return {};
    }

    // A link's data is its target text.
    Result<std::size_t> read_piece(std::span<std::uint8_t> buffer) {
        if (file_) return file_->read(buffer);
        const auto& target = *options_.entries[indices_[next_]].link_target;
        const std::size_t n = std::min(buffer.size(), target.size() - link_read_);
        std::copy_n(target.data() + link_read_, n, buffer.begin());
        link_read_ += n;
        return n;
    }

    void finish_entry() {
        out_.file_sizes.push_back(file_size_);
        out_.file_crcs.push_back(file_crc_);
        file_.reset();
        open_ = false;
        ++next_;
    }

    const SevenZWriteOptions& options_;
    const std::vector<std::uint64_t>& indices_;
    BlockOutput& out_;
    Progress& progress_;
    const CancelFlag& cancel_;
    std::size_t next_ = 0;
    bool open_ = false;
    std::optional<File> file_;
    std::size_t link_read_ = 0;
    std::uint32_t file_crc_ = 0;
    std::uint32_t block_crc_ = 0;
    std::uint64_t file_size_ = 0;
    std::uint64_t read_count_ = 0;
};

Result<BlockOutput> compress_block(const BlockJob& job, Progress& progress, const CancelFlag& cancel) {
    const auto& options = job.options;
    WorkFile lzma2_file = QV_TRY(make_work_file(work::SEVENZ_BLOCK_LZMA2, job.number));

    BlockOutput out;
    out.entries = job.indices;
    note_encoder_threads(ThreadedEncoder::Lzma2, job.threads);
    auto encoder = QV_TRY(lzma::lzma2_encoder_new(options.level, options.dict_size, job.threads,
                                                  static_cast<std::uint32_t>(LZMA2_BLOCK_SIZE),
                                                  block_bytes(options, job.indices)));
    out.dict_prop = lzma::lzfile_lzma2_enc_props(encoder.get());
    BlockReader reader(options, job.indices, out, progress, cancel);
    const lzma::EncodeSource source = [&](std::span<std::uint8_t> buffer) { return reader.read(buffer); };
    out.lzma2_size = QV_TRY(lzma::lzma2_encode_source(encoder.get(), source, lzma2_file.path(), {}, cancel));
    reader.finish();
    encoder.reset();

    if (!options.password) {
        QV_TRY(lzma2_file.rename_as(work::SEVENZ_BLOCK_PLAIN, job.number));
        out.packed_file = std::move(lzma2_file);
        out.packed_size = out.lzma2_size;
    } else {
        WorkFile packed = QV_TRY(make_work_file(work::SEVENZ_BLOCK_SEALED, job.number));
        QV_TRY(encrypt_file(lzma2_file.path(), packed.path(), *options.password, job.keys, out.iv,
                            out.packed_size));
        out.encrypted = true;
        out.packed_file = std::move(packed);
    }
    return out;
}

// A block's work files lie in the temporary folder: a failure for want of room there names it.
Result<BlockOutput> in_work_root_on_failure(Result<BlockOutput> block) {
    if (!block) return fail(in_work_root(std::move(block.error())));
    return block;
}

Status copy_into(File& output, const std::filesystem::path& input) {
    File in = QV_TRY(open_file_retry(input));
    std::vector<std::uint8_t> buffer(PIECE);
    for (;;) {
        const std::size_t got = QV_TRY(in.read(buffer));
        if (got == 0) return {};
        QV_TRY(output.write_all(std::span<const std::uint8_t>(buffer).first(got)));
    }
}

}  // namespace

Result<std::uint64_t> sevenz_write(const SevenZWriteOptions& options, const std::filesystem::path& output,
                                   Progress& progress, const CancelFlag& cancel) {
    QV_ENSURE(!cancelled(cancel), ArchiveError::cancelled());
    std::vector<std::uint64_t> streams;
    std::uint64_t total = 0;
    for (std::uint64_t i = 0; i < options.entries.size(); ++i) {
        const auto& e = options.entries[i];
        if (!e.is_dir) total += e.size;
        if (!e.is_dir && e.size != 0) streams.push_back(i);
    }
    std::vector<std::vector<std::uint64_t>> blocks;
    if (!streams.empty() && (options.solid || streams.size() == 1)) blocks.push_back(streams);
    else
        for (auto s : streams) blocks.push_back({s});

    // Every block's packed file is removed on every way out, with its record.
    std::vector<std::optional<Result<BlockOutput>>> results(blocks.size());
    SharedProgress shared(progress, total);
    // The password is stretched once for this write: every block and the header use the same key
    // (they differ only by IV), and it is wiped when the write ends.
    AesKeyCache keys;
    const std::uint32_t threads = worker_threads(options.threads);
    // A block larger than one LZMA2 chunk is shared out among every thread by the encoder itself, one
    // such block at a time; the smaller blocks of a non-solid archive each take one thread, several
    // at once.
    std::vector<std::size_t> small, large;
    for (std::size_t n = 0; n < blocks.size(); ++n)
        (options.solid || blocks.size() == 1 || block_bytes(options, blocks[n]) > LZMA2_BLOCK_SIZE ? large : small)
            .push_back(n);
    if (!small.empty()) {
        tbb::parallel_for(std::size_t{0}, small.size(), [&](std::size_t k) {
            const std::size_t n = small[k];
            BlockProgress own(shared);
            results[n] = in_work_root_on_failure(compress_block({options, keys, n, blocks[n], 1}, own, cancel));
        });
    }
    for (std::size_t n : large) {
        if (cancelled(cancel)) {
            results[n] = fail(ArchiveError::cancelled());
            break;
        }
        BlockProgress own(shared);
        results[n] = in_work_root_on_failure(compress_block({options, keys, n, blocks[n], threads}, own, cancel));
        if (!*results[n]) break;
    }
    std::vector<BlockOutput> outputs;
    for (auto& r : results) {
        if (!r) return fail(ArchiveError::cancelled());
        if (!*r) return fail(std::move(r->error()));
        outputs.push_back(std::move(**r));
    }

    // The output exists only once every block is compressed.
    File out = QV_TRY(create_file_retry(long_path(output)));
    QV_TRY(out.seek(32));
    std::uint64_t packed_total = 0;
    for (const auto& block : outputs) {
        QV_TRY(copy_into(out, block.packed_file.path()));
        packed_total += block.packed_size;
    }
    const ByteList header = write_main_header(options.entries, outputs);
    if (options.password && options.encrypt_header) {
        auto encoded = QV_TRY(write_encoded_header(options.level, options.dict_size, header, *options.password,
                                                   keys, packed_total, cancel));
        QV_TRY(out.write_all(std::span<const std::uint8_t>(encoded.cipher_text)));
        QV_TRY(out.write_all(std::span<const std::uint8_t>(encoded.block)));
        QV_TRY(write_signature_header(out, encoded.block, packed_total + encoded.cipher_text.size()));
    } else {
        QV_TRY(out.write_all(std::span<const std::uint8_t>(header)));
        QV_TRY(write_signature_header(out, header, packed_total));
    }
    // The archive is synced where it takes its name (create's move, an edit's commit).
    outputs.clear();
    progress.report(Stage::Done, total, total, "");
    return out.size();
}

}  // namespace qv::sevenz
