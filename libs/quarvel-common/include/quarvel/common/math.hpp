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
// `read` is a template over the positioned reader so that this library does not depend
// on the one that defines the binary reader. A Reader provides:
//   - `Reader::Result<T>`: std::expected<T, E>, where E has add_field(field, record);
//   - `record(fn)`: runs fn(reader) and restores the position when it fails;
//   - `f32()`: the next little-endian float, or the end-of-data error.
// A failed read is annotated with the field it stopped at ("While parsing field 'z' in
// Vector3"), an enclosing record adds its own field after the inner one, and the
// position returns to where the failed record began.

#include <cstddef>
#include <expected>
#include <string_view>
#include <utility>

#include "quarvel/common/try.hpp"

namespace quarvel::common {

namespace detail {
/// Adds the (field, record) annotation to a failed read result and passes it on.
template <class R>
R in_field(R result, std::string_view field, std::string_view record) {
  if (!result) result.error().add_field(field, record);
  return result;
}
}  // namespace detail

struct Vector3 {
  float x = 0;
  float y = 0;
  float z = 0;

  static constexpr std::size_t kSize = 12;

  template <class Reader>
  static auto read(Reader& reader) -> typename Reader::template Result<Vector3> {
    return reader.record([](Reader& r) -> typename Reader::template Result<Vector3> {
      QUARVEL_TRY(auto x, detail::in_field(r.f32(), "x", "Vector3"));
      QUARVEL_TRY(auto y, detail::in_field(r.f32(), "y", "Vector3"));
      QUARVEL_TRY(auto z, detail::in_field(r.f32(), "z", "Vector3"));
      return Vector3{x, y, z};
    });
  }
};

struct Quaternion {
  float w = 0;
  float x = 0;
  float y = 0;
  float z = 0;

  static constexpr std::size_t kSize = 16;

  template <class Reader>
  static auto read(Reader& reader) -> typename Reader::template Result<Quaternion> {
    return reader.record([](Reader& r) -> typename Reader::template Result<Quaternion> {
      QUARVEL_TRY(auto w, detail::in_field(r.f32(), "w", "Quaternion"));
      QUARVEL_TRY(auto x, detail::in_field(r.f32(), "x", "Quaternion"));
      QUARVEL_TRY(auto y, detail::in_field(r.f32(), "y", "Quaternion"));
      QUARVEL_TRY(auto z, detail::in_field(r.f32(), "z", "Quaternion"));
      return Quaternion{w, x, y, z};
    });
  }
};

struct Sphere {
  Vector3 center;
  float radius = 0;

  static constexpr std::size_t kSize = 16;

  template <class Reader>
  static auto read(Reader& reader) -> typename Reader::template Result<Sphere> {
    return reader.record([](Reader& r) -> typename Reader::template Result<Sphere> {
      QUARVEL_TRY(auto center, detail::in_field(Vector3::read(r), "center", "Sphere"));
      QUARVEL_TRY(auto radius, detail::in_field(r.f32(), "radius", "Sphere"));
      return Sphere{center, radius};
    });
  }
};

}  // namespace quarvel::common
