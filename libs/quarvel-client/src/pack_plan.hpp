#pragma once
// Choosing how to fetch a set of wanted records: from their shards, one request each, or
// from the packs, as ranges of a few files. The planner turns the records' places in the
// packs into ranges; the cost model weighs both ways; the assembler collects a pack's
// bytes as they arrive into the wanted contents and hands each over decoded.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quarvel/client/store.hpp"
#include "quarvel/manifest/pack_index.hpp"

namespace quarvel::client::detail {

/// The default largest gap between two wanted contents that one range spans. Measured
/// on a generated 256 MiB world, packs in closure order from the spawn point, over the
/// closures of the 20 landblocks farthest from it (bench_packs gaps/*): no gap, 193
/// ranges a closure; 1 KiB, 123 (2% fetched and not wanted); 4 KiB, 107 (8%); 16 KiB and
/// more, 105, the tenth of the wanted bytes allowed being spent by then. Past 4 KiB the
/// budget decides, so a larger gap buys a range or two for more waste.
inline constexpr std::uint64_t kDefaultPackGap = std::uint64_t{4} << 10;
/// The bytes fetched and not wanted that merging may add, as a share of the wanted bytes.
inline constexpr double kDefaultWasteShare = 0.10;

struct PackPlanOptions {
  std::uint64_t max_gap = kDefaultPackGap;
  double waste_share = kDefaultWasteShare;
};

/// The ranges of one pack.
struct PackRanges {
  std::size_t pack = 0;  // position in PackIndex::packs
  std::vector<ByteRange> ranges;  // ascending, apart
};

struct PackPlan {
  std::vector<PackRanges> packs;  // by pack number
  std::uint64_t wanted = 0;       // stored bytes of the distinct contents wanted
  std::uint64_t fetched = 0;      // bytes of the ranges
  std::size_t ranges = 0;
};

/// Ranges covering every content of `wanted` (duplicates allowed): contents that touch
/// are one range; gaps of at most `max_gap` bytes are spanned, smallest first, while the
/// bytes they add stay within `waste_share` of the wanted bytes.
[[nodiscard]] PackPlan plan_pack_ranges(std::span<const manifest::PackLocation> wanted,
                                        const PackPlanOptions& options = {});

/// What a way of fetching costs.
struct FetchCost {
  std::uint64_t rounds = 0;    // round trips, one after another
  std::uint64_t requests = 0;  // requests made
  std::uint64_t bytes = 0;     // bytes moved
};

/// The cost model's weights, in bytes: a round trip is what a modest link (2.5 MB/s at
/// 25 ms) moves meanwhile; a request is what a CDN bills as much for as for its bytes
/// (about $0.0075 per 10,000 requests against $0.085 per GB: 8.8 KB).
inline constexpr std::uint64_t kRoundTripWeight = 64 << 10;
inline constexpr std::uint64_t kRequestWeight = 8 << 10;
[[nodiscard]] inline std::uint64_t weigh(const FetchCost& c) {
  return c.rounds * kRoundTripWeight + c.requests * kRequestWeight + c.bytes;
}

/// Fetching `count` shards of `bytes` in all, `parallel` at a time.
[[nodiscard]] FetchCost shard_cost(std::size_t count, std::uint64_t bytes, std::size_t parallel);
/// Fetching the ranges of `plan` from a store that answers ranges as `support` says
/// (None: each pack read from its start to its last range).
[[nodiscard]] FetchCost pack_cost(const PackPlan& plan, RangeSupport support, std::size_t parallel);

/// A wanted content: where it is in the packs and what it decodes to.
struct WantedContent {
  manifest::PackLocation at;
  std::vector<std::uint8_t> stored;  // filled as the pack's bytes arrive
};

/// Collects the bytes of one pack's ranges into its wanted contents. REQUIRES: contents
/// of one pack, ascending by offset, none overlapping.
class PackAssembler {
 public:
  explicit PackAssembler(std::vector<WantedContent> contents);
  /// Bytes at `offset` of the pack (a RangeSink's).
  void take(std::uint64_t offset, std::span<const std::uint8_t> bytes);
  [[nodiscard]] std::size_t size() const { return contents_.size(); }
  [[nodiscard]] const manifest::PackLocation& location(std::size_t i) const { return contents_[i].at; }
  /// Content `i` as the record's bytes (decompressed into exactly its size when stored
  /// compressed), or why it cannot be; the caller checks them against the digest.
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> decode(std::size_t i);

 private:
  std::vector<WantedContent> contents_;
};

}  // namespace quarvel::client::detail
