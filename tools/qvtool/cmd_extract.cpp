// qvtool extract ARCHIVE DEST [-p PASSWORD] [--policy overwrite|skip|rename] [--entries I,J,...]
// A volume piece is joined first, as for list and test.
#include <charconv>
#include <string_view>

#include "engine/archive/extract.h"
#include "tools/qvtool/commands.h"
#include "tools/qvtool/open_input.h"

namespace qvtool {
namespace {

// Cuts one number off the front per round: "3,7" yields 3, leaves "7", then yields 7 and ends
// because no comma is left. Order and duplicates are kept as typed. An empty part between commas,
// as in "3,,7", is refused, but a comma at the very end leaves no text and ends the loop normally.
qv::Result<std::vector<std::uint64_t>> parse_indices(std::string_view text) {
    std::vector<std::uint64_t> out;
    while (!text.empty()) {
        const auto comma = text.find(',');
        const std::string_view part = text.substr(0, comma);
        std::uint64_t value = 0;
        const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
        if (ec != std::errc() || end != part.data() + part.size() || part.empty())
            return qv::fail(qv::ArchiveError::invalid_argument("条目序号无效: " + std::string(part)));
        out.push_back(value);
        // Without a comma, find returned npos, and npos + 1 would wrap to 0 and repeat the same
        // text for ever, so the text is emptied instead.
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    }
    return out;
}

qv::Status run_extract(const Args& args) {
    static constexpr std::string_view value_options[] = {"-p", "--policy", "--entries"};
    const ParsedArgs parsed = QV_TRY(parse_args(args, value_options, {}));
    if (parsed.positional.size() != 2)
        return qv::fail(qv::ArchiveError::invalid_argument("用法: qvtool extract ARCHIVE DEST"));
    const std::filesystem::path dest = parsed.positional[1];
    const qv::OverwritePolicy policy = qv::overwrite_policy_from_text(parsed.option("--policy").value_or(""));
    qv::CancelFlag cancel{false};
    qv::NullProgress progress;
    // The reference below points into this object, so it has to stay in scope until extraction
    // returns.
    OpenedInput input = QV_TRY(open_input(parsed.positional[0], parsed.option("-p")));
    qv::OpenArchive& archive = input.archive;
    qv::ExtractOptions options;
    options.dest = dest;
    const auto entries = parsed.option("--entries");
    // Only a missing option means the whole archive; an empty "--entries" value goes on with an
    // empty index list.
    if (!entries) return qv::extract_all(archive, dest, options, policy, progress, cancel);
    const auto indices = QV_TRY(parse_indices(*entries));
    std::uint64_t total = 0;
    // A selection decodes each 7z solid block once, not once per entry.
    return qv::extract_entries(archive, indices, dest, options, policy, total, progress, cancel);
}

}  // namespace

QVTOOL_COMMAND(extract, run_extract);

}  // namespace qvtool
