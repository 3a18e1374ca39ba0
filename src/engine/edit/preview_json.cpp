/*
 * Writes previews and thumbnails as JSON for the page. preview_json fills the common facts into
 * one object and lets BodyMembers add what belongs to the kind, either to the reply or to those
 * facts, before joining the two. Image bytes travel as Base64, inside a data URL for a preview and
 * as a bare string for a thumbnail.
 */
#include "engine/edit/preview_json.h"

#include <fmt/format.h>

namespace qv::edit {

namespace {

using json = nlohmann::json;

// An unknown value is written as null, so the member is still present.
template <class T>
json optional_value(const std::optional<T>& value) {
    return value ? json(*value) : json(nullptr);
}

// Refers to the caller's two objects and owns neither. std::visit needs an overload for each
// alternative of PreviewBody, so a new kind without one does not compile.
struct BodyMembers {
    json& reply;
    json& meta;

    void operator()(const PreviewDir&) { reply["kind"] = "dir"; }
    void operator()(const PreviewText& text) {
        reply["kind"] = "text";
        reply["text"] = text.text;
        reply["encoding"] = text.encoding;
        reply["guessed"] = text.guessed;
        reply["truncated"] = text.truncated;
    }
    void operator()(const PreviewImage& image) {
        reply["kind"] = "image";
        reply["dataUrl"] = fmt::format("data:image/{};base64,{}", image.mime, base64_encode(image.data));
    }
    void operator()(const PreviewPdf& pdf) {
        reply["kind"] = "pdf";
        // An unknown page count leaves the member out, unlike the audio facts, which become null.
        if (pdf.pages) meta["pages"] = *pdf.pages;
    }
    void operator()(const PreviewAudio& audio) {
        reply["kind"] = "audio";
        meta["duration"] = optional_value(audio.duration);
        meta["sampleRate"] = optional_value(audio.sample_rate);
        meta["bitrate"] = optional_value(audio.bitrate);
        meta["channels"] = optional_value(audio.channels);
    }
    void operator()(const PreviewMeta& note) {
        reply["kind"] = "meta";
        reply["note"] = note.note;
    }
};

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // Filled with '=' at full length, so the padding is already in place: 4 bytes give (4 + 2) / 3
    // * 4 = 8 characters.
    std::string out((bytes.size() + 2) / 3 * 4, '=');
    std::size_t o = 0;
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // Three bytes make 24 bits, read as four 6-bit indices: "Man" is 0x4D616E, that is 19, 22,
        // 5, 46, or "TWFu".
        const std::uint32_t group = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out[o++] = ALPHABET[(group >> 18) & 63];
        out[o++] = ALPHABET[(group >> 12) & 63];
        out[o++] = ALPHABET[(group >> 6) & 63];
        out[o++] = ALPHABET[group & 63];
    }
    // One byte left over gives two digits, two give three: "M" becomes "TQ==" and "Ma" becomes
    // "TWE=".
    if (const std::size_t rest = bytes.size() - i; rest > 0) {
        const std::uint32_t group = (bytes[i] << 16) | (rest == 2 ? bytes[i + 1] << 8 : 0);
        out[o++] = ALPHABET[(group >> 18) & 63];
        out[o++] = ALPHABET[(group >> 12) & 63];
        if (rest == 2) out[o] = ALPHABET[(group >> 6) & 63];
    }
    return out;
}

json preview_json(const Preview& preview) {
    const Entry& entry = preview.entry;
    json meta = {{"name", entry.name},
                 {"size", entry.size},
                 {"packed", entry.packed},
                 {"method", method_name(entry.method)},
                 {"encrypted", entry.encrypted}};
    json reply = json::object();
    // Must come before the move below, since the visitor may still add members to meta.
    std::visit(BodyMembers{reply, meta}, preview.body);
    reply["meta"] = std::move(meta);
    reply["isolated"] = false;
    return reply;
}

json thumbnail_json(const Thumbnail& thumbnail) {
    return {{"thumb", {{"mime", thumbnail.mime}, {"data", base64_encode(thumbnail.data)}}}};
}

}  // namespace qv::edit
