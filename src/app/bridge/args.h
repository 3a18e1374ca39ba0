// The lenient readers every command reads its arguments with: a missing key or one of another
// JSON type gives the reader's "none", never an error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qv::bridge {

std::string get_str(const nlohmann::json& msg, std::string_view key);
// Any JSON string, the empty one included; none for a missing key or another type.
std::optional<std::string> get_string(const nlohmann::json& msg, std::string_view key);
std::optional<std::string> get_nonempty_str(const nlohmann::json& msg, std::string_view key);
// A non-negative integer written without sign, fraction or exponent that fits 64 bits.
std::optional<std::uint64_t> get_u64(const nlohmann::json& msg, std::string_view key);
std::optional<std::uint32_t> get_u32(const nlohmann::json& msg, std::string_view key);
std::optional<bool> get_bool(const nlohmann::json& msg, std::string_view key);

// A JSON value that is a non-negative integer (no sign, fraction or exponent) fitting 64 bits.
std::optional<std::uint64_t> json_u64(const nlohmann::json& value);

// The non-negative integers of an array, in order, duplicates kept; everything else is dropped.
// Anything but an array gives the empty list.
std::vector<std::uint64_t> json_indices(const nlohmann::json& value);
// json_indices of a member, empty when it is missing.
std::vector<std::uint64_t> get_indices(const nlohmann::json& msg, std::string_view key);
// A member that is an array; nullptr for a missing key or another type.
const nlohmann::json* get_array(const nlohmann::json& msg, std::string_view key);

}  // namespace qv::bridge
