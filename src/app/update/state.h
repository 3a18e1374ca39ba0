// The updater's one shared record, which ties check, download and apply together and keeps a
// check and a download from running at once, and the update events sent to the page.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/update/manifest.h"

namespace qv::update {

struct UpdaterState {
    std::optional<UpdateManifest> manifest;         // the last manifest that offered a newer version
    std::optional<std::filesystem::path> package;  // the verified package
    bool busy = false;                              // a check or a download is running
};

// The record and its lock. The lock is a leaf, held only for short sections: never across a
// transfer, hashing or sending an event.
UpdaterState& updater_state();
std::mutex& updater_state_lock();

inline constexpr std::string_view BUSY_TEXT = "已有更新任务正在进行";

// Clears `busy` when the check or download that set it ends, on every way out.
class BusyClaim {
public:
    BusyClaim() = default;
    BusyClaim(BusyClaim&& other) noexcept : held_(std::exchange(other.held_, false)) {}
    BusyClaim& operator=(BusyClaim&&) = delete;
    ~BusyClaim();
    static BusyClaim adopt() { BusyClaim claim; claim.held_ = true; return claim; }

private:
    bool held_ = false;
};

// Sets `busy` when it is clear; fails with BUSY_TEXT when another task holds it.
TextResult<BusyClaim> claim_busy();

// Where update events go: the bridge installs its event sender with its host. Until then (and
// with nullptr) they are dropped, as the bridge drops events before the window exists.
using UpdateEventSink = bool (*)(const nlohmann::json& event);
void set_update_event_sink(UpdateEventSink sink);

// {"event":"update","phase":…,"version":CURRENT_VERSION,"latest":…} with "notes" when given and
// "done"/"total" when either is not 0.
void send_update_event(std::string_view phase, std::string_view latest, const std::string* notes = nullptr,
                       std::uint64_t done = 0, std::uint64_t total = 0);

// The state as the page reads it (update_state).
nlohmann::json describe_update_state();

}  // namespace qv::update
