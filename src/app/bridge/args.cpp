/*
 * Reads typed values out of a JSON message without throwing on a wrong shape. The keyed readers go
 * through member, which yields a pointer or nullptr, and then test the JSON type before
 * converting. Integers, single or in a list, all pass through as_u64, so one rule decides what
 * counts as a number.
 */
#include "app/bridge/args.h"

namespace qv::bridge {

namespace {

using json = nlohmann::json;

// The pointer refers into msg and lasts only as long as that value stays in place. A key holding
// JSON null is found here and refused later by the type tests.
const json* member(const json& msg, std::string_view key) {
    if (!msg.is_object()) return nullptr;
    const auto it = msg.find(key);
    return it == msg.end() ? nullptr : &*it;
}

std::optional<std::uint64_t> as_u64(const json& value) {
    // The parser keeps non-negative integers unsigned and signed ones signed; fractions and
    // exponents become floating point and are refused.
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    // Reached by signed values only; a negative one falls through to none.
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    return std::nullopt;
}

}  // namespace

// A missing key and an empty string look the same here; get_string tells them apart.
std::string get_str(const json& msg, std::string_view key) {
    const json* value = member(msg, key);
    return value && value->is_string() ? value->get<std::string>() : std::string{};
}

std::optional<std::string> get_string(const json& msg, std::string_view key) {
    const json* value = member(msg, key);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

std::optional<std::string> get_nonempty_str(const json& msg, std::string_view key) {
    std::string text = get_str(msg, key);
    if (text.empty()) return std::nullopt;
    return text;
}

std::optional<std::uint64_t> get_u64(const json& msg, std::string_view key) {
    const json* value = member(msg, key);
    return value ? as_u64(*value) : std::nullopt;
}

std::optional<std::uint32_t> get_u32(const json& msg, std::string_view key) {
    const auto value = get_u64(msg, key);
    if (!value) return std::nullopt;
    // Larger values keep their low 32 bits: 4294967301 gives 5.
    return static_cast<std::uint32_t>(*value & 0xFFFFFFFFu);
}

std::optional<bool> get_bool(const json& msg, std::string_view key) {
    const json* value = member(msg, key);
    // The numbers 0 and 1 are not taken as booleans.
    return value && value->is_boolean() ? std::optional<bool>(value->get<bool>()) : std::nullopt;
}

std::vector<std::uint64_t> json_indices(const json& value) {
    std::vector<std::uint64_t> indices;
    if (!value.is_array()) return indices;
    for (const json& element : value)
        if (const auto index = as_u64(element)) indices.push_back(*index);
    return indices;
}

std::optional<std::uint64_t> json_u64(const json& value) { return as_u64(value); }

const json* get_array(const json& msg, std::string_view key) {
    const json* value = member(msg, key);
    return value && value->is_array() ? value : nullptr;
}

std::vector<std::uint64_t> get_indices(const json& msg, std::string_view key) {
    const json* value = member(msg, key);
    return value ? json_indices(*value) : std::vector<std::uint64_t>{};
}

}  // namespace qv::bridge
