#pragma once
// Little-endian loads and stores of fixed-width integers at a raw byte position, for
// the hot paths that walk a buffer already checked to be long enough. Record decoding
// goes through BinReader instead, which checks every read.

#include <cstdint>

namespace quarvel::common {

/// The u32 stored little-endian in p[0..4).
constexpr std::uint32_t load_u32_le(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

/// Stores `v` little-endian in p[0..4).
constexpr void store_u32_le(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}

}  // namespace quarvel::common
