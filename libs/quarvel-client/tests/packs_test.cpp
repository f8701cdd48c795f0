// Packs on the client side: the range planner and the cost model, reading answers to
// range requests, the stores' ranges against nginx (several ranges answered, one at a
// time, none) and against servers that lie, and the engine and install with packs: the
// same records as without, a tampered or stale pack or index falling back to the shards.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "pack_plan.hpp"
#include "quarvel/client.h"
#include "quarvel/client/client.hpp"
#include "quarvel/client/counting_store.hpp"
#include "quarvel/client/packs.hpp"
#include "quarvel/common/file.hpp"
#include "quarvel/testing/client_world.hpp"
#include "quarvel/testing/hostile_http_server.hpp"
#include "quarvel/testing/nginx_server.hpp"
#include "quarvel/testing/pack_writer.hpp"
#include "quarvel/testing/scratch_dir.hpp"
#include "quarvel/testing/tree_writer.hpp"
#include "range_reader.hpp"

namespace quarvel::client {
namespace {

namespace fs = std::filesystem;
using detail::PackPlan;
using detail::PackPlanOptions;
using detail::plan_pack_ranges;
using detail::RangeReader;
using manifest::PackLocation;
using tools::testing::HostileServer;
using tools::testing::NginxServer;
using tools::testing::Reply;

// ---- the planner ----

PackLocation at(std::size_t pack, std::uint64_t offset, std::uint64_t length) {
  // Builds a location from the pack index, offset and length alone, passing the length a second
  // time and zero for the last field, which is all the planner cases below vary.
  return PackLocation{pack, offset, length, length, 0};
}

// Each case lists the wanted locations, the planner options, the expected ranges per pack in pack
// order, and the bytes of content wanted. With options {4096, 0.10}, the cases show the first
// field as the widest gap ever spanned and the second as the share of wanted bytes that spanned
// gaps may add.
TEST(PackPlan, MergesGapsSmallestFirstWithinTheGapAndTheBudget) {
  const struct {
    const char* name;
    std::vector<PackLocation> wanted;
    PackPlanOptions options;
    std::vector<detail::PackRanges> want;
    // Content bytes only: a location listed twice counts once and an empty one counts zero. For "a
    // gap within the budget", 2000 bytes are wanted, so the budget is 200, and the 50-byte gap
    // between 1100 and 1150 fits, giving the single range 100+2050. In "a gap over the budget" the
    // gap is 300 and stays open. In "a gap wider than the largest allowed" the gap is 5000, over
    // 4096, though the budget is 20000.
    std::uint64_t wanted_bytes;
  } cases[] = {
      {"one content", {at(0, 100, 50)}, {}, {{0, {{100, 50}}}}, 50},
      {"touching contents are one range", {at(0, 150, 50), at(0, 100, 50)}, {}, {{0, {{100, 100}}}}, 100},
      {"the same content twice is fetched once", {at(0, 100, 50), at(0, 100, 50)}, {}, {{0, {{100, 50}}}}, 50},
      {"a gap within the budget is spanned",
       {at(0, 100, 1000), at(0, 1150, 1000)}, {4096, 0.10}, {{0, {{100, 2050}}}}, 2000},
      {"a gap wider than the largest allowed is not",
       {at(0, 100, 100000), at(0, 105100, 100000)}, {4096, 0.10}, {{0, {{100, 100000}, {105100, 100000}}}}, 200000},
      {"a gap over the budget is not",
       {at(0, 100, 1000), at(0, 1400, 1000)}, {4096, 0.10}, {{0, {{100, 1000}, {1400, 1000}}}}, 2000},
      {"the smallest gaps go first",
       // Gaps of 150 and 40 bytes; a budget of 10% of 1500 bytes (150) takes the 40 only.
       {at(0, 0, 500), at(0, 650, 500), at(0, 1190, 500)}, {4096, 0.10},
       {{0, {{0, 500}, {650, 1040}}}}, 1500},
      {"contents of two packs are never one range",
       {at(1, 24, 10), at(0, 24, 10), at(0, 34, 10)}, {}, {{0, {{24, 20}}}, {1, {{24, 10}}}}, 30},
      {"an empty content needs no range", {at(0, 24, 0), at(0, 24, 10)}, {}, {{0, {{24, 10}}}}, 10},
  };
  // The expected fetched bytes and range count are summed from the expected ranges, so spanned gap
  // bytes count as fetched but not as wanted.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PackPlan plan = plan_pack_ranges(c.wanted, c.options);
    // Packs must come out in the same order and number as listed, which is why the two-pack case
    // expects pack 0 before pack 1.
    ASSERT_EQ(plan.packs.size(), c.want.size());
    std::uint64_t fetched = 0;
    std::size_t ranges = 0;
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(plan.packs[i].pack, c.want[i].pack);
      EXPECT_EQ(plan.packs[i].ranges, c.want[i].ranges);
      for (const auto& r : c.want[i].ranges) fetched += r.length;
      ranges += c.want[i].ranges.size();
    }
    EXPECT_EQ(plan.wanted, c.wanted_bytes);
    EXPECT_EQ(plan.fetched, fetched);
    EXPECT_EQ(plan.ranges, ranges);
  }
}

// The cost model compares reading pack ranges against fetching whole shards for the same records;
// the third argument is passed the same for both sides in every comparison here.
TEST(PackPlan, TheCostModelTakesAShardForOneRecordAndPacksForMany) {
  // One record: a shard and a range cost the same round trip and request.
  const PackPlan one = plan_pack_ranges(std::vector{at(0, 24, 3000)});
  // With one record, the pack plan may cost no less than the shard, so the client is expected to
  // prefer the shard.
  EXPECT_GE(detail::weigh(detail::pack_cost(one, RangeSupport::Many, 16)),
            detail::weigh(detail::shard_cost(1, 3000, 16)));
  // A closure of 600 records in 40 ranges of one pack: one request against 600, in one
  // round against 38.
  std::vector<PackLocation> many;
  // Fifteen 3000-byte contents per group touch end to end (45000 bytes), and groups start 100000
  // apart. The 55000-byte gaps between groups stay open, so 600 records make 40 ranges.
  for (std::uint64_t i = 0; i < 600; ++i) many.push_back(at(0, 24 + (i / 15) * 100000 + (i % 15) * 3000, 3000));
  const PackPlan plan = plan_pack_ranges(many);
  EXPECT_EQ(plan.ranges, 40u);
  const auto multi = detail::pack_cost(plan, RangeSupport::Many, 16);
  // When the server answers several ranges, all 40 ranges go in one request and one round.
  EXPECT_EQ(multi.requests, 1u);
  EXPECT_EQ(multi.rounds, 1u);
  EXPECT_LT(detail::weigh(multi), detail::weigh(detail::shard_cost(600, 600 * 3000, 16)));
  // One range a request still beats a request a record.
  EXPECT_EQ(detail::pack_cost(plan, RangeSupport::One, 16).requests, 40u);
  EXPECT_LT(detail::weigh(detail::pack_cost(plan, RangeSupport::One, 16)),
            detail::weigh(detail::shard_cost(600, 600 * 3000, 16)));
  // A server that ignores ranges makes the client read each pack up to its last range:
  // worth it for records packed close together, not for a few spread over a pack.
  std::vector<PackLocation> spread;
  // Twenty records 1,500,000 bytes apart: the last ends near 28.5 MB into the pack, against about
  // 3.9 MB for the dense plan's last range.
  for (std::uint64_t i = 0; i < 20; ++i) spread.push_back(at(0, 24 + i * 1500000, 3000));
  const PackPlan sparse = plan_pack_ranges(spread);
  // With no range support the whole prefix up to the last range is read, so the dense plan still
  // beats 600 shards while the sparse one loses to 20 shards.
  EXPECT_LT(detail::weigh(detail::pack_cost(plan, RangeSupport::None, 16)),
            detail::weigh(detail::shard_cost(600, 600 * 3000, 16)));
  EXPECT_GT(detail::weigh(detail::pack_cost(sparse, RangeSupport::None, 16)),
            detail::weigh(detail::shard_cost(20, 20 * 3000, 16)));
}

// ---- answers to range requests ----

std::string file_bytes(std::size_t n, std::uint32_t seed = 7) {
  // Seeded generator, so the same size and seed always give the same bytes; a test can rebuild its
  // expectation from the same call.
  std::string out(n, '\0');
  std::minstd_rand rng(seed);
  for (auto& c : out) c = static_cast<char>(rng() & 0xFF);
  return out;
}

// What the ranges of `file` hold, as a reader or a store should hand them over.
std::map<std::uint64_t, std::string> expected_pieces(const std::string& file, const std::vector<ByteRange>& ranges) {
  // Keyed by range offset, matching how Collected stores pieces, so the two maps compare directly.
  std::map<std::uint64_t, std::string> out;
  for (const auto& r : ranges) out[r.offset] = file.substr(r.offset, r.length);
  return out;
}

// Collects what is handed over into a copy of the ranges.
struct Collected {
  // Each range starts as '?' bytes, so a byte never handed over shows up as a mismatch against the
  // file instead of passing unnoticed.
  explicit Collected(const std::vector<ByteRange>& ranges) : ranges_(ranges) {
    for (const auto& r : ranges) pieces[r.offset] = std::string(r.length, '?');
  }
  void take(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    // upper_bound finds the first range starting after the offset; its predecessor is the range
    // with the largest start not above the offset, the one these bytes must fall in.
    auto it = std::prev(pieces.upper_bound(offset));
    // The handed-over bytes must end within that range; anything reaching past it fails the test.
    ASSERT_LE(offset + bytes.size(), it->first + it->second.size()) << "bytes outside the ranges asked";
    // Copies the bytes at their position relative to the range start, so a range may arrive in
    // several chunks.
    std::copy(bytes.begin(), bytes.end(), it->second.begin() + static_cast<std::ptrdiff_t>(offset - it->first));
  }
  std::vector<ByteRange> ranges_;
  std::map<std::uint64_t, std::string> pieces;
};

// Builds a multipart/byteranges body. Each part is preceded by CRLF and the boundary, carries its
// own Content-Range, and is closed by a blank line. `total` may differ from the file size so that
// a lying server can be modelled.
std::string multipart(const std::string& file, const std::vector<ByteRange>& parts, const std::string& boundary,
                      std::uint64_t total) {
  std::string out;
  for (const auto& p : parts) {
    // Content-Range ends are inclusive: the range {100, 200} is written as bytes 100-299/5000.
    out += fmt::format("\r\n--{}\r\nContent-Type: application/octet-stream\r\nContent-Range: bytes {}-{}/{}\r\n\r\n",
                       boundary, p.offset, p.offset + p.length - 1, total);
    out += file.substr(p.offset, p.length);
  }
  // The closing delimiter is the boundary followed by two dashes.
  out += fmt::format("\r\n--{}--\r\n", boundary);
  return out;
}

// The reader is given the asked ranges and the expected file length of 5000, then fed each canned
// answer as a status, headers and body.
TEST(RangeReader, ReadsEveryKindOfAnswerAndRefusesWhatWasNotAsked) {
  const std::string file = file_bytes(5000);
  const std::vector<ByteRange> asked = {{100, 200}, {1000, 50}, {4000, 999}};
  // The parts are listed in a different order than asked, to show the reader places them by their
  // Content-Range and not by position.
  const std::string ok_parts = multipart(file, {{4000, 999}, {100, 200}, {1000, 50}}, "XyZ", 5000);
  const struct {
    const char* name;
    long status;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Cases with a message expect incomplete() to return exactly that text. In "one range merged
    // by the server", bytes 100-4998 cover all three asked ranges, whose last byte is 4998.
    std::string error;  // empty: every asked byte arrives
  } cases[] = {
      {"parts in any order", 206, {{"Content-Type", "multipart/byteranges; boundary=XyZ"}}, ok_parts, ""},
      {"a quoted boundary", 206, {{"Content-Type", "multipart/byteranges; boundary=\"XyZ\""}}, ok_parts, ""},
      {"one range merged by the server", 206, {{"Content-Range", "bytes 100-4998/5000"}},
       file.substr(100, 4899), ""},
      {"the whole file", 200, {{"Content-Length", "5000"}}, file, ""},
      {"a part that was not asked for", 206, {{"Content-Type", "multipart/byteranges; boundary=XyZ"}},
       multipart(file, {{100, 200}, {2000, 10}}, "XyZ", 5000), "bytes 2000-2009 were not asked for"},
      {"a file of another length", 206, {{"Content-Type", "multipart/byteranges; boundary=XyZ"}},
       multipart(file, {{100, 200}}, "XyZ", 6000), "the file has 6000 bytes where 5000 were expected"},
      {"a whole file of another length", 200, {{"Content-Length", "4000"}}, file.substr(0, 4000),
       "the file has 4000 bytes where 5000 were expected"},
      {"a part without its Content-Range", 206, {{"Content-Type", "multipart/byteranges; boundary=XyZ"}},
       "\r\n--XyZ\r\nContent-Type: text/plain\r\n\r\nabc\r\n--XyZ--\r\n", "a part without a Content-Range"},
      {"an answer cut short", 206, {{"Content-Type", "multipart/byteranges; boundary=XyZ"}},
       ok_parts.substr(0, ok_parts.size() / 2), "the answer ended before its last part"},
      {"one range cut short", 206, {{"Content-Range", "bytes 100-299/5000"}}, file.substr(100, 150),
       "the answer ended 50 bytes short"},
      {"a 206 with neither", 206, {}, "x", "a 206 answer with neither parts nor a Content-Range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fed whole, then byte by byte: a parser must not depend on where the chunks end.
    for (std::size_t step : {c.body.size(), std::size_t{1}}) {
      RangeReader reader(asked, 5000);
      reader.begin(c.status);
      for (const auto& [name, value] : c.headers) reader.header(name, value);
      Collected got(asked);
      // A NotRanges verdict from the headers means the body is never fed, and only incomplete()
      // decides the outcome.
      bool go_on = reader.headers_done() != RangeReader::Body::NotRanges;
      // The max with 1 keeps the step from being zero when a body is empty, which would otherwise
      // loop forever.
      for (std::size_t i = 0; go_on && i < c.body.size(); i += std::max<std::size_t>(step, 1)) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(c.body.data()) + i;
        // body() returns false to stop the feed early, for example after an error is found.
        go_on = reader.body(std::span(p, std::min(step, c.body.size() - i)),
                            [&](std::uint64_t offset, std::span<const std::uint8_t> b) { got.take(offset, b); });
      }
      // incomplete() holds a message when the asked bytes did not all arrive correctly, and is
      // empty otherwise.
      const auto problem = reader.incomplete();
      if (c.error.empty()) {
        EXPECT_FALSE(problem) << *problem;
        EXPECT_EQ(got.pieces, expected_pieces(file, asked));
      } else {
        ASSERT_TRUE(problem);
        EXPECT_EQ(*problem, c.error);
      }
    }
  }
}

// ---- stores ----

// Fetches `ranges` of `rel` through `store` and compares what came with the file.
void expect_ranges(Store& store, const std::string& rel, const std::string& file,
                   const std::vector<ByteRange>& ranges, std::optional<ClientError::Kind> failure = std::nullopt) {
  // One request for `rel`, carrying the file's size as the length the caller expects, so a file of
  // another length can be refused.
  const std::vector<RangeRequest> requests = {RangeRequest{rel, file.size(), ranges}};
  Collected got(ranges);
  // Stays empty unless the done callback runs, which must happen before fetch_ranges returns for
  // the check below to pass.
  std::optional<std::expected<void, ClientError>> result;
  (void)store.fetch_ranges(
      requests, 4, [&](std::size_t, std::uint64_t offset, std::span<const std::uint8_t> b) { got.take(offset, b); },
      [&](std::size_t, std::expected<void, ClientError> r) { result = std::move(r); });
  ASSERT_TRUE(result);
  // For an expected failure only the error kind is checked; any bytes already handed over are
  // ignored.
  if (failure) {
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().kind, *failure) << result->error().message;
    return;
  }
  ASSERT_TRUE(*result) << result->error().message;
  EXPECT_EQ(got.pieces, expected_pieces(file, ranges));
}

// Fixture: a 300000-byte pseudo-random file written as pack.qva in a scratch directory, plus a
// long list of ranges into it.
class RangeStores : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = file_bytes(300000);
    // The fixture's file and range list are built here before each test.
    ASSERT_TRUE(common::write_file(dir_.path() / "pack.qva", tools::testing::as_bytes(file_)));
    // Enough ranges that their header needs several requests.
    for (std::uint64_t i = 0; i < 400; ++i) many_.push_back(ByteRange{24 + i * 700, 1 + (i * 37) % 500});
  }
  common::ScratchDir dir_{"ranges"};
  std::string file_;
  // The 400 ranges start 700 apart with lengths of 1 to 500, so they never touch or overlap. The
  // last one ends at or before byte 279824, inside the file.
  std::vector<ByteRange> many_;
};

// Each case starts nginx with extra directives: "max_ranges 1;" makes it answer one range per
// request, "max_ranges 0;" makes it ignore ranges; `after` is the support the store should report
// once it has seen the answers.
TEST_F(RangeStores, NginxAnswersSeveralRangesOneRangeOrNone) {
  const struct {
    const char* name;
    std::string directives;
    bool http2;
    RangeSupport after;
  } cases[] = {
      {"several ranges a request", "", false, RangeSupport::Many},
      {"several ranges over h2c", "", true, RangeSupport::Many},
      {"one range a request", "max_ranges 1;", false, RangeSupport::One},
      {"no ranges", "max_ranges 0;", false, RangeSupport::None},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NginxServer nginx(dir_.path(), false, c.http2, c.directives);
    ASSERT_EQ(nginx.error(), "");
    HttpOptions http;
    http.http2_prior_knowledge = c.http2;
    auto inner = make_http_store(nginx.base_url(), http);
    ASSERT_TRUE(inner) << inner.error().message;
    // The wrapper counts requests and forwards range_support, which is read below.
    CountingStore store(std::move(*inner));
    // The last range, 299000 plus 1000, ends exactly at the file's end.
    expect_ranges(store, "pack.qva", file_, {{30, 100}, {5000, 1}, {299000, 1000}});
    expect_ranges(store, "pack.qva", file_, many_);
    // Range support is learned from the answers, so it is read only after both fetches.
    EXPECT_EQ(store.range_support(), c.after);
    // A file of another length than the caller's is not the one meant.
    const std::vector<RangeRequest> stale = {RangeRequest{"pack.qva", file_.size() + 1, {{30, 100}}}};
    // Set only if done reports an error.
    std::optional<ClientError> error;
    (void)store.fetch_ranges(stale, 4, [](std::size_t, std::uint64_t, std::span<const std::uint8_t>) {},
                             [&](std::size_t, std::expected<void, ClientError> r) {
                               if (!r) error = r.error();
                             });
    ASSERT_TRUE(error);
    // The request claims one byte more than the file has, so the length check must report
    // Integrity.
    EXPECT_EQ(error->kind, ClientError::Kind::Integrity) << error->message;
    // Only HTTP/1.1 with several ranges per request is checked, where the ranges go in one request
    // header.
    if (c.after == RangeSupport::Many && !c.http2) {
      // 400 ranges in headers of at most 4,000 characters: a few requests, not 400.
      const auto before = store.requests();
      expect_ranges(store, "pack.qva", file_, many_);
      // With about 13 characters per range in the header, 400 ranges need over 5000 characters, so
      // two or three requests and never one per range.
      EXPECT_LE(store.requests() - before, 3u);
      EXPECT_GE(store.requests() - before, 2u);
    }
  }
}

// Over a plain directory the store reads ranges straight from the file and reports Many without a
// server.
TEST_F(RangeStores, ADirectoryReadsItsRangesInPlace) {
  auto store = make_directory_store(dir_.path());
  expect_ranges(*store, "pack.qva", file_, many_);
  EXPECT_EQ(store->range_support(), RangeSupport::Many);
  // A missing file gives NotFound; the file contents passed are not used in this case.
  expect_ranges(*store, "missing.qva", file_, {{0, 10}}, ClientError::Kind::NotFound);
  // The caller expects 10 bytes but the file has 300000, so the read is refused as Integrity.
  const std::vector<RangeRequest> stale = {RangeRequest{"pack.qva", 10, {{0, 5}}}};
  std::optional<ClientError> error;
  (void)store->fetch_ranges(stale, 1, [](std::size_t, std::uint64_t, std::span<const std::uint8_t>) {},
                            [&](std::size_t, std::expected<void, ClientError> r) {
                              if (!r) error = r.error();
                            });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind, ClientError::Kind::Integrity);
}

// Each case scripts one reply for /pack.qva and expects either the listed error kind or, when none
// is listed, exactly the asked bytes.
TEST_F(RangeStores, AServerThatLiesGivesAnErrorNeverWrongBytesOutsideTheRanges) {
  HostileServer server(dir_.path());
  ASSERT_EQ(server.error(), "");
  const std::vector<ByteRange> ranges = {{100, 200}, {1000, 50}};
  // The header that marks the scripted bodies as multipart with boundary B.
  const std::string mp = "Content-Type: multipart/byteranges; boundary=B\r\n";
  const struct {
    const char* name;
    Reply reply;
    std::optional<ClientError::Kind> failure;
  } cases[] = {
      {"416", Reply{416, "no"}, ClientError::Kind::Failed},
      {"a part not asked for", Reply{206, multipart(file_, {{100, 200}, {5000, 10}}, "B", file_.size()), std::nullopt, mp},
       ClientError::Kind::Integrity},
      {"another length", Reply{206, multipart(file_, {{100, 200}, {1000, 50}}, "B", 12345), std::nullopt, mp},
       ClientError::Kind::Integrity},
      {"short bytes", Reply{206, multipart(file_, {{100, 200}}, "B", file_.size()), std::nullopt, mp},
       ClientError::Kind::Integrity},
      {"a 206 with no range", Reply{206, "abc"}, ClientError::Kind::Integrity},
      {"the whole file, streamed", Reply{0}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Scripted anew for each case, so each case sees only its own reply.
    server.script("/pack.qva", {c.reply});
    HttpOptions http;
    // One attempt, so a refused answer comes back as an error and is not fetched again.
    http.attempts = 1;
    auto store = make_http_store(server.base_url(), http);
    ASSERT_TRUE(store);
    // An error here must never come with bytes outside the asked ranges, since Collected fails on
    // any such bytes.
    expect_ranges(**store, "pack.qva", file_, ranges, c.failure);
  }
}

// ---- the engine and install ----

std::map<std::pair<std::string, std::uint32_t>, std::vector<std::uint8_t>> every_record(Client& client) {
  std::vector<RecordKey> keys;
  for (const auto& r : tools::testing::client_world()) keys.push_back(RecordKey{r.ns, r.id});
  std::map<std::pair<std::string, std::uint32_t>, std::vector<std::uint8_t>> out;
  // The callback index refers to `keys`, which is how each result finds its key.
  client.get_many(keys, [&](std::size_t i, RecordResult r) {
    ASSERT_TRUE(r) << r.error().message;
    out[{keys[i].namespace_label, keys[i].file_id}] = std::move(*r);
  });
  return out;
}

// Fixture: two copies of the same world, with packs added to the second only, so any difference
// between clients comes from the packs.
class PackedTree : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tools::testing::write_client_world(plain_, 2, 1));
    ASSERT_TRUE(tools::testing::write_client_world(packed_, 2, 1));
    // The returned TestPacks gives the relative paths of the packs and the index, which the tests
    // spoil.
    auto packs = tools::testing::add_test_packs(packed_, 1 << 20);
    ASSERT_TRUE(packs);
    packs_ = std::move(*packs);
  }
  // The CountingStore is owned by the client once moved in; the optional out-pointer lets a test
  // read its counts while the client lives.
  std::unique_ptr<Client> open(const fs::path& dist, CountingStore** counting = nullptr, bool boot = false,
                               const fs::path& cache = {}) {
    auto store = std::make_unique<CountingStore>(make_directory_store(dist));
    if (counting) *counting = store.get();
    ClientOptions options;
    options.use_boot_pack = boot;
    options.cache_dir = cache;
    auto client = Client::open(std::move(store), options);
    EXPECT_TRUE(client) << client.error().message;
    // On failure, the EXPECT above records why and a null pointer is returned, so callers check
    // it.
    return client ? std::move(*client) : nullptr;
  }
  common::ScratchDir dir_{"packed"};
  fs::path plain_ = dir_.path() / "plain";
  fs::path packed_ = dir_.path() / "packed";
  tools::testing::TestPacks packs_;
};

// Compares every record and a landblock's closure between the unpacked and the packed tree, and
// checks that packs need fewer store requests.
TEST_F(PackedTree, RecordsAndClosuresAreTheSameWithPacksInFewerRequests) {
  CountingStore* plain_count = nullptr;
  CountingStore* packed_count = nullptr;
  auto plain = open(plain_, &plain_count);
  auto packed = open(packed_, &packed_count);
  ASSERT_TRUE(plain && packed);
  const auto a = every_record(*plain);
  const auto b = every_record(*packed);
  // Byte-for-byte equality of every record between the two trees.
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.size(), tools::testing::client_world().size());
  // Without: manifest, 3 catalogs, 7 shards. With: the index beside the catalogs, then
  // one pack read.
  EXPECT_LT(packed_count->requests(), plain_count->requests());

  // A landblock's closure, on fresh clients.
  auto closure = [&](Client& client) {
    (void)client.submit_landblock(0xA9B4);
    // Polls until the one submitted landblock completes, with each poll waiting up to 5 seconds.
    std::vector<Completion> done;
    while (done.empty()) done = client.poll(1, std::chrono::milliseconds(5000));
    EXPECT_EQ(done[0].status, CompletionStatus::Ok);
    std::map<std::pair<std::string, std::uint32_t>, std::optional<std::vector<std::uint8_t>>> out;
    // The bytes stay optional per record, so records without bytes also have to match between the
    // two clients.
    for (auto& r : done[0].records) out[{r.key.namespace_label, r.key.file_id}] = std::move(r.bytes);
    return out;
  };
  auto plain2 = open(plain_);
  auto packed2 = open(packed_);
  const auto ca = closure(*plain2);
  EXPECT_EQ(ca, closure(*packed2));
  // A non-empty closure keeps the comparison from passing on two empty maps.
  EXPECT_FALSE(ca.empty());
}

// Each case spoils the packed tree in one way, and records must still equal the unpacked tree's.
TEST_F(PackedTree, ATamperedOrStalePackOrIndexFallsBackToTheShards) {
  const struct {
    const char* name;
    std::function<void()> spoil;
  } cases[] = {
      {"a byte of a pack changed",
       [&] {
         // Each spoiler reads packs_ when it runs, after the tree has been rebuilt, so it always
         // targets the current pack paths.
         const fs::path pack = packed_ / packs_.pack_rels[0];
         auto bytes = common::read_file(pack);
         ASSERT_TRUE(bytes);
         (*bytes)[manifest::kPackDataStart + 2] ^= 0x40;
         ASSERT_TRUE(common::write_file(pack, *bytes));
       }},
      {"a pack of another length",
       [&] {
         const fs::path pack = packed_ / packs_.pack_rels[0];
         auto bytes = common::read_file(pack);
         ASSERT_TRUE(bytes);
         bytes->push_back(0);
         ASSERT_TRUE(common::write_file(pack, *bytes));
       }},
      {"a pack missing", [&] { fs::remove(packed_ / packs_.pack_rels[0]); }},
      {"an index that does not match the manifest",
       [&] {
         const fs::path index = packed_ / packs_.index_rel;
         auto bytes = common::read_file(index);
         ASSERT_TRUE(bytes);
         (*bytes)[10] ^= 0x01;
         ASSERT_TRUE(common::write_file(index, *bytes));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The tree is rebuilt before each case, since the previous case left it spoiled.
    fs::remove_all(packed_);
    ASSERT_TRUE(tools::testing::write_client_world(packed_, 2, 1));
    auto packs = tools::testing::add_test_packs(packed_, 1 << 20);
    ASSERT_TRUE(packs);
    packs_ = std::move(*packs);
    c.spoil();
    auto plain = open(plain_);
    auto packed = open(packed_);
    ASSERT_TRUE(plain && packed);
    // Equality is all that is required: the client must give the right bytes despite the spoiled
    // pack or index.
    EXPECT_EQ(every_record(*plain), every_record(*packed));
  }
}

// A store whose range reads wait at a gate: what the client does while a pack is read.
class GatedStore final : public Store {
 public:
  // Wraps another store: every call is forwarded, but range reads first stop at a gate the test
  // opens.
  explicit GatedStore(std::unique_ptr<Store> inner) : inner_(std::move(inner)) {}

  /// Waits until a range read has reached the gate; false after `timeout`.
  bool wait_entered(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // The predicate guards against spurious wakeups; it returns false if no range read arrived
    // within `timeout`.
    return cv_.wait_for(lock, timeout, [&] { return entered_ > 0; });
  }
  void open_gate() {
    // Once opened, the gate stays open, so every later range read passes straight through.
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }

  std::string location(std::string_view rel) const override { return inner_->location(rel); }
  std::expected<std::vector<std::uint8_t>, ClientError> fetch(std::string_view rel, std::uint64_t max_size) override {
    return inner_->fetch(rel, max_size);
  }
  std::expected<std::uint64_t, ClientError> stream(std::string_view rel, const ChunkSink& sink) override {
    return inner_->stream(rel, sink);
  }
  std::expected<std::uint64_t, ClientError> stream_at_most(std::string_view rel, std::uint64_t max_size,
                                                           const ChunkSink& sink) override {
    return inner_->stream_at_most(rel, max_size, sink);
  }
  RangeStats fetch_ranges(std::span<const RangeRequest> requests, std::size_t parallel, const RangeSink& sink,
                          const RangeDone& done) override {
    {
      // Counts the arrival and wakes wait_entered, then blocks until open_gate. The lock is
      // released before the inner read, so the test thread can take it meanwhile.
      std::unique_lock lock(mutex_);
      ++entered_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return open_; });
    }
    return inner_->fetch_ranges(requests, parallel, sink, done);
  }
  RangeSupport range_support() const override { return inner_->range_support(); }

 private:
  // Owned here and reached only through forwarding.
  std::unique_ptr<Store> inner_;
  std::mutex mutex_;
  std::condition_variable cv_;
  // Guarded by `mutex_`, like `open_`.
  int entered_ = 0;
  bool open_ = false;
};

// While the engine reads a pack, a caller may submit the record being read again, cancel
// one, or ask for more: each gets its outcome once the read ends (the new ones wait for
// it), the cancelled one completes once as cancelled, and every byte is the record's.
TEST_F(PackedTree, RequestsJoinedOrCancelledWhileAPackIsReadGetTheirOutcome) {
  // The unpacked tree's records are the reference bytes for every completion.
  auto plain = open(plain_);
  ASSERT_TRUE(plain);
  const auto expected = every_record(*plain);

  auto gated = std::make_unique<GatedStore>(make_directory_store(packed_));
  GatedStore* gate = gated.get();
  ClientOptions options;
  // The boot pack is turned off.
  options.use_boot_pack = false;
  auto opened = Client::open(std::move(gated), options);
  ASSERT_TRUE(opened) << opened.error().message;
  Client& client = **opened;

  const auto& world = tools::testing::client_world();
  std::map<RequestId, std::pair<std::string, std::uint32_t>> asked;
  // Every submission is recorded by id, so each completion can be matched to its key and
  // duplicates are caught.
  auto submit = [&](const tools::testing::WorldRecord& r, int priority) {
    const RequestId id = client.submit(RecordKey{r.ns, r.id}, SubmitOptions{priority, 0});
    asked.emplace(id, std::pair{r.ns, r.id});
    return id;
  };
  // Every record at once: the engine weighs them together and reads the pack.
  std::vector<RequestId> first;
  for (const auto& r : world) first.push_back(submit(r, 0));
  // If no range read arrives, the gate is opened before failing so that no engine thread is left
  // blocked on it.
  if (!gate->wait_entered(std::chrono::milliseconds(10'000))) {
    gate->open_gate();
    FAIL() << "no pack was read";
  }
  // The read is held: join one, cancel another, and ask for one more at a higher
  // priority.
  const RequestId joined = submit(world[3], 0);
  // One of the first requests, cancelled while its read is held.
  const RequestId cancelled = first[5];
  EXPECT_TRUE(client.cancel(cancelled));
  // A record already requested, asked again at priority 10.
  const RequestId urgent = submit(world[0], 10);
  gate->open_gate();

  std::set<RequestId> seen;
  // Polling stops when every asked id has completed or after 20 seconds, whichever comes first.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (seen.size() < asked.size() && std::chrono::steady_clock::now() < deadline) {
    for (Completion& c : client.poll(64, std::chrono::milliseconds(200))) {
      ASSERT_TRUE(asked.contains(c.id)) << "completion of a request not asked: " << c.id;
      // A failed insert means the same id completed twice.
      EXPECT_TRUE(seen.insert(c.id).second) << "twice: " << c.id;
      if (c.id == cancelled) {
        EXPECT_EQ(c.status, CompletionStatus::Cancelled);
        continue;
      }
      ASSERT_EQ(c.status, CompletionStatus::Ok) << (c.error ? c.error->message : "");
      // Bytes are looked up through the id's key, so joined and urgent requests are checked
      // against the same reference.
      EXPECT_EQ(c.bytes, expected.at(asked.at(c.id))) << asked.at(c.id).first << " " << asked.at(c.id).second;
    }
  }
  EXPECT_EQ(seen.size(), asked.size());
  EXPECT_TRUE(seen.contains(joined));
  EXPECT_TRUE(seen.contains(urgent));
  EXPECT_TRUE(seen.contains(cancelled));
  // Nothing more.
  EXPECT_TRUE(client.poll(64, std::chrono::milliseconds(100)).empty());
}

// C progress callback: `user` points to the last report seen. Each new report must not go
// backwards and must not exceed its total, and it then replaces the last one.
void count_progress(void* user, const quarvel_install_progress* p) {
  auto* last = static_cast<quarvel_install_progress*>(user);
  EXPECT_GE(p->records_done, last->records_done);
  EXPECT_LE(p->records_done, p->records_total);
  *last = *p;
}

// Install through the C API should fill the cache from packs and fall back to shards for the
// spoiled content.
TEST_F(PackedTree, InstallFillsTheCacheFromPacksAndShardsForTheRest) {
  // The pack's first content spoiled: that record comes from its shard.
  const fs::path pack = packed_ / packs_.pack_rels[0];
  auto bytes = common::read_file(pack);
  ASSERT_TRUE(bytes);
  (*bytes)[manifest::kPackDataStart] ^= 0x40;
  ASSERT_TRUE(common::write_file(pack, *bytes));

  const fs::path cache = dir_.path() / "cache";
  quarvel_client_options options;
  quarvel_client_options_init(&options);
  // Held in a local because options keeps only the C string pointer, which must stay valid while
  // the client is opened.
  const std::string cache_text = cache.string();
  options.cache_dir = cache_text.c_str();
  options.use_boot_pack = 0;
  quarvel_client* client = nullptr;
  quarvel_error* err = nullptr;
  ASSERT_EQ(quarvel_client_open(packed_.c_str(), &options, &client, &err), QUARVEL_OK);
  quarvel_install_progress last{};
  quarvel_install_report report{};
  // The progress state starts zeroed, so the first report is compared against zero.
  ASSERT_EQ(quarvel_client_install(client, &count_progress, &last, &report, &err), QUARVEL_OK)
      << quarvel_error_message(err);
  // Seven distinct contents (two records share one).
  EXPECT_EQ(report.records, 7u);
  // Each distinct content is counted exactly once, as packed, from a shard, or already cached.
  EXPECT_EQ(report.from_packs + report.from_shards + report.cached, report.records);
  // Only the spoiled content comes from its shard.
  EXPECT_EQ(report.from_shards, 1u);
  EXPECT_EQ(last.records_done, last.records_total);
  EXPECT_EQ(last.records_total, 7u);
  // Once more: everything is there.
  ASSERT_EQ(quarvel_client_install(client, nullptr, nullptr, &report, &err), QUARVEL_OK);
  EXPECT_EQ(report.cached, 7u);
  EXPECT_EQ(report.requests, 0u);
  quarvel_client_close(client);

  // A client without a cache is told so.
  options.cache_dir = nullptr;
  ASSERT_EQ(quarvel_client_open(packed_.c_str(), &options, &client, &err), QUARVEL_OK);
  // With no cache directory, install returns QUARVEL_ERR_FAILED and fills `err`, which the caller
  // must free.
  EXPECT_EQ(quarvel_client_install(client, nullptr, nullptr, nullptr, &err), QUARVEL_ERR_FAILED);
  quarvel_error_free(err);
  quarvel_client_close(client);

  // The cache now serves every record with the tree's shards gone.
  fs::remove_all(packed_ / "shards");
  // With the shards and packs gone, every record can only come from the cache filled above.
  fs::remove_all(packed_ / manifest::kPackDir);
  auto cached = open(packed_, nullptr, false, cache);
  ASSERT_TRUE(cached);
  const auto from_cache = every_record(*cached);
  auto plain = open(plain_);
  EXPECT_EQ(from_cache, every_record(*plain));
}

// Install over a larger tree: 2400 records in several packs, two of which are spoiled.
TEST(PackInstall, ManyRecordsOverSeveralPacksAreCachedWholeAndRight) {
  // More contents than the install holds waiting at once, over several packs, with
  // contents of many sizes (some repeated, some compressible), two of them spoiled.
  common::ScratchDir dir{"install-many"};
  const fs::path dist = dir.path() / "dist";
  // A fixed seed, so sizes, contents and the spoiled bytes are the same on every run.
  std::mt19937 random(7);
  std::map<std::uint32_t, std::string> records;
  {
    tools::testing::TreeWriter tree(dist, 2);
    for (std::uint32_t i = 0; i < 2400; ++i) {
      // Sizes from 1 to 12000 bytes.
      std::string bytes(1 + random() % 12000, '\0');
      // Every third record uses only four letters; the rest are random bytes.
      if (i % 3 == 0) {
        for (auto& c : bytes) c = static_cast<char>('a' + random() % 4);
      } else {
        for (auto& c : bytes) c = static_cast<char>(random());
      }
      // Records with i % 10 == 9 copy the one before, which was already inserted: 240 repeats,
      // leaving 2160 distinct contents.
      if (i % 10 == 9) bytes = records[0x01000000 + i - 1];
      records[0x01000000 + i] = bytes;
      tree.add("eor/portal", 0x01000000 + i, bytes);
    }
    ASSERT_TRUE(tree.finish());
  }
  auto packs = tools::testing::add_test_packs(dist, 4 << 20);
  ASSERT_TRUE(packs);
  // At least three packs, so the first and last spoiled packs are distinct and at least one pack
  // is left whole.
  ASSERT_GE(packs->pack_rels.size(), 3u);
  // One bit flipped in the middle of the first pack and of the last.
  for (const std::size_t p : {std::size_t{0}, packs->pack_rels.size() - 1}) {
    auto bytes = common::read_file(dist / packs->pack_rels[p]);
    ASSERT_TRUE(bytes);
    (*bytes)[bytes->size() / 2] ^= 0x01;
    ASSERT_TRUE(common::write_file(dist / packs->pack_rels[p], *bytes));
  }

  ClientOptions options;
  options.cache_dir = dir.path() / "cache";
  options.use_boot_pack = false;
  auto client = Client::open(dist.string(), options);
  ASSERT_TRUE(client) << client.error().message;
  InstallProgress last;
  auto report = (*client)->install([&](const InstallProgress& p) {
    // Unlike the C callback's check, each report here must strictly advance records_done.
    EXPECT_GT(p.records_done, last.records_done);
    EXPECT_LE(p.records_done, p.records_total);
    last = p;
  });
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_EQ(report->records, 2160u);  // every tenth repeats the one before
  EXPECT_EQ(report->from_packs + report->from_shards, report->records);
  // At least one content from each spoiled pack comes from its shard, but far fewer than all of
  // them.
  EXPECT_GE(report->from_shards, 2u);
  EXPECT_LT(report->from_shards, 10u);
  EXPECT_EQ(last.records_done, report->records);
  // Bytes are also fully accounted for by the final report.
  EXPECT_EQ(last.bytes_done, last.bytes_total);

  // Every record from the cache alone.
  fs::remove_all(dist / "shards");
  // With shards and packs removed, only the cache can answer.
  fs::remove_all(dist / manifest::kPackDir);
  auto cached = Client::open(dist.string(), options);
  ASSERT_TRUE(cached) << cached.error().message;
  // Every one of the 2400 ids is read, including the repeats that share their content with another
  // record.
  for (const auto& [id, bytes] : records) {
    auto got = (*cached)->get("eor/portal", id);
    ASSERT_TRUE(got) << id << ": " << got.error().message;
    ASSERT_EQ(std::string(got->begin(), got->end()), bytes) << id;
  }
}

}  // namespace
}  // namespace quarvel::client
