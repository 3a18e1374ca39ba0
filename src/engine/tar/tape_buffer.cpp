#include "engine/tar/tape_buffer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qv::tar {

Status TapeBuffer::grow(std::uint64_t capacity) {
    if (capacity <= heap_limit_ && !is_mapped()) {
        if (capacity >= HUGE_PAGE_FROM) {
            // A large block is a fresh one aligned to huge pages, which the kernel can then back
            // with them; the copy of the old contents costs far less than a fault per 4 KiB.
            const std::uint64_t rounded = (capacity + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
            auto* p = static_cast<std::uint8_t*>(std::aligned_alloc(HUGE_PAGE, static_cast<std::size_t>(rounded)));
            if (!p) return fail(ArchiveError::io(ENOMEM));
            platform::prefer_huge_pages(p, static_cast<std::size_t>(rounded));
            if (size_ > 0) std::memcpy(p, heap_.get(), static_cast<std::size_t>(size_));
            heap_.reset(p);
            capacity_ = capacity;
            return {};
        }
        auto* p = static_cast<std::uint8_t*>(std::realloc(heap_.get(), static_cast<std::size_t>(capacity)));
        if (!p) return fail(ArchiveError::io(ENOMEM));
        (void)heap_.release();
        heap_.reset(p);
        capacity_ = capacity;
        return {};
    }
    if (!is_mapped()) {
        auto path = QV_TRY(temp_path("tape"));
        TempGuard guard(path);
        auto mapped = QV_TRY(platform::MappedFile::create(path, capacity));
        if (size_ > 0) std::memcpy(mapped.data(), heap_.get(), static_cast<std::size_t>(size_));
        heap_.reset();
        mapped_ = std::move(mapped);
        guard_ = std::move(guard);
        capacity_ = capacity;
        return {};
    }
    QV_TRY(mapped_.resize(capacity));
    capacity_ = capacity;
    return {};
}

Status TapeBuffer::reserve(std::uint64_t total) {
    if (total <= capacity_) return {};
    return grow(total);
}

Result<std::span<std::uint8_t>> TapeBuffer::room(std::size_t min) {
    if (capacity_ - size_ < min) {
        std::uint64_t want = std::max<std::uint64_t>({size_ + min, capacity_ * 2, 1 << 16});
        // Crossing the heap limit: jump straight to the file instead of doubling on the heap.
        if (!is_mapped() && want > heap_limit_ && size_ + min <= heap_limit_) want = heap_limit_;
        QV_TRY(grow(want));
    }
    return std::span<std::uint8_t>(data() + size_, static_cast<std::size_t>(capacity_ - size_));
}

Status TapeBuffer::append(std::span<const std::uint8_t> bytes) {
    auto space = QV_TRY(room(bytes.size()));
    if (!bytes.empty()) std::memcpy(space.data(), bytes.data(), bytes.size());
    commit(bytes.size());
    return {};
}

Status TapeBuffer::append_zeros(std::size_t count) {
    auto space = QV_TRY(room(count));
    std::memset(space.data(), 0, count);
    commit(count);
    return {};
}

}  // namespace qv::tar
