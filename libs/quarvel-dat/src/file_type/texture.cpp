/*
 * Decodes a Texture from a byte span: five u32 header words, a signed length, and that many raw
 * bytes copied into source_data. A default palette ID follows only for formats that names_palette
 * accepts.
 */
#include "quarvel/dat/file_type/texture.hpp"

#include <fmt/format.h>

#include "quarvel/common/try.hpp"

namespace quarvel::dat {

DatResult<Texture> Texture::unpack(std::span<const std::uint8_t> bytes) {
  common::BinReader r(bytes);
  Texture t;
  QUARVEL_TRY(t.id, annotate(r.u32(), "id", "Texture"));
  QUARVEL_TRY(t._unknown, annotate(r.u32(), "_unknown", "Texture"));
  QUARVEL_TRY(t.width, annotate(r.u32(), "width", "Texture"));
  QUARVEL_TRY(t.height, annotate(r.u32(), "height", "Texture"));
  QUARVEL_TRY(t.format_raw, annotate(r.u32(), "format_raw", "Texture"));
  QUARVEL_TRY(t.length, annotate(r.i32(), "length", "Texture"));
  // A negative length is rejected before the cast and wrapped in DatError, because this function
  // returns DatResult.
  if (t.length < 0) {
    return std::unexpected(DatError(common::BinError::message(fmt::format("count {} out of range", t.length))
                                        .in_field("length", "Texture")));
  }
  // bytes() checks the data holds `length` bytes before anything is copied.
  QUARVEL_TRY(auto data, annotate(r.bytes(static_cast<std::uint32_t>(t.length)), "source_data",
                                  "Texture"));
  t.source_data.assign(data.begin(), data.end());
  // For other formats, default_palette_id is not read and keeps its default.
  if (names_palette(t.format_raw)) {
    QUARVEL_TRY(t.default_palette_id, annotate(r.u32(), "default_palette_id", "Texture"));
  }
  return t;
}

}  // namespace quarvel::dat
