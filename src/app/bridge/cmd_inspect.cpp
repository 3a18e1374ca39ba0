// hash, comment_get and set_encoding: details of the open archive, nothing written to disk.
#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include <fmt/format.h>

#include "app/bridge/args.h"
#include "app/bridge/commands.h"
#include "app/bridge/inspect.h"
#include "app/bridge/session.h"
#include "engine/archive/archive_ops.h"
#include "base/utf8.h"
#include "engine/edit/metadata.h"

namespace qv::bridge {

using json = nlohmann::json;

// Matches the name exactly, case included. A name outside the table gives Auto, and that includes
// "auto", "cp437" and an empty text, so the result alone cannot tell an unknown name from a wish
// for detection. A caller that needs the difference checks before the call, as cmd_set_encoding
// does.
TextEncoding parse_encoding_name(std::string_view text) {
    static constexpr std::array<std::pair<std::string_view, TextEncoding>, 5> NAMES = {{
        {"utf-8", TextEncoding::Utf8},
        {"gbk", TextEncoding::Gbk},
        {"big5", TextEncoding::Big5},
        {"shift-jis", TextEncoding::ShiftJis},
        {"euc-kr", TextEncoding::EucKr},
    }};
    for (const auto& [name, encoding] : NAMES)
        if (name == text) return encoding;
    return TextEncoding::Auto;
}

namespace {

// The session lock is held from the first check to the end of the read, because the archive
// belongs to the session. Failures come back as errors, which cmd_hash turns into the reply.
Result<json> hash_entry(std::uint64_t index, const CancelToken& token) {
    SessionSlot& slot = session_slot();
    std::lock_guard lock(slot.mutex);
    QV_ENSURE(slot.session, no_open_archive());
    QV_TRY(check_unchanged_for_read(*slot.session));
    OpenArchive& archive = slot.session->archive;
    const std::vector<Entry> entries = list_entries(archive);
    // The index is a position in the list just taken, so with 3 entries 0 to 2 pass and 3 is
    // refused before `entries[index]` is touched.
    QV_ENSURE(index < entries.size(), ArchiveError::no_such_entry(index));
    const Entry& entry = entries[index];
    QV_ENSURE(!entry.is_dir, ArchiveError::invalid_argument("目录没有哈希"));
    // Judged by the listed size, before the content is read into memory. An entry of exactly
    // HASH_MAX_BYTES still passes.
    QV_ENSURE(entry.size <= HASH_MAX_BYTES, ArchiveError::invalid_argument("条目超过 512MB，请解压后计算哈希"));
    // An empty entry passes 1 here instead of 0; an entry of 10 bytes passes 10.
    const auto content = QV_TRY(read_entry(archive, index, std::max<std::uint64_t>(entry.size, 1), *token));
    return json{{"sha256", ascii_lower(edit::sha256_hex(content))}};
}

Result<json> reencode_names(TextEncoding encoding) {
    SessionSlot& slot = session_slot();
    std::lock_guard lock(slot.mutex);
    QV_ENSURE(slot.session, no_open_archive());
    QV_TRY(set_names_encoding(slot.session->archive, encoding));
    // Recorded only once the archive has taken the encoding, so a failed change leaves the earlier
    // choice in place.
    slot.session->names_encoding = encoding;
    return entries_to_json(list_entries(slot.session->archive));
}

}  // namespace

void cmd_hash(Command& c) {
    auto result = hash_entry(get_u64(c.msg, "index").value_or(0), c.token);
    if (!result) {
        reply_error(c.id, result.error());
        return;
    }
    reply_ok(c.id, std::move(*result));
}

void cmd_comment_get(Command& c) {
    SessionSlot& slot = session_slot();
    std::lock_guard lock(slot.mutex);
    if (!slot.session) {
        reply_error(c.id, no_open_archive());
        return;
    }
    // `isZip` lets the page tell a zip without a comment from a format whose comment is not read
    // here; both answer an empty text.
    const bool is_zip = archive_format(slot.session->archive) == ArchiveFormat::Zip;
    reply_ok(c.id, json{{"comment", is_zip ? archive_comment(slot.session->archive) : std::string{}}, {"isZip", is_zip}});
}

void cmd_set_encoding(Command& c) {
    const std::string name = get_nonempty_str(c.msg, "encoding").value_or("auto");
    TextEncoding encoding = TextEncoding::Auto;
    // Handled apart because parse_encoding_name has no entry for it and would answer Auto, which
    // is refused below.
    if (name == "cp437")
        encoding = TextEncoding::Cp437;
    else if (name != "auto") {
        encoding = parse_encoding_name(name);
        // "auto" never gets this far, so Auto can only mean an unknown name here.
        if (encoding == TextEncoding::Auto) {
            reply_error(c.id, ArchiveError::invalid_argument(fmt::format("未知文件名编码: {}", name)));
            return;
        }
    }
    auto entries = reencode_names(encoding);
    if (!entries) {
        reply_error(c.id, entries.error());
        return;
    }
    reply_ok(c.id, json{{"encoding", name}, {"entries", std::move(*entries)}});
}

}  // namespace qv::bridge
