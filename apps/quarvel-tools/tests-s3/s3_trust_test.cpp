// A signed tree published to a bucket on the loopback Swift: publish --sign-key vouches
// for the manifest it rewrites, a client pinning the key reads it through s3:// and the
// anonymous HTTP path a CDN would use, an honest republish raises the version and is
// accepted, and what a compromised bucket can do (swap, tamper, unsign, roll back) is
// refused with one line naming the check.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "quarvel/testing/client_world.hpp"
#include "quarvel/client/client.hpp"
#include "quarvel/client/s3.hpp"
#include "quarvel/publish/signing.hpp"
#include "quarvel/testing/scratch_dir.hpp"
#include "run_cli.hpp"
#include "quarvel/testing/swift_server.hpp"
#include "quarvel/testing/tree_writer.hpp"

namespace quarvel::tools::cli {
namespace {

namespace fs = std::filesystem;

// A bucket per test, two trees (a world and its rebuild) and a publisher's key. The
// attacks reach in to tamper, so everything is public.
class S3Trust : public testing::WithBucket<> {
 public:
  void SetUp() override {
    WithBucket::SetUp();
    if (HasFatalFailure()) return;
    fs::create_directories(dir_ / "keys");
    ASSERT_TRUE(publish::write_new_key(key_));
    ASSERT_TRUE(testing::write_client_world(dir_ / "one", 2, 1));
    ASSERT_TRUE(testing::write_client_world(dir_ / "two", 2, 2));
  }

  std::string url(std::string_view prefix) const { return fmt::format("s3://{}/{}", bucket_, prefix); }
  std::unique_ptr<publish::S3Writer> bucket_at(std::string_view prefix) {
    return bucket(std::string(prefix) + "/");
  }
  Outcome publish(std::string_view tree, std::string_view prefix) {
    return run_cli({"publish", (dir_ / tree).string(), url(prefix), "--sign-key", key_.string()});
  }
  Outcome resolve(const std::string& dist, std::string_view ns, std::uint32_t id) {
    return run_cli({"resolve", dist, std::string(ns), fmt::format("0x{:08X}", id), "--trusted-key",
                    key_.string() + ".pub", "--state-dir", (dir_ / "state").string()});
  }
  // The key of the one object under `prefix` whose name ends in `suffix`.
  std::string key_ending(std::string_view prefix, std::string_view suffix) {
    auto listed = bucket_at(prefix)->list();
    EXPECT_TRUE(listed);
    for (const auto& o : *listed) {
      if (o.rel.ends_with(suffix)) return o.rel;
    }
    ADD_FAILURE() << "no object ending in " << suffix;
    return {};
  }
  std::vector<std::uint8_t> get(std::string_view prefix, std::string_view rel) {
    auto got = bucket_at(prefix)->fetch(rel, 1 << 20);
    EXPECT_TRUE(got) << got.error().message;
    return got ? *got : std::vector<std::uint8_t>{};
  }
  void put(std::string_view prefix, std::string_view rel, std::span<const std::uint8_t> bytes) {
    publish::PutRequest request;
    request.rel = std::string(rel);
    request.bytes = bytes;
    auto done = bucket_at(prefix)->put_object(request);
    ASSERT_TRUE(done) << done.error().message;
  }

  common::ScratchDir dir_{"quarvel-s3-trust"};
  fs::path key_ = dir_ / "keys" / "publisher";
};

TEST_F(S3Trust, ASignedPublishIsReadByAClientPinningTheKeyAndARepublishRaisesTheVersion) {
  // The tree was signed at home; the bucket gets a new envelope for the rewritten manifest.
  ASSERT_EQ(run_cli({"sign", (dir_ / "one").string(), "--key", key_.string()}).code, 0);
  const auto unsigned_publish = run_cli({"publish", (dir_ / "one").string(), url("game")});
  EXPECT_EQ(unsigned_publish.code, 1);
  EXPECT_NE(unsigned_publish.err.find("publish needs --sign-key"), std::string::npos) << unsigned_publish.err;

  auto r = publish("one", "game");
  ASSERT_EQ(r.code, 0) << r.err;
  auto got = resolve(url("game"), "eor/cell", 0x0000FFFF);
  ASSERT_EQ(got.code, 0) << got.err;
  EXPECT_EQ(got.out, "far terrain");
  auto verified = run_cli({"verify", url("game"), "--trusted-key", key_.string() + ".pub", "--state-dir",
                           (dir_ / "state2").string()});
  EXPECT_EQ(verified.code, 0) << verified.out << verified.err;

  // One above the tree's own envelope (version 1).
  auto envelope = client::parse_envelope(get("game", "manifest.sig"));
  ASSERT_TRUE(envelope) << envelope.error();
  EXPECT_EQ(envelope->payload.version, 2u);
  const auto old_manifest = get("game", "manifest.json");
  const auto old_envelope = get("game", "manifest.sig");

  // The anonymous path a CDN fetches from checks the same way, with the bucket's history:
  // it is the same tree.
  ASSERT_EQ(std::system(fmt::format("aws --endpoint-url '{}' s3api put-bucket-acl --bucket '{}' --acl public-read",
                                    server().endpoint(), bucket_)
                            .c_str()),
            0);
  const std::string http = fmt::format("{}/v1/AUTH_test/{}/game", server().endpoint(), bucket_);
  got = resolve(http, "eor/cell", 0x0000FFFF);
  EXPECT_EQ(got.code, 0) << got.err;

  // An honest republish of a rebuilt tree: version 3, accepted by the client that saw 2,
  // through the library too.
  r = publish("two", "game");
  ASSERT_EQ(r.code, 0) << r.err;
  got = resolve(url("game"), "eor/cell", 0x0000FFFF);
  ASSERT_EQ(got.code, 0) << got.err;
  EXPECT_EQ(got.out, "far terrain, rebuilt");
  client::ClientOptions options;
  options.trusted_key_files = {key_.string() + ".pub"};
  options.state_dir = dir_ / "state";
  auto opened = client::Client::open(url("game"), options);
  ASSERT_TRUE(opened) << opened.error().message;
  auto record = (*opened)->get("eor/cell", 0x0000FFFF);
  ASSERT_TRUE(record) << record.error().message;

  // The bucket rolled back to the first version, manifest and envelope together.
  put("game", "manifest.sig", old_envelope);
  put("game", "manifest.json", old_manifest);
  got = resolve(url("game"), "eor/cell", 0x0000FFFF);
  EXPECT_EQ(got.code, 1);
  EXPECT_NE(got.err.find("version 2 is older than the accepted 3"), std::string::npos) << got.err;
  EXPECT_EQ(std::count(got.err.begin(), got.err.end(), '\n'), 1) << got.err;
  // And through the CDN's path, which never served version 3 to this client.
  got = resolve(http, "eor/cell", 0x0000FFFF);
  EXPECT_EQ(got.code, 1);
  EXPECT_NE(got.err.find("version 2 is older than the accepted 3"), std::string::npos) << got.err;
}

TEST_F(S3Trust, WhatACompromisedBucketServesIsRefused) {
  const struct {
    const char* name;
    std::function<void(S3Trust& t, std::string_view prefix)> tamper;
    const char* ns;
    std::uint32_t id;
    const char* refusal;
  } attacks[] = {
      {"catalogs swapped between namespaces",
       [](S3Trust& t, std::string_view p) {
         t.put(p, t.key_ending(p, "manifest/eor-local.bin"), t.get(p, t.key_ending(p, "manifest/eor-portal.bin")));
       },
       "eor/local", 0x21000000, "catalog eor/local does not match the envelope"},
      {"tampered catalog",
       [](S3Trust& t, std::string_view p) {
         const std::string rel = t.key_ending(p, "manifest/eor-cell.bin");
         auto bytes = t.get(p, rel);
         bytes.back() ^= 1;
         t.put(p, rel, bytes);
       },
       "eor/cell", 0x0000FFFF, "catalog eor/cell does not match the envelope"},
      {"tampered manifest",
       [](S3Trust& t, std::string_view p) {
         auto bytes = t.get(p, "manifest.json");
         bytes.push_back(' ');
         t.put(p, "manifest.json", bytes);
       },
       "eor/cell", 0x0000FFFF, "the manifest does not match the envelope"},
      {"envelope removed",
       [](S3Trust& t, std::string_view p) { ASSERT_TRUE(t.bucket_at(p)->remove("manifest.sig")); },
       "eor/cell", 0x0000FFFF, "not signed by a trusted key"},
      {"another publisher's manifest and envelope",
       [](S3Trust& t, std::string_view p) {
         const fs::path stranger = t.dir_ / "keys" / "stranger";
         ASSERT_TRUE(publish::write_new_key(stranger));
         const std::string other = std::string(p) + "-other";
         ASSERT_EQ(run_cli({"publish", (t.dir_ / "two").string(), t.url(other), "--sign-key", stranger.string()})
                       .code,
                   0);
         t.put(p, "manifest.sig", t.get(other, "manifest.sig"));
         t.put(p, "manifest.json", t.get(other, "manifest.json"));
       },
       "eor/cell", 0x0000FFFF, "not signed by a trusted key"},
  };
  int n = 0;
  for (const auto& attack : attacks) {
    SCOPED_TRACE(attack.name);
    const std::string prefix = fmt::format("attack-{}", n++);
    auto r = publish("one", prefix);
    ASSERT_EQ(r.code, 0) << r.err;
    attack.tamper(*this, prefix);
    auto got = resolve(url(prefix), attack.ns, attack.id);
    EXPECT_EQ(got.code, 1) << got.out;
    EXPECT_NE(got.err.find(attack.refusal), std::string::npos) << got.err;
    EXPECT_TRUE(got.err.starts_with("error: ")) << got.err;
    EXPECT_EQ(std::count(got.err.begin(), got.err.end(), '\n'), 1) << got.err;
  }
}

}  // namespace
}  // namespace quarvel::tools::cli
