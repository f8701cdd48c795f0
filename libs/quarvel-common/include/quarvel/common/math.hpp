#pragma once
// Small fixed-size geometry records embedded in the DAT resource records.
//
//   Vector3     12 bytes  x f32, y f32, z f32
//   Quaternion  16 bytes  w f32, x f32, y f32, z f32   (scalar part first)
//   Sphere      16 bytes  center Vector3, radius f32
//
// Values are kept exactly as stored: no normalisation, no range check; NaN and the
// infinities are valid. The library only decodes these records, so each one has a
// single `read` operation.
//
// A failed read is annotated with the field it stopped at ("While parsing field 'z' in
// Vector3"), an enclosing record adds its own field after the inner one, and the
// position returns to where the failed record began.

#include <cstddef>

#include "quarvel/common/binary.hpp"

namespace quarvel::common {

struct Vector3 {
  float x = 0;
  float y = 0;
  float z = 0;

  static constexpr std::size_t kSize = 12;

  [[nodiscard]] static BinResult<Vector3> read(BinReader& reader);
};

struct Quaternion {
  float w = 0;
  float x = 0;
  float y = 0;
  float z = 0;

  static constexpr std::size_t kSize = 16;

  [[nodiscard]] static BinResult<Quaternion> read(BinReader& reader);
};

struct Sphere {
  Vector3 center;
  float radius = 0;

  static constexpr std::size_t kSize = 16;

  [[nodiscard]] static BinResult<Sphere> read(BinReader& reader);
};

}  // namespace quarvel::common
