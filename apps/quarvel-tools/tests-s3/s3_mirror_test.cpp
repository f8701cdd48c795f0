// mirror into and out of a bucket on the loopback Swift: directory -> bucket ->
// directory gives the same tree back, the bucket holds every file but the links, a
// rerun uploads nothing, and an upload that fails leaves no manifest behind.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "quarvel/publish/mirror.hpp"
#include "quarvel/client/s3.hpp"
#include "quarvel/testing/scratch_dir.hpp"
#include "run_cli.hpp"
#include "quarvel/testing/swift_server.hpp"
#include "quarvel/testing/tree_writer.hpp"

namespace quarvel::tools::cli {
namespace {

namespace fs = std::filesystem;
using testing::SwiftServer;

void write_tree(const fs::path& dist, int layout) {
  fs::create_directories(dist);
  testing::TreeWriter tree(dist, layout);
  std::string big(300'000, '\0');
  std::uint32_t x = 11;
  for (auto& c : big) c = static_cast<char>((x = x * 1664525 + 1013904223) >> 24);
  tree.add("eor/cell", 0xA9B4FFFE, "landblock info", true);
  tree.add("eor/cell", 0xA9B5FFFF, big);
  tree.add("eor/local", 0x21000000, "");
  tree.add("eor/portal", 0x01000827, "model bytes");
  tree.add("eor/portal", 0x01000828, "model bytes");
  tree.add("eor/portal", 0x0E000002, "chargen table", true);
  ASSERT_TRUE(tree.finish());
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every file under `root` with its bytes; links as "@" + their target.
std::map<std::string, std::string> contents(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = it->path().lexically_relative(root).string();
    if (it->is_symlink()) {
      out[rel] = "@" + fs::read_symlink(it->path()).string();
    } else if (!it->is_directory()) {
      out[rel] = slurp(it->path());
    }
  }
  return out;
}

class S3Mirror : public testing::WithBucket<::testing::TestWithParam<int>> {
 protected:
  // The bucket's objects under `prefix` with their bytes.
  std::map<std::string, std::string> objects(const std::string& prefix) {
    auto s = bucket(prefix);
    std::map<std::string, std::string> out;
    auto listed = s->list();
    EXPECT_TRUE(listed) << listed.error().message;
    if (!listed) return out;
    for (const auto& o : *listed) {
      auto bytes = s->fetch(o.rel, o.size + 1);
      EXPECT_TRUE(bytes) << bytes.error().message;
      if (bytes) out[o.rel] = std::string(bytes->begin(), bytes->end());
    }
    return out;
  }

  common::ScratchDir dir_{"quarvel-s3-mirror"};
};

TEST_P(S3Mirror, DirectoryToBucketAndBackGivesTheSameTreeAndARerunUploadsNothing) {
  const fs::path src = dir_ / "src";
  write_tree(src, GetParam());
  const std::string url = fmt::format("s3://{}/games/eor", bucket_);

  auto r = run_cli({"mirror", src.string(), url, "--endpoint", server().endpoint()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find(" 0 links"), std::string::npos) << r.out;

  // Every file of the tree but the links, byte for byte.
  std::map<std::string, std::string> want;
  for (const auto& [rel, bytes] : contents(src)) {
    if (!bytes.starts_with("@")) want[rel] = bytes;
  }
  EXPECT_EQ(objects("games/eor/"), want);

  // The client reads the bucket as a tree (endpoint from AWS_ENDPOINT_URL).
  auto verified = run_cli({"verify", url});
  EXPECT_EQ(verified.code, 0) << verified.out << verified.err;

  // A rerun lists once and uploads nothing.
  auto from = client::open_store(src.string());
  auto to = bucket("games/eor/");
  ASSERT_TRUE(from && to);
  auto report = publish::mirror_tree(**from, *to, {});
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_EQ(report->files_copied, 0u);
  EXPECT_EQ(to->requests().put, 0u);
  EXPECT_EQ(to->requests().list, 1u);
  EXPECT_EQ(to->requests().head, 0u);

  // Back into a directory: the same files, and the links a directory tree has.
  const fs::path back = dir_ / "back";
  r = run_cli({"mirror", url, back.string(), "--endpoint", server().endpoint()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(contents(back), contents(src));
}

TEST_P(S3Mirror, AShardThatFailsToUploadLeavesNoManifest) {
  const fs::path src = dir_ / "src";
  write_tree(src, GetParam());
  // Keys under this prefix fit manifest.json but not a shard's path (the server takes
  // at most 1,024 bytes), so the shard uploads are refused.
  std::string prefix;
  for (int i = 0; i < 4; ++i) prefix += std::string(249, static_cast<char>('a' + i)) + "/";
  auto r = run_cli({"mirror", src.string(), fmt::format("s3://{}/{}", bucket_, prefix), "--endpoint",
                    server().endpoint()});
  ASSERT_NE(r.code, 0);
  EXPECT_NE(r.err.find(fmt::format("s3://{}/{}shards/", bucket_, prefix)), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("HTTP 400"), std::string::npos) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_EQ(objects(prefix), (std::map<std::string, std::string>{}));
}

INSTANTIATE_TEST_SUITE_P(Layouts, S3Mirror, ::testing::Values(1, 2),
                         [](const auto& info) { return fmt::format("Layout{}", info.param); });

}  // namespace
}  // namespace quarvel::tools::cli
