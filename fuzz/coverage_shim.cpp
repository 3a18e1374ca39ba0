// Edge coverage for libFuzzer from code compiled by g++. g++ offers -fsanitize-coverage=trace-pc
// (one call per basic block) and trace-cmp, but libFuzzer only reads inline 8-bit counters; this
// file hashes each block's address into a counter table that it hands to libFuzzer at start-up.
// The fuzzing runtime's own trace_pc symbol is made weak when the runtime is copied into the build.
#include <cstddef>
#include <cstdint>

namespace {
constexpr std::size_t COUNTERS = std::size_t{1} << 18;
std::uint8_t counters[COUNTERS];
std::uintptr_t pc_table[2 * COUNTERS];  // {pc, flags} pairs; the "pc" is the counter's index
}  // namespace

extern "C" void __sanitizer_cov_8bit_counters_init(std::uint8_t* begin, std::uint8_t* end);
extern "C" void __sanitizer_cov_pcs_init(const std::uintptr_t* begin, const std::uintptr_t* end);

__attribute__((constructor)) static void register_counters() {
    for (std::size_t i = 0; i < COUNTERS; ++i) pc_table[2 * i] = i + 1;
    __sanitizer_cov_8bit_counters_init(counters, counters + COUNTERS);
    __sanitizer_cov_pcs_init(pc_table, pc_table + 2 * COUNTERS);
}

extern "C" __attribute__((no_sanitize_address, no_sanitize_undefined)) void __sanitizer_cov_trace_pc() {
    const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
    std::uint8_t& counter = counters[(pc ^ (pc >> 18)) & (COUNTERS - 1)];
    counter = static_cast<std::uint8_t>(counter + 1);
}

// g++ also hooks floating-point comparisons, which libFuzzer has no handler for.
extern "C" void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" void __sanitizer_cov_trace_cmpd(double, double) {}
