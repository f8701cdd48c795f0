/*
 * Decodes geometry values from a BinReader as consecutive 32-bit floats, each type inside
 * reader.record. Every field read is tagged through annotate with its field and type name, so a
 * failure names where it happened.
 */
#include "quarvel/common/math.hpp"

#include "quarvel/common/try.hpp"

namespace quarvel::common {

BinResult<Vector3> Vector3::read(BinReader& reader) {
  return reader.record([](BinReader& r) -> BinResult<Vector3> {
    QUARVEL_TRY(auto x, annotate(r.f32(), "x", "Vector3"));
    QUARVEL_TRY(auto y, annotate(r.f32(), "y", "Vector3"));
    QUARVEL_TRY(auto z, annotate(r.f32(), "z", "Vector3"));
    return Vector3{x, y, z};
  });
}

BinResult<Quaternion> Quaternion::read(BinReader& reader) {
  return reader.record([](BinReader& r) -> BinResult<Quaternion> {
    // The stream holds w before x, y and z.
    QUARVEL_TRY(auto w, annotate(r.f32(), "w", "Quaternion"));
    QUARVEL_TRY(auto x, annotate(r.f32(), "x", "Quaternion"));
    QUARVEL_TRY(auto y, annotate(r.f32(), "y", "Quaternion"));
    QUARVEL_TRY(auto z, annotate(r.f32(), "z", "Quaternion"));
    return Quaternion{w, x, y, z};
  });
}

BinResult<Sphere> Sphere::read(BinReader& reader) {
  return reader.record([](BinReader& r) -> BinResult<Sphere> {
    // A Sphere is the three floats of its center followed by its radius, four floats in all.
    QUARVEL_TRY(auto center, annotate(Vector3::read(r), "center", "Sphere"));
    QUARVEL_TRY(auto radius, annotate(r.f32(), "radius", "Sphere"));
    return Sphere{center, radius};
  });
}

}  // namespace quarvel::common
