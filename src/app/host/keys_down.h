// Which keys are down, named as the page names them (KeyboardEvent.code). When the window gets
// the focus back, a key the page saw go down may have been let go in another window, whose
// release the page never saw; the host tells it which keys are down at that moment.
#pragma once

#include <array>
#include <string_view>
#include <vector>

namespace qv::host {

// An X keyboard map: one bit per key code, key code k at bit k % 8 of byte k / 8.
using KeyMap = std::array<unsigned char, 32>;

// The page's names of the keys down in the map, in key-code order; keys without a name are left
// out.
std::vector<std::string_view> key_names_down(const KeyMap& keys);

}  // namespace qv::host
