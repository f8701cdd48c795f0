#pragma once
// The placement frame used by setup-model records (lights, locations, animation frames).
//
//   Frame  28 bytes  origin Vector3, orientation Quaternion
//
// Landblock records use a frame of the same layout from quarvel/dat/landblock.hpp; the
// two are distinct types so that each record family keeps its own.

#include "quarvel/common/math.hpp"
#include "quarvel/common/binary.hpp"

namespace quarvel::dat::graphics {

struct Frame {
  common::Vector3 origin;
  common::Quaternion orientation;

  static constexpr std::size_t kSize = 28;

  /// Reads origin then orientation. On failure the error names the inner field first,
  /// then "While parsing field '<origin|orientation>' in Frame", and the position is
  /// back where the frame began.
  [[nodiscard]] static common::BinResult<Frame> read(common::BinReader& reader);
};

}  // namespace quarvel::dat::graphics
