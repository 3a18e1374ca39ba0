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

}  // namespace qv::platform
