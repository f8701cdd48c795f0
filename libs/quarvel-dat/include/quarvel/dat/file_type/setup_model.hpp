#pragma once
// SetupModel: assembles a model from part models ("eor/portal", file ids 0x02xxxxxx).
// Little-endian, fields back to back in this order:
//
//    id u32, flags u32, num_parts u32
//    parts         num_parts x u32
//    part_values   num_parts x u32        only when flags bit 0 is set
//    part_vectors  num_parts x Vector3    only when flags bit 1 is set
//    locations_a   u32 count, count x (key u32, LocationType)
//    locations_b   u32 count, count x (key u32, LocationType)
//    placements    i32 count, count x (key u32, AnimationFrame with num_parts frames)
//    cyl_spheres   u32 count, count x CylSphere
//    spheres       u32 count, count x Sphere
//    value_1..4    4 x 32-bit value
//    sphere_1, sphere_2
//    lights        u32 count, count x (key u32, LightInfo)
//    ref_1..5      5 x u32, 0 meaning absent
//
// Plain integers of the top level fail without a field annotation; a nested record
// (Vector3, Sphere, LocationType, CylSphere, LightInfo, Frame) carries its own. In every
// map a repeated key keeps the value read last. Counts never reserve memory: a corrupt
// count fails at the first missing item.

#include <array>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "quarvel/common/math.hpp"
#include "quarvel/common/binary.hpp"
#include "quarvel/dat/graphics.hpp"

namespace quarvel::dat {

struct LocationType {
  std::uint32_t part_id = 0;
  graphics::Frame frame;

  [[nodiscard]] static common::BinResult<LocationType> read(common::BinReader& reader);
};

struct CylSphere {
  common::Vector3 origin;
  float radius = 0;
  float height = 0;

  [[nodiscard]] static common::BinResult<CylSphere> read(common::BinReader& reader);
};

struct LightInfo {
  graphics::Frame viewer_space_location;
  std::uint32_t color = 0;
  float intensity = 0;
  float falloff = 0;
  float cone_angle = 0;

  [[nodiscard]] static common::BinResult<LightInfo> read(common::BinReader& reader);
};

/// One animation hook. On disk: hook_type u32, hook_param u32, a payload whose size the
/// type fixes, then 0 to 3 bytes that pad the whole hook to a multiple of 4. `data`
/// holds the payload followed by the padding, exactly as read; it is not interpreted.
struct AnimationHook {
  std::uint32_t hook_type = 0;
  std::uint32_t hook_param = 0;
  std::vector<std::uint8_t> data;

  /// The highest hook type the format defines.
  static constexpr std::uint32_t kMaxType = 26;

  /// Fails with "Unsupported AnimationHook type: 0x{:08X}" for a type above kMaxType.
  [[nodiscard]] static common::BinResult<AnimationHook> read(common::BinReader& reader);
};

struct AnimationFrame {
  std::vector<graphics::Frame> frames;  // one per part of the enclosing model
  std::vector<AnimationHook> hooks;

  /// Reads `num_parts` frames (the count is not in the data), a u32 hook count and the
  /// hooks.
  [[nodiscard]] static common::BinResult<AnimationFrame> read(common::BinReader& reader,
                                                             std::uint32_t num_parts);
};

struct PlacementType {
  AnimationFrame anim_frame;
};

struct SetupModel {
  std::uint32_t id = 0;
  std::uint32_t flags = 0;
  std::vector<std::uint32_t> parts;  // part model ids in "eor/portal", file order
  std::vector<std::uint32_t> part_values;
  std::vector<common::Vector3> part_vectors;
  std::unordered_map<std::uint32_t, LocationType> locations_a;
  std::unordered_map<std::uint32_t, LocationType> locations_b;
  std::unordered_map<std::uint32_t, PlacementType> placements;
  std::vector<CylSphere> cyl_spheres;
  std::vector<common::Sphere> spheres;
  float value_1 = 0;
  float value_2 = 0;
  float value_3 = 0;
  float value_4 = 0;
  common::Sphere sphere_1;
  common::Sphere sphere_2;
  std::unordered_map<std::uint32_t, LightInfo> lights;
  std::optional<std::uint32_t> ref_1;
  std::optional<std::uint32_t> ref_2;
  std::optional<std::uint32_t> ref_3;
  std::optional<std::uint32_t> ref_4;
  std::optional<std::uint32_t> ref_5;

  static constexpr std::uint32_t kHasPartValues = 0x1;
  static constexpr std::uint32_t kHasPartVectors = 0x2;

  /// Decodes the record at the reader's position (callers pass a reader over the whole
  /// record at position 0); bytes after ref_5 are ignored. A negative placement count
  /// fails with "SetupModel 0x{:08X} declared negative placement count {}". On failure
  /// the position is back where it was.
  [[nodiscard]] static common::BinResult<SetupModel> unpack(common::BinReader& reader);
  /// The same over a whole record's bytes.
  [[nodiscard]] static common::BinResult<SetupModel> unpack(std::span<const std::uint8_t> bytes) {
    common::BinReader reader(bytes);
    return unpack(reader);
  }
};

}  // namespace quarvel::dat
