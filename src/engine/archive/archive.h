// An opened archive: one variant per back end. No variant holds an open file; every operation
// opens the archive file again by its path.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace qv {
namespace zip { struct ZipArchive; }
namespace sevenz { struct SevenZArchive; }
namespace tar { struct TarArchive; }
namespace systar { struct BsdtarArchive; }

// The back-end records are owned through unique_ptr so that this header does not pull every back
// end in; the special members are defined where all of them are complete.
struct OpenArchive {
    using Value = std::variant<std::unique_ptr<zip::ZipArchive>, std::unique_ptr<sevenz::SevenZArchive>,
                               std::unique_ptr<tar::TarArchive>, std::unique_ptr<systar::BsdtarArchive>>;
    Value value;

    explicit OpenArchive(Value v);
    OpenArchive(OpenArchive&&) noexcept;
    OpenArchive& operator=(OpenArchive&&) noexcept;
    ~OpenArchive();
};

}  // namespace qv
