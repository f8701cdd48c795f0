#pragma once
// What a caller passes to either pipeline entry point, and the small text helpers the
// stages share.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "quarvel/manifest/pack_index.hpp"
#include "quarvel/tools/error.hpp"

namespace quarvel::tools {

/// The phases a run reports progress for, in the order they happen.
enum class ProgressStage { Loading, Shards, BootPack, Packs };

/// Called with (stage, items done, items in the stage). The library never draws
/// anything itself; a command line turns these calls into a display.
using ProgressFn = std::function<void(ProgressStage, std::uint64_t, std::uint64_t)>;

/// What a run is about to put in place, once everything is written and before anything
/// is renamed: the bytes manifest.json will hold, and files holding the bytes the boot
/// pack and each catalog will have (a temporary, or the file in place when it keeps its
/// bytes). Valid only during the call it is passed to.
struct StagedTree {
  std::span<const std::uint8_t> manifest;
  std::filesystem::path boot_pack;
  std::vector<std::pair<std::string, std::filesystem::path>> catalogs;  // layout 2, by label
};

/// Signs a staged tree: the envelope to put at manifest.sig, renamed into place right
/// before manifest.json, or nothing to keep the envelope in place as it is. An error
/// fails the run with the tree as it was.
using SignFn = std::function<ToolResult<std::optional<std::string>>(const StagedTree&)>;

struct DatShardOptions {
  std::filesystem::path output_dir{};
  std::optional<std::filesystem::path> input{};  // a QVA archive; when set, DAT paths are ignored
  std::optional<std::filesystem::path> eor_portal{};
  std::optional<std::filesystem::path> eor_cell{};
  std::optional<std::filesystem::path> eor_local{};
  std::uint32_t spawn_landblock = 0xA9B4;
  std::uint8_t layout = 2;  // informational; the caller picks the entry point
  /// Workers that read, hash and write in parallel; 0 means one per online CPU. The
  /// tree written is the same for every count.
  unsigned jobs = 0;
  /// Optional progress reporting; empty means none.
  ProgressFn progress{};
  /// Optional: signs the tree with the rest of the run (see SignFn); empty means the
  /// run leaves manifest.sig alone.
  SignFn sign{};
  /// Layout 2: write packs beside the shards (packs.hpp), closed at about this many
  /// stored bytes each.
  bool packs = false;
  std::uint64_t pack_target_size = manifest::kDefaultPackTargetSize;
};

/// The current UTC time as YYYY-MM-DDTHH:MM:SSZ (a clock before 1970 counts as 1970).
[[nodiscard]] std::string iso_8601_now();
/// The same text for `seconds` since 1970-01-01T00:00:00Z.
[[nodiscard]] std::string iso_8601_at(std::uint64_t seconds);

/// 32 lowercase hexadecimal characters, high nibble first.
[[nodiscard]] std::string hex_encode_16(std::span<const std::uint8_t, 16> bytes);

}  // namespace quarvel::tools
