#include "platform/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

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

Result<MappedFile> MappedFile::create(const std::filesystem::path& path, std::uint64_t length) {
    MappedFile mapped;
    mapped.fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (mapped.fd_ < 0) return fail(ArchiveError::last_os_error());
    if (::ftruncate(mapped.fd_, static_cast<off_t>(length)) != 0) return fail(ArchiveError::last_os_error());
    void* p = ::mmap(nullptr, map_length(length), PROT_READ | PROT_WRITE, MAP_SHARED, mapped.fd_, 0);
    if (p == MAP_FAILED) return fail(ArchiveError::last_os_error());
    mapped.data_ = static_cast<std::uint8_t*>(p);
    mapped.length_ = length;
    return mapped;
}

Status MappedFile::resize(std::uint64_t length) {
    if (::ftruncate(fd_, static_cast<off_t>(length)) != 0) return fail(ArchiveError::last_os_error());
    void* p = ::mremap(data_, map_length(length_), map_length(length), MREMAP_MAYMOVE);
    if (p == MAP_FAILED) return fail(ArchiveError::last_os_error());
    data_ = static_cast<std::uint8_t*>(p);
    length_ = length;
    return {};
}

void prefer_huge_pages(void* data, std::size_t length) {
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto start = (reinterpret_cast<std::uintptr_t>(data) + page - 1) / page * page;
    const auto end = (reinterpret_cast<std::uintptr_t>(data) + length) / page * page;
    // Only advice: a kernel without transparent huge pages keeps small ones.
    if (end > start) (void)::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

}  // namespace qv::platform
