/*
 * Reads a graphics Frame as a Vector3 origin followed by a Quaternion orientation inside one
 * reader record, tagging each read with its field name.
 */
#include "quarvel/dat/graphics.hpp"

#include "quarvel/common/try.hpp"

namespace quarvel::dat::graphics {

common::BinResult<Frame> Frame::read(common::BinReader& reader) {
  return reader.record([](common::BinReader& r) -> common::BinResult<Frame> {
    QUARVEL_TRY(auto origin, annotate(common::Vector3::read(r), "origin", "Frame"));
    QUARVEL_TRY(auto orientation, annotate(common::Quaternion::read(r), "orientation", "Frame"));
    return Frame{origin, orientation};
  });
}

}  // namespace quarvel::dat::graphics
