// Requests that never block: submit, poll, cancel, priorities, shared transfers, the
// wakeup descriptor, the unpolled-bytes bound, closures, listing and opening without
// blocking, over a directory, nginx and a hostile server.

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "quarvel/client/client.hpp"
#include "quarvel/client/s3.hpp"
#include "quarvel/client/s3_requests.hpp"
#include "quarvel/dat/walk.hpp"
#include "quarvel/gen/record_encoders.hpp"
#include "quarvel/testing/client_world.hpp"
#include "quarvel/testing/dat_record_builders.hpp"
#include "quarvel/testing/hostile_http_server.hpp"
#include "quarvel/testing/nginx_server.hpp"
#include "quarvel/testing/scratch_dir.hpp"
#include "quarvel/testing/tree_writer.hpp"
#include "request_engine.hpp"

namespace quarvel::client {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tools::testing::TreeWriter;

// Tests the client's non-blocking request path: requests for records, model closures and
// landblocks go in through submit, and their Completions come back through poll, carrying the
// request id, user data, status and bytes. GatedStore wraps a directory store so that each shard
// fetch waits for a permit or an opened gate, and it records the order in which the engine asked
// for shards. That lets a test hold transfers in flight and read the engine's scheduling choices.
// Before each test, the fixture writes two client worlds and a tree of twelve numbered records.
// Closure results are checked against dat walks over an in-memory MapSource, and HTTP behaviour is
// exercised through nginx and a scripted HostileServer.
std::vector<std::uint8_t> bytes_of(std::string_view s) { return std::vector<std::uint8_t>(s.begin(), s.end()); }

// Whether `fd` is readable now.
bool readable(int fd) {
  // A zero timeout makes poll return at once.
  pollfd p{fd, POLLIN, 0};
  // Both conditions must hold: exactly one descriptor is ready and POLLIN is among its events. A
  // hang-up or error alone counts as not readable.
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

// Polls until `n` completions have come (or 20 s passed).
std::vector<Completion> poll_n(Client& client, std::size_t n) {
  std::vector<Completion> out;
  // The deadline ends the loop even if fewer than n completions arrive. Callers therefore assert
  // the size of the result rather than trust it.
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (out.size() < n && std::chrono::steady_clock::now() < until) {
    // Each round asks only for the completions still missing, so the result never exceeds n. The
    // 100 ms wait lets the deadline be checked often.
    for (auto& c : client.poll(n - out.size(), 100ms)) out.push_back(std::move(c));
  }
  return out;
}

// A directory store whose shard fetches wait for a permit each, and which records the
// order they were asked in: with one transfer at a time, the order the engine chose.
class GatedStore final : public Store {
 public:
  // With gated false, shard fetches pass straight through but are still recorded, so the store
  // only observes order.
  explicit GatedStore(const fs::path& dist, bool gated = true)
      : inner_(make_directory_store(dist)), gated_(gated) {}

  std::string location(std::string_view rel) const override { return inner_->location(rel); }
  std::expected<std::vector<std::uint8_t>, ClientError> fetch(std::string_view rel,
                                                              std::uint64_t max_size) override {
    // Only paths under "shards/" are held and recorded; every other path is read without waiting
    // or being recorded.
    if (rel.starts_with("shards/")) {
      std::unique_lock lock(mutex_);
      // The fetch is recorded before it waits, and notify_all wakes wait_for_fetches. A test can
      // therefore see that a fetch has reached the store while it is still held.
      order_.emplace_back(rel);
      cv_.notify_all();
      // While gated, each fetch consumes one permit. After open_gate no permits are consumed, and
      // any left over are simply ignored.
      cv_.wait(lock, [&] { return !gated_ || permits_ > 0; });
      if (gated_) --permits_;
    }
    return inner_->fetch(rel, max_size);
  }
  // Streams are neither gated nor recorded.
  std::expected<std::uint64_t, ClientError> stream(std::string_view rel, const ChunkSink& sink) override {
    return inner_->stream(rel, sink);
  }

  // Lets up to n held or later shard fetches through, one permit each.
  void release(int n = 1) {
    std::lock_guard lock(mutex_);
    permits_ += n;
    cv_.notify_all();
  }
  // Lets every waiting fetch and every later one pass for good.
  void open_gate() {
    std::lock_guard lock(mutex_);
    gated_ = false;
    cv_.notify_all();
  }
  // Waits until `n` shard fetches have been asked for.
  bool wait_for_fetches(std::size_t n) {
    std::unique_lock lock(mutex_);
    // Counts every recorded fetch, held or already passed. It returns false if fewer than n arrive
    // within 10 s.
    return cv_.wait_for(lock, 10s, [&] { return order_.size() >= n; });
  }
  std::vector<std::string> order() const {
    std::lock_guard lock(mutex_);
    return order_;
  }

 private:
  std::unique_ptr<Store> inner_;
  // It is mutable so that the const order() can lock it. It guards gated_, permits_ and order_.
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool gated_;
  int permits_ = 0;
  std::vector<std::string> order_;
};

// Each record is "record NN " followed by 40 copies of the letter 'a'+i. For example, i = 3 gives
// "record 03 " and forty 'd's, which is 50 bytes. Every record thus has the same size but distinct
// bytes, so each lands in its own shard.
std::string rec(int i) { return fmt::format("record {:02} {}", i, std::string(40, static_cast<char>('a' + i))); }
// Numbered records use file ids kBase+i, so file_id - kBase recovers i, as the unpolled-bytes test
// does.
constexpr std::uint32_t kBase = 0x0E001000;

// A layout-2 tree of 12 records of distinct bytes in eor/portal, none in the boot pack.
void write_numbered(const fs::path& dist) {
  fs::create_directories(dist);
  TreeWriter tree(dist, 2);
  for (int i = 0; i < 12; ++i) tree.add("eor/portal", kBase + static_cast<std::uint32_t>(i), rec(i));
  // An ASSERT failure here returns only from this helper. The calling test is marked failed but
  // keeps running.
  ASSERT_TRUE(tree.finish());
}

std::string shard_rel(std::string_view bytes) {
  // The shard path is computed under "/" and then made relative, which yields the store-relative
  // form that GatedStore records. Because the path is derived from the bytes, equal bytes give the
  // same shard.
  return fs::relative(tools::testing::shard_path("/", 2, bytes), "/").string();
}

struct Gated {
  std::unique_ptr<Client> client;
  // A non-owning pointer to the store owned by client. It is valid only while client lives.
  GatedStore* store = nullptr;
};

Gated open_gated(const fs::path& dist, ClientOptions options = {}, bool gated = true) {
  auto store = std::make_unique<GatedStore>(dist, gated);
  // The pointer is taken before the store is moved into the client.
  GatedStore* raw = store.get();
  auto client = Client::open(std::move(store), std::move(options));
  EXPECT_TRUE(client.has_value()) << (client ? "" : client.error().message);
  // On failure both members stay empty, and callers stop on ASSERT_TRUE(client).
  if (!client) return {};
  return {std::move(*client), raw};
}

RecordKey numbered(int i) { return RecordKey{"eor/portal", kBase + static_cast<std::uint32_t>(i)}; }

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // gtest builds a new fixture for each test, so each test writes its trees into a fresh scratch
    // directory.
    for (int layout : {1, 2}) ASSERT_TRUE(tools::testing::write_client_world(world(layout), layout, 1));
    write_numbered(numbered_dist());
  }
  fs::path world(int layout) const { return dir_ / fmt::format("world-v{}", layout); }
  fs::path numbered_dist() const { return dir_ / "numbered"; }
  common::ScratchDir dir_{"client-engine"};
};

// Every record of the world comes through poll, with its id and user data, whatever
// serves it; a missing record is one NotFound; what get and get_many fetch meanwhile
// never shows in poll.
TEST_F(EngineTest, PollHandsOutEveryRequestOnceWithItsBytes) {
  // Runs every combination of layout, boot pack and cache, eight in all, over the same world
  // records.
  const auto& records = tools::testing::client_world();
  for (int layout : {1, 2}) {
    for (bool boot : {false, true}) {
      for (bool cache : {false, true}) {
        SCOPED_TRACE(fmt::format("layout {} boot {} cache {}", layout, boot, cache));
        ClientOptions options;
        options.use_boot_pack = boot;
        // Each layout and boot setting gets its own cache directory, so no run is served from
        // another run's cache.
        if (cache) options.cache_dir = dir_ / fmt::format("cache-{}-{}", layout, boot);
        auto opened = Client::open(world(layout).string(), options);
        ASSERT_TRUE(opened) << opened.error().message;
        Client& client = **opened;
        std::map<RequestId, std::size_t> asked;
        for (std::size_t i = 0; i < records.size(); ++i) {
          // The second argument is {priority, user_data}. A user data of 1000+i ties each
          // completion back to record i through the map keyed by request id.
          asked[client.submit({records[i].ns, records[i].id}, {0, 1000 + i})] = i;
        }
        const RequestId missing = client.submit({"eor/cell", 0x12345678}, {0, 7});
        // get and get_many use the same client, but their results must not reach poll. The poll_n
        // count below expects exactly the submitted requests.
        ASSERT_TRUE(client.get(records[0].ns, records[0].id));
        client.get_many(std::vector<RecordKey>{{records[1].ns, records[1].id}}, [](std::size_t, RecordResult) {});

        auto done = poll_n(client, records.size() + 1);
        ASSERT_EQ(done.size(), records.size() + 1);
        std::set<RequestId> seen;
        for (const Completion& c : done) {
          // A duplicate id would mean one request completed twice.
          EXPECT_TRUE(seen.insert(c.id).second) << c.id;
          if (c.id == missing) {
            EXPECT_EQ(c.status, CompletionStatus::Failed);
            ASSERT_TRUE(c.error);
            EXPECT_EQ(c.error->kind, ClientError::Kind::NotFound) << c.error->message;
            EXPECT_EQ(c.user_data, 7u);
            continue;
          }
          ASSERT_TRUE(asked.contains(c.id)) << c.id;
          const auto& r = records[asked[c.id]];
          ASSERT_EQ(c.status, CompletionStatus::Ok) << (c.error ? c.error->message : "");
          EXPECT_EQ(c.user_data, 1000 + asked[c.id]);
          EXPECT_EQ(c.key.namespace_label, r.ns);
          EXPECT_EQ(c.key.file_id, r.id);
          EXPECT_EQ(c.bytes, bytes_of(r.bytes));
        }
        // An empty poll shows that no extra completion remains, including none from get or
        // get_many.
        EXPECT_TRUE(client.poll(10, 50ms).empty());
      }
    }
  }
}

// The descriptor is readable exactly while completions wait, poll with timeout 0 never
// waits, and the callback runs when completions arrive.
TEST_F(EngineTest, TheDescriptorIsReadableWhileCompletionsWait) {
  auto [client, store] = open_gated(numbered_dist());
  ASSERT_TRUE(client);
  std::atomic<int> callbacks{0};
  // The callback counter proves that the callback runs once per completion.
  client->set_completion_callback([&] { ++callbacks; });
  const int fd = client->wakeup_fd();
  ASSERT_GE(fd, 0);
  // Nothing has been submitted yet, so the descriptor must not be readable.
  EXPECT_FALSE(readable(fd));

  (void)client->submit(numbered(0));
  (void)client->submit(numbered(1));
  // Only the first shard fetch is awaited. The second request may still be queued inside the
  // engine.
  ASSERT_TRUE(store->wait_for_fetches(1));
  const auto start = std::chrono::steady_clock::now();
  // poll with timeout 0 must return at once even though requests are pending, which the 50 ms
  // bound checks.
  EXPECT_TRUE(client->poll(10, 0ms).empty());  // the shard is held at the gate
  EXPECT_LT(std::chrono::steady_clock::now() - start, 50ms);
  EXPECT_FALSE(readable(fd));

  // Two permits, one for each record's shard.
  store->release(2);
  pollfd p{fd, POLLIN, 0};
  // This blocks for up to 10 s until the descriptor signals a completion.
  ASSERT_EQ(::poll(&p, 1, 10'000), 1);
  ASSERT_TRUE(store->wait_for_fetches(2));
  // Both completed: one taken leaves the descriptor readable, the last clears it.
  while (callbacks.load() < 2) std::this_thread::sleep_for(1ms);
  auto first = client->poll(1, 0ms);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(readable(fd));
  auto second = client->poll(10, 0ms);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_FALSE(readable(fd));
  EXPECT_EQ(callbacks.load(), 2);
}

// A cancelled request completes once, as cancelled; a shard still waiting is never
// fetched, and one already in flight is checked and cached all the same.
TEST_F(EngineTest, CancelReportsOnceAndKeepsWhatWasInFlight) {
  ClientOptions options;
  options.cache_dir = dir_ / "cache-cancel";
  auto [client, store] = open_gated(numbered_dist(), options);
  ASSERT_TRUE(client);
  // The gate is closed, so record 0's fetch stays in flight until open_gate.
  const RequestId in_flight = client->submit(numbered(0), {0, 10});
  ASSERT_TRUE(store->wait_for_fetches(1));
  const RequestId waiting = client->submit(numbered(1), {0, 11});
  const RequestId kept = client->submit(numbered(2), {0, 12});
  // Record 1 is cancelled right after it is submitted. The expected order below lists records 0
  // and 2 only, so its shard never reaches the store.
  EXPECT_TRUE(client->cancel(waiting));
  // A second cancel of the same request returns false.
  EXPECT_FALSE(client->cancel(waiting));
  EXPECT_TRUE(client->cancel(in_flight));
  // An id that was never handed out cannot be cancelled.
  EXPECT_FALSE(client->cancel(987654));
  // Opening the gate lets the held fetch of record 0 finish and lets record 2's fetch through.
  store->open_gate();

  auto done = poll_n(*client, 3);
  ASSERT_EQ(done.size(), 3u);
  std::map<RequestId, Completion> by_id;
  for (auto& c : done) by_id[c.id] = std::move(c);
  // The in-flight request still reports Cancelled with its user data, although its bytes were
  // fetched.
  EXPECT_EQ(by_id[in_flight].status, CompletionStatus::Cancelled);
  EXPECT_EQ(by_id[in_flight].user_data, 10u);
  EXPECT_EQ(by_id[waiting].status, CompletionStatus::Cancelled);
  EXPECT_EQ(by_id[kept].status, CompletionStatus::Ok);
  EXPECT_FALSE(client->cancel(kept));  // completed already
  EXPECT_TRUE(client->poll(10, 100ms).empty());

  const std::vector<std::string> order = store->order();
  EXPECT_EQ(order, (std::vector<std::string>{shard_rel(rec(0)), shard_rel(rec(2))}));
  // The shard that was in flight went to the cache: served without a fetch now.
  auto again = client->get("eor/portal", kBase);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(*again, bytes_of(rec(0)));
  EXPECT_EQ(store->order().size(), 2u);
}

// With one transfer at a time, the next to start is the highest priority waiting, ties in
// submission order; a request joining a waiting transfer lifts its priority.
TEST_F(EngineTest, HigherPriorityTakesTheNextFreeSlot) {
  ClientOptions options;
  // A single transfer slot, which record 0 holds at the gate while the others queue.
  options.parallel = 1;
  auto [client, store] = open_gated(numbered_dist(), options);
  ASSERT_TRUE(client);
  (void)client->submit(numbered(0), {0, 0});
  ASSERT_TRUE(store->wait_for_fetches(1));
  // Pairs of {record, priority}. Tracing the queue: record 6 (lifted to 9), then 2 and 4 (both 5,
  // with 2 submitted first), then 3 (1), then 1 (0), then 5 (-3), which gives the expected order
  // below.
  const std::pair<int, int> asked[] = {{1, 0}, {2, 5}, {3, 1}, {4, 5}, {5, -3}, {6, 0}};
  for (const auto& [i, priority] : asked) (void)client->submit(numbered(i), {priority, 0});
  (void)client->submit(numbered(6), {9, 0});  // lifts record 6 above all
  store->open_gate();
  // There are eight requests: record 0, the six queued records and the second request for record
  // 6. The two for record 6 share one fetch, so seven fetches are recorded.
  ASSERT_EQ(poll_n(*client, 8).size(), 8u);
  std::vector<std::string> expected;
  for (int i : {0, 6, 2, 4, 3, 1, 5}) expected.push_back(shard_rel(rec(i)));
  EXPECT_EQ(store->order(), expected);
}

// Requests for one shard, from several calls and threads, the blocking ones included,
// share one transfer; two records with equal bytes share one too.
TEST_F(EngineTest, RequestsForOneShardShareOneTransfer) {
  ClientOptions options;
  options.use_boot_pack = false;
  auto [client, store] = open_gated(world(2), options);
  ASSERT_TRUE(client);
  (void)client->submit({"eor/cell", 0x0000FFFF});
  ASSERT_TRUE(store->wait_for_fetches(1));
  std::vector<std::thread> threads;
  // Four threads each submit two requests. Those eight plus the first give the nine completions
  // polled below; the blocking get completes outside poll.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&client = client] {
      (void)client->submit({"eor/portal", 0x01000827});
      (void)client->submit({"eor/portal", 0x01000828});
    });
  }
  for (auto& t : threads) t.join();
  std::thread blocking([&client = client] { EXPECT_TRUE(client->get("eor/portal", 0x01000827)); });
  // The sleep gives the blocking get time to join the pending transfer before the gate opens.
  std::this_thread::sleep_for(100ms);  // for the blocking request to reach the engine
  store->open_gate();
  blocking.join();
  auto done = poll_n(*client, 9);
  ASSERT_EQ(done.size(), 9u);
  for (const auto& c : done) EXPECT_EQ(c.status, CompletionStatus::Ok);
  const auto order = store->order();
  // Across nine polled requests and the blocking get, the shard for the bytes "model bytes" is
  // fetched exactly once.
  EXPECT_EQ(std::count(order.begin(), order.end(), shard_rel("model bytes")), 1) << fmt::format("{}", fmt::join(order, ", "));
}

// Several threads submit while two others poll: every request completes exactly once,
// with the right bytes, over a directory and over HTTP.
TEST_F(EngineTest, ThreadsSubmitAndPollAtOnce) {
  tools::testing::NginxServer server(dir_.path());
  ASSERT_EQ(server.error(), "");
  // A second nginx, started with http2 on and request logging off, which the client reaches with
  // prior-knowledge HTTP/2.
  tools::testing::NginxServer h2c(dir_.path(), /*log_requests=*/false, /*http2=*/true);
  ASSERT_EQ(h2c.error(), "");
  // A bucket as a plain server shows it (path-style, the signature not looked at).
  tools::testing::HostileServer bucket(dir_.path());
  ASSERT_EQ(bucket.error(), "");
  // Writes the numbered tree under b1/p, which the S3 session below addresses as bucket "b1" and
  // prefix "p/".
  write_numbered(dir_ / "b1" / "p");
  for (const char* over : {"directory", "http", "http2", "s3"}) {
    SCOPED_TRACE(over);
    const std::string how = over;
    ClientOptions options;
    options.parallel = 4;
    // Prior knowledge is turned on only for the HTTP/2 server.
    options.http.http2_prior_knowledge = how == "http2";
    std::expected<std::unique_ptr<Client>, ClientError> opened;
    if (how == "s3") {
      S3Config config;
      config.access_key_id = "key";
      config.secret_access_key = "secret";
      config.endpoint = bucket.base_url();
      auto session = open_s3_session({"b1", "p/"}, config, options.http);
      ASSERT_TRUE(session) << session.error().message;
      opened = Client::open(make_s3_store(*session), options);
    } else {
      const std::string dist = how == "directory" ? numbered_dist().string()
                               : how == "http"    ? server.base_url() + "/numbered"
                                                  : h2c.base_url() + "/numbered";
      opened = Client::open(dist, options);
    }
    ASSERT_TRUE(opened) << opened.error().message;
    Client& client = **opened;
    constexpr int kThreads = 4;
    constexpr int kEach = 60;
    std::atomic<int> wrong{0};
    std::mutex mutex;
    std::set<RequestId> completed;
    std::atomic<int> count{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int k = 0; k < kEach; ++k) {
          // Each thread walks the twelve records in rotation from its own offset. Over 60 submits
          // each record is asked for five times per thread, and the threads overlap on records.
          const int i = (k + t) % 12;
          (void)client.submit(numbered(i), {k % 3, static_cast<std::uint64_t>(i)});
        }
      });
    }
    for (int t = 0; t < 2; ++t) {
      threads.emplace_back([&] {
        const auto until = std::chrono::steady_clock::now() + 20s;
        // The two pollers share count and stop at 4 × 60 = 240 completions or after 20 s.
        while (count.load() < kThreads * kEach && std::chrono::steady_clock::now() < until) {
          for (const auto& c : client.poll(7, 20ms)) {
            // A failed completion, or one whose bytes differ from its record, counts as wrong.
            if (c.status != CompletionStatus::Ok || c.bytes != bytes_of(rec(static_cast<int>(c.user_data)))) ++wrong;
            std::lock_guard lock(mutex);
            // The set is shared by both pollers, so a request completed twice is caught whichever
            // thread saw it.
            if (!completed.insert(c.id).second) ++wrong;
            ++count;
          }
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(count.load(), kThreads * kEach);
    EXPECT_TRUE(client.poll(10, 50ms).empty());
  }
}

// Without a cache, completed bytes nobody polled hold back the next transfer; with one,
// the bytes past the bound wait in the cache, and poll fetches again what was evicted.
TEST_F(EngineTest, UnpolledBytesAreBounded) {
  // Every numbered record is the same size, 50 bytes.
  const std::uint64_t one = rec(0).size();
  {
    SCOPED_TRACE("no cache");
    ClientOptions options;
    // The bound is 50 + 25 = 75 bytes. One unpolled record (50) is under it, and two (100) are
    // over it. That is why exactly two fetches happen and the third is held back.
    options.max_unpolled_bytes = one + one / 2;  // the second record passes it
    auto [client, store] = open_gated(numbered_dist(), options, /*gated=*/false);
    ASSERT_TRUE(client);
    for (int i = 0; i < 6; ++i) (void)client->submit(numbered(i));
    ASSERT_TRUE(store->wait_for_fetches(2));
    // The pause gives a third transfer time to start if the bound failed to hold it back.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(store->order().size(), 2u);
    std::size_t got = 0;
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (got < 6 && std::chrono::steady_clock::now() < until) {
      // Taking one completion at a time lowers the unpolled bytes, which lets the next transfer
      // start.
      for (const auto& c : client->poll(1, 100ms)) {
        EXPECT_EQ(c.status, CompletionStatus::Ok);
        EXPECT_EQ(c.bytes, bytes_of(rec(static_cast<int>(c.key.file_id - kBase))));
        ++got;
      }
    }
    EXPECT_EQ(got, 6u);
    // The six fetches are one per record, none repeated.
    EXPECT_EQ(store->order().size(), 6u);
  }
  {
    SCOPED_TRACE("cache");
    ClientOptions options;
    options.max_unpolled_bytes = one + one / 2;
    options.cache_dir = dir_ / "cache-bound";
    auto [client, store] = open_gated(numbered_dist(), options, /*gated=*/false);
    ASSERT_TRUE(client);
    for (int i = 0; i < 6; ++i) (void)client->submit(numbered(i));
    // With a cache, all six transfers run even though nothing has been polled.
    ASSERT_TRUE(store->wait_for_fetches(6));  // nothing held back
    std::this_thread::sleep_for(100ms);
    // Two records' bytes left in the cache are evicted before anyone polls.
    for (int i : {4, 5}) {
      // The cache file name comes from the shard file's stem. It lives at cache_dir / first two
      // characters / stem + ".bin".
      const std::string digest = fs::path(shard_rel(rec(i))).stem().string();
      ASSERT_TRUE(fs::remove(options.cache_dir / digest.substr(0, 2) / (digest + ".bin"))) << i;
    }
    auto done = poll_n(*client, 6);
    ASSERT_EQ(done.size(), 6u);
    for (const auto& c : done) {
      EXPECT_EQ(c.status, CompletionStatus::Ok);
      EXPECT_EQ(c.bytes, bytes_of(rec(static_cast<int>(c.key.file_id - kBase))));
    }
    // Eight fetches: the six first transfers plus one fetch again for each of the two removed
    // cache files.
    EXPECT_EQ(store->order().size(), 8u);  // the two evicted fetched again
  }
}

// ---- closures ----

using dat::testing::gfx_obj_bytes;
using dat::testing::setup_model_bytes;
using dat::testing::surface_bytes;
using dat::testing::surface_texture_bytes;
using dat::testing::texture_bytes;

using Records = std::map<std::pair<std::string, std::uint32_t>, std::vector<std::uint8_t>>;

class MapSource final : public dat::ResourceSource {
 public:
  // It keeps a reference, so the Records map must outlive the source.
  explicit MapSource(const Records& records) : records_(records) {}
  dat::DatResult<std::vector<std::uint8_t>> get_file_by_key(const dat::NamespacedKey& key) const override {
    const auto it = records_.find({key.namespace_label, key.file_id});
    // A key missing from the map gives the walk a not-found error for that file id, rather than
    // bytes.
    if (it == records_.end()) return std::unexpected(dat::DatError::not_found(key.file_id));
    return it->second;
  }

 private:
  const Records& records_;
};

// Models several levels deep (one chain past the walk's depth), graphics objects sharing
// surfaces, a surface that is not in the tree, and two landblocks: one whose info places
// objects and a building, one with no info at all.
Records closure_world() {
  Records r;
  auto portal = [&](std::uint32_t id, std::vector<std::uint8_t> bytes) { r[{"eor/portal", id}] = std::move(bytes); };
  portal(0x08000001, surface_bytes(0x05000001, 0x04000001));
  portal(0x08000002, dat::testing::colour_surface_bytes(0xFF00FF00));
  portal(0x05000001, surface_texture_bytes(0x05000001, {0x06000001, 0x06000002}));
  portal(0x06000002, texture_bytes(0x06000002, 101, std::vector<std::uint8_t>(64, 7), 0x04000002));
  portal(0x06000001, texture_bytes(0x06000001, 21, std::vector<std::uint8_t>(16, 1), std::nullopt));
  portal(0x01000001, gfx_obj_bytes({0x08000001, 0x08000002}));
  portal(0x01000002, gfx_obj_bytes({0x08000002, 0x08000099}));  // 0x08000099 is nowhere
  portal(0x02000001, setup_model_bytes(0x02000001, {0x01000001, 0x02000002}));
  portal(0x02000002, setup_model_bytes(0x02000002, {0x01000002, 0x02000003}));
  portal(0x02000003, setup_model_bytes(0x02000003, {0x02000004}));
  portal(0x02000004, setup_model_bytes(0x02000004, {0x02000005}));
  portal(0x02000005, setup_model_bytes(0x02000005, {0x02000006}));
  portal(0x02000006, setup_model_bytes(0x02000006, {0x02000007}));
  portal(0x02000007, setup_model_bytes(0x02000007, {0x02000008}));
  portal(0x02000008, setup_model_bytes(0x02000008, {0x01000003}));  // past the depth limit
  portal(0x01000003, gfx_obj_bytes({}));
  tools::gen_world::LandblockInfoRecord info;
  // Only landblock 0xA9B4 gets an info record. Landblock 0x1234 has only terrain.
  info.id = dat::landblock_info_id(0xA9B4);
  info.objects.push_back({0x01000002, {}});
  info.objects.push_back({0x02000002, {}});
  info.buildings.push_back({0x02000001, {}, 0, {}});
  r[{"eor/cell", info.id}] = tools::gen_world::encode_landblock_info(info);
  r[{"eor/cell", dat::landblock_terrain_id(0xA9B4)}] = bytes_of("terrain a9b4");
  r[{"eor/cell", dat::landblock_terrain_id(0x1234)}] = bytes_of("terrain 1234");
  return r;
}

void write_records(const fs::path& dist, const Records& records, bool boot_some) {
  fs::create_directories(dist);
  TreeWriter tree(dist, 2);
  bool boot = false;
  for (const auto& [key, bytes] : records) {
    // Short-circuiting means boot is toggled only when boot_some is set. The boot pack then
    // receives every other record in map order: the first, the third, and so on.
    tree.add(key.first, key.second, bytes, boot_some && (boot = !boot));
  }
  ASSERT_TRUE(tree.finish());
}

// A closure holds exactly the keys dat::walk_model / walk_landblock reach over the same
// records, each with its bytes (none for a key the tree does not hold), whether records
// come from the boot pack, the cache or the shards.
TEST_F(EngineTest, AClosureEqualsTheWalkOverTheSameRecords) {
  const Records records = closure_world();
  write_records(dir_ / "closure", records, /*boot_some=*/false);
  write_records(dir_ / "closure-boot", records, /*boot_some=*/true);
  const MapSource source(records);
  struct Root {
    bool landblock;
    std::uint32_t id;
  };
  // 0x0200ABCD and landblock 0x7777 are absent from the records, so they test closures of roots
  // the tree does not hold.
  const Root roots[] = {{false, 0x02000001}, {false, 0x01000002}, {false, 0x0200ABCD},
                        {true, 0xA9B4},      {true, 0x1234},      {true, 0x7777}};
  for (const char* tree : {"closure", "closure-boot"}) {
    for (bool cache : {false, true}) {
      SCOPED_TRACE(fmt::format("{} cache {}", tree, cache));
      ClientOptions options;
      if (cache) options.cache_dir = dir_ / fmt::format("cache-{}", tree);
      auto opened = Client::open((dir_ / tree).string(), options);
      ASSERT_TRUE(opened) << opened.error().message;
      Client& client = **opened;
      // The second round of requests goes to the same client, so with a cache its records can come
      // from the cache instead of the shards.
      for (int round = 0; round < 2; ++round) {  // the second one from the cache, when there is one
        std::map<RequestId, Root> asked;
        for (const Root& root : roots) {
          asked[root.landblock ? client.submit_landblock(root.id, {0, root.id})
                               : client.submit_closure(root.id, {0, root.id})] = root;
        }
        auto done = poll_n(client, asked.size());
        ASSERT_EQ(done.size(), asked.size());
        for (const Completion& c : done) {
          const Root& root = asked.at(c.id);
          SCOPED_TRACE(fmt::format("{:#x}", root.id));
          ASSERT_EQ(c.status, CompletionStatus::Ok) << (c.error ? c.error->message : "");
          EXPECT_TRUE(c.closure);
          EXPECT_EQ(c.user_data, root.id);
          // The expected key set is what the dat walk reaches over the same records held in
          // memory.
          dat::VisitedKeys visited;
          if (root.landblock) {
            dat::walk_landblock(source, root.id, visited);
          } else {
            dat::walk_model(source, root.id, visited);
          }
          std::set<std::pair<std::string, std::uint32_t>> expected;
          for (const auto& k : visited) expected.emplace(k.namespace_label, k.file_id);
          std::set<std::pair<std::string, std::uint32_t>> got;
          for (const ClosureRecord& r : c.records) {
            got.emplace(r.key.namespace_label, r.key.file_id);
            const auto it = records.find({r.key.namespace_label, r.key.file_id});
            if (it == records.end()) {
              // A key the tree does not hold must appear with no bytes, not as a failure.
              EXPECT_FALSE(r.bytes) << r.key.file_id;
            } else {
              ASSERT_TRUE(r.bytes) << r.key.file_id;
              EXPECT_EQ(*r.bytes, it->second) << r.key.file_id;
            }
          }
          EXPECT_EQ(got, expected);
          // Equal sizes mean the closure lists no key twice.
          EXPECT_EQ(got.size(), c.records.size());
        }
      }
    }
  }
  // The deep chain really is cut off.
  dat::VisitedKeys visited;
  dat::walk_model(source, 0x02000001, visited);
  // This confirms that the walk stops before the end of the long setup chain, so the closure check
  // above covers the depth limit.
  EXPECT_FALSE(visited.contains({"eor/portal", 0x01000003}));
}

// A record the closure needs that fails its check fails the closure with that error;
// cancelling a closure reports it once.
TEST_F(EngineTest, AClosureFailsWithItsFirstFailureAndCancels) {
  const Records records = closure_world();
  const fs::path dist = dir_ / "closure-bad";
  write_records(dist, records, false);
  const auto& texture = records.at({"eor/portal", 0x06000002});
  // Locates the shard holding texture 0x06000002's bytes.
  const fs::path shard = tools::testing::shard_path(dist, 2, std::string_view(reinterpret_cast<const char*>(texture.data()), texture.size()));
  // Truncating by one byte makes that shard fail its check when fetched.
  fs::resize_file(shard, texture.size() - 1);
  auto opened = Client::open(dist.string());
  ASSERT_TRUE(opened) << opened.error().message;
  Client& client = **opened;
  // In closure_world, setup 0x02000001 lists 0x01000001, which lists surface 0x08000001, which
  // names 0x05000001, which lists texture 0x06000002. This closure therefore needs the damaged
  // record.
  const RequestId failing = client.submit_closure(0x02000001);
  // This landblock does not reach the damaged texture, so it must still complete Ok alongside the
  // failing closure.
  const RequestId fine = client.submit_landblock(0x1234);
  auto done = poll_n(client, 2);
  ASSERT_EQ(done.size(), 2u);
  for (const auto& c : done) {
    if (c.id == failing) {
      ASSERT_EQ(c.status, CompletionStatus::Failed);
      EXPECT_EQ(c.error->kind, ClientError::Kind::Integrity) << c.error->message;
      EXPECT_NE(c.error->message.find("0x06000002"), std::string::npos) << c.error->message;
    } else {
      EXPECT_EQ(c.id, fine);
      EXPECT_EQ(c.status, CompletionStatus::Ok);
    }
  }

  // Reopens the same damaged tree behind a closed gate, so the closure is still in flight when it
  // is cancelled.
  auto [gated, store] = open_gated(dir_ / "closure-bad");
  ASSERT_TRUE(gated);
  const RequestId cancelled = gated->submit_closure(0x02000001);
  ASSERT_TRUE(store->wait_for_fetches(1));
  EXPECT_TRUE(gated->cancel(cancelled));
  store->open_gate();
  auto after = poll_n(*gated, 1);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].status, CompletionStatus::Cancelled);
  // A cancelled closure still reports itself as a closure.
  EXPECT_TRUE(after[0].closure);
  // Only one completion is reported for the cancelled closure.
  EXPECT_TRUE(gated->poll(5, 200ms).empty());
}

// With a landblock's keys known ahead (a closure index), its closure is those keys,
// fetched as one batch with no walk; a landblock the index does not know is walked.
TEST_F(EngineTest, ALandblockIndexedAheadIsOneBatch) {
  const Records records = closure_world();
  const fs::path dist = dir_ / "closure-indexed";
  write_records(dist, records, false);
  auto store = make_directory_store(dist);
  auto manifest = load_manifest(*store);
  ASSERT_TRUE(manifest) << manifest.error().message;
  // The engine is built directly, with no Client, so the landblock key callback can be set before
  // any submit.
  detail::RequestEngine engine(std::move(store), {}, nullptr, std::make_shared<const TreeManifest>(*manifest),
                               std::nullopt);
  const std::vector<RecordKey> indexed = {{"eor/cell", dat::landblock_terrain_id(0x1234)},
                                          {"eor/portal", 0x06000001},
                                          {"eor/portal", 0x0600FFFF}};
  // The index knows only landblock 0x1234; every other landblock returns nullopt and is walked
  // instead.
  engine.set_landblock_keys([&](std::uint32_t landblock) -> std::optional<std::vector<RecordKey>> {
    if (landblock == 0x1234) return indexed;
    return std::nullopt;
  });
  const RequestId from_index = engine.submit_closure(true, 0x1234, {});
  const RequestId walked = engine.submit_closure(true, 0xA9B4, {});
  std::vector<Completion> done;
  // Up to 100 polls of 100 ms each bound the wait for both completions.
  for (int round = 0; round < 100 && done.size() < 2; ++round) {
    for (auto& c : engine.poll(2, 100ms)) done.push_back(std::move(c));
  }
  ASSERT_EQ(done.size(), 2u);
  for (const Completion& c : done) {
    ASSERT_EQ(c.status, CompletionStatus::Ok) << (c.error ? c.error->message : "");
    std::vector<std::pair<std::uint32_t, bool>> got;
    for (const auto& r : c.records) got.emplace_back(r.key.file_id, r.bytes.has_value());
    if (c.id == from_index) {
      // The closure is the index's keys in the index's order. 0x0600FFFF is not in the tree, so it
      // comes back with no bytes.
      EXPECT_EQ(got, (std::vector<std::pair<std::uint32_t, bool>>{
                         {dat::landblock_terrain_id(0x1234), true}, {0x06000001, true}, {0x0600FFFF, false}}));
    } else {
      EXPECT_EQ(c.id, walked);
      // The walked landblock reaches far more keys than the three that were indexed.
      EXPECT_GT(got.size(), 10u);
    }
  }
}

// ---- listing and opening ----

TEST_F(EngineTest, ListGivesTheNamespacesFilesAndSizes) {
  for (int layout : {1, 2}) {
    SCOPED_TRACE(layout);
    auto opened = Client::open(world(layout).string());
    ASSERT_TRUE(opened) << opened.error().message;
    for (const char* ns : {"eor/cell", "eor/local", "eor/portal"}) {
      std::vector<std::pair<std::uint32_t, std::uint64_t>> expected;
      for (const auto& r : tools::testing::client_world()) {
        if (r.ns == ns) expected.emplace_back(r.id, r.bytes.size());
      }
      // Sorted by file id, which is the order list is expected to return.
      std::sort(expected.begin(), expected.end());
      auto files = (*opened)->list(ns);
      ASSERT_TRUE(files) << files.error().message;
      std::vector<std::pair<std::uint32_t, std::uint64_t>> got;
      for (const auto& f : *files) got.emplace_back(f.file_id, f.size);
      EXPECT_EQ(got, expected) << ns;
    }
    auto none = (*opened)->list("eor/nowhere");
    // An unknown namespace is NotFound in layout 2 but an empty list in layout 1.
    if (layout == 2) {
      ASSERT_FALSE(none);
      EXPECT_EQ(none.error().kind, ClientError::Kind::NotFound);
    } else {
      ASSERT_TRUE(none);
      EXPECT_TRUE(none->empty());
    }
  }
}

TEST_F(EngineTest, OpenAsyncYieldsTheClientOrTheErrorOnce) {
  auto opening = Client::open_async(world(2).string());
  ASSERT_GE(opening->wakeup_fd(), 0);
  pollfd p{opening->wakeup_fd(), POLLIN, 0};
  // Waits up to 10 s for the descriptor to signal that opening has finished.
  ASSERT_EQ(::poll(&p, 1, 10'000), 1);
  // The outer optional says whether an outcome is ready; the inner expected holds the client or
  // the open error.
  auto outcome = opening->poll(0ms);
  ASSERT_TRUE(outcome);
  ASSERT_TRUE(*outcome) << (*outcome).error().message;
  // Once the outcome is taken, the descriptor clears and a later poll yields nothing, so the
  // outcome is handed out only once.
  EXPECT_FALSE(readable(opening->wakeup_fd()));
  EXPECT_FALSE(opening->poll(0ms));
  auto bytes = (**outcome)->get("eor/portal", 0x0E000002);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, bytes_of("chargen table"));

  // A tree that does not exist yields NotFound through poll, with the 10 s timeout used to wait
  // for it.
  auto failing = Client::open_async((dir_ / "no-tree").string());
  auto error = failing->poll(10s);
  ASSERT_TRUE(error);
  ASSERT_FALSE(*error);
  EXPECT_EQ(error->error().kind, ClientError::Kind::NotFound) << error->error().message;
}

// ---- a hostile server ----

// Each misbehaviour of the server gives every request it concerns one error naming the
// URL, the other requests complete, and nothing hangs.
TEST_F(EngineTest, AHostileServerGivesEachRequestOneError) {
  using tools::testing::Reply;
  using Then = Reply::Then;
  tools::testing::HostileServer server(dir_.path());
  ASSERT_EQ(server.error(), "");
  // The misbehaving path is record 3's shard. Every other record is served normally unless the
  // catalog case breaks the whole namespace.
  const std::string bad = "/numbered/" + shard_rel(rec(3));
  const std::string catalog = "/numbered/manifest/eor-portal.bin";
  const std::size_t size = rec(3).size();
  struct Case {
    const char* name;
    std::string path;
    std::vector<Reply> replies;
    std::string expect;
  };
  const std::vector<Case> cases = {
      {"length smaller than the body", bad, {{200, rec(3), size - 10}}, fmt::format("has {} bytes, {} listed", size - 10, size)},
      {"length larger than the body, then closed", bad, {{200, rec(3), size + 1, "", Then::Close}}, "gave up after 3 attempts"},
      {"stalls after the headers", bad, {{200, "x", size, "", Then::Stall}}, "Operation too slow"},
      {"trickles", bad, {{200, "", size, "", Then::Trickle}}, "Operation too slow"},
      {"redirects to another protocol", bad, {{302, "", std::nullopt, "Location: file:///etc/passwd\r\n"}}, "file"},
      {"a body without end", bad, {{200, "", std::nullopt, "", Then::Endless}}, fmt::format("is larger than the {} bytes listed", size)},
      {"an error page without end", bad, {{404, "", std::nullopt, "", Then::Endless}}, "HTTP status 404"},
      {"5xx for good", bad, {{500, "broken"}}, "HTTP status 500; gave up after 3 attempts"},
      {"the catalog is forbidden", catalog, {{403, "forbidden"}}, "HTTP status 403"},
  };
  // Every case opens a fresh client after scripting the path, so each case starts against the new
  // replies.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.script(c.path, c.replies);
    ClientOptions options;
    options.http.connect_timeout_ms = 2000;
    // A 1 s stall timeout and short retry delays keep the stalling and retrying cases well inside
    // the 15 s bound below.
    options.http.stall_timeout_s = 1;
    options.http.attempts = 3;
    options.http.retry_delay_ms = 10;
    options.http.retry_delay_max_ms = 40;
    options.parallel = 3;
    auto opened = Client::open(server.base_url() + "/numbered", options);
    ASSERT_TRUE(opened) << opened.error().message;
    Client& client = **opened;
    std::map<RequestId, int> asked;
    // Record 3 is asked for twice, so both requests for the bad shard must get the error; records
    // 0 to 2 should complete.
    for (int i : {3, 0, 3, 1, 2}) asked[client.submit(numbered(i))] = i;
    const auto start = std::chrono::steady_clock::now();
    auto done = poll_n(client, asked.size());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
    ASSERT_EQ(done.size(), asked.size());
    for (const auto& comp : done) {
      const int i = asked.at(comp.id);
      // When the catalog is forbidden, every request fails, not just record 3.
      if (i == 3 || c.path == catalog) {
        ASSERT_EQ(comp.status, CompletionStatus::Failed) << i;
        const std::string& message = comp.error->message;
        // The message must name the full URL in double quotes.
        EXPECT_NE(message.find(fmt::format("\"{}{}\"", server.base_url(), c.path)), std::string::npos) << message;
        EXPECT_NE(message.find(c.expect), std::string::npos) << message;
        // Error messages must stay on one line.
        EXPECT_EQ(message.find('\n'), std::string::npos) << message;
      } else {
        ASSERT_EQ(comp.status, CompletionStatus::Ok) << (comp.error ? comp.error->message : "");
        EXPECT_EQ(comp.bytes, bytes_of(rec(i)));
      }
    }
    EXPECT_TRUE(client.poll(10, 100ms).empty());
    // Clearing the script restores normal serving before the next case.
    server.script(c.path, {});
  }
}

// Closing a client does not wait for a transfer the server stalls.
TEST_F(EngineTest, ClosingDropsAStalledTransfer) {
  using tools::testing::Reply;
  tools::testing::HostileServer server(dir_.path());
  ASSERT_EQ(server.error(), "");
  const std::string stalled = "/numbered/" + shard_rel(rec(5));
  // The server sends headers and one byte, then stalls.
  server.script(stalled, {{200, "x", rec(5).size(), "", Reply::Then::Stall}});
  ClientOptions options;
  // The stall timeout is far longer than the 5 s bound below, so only closing the client can end
  // the test quickly.
  options.http.stall_timeout_s = 60;
  auto opened = Client::open(server.base_url() + "/numbered", options);
  ASSERT_TRUE(opened) << opened.error().message;
  (void)(*opened)->submit(numbered(5));
  // Waits up to 2 s for the stalled request to reach the server before closing.
  for (int round = 0; round < 100 && server.requests(stalled) == 0; ++round) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(server.requests(stalled), 1u);
  const auto start = std::chrono::steady_clock::now();
  // Destroying the client while the transfer is stalled must return within 5 s.
  opened->reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
}  // namespace quarvel::client
