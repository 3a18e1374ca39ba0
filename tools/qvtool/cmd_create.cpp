// qvtool create OUTPUT INPUT... [--format F] [--level N] [--threads N] [--solid] [-p PASSWORD]
//                               [--encrypt-header] [--volume BYTES] [--comment TEXT]
#include <array>
#include <charconv>

#include "engine/archive/create.h"
#include "tools/qvtool/commands.h"

namespace qvtool {
namespace {

using qv::ArchiveError;
using qv::ArchiveFormat;

// An option must be listed here for parse_args to accept it. Each name in this list takes the next
// argument as its value, while FLAG_OPTIONS names take none, so in "--solid a.txt" the file stays
// an input.
constexpr std::array<std::string_view, 6> VALUE_OPTIONS = {"--format", "--level", "--threads", "-p", "--volume", "--comment"};
constexpr std::array<std::string_view, 2> FLAG_OPTIONS = {"--solid", "--encrypt-header"};

// Accepts plain decimal digits only. from_chars skips no spaces and takes no plus sign, and the
// end check refuses trailing text: "12x" stops at the x. Empty text and values beyond 64 bits come
// back as an error in ec.
qv::Result<std::uint64_t> number(const std::string& text) {
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size())
        return qv::fail(ArchiveError::invalid_argument("不是数字: " + text));
    return value;
}

qv::Status run_create(const Args& args) {
    const ParsedArgs parsed = QV_TRY(parse_args(args, VALUE_OPTIONS, FLAG_OPTIONS));
    if (parsed.positional.size() < 2)
        return qv::fail(ArchiveError::invalid_argument("用法: qvtool create OUTPUT INPUT..."));
    const std::filesystem::path output = parsed.positional[0];

    qv::CreateOptions options;
    options.format = QV_TRY(output_format(parsed, output));
    // An option that was not given leaves its field at the CreateOptions default.
    if (auto v = parsed.option("--level")) options.level = static_cast<std::uint32_t>(QV_TRY(number(*v)));
    if (auto v = parsed.option("--threads")) options.threads = static_cast<std::uint32_t>(QV_TRY(number(*v)));
    if (auto v = parsed.option("--volume")) options.volume_size = QV_TRY(number(*v));
    options.password = parsed.option("-p");
    options.comment = parsed.option("--comment");
    options.solid = parsed.flag("--solid");
    options.encrypt_header = parsed.flag("--encrypt-header");

    std::vector<qv::InputSpec> inputs;
    // Index 0 is the output, so inputs start at 1; the size check above ensures there is at least
    // one.
    for (std::size_t i = 1; i < parsed.positional.size(); ++i) inputs.push_back({parsed.positional[i], std::nullopt});
    qv::NullProgress progress;
    qv::CancelFlag cancel{false};
    return qv::create_archive(output, inputs, options, progress, cancel);
}

}  // namespace

QVTOOL_COMMAND(create, run_create);

}  // namespace qvtool
