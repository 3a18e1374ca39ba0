#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>

namespace qv::platform {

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

}  // namespace qv::platform
