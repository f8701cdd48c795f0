#pragma once
// SurfaceTexture ("eor/portal"): the textures behind a surface.
//
//   id            u32
//   unknown_int   u32
//   unknown_byte  u8
//   textures      i32 count at byte 9 (unaligned), then count x u32 texture file ids

#include <cstdint>
#include <span>
#include <vector>

#include "quarvel/common/binary.hpp"

namespace quarvel::dat {

struct SurfaceTexture {
  std::uint32_t id = 0;
  std::uint32_t unknown_int = 0;
  std::uint8_t unknown_byte = 0;
  std::vector<std::uint32_t> textures;  // file order

  /// Decodes from the start of `bytes`; trailing bytes are ignored. A missing count, a
  /// missing list item and a negative count all fail at field `textures`.
  [[nodiscard]] static common::BinResult<SurfaceTexture> unpack(
      std::span<const std::uint8_t> bytes);
};

}  // namespace quarvel::dat
