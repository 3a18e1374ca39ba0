// A file mapped into memory for reading and writing, whose length can grow: room for data too
// large to keep on the heap, paged out to disk by the kernel instead of filling memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <utility>

#include "base/error.h"

namespace qv::platform {

class MappedFile {
public:
    MappedFile() = default;
    MappedFile(MappedFile&& other) noexcept { swap(other); }
    MappedFile& operator=(MappedFile&& other) noexcept {
        MappedFile(std::move(other)).swap(*this);
        return *this;
    }
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    ~MappedFile();

    // Creates a new file (mode 0600) of `length` bytes, all zero, and maps it shared.
    static Result<MappedFile> create(const std::filesystem::path& path, std::uint64_t length);
    // The same over a file already open for reading and writing (the mapping keeps its own
    // descriptor).
    static Result<MappedFile> over(int fd, std::uint64_t length);

    // Changes the file's length and the mapping with it; the mapping may move. Room gained is
    // allocated on disk first, so that a full disk fails here instead of faulting a later write.
    Status resize(std::uint64_t length);

    // Lets go of the memory behind the whole pages in [from, to): the data stays in the file and
    // is read back on the next access, so a buffer written once keeps its resident size bounded.
    void release_pages(std::uint64_t from, std::uint64_t to);

    std::uint8_t* data() const { return data_; }
    std::uint64_t length() const { return length_; }

private:
    void swap(MappedFile& other) noexcept {
        std::swap(fd_, other.fd_);
        std::swap(data_, other.data_);
        std::swap(length_, other.length_);
    }

    int fd_ = -1;
    std::uint8_t* data_ = nullptr;
    std::uint64_t length_ = 0;
};

// Asks the kernel to back the whole pages inside [data, data + length) with huge pages where it
// can. A large buffer filled once, such as a decompressed tape, otherwise takes one page fault per
// 4 KiB, which costs more than the decompression on a virtual machine.
void prefer_huge_pages(void* data, std::size_t length);

}  // namespace qv::platform
