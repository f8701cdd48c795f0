/*
 * Encodes and decodes the two binary files of a closure index. A directory lists, per grid region,
 * a part's landblock count, size and SHA-256. A part maps each landblock of one region to the
 * sorted set of namespaced file keys it needs. Both files share an 8-byte header (magic, version,
 * region shift, and a little-endian 16-bit word that is the region in a part and 0 in the
 * directory) and a 4-byte trailing magic, which framed_body checks and Cursor reads between. Lists
 * are stored ascending as ULEB128 deltas: encoders abort when the caller breaks an ordering rule,
 * while decoders return a ClosureIndexError for the same break. A lookup goes through part_of to
 * find the part, then through closure_of for the keys.
 */
#include "quarvel/manifest/closure_index.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "quarvel/common/binary.hpp"
#include "quarvel/manifest/catalog.hpp"

namespace quarvel::manifest {
namespace {

using common::BinReader;

[[noreturn]] void closure_index_precondition(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::abort();
}

// Writes the low byte first, the order the part reader uses to rebuild the region from bytes 6 and
// 7.
void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

std::unexpected<ClosureIndexError> bad(std::string_view what, std::string_view why, std::size_t at) {
  return std::unexpected(ClosureIndexError{fmt::format("{}: {} at offset {}", what, why, at)});
}

// The parts of both files' decoders: a cursor over the body between the magics, whose
// errors name the file kind and the offset.
class Cursor {
 public:
  // what names the file kind in every error message. The body still holds the 8-byte header, which
  // each reader skips first.
  Cursor(std::span<const std::uint8_t> body, std::string_view what) : r_(body), what_(what) {}

  std::size_t position() const { return r_.position(); }
  bool at_end() const { return r_.remaining() == 0; }
  std::unexpected<ClosureIndexError> fail(std::string_view why, std::size_t at) const {
    return bad(what_, why, at);
  }

  std::expected<std::uint64_t, ClosureIndexError> uleb(std::string_view field) {
    std::size_t pos = r_.position();
    const std::size_t start = pos;
    auto v = read_uleb128(r_.data(), pos);
    if (!v) return fail(fmt::format("{} does not read", field), start);
    r_.set_position(pos);
    return *v;
  }
  // The start offset is kept so that a too-large value is reported where its encoding begins, not
  // after it.
  std::expected<std::uint32_t, ClosureIndexError> u32_uleb(std::string_view field) {
    const std::size_t start = r_.position();
    auto v = uleb(field);
    if (!v) return std::unexpected(v.error());
    if (*v > 0xFFFFFFFFu) return fail(fmt::format("{} {} does not fit 32 bits", field, *v), start);
    return static_cast<std::uint32_t>(*v);
  }
  std::expected<std::uint16_t, ClosureIndexError> u16(std::string_view field) {
    const std::size_t start = r_.position();
    auto v = r_.u16();
    if (!v) return fail(fmt::format("{} does not read", field), start);
    return *v;
  }
  std::expected<std::span<const std::uint8_t>, ClosureIndexError> bytes(std::size_t n, std::string_view field) {
    const std::size_t start = r_.position();
    auto v = r_.bytes(n);
    if (!v) return fail(fmt::format("{} does not read", field), start);
    return *v;
  }

 private:
  BinReader r_;
  std::string_view what_;
};

// Checks the fixed ends shared by both files and returns the body between them.
std::expected<std::span<const std::uint8_t>, ClosureIndexError> framed_body(
    std::span<const std::uint8_t> bytes, const std::array<std::uint8_t, 4>& magic,
    const std::array<std::uint8_t, 4>& trailing, std::string_view what) {
  // This is the 8-byte header plus the 4-byte trailing magic.
  constexpr std::size_t kFixed = 8 + 4;
  if (bytes.size() < kFixed) return bad(what, "truncated", bytes.size());
  if (!std::equal(magic.begin(), magic.end(), bytes.begin())) return bad(what, "bad magic", 0);
  if (bytes[4] != kClosureIndexVersion) {
    return bad(what, fmt::format("unsupported version {} (this build reads {})", bytes[4], kClosureIndexVersion), 4);
  }
  if (bytes[5] > kMaxRegionShift) return bad(what, fmt::format("region shift {} is above 8", bytes[5]), 5);
  if (!std::equal(trailing.begin(), trailing.end(), bytes.end() - 4)) {
    return bad(what, "bad trailing magic (truncated or corrupted)", bytes.size() - 4);
  }
  // The returned span keeps the header and drops only the trailing magic, so Cursor offsets match
  // offsets in the file.
  return bytes.subspan(0, bytes.size() - 4);
}

// ---- key lists ----

struct NamespaceTable {
  std::vector<std::string> labels;
  // Binary search over the sorted labels. The result is meaningful only when ns is present, which
  // callers must ensure.
  std::size_t index_of(std::string_view ns) const {
    return static_cast<std::size_t>(std::lower_bound(labels.begin(), labels.end(), ns) - labels.begin());
  }
};

// REQUIRES: keys ascending without repeats, every namespace in the table.
void encode_keys(std::vector<std::uint8_t>& out, const NamespaceTable& table, const std::vector<ClosureKey>& keys) {
  // Keys sorted by namespace keep each namespace contiguous, so a run is a maximal stretch of one
  // namespace.
  std::size_t runs = 0;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i == 0 || keys[i].ns != keys[i - 1].ns) ++runs;
  }
  write_uleb128(out, runs);
  // Example: keys (a,3),(a,7),(b,2) with table [a,b] encode as runs 2; then 0, count 2, deltas
  // 3,4; then 1, count 1, delta 2.
  for (std::size_t i = 0; i < keys.size();) {
    std::size_t end = i;
    while (end < keys.size() && keys[end].ns == keys[i].ns) ++end;
    write_uleb128(out, table.index_of(keys[i].ns));
    write_uleb128(out, end - i);
    // Deltas restart at 0 in each run, so a run's first id is written as is.
    std::uint32_t previous = 0;
    for (std::size_t k = i; k < end; ++k) {
      if (k > i && keys[k].file_id <= previous) closure_index_precondition("closure keys must ascend without repeats");
      write_uleb128(out, keys[k].file_id - previous);
      previous = keys[k].file_id;
    }
    i = end;
  }
}

std::expected<std::vector<ClosureKey>, ClosureIndexError> decode_keys(Cursor& c, const NamespaceTable& table) {
  std::vector<ClosureKey> keys;
  const std::size_t runs_at = c.position();
  auto runs = c.uleb("key run count");
  if (!runs) return std::unexpected(runs.error());
  // Runs need strictly rising namespace numbers, so there can be no more runs than labels.
  if (*runs > table.labels.size()) return c.fail(fmt::format("{} key runs, more than the namespaces", *runs), runs_at);
  std::optional<std::uint64_t> previous_ns;
  for (std::uint64_t run = 0; run < *runs; ++run) {
    const std::size_t ns_at = c.position();
    auto ns = c.uleb("namespace number");
    if (!ns) return std::unexpected(ns.error());
    if (*ns >= table.labels.size() || (previous_ns && *ns <= *previous_ns)) {
      return c.fail(fmt::format("namespace number {} out of order or range", *ns), ns_at);
    }
    previous_ns = *ns;
    const std::size_t count_at = c.position();
    auto count = c.uleb("id count");
    if (!count) return std::unexpected(count.error());
    // An empty run could never come from encode_keys, which only emits namespaces that have keys.
    if (*count == 0) return c.fail("an empty key run", count_at);
    std::uint64_t id = 0;
    for (std::uint64_t k = 0; k < *count; ++k) {
      const std::size_t at = c.position();
      auto delta = c.uleb("file id");
      if (!delta) return std::unexpected(delta.error());
      // A zero first delta is allowed because file id 0 is valid. After that, zero would repeat an
      // id.
      if (k > 0 && *delta == 0) return c.fail("a repeated file id", at);
      // This is written as a subtraction so that id + delta cannot wrap before the test.
      if (*delta > 0xFFFFFFFFu - id) return c.fail("file id beyond 32 bits", at);
      id += *delta;
      keys.push_back(ClosureKey{table.labels[*ns], static_cast<std::uint32_t>(id)});
    }
  }
  return keys;
}

// Numbers ascending without repeats: the first as is, then distances of 1 or more.
std::expected<std::vector<std::uint32_t>, ClosureIndexError> decode_ascending(Cursor& c, std::uint64_t limit,
                                                                              std::string_view what) {
  auto count = c.uleb(fmt::format("{} count", what));
  if (!count) return std::unexpected(count.error());
  std::vector<std::uint32_t> out;
  std::uint64_t value = 0;
  for (std::uint64_t i = 0; i < *count; ++i) {
    const std::size_t at = c.position();
    auto delta = c.uleb(what);
    if (!delta) return std::unexpected(delta.error());
    if (i > 0 && *delta == 0) return c.fail(fmt::format("a repeated {}", what), at);
    // The first test keeps value + delta from wrapping. The second keeps every number below limit,
    // so with limit 0 only an empty list decodes.
    if (*delta >= limit || value + *delta >= limit) return c.fail(fmt::format("{} out of range", what), at);
    value += *delta;
    out.push_back(static_cast<std::uint32_t>(value));
  }
  return out;
}

// This mirrors decode_ascending: a count, the first value from 0, then gaps of at least 1.
void encode_ascending(std::vector<std::uint8_t>& out, std::span<const std::uint32_t> values) {
  write_uleb128(out, values.size());
  std::uint32_t previous = 0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0 && values[i] <= previous) closure_index_precondition("closure numbers must ascend without repeats");
    write_uleb128(out, values[i] - previous);
    previous = values[i];
  }
}

void begin_file(std::vector<std::uint8_t>& out, const std::array<std::uint8_t, 4>& magic, std::uint8_t shift,
                std::uint16_t word) {
  // The reader rejects a larger shift too, and 256 >> shift gives the grid side.
  if (shift > kMaxRegionShift) closure_index_precondition("closure region shift must be at most 8");
  out.insert(out.end(), magic.begin(), magic.end());
  out.push_back(kClosureIndexVersion);
  out.push_back(shift);
  put_u16(out, word);
}

}  // namespace

std::array<ClosureKey, 2> implied_landblock_keys(std::uint32_t landblock) {
  // Only the low 16 bits of the landblock count. For example, landblock 0x1234 gives ids
  // 0x1234FFFE and 0x1234FFFF in kLandblockNamespace.
  const std::uint32_t lb = landblock & 0xFFFF;
  return {ClosureKey{std::string(kLandblockNamespace), (lb << 16) | 0xFFFE},
          ClosureKey{std::string(kLandblockNamespace), (lb << 16) | 0xFFFF}};
}

// ---- the directory ----

std::vector<std::uint8_t> ClosureDirectory::encode() const {
  std::vector<std::uint8_t> out;
  begin_file(out, kClosureDirectoryMagic, region_shift, 0);
  write_uleb128(out, landblocks);
  // The header total is not checked against the parts here; read_from rejects a mismatch.
  write_uleb128(out, parts.size());
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0 && parts[i].region <= parts[i - 1].region) {
      closure_index_precondition("closure parts must ascend by region");
    }
    put_u16(out, parts[i].region);
    write_uleb128(out, parts[i].landblocks);
    write_uleb128(out, parts[i].size);
    out.insert(out.end(), parts[i].sha256.begin(), parts[i].sha256.end());
  }
  out.insert(out.end(), kClosureDirectoryTrailingMagic.begin(), kClosureDirectoryTrailingMagic.end());
  return out;
}

std::expected<ClosureDirectory, ClosureIndexError> ClosureDirectory::read_from(std::span<const std::uint8_t> bytes) {
  constexpr std::string_view kWhat = "closure directory";
  auto body = framed_body(bytes, kClosureDirectoryMagic, kClosureDirectoryTrailingMagic, kWhat);
  if (!body) return std::unexpected(body.error());
  ClosureDirectory dir;
  dir.region_shift = bytes[5];
  Cursor c(*body, kWhat);
  (void)c.bytes(8, "header");  // checked above
  auto landblocks = c.uleb("landblock count");
  if (!landblocks) return std::unexpected(landblocks.error());
  dir.landblocks = *landblocks;
  auto count = c.uleb("part count");
  if (!count) return std::unexpected(count.error());
  std::uint64_t listed = 0;
  for (std::uint64_t i = 0; i < *count; ++i) {
    const std::size_t at = c.position();
    ClosurePartRef part;
    auto region = c.u16("region");
    if (!region) return std::unexpected(region.error());
    part.region = *region;
    if (!dir.parts.empty() && part.region <= dir.parts.back().region) {
      return c.fail(fmt::format("region 0x{:04X} out of order", part.region), at);
    }
    // The grid is side × side regions, with the high byte as one coordinate and the low byte as
    // the other. For example, shift 3 gives side 32: 0x1F05 passes and 0x2000 fails.
    const std::uint32_t side = 256u >> dir.region_shift;
    if ((part.region >> 8) >= side || (part.region & 0xFF) >= side) {
      return c.fail(fmt::format("region 0x{:04X} is outside the grid", part.region), at);
    }
    auto lbs = c.uleb("landblock count");
    if (!lbs) return std::unexpected(lbs.error());
    part.landblocks = *lbs;
    // Capping each part at 0x10000 keeps the running sum from wrapping. The part count is bounded
    // by the file length, since each entry takes at least 36 bytes.
    listed += std::min<std::uint64_t>(*lbs, 0x10000);
    auto size = c.uleb("size");
    if (!size) return std::unexpected(size.error());
    part.size = *size;
    auto digest = c.bytes(kSha256Size, "sha256");
    if (!digest) return std::unexpected(digest.error());
    std::copy(digest->begin(), digest->end(), part.sha256.begin());
    dir.parts.push_back(part);
  }
  if (!c.at_end()) return c.fail("bytes after the last part", c.position());
  if (listed != dir.landblocks) {
    // Offset 8 is where the header's landblock count is encoded.
    return c.fail(fmt::format("parts list {} landblocks, the header {}", listed, dir.landblocks), 8);
  }
  return dir;
}

const ClosurePartRef* ClosureDirectory::part_of(std::uint32_t landblock) const {
  // Parts ascend by region, which the reader enforces, so a binary search finds the one part. It
  // returns null when no part covers that region.
  const std::uint16_t region = closure_region(landblock, region_shift);
  const auto it = std::lower_bound(parts.begin(), parts.end(), region,
                                   [](const ClosurePartRef& p, std::uint16_t r) { return p.region < r; });
  return it != parts.end() && it->region == region ? &*it : nullptr;
}

// ---- a part ----

std::vector<std::uint8_t> ClosurePart::encode() const {
  // The table collects every namespace used by a group or a landblock. Sorting and removing
  // duplicates lets index_of find each one and matches the strict order read_from demands.
  NamespaceTable table;
  for (const auto& group : groups) {
    for (const auto& key : group) table.labels.push_back(key.ns);
  }
  for (const auto& lb : landblocks) {
    for (const auto& key : lb.keys) table.labels.push_back(key.ns);
  }
  std::sort(table.labels.begin(), table.labels.end());
  table.labels.erase(std::unique(table.labels.begin(), table.labels.end()), table.labels.end());

  std::vector<std::uint8_t> out;
  begin_file(out, kClosurePartMagic, region_shift, region);
  write_uleb128(out, table.labels.size());
  for (const auto& label : table.labels) {
    if (label.empty()) closure_index_precondition("closure namespaces must not be empty");
    write_uleb128(out, label.size());
    out.insert(out.end(), label.begin(), label.end());
  }
  write_uleb128(out, groups.size());
  for (const auto& group : groups) encode_keys(out, table, group);
  write_uleb128(out, landblocks.size());
  std::uint32_t previous = 0;
  for (std::size_t i = 0; i < landblocks.size(); ++i) {
    const auto& lb = landblocks[i];
    if (i > 0 && lb.landblock <= previous) closure_index_precondition("closure landblocks must ascend");
    if (closure_region(lb.landblock, region_shift) != region) {
      closure_index_precondition("closure landblocks must be in their part's region");
    }
    // Landblocks are stored as gaps from the previous one, the first from 0.
    write_uleb128(out, lb.landblock - previous);
    previous = lb.landblock;
    for (const std::uint32_t g : lb.groups) {
      if (g >= groups.size()) closure_index_precondition("closure group number out of range");
    }
    encode_ascending(out, lb.groups);
    encode_keys(out, table, lb.keys);
  }
  out.insert(out.end(), kClosurePartTrailingMagic.begin(), kClosurePartTrailingMagic.end());
  return out;
}

std::expected<ClosurePart, ClosureIndexError> ClosurePart::read_from(std::span<const std::uint8_t> bytes) {
  constexpr std::string_view kWhat = "closure part";
  auto body = framed_body(bytes, kClosurePartMagic, kClosurePartTrailingMagic, kWhat);
  if (!body) return std::unexpected(body.error());
  ClosurePart part;
  part.region_shift = bytes[5];
  // The region is stored low byte first, as put_u16 wrote it.
  part.region = static_cast<std::uint16_t>(bytes[6] | (std::uint32_t(bytes[7]) << 8));
  const std::uint32_t side = 256u >> part.region_shift;
  if ((part.region >> 8) >= side || (part.region & 0xFF) >= side) {
    return bad(kWhat, fmt::format("region 0x{:04X} is outside the grid", part.region), 6);
  }
  Cursor c(*body, kWhat);
  (void)c.bytes(8, "header");  // checked above

  NamespaceTable table;
  auto ns_count = c.uleb("namespace count");
  if (!ns_count) return std::unexpected(ns_count.error());
  for (std::uint64_t i = 0; i < *ns_count; ++i) {
    const std::size_t at = c.position();
    auto length = c.uleb("namespace length");
    if (!length) return std::unexpected(length.error());
    if (*length == 0) return c.fail("an empty namespace", at);
    // Rejecting a length above the file size before the cast keeps an oversized count from being
    // truncated to size_t.
    if (*length > bytes.size()) return c.fail("namespace longer than the file", at);
    auto label = c.bytes(static_cast<std::size_t>(*length), "namespace");
    if (!label) return std::unexpected(label.error());
    std::string text(label->begin(), label->end());
    if (!table.labels.empty() && text <= table.labels.back()) return c.fail("namespaces out of order", at);
    table.labels.push_back(std::move(text));
  }

  auto group_count = c.uleb("group count");
  if (!group_count) return std::unexpected(group_count.error());
  for (std::uint64_t g = 0; g < *group_count; ++g) {
    auto keys = decode_keys(c, table);
    if (!keys) return std::unexpected(keys.error());
    part.groups.push_back(std::move(*keys));
  }

  // Groups are decoded before landblocks, so their count can bound each landblock's group numbers.
  auto lb_count = c.uleb("landblock count");
  if (!lb_count) return std::unexpected(lb_count.error());
  std::uint64_t landblock = 0;
  for (std::uint64_t i = 0; i < *lb_count; ++i) {
    const std::size_t at = c.position();
    auto delta = c.uleb("landblock");
    if (!delta) return std::unexpected(delta.error());
    if (i > 0 && *delta == 0) return c.fail("a repeated landblock", at);
    // The first test keeps landblock + delta from wrapping in 64 bits.
    if (*delta > 0xFFFF || landblock + *delta > 0xFFFF) return c.fail("landblock beyond 0xFFFF", at);
    landblock += *delta;
    if (closure_region(static_cast<std::uint32_t>(landblock), part.region_shift) != part.region) {
      return c.fail(fmt::format("landblock 0x{:04X} is not in region 0x{:04X}", landblock, part.region), at);
    }
    LandblockClosure lb;
    lb.landblock = static_cast<std::uint16_t>(landblock);
    auto groups = decode_ascending(c, part.groups.size(), "group number");
    if (!groups) return std::unexpected(groups.error());
    lb.groups = std::move(*groups);
    auto keys = decode_keys(c, table);
    if (!keys) return std::unexpected(keys.error());
    lb.keys = std::move(*keys);
    part.landblocks.push_back(std::move(lb));
  }
  if (!c.at_end()) return c.fail("bytes after the last landblock", c.position());
  return part;
}

// Returns nullopt for a landblock the part does not list. Otherwise it merges the two implied
// keys, the landblock's own keys and the keys of each group it names, then sorts and dedups them
// so each key appears once.
std::optional<std::vector<ClosureKey>> ClosurePart::closure_of(std::uint32_t landblock) const {
  const auto it = std::lower_bound(landblocks.begin(), landblocks.end(), landblock,
                                   [](const LandblockClosure& lb, std::uint32_t v) { return lb.landblock < v; });
  if (it == landblocks.end() || it->landblock != landblock) return std::nullopt;
  std::vector<ClosureKey> out;
  for (auto& key : implied_landblock_keys(landblock)) out.push_back(std::move(key));
  out.insert(out.end(), it->keys.begin(), it->keys.end());
  for (const std::uint32_t g : it->groups) {
    // Decoded group numbers are already below groups.size(), but a part built in memory has no
    // such check.
    if (g < groups.size()) out.insert(out.end(), groups[g].begin(), groups[g].end());
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// ---- names ----

std::string closure_part_name(const Sha256Digest& digest) {
  return fmt::format("{}.bin", hex_lower(std::span(digest.data(), kShortDigestSize)));
}

std::string closure_directory_path(const Sha256Digest& digest) {
  return fmt::format("{}/index-{}.bin", kClosureDir, hex_lower(std::span(digest.data(), kShortDigestSize)));
}

// The part goes in the same folder as the directory file: everything up to and including the last
// '/', or none. For example, "c/index-ab.bin" gives "c/" followed by the part name.
std::string closure_part_path(std::string_view directory_rel, const Sha256Digest& digest) {
  const std::size_t slash = directory_rel.rfind('/');
  const std::string_view dir = slash == std::string_view::npos ? std::string_view() : directory_rel.substr(0, slash + 1);
  return fmt::format("{}{}", dir, closure_part_name(digest));
}

}  // namespace quarvel::manifest
