// qvtool list ARCHIVE [-p PASSWORD]: one line per entry,
// index TAB kind TAB size TAB packed TAB crc TAB method TAB mtime TAB name; a control character
// in the name is written escaped (\n, \t, \r, \xHH), so each entry stays on its line.
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "engine/archive/archive_ops.h"
#include "platform/file.h"
#include "tools/qvtool/commands.h"
#include "tools/qvtool/open_input.h"

namespace qvtool {
namespace {

std::string escaped_controls(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (const char c : name) {
        const auto b = static_cast<unsigned char>(c);
        if (c == '\n') out += "\\n";
        else if (c == '\t') out += "\\t";
        else if (c == '\r') out += "\\r";
        else if (b < 0x20 || b == 0x7F) out += fmt::format("\\x{:02X}", b);
        else out.push_back(c);
    }
    return out;
}

std::string entry_line(std::size_t index, const qv::Entry& e) {
    const char kind = e.is_dir ? 'd' : e.is_link ? 'l' : 'f';
    const std::string crc = e.crc32 ? fmt::format("{:08x}", *e.crc32) : "-";
    std::string mtime = "-";
    if (e.mtime)
        if (auto seconds = qv::platform::unix_from_filetime(*e.mtime)) mtime = std::to_string(*seconds);
    return fmt::format("{}\t{}{}\t{}\t{}\t{}\t{}\t{}\t{}\n", index, kind, e.encrypted ? 'e' : '-', e.size, e.packed, crc,
                       qv::method_name(e.method), mtime, escaped_controls(e.name));
}

qv::Status run_list(const Args& args) {
    static constexpr std::string_view VALUE_OPTIONS[] = {"-p"};
    const ParsedArgs parsed = QV_TRY(parse_args(args, VALUE_OPTIONS, {}));
    QV_ENSURE(parsed.positional.size() == 1, qv::ArchiveError::invalid_argument("用法: qvtool list ARCHIVE [-p PASSWORD]"));
    OpenedInput input = QV_TRY(open_input(parsed.positional[0], parsed.option("-p")));
    const auto entries = qv::list_entries(input.archive);
    for (std::size_t i = 0; i < entries.size(); ++i) std::fputs(entry_line(i, entries[i]).c_str(), stdout);
    return {};
}

}  // namespace

QVTOOL_COMMAND(list, run_list);

}  // namespace qvtool
