#pragma once
// The model dependency walk: the closure of resources a client needs to show a model.
//
// From a model id in "eor/portal" the walk follows
//   setup model (0x02xxxxxx)  -> its parts, one level deeper each
//   graphics object (0x01xxxxxx) -> surfaces -> surface texture -> its LAST texture
//   surface / texture          -> palette ids (recorded, never fetched)
// and adds every key it reaches to the caller's `visited` set. A key is added before
// it is fetched and a key already present is not explored again, so each resource is
// fetched and decoded at most once per set, and the result depends on walk order (a
// setup model first met at the depth limit keeps its parts unexplored). Errors (a
// missing resource, a record that does not decode) are discarded: the resource and
// what only it leads to are skipped, but its key stays in the set.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "quarvel/dat/namespace.hpp"
#include "quarvel/dat/resource_source.hpp"

namespace quarvel::dat {

/// The namespace every key of the walk is in.
inline constexpr std::string_view kWalkNamespace = "eor/portal";
/// Models deeper than this below the starting model are ignored entirely.
inline constexpr std::uint32_t kMaxWalkDepth = 4;
/// Top byte of a file id (id >> 24) that marks a graphics object or a setup model.
inline constexpr std::uint32_t kGfxObjType = 0x01;
inline constexpr std::uint32_t kSetupModelType = 0x02;

using VisitedKeys = std::unordered_set<NamespacedKey>;

/// Adds the closure of model `id` to `visited`, reading through `source`. `depth` is the
/// depth of `id` itself (callers start at 0). Never fails.
void walk_model(const ResourceSource& source, std::uint32_t id, VisitedKeys& visited,
                std::uint32_t depth = 0);

/// The namespace of landblock terrain and info records.
inline constexpr std::string_view kCellNamespace = "eor/cell";
/// A landblock's terrain and info record ids in kCellNamespace (landblock is 0xXXYY).
[[nodiscard]] constexpr std::uint32_t landblock_terrain_id(std::uint32_t landblock) {
  return (landblock << 16) | 0xFFFF;
}
[[nodiscard]] constexpr std::uint32_t landblock_info_id(std::uint32_t landblock) {
  return (landblock << 16) | 0xFFFE;
}

/// Adds what a client needs to draw `landblock` (0xXXYY) to `visited`: its terrain and
/// info keys, then the closure of every object and then every building its info places,
/// in the order the info lists them. An info that is missing or does not decode adds only
/// the two keys. Never fails.
void walk_landblock(const ResourceSource& source, std::uint32_t landblock, VisitedKeys& visited);

/// The surface ids of a graphics-object record, or nullopt when the bytes are too short
/// for what they declare. Reads only the packed count at byte 8 and the u32 list after it:
///   byte 8 < 0x80:  count = byte 8, list at 9
///   byte 8 < 0xC0:  count = (byte 8 & 0x3F) << 8 | byte 9, list at 10
///   otherwise:      count = (byte 8 & 0x3F) << 24 | byte 9 << 16 | u16 at 10, list at 12
[[nodiscard]] std::optional<std::vector<std::uint32_t>> read_gfx_obj_surfaces(
    std::span<const std::uint8_t> bytes);

}  // namespace quarvel::dat
