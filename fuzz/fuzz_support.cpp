/*
 * Turns raw fuzz input into files on disk and drives the archive engine over them. write_scratch
 * puts the bytes into one folder per process, and the returned path goes to exercise_archive or
 * exercise_and_extract, which open it under FUZZ_LIMITS and discard the results. The two fix
 * functions work in place on a caller's buffer and so must run before it is written out. Trouble
 * with the scratch folder or file aborts the process, while an archive that fails to open just
 * ends the run.
 */
#include "fuzz/fuzz_support.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <zlib.h>

#include "engine/archive/archive_ops.h"
#include "engine/archive/extract.h"
#include "engine/core/file_helpers.h"
#include "engine/tar/header.h"
#include "platform/file.h"

namespace qv::fuzz {
namespace {

struct ScratchFolder {
    std::filesystem::path path;
    ScratchFolder() {
        auto made = temp_path("fuzz");
        // A failed create_folders is folded into `made`, so the one check below reports either
        // failure.
        if (made) {
            if (auto created = platform::create_folders(*made); !created) made = fail(created.error());
        }
        if (!made) {
            std::fprintf(stderr, "fuzz: no scratch folder: %s\n", made.error().display().c_str());
            std::abort();
        }
        path = *made;
    }
    ~ScratchFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

// Built on the first call and destroyed at normal process exit, so a harness that writes no file
// makes no folder.
ScratchFolder& scratch_folder() {
    static ScratchFolder folder;
    return folder;
}

std::uint64_t le64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    // Starts at the highest byte so that p[0] ends up lowest: 01 02 followed by six zeros gives
    // 0x0201.
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

void put_le32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint32_t crc_of(const std::uint8_t* data, std::size_t size) {
    return static_cast<std::uint32_t>(crc32(0, data, static_cast<uInt>(size)));
}

}  // namespace

std::filesystem::path write_scratch(std::string_view name, const std::uint8_t* data, std::size_t size) {
    const auto path = scratch_folder().path / std::filesystem::path(std::string(name));
    auto file = platform::File::create(path);
    if (!file || !file->write_all(std::span<const std::uint8_t>(data, size))) {
        std::fprintf(stderr, "fuzz: cannot write %s\n", path.c_str());
        std::abort();
    }
    return path;
}

// The limits of every open and extraction: a compressed tarball's image stays within them too.
const ExtractLimits FUZZ_LIMITS{.max_entry = ENTRY_CAP, .max_total = 4 * ENTRY_CAP};

void exercise_archive(const std::filesystem::path& path) {
    CancelFlag cancel{false};
    auto opened = open_archive(path, std::string("fuzz"), cancel, FUZZ_LIMITS);
    if (!opened) return;
    const auto entries = list_entries(*opened);
    for (std::size_t i = 0; i < entries.size() && i < ENTRY_LIMIT; ++i) {
        (void)read_entry(*opened, i, ENTRY_CAP, cancel);
    }
    (void)archive_comment(*opened);
}

void exercise_and_extract(const std::filesystem::path& path) {
    exercise_archive(path);
    CancelFlag cancel{false};
    // Opened anew, because exercise_archive keeps its handle to itself.
    auto opened = open_archive(path, std::string("fuzz"), cancel, FUZZ_LIMITS);
    if (!opened) return;
    NullProgress progress;
    (void)test_archive(*opened, progress, cancel);
    const std::filesystem::path dest = scratch_folder().path / "out";
    ExtractOptions options;
    options.limits = FUZZ_LIMITS;
    options.dest = dest;
    (void)extract_all(*opened, dest, options, OverwritePolicy::Overwrite, progress, cancel);
    // Extraction may have left nothing here; the error_code overload keeps a failed removal from
    // throwing.
    std::error_code ec;
    std::filesystem::remove_all(dest, ec);
}

void fix_sevenz_crcs(std::uint8_t* data, std::size_t size) {
    static constexpr std::uint8_t SIGNATURE[6] = {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C};
    if (size < 32 || std::memcmp(data, SIGNATURE, sizeof SIGNATURE) != 0) return;
    const std::uint64_t offset = le64(data + 12), length = le64(data + 20);
    // Compared by subtraction because offset + length could wrap. With size 100, 68 bytes follow
    // the start header, so offset 60 allows a length of at most 8.
    if (offset <= size - 32 && length <= size - 32 - offset)
        put_le32(data + 28, crc_of(data + 32 + offset, static_cast<std::size_t>(length)));
    // Must come last: bytes 12 to 31 include the CRC just stored at 28.
    put_le32(data + 8, crc_of(data + 12, 20));
}

void fix_tar_checksums(std::uint8_t* data, std::size_t size) {
    constexpr std::size_t sum_at = 148, sum_width = 8, size_at = 124, size_width = 12;
    std::uint64_t h = 0;
    // A member's padding can carry h past the end, so h <= size is tested before size - h can
    // wrap.
    while (h <= size && size - h >= tar::BLOCK) {
        std::uint8_t* block = data + h;
        if (std::all_of(block, block + tar::BLOCK, [](std::uint8_t b) { return b == 0; })) return;
        // The checksum field itself counts as eight blanks, whatever it holds now.
        std::uint32_t sum = 0;
        for (std::size_t k = 0; k < tar::BLOCK; ++k)
            sum += k >= sum_at && k < sum_at + sum_width ? ' ' : block[k];
        // Six octal digits, a NUL and a blank, as GNU tar writes the field.
        std::snprintf(reinterpret_cast<char*>(block + sum_at), sum_width, "%06o", sum);
        block[sum_at + 7] = ' ';
        const auto member_size = tar::parse_octal(std::span<const std::uint8_t>(block + size_at, size_width));
        // This bound also keeps the rounding below from overflowing.
        if (!member_size || *member_size > size) return;
        // With 512-byte blocks, a 700-byte member moves h by 512 + 1024 = 1536.
        h += tar::BLOCK + (*member_size + tar::BLOCK - 1) / tar::BLOCK * tar::BLOCK;
    }
}

}  // namespace qv::fuzz
