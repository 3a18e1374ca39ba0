#include "fuzz/fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "engine/core/archive_ops.h"
#include "engine/core/file_helpers.h"
#include "platform/file.h"

namespace qv::fuzz {
namespace {

struct ScratchFolder {
    std::filesystem::path path;
    ScratchFolder() {
        auto made = make_temp_dir("fuzz");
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

}  // namespace

std::filesystem::path write_scratch(std::string_view name, const std::uint8_t* data, std::size_t size) {
    static ScratchFolder folder;
    const auto path = folder.path / std::filesystem::path(std::string(name));
    auto file = platform::File::create(path);
    if (!file || !file->write_all(std::span<const std::uint8_t>(data, size))) {
        std::fprintf(stderr, "fuzz: cannot write %s\n", path.c_str());
        std::abort();
    }
    return path;
}

void exercise_archive(const std::filesystem::path& path) {
    CancelFlag cancel{false};
    auto opened = open_archive(path, std::string("fuzz"), cancel);
    if (!opened) return;
    const auto entries = list_entries(*opened);
    for (std::size_t i = 0; i < entries.size() && i < ENTRY_LIMIT; ++i) {
        (void)read_entry(*opened, i, ENTRY_CAP, cancel);
    }
    (void)archive_comment(*opened);
}

}  // namespace qv::fuzz
