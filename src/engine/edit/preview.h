// Previews and thumbnails made in this process: decided by the item's extension and size, read
// with a cap, and returned as a record the command bridge turns into the page's reply.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/archive/archive.h"
#include "engine/core/encoding.h"
#include "base/error.h"
#include "base/types.h"

namespace qv::edit {

inline constexpr std::uint64_t PREVIEW_TEXT_LIMIT = 8ull << 20;
inline constexpr std::uint64_t PREVIEW_IMAGE_LIMIT = 16ull << 20;
inline constexpr std::uint64_t THUMBNAIL_LIMIT = 4ull << 20;
inline constexpr std::string_view UNSUPPORTED_PREVIEW_NOTE = "不支持预览此格式，双击可用默认程序打开";
inline constexpr std::string_view IMAGE_TOO_LARGE_NOTE = "图片超出预览限额（16MB）";

enum class PreviewClass : std::uint8_t { None, Text, Image, Pdf, Audio };

struct PreviewDir {};
struct PreviewText {
    std::string text;
    std::string encoding;  // display name
    bool guessed = false;
    bool truncated = false;
};
struct PreviewImage {
    std::string mime;  // subtype, e.g. "png"
    std::vector<std::uint8_t> data;
};
struct PreviewPdf {
    std::optional<std::uint32_t> pages;
};
struct PreviewAudio {
    std::optional<std::uint64_t> duration;  // whole seconds
    std::optional<std::uint32_t> bitrate;
    std::optional<std::uint32_t> sample_rate;
    std::optional<std::uint32_t> channels;
};
struct PreviewMeta {
    std::string note;
};
using PreviewBody = std::variant<PreviewDir, PreviewText, PreviewImage, PreviewPdf, PreviewAudio, PreviewMeta>;

struct Preview {
    Entry entry;
    PreviewBody body;
};

struct Thumbnail {
    std::string mime;
    std::vector<std::uint8_t> data;
};

std::string_view encoding_display_name(TextEncoding encoding);

// The bytes a text shown and edited in `encoding` is saved as. A legacy code page (GBK, Big5,
// Shift_JIS, EUC-KR) was guessed, and is re-encoded into only when `original`, the entry's bytes
// as they are, decodes and encodes back to exactly itself: Big5 read as Shift_JIS would otherwise
// have every line the user never touched rewritten. Such a save is refused with a message.
Result<std::vector<std::uint8_t>> encode_edited_text(TextEncoding encoding, std::string_view text,
                                                     std::span<const std::uint8_t> original);
// Whether saving in `encoding` converts the text (and so needs the entry's bytes to check).
bool saves_in_code_page(TextEncoding encoding);
PreviewClass preview_class(std::string_view name);
bool is_image_name(const Entry& entry);
std::string image_mime_subtype(std::string_view extension);

// A text is decoded in `chosen` when it is a code page; Auto detects the encoding.
Result<Preview> preview_entry(OpenArchive& archive, std::uint64_t index, const CancelFlag& cancel,
                              TextEncoding chosen = TextEncoding::Auto);
Result<Preview> preview_disk_file(const std::filesystem::path& path, const CancelFlag& cancel);
std::optional<Thumbnail> make_thumbnail(OpenArchive& archive, std::uint64_t index, const CancelFlag& cancel);
Result<std::vector<std::uint8_t>> read_file_capped(const std::filesystem::path& path, std::uint64_t cap,
                                                   const CancelFlag& cancel);

}  // namespace qv::edit
