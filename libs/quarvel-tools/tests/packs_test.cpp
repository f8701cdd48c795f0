// Packs written by the pipeline: the same records as the shards, each content once, in
// an order that keeps a landblock's records together, the same bytes on a rerun, and
// updates that add only what changed.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "quarvel/testing/archive_test_util.hpp"
#include "quarvel/testing/core_world.hpp"
#include "quarvel/testing/pipeline_test_util.hpp"
#include "quarvel/testing/scratch_dir.hpp"
#include "quarvel/common/file.hpp"
#include "quarvel/dat/archive.hpp"
#include "quarvel/manifest/closure_index.hpp"
#include "quarvel/manifest/keys.hpp"
#include "quarvel/manifest/pack_index.hpp"
#include "quarvel/manifest/v2.hpp"
#include "quarvel/tools/dat_shard.hpp"

namespace quarvel::tools {
namespace {

namespace fs = std::filesystem;
using common::ScratchDir;
using dat::testing::TestEntry;
using Key = std::pair<std::string, std::uint32_t>;

std::vector<std::uint8_t> read_bytes(const fs::path& path) {
  auto bytes = common::read_file(path);
  EXPECT_TRUE(bytes) << path;
  return bytes ? std::move(*bytes) : std::vector<std::uint8_t>{};
}

manifest::ManifestV2 read_manifest(const fs::path& dist) {
  const std::string text = testing::read_text(dist / "manifest.json");
  auto doc = manifest::parse_manifest_v2(text);
  EXPECT_TRUE(doc) << doc.error().message;
  return doc ? std::move(*doc) : manifest::ManifestV2{};
}

// The packs of a tree, each checked against the size and digest that name it.
struct TreePacks {
  std::string index_rel;
  manifest::PackIndex index;
  std::vector<std::string> names;  // per pack, its file name
  std::vector<std::vector<std::uint8_t>> files;

  std::vector<std::uint8_t> content(std::uint64_t c) const {
    const manifest::PackLocation at = index.content_location(c);
    const auto& file = files.at(at.pack);
    EXPECT_LE(at.offset + at.stored_length, file.size());
    const std::span<const std::uint8_t> stored(file.data() + at.offset, at.stored_length);
    if ((at.flags & manifest::kPackContentZstd) == 0) return {stored.begin(), stored.end()};
    auto decoded = dat::decompress_zstd(stored, static_cast<std::uint32_t>(at.size));
    EXPECT_TRUE(decoded) << decoded.error();
    return decoded ? std::move(*decoded) : std::vector<std::uint8_t>{};
  }
  std::optional<std::vector<std::uint8_t>> record(const std::string& ns, std::uint32_t id) const {
    for (const auto& n : index.namespaces) {
      if (n.label != ns) continue;
      for (const auto& r : n.records) {
        if (r.file_id == id) return content(r.content);
      }
    }
    return std::nullopt;
  }
  // Content numbers no record maps to.
  std::size_t unreferenced() const {
    std::vector<bool> used(index.content_count(), false);
    for (const auto& n : index.namespaces) {
      for (const auto& r : n.records) used[r.content] = true;
    }
    return static_cast<std::size_t>(std::count(used.begin(), used.end(), false));
  }
};

TreePacks read_packs(const fs::path& dist) {
  TreePacks out;
  const auto doc = read_manifest(dist);
  if (!doc.packs) {
    ADD_FAILURE() << "the manifest names no packs";
    return out;
  }
  out.index_rel = doc.packs->url;
  const auto bytes = read_bytes(dist / doc.packs->url);
  EXPECT_EQ(bytes.size(), doc.packs->size);
  EXPECT_EQ(manifest::sha256_hex(bytes), doc.packs->sha256);
  EXPECT_EQ(doc.packs->url, manifest::pack_index_path(manifest::sha256(bytes)));
  auto index = manifest::PackIndex::read_from(bytes);
  if (!index) {
    ADD_FAILURE() << index.error().message;
    return out;
  }
  out.index = std::move(*index);
  for (const auto& pack : out.index.packs) {
    const fs::path path = dist / manifest::pack_path(doc.packs->url, pack.sha256);
    out.names.push_back(path.filename().string());
    out.files.push_back(read_bytes(path));
    EXPECT_EQ(out.files.back().size(), pack.size) << path;
    EXPECT_EQ(manifest::sha256(out.files.back()), pack.sha256) << path;
  }
  return out;
}

// The files of OUTPUT/packs by name, with their bytes.
std::map<std::string, std::vector<std::uint8_t>> pack_dir(const fs::path& dist) {
  std::map<std::string, std::vector<std::uint8_t>> out;
  for (const auto& e : fs::directory_iterator(dist / "packs")) out[e.path().filename().string()] = read_bytes(e.path());
  return out;
}

constexpr std::uint64_t kSmallPack = 64 << 10;

struct World {
  ScratchDir dir{"packs"};
  std::vector<TestEntry> entries = testing::core_world_entries(dir / "world");

  DatShardOptions options(const std::string& dist, bool packs, const std::vector<TestEntry>& input,
                          const std::string& archive = "in.qva") const {
    dat::testing::write_archive(dir / archive, input, false);
    DatShardOptions o;
    o.output_dir = dir / dist;
    o.input = dir / archive;
    o.packs = packs;
    o.pack_target_size = kSmallPack;
    return o;
  }
};

TEST(LandblocksOutward, RingsThenDistanceThenNumber) {
  struct Case {
    const char* name;
    std::uint32_t spawn;
    std::vector<std::uint32_t> landblocks, expected;
  };
  const std::vector<Case> cases = {
      {"around the spawn", 0x0505, {0x0500, 0x0707, 0x0305, 0x0606, 0x0405, 0x0505},
       {0x0505, 0x0405, 0x0606, 0x0305, 0x0707, 0x0500}},
      // Ring 1: the four beside it (distance 1) before the corners (2), each by number.
      {"ties by number", 0x0101, {0x0202, 0x0000, 0x0102, 0x0100, 0x0201, 0x0001},
       {0x0001, 0x0100, 0x0102, 0x0201, 0x0000, 0x0202}},
      // x and y are the low 16 bits; the grid's edge needs no wrap.
      {"spawn in a corner", 0x0000, {0xFFFF, 0x0001, 0xFF00, 0x0100}, {0x0001, 0x0100, 0xFF00, 0xFFFF}},
      {"a spawn with no records, repeats once", 0x8080, {0x8182, 0x8181, 0x8181}, {0x8181, 0x8182}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(landblocks_outward(c.landblocks, c.spawn), c.expected);
  }
}

TEST(PacksPipeline, SameRecordsAsTheShardsEachContentOnce) {
  World w;
  ASSERT_FALSE(w.entries.empty());
  const auto plain = w.options("plain", false, w.entries);
  const auto packed = w.options("packed", true, w.entries);
  auto without = shard_bundle_v2(plain);
  ASSERT_TRUE(without) << without.error();
  auto with = shard_bundle_v2(packed);
  ASSERT_TRUE(with) << with.error();
  EXPECT_FALSE(without->manifest.packs);
  EXPECT_FALSE(fs::exists(plain.output_dir / "packs"));

  // The packs change nothing else of the tree: the same catalogs, shards and links.
  auto tree_without_packs = [](const fs::path& dist) {
    auto files = testing::list_tree(dist);
    std::erase_if(files, [](const auto& f) { return f.first == "packs" || f.first.starts_with("packs/"); });
    return files;
  };
  EXPECT_EQ(tree_without_packs(plain.output_dir), tree_without_packs(packed.output_dir));
  for (const auto& ns : with->manifest.namespaces) {
    const std::string rel = manifest::v2_catalog_path(ns);
    EXPECT_EQ(read_bytes(plain.output_dir / rel), read_bytes(packed.output_dir / rel)) << rel;
  }

  const TreePacks packs = read_packs(packed.output_dir);
  // Every record, from its pack, with its bytes.
  for (const auto& e : w.entries) {
    const auto bytes = packs.record(e.ns, e.file_id);
    ASSERT_TRUE(bytes) << fmt::format("{}/0x{:08X} is not in the pack index", e.ns, e.file_id);
    EXPECT_EQ(*bytes, e.data) << fmt::format("{}/0x{:08X}", e.ns, e.file_id);
  }
  std::size_t listed = 0;
  for (const auto& n : packs.index.namespaces) listed += n.records.size();
  EXPECT_EQ(listed, w.entries.size());

  // Each distinct content once, and nothing else.
  EXPECT_EQ(packs.index.content_count(), with->shard_count);
  std::set<manifest::Sha256Digest> digests;
  for (std::uint64_t c = 0; c < packs.index.content_count(); ++c) digests.insert(manifest::sha256(packs.content(c)));
  EXPECT_EQ(digests.size(), packs.index.content_count());
  EXPECT_EQ(packs.unreferenced(), 0u);

  // A pack is closed once it reaches the target: every pack but the last holds at least
  // the target, and held less before its last content.
  ASSERT_GE(packs.index.packs.size(), 2u);
  std::uint64_t total = 0;
  for (std::size_t p = 0; p < packs.index.packs.size(); ++p) {
    const auto& pack = packs.index.packs[p];
    std::uint64_t data = 0;
    for (const auto& c : pack.contents) data += c.stored_length;
    if (p + 1 < packs.index.packs.size()) {
      EXPECT_GE(data, kSmallPack) << p;
      EXPECT_LT(data - pack.contents.back().stored_length, kSmallPack) << p;
    }
    EXPECT_EQ(packs.names[p], manifest::pack_name(pack.sha256));
    total += pack.size;
  }
  EXPECT_EQ(with->packs_size, total);
  EXPECT_EQ(with->pack_count, packs.index.packs.size());
  EXPECT_EQ(with->new_pack_count, packs.index.packs.size());
  EXPECT_EQ(with->pack_index_size, read_manifest(packed.output_dir).packs->size);
  std::uint64_t distinct = 0;
  std::set<manifest::Sha256Digest> seen;
  for (const auto& e : w.entries) {
    if (seen.insert(manifest::sha256(e.data)).second) distinct += e.data.size();
  }
  EXPECT_EQ(with->shards_size, distinct);
  // Compressed where that shrinks a content: the packs hold less than the shards here.
  EXPECT_LT(with->packs_size, with->shards_size);
}

TEST(PacksPipeline, EachPackIsAnArchiveWhoseEntriesLieWhereTheIndexSays) {
  World w;
  const auto o = w.options("dist", true, w.entries);
  auto report = shard_bundle_v2(o);
  ASSERT_TRUE(report) << report.error();
  const TreePacks packs = read_packs(o.output_dir);
  std::uint64_t first = 0;
  for (std::size_t p = 0; p < packs.index.packs.size(); ++p) {
    SCOPED_TRACE(packs.names[p]);
    auto reader = dat::QvaReader::open(o.output_dir / "packs" / packs.names[p]);
    ASSERT_TRUE(reader) << reader.error().to_string();
    const auto& listed = packs.index.packs[p].contents;
    ASSERT_EQ(reader->header().entry_count, listed.size());
    // The archive's own index, by offset: the same contents back to back from 24.
    std::vector<dat::QvaEntry> entries;
    for (std::uint32_t i = 0; i < reader->header().entry_count; ++i) entries.push_back(*reader->read_entry_at(i));
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.offset < b.offset; });
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const manifest::PackLocation at = packs.index.content_location(first + i);
      EXPECT_EQ(entries[i].offset, at.offset);
      EXPECT_EQ(entries[i].comp_size, at.stored_length);
      EXPECT_EQ(entries[i].size, at.size);
      EXPECT_EQ(entries[i].flags & dat::kQvaFlagCompressed, at.flags);
      // Keyed by a record that holds it.
      const auto key = packs.record(std::string(entries[i].namespace_id()->as_str()), entries[i].file_id);
      ASSERT_TRUE(key);
      EXPECT_EQ(*key, *reader->read_entry_data(entries[i]));
    }
    first += listed.size();
  }
}

// How many separate ranges of the packs hold these contents (adjacent contents of one
// pack make one range).
std::size_t ranges(const manifest::PackIndex& index, std::set<std::uint64_t> contents) {
  std::size_t n = 0;
  std::optional<manifest::PackLocation> last;
  for (const std::uint64_t c : contents) {
    const manifest::PackLocation at = index.content_location(c);
    if (!last || last->pack != at.pack || last->offset + last->stored_length != at.offset) ++n;
    last = at;
  }
  return n;
}

TEST(PacksPipeline, ALandblockNearTheSpawnLiesInAFewRanges) {
  World w;
  const auto o = w.options("dist", true, w.entries);
  ASSERT_TRUE(shard_bundle_v2(o));
  const TreePacks packs = read_packs(o.output_dir);
  const auto doc = read_manifest(o.output_dir);

  // Every landblock's closure, from the tree's closure index.
  std::map<std::uint32_t, std::vector<manifest::ClosureKey>> closures;
  auto dir = manifest::ClosureDirectory::read_from(read_bytes(o.output_dir / doc.closure_index->url));
  ASSERT_TRUE(dir);
  for (const auto& ref : dir->parts) {
    auto part = manifest::ClosurePart::read_from(
        read_bytes(o.output_dir / manifest::closure_part_path(doc.closure_index->url, ref.sha256)));
    ASSERT_TRUE(part);
    for (const auto& lb : part->landblocks) closures[lb.landblock] = *part->closure_of(lb.landblock);
  }
  ASSERT_TRUE(closures.contains(o.spawn_landblock));

  // The same contents packed in key order, for comparison.
  std::map<Key, std::uint64_t> content_of;
  for (const auto& n : packs.index.namespaces) {
    for (const auto& r : n.records) content_of[{n.label, r.file_id}] = r.content;
  }
  std::map<std::uint64_t, std::uint64_t> key_order;  // content -> its place in key order
  for (const auto& [key, c] : content_of) key_order.try_emplace(c, key_order.size());
  auto contents_of = [&](const std::vector<manifest::ClosureKey>& keys, bool by_key) {
    std::set<std::uint64_t> out;
    for (const auto& k : keys) {
      const auto it = content_of.find({k.ns, k.file_id});
      if (it != content_of.end()) out.insert(by_key ? key_order.at(it->second) : it->second);
    }
    return out;
  };
  auto key_ranges = [](const std::set<std::uint64_t>& places) {
    std::size_t n = 0;
    std::optional<std::uint64_t> last;
    for (const auto p : places) {
      if (!last || *last + 1 != p) ++n;
      last = p;
    }
    return n;
  };

  // The spawn's closure: the essential records' run, then its own run.
  EXPECT_LE(ranges(packs.index, contents_of(closures.at(o.spawn_landblock), false)), 2u);
  // Its neighbours: fewer ranges than the same contents in key order.
  std::size_t ours = 0, by_key = 0, near = 0;
  for (const auto& [lb, keys] : closures) {
    const int dx = static_cast<int>(lb >> 8) - static_cast<int>(o.spawn_landblock >> 8 & 0xFF);
    const int dy = static_cast<int>(lb & 0xFF) - static_cast<int>(o.spawn_landblock & 0xFF);
    if (std::max(std::abs(dx), std::abs(dy)) > 1) continue;
    ++near;
    ours += ranges(packs.index, contents_of(keys, false));
    by_key += key_ranges(contents_of(keys, true));
  }
  EXPECT_GE(near, 4u);
  EXPECT_LT(ours, by_key) << near << " landblocks";

  // The essential records lead the first pack, in their order.
  std::vector<std::uint64_t> essential;
  for (const std::uint32_t id : kEssentialIds) {
    const auto it = content_of.find({"eor/portal", id});
    if (it != content_of.end() && std::find(essential.begin(), essential.end(), it->second) == essential.end()) {
      essential.push_back(it->second);
    }
  }
  ASSERT_FALSE(essential.empty());
  for (std::size_t i = 0; i < essential.size(); ++i) EXPECT_EQ(essential[i], i);
}

TEST(PacksPipeline, ARerunKeepsEveryByteAndName) {
  World w;
  auto o = w.options("dist", true, w.entries);
  auto first = shard_bundle_v2(o);
  ASSERT_TRUE(first) << first.error();
  const auto files = pack_dir(o.output_dir);
  const auto manifest_text = testing::read_text(o.output_dir / "manifest.json");
  for (const unsigned jobs : {1u, 3u}) {
    SCOPED_TRACE(jobs);
    o.jobs = jobs;
    auto again = shard_bundle_v2(o);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->new_pack_count, 0u);
    EXPECT_EQ(again->pack_count, first->pack_count);
    EXPECT_FALSE(again->repacked);
    EXPECT_EQ(pack_dir(o.output_dir), files);
    EXPECT_EQ(testing::read_text(o.output_dir / "manifest.json"), manifest_text);
  }
  // Built afresh elsewhere: the same packs.
  auto elsewhere = w.options("fresh", true, w.entries, "again.qva");
  ASSERT_TRUE(shard_bundle_v2(elsewhere));
  EXPECT_EQ(pack_dir(elsewhere.output_dir), files);
}

// `entries` with every `step`-th record's bytes changed, one record removed and one
// added.
std::vector<TestEntry> changed(std::vector<TestEntry> entries, std::size_t step) {
  for (std::size_t i = 0; i < entries.size(); i += step) {
    entries[i].data.push_back(0xA5);
    entries[i].data.push_back(static_cast<std::uint8_t>(i));
  }
  entries.erase(entries.begin() + 1);
  entries.push_back({"eor/local", 0x7FFFFFF0, dat::testing::bytes_of("a record the update adds")});
  return entries;
}

TEST(PacksPipeline, AnUpdateWritesOnlyTheNewContents) {
  World w;
  const auto o = w.options("dist", true, w.entries);
  ASSERT_TRUE(shard_bundle_v2(o));
  const TreePacks before = read_packs(o.output_dir);
  std::set<manifest::Sha256Digest> old_digests;
  for (const auto& e : w.entries) old_digests.insert(manifest::sha256(e.data));

  const auto next = changed(w.entries, 20);
  auto update = shard_bundle_v2(w.options("dist", true, next, "next.qva"));
  ASSERT_TRUE(update) << update.error();
  EXPECT_FALSE(update->repacked);
  const TreePacks after = read_packs(o.output_dir);

  // The previous packs stay, first and unchanged; the new ones follow.
  ASSERT_GT(after.index.packs.size(), before.index.packs.size());
  const std::size_t kept = after.index.packs.size() - update->new_pack_count;
  EXPECT_EQ(kept, before.index.packs.size());
  for (std::size_t p = 0; p < kept; ++p) EXPECT_EQ(after.index.packs[p], before.index.packs[p]);

  // The new packs hold exactly the contents the previous tree lacked.
  std::set<manifest::Sha256Digest> wanted, written;
  for (const auto& e : next) {
    if (!old_digests.contains(manifest::sha256(e.data))) wanted.insert(manifest::sha256(e.data));
  }
  ASSERT_FALSE(wanted.empty());
  std::uint64_t first_new = 0;
  for (std::size_t p = 0; p < kept; ++p) first_new += after.index.packs[p].contents.size();
  for (std::uint64_t c = first_new; c < after.index.content_count(); ++c) {
    EXPECT_TRUE(written.insert(manifest::sha256(after.content(c))).second);
  }
  EXPECT_EQ(written, wanted);

  // Every record of the new tree, from the packs.
  for (const auto& e : next) {
    const auto bytes = after.record(e.ns, e.file_id);
    ASSERT_TRUE(bytes) << fmt::format("{}/0x{:08X}", e.ns, e.file_id);
    EXPECT_EQ(*bytes, e.data);
  }
  EXPECT_FALSE(after.record(w.entries[1].ns, w.entries[1].file_id));

  // Once more with the same input: nothing new.
  const auto files = pack_dir(o.output_dir);
  auto again = shard_bundle_v2(w.options("dist", true, next, "next.qva"));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->new_pack_count, 0u);
  EXPECT_EQ(pack_dir(o.output_dir), files);
}

TEST(PacksPipeline, MostlyDeadPacksAreRepackedAfresh) {
  World w;
  const auto o = w.options("dist", true, w.entries);
  ASSERT_TRUE(shard_bundle_v2(o));
  const TreePacks before = read_packs(o.output_dir);
  // Four records in five change: the previous packs would be mostly garbage.
  std::vector<TestEntry> most = w.entries;
  for (std::size_t i = 0; i < most.size(); ++i) {
    if (i % 5 != 0) most[i].data.push_back(0x5A);
  }
  auto update = shard_bundle_v2(w.options("dist", true, most, "most.qva"));
  ASSERT_TRUE(update) << update.error();
  EXPECT_TRUE(update->repacked);
  const TreePacks after = read_packs(o.output_dir);
  EXPECT_EQ(update->new_pack_count, after.index.packs.size());
  std::set<manifest::Sha256Digest> old_packs;
  for (const auto& p : before.index.packs) old_packs.insert(p.sha256);
  for (const auto& p : after.index.packs) EXPECT_FALSE(old_packs.contains(p.sha256));
  // Repacked afresh: the packs a fresh build writes, no dead content.
  EXPECT_EQ(after.unreferenced(), 0u);
  auto fresh = w.options("fresh", true, most, "most2.qva");
  ASSERT_TRUE(shard_bundle_v2(fresh));
  EXPECT_EQ(read_packs(fresh.output_dir).index, after.index);
}

TEST(PacksPipeline, AFailedRunLeavesTheTreeAsItWas) {
  World w;
  const auto plain = w.options("dist", false, w.entries);
  ASSERT_TRUE(shard_bundle_v2(plain));
  const auto manifest_before = testing::read_text(plain.output_dir / "manifest.json");
  const auto tree_before = testing::list_tree(plain.output_dir);
  // Something that is not a directory where the packs go.
  ASSERT_TRUE(common::write_file(plain.output_dir / "packs", dat::testing::bytes_of("not a directory")));

  auto next = changed(w.entries, 10);
  auto o = w.options("dist", true, next, "next.qva");
  auto failed = shard_bundle_v2(o);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().to_string().find("create packs dir"), std::string::npos) << failed.error();
  EXPECT_EQ(testing::read_text(plain.output_dir / "manifest.json"), manifest_before);
  // New shards may have been added (content-addressed, nothing refers to them yet), but
  // nothing the tree refers to changed.
  auto tree_after = testing::list_tree(plain.output_dir);
  for (const auto& [rel, kind] : tree_before) {
    const auto it = tree_after.find(rel);
    ASSERT_NE(it, tree_after.end()) << rel;
    EXPECT_EQ(it->second, kind) << rel;
  }
}

}  // namespace
}  // namespace quarvel::tools
