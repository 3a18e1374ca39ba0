/*
 * Supplies entry bytes from a range of the archive file or from memory. One read may return less
 * than asked and 0 means the end, so read_full loops until its buffer is full or that 0 comes.
 */
#include "engine/zip/stream.h"

#include <algorithm>

namespace qv::zip {

Result<std::size_t> FileRangeSource::read(std::span<std::uint8_t> out) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), remaining_));
    if (want == 0) return 0;
    const std::size_t n = QV_TRY(file_.read_at(offset_, out.first(want)));
    offset_ += n;
    // An early end of file zeroes the count, so later reads return 0 without touching the file.
    remaining_ = n == 0 ? 0 : remaining_ - n;
    return n;
}

Result<std::size_t> MemorySource::read(std::span<std::uint8_t> out) {
    if (bytes_.empty()) return then_ ? then_->read(out) : Result<std::size_t>(0);
    const std::size_t n = std::min(out.size(), bytes_.size());
    std::copy_n(bytes_.begin(), n, out.begin());
    bytes_ = bytes_.subspan(n);
    return n;
}

Result<std::size_t> read_full(ByteSource& source, std::span<std::uint8_t> out) {
    std::size_t got = 0;
    while (got < out.size()) {
        const std::size_t n = QV_TRY(source.read(out.subspan(got)));
        if (n == 0) break;
        got += n;
    }
    return got;
}

}  // namespace qv::zip
