/*
 * Stores the tree's contents in files named by their SHA-256 digest, plus a pack index that maps
 * every namespace and file id key to a content number. Identical contents are stored once.
 * number_contents groups records by digest, and order_contents places essential records first,
 * then landblock closures outward from the spawn, then everything else. write_packs reads back the
 * previous tree's packs, keeps those that still hold enough wanted content, and writes only the
 * remaining contents through PackWriter. PackWriter starts a new pack once the stored bytes reach
 * the target. The encoded index is published under a name derived from its own digest.
 */
#include "quarvel/tools/packs.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "fs_util.hpp"
#include "staged.hpp"
#include "quarvel/common/file.hpp"
#include "quarvel/common/publish.hpp"
#include "quarvel/common/try.hpp"
#include "quarvel/dat/archive.hpp"
#include "quarvel/manifest/closure_index.hpp"
#include "quarvel/manifest/sha256_stream.hpp"
#include "quarvel/manifest/tree_paths.hpp"
#include "quarvel/tools/boot_pack.hpp"

namespace quarvel::tools {
namespace {

namespace fs = std::filesystem;
using manifest::Sha256Digest;

// The name a pack is written under until its digest, and so its name, is known.
constexpr std::string_view kPackBuildName = "pack.qva";
// A previous pack larger than this is not read back to be kept: it is packed afresh.
constexpr std::uint64_t kMaxKeptPackSize = std::uint64_t{1} << 30;
// A previous index larger than this is not read.
constexpr std::uint64_t kMaxPreviousIndexSize = std::uint64_t{256} << 20;

struct ContentDigestHash {
  // The first size_t-wide bytes of the digest serve as the hash; a SHA-256 digest's bytes are
  // already well spread.
  std::size_t operator()(const Sha256Digest& d) const noexcept {
    std::size_t h = 0;
    std::memcpy(&h, d.data(), sizeof h);
    return h;
  }
};
using DigestMap = std::unordered_map<Sha256Digest, std::uint64_t, ContentDigestHash>;

// The distinct contents of the input, numbered in the key order of their first record.
struct Contents {
  std::vector<std::uint64_t> of_record;   // per record
  std::vector<std::size_t> first_record;  // per content
};

// Example: digests A, B, A give of_record [0,1,0] and first_record [0,1].
Contents number_contents(std::span<const Sha256Digest> digests) {
  Contents out;
  out.of_record.reserve(digests.size());
  DigestMap seen;
  for (std::size_t i = 0; i < digests.size(); ++i) {
    const auto [it, inserted] = seen.try_emplace(digests[i], out.first_record.size());
    if (inserted) out.first_record.push_back(i);
    out.of_record.push_back(it->second);
  }
  return out;
}

// Record positions, one per content, in pack order.
std::vector<std::size_t> order_contents(const InputIndex& index, const Contents& contents,
                                        const BuiltClosureIndex& closure, std::uint32_t spawn) {
  std::vector<std::size_t> order;
  order.reserve(contents.first_record.size());
  std::vector<bool> placed(contents.first_record.size(), false);
  // take places each content at most once, through the first record that reaches it.
  auto take = [&](std::size_t record) {
    const std::uint64_t c = contents.of_record[record];
    if (placed[c]) return;
    placed[c] = true;
    order.push_back(record);
  };
  auto take_key = [&](std::string_view ns, std::uint32_t id) {
    // Keys that are not in the index are skipped.
    if (const auto at = index.find(ns, id)) take(*at);
  };

  for (const std::uint32_t id : kEssentialIds) take_key(dat::kWalkNamespace, id);

  // The closure index as the pipeline built it: every part decodes.
  std::vector<manifest::ClosurePart> parts;
  for (const auto& part : closure.parts) {
    // Parts that fail to decode are skipped, along with their landblocks.
    if (auto decoded = manifest::ClosurePart::read_from(part.bytes)) parts.push_back(std::move(*decoded));
  }
  std::unordered_map<std::uint32_t, const manifest::ClosurePart*> part_of;
  std::vector<std::uint32_t> landblocks;
  for (const auto& part : parts) {
    for (const auto& lb : part.landblocks) {
      // emplace keeps the first part for a landblock listed in several parts; the repeated entries
      // in landblocks are dropped by landblocks_outward.
      part_of.emplace(lb.landblock, &part);
      landblocks.push_back(lb.landblock);
    }
  }
  for (const std::uint32_t lb : landblocks_outward(landblocks, spawn)) {
    // at() cannot miss, since every ordered landblock was inserted into part_of above.
    const auto keys = part_of.at(lb)->closure_of(lb);
    if (!keys) continue;
    for (const auto& key : *keys) take_key(key.ns, key.file_id);
  }

  // Everything not yet placed follows in key order, so the order holds exactly one record per
  // content.
  for (std::size_t i = 0; i < contents.of_record.size(); ++i) take(i);
  return order;
}

// ---- the previous tree's packs ----

// A pack of the tree in place, read back: its listing and, per content, the digest of
// what it holds (nullopt for a content that does not decode to its listed size).
struct PreviousPack {
  manifest::PackRef ref;
  // Content digests in pack order; nullopt marks a content that is never reused.
  std::vector<std::optional<Sha256Digest>> digests;
};

// Checked before the old manifest's URL is joined to output_dir: only a name under the pack
// directory with the "index-" prefix and a digest file name passes.
bool is_index_rel(std::string_view rel) {
  const std::string head = fmt::format("{}/index-", manifest::kPackDir);
  return rel.starts_with(head) && manifest::is_digest_file_name(rel.substr(head.size()), 32);
}

std::optional<std::vector<std::uint8_t>> read_sized(const fs::path& path, std::uint64_t size) {
  struct stat st {};
  // A missing, non-regular or wrongly sized file is rejected before it is read; the size is
  // checked again after reading.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != size) {
    return std::nullopt;
  }
  auto bytes = common::read_file(path);
  if (!bytes || bytes->size() != size) return std::nullopt;
  return std::move(*bytes);
}

// The packs the tree in `output_dir` names, with what each content holds; those whose
// file is missing, of another size or digest, or too large are left out. None when the
// tree names no packs or its index does not read.
std::vector<PreviousPack> read_previous_packs(const fs::path& output_dir) {
  // Any failure yields no previous packs, and write_packs then writes every content afresh.
  auto text = common::read_file(output_dir / manifest::kManifestFile);
  if (!text) return {};
  auto doc = manifest::parse_manifest_v2(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
  if (!doc || !doc->packs || !is_index_rel(doc->packs->url) || doc->packs->size > kMaxPreviousIndexSize) return {};
  auto bytes = read_sized(output_dir / doc->packs->url, doc->packs->size);
  if (!bytes || manifest::sha256_hex(*bytes) != doc->packs->sha256) return {};
  auto index = manifest::PackIndex::read_from(*bytes);
  if (!index) return {};

  std::vector<PreviousPack> out;
  std::uint64_t content = 0;
  for (const auto& ref : index->packs) {
    const std::uint64_t first = content;
    // Content numbers run across all packs in index order, so the counter advances even for a pack
    // that is skipped below.
    content += ref.contents.size();
    if (ref.size > kMaxKeptPackSize) continue;
    auto pack = read_sized(output_dir / manifest::pack_path(doc->packs->url, ref.sha256), ref.size);
    // A pack whose bytes do not hash to its listed digest is left out.
    if (!pack || manifest::sha256(*pack) != ref.sha256) continue;
    PreviousPack previous{ref, {}};
    for (std::uint64_t c = first; c < content; ++c) {
      const manifest::PackLocation at = index->content_location(c);
      const std::span<const std::uint8_t> stored(pack->data() + at.offset, at.stored_length);
      std::optional<Sha256Digest> digest;
      // Stored bytes are hashed directly when raw. Compressed ones are decoded only up to
      // kQvaMaxResourceSize, and they are hashed only if they decode to the listed size.
      if ((at.flags & manifest::kPackContentZstd) == 0) {
        digest = manifest::sha256(stored);
      } else if (at.size <= dat::kQvaMaxResourceSize) {
        auto decoded = dat::decompress_zstd(stored, static_cast<std::uint32_t>(at.size));
        if (decoded && decoded->size() == at.size) digest = manifest::sha256(*decoded);
      }
      previous.digests.push_back(digest);
    }
    out.push_back(std::move(previous));
  }
  return out;
}

// ---- writing ----

ToolError pack_failure(const fs::path& path, const std::string& text) { return ToolError::QvaWrite{path, text}; }

// Writes new packs one after another, each closed once its stored bytes reach the target.
class PackWriter {
 public:
  // target is measured in stored, possibly compressed, bytes.
  PackWriter(const InputIndex& index, fs::path dir, std::uint64_t target)
      : index_(index), dir_(std::move(dir)), target_(target) {}

  ToolResult<void> add(std::size_t record) {
    // The pack is opened lazily, so no pack file is started when nothing is added.
    if (!writer_) QUARVEL_TRY_VOID(open());
    QUARVEL_TRY(const auto bytes, index_.read(record, buffer_));
    const auto& key = index_.records()[record];
    if (auto added = writer_->add(index_.label_of(key), key.file_id, 0, bytes); !added) {
      return std::unexpected(pack_failure(dir_ / kPackBuildName, added.error().to_string()));
    }
    const dat::QvaEntry& entry = writer_->entries().back();
    contents_.push_back(manifest::PackContent{entry.comp_size, entry.size,
                                              static_cast<std::uint8_t>(entry.is_compressed() ? manifest::kPackContentZstd : 0)});
    data_ += entry.comp_size;
    // A pack closes at or past the target, so its last content can overrun it: with target 100,
    // contents of 60 and 60 stored bytes make one pack of 120.
    if (data_ >= target_) return close();
    return {};
  }

  // Finishes the pack being written, if any.
  ToolResult<void> close() {
    if (!writer_) return {};
    // Taken before the writer is consumed, so failures name the temporary file.
    const fs::path building = pending_->temp_path();
    auto failure = [&](const std::string& text) { return std::unexpected(pack_failure(building, text)); };
    auto finished = std::move(*writer_).finish();
    // The writer is cleared even on failure, so a later close() does nothing.
    writer_.reset();
    if (!finished) return failure(finished.error().to_string());
    auto file = common::File::open_read(building);
    if (!file) return failure(file.error().to_string());
    struct stat st {};
    if (::fstat(file->fd(), &st) != 0) return failure(common::IoError::last_os_error().to_string());
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // The size comes from fstat of the finished file, and the digest is read through the same
    // descriptor.
    const auto digest = manifest::hash_file(*file, size);
    if (!digest) return failure("SHA-256 computation failed");
    const fs::path target = dir_ / manifest::pack_name(*digest);
    // The PackRef is recorded before the existence check, so the index lists the pack whether or
    // not it is written again.
    packs_.push_back(manifest::PackRef{size, *digest, std::move(contents_)});
    contents_.clear();
    data_ = 0;
    // Named by its content: one there with its size holds it already.
    struct stat held {};
    // A regular file of this size under the digest name is taken to hold the pack already. The
    // pending file is dropped without commit, and the written counters stay unchanged.
    if (::stat(target.c_str(), &held) == 0 && S_ISREG(held.st_mode) && static_cast<std::uint64_t>(held.st_size) == size) {
      pending_.reset();
      return {};
    }
    pending_->set_target(target);
    auto committed = std::move(*pending_).commit();
    pending_.reset();
    if (!committed) return std::unexpected(pack_failure(target, committed.error().to_string()));
    ++written_;
    bytes_written_ += size;
    return {};
  }

  std::vector<manifest::PackRef>& packs() { return packs_; }
  std::size_t written() const { return written_; }
  std::uint64_t bytes_written() const { return bytes_written_; }

 private:
  ToolResult<void> open() {
    const fs::path path = dir_ / kPackBuildName;
    auto pending = common::PendingFile::create(path);
    if (!pending) return std::unexpected(pack_failure(path, pending.error().to_string()));
    // The PendingFile's own descriptor is closed, and the stream writer then writes to its
    // temporary path.
    if (auto closed = pending->close_file(); !closed) return std::unexpected(pack_failure(path, closed.error().to_string()));
    auto writer = dat::QvaStreamWriter::create(pending->temp_path());
    if (!writer) return std::unexpected(pack_failure(path, writer.error().to_string()));
    writer->set_compression(true);
    pending_.emplace(std::move(*pending));
    writer_.emplace(std::move(*writer));
    return {};
  }

  const InputIndex& index_;
  fs::path dir_;
  std::uint64_t target_;
  std::optional<common::PendingFile> pending_;
  std::optional<dat::QvaStreamWriter> writer_;
  std::vector<manifest::PackContent> contents_;  // of the pack being written
  std::uint64_t data_ = 0;                       // its stored bytes so far
  std::vector<std::uint8_t> buffer_;
  std::vector<manifest::PackRef> packs_;  // finished, in order
  std::size_t written_ = 0;
  std::uint64_t bytes_written_ = 0;
};

// Sums the contents' stored lengths: the pack's data, not its file size.
std::uint64_t data_bytes(const manifest::PackRef& pack) {
  std::uint64_t total = 0;
  for (const auto& c : pack.contents) total += c.stored_length;
  return total;
}

// Ceiling division with a minimum of one: 250 bytes at target 100 give 3, and 0 bytes give 1.
std::uint64_t packs_for(std::uint64_t bytes, std::uint64_t target) { return std::max<std::uint64_t>(1, (bytes + target - 1) / target); }

}  // namespace

manifest::PackIndexRef BuiltPacks::ref() const {
  return manifest::PackIndexRef{index_rel, index_bytes.size(), manifest::sha256_hex(index_bytes)};
}

// Ranks landblocks by square ring around the spawn, then by squared distance, then by id, and
// drops duplicates.
std::vector<std::uint32_t> landblocks_outward(std::span<const std::uint32_t> landblocks, std::uint32_t spawn) {
  struct Ranked {
    std::int64_t ring, distance;
    std::uint32_t landblock;
    auto operator<=>(const Ranked&) const = default;
  };
  // Only bits 8–15 (x) and 0–7 (y) are used: spawn 0x1234 gives x 0x12 and y 0x34.
  const std::int64_t sx = (spawn >> 8) & 0xFF, sy = spawn & 0xFF;
  std::vector<Ranked> ranked;
  ranked.reserve(landblocks.size());
  for (const std::uint32_t lb : landblocks) {
    const std::int64_t dx = static_cast<std::int64_t>((lb >> 8) & 0xFF) - sx;
    const std::int64_t dy = static_cast<std::int64_t>(lb & 0xFF) - sy;
    // Example: with spawn at (10,10), landblock (11,11) ranks (1, 2) and comes before (12,11),
    // which ranks (2, 5).
    ranked.push_back({std::max(dx < 0 ? -dx : dx, dy < 0 ? -dy : dy), dx * dx + dy * dy, lb});
  }
  std::sort(ranked.begin(), ranked.end());
  std::vector<std::uint32_t> out;
  out.reserve(ranked.size());
  for (const auto& r : ranked) {
    // Equal landblocks give equal tuples, so duplicates sit next to each other after the sort.
    if (out.empty() || out.back() != r.landblock) out.push_back(r.landblock);
  }
  return out;
}

std::vector<std::size_t> pack_order(const InputIndex& index, std::span<const Sha256Digest> digests,
                                    const BuiltClosureIndex& closure, std::uint32_t spawn) {
  return order_contents(index, number_contents(digests), closure, spawn);
}

ToolResult<BuiltPacks> write_packs(const InputIndex& index, std::span<const Sha256Digest> digests,
                                   std::span<const std::uint64_t> sizes, const BuiltClosureIndex& closure, std::uint32_t spawn, std::uint64_t target_size,
                                   const fs::path& output_dir, const ProgressFn& progress) {
  const fs::path dir = output_dir / manifest::kPackDir;
  if (auto made = detail::create_dir_all(dir); !made) {
    return std::unexpected(
        ToolError::validation(fmt::format("create packs dir {}: {}", detail::quoted(dir), made.error().to_string())));
  }
  // Clamped to at least 1, so packs_for never divides by zero.
  target_size = std::max<std::uint64_t>(1, target_size);
  const Contents contents = number_contents(digests);
  const std::vector<std::size_t> order = order_contents(index, contents, closure, spawn);

  // What the previous packs hold that this tree still has.
  BuiltPacks built;
  std::vector<PreviousPack> previous = read_previous_packs(output_dir);
  std::vector<bool> live_content(contents.first_record.size(), false);
  DigestMap wanted;
  for (std::size_t c = 0; c < contents.first_record.size(); ++c) wanted.emplace(digests[contents.first_record[c]], c);
  std::vector<const PreviousPack*> kept;
  std::uint64_t kept_bytes = 0, live_bytes = 0;
  for (const auto& pack : previous) {
    std::uint64_t live = 0;
    for (std::size_t i = 0; i < pack.digests.size(); ++i) {
      if (!pack.digests[i]) continue;
      const auto it = wanted.find(*pack.digests[i]);
      // A content held by several previous packs is counted as live only in the first of them.
      if (it == wanted.end() || live_content[it->second]) continue;
      live_content[it->second] = true;
      live += pack.ref.contents[i].stored_length;
    }
    // A pack with no wanted content is dropped. kept_bytes below counts all of a kept pack's data,
    // live or not.
    if (live == 0) continue;
    kept.push_back(&pack);
    kept_bytes += data_bytes(pack.ref);
    live_bytes += live;
  }
  std::vector<std::size_t> fresh;  // record positions of the contents to write
  std::uint64_t fresh_bytes = 0;
  for (const std::size_t record : order) {
    if (live_content[contents.of_record[record]]) continue;
    fresh.push_back(record);
    // sizes is indexed by record position, like digests.
    fresh_bytes += sizes[record];
  }
  // The number of packs a full repack would make, for comparison with keeping.
  const std::uint64_t repack_count = packs_for(live_bytes + fresh_bytes, target_size);
  const std::uint64_t count = kept.size() + (fresh.empty() ? 0 : packs_for(fresh_bytes, target_size));
  // If the kept packs are mostly dead data, or keeping them would give too many packs, all are
  // dropped and every content is written afresh.
  if (!kept.empty() && (static_cast<double>(live_bytes) < kMinLivePackShare * static_cast<double>(kept_bytes) ||
                        count > 2 * repack_count + kMaxExtraPacks)) {
    kept.clear();
    fresh.clear();
    for (const std::size_t record : order) fresh.push_back(record);
  }
  // true only when a previous tree had packs and none of them are kept.
  built.repacked = !previous.empty() && kept.empty();
  built.packs_kept = kept.size();

  // Contents numbered across the packs: the kept packs' (all of them: offsets are
  // implied), then the new ones'.
  std::vector<manifest::PackRef> packs;
  DigestMap number;  // digest -> content number in the new index
  std::uint64_t next = 0;
  // Every content of a kept pack takes a number, even a dead or undecodable one, because a
  // content's number fixes its place in the index. Those contents just get no key.
  for (const PreviousPack* pack : kept) {
    for (const auto& digest : pack->digests) {
      // try_emplace keeps the first number for a digest that appears more than once.
      if (digest) number.try_emplace(*digest, next);
      ++next;
    }
    packs.push_back(pack->ref);
  }
  PackWriter writer(index, dir, target_size);
  std::uint64_t done = 0;
  for (const std::size_t record : fresh) {
    QUARVEL_TRY_VOID(writer.add(record));
    // Numbers follow write order, which is the order of the contents in PackWriter's packs.
    number.try_emplace(digests[record], next++);
    if (progress) progress(ProgressStage::Packs, ++done, fresh.size());
  }
  QUARVEL_TRY_VOID(writer.close());
  // A zero-of-zero report, so listeners still see the stage when nothing is written.
  if (progress && fresh.empty()) progress(ProgressStage::Packs, 0, 0);
  built.packs_written = writer.written();
  built.bytes_written = writer.bytes_written();
  for (auto& pack : writer.packs()) packs.push_back(std::move(pack));

  manifest::PackIndex& out = built.index;
  out.packs = std::move(packs);
  // Records are walked in key order, so each namespace forms one run with ascending ids. number.at
  // finds every digest, because each content is either live in a kept pack or written fresh.
  for (std::size_t i = 0; i < index.size(); ++i) {
    const auto& record = index.records()[i];
    const std::string& label = index.label_of(record);
    if (out.namespaces.empty() || out.namespaces.back().label != label) out.namespaces.push_back({label, {}});
    out.namespaces.back().records.push_back({record.file_id, number.at(digests[i])});
  }
  out.prepare();
  for (const auto& pack : out.packs) built.packs_size += pack.size;
  built.index_bytes = out.encode();
  built.index_rel = manifest::pack_index_path(manifest::sha256(built.index_bytes));
  const fs::path path = output_dir / built.index_rel;
  // The index is published only when the file at its digest-derived path does not already hold
  // these bytes. index_written tells the caller whether a write was attempted.
  if (!detail::holds_bytes(path, built.index_bytes)) {
    built.index_written = true;
    if (auto published = common::publish_file(path, built.index_bytes); !published) {
      return std::unexpected(ToolError::validation(
          fmt::format("write pack index {}: {}", detail::quoted(path), published.error().to_string())));
    }
  }
  return built;
}

}  // namespace quarvel::tools
