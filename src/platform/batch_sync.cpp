#include "platform/batch_sync.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <string>
#include <unordered_set>

#include "platform/file.h"

namespace qv::platform {

// How a batch's files on one file system reach the disk.
enum class BatchSync::Flush : std::uint8_t {
    LastFile,  // a sync of one file: its journal commits every earlier change with it (ext4, XFS)
    EachFile,  // a sync of each (btrfs logs one file alone, ext4 without a journal writes one inode)
    InMemory,  // nothing: a tmpfs or ramfs has no disk, and its syncs do nothing but cost a call each
};

namespace {

// Whether a file system takes no writeback of its own: nothing starts, and the flush syncs each file.
bool writeback_unsupported(int code) { return code == EINVAL || code == ENOSYS || code == ESPIPE || code == EOPNOTSUPP; }

// Whether an ext4 file system keeps a journal: its kernel thread is named in sysfs, "<none>"
// without one (the device found by its number). Unknown counts as none.
bool ext4_has_journal(std::uint64_t device) {
    std::error_code ec;
    const std::filesystem::path block = std::filesystem::read_symlink(
        "/sys/dev/block/" + std::to_string(major(device)) + ":" + std::to_string(minor(device)), ec);
    if (ec || block.filename().empty()) return false;
    std::ifstream task(std::filesystem::path("/sys/fs/ext4") / block.filename() / "journal_task");
    std::string line;
    return std::getline(task, line) && !line.empty() && line != "<none>";
}

// `error` told with the name of the file it came from.
ArchiveError of_file(const FileToSync& file, ArchiveError error) {
    return file.named ? ArchiveError::at_path(*file.named, error) : error;
}

}  // namespace

BatchSync::Flush BatchSync::flush_of(const FileToSync& file) {
    if (const auto it = std::ranges::find(known_, file.device, &std::pair<std::uint64_t, Flush>::first);
        it != known_.end())
        return it->second;
    Flush flush = Flush::EachFile;
    if (struct statfs fs {}; ::fstatfs(file.fd, &fs) == 0) {
        if (fs.f_type == XFS_SUPER_MAGIC || (fs.f_type == EXT4_SUPER_MAGIC && ext4_has_journal(file.device)))
            flush = Flush::LastFile;
        else if (fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC)
            flush = Flush::InMemory;
    }
    known_.emplace_back(file.device, flush);
    return flush;
}

Status BatchSync::start(const FileToSync& file) {
    if (int injected = injected_fault("writeback", *file.shown)) return fail(of_file(file, ArchiveError::io(injected)));
    if (flush_of(file) == Flush::InMemory) return {};
    if (::sync_file_range(file.fd, 0, 0, SYNC_FILE_RANGE_WRITE) != 0 && !writeback_unsupported(errno))
        return fail(of_file(file, ArchiveError::last_os_error()));
    return {};
}

Status BatchSync::flush(std::span<const FileToSync> files) {
    struct Device {
        std::uint64_t id = 0;
        Flush flush = Flush::EachFile;
        std::size_t last = 0;  // the file whose sync flushes them all
    };
    std::vector<Device> devices;
    for (const FileToSync& file : files) {
        auto it = std::ranges::find(devices, file.device, &Device::id);
        if (it == devices.end()) it = devices.insert(devices.end(), {.id = file.device, .flush = flush_of(file)});
        it->last = static_cast<std::size_t>(&file - files.data());
    }
    // The data reaches the disk before the journal commits the files' sizes.
    for (const FileToSync& file : files) {
        Device& device = *std::ranges::find(devices, file.device, &Device::id);
        if (device.flush != Flush::LastFile) continue;
        constexpr unsigned WAIT = SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
        if (::sync_file_range(file.fd, 0, 0, WAIT) == 0) continue;
        if (!writeback_unsupported(errno)) return fail(of_file(file, ArchiveError::last_os_error()));
        device.flush = Flush::EachFile;
    }
    for (const FileToSync& file : files) {
        const Flush flush = std::ranges::find(devices, file.device, &Device::id)->flush;
        if (flush == Flush::EachFile)
            if (auto synced = sync_file(file.fd, *file.shown); !synced) return fail(of_file(file, synced.error()));
        // Told to the fault injector all the same, as a sync that does nothing.
        if (flush == Flush::InMemory)
            if (int injected = injected_fault("sync", *file.shown)) return fail(of_file(file, ArchiveError::io(injected)));
    }
    for (const Device& device : devices) {
        if (device.flush != Flush::LastFile) continue;
        const FileToSync& last = files[device.last];
        // The journal commits up to the last change of the file synced: a change made now (its
        // own mode again) puts that after every other file's, whose writes may have ended later.
        struct stat st {};
        if (::fstat(last.fd, &st) != 0 || ::fchmod(last.fd, st.st_mode & 07777) != 0)
            return fail(of_file(last, ArchiveError::last_os_error()));
        if (auto synced = sync_file(last.fd, *last.shown); !synced) return fail(of_file(last, synced.error()));
    }
    return {};
}

void sync_folders_of(std::span<const std::filesystem::path> items) {
    std::unordered_set<std::string> synced;
    std::string_view last;  // the folder of the item before, mostly the one of this item too
    for (const std::filesystem::path& item : items) {
        // The text before the last '/', without taking the path apart (a batch holds many).
        const std::string& text = item.native();
        const std::size_t slash = text.rfind('/');
        const std::string_view folder_text = slash == std::string::npos ? std::string_view(".")
                                             : slash == 0                 ? std::string_view("/")
                                                                          : std::string_view(text).substr(0, slash);
        if (folder_text == last) continue;
        last = folder_text;
        const std::string folder(folder_text);
        if (!synced.insert(folder).second) continue;
        (void)injected_fault("sync-folder", folder);
        if (int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
            ::fsync(fd);
            ::close(fd);
        }
    }
}

}  // namespace qv::platform
