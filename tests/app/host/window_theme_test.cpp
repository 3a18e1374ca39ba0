/*
 * Checks that apply_window_theme passes each mode on unchanged, even an empty or unknown one,
 * while an applier is set, and does nothing otherwise.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/host/window_theme.h"

namespace qv::host {
namespace {

TEST(WindowTheme, NothingHappensBeforeTheWindowExistsThenEveryModeReachesIt) {
    apply_window_theme("dark");  // no window yet: nothing to colour, and no fault
    std::vector<std::string> seen;
    set_window_theme_applier([&](std::string_view mode) { seen.emplace_back(mode); });
    for (const char* mode : {"dark", "light", "Dark", "", "system"}) apply_window_theme(mode);
    EXPECT_EQ(seen, (std::vector<std::string>{"dark", "light", "Dark", "", "system"}));
    // The applier refers to the local list, so it is cleared before the test ends.
    set_window_theme_applier(nullptr);
    apply_window_theme("dark");
    EXPECT_EQ(seen.size(), 5u);
}

}  // namespace
}  // namespace qv::host
