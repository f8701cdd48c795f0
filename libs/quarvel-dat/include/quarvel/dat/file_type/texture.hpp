#pragma once
// Texture ("eor/portal"): image data, kept undecoded.
//
//   id u32, _unknown u32, width u32, height u32, format_raw u32
//   length              i32
//   source_data         length bytes
//   default_palette_id  u32   only when format_raw is 0x65 or 0x29

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "quarvel/dat/error.hpp"

namespace quarvel::dat {

struct Texture {
  std::uint32_t id = 0;
  std::uint32_t _unknown = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t format_raw = 0;
  std::int32_t length = 0;
  std::vector<std::uint8_t> source_data;
  std::optional<std::uint32_t> default_palette_id;

  /// Only the two palette-indexed formats (0x65 and 0x29) name a default palette.
  static constexpr bool names_palette(std::uint32_t format_raw) {
    return format_raw == 0x65 || format_raw == 0x29;
  }

  /// Decodes from the start of `bytes`; trailing bytes are ignored. A negative length
  /// fails at field `length`. Errors are DatError::BinRead.
  [[nodiscard]] static DatResult<Texture> unpack(std::span<const std::uint8_t> bytes);
};

}  // namespace quarvel::dat
