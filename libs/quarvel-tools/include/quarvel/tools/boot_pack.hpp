#pragma once
// The boot pack: the records a client needs to start near the spawn landblock, packed
// into OUTPUT/boot.qva.
//
// Keep set, in the order it is built (the walks share one set and stop at a depth
// limit, so the order is part of the result):
//   1. the nine essential ids in eor/portal (kEssentialIds);
//   2. per landblock N of the neighbourhood: eor/cell (N << 16) | 0xFFFF (terrain) and
//      (N << 16) | 0xFFFE (landblock info);
//   3. per landblock of the neighbourhood whose info decodes: the model walk from each
//      object, then from each building, in list order.
// Records are packed in records-map order, never keep-set order.

#include <array>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "quarvel/manifest/tree_paths.hpp"
#include "quarvel/dat/walk.hpp"
#include "quarvel/manifest/manifest.hpp"
#include "quarvel/tools/input.hpp"

namespace quarvel::tools {

inline constexpr std::array<std::uint32_t, 9> kEssentialIds = {
    0x0E000002, 0x0E000007, 0x0E000004, 0x0E00000E, 0x0E000018,
    0x4D4F544B, 0x40000000, 0x06005EE5, 0x06005EE6,
};
inline constexpr std::string_view kBootPackName = manifest::kBootPackFile;

/// The spawn landblock (low 16 bits: x << 8 | y) and its grid neighbours, x-major,
/// ascending: 9 inside the grid, 6 on an edge, 4 in a corner.
[[nodiscard]] std::vector<std::uint32_t> spawn_neighborhood_cells(std::uint32_t landblock);

/// The keep set of the boot pack, reading the landblock infos and the walked records
/// through `source`. Missing or undecodable records are skipped.
[[nodiscard]] dat::VisitedKeys compute_boot_keep_set(const dat::ResourceSource& source,
                                                     std::uint32_t landblock);
/// The same over records in memory.
[[nodiscard]] dat::VisitedKeys compute_boot_keep_set(const RecordMap& records,
                                                     std::uint32_t landblock);

/// Packs the kept records (compressed) into OUTPUT/boot.qva, written under a temporary
/// name and renamed into place, reads it back and describes it. Errors:
/// QvaWrite(archive path, library text); Validation "re-read boot pack {}: {}".
[[nodiscard]] ToolResult<manifest::BootPack> write_boot_pack(
    const RecordMap& records, std::uint32_t landblock, const std::filesystem::path& output_dir,
    const ProgressFn& progress = {});

}  // namespace quarvel::tools
