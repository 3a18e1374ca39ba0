/*
 * Ties an opened archive to the exact file state its listing came from, and later tells whether a
 * path still leads to that state. open_identified() takes the path's metadata, opens the archive,
 * then compares the metadata again and hashes the listing's byte ranges; only if all of that
 * succeeds is the identity settled. still_names() repeats the comparison and the hash against the
 * stored identity, and refuses one that was never settled.
 */
#include "engine/archive/identity.h"

#include <openssl/evp.h>

#include <memory>
#include <variant>

#include "engine/archive/archive_ops.h"
#include "engine/sevenz/backend.h"
#include "engine/systar/backend.h"
#include "engine/tar/backend.h"
#include "engine/zip/backend.h"

namespace qv {

namespace {

// Reads in blocks of this size, so a large central directory costs no more memory than one block.
constexpr std::size_t DIGEST_BLOCK = 1 << 20;

std::vector<ByteRange> listing_ranges(const OpenArchive& archive) {
    if (const auto* zip = std::get_if<std::unique_ptr<zip::ZipArchive>>(&archive.value)) return (*zip)->listing;
    if (const auto* sevenz = std::get_if<std::unique_ptr<sevenz::SevenZArchive>>(&archive.value))
        return (*sevenz)->listing;
    // No ranges means no bytes to hash: digest_of() then succeeds at once, and the metadata alone
    // decides.
    return {};
}

bool same_state(const platform::Metadata& meta, const ArchiveIdentity& identity) {
    return meta.device == identity.device && meta.inode == identity.inode && meta.size == identity.size &&
           meta.mtime == identity.mtime;
}

// SHA-256 of the ranges as `file` holds them now; none when one cannot be read whole.
std::optional<std::array<std::uint8_t, 32>> digest_of(const platform::File& file, const std::vector<ByteRange>& ranges) {
    std::array<std::uint8_t, 32> digest{};
    // An empty list is a success with the initial digest, not a failure; returning none here would
    // leave such archives unsettled for good.
    if (ranges.empty()) return digest;
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
    std::uint64_t largest = 0;
    for (const ByteRange& range : ranges) largest = std::max(largest, range.length);
    // Sized to the largest range, up to the cap: a 300-byte listing takes a 300-byte block, a 3
    // MiB range is read in three 1 MiB steps. If every range is empty the block is too, but then
    // the read loop below never runs.
    std::vector<std::uint8_t> block(static_cast<std::size_t>(std::min<std::uint64_t>(largest, DIGEST_BLOCK)));
    for (const ByteRange& range : ranges) {
        for (std::uint64_t done = 0; done < range.length;) {
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(range.length - done, block.size()));
            if (!file.read_exact_at(range.offset + done, std::span(block).first(want))) return std::nullopt;
            if (EVP_DigestUpdate(context.get(), block.data(), want) != 1) return std::nullopt;
            done += want;
        }
    }
    unsigned length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1 || length != digest.size()) return std::nullopt;
    return digest;
}

}  // namespace

// The pointer leads into the back end that the archive owns, so it must not be used after the
// archive is gone.
const platform::File* held_file(const OpenArchive& archive) {
    const platform::File* file = nullptr;
    if (const auto* zip = std::get_if<std::unique_ptr<zip::ZipArchive>>(&archive.value)) file = &(*zip)->file;
    if (const auto* sevenz = std::get_if<std::unique_ptr<sevenz::SevenZArchive>>(&archive.value))
        file = &(*sevenz)->file;
    return file && file->is_open() ? file : nullptr;
}

Result<IdentifiedArchive> open_identified(const std::filesystem::path& path, std::optional<std::string> password,
                                          const CancelFlag& cancel, const ExtractLimits& limits) {
    const auto before = platform::metadata(path, /*follow=*/true);
    OpenArchive archive = QV_TRY(open_archive(path, std::move(password), cancel, limits));
    ArchiveIdentity identity;
    identity.listing = listing_ranges(archive);
    // Without the first look the archive is still returned, but its identity stays unsettled.
    if (before) {
        identity.device = before->device;
        identity.inode = before->inode;
        identity.size = before->size;
        identity.mtime = before->mtime;
        // The state looked at before the open must be the state of the file that was read: the
        // held descriptor's for ZIP and 7z, the path's for the rest.
        const platform::File* held = held_file(archive);
        platform::File opened;
        if (!held) {
            if (auto file = platform::File::open_read(path)) opened = std::move(*file);
            held = opened.is_open() ? &opened : nullptr;
        }
        // With no file to look at, the error only makes `now` empty, so the test below fails.
        const auto now = held ? held->metadata() : Result<platform::Metadata>(fail(ArchiveError::io(EBADF)));
        const auto digest = held ? digest_of(*held, identity.listing) : std::nullopt;
        if (now && same_state(*now, identity) && digest) {
            identity.digest = *digest;
            identity.settled = true;
        }
    }
    return IdentifiedArchive{std::move(archive), std::move(identity)};
}

bool still_names(const std::filesystem::path& path, const ArchiveIdentity& identity, const platform::File* through) {
    if (!identity.settled) return false;
    platform::File opened;
    if (!through) {
        auto file = platform::File::open_read(path);
        if (!file) return false;
        opened = std::move(*file);
        // `opened` is declared outside this block so that the descriptor lives until the digest
        // has been read through it.
        through = &opened;
    }
    const auto named = platform::metadata(path, /*follow=*/true);
    const auto held = through->metadata();
    // Both looks are needed: after another file is renamed over the path, the descriptor still
    // shows the old file's state while the path shows a different inode.
    if (!named || !held || !same_state(*named, identity) || !same_state(*held, identity)) return false;
    // The digest comes last because it reads file data, which a mismatch in the metadata makes
    // unnecessary. It uses the ranges stored at the open, so the listing is not parsed again.
    const auto digest = digest_of(*through, identity.listing);
    return digest && *digest == identity.digest;
}

}  // namespace qv
