/*
 * Holds what the subcommands share: the command registry, argument parsing, the choice of output
 * format and the mapping of errors to exit codes. Registrars fill the registry during static
 * initialisation, and main searches it by name. A command then passes its arguments to parse_args
 * with its own option lists and reads the result through option() and flag().
 */
#include "tools/qvtool/commands.h"

#include <algorithm>

namespace qvtool {

int exit_code(const qv::ArchiveError& error) {
    using qv::ErrorKind;
    switch (error.kind) {
    case ErrorKind::UnknownFormat: return 10;
    case ErrorKind::PasswordRequired:
    case ErrorKind::WrongPassword: return 2;
    case ErrorKind::Cancelled: return 3;
    case ErrorKind::Security: return 4;
    case ErrorKind::Limit: return 5;
    default: return 1;
    }
}

// The first match wins, so "-p a -p b" gives a.
std::optional<std::string> ParsedArgs::option(std::string_view name) const {
    for (const auto& [k, v] : options)
        if (k == name) return v;
    return std::nullopt;
}

bool ParsedArgs::flag(std::string_view name) const {
    return std::find(flags.begin(), flags.end(), name) != flags.end();
}

qv::Result<ParsedArgs> parse_args(const Args& args, std::span<const std::string_view> value_options,
                                  std::span<const std::string_view> flag_options) {
    ParsedArgs parsed;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (std::find(value_options.begin(), value_options.end(), a) != value_options.end()) {
            if (i + 1 >= args.size()) return qv::fail(qv::ArchiveError::invalid_argument("缺少参数值: " + a));
            // The next argument is taken as the value even if it begins with a dash; the increment
            // keeps it from being parsed again.
            parsed.options.emplace_back(a, args[++i]);
        } else if (std::find(flag_options.begin(), flag_options.end(), a) != flag_options.end()) {
            parsed.flags.push_back(a);
        } else if (a.size() > 1 && a[0] == '-') {
            return qv::fail(qv::ArchiveError::invalid_argument("未知选项: " + a));
        } else {
            parsed.positional.push_back(a);
        }
    }
    return parsed;
}

qv::Result<qv::ArchiveFormat> output_format(const ParsedArgs& parsed, const std::filesystem::path& output) {
    const std::optional<std::string> option = parsed.option("--format");
    const std::string text = option ? *option : output.filename().string();
    std::optional<qv::ArchiveFormat> best;
    std::size_t best_len = 0;
    for (int i = 0; i < qv::ARCHIVE_FORMAT_COUNT; ++i) {
        const auto format = static_cast<qv::ArchiveFormat>(i);
        const std::string_view ext = qv::format_extension(format);
        // A name must be longer than the extension, so a file called just ".zip" gets no format
        // from it. For "a.tar.gz", ".tar.gz" replaces ".gz" whichever comes first in the loop,
        // because only a longer match is taken.
        if (option ? text == ext.substr(1)
                   : (text.size() > ext.size() && text.ends_with(ext) && ext.size() > best_len)) {
            best = format;
            best_len = ext.size();
        }
    }
    if (!best) return qv::fail(qv::ArchiveError::invalid_argument("无法确定输出格式: " + text));
    return *best;
}

std::vector<Command>& commands() {
    // Built on the first call, so registrars in other source files can add to it whatever order
    // their static objects are initialised in.
    static std::vector<Command> all;
    return all;
}

}  // namespace qvtool
