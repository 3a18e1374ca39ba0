#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "app/host/keys_down.h"

namespace qv::host {
namespace {

KeyMap map_of(const std::vector<unsigned>& codes) {
    KeyMap keys{};
    for (unsigned code : codes) keys[code / 8] |= static_cast<unsigned char>(1U << (code % 8));
    return keys;
}

TEST(KeysDown, EachKeyDownIsNamedAsThePageNamesIt) {
    using Names = std::vector<std::string_view>;
    struct Row {
        std::vector<unsigned> codes;
        Names names;
    };
    const Row rows[] = {
        {{}, {}},
        {{36}, {"Enter"}},
        {{37, 32}, {"KeyO", "ControlLeft"}},  // Ctrl+O, in key-code order
        {{50, 62}, {"ShiftLeft", "ShiftRight"}},
        {{104, 105, 108, 65}, {"Space", "NumpadEnter", "ControlRight", "AltRight"}},
        {{9, 135, 202}, {"Escape", "ContextMenu", "F24"}},
        // The first and last codes of the map, and a key without a name: left out.
        {{0, 255, 93, 36}, {"Enter"}},
    };
    for (const Row& row : rows) EXPECT_EQ(key_names_down(map_of(row.codes)), row.names) << row.codes.size() << " keys";
}

}  // namespace
}  // namespace qv::host
