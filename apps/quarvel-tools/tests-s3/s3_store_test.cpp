// The S3 writer and store against a real S3 server (loopback Swift): what the writer
// writes reads back, byte for byte, through the store and through the aws CLI; listings
// page; multi-object deletes take a thousand keys a request (Swift checks their
// Content-MD5); and the server's refusals come back as one line naming the bucket or key
// and S3's error code.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "quarvel/client/s3.hpp"
#include "quarvel/client/store.hpp"
#include "quarvel/publish/s3_writer.hpp"
#include "quarvel/testing/scratch_dir.hpp"
#include "quarvel/testing/swift_server.hpp"

namespace quarvel::client {
namespace {

using publish::PutRequest;
using publish::S3Writer;
using tools::testing::SwiftServer;

// Copies the characters into an owned vector; the expected side of byte comparisons below.
std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }
// Views the string's bytes without copying, so the string must outlive every use of the span;
// literals and the long-lived `rels` elements below meet that.
std::span<const std::uint8_t> bytes_of_span(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

class S3StoreTest : public ::testing::Test {
 protected:
  // All tests share one server, but each gets a fresh bucket, so listings and counts start from
  // nothing.
  void SetUp() override {
    ASSERT_EQ(server().error(), "");
    bucket_ = server().new_bucket();
    ASSERT_FALSE(bucket_.empty()) << "cannot create a bucket";
  }
  static SwiftServer& server() { return SwiftServer::instance(); }

  // An empty `bucket` means the fixture's own bucket; callers override `config` or `bucket` to
  // provoke refusals.
  std::unique_ptr<S3Writer> store(std::string prefix = "p/", S3Config config = server().config(),
                                 std::string bucket = {}) {
    HttpOptions options;
    // Keeps the pause between attempts short so tests that hit errors stay quick.
    options.retry_delay_ms = 10;
    auto s = publish::make_s3_writer(S3Location{bucket.empty() ? bucket_ : bucket, std::move(prefix)},
                                     std::move(config), options);
    // EXPECT rather than ASSERT because this function returns a value; on failure it returns
    // nullptr and each caller's ASSERT_TRUE stops the test.
    EXPECT_TRUE(s) << s.error().message;
    return s ? std::move(*s) : nullptr;
  }

  std::string bucket_;
};

TEST_F(S3StoreTest, WhatIsPutListsAndReadsBackAcrossListingPages) {
  auto s = store();
  ASSERT_TRUE(s);
  // More than one listing page, objects of different sizes, in parallel.
  constexpr int kCount = 1'050;
  std::vector<std::string> bodies(kCount);
  std::vector<PutRequest> puts(kCount);
  for (int i = 0; i < kCount; ++i) {
    // Sizes vary by `i % 7`: for i = 123, 123 % 7 = 4, so the body is "xxxx" + "object 123", 14
    // bytes.
    bodies[i] = std::string(static_cast<std::size_t>(i % 7), 'x') + fmt::format("object {}", i);
    // Zero padding makes lexicographic key order equal numeric order, which the index-by-index
    // listing check relies on.
    puts[i].rel = fmt::format("objs/{:05}.bin", i);
    // The span points into `bodies`, which must stay alive until the puts finish.
    puts[i].bytes = std::span(reinterpret_cast<const std::uint8_t*>(bodies[i].data()), bodies[i].size());
  }
  int failures = 0;
  // Up to 32 uploads in flight; the callback reports each request's outcome by its index.
  s->put_many(puts, 32, [&](std::size_t i, std::expected<void, ClientError> r) {
    if (!r) {
      ADD_FAILURE() << i << ": " << r.error().message;
      ++failures;
    }
  });
  ASSERT_EQ(failures, 0);
  // One PUT per object, no retries counted, on a healthy server.
  EXPECT_EQ(s->requests().put, std::uint64_t{kCount});

  // Something outside the prefix is not listed.
  auto other = store("other/");
  // Same relative name under prefix "other/", so a listing that ignored the prefix would show
  // 1,051 entries.
  ASSERT_TRUE(other->put_object(PutRequest{"objs/00000.bin", std::span(puts[0].bytes), "text/plain", ""}));

  auto listed = s->list();
  ASSERT_TRUE(listed) << listed.error().message;
  // 1,050 keys need two pages at 1,000 keys each.
  EXPECT_EQ(s->requests().list, 2u);  // 1,000 keys a page
  ASSERT_EQ(listed->size(), std::size_t{kCount});
  for (int i = 0; i < kCount; ++i) {
    EXPECT_EQ((*listed)[i].rel, puts[i].rel);
    EXPECT_EQ((*listed)[i].size, bodies[i].size());
    EXPECT_GT((*listed)[i].last_modified, 1'600'000'000);
  }

  auto one = s->fetch("objs/00123.bin", 1 << 20);
  ASSERT_TRUE(one) << one.error().message;
  EXPECT_EQ(*one, bytes_of(bodies[123]));
  // A limit of 3 bytes is below the 14-byte body, so the fetch fails as TooLarge instead of
  // truncating.
  auto small = s->fetch("objs/00123.bin", 3);
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error().kind, ClientError::Kind::TooLarge);

  std::string streamed;
  auto length = s->stream("objs/00124.bin", [&](std::span<const std::uint8_t> chunk) {
    streamed.append(chunk.begin(), chunk.end());
  });
  ASSERT_TRUE(length);
  EXPECT_EQ(streamed, bodies[124]);

  // One absent key among present ones: each result is delivered by index, and a miss does not
  // spoil the others.
  const std::vector<FetchRequest> batch{{"objs/00001.bin", 100}, {"objs/absent.bin", 100}, {"objs/01049.bin", 100}};
  std::map<std::size_t, FetchResult> got;
  s->fetch_many(batch, 8, [&](std::size_t i, FetchResult r) { got.emplace(i, std::move(r)); });
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got.at(0).value(), bytes_of(bodies[1]));
  ASSERT_FALSE(got.at(1));
  EXPECT_EQ(got.at(1).error().kind, ClientError::Kind::NotFound);
  EXPECT_EQ(got.at(2).value(), bytes_of(bodies[1049]));

  EXPECT_EQ(s->size_of("objs/00006.bin"), bodies[6].size());
  EXPECT_EQ(s->size_of("objs/absent.bin"), std::nullopt);

  // keep_existing: an object of that size stays; another size is replaced.
  const auto puts_before = s->requests().put;
  const auto same_size = bytes_of(std::string(bodies[6].size(), 'z'));
  // With keep_existing true and an equal size, nothing is sent even though the bytes differ, so
  // the check is by size alone.
  ASSERT_TRUE(s->put("objs/00006.bin", same_size, true));
  EXPECT_EQ(s->requests().put, puts_before);
  EXPECT_EQ(s->fetch("objs/00006.bin", 100).value(), bytes_of(bodies[6]));
  // "replaced" is 8 bytes against the 14 of `bodies[6]` ("xxxxxx" + "object 6"), so this one is
  // uploaded.
  ASSERT_TRUE(s->put("objs/00006.bin", bytes_of("replaced"), true));
  EXPECT_EQ(s->fetch("objs/00006.bin", 100).value(), bytes_of("replaced"));

  ASSERT_TRUE(s->remove("objs/00006.bin"));
  EXPECT_EQ(s->fetch("objs/00006.bin", 100).error().kind, ClientError::Kind::NotFound);
  // Removing a missing object still succeeds.
  EXPECT_TRUE(s->remove("objs/00006.bin"));  // gone already: not an error

  // S3 has no symbolic links, so the writer refuses a link and says so.
  auto link = s->put_link("shards/eor-a/0x00000001.bin", "../ab/ab.bin");
  ASSERT_FALSE(link);
  EXPECT_NE(link.error().message.find("symbolic links"), std::string::npos);
}

TEST_F(S3StoreTest, RangesOfAnObjectComeOneARequestInParallel) {
  auto s = store();
  ASSERT_TRUE(s);
  std::string body(300000, '\0');
  // Fills the body with varying bytes so a range served from the wrong offset cannot match by
  // chance.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 2654435761u) >> 13);
  ASSERT_TRUE(s->put("packs/p.qva", bytes_of(body), false));
  // A separate read-only store over the same prefix, with default HTTP options.
  auto reader = make_s3_store(S3Location{bucket_, "p/"}, server().config(), HttpOptions{});
  ASSERT_TRUE(reader) << reader.error().message;
  // One range per request, so four ranges of one object cost four GETs.
  EXPECT_EQ((*reader)->range_support(), RangeSupport::One);
  const std::vector<ByteRange> ranges = {{0, 24}, {1000, 5000}, {150000, 1}, {299000, 1000}};
  // The third asks the same object believing it one byte longer: a pack replaced under
  // its name, or an index that names another. Its range comes back as asked, but the
  // object is not the one meant.
  const std::vector<RangeRequest> requests = {{"packs/p.qva", body.size(), ranges},
                                              {"packs/absent.qva", 100, {{0, 10}}},
                                              {"packs/p.qva", body.size() + 1, {{1000, 10}}}};
  std::map<std::uint64_t, std::string> got;
  std::map<std::size_t, std::expected<void, ClientError>> done;
  const RangeStats stats = (*reader)->fetch_ranges(
      requests, 4,
      [&](std::size_t r, std::uint64_t offset, std::span<const std::uint8_t> bytes) {
        // Only the first request's pieces are kept, keyed by offset; pieces may arrive in several
        // chunks and in any order.
        if (r == 0) got[offset].append(bytes.begin(), bytes.end());
      },
      [&](std::size_t r, std::expected<void, ClientError> result) { done.emplace(r, std::move(result)); });
  // Four ranges for the first request, one for the absent object, one for the mis-sized one: 6.
  EXPECT_EQ(stats.requests, 6u);
  ASSERT_EQ(done.size(), 3u);
  ASSERT_TRUE(done.at(0)) << done.at(0).error().message;
  ASSERT_FALSE(done.at(1));
  EXPECT_EQ(done.at(1).error().kind, ClientError::Kind::NotFound);
  ASSERT_FALSE(done.at(2));
  // The server's object length is checked against the expected size, so the wrong object is caught
  // even though its bytes came back.
  EXPECT_EQ(done.at(2).error().kind, ClientError::Kind::Integrity);
  EXPECT_NE(done.at(2).error().message.find("the object has 300000 bytes where 300001 were expected"),
            std::string::npos)
      << done.at(2).error().message;
  // Pieces as they came, joined per range.
  for (const auto& r : ranges) {
    std::string all;
    // Joins every piece whose offset falls inside the range, in offset order, to rebuild it.
    for (auto it = got.lower_bound(r.offset); it != got.end() && it->first < r.offset + r.length; ++it) all += it->second;
    EXPECT_EQ(all, body.substr(r.offset, r.length)) << r.offset;
  }
}

TEST_F(S3StoreTest, ManyObjectsGoInMultiObjectDeletesOfAThousandKeys) {
  auto s = store();
  ASSERT_TRUE(s);
  std::vector<std::string> rels;
  for (int i = 0; i < 1'000; ++i) rels.push_back(fmt::format("objs/{:05}.bin", i));
  // Keys that XML must escape, and one beyond ASCII.
  for (const char* odd : {"odd/a&b.bin", "odd/<c>.bin", "odd/'d\".bin", "odd/e f+g.bin", "odd/\xC3\xA9.bin"}) {
    rels.emplace_back(odd);
  }
  std::vector<PutRequest> puts;
  // Each object's body is its own key, viewed without copying.
  for (const auto& rel : rels) puts.push_back(PutRequest{rel, bytes_of_span(rel), "text/plain", ""});
  int failures = 0;
  s->put_many(puts, 32, [&](std::size_t i, std::expected<void, ClientError> r) {
    if (!r) {
      ADD_FAILURE() << rels[i] << ": " << r.error().message;
      ++failures;
    }
  });
  ASSERT_EQ(failures, 0);
  // A second writer on the same prefix; "kept.bin" is not in `rels`, so it must survive the
  // deletes.
  auto keep = store();
  ASSERT_TRUE(keep->put_object(PutRequest{"kept.bin", bytes_of_span("kept"), "text/plain", ""}));

  // Two that are not there are deleted all the same, as a single DELETE says.
  rels.emplace_back("objs/absent-1.bin");
  rels.emplace_back("absent/2.bin");
  std::vector<int> outcomes(rels.size(), -1);
  // One request at a time, so the delete count below is exact; the callback fires once per key.
  s->remove_many(rels, 1, [&](std::size_t i, std::expected<void, ClientError> r) {
    EXPECT_TRUE(r) << rels[i] << ": " << r.error().message;
    outcomes[i] = r ? 1 : 0;
  });
  // Every key reported success, and none was left at -1 (never reported).
  EXPECT_EQ(outcomes, std::vector<int>(rels.size(), 1));
  // 1,000 objects + 5 odd ones + 2 absent = 1,007 keys: one full request of 1,000, then 7.
  EXPECT_EQ(s->requests().del, 2u);  // 1,000 keys, then 7
  auto listed = s->list();
  ASSERT_TRUE(listed) << listed.error().message;
  // Everything put by `s` is gone; only the object written through `keep` remains.
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().rel, "kept.bin");
}

TEST_F(S3StoreTest, RefusalsAreOneLineNamingTheKeyAndTheErrorCode) {
  auto s = store();
  // The known body that the refused write in case 2 must leave untouched.
  ASSERT_TRUE(s->put_object(PutRequest{"manifest.json", bytes_of_span("{}"), "application/json", ""}));

  S3Config wrong_secret = server().config();
  wrong_secret.secret_access_key = "not-the-secret";

  struct Case {
    const char* name;
    S3Config config;
    std::string bucket;
    int op;  // 0 fetch manifest.json, 1 list, 2 put manifest.json, 3 fetch absent
    std::string message;
    ClientError::Kind kind;
  };
  using K = ClientError::Kind;
  const std::string b = bucket_;
  // Only the missing key is NotFound; signature and missing-bucket refusals are Failed, and a
  // missing bucket adds the server's own message in parentheses.
  const std::vector<Case> cases{
      {"wrong secret, read", wrong_secret, b, 0,
       fmt::format("s3://{}/p/manifest.json: HTTP 403 SignatureDoesNotMatch", b), K::Failed},
      {"wrong secret, list", wrong_secret, b, 1, fmt::format("s3://{}/p/: HTTP 403 SignatureDoesNotMatch", b),
       K::Failed},
      {"wrong secret, write", wrong_secret, b, 2,
       fmt::format("s3://{}/p/manifest.json: HTTP 403 SignatureDoesNotMatch", b), K::Failed},
      {"missing bucket, read", server().config(), "no-such-bucket", 0,
       "s3://no-such-bucket/p/manifest.json: HTTP 404 NoSuchBucket (no bucket \"no-such-bucket\")", K::Failed},
      {"missing bucket, list", server().config(), "no-such-bucket", 1,
       "s3://no-such-bucket/p/: HTTP 404 NoSuchBucket (no bucket \"no-such-bucket\")", K::Failed},
      {"missing key", server().config(), b, 3, fmt::format("s3://{}/p/absent.json: HTTP 404 NoSuchKey", b),
       K::NotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Construction succeeds even with a wrong secret or missing bucket; the refusal only surfaces
    // on the first request.
    auto t = store("p/", c.config, c.bucket);
    ASSERT_TRUE(t);
    std::optional<ClientError> error;
    switch (c.op) {
      case 0: if (auto r = t->fetch("manifest.json", 100); !r) error = r.error(); break;
      case 1: if (auto r = t->list(); !r) error = r.error(); break;
      // A different body than the stored "{}", so a write that got through would show in the final
      // fetch.
      case 2: if (auto r = t->put_object(PutRequest{"manifest.json", bytes_of_span("{\"x\":1}"), "", ""}); !r) error = r.error(); break;
      case 3: if (auto r = t->fetch("absent.json", 100); !r) error = r.error(); break;
    }
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message, c.message);
    EXPECT_EQ(error->kind, c.kind);
  }
  // The refused write changed nothing.
  EXPECT_EQ(s->fetch("manifest.json", 100).value(), bytes_of("{}"));
}

TEST_F(S3StoreTest, ABodyThatDoesNotMatchItsHashIsRefusedAndNotStored) {
  auto s = store();
  // Makes this writer's uploads disagree with the hash they carry, so the server answers
  // BadDigest.
  publish::corrupt_uploads_for_testing(*s);
  auto r = s->put_object(PutRequest{"shards/ab/x.bin", bytes_of_span("payload"), "", ""});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, fmt::format("s3://{}/p/shards/ab/x.bin: HTTP 400 BadDigest", bucket_));
  auto check = store();
  EXPECT_EQ(check->size_of("shards/ab/x.bin"), std::nullopt);
  // The refused upload left nothing under the prefix.
  EXPECT_EQ(check->list().value().size(), 0u);
}

TEST_F(S3StoreTest, TheAwsCliReadsBackWhatTheStoreWroteByteForByte) {
  auto s = store("tree/");
  std::vector<std::uint8_t> binary;
  // 7 is odd, so `(i * 7) % 256` runs through all 256 byte values in each block of 256: 768 bytes,
  // each value three times.
  for (int i = 0; i < 3 * 256; ++i) binary.push_back(static_cast<std::uint8_t>((i * 7) % 256));
  auto put = s->put_object(PutRequest{"shards/0f/data.bin", binary, "", ""});
  ASSERT_TRUE(put) << put.error().message;
  ASSERT_TRUE(s->put("manifest.json", bytes_of("{\"layout\":2}"), false));

  // Puts the server's credentials into the environment for the aws CLI child process.
  server().export_environment();
  const common::ScratchDir dir("quarvel-aws");
  const std::string out = (dir / "copy.bin").string();
  const std::string cmd = fmt::format("aws --endpoint-url '{}' s3 cp --only-show-errors 's3://{}/tree/shards/0f/data.bin' '{}' 2>&1",
                                      server().endpoint(), bucket_, out);
  // A nonzero status means the copy failed; its errors were merged into the output shown with
  // `cmd`.
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::ifstream in(out, std::ios::binary);
  const std::vector<std::uint8_t> copy((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(copy, binary);

  const std::string ls = (dir / "ls.txt").string();
  ASSERT_EQ(std::system(fmt::format("aws --endpoint-url '{}' s3 ls --recursive 's3://{}/tree/' >'{}' 2>&1",
                                    server().endpoint(), bucket_, ls)
                            .c_str()),
            0);
  std::ifstream ls_in(ls);
  const std::string listing((std::istreambuf_iterator<char>(ls_in)), {});
  // `s3 ls` prints the size before the key: "768 tree/shards/0f/data.bin".
  EXPECT_NE(listing.find(fmt::format("{} tree/shards/0f/data.bin", binary.size())), std::string::npos) << listing;
  // `{"layout":2}` is 12 bytes.
  EXPECT_NE(listing.find("12 tree/manifest.json"), std::string::npos) << listing;
}

TEST_F(S3StoreTest, OpenStoreReadsABucketWithTheEnvironmentsCredentials) {
  auto s = store("dist/");
  ASSERT_TRUE(s->put("manifest.json", bytes_of("{}"), false));
  server().export_environment();
  // First pass: the endpoint comes from the environment; second: the environment's endpoint points
  // elsewhere, so success shows the explicit argument wins.
  for (const bool explicit_endpoint : {false, true}) {
    SCOPED_TRACE(explicit_endpoint);
    if (explicit_endpoint) ::setenv("AWS_ENDPOINT_URL", "http://127.0.0.1:1", 1);
    auto opened = open_store(fmt::format("s3://{}/dist", bucket_),
                             explicit_endpoint ? server().endpoint() : std::string{});
    ASSERT_TRUE(opened) << opened.error().message;
    // The prefix was given without a trailing slash; the location still joins with one.
    EXPECT_EQ((*opened)->location("manifest.json"), fmt::format("s3://{}/dist/manifest.json", bucket_));
    auto got = (*opened)->fetch("manifest.json", 10);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, bytes_of("{}"));
  }
  // Re-exports to undo the endpoint override for later tests in this process.
  server().export_environment();
}

}  // namespace
}  // namespace quarvel::client
