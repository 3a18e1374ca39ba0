// The repair salvages of damaged files: the first byte picks gz, bz2, xz, zst (single streams), a
// ZIP rebuilt from its local headers or a tar image; the rest is the damaged file. The salvaged
// output is written beside it and removed again.
#include <filesystem>
#include <optional>

#include "engine/edit/stream_salvage.h"
#include "engine/edit/tar_salvage.h"
#include "engine/edit/zip_salvage.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static constexpr qv::ArchiveFormat STREAMS[] = {qv::ArchiveFormat::Gz, qv::ArchiveFormat::Bz2,
                                                    qv::ArchiveFormat::Xz, qv::ArchiveFormat::Zst};
    const unsigned pick = data[0] % 6;
    const auto input = qv::fuzz::write_scratch("damaged", data + 1, size - 1);
    const std::optional<std::filesystem::path> out = input.parent_path() / "salvaged";
    qv::NullProgress progress;
    const qv::CancelFlag cancel{false};
    if (pick < 4) {
        (void)qv::edit::salvage_stream(input, STREAMS[pick], out, progress, cancel, qv::fuzz::ENTRY_CAP);
    } else if (pick == 4) {
        (void)qv::edit::salvage_zip(input, out, progress, cancel);
    } else {
        (void)qv::edit::salvage_tar(input, out, progress, cancel);
    }
    std::error_code ec;
    std::filesystem::remove(*out, ec);
    return 0;
}
