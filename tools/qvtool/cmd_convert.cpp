// qvtool convert ARCHIVE OUTPUT [-p PASSWORD] [--format F]: a new archive of format F (else the
// format OUTPUT's name ends with, as create takes it) with the content of ARCHIVE. The level,
// threads and header encryption come from the settings; the new archive carries no password.
#include <array>

#include "engine/core/settings.h"
#include "engine/edit/convert.h"
#include "tools/qvtool/commands.h"

namespace qvtool {
namespace {

constexpr std::array<std::string_view, 2> VALUE_OPTIONS = {"-p", "--format"};

qv::Status run_convert(const Args& args) {
    const ParsedArgs parsed = QV_TRY(parse_args(args, VALUE_OPTIONS, {}));
    QV_ENSURE(parsed.positional.size() == 2,
              qv::ArchiveError::invalid_argument("用法: qvtool convert ARCHIVE OUTPUT [-p PASSWORD] [--format F]"));
    const qv::Settings settings = qv::clamp_settings(qv::load_settings());
    qv::CreateOptions options;
    options.format = QV_TRY(output_format(parsed, parsed.positional[1]));
    options.level = settings.level;
    options.threads = settings.threads;
    options.encrypt_header = settings.encrypt_header;
    qv::NullProgress progress;
    const qv::CancelFlag never{false};
    // A conversion reads the user's own archive whole: no extraction limits.
    return qv::edit::convert_archive(parsed.positional[0], parsed.positional[1], options, parsed.option("-p"),
                                     qv::ExtractLimits{}, progress, never);
}

}  // namespace

QVTOOL_COMMAND(convert, run_convert);

}  // namespace qvtool
