/*
 * Builds previews of disk files and archive entries, choosing the form by extension and size. Both
 * entry points wrap their source in a Reader and pass it to apply_preview_rule, so limits and
 * decoding are decided in one place. Thumbnails share the extension table but have their own,
 * smaller limit and bypass that rule. Text edited after a preview goes back to bytes through
 * encode_edited_text, which may refuse the save.
 */
#include "engine/edit/preview.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include "engine/archive/archive_ops.h"
#include "engine/core/file_helpers.h"
#include "base/utf8.h"
#include "engine/edit/metadata.h"

namespace qv::edit {

namespace {

// Reads up to `cap` bytes; `head` allows the first part of a larger entry instead of a failure.
using Reader = std::function<Result<std::vector<std::uint8_t>>(std::uint64_t cap, bool head)>;

struct ClassRow {
    std::string_view extension;
    PreviewClass kind;
};
// Extensions stand here in lower case and without the dot, as extension_of returns them; a row
// written otherwise would not match.
constexpr ClassRow PREVIEW_EXTENSIONS[] = {
    {"c", PreviewClass::Text},     {"h", PreviewClass::Text},     {"md", PreviewClass::Text},
    {"js", PreviewClass::Text},    {"ts", PreviewClass::Text},    {"py", PreviewClass::Text},
    {"rs", PreviewClass::Text},    {"sh", PreviewClass::Text},    {"txt", PreviewClass::Text},
    {"csv", PreviewClass::Text},   {"log", PreviewClass::Text},   {"ini", PreviewClass::Text},
    {"cpp", PreviewClass::Text},   {"xml", PreviewClass::Text},   {"htm", PreviewClass::Text},
    {"css", PreviewClass::Text},   {"yml", PreviewClass::Text},   {"bat", PreviewClass::Text},
    {"sql", PreviewClass::Text},   {"env", PreviewClass::Text},   {"json", PreviewClass::Text},
    {"java", PreviewClass::Text},  {"html", PreviewClass::Text},  {"yaml", PreviewClass::Text},
    {"toml", PreviewClass::Text},  {"props", PreviewClass::Text}, {"png", PreviewClass::Image},
    {"jpg", PreviewClass::Image},  {"gif", PreviewClass::Image},  {"bmp", PreviewClass::Image},
    {"ico", PreviewClass::Image},  {"jpeg", PreviewClass::Image}, {"webp", PreviewClass::Image},
    {"pdf", PreviewClass::Pdf},    {"mp3", PreviewClass::Audio},  {"ogg", PreviewClass::Audio},
    {"wav", PreviewClass::Audio},  {"m4a", PreviewClass::Audio},  {"flac", PreviewClass::Audio},
    {"opus", PreviewClass::Audio},
};

// The part after the last '.', lower-cased; empty when the name has no '.'.
std::optional<std::string> extension_of(std::string_view name) {
    // "a.tar.gz" gives "gz" and ".env" gives "env", which has a row of its own. "a." gives an
    // empty extension, which is not the same as none but matches no row either.
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return std::nullopt;
    return ascii_lower(name.substr(dot + 1));
}

// Halves round away from zero, so 2.5 seconds become 3. An unknown duration stays unknown and does
// not turn into 0.
std::optional<std::uint64_t> round_seconds(std::optional<double> seconds) {
    if (!seconds) return std::nullopt;
    const double r = std::round(*seconds);
    // Written as a negated test so that NaN, for which each comparison is false, also ends here
    // and is not cast.
    if (!(r > 0)) return 0;
    // As a double this constant is 2^64. Casting a value that large to 64 bits is undefined, so it
    // is capped first.
    if (r >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(r);
}

// A failed read is returned as an error for text and images, which have nothing to show without
// their bytes. For PDF and audio it only leaves the facts empty, and the preview still succeeds.
Result<PreviewBody> apply_preview_rule(std::string_view name, std::uint64_t size, const Reader& read,
                                       TextEncoding chosen = TextEncoding::Auto) {
    const auto ext = extension_of(name);
    if (!ext) return PreviewMeta{std::string(UNSUPPORTED_PREVIEW_NOTE)};
    switch (preview_class(name)) {
    case PreviewClass::Text: {
        // The cap lies between 1 byte and 8 MiB: a stated size of 0 asks for 1 byte, and 20 MiB
        // asks for the first 8 MiB.
        const auto bytes = QV_TRY(read(std::min(std::max<std::uint64_t>(size, 1), PREVIEW_TEXT_LIMIT), true));
        // The user's choice mends a text the detection read in the wrong code page.
        const auto guess = is_code_page(chosen) ? EncodingGuess{chosen, false}
                                                : detect_encoding(std::span<const std::uint8_t>(bytes), TextEncoding::Gbk);
        // Truncation is judged by the stated size, so a text of exactly 8 MiB is not flagged. An
        // encoding the user chose is not flagged as guessed.
        return PreviewText{decode_text(guess.encoding, std::span<const std::uint8_t>(bytes)),
                           std::string(encoding_display_name(guess.encoding)), guess.used_fallback,
                           size > PREVIEW_TEXT_LIMIT};
    }
    case PreviewClass::Image: {
        if (size > PREVIEW_IMAGE_LIMIT) return PreviewMeta{std::string(IMAGE_TOO_LARGE_NOTE)};
        // The size test above trusts the stated size; the cap bounds what is really read. With
        // head false, an entry that proves larger is a failure and not a cut image.
        auto bytes = QV_TRY(read(PREVIEW_IMAGE_LIMIT, false));
        return PreviewImage{image_mime_subtype(*ext), std::move(bytes)};
    }
    case PreviewClass::Pdf: {
        // Too large to read for its pages, but still reported as a PDF, with the count left empty.
        if (size > PREVIEW_IMAGE_LIMIT) return PreviewPdf{};
        auto bytes = read(PREVIEW_IMAGE_LIMIT, false);
        return PreviewPdf{bytes ? pdf_page_count(*bytes) : std::nullopt};
    }
    case PreviewClass::Audio: {
        if (size > PREVIEW_IMAGE_LIMIT) return PreviewAudio{};
        auto bytes = read(PREVIEW_IMAGE_LIMIT, false);
        if (!bytes) return PreviewAudio{};
        const AudioMeta meta = audio_meta(*bytes);
        return PreviewAudio{round_seconds(meta.duration), meta.bitrate, meta.sample_rate, meta.channels};
    }
    case PreviewClass::None: break;
    }
    return PreviewMeta{std::string(UNSUPPORTED_PREVIEW_NOTE)};
}

}  // namespace

// Auto, which names no encoding of its own, is shown as UTF-8.
std::string_view encoding_display_name(TextEncoding encoding) {
    switch (encoding) {
    case TextEncoding::Utf8: return "UTF-8";
    case TextEncoding::Gbk: return "GBK / GB2312";
    case TextEncoding::Big5: return "Big5";
    case TextEncoding::ShiftJis: return "Shift-JIS";
    case TextEncoding::EucKr: return "EUC-KR";
    case TextEncoding::Cp437: return "CP437 (西文)";
    case TextEncoding::Auto: break;
    }
    return "UTF-8";
}

// UTF-8, CP437 and Auto give false, so encode_edited_text encodes them without the round-trip
// test.
bool saves_in_code_page(TextEncoding encoding) {
    return encoding == TextEncoding::Gbk || encoding == TextEncoding::Big5 || encoding == TextEncoding::ShiftJis ||
           encoding == TextEncoding::EucKr;
}

Result<std::vector<std::uint8_t>> encode_edited_text(TextEncoding encoding, std::string_view text,
                                                     std::span<const std::uint8_t> original) {
    if (saves_in_code_page(encoding)) {
        // The test runs on the entry's present bytes, not on the edited text. A byte that the
        // decoding lost or replaced shows up as a difference after encoding again.
        const std::vector<std::uint8_t> again = encode_text(encoding, decode_text(encoding, original));
        QV_ENSURE(std::ranges::equal(again, original),
                  ArchiveError::invalid_argument(fmt::format(
                      "按 {} 读出的文本无法还原为原来的字节（编码可能识别有误），为免改坏内容，未保存",
                      encoding_display_name(encoding))));
    }
    return encode_text(encoding, text);
}

PreviewClass preview_class(std::string_view name) {
    const auto ext = extension_of(name);
    if (!ext) return PreviewClass::None;
    for (const auto& row : PREVIEW_EXTENSIONS)
        if (row.extension == *ext) return row.kind;
    return PreviewClass::None;
}

// The directory test comes first because a folder may well be named "photos.png".
bool is_image_name(const Entry& entry) { return !entry.is_dir && preview_class(entry.name) == PreviewClass::Image; }

// Gives the part after "image/": "jpg" becomes "jpeg" and "ico" becomes "x-icon". An unknown or
// empty extension falls back to "png".
std::string image_mime_subtype(std::string_view extension) {
    const std::string ext = ascii_lower(extension);
    if (ext == "jpg" || ext == "jpeg") return "jpeg";
    if (ext == "png" || ext == "gif" || ext == "bmp" || ext == "webp") return ext;
    if (ext == "ico") return "x-icon";
    return "png";
}

// A file longer than `cap` is cut there without an error, so a caller that needs the whole file
// must check its size first.
Result<std::vector<std::uint8_t>> read_file_capped(const std::filesystem::path& path, std::uint64_t cap,
                                                   const CancelFlag& cancel) {
    QV_ENSURE(!cancelled(cancel), ArchiveError::cancelled());
    File file = QV_TRY(File::open_read(path));
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint8_t> block(1 << 20);
    while (bytes.size() < cap) {
        // Reads may come up short, so the rest is worked out anew each time. With a cap of 2.5 MiB
        // and full reads the requests are 1 MiB, 1 MiB and 0.5 MiB.
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), cap - bytes.size()));
        const std::size_t got = QV_TRY(file.read(std::span(block).first(want)));
        if (got == 0) break;
        bytes.insert(bytes.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(got));
    }
    return bytes;
}

Result<Preview> preview_disk_file(const std::filesystem::path& path, const CancelFlag& cancel) {
    const auto meta = QV_TRY(platform::metadata(path, true));
    Preview preview;
    Entry& entry = preview.entry;
    // A path such as "/" has no file name and gives an empty one.
    entry.name = path.has_filename() ? utf8_lossy(path.filename().native()) : std::string();
    // Nothing is compressed on disk, so both sizes are the same.
    entry.size = entry.packed = meta.size;
    entry.mtime = meta.mtime;
    entry.is_dir = meta.is_dir();
    if (entry.is_dir) {
        preview.body = PreviewDir{};
        return preview;
    }
    // The head flag is ignored because read_file_capped cuts a longer file anyway. No encoding is
    // passed, so text is detected.
    preview.body = QV_TRY(apply_preview_rule(entry.name, meta.size, [&](std::uint64_t cap, bool) {
        return read_file_capped(path, cap, cancel);
    }));
    return preview;
}

Result<Preview> preview_entry(OpenArchive& archive, std::uint64_t index, const CancelFlag& cancel,
                              TextEncoding chosen) {
    const auto entries = list_entries(archive);
    QV_ENSURE(index < entries.size(), ArchiveError::no_such_entry(index));
    // The body starts as a directory's, so a directory can be returned at once without reading
    // anything.
    Preview preview{entries[index], PreviewDir{}};
    if (preview.entry.is_dir) return preview;
    preview.body = QV_TRY(apply_preview_rule(preview.entry.name, preview.entry.size, [&](std::uint64_t cap, bool head) {
        // Text accepts the first part of a larger entry; the other kinds need the whole entry
        // within the cap.
        return head ? read_entry_head(archive, index, cap, cancel) : read_entry(archive, index, cap, cancel);
    }, chosen));
    return preview;
}

// Each failure, from a bad index to a failed read, gives an empty result, so the caller gets no
// reason.
std::optional<Thumbnail> make_thumbnail(OpenArchive& archive, std::uint64_t index, const CancelFlag& cancel) {
    const auto entries = list_entries(archive);
    if (index >= entries.size()) return std::nullopt;
    const Entry& entry = entries[index];
    // Judged by the stated size before anything is read; exactly 4 MiB still passes. The read
    // below is capped at the same limit.
    if (!is_image_name(entry) || entry.size > THUMBNAIL_LIMIT) return std::nullopt;
    auto bytes = read_entry(archive, index, THUMBNAIL_LIMIT, cancel);
    if (!bytes) return std::nullopt;
    return Thumbnail{image_mime_subtype(extension_of(entry.name).value_or("")), std::move(*bytes)};
}

}  // namespace qv::edit
