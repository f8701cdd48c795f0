#pragma once
// Encoders for the DAT records the generated worlds hold: the inverse of the decoders in
// quarvel_dat (LandblockInfo, SetupModel, Surface, SurfaceTexture, Texture and the
// graphics-object surface list), plus the terrain and palette records that no decoder
// reads but a world still carries.
//
// Each encoder takes a plain description of the record, with ordered lists where the
// decoded record has maps, so the bytes depend only on the description. The layouts
// are the ones drawn at the top of landblock.hpp, file_type/*.hpp and walk.hpp.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "quarvel/common/math.hpp"

namespace quarvel::tools::gen_world {

using Bytes = std::vector<std::uint8_t>;

/// A placement: origin, then orientation (w first). Both frame types of the DAT
/// records share this 28-byte layout.
struct Frame {
  common::Vector3 origin;
  common::Quaternion orientation{1, 0, 0, 0};
};

// ---- landblocks ("eor/cell") ----

struct StabRecord {
  std::uint32_t id = 0;  // a model in "eor/portal"
  Frame frame;
};

struct PortalRecord {
  std::uint16_t flags = 0;
  std::uint16_t other_cell_id = 0;
  std::uint16_t other_portal_id = 0;
  std::vector<std::uint16_t> stab_list;  // an odd count gets the 2 alignment bytes
};

struct BuildingRecord {
  std::uint32_t model_id = 0;  // a model in "eor/portal"
  Frame frame;
  std::uint32_t num_leaves = 0;
  std::vector<PortalRecord> portals;
};

struct LandblockInfoRecord {
  std::uint32_t id = 0;
  std::uint32_t num_cells = 0;
  std::vector<StabRecord> objects;
  std::uint16_t pack_mask = 0;  // bit 0: the restriction table follows
  std::vector<BuildingRecord> buildings;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> restrictions;  // written iff bit 0
};

/// (landblock << 16) | 0xFFFE.
Bytes encode_landblock_info(const LandblockInfoRecord& info);

/// The terrain record at (landblock << 16) | 0xFFFF: id, has_objects, a 9 x 9 grid of
/// terrain words and one of heights, padded to a multiple of 4 (252 bytes).
struct TerrainRecord {
  std::uint32_t id = 0;
  std::uint32_t has_objects = 0;
  std::array<std::uint16_t, 81> terrain{};
  std::array<std::uint8_t, 81> heights{};
};
Bytes encode_terrain(const TerrainRecord& terrain);

// ---- setup models (0x02xxxxxx) ----

/// Payload bytes of an animation hook of `hook_type`; for type 5 it depends on the
/// u16 after the first payload byte (bit 15 set: 5 bytes, otherwise 3). nullopt for a
/// type the format does not define.
std::optional<std::size_t> hook_payload_size(std::uint32_t hook_type, std::uint16_t type5_word = 0);

struct HookRecord {
  std::uint32_t hook_type = 0;
  std::uint32_t hook_param = 0;
  /// REQUIRES: payload.size() == hook_payload_size(hook_type, <its u16 at byte 1>).
  /// The encoder appends the alignment bytes.
  Bytes payload;
};

struct AnimationFrameRecord {
  std::vector<Frame> frames;  // REQUIRES: one per part of the model
  std::vector<HookRecord> hooks;
};

struct LocationRecord {
  std::uint32_t key = 0;
  std::uint32_t part_id = 0;
  Frame frame;
};

struct LightRecord {
  std::uint32_t key = 0;
  Frame frame;
  std::uint32_t color = 0;
  float intensity = 0;
  float falloff = 0;
  float cone_angle = 0;
};

struct CylSphereRecord {
  common::Vector3 origin;
  float radius = 0;
  float height = 0;
};

struct SetupModelRecord {
  std::uint32_t id = 0;
  std::uint32_t flags = 0;  // bit 0: part_values, bit 1: part_vectors
  std::vector<std::uint32_t> parts;
  std::vector<std::uint32_t> part_values;          // REQUIRES: parts.size() when bit 0
  std::vector<common::Vector3> part_vectors;       // REQUIRES: parts.size() when bit 1
  std::vector<LocationRecord> locations_a;
  std::vector<LocationRecord> locations_b;
  std::vector<std::pair<std::uint32_t, AnimationFrameRecord>> placements;
  std::vector<CylSphereRecord> cyl_spheres;
  std::vector<common::Sphere> spheres;
  std::array<float, 4> values{};
  common::Sphere sphere_1;
  common::Sphere sphere_2;
  std::vector<LightRecord> lights;
  std::array<std::uint32_t, 5> refs{};  // 0 = absent
};
Bytes encode_setup_model(const SetupModelRecord& model);

// ---- graphics objects (0x01xxxxxx) ----

/// How the surface count at byte 8 is packed: one byte (< 0x80), two bytes (0x80 | high
/// 6 bits, low byte) or four (0xC0 | bits 24-29, bits 16-23, then the low 16 bits).
enum class CountForm : std::uint8_t { Short, Medium, Long };

struct GfxObjRecord {
  std::uint32_t id = 0;
  std::uint32_t flags = 0;
  std::vector<std::uint32_t> surfaces;
  /// The form to write; a count too large for it moves to the next wider form.
  CountForm count_form = CountForm::Short;
};
/// The 8 header bytes (id, flags), the packed count and the surface ids, then `mesh`
/// (vertex and polygon data, not interpreted by any reader).
Bytes encode_gfx_obj(const GfxObjRecord& gfx, std::span<const std::uint8_t> mesh);

// ---- surfaces, surface textures, textures, palettes ----

struct SurfaceRecord {
  std::uint32_t surface_type = 0;       // & 0x6 non-zero: textured
  std::uint32_t orig_texture_id = 0;    // textured only: a surface texture
  std::uint32_t orig_palette_id = 0;    // textured only: 0 = none
  std::uint32_t color_value = 0;        // untextured only
  float translucency = 0;
  float luminosity = 0;
  float diffuse = 0;
};
Bytes encode_surface(const SurfaceRecord& surface);

struct SurfaceTextureRecord {
  std::uint32_t id = 0;
  std::uint32_t unknown_int = 0;
  std::uint8_t unknown_byte = 0;
  std::vector<std::uint32_t> textures;
};
Bytes encode_surface_texture(const SurfaceTextureRecord& st);

struct TextureHeader {
  std::uint32_t id = 0;
  std::uint32_t unknown = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t format_raw = 0;
  /// Written only when the format names a palette (0x65, 0x29), and then always.
  std::uint32_t default_palette_id = 0;
};
/// REQUIRES: data.size() < 2^31 (the length is an i32).
Bytes encode_texture(const TextureHeader& texture, std::span<const std::uint8_t> data);

/// A palette (0x04xxxxxx): a u32 colour count, then the colours (ARGB).
Bytes encode_palette(std::span<const std::uint32_t> colors);

}  // namespace quarvel::tools::gen_world
