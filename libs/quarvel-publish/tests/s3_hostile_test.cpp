// The S3 writer's listings against a scripted server that misbehaves: pages that are cut
// off, endless, or that never move on, and error statuses with and without an S3 error
// body.

#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "quarvel/testing/hostile_http_server.hpp"
#include "quarvel/publish/s3_writer.hpp"

namespace quarvel::publish {
namespace {

using tools::testing::HostileServer;
using tools::testing::Reply;

constexpr const char* kFirstPage = "/b1?list-type=2&max-keys=1000&prefix=p%2F";
std::string next_page(std::string_view token) {
  return fmt::format("/b1?continuation-token={}&list-type=2&max-keys=1000&prefix=p%2F", token);
}

std::string listing(std::string_view keys, std::string_view tail) {
  std::string contents;
  for (char k : keys) {
    contents += fmt::format("<Contents><Key>p/{}</Key><LastModified>2026-01-01T00:00:00.000Z</LastModified>"
                            "<Size>1</Size></Contents>",
                            k);
  }
  return fmt::format("<?xml version=\"1.0\"?><ListBucketResult><Name>b1</Name>{}{}</ListBucketResult>", tail,
                     contents);
}
const std::string kMore = "<IsTruncated>true</IsTruncated><NextContinuationToken>t%2B1</NextContinuationToken>";
const std::string kDone = "<IsTruncated>false</IsTruncated>";

class S3Hostile : public ::testing::Test {
 protected:
  std::unique_ptr<S3Writer> store() {
    client::S3Config config;
    config.access_key_id = "key";
    config.secret_access_key = "secret";
    config.endpoint = server_.base_url();
    client::HttpOptions options;
    options.retry_delay_ms = 1;
    options.retry_delay_max_ms = 2;
    options.stall_timeout_s = 2;
    auto s = make_s3_writer({"b1", "p/"}, config, options);
    EXPECT_TRUE(s) << s.error().message;
    return std::move(*s);
  }
  HostileServer server_;
};

TEST_F(S3Hostile, ListingsThatCannotBeTrustedAreErrorsNamingTheBucket) {
  ASSERT_EQ(server_.error(), "");
  const std::string cut = listing("ab", kDone);
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, Reply>> script;
    std::string message;
  };
  const std::vector<Case> cases{
      {"a page cut off",
       {{kFirstPage, Reply(200, cut.substr(0, cut.size() - 20))}},
       "s3://b1/p/: malformed listing: document cut off inside <Contents> at byte 289"},
      {"a second page cut off",
       {{kFirstPage, Reply(200, listing("ab", kMore))}, {next_page("t%252B1"), Reply(200, "<ListBucketResult>")}},
       "s3://b1/p/: malformed listing: document cut off inside <ListBucketResult> at byte 18"},
      {"truncated without a token",
       {{kFirstPage, Reply(200, listing("ab", "<IsTruncated>true</IsTruncated>"))}},
       "s3://b1/p/: truncated listing without a NextContinuationToken"},
      {"a token that does not move on",
       {{kFirstPage, Reply(200, listing("ab", kMore))}, {next_page("t%252B1"), Reply(200, listing("cd", kMore))}},
       "s3://b1/p/: the continuation token does not move on"},
      {"a page that goes back",
       {{kFirstPage, Reply(200, listing("ab", kMore))}, {next_page("t%252B1"), Reply(200, listing("b", kDone))}},
       "s3://b1/p/: a page repeats or goes back over keys already listed"},
      {"an endless page",
       {{kFirstPage, Reply(200, "", std::nullopt, "", Reply::Then::Endless)}},
       "s3://b1/p/: more than the 8388608 bytes allowed"},
      {"an announced page too large",
       {{kFirstPage, Reply(200, "", std::uint64_t{1} << 40, "", Reply::Then::Stall)}},
       "s3://b1/p/: announces 1099511627776 bytes, more than the 8388608 allowed"},
      {"access denied",
       {{kFirstPage, Reply(403, "<Error><Code>AccessDenied</Code><Message>no</Message></Error>")}},
       "s3://b1/p/: HTTP 403 AccessDenied"},
      {"an error page that is not S3's",
       {{kFirstPage, Reply(403, "<html>denied</html>")}},
       "s3://b1/p/: HTTP 403"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [path, reply] : c.script) server_.script(path, {reply});
    auto listed = store()->list();
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().message, c.message);
  }
}

}  // namespace
}  // namespace quarvel::publish
