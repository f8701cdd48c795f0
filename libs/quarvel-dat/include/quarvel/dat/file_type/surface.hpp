#pragma once
// Surface ("eor/portal"): how a graphics object is drawn with a texture or a colour.
//
//   surface_type  u32
//   texture_refs  orig_texture_id u32, orig_palette_id u32
//                 only when surface_type & 0x6 is non-zero
//   color_value   u32      only when texture_refs is absent
//   translucency, luminosity, diffuse   3 x 32-bit value
//
// So a surface is 24 bytes with texture_refs and 20 bytes with color_value.

#include <cstdint>
#include <optional>
#include <span>

#include "quarvel/common/binary.hpp"

namespace quarvel::dat {

struct TextureRefs {
  std::uint32_t orig_texture_id = 0;  // a SurfaceTexture file id
  std::uint32_t orig_palette_id = 0;  // a palette file id; 0 means none

  [[nodiscard]] static common::BinResult<TextureRefs> read(common::BinReader& reader);
};

struct Surface {
  std::uint32_t surface_type = 0;
  std::optional<TextureRefs> texture_refs;
  std::optional<std::uint32_t> color_value;  // present exactly when texture_refs is not
  float translucency = 0;
  float luminosity = 0;
  float diffuse = 0;

  /// The surface_type bits that select texture_refs.
  static constexpr std::uint32_t kTexturedMask = 0x6;

  /// Decodes from the start of `bytes`; trailing bytes are ignored.
  [[nodiscard]] static common::BinResult<Surface> unpack(std::span<const std::uint8_t> bytes);
};

}  // namespace quarvel::dat
