/*
 * Resolves requested worker counts and keeps the last count noted for each encoder in process-wide
 * atomics, which read 0 until the first note.
 */
#include "engine/core/threads.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <thread>

namespace qv {
namespace {

// One slot per ThreadedEncoder value, which is used directly as the index.
std::array<std::atomic<std::uint32_t>, 2> handed_to_encoders{};

}  // namespace

std::uint32_t worker_threads(std::uint32_t requested) {
    if (requested != 0) return requested;
    // hardware_concurrency may return 0 when the count is unknown.
    return std::max(1u, std::thread::hardware_concurrency());
}

void note_encoder_threads(ThreadedEncoder encoder, std::uint32_t threads) {
    handed_to_encoders[static_cast<std::size_t>(encoder)].store(threads, std::memory_order_relaxed);
}

std::uint32_t last_encoder_threads(ThreadedEncoder encoder) {
    return handed_to_encoders[static_cast<std::size_t>(encoder)].load(std::memory_order_relaxed);
}

}  // namespace qv
