// Probes for watching the ZIP writer from a test: the spool file it has open, and a progress
// sink that runs a callback on each compression report.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>

#include "base/types.h"

namespace qv::test {

// The spool file this process has open, found through its descriptors.
inline std::optional<std::filesystem::path> open_spool_file() {
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const auto target = std::filesystem::read_symlink(fd.path(), ec);
        if (!ec && target.filename().string().starts_with("quarvel-zw-")) return target;
    }
    return std::nullopt;
}

class CallbackProgress final : public Progress {
public:
    explicit CallbackProgress(std::function<void(std::uint64_t done)> on_report) : on_report_(std::move(on_report)) {}
    void report(Stage stage, std::uint64_t done, std::uint64_t, std::string_view) override {
        if (stage == Stage::Compress && done > 0) on_report_(done);
    }

private:
    std::function<void(std::uint64_t)> on_report_;
};

}  // namespace qv::test
