/*
 * Reads the shared geometry records (Vector3, Quaternion, Sphere and both Frame types) through
 * BinReader. The tests check field order and an error chain that names each enclosing field,
 * innermost first. They also check that a failed read leaves the reader's position where it
 * started.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "quarvel/testing/dat_record_builders.hpp"
#include "quarvel/common/math.hpp"
#include "quarvel/dat/graphics.hpp"
#include "quarvel/dat/landblock.hpp"

namespace quarvel::dat {
namespace {

using common::Quaternion;
using common::Sphere;
using common::Vector3;

// The reader starts one byte in, so "restored" means back to 1, not to 0.
std::vector<std::uint8_t> with_lead_byte(std::vector<std::uint8_t> body) {
  body.insert(body.begin(), 0xEE);
  return body;
}

TEST(Geometry, Vector3ShortByOneFailsAtZAndRestoresPosition) {
  // 11 bytes cover x and y (8 bytes) but only 3 of z's 4.
  const auto bytes = with_lead_byte(std::vector<std::uint8_t>(11, 0));
  common::BinReader r(bytes, 1);
  auto v = Vector3::read(r);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().to_string(), "failed to fill whole buffer; While parsing field 'z' in Vector3");
  EXPECT_EQ(r.position(), 1u);
}

TEST(Geometry, QuaternionStoresWFirst) {
  common::BinWriter w;
  w.f32(1.0f);
  w.zeros(12);
  const auto bytes = std::move(w).take();
  common::BinReader r(bytes);
  auto q = Quaternion::read(r);
  ASSERT_TRUE(q);
  // The first float lands in w, so the stored order is w, x, y, z.
  EXPECT_EQ(q->w, 1.0f);
  EXPECT_EQ(q->x, 0.0f);
  EXPECT_EQ(q->y, 0.0f);
  EXPECT_EQ(q->z, 0.0f);
  EXPECT_EQ(r.position(), Quaternion::kSize);
}

TEST(Geometry, SphereKeepsNaNAndAnnotatesItsCenter) {
  common::BinWriter w;
  testing::put_sphere(w, std::numeric_limits<float>::quiet_NaN());
  const auto bytes = std::move(w).take();
  common::BinReader r(bytes);
  auto s = Sphere::read(r);
  ASSERT_TRUE(s);
  EXPECT_TRUE(std::isnan(s->radius));
  EXPECT_EQ(s->center.z, 3.0f);

  // Ten bytes end inside center.z, which needs bytes 8 to 11.
  common::BinReader short_reader{std::span(bytes).first(10)};
  auto failed = Sphere::read(short_reader);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(),
            "failed to fill whole buffer; While parsing field 'z' in Vector3; "
            "While parsing field 'center' in Sphere");
  // The whole Sphere read is undone, not only the failed Vector3.
  EXPECT_EQ(short_reader.position(), 0u);
}

// Both frame types share the layout; each is checked the same way.
template <class FrameT>
void check_frame() {
  common::BinWriter w;
  testing::put_frame(w, 4);
  const auto bytes = with_lead_byte(std::move(w).take());

  common::BinReader r(bytes, 1);
  auto frame = FrameT::read(r);
  ASSERT_TRUE(frame);
  // put_frame with 4 gives origin.x 4 and origin.z 6.
  EXPECT_EQ(frame->origin.x, 4.0f);
  EXPECT_EQ(frame->origin.z, 6.0f);
  EXPECT_EQ(frame->orientation.w, 1.0f);
  EXPECT_EQ(r.position(), 1 + FrameT::kSize);

  // 27 of the 28 bytes: origin takes 12, and the quaternion's last float, z, is one byte short.
  common::BinReader short_reader{std::span(bytes).first(1 + 27), 1};
  auto failed = FrameT::read(short_reader);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(),
            "failed to fill whole buffer; While parsing field 'z' in Quaternion; "
            "While parsing field 'orientation' in Frame");
  EXPECT_EQ(short_reader.position(), 1u);
}

TEST(Geometry, GraphicsFrameNeedsAll28Bytes) { check_frame<graphics::Frame>(); }
TEST(Geometry, LandblockFrameNeedsAll28Bytes) { check_frame<landblock::Frame>(); }

}  // namespace
}  // namespace quarvel::dat
