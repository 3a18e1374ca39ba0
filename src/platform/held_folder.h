// A working folder of one run: locked for as long as the object lives (a lock that serves tidying
// only, see file_lock.h), so that a later start, or a later run writing the same name, tells a
// dead run's folder from a live one's; removed with everything in it when the object goes.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "platform/unique_fd.h"

namespace qv::platform {

class HeldFolder {
public:
    HeldFolder() = default;
    HeldFolder(HeldFolder&& other) noexcept : path_(std::exchange(other.path_, {})), lock_(std::move(other.lock_)) {}
    HeldFolder& operator=(HeldFolder&& other) noexcept;
    HeldFolder(const HeldFolder&) = delete;
    HeldFolder& operator=(const HeldFolder&) = delete;
    ~HeldFolder() { remove(); }

    // Makes the folder `path` (mode 0700); EEXIST when the name is taken, ESTALE when a tidying
    // took the folder before it was held (hold_made_item in file_lock.h): the caller makes another
    // under a fresh name.
    static Result<HeldFolder> make(const std::filesystem::path& path);
    // Makes a fresh folder in `parent` named `prefix` and six letters or digits (mkdtemp's name),
    // drawing a new name where a tidying took the one made before it was held.
    static Result<HeldFolder> make_unique(const std::filesystem::path& parent, std::string_view prefix);

    const std::filesystem::path& path() const { return path_; }
    void remove();
    // Removes it now; fails naming the first entry that stays, where remove() says nothing.
    Status remove_or_fail();
    // Removes it in a process of its own that the calling thread waits for, and that goes on by
    // itself where this process exits meanwhile (see held_folder.cpp).
    void remove_apart();
    // Lets go of the folder, which stays as it is: another's to see to.
    void release() {
        path_.clear();
        lock_.reset();
    }

private:
    static Result<HeldFolder> hold(std::filesystem::path made);
    std::filesystem::path path_;
    Fd lock_;
};

// Removes the folder on a thread of its own, one folder after another, so that whoever hands it
// over need not wait: a folder may hold more than its removal can go through in a moment. It
// stays held until it is gone; one the process leaves at its exit a later start removes.
void remove_in_background(HeldFolder folder);
// The same once `first` has returned, which runs on a thread of its own meanwhile (here where
// none can be had): for a folder whose users may still be ending.
void remove_in_background_after(HeldFolder folder, std::move_only_function<void()> first);
// Waits until every folder handed over so far is gone (or has stayed as remove() leaves it).
void await_background_removals();

}  // namespace qv::platform
