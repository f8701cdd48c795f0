/*
 * Turns the generator's record structs into the byte layouts of the DAT record kinds. Each encoder
 * appends fields in a fixed order to a BinWriter and returns its buffer, using small helpers for
 * the shared pieces: vectors, spheres, frames, portals, location lists and hooks. Several layouts
 * store no count for arrays whose length follows from another field, so those vectors must agree
 * with that field. Some layouts pad to four-byte boundaries. encode_texture builds its output by
 * hand instead, and hook_payload_size gives each hook type's payload length so hooks can be sized
 * before they are encoded.
 */
#include "quarvel/gen/record_encoders.hpp"

#include <algorithm>
#include <cstring>

#include "quarvel/common/binary.hpp"
#include "quarvel/dat/file_type/texture.hpp"

namespace quarvel::tools::gen_world {
namespace {

using common::BinWriter;

void put_vector3(BinWriter& w, const common::Vector3& v) {
  w.f32(v.x);
  w.f32(v.y);
  w.f32(v.z);
}

void put_sphere(BinWriter& w, const common::Sphere& s) {
  put_vector3(w, s.center);
  w.f32(s.radius);
}

// Origin, then the quaternion in w, x, y, z order: every frame takes exactly 28 bytes, which is
// why the lists below can be read back without sizes.
void put_frame(BinWriter& w, const Frame& f) {
  put_vector3(w, f.origin);
  w.f32(f.orientation.w);
  w.f32(f.orientation.x);
  w.f32(f.orientation.y);
  w.f32(f.orientation.z);
}

// The fixed part is four u16s (8 bytes), then 2 bytes a stab; with 3 stabs that is 14 bytes, so
// the odd-count branch adds 2 to reach 16.
void put_portal(BinWriter& w, const PortalRecord& p) {
  w.u16(p.flags);
  w.u16(p.other_cell_id);
  w.u16(p.other_portal_id);
  w.u16(static_cast<std::uint16_t>(p.stab_list.size()));
  for (auto s : p.stab_list) w.u16(s);
  // Every portal occupies a multiple of 4 bytes.
  if (p.stab_list.size() % 2 == 1) w.u16(0);
}

void put_locations(BinWriter& w, const std::vector<LocationRecord>& locations) {
  w.u32(static_cast<std::uint32_t>(locations.size()));
  for (const auto& l : locations) {
    w.u32(l.key);
    w.u32(l.part_id);
    put_frame(w, l.frame);
  }
}

void put_hook(BinWriter& w, const HookRecord& h) {
  // Padding is measured from the hook's own start: 8 bytes of type and parameter plus a 5-byte
  // payload make 13, padded with three zeros to 16.
  const std::size_t start = w.position();
  w.u32(h.hook_type);
  w.u32(h.hook_param);
  w.bytes(h.payload);
  while ((w.position() - start) % 4 != 0) w.u8(0);
}

}  // namespace

// The building count and pack_mask share one 32-bit slot as two u16s; restrictions follow only
// when bit 0 of pack_mask is set, so a record with that bit clear drops any it holds.
Bytes encode_landblock_info(const LandblockInfoRecord& info) {
  BinWriter w;
  w.u32(info.id);
  w.u32(info.num_cells);
  w.u32(static_cast<std::uint32_t>(info.objects.size()));
  for (const auto& o : info.objects) {
    w.u32(o.id);
    put_frame(w, o.frame);
  }
  w.u16(static_cast<std::uint16_t>(info.buildings.size()));
  w.u16(info.pack_mask);
  for (const auto& b : info.buildings) {
    w.u32(b.model_id);
    put_frame(w, b.frame);
    w.u32(b.num_leaves);
    w.u32(static_cast<std::uint32_t>(b.portals.size()));
    for (const auto& p : b.portals) put_portal(w, p);
  }
  if (info.pack_mask & 1) {
    w.u16(static_cast<std::uint16_t>(info.restrictions.size()));
    // The second u16 is the count but never below 1, so an empty table writes 0 then 1.
    w.u16(static_cast<std::uint16_t>(std::max<std::size_t>(1, info.restrictions.size())));
    for (const auto& [key, value] : info.restrictions) {
      w.u32(key);
      w.u32(value);
    }
  }
  return std::move(w).take();
}

// Id, flag, terrain words, then height bytes, zero-padded from the buffer start until the record
// length is a multiple of 4.
Bytes encode_terrain(const TerrainRecord& terrain) {
  BinWriter w;
  w.u32(terrain.id);
  w.u32(terrain.has_objects);
  for (auto t : terrain.terrain) w.u16(t);
  for (auto h : terrain.heights) w.u8(h);
  while (w.position() % 4 != 0) w.u8(0);
  return std::move(w).take();
}

// nullopt for types at or past the table's 27 entries; type 5 is the one variable size: 5 bytes
// when bit 15 of type5_word is set, 3 otherwise.
std::optional<std::size_t> hook_payload_size(std::uint32_t hook_type, std::uint16_t type5_word) {
  static constexpr std::array<std::uint8_t, 27> kSizes = {
      0, 4, 4, 28, 0, 0, 4, 16, 12, 16, 12, 16, 8, 40, 4, 4, 4, 0, 4, 8, 12, 16, 12, 8, 12, 4, 40};
  if (hook_type >= kSizes.size()) return std::nullopt;
  if (hook_type == 5) return (type5_word & 0x8000) ? 5 : 3;
  return kSizes[hook_type];
}

Bytes encode_setup_model(const SetupModelRecord& m) {
  BinWriter w;
  w.u32(m.id);
  w.u32(m.flags);
  w.u32(static_cast<std::uint32_t>(m.parts.size()));
  for (auto p : m.parts) w.u32(p);
  // Neither per-part array has a count of its own, so a reader takes the parts count: each must
  // hold one entry per part whenever its flag bit is set.
  if (m.flags & 0x1) {
    for (auto v : m.part_values) w.u32(v);
  }
  if (m.flags & 0x2) {
    for (const auto& v : m.part_vectors) put_vector3(w, v);
  }
  put_locations(w, m.locations_a);
  put_locations(w, m.locations_b);
  w.i32(static_cast<std::int32_t>(m.placements.size()));
  for (const auto& [key, frame] : m.placements) {
    w.u32(key);
    // Frames per placement are likewise written without a count, one per part.
    for (const auto& f : frame.frames) put_frame(w, f);
    w.u32(static_cast<std::uint32_t>(frame.hooks.size()));
    for (const auto& h : frame.hooks) put_hook(w, h);
  }
  w.u32(static_cast<std::uint32_t>(m.cyl_spheres.size()));
  for (const auto& c : m.cyl_spheres) {
    put_vector3(w, c.origin);
    w.f32(c.radius);
    w.f32(c.height);
  }
  w.u32(static_cast<std::uint32_t>(m.spheres.size()));
  for (const auto& s : m.spheres) put_sphere(w, s);
  // values and refs are written entry by entry with no count.
  for (float v : m.values) w.f32(v);
  put_sphere(w, m.sphere_1);
  put_sphere(w, m.sphere_2);
  w.u32(static_cast<std::uint32_t>(m.lights.size()));
  for (const auto& l : m.lights) {
    w.u32(l.key);
    put_frame(w, l.frame);
    w.u32(l.color);
    w.f32(l.intensity);
    w.f32(l.falloff);
    w.f32(l.cone_angle);
  }
  for (auto r : m.refs) w.u32(r);
  return std::move(w).take();
}

Bytes encode_gfx_obj(const GfxObjRecord& gfx, std::span<const std::uint8_t> mesh) {
  BinWriter w;
  w.u32(gfx.id);
  w.u32(gfx.flags);
  const auto count = static_cast<std::uint32_t>(gfx.surfaces.size());
  CountForm form = gfx.count_form;
  // Short holds counts below 0x80 in one byte; Medium uses 0x80 plus the top 6 of 14 bits, then
  // the low byte; Long uses 0xC0 plus bits 24-29, bits 16-23, then the low 16 bits. A Short
  // request for 200 surfaces widens to Medium: bytes 0x80, 0xC8.
  if (form == CountForm::Short && count >= 0x80) form = CountForm::Medium;
  if (form == CountForm::Medium && count >= 0x4000) form = CountForm::Long;
  switch (form) {
    case CountForm::Short:
      w.u8(static_cast<std::uint8_t>(count));
      break;
    case CountForm::Medium:
      w.u8(static_cast<std::uint8_t>(0x80 | (count >> 8)));
      w.u8(static_cast<std::uint8_t>(count));
      break;
    case CountForm::Long:
      w.u8(static_cast<std::uint8_t>(0xC0 | ((count >> 24) & 0x3F)));
      w.u8(static_cast<std::uint8_t>(count >> 16));
      w.u16(static_cast<std::uint16_t>(count));
      break;
  }
  for (auto s : gfx.surfaces) w.u32(s);
  w.bytes(mesh);
  return std::move(w).take();
}

Bytes encode_surface(const SurfaceRecord& s) {
  BinWriter w;
  w.u32(s.surface_type);
  // Bit 0x2 or 0x4 selects the texture and palette pair (24-byte record); otherwise a single
  // colour (20 bytes).
  if (s.surface_type & 0x6) {
    w.u32(s.orig_texture_id);
    w.u32(s.orig_palette_id);
  } else {
    w.u32(s.color_value);
  }
  w.f32(s.translucency);
  w.f32(s.luminosity);
  w.f32(s.diffuse);
  return std::move(w).take();
}

Bytes encode_surface_texture(const SurfaceTextureRecord& st) {
  BinWriter w;
  w.u32(st.id);
  w.u32(st.unknown_int);
  w.u8(st.unknown_byte);
  w.i32(static_cast<std::int32_t>(st.textures.size()));
  for (auto t : st.textures) w.u32(t);
  return std::move(w).take();
}

Bytes encode_texture(const TextureHeader& t, std::span<const std::uint8_t> data) {
  const bool palette = dat::Texture::names_palette(t.format_raw);
  // Layout: a 24-byte header of six 32-bit fields, the pixel data, then the default palette id,
  // least significant byte first, when the format names one; 100 data bytes with a palette make
  // 128 bytes.
  Bytes out(24 + data.size() + (palette ? 4 : 0));
  BinWriter head;
  head.u32(t.id);
  head.u32(t.unknown);
  head.u32(t.width);
  head.u32(t.height);
  head.u32(t.format_raw);
  head.i32(static_cast<std::int32_t>(data.size()));
  std::memcpy(out.data(), head.buffer().data(), 24);
  // Guarded because an empty span may have a null data pointer, which memcpy must not receive even
  // for zero bytes.
  if (!data.empty()) std::memcpy(out.data() + 24, data.data(), data.size());
  if (palette) {
    for (int k = 0; k < 4; ++k) {
      out[24 + data.size() + k] = static_cast<std::uint8_t>(t.default_palette_id >> (8 * k));
    }
  }
  return out;
}

// A u32 count, then one u32 per colour: 256 colours make 1028 bytes.
Bytes encode_palette(std::span<const std::uint32_t> colors) {
  BinWriter w;
  w.u32(static_cast<std::uint32_t>(colors.size()));
  for (auto c : colors) w.u32(c);
  return std::move(w).take();
}

}  // namespace quarvel::tools::gen_world
