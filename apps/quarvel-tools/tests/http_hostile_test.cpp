// The HTTP store against servers that lie, stall, loop and fail: each misbehaviour ends
// in one error naming the URL, costs bounded memory and time, and transient failures
// are retried while final ones are not.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "quarvel/testing/child_run.hpp"
#include "quarvel/testing/hostile_http_server.hpp"
#include "quarvel/client/resolve.hpp"
#include "quarvel/client/store.hpp"
#include "quarvel/testing/scratch_dir.hpp"
#include "quarvel/manifest/keys.hpp"
#include "quarvel/manifest/v2.hpp"
#include "quarvel/testing/tree_writer.hpp"

namespace quarvel::tools::testing {
namespace {

namespace fs = std::filesystem;
using Then = Reply::Then;

// The record that every resolve in these tests asks for; `kId + 1` is written beside it so that
// the shard holds more than one record.
constexpr std::uint32_t kId = 0x0E000002;
// At 3000 bytes, the shard can announce 10 bytes fewer (2990) or 1 byte more (3001) than it sends.
const std::string kShardBytes(3000, 's');

// Builds the tree-relative path of a shard from the hex of its short digest, split on the first
// two characters: a digest starting "ab12" gives "shards/ab/ab12….bin".
std::string shard_rel(std::string_view bytes) {
  const std::string d = manifest::hex_lower(manifest::short_digest(as_bytes(bytes)));
  return "shards/" + d.substr(0, 2) + "/" + d + ".bin";
}

// Short timeouts and delays, so that the stalling cases end quickly.
client::HttpOptions quick_options() {
  // Three attempts explains the "gave up after 3 attempts" messages and the request counts of 3
  // below. A 1 s stall limit ends each stalling attempt quickly.
  client::HttpOptions o;
  o.connect_timeout_ms = 2000;
  o.stall_timeout_s = 1;
  o.attempts = 3;
  // Retry waits start at 10 ms and are capped at 40 ms, so three attempts add little time to a
  // case.
  o.retry_delay_ms = 10;
  o.retry_delay_max_ms = 40;
  return o;
}

// A layout-2 tree under /tree of a server whose parts the tests make hostile.
class HostileHttp : public ::testing::Test {
 protected:
  // Writes two records into a layout-2 tree under the directory the server already serves, then
  // checks that the server started without error.
  void SetUp() override {
    const fs::path dist = dir_ / "tree";
    fs::create_directories(dist);
    TreeWriter tree(dist, 2);
    tree.add("eor/portal", kId, kShardBytes);
    tree.add("eor/portal", kId + 1, std::string(100, 't'));
    ASSERT_TRUE(tree.finish());
    ASSERT_EQ(server_.error(), "");
  }
  // Every expected error quotes this base followed by "/" and the hostile part's path.
  std::string base() const { return server_.base_url() + "/tree"; }
  // The server-side path, used both to script replies and to count requests.
  static std::string path_of(std::string_view rel) { return "/tree/" + std::string(rel); }

  // Resolves kId the way `resolve` does.
  std::expected<std::vector<std::uint8_t>, client::ClientError> resolve(
      client::HttpOptions options = quick_options()) {
    // Each call makes a new store, then loads the manifest and resolves the record. The first step
    // that fails returns its error unchanged, so the message checked is the one from the hostile
    // part.
    auto store = client::make_http_store(base(), options);
    if (!store) return std::unexpected(store.error());
    auto manifest = client::load_manifest(**store);
    if (!manifest) return std::unexpected(manifest.error());
    return client::resolve_record(**store, *manifest, "eor/portal", kId);
  }

  // Declared before `server_`, so the directory exists when the server is built on its path.
  common::ScratchDir dir_{"hostile-http"};
  HostileServer server_{dir_.path()};
};

// One hostile reply sequence for one file of the tree, with the outcome a single resolve must
// reach.
struct Case {
  const char* name;
  std::string rel;  // the hostile part of the tree
  std::vector<Reply> replies;
  std::string expect;     // in the error; empty: the record resolves
  // The number of requests the server sees for `rel`: 1 when the failure is final, 3 when it is
  // retried until attempts run out.
  std::size_t requests;   // of `rel`
};

TEST_F(HostileHttp, EachMisbehaviourIsOneErrorNamingTheUrl) {
  const std::string shard = shard_rel(kShardBytes);
  const std::string catalog = "manifest/eor-portal.bin";
  const std::string manifest = "manifest.json";
  // 5 << 30 = 5368709120 bytes: far beyond any size limit, so a limit must refuse it from the
  // header alone.
  const std::uint64_t five_gib = std::uint64_t{5} << 30;
  // Each reply reads as status, body, announced length, extra headers, then what the server does
  // next. The redirect loop costs 6 requests: the first, then five followed redirects before the
  // limit. "5xx, then the resource" costs 3: two busy replies, then success.
  const std::vector<Case> cases = {
      {"length smaller than the body", shard, {{200, kShardBytes, kShardBytes.size() - 10}},
       fmt::format("has {} bytes, {} listed", kShardBytes.size() - 10, kShardBytes.size()), 1},
      {"length larger than the body, then closed", shard,
       {{200, kShardBytes, kShardBytes.size() + 1, "", Then::Close}},
       "1 bytes remaining to read; gave up after 3 attempts", 3},
      {"stalls after the headers", manifest, {{200, "{", 1000, "", Then::Stall}},
       "Operation too slow", 3},
      {"trickles", manifest, {{200, "", 100000, "", Then::Trickle}}, "Operation too slow", 3},
      {"redirects in a loop", manifest,
       {{302, "", std::nullopt, "Location: /tree/manifest.json\r\n"}}, "more than 5 redirects", 6},
      {"redirects to another protocol", shard,
       {{302, "", std::nullopt, "Location: file:///etc/passwd\r\n"}}, "file", 1},
      {"redirects to the resource", shard,
       {{302, "", std::nullopt, "Location: /tree/shards/eor-portal/0x0E000002.bin\r\n"}}, "", 1},
      // libcurl reads a followed redirect's body without passing it on: it is bounded as
      // an error page is, and timed.
      {"redirects with a body without end", shard,
       {{302, "", five_gib, "Location: /tree/shards/eor-portal/0x0E000002.bin\r\n", Then::Endless}},
       "HTTP status 302 with a body of more than 65536 bytes", 1},
      {"redirects with a body that stalls", shard,
       {{302, "", 1000, "Location: /tree/shards/eor-portal/0x0E000002.bin\r\n", Then::Stall}},
       "Operation too slow", 3},
      {"HTML for the manifest", manifest,
       {{200, "<html><body>Welcome</body></html>", std::nullopt, "Content-Type: text/html\r\n"}},
       "at line 1 column 1", 1},
      {"announces 5 GiB", manifest, {{200, "", five_gib, "", Then::Stall}},
       fmt::format("announces {} bytes, more than the {} allowed", five_gib, client::kMaxManifestSize), 1},
      {"announces 5 GiB for a shard", shard, {{200, "", five_gib, "", Then::Stall}},
       fmt::format("is larger than the {} bytes listed", kShardBytes.size()), 1},
      {"a body without end", catalog, {{200, "", std::nullopt, "", Then::Endless}},
       fmt::format("more than the {} bytes allowed", client::kMaxCatalogSize), 1},
      {"an error page without end", shard, {{404, "", std::nullopt, "", Then::Endless}},
       "HTTP status 404", 1},
      {"forbidden", manifest, {{403, "forbidden"}}, "HTTP status 403", 1},
      {"not found", catalog, {{404, "not found"}}, "HTTP status 404", 1},
      {"5xx, then the resource", manifest, {{503, "busy"}, {502, "busy"}, {0}}, "", 3},
      {"5xx for good", shard, {{500, "broken"}}, "HTTP status 500; gave up after 3 attempts", 3},
  };
  // All cases share one server, so each case's script is cleared at the end. A script left in
  // place would break every later case that fetches the same file.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.script(path_of(c.rel), c.replies);
    auto bytes = resolve();
    if (c.expect.empty()) {
      ASSERT_TRUE(bytes) << bytes.error().message;
      EXPECT_EQ(std::string(bytes->begin(), bytes->end()), kShardBytes);
    } else {
      ASSERT_FALSE(bytes);
      const std::string& message = bytes.error().message;
      // The URL must appear quoted and in full, whichever step of the resolve failed.
      EXPECT_NE(message.find(fmt::format("\"{}/{}\"", base(), c.rel)), std::string::npos) << message;
      EXPECT_NE(message.find(c.expect), std::string::npos) << message;
      // An error is one line, with no nested causes on further lines.
      EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    }
    // Counts apply to successes too: a redirect to the resource costs only the one scripted
    // request for `rel`.
    EXPECT_EQ(server_.requests(path_of(c.rel)), c.requests);
    server_.script(path_of(c.rel), {});
  }
}

// A batch over the hostile server: what fails for a while is fetched again, what failed
// for good is reported once, and nothing that arrived is fetched twice.
TEST_F(HostileHttp, FetchManyRetriesOnlyWhatFailed) {
  // Forty blobs mix healthy, once-busy, once-cut, and finally-failing replies, fetched four at a
  // time.
  constexpr std::size_t kCount = 40;
  std::vector<client::FetchRequest> requests;
  std::vector<std::string> bodies;
  for (std::size_t i = 0; i < kCount; ++i) {
    const std::string rel = fmt::format("blob/{}", i);
    // Lengths 100 + 37·i (100 for blob 0, 1543 for blob 39) and cycling letters make every body
    // distinct, so a result delivered to the wrong index fails.
    bodies.push_back(std::string(100 + i * 37, static_cast<char>('a' + i % 26)));
    std::vector<Reply> replies = {{200, bodies.back()}};
    // Blobs 1, 6, 11… get a 503 first; blobs 2, 7, 12… get a 200 cut after "cut" against 50 bytes
    // announced. Both are retried once.
    if (i % 5 == 1) replies.insert(replies.begin(), Reply{503, "busy"});
    if (i % 5 == 2) replies.insert(replies.begin(), Reply{200, "cut", 50, "", Then::Close});
    // These assignments replace the whole sequence. Blob 3 fails with 500 on every attempt, blob 4
    // is a final 404, and blob 5 sends without end.
    if (i == 3) replies = {{500, "broken"}};
    if (i == 4) replies = {{404, "gone"}};
    if (i == 5) replies = {{200, bodies.back(), std::nullopt, "", Then::Endless}};
    server_.script(path_of(rel), replies);
    // Only blob 5 gets a 4096-byte limit, which its endless body exceeds. The others may take up
    // to 1 MiB.
    requests.push_back({rel, i == 5 ? std::uint64_t{4096} : std::uint64_t{1} << 20});
  }
  auto store = client::make_http_store(base(), quick_options());
  ASSERT_TRUE(store);
  // Counts callbacks per index: each request must be reported exactly once, whether it failed or
  // not.
  std::vector<int> delivered(kCount, 0);
  (*store)->fetch_many(requests, 4, [&](std::size_t index, client::FetchResult result) {
    ASSERT_LT(index, kCount);
    ++delivered[index];
    const std::string url = fmt::format("\"{}/blob/{}\"", base(), index);
    if (index == 3 || index == 4 || index == 5) {
      ASSERT_FALSE(result) << index;
      // Here the quoted URL must begin the message, not merely appear in it.
      EXPECT_TRUE(result.error().message.starts_with(url)) << result.error().message;
      const char* expect = index == 3   ? "HTTP status 500; gave up after 3 attempts"
                           : index == 4 ? "HTTP status 404"
                                        : "more than the 4096 bytes allowed";
      EXPECT_NE(result.error().message.find(expect), std::string::npos) << result.error().message;
      return;
    }
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_TRUE(std::string(result->begin(), result->end()) == bodies[index]) << index;
  });
  for (std::size_t i = 0; i < kCount; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(delivered[i], 1);
    // Blob 3 costs 3 requests, blobs with i % 5 of 1 or 2 cost 2, and the rest cost 1. This
    // includes blobs 4 and 5, whose i % 5 is 4 and 0.
    const std::size_t expected = i == 3 ? 3 : i % 5 == 1 || i % 5 == 2 ? 2 : 1;
    EXPECT_EQ(server_.requests(path_of(fmt::format("blob/{}", i))), expected);
  }
  // The pool's connections, and one more after each that a reply cut or closed.
  EXPECT_LE(server_.connections(), 4u + 8u + 1u);
}

// ---- the command as a child process: what a hostile server costs in memory ----

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
// Selects the memory allowance below.
constexpr bool kSanitized = false;
#endif

// `quarvel-tools resolve URL eor/portal 0x0E000002`, its exit code, peak memory and
// standard error.
ChildRun run_resolve(const std::string& url, const fs::path& scratch) {
  // Formats the key as "0x" and eight uppercase hex digits.
  return run_tools_child({"resolve", url, "eor/portal", fmt::format("0x{:08X}", kId)}, scratch);
}

TEST_F(HostileHttp, AHostileServerCostsTheCommandLittleMemory) {
  // A clean run of the same command gives the memory level that hostile runs are measured against.
  // It must succeed for the comparison to mean anything.
  const ChildRun baseline = run_resolve(base(), dir_.path());
  ASSERT_EQ(baseline.code, 0) << baseline.err;
  // 64 MiB over a clean run; the sanitizer keeps freed blocks for a while and its shadow
  // memory on top.
  const long allowed_kib = (kSanitized ? 128 : 64) * 1024;
  // One reply per case; no request counts, since only the cost to the process is measured.
  struct Hostile {
    const char* name;
    std::string rel;
    Reply reply;
    std::string expect;
  };
  const std::vector<Hostile> cases = {
      {"announces 5 GiB", "manifest.json", {200, "", std::uint64_t{5} << 30, "", Then::Stall},
       "announces 5368709120 bytes"},
      {"a manifest without end", "manifest.json", {200, "", std::nullopt, "", Then::Endless},
       "bytes allowed"},
      {"a catalog without end", "manifest/eor-portal.bin", {200, "", std::nullopt, "", Then::Endless},
       "bytes allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.script(path_of(c.rel), {c.reply});
    const ChildRun run = run_resolve(base(), dir_.path());
    // Cleared before the checks, so later cases fetch a clean file even when an expectation fails.
    server_.script(path_of(c.rel), {});
    EXPECT_EQ(run.code, 1) << run.err;
    // The command prints "error: ", the quoted URL, then the cause.
    EXPECT_TRUE(run.err.starts_with(fmt::format("error: \"{}/{}\": ", base(), c.rel))) << run.err;
    EXPECT_NE(run.err.find(c.expect), std::string::npos) << run.err;
    // Exactly one newline: the whole of standard error is that single line.
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    // Compares peak resident sizes, so a body buffered before its limit is checked would show
    // here.
    EXPECT_LE(run.max_rss_kib - baseline.max_rss_kib, allowed_kib)
        << "baseline " << baseline.max_rss_kib << " KiB, this run " << run.max_rss_kib << " KiB";
  }
}

}  // namespace
}  // namespace quarvel::tools::testing
