#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/types.h"

namespace qvtool {

using Args = std::vector<std::string>;

struct Command {
    std::string_view name;
    qv::Status (*run)(const Args& args);
};

// The page's error codes: 10 unknown format, 2 password, 3 cancelled, 4 security, 5 limit, 1 other.
int exit_code(const qv::ArchiveError& error);

// Options of the form "--name VALUE" or "-p VALUE"; positional arguments are the rest, in order.
struct ParsedArgs {
    std::vector<std::string> positional;
    std::vector<std::pair<std::string, std::string>> options;
    std::vector<std::string> flags;
    std::optional<std::string> option(std::string_view name) const;
    bool flag(std::string_view name) const;
};
qv::Result<ParsedArgs> parse_args(const Args& args, std::span<const std::string_view> value_options,
                                  std::span<const std::string_view> flag_options);

// The format "--format" names (an extension without its dot), else the one whose extension ends
// the output's name, the longest first (a.tar.gz is tar.gz); neither is refused.
qv::Result<qv::ArchiveFormat> output_format(const ParsedArgs& parsed, const std::filesystem::path& output);

// Every command registers itself from its own file: QVTOOL_COMMAND(list, run_list);
std::vector<Command>& commands();
struct Registrar {
    Registrar(std::string_view name, qv::Status (*run)(const Args&)) { commands().push_back({name, run}); }
};
#define QVTOOL_COMMAND(name, fn) static ::qvtool::Registrar qvtool_registrar_##name(#name, fn)

}  // namespace qvtool
