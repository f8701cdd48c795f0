/*
 * Builds SetupModel records byte by byte and checks that SetupModel::unpack decodes every field,
 * chooses the per-part lists by flag bits, reads each hook's payload and padding exactly, and
 * reports a truncation with nested field names. model_bytes writes one record from a ModelSpec in
 * the decoder's field order, and calls put_hook for the two hooks of each placement. Each test
 * changes one spec field and compares decoded values or the full error string. After any failure
 * the reader must be back at position 0.
 */
#include "quarvel/dat/file_type/setup_model.hpp"

#include <array>
#include <string>

#include <gtest/gtest.h>

#include "quarvel/testing/dat_record_builders.hpp"

namespace quarvel::dat {
namespace {

using testing::put_frame;
using testing::put_sphere;
using testing::put_vector3;

// Payload bytes per hook type, indexed 0 to 26. Every entry except index 5 is a multiple of 4, so
// only type 5 can need padding; its 3 covers the first byte and the u16.
constexpr std::array<std::size_t, 27> kPayload = {0,  4,  4,  28, 0, 3, 4,  16, 12,
                                                  16, 12, 16, 8,  40, 4, 4, 4,  0,
                                                  4,  8,  12, 16, 12, 8, 12, 4,  40};

// Writes a hook: header, then `payload` bytes 0x10, 0x11, ..., then padding 0xA0...
// Type 5 carries the u16 `type5_value` after its first byte.
void put_hook(common::BinWriter& w, std::uint32_t type, std::uint16_t type5_value = 0) {
  w.u32(type);
  w.u32(0x1234);
  // A type past the table, such as 27, writes only the 8-byte header, so the failure test reaches
  // the decoder's own unsupported-type check.
  std::size_t payload = type < kPayload.size() ? kPayload[type] : 0;
  if (type == 5) {
    w.u8(0x10);
    w.u16(type5_value);
    // Bit 15 adds a second u16. With 0x8001 the payload is 1 + 2 + 2 = 5 bytes and the loop below
    // adds 3 padding bytes to reach 8, the data DecodesEveryField expects. With 0x0001 it stays at
    // 3, and one padding byte makes 4.
    if (type5_value & 0x8000) {
      w.u16(0x5555);
      payload = 5;
    }
  } else {
    for (std::size_t i = 0; i < payload; ++i) w.u8(static_cast<std::uint8_t>(0x10 + i));
  }
  // Padding counts from the payload alone, since the 8-byte header already ends on a 4-byte
  // boundary.
  for (std::size_t i = payload; i % 4 != 0; ++i) w.u8(0xA0);
}

// The parts of a record that the tests vary.
struct ModelSpec {
  std::uint32_t id = 0x02000001;
  std::uint32_t flags = 0x3;
  std::vector<std::uint32_t> parts = {0x01000010, 0x01000011};
  std::int32_t placement_count = 1;
  std::uint32_t hook_type = 5;
  // Bit 15 is set, so the default first hook takes the 5-byte payload.
  std::uint16_t type5_value = 0x8001;
  // A zero entry decodes as an absent ref and a non-zero one as its value, as DecodesEveryField
  // checks.
  std::array<std::uint32_t, 5> refs = {0, 1, 0, 0x0E000002, 0};
};

std::vector<std::uint8_t> model_bytes(const ModelSpec& s) {
  common::BinWriter w;
  w.u32(s.id);
  w.u32(s.flags);
  w.u32(static_cast<std::uint32_t>(s.parts.size()));
  for (auto p : s.parts) w.u32(p);
  // One value per part, 100 plus its index, only when bit 0 is set; with no parts neither per-part
  // list writes anything, whatever the flags.
  if (s.flags & 1) {
    for (std::size_t i = 0; i < s.parts.size(); ++i) w.u32(100 + static_cast<std::uint32_t>(i));
  }
  if (s.flags & 2) {
    for (std::size_t i = 0; i < s.parts.size(); ++i) put_vector3(w, float(i), 0, 0);
  }
  // locations_a: key 1 twice, the second wins.
  w.u32(2);
  // Each location is a key, a part id and a frame, 36 bytes in all, the size that the cut offsets
  // in Failures count with.
  w.u32(1);
  w.u32(0xAAAA);
  put_frame(w);
  w.u32(1);
  w.u32(0xBBBB);
  put_frame(w);
  // locations_b: one entry.
  w.u32(1);
  w.u32(4);
  w.u32(0xCCCC);
  put_frame(w);
  // placements: each an AnimationFrame with one frame per part and two hooks.
  w.i32(s.placement_count);
  for (std::int32_t i = 0; i < s.placement_count; ++i) {
    w.u32(static_cast<std::uint32_t>(i));
    for (std::size_t p = 0; p < s.parts.size(); ++p) put_frame(w, float(p));
    // Two hooks follow: one of the spec's type, then a type-0 hook that decodes as type 0 only if
    // the first hook's payload and padding were read exactly.
    w.u32(2);
    put_hook(w, s.hook_type, s.type5_value);
    put_hook(w, 0);
  }
  w.u32(1);  // cyl_spheres
  put_vector3(w, 1, 2, 3);
  w.f32(4);
  w.f32(5);
  w.u32(2);  // spheres
  put_sphere(w, 6);
  put_sphere(w, 7);
  // Four floats; the decoder keeps the last one as value_4.
  for (float v : {1.5f, 2.5f, 3.5f, 4.5f}) w.f32(v);
  put_sphere(w, 8);
  put_sphere(w, 9);
  // lights: key 3 twice, the second wins.
  w.u32(2);
  for (std::uint32_t colour : {0x111111u, 0x222222u}) {
    w.u32(3);
    put_frame(w);
    w.u32(colour);
    w.f32(1);
    w.f32(2);
    w.f32(3);
  }
  // The refs close the record, so cutting 2 bytes from the end lands inside ref_5.
  for (auto r : s.refs) w.u32(r);
  return std::move(w).take();
}

TEST(SetupModel, DecodesEveryField) {
  auto bytes = model_bytes(ModelSpec{});
  // The extra byte shows that unpack stops at the record's end: the reader is left one byte short
  // of the buffer.
  bytes.push_back(0xFF);  // ignored
  common::BinReader reader(bytes);
  auto m = SetupModel::unpack(reader);
  ASSERT_TRUE(m) << m.error().to_string();
  EXPECT_EQ(reader.position(), bytes.size() - 1);
  EXPECT_EQ(m->id, 0x02000001u);
  EXPECT_EQ(m->parts, (std::vector<std::uint32_t>{0x01000010, 0x01000011}));
  EXPECT_EQ(m->part_values, (std::vector<std::uint32_t>{100, 101}));
  ASSERT_EQ(m->part_vectors.size(), 2u);
  EXPECT_EQ(m->part_vectors[1].x, 1.0f);
  ASSERT_EQ(m->locations_a.size(), 1u);
  EXPECT_EQ(m->locations_a.at(1).part_id, 0xBBBBu);
  EXPECT_EQ(m->locations_b.at(4).part_id, 0xCCCCu);
  ASSERT_EQ(m->placements.size(), 1u);
  const AnimationFrame& anim = m->placements.at(0).anim_frame;
  EXPECT_EQ(anim.frames.size(), 2u);
  ASSERT_EQ(anim.hooks.size(), 2u);
  EXPECT_EQ(anim.hooks[0].hook_type, 5u);
  EXPECT_EQ(anim.hooks[0].hook_param, 0x1234u);
  EXPECT_EQ(anim.hooks[0].data,
            (std::vector<std::uint8_t>{0x10, 0x01, 0x80, 0x55, 0x55, 0xA0, 0xA0, 0xA0}));
  EXPECT_TRUE(anim.hooks[1].data.empty());
  ASSERT_EQ(m->cyl_spheres.size(), 1u);
  EXPECT_EQ(m->cyl_spheres[0].height, 5.0f);
  ASSERT_EQ(m->spheres.size(), 2u);
  EXPECT_EQ(m->spheres[1].radius, 7.0f);
  EXPECT_EQ(m->value_4, 4.5f);
  EXPECT_EQ(m->sphere_1.radius, 8.0f);
  EXPECT_EQ(m->sphere_2.radius, 9.0f);
  ASSERT_EQ(m->lights.size(), 1u);
  EXPECT_EQ(m->lights.at(3).color, 0x222222u);
  EXPECT_EQ(m->ref_1, std::nullopt);
  EXPECT_EQ(m->ref_2, std::optional<std::uint32_t>(1));
  EXPECT_EQ(m->ref_3, std::nullopt);
  EXPECT_EQ(m->ref_4, std::optional<std::uint32_t>(0x0E000002));
  EXPECT_EQ(m->ref_5, std::nullopt);
}

TEST(SetupModel, FlagsSelectThePerPartLists) {
  struct Case {
    std::uint32_t flags;
    std::size_t parts;
    std::size_t values;
    std::size_t vectors;
  };
  // Flags 3 with no parts gives empty lists, because both per-part lists depend on the part count
  // as well as on the bit.
  for (const Case c : {Case{0, 2, 0, 0}, Case{1, 2, 2, 0}, Case{2, 2, 0, 2}, Case{3, 0, 0, 0}}) {
    SCOPED_TRACE(::testing::Message() << "flags " << c.flags << " parts " << c.parts);
    ModelSpec spec;
    spec.flags = c.flags;
    spec.parts.resize(c.parts, 0x01000001);
    auto m = SetupModel::unpack(model_bytes(spec));
    ASSERT_TRUE(m) << m.error().to_string();
    EXPECT_EQ(m->parts.size(), c.parts);
    EXPECT_EQ(m->part_values.size(), c.values);
    EXPECT_EQ(m->part_vectors.size(), c.vectors);
    EXPECT_EQ(m->placements.at(0).anim_frame.frames.size(), c.parts);
    // The two hooks still decode only if the flag-dependent lists and one frame per part were
    // consumed exactly.
    EXPECT_EQ(m->placements.at(0).anim_frame.hooks.size(), 2u);  // still aligned
  }
}

TEST(SetupModel, EveryHookTypeCarriesItsPayloadAndPadding) {
  struct Case {
    std::uint32_t type;
    std::uint16_t type5_value;
    std::size_t data_size;
  };
  std::vector<Case> cases = {{5, 0x8001, 8}, {5, 0x0001, 4}};
  for (std::uint32_t t = 0; t <= 26; ++t) {
    // Every other type up to 26 needs no padding, so its data is exactly kPayload[t] bytes.
    if (t != 5) cases.push_back({t, 0, kPayload[t]});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "type " << c.type << " value " << c.type5_value);
    ModelSpec spec;
    spec.hook_type = c.type;
    spec.type5_value = c.type5_value;
    auto m = SetupModel::unpack(model_bytes(spec));
    ASSERT_TRUE(m) << m.error().to_string();
    const auto& hooks = m->placements.at(0).anim_frame.hooks;
    ASSERT_EQ(hooks.size(), 2u);
    EXPECT_EQ(hooks[0].hook_type, c.type);
    EXPECT_EQ(hooks[0].data.size(), c.data_size);
    EXPECT_EQ(hooks[1].hook_type, 0u);  // the next hook starts where the padding ends
    // Lights come after the placements and the sphere fields, so reading this colour confirms that
    // the rest of the record stayed aligned.
    EXPECT_EQ(m->lights.at(3).color, 0x222222u);
  }
}

TEST(SetupModel, PlacementCountZeroIsAnEmptyMap) {
  ModelSpec spec;
  spec.placement_count = 0;
  auto m = SetupModel::unpack(model_bytes(spec));
  ASSERT_TRUE(m) << m.error().to_string();
  EXPECT_TRUE(m->placements.empty());
}

TEST(SetupModel, Failures) {
  const std::string eof = "failed to fill whole buffer";
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::string message;
  };
  std::vector<Case> cases;
  {
    ModelSpec spec;
    spec.placement_count = -1;
    cases.push_back({"negative placement count", model_bytes(spec),
                     "SetupModel 0x02000001 declared negative placement count -1"});
  }
  {
    ModelSpec spec;
    // 27 is one past kPayload, so put_hook writes no payload and the decoder must reject the type
    // on its own.
    spec.hook_type = 27;
    cases.push_back({"unsupported hook", model_bytes(spec),
                     "Unsupported AnimationHook type: 0x0000001B"});
  }
  {
    ModelSpec spec;
    spec.parts.clear();
    spec.flags = 0;
    auto bytes = model_bytes(spec);
    // Cut inside the height of the one CylSphere: its annotation, nothing outer.
    // Layout: 12 header; locations_a 4 + 2 x 36, locations_b 4 + 36; placements: count,
    // key, hook count, a 16-byte type-5 hook and an 8-byte type-0 hook; cyl count 4.
    const std::size_t cyl = 12 + (4 + 72) + (4 + 36) + (4 + 4 + 4 + 16 + 8) + 4;
    // cyl is 172; 16 more bytes cover the origin and radius, and the last 2 land inside height.
    bytes.resize(cyl + 16 + 2);
    cases.push_back({"cylinder sphere cut short", bytes,
                     eof + "; While parsing field 'height' in CylSphere"});
  }
  {
    ModelSpec spec;
    spec.parts.clear();
    auto bytes = model_bytes(spec);
    // The 12 header bytes, the location count, key and part id, then 10 bytes of the frame: origin
    // x and y and 2 bytes of z.
    bytes.resize(12 + 4 + 4 + 4 + 10);  // inside locations_a's first frame origin.z
    cases.push_back({"location frame cut short", bytes,
                     eof + "; While parsing field 'z' in Vector3; While parsing field 'origin' "
                           "in Frame; While parsing field 'frame' in LocationType"});
  }
  {
    auto bytes = model_bytes(ModelSpec{});
    bytes.resize(bytes.size() - 2);  // inside ref_5: a top-level integer, no annotation
    cases.push_back({"trailing id cut short", bytes, eof});
  }
  {
    ModelSpec spec;
    spec.hook_type = 5;
    spec.type5_value = 0x0001;  // 3 payload bytes + 1 padding
    auto bytes = model_bytes(spec);
    // Cut the padding byte of the type-5 hook: 12 + 8 parts + 8 values + 24 vectors +
    // locations 76 + 40, then count 4, key 4, frames 56, hook count 4, hook 8 + 3.
    bytes.resize(12 + 8 + 8 + 24 + 76 + 40 + 4 + 4 + 56 + 4 + 8 + 3);
    cases.push_back({"hook padding cut short", bytes, eof});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    common::BinReader reader(c.bytes);
    auto m = SetupModel::unpack(reader);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().to_string(), c.message);
    // Every failure, at any nesting depth, leaves the reader where it started.
    EXPECT_EQ(reader.position(), 0u);
  }
}

TEST(SetupModel, HugeCountsFailAtTheFirstMissingItem) {
  // A part count of 2^32 - 1 over a 12-byte record must fail, not allocate.
  common::BinWriter w;
  w.u32(0x02000001);
  w.u32(0);
  w.u32(0xFFFFFFFF);
  auto m = SetupModel::unpack(std::move(w).take());
  ASSERT_FALSE(m);
  // is_eof shows that the failure is a short read, since no part ids follow the count.
  EXPECT_TRUE(m.error().is_eof());
}

}  // namespace
}  // namespace quarvel::dat
