// The tape buffer's memory: a large heap block is aligned to huge pages and advised to use them,
// so that filling it does not take a page fault per 4 KiB.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "engine/tar/tape_buffer.h"

namespace qv::tar {
namespace {

// The VmFlags line of the mapping in /proc/self/smaps that holds `address`; empty when none does.
std::string vm_flags_at(const void* address) {
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    bool inside = false;
    while (std::getline(smaps, line)) {
        const auto dash = line.find('-');
        const auto space = line.find(' ');
        if (dash != std::string::npos && space != std::string::npos && dash < space &&
            line.find_first_not_of("0123456789abcdef") == dash) {
            const auto start = std::stoull(line.substr(0, dash), nullptr, 16);
            const auto end = std::stoull(line.substr(dash + 1, space - dash - 1), nullptr, 16);
            inside = start <= at && at < end;
        } else if (inside && line.starts_with("VmFlags:")) {
            return line;
        }
    }
    return {};
}

TEST(TapeBuffer, LargeHeapBlocksAskForHugePages) {
    if (!std::filesystem::exists("/sys/kernel/mm/transparent_hugepage/enabled"))
        GTEST_SKIP() << "this kernel has no transparent huge pages";
    TapeBuffer tape;
    ASSERT_TRUE(tape.append_zeros(64 << 10));
    ASSERT_TRUE(tape.append_zeros(12 << 20));
    ASSERT_FALSE(tape.is_mapped());
    const auto* data = tape.bytes().data();
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(data) % TapeBuffer::HUGE_PAGE, 0u);
    const std::string flags = vm_flags_at(data);
    ASSERT_FALSE(flags.empty());
    EXPECT_NE((flags + " ").find(" hg "), std::string::npos) << flags;
    EXPECT_EQ(tape.size(), (64u << 10) + (12u << 20));
}

}  // namespace
}  // namespace qv::tar
