// The updater's manifest reader, then the version comparison and the signature check of what it
// accepted. The key is the public half of the fixed key fuzz/make_seeds.sh signs its seeds with,
// so a seed's signature verifies and mutations of a signed manifest reach the whole check.
#include <string_view>

#include "app/update/manifest.h"

namespace {
constexpr std::string_view SEED_RELEASE_KEY = "U2zXwNcQWA9GyaxF71abamsinKw48/pmlLLRVhA7BMk=";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto manifest = qv::update::parse_manifest(text);
    (void)qv::update::parse_version(text);
    if (!manifest) return 0;
    (void)qv::update::is_newer_version(manifest->version, "1.2.0");
    (void)qv::update::signed_release_text(*manifest);
    (void)qv::update::verify_manifest_signature(*manifest, SEED_RELEASE_KEY);
    return 0;
}
