// qvtool test ARCHIVE [-p PASSWORD]: one line per failing entry; fails when any entry did, with
// the password error when the entries failed for want of the right password.
#include <cstdio>

#include <fmt/format.h>

#include "engine/archive/archive_ops.h"
#include "tools/qvtool/commands.h"
#include "tools/qvtool/open_input.h"

namespace qvtool {
namespace {

qv::Status run_test(const Args& args) {
    static constexpr std::string_view VALUE_OPTIONS[] = {"-p"};
    const ParsedArgs parsed = QV_TRY(parse_args(args, VALUE_OPTIONS, {}));
    QV_ENSURE(parsed.positional.size() == 1, qv::ArchiveError::invalid_argument("用法: qvtool test ARCHIVE [-p PASSWORD]"));
    OpenedInput input = QV_TRY(open_input(parsed.positional[0], parsed.option("-p")));
    qv::NullProgress progress;
    const qv::CancelFlag never{false};
    const auto failed = QV_TRY(qv::test_archive(input.archive, progress, never));
    // Encrypted entries that fail for want of the right password make a password error, as the
    // page's test does, not a list of damaged entries.
    QV_TRY(qv::password_problem(input.archive, failed, never));
    for (const auto& name : failed) std::printf("%s\n", name.c_str());
    std::fflush(stdout);  // the names come before the error text on standard error
    QV_ENSURE(failed.empty(), qv::ArchiveError::corrupt(fmt::format("{} 个条目未通过测试", failed.size())));
    return {};
}

}  // namespace

QVTOOL_COMMAND(test, run_test);

}  // namespace qvtool
