// The maps of sparse tar members in the forms GNU tar and bsdtar write: the old GNU 'S' header
// (map in the header and its extension blocks), PAX 0.0 (offset/numbytes record pairs), PAX 0.1
// (one "GNU.sparse.map" record) and PAX 1.0 (the map as decimal lines at the start of the data).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "engine/tar/archive.h"

namespace qv::tar {

// What the PAX records of a member say about its sparseness.
struct PaxSparse {
    std::optional<std::uint64_t> real_size;      // GNU.sparse.size (0.x) or GNU.sparse.realsize (1.0)
    std::optional<std::string> name;             // GNU.sparse.name
    std::optional<std::uint64_t> major;          // GNU.sparse.major
    std::vector<std::string> offsets_and_sizes;  // 0.0: GNU.sparse.offset / numbytes values in order
    std::optional<std::string> map;              // 0.1: GNU.sparse.map
    bool numblocks_seen = false;                 // GNU.sparse.numblocks (0.0 and 0.1)

    bool is_sparse() const { return major.has_value() || map.has_value() || numblocks_seen || !offsets_and_sizes.empty(); }
    bool map_in_data() const { return major.has_value(); }
};

// The runs of a 0.0 or 0.1 member, from its records.
Result<std::vector<SparseRun>> pax_sparse_runs(const PaxSparse& sparse);

struct DataMap {
    std::vector<SparseRun> runs;
    std::uint64_t map_bytes = 0;  // what the map takes before the data: whole blocks
};

// The 1.0 map at the start of a member's data (`data` runs to the end of the member or the tape).
Result<DataMap> read_data_map(std::span<const std::uint8_t> data);

struct OldGnuSparse {
    std::vector<SparseRun> runs;
    std::uint64_t real_size = 0;
    std::uint64_t extension_blocks = 0;  // blocks after the header that continue the map
};

// The map of an old GNU 'S' header at `header` in the tape, with its extension blocks.
Result<OldGnuSparse> read_old_gnu_sparse(std::span<const std::uint8_t> tape, std::uint64_t header);

// Checks the runs against each other and the member: in order, not overlapping, within the real
// size, and no more bytes than the member stores.
Status check_sparse_runs(const std::vector<SparseRun>& runs, std::uint64_t real_size, std::uint64_t stored);

// The name of a member as GNU tar hides it for 0.1 and 1.0 ("dir/GNUSparseFile.123/file"),
// restored to "dir/file"; other names come back unchanged.
std::string unhide_sparse_name(std::string_view name);

}  // namespace qv::tar
