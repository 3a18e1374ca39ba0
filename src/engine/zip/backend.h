// What the engine core calls in the ZIP back end.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/encoding.h"
#include "base/error.h"
#include "base/types.h"
#include "engine/zip/archive.h"

namespace qv::zip {

Result<ZipArchive> zip_open(const std::filesystem::path& path, std::optional<std::string> password,
                            const CancelFlag& cancel);
// The entry's bytes; fails when the entry is larger than `cap`.
Result<std::vector<std::uint8_t>> zip_read_entry(ZipArchive& archive, std::uint64_t index, std::uint64_t cap,
                                                 const CancelFlag& cancel);
// Makes the file an entry's data is written to.
using CreateOutput = std::function<Result<platform::File>()>;
// Decodes the entry into the file `create` makes and checks it against its declared size and
// CRC-32. The file is made only when the first decoded bytes go out (an entry that fits the write
// buffer: once it has checked out), so a missing or wrong password makes none. The file comes
// back open, for the caller to finish.
Result<platform::File> zip_write_entry(ZipArchive& archive, std::uint64_t index, const CreateOutput& create,
                                       Progress& progress, const CancelFlag& cancel);
// The entry's first `cap` bytes (all of it when smaller), unchecked when cut: for previews. A cut
// ZipCrypto entry costs its head: a wrong password shows there, or for stored data in the other
// entries of the archive (each decoded once per password); with none, the head is unchecked.
Result<std::vector<std::uint8_t>> zip_read_entry_head(ZipArchive& archive, std::uint64_t index, std::uint64_t cap,
                                                      const CancelFlag& cancel);
// How many entries this process has decoded to show a ZipCrypto password right: a cost that
// tests count.
std::uint64_t zip_password_witness_decodes();
// Decodes the entry completely and checks its CRC-32 without keeping the bytes: the same result
// as reading it with a cap of its size and comparing the CRC, in constant memory.
Status zip_test_entry(ZipArchive& archive, std::uint64_t index, const CancelFlag& cancel);
// Whether the archive's password opens the entry, by its verifier (AES) or check byte (ZipCrypto),
// without decoding its data: PasswordRequired without one, WrongPassword when it does not fit.
// An entry that is not encrypted passes.
Status zip_check_password(ZipArchive& archive, std::uint64_t index);

// Decodes every entry name again in `encoding` (Auto: a guess per name).
void zip_set_names_encoding(ZipArchive& archive, TextEncoding encoding);

}  // namespace qv::zip
