/*
 * Turns one 7z folder, a small graph of coders, into decoded bytes, and computes the tables that
 * say where packed data lies. decode_folder builds a FolderLayout from the folder's bindings, then
 * either runs a straight chain of coders through run_chain or hands a four-input BCJ2 folder to
 * decode_bcj2_folder, which runs a sub-chain for an input bound to another coder and then merges
 * the four. Intermediate results pass from coder to coder through work files held in a `temps`
 * vector until the decode ends. Decoding finds its packed data through streams.layout, whose
 * tables locate_streams computes, so that layout has to be filled in first.
 */
#include "engine/sevenz/folder.h"

#include <cstdlib>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/core/file_helpers.h"
#include "engine/core/work_files.h"
#include "engine/lzma/codec.h"
#include "engine/sevenz/methods.h"

namespace qv::sevenz {
namespace {

// pack_pos counts from the end of this header, so it is added to turn pack_pos into a file offset.
constexpr std::uint64_t SIGNATURE_HEADER_SIZE = 32;

std::string coder_names(const Folder& folder, std::string_view separator) {
    std::vector<std::string> names;
    for (const Coder& coder : folder.coders) names.push_back(coder_method_name(coder.method_id));
    return fmt::format("{}", fmt::join(names, separator));
}

// Where a folder's coders and streams are, worked out once per call.
struct FolderLayout {
    // Held by reference, so the folder must outlive the layout.
    const Folder& folder;
    std::vector<std::uint32_t> in_base;  // first input stream of each coder
    std::uint32_t total_in = 0;
    std::size_t main = 0;

    // Inputs are numbered across the whole folder in coder order: coders with 1, 4 and 1 inputs
    // give in_base {0, 1, 5} and total_in 6. The folder must have at least one coder, which
    // decode_folder checks before building this.
    explicit FolderLayout(const Folder& f) : folder(f) {
        for (const Coder& coder : f.coders) {
            in_base.push_back(total_in);
            total_in += coder.num_in_streams;
        }
        // The main coder is the first whose output no pair consumes, since that output is the
        // folder's result. Comparing out_index with a coder index works because decode_folder has
        // refused coders with more than one output. If every output is bound, the last coder
        // stands in.
        main = f.coders.size() - 1;
        for (std::size_t c = 0; c < f.coders.size(); ++c) {
            bool bound = false;
            for (const BindPair& pair : f.bind_pairs) bound = bound || pair.out_index == c;
            if (!bound) {
                main = c;
                break;
            }
        }
    }
    // Inputs no coder feeds must come from packed streams: a four-input coder plus three
    // single-input ones, joined by 3 pairs, leaves 7 - 3 = 4. More pairs than inputs wraps to a
    // huge count, which decode_folder then refuses as an unsupported combination.
    std::uint32_t free_inputs() const { return total_in - static_cast<std::uint32_t>(folder.bind_pairs.size()); }
    // Null means the input is read from a packed stream. If two pairs name the same input, the
    // first wins.
    const BindPair* binding(std::uint64_t in_index) const {
        for (const BindPair& pair : folder.bind_pairs)
            if (pair.in_index == in_index) return &pair;
        return nullptr;
    }
    std::optional<std::uint64_t> unpack_size(std::size_t coder) const {
        if (coder < folder.unpack_sizes.size()) return folder.unpack_sizes[coder];
        return std::nullopt;
    }
    // The coders from the one reading a packed stream to `last`, following first inputs.
    Result<std::vector<std::size_t>> chain_to(std::size_t last) const {
        // Built backwards: starts at `last` and steps to whichever coder feeds the current one's
        // first input, until that input is unbound. `last` itself is not checked here, so the
        // caller must pass a valid coder index.
        std::vector<std::size_t> chain{last};
        for (;;) {
            const BindPair* pair = binding(in_base[chain.back()]);
            if (pair == nullptr) break;
            const std::size_t next = pair->out_index;
            // Must come before the push, because the next round uses this value to index in_base.
            QV_ENSURE(next < folder.coders.size(), corrupt("7z 编码器链指向不存在的编码器"));
            // Without this, pairs that feed coders into each other would keep the loop running
            // forever.
            QV_ENSURE(std::find(chain.begin(), chain.end(), next) == chain.end(), corrupt("7z 编码器链出现循环"));
            chain.push_back(next);
        }
        // Collected from the output end, so {0, 1} becomes {1, 0}: coder 1 reads the packed data
        // and runs first.
        std::reverse(chain.begin(), chain.end());
        return chain;
    }
};

// The number of the folder's first packed stream in the archive.
Result<std::uint64_t> pack_base(const StreamsInfo& streams, std::size_t folder_index) {
    QV_ENSURE(folder_index < streams.layout.first_pack.size(), corrupt("文件夹索引越界"));
    return streams.layout.first_pack[folder_index];
}

// File offset of packed stream `index` (clamped to the streams that exist).
Result<std::uint64_t> packed_offset(const StreamsInfo& streams, std::uint64_t index) {
    // pack_offsets normally holds one entry more than pack_sizes, so an index at or past the end
    // yields the end of the packed data. The check below still fails when locate_streams cut the
    // table short on overflow.
    const std::uint64_t n = std::min<std::uint64_t>(index, streams.pack_sizes.size());
    QV_ENSURE(n < streams.layout.pack_offsets.size(), corrupt("7z 打包流位置越界"));
    return streams.layout.pack_offsets[n];
}

// Where a step of a chain writes when it is not the last: a work file of the kind, numbered by the
// step (or by a number of the chain's own).
struct StepFiles {
    const WorkKind& kind;
    // When empty, run_chain uses the step's index in the chain.
    std::optional<std::uint64_t> number;
};

// Runs the coders of `chain` in order. The first reads `first_input`; every step but the last
// writes a work file of `steps`; the last writes `output`.
Status run_chain(const FolderLayout& layout, const std::vector<std::size_t>& chain, StepInput first_input,
                 const StepTarget& output, std::optional<std::uint64_t> last_size, const StepFiles& steps,
                 const Unlock& unlock, const CancelFlag& cancel, std::string_view label,
                 const OnBytes& on_bytes, std::vector<WorkFile>& temps,
                 lzma::DecodeSpan last_span = lzma::DecodeSpan::Whole) {
    StepInput input = std::move(first_input);
    for (std::size_t i = 0; i < chain.size(); ++i) {
        QV_ENSURE(!cancelled(cancel), ArchiveError::cancelled());
        const bool last = i + 1 == chain.size();
        const std::size_t c = chain[i];
        WorkFile step_file;
        if (!last) step_file = QV_TRY(make_work_file(steps.kind, steps.number.value_or(i)));
        // last_size replaces the recorded size for the final coder alone; earlier steps go by the
        // folder's unpack_sizes.
        const std::optional<std::uint64_t> size = last && last_size ? last_size : layout.unpack_size(c);
        // Earlier steps are decoded whole whatever span was asked for, since their output is the
        // next coder's input.
        const lzma::DecodeSpan span = last ? last_span : lzma::DecodeSpan::Whole;
        QV_TRY(decode_coder(layout.folder.coders[c], input, last ? output : StepTarget(step_file.path()), unlock, size,
                            cancel, label, on_bytes, span));
        if (!last) {
            // The path has to be taken before step_file is moved. Handing the work file to the
            // caller's vector keeps it alive beyond this iteration, as the next coder has yet to
            // read it.
            input = StepInput{step_file.path(), 0, std::nullopt};
            temps.push_back(std::move(step_file));
        }
    }
    return {};
}

// A length that cannot be read counts as 0 and is not reported as an error.
std::uint64_t file_length(const std::filesystem::path& path) {
    auto meta = metadata_retry(path);
    return meta ? meta->size : 0;
}

// Resolves the main coder's four inputs, in order, to either a range of the archive or a work file
// produced by a sub-chain, then merges them in a single call. Returns the number of bytes the
// output received.
Result<std::uint64_t> decode_bcj2_folder(const std::filesystem::path& archive, platform::File* archive_file,
                                         const StreamsInfo& streams, std::size_t folder_index,
                                         const FolderLayout& layout, const Unlock& unlock, const StepTarget& output,
                                         const CancelFlag& cancel, std::string_view label, const OnBytes& on_bytes) {
    QV_ENSURE(!cancelled(cancel), ArchiveError::cancelled());
    const Folder& folder = layout.folder;
    const std::uint64_t base = QV_TRY(pack_base(streams, folder_index));
    // Unbound inputs in ascending order, which stand in for packed_streams when the folder lists
    // none.
    std::vector<std::uint32_t> unbound;
    for (std::uint32_t s = 0; s < layout.total_in; ++s)
        if (layout.binding(s) == nullptr) unbound.push_back(s);
    // An input's place in the list is its packed stream's place within the folder. With base 3 and
    // packed_streams {2, 6, 1, 0}, input 6 is at place 1 and so reads packed stream 4. Empty means
    // the input is not in the list.
    auto packed_position = [&](std::uint32_t s) -> Result<std::optional<std::uint64_t>> {
        const auto& list = folder.packed_streams.empty() ? unbound : folder.packed_streams;
        auto it = std::find(list.begin(), list.end(), s);
        if (it == list.end()) return std::optional<std::uint64_t>{};
        const std::uint64_t p = base + static_cast<std::uint64_t>(it - list.begin());
        QV_ENSURE(p < streams.pack_sizes.size(), corrupt("BCJ2 打包流索引越界"));
        return std::optional<std::uint64_t>(p);
    };

    // Declared before `files`, so it is destroyed after them: the input handles are gone before
    // the work files they read.
    std::vector<WorkFile> temps;
    std::array<StepInput, 4> sources;
    for (std::uint32_t k = 0; k < 4; ++k) {
        // The main coder's inputs are numbered consecutively from its in_base entry.
        const std::uint32_t s = layout.in_base[layout.main] + k;
        const BindPair* pair = layout.binding(s);
        if (pair == nullptr) {
            const auto p = QV_TRY(packed_position(s));
            QV_ENSURE(p.has_value(), corrupt("BCJ2 输入流缺少打包来源"));
            sources[k] = {archive, QV_TRY(packed_offset(streams, *p)), streams.pack_sizes[*p], archive_file};
            continue;
        }
        // chain_to does not check its starting coder, so that is done here. The main coder is
        // refused too, as it would be consuming its own output.
        QV_ENSURE(pair->out_index < folder.coders.size() && pair->out_index != layout.main,
                  corrupt("7z 编码器链指向不存在的编码器"));
        const auto chain = QV_TRY(layout.chain_to(pair->out_index));
        // The front coder of the chain is the one whose first input is unbound, so that input must
        // have a packed stream.
        const auto p = QV_TRY(packed_position(layout.in_base[chain.front()]));
        QV_ENSURE(p.has_value(), corrupt("BCJ2 子链缺少打包来源"));
        const StepInput first{archive, QV_TRY(packed_offset(streams, *p)), streams.pack_sizes[*p], archive_file};
        // Receives the sub-chain's last step. It and any intermediate files carry the input number
        // k, not the step index.
        WorkFile result = QV_TRY(make_work_file(work::SEVENZ_BCJ2_STEP, k));
        QV_TRY(run_chain(layout, chain, first, StepTarget(result.path()), std::nullopt,
                         StepFiles{work::SEVENZ_BCJ2_STEP, k},
                         unlock, cancel, label, on_bytes, temps));
        // The merge is given the length actually written, so failing to read it ends the decode
        // here, unlike in file_length.
        const Metadata meta = QV_TRY(metadata_retry(result.path()));
        sources[k] = {result.path(), 0, meta.size};
        temps.push_back(std::move(result));
    }

    const std::uint64_t out_size = folder_unpack_size(folder);
    QV_ENSURE(out_size != 0, corrupt("BCJ2 缺少解压后大小"));
    if (debug_enabled()) {
        std::vector<std::string> parts;
        for (const StepInput& src : sources)
            parts.push_back(fmt::format("({}, {}, {})", src.path.string(), src.offset, src.packed_limit.value_or(0)));
        fmt::print(stderr, "DBG bcj2 sources=[{}] pack_pos={} out_size={} unpack_sizes={}\n", fmt::join(parts, ", "),
                   streams.pack_pos, out_size, folder.unpack_sizes);
    }
    // `files` owns the handles while `raw` only borrows them, so `files` must stay alive until the
    // merge returns.
    std::array<lzma::CFile, 4> files;
    std::FILE* raw[4];
    std::uint64_t lengths[4];
    for (int k = 0; k < 4; ++k) {
        files[k] = QV_TRY(open_sdk_input(sources[k]));
        raw[k] = files[k].get();
        lengths[k] = sources[k].packed_limit.value_or(0);
    }
    SdkOutput out = QV_TRY(SdkOutput::open(output));
    const int result = lzma::lzfile_bcj2_decode(raw, lengths, out.stream(), out_size);
    out.close();
    if (auto failed = out.failure(result, label)) {
        const auto* path = std::get_if<std::filesystem::path>(&output);
        return fail(path ? in_work_root(*path, std::move(*failed)) : std::move(*failed));
    }
    // The merge reports its output in one go, and not at all if it failed.
    if (on_bytes) on_bytes(out_size);
    return out.length();
}

}  // namespace

// Builds running totals so that a folder, packed stream or substream can be located without
// rescanning the ones before it. The folder tables get their entry before the folder's own count
// is added: folders with 4 and 1 packed streams give first_pack {0, 4}.
StreamsLayout locate_streams(const StreamsInfo& streams) {
    StreamsLayout layout;
    layout.first_pack.reserve(streams.folders.size());
    layout.first_substream.reserve(streams.folders.size());
    std::uint64_t pack = 0;
    std::uint64_t substream = 0;
    for (const Folder& folder : streams.folders) {
        layout.first_pack.push_back(pack);
        layout.first_substream.push_back(substream);
        std::uint32_t total_in = 0;
        for (const Coder& coder : folder.coders) total_in += coder.num_in_streams;
        // Narrowed to 32 bits so that the count agrees with FolderLayout::free_inputs.
        pack += static_cast<std::uint32_t>(total_in - folder.bind_pairs.size());
        // A folder recorded with 0 unpack streams still takes one place in the numbering.
        substream += folder.num_unpack_streams == 0 ? 1 : folder.num_unpack_streams;
    }
    // Offsets stop at the first that cannot be represented; a folder reading from there is damaged.
    std::uint64_t offset = 0;
    if (!__builtin_add_overflow(SIGNATURE_HEADER_SIZE, streams.pack_pos, &offset)) {
        layout.pack_offsets.reserve(streams.pack_sizes.size() + 1);
        // With pack_pos 0 and sizes 100 and 50 the table is {32, 132, 182}; the extra last entry
        // is the end of the packed data.
        layout.pack_offsets.push_back(offset);
        for (std::uint64_t size : streams.pack_sizes) {
            if (__builtin_add_overflow(offset, size, &offset)) break;
            layout.pack_offsets.push_back(offset);
        }
    }
    layout.substream_starts.reserve(streams.substream_sizes.size() + 1);
    // Also one entry longer than its input: sizes 10 and 5 give {0, 10, 15}, so neighbouring
    // entries bracket a substream.
    layout.substream_starts.push_back(0);
    for (std::uint64_t size : streams.substream_sizes) layout.substream_starts.push_back(layout.substream_starts.back() + size);
    return layout;
}

// Gives one total per folder, in folder order. Packed streams are dealt out consecutively: with
// counts 4 and 1, the first folder sums sizes 0 to 3 and the second takes size 4.
std::vector<std::uint64_t> folder_packed_sizes(const StreamsInfo& streams) {
    std::vector<std::uint64_t> sizes;
    sizes.reserve(streams.folders.size());
    std::uint64_t next = 0;
    for (const Folder& folder : streams.folders) {
        std::uint64_t total_in = 0;
        for (const Coder& coder : folder.coders) total_in += coder.num_in_streams;
        // More pairs than inputs counts as no packed streams, where a plain subtraction would
        // wrap.
        const std::uint64_t count = total_in > folder.bind_pairs.size() ? total_in - folder.bind_pairs.size() : 0;
        std::uint64_t sum = 0;
        // Streams beyond the end of pack_sizes add nothing, so a folder that claims too many gets
        // a partial sum.
        for (std::uint64_t i = next; i < next + count && i < streams.pack_sizes.size(); ++i) sum += streams.pack_sizes[i];
        sizes.push_back(sum);
        next += count;
    }
    return sizes;
}

Result<std::uint64_t> decode_folder(const std::filesystem::path& archive, platform::File* archive_file,
                                    const StreamsInfo& streams, std::size_t folder_index, const Unlock& unlock,
                                    const StepTarget& output, std::optional<std::uint64_t> output_size,
                                    const CancelFlag& cancel, std::string_view label, const OnBytes& on_bytes,
                                    lzma::DecodeSpan span) {
    // An index out of range throws here instead of returning an error Result.
    const Folder& folder = streams.folders.at(folder_index);
    // Has to precede FolderLayout, whose fallback main coder is the coder count minus one.
    QV_ENSURE(!folder.coders.empty(), corrupt("7z 文件夹没有编码器"));
    for (const Coder& coder : folder.coders)
        QV_ENSURE(coder.num_out_streams == 1,
                  ArchiveError::unsupported(fmt::format("多流编码器组合暂不支持（{}）", coder_names(folder, "+"))));
    const FolderLayout layout(folder);
    const std::uint32_t free_inputs = layout.free_inputs();
    // A straight chain reads a single packed stream, so two or more free inputs need a merging
    // coder. The one combination accepted is a BCJ2 main coder with exactly four.
    if (free_inputs >= 2) {
        const bool bcj2 = folder.coders[layout.main].method_id == METHOD_BCJ2 && free_inputs == 4;
        QV_ENSURE(bcj2, ArchiveError::unsupported(fmt::format("多流编码器组合暂不支持（{}）", coder_names(folder, "+"))));
        // output_size and span are not passed on: a BCJ2 folder is decoded to the size it records
        // itself.
        return decode_bcj2_folder(archive, archive_file, streams, folder_index, layout, unlock, output, cancel, label,
                                  on_bytes);
    }

    QV_ENSURE(!cancelled(cancel), ArchiveError::cancelled());
    const auto chain = QV_TRY(layout.chain_to(layout.main));
    const std::uint64_t base = QV_TRY(pack_base(streams, folder_index));
    const std::uint64_t offset = QV_TRY(packed_offset(streams, base));
    std::optional<std::uint64_t> bound;
    // Left empty when the folder's packed stream is not in the list; packed_offset then gives the
    // end of the packed data.
    if (base < streams.pack_sizes.size()) bound = streams.pack_sizes[base];
    if (debug_enabled()) {
        std::vector<std::string> names;
        for (const Coder& coder : folder.coders) names.push_back(coder_method_name(coder.method_id));
        fmt::print(stderr, "DBG fi={} main={} chain={} off={} bound={} unpack={} coders={}\n", folder_index,
                   layout.main, chain, offset, bound ? fmt::to_string(*bound) : std::string("None"),
                   folder.unpack_sizes, names);
    }
    std::vector<WorkFile> temps;
    // What reaches a sink is counted on the way; a file's length is read once it is written.
    std::uint64_t produced = 0;
    StepTarget target = output;
    // A sink has no length to ask for afterwards, so it is wrapped in one that counts the bytes
    // before forwarding them. The wrapper refers to `produced` and to the caller's sink, both of
    // which outlive run_chain.
    if (const auto* sink = std::get_if<OutputSink>(&output)) {
        target = OutputSink([&produced, sink](std::span<const std::uint8_t> data) {
            produced += data.size();
            (*sink)(data);
        });
    }
    // A size given by the caller takes precedence over the folder's own, and applies to the last
    // coder alone.
    QV_TRY(run_chain(layout, chain, StepInput{archive, offset, bound, archive_file}, target,
                     output_size ? output_size : std::optional<std::uint64_t>(folder_unpack_size(folder)),
                     StepFiles{work::SEVENZ_STEP, std::nullopt},
                     unlock, cancel, label, on_bytes, temps, span));
    if (std::holds_alternative<OutputSink>(output)) return produced;
    // As with a path, a size that cannot be read is returned as 0 even though the decode
    // succeeded.
    if (platform::File* const* given = std::get_if<platform::File*>(&output)) {
        auto size = (*given)->size();
        return size ? *size : 0;
    }
    return file_length(std::get<std::filesystem::path>(output));
}

}  // namespace qv::sevenz
