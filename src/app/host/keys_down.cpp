/*
 * Turns an X keyboard map into the page's key names by walking a fixed table and testing one bit
 * for each entry. The answer follows the table's order, so a new entry belongs at the place its
 * code gives it. The names are views of string literals and stay valid after the map is gone.
 */
#include "app/host/keys_down.h"

namespace qv::host {

namespace {

// `code` must stay below 256: is_down uses it as an index without a check, and 255 / 8 = 31 is the
// last byte of the map.
struct KeyName {
    unsigned code;
    std::string_view name;
};

// X key codes (the kernel's plus 8) and the names the web view gives their keys, as it reports
// them in the real window.
constexpr KeyName KEY_NAMES[] = {
    {9, "Escape"}, {10, "Digit1"}, {11, "Digit2"}, {12, "Digit3"}, {13, "Digit4"}, {14, "Digit5"},
    {15, "Digit6"}, {16, "Digit7"}, {17, "Digit8"}, {18, "Digit9"}, {19, "Digit0"}, {20, "Minus"},
    {21, "Equal"}, {22, "Backspace"}, {23, "Tab"}, {24, "KeyQ"}, {25, "KeyW"}, {26, "KeyE"},
    {27, "KeyR"}, {28, "KeyT"}, {29, "KeyY"}, {30, "KeyU"}, {31, "KeyI"}, {32, "KeyO"},
    {33, "KeyP"}, {34, "BracketLeft"}, {35, "BracketRight"}, {36, "Enter"}, {37, "ControlLeft"},
    {38, "KeyA"}, {39, "KeyS"}, {40, "KeyD"}, {41, "KeyF"}, {42, "KeyG"}, {43, "KeyH"},
    {44, "KeyJ"}, {45, "KeyK"}, {46, "KeyL"}, {47, "Semicolon"}, {48, "Quote"}, {49, "Backquote"},
    {50, "ShiftLeft"}, {51, "Backslash"}, {52, "KeyZ"}, {53, "KeyX"}, {54, "KeyC"}, {55, "KeyV"},
    {56, "KeyB"}, {57, "KeyN"}, {58, "KeyM"}, {59, "Comma"}, {60, "Period"}, {61, "Slash"},
    {62, "ShiftRight"}, {63, "NumpadMultiply"}, {64, "AltLeft"}, {65, "Space"}, {66, "CapsLock"},
    {67, "F1"}, {68, "F2"}, {69, "F3"}, {70, "F4"}, {71, "F5"}, {72, "F6"}, {73, "F7"}, {74, "F8"},
    {75, "F9"}, {76, "F10"}, {77, "NumLock"}, {78, "ScrollLock"}, {79, "Numpad7"}, {80, "Numpad8"},
    {81, "Numpad9"}, {82, "NumpadSubtract"}, {83, "Numpad4"}, {84, "Numpad5"}, {85, "Numpad6"},
    {86, "NumpadAdd"}, {87, "Numpad1"}, {88, "Numpad2"}, {89, "Numpad3"}, {90, "Numpad0"},
    {91, "NumpadDecimal"}, {94, "IntlBackslash"}, {95, "F11"}, {96, "F12"}, {97, "IntlRo"},
    {100, "Convert"}, {101, "KanaMode"}, {102, "NonConvert"}, {104, "NumpadEnter"},
    {105, "ControlRight"}, {106, "NumpadDivide"}, {108, "AltRight"},
    {110, "Home"}, {111, "ArrowUp"}, {112, "PageUp"}, {113, "ArrowLeft"}, {114, "ArrowRight"},
    {115, "End"}, {116, "ArrowDown"}, {117, "PageDown"}, {118, "Insert"}, {119, "Delete"},
    {121, "AudioVolumeMute"}, {122, "AudioVolumeDown"}, {123, "AudioVolumeUp"}, {125, "NumpadEqual"},
    {127, "Pause"}, {129, "NumpadComma"}, {130, "Lang1"}, {131, "Lang2"}, {132, "IntlYen"},
    {133, "OSLeft"}, {134, "OSRight"}, {135, "ContextMenu"}, {136, "BrowserStop"}, {137, "Again"},
    {138, "Props"}, {139, "Undo"}, {140, "Select"}, {141, "Copy"}, {143, "Paste"}, {144, "Find"},
    {145, "Cut"}, {146, "Help"}, {148, "LaunchApp2"}, {163, "LaunchMail"}, {164, "BrowserFavorites"},
    {166, "BrowserBack"}, {167, "BrowserForward"}, {171, "MediaTrackNext"}, {172, "MediaPlayPause"},
    {173, "MediaTrackPrevious"}, {174, "MediaStop"}, {179, "LaunchMediaPlayer"}, {180, "BrowserHome"},
    {181, "BrowserRefresh"}, {191, "F13"}, {192, "F14"}, {193, "F15"}, {194, "F16"}, {195, "F17"},
    {196, "F18"}, {197, "F19"}, {198, "F20"}, {199, "F21"}, {200, "F22"}, {201, "F23"}, {202, "F24"},
    {225, "BrowserSearch"},
};

// For KeyA, code 38, this reads byte 38 / 8 = 4 and bit 38 % 8 = 6, so the key is down when that
// byte has 0x40 set.
bool is_down(const KeyMap& keys, unsigned code) { return (keys[code / 8] >> (code % 8)) & 1U; }

}  // namespace

std::vector<std::string_view> key_names_down(const KeyMap& keys) {
    std::vector<std::string_view> names;
    // The order of pressing is lost: with ShiftLeft (50) pressed before KeyA (38), the list is
    // still KeyA, ShiftLeft. A map with no bits set gives an empty list.
    for (const KeyName& key : KEY_NAMES)
        if (is_down(keys, key.code)) names.push_back(key.name);
    return names;
}

}  // namespace qv::host
