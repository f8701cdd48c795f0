/*
 * Tests a record client and its on-disk shard cache. A fixture writes the shared test world into
 * two directory trees, one per layout (1 and 2). Each test opens clients over those trees, either
 * by path or URL, or through CountingStore, which wraps a directory or HTTP store to count reads
 * per relative path, can hide local files, and can serve a stale manifest once. Tests compare
 * served bytes with the world's records and check how often the boot pack, manifest, catalogs and
 * shards were read. The ShardCache tests drive the cache alone: eviction under a byte bound,
 * removal of leftover temporaries, rejection of non-digest names, and writes after its directory
 * is deleted.
 */
#include "quarvel/client/client.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "quarvel/testing/client_world.hpp"
#include "quarvel/testing/nginx_server.hpp"
#include "quarvel/client/cache.hpp"
#include "quarvel/common/file.hpp"
#include "quarvel/common/publish.hpp"
#include "quarvel/testing/scratch_dir.hpp"
#include "quarvel/testing/tree_writer.hpp"

namespace quarvel::client {
namespace {

namespace fs = std::filesystem;
using tools::testing::as_bytes;
using tools::testing::NginxServer;
using tools::testing::TreeWriter;

using Record = tools::testing::WorldRecord;
// Every byte comparison indexes this one list, so positions such as world()[3] and world()[5]
// depend on its order.
const std::vector<Record>& world() { return tools::testing::client_world(); }

// Converts text into the byte vector type that get returns, so results compare directly with
// EXPECT_EQ.
std::vector<std::uint8_t> bytes_of(std::string_view s) {
  return std::vector<std::uint8_t>(s.begin(), s.end());
}

// Each record goes to the TreeWriter with its boot flag. An ASSERT failure here returns only from
// this helper, not from the calling test.
void write_world(const fs::path& dist, int layout, const std::vector<Record>& records = world()) {
  fs::create_directories(dist);
  TreeWriter tree(dist, layout);
  for (const auto& r : records) tree.add(r.ns, r.id, r.bytes, r.boot);
  ASSERT_TRUE(tree.finish());
}

// Locates the shard file that holds the given content in this layout's tree, so a test can damage
// that exact file.
fs::path shard_of(const fs::path& dist, int layout, std::string_view bytes) {
  return tools::testing::shard_path(dist, layout, bytes);
}

// Flips a byte in the middle of a file, keeping its length.
void tamper(const fs::path& path) {
  auto bytes = common::read_file(path);
  ASSERT_TRUE(bytes.has_value()) << path;
  // An empty file has no middle byte. For a 10-byte file, byte 5 is changed; the XOR constant is
  // non-zero, so the byte always differs and the digest no longer matches while the size stays the
  // same.
  ASSERT_FALSE(bytes->empty()) << path;
  (*bytes)[bytes->size() / 2] ^= 0x5A;
  ASSERT_TRUE(common::write_file(path, *bytes).has_value());
}

// Counts what a client asks of a store, and can hide the local files of a directory so
// that it is read as a remote tree would be.
class CountingStore final : public Store {
 public:
  // With hide_local set, the client cannot open files in place, so every read must pass through
  // the counted fetch or stream.
  CountingStore(std::unique_ptr<Store> inner, bool hide_local)
      : inner_(std::move(inner)), hide_local_(hide_local) {}

  std::string location(std::string_view rel) const override { return inner_->location(rel); }
  // A nullopt here makes the directory look remote even though the inner store could give a path.
  std::optional<fs::path> local_path(std::string_view rel) const override {
    return hide_local_ ? std::nullopt : inner_->local_path(rel);
  }
  std::expected<std::vector<std::uint8_t>, ClientError> fetch(std::string_view rel,
                                                              std::uint64_t max_size) override {
    // The count is taken before delegating, so reads that fail still count.
    ++fetches[std::string(rel)];
    if (rel == kManifestPath && !stale_manifest.empty()) {
      // std::exchange empties stale_manifest, so only the first manifest read gets the stale
      // bytes; any later read gets the real file from the inner store.
      return std::exchange(stale_manifest, {});
    }
    return inner_->fetch(rel, max_size);
  }
  std::expected<std::uint64_t, ClientError> stream(std::string_view rel,
                                                   const ChunkSink& sink) override {
    // Streamed reads go into the same map as whole fetches, so shard_fetches counts both.
    ++fetches[std::string(rel)];
    return inner_->stream(rel, sink);
  }

  /// How many fetches of paths under shards/.
  int shard_fetches() const {
    int n = 0;
    // Only keys under shards/ are summed; the manifest, the catalogs under manifest/ and boot.qva
    // are left out.
    for (const auto& [rel, count] : fetches) n += rel.starts_with("shards/") ? count : 0;
    return n;
  }

  // Keyed by relative path. Tests read it with operator[], which inserts a zero entry for a path
  // never read; that matters to any loop that checks every entry.
  std::map<std::string, int> fetches;
  /// Served once for manifest.json instead of the file, as a republish would be seen.
  std::vector<std::uint8_t> stale_manifest;

 private:
  // Every call except local_path under hiding is forwarded to this store, which CountingStore
  // owns.
  std::unique_ptr<Store> inner_;
  bool hide_local_;
};

struct Counted {
  std::unique_ptr<Client> client;
  CountingStore* store = nullptr;  // owned by the client
};

// Builds the counting wrapper over a directory store and hands it to Client::open. If opening
// fails, it records a non-fatal failure and returns an empty Counted, so the caller's
// ASSERT_TRUE(client) ends the test.
Counted open_counted(const fs::path& dist, ClientOptions options = {}, bool hide_local = false,
                     std::vector<std::uint8_t> stale_manifest = {}) {
  auto store = std::make_unique<CountingStore>(make_directory_store(dist), hide_local);
  store->stale_manifest = std::move(stale_manifest);
  // The raw pointer must be taken before the move, since store is null afterwards; it stays valid
  // only as long as the returned client.
  CountingStore* raw = store.get();
  auto client = Client::open(std::move(store), std::move(options));
  EXPECT_TRUE(client.has_value()) << (client ? "" : client.error().message);
  if (!client) return {};
  return {std::move(*client), raw};
}

// Keeps world order, so result index i of get_many corresponds to world()[i].
std::vector<RecordKey> keys_of(const std::vector<Record>& records) {
  std::vector<RecordKey> keys;
  for (const auto& r : records) keys.push_back(RecordKey{r.ns, r.id});
  return keys;
}

// Every record through get and through get_many, which must agree byte for byte; an
// absent id and an unlisted namespace are NotFound either way.
void expect_serves_world(Client& client) {
  for (const auto& r : world()) {
    auto bytes = client.get(r.ns, r.id);
    ASSERT_TRUE(bytes.has_value()) << r.ns << " " << r.id << ": " << bytes.error().message;
    EXPECT_EQ(*bytes, bytes_of(r.bytes)) << r.ns << " " << r.id;
  }
  // 0x12345678 sits in a namespace the world uses but matches no record; eor/nowhere is a
  // namespace not listed at all.
  for (const auto& [ns, id] : {std::pair<std::string, std::uint32_t>{"eor/cell", 0x12345678},
                               {"eor/nowhere", 1}}) {
    auto missing = client.get(ns, id);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind, ClientError::Kind::NotFound) << missing.error().message;
  }
  std::vector<RecordKey> keys = keys_of(world());
  keys.push_back(RecordKey{"eor/cell", 0x12345678});
  keys.push_back(keys.front());  // a key asked twice is answered twice
  std::vector<int> calls(keys.size(), 0);
  // Calls get from inside the get_many callback, so get_many must allow the client to be
  // re-entered from its callback.
  client.get_many(keys, [&](std::size_t i, RecordResult result) {
    ASSERT_LT(i, keys.size());
    ++calls[i];
    auto single = client.get(keys[i].namespace_label, keys[i].file_id);
    ASSERT_EQ(result.has_value(), single.has_value()) << i;
    if (result) {
      EXPECT_EQ(*result, *single) << i;
    } else {
      EXPECT_EQ(result.error().kind, ClientError::Kind::NotFound);
    }
  });
  // Each index must be answered exactly once, the duplicated key included.
  EXPECT_EQ(calls, std::vector<int>(keys.size(), 1));
}

// Before each test, builds layout 1 under v1 and layout 2 under v2 in a fresh scratch directory;
// dist(layout) names that tree.
class ClientTest : public ::testing::Test {
 protected:
  fs::path dist(int layout) const { return dir_ / fmt::format("v{}", layout); }
  void SetUp() override {
    for (int layout : {1, 2}) write_world(dist(layout), layout);
  }
  common::ScratchDir dir_{"client-lib"};
};

TEST_F(ClientTest, ServesEveryRecordFromADirectoryWithOrWithoutBootPackAndCache) {
  for (int layout : {1, 2}) {
    for (bool boot : {true, false}) {
      for (bool cache : {false, true}) {
        SCOPED_TRACE(fmt::format("layout {} boot {} cache {}", layout, boot, cache));
        ClientOptions options;
        options.use_boot_pack = boot;
        // Each layout and boot combination gets its own cache directory, so no run starts with a
        // cache warmed by another.
        if (cache) options.cache_dir = dir_ / fmt::format("cache-{}-{}", layout, boot);
        auto client = Client::open(dist(layout).string(), options);
        ASSERT_TRUE(client.has_value()) << client.error().message;
        expect_serves_world(**client);
        // manifest() holds a variant whose alternative matches the layout: index 0 for layout 1,
        // index 1 for layout 2.
        EXPECT_EQ((*client)->manifest()->index(), static_cast<std::size_t>(layout - 1));
      }
    }
  }
}

TEST_F(ClientTest, ServesEveryRecordOverHttp) {
  // The server serves the scratch root, so base_url()/v1 and base_url()/v2 reach the fixture's two
  // trees.
  NginxServer server(dir_.path());
  // Fails rather than skips: CI installs nginx (scripts/bootstrap.sh).
  ASSERT_EQ(server.error(), "");
  for (int layout : {1, 2}) {
    for (bool cache : {false, true}) {
      SCOPED_TRACE(fmt::format("layout {} cache {}", layout, cache));
      ClientOptions options;
      if (cache) options.cache_dir = dir_ / fmt::format("http-cache-{}", layout);
      // Both rounds share the same options, so with a cache the second client reads what the first
      // stored.
      for (int round = 0; round < 2; ++round) {  // the second from a warm cache
        auto client = Client::open(fmt::format("{}/v{}", server.base_url(), layout), options);
        ASSERT_TRUE(client.has_value()) << client.error().message;
        expect_serves_world(**client);
      }
      if (cache) {
        // The boot pack was downloaded into the cache, under its digest.
        auto boot = common::read_file(dist(layout) / "boot.qva");
        ASSERT_TRUE(boot.has_value());
        const std::string sha = manifest::sha256_hex(*boot);
        // Cache files sit under a subdirectory named after the first two hex characters of their
        // digest, as <digest>.bin; the boot pack is named by its full sha256 hex.
        EXPECT_TRUE(fs::exists(options.cache_dir / sha.substr(0, 2) / (sha + ".bin")));
      }
    }
  }
}

TEST_F(ClientTest, BootPackServesItsKeysWithoutTouchingShardsOrCatalogs) {
  for (int layout : {1, 2}) {
    for (bool hide_local : {false, true}) {
      SCOPED_TRACE(fmt::format("layout {} remote {}", layout, hide_local));
      // The remote case hides local paths, so the boot pack has to be downloaded instead of read
      // in place.
      auto [client, store] = open_counted(dist(layout), {}, hide_local);
      ASSERT_TRUE(client);
      // Remote, the boot pack is fetched once at open; local, it is read in place.
      EXPECT_EQ(store->fetches["boot.qva"], hide_local ? 1 : 0);
      // This snapshot already holds the boot.qva entry inserted at open, so the comparison below
      // fails only if some path was read after open.
      const auto before = store->fetches;
      std::vector<RecordKey> boot_keys;
      for (const auto& r : world()) {
        if (!r.boot) continue;
        boot_keys.push_back({r.ns, r.id});
        auto bytes = client->get(r.ns, r.id);
        ASSERT_TRUE(bytes.has_value()) << bytes.error().message;
        EXPECT_EQ(*bytes, bytes_of(r.bytes));
      }
      // get_many over boot keys must also stay within the pack.
      client->get_many(boot_keys, [](std::size_t, RecordResult r) { EXPECT_TRUE(r.has_value()); });
      EXPECT_EQ(store->fetches, before);

      // Without the boot pack the same keys come from the shards.
      ClientOptions no_boot;
      no_boot.use_boot_pack = false;
      auto [plain, plain_store] = open_counted(dist(layout), no_boot, hide_local);
      ASSERT_TRUE(plain);
      for (const auto& key : boot_keys) ASSERT_TRUE(plain->get(key.namespace_label, key.file_id));
      EXPECT_EQ(plain_store->fetches.count("boot.qva"), 0u);
      // Expects exactly one shard read per boot key, which holds while the boot records have
      // distinct bytes.
      EXPECT_EQ(plain_store->shard_fetches(), static_cast<int>(boot_keys.size()));
    }
  }
}

TEST_F(ClientTest, TamperedShardsAndCatalogsAreRefused) {
  // One row per check: the layout, which file is damaged, and a substring the error message must
  // contain.
  struct Case {
    int layout;
    const char* what;  // "shard" or "catalog"
    const char* message;
    bool names_record;  // a catalog error names the catalog
  };
  // Layout 1 shards are checked by sha256 and layout 2 shards by short digest; the damaged layout
  // 2 catalog fails its crc32.
  const Case cases[] = {
      {1, "shard", "has sha256", true},
      {2, "shard", "has short digest", true},
      {2, "catalog", "eor-portal.bin\": crc32 mismatch", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("layout {} {}", c.layout, c.what));
    const fs::path d = dir_ / fmt::format("tampered-{}-{}", c.layout, c.what);
    write_world(d, c.layout);
    const Record& victim = world()[5];  // eor/portal 0x01000827, shares bytes with the next
    if (std::string_view(c.what) == "shard") {
      tamper(shard_of(d, c.layout, victim.bytes));
    } else {
      tamper(d / "manifest" / "eor-portal.bin");
    }
    for (bool cache : {false, true}) {
      ClientOptions options;
      if (cache) options.cache_dir = d / "cache";
      // A fresh client and a fresh counting store for each cache setting, so the manifest count
      // covers this open and get only.
      auto [client, store] = open_counted(d, options);
      ASSERT_TRUE(client);
      auto bytes = client->get(victim.ns, victim.id);
      ASSERT_FALSE(bytes.has_value());
      EXPECT_NE(bytes.error().message.find(c.message), std::string::npos) << bytes.error().message;
      // A catalog that does not decode may be from a republish: the manifest is read again.
      EXPECT_EQ(store->fetches["manifest.json"], c.names_record ? 1 : 2);
      int failures = 0;
      // The second key is the record after the victim, with the victim's id plus one; both must
      // fail.
      client->get_many(std::vector<RecordKey>{{victim.ns, victim.id}, {victim.ns, victim.id + 1}},
                       [&](std::size_t i, RecordResult r) {
                         ASSERT_FALSE(r.has_value()) << i;
                         // Each error names its own record.
                         if (c.names_record) {
                           // The id is formatted as 0x plus eight uppercase hex digits, e.g.
                           // victim.id + 1 for i = 1.
                           EXPECT_NE(r.error().message.find(fmt::format("0x{:08X}", victim.id + i)),
                                     std::string::npos)
                               << r.error().message;
                         }
                         ++failures;
                       });
      EXPECT_EQ(failures, 2);
      // Nothing that failed its check is cached.
      if (cache) {
        // Looks for any cached file whose name starts with the first eight hex characters of the
        // victim's short digest.
        for (const auto& entry : fs::recursive_directory_iterator(d / "cache")) {
          EXPECT_FALSE(entry.is_regular_file() && entry.path().filename().string().starts_with(
              manifest::hex_lower(manifest::short_digest(as_bytes(victim.bytes))).substr(0, 8)))
              << entry.path();
        }
      }
      // The other records still resolve.
      EXPECT_TRUE(client->get("eor/cell", 0x0000FFFF).has_value());
    }
  }
}

TEST_F(ClientTest, ABootPackThatDoesNotMatchIsRefetchedThenLeftForTheShards) {
  // Each layout is run with a damaged boot pack and with a FIFO in its place.
  const std::pair<int, bool> kCases[] = {{1, false}, {1, true}, {2, false}, {2, true}};
  for (const auto& [layout, fifo] : kCases) {
    SCOPED_TRACE(fmt::format("layout {} fifo {}", layout, fifo));
    const fs::path d = dir_ / fmt::format("bad-boot-{}-{}", layout, fifo);
    write_world(d, layout);
    if (fifo) {  // must neither hang nor be read
      fs::remove(d / "boot.qva");
      // Opening a FIFO for reading blocks until a writer appears, so the client must not open it
      // as an ordinary file.
      ASSERT_EQ(::mkfifo((d / "boot.qva").c_str(), 0600), 0);
    } else {
      tamper(d / "boot.qva");
    }
    for (bool hide_local : {false, true}) {
      // A fresh store for each hide_local setting, so the counts below start at zero.
      auto [client, store] = open_counted(d, {}, hide_local);
      ASSERT_TRUE(client);
      EXPECT_EQ(store->fetches["manifest.json"], 2);  // once more, in case of a republish
      for (const auto& r : world()) {
        if (!r.boot) continue;
        auto bytes = client->get(r.ns, r.id);
        ASSERT_TRUE(bytes.has_value()) << bytes.error().message;
        EXPECT_EQ(*bytes, bytes_of(r.bytes));
      }
      // With the pack refused, the boot records come from the shards: three shard reads in all for
      // this world.
      EXPECT_EQ(store->shard_fetches(), 3);
    }
  }
}

TEST_F(ClientTest, AManifestReadBeforeARepublishIsReplacedByTheNewOne) {
  // The client reads the old manifest.json, then finds the new boot pack in its place.
  for (int layout : {1, 2}) {
    SCOPED_TRACE(layout);
    const fs::path d = dir_ / fmt::format("republish-{}", layout);
    // The old publish leaves record 0 out of the boot pack; the new one puts it in.
    std::vector<Record> before = world();
    before[0].boot = false;
    write_world(d, layout, before);
    // The old manifest.json is kept, then the tree is rebuilt, so that manifest names a boot pack
    // that no longer exists.
    auto stale = common::read_file(d / "manifest.json");
    ASSERT_TRUE(stale.has_value());
    fs::remove_all(d);
    std::vector<Record> after = world();
    after[0].boot = true;  // eor/cell 0x0000FFFF joins the boot pack
    write_world(d, layout, after);
    // The stale manifest is served once. The boot pack on disk does not match it, so the client
    // reads the manifest again and takes the new one.
    auto [client, store] = open_counted(d, {}, false, *stale);
    ASSERT_TRUE(client);
    EXPECT_EQ(store->fetches["manifest.json"], 2);
    auto bytes = client->get(after[0].ns, after[0].id);
    ASSERT_TRUE(bytes.has_value()) << bytes.error().message;
    EXPECT_EQ(*bytes, bytes_of(after[0].bytes));
    EXPECT_EQ(store->shard_fetches(), 0);  // served by the new boot pack
    auto current = common::read_file(d / "boot.qva");
    const auto m = client->manifest();
    // Both manifest kinds list the boot pack's sha256, which must equal the hash of the boot.qva
    // now on disk.
    const std::string listed = layout == 1 ? std::get<manifest::Manifest>(*m).boot_pack.sha256
                                           : std::get<manifest::ManifestV2>(*m).boot_pack.sha256;
    EXPECT_EQ(listed, manifest::sha256_hex(*current));
  }
}

TEST_F(ClientTest, ACachedFileThatDoesNotHashToItsNameIsRemovedAndRefetched) {
  for (int layout : {1, 2}) {
    SCOPED_TRACE(layout);
    ClientOptions options;
    options.cache_dir = dir_ / fmt::format("cache-tamper-{}", layout);
    const Record& r = world()[3];  // the large one
    {
      auto [client, store] = open_counted(dist(layout), options);
      ASSERT_TRUE(client && client->get(r.ns, r.id));
      EXPECT_EQ(store->shard_fetches(), 1);
    }
    // Layout 1 names cache files by sha256 hex and layout 2 by short-digest hex, so the expected
    // path differs by layout.
    const std::string digest =
        layout == 1 ? manifest::sha256_hex(r.bytes)
                    : manifest::hex_lower(manifest::short_digest(as_bytes(r.bytes)));
    const fs::path cached = options.cache_dir / digest.substr(0, 2) / (digest + ".bin");
    ASSERT_TRUE(fs::exists(cached));
    {  // a warm cache: no fetch
      auto [client, store] = open_counted(dist(layout), options);
      ASSERT_TRUE(client && client->get(r.ns, r.id));
      EXPECT_EQ(store->shard_fetches(), 0);
    }
    // One pass flips a byte and the other truncates the file to 10 bytes. Both must be caught by
    // hashing the content against its name.
    for (bool truncate : {false, true}) {
      if (truncate) {
        fs::resize_file(cached, 10);
      } else {
        tamper(cached);
      }
      auto [client, store] = open_counted(dist(layout), options);
      ASSERT_TRUE(client);
      auto bytes = client->get(r.ns, r.id);
      ASSERT_TRUE(bytes.has_value()) << bytes.error().message;
      EXPECT_EQ(*bytes, bytes_of(r.bytes));
      EXPECT_EQ(store->shard_fetches(), 1);
      // After the refetch the file holds the full content again, so the next pass starts from a
      // good cache entry.
      auto again = common::read_file(cached);  // put back whole
      ASSERT_TRUE(again.has_value());
      EXPECT_EQ(*again, bytes_of(r.bytes));
    }
  }
}

TEST_F(ClientTest, EightThreadsResolveConcurrentlyAndFetchEachCatalogOnce) {
  NginxServer server(dir_.path());
  ASSERT_EQ(server.error(), "");
  // Each combination of directory or HTTP store, with or without a cache.
  const std::pair<bool, bool> kCases[] = {{false, false}, {false, true}, {true, false}, {true, true}};
  for (const auto& [http, cache] : kCases) {
    SCOPED_TRACE(fmt::format("http {} cache {}", http, cache));
    ClientOptions options;
    // Without the boot pack, every record goes through its catalog and shard, which is what the
    // counts below measure.
    options.use_boot_pack = false;
    if (cache) options.cache_dir = dir_ / fmt::format("cache-threads-{}", http);
    std::unique_ptr<Store> inner;
    if (http) {
      auto h = make_http_store(server.base_url() + "/v2");
      ASSERT_TRUE(h.has_value()) << h.error().message;
      inner = std::move(*h);
    } else {
      inner = make_directory_store(dist(2));
    }
    auto counting = std::make_unique<CountingStore>(std::move(inner), false);
    CountingStore* store = counting.get();
    auto opened = Client::open(std::move(counting), options);
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    // A plain pointer is enough because every thread is joined before opened leaves scope.
    Client* client = opened->get();
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        for (int round = 0; round < 20; ++round) {
          for (std::size_t k = 0; k < world().size(); ++k) {
            // Each thread starts at a different record (offset t), so threads reach different
            // catalogs first.
            const Record& r = world()[(k + static_cast<std::size_t>(t)) % world().size()];
            auto bytes = client->get(r.ns, r.id);
            if (!bytes || *bytes != bytes_of(r.bytes)) ++wrong;
          }
          // Rounds 0, 5, 10 and 15 also run a get_many alongside the single gets of other threads.
          if (round % 5 == 0) {
            client->get_many(keys_of(world()), [&](std::size_t i, RecordResult result) {
              if (!result || *result != bytes_of(world()[i].bytes)) ++wrong;
            });
          }
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
    // Each catalog is read exactly once across all eight threads, so concurrent first loads must
    // share one read.
    for (const char* catalog : {"manifest/eor-cell.bin", "manifest/eor-local.bin", "manifest/eor-portal.bin"}) {
      EXPECT_EQ(store->fetches[catalog], 1) << catalog;
    }
  }
}

TEST_F(ClientTest, GetManyFetchesEachDistinctShardOnce) {
  for (int layout : {1, 2}) {
    SCOPED_TRACE(layout);
    ClientOptions options;
    options.use_boot_pack = false;
    auto [client, store] = open_counted(dist(layout), options);
    ASSERT_TRUE(client);
    std::vector<RecordKey> keys = keys_of(world());
    const std::vector<RecordKey> once = keys;
    // Every key is asked twice, so repeated keys must not cause repeated reads.
    keys.insert(keys.end(), once.begin(), once.end());  // every key twice
    std::vector<std::optional<RecordResult>> got(keys.size());
    client->get_many(keys, [&](std::size_t i, RecordResult r) { got[i] = std::move(r); });
    std::set<std::string> distinct;
    for (const auto& r : world()) distinct.insert(r.bytes);
    // One shard read per distinct content: records sharing bytes share a shard, and repeated keys
    // add nothing.
    EXPECT_EQ(store->shard_fetches(), static_cast<int>(distinct.size()));
    // Every path, manifest and catalogs included, is read exactly once. No operator[] read may
    // happen before this loop, or it would insert a zero count.
    for (const auto& [rel, count] : store->fetches) EXPECT_EQ(count, 1) << rel;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      ASSERT_TRUE(got[i].has_value()) << i;
      ASSERT_TRUE(got[i]->has_value()) << i << ": " << got[i]->error().message;
      // i modulo the world size maps the second copy of the keys back onto the same records.
      EXPECT_EQ(**got[i], bytes_of(world()[i % world().size()].bytes)) << i;
    }
  }
}

// ---- the cache on its own ----

std::string digest_of(std::string_view bytes) {
  // Names cache entries in these tests by the short digest in lowercase hex.
  return manifest::hex_lower(manifest::short_digest(as_bytes(bytes)));
}

std::uint64_t bytes_on_disk(const fs::path& dir) {
  // Counts every regular file, including files the cache does not own.
  std::uint64_t total = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) total += e.file_size();
  }
  return total;
}

void age(const fs::path& path, int hours) {
  // Moves the file's modification time back, which these tests use to set how recently each entry
  // was used.
  const auto t = fs::file_time_type::clock::now() - std::chrono::hours(hours);
  fs::last_write_time(path, t);
}

TEST(ShardCache, EvictsTheLeastRecentlyUsedAndKeepsTheBound) {
  common::ScratchDir dir{"shard-cache"};
  auto cache = ShardCache::open(dir / "c", 1000);
  ASSERT_TRUE(cache.has_value()) << cache.error().message;
  // Three 300-byte entries fit under the 1000-byte bound; a fourth does not.
  const std::string a(300, 'a'), b(300, 'b'), c(300, 'c'), d(300, 'd');
  for (const auto* s : {&a, &b, &c}) (*cache)->put(digest_of(*s), as_bytes(*s));
  EXPECT_EQ((*cache)->bytes(), 900u);
  // Written in the order a, b, c, long ago; then a is read.
  age((*cache)->path_of(digest_of(a)), 3);
  age((*cache)->path_of(digest_of(b)), 2);
  age((*cache)->path_of(digest_of(c)), 1);
  // Reading a makes it the most recently used entry, so eviction passes over it although it was
  // written first.
  ASSERT_TRUE((*cache)->get(digest_of(a), a.size()).has_value());
  (*cache)->put(digest_of(d), as_bytes(d));  // 1200 > 1000: b, then c, go
  EXPECT_TRUE(fs::exists((*cache)->path_of(digest_of(a))));
  EXPECT_FALSE(fs::exists((*cache)->path_of(digest_of(b))));
  EXPECT_FALSE(fs::exists((*cache)->path_of(digest_of(c))));
  EXPECT_TRUE(fs::exists((*cache)->path_of(digest_of(d))));
  EXPECT_LE(bytes_on_disk(dir / "c"), 1000u);
  EXPECT_EQ((*cache)->bytes(), bytes_on_disk(dir / "c"));

  // Another process's cache sees what is there, and content larger than the bound is
  // not kept.
  auto other = ShardCache::open(dir / "c", 1000);
  ASSERT_TRUE(other.has_value());
  // A second open over the same directory counts what is on disk: a and d, 600 bytes.
  EXPECT_EQ((*other)->bytes(), 600u);
  // One byte over the bound, so the put stores nothing.
  const std::string huge(1001, 'h');
  (*other)->put(digest_of(huge), as_bytes(huge));
  EXPECT_FALSE(fs::exists((*other)->path_of(digest_of(huge))));
  EXPECT_FALSE((*other)->get(digest_of(huge), huge.size()).has_value());
}

TEST(ShardCache, ThroughAClientStaysWithinItsBound) {
  common::ScratchDir dir{"shard-cache-client"};
  std::vector<Record> records;
  for (std::uint32_t i = 0; i < 64; ++i) {
    // 64 records of 1000 to 1063 bytes, each of a different length, so no two share content;
    // together they far exceed the 10,000-byte bound.
    records.push_back({"eor/portal", 0x01000000 + i, std::string(1000 + i, static_cast<char>('A' + i % 26)), false});
  }
  write_world(dir / "dist", 2, records);
  ClientOptions options;
  options.cache_dir = dir / "cache";
  options.cache_max_bytes = 10'000;
  auto client = Client::open((dir / "dist").string(), options);
  ASSERT_TRUE(client.has_value()) << client.error().message;
  for (int round = 0; round < 2; ++round) {
    for (const auto& r : records) {
      auto bytes = (*client)->get(r.ns, r.id);
      ASSERT_TRUE(bytes.has_value());
      EXPECT_EQ(*bytes, bytes_of(r.bytes));
      // The bound is checked after every get, not just at the end.
      ASSERT_LE(bytes_on_disk(options.cache_dir), options.cache_max_bytes);
    }
  }
  // The cache must still hold something after repeated eviction.
  EXPECT_GT(bytes_on_disk(options.cache_dir), 0u);
}

TEST(ShardCache, LeavesNoTemporariesAndRemovesThoseOfDeadWriters) {
  common::ScratchDir dir{"shard-cache-tmp"};
  const std::string content = "content";
  const std::string digest = digest_of(content);
  fs::create_directories(dir / "c" / digest.substr(0, 2));
  // A temporary of a writer that no longer exists, and a file that is not the cache's.
  const fs::path dead = dir / "c" / digest.substr(0, 2) /
                        common::temporary_name(digest + ".bin", 0x7FFFFFF0, 1);
  ASSERT_TRUE(common::write_file(dead, as_bytes("partial")).has_value());
  const fs::path foreign = dir / "c" / digest.substr(0, 2) / "notes.txt";
  ASSERT_TRUE(common::write_file(foreign, as_bytes("mine")).has_value());
  // Opening the cache removes the dead writer's temporary but leaves the file it did not write.
  auto cache = ShardCache::open(dir / "c", 1 << 20);
  ASSERT_TRUE(cache.has_value());
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_TRUE(fs::exists(foreign));
  // Neither leftover counts toward the cache's size.
  EXPECT_EQ((*cache)->bytes(), 0u);
  (*cache)->put(digest, as_bytes(content));
  (*cache)->put(digest, as_bytes(content));  // already there: left as it is
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir / "c" / digest.substr(0, 2))) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  // Only the entry and the foreign file remain: no temporary is left from either put.
  EXPECT_EQ(names, (std::vector<std::string>{digest + ".bin", "notes.txt"}));
  // A name that is no digest is never used.
  EXPECT_FALSE(ShardCache::can_hold("../../etc/passwd"));
  // 32 uppercase letters are refused; digest names are lowercase hex.
  EXPECT_FALSE(ShardCache::can_hold(std::string(32, 'A')));
}

TEST(ShardCache, PutsIntoADirectoryRemovedUnderIt) {
  // The cache makes a prefix directory once; another program may clear the cache since.
  common::ScratchDir dir{"shard-cache-gone"};
  auto cache = ShardCache::open(dir / "c", 1 << 20);
  ASSERT_TRUE(cache.has_value());
  std::vector<std::string> contents;
  // Searches for two contents whose digests share their first two hex characters, so both go into
  // the same prefix directory.
  for (int i = 0; contents.size() < 2; ++i) {
    const std::string s = "content " + std::to_string(i);
    if (contents.empty() || digest_of(s).substr(0, 2) == digest_of(contents[0]).substr(0, 2)) contents.push_back(s);
  }
  (*cache)->put(digest_of(contents[0]), as_bytes(contents[0]));
  ASSERT_TRUE(fs::exists((*cache)->path_of(digest_of(contents[0]))));
  // Removes the whole cache, including the prefix directory the first put created.
  fs::remove_all(dir / "c");
  (*cache)->put(digest_of(contents[1]), as_bytes(contents[1]));
  // The second put must have recreated the directory and stored the content, which reads back
  // whole.
  auto back = (*cache)->get(digest_of(contents[1]), contents[1].size());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, bytes_of(contents[1]));
}

}  // namespace
}  // namespace quarvel::client
