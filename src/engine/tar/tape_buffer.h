// A growable byte buffer for a whole tar image: on the heap while small, and moved into a
// memory-mapped file under the private temporary root once it passes 256 MiB (less under a
// data-size limit such as the preview sandbox's), so that a multi-gigabyte archive is held with
// bounded memory. The file goes with the buffer, and with the program at quit (a held file).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

#include "base/error.h"
#include "engine/core/work_files.h"
#include "platform/mapped_file.h"

namespace qv::tar {

class TapeBuffer {
public:
    static constexpr std::uint64_t HEAP_LIMIT = 256ull << 20;
    // Heap blocks from this size on are aligned to (and backed by, where the kernel allows) huge
    // pages of HUGE_PAGE bytes.
    static constexpr std::uint64_t HUGE_PAGE_FROM = 4ull << 20;
    static constexpr std::uint64_t HUGE_PAGE = 2ull << 20;

    // Once mapped, the file grows by this much at a time, and the memory behind written data is
    // let go of each time this much more has been written.
    static constexpr std::uint64_t MAPPED_STEP = 64ull << 20;

    TapeBuffer() = default;
    // A buffer that spills to a file once it passes `heap_limit` bytes (tests use small limits).
    explicit TapeBuffer(std::uint64_t heap_limit) : heap_limit_(heap_limit) {}

    // HEAP_LIMIT, or a quarter of the process's data-size limit when that is smaller: the heap
    // block and its copy into the file must both fit under the limit.
    static std::uint64_t default_heap_limit();

    std::span<const std::uint8_t> bytes() const { return {data(), size_}; }
    std::uint64_t size() const { return size_; }
    bool is_mapped() const { return mapped_.data() != nullptr; }
    // The file backing the buffer, empty while it lives on the heap.
    const std::filesystem::path& backing_file() const { return file_.path(); }

    // Makes room for at least `total` bytes in all, without changing the size.
    Status reserve(std::uint64_t total);
    // Writable space of at least `min` bytes after the current end; `commit` then adds what was
    // written there to the size.
    Result<std::span<std::uint8_t>> room(std::size_t min);
    void commit(std::size_t written);
    // Gives back the room beyond the size (the file is cut to the data).
    Status trim();

    Status append(std::span<const std::uint8_t> data);
    Status append_zeros(std::size_t count);

private:
    struct FreeDeleter {
        void operator()(std::uint8_t* p) const { std::free(p); }
    };
    std::uint8_t* data() const { return is_mapped() ? mapped_.data() : heap_.get(); }
    Status grow(std::uint64_t capacity);

    std::uint64_t heap_limit_ = default_heap_limit();
    std::unique_ptr<std::uint8_t, FreeDeleter> heap_;
    platform::MappedFile mapped_;
    WorkFile file_;  // removes the backing file; Linux lets it go while still mapped
    std::uint64_t size_ = 0;
    std::uint64_t capacity_ = 0;
    std::uint64_t released_ = 0;  // mapped bytes before this have had their memory let go of
};

}  // namespace qv::tar
