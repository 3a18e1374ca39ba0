#include "engine/edit/stream_salvage.h"

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <vector>

#include "engine/core/file_helpers.h"
#include "engine/core/name_safety.h"
#include "base/paths.h"
#include "engine/tar/archive.h"
#include "engine/tar/decompress.h"
#include "platform/file.h"

namespace qv::edit {
namespace {

constexpr std::size_t READ_STEP = 1 << 20;

std::optional<tar::StreamKind> stream_kind(ArchiveFormat format) {
    switch (format) {
    case ArchiveFormat::Gz: return tar::StreamKind::Gzip;
    case ArchiveFormat::Bz2: return tar::StreamKind::Bzip2;
    case ArchiveFormat::Xz: return tar::StreamKind::Xz;
    case ArchiveFormat::Zst: return tar::StreamKind::Zstd;
    default: return std::nullopt;
    }
}

struct DecodeOutcome {
    std::uint64_t size = 0;  // bytes written to the sink
    bool whole = false;
};

// A failing read of the stream reader hands back nothing of what it decoded in that call. The
// stream is then decoded again up to the bytes already kept, and the rest is read one byte at a
// time until the failure, so every byte the decoder produced before it is kept.
Status recover_failed_read(const std::filesystem::path& path, tar::StreamKind kind, DecodeOutcome& outcome,
                           std::vector<std::uint8_t>& buffer, platform::File& sink, const CancelFlag& cancel) {
    auto reader = tar::open_stream_reader(long_path(path), kind);
    if (!reader) return {};
    std::uint64_t skipped = 0;
    while (skipped < outcome.size) {
        QV_ENSURE(!cancelled(cancel), ArchiveError::cancelled());
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), outcome.size - skipped));
        const auto n = (*reader)->read(std::span(buffer).first(want));
        if (!n || *n == 0) return {};
        skipped += *n;
    }
    std::vector<std::uint8_t> tail;
    std::array<std::uint8_t, 1> one{};
    for (std::size_t i = 0; i < READ_STEP; ++i) {
        QV_ENSURE(!cancelled(cancel), ArchiveError::cancelled());
        const auto n = (*reader)->read(one);
        if (!n || *n == 0) break;
        tail.push_back(one[0]);
    }
    QV_TRY(sink.write_all(tail));
    outcome.size += tail.size();
    return {};
}

// Every gzip member, bzip2 stream, xz stream and zstd frame is decoded, as the reader does, so a
// damaged later member is found as well. The output goes to `sink` as it is decoded.
Result<DecodeOutcome> decode_prefix(const std::filesystem::path& path, tar::StreamKind kind, std::uint64_t limit,
                                    platform::File& sink, const CancelFlag& cancel) {
    DecodeOutcome outcome;
    auto reader = tar::open_stream_reader(long_path(path), kind);
    if (!reader) return outcome;
    std::vector<std::uint8_t> buffer(READ_STEP);
    for (;;) {
        QV_ENSURE(!cancelled(cancel), ArchiveError::cancelled());
        const auto n = (*reader)->read(buffer);
        if (!n) {
            QV_TRY(recover_failed_read(path, kind, outcome, buffer, sink, cancel));
            return outcome;
        }
        if (*n == 0) {
            outcome.whole = true;
            return outcome;
        }
        QV_TRY(sink.write_all(std::span(buffer).first(*n)));
        outcome.size += *n;
        if (outcome.size > limit) return outcome;
    }
}

}  // namespace

std::filesystem::path stream_repair_output(const std::filesystem::path& input) {
    const std::string name = file_name_text(input);
    const std::size_t dot = name.rfind('.');
    const std::string out_name = (dot != std::string::npos && dot > 0) ? name.substr(0, dot)
                                                                        : fmt::format("{}.recovered", name);
    const std::filesystem::path candidate = input.parent_path() / out_name;
    if (platform::metadata(candidate, false)) return security::unique_rename(candidate);
    return candidate;
}

Result<RepairReport> salvage_stream(const std::filesystem::path& path, ArchiveFormat format,
                                    const std::optional<std::filesystem::path>& out, Progress& progress,
                                    const CancelFlag& cancel, std::uint64_t output_limit) {
    const auto kind = stream_kind(format);
    QV_ENSURE(kind.has_value(), ArchiveError::corrupt(fmt::format("{} 格式不支持修复", format_extension(format))));
    // The input must open; the decoder's own failures only mark the stream as interrupted.
    QV_TRY(platform::File::open_read(long_path(path)));
    const std::filesystem::path output = out ? *out : stream_repair_output(path);
    // Decoded into a hidden file beside the output, which takes the output's name only once the
    // salvage has succeeded: a large stream never sits in memory, and a failure leaves no half file.
    WorkFile staged = QV_TRY(staged_repair_file(output));
    platform::File file = QV_TRY(staged.open());
    const DecodeOutcome decoded = QV_TRY(decode_prefix(path, *kind, output_limit, file, cancel));
    if (decoded.size == 0) {
        if (*kind == tar::StreamKind::Xz && !decoded.whole) return fail(ArchiveError::corrupt("xz 流无法解码"));
        return fail(ArchiveError::corrupt("未能抢救出任何数据"));
    }
    QV_ENSURE(!decoded.whole, ArchiveError::invalid_argument("归档可以正常解码，无需修复"));
    QV_TRY(file.close());
    QV_TRY(commit_repair_file(staged, output));
    progress.report(Stage::Done, decoded.size, decoded.size, "");

    RepairReport report;
    report.out = output;
    report.partial.push_back(file_name_text(path));
    report.notes.push_back("流在到达正常结尾前中断，已保住可解码的前缀数据");
    return report;
}

}  // namespace qv::edit
