#include "platform/random.h"

#include <sys/mman.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace qv::platform {
namespace {

// The pool for names: one page the kernel empties in a forked child (MADV_WIPEONFORK), so a
// child never draws the bytes its parent draws too. Its first word counts the bytes taken; a
// wiped page reads as none left.
constexpr std::size_t POOL_PAGE = 4096;
struct NamePool {
    std::size_t taken;  // of `bytes`; 0 means empty (a fresh or wiped page)
    std::uint8_t bytes[POOL_PAGE - sizeof(std::size_t)];
};
static_assert(sizeof(NamePool) == POOL_PAGE);

std::mutex pool_mutex;

// The pool's page, or null where the kernel cannot wipe it in a child: then every name draws
// its own bytes.
NamePool* name_pool() {
    static NamePool* const pool = [] {
        void* page = ::mmap(nullptr, POOL_PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (page == MAP_FAILED) return static_cast<NamePool*>(nullptr);
        if (::madvise(page, POOL_PAGE, MADV_WIPEONFORK) != 0) {
            ::munmap(page, POOL_PAGE);
            return static_cast<NamePool*>(nullptr);
        }
        return static_cast<NamePool*>(page);
    }();
    return pool;
}

}  // namespace

Status random_bytes(std::span<std::uint8_t> out) {
    std::size_t filled = 0;
    while (filled < out.size()) {
        ssize_t n = ::getrandom(out.data() + filled, out.size() - filled, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(ArchiveError::last_os_error());
        }
        filled += static_cast<std::size_t>(n);
    }
    return {};
}

Status random_name_bytes(std::span<std::uint8_t> out) {
    NamePool* pool = name_pool();
    if (!pool || out.size() > sizeof(pool->bytes) / 4) return random_bytes(out);
    std::lock_guard lock(pool_mutex);
    if (pool->taken == 0 || pool->taken + out.size() > sizeof(pool->bytes)) {
        QV_TRY(random_bytes(pool->bytes));
        pool->taken = 1;  // the first byte is never handed out: 0 stays "empty"
    }
    std::memcpy(out.data(), pool->bytes + pool->taken, out.size());
    // Bytes handed out are gone from the pool.
    std::memset(pool->bytes + pool->taken, 0, out.size());
    pool->taken += out.size();
    return {};
}

}  // namespace qv::platform
