#pragma once
// The shard pass both layouts share: every record read once, in the order the records
// lie in the input, hashed, and each distinct content stored once under its digest's
// name, by several workers at once. Internal to quarvel_tools.
//
// A shard already at its name with the right size is kept: its name is its content's
// digest. A new shard appears under its name only once complete (an unnamed file linked
// into place, or a temporary renamed), so neither a reader nor an interrupted run ever
// sees part of one under its final name.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

#include "quarvel/manifest/keys.hpp"
#include "quarvel/tools/input.hpp"

namespace quarvel::tools::detail {

enum class ShardNaming {
  Flat,      // shards/<64 hex>.bin (layout 1)
  Prefixed,  // shards/PP/<32 hex>.bin (layout 2)
};

struct StoredShards {
  std::vector<manifest::Sha256Digest> digests;  // per record, in key order
  std::vector<std::uint64_t> sizes;             // per record, in key order
  std::size_t distinct = 0;                     // distinct contents (shard files)
  std::size_t written = 0;                      // of which were not there already
};

/// The number of workers for `requested` (0: one per online CPU).
[[nodiscard]] unsigned worker_count(unsigned requested);

/// Runs the shard pass with `jobs` workers (worker_count). The error is the one a single
/// worker, going through the records in file order, would report: a record that does
/// not read (the first in load order) before anything else, then "create shards dir
/// {}: {}", then the first failing shard in file order: "create shard prefix dir {}:
/// {}" or "write {}: {}". `progress` hears (Shards, done, total) once per record, from
/// one thread at a time.
[[nodiscard]] ToolResult<StoredShards> store_shards(const InputIndex& index,
                                                    const std::filesystem::path& output_dir,
                                                    ShardNaming naming, unsigned jobs,
                                                    const ProgressFn& progress);

/// Runs `work(worker)` on `jobs` threads (the calling thread is one of them) and waits.
void run_workers(unsigned jobs, const std::function<void(unsigned worker)>& work);

}  // namespace quarvel::tools::detail
