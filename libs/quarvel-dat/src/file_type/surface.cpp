/*
 * Decodes a Surface from a byte span: a u32 type, then either a pair of texture and palette IDs or
 * a single colour word, chosen by kTexturedMask, then three floats.
 */
#include "quarvel/dat/file_type/surface.hpp"

#include "quarvel/common/try.hpp"

namespace quarvel::dat {

common::BinResult<TextureRefs> TextureRefs::read(common::BinReader& reader) {
  return reader.record([](common::BinReader& r) -> common::BinResult<TextureRefs> {
    QUARVEL_TRY(auto texture, annotate(r.u32(), "orig_texture_id", "TextureRefs"));
    QUARVEL_TRY(auto palette, annotate(r.u32(), "orig_palette_id", "TextureRefs"));
    return TextureRefs{texture, palette};
  });
}

common::BinResult<Surface> Surface::unpack(std::span<const std::uint8_t> bytes) {
  common::BinReader r(bytes);
  Surface s;
  QUARVEL_TRY(s.surface_type, annotate(r.u32(), "surface_type", "Surface"));
  // Only one branch is read, so the other of texture_refs and color_value keeps its default value.
  if ((s.surface_type & kTexturedMask) != 0) {
    QUARVEL_TRY(s.texture_refs, annotate(TextureRefs::read(r), "texture_refs", "Surface"));
  } else {
    QUARVEL_TRY(s.color_value, annotate(r.u32(), "color_value", "Surface"));
  }
  QUARVEL_TRY(s.translucency, annotate(r.f32(), "translucency", "Surface"));
  QUARVEL_TRY(s.luminosity, annotate(r.f32(), "luminosity", "Surface"));
  QUARVEL_TRY(s.diffuse, annotate(r.f32(), "diffuse", "Surface"));
  return s;
}

}  // namespace quarvel::dat
