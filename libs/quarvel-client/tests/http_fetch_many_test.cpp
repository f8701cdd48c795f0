// fetch_many against a real server, over HTTP/1.1 and over HTTP/2 without TLS: every
// result is the file's bytes (or its error), each delivered once, over a bounded number
// of kept-alive connections, multiplexed over one when the server speaks HTTP/2.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quarvel/testing/nginx_server.hpp"
#include "quarvel/client/store.hpp"
#include "quarvel/testing/scratch_dir.hpp"
#include "quarvel/common/file.hpp"

namespace quarvel::tools::testing {
namespace {

namespace fs = std::filesystem;

struct LogLine {
  std::string connection, uri, status, protocol;
};

// The access log once it holds `expected` lines (the server writes a line after its
// response, so the last ones may lag behind the client).
std::vector<LogLine> wait_for_log(const NginxServer& server, std::size_t expected) {
  std::vector<LogLine> lines;
  for (int attempt = 0; attempt < 300; ++attempt) {
    lines.clear();
    std::istringstream log(server.access_log());
    for (std::string line; std::getline(log, line);) {
      std::istringstream fields(line);
      LogLine l;
      fields >> l.connection >> l.uri >> l.status >> l.protocol;
      lines.push_back(l);
    }
    if (lines.size() >= expected) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return lines;
}

TEST(HttpFetchMany, EveryFileOnceOverFewConnections) {
  common::ScratchDir dir("fetch-many");
  constexpr std::size_t kFiles = 300;
  constexpr std::size_t kParallel = 8;
  std::vector<std::string> contents;
  std::vector<client::FetchRequest> requests;
  for (std::size_t i = 0; i < kFiles; ++i) {
    // Sizes from a few bytes to a few hundred KiB, so that some transfers overlap.
    std::string bytes(i * i * 3 % 300'000 + 1, '\0');
    for (std::size_t j = 0; j < bytes.size(); ++j) bytes[j] = static_cast<char>((i * 131 + j * 7) % 251);
    const std::string rel = fmt::format("f/{:02x}/{}.bin", i % 16, i);
    fs::create_directories(dir / "f" / fmt::format("{:02x}", i % 16));
    ASSERT_TRUE(common::write_file(dir / rel, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
    contents.push_back(std::move(bytes));
    requests.push_back({rel, 1 << 20});
  }
  requests.push_back({"f/missing.bin", 100});
  requests.push_back({"f/00/16.bin", 10});  // larger than allowed

  for (const bool http2 : {false, true}) {
    SCOPED_TRACE(http2 ? "HTTP/2" : "HTTP/1.1");
    NginxServer server(dir.path(), /*log_requests=*/true, http2);
    ASSERT_EQ(server.error(), "");
    client::HttpOptions options;
    options.http2_prior_knowledge = http2;
    auto store = client::make_http_store(server.base_url(), options);
    ASSERT_TRUE(store);
    // Twice over one store: the second batch reuses the first one's connections. Over
    // HTTP/2 it asks for more streams at once than libcurl's default (100) and stays within
    // the server's (128): every one of them goes over the same connection.
    for (int round = 0; round < 2; ++round) {
      std::vector<int> seen(requests.size(), 0);
      const std::size_t parallel = http2 && round == 1 ? 120 : kParallel;
      (*store)->fetch_many(requests, parallel, [&](std::size_t index, client::FetchResult result) {
        ASSERT_LT(index, requests.size());
        ++seen[index];
        if (index == kFiles) {
          ASSERT_FALSE(result);
          EXPECT_EQ(result.error().kind, client::ClientError::Kind::NotFound);
          EXPECT_EQ(result.error().message,
                    fmt::format("\"{}/f/missing.bin\": HTTP status 404", server.base_url()));
        } else if (index == kFiles + 1) {
          ASSERT_FALSE(result);
          EXPECT_EQ(result.error().kind, client::ClientError::Kind::TooLarge);
        } else {
          ASSERT_TRUE(result) << result.error().message;
          EXPECT_TRUE(std::string(result->begin(), result->end()) == contents[index]) << index;
        }
      });
      EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), static_cast<long>(seen.size()));
    }
    // Single fetches too: over a connection of their own in HTTP/1.1, the shared one in
    // HTTP/2.
    for (std::size_t i = 0; i < 3; ++i) {
      auto bytes = (*store)->fetch(requests[i].rel, requests[i].max_size);
      ASSERT_TRUE(bytes) << bytes.error().message;
      EXPECT_TRUE(std::string(bytes->begin(), bytes->end()) == contents[i]);
    }
    const auto lines = wait_for_log(server, 2 * requests.size() + 3);
    EXPECT_EQ(lines.size(), 2 * requests.size() + 3);
    std::set<std::string> connections;
    std::set<std::string> protocols;
    for (const auto& l : lines) {
      connections.insert(l.connection);
      protocols.insert(l.protocol);
    }
    if (http2) {
      EXPECT_EQ(protocols, std::set<std::string>{"HTTP/2.0"});
      EXPECT_EQ(connections.size(), 1u);
    } else {
      EXPECT_EQ(protocols, std::set<std::string>{"HTTP/1.1"});
      // The refused body closes its connection; every other one is kept. One more for
      // the single fetches.
      EXPECT_LE(connections.size(), kParallel + 2 + 1);
    }
  }
}

// A batch over HTTP/2 ends when its last byte arrives. With libcurl's default receive
// buffer, the tail of a body could sit read but undelivered until libcurl's own
// once-a-second timer came round (seen with many streams allowed at once): each batch
// below then took a second longer than it should. Ten batches in well under a second
// each, with room for a loaded machine.
TEST(HttpFetchMany, AnHttp2BatchEndsWhenItsBytesHaveArrived) {
  common::ScratchDir dir("fetch-h2-tail");
  std::vector<std::string> files;
  for (const std::size_t size : {53'186u, 848'540u}) {
    std::string bytes(size, '\0');
    for (std::size_t j = 0; j < bytes.size(); ++j) bytes[j] = static_cast<char>(j * 7 % 251);
    ASSERT_TRUE(common::write_file(dir / fmt::format("{}.bin", files.size()),
                                   std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
    files.push_back(std::move(bytes));
  }
  NginxServer server(dir.path(), /*log_requests=*/false, /*http2=*/true);
  ASSERT_EQ(server.error(), "");
  client::HttpOptions options;
  options.http2_prior_knowledge = true;
  auto store = client::make_http_store(server.base_url(), options);
  ASSERT_TRUE(store);
  const auto start = std::chrono::steady_clock::now();
  constexpr int kBatches = 10;
  for (int i = 0; i < kBatches; ++i) {
    const std::size_t file = static_cast<std::size_t>(i) % files.size();
    const std::vector<client::FetchRequest> one{{fmt::format("{}.bin", file), 1 << 20}};
    int delivered = 0;
    (*store)->fetch_many(one, 256, [&](std::size_t, client::FetchResult result) {
      ASSERT_TRUE(result) << result.error().message;
      EXPECT_TRUE(std::string(result->begin(), result->end()) == files[file]);
      ++delivered;
    });
    EXPECT_EQ(delivered, 1);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kBatches * 1000 / 2));
}

}  // namespace
}  // namespace quarvel::tools::testing
