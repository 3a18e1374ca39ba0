#include "engine/core/bytes.h"
#include "engine/core/threads.h"
#include "engine/sevenz/writer.h"


#include <atomic>
#include <cerrno>

#include <fmt/format.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "engine/core/file_helpers.h"
#include "engine/core/paths.h"
#include "engine/lzma/lzma2_encoder.h"
#include "engine/sevenz/aes.h"
#include "engine/sevenz/header_writer.h"
#include "platform/temp_root.h"

namespace qv::sevenz {

namespace {

constexpr std::size_t PIECE = 1 << 20;

// Adds the sizes of the blocks already finished by other jobs to each report.
class OffsetProgress final : public Progress {
public:
    OffsetProgress(Progress& inner, const std::atomic<std::uint64_t>& done) : inner_(inner), done_(done) {}
    void report(Stage stage, std::uint64_t done, std::uint64_t total, std::string_view entry) override {
        inner_.report(stage, done + done_.load(std::memory_order_relaxed), total, entry);
    }

private:
    Progress& inner_;
    const std::atomic<std::uint64_t>& done_;
};

struct BlockJob {
    const SevenZWriteOptions& options;
    std::size_t number;
    const std::vector<std::uint64_t>& indices;
    std::uint64_t base;
    std::uint64_t total;
    std::uint64_t memory_limit;  // bytes of the block kept in memory before it spills to a file
};

// Streams the LZMA2 file through AES-256-CBC into `output`, zero-padding the last block.
Status encrypt_file(const std::filesystem::path& input, const std::filesystem::path& output,
                    const std::string& password, std::array<std::uint8_t, 16>& iv, std::uint64_t& written) {
    auto seed = QV_TRY(aes_encrypt_buffer({}, password));  // fresh IV, and proof the random source works
    iv = seed.iv;
    const AesParams params{.num_cycles_power = 19, .iv = {iv.begin(), iv.end()}};
    AesCbc cbc = cbc_new(derive_aes_key(params, password), iv, true);
    File in = QV_TRY(open_file_retry(input));
    File out = QV_TRY(create_file_retry(output));
    std::vector<std::uint8_t> buffer(PIECE);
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
    return out.sync();
}

Result<BlockOutput> compress_block(const BlockJob& job, Progress& progress, const CancelFlag& cancel) {
    const auto& options = job.options;
    const auto root = QV_TRY(platform::private_temp_root());
    TempGuard spill_file(QV_TRY(create_work_temp(root, fmt::format("g{}.in", job.number))));
    TempGuard lzma2_file(QV_TRY(create_work_temp(root, fmt::format("g{}.lz", job.number))));

    std::uint64_t block_bytes = 0;
    for (auto i : job.indices) block_bytes += options.entries[i].size;
    bool in_memory = block_bytes <= job.memory_limit;
    std::vector<std::uint8_t> buffer;
    if (in_memory) buffer.reserve(block_bytes);
    std::optional<File> spill;

    BlockOutput out;
    out.entries = job.indices;
    std::uint32_t block_crc = 0;
    std::uint64_t read_count = 0;
    std::vector<std::uint8_t> piece(PIECE);
    for (auto index : job.indices) {
        const auto& entry = options.entries[index];
        QV_ENSURE(!cancelled(cancel), ArchiveError::cancelled());
        std::optional<File> opened;
        std::size_t link_read = 0;
        if (!entry.link_target) {
            auto file = open_file_retry(long_path(entry.path));
            if (!file) return fail(ArchiveError::at_path(entry.path, file.error().display()));
            opened = std::move(*file);
        }
        // A link's data is its target text.
        auto read_piece = [&]() -> Result<std::size_t> {
            if (opened) return opened->read(piece);
            const std::size_t n = std::min(piece.size(), entry.link_target->size() - link_read);
            std::copy_n(entry.link_target->data() + link_read, n, piece.begin());
            link_read += n;
            return n;
        };
        std::uint32_t file_crc = 0;
        std::uint64_t file_size = 0;
        for (;;) {
            QV_ENSURE(!cancelled(cancel), ArchiveError::cancelled());
            auto got = read_piece();
            if (!got && got.error().os_code == EPIPE) break;
            if (!got) return fail(ArchiveError::at_path(entry.path, got.error().display()));
            if (*got == 0) break;
            const auto bytes = std::span<const std::uint8_t>(piece).first(*got);
            block_crc = crc32_update(block_crc, bytes);
            file_crc = crc32_update(file_crc, bytes);
            if (in_memory && buffer.size() + bytes.size() <= job.memory_limit) {
                buffer.insert(buffer.end(), bytes.begin(), bytes.end());
            } else {
                if (!spill) {
                    spill = QV_TRY(create_file_retry(spill_file.path()));
                    QV_TRY(spill->write_all(std::span<const std::uint8_t>(buffer)));
                    buffer = {};
                    in_memory = false;
                }
                QV_TRY(spill->write_all(bytes));
            }
            file_size += bytes.size();
            read_count += bytes.size();
            progress.report(Stage::Compress, job.base + read_count, job.total, entry.name);
        }
        out.file_sizes.push_back(file_size);
        out.file_crcs.push_back(static_cast<std::uint32_t>(file_crc));
    }
    if (spill) QV_TRY(spill->close());
    out.unpacked_size = read_count;
    out.crc = static_cast<std::uint32_t>(block_crc);

    // Blocks of a non-solid archive are too small to share out.
    const std::uint32_t threads = options.solid ? worker_threads(options.threads) : 1;
    note_encoder_threads(ThreadedEncoder::Lzma2, threads);
    auto encoder = QV_TRY(lzma::lzma2_encoder_new(options.level, options.dict_size, threads,
                                                  static_cast<std::uint32_t>(LZMA2_BLOCK_SIZE)));
    out.dict_prop = lzma::lzfile_lzma2_enc_props(encoder.get());
    const lzma::CodecProgressHook hook = [&](std::uint64_t, std::uint64_t) {
        progress.report(Stage::Compress, job.base + read_count, job.total, "");
    };
    out.lzma2_size = spill ? QV_TRY(lzma::lzma2_encode_file(encoder.get(), spill_file.path(), lzma2_file.path(), hook, cancel))
                           : QV_TRY(lzma::lzma2_encode_buffer(encoder.get(), buffer, lzma2_file.path(), hook, cancel));
    encoder.reset();
    spill_file.remove();
    buffer = {};

    if (!options.password) {
        auto packed = QV_TRY(create_work_temp(root, fmt::format("g{}.bin", job.number)));
        QV_TRY(platform::rename_durable(lzma2_file.path(), packed));
        lzma2_file.release();
        out.packed_file = packed;
        out.packed_size = out.lzma2_size;
    } else {
        TempGuard packed(QV_TRY(create_work_temp(root, fmt::format("g{}.enc", job.number))));
        QV_TRY(encrypt_file(lzma2_file.path(), packed.path(), *options.password, out.iv, out.packed_size));
        out.encrypted = true;
        out.packed_file = packed.release();
    }
    return out;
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

    // Every block's packed file is removed on every way out.
    std::vector<TempGuard> block_files;
    std::vector<BlockOutput> outputs;
    if (!options.solid && blocks.size() >= 2) {
        const int workers = std::max(1, tbb::this_task_arena::max_concurrency());
        const std::uint64_t share = BLOCK_MEMORY_LIMIT / static_cast<std::uint64_t>(workers);
        std::vector<std::optional<Result<BlockOutput>>> results(blocks.size());
        std::atomic<std::uint64_t> finished{0};
        tbb::parallel_for(std::size_t{0}, blocks.size(), [&](std::size_t n) {
            OffsetProgress offset(progress, finished);
            results[n] = compress_block({options, n, blocks[n], 0, total, share}, offset, cancel);
            if (*results[n]) finished.fetch_add((*results[n])->unpacked_size, std::memory_order_relaxed);
        });
        for (auto& r : results)
            if (*r) block_files.emplace_back((*r)->packed_file);
        for (auto& r : results) {
            if (!*r) return fail(std::move(r->error()));
            outputs.push_back(std::move(**r));
        }
    } else {
        std::uint64_t base = 0;
        for (std::size_t n = 0; n < blocks.size(); ++n) {
            QV_ENSURE(!cancelled(cancel), ArchiveError::cancelled());
            auto block = QV_TRY(compress_block({options, n, blocks[n], base, total, BLOCK_MEMORY_LIMIT}, progress, cancel));
            block_files.emplace_back(block.packed_file);
            base += block.unpacked_size;
            outputs.push_back(std::move(block));
        }
    }

    // The output exists only once every block is compressed.
    File out = QV_TRY(create_file_retry(long_path(output)));
    QV_TRY(out.seek(32));
    std::uint64_t packed_total = 0;
    for (const auto& block : outputs) {
        QV_TRY(copy_into(out, block.packed_file));
        packed_total += block.packed_size;
    }
    const ByteList header = write_main_header(options.entries, outputs);
    if (options.password && options.encrypt_header) {
        auto encoded = QV_TRY(write_encoded_header(options.level, options.dict_size, header, *options.password,
                                                   packed_total, cancel));
        QV_TRY(out.write_all(std::span<const std::uint8_t>(encoded.cipher_text)));
        QV_TRY(out.write_all(std::span<const std::uint8_t>(encoded.block)));
        QV_TRY(write_signature_header(out, encoded.block, packed_total + encoded.cipher_text.size()));
    } else {
        QV_TRY(out.write_all(std::span<const std::uint8_t>(header)));
        QV_TRY(write_signature_header(out, header, packed_total));
    }
    QV_TRY(out.sync());
    block_files.clear();
    progress.report(Stage::Done, total, total, "");
    return out.size();
}

}  // namespace qv::sevenz
