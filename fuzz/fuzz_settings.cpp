// The settings readers: the JSON file, and the legacy INI text (chosen by the first byte, so one
// corpus feeds both).
#include "engine/core/settings.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool ini = (data[0] & 1) != 0;
    // Only one of the two files may exist, so that each run sees its own input alone.
    std::error_code ec;
    std::filesystem::remove(qv::fuzz::write_scratch(ini ? "quarvel.json" : "quarvel.ini", data, 0), ec);
    const auto path = qv::fuzz::write_scratch(ini ? "quarvel.ini" : "quarvel.json", data + 1, size - 1);
    (void)qv::read_settings_file(path);
    const auto files = qv::SettingsFiles::in(path.parent_path());
    (void)qv::load_recent(files);
    return 0;
}
