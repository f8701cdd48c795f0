#pragma once
// Synthetic worlds: portal, cell and local DAT databases that look like the game's own,
// for demos, tests and benchmarks.
//
// A world is a square grid of landblocks around the spawn landblock (each with its
// terrain and LandblockInfo record, objects and buildings naming models in portal.dat,
// and environment cells), a model library in portal.dat (setup models with parts, some
// nested several levels and some chains deeper than the dependency walk follows;
// graphics objects with surface lists; surfaces; surface textures listing several
// textures; textures of several formats, some naming default palettes; palettes), the
// boot pack's essential records, and filler records of realistic sizes in all three
// databases. A share of the records is LRS-compressed and a share of the filler repeats
// earlier contents byte for byte.
//
// The same options always give byte-identical files: everything comes from one
// splitmix64-seeded xoshiro256** stream consumed in a fixed order.
//
// Sizes: the databases together come to about `size` bytes on disk (portal 60%, cell
// 30%, local 10%); a size below the world's fixed core gives just the core (~1 MB).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarvel::tools::gen_world {

inline constexpr std::uint64_t kDefaultWorldSize = 2'000'000;
/// Each database addresses at most 4 GiB; portal.dat holds 60% of the world.
inline constexpr std::uint64_t kMaxWorldSize = 6ull << 30;
inline constexpr std::uint32_t kDefaultSpawnLandblock = 0xA9B4;

struct WorldOptions {
  std::filesystem::path output_dir;
  std::uint64_t size = kDefaultWorldSize;  // REQUIRES: <= kMaxWorldSize
  std::uint64_t seed = 1;
  /// Only the low 16 bits are used (x in bits 8-15, y in bits 0-7), as the pipeline does.
  std::uint32_t spawn_landblock = kDefaultSpawnLandblock;
};

struct DatabaseSummary {
  std::string file;               // "portal.dat", "cell.dat", "local.dat"
  std::uint64_t records = 0;
  std::uint64_t compressed = 0;   // records stored LRS-compressed
  std::uint64_t duplicates = 0;   // records whose contents repeat an earlier record's
  std::uint64_t bytes = 0;        // file length
};

struct WorldSummary {
  std::vector<DatabaseSummary> databases;  // portal, cell, local
  std::uint32_t spawn_landblock = 0;       // low 16 bits of the option
  std::uint32_t grid_min = 0;              // landblock numbers of the grid's corners
  std::uint32_t grid_max = 0;

  std::uint64_t records() const;
  std::uint64_t bytes() const;
};

/// Called now and then with the bytes written so far and the planned total.
using ProgressFn = std::function<void(std::uint64_t done, std::uint64_t total)>;

/// Writes output_dir/portal.dat, cell.dat and local.dat (creating output_dir with its
/// parents). Each is written under a temporary name in output_dir and renamed into
/// place once all three are complete; on failure the temporaries are removed and any
/// existing files stay as they were. The error is one line naming the file in quoted
/// form, e.g. `"out/portal.dat": No space left on device (os error 28)`.
[[nodiscard]] std::expected<WorldSummary, std::string> generate_world(
    const WorldOptions& options, const ProgressFn& progress = {});

/// Parses a size: decimal digits, optionally followed by a unit: B, KB, MB, GB, TB
/// (powers of 1000) or KiB, MiB, GiB, TiB (powers of 1024), in any letter case. nullopt
/// for anything else or a value beyond 2^64 - 1.
[[nodiscard]] std::optional<std::uint64_t> parse_size(std::string_view text);

}  // namespace quarvel::tools::gen_world
