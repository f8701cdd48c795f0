// A tree with packs on the host's side: verify checks them and refuses a tampered one by
// name, prune keeps the current ones and removes the rest, mirror fetches whole packs
// and writes the shards from them (from a directory, over HTTP, into a bucket), and
// publish shares them between the versions of a bucket.

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "quarvel/client/store.hpp"
#include "quarvel/client/tree.hpp"
#include "quarvel/common/file.hpp"
#include "quarvel/manifest/changed_files.hpp"
#include "quarvel/manifest/catalog.hpp"
#include "quarvel/manifest/pack_index.hpp"
#include "quarvel/manifest/tree_paths.hpp"
#include "quarvel/manifest/v2.hpp"
#include "quarvel/publish/mirror.hpp"
#include "quarvel/publish/prune.hpp"
#include "quarvel/publish/publish.hpp"
#include "quarvel/publish/store_writer.hpp"
#include "quarvel/publish/verify.hpp"
#include "quarvel/testing/recording_store.hpp"
#include "quarvel/testing/archive_test_util.hpp"
#include "quarvel/testing/core_world.hpp"
#include "quarvel/testing/memory_bucket.hpp"
#include "quarvel/testing/nginx_server.hpp"
#include "quarvel/testing/pipeline_test_util.hpp"
#include "quarvel/testing/scratch_dir.hpp"
#include "quarvel/testing/verify_util.hpp"
#include "quarvel/tools/dat_shard.hpp"
#include "run_cli.hpp"

namespace quarvel::tools::cli {
namespace {

namespace fs = std::filesystem;
using dat::testing::TestEntry;

std::vector<std::uint8_t> slurp(const fs::path& path) {
  auto bytes = common::read_file(path);
  EXPECT_TRUE(bytes) << path;
  return bytes ? std::move(*bytes) : std::vector<std::uint8_t>{};
}

void spit(const fs::path& path, std::span<const std::uint8_t> bytes) {
  ASSERT_TRUE(common::write_file(path, bytes)) << path;
}

// `entries` with every tenth record's bytes changed.
std::vector<TestEntry> changed(std::vector<TestEntry> entries) {
  for (std::size_t i = 0; i < entries.size(); i += 10) entries[i].data.push_back(0x42);
  return entries;
}

class PacksHost : public ::testing::Test {
 protected:
  void SetUp() override { entries_ = testing::core_world_entries(dir_ / "world"); }

  // Builds (or updates) the tree at `dist` from `entries` with packs of 64 KiB, through
  // the command line; `extra` goes after the other arguments.
  void build(const fs::path& dist, const std::vector<TestEntry>& entries, std::vector<std::string> extra = {}) {
    const fs::path archive = dir_ / fmt::format("in{}.qva", archives_++);
    dat::testing::write_archive(archive, entries, false);
    std::vector<std::string> args{"dat-shard", "--output-dir", dist.string(), "--input", archive.string(),
                                  "--packs", "--pack-size", "64KiB"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto r = run_cli(args);
    ASSERT_EQ(r.code, 0) << r.err;
  }

  static manifest::ManifestV2 manifest_of(const fs::path& dist) {
    auto doc = manifest::parse_manifest_v2(testing::read_text(dist / "manifest.json"));
    EXPECT_TRUE(doc) << doc.error().message;
    return doc ? std::move(*doc) : manifest::ManifestV2{};
  }
  static manifest::PackIndex index_of(const fs::path& dist) {
    auto index = manifest::PackIndex::read_from(slurp(dist / manifest_of(dist).packs->url));
    EXPECT_TRUE(index) << index.error().message;
    return index ? std::move(*index) : manifest::PackIndex{};
  }
  // The paths of the packs the tree's index names, and of the index, in its order.
  static std::vector<std::string> pack_rels(const fs::path& dist) {
    const auto doc = manifest_of(dist);
    std::vector<std::string> out;
    for (const auto& pack : index_of(dist).packs) out.push_back(manifest::pack_path(doc.packs->url, pack.sha256));
    return out;
  }
  // The files of a tree by path, links as "@target", excluding the envelope.
  static std::map<std::string, std::string> files(const fs::path& dist) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dist)) {
      const std::string rel = e.path().lexically_relative(dist).string();
      if (e.is_symlink()) {
        out[rel] = "@" + fs::read_symlink(e.path()).string();
      } else if (e.is_regular_file()) {
        const auto bytes = slurp(e.path());
        out[rel] = manifest::sha256_hex(bytes);
      }
    }
    return out;
  }

  common::ScratchDir dir_{"packs-host"};
  std::vector<TestEntry> entries_;
  int archives_ = 0;
};

TEST_F(PacksHost, VerifyChecksThePacksAndNamesWhatIsWrong) {
  const fs::path dist = dir_ / "dist";
  build(dist, entries_);
  const auto rels = pack_rels(dist);
  ASSERT_GE(rels.size(), 2u);
  auto clean = run_cli({"verify", dist.string(), "--json"});
  ASSERT_EQ(clean.code, 0) << clean.out << clean.err;
  const auto json = nlohmann::json::parse(clean.out);
  EXPECT_EQ(json["packs"], rels.size());
  // Their bytes are hashed with the shards'.
  auto text = run_cli({"verify", dist.string()});
  EXPECT_NE(text.out.find(fmt::format(" shards, {} packs, ", rels.size())), std::string::npos) << text.out;

  const std::string pack = rels[1];
  const std::string index = manifest_of(dist).packs->url;
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> spoil;
    std::string expected;  // in a problem line; {0} is the tree's directory
  };
  const std::vector<Case> cases = {
      {"a pack with a byte changed",
       [&](const fs::path& d) {
         auto bytes = slurp(d / pack);
         bytes[bytes.size() / 2] ^= 0x01;
         spit(d / pack, bytes);
       },
       fmt::format("pack \"{{0}}/{}\" has sha256 ", pack)},
      {"a pack cut short",
       [&](const fs::path& d) { fs::resize_file(d / pack, 100); },
       fmt::format("pack \"{{0}}/{}\" has 100 bytes, ", pack)},
      {"a pack missing", [&](const fs::path& d) { fs::remove(d / pack); },
       fmt::format("pack \"{{0}}/{}\": No such file or directory (os error 2)", pack)},
      {"the pack index with a byte changed",
       [&](const fs::path& d) {
         auto bytes = slurp(d / index);
         bytes[10] ^= 0x01;
         spit(d / index, bytes);
       },
       fmt::format("pack index \"{{0}}/{}\" has sha256 ", index)},
      // An index named by the manifest (digest and all) that lacks a record and lists one
      // that no catalog does.
      {"an index that lists other records",
       [&](const fs::path& d) {
         auto doc = manifest_of(d);
         auto bytes = slurp(d / doc.packs->url);
         auto idx = manifest::PackIndex::read_from(bytes);
         ASSERT_TRUE(idx);
         idx->namespaces.back().records.back().file_id += 1000;
         idx->namespaces.front().records.erase(idx->namespaces.front().records.begin());
         const auto encoded = idx->encode();
         doc.packs->url = manifest::pack_index_path(manifest::sha256(encoded));
         doc.packs->size = encoded.size();
         doc.packs->sha256 = manifest::sha256_hex(encoded);
         spit(d / doc.packs->url, encoded);
         const std::string json = manifest::to_json(doc);
         spit(d / "manifest.json", dat::testing::bytes_of(json));
       },
       "\": does not list eor/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path copy = dir_ / "copy";
    fs::remove_all(copy);
    fs::copy(dist, copy, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    c.spoil(copy);
    auto r = run_cli({"verify", copy.string()});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.out.find(fmt::format(fmt::runtime(c.expected), copy.string())), std::string::npos) << r.out;
  }
}

TEST_F(PacksHost, ASignedTreePinsItsPacksThroughTheManifest) {
  const fs::path key = dir_ / "key";
  ASSERT_EQ(run_cli({"keygen", "--output", key.string()}).code, 0);
  const fs::path dist = dir_ / "signed";
  build(dist, entries_, {"--sign-key", key.string()});
  const std::string pub = key.string() + ".pub";
  const fs::path state = dir_ / "state";
  auto ok = run_cli({"verify", dist.string(), "--trusted-key", pub, "--state-dir", state.string()});
  ASSERT_EQ(ok.code, 0) << ok.out << ok.err;

  const std::string pack = pack_rels(dist).front();
  const std::string index = manifest_of(dist).packs->url;
  for (const auto& [rel, what] : {std::pair{pack, "pack"}, std::pair{index, "pack index"}}) {
    SCOPED_TRACE(rel);
    const fs::path copy = dir_ / "signed-copy";
    fs::remove_all(copy);
    fs::copy(dist, copy, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    auto bytes = slurp(copy / rel);
    bytes[bytes.size() - 5] ^= 0x80;
    spit(copy / rel, bytes);
    const std::string named = fmt::format("{} \"{}/{}\" has sha256 ", what, copy.string(), rel);
    auto r = run_cli({"verify", copy.string(), "--trusted-key", pub, "--state-dir", state.string()});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.out.find(named), std::string::npos) << r.out;
    // A mirror of it stops at the file, before the manifest that names it.
    const fs::path dest = dir_ / "signed-mirror";
    fs::remove_all(dest);
    auto m = run_cli({"mirror", copy.string(), dest.string(), "--trusted-key", pub, "--state-dir", state.string()});
    EXPECT_EQ(m.code, 1);
    EXPECT_NE(m.err.find(named), std::string::npos) << m.err;
    EXPECT_FALSE(fs::exists(dest / "manifest.json"));
  }
}

TEST_F(PacksHost, PruneKeepsTheCurrentPacksAndRemovesTheRest) {
  const fs::path dist = dir_ / "dist";
  build(dist, entries_);
  const auto first = pack_rels(dist);
  const std::string first_index = manifest_of(dist).packs->url;
  // An update keeps the first packs, names them in a new index, and adds its own.
  build(dist, changed(entries_));
  const auto second = pack_rels(dist);
  ASSERT_GT(second.size(), first.size());
  EXPECT_TRUE(std::equal(first.begin(), first.end(), second.begin()));
  // A pack a killed run was writing.
  const std::string stale = ".pack.qva.tmp-999999999-1";
  spit(dist / "packs" / stale, dat::testing::bytes_of("part of a pack"));

  auto dry = run_cli({"prune", dist.string(), "--dry-run"});
  ASSERT_EQ(dry.code, 0) << dry.err;
  EXPECT_NE(dry.out.find(first_index), std::string::npos) << dry.out;
  EXPECT_TRUE(fs::exists(dist / first_index));
  auto r = run_cli({"prune", dist.string(), "--no-rebuild-running"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_FALSE(fs::exists(dist / first_index));
  EXPECT_FALSE(fs::exists(dist / "packs" / stale));
  for (const auto& rel : second) EXPECT_TRUE(fs::exists(dist / rel)) << rel;
  EXPECT_TRUE(fs::exists(dist / manifest_of(dist).packs->url));
  const auto report = testing::verify_dir(dist);
  EXPECT_TRUE(report.ok()) << testing::problems_of(report);

  // Every record changed: repacked afresh, and the previous packs go.
  std::vector<TestEntry> all = entries_;
  for (auto& e : all) e.data.push_back(0x17);
  build(dist, all);
  r = run_cli({"prune", dist.string(), "--no-rebuild-running"});
  ASSERT_EQ(r.code, 0) << r.err;
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(dist / "packs")) left.insert("packs/" + e.path().filename().string());
  const auto now = pack_rels(dist);
  std::set<std::string> named(now.begin(), now.end());
  named.insert(manifest_of(dist).packs->url);
  // The changed files of the last build (over the tree in place) stay with it.
  ASSERT_TRUE(manifest_of(dist).changed_files);
  named.insert(manifest_of(dist).changed_files->url);
  EXPECT_EQ(left, named);
  for (const auto& rel : second) EXPECT_FALSE(named.contains(rel)) << rel;
}

using testing::RecordingStore;

TEST_F(PacksHost, MirrorTakesTheShardsFromWholePacks) {
  const fs::path src = dir_ / "src";
  build(src, entries_);
  const auto packs = pack_rels(src);
  const auto shards = testing::verify_dir(src).shards;

  struct Case {
    const char* name;
    bool use_packs;
    std::size_t shard_fetches;
  };
  for (const Case& c : {Case{"packs", true, 0}, Case{"--no-packs", false, shards}}) {
    SCOPED_TRACE(c.name);
    const fs::path dest = dir_ / (c.use_packs ? "dest-packs" : "dest-shards");
    RecordingStore from(client::make_directory_store(src));
    auto to = publish::make_directory_writer(dest);
    publish::MirrorOptions options;
    options.use_packs = c.use_packs;
    auto report = publish::mirror_tree(from, *to, options);
    ASSERT_TRUE(report) << report.error().message;
    EXPECT_TRUE(report->source_packs);
    EXPECT_EQ(from.count("shards/"), c.shard_fetches);
    EXPECT_EQ(from.count("packs/"), packs.size() + 1);  // every pack once, and the index
    EXPECT_EQ(report->packs_fetched, packs.size());
    EXPECT_EQ(report->shards_from_packs, c.use_packs ? shards : 0u);
    // The same tree: every file and link, packs included.
    EXPECT_EQ(files(dest), files(src));
    const auto verified = testing::verify_dir(dest);
    EXPECT_TRUE(verified.ok()) << testing::problems_of(verified);

    // A rerun fetches the manifest, the catalogs and the pack index, and no pack.
    RecordingStore again(client::make_directory_store(src));
    auto rerun = publish::mirror_tree(again, *to, options);
    ASSERT_TRUE(rerun) << rerun.error().message;
    EXPECT_EQ(again.count("packs/"), 1u);
    EXPECT_EQ(again.count("shards/"), 0u);
    EXPECT_EQ(rerun->files_copied, 0u);
  }

  // Shards lost at the destination come back from the pack that holds them, whole.
  const fs::path dest = dir_ / "dest-packs";
  std::vector<fs::path> shard_files;
  for (const auto& e : fs::recursive_directory_iterator(dest / "shards")) {
    if (!e.is_symlink() && e.is_regular_file()) shard_files.push_back(e.path());
  }
  const std::size_t lost = 3;
  ASSERT_GT(shard_files.size(), lost);
  for (std::size_t i = 0; i < lost; ++i) fs::remove(shard_files[i * shard_files.size() / lost]);
  RecordingStore again(client::make_directory_store(src));
  auto to = publish::make_directory_writer(dest);
  auto report = publish::mirror_tree(again, *to, {});
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_EQ(report->shards_from_packs, lost);
  EXPECT_GE(report->packs_fetched, 1u);
  EXPECT_LE(report->packs_fetched, lost);
  EXPECT_EQ(again.count("shards/"), 0u);
  EXPECT_EQ(files(dest), files(src));
}

TEST_F(PacksHost, MirrorFallsBackToShardsForWhatAPackDoesNotGive) {
  const fs::path src = dir_ / "src";
  build(src, entries_);
  // One record the pack index does not list (the manifest names the changed index).
  auto doc = manifest_of(src);
  auto index = index_of(src);
  index.namespaces.front().records.erase(index.namespaces.front().records.begin());
  const auto encoded = index.encode();
  doc.packs->url = manifest::pack_index_path(manifest::sha256(encoded));
  doc.packs->size = encoded.size();
  doc.packs->sha256 = manifest::sha256_hex(encoded);
  spit(src / doc.packs->url, encoded);
  spit(src / "manifest.json", dat::testing::bytes_of(manifest::to_json(doc)));
  // And one pack that does not match its digest.
  const std::string broken = pack_rels(src).back();
  auto bytes = slurp(src / broken);
  bytes[30] ^= 0xFF;
  spit(src / broken, bytes);

  const fs::path dest = dir_ / "dest";
  RecordingStore from(client::make_directory_store(src));
  auto to = publish::make_directory_writer(dest);
  auto report = publish::mirror_tree(from, *to, {});
  ASSERT_FALSE(report);
  EXPECT_NE(report.error().message.find(fmt::format("pack \"{}/{}\" has sha256", src.string(), broken)),
            std::string::npos)
      << report.error().message;
  // Every shard is in place; fetched by itself exactly when no good pack holds a record
  // of it.
  index.prepare();
  const std::size_t broken_pack = index.packs.size() - 1;
  std::set<std::string> from_packs, all;
  for (const auto& label : doc.namespaces) {
    auto catalog = manifest::NamespaceCatalog::read_from(slurp(src / manifest::v2_catalog_path(label)), label);
    ASSERT_TRUE(catalog);
    for (const auto& e : catalog->entries) {
      const std::string rel = manifest::v2_shard_path(e.digest);
      EXPECT_TRUE(fs::exists(dest / rel)) << label << " " << e.file_id;
      all.insert(rel);
      if (const auto at = index.locate(label, e.file_id); at && at->pack != broken_pack) from_packs.insert(rel);
    }
  }
  std::set<std::string> by_shard;
  for (const auto& rel : from.fetched) {
    if (rel.starts_with("shards/")) by_shard.insert(rel);
  }
  std::set<std::string> expected;
  std::set_difference(all.begin(), all.end(), from_packs.begin(), from_packs.end(),
                      std::inserter(expected, expected.end()));
  EXPECT_EQ(by_shard, expected);
  EXPECT_GE(expected.size(), index.packs.back().contents.size());
  // Nothing names the broken pack at the destination.
  EXPECT_FALSE(fs::exists(dest / "manifest.json"));
  EXPECT_FALSE(fs::exists(dest / broken));
}

TEST_F(PacksHost, MirrorOverHttpFetchesAFewObjects) {
  const fs::path src = dir_ / "www" / "tree";
  build(src, entries_);
  const auto packs = pack_rels(src);
  testing::NginxServer server(dir_ / "www");
  ASSERT_EQ(server.error(), "");
  const fs::path dest = dir_ / "copy";
  auto r = run_cli({"mirror", server.base_url() + "/tree", dest.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(files(dest), files(src));
  // The manifest, the envelope (absent), the catalogs, the closure index, the boot pack,
  // the pack index and the packs: no shard by itself.
  std::string log;
  for (int attempt = 0; attempt < 300; ++attempt) {
    log = server.access_log();
    if (log.find("/tree/boot.qva") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::size_t requests = 0, shard_requests = 0;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    ++requests;
    if (line.find("/tree/shards/") != std::string::npos) ++shard_requests;
  }
  EXPECT_EQ(shard_requests, 0u) << log;
  const auto closure_files = std::distance(fs::directory_iterator(src / "closure"), fs::directory_iterator{});
  const auto namespaces = manifest_of(src).namespaces.size();
  EXPECT_EQ(requests, 3 + namespaces + static_cast<std::size_t>(closure_files) + 1 + packs.size()) << log;
  EXPECT_NE(r.out.find(fmt::format("; {} packs fetched, ", packs.size())), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(fmt::format("; {} requests\n", requests)), std::string::npos) << r.out;
}

// A rebuild over the tree in place lists the derived files it changed in one file, and a
// copy of the previous tree catches up in a few requests: the manifest's, that file and
// the new packs. Nothing else is fetched by itself, and the copy is the tree.
TEST_F(PacksHost, AnUpdateBringsItsChangedFilesInOneRequest) {
  const fs::path src = dir_ / "src";
  build(src, entries_);
  EXPECT_FALSE(manifest_of(src).changed_files) << "a first build has nothing to compare with";
  const fs::path dest = dir_ / "dest";
  auto to = publish::make_directory_writer(dest);
  {
    RecordingStore from(client::make_directory_store(src));
    ASSERT_TRUE(publish::mirror_tree(from, *to, {}));
  }
  const auto before = manifest_of(src);
  const auto old_packs = pack_rels(src);
  build(src, changed(entries_));
  const auto after = manifest_of(src);
  ASSERT_TRUE(after.changed_files);
  const auto changed_bytes = slurp(src / after.changed_files->url);
  auto listed = manifest::read_changed_files(changed_bytes);
  ASSERT_TRUE(listed) << listed.error().message;
  // What the rebuild changed: the catalogs of the records changed, the boot pack, the
  // pack index, and closure files the tree did not have; each as the tree holds it.
  std::set<std::string> paths;
  for (const auto& f : *listed) {
    paths.insert(f.path);
    EXPECT_EQ(manifest::sha256_hex(f.bytes), manifest::sha256_hex(slurp(src / f.path))) << f.path;
  }
  EXPECT_TRUE(paths.contains(after.packs->url));
  EXPECT_FALSE(paths.contains(before.packs->url));
  for (const auto& ns : after.namespaces) EXPECT_TRUE(paths.contains(manifest::v2_catalog_path(ns))) << ns;
  for (const auto& p : paths) EXPECT_FALSE(p.starts_with("shards/")) << p;
  const auto verified = testing::verify_dir(src);
  EXPECT_TRUE(verified.ok()) << testing::problems_of(verified);

  RecordingStore from(client::make_directory_store(src));
  auto report = publish::mirror_tree(from, *to, {});
  ASSERT_TRUE(report) << report.error().message;
  std::vector<std::string> new_packs;
  for (const auto& rel : pack_rels(src)) {
    if (std::find(old_packs.begin(), old_packs.end(), rel) == old_packs.end()) new_packs.push_back(rel);
  }
  ASSERT_FALSE(new_packs.empty());
  std::vector<std::string> expected{"manifest.sig", "manifest.json", after.changed_files->url};
  expected.insert(expected.end(), new_packs.begin(), new_packs.end());
  std::sort(expected.begin(), expected.end());
  auto fetched = from.fetched;
  std::sort(fetched.begin(), fetched.end());
  EXPECT_EQ(fetched, expected);
  EXPECT_EQ(files(dest), files(src));
  const auto copy = testing::verify_dir(dest);
  EXPECT_TRUE(copy.ok()) << testing::problems_of(copy);

  // A rerun over the same input keeps the manifest as it is, its changed files too.
  const std::string manifest_text = testing::read_text(src / "manifest.json");
  build(src, changed(entries_));
  EXPECT_EQ(testing::read_text(src / "manifest.json"), manifest_text);
}

TEST_F(PacksHost, ChangedFilesThatDoNotCheckAreRefusedByName) {
  const fs::path src = dir_ / "src";
  build(src, entries_);
  build(src, changed(entries_));
  const auto doc = manifest_of(src);
  ASSERT_TRUE(doc.changed_files);
  auto bytes = slurp(src / doc.changed_files->url);
  bytes[bytes.size() / 2] ^= 0x20;
  spit(src / doc.changed_files->url, bytes);
  const std::string named = "changed files";

  auto verified = run_cli({"verify", src.string()});
  EXPECT_NE(verified.code, 0);
  EXPECT_NE(verified.out.find(named), std::string::npos) << verified.out << verified.err;
  // A copy stops before writing anything.
  const fs::path dest = dir_ / "dest";
  auto r = run_cli({"mirror", src.string(), dest.string()});
  EXPECT_NE(r.code, 0);
  EXPECT_NE(r.err.find(named), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(dest / "manifest.json"));
}

TEST_F(PacksHost, ABucketSharesPacksBetweenItsVersions) {
  const fs::path dist = dir_ / "dist";
  build(dist, entries_);
  const auto first = pack_rels(dist);
  testing::MemoryBucket bucket;
  auto src = client::make_directory_store(dist);
  auto published = publish::publish_tree(*src, bucket, {});
  ASSERT_TRUE(published) << published.error().message;
  EXPECT_EQ(published->packs, first.size());
  EXPECT_EQ(published->packs_uploaded, first.size());
  // At their tree paths, beside the shards, not under the version.
  for (const auto& rel : first) EXPECT_TRUE(bucket.objects.contains(rel)) << rel;
  EXPECT_TRUE(bucket.objects.contains(manifest_of(dist).packs->url));
  auto served = publish::verify_tree(bucket);
  EXPECT_TRUE(served.ok()) << testing::problems_of(served);
  EXPECT_EQ(served.packs, first.size());

  // A bucket mirrored from it holds the packs as well, and a directory mirrored from the
  // bucket is the tree.
  testing::MemoryBucket copy;
  auto mirrored = publish::mirror_tree(bucket, copy, {});
  ASSERT_TRUE(mirrored) << mirrored.error().message;
  for (const auto& rel : first) EXPECT_EQ(copy.objects.at(rel).bytes, bucket.objects.at(rel).bytes) << rel;
  const fs::path back = dir_ / "back";
  auto to = publish::make_directory_writer(back);
  ASSERT_TRUE(publish::mirror_tree(copy, *to, {}));
  const auto verified = testing::verify_dir(back);
  EXPECT_TRUE(verified.ok()) << testing::problems_of(verified);

  // An update uploads its new pack only; pruning to one version keeps what it names.
  const std::string first_index = manifest_of(dist).packs->url;
  bucket.clock += 3600;
  build(dist, changed(entries_));
  const auto second = pack_rels(dist);
  auto src2 = client::make_directory_store(dist);
  auto update = publish::publish_tree(*src2, bucket, {});
  ASSERT_TRUE(update) << update.error().message;
  EXPECT_EQ(update->packs_uploaded, second.size() - first.size());
  bucket.clock += 3600;
  publish::BucketPruneOptions prune;
  prune.keep = 1;
  prune.grace = std::chrono::seconds{0};
  prune.now = bucket.clock;
  auto pruned = publish::prune_bucket(bucket, prune);
  ASSERT_TRUE(pruned) << pruned.error().message;
  for (const auto& rel : second) EXPECT_TRUE(bucket.objects.contains(rel)) << rel;
  EXPECT_TRUE(bucket.objects.contains(manifest_of(dist).packs->url));
  EXPECT_FALSE(bucket.objects.contains(first_index));
  auto after = publish::verify_tree(bucket);
  EXPECT_TRUE(after.ok()) << testing::problems_of(after);
  // The update's changed files are named for the bucket's paths (the version's own files
  // under it), so a copy of the bucket brought up to date takes them from there.
  ASSERT_TRUE(manifest_of(dist).changed_files);
  ASSERT_TRUE(publish::mirror_tree(bucket, copy, {}));
  auto copied = publish::verify_tree(copy);
  EXPECT_TRUE(copied.ok()) << testing::problems_of(copied);
}

}  // namespace
}  // namespace quarvel::tools::cli
