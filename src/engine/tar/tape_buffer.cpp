#include "engine/tar/tape_buffer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <sys/resource.h>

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
        auto file = QV_TRY(make_work_file(work::TAPE));
        auto mapped = platform::MappedFile::over(file.fd(), capacity);
        // The tape's room is taken in the temporary root: a full one is named.
        if (!mapped) return fail(in_work_root(std::move(mapped.error())));
        // Copied a step at a time, each step's memory let go of at once: the heap block and the
        // whole copy are never resident together.
        for (std::uint64_t at = 0; at < size_; at += MAPPED_STEP) {
            const std::uint64_t n = std::min(MAPPED_STEP, size_ - at);
            std::memcpy(mapped->data() + at, heap_.get() + at, static_cast<std::size_t>(n));
            mapped->release_pages(at, at + n);
        }
        released_ = size_;
        heap_.reset();
        mapped_ = std::move(*mapped);
        file_ = std::move(file);
        capacity_ = capacity;
        return {};
    }
    if (auto resized = mapped_.resize(capacity); !resized) return fail(in_work_root(std::move(resized.error())));
    capacity_ = capacity;
    return {};
}

std::uint64_t TapeBuffer::default_heap_limit() {
    rlimit data{};
    if (::getrlimit(RLIMIT_DATA, &data) != 0 || data.rlim_cur == RLIM_INFINITY) return HEAP_LIMIT;
    return std::min<std::uint64_t>(HEAP_LIMIT, data.rlim_cur / 4);
}

void TapeBuffer::commit(std::size_t written) {
    size_ += written;
    if (is_mapped() && size_ - released_ >= MAPPED_STEP) {
        mapped_.release_pages(released_, size_);
        released_ = size_;
    }
}

Status TapeBuffer::trim() {
    if (!is_mapped() || capacity_ == size_) return {};
    QV_TRY(mapped_.resize(size_));
    capacity_ = size_;
    return {};
}

Status TapeBuffer::reserve(std::uint64_t total) {
    if (total <= capacity_) return {};
    return grow(total);
}

Result<std::span<std::uint8_t>> TapeBuffer::room(std::size_t min) {
    if (capacity_ - size_ < min) {
        // The file grows in steps, so that it is never much larger than its data.
        const std::uint64_t growth = is_mapped() ? MAPPED_STEP : capacity_;
        std::uint64_t want = std::max<std::uint64_t>({size_ + min, capacity_ + growth, 1 << 16});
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
