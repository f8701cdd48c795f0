/*
 * Turns the pack locations of wanted records into byte ranges per pack, prices fetching them
 * against fetching shards, and gathers arriving pack bytes into buffers per record.
 * plan_pack_ranges sorts and deduplicates the locations, merges touching contents into runs, then
 * spans the cheapest gaps within a waste budget. shard_cost and pack_cost express both ways as
 * rounds, requests and bytes for weigh to compare. A PackAssembler is built from one pack's
 * contents and fed through take, then decode is called once per content.
 */
#include "pack_plan.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "quarvel/dat/archive.hpp"

namespace quarvel::client::detail {

// Sorting by pack, offset and length puts equal locations side by side, so unique leaves each
// distinct content once and wanted counts it once.
PackPlan plan_pack_ranges(std::span<const manifest::PackLocation> wanted, const PackPlanOptions& options) {
  std::vector<manifest::PackLocation> sorted(wanted.begin(), wanted.end());
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
    return std::tie(a.pack, a.offset, a.stored_length) < std::tie(b.pack, b.offset, b.stored_length);
  });
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());

  // Runs of contents that touch, per pack.
  struct Run {
    std::size_t pack;
    std::uint64_t begin;
    std::uint64_t end;
  };
  std::vector<Run> runs;
  PackPlan plan;
  for (const auto& at : sorted) {
    plan.wanted += at.stored_length;
    if (at.stored_length == 0) continue;  // nothing to fetch
    // Contents that overlap or touch (end >= offset) extend the current run; the run keeps the
    // larger end, so a content lying inside another adds nothing.
    if (!runs.empty() && runs.back().pack == at.pack && runs.back().end >= at.offset) {
      runs.back().end = std::max(runs.back().end, at.offset + at.stored_length);
    } else {
      runs.push_back(Run{at.pack, at.offset, at.offset + at.stored_length});
    }
  }

  // The gaps worth spanning, smallest first, while the budget lasts: the fewest ranges
  // for the bytes allowed.
  struct Gap {
    std::uint64_t bytes;
    std::size_t after;  // the run it follows
  };
  std::vector<Gap> gaps;
  for (std::size_t i = 0; i + 1 < runs.size(); ++i) {
    if (runs[i].pack != runs[i + 1].pack) continue;
    const std::uint64_t gap = runs[i + 1].begin - runs[i].end;
    if (gap <= options.max_gap) gaps.push_back(Gap{gap, i});
  }
  std::stable_sort(gaps.begin(), gaps.end(), [](const Gap& a, const Gap& b) { return a.bytes < b.bytes; });
  // A negative waste_share counts as 0. Example: 100,000 wanted bytes at 0.10 give a budget of
  // 10,000; gaps of 3,000, 4,000 and 5,000 spend 3,000, then 7,000, and the 5,000 gap exceeds the
  // 3,000 left.
  const auto budget = static_cast<std::uint64_t>(static_cast<double>(plan.wanted) * std::max(0.0, options.waste_share));
  std::vector<char> spanned(runs.size(), 0);
  std::uint64_t spent = 0;
  for (const Gap& g : gaps) {
    // Gaps ascend in size, so once one does not fit none after it will; spent never exceeds
    // budget, so the subtraction cannot wrap.
    if (g.bytes > budget - spent) break;
    spent += g.bytes;
    spanned[g.after] = 1;
  }

  for (std::size_t i = 0; i < runs.size(); ++i) {
    if (plan.packs.empty() || plan.packs.back().pack != runs[i].pack) plan.packs.push_back(PackRanges{runs[i].pack, {}});
    auto& ranges = plan.packs.back().ranges;
    // A spanned gap joins this run to the range the previous run ended; spanned is set only
    // between runs of one pack, so that range is in the current PackRanges.
    if (i > 0 && spanned[i - 1]) {
      ranges.back().length = runs[i].end - ranges.back().offset;
    } else {
      ranges.push_back(ByteRange{runs[i].begin, runs[i].end - runs[i].begin});
    }
  }
  for (const auto& p : plan.packs) {
    plan.ranges += p.ranges.size();
    for (const auto& r : p.ranges) plan.fetched += r.length;
  }
  return plan;
}

namespace {

// Ceiling division, with a parallelism of 0 taken as 1: 10 requests at 4 at a time take 3 rounds.
std::uint64_t rounds_for(std::uint64_t requests, std::size_t parallel) {
  const std::uint64_t p = std::max<std::size_t>(parallel, 1);
  return (requests + p - 1) / p;
}

}  // namespace

FetchCost shard_cost(std::size_t count, std::uint64_t bytes, std::size_t parallel) {
  return FetchCost{rounds_for(count, parallel), count, bytes};
}

FetchCost pack_cost(const PackPlan& plan, RangeSupport support, std::size_t parallel) {
  FetchCost cost;
  for (const auto& p : plan.packs) {
    switch (support) {
      case RangeSupport::Many: {
        // As the HTTP store splits them: a Range header of about 4,000 characters each.
        std::uint64_t header = 0;
        std::uint64_t requests = 1;
        for (const auto& r : p.ranges) {
          // Each range adds "first-last," with an inclusive last; a new request starts when adding
          // it would pass 4,000 characters, so each request holds at least one range.
          const std::uint64_t one = fmt::formatted_size("{}-{},", r.offset, r.offset + r.length - 1);
          if (header > 0 && header + one > 4000) {
            ++requests;
            header = 0;
          }
          header += one;
        }
        cost.requests += requests;
        for (const auto& r : p.ranges) cost.bytes += r.length;
        break;
      }
      case RangeSupport::One:
        cost.requests += p.ranges.size();
        for (const auto& r : p.ranges) cost.bytes += r.length;
        break;
      case RangeSupport::None:
        cost.requests += 1;
        // Without range support the pack is read from byte 0 through the end of its last range,
        // the ranges being ascending.
        cost.bytes += p.ranges.back().offset + p.ranges.back().length;
        break;
    }
  }
  cost.rounds = rounds_for(cost.requests, parallel);
  return cost;
}

PackAssembler::PackAssembler(std::vector<WantedContent> contents) : contents_(std::move(contents)) {
  for (auto& c : contents_) c.stored.assign(static_cast<std::size_t>(c.at.stored_length), 0);
}

void PackAssembler::take(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  const std::uint64_t end = offset + bytes.size();
  // Ascending, non-overlapping contents let partition_point find the first content ending after
  // offset. Example: a content at 100 of 50 bytes and 100 bytes arriving at 120 copy bytes 120 to
  // 150, 30 bytes, into stored[20].
  auto it = std::partition_point(contents_.begin(), contents_.end(), [&](const WantedContent& c) {
    return c.at.offset + c.at.stored_length <= offset;
  });
  for (; it != contents_.end() && it->at.offset < end; ++it) {
    const std::uint64_t from = std::max(offset, it->at.offset);
    const std::uint64_t to = std::min(end, it->at.offset + it->at.stored_length);
    if (from >= to) continue;
    std::memcpy(it->stored.data() + (from - it->at.offset), bytes.data() + (from - offset), to - from);
  }
}

std::expected<std::vector<std::uint8_t>, std::string> PackAssembler::decode(std::size_t i) {
  WantedContent& c = contents_[i];
  // An uncompressed content is moved out, leaving its buffer empty, so each content can be decoded
  // only once.
  if ((c.at.flags & manifest::kPackContentZstd) == 0) return std::move(c.stored);
  if (c.at.size > std::numeric_limits<std::uint32_t>::max()) return std::unexpected("a record of 4 GiB or more");
  auto out = dat::decompress_zstd(c.stored, static_cast<std::uint32_t>(c.at.size));
  if (!out) return std::unexpected(std::move(out.error()));
  if (out->size() != c.at.size) {
    return std::unexpected(fmt::format("{} bytes once decompressed where {} were expected", out->size(), c.at.size));
  }
  // Frees the compressed buffer once the output has the expected size.
  std::vector<std::uint8_t>().swap(c.stored);
  return std::move(*out);
}

}  // namespace quarvel::client::detail
