// compare: the open archive against another archive file, by name, size and CRC-32.
#include <algorithm>
#include <unordered_map>

#include "app/bridge/args.h"
#include "app/bridge/commands.h"
#include "app/bridge/host_link.h"
#include "app/bridge/inspect.h"
#include "app/bridge/session.h"
#include "engine/archive/archive_ops.h"
#include "engine/archive/volumes.h"

namespace qv::bridge {

using json = nlohmann::json;

namespace {

using FileIndex = std::unordered_map<std::string, Entry>;

// Files only; a later entry of the same name replaces the earlier one.
FileIndex index_files_by_name(std::vector<Entry> entries) {
    FileIndex index;
    for (Entry& entry : entries)
        if (!entry.is_dir) index.insert_or_assign(entry.name, std::move(entry));
    return index;
}

// Sizes decide first. A CRC that is absent or zero counts as unknown, so equal sizes with CRCs
// 0x1234 and 0 are taken as the same content.
bool differs(const Entry& a, const Entry& b) {
    if (a.size != b.size) return true;
    return a.crc32 && b.crc32 && *a.crc32 != 0 && *b.crc32 != 0 && *a.crc32 != *b.crc32;
}

template <class T>
json first_of(const std::vector<T>& items) {
    // Made an array explicitly, so that an empty list is sent as [] and not as null.
    json list = json::array();
    for (std::size_t i = 0; i < items.size() && i < COMPARE_LIST_MAX; ++i) list.push_back(items[i]);
    return list;
}

Result<json> compare_archives(const std::string& path, std::optional<std::string> password, const CancelFlag& cancel) {
    std::vector<Entry> entries_a;
    {
        SessionSlot& slot = session_slot();
        // The lock covers just the check and the listing; joining and opening the other archive
        // can take long and run without it.
        std::lock_guard lock(slot.mutex);
        QV_ENSURE(slot.session, no_open_archive());
        entries_a = list_entries(slot.session->archive);
    }
    // The joined file of a volume set goes with `target` on every way out.
    JoinedPath target = QV_TRY(join_volumes(path));
    std::vector<Entry> entries_b;
    {
        // This scope closes the second archive before the comparison, and so before `target`
        // removes a joined file.
        OpenArchive archive_b = QV_TRY(open_archive(target.path, std::move(password), cancel, user_limits()));
        entries_b = list_entries(archive_b);
    }
    const FileIndex a = index_files_by_name(std::move(entries_a));
    const FileIndex b = index_files_by_name(std::move(entries_b));

    std::vector<std::string> only_a, only_b;
    std::vector<json> changed;
    std::uint64_t same = 0;
    // Each name in a lands in exactly one group, so countA = onlyACount + changedCount + same.
    for (const auto& [name, entry] : a) {
        const auto other = b.find(name);
        if (other == b.end())
            only_a.push_back(name);
        else if (differs(entry, other->second))
            changed.push_back(json{{"name", name}, {"sizeA", entry.size}, {"sizeB", other->second.size}});
        else
            ++same;
    }
    // Shared names were settled above, so this pass only collects those missing from a.
    for (const auto& [name, entry] : b)
        if (!a.contains(name)) only_b.push_back(name);
    // std::string compares as unsigned bytes: the names' UTF-8 byte order.
    std::ranges::sort(only_a);
    // The hash maps give no useful order; sorting before first_of cuts the lists makes the part
    // that is sent predictable.
    std::ranges::sort(only_b);
    std::ranges::stable_sort(changed, {}, [](const json& item) { return item["name"].get<std::string>(); });

    // The counts are taken from the full lists: with COMPARE_LIST_MAX + 5 changed files,
    // changedCount reports them all while changed holds the first COMPARE_LIST_MAX. countA and
    // countB count distinct file names, without folders.
    return json{{"changed", first_of(changed)},      {"changedCount", changed.size()},
                {"countA", a.size()},                {"countB", b.size()},
                {"onlyA", first_of(only_a)},         {"onlyACount", only_a.size()},
                {"onlyB", first_of(only_b)},         {"onlyBCount", only_b.size()},
                {"same", same}};
}

}  // namespace

void cmd_compare(Command& c) {
    // A missing path becomes an empty one, which is looked at only after the open session has been
    // checked.
    auto result = compare_archives(get_nonempty_str(c.msg, "path").value_or(""), get_nonempty_str(c.msg, "password"),
                                   *c.token);
    if (!result) {
        reply_error(c.id, result.error());
        return;
    }
    reply_ok(c.id, std::move(*result));
}

}  // namespace qv::bridge
