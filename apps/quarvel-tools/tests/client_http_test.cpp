// End to end over HTTP: a real nginx on loopback serves generated trees, and the client
// resolves and verifies them through http:// URLs.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "quarvel/client/store.hpp"
#include "quarvel/client/resolve.hpp"
#include "quarvel/testing/nginx_server.hpp"
#include "quarvel/testing/scratch_dir.hpp"
#include "run_cli.hpp"
#include "quarvel/testing/tree_writer.hpp"

namespace quarvel::tools::cli {
namespace {

namespace fs = std::filesystem;
using testing::NginxServer;
using testing::TreeWriter;

struct Record {
  const char* ns;
  std::uint32_t id;
  std::string bytes;
};

const Record kRecords[] = {
    {"eor/cell", 0xA9B4FFFF, "spawn terrain", },
    {"eor/cell", 0xA9B5FFFF, std::string(200'000, 'x')},
    {"eor/portal", 0x01000827, "model bytes"},
    {"eor/portal", 0x01000828, "model bytes"},
    {"eor/portal", 0x0E000002, "chargen table"},
};

// Two trees, one per layout, side by side under one served root.
class ClientHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int layout : {1, 2}) {
      const fs::path dist = dir_ / fmt::format("v{}", layout);
      fs::create_directories(dist);
      TreeWriter tree(dist, layout);
      for (const auto& r : kRecords) tree.add(r.ns, r.id, r.bytes, r.id == 0x0E000002);
      ASSERT_TRUE(tree.finish());
    }
    server_ = std::make_unique<NginxServer>(dir_.path());
    // Fails rather than skips: CI installs nginx (scripts/bootstrap.sh).
    ASSERT_EQ(server_->error(), "");
  }
  std::string url(int layout) const { return fmt::format("{}/v{}", server_->base_url(), layout); }

  common::ScratchDir dir_{"client-http"};
  std::unique_ptr<NginxServer> server_;
};

TEST_F(ClientHttp, ResolvesAndVerifiesBothLayouts) {
  for (int layout : {1, 2}) {
    SCOPED_TRACE(layout);
    for (const auto& rec : kRecords) {
      auto r = run_cli({"resolve", url(layout), rec.ns, fmt::format("0x{:08X}", rec.id)});
      ASSERT_EQ(r.code, 0) << r.err;
      EXPECT_TRUE(r.out == rec.bytes) << rec.ns << " " << rec.id;
    }
    auto r = run_cli({"verify", url(layout), "--json"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(nlohmann::ordered_json::parse(r.out).dump(),
              R"({"ok":true,"records":5,"shards":4,"unreferenced":null,"problems":[],"signed":false,)"
              R"("signature_checked":false,"envelope_matches":false,"envelope":null})");
    r = run_cli({"verify", url(layout)});
    EXPECT_NE(r.out.find("links not checked"), std::string::npos) << r.out;
  }
}

TEST_F(ClientHttp, ServesConventionLinksAndKeepsOneConnection) {
  auto fetcher = client::make_http_store(url(2));
  ASSERT_TRUE(fetcher) << fetcher.error().message;
  // The server follows the links: a link's URL gives the shard's bytes.
  auto linked = (*fetcher)->fetch("shards/eor-portal/0x0E000002.bin", 1 << 20);
  ASSERT_TRUE(linked) << linked.error().message;
  EXPECT_EQ(std::string(linked->begin(), linked->end()), "chargen table");

  auto manifest = client::load_manifest(**fetcher);
  ASSERT_TRUE(manifest) << manifest.error().message;
  // Each catalog is read once, however many of its records are resolved.
  client::RecordResolver resolver(**fetcher, *manifest);
  for (const auto& rec : kRecords) {
    auto bytes = resolver.resolve(rec.ns, rec.id);
    ASSERT_TRUE(bytes) << bytes.error().message;
    EXPECT_TRUE(*bytes == std::vector<std::uint8_t>(rec.bytes.begin(), rec.bytes.end()));
  }
  // Every request of the fetcher came over the same connection. The server logs a
  // request after it has sent the response, so the last line may lag behind the client:
  // wait (briefly) until every request is in the log.
  const std::size_t expected = 1 + 1 + 2 + std::size(kRecords);
  std::set<std::string> connections;
  std::size_t requests = 0;
  for (int attempt = 0; attempt < 200; ++attempt) {
    std::istringstream log(server_->access_log());
    connections.clear();
    requests = 0;
    for (std::string line; std::getline(log, line); ++requests) {
      connections.insert(line.substr(0, line.find(' ')));
    }
    if (requests >= expected) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(requests, expected) << server_->access_log();
  EXPECT_EQ(connections.size(), 1u) << server_->access_log();
}

TEST_F(ClientHttp, HttpErrorsAreOneLineAndWriteNothing) {
  const fs::path out = dir_ / "out.bin";
  // A shard the server no longer has: 404.
  const std::string digest = manifest::hex_lower(manifest::short_digest(testing::as_bytes("chargen table")));
  fs::remove(dir_ / "v2" / "shards" / digest.substr(0, 2) / (digest + ".bin"));
  auto r = run_cli({"resolve", url(2), "eor/portal", "0x0E000002", "--output", out.string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, fmt::format("error: eor/portal:0x0E000002: shard \"{}/shards/{}/{}.bin\": HTTP status 404\n",
                               url(2), digest.substr(0, 2), digest));
  EXPECT_FALSE(fs::exists(out));
  r = run_cli({"verify", url(2)});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("HTTP status 404"), std::string::npos) << r.out;

  // No tree there at all.
  r = run_cli({"resolve", server_->base_url() + "/nothing", "eor/portal", "1"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, fmt::format("error: \"{}/nothing/manifest.json\": HTTP status 404\n",
                               server_->base_url()));

  // A server that is not there.
  const std::string gone = url(2);
  server_->stop();
  r = run_cli({"resolve", gone, "eor/portal", "0x01000827", "--output", out.string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.starts_with(fmt::format("error: \"{}/manifest.json\": ", gone))) << r.err;
  EXPECT_NE(r.err.find("onnect"), std::string::npos) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(fs::exists(out));
}

TEST(ClientHttpTimeout, AServerThatNeverAnswersTimesOut) {
  // A listening socket whose connections the kernel completes but nobody serves.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string base = fmt::format("http://127.0.0.1:{}/tree", ntohs(addr.sin_port));

  auto fetcher = client::make_http_store(base, client::HttpOptions{1000, 1});
  ASSERT_TRUE(fetcher);
  const auto start = std::chrono::steady_clock::now();
  auto manifest = client::load_manifest(**fetcher);
  const auto took = std::chrono::steady_clock::now() - start;
  ::close(fd);
  ASSERT_FALSE(manifest);
  EXPECT_TRUE(manifest.error().message.starts_with("\"" + base + "/manifest.json\": "))
      << manifest.error().message;
  EXPECT_NE(manifest.error().message.find("Operation too slow"), std::string::npos)
      << manifest.error().message;
  EXPECT_LT(took, std::chrono::seconds(10));
}

}  // namespace
}  // namespace quarvel::tools::cli
