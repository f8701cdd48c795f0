// The S3 store against a scripted server that misbehaves: error statuses with and
// without an S3 error body, a server that fails for a while and then answers. (Listings
// are the writer's, tested with it.)

#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "quarvel/testing/hostile_http_server.hpp"
#include "quarvel/client/s3.hpp"
#include "quarvel/client/s3_requests.hpp"

namespace quarvel::client {
namespace {

using tools::testing::HostileServer;
using tools::testing::Reply;

class S3Hostile : public ::testing::Test {
 protected:
  std::shared_ptr<S3Session> session() {
    S3Config config;
    config.access_key_id = "key";
    config.secret_access_key = "secret";
    config.endpoint = server_.base_url();
    HttpOptions options;
    options.retry_delay_ms = 1;
    options.retry_delay_max_ms = 2;
    options.stall_timeout_s = 2;
    auto s = open_s3_session({"b1", "p/"}, config, options);
    EXPECT_TRUE(s) << s.error().message;
    return std::move(*s);
  }
  HostileServer server_;
};

TEST_F(S3Hostile, ServerErrorsAreRetriedThenReportedWithTheAttempts) {
  ASSERT_EQ(server_.error(), "");
  server_.script("/b1/p/manifest.json",
                 {Reply(503, "<Error><Code>SlowDown</Code></Error>"), Reply(500), Reply(200, "{}")});
  auto counted = session();
  auto s = make_s3_store(counted);
  auto got = s->fetch("manifest.json", 100);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(std::string(got->begin(), got->end()), "{}");
  EXPECT_EQ(counted->requests().get, 3u);

  server_.script("/b1/p/catalog.bin", {Reply(503, "<Error><Code>SlowDown</Code></Error>")});
  auto failed = s->fetch("catalog.bin", 100);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "s3://b1/p/catalog.bin: HTTP 503 SlowDown; gave up after 4 attempts");
  EXPECT_EQ(server_.requests("/b1/p/catalog.bin"), 4u);

  // A 4xx is final at once.
  server_.script("/b1/p/gone.bin", {Reply(404, "<Error><Code>NoSuchKey</Code></Error>")});
  auto gone = s->fetch("gone.bin", 100);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, ClientError::Kind::NotFound);
  EXPECT_EQ(server_.requests("/b1/p/gone.bin"), 1u);
}

}  // namespace
}  // namespace quarvel::client
