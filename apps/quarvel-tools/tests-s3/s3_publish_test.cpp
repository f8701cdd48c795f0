// publish and prune against the loopback Swift: what publish writes reads back byte for
// byte through the aws CLI, the client reads it through s3:// and through the anonymous
// HTTP path a CDN would use, with the cache headers that suit each object; a republish
// sends no shard; prune keeps the current version and what is not ours; and the server's
// refusals are one line naming the bucket.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "quarvel/testing/client_world.hpp"
#include "quarvel/publish/publish.hpp"
#include "quarvel/client/s3.hpp"
#include "quarvel/testing/scratch_dir.hpp"
#include "run_cli.hpp"
#include "quarvel/testing/swift_server.hpp"
#include "quarvel/testing/tree_writer.hpp"

namespace quarvel::tools::cli {
namespace {

namespace fs = std::filesystem;
using testing::SwiftServer;
using testing::WorldRecord;

std::vector<WorldRecord> world(int which) { return testing::client_world(which); }

void write_world(const fs::path& dir, int layout, int which) {
  ASSERT_TRUE(testing::write_client_world(dir, layout, which));
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every regular file under `root` with its bytes (links are not published).
std::map<std::string, std::string> files(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (!it->is_symlink() && it->is_regular_file()) out[it->path().lexically_relative(root).string()] = slurp(it->path());
  }
  return out;
}

// Runs a shell command; its output, or nullopt when it failed.
std::optional<std::string> shell(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  if (::pclose(pipe) != 0) {
    ADD_FAILURE() << command << "\n" << out;
    return std::nullopt;
  }
  return out;
}

std::string hex_id(std::uint32_t id) { return fmt::format("0x{:08X}", id); }

class S3Publish : public testing::WithBucket<::testing::TestWithParam<int>> {
 protected:
  std::set<std::string> keys(const std::string& prefix) {
    std::set<std::string> out;
    auto listed = bucket(prefix)->list();
    EXPECT_TRUE(listed) << listed.error().message;
    if (listed) {
      for (const auto& o : *listed) out.insert(o.rel);
    }
    return out;
  }
  std::string url() const { return fmt::format("s3://{}/games/eor", bucket_); }

  // Every record of world `which` resolves to its bytes from `dist` (s3:// or http://).
  void expect_records(const std::string& dist, int which) {
    auto verified = run_cli({"verify", dist});
    EXPECT_EQ(verified.code, 0) << verified.out << verified.err;
    for (const auto& r : world(which)) {
      auto got = run_cli({"resolve", dist, r.ns, hex_id(r.id)});
      ASSERT_EQ(got.code, 0) << r.ns << " " << hex_id(r.id) << ": " << got.err;
      EXPECT_EQ(got.out, r.bytes) << r.ns << " " << hex_id(r.id);
    }
  }

  common::ScratchDir dir_{"quarvel-s3-publish"};
};

TEST_P(S3Publish, WhatIsPublishedReadsBackThroughTheAwsCliS3AndAnonymousHttp) {
  const int layout = GetParam();
  const fs::path dist = dir_ / "dist";
  write_world(dist, layout, 1);
  auto r = run_cli({"publish", dist.string(), url(), "--endpoint", server().endpoint()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");

  // The aws CLI copies the bucket out: the source's shards, boot pack and catalogs under
  // their published names, byte for byte, and the rewritten manifest twice.
  const fs::path copy = dir_ / "copy";
  ASSERT_TRUE(shell(fmt::format("aws --endpoint-url '{}' s3 cp --recursive --only-show-errors '{}/' '{}'",
                                server().endpoint(), url(), copy.string())));
  const auto got = files(copy);
  ASSERT_TRUE(got.contains("manifest.json"));
  std::string vdir;
  for (const auto& [rel, bytes] : got) {
    if (rel.starts_with("versions/") && rel.ends_with("/boot.qva")) vdir = rel.substr(0, rel.size() - 8);
  }
  ASSERT_FALSE(vdir.empty());
  std::map<std::string, std::string> want;
  for (const auto& [rel, bytes] : files(dist)) {
    if (rel == "manifest.json") continue;
    want[rel.starts_with("shards/") ? rel : vdir + rel] = bytes;
  }
  want["manifest.json"] = got.at("manifest.json");
  want[vdir + "manifest.json"] = got.at("manifest.json");
  EXPECT_EQ(got, want);
  EXPECT_NE(got.at("manifest.json").find("\"" + vdir + "boot.qva\""), std::string::npos);

  expect_records(url(), 1);

  // Public read: the Swift path a CDN origin would use, with the cache headers.
  ASSERT_TRUE(shell(fmt::format("aws --endpoint-url '{}' s3api put-bucket-acl --bucket '{}' --acl public-read",
                                server().endpoint(), bucket_)));
  const std::string http = fmt::format("{}/v1/AUTH_test/{}/games/eor", server().endpoint(), bucket_);
  expect_records(http, 1);
  const struct {
    std::string rel;
    std::string cache_control;
    std::string content_type;
  } headers[] = {
      {"manifest.json", "no-cache", "application/json"},
      {vdir + "manifest.json", "public, max-age=31536000, immutable", "application/json"},
      {vdir + "boot.qva", "public, max-age=31536000, immutable", "application/octet-stream"},
      {testing::shard_path("", layout, world(1)[1].bytes).relative_path().string(),
       "public, max-age=31536000, immutable", "application/octet-stream"},
  };
  for (const auto& h : headers) {
    SCOPED_TRACE(h.rel);
    auto head = shell(fmt::format("curl -sfI '{}/{}'", http, h.rel));
    ASSERT_TRUE(head);
    std::string lower;
    for (char c : *head) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    EXPECT_NE(lower.find("cache-control: " + h.cache_control + "\r\n"), std::string::npos) << *head;
    EXPECT_NE(lower.find("content-type: " + h.content_type), std::string::npos) << *head;
  }
}

TEST_P(S3Publish, RepublishSendsNoShardAndPruneKeepsTheCurrentVersionAndWhatIsNotOurs) {
  const int layout = GetParam();
  const fs::path one = dir_ / "one";
  const fs::path two = dir_ / "two";
  write_world(one, layout, 1);
  write_world(two, layout, 2);
  auto r = run_cli({"publish", one.string(), url()});
  ASSERT_EQ(r.code, 0) << r.err;

  // Unchanged: one listing page, nothing uploaded.
  {
    auto src = client::make_directory_store(one);
    auto dest = bucket("games/eor/");
    auto report = publish::publish_tree(*src, *dest, {});
    ASSERT_TRUE(report) << report.error().message;
    const auto n = keys("games/eor/").size();
    EXPECT_EQ(report->requests.put, 0u);
    EXPECT_LE(report->requests.list, (n + 999) / 1000);
    EXPECT_EQ(report->files_kept, n);
  }

  // Objects not ours, under the prefix and beside it.
  auto foreign = bucket("");
  for (const std::string key : {"games/eor/notes.txt", "games/eor/shards/readme.txt", "elsewhere/x.bin"}) {
    ASSERT_TRUE(foreign->put_object({key, testing::as_bytes("x"), "text/plain", ""}));
  }

  r = run_cli({"publish", two.string(), url(), "--jobs", "4"});
  ASSERT_EQ(r.code, 0) << r.err;
  const auto both = keys("games/eor/");

  // What the second world needs alone, published to a prefix of its own.
  r = run_cli({"publish", two.string(), fmt::format("s3://{}/alone", bucket_)});
  ASSERT_EQ(r.code, 0) << r.err;
  const auto alone = keys("alone/");

  r = run_cli({"prune", url(), "--keep", "1", "--grace", "0s", "--dry-run"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(keys("games/eor/"), both);

  r = run_cli({"prune", url(), "--keep", "1", "--grace", "0s"});
  ASSERT_EQ(r.code, 0) << r.err;
  std::set<std::string> left = alone;
  left.insert("notes.txt");
  left.insert("shards/readme.txt");
  EXPECT_EQ(keys("games/eor/"), left);
  for (const auto& key : both) {
    if (!left.contains(key)) {
      EXPECT_NE(r.out.find(url() + "/" + key), std::string::npos) << key << "\n" << r.out;
    }
  }
  EXPECT_TRUE(keys("").contains("elsewhere/x.bin"));
  expect_records(url(), 2);
}

TEST_P(S3Publish, RefusalsAreOneLineNamingTheBucketAndLeaveNothingHalfPublished) {
  const fs::path dist = dir_ / "dist";
  write_world(dist, GetParam(), 1);
  struct Case {
    const char* name;
    std::string target;
    std::string secret;
    std::string message;
  };
  std::string long_prefix;  // keys under it fit manifest.json but no shard's path
  for (int i = 0; i < 4; ++i) long_prefix += std::string(249, static_cast<char>('a' + i)) + "/";
  const std::vector<Case> cases = {
      {"wrong secret", url(), "wrong", "SignatureDoesNotMatch"},
      {"missing bucket", "s3://quarvel-no-such-bucket/games", "testing", "quarvel-no-such-bucket"},
      {"uploads refused", fmt::format("s3://{}/{}", bucket_, long_prefix), "testing", "HTTP 400"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::setenv("AWS_SECRET_ACCESS_KEY", c.secret.c_str(), 1);
    auto r = run_cli({"publish", dist.string(), c.target});
    server().export_environment();
    EXPECT_NE(r.code, 0);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(keys(""), std::set<std::string>{});
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, S3Publish, ::testing::Values(1, 2),
                         [](const auto& info) { return fmt::format("Layout{}", info.param); });

}  // namespace
}  // namespace quarvel::tools::cli
