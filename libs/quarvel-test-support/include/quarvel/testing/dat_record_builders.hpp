#pragma once
// Small encoders for the DAT records, for tests: each writes a record field by field
// with common::BinWriter in the layout the decoders read.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <utility>
#include <vector>

#include "quarvel/common/binary.hpp"

namespace quarvel::dat::testing {

inline void put_vector3(common::BinWriter& w, float x, float y, float z) {
  w.f32(x);
  w.f32(y);
  w.f32(z);
}

/// A 28-byte frame: origin (x, x + 1, x + 2), orientation (1, 0, 0, 0).
inline void put_frame(common::BinWriter& w, float x = 0) {
  put_vector3(w, x, x + 1, x + 2);
  w.f32(1);
  w.f32(0);
  w.f32(0);
  w.f32(0);
}

inline void put_sphere(common::BinWriter& w, float radius) {
  put_vector3(w, 1, 2, 3);
  w.f32(radius);
}

/// A setup model with only `parts` set: flags 0, every other list empty, refs absent.
inline std::vector<std::uint8_t> setup_model_bytes(std::uint32_t id,
                                                   const std::vector<std::uint32_t>& parts) {
  common::BinWriter w;
  w.u32(id);
  w.u32(0);  // flags
  w.u32(static_cast<std::uint32_t>(parts.size()));
  for (auto p : parts) w.u32(p);
  w.u32(0);  // locations_a
  w.u32(0);  // locations_b
  w.i32(0);  // placements
  w.u32(0);  // cyl_spheres
  w.u32(0);  // spheres
  for (int i = 0; i < 4; ++i) w.f32(0);
  put_sphere(w, 1);
  put_sphere(w, 2);
  w.u32(0);  // lights
  for (int i = 0; i < 5; ++i) w.u32(0);
  return std::move(w).take();
}

/// A graphics object: 8 header bytes, a one-byte count (< 0x80), the surface ids.
inline std::vector<std::uint8_t> gfx_obj_bytes(const std::vector<std::uint32_t>& surfaces) {
  common::BinWriter w;
  w.zeros(8);
  w.u8(static_cast<std::uint8_t>(surfaces.size()));
  for (auto s : surfaces) w.u32(s);
  return std::move(w).take();
}

/// A textured surface (type 2) naming a surface texture and a palette.
inline std::vector<std::uint8_t> surface_bytes(std::uint32_t surface_texture,
                                               std::uint32_t palette) {
  common::BinWriter w;
  w.u32(0x2);
  w.u32(surface_texture);
  w.u32(palette);
  w.f32(0.5f);
  w.f32(0.25f);
  w.f32(1);
  return std::move(w).take();
}

/// A surface of solid colour (type 1): no texture references.
inline std::vector<std::uint8_t> colour_surface_bytes(std::uint32_t colour) {
  common::BinWriter w;
  w.u32(0x1);
  w.u32(colour);
  w.f32(0);
  w.f32(0);
  w.f32(0);
  return std::move(w).take();
}

inline std::vector<std::uint8_t> surface_texture_bytes(std::uint32_t id,
                                                       const std::vector<std::uint32_t>& textures) {
  common::BinWriter w;
  w.u32(id);
  w.u32(7);
  w.u8(9);
  w.i32(static_cast<std::int32_t>(textures.size()));
  for (auto t : textures) w.u32(t);
  return std::move(w).take();
}

/// A texture of `format` with `data`; the palette id is written only when given.
inline std::vector<std::uint8_t> texture_bytes(std::uint32_t id, std::uint32_t format,
                                               const std::vector<std::uint8_t>& data,
                                               std::optional<std::uint32_t> palette) {
  common::BinWriter w;
  w.u32(id);
  w.u32(0xAB);
  w.u32(16);
  w.u32(8);
  w.u32(format);
  w.i32(static_cast<std::int32_t>(data.size()));
  w.bytes(data);
  if (palette) w.u32(*palette);
  return std::move(w).take();
}

}  // namespace quarvel::dat::testing
