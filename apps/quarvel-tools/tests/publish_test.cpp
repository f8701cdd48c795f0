// Publishing a tree to a bucket and pruning a bucket, against a bucket in memory: the
// objects and their headers, the order that keeps one complete version served whatever
// upload fails, what a republish sends, the refusals, and what prune removes and keeps.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "quarvel/testing/client_world.hpp"
#include "quarvel/testing/memory_bucket.hpp"
#include "quarvel/client/client.hpp"
#include "quarvel/publish/publish.hpp"
#include "quarvel/client/resolve.hpp"
#include "quarvel/publish/verify.hpp"
#include "quarvel/common/file.hpp"
#include "quarvel/testing/scratch_dir.hpp"
#include "quarvel/manifest/v2.hpp"
#include "run_cli.hpp"
#include "quarvel/testing/tree_writer.hpp"
#include "quarvel/client/tree.hpp"
#include "quarvel/testing/verify_util.hpp"

namespace quarvel::tools::cli {
namespace {

namespace fs = std::filesystem;
using testing::MemoryBucket;
using testing::WorldRecord;

// Each call rebuilds the record list of world `which`; the tests use each record's ns, id and
// bytes.
std::vector<WorldRecord> world(int which) { return testing::client_world(which); }

// A failed write is only an EXPECT, so the test carries on and fails at a later check; returning
// `dir` lets callers bind the tree's path in one line.
fs::path write_world(const fs::path& dir, int layout, int which) {
  EXPECT_TRUE(testing::write_client_world(dir, layout, which));
  return dir;
}

// Options default to empty, so no hook runs and nothing is signed unless a test sets one.
std::expected<publish::PublishReport, client::ClientError> publish(
    const fs::path& dist, MemoryBucket& bucket, const publish::PublishOptions& options = {}) {
  auto src = client::make_directory_store(dist);
  return publish::publish_tree(*src, bucket, options);
}

// The version a publish of `dist` makes.
std::string version_of(const fs::path& dist) {
  // The throwaway bucket lets a test learn a tree's version before publishing it where it looks;
  // this relies on a publish of the same tree always giving the same version.
  MemoryBucket scratch;
  auto report = publish(dist, scratch);
  EXPECT_TRUE(report.has_value());
  return report ? report->version : std::string();
}

// Copies byte for byte so bucket contents compare directly with a record's string bytes.
std::string text_of(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// The shard path is built under an empty root, and relative_path drops any leading separator,
// leaving a key in the form bucket.keys() returns.
std::string shard_rel(int layout, std::string_view bytes) {
  return testing::shard_path("", layout, bytes).relative_path().string();
}

// The files of world `which`'s closure index (layout 2), by their paths in the tree.
std::set<std::string> closure_files(int which) {
  // The layout 2 world is written only so its closure directory can be listed.
  common::ScratchDir scratch("publish-closure");
  write_world(scratch.path(), 2, which);
  std::set<std::string> out;
  // Each entry becomes "closure/<name>", the tree path that expected_keys puts under the version's
  // prefix.
  for (const auto& e : fs::directory_iterator(scratch.path() / "closure")) {
    out.insert("closure/" + e.path().filename().string());
  }
  return out;
}

// The keys a publish of world `which` must leave in a bucket of its own.
std::set<std::string> expected_keys(int layout, int which, const std::string& version) {
  // These three keys come from every layout: the served manifest, the version's copy of it and its
  // boot pack.
  std::set<std::string> keys{"manifest.json", "versions/" + version + "/manifest.json",
                             "versions/" + version + "/boot.qva"};
  if (layout == 2) {
    for (const auto& rel : closure_files(which)) keys.insert("versions/" + version + "/" + rel);
  }
  // Shard keys depend only on layout and bytes, with no version in them, so two worlds holding the
  // same bytes share one shard.
  for (const auto& r : world(which)) {
    keys.insert(shard_rel(layout, r.bytes));
    if (layout == 2) {
      // Layout 2 has one catalog per namespace; records sharing a namespace collapse into one key
      // in the set.
      keys.insert("versions/" + version + "/manifest/" + manifest::namespace_slug(r.ns) + ".bin");
    }
  }
  return keys;
}

// The bucket serves world `which` completely: verify is clean and every record resolves
// to its bytes through the published manifest.
void expect_serves(MemoryBucket& bucket, int which) {
  const auto report = publish::verify_tree(bucket);
  EXPECT_TRUE(report.ok()) << testing::problems_of(report);
  auto manifest = client::load_manifest(bucket);
  ASSERT_TRUE(manifest.has_value()) << manifest.error().message;
  // Only a version 2 manifest has a closure index to check; 0xA9B4 is the landblock these tests
  // look up, and the inner has_value means the lookup found it rather than reporting it absent.
  if (const auto* v2 = std::get_if<manifest::ManifestV2>(&*manifest); v2 != nullptr) {
    // The version's closure index is there and whole.
    auto keys = client::landblock_closure(bucket, *manifest, 0xA9B4);
    ASSERT_TRUE(keys.has_value()) << keys.error().message;
    EXPECT_TRUE(keys->has_value());
  }
  // The resolver reads every record through the paths the published manifest names, so a version
  // file left out of the bucket fails here.
  client::RecordResolver resolver(bucket, *manifest);
  for (const auto& r : world(which)) {
    auto bytes = resolver.resolve(r.ns, r.id);
    ASSERT_TRUE(bytes.has_value()) << bytes.error().message;
    EXPECT_EQ(text_of(*bytes), r.bytes) << r.ns << " " << r.id;
  }
  // The game's client: the boot pack first, from where the manifest says it is.
  MemoryBucket copy;
  // The objects are copied into a second bucket because Client::open takes ownership of the bucket
  // it is given, while the caller's bucket must stay usable for the checks that follow.
  copy.objects = bucket.objects;
  auto opened = client::Client::open(std::make_unique<MemoryBucket>(std::move(copy)));
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  for (const auto& r : world(which)) {
    auto bytes = (*opened)->get(r.ns, r.id);
    ASSERT_TRUE(bytes.has_value()) << bytes.error().message;
    EXPECT_EQ(text_of(*bytes), r.bytes) << r.ns << " " << r.id;
  }
}

// For each layout, a publish into an empty bucket must leave exactly the expected keys, upload in
// an order that keeps the old version whole, and set the headers per key.
TEST(PublishTest, PublishesEachLayoutUnderVersionNamesWithTheManifestLast) {
  for (const int layout : {1, 2}) {
    SCOPED_TRACE(fmt::format("layout {}", layout));
    common::ScratchDir scratch("publish");
    const fs::path dist = write_world(scratch.path() / "dist", layout, 1);
    const std::string v = version_of(dist);
    MemoryBucket bucket;
    auto report = publish(dist, bucket);
    ASSERT_TRUE(report.has_value()) << report.error().message;

    const auto keys = bucket.keys();
    EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()), expected_keys(layout, 1, v));
    EXPECT_EQ(report->version, v);
    EXPECT_EQ(report->layout, static_cast<std::uint32_t>(layout));
    // The bucket starts empty, so every shard and every file is uploaded and the upload count
    // equals the final key count.
    EXPECT_EQ(report->shards_uploaded, report->shards);
    EXPECT_EQ(report->files_uploaded, keys.size());
    EXPECT_EQ(report->requests.list, 1u);

    // Order: every shard before anything of the version, the version's manifest after its
    // boot pack and catalogs, and manifest.json last.
    ASSERT_FALSE(bucket.puts.empty());
    EXPECT_EQ(bucket.puts.back(), "manifest.json");
    // Finds the first version key; every put before it must be a shard and none after it, so a
    // version never refers to a shard not yet there.
    const auto first_version = std::ranges::find_if(bucket.puts, [](const std::string& k) {
      return k.starts_with("versions/");
    });
    EXPECT_TRUE(std::all_of(bucket.puts.begin(), first_version,
                            [](const std::string& k) { return k.starts_with("shards/"); }));
    EXPECT_TRUE(std::none_of(first_version, bucket.puts.end(),
                             [](const std::string& k) { return k.starts_with("shards/"); }));
    // The version manifest goes second to last, right before manifest.json, after every file it
    // refers to.
    EXPECT_EQ(bucket.puts[bucket.puts.size() - 2], "versions/" + v + "/manifest.json");

    for (const auto& [key, object] : bucket.objects) {
      SCOPED_TRACE(key);
      // ends_with matches both the served and the version manifest, so both get the JSON content
      // type; only the served manifest.json is no-cache, since everything else has a name that
      // never changes its content.
      const bool is_manifest = key.ends_with("manifest.json");
      EXPECT_EQ(object.cache_control,
                key == "manifest.json" ? "no-cache" : "public, max-age=31536000, immutable");
      EXPECT_EQ(object.content_type, is_manifest ? "application/json" : "application/octet-stream");
    }
    // The served manifest must be byte for byte the version's copy.
    EXPECT_EQ(bucket.objects["manifest.json"].bytes,
              bucket.objects["versions/" + v + "/manifest.json"].bytes);

    // The published manifest is the source's but for the version's own paths.
    auto source = client::load_manifest(*client::make_directory_store(dist));
    auto published = client::load_manifest(bucket);
    ASSERT_TRUE(source && published);
    if (layout == 1) {
      auto m = std::get<manifest::Manifest>(*published);
      EXPECT_EQ(m.boot_pack.url, "versions/" + v + "/boot.qva");
      m.boot_pack.url = std::get<manifest::Manifest>(*source).boot_pack.url;
      EXPECT_EQ(manifest::to_json(m), manifest::to_json(std::get<manifest::Manifest>(*source)));
    } else {
      auto m = std::get<manifest::ManifestV2>(*published);
      const auto& s = std::get<manifest::ManifestV2>(*source);
      EXPECT_EQ(m.boot_pack.url, "versions/" + v + "/boot.qva");
      EXPECT_EQ(m.catalog_url_template, "versions/" + v + "/manifest/{namespace_slug}.bin");
      ASSERT_TRUE(m.closure_index && s.closure_index);
      // The closure index url is the source's relative url with the version prefix added.
      EXPECT_EQ(m.closure_index->url, "versions/" + v + "/" + s.closure_index->url);
      m.boot_pack.url = s.boot_pack.url;
      m.catalog_url_template = s.catalog_url_template;
      m.closure_index->url = s.closure_index->url;
      // A client of the bucket reads a landblock's closure from the version's files.
      auto keys = client::landblock_closure(bucket, *published, 0xA9B4);
      ASSERT_TRUE(keys.has_value()) << keys.error().message;
      EXPECT_TRUE(keys->has_value());
      EXPECT_EQ(manifest::to_json(m), manifest::to_json(s));
    }
    expect_serves(bucket, 1);
  }
}

// A second publish of the same tree must send nothing; a publish of a different world sends only
// keys the bucket lacks, plus manifest.json.
TEST(PublishTest, RepublishingSendsOnlyWhatIsMissing) {
  for (const int layout : {1, 2}) {
    SCOPED_TRACE(fmt::format("layout {}", layout));
    common::ScratchDir scratch("publish");
    const fs::path one = write_world(scratch.path() / "one", layout, 1);
    const fs::path two = write_world(scratch.path() / "two", layout, 2);
    MemoryBucket bucket;
    ASSERT_TRUE(publish(one, bucket).has_value());

    // Unchanged: one listing, no upload at all.
    bucket.puts.clear();
    auto again = publish(one, bucket);
    ASSERT_TRUE(again.has_value()) << again.error().message;
    // The streamed front() is evaluated only when the expectation fails, that is when puts is not
    // empty.
    EXPECT_TRUE(bucket.puts.empty()) << bucket.puts.front();
    EXPECT_EQ(again->requests.put, 0u);
    EXPECT_EQ(again->requests.list, 1u);
    // Every object in the bucket was found by the listing and kept.
    EXPECT_EQ(again->files_kept, bucket.objects.size());

    // The second world: only its own shards, its version and the manifest.
    const auto before = bucket.keys();
    bucket.puts.clear();
    auto next = publish(two, bucket);
    ASSERT_TRUE(next.has_value()) << next.error().message;
    std::set<std::string> fresh;
    for (const auto& key : expected_keys(layout, 2, next->version)) {
      // manifest.json is already present yet must be rewritten to point at the new version, so it
      // counts as fresh.
      if (!std::ranges::binary_search(before, key) || key == "manifest.json") fresh.insert(key);
    }
    EXPECT_EQ(std::set<std::string>(bucket.puts.begin(), bucket.puts.end()), fresh);
    // Comparing sizes as well catches a key sent twice, which the set comparison hides.
    EXPECT_EQ(bucket.puts.size(), fresh.size());
    expect_serves(bucket, 2);
  }
}

// A publish of the second world over the first stops at a chosen object, either killed
// there or failed by the store; the bucket must serve the first world in full, and a
// rerun completes the second without uploading anything twice.
TEST(PublishTest, AnInterruptedPublishLeavesTheOldVersionServed) {
  // Killed stops the publish through its own before_upload hook; StoreFails makes the bucket
  // refuse the put.
  enum class How { Killed, StoreFails };
  struct Case {
    const char* name;
    How how;
    // Layout 1 has no catalogs, so a case stopping at one is skipped there.
    bool catalogs = false;  // stops at a catalog: layout 2 only
    // Given the new version, whether the publish stops at this key.
    std::function<bool(std::string_view key, const std::string& v)> at;
  };
  const std::vector<Case> cases = {
      {"first new shard killed", How::Killed, false, [](auto key, auto&) { return key.starts_with("shards/"); }},
      {"new shard fails (5xx after retries)", How::StoreFails, false,
       [](auto key, auto&) { return key.starts_with("shards/"); }},
      {"boot pack", How::Killed, false, [](auto key, auto& v) { return key == "versions/" + v + "/boot.qva"; }},
      {"catalog fails", How::StoreFails, true,
       [](auto key, auto& v) { return key.starts_with("versions/" + v + "/manifest/"); }},
      {"version manifest", How::Killed, false,
       [](auto key, auto& v) { return key == "versions/" + v + "/manifest.json"; }},
      {"manifest.json fails", How::StoreFails, false, [](auto key, auto&) { return key == "manifest.json"; }},
  };
  for (const int layout : {1, 2}) {
    for (const auto& c : cases) {
      if (c.catalogs && layout == 1) continue;
      SCOPED_TRACE(fmt::format("layout {}: {}", layout, c.name));
      common::ScratchDir scratch("publish");
      const fs::path one = write_world(scratch.path() / "one", layout, 1);
      const fs::path two = write_world(scratch.path() / "two", layout, 2);
      // The new version is computed ahead, because each stop rule names keys under it.
      const std::string v2 = version_of(two);
      MemoryBucket bucket;
      ASSERT_TRUE(publish(one, bucket).has_value());
      // The served manifest bytes are kept to show the failed run never replaced them.
      const auto served = bucket.objects["manifest.json"].bytes;

      publish::PublishOptions options;
      bool stopped = false;
      if (c.how == How::Killed) {
        // The hook lets every other key through and fails at the chosen one; `stopped` records
        // that the chosen key was reached.
        options.before_upload = [&](std::string_view key) -> std::expected<void, client::ClientError> {
          if (!c.at(key, v2)) return {};
          stopped = true;
          return std::unexpected(client::ClientError{client::ClientError::Kind::Failed, "killed"});
        };
      } else {
        // Once `stopped` is set, the short-circuit skips c.at and fails every later put too, as a
        // store that has gone down would.
        bucket.fail_put = [&](std::string_view key) { return stopped = stopped || c.at(key, v2); };
      }
      bucket.puts.clear();
      auto failed = publish(two, bucket, options);
      ASSERT_FALSE(failed.has_value());
      EXPECT_TRUE(stopped);
      if (c.how == How::StoreFails) {
        // The store failure must surface in the message as HTTP 503.
        EXPECT_NE(failed.error().message.find("HTTP 503"), std::string::npos);
      }
      EXPECT_EQ(bucket.objects["manifest.json"].bytes, served);
      expect_serves(bucket, 1);

      // Keeps the puts of the interrupted run, so the rerun can be checked for sending any of them
      // again.
      const std::vector<std::string> first_run = bucket.puts;
      // The store is restored and the rerun passes no options, so it runs to the end.
      bucket.fail_put = nullptr;
      bucket.puts.clear();
      ASSERT_TRUE(publish(two, bucket).has_value());
      for (const auto& key : bucket.puts) {
        // manifest.json is exempt because every publish that reaches the end writes it.
        if (key != "manifest.json") {
          EXPECT_EQ(std::ranges::count(first_run, key), 0) << key;
        }
      }
      expect_serves(bucket, 2);
    }
  }
}

// Each spoiled source or bucket must make publish fail with a one-line message naming the fault,
// before manifest.json or any version file is written.
TEST(PublishTest, RefusesBeforeUploadingAnythingWrong) {
  struct Case {
    const char* name;
    // Spoils the source tree or the bucket; returns what the error must contain.
    std::function<std::string(const fs::path& dist, MemoryBucket& bucket, int layout)> spoil;
  };
  const std::vector<Case> cases = {
      {"a shard whose bytes differ from the listing",
       [](const fs::path& dist, MemoryBucket&, int layout) {
         // Takes world 1's second record and flips the low bit of its first byte, writing the
         // result under the path for the original bytes; the key stays, the content no longer
         // matches, and the error must name that record's shard key.
         const WorldRecord r = world(1)[1];
         std::string other = r.bytes;
         other[0] ^= 1;
         EXPECT_TRUE(common::write_file(testing::shard_path(dist, layout, r.bytes), testing::as_bytes(other)));
         return manifest::format_shard_key(r.ns, r.id);
       }},
      {"a boot pack that is not the manifest's",
       [](const fs::path& dist, MemoryBucket&, int) {
         auto boot = common::read_file(dist / "boot.qva");
         EXPECT_TRUE(boot.has_value());
         // Flipping the last byte makes the boot pack differ from what the manifest describes.
         boot->back() ^= 1;
         EXPECT_TRUE(common::write_file(dist / "boot.qva", *boot));
         return std::string("boot pack");
       }},
      {"a signed tree without a signer",
       [](const fs::path& dist, MemoryBucket&, int) {
         // A signature file marks the tree as signed, yet no before_manifest hook is given to sign
         // the rewritten manifest.
         EXPECT_TRUE(common::write_file(dist / "manifest.sig", testing::as_bytes("{}")));
         return std::string("manifest.sig\": the tree is signed and its manifest is rewritten for the bucket: publish needs --sign-key");
       }},
      {"a listing that fails",
       [](const fs::path&, MemoryBucket& bucket, int) {
         // The bucket's listing fails, so publish must stop before learning what to send.
         bucket.fail_list = client::ClientError{client::ClientError::Kind::Failed,
                                                "s3://bucket/tree/: truncated listing"};
         return std::string("s3://bucket/tree/: truncated listing");
       }},
  };
  for (const int layout : {1, 2}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("layout {}: {}", layout, c.name));
      common::ScratchDir scratch("publish");
      const fs::path dist = write_world(scratch.path() / "dist", layout, 1);
      MemoryBucket bucket;
      const std::string expected = c.spoil(dist, bucket, layout);
      auto result = publish(dist, bucket);
      ASSERT_FALSE(result.has_value());
      EXPECT_NE(result.error().message.find(expected), std::string::npos) << result.error().message;
      // The message must fit on one line.
      EXPECT_EQ(result.error().message.find('\n'), std::string::npos);
      EXPECT_FALSE(bucket.objects.contains("manifest.json"));
      // Shards may already be in the bucket, but no version object may have been written.
      EXPECT_TRUE(std::ranges::none_of(bucket.puts, [](const std::string& k) {
        return k.starts_with("versions/");
      }));
    }
  }
}

// Objects returned by before_manifest must be put after everything else and right before
// manifest.json, and must cover exactly the bytes that become manifest.json.
TEST(PublishTest, ObjectsFromTheSignerGoJustBeforeTheManifest) {
  common::ScratchDir scratch("publish");
  const fs::path dist = write_world(scratch.path() / "dist", 2, 1);
  ASSERT_TRUE(common::write_file(dist / "manifest.sig", testing::as_bytes("{}")));
  MemoryBucket bucket;
  std::string signed_text;
  std::string signed_version;
  publish::PublishOptions options;
  options.before_manifest = [&](std::span<const std::uint8_t> manifest, std::string_view version)
      -> std::expected<std::vector<publish::PublishedObject>, client::ClientError> {
    signed_text.assign(manifest.begin(), manifest.end());
    signed_version = version;
    const std::vector<std::uint8_t> sig{'s', 'i', 'g'};
    return std::vector<publish::PublishedObject>{
        {"versions/" + std::string(version) + "/manifest.sig", sig, "application/json", "no-cache"},
        {"manifest.sig", sig, "application/json", "no-cache"}};
  };
  auto report = publish(dist, bucket, options);
  ASSERT_TRUE(report.has_value()) << report.error().message;
  ASSERT_GE(bucket.puts.size(), 3u);
  // Takes the last three puts: the version's signature, the served signature, then manifest.json.
  const std::vector<std::string> tail(bucket.puts.end() - 3, bucket.puts.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"versions/" + report->version + "/manifest.sig",
                                            "manifest.sig", "manifest.json"}));
  EXPECT_EQ(signed_version, report->version);
  EXPECT_EQ(signed_text, text_of(bucket.objects["manifest.json"].bytes));
}

// Two versions published 100 s apart, objects not ours beside them; prune runs 200 s
// after the first (or, by the server's clock, before the second).
TEST(PruneBucketTest, RemovesWhatNoKeptVersionNeedsOnceOldEnough) {
  struct Case {
    const char* name;
    std::size_t keep;
    std::int64_t grace;
    bool dry_run;
    bool removes_first_version;
    // The first publish is at t0 and the second at t0 + 100, when the first version is superseded.
    std::int64_t now = 200;  // seconds after the first publish
  };
  // Worked grace cases: superseded at 100 and pruned at 200 gives 100 s, so a grace of 150 keeps
  // the first version and 50 removes it; with now at 50 the server's clock is ahead and grace 0
  // still removes.
  const std::vector<Case> cases = {
      {"keep the current only", 1, 0, false, true},
      {"keep the current only, dry run", 1, 0, true, false},
      {"keep both", 2, 0, false, false},
      {"first version superseded within the grace", 1, 150, false, false},
      {"first version superseded before the grace", 1, 50, false, true},
      {"no grace, the server's clock ahead of ours", 1, 0, false, true, 50},
  };
  // Keys whose shape prune does not own; they must survive every case.
  const std::vector<std::string> foreign = {"notes/readme.txt", "shards/readme.txt",
                                            "shards/ab/not-a-digest.bin",
                                            "versions/0123456789abcdef/notes.txt"};
  for (const int layout : {1, 2}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("layout {}: {}", layout, c.name));
      common::ScratchDir scratch("prune");
      const fs::path one = write_world(scratch.path() / "one", layout, 1);
      const fs::path two = write_world(scratch.path() / "two", layout, 2);
      MemoryBucket bucket;
      const std::int64_t t0 = bucket.clock;
      // The fourth field is the object's timestamp; a stamp of 0 lets no grace shield these keys,
      // so only their shape keeps them.
      for (const auto& key : foreign) bucket.objects[key] = {{'x'}, "text/plain", "", 0};
      ASSERT_TRUE(publish(one, bucket).has_value());
      bucket.clock = t0 + 100;
      ASSERT_TRUE(publish(two, bucket).has_value());

      // What the second world needs alone, from a bucket of its own.
      MemoryBucket alone;
      ASSERT_TRUE(publish(two, alone).has_value());
      std::set<std::string> doomed;
      for (const auto& key : bucket.keys()) {
        if (!alone.objects.contains(key) && std::ranges::count(foreign, key) == 0) doomed.insert(key);
      }
      ASSERT_FALSE(doomed.empty());

      const auto before = bucket.keys();
      publish::BucketPruneOptions options;
      options.keep = c.keep;
      options.grace = std::chrono::seconds(c.grace);
      options.dry_run = c.dry_run;
      options.now = t0 + c.now;
      std::set<std::string> reported;
      std::uint64_t reported_bytes = 0;
      options.on_remove = [&](const client::S3Object& o) {
        reported.insert(o.rel);
        reported_bytes += o.size;
      };
      auto report = publish::prune_bucket(bucket, options);
      ASSERT_TRUE(report.has_value()) << report.error().message;
      EXPECT_EQ(report->current, version_of(two));
      EXPECT_EQ(report->bytes_freed, reported_bytes);

      // A dry run with keep 1 and grace 0 reports what the real run removes while deleting
      // nothing.
      const bool would_remove = c.removes_first_version || (c.dry_run && c.keep == 1 && c.grace == 0);
      EXPECT_EQ(reported, would_remove ? doomed : std::set<std::string>{});
      if (c.removes_first_version) {
        std::vector<std::string> left;
        std::ranges::set_difference(before, doomed, std::back_inserter(left));
        EXPECT_EQ(bucket.keys(), left);
        ASSERT_FALSE(bucket.removes.empty());
        // The old version's manifest is the first delete, so its files are no longer a complete
        // version before any of them goes.
        EXPECT_EQ(bucket.removes.front(), "versions/" + version_of(one) + "/manifest.json");
      } else {
        EXPECT_EQ(bucket.keys(), before);
        EXPECT_TRUE(bucket.removes.empty());
      }
      expect_serves(bucket, 2);
    }
  }
}

// A shard stamped clock + 1000 and pruned at clock + 1010 is 10 s old, so a grace of 3600 keeps it
// as young and a grace of 5 removes it.
TEST(PruneBucketTest, KeepsYoungObjectsAndRefusesABucketItCannotRead) {
  common::ScratchDir scratch("prune");
  const fs::path one = write_world(scratch.path() / "one", 2, 1);
  MemoryBucket bucket;
  ASSERT_TRUE(publish(one, bucket).has_value());
  // A shard of a publish still going: nothing refers to it yet.
  const std::string stray = shard_rel(2, "a shard not yet named");
  bucket.objects[stray] = {{'x'}, "", "", bucket.clock + 1000};
  publish::BucketPruneOptions options;
  options.grace = std::chrono::seconds(3600);
  options.now = bucket.clock + 1010;
  auto report = publish::prune_bucket(bucket, options);
  ASSERT_TRUE(report.has_value()) << report.error().message;
  EXPECT_EQ(report->removed, 0u);
  EXPECT_EQ(report->young_kept, 1u);
  options.grace = std::chrono::seconds(5);
  report = publish::prune_bucket(bucket, options);
  ASSERT_TRUE(report.has_value()) << report.error().message;
  // Only the stray goes; every other object belongs to the current version.
  EXPECT_EQ(bucket.removes, std::vector<std::string>{stray});

  struct Broken {
    const char* name;
    std::function<void(MemoryBucket&)> spoil;
    std::string message;
  };
  const std::vector<Broken> broken = {
      {"no manifest.json", [](MemoryBucket& b) { b.objects.erase("manifest.json"); }, "not found"},
      {"a manifest.json publish did not write",
       [&](MemoryBucket& b) {
         // The source tree's manifest names paths that are not version paths, so prune cannot tell
         // what it keeps and refuses.
         b.objects["manifest.json"].bytes = common::read_file(one / "manifest.json").value();
       },
       "refusing to prune"},
      {"a kept version's catalog missing",
       [&](MemoryBucket& b) {
         // The 404 shows that a missing catalog of the kept version stops prune, which would
         // otherwise be unable to learn which shards that version needs.
         const std::string v = version_of(one);
         std::erase_if(b.objects, [&](const auto& kv) {
           return kv.first.starts_with("versions/" + v + "/manifest/");
         });
       },
       "HTTP 404"},
  };
  for (const auto& b : broken) {
    SCOPED_TRACE(b.name);
    // Each spoil works on its own copy, so every case starts from the intact bucket.
    MemoryBucket copy;
    copy.objects = bucket.objects;
    b.spoil(copy);
    // With no grace every unneeded object is old enough, so the empty removes shows the refusal
    // came before any delete.
    options.grace = std::chrono::seconds(0);
    auto failed = publish::prune_bucket(copy, options);
    ASSERT_FALSE(failed.has_value());
    EXPECT_NE(failed.error().message.find(b.message), std::string::npos) << failed.error().message;
    EXPECT_TRUE(copy.removes.empty());
  }
}

// A delete that fails stops the prune once its step is done: a version manifest that
// stays keeps every other object; a shard that stays leaves the others gone. Only what
// went is reported.
TEST(PruneBucketTest, AFailedDeleteStopsThePruneAfterItsStep) {
  common::ScratchDir scratch("prune");
  const fs::path one = write_world(scratch.path() / "one", 2, 1);
  const fs::path two = write_world(scratch.path() / "two", 2, 2);
  MemoryBucket published;
  ASSERT_TRUE(publish(one, published).has_value());
  published.clock += 100;
  ASSERT_TRUE(publish(two, published).has_value());
  const std::string old_manifest = "versions/" + version_of(one) + "/manifest.json";
  std::string old_shard;
  {
    MemoryBucket alone;
    ASSERT_TRUE(publish(two, alone).has_value());
    for (const auto& key : published.keys()) {
      // Any shard only the first world has will do; the last one found is taken.
      if (key.starts_with("shards/") && !alone.objects.contains(key)) old_shard = key;
    }
  }
  ASSERT_FALSE(old_shard.empty());

  struct Case {
    const char* name;
    std::string failing;
    std::size_t removed;  // besides the failing key, of the old version's
  };
  // A dry run on a copy counts how many objects a full prune removes.
  MemoryBucket full;
  full.objects = published.objects;
  std::size_t doomed = 0;
  {
    publish::BucketPruneOptions options;
    options.grace = std::chrono::seconds(0);
    options.dry_run = true;
    auto dry = publish::prune_bucket(full, options);
    ASSERT_TRUE(dry.has_value()) << dry.error().message;
    doomed = dry->removed;
  }
  // If the old manifest fails, nothing else is deleted; if one shard fails, all the other doomed
  // objects still go.
  const std::vector<Case> cases = {
      {"the old version's manifest", old_manifest, 0},
      {"one of its shards", old_shard, doomed - 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryBucket bucket;
    bucket.objects = published.objects;
    // Only the chosen key's delete fails.
    bucket.fail_remove = [&](std::string_view rel) { return rel == c.failing; };
    publish::BucketPruneOptions options;
    options.grace = std::chrono::seconds(0);
    std::set<std::string> reported;
    options.on_remove = [&](const client::S3Object& o) { reported.insert(o.rel); };
    auto report = publish::prune_bucket(bucket, options);
    ASSERT_FALSE(report.has_value());
    // The message names the key under the bucket's location and the store's refusal.
    EXPECT_EQ(report.error().message, "s3://bucket/tree/" + c.failing + ": not deleted: AccessDenied");
    EXPECT_EQ(reported.size(), c.removed);
    // Reported and actual removals must match: a key that failed is not reported.
    EXPECT_EQ(std::set<std::string>(bucket.removes.begin(), bucket.removes.end()), reported);
    EXPECT_TRUE(bucket.objects.contains(c.failing));
    // Whichever delete fails, the second world stays fully served.
    expect_serves(bucket, 2);
  }
}

// Each bad command line must exit with its code and name the faulty argument on stderr while
// writing nothing to stdout.
TEST(PublishCliTest, UsageErrorsNameTheArgument) {
  const struct {
    std::vector<std::string> args;
    std::string message;
    // Cases that set no code expect kFailed; malformed values and options of the other form expect
    // kUsage.
    int code = kFailed;
  } cases[] = {
      {{"publish", "dist", "http://example.com/tree"}, "\"http://example.com/tree\""},
      {{"publish", "s3://bucket/a", "s3://bucket/b"}, "publish reads a tree in a local directory"},
      {{"prune", "s3://bucket/tree"}, "pruning a bucket needs --keep N"},
      // Malformed values and options of the other form are usage errors, exit 2.
      {{"prune", "s3://bucket/tree", "--keep", "1", "--grace", "5x"}, "--grace: \"5x\": ", kUsage},
      {{"prune", "dist", "--keep", "1"}, "apply to a bucket", kUsage},
      {{"publish", "dist", "s3://bucket/tree", "--sign-key", "k", "--expires-in", "5x"}, "--expires-in: \"5x\": ",
       kUsage},
      {{"sign", "dist", "--key", "k", "--expires-in", "5x"}, "--expires-in: \"5x\": ", kUsage},
      {{"dat-shard", "--output-dir", "dist", "--eor-portal", "p.dat", "--expires-in", "1y"},
       "--expires-in: \"1y\": ", kUsage},
  };
  for (const auto& c : cases) {
    // The first two arguments tell the cases apart in a failure's trace.
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    const auto outcome = run_cli(c.args);
    EXPECT_EQ(outcome.code, c.code);
    EXPECT_NE(outcome.err.find(c.message), std::string::npos) << outcome.err;
    EXPECT_TRUE(outcome.out.empty());
  }
}

}  // namespace
}  // namespace quarvel::tools::cli
