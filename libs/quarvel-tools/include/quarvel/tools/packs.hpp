#pragma once
// Packs (quarvel/manifest/pack_index.hpp): the tree's records once more, in a few large
// QVA archives ordered so that what a player needs together lies together, and the
// index that maps every record to its range. Written by `dat-shard --packs`.
//
//   OUTPUT/packs/<short digest>.qva          a pack, named by its content
//   OUTPUT/packs/index-<short digest>.bin    the index, named by the manifest's "packs"
//
// Order (each distinct content once, where it is first met, keyed by the record that met
// it):
//   1. the boot pack's essential records (kEssentialIds);
//   2. landblock by landblock outward from the spawn (landblocks_outward), each one's
//      closure from the closure index, in key order: the records a landblock needs
//      follow the ones its nearer neighbours brought in, so a landblock near the spawn
//      lies in a few ranges;
//   3. every content not reached, in key order.
// A pack is closed once its stored bytes reach the target size. The same input, order
// and target give the same bytes and names.
//
// Updates: when the tree in the output directory names packs, the packs of it that still
// hold contents of the new tree are kept as they are and only the contents they lack go
// into new packs, so that a host or client that has the previous packs fetches only
// those. Everything is packed afresh (a repack) when the kept packs would carry more dead
// bytes than live ones, or when the packs would number more than twice what a repack
// writes plus kMaxExtraPacks: garbage stays below the live bytes, and an install's
// requests stay near the minimum. A previous pack is only kept once its bytes are read
// and match its size and SHA-256, and each content kept is identified by hashing it.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "quarvel/manifest/keys.hpp"
#include "quarvel/manifest/pack_index.hpp"
#include "quarvel/manifest/v2.hpp"
#include "quarvel/tools/closure_index.hpp"
#include "quarvel/tools/error.hpp"
#include "quarvel/tools/input.hpp"
#include "quarvel/tools/options.hpp"

namespace quarvel::tools {

/// A repack happens when live bytes fall below this share of the kept packs' bytes.
inline constexpr double kMinLivePackShare = 0.5;
/// ... or when packs number more than twice a repack's count plus this.
inline constexpr std::size_t kMaxExtraPacks = 8;

struct BuiltPacks {
  manifest::PackIndex index;
  std::vector<std::uint8_t> index_bytes;
  std::string index_rel;            // packs/index-<short digest>.bin
  std::uint64_t packs_size = 0;     // bytes of every pack the index names
  std::size_t packs_written = 0;    // packs this run wrote
  std::size_t packs_kept = 0;       // packs of the previous tree the index names again
  bool repacked = false;            // the previous tree had packs, none was kept
  std::uint64_t bytes_written = 0;  // bytes of the packs this run wrote
  bool index_written = false;       // the index was not in place before this run

  /// The manifest's "packs" member.
  [[nodiscard]] manifest::PackIndexRef ref() const;
};

/// The landblocks (low 16 bits: x << 8 | y) in the order packs take their closures:
/// rings of growing Chebyshev distance from `spawn`, within a ring nearer first
/// (Euclidean), then ascending.
[[nodiscard]] std::vector<std::uint32_t> landblocks_outward(std::span<const std::uint32_t> landblocks,
                                                            std::uint32_t spawn);

/// Record positions (in `index`'s key order), one per distinct content, in pack order
/// (see the top of this file); `digests` holds each record's digest. The closures are
/// those of `closure`.
[[nodiscard]] std::vector<std::size_t> pack_order(const InputIndex& index,
                                                  std::span<const manifest::Sha256Digest> digests,
                                                  const BuiltClosureIndex& closure, std::uint32_t spawn);

/// Writes the packs and their index under OUTPUT/packs/, keeping the previous tree's
/// packs as described above; `digests` and `sizes` are each record's, in key order.
/// Each pack is written under a temporary name and renamed to its name once complete (a
/// pack already there with its size is kept), the index after every pack it names:
/// nothing the tree in place reads is replaced. Errors:
/// Validation "create packs dir {}: {}", "write pack index {}: {}"; QvaWrite(pack path,
/// library text); a record that does not read, as InputIndex::read.
[[nodiscard]] ToolResult<BuiltPacks> write_packs(const InputIndex& index,
                                                 std::span<const manifest::Sha256Digest> digests,
                                                 std::span<const std::uint64_t> sizes,
                                                 const BuiltClosureIndex& closure, std::uint32_t spawn,
                                                 std::uint64_t target_size,
                                                 const std::filesystem::path& output_dir,
                                                 const ProgressFn& progress = {});

}  // namespace quarvel::tools
