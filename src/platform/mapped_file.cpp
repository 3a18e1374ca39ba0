#include "platform/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace qv::platform {

namespace {
// mmap refuses a length of 0; an empty file keeps one page of mapping.
std::size_t map_length(std::uint64_t length) { return length == 0 ? 1 : static_cast<std::size_t>(length); }
}  // namespace

MappedFile::~MappedFile() {
    if (data_) ::munmap(data_, map_length(length_));
    if (fd_ >= 0) ::close(fd_);
}

namespace {

// Sets the file's length; growth is allocated where the file system can, so that running out of
// space is an error now rather than a SIGBUS when the mapping is written.
Status set_length(int fd, std::uint64_t old_length, std::uint64_t length) {
    if (length > old_length) {
        const int rc = ::fallocate(fd, 0, static_cast<off_t>(old_length), static_cast<off_t>(length - old_length));
        if (rc == 0) return {};
        if (errno != EOPNOTSUPP && errno != ENOSYS) return fail(ArchiveError::last_os_error());
    }
    if (::ftruncate(fd, static_cast<off_t>(length)) != 0) return fail(ArchiveError::last_os_error());
    return {};
}

}  // namespace

Result<MappedFile> MappedFile::create(const std::filesystem::path& path, std::uint64_t length) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return fail(ArchiveError::last_os_error());
    auto mapped = over(fd, length);
    ::close(fd);
    return mapped;
}

Result<MappedFile> MappedFile::over(int fd, std::uint64_t length) {
    MappedFile mapped;
    mapped.fd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (mapped.fd_ < 0) return fail(ArchiveError::last_os_error());
    struct stat st {};
    if (::fstat(mapped.fd_, &st) != 0) return fail(ArchiveError::last_os_error());
    QV_TRY(set_length(mapped.fd_, static_cast<std::uint64_t>(st.st_size), length));
    void* p = ::mmap(nullptr, map_length(length), PROT_READ | PROT_WRITE, MAP_SHARED, mapped.fd_, 0);
    if (p == MAP_FAILED) return fail(ArchiveError::last_os_error());
    mapped.data_ = static_cast<std::uint8_t*>(p);
    mapped.length_ = length;
    return mapped;
}

Status MappedFile::resize(std::uint64_t length) {
    QV_TRY(set_length(fd_, length_, length));
    void* p = ::mremap(data_, map_length(length_), map_length(length), MREMAP_MAYMOVE);
    if (p == MAP_FAILED) return fail(ArchiveError::last_os_error());
    data_ = static_cast<std::uint8_t*>(p);
    length_ = length;
    return {};
}

void MappedFile::release_pages(std::uint64_t from, std::uint64_t to) {
    const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    from = (from + page - 1) / page * page;
    to = std::min(to, length_) / page * page;
    // Shared file pages: their data stays in the file (dirty pages go to the page cache).
    if (to > from) (void)::madvise(data_ + from, static_cast<std::size_t>(to - from), MADV_DONTNEED);
}

void prefer_huge_pages(void* data, std::size_t length) {
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto start = (reinterpret_cast<std::uintptr_t>(data) + page - 1) / page * page;
    const auto end = (reinterpret_cast<std::uintptr_t>(data) + length) / page * page;
    // Only advice: a kernel without transparent huge pages keeps small ones.
    if (end > start) (void)::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

}  // namespace qv::platform
