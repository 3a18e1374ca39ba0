/*
 * Hands a drag to the installed function, which a mutex guards; with none installed the answer is
 * false.
 */
#include "app/host/drag_out_files.h"

#include <mutex>

namespace qv::host {

namespace {

std::mutex& drag_mutex() {
    static std::mutex mutex;
    return mutex;
}

DragOut& installed_drag() {
    static DragOut drag;
    return drag;
}

}  // namespace

std::expected<bool, std::string> drag_out_files(const std::vector<std::filesystem::path>& paths) {
    if (paths.empty()) return false;
    // Copied so that the lock is not held for the whole drag, which would block set_drag_out.
    DragOut drag;
    {
        std::lock_guard lock(drag_mutex());
        drag = installed_drag();
    }
    return drag ? drag(paths) : false;
}

void set_drag_out(DragOut drag) {
    std::lock_guard lock(drag_mutex());
    installed_drag() = std::move(drag);
}

}  // namespace qv::host
