/*
 * Finds out whether the server offers a newer version, using two requests under one shared
 * deadline. The short version text comes first, and the manifest is fetched only when that text is
 * newer. A manifest that passes its signature check is stored in the shared updater state, where
 * the download step picks it up. The busy claim is held in a local for the whole call.
 */
#include "app/update/check.h"

#include <fmt/format.h>

#include "app/update/https_client.h"
#include "app/update/state.h"
#include "app/update/update_server.h"

namespace qv::update {

namespace {

std::string trimmed(std::string_view text) {
    constexpr std::string_view SPACE = " \t\n\r\f\v";
    const auto first = text.find_first_not_of(SPACE);
    if (first == std::string_view::npos) return {};
    // For " 1.2\n" first is 1 and the last kept index is 3, so 3 characters remain.
    return std::string(text.substr(first, text.find_last_not_of(SPACE) - first + 1));
}

TextResult<std::string> fetch_latest_version(const Deadline& deadline) {
    auto fetched = QV_TRY(fetch_text(version_url(), deadline));
    if (fetched.status == 404) return std::unexpected("官网尚未提供 Quarvel 更新服务");
    if (fetched.status != 200) return std::unexpected(fmt::format("版本接口返回 HTTP {}", fetched.status));
    std::string latest = trimmed(fetched.body);
    if (!parse_version(latest)) return std::unexpected("官网返回的版本号无法识别");
    return latest;
}

TextResult<UpdateManifest> fetch_signed_manifest(const Deadline& deadline) {
    auto fetched = QV_TRY(fetch_text(manifest_url(), deadline));
    if (fetched.status != 200) return std::unexpected(fmt::format("更新清单返回 HTTP {}", fetched.status));
    auto manifest = QV_TRY(parse_manifest(fetched.body));
    // The digest comes from the same server as the package; only the release key vouches for both.
    QV_TRY(verify_manifest_signature(manifest, update_server().release_key));
    return manifest;
}

}  // namespace

TextResult<UpdateCheckResult> check_for_update() {
    update_cancel_flag().store(false);
    auto claim = claim_busy();
    if (!claim) return std::unexpected(claim.error());

    const Deadline deadline = deadline_after(update_deadlines().check, "检查更新");
    std::string latest = QV_TRY(fetch_latest_version(deadline));
    if (!is_newer_version(latest)) {
        std::lock_guard lock(updater_state_lock());
        // A manifest from an earlier check is dropped, so download_update refuses until a check
        // stores one again.
        updater_state().manifest.reset();
        return UpdateCheckResult{latest, std::nullopt, std::nullopt, true};
    }
    UpdateManifest manifest = QV_TRY(fetch_signed_manifest(deadline));
    if (!is_newer_version(manifest.version))
        return UpdateCheckResult{manifest.version, std::nullopt, std::string(VERSION_MISMATCH_NOTE), true};
    {
        std::lock_guard lock(updater_state_lock());
        updater_state().manifest = manifest;
        // A package on record belongs to the earlier manifest; the new one has to be downloaded
        // before a package is recorded again.
        updater_state().package.reset();
    }
    // Braced initialisers are evaluated left to right, so the version is copied before the
    // manifest is moved from.
    return UpdateCheckResult{manifest.version, std::move(manifest), std::nullopt, false};
}

}  // namespace qv::update
