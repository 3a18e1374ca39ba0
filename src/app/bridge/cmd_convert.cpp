// convert and make_sfx: a new file made from the open archive's file; the session stays as it is.
#include <array>
#include <utility>

#include <fmt/format.h>

#include "app/bridge/args.h"
#include "app/bridge/commands.h"
#include "app/bridge/host_link.h"
#include "app/bridge/session.h"
#include "engine/core/settings.h"
#include "engine/edit/convert.h"
#include "engine/edit/sfx.h"

namespace qv::bridge {

using json = nlohmann::json;

namespace {

ArchiveError missing_output() { return ArchiveError::invalid_argument("缺少输出路径"); }

// The arguments are checked before the session is consulted, so a missing output path or an
// unusable password is reported even when no archive is open.
Result<json> convert(Command& c) {
    const auto out = get_nonempty_str(c.msg, "out");
    QV_ENSURE(out, missing_output());
    const ArchiveFormat format = writable_format_name(get_str(c.msg, "format"));
    const Settings settings = load_settings(host_link().settings_files());
    CreateOptions options;
    options.format = format;
    // A level in the message wins over the saved setting; threads and header encryption come from
    // the settings alone.
    options.level = get_u32(c.msg, "level").value_or(settings.level);
    options.password = get_nonempty_str(c.msg, "password");
    QV_TRY(check_password_format(format, options.password));
    options.threads = settings.threads;
    options.encrypt_header = settings.encrypt_header;
    // Two passwords are in play: source.password belongs to the existing archive, options.password
    // to the new file.
    const SessionSnapshot source = QV_TRY(session_snapshot());
    BridgeProgress progress(c.token);
    // Like an edit, a conversion reads the user's own archive whole: no extraction limits.
    QV_TRY(edit::convert_archive(source.path, *out, options, source.password, ExtractLimits{}, progress, *c.token));
    return json{{"out", *out}};
}

Result<json> make_sfx(Command& c) {
    const auto out = get_nonempty_str(c.msg, "out");
    QV_ENSURE(out, missing_output());
    const SessionSnapshot source = QV_TRY(session_snapshot());
    const std::filesystem::path program = host_link().program_path();
    // The search for the stub starts from the program's own folder, and a failure ends the command
    // before make_sfx is called.
    const std::filesystem::path stub = QV_TRY(edit::find_sfx_stub(program.parent_path()));
    BridgeProgress progress(c.token);
    QV_TRY(edit::make_sfx(source.path, *out, stub, progress, *c.token));
    return json{{"out", *out}};
}

// Sends one reply for either outcome, which is why convert and make_sfx return their errors
// instead of replying themselves.
void answer(Command& c, Result<json> result) {
    if (!result) return reply_error(c.id, result.error());
    reply_ok(c.id, std::move(*result));
}

}  // namespace

// The match is exact and case-sensitive: "tar.gz" is found, "TAR.GZ" and "tgz" give none.
std::optional<ArchiveFormat> parse_format_name(std::string_view text) {
    static constexpr std::array<std::pair<std::string_view, ArchiveFormat>, 7> NAMES = {{
        {"zip", ArchiveFormat::Zip},
        {"7z", ArchiveFormat::SevenZ},
        {"tar", ArchiveFormat::Tar},
        {"tar.gz", ArchiveFormat::TarGz},
        {"tar.bz2", ArchiveFormat::TarBz2},
        {"tar.xz", ArchiveFormat::TarXz},
        {"tar.zst", ArchiveFormat::TarZst},
    }};
    for (const auto& [name, format] : NAMES)
        if (name == text) return format;
    return std::nullopt;
}

Status check_password_format(ArchiveFormat format, const std::optional<std::string>& password) {
    // No password suits every format. An empty but present one would count as a password, so
    // convert reads it with get_nonempty_str.
    if (!password || format == ArchiveFormat::Zip || format == ArchiveFormat::SevenZ) return {};
    static constexpr std::array<std::pair<ArchiveFormat, std::string_view>, 9> LABELS = {{
        {ArchiveFormat::Tar, "TAR"},
        {ArchiveFormat::TarGz, "TAR+GZ"},
        {ArchiveFormat::TarBz2, "TAR+BZ2"},
        {ArchiveFormat::TarXz, "TAR+XZ"},
        {ArchiveFormat::TarZst, "TAR+ZSTD"},
        {ArchiveFormat::Gz, "GZ"},
        {ArchiveFormat::Bz2, "BZ2"},
        {ArchiveFormat::Xz, "XZ"},
        {ArchiveFormat::Zst, "ZSTD"},
    }};
    // Kept for a format that is not in the table; TarGz, for example, is reported as TAR+GZ.
    std::string_view label = "此格式";
    for (const auto& [known, text] : LABELS)
        if (known == format) label = text;
    return std::unexpected(
        ArchiveError::invalid_argument(fmt::format("{} 不支持加密，密码仅对 ZIP / 7Z 生效", label)));
}

// An empty or unknown name falls back to ZIP, so a convert message without a format still works.
// Callers that must notice a bad name need parse_format_name.
ArchiveFormat writable_format_name(std::string_view text) { return parse_format_name(text).value_or(ArchiveFormat::Zip); }

void cmd_convert(Command& c) { answer(c, convert(c)); }
void cmd_make_sfx(Command& c) { answer(c, make_sfx(c)); }

}  // namespace qv::bridge
