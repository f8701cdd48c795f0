/*
 * Builds the boot pack: the essential portal ids plus the records reached by walking a spawn
 * landblock's 3x3 neighbourhood, written in key order into one compressed archive. It also fills a
 * manifest entry with the covered keys, size and SHA-256. stage_boot_pack writes to a temporary
 * and leaves it pending only when its bytes differ from the pack already at the output path.
 * StagedBootPack::commit then moves it into place. write_boot_pack runs both steps over an
 * in-memory record map, while other callers can stage from any BootInput and commit later.
 */
#include "quarvel/tools/boot_pack.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "fs_util.hpp"
#include "staged.hpp"
#include "quarvel/common/file.hpp"
#include "quarvel/common/try.hpp"
#include "quarvel/dat/archive.hpp"
#include "quarvel/manifest/keys.hpp"

namespace quarvel::tools {

namespace {

constexpr std::string_view kPortal = "eor/portal";

}  // namespace

// The landblock id carries x in bits 8 to 15 and y in bits 0 to 7, and higher bits are ignored. Up
// to nine ids come back, x-major, and neighbours past 0 or 255 are dropped: landblock 0x0000 gives
// 0x0000, 0x0001, 0x0100 and 0x0101.
std::vector<std::uint32_t> spawn_neighborhood_cells(std::uint32_t landblock) {
  const int x = static_cast<int>((landblock >> 8) & 0xFF);
  const int y = static_cast<int>(landblock & 0xFF);
  std::vector<std::uint32_t> cells;
  for (int dx = -1; dx <= 1; ++dx) {
    for (int dy = -1; dy <= 1; ++dy) {
      const int nx = x + dx, ny = y + dy;
      if (nx < 0 || nx > 255 || ny < 0 || ny > 255) continue;
      cells.push_back((static_cast<std::uint32_t>(nx) << 8) | static_cast<std::uint32_t>(ny));
    }
  }
  return cells;
}

dat::VisitedKeys compute_boot_keep_set(const dat::ResourceSource& source, std::uint32_t landblock) {
  dat::VisitedKeys keep;
  // The essential ids are kept whether or not any walk reaches them.
  for (const std::uint32_t id : kEssentialIds) keep.insert({std::string(kPortal), id});
  // Landblock keys are in another namespace than the walk's, so walking the cells one
  // after another adds what walking every info after all the cells' keys would.
  for (const std::uint32_t cell : spawn_neighborhood_cells(landblock)) dat::walk_landblock(source, cell, keep);
  return keep;
}

dat::VisitedKeys compute_boot_keep_set(const RecordMap& records, std::uint32_t landblock) {
  return compute_boot_keep_set(BundleSource(records), landblock);
}

namespace detail {

// True only when the path opens, is a regular file of exactly the size of `bytes` and reads back
// equal; any failure to open, stat or read counts as different.
bool holds_bytes(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  auto file = common::File::open_read(path);
  if (!file) return false;
  struct stat st {};
  if (::fstat(file->fd(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) != bytes.size()) {
    return false;
  }
  std::vector<std::uint8_t> held(bytes.size());
  if (!file->read_exact_at(held, 0)) return false;
  return std::equal(held.begin(), held.end(), bytes.begin(), bytes.end());
}

ToolResult<void> StagedBootPack::commit(const std::filesystem::path& output_dir) {
  // No pending file means the bytes already in place matched, so there is nothing to move.
  if (!pending) return {};
  auto committed = std::move(*pending).commit();
  // The pending file is dropped whether or not the commit worked, so a second call returns success
  // without writing.
  pending.reset();
  if (!committed) {
    return std::unexpected(
        ToolError::QvaWrite{output_dir / kBootPackName, dat::DatError(committed.error()).to_string()});
  }
  return {};
}

std::filesystem::path StagedBootPack::staged_path(const std::filesystem::path& output_dir) const {
  // While pending, readers of the staged pack must use the temporary; otherwise the file in place
  // already holds the staged bytes.
  return pending ? pending->temp_path() : output_dir / kBootPackName;
}

ToolResult<StagedBootPack> stage_boot_pack(const BootInput& input, std::uint32_t landblock,
                                           const std::filesystem::path& output_dir,
                                           const ProgressFn& progress) {
  const auto path = output_dir / kBootPackName;
  auto qva_failure = [&](const dat::DatError& e) {
    return std::unexpected(ToolError::QvaWrite{path, e.to_string()});
  };
  // Creating the temporary removes those of killed runs, which would pile up otherwise.
  auto pending = PendingFile::create(path);
  if (!pending) return qva_failure(dat::DatError(pending.error()));
  // The descriptor from creation is closed because the writer opens the temporary again by its
  // path.
  if (auto closed = pending->close_file(); !closed) return qva_failure(dat::DatError(closed.error()));
  auto writer = dat::QvaStreamWriter::create(pending->temp_path());
  if (!writer) return qva_failure(writer.error());
  writer->set_compression(true);

  const dat::VisitedKeys keep = compute_boot_keep_set(input.source, landblock);
  // Kept records in records-map order: sort the keys present, rather than test every
  // record of the bundle against the set.
  std::vector<const dat::NamespacedKey*> kept;
  kept.reserve(keep.size());
  for (const auto& key : keep) {
    // Keys the walk reached but the input lacks are dropped, so the pack and its covers list name
    // only records that can be read.
    if (input.has(key)) kept.push_back(&key);
  }
  std::sort(kept.begin(), kept.end(), [](const auto* a, const auto* b) { return *a < *b; });

  StagedBootPack staged;
  manifest::BootPack& pack = staged.pack;
  pack.url = kBootPackName;
  std::uint64_t done = 0;
  for (const auto* key : kept) {
    QUARVEL_TRY(const auto bytes, input.read(*key));
    if (auto added = writer->add(key->namespace_label, key->file_id, 0, bytes); !added) {
      return qva_failure(added.error());
    }
    // Covers follow the same sorted order as the records written.
    pack.covers.push_back(manifest::format_shard_key(key->namespace_label, key->file_id));
    if (progress) progress(ProgressStage::BootPack, ++done, kept.size());
  }
  if (auto finished = std::move(*writer).finish(); !finished) return qva_failure(finished.error());

  // Size and digest are taken from the finished file as read back, so they describe the compressed
  // archive on disk rather than the records.
  auto bytes = common::read_file(pending->temp_path());
  if (!bytes) {
    return std::unexpected(ToolError::validation(
        fmt::format("re-read boot pack {}: {}", quoted(path), bytes.error().to_string())));
  }
  pack.size = bytes->size();
  pack.sha256 = manifest::sha256_hex(*bytes);
  // An empty pack still reports its stage once, as 0 of 0.
  if (progress && kept.empty()) progress(ProgressStage::BootPack, 0, 0);
  // The same pack already in place stays: its readers and caches keep it.
  if (!holds_bytes(path, *bytes)) staged.pending.emplace(std::move(*pending));
  return staged;
}

}  // namespace detail

ToolResult<manifest::BootPack> write_boot_pack(const RecordMap& records, std::uint32_t landblock,
                                               const std::filesystem::path& output_dir,
                                               const ProgressFn& progress) {
  const BundleSource source(records);
  const detail::BootInput input{
      source, [&](const dat::NamespacedKey& key) { return records.contains(key); },
      [&](const dat::NamespacedKey& key) -> ToolResult<std::vector<std::uint8_t>> {
        // at cannot fail here: stage_boot_pack reads only keys for which `has`, that is contains,
        // returned true.
        const auto& bytes = records.at(key);
        return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
      }};
  QUARVEL_TRY(auto staged, detail::stage_boot_pack(input, landblock, output_dir, progress));
  QUARVEL_TRY_VOID(staged.commit(output_dir));
  return std::move(staged.pack);
}

}  // namespace quarvel::tools
