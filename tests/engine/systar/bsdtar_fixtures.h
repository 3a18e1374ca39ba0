// Archives for the bsdtar back end, made once per test run by peer tools (gcab, xorriso, 7zz) and
// the RAR generator, with bsdtar's own extraction of each as the reference.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/archive/archive.h"
#include "engine/systar/archive.h"
#include "engine/systar/rar_fixture.h"
#include "support/test_support.h"

namespace qv::test {

struct BsdtarFixture {
    std::string name;            // what the row is called in test output
    std::filesystem::path path;  // the archive
};

// Every fixture, generated on first use; skipped rows are absent when a peer tool is missing.
const std::filesystem::path& fixture_dir();
std::filesystem::path fixture(const std::string& name);
// The fixtures that extract cleanly: no encryption, names bsdtar writes as listed.
std::vector<BsdtarFixture> plain_fixtures();
bool have_bsdtar_peers();

// bsdtar's own extraction of `archive` into `dest` (which is created).
void bsdtar_extract_reference(const std::filesystem::path& archive, const std::filesystem::path& dest);
// The tree without its symbolic links (which bulk extraction skips).
std::map<std::string, std::string> without_links(std::map<std::string, std::string> tree);

// The mixed RAR members: two of five are encrypted.
std::vector<RarMember> mixed_rar_members();

// Opens through the engine core, reporting a failure to the running test.
std::optional<OpenArchive> open_fixture(const std::filesystem::path& path);
systar::BsdtarArchive& bsdtar_of(OpenArchive& archive);

}  // namespace qv::test
