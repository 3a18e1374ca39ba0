// The page's form of a preview: the reply object of a preview and the Base64 text that carries
// image bytes. Shared by the command bridge (previews made in process) and the preview program.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/edit/preview.h"

namespace qv::edit {

// RFC 4648 Base64, standard alphabet, padded with '=': 4 * ceil(n / 3) characters.
std::string base64_encode(std::span<const std::uint8_t> bytes);

// {kind, meta, isolated: false, and the kind's own members}.
nlohmann::json preview_json(const Preview& preview);

// {thumb: {mime, data}}.
nlohmann::json thumbnail_json(const Thumbnail& thumbnail);

}  // namespace qv::edit
