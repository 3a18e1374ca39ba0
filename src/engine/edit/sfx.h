// Self-extracting archives: the stub program followed by an unchanged ZIP. Readers find the ZIP
// through its end record; its offsets keep counting from the ZIP's own first byte.
#pragma once

#include <cstdint>
#include <filesystem>

#include "base/error.h"
#include "base/types.h"

namespace qv::edit {

inline constexpr std::string_view SFX_STUB_NAME = "quarvel-sfx";
// The stub and the ZIP together stay below 4 GiB.
inline constexpr std::uint64_t SFX_SIZE_LIMIT = 1ULL << 32;
inline constexpr std::size_t SFX_COPY_BLOCK = 1 << 20;

// The first file of: BASE/tools/quarvel-sfx, BASE/quarvel-sfx, and the same two beside the
// running executable.
Result<std::filesystem::path> find_sfx_stub(const std::filesystem::path& base);

// Writes stub + source to `output` (under a temporary name beside it, moved into place at the
// end, marked executable); returns the bytes written. Everything is checked before anything is
// created, so a refusal leaves an existing output untouched.
Result<std::uint64_t> make_sfx(const std::filesystem::path& source, const std::filesystem::path& output,
                               const std::filesystem::path& stub, Progress& progress, const CancelFlag& cancel);

}  // namespace qv::edit
