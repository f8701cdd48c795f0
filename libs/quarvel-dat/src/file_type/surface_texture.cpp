/*
 * Decodes a SurfaceTexture from a byte span: an id, an unnamed u32 and byte, then a signed count
 * followed by that many u32 texture IDs, with each read tagged with its field name.
 */
#include "quarvel/dat/file_type/surface_texture.hpp"

#include <fmt/format.h>

#include "quarvel/common/try.hpp"

namespace quarvel::dat {

common::BinResult<SurfaceTexture> SurfaceTexture::unpack(std::span<const std::uint8_t> bytes) {
  common::BinReader r(bytes);
  SurfaceTexture t;
  QUARVEL_TRY(t.id, annotate(r.u32(), "id", "SurfaceTexture"));
  QUARVEL_TRY(t.unknown_int, annotate(r.u32(), "unknown_int", "SurfaceTexture"));
  QUARVEL_TRY(t.unknown_byte, annotate(r.u8(), "unknown_byte", "SurfaceTexture"));
  QUARVEL_TRY(auto count, annotate(r.i32(), "textures", "SurfaceTexture"));
  if (count < 0) {
    // A negative count cannot size a list; it is a malformed record, not a reason to stop.
    return std::unexpected(
        common::BinError::message(fmt::format("count {} out of range", count))
            .in_field("textures", "SurfaceTexture"));
  }
  // The cast is reached only for counts of 0 or more, and a count of 0 gives an empty list.
  QUARVEL_TRY(t.textures,
              annotate(r.list(static_cast<std::uint32_t>(count),
                              [](common::BinReader& r) { return r.u32(); }),
                       "textures", "SurfaceTexture"));
  return t;
}

}  // namespace quarvel::dat
