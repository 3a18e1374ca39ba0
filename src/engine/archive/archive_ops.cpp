/*
 * Routes each archive operation to the back end that owns the opened file. Opening detects the
 * format, calls the matching back end and wraps its record in the OpenArchive variant; later
 * operations pick their branch from the variant alone. Entries are addressed by their position in
 * the list that list_entries() returns. test_archive() reports failed entries by name, and
 * password_problem() takes those names and retests the encrypted ones to see whether the password
 * is the cause. ZIP and 7z records carry the password with them, so set_password() changes the
 * record itself.
 */
#include "engine/archive/archive_ops.h"


#include <algorithm>
#include <limits>
#include <memory>

#include <fmt/format.h>

#include "engine/archive/detect.h"
#include "engine/core/file_helpers.h"
#include "engine/core/work_files.h"
#include "engine/sevenz/backend.h"
#include "engine/systar/backend.h"
#include "engine/tar/backend.h"
#include "engine/zip/backend.h"

namespace qv {
namespace {

// std::visit over the variant with one lambda per back end.
template <class... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};

// The record type T selects the variant's alternative, so no format tag is needed. A back end's
// error passes through unchanged.
template <class T>
Result<OpenArchive> wrap(Result<T> opened) {
    if (!opened) return fail(std::move(opened).error());
    return OpenArchive(std::make_unique<T>(std::move(*opened)));
}

Result<OpenArchive> open_once(const std::filesystem::path& path, const std::optional<std::string>& password,
                              const CancelFlag& cancel, const ExtractLimits& limits) {
    const ArchiveFormat format = QV_TRY(detect_file(path));
    switch (format) {
    case ArchiveFormat::Zip: return wrap(zip::zip_open(path, password, cancel));
    case ArchiveFormat::SevenZ: return wrap(sevenz::sevenz_open(path, password, cancel));
    case ArchiveFormat::Cab:
    case ArchiveFormat::Rar:
    case ArchiveFormat::Iso:
    case ArchiveFormat::Wim: return wrap(systar::bsdtar_open(path, format, cancel));
    // Takes tar, its compressed forms and the single-stream gz, bz2, xz and zst, and is the one
    // branch that uses limits. A format added to the enum lands here until it gets a case of its
    // own.
    default: return wrap(tar::open_tar_family(path, format, cancel, limits));
    }
}

// Streams the entry through a CRC-32 instead of gathering it: the same errors as reading it
// with a cap of max(size, 1) and comparing the CRC, in constant memory.
Status test_zip_entry(zip::ZipArchive& archive, std::uint64_t index, const CancelFlag& cancel) {
    return zip::zip_test_entry(archive, index, cancel);
}

Status test_systar_entry(systar::BsdtarArchive& archive, std::uint64_t index, const CancelFlag& cancel) {
    // The bound has to be checked before entries[index] is read on the next line. A directory then
    // passes without a call to the back end.
    QV_ENSURE(index < archive.entries.size(), ArchiveError::no_such_entry(index));
    if (archive.entries[index].is_dir) return {};
    // Checked where bsdtar writes it, so a member of any size passes without being held in memory.
    return systar::bsdtar_test_entry(archive, index, cancel);
}

}  // namespace

Result<OpenArchive> open_archive(const std::filesystem::path& path, std::optional<std::string> password,
                                 const CancelFlag& cancel, const ExtractLimits& limits) {
    // Every attempt detects again: a file still being written may turn out to be another format.
    return with_retry("open_archive", path, [&] { return open_once(path, password, cancel, limits); });
}

std::vector<Entry> list_entries(const OpenArchive& archive) {
    // Tar keeps each Entry inside a larger member record, so it needs a loop; the generic lambda
    // serves the other three, whose entries can be returned directly. The result is a copy and
    // does not follow later changes to the record.
    return std::visit(Overloaded{
                          [](const std::unique_ptr<tar::TarArchive>& a) {
                              std::vector<Entry> entries;
                              entries.reserve(a->entries.size());
                              for (const auto& member : a->entries) entries.push_back(member.entry);
                              return entries;
                          },
                          [](const auto& a) { return a->entries; },
                      },
                      archive.value);
}

Result<std::vector<std::uint8_t>> read_entry(OpenArchive& archive, std::uint64_t index, std::uint64_t cap,
                                             const CancelFlag& cancel) {
    return std::visit(
        Overloaded{
            [&](std::unique_ptr<zip::ZipArchive>& a) { return zip::zip_read_entry(*a, index, cap, cancel); },
            [&](std::unique_ptr<sevenz::SevenZArchive>& a) { return sevenz::sevenz_read_entry(*a, index, cap, cancel); },
            [&](std::unique_ptr<tar::TarArchive>& a) { return tar::tar_read_entry(*a, index, cap, cancel); },
            [&](std::unique_ptr<systar::BsdtarArchive>& a) -> Result<std::vector<std::uint8_t>> {
                // This lambda spells out its return type because QV_ENSURE returns an unexpected
                // while the last line returns a Result, and the two could not be deduced as one
                // type.
                QV_ENSURE(index < a->entries.size(), ArchiveError::no_such_entry(index));
                const Entry& entry = a->entries[index];
                // Compares with the listed size, so an entry that is too large is refused before
                // bsdtar_read_entry() is called. A cap of 100 admits an entry of 100 bytes and
                // refuses one of 101.
                QV_ENSURE(cap >= entry.size,
                          ArchiveError::limit(fmt::format("条目 {} 超出 {} 字节预览限额", entry.name, cap)));
                return systar::bsdtar_read_entry(*a, index, cap, cancel);
            },
        },
        archive.value);
}

Result<std::vector<std::uint8_t>> read_entry_head(OpenArchive& archive, std::uint64_t index, std::uint64_t cap,
                                                  const CancelFlag& cancel) {
    // Unlike read_entry(), the bsdtar branch does not compare the cap with the listed size: an
    // entry longer than the requested head is an ordinary case here.
    return std::visit(
        Overloaded{
            [&](std::unique_ptr<zip::ZipArchive>& a) { return zip::zip_read_entry_head(*a, index, cap, cancel); },
            [&](std::unique_ptr<sevenz::SevenZArchive>& a) {
                return sevenz::sevenz_read_entry_head(*a, index, cap, cancel);
            },
            [&](std::unique_ptr<tar::TarArchive>& a) { return tar::tar_read_entry_head(*a, index, cap, cancel); },
            [&](std::unique_ptr<systar::BsdtarArchive>& a) {
                return systar::bsdtar_read_entry_head(*a, index, cap, cancel);
            },
        },
        archive.value);
}

// What counts is success or the error, not the data. The 7z branch reads the entry without a cap
// and drops the bytes, so it needs memory for the whole entry while it runs.
Status test_entry(OpenArchive& archive, std::uint64_t index, const CancelFlag& cancel) {
    return std::visit(
        Overloaded{
            [&](std::unique_ptr<zip::ZipArchive>& a) { return test_zip_entry(*a, index, cancel); },
            [&](std::unique_ptr<sevenz::SevenZArchive>& a) -> Status {
                // The 7z reader checks the CRC itself.
                QV_TRY(sevenz::sevenz_read_entry(*a, index, std::numeric_limits<std::uint64_t>::max(), cancel));
                return {};
            },
            [&](std::unique_ptr<tar::TarArchive>& a) { return tar::tar_test_entry(*a, index, cancel); },
            [&](std::unique_ptr<systar::BsdtarArchive>& a) { return test_systar_entry(*a, index, cancel); },
        },
        archive.value);
}

// A failed entry is part of the result, not an error: its name joins the list and testing goes on.
// An empty list therefore means that no tested entry failed.
Result<std::vector<std::string>> test_archive(OpenArchive& archive, Progress& progress, const CancelFlag& cancel) {
    // A 7z solid block holds many entries: testing them one by one would decode it once per entry.
    if (auto* sevenz = std::get_if<std::unique_ptr<sevenz::SevenZArchive>>(&archive.value))
        return sevenz::sevenz_test_all(**sevenz, progress, cancel);
    // bsdtar formats: one extraction of the whole archive serves every member.
    if (auto* systar = std::get_if<std::unique_ptr<systar::BsdtarArchive>>(&archive.value))
        return systar::bsdtar_test_all(**systar, progress, cancel);
    const std::vector<Entry> entries = list_entries(archive);
    const std::uint64_t total = std::max<std::uint64_t>(entries.size(), 1);
    std::vector<std::string> failed;
    for (std::uint64_t i = 0; i < entries.size(); ++i) {
        // Cancelling returns the names gathered so far as a success, so the caller must look at
        // the flag to tell a partial list from a full one.
        if (cancelled(cancel)) break;
        // Reported before the entry is tested, so i counts the finished ones: four entries give 0
        // to 3 of 4, and 4 of 4 is not sent from here.
        progress.report(Stage::List, i, total, entries[i].name);
        if (auto tested = test_entry(archive, i, cancel); !tested) {
            // An error that is_work_root_failure() recognises ends the whole test instead of being
            // blamed on this entry.
            if (is_work_root_failure(tested.error())) return fail(std::move(tested.error()));
            failed.push_back(entries[i].name);
        }
    }
    return failed;
}

Status password_problem(OpenArchive& archive, const std::vector<std::string>& failed, const CancelFlag& cancel) {
    const std::vector<Entry> entries = list_entries(archive);
    // One forward walk pairs the names with the entries. With entries a, b, c and failures a, c,
    // next becomes 1 at a, stays there at b and becomes 2 at c, which ends the loop. A name out of
    // order would hold next in place, and the names after it would not be examined.
    std::size_t next = 0;  // failed names come in archive order
    for (std::uint64_t i = 0; i < entries.size() && next < failed.size() && !cancelled(cancel); ++i) {
        if (entries[i].name != failed[next]) continue;
        ++next;
        // A password cannot explain the failure of an unencrypted entry, so its name is used up
        // without a second test.
        if (!entries[i].encrypted) continue;
        Status tested = test_entry(archive, i, cancel);
        // The first password error is returned as it stands. Other errors are passed over, so
        // success means that no password problem was found, also when the walk was cancelled.
        if (!tested && (tested.error().kind == ErrorKind::PasswordRequired || tested.error().kind == ErrorKind::WrongPassword))
            return tested;
    }
    return {};
}

std::filesystem::path archive_path(const OpenArchive& archive) {
    // One generic lambda is enough because all four records have a path member.
    return std::visit([](const auto& a) { return a->path; }, archive.value);
}

void set_password(OpenArchive& archive, std::optional<std::string> password) {
    // Just one lambda runs per call, so the password is moved at most once. Tar and bsdtar
    // archives ignore it without reporting an error.
    std::visit(Overloaded{
                   [&](std::unique_ptr<zip::ZipArchive>& a) { a->password = std::move(password); },
                   [&](std::unique_ptr<sevenz::SevenZArchive>& a) { a->password = std::move(password); },
                   [](auto&) {},
               },
               archive.value);
}

// An empty result can mean either that no password is set or that the back end keeps none.
std::optional<std::string> stored_password(const OpenArchive& archive) {
    return std::visit(Overloaded{
                          [](const std::unique_ptr<zip::ZipArchive>& a) { return a->password; },
                          [](const std::unique_ptr<sevenz::SevenZArchive>& a) { return a->password; },
                          [](const auto&) -> std::optional<std::string> { return std::nullopt; },
                      },
                      archive.value);
}

ArchiveFormat archive_format(const OpenArchive& archive) {
    // The tar and bsdtar back ends each serve several formats, so their records remember which one
    // was detected.
    return std::visit(Overloaded{
                          [](const std::unique_ptr<zip::ZipArchive>&) { return ArchiveFormat::Zip; },
                          [](const std::unique_ptr<sevenz::SevenZArchive>&) { return ArchiveFormat::SevenZ; },
                          [](const std::unique_ptr<tar::TarArchive>& a) { return a->format; },
                          [](const std::unique_ptr<systar::BsdtarArchive>& a) { return a->format; },
                      },
                      archive.value);
}

// A ZIP archive with an empty comment and an archive of another kind give the same empty text.
std::string archive_comment(const OpenArchive& archive) {
    if (const auto* zip = std::get_if<std::unique_ptr<zip::ZipArchive>>(&archive.value)) return (*zip)->comment;
    return {};
}

bool archive_header_encrypted(const OpenArchive& archive) {
    const auto* sevenz = std::get_if<std::unique_ptr<sevenz::SevenZArchive>>(&archive.value);
    // The pointer is null in an OpenArchive that has been moved from, hence the second test.
    return sevenz && *sevenz && (*sevenz)->header_encrypted;
}

Status set_names_encoding(OpenArchive& archive, TextEncoding encoding) {
    auto* zip = std::get_if<std::unique_ptr<zip::ZipArchive>>(&archive.value);
    QV_ENSURE(zip && *zip, ArchiveError::unsupported("仅 ZIP 支持切换文件名编码"));
    // Works on the record itself; lists obtained earlier from list_entries() are copies and keep
    // their names.
    zip::zip_set_names_encoding(**zip, encoding);
    return {};
}

}  // namespace qv
