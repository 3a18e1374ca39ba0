// Asking the update server whether a newer version exists, and keeping its verified manifest.
#pragma once

#include <optional>
#include <string>

#include "app/update/manifest.h"

namespace qv::update {

struct UpdateCheckResult {
    std::string latest;
    std::optional<UpdateManifest> manifest;  // only when a newer version is offered
    std::optional<std::string> note;
    bool up_to_date = false;
};

inline constexpr std::string_view VERSION_MISMATCH_NOTE = "官网版本接口与更新包版本不一致，请稍后再试";

// The version text, then (when it is newer) the manifest, whose signature must hold. Refused with
// "已有更新任务正在进行" while a check or a download runs.
TextResult<UpdateCheckResult> check_for_update();

}  // namespace qv::update
