#pragma once
// LandblockInfo: the objects and buildings placed on one landblock of the world grid.
// Stored in "eor/cell" under file id (landblock << 16) | 0xFFFE. Little-endian, fields
// back to back; the only padding is the alignment of PortalInternal.
//
//   LandblockInfo
//     id              u32
//     num_cells       u32
//     num_objects     u32                 (count only)
//     objects         num_objects x Stab
//     num_buildings   u16                 (count only)
//     pack_mask       u16
//     buildings       num_buildings x BuildInfo
//     restriction_tables  RestrictionTable   only when pack_mask bit 0 is set
//   Stab              id u32, frame Frame                        (32 bytes)
//   BuildInfo         model_id u32, frame Frame, num_leaves u32,
//                     num_portals u32 (count only), portals num_portals x PortalInternal
//   PortalInternal    flags u16, other_cell_id u16, other_portal_id u16,
//                     num_stabs u16 (count only), stab_list num_stabs x u16,
//                     2 bytes skipped when num_stabs is odd (a multiple of 4 in all)
//   RestrictionTable  count u16, _bucket_size u16 (discarded), count x (key u32, value u32)
//
// A failure names every field from the innermost outwards, e.g.
//   failed to fill whole buffer; While parsing field 'x' in Vector3; While parsing field
//   'origin' in Frame; While parsing field 'frame' in Stab; While parsing field 'objects'
//   in LandblockInfo
// Lists grow as items are read: a count larger than the data costs nothing up front.

#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "quarvel/common/math.hpp"
#include "quarvel/common/binary.hpp"
#include "quarvel/dat/error.hpp"

namespace quarvel::dat {

namespace landblock {

/// The placement frame of landblock records (same layout as graphics::Frame).
struct Frame {
  common::Vector3 origin;
  common::Quaternion orientation;

  static constexpr std::size_t kSize = 28;

  [[nodiscard]] static common::BinResult<Frame> read(common::BinReader& reader);
};

}  // namespace landblock

/// An object placed on the landblock: a model id in "eor/portal" and where it stands.
struct Stab {
  std::uint32_t id = 0;
  landblock::Frame frame;

  [[nodiscard]] static common::BinResult<Stab> read(common::BinReader& reader);
};

struct PortalInternal {
  std::uint16_t flags = 0;
  std::uint16_t other_cell_id = 0;
  std::uint16_t other_portal_id = 0;
  std::vector<std::uint16_t> stab_list;

  /// Reads one portal and, when its stab count is odd, moves 2 bytes further without
  /// reading them, so that this succeeds even at the very end of the data.
  [[nodiscard]] static common::BinResult<PortalInternal> read(common::BinReader& reader);
};

/// A building: a model id in "eor/portal", its frame and its portals.
struct BuildInfo {
  std::uint32_t model_id = 0;
  landblock::Frame frame;
  std::uint32_t num_leaves = 0;
  std::vector<PortalInternal> portals;

  [[nodiscard]] static common::BinResult<BuildInfo> read(common::BinReader& reader);
};

struct RestrictionTable {
  /// key -> value; when a key occurs twice the later pair wins.
  std::unordered_map<std::uint32_t, std::uint32_t> tables;

  [[nodiscard]] static common::BinResult<RestrictionTable> read(common::BinReader& reader);
};

struct LandblockInfo {
  std::uint32_t id = 0;  // as stored; not compared with the file id
  std::uint32_t num_cells = 0;
  std::vector<Stab> objects;
  std::uint16_t pack_mask = 0;
  std::vector<BuildInfo> buildings;
  std::optional<RestrictionTable> restriction_tables;

  /// Decodes one record from the start of `bytes`; trailing bytes are ignored.
  /// Errors are DatError::BinRead.
  [[nodiscard]] static DatResult<LandblockInfo> unpack(std::span<const std::uint8_t> bytes);
};

}  // namespace quarvel::dat
