/*
 * Decodes LandblockInfo records: a header, a list of Stab objects, and a list of BuildInfo
 * buildings, each carrying PortalInternal entries. A RestrictionTable follows when bit 0 of
 * pack_mask is set. Every reader runs inside reader.record, and unpack converts the final
 * BinResult error into a DatError. landblock::Frame has the same origin-then-orientation layout as
 * graphics::Frame.
 */
#include "quarvel/dat/landblock.hpp"

#include <limits>

#include "quarvel/common/try.hpp"

namespace quarvel::dat {

namespace landblock {

common::BinResult<Frame> Frame::read(common::BinReader& reader) {
  return reader.record([](common::BinReader& r) -> common::BinResult<Frame> {
    QUARVEL_TRY(auto origin, annotate(common::Vector3::read(r), "origin", "Frame"));
    QUARVEL_TRY(auto orientation, annotate(common::Quaternion::read(r), "orientation", "Frame"));
    return Frame{origin, orientation};
  });
}

}  // namespace landblock

common::BinResult<Stab> Stab::read(common::BinReader& reader) {
  return reader.record([](common::BinReader& r) -> common::BinResult<Stab> {
    QUARVEL_TRY(auto id, annotate(r.u32(), "id", "Stab"));
    QUARVEL_TRY(auto frame, annotate(landblock::Frame::read(r), "frame", "Stab"));
    return Stab{id, frame};
  });
}

// Reads four u16 fields, then num_stabs u16 stab IDs. An odd count is followed by two padding
// bytes: with 3 stabs the portal spans 8 + 6 = 14 bytes and the skip brings it to 16, while 2
// stabs give 12 bytes and no skip.
common::BinResult<PortalInternal> PortalInternal::read(common::BinReader& reader) {
  return reader.record([](common::BinReader& r) -> common::BinResult<PortalInternal> {
    PortalInternal p;
    QUARVEL_TRY(p.flags, annotate(r.u16(), "flags", "PortalInternal"));
    QUARVEL_TRY(p.other_cell_id, annotate(r.u16(), "other_cell_id", "PortalInternal"));
    QUARVEL_TRY(p.other_portal_id, annotate(r.u16(), "other_portal_id", "PortalInternal"));
    QUARVEL_TRY(auto num_stabs, annotate(r.u16(), "num_stabs", "PortalInternal"));
    QUARVEL_TRY(p.stab_list,
                annotate(r.list(num_stabs, [](common::BinReader& r) { return r.u16(); }),
                         "stab_list", "PortalInternal"));
    if (num_stabs % 2 != 0) {
      // Keeps every portal a multiple of 4 bytes. A plain move, not a read: the last
      // portal of a record may end its data right after its stab list.
      if (r.position() > std::numeric_limits<std::size_t>::max() - 2) {
        return std::unexpected(common::BinError::io(
            common::IoError::other("invalid seek to a negative or overflowing position")));
      }
      r.set_position(r.position() + 2);
    }
    return p;
  });
}

common::BinResult<BuildInfo> BuildInfo::read(common::BinReader& reader) {
  return reader.record([](common::BinReader& r) -> common::BinResult<BuildInfo> {
    BuildInfo b;
    QUARVEL_TRY(b.model_id, annotate(r.u32(), "model_id", "BuildInfo"));
    QUARVEL_TRY(b.frame, annotate(landblock::Frame::read(r), "frame", "BuildInfo"));
    QUARVEL_TRY(b.num_leaves, annotate(r.u32(), "num_leaves", "BuildInfo"));
    // num_leaves is stored as read, while num_portals only sizes the portal list.
    QUARVEL_TRY(auto num_portals, annotate(r.u32(), "num_portals", "BuildInfo"));
    QUARVEL_TRY(b.portals, annotate(r.list(num_portals, PortalInternal::read), "portals",
                                    "BuildInfo"));
    return b;
  });
}

common::BinResult<RestrictionTable> RestrictionTable::read(common::BinReader& reader) {
  return reader.record([](common::BinReader& r) -> common::BinResult<RestrictionTable> {
    RestrictionTable t;
    QUARVEL_TRY(auto count, annotate(r.u16(), "count", "RestrictionTable"));
    // This second u16 is read only to move past it, and its value is discarded.
    QUARVEL_TRY_VOID(annotate(r.u16(), "_bucket_size", "RestrictionTable"));
    for (std::uint32_t i = 0; i < count; ++i) {
      QUARVEL_TRY(auto key, annotate(r.u32(), "tables", "RestrictionTable"));
      QUARVEL_TRY(auto value, annotate(r.u32(), "tables", "RestrictionTable"));
      // A key repeated in the table keeps the last value read.
      t.tables.insert_or_assign(key, value);
    }
    return t;
  });
}

DatResult<LandblockInfo> LandblockInfo::unpack(std::span<const std::uint8_t> bytes) {
  common::BinReader reader(bytes);
  auto result = reader.record([](common::BinReader& r) -> common::BinResult<LandblockInfo> {
    LandblockInfo info;
    QUARVEL_TRY(info.id, annotate(r.u32(), "id", "LandblockInfo"));
    QUARVEL_TRY(info.num_cells, annotate(r.u32(), "num_cells", "LandblockInfo"));
    QUARVEL_TRY(auto num_objects, annotate(r.u32(), "num_objects", "LandblockInfo"));
    QUARVEL_TRY(info.objects,
                annotate(r.list(num_objects, Stab::read), "objects", "LandblockInfo"));
    // num_buildings is read as a u16, and pack_mask sits between it and the building list, so the
    // list is read only after both.
    QUARVEL_TRY(auto num_buildings, annotate(r.u16(), "num_buildings", "LandblockInfo"));
    QUARVEL_TRY(info.pack_mask, annotate(r.u16(), "pack_mask", "LandblockInfo"));
    QUARVEL_TRY(info.buildings,
                annotate(r.list(num_buildings, BuildInfo::read), "buildings", "LandblockInfo"));
    // Bit 0 of pack_mask decides whether a restriction table follows; otherwise restriction_tables
    // keeps its default.
    if ((info.pack_mask & 1u) != 0) {
      QUARVEL_TRY(info.restriction_tables, annotate(RestrictionTable::read(r),
                                                    "restriction_tables", "LandblockInfo"));
    }
    return info;
  });
  // The record reader yields a BinResult, so its error is wrapped in DatError to match this
  // function's return type.
  if (!result) return std::unexpected(DatError(std::move(result).error()));
  return std::move(*result);
}

}  // namespace quarvel::dat
