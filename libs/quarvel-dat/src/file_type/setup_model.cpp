/*
 * Decodes setup model records from a BinReader, with each reader wrapped in reader.record and
 * returning a BinResult. SetupModel::unpack reads a fixed sequence: a header, then per-part lists
 * whose presence depends on flag bits, then keyed maps filled by read_map. After those come
 * placement frames, which need the part count from the header, then collision shapes, scalar
 * values, lights and five optional references. AnimationHook payload sizes come from a table
 * indexed by hook type, except type 5, whose length depends on its own data, and each hook is
 * padded to a multiple of 4 bytes.
 */
#include "quarvel/dat/file_type/setup_model.hpp"

#include <fmt/format.h>

#include "quarvel/common/try.hpp"

namespace quarvel::dat {

namespace {

// Payload bytes by hook type; type 5 is variable (see read_type5_payload).
constexpr std::array<std::uint8_t, AnimationHook::kMaxType + 1> kHookPayloadSize = {
    0,  4, 4, 28, 0, 0, 4, 16, 12,  // 0-8
    16, 12, 16, 8, 40, 4, 4, 4, 0,  // 9-17
    4,  8, 12, 16, 12, 8, 12, 4, 40,  // 18-26
};
// Type 5 bypasses kHookPayloadSize; its length is decided by read_type5_payload instead.
constexpr std::uint32_t kVariableHookType = 5;

// Type 5: one byte and a u16; a second u16 follows when bit 15 of the first is set.
common::BinResult<void> read_type5_payload(common::BinReader& r, std::vector<std::uint8_t>& out) {
  QUARVEL_TRY(auto head, r.bytes(3));
  out.assign(head.begin(), head.end());
  // Bytes 1 and 2 form a little-endian u16, while byte 0 is kept in the payload but not inspected.
  // For bytes 07 34 92 the value is 0x9234, bit 15 is set, and two more bytes make a 5-byte
  // payload.
  const std::uint16_t value = static_cast<std::uint16_t>(head[1] | (head[2] << 8));
  if ((value & 0x8000u) != 0) {
    QUARVEL_TRY(auto more, r.bytes(2));
    out.insert(out.end(), more.begin(), more.end());
  }
  return {};
}

// Reads `count` key/value pairs, each a u32 key followed by a value from `read_value`. A repeated
// key overwrites the earlier value rather than adding an entry.
template <class T, class F>
common::BinResult<void> read_map(common::BinReader& r, std::uint64_t count,
                         std::unordered_map<std::uint32_t, T>& map, F&& read_value) {
  for (std::uint64_t i = 0; i < count; ++i) {
    QUARVEL_TRY(auto key, r.u32());
    QUARVEL_TRY(auto value, read_value(r));
    map.insert_or_assign(key, std::move(value));
  }
  return {};
}

// A stored 0 means no reference; any other value is kept as is.
std::optional<std::uint32_t> optional_ref(std::uint32_t value) {
  if (value == 0) return std::nullopt;
  return value;
}

}  // namespace

common::BinResult<LocationType> LocationType::read(common::BinReader& reader) {
  return reader.record([](common::BinReader& r) -> common::BinResult<LocationType> {
    QUARVEL_TRY(auto part_id, annotate(r.u32(), "part_id", "LocationType"));
    QUARVEL_TRY(auto frame, annotate(graphics::Frame::read(r), "frame", "LocationType"));
    return LocationType{part_id, frame};
  });
}

common::BinResult<CylSphere> CylSphere::read(common::BinReader& reader) {
  return reader.record([](common::BinReader& r) -> common::BinResult<CylSphere> {
    QUARVEL_TRY(auto origin, annotate(common::Vector3::read(r), "origin", "CylSphere"));
    QUARVEL_TRY(auto radius, annotate(r.f32(), "radius", "CylSphere"));
    QUARVEL_TRY(auto height, annotate(r.f32(), "height", "CylSphere"));
    return CylSphere{origin, radius, height};
  });
}

common::BinResult<LightInfo> LightInfo::read(common::BinReader& reader) {
  return reader.record([](common::BinReader& r) -> common::BinResult<LightInfo> {
    LightInfo l;
    QUARVEL_TRY(l.viewer_space_location,
                annotate(graphics::Frame::read(r), "viewer_space_location", "LightInfo"));
    QUARVEL_TRY(l.color, annotate(r.u32(), "color", "LightInfo"));
    QUARVEL_TRY(l.intensity, annotate(r.f32(), "intensity", "LightInfo"));
    QUARVEL_TRY(l.falloff, annotate(r.f32(), "falloff", "LightInfo"));
    QUARVEL_TRY(l.cone_angle, annotate(r.f32(), "cone_angle", "LightInfo"));
    return l;
  });
}

common::BinResult<AnimationHook> AnimationHook::read(common::BinReader& reader) {
  return reader.record([](common::BinReader& r) -> common::BinResult<AnimationHook> {
    const std::size_t start = r.position();
    AnimationHook hook;
    QUARVEL_TRY(hook.hook_type, r.u32());
    QUARVEL_TRY(hook.hook_param, r.u32());
    // Both words are consumed before this check. Rejecting types above kMaxType also keeps the
    // kHookPayloadSize index below within the table.
    if (hook.hook_type > kMaxType) {
      return std::unexpected(
          common::BinError::message(fmt::format("Unsupported AnimationHook type: 0x{:08X}", hook.hook_type)));
    }
    if (hook.hook_type == kVariableHookType) {
      QUARVEL_TRY_VOID(read_type5_payload(r, hook.data));
    } else {
      QUARVEL_TRY(auto payload, r.bytes(kHookPayloadSize[hook.hook_type]));
      hook.data.assign(payload.begin(), payload.end());
    }
    // Pad the hook, counted from its first byte, to a multiple of 4; the padding bytes
    // are kept with the payload.
    const std::size_t padding = (4 - (r.position() - start) % 4) % 4;
    // Example: a type 5 hook whose u16 has bit 15 clear spans 8 + 3 = 11 bytes, so one pad byte
    // follows and data ends up 4 bytes long. A 4-byte payload gives 12 bytes and no padding.
    QUARVEL_TRY(auto pad, r.bytes(padding));
    hook.data.insert(hook.data.end(), pad.begin(), pad.end());
    return hook;
  });
}

common::BinResult<AnimationFrame> AnimationFrame::read(common::BinReader& reader,
                                                       std::uint32_t num_parts) {
  // The caller supplies num_parts because the record stores one Frame per part with no count of
  // its own; the hook list that follows is preceded by its own u32 count.
  return reader.record([num_parts](common::BinReader& r) -> common::BinResult<AnimationFrame> {
    AnimationFrame frame;
    QUARVEL_TRY(frame.frames, r.list(num_parts, graphics::Frame::read));
    QUARVEL_TRY(auto num_hooks, r.u32());
    QUARVEL_TRY(frame.hooks, r.list(num_hooks, AnimationHook::read));
    return frame;
  });
}

common::BinResult<SetupModel> SetupModel::unpack(common::BinReader& reader) {
  return reader.record([](common::BinReader& r) -> common::BinResult<SetupModel> {
    SetupModel m;
    QUARVEL_TRY(m.id, r.u32());
    QUARVEL_TRY(m.flags, r.u32());
    QUARVEL_TRY(auto num_parts, r.u32());
    const auto read_u32 = [](common::BinReader& r) { return r.u32(); };
    QUARVEL_TRY(m.parts, r.list(num_parts, read_u32));
    // part_values and part_vectors reuse num_parts as their length when their flag bits are set;
    // when a bit is clear, that field is left default-constructed.
    if ((m.flags & kHasPartValues) != 0) {
      QUARVEL_TRY(m.part_values, r.list(num_parts, read_u32));
    }
    if ((m.flags & kHasPartVectors) != 0) {
      QUARVEL_TRY(m.part_vectors,
                  r.list(num_parts, [](common::BinReader& r) { return common::Vector3::read(r); }));
    }

    QUARVEL_TRY(auto num_locations_a, r.u32());
    QUARVEL_TRY_VOID(read_map(r, num_locations_a, m.locations_a, LocationType::read));
    QUARVEL_TRY(auto num_locations_b, r.u32());
    QUARVEL_TRY_VOID(read_map(r, num_locations_b, m.locations_b, LocationType::read));

    // The placement count is read signed and rejected when negative, so the cast below only sees
    // values from 0 up.
    QUARVEL_TRY(auto num_placements, r.i32());
    if (num_placements < 0) {
      return std::unexpected(common::BinError::message(fmt::format(
          "SetupModel 0x{:08X} declared negative placement count {}", m.id, num_placements)));
    }
    // Captures num_parts so that every placement frame is read with the part count from the
    // header.
    const auto read_placement =
        [num_parts](common::BinReader& r) -> common::BinResult<PlacementType> {
      QUARVEL_TRY(auto frame, AnimationFrame::read(r, num_parts));
      return PlacementType{std::move(frame)};
    };
    QUARVEL_TRY_VOID(read_map(r, static_cast<std::uint32_t>(num_placements), m.placements,
                              read_placement));

    QUARVEL_TRY(auto num_cyl_spheres, r.u32());
    QUARVEL_TRY(m.cyl_spheres, r.list(num_cyl_spheres, CylSphere::read));
    QUARVEL_TRY(auto num_spheres, r.u32());
    QUARVEL_TRY(m.spheres,
                r.list(num_spheres, [](common::BinReader& r) { return common::Sphere::read(r); }));

    // These four floats and two spheres are always present, with no count or flag.
    QUARVEL_TRY(m.value_1, r.f32());
    QUARVEL_TRY(m.value_2, r.f32());
    QUARVEL_TRY(m.value_3, r.f32());
    QUARVEL_TRY(m.value_4, r.f32());
    QUARVEL_TRY(m.sphere_1, common::Sphere::read(r));
    QUARVEL_TRY(m.sphere_2, common::Sphere::read(r));

    QUARVEL_TRY(auto num_lights, r.u32());
    QUARVEL_TRY_VOID(read_map(r, num_lights, m.lights, LightInfo::read));

    // The five reference words are read in the order ref_1 to ref_5, and each zero becomes an
    // empty optional.
    for (auto* ref : {&m.ref_1, &m.ref_2, &m.ref_3, &m.ref_4, &m.ref_5}) {
      QUARVEL_TRY(auto value, r.u32());
      *ref = optional_ref(value);
    }
    return m;
  });
}

}  // namespace quarvel::dat
