/*
 * Builds the boot pack, a compressed archive of the records a client needs first: a fixed set of
 * essential portal ids, plus each cell's terrain and info records for the 3×3 landblocks around a
 * spawn landblock, plus every model that those cells' objects and buildings reach.
 * compute_boot_keep_set gathers the keys. write_boot_pack writes the present ones in record-map
 * order to a temporary file, commits it, then re-reads it to fill a manifest::BootPack with size,
 * SHA-256 and a covers list naming each record.
 */
#include "quarvel/tools/boot_pack.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "fs_util.hpp"
#include "quarvel/dat/archive.hpp"
#include "quarvel/common/file.hpp"
#include "quarvel/common/publish.hpp"
#include "quarvel/dat/landblock.hpp"
#include "quarvel/manifest/keys.hpp"

namespace quarvel::tools {

namespace {

constexpr std::string_view kCell = "eor/cell";
constexpr std::string_view kPortal = "eor/portal";

// The landblock goes in the high 16 bits and a fixed low half picks the record: landblock 0x1234
// gives terrain 0x1234FFFF and info 0x1234FFFE.
std::uint32_t terrain_id(std::uint32_t landblock) { return (landblock << 16) | 0xFFFF; }
std::uint32_t info_id(std::uint32_t landblock) { return (landblock << 16) | 0xFFFE; }

}  // namespace

std::vector<std::uint32_t> spawn_neighborhood_cells(std::uint32_t landblock) {
  // Bits 8–15 are x and bits 0–7 are y, so 0x0A05 gives x=10, y=5.
  const int x = static_cast<int>((landblock >> 8) & 0xFF);
  const int y = static_cast<int>(landblock & 0xFF);
  std::vector<std::uint32_t> cells;
  for (int dx = -1; dx <= 1; ++dx) {
    for (int dy = -1; dy <= 1; ++dy) {
      const int nx = x + dx, ny = y + dy;
      // Neighbours off the 0–255 grid are dropped, so 0x0000 yields four cells (0x0000, 0x0001,
      // 0x0100, 0x0101), an edge landblock six, and an inner one nine.
      if (nx < 0 || nx > 255 || ny < 0 || ny > 255) continue;
      cells.push_back((static_cast<std::uint32_t>(nx) << 8) | static_cast<std::uint32_t>(ny));
    }
  }
  return cells;
}

dat::VisitedKeys compute_boot_keep_set(const RecordMap& records, std::uint32_t landblock) {
  dat::VisitedKeys keep;
  for (const std::uint32_t id : kEssentialIds) keep.insert({std::string(kPortal), id});
  const auto cells = spawn_neighborhood_cells(landblock);
  for (const std::uint32_t cell : cells) {
    // Keys go in even when the bundle lacks the record; write_boot_pack drops absent ones.
    keep.insert({std::string(kCell), terrain_id(cell)});
    keep.insert({std::string(kCell), info_id(cell)});
  }
  const BundleSource source(records);
  for (const std::uint32_t cell : cells) {
    const auto it = records.find({std::string(kCell), info_id(cell)});
    if (it == records.end()) continue;
    // A landblock info that does not decode contributes only its own two keys.
    auto info = dat::LandblockInfo::unpack(it->second);
    if (!info) continue;
    // Each object's and building's model is walked from depth 0 over the bundle, collecting into
    // the same set, so models shared between cells are kept once.
    for (const auto& stab : info->objects) dat::walk_model(source, stab.id, keep, 0);
    for (const auto& building : info->buildings) dat::walk_model(source, building.model_id, keep, 0);
  }
  return keep;
}

ToolResult<manifest::BootPack> write_boot_pack(const RecordMap& records, std::uint32_t landblock,
                                               const std::filesystem::path& output_dir,
                                               const ProgressFn& progress) {
  const auto path = output_dir / kBootPackName;
  // Every write failure is reported against the final boot pack path, not the temporary one.
  auto qva_failure = [&](const dat::DatError& e) {
    return std::unexpected(ToolError::QvaWrite{path, e.to_string()});
  };
  // The archive is built under a temporary name and renamed over boot.qva once
  // finished, so a reader never meets a half-written pack. Creating it removes the
  // temporaries of killed runs, which would pile up otherwise.
  auto pending = common::PendingFile::create(path);
  if (!pending) return qva_failure(dat::DatError(pending.error()));
  // The pending file's own descriptor is closed because the stream writer opens the temporary path
  // itself.
  if (auto closed = pending->close_file(); !closed) return qva_failure(dat::DatError(closed.error()));
  auto writer = dat::QvaStreamWriter::create(pending->temp_path());
  if (!writer) return qva_failure(writer.error());
  writer->set_compression(true);

  const dat::VisitedKeys keep = compute_boot_keep_set(records, landblock);
  // Kept records in records-map order: sort the keys present, rather than test every
  // record of the bundle against the set.
  std::vector<RecordMap::const_iterator> kept;
  kept.reserve(keep.size());
  for (const auto& key : keep) {
    // Keys with no record are skipped, so covers names only records actually written.
    if (auto it = records.find(key); it != records.end()) kept.push_back(it);
  }
  // Sorting by key makes the archive and the covers list follow record-map order, whatever order
  // the set iterates in.
  std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a->first < b->first; });

  manifest::BootPack pack;
  pack.url = kBootPackName;
  std::uint64_t done = 0;
  for (const auto& it : kept) {
    const auto& [key, bytes] = *it;
    if (auto added = writer->add(key.namespace_label, key.file_id, 0, bytes); !added) {
      return qva_failure(added.error());
    }
    pack.covers.push_back(manifest::format_shard_key(key.namespace_label, key.file_id));
    if (progress) progress(ProgressStage::BootPack, ++done, kept.size());
  }
  if (auto finished = std::move(*writer).finish(); !finished) return qva_failure(finished.error());
  // The rename happens only after finish succeeds, so a failed write leaves any earlier boot.qva
  // in place.
  if (auto committed = std::move(*pending).commit(); !committed) {
    return qva_failure(dat::DatError(committed.error()));
  }

  // Size and hash come from the committed file, so they describe the compressed archive as it is
  // published.
  auto bytes = common::read_file(path);
  if (!bytes) {
    return std::unexpected(ToolError::validation(fmt::format(
        "re-read boot pack {}: {}", detail::quoted(path), bytes.error().to_string())));
  }
  pack.size = bytes->size();
  pack.sha256 = manifest::sha256_hex(*bytes);
  // With nothing kept, one 0-of-0 call still reports the stage.
  if (progress && kept.empty()) progress(ProgressStage::BootPack, 0, 0);
  return pack;
}

}  // namespace quarvel::tools
