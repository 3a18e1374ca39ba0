/*
 * Holds the replaceable theme callback and runs it on the calling thread.
 */
#include "app/host/window_theme.h"

#include <memory>
#include <mutex>

namespace qv::host {

namespace {

std::mutex applier_mutex;
std::shared_ptr<const std::function<void(std::string_view)>> APPLIER;

}  // namespace

void apply_window_theme(std::string_view mode) {
    std::shared_ptr<const std::function<void(std::string_view)>> applier;
    {
        std::lock_guard lock(applier_mutex);
        applier = APPLIER;
    }
    // The lock is already released, so the callback may itself install another one. The second
    // test catches an empty function, which would throw when called.
    if (applier && *applier) (*applier)(mode);
}

void set_window_theme_applier(std::function<void(std::string_view mode)> applier) {
    std::lock_guard lock(applier_mutex);
    APPLIER = std::make_shared<const std::function<void(std::string_view)>>(std::move(applier));
}

}  // namespace qv::host
