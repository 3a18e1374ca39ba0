// bsdtar's long listing turned into entries. The first byte picks the code page of lines that are
// not UTF-8; the rest is the listing. Each line also goes through the one-line parser.
#include <algorithm>
#include <string_view>

#include "engine/systar/listing.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // A fixed "now", so that dates without a year place the same way on every run.
    constexpr std::int64_t NOW = 1'800'000'000;
    const auto legacy = static_cast<qv::TextEncoding>(data[0] % 7);
    const std::string_view output(reinterpret_cast<const char*>(data + 1), size - 1);
    (void)qv::systar::parse_listing(output, NOW);
    std::size_t start = 0;
    while (start <= output.size()) {
        const std::size_t end = std::min(output.find('\n', start), output.size());
        const std::string_view line = output.substr(start, end - start);
        (void)qv::systar::parse_listing_line(line, NOW, legacy);
        (void)qv::systar::unescape_listing(line);
        start = end + 1;
    }
    return 0;
}
