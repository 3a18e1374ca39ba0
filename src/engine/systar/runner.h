// Running the system bsdtar: finding it on PATH, its fixed environment, one run to the end, and
// recognising its complaint about encryption.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/process.h"

namespace qv::systar {

// Only bsdtar: GNU tar lists differently and reads none of these formats.
inline constexpr std::string_view BSDTAR_NAME = "bsdtar";

// The first "bsdtar" in the folders of a PATH-style list (':'-separated; an empty item is the
// current folder) that exists as anything at all.
std::optional<std::filesystem::path> find_bsdtar_in(std::string_view path_list);
// The same over the PATH of this process; none when PATH is unset.
std::optional<std::filesystem::path> find_bsdtar();

// The command for the program at `program` with bsdtar's fixed environment: UTF-8 names in its
// listing (C.UTF-8) and times shown in UTC. Arguments are appended by the caller.
platform::ProcessSpec bsdtar_command(const std::filesystem::path& program);

// Runs a command to its end; a failure to start or collect becomes "调用 bsdtar 失败: {}".
// The exit status is not judged here.
Result<platform::ProcessOutput> run_bsdtar_command(const platform::ProcessSpec& command);
// How many bsdtar runs this process has started: a cost that tests count.
std::uint64_t bsdtar_runs();
// Runs the bsdtar in `tar_dir` with the arguments.
Result<platform::ProcessOutput> run_bsdtar(const std::filesystem::path& tar_dir, std::vector<std::string> args);

// bsdtar's standard error as the callers test it: lossy UTF-8, trimmed at both ends.
std::string stderr_text(std::string_view bytes);
// Unsupported when the text speaks of encryption in any letter case.
Status check_encrypt_message(std::string_view text);


}  // namespace qv::systar
