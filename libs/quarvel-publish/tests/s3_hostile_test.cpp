// The S3 writer's listings and multi-object deletes against a scripted server that
// misbehaves: pages that are cut off, endless, or that never move on, delete results that
// refuse some keys or are no result at all, and error statuses with and without an S3
// error body.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "quarvel/testing/hostile_http_server.hpp"
#include "quarvel/publish/s3_writer.hpp"

namespace quarvel::publish {
namespace {

using tools::testing::HostileServer;
using tools::testing::Reply;

// The first listing request for bucket b1 under prefix "p/". Its query parameters are in sorted
// order, and the slash of the prefix is percent-encoded as %2F.
constexpr const char* kFirstPage = "/b1?list-type=2&max-keys=1000&prefix=p%2F";
// The token is put into the query as given, so a caller passes it already encoded the way the
// writer sends it. The "t%2B1" carried in kMore is expected back as "t%252B1", its '%' encoded
// again as %25.
std::string next_page(std::string_view token) {
  return fmt::format("/b1?continuation-token={}&list-type=2&max-keys=1000&prefix=p%2F", token);
}

// Builds a listing with one Contents entry per character of `keys`, each keyed "p/" followed by
// that character, and with `tail` placed before the entries. For example, listing("ab", kDone)
// lists p/a and p/b on a final page.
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
// kMore marks a page as truncated and hands the writer token "t%2B1" for the next request; kDone
// marks the last page.
const std::string kMore = "<IsTruncated>true</IsTruncated><NextContinuationToken>t%2B1</NextContinuationToken>";
const std::string kDone = "<IsTruncated>false</IsTruncated>";

// What a Content-MD5 header of `body` says.
std::string md5_base64(const std::string& body) {
  // MD5 always gives 16 bytes, which EVP_EncodeBlock turns into 24 base64 characters plus a NUL,
  // well inside the 64-byte buffer. On failure the function returns a text that can match no
  // header, so the check that uses it fails.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(body.data(), body.size(), digest, &length, EVP_md5(), nullptr) != 1) return "(no MD5)";
  unsigned char text[64] = {};
  EVP_EncodeBlock(text, digest, static_cast<int>(length));
  return reinterpret_cast<const char*>(text);
}

// Each call to store() builds a new writer for bucket b1 and prefix "p/" against the scripted
// server. Retry delays of 1–2 ms and a 2 s stall timeout let the retry and stall cases finish
// quickly.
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
  // An empty error means the scripted server came up; every case below depends on it.
  ASSERT_EQ(server_.error(), "");
  // A complete final page; the first case sends it without its last 20 bytes, so it ends inside a
  // Contents element.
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
    // A new writer per case, so nothing carries over from one case's writer to the next.
    auto listed = store()->list();
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().message, c.message);
  }
}

TEST_F(S3Hostile, AMultiObjectDeleteReportsEachKeyAndSignsItsBodyWithContentMd5) {
  ASSERT_EQ(server_.error(), "");
  // The multi-object delete is a POST to the bucket with an empty "delete" query parameter.
  const std::string kDelete = "/b1?delete=";
  // The second key holds &, <, ' and " at once, so it checks both the XML escaping of the request
  // and the unescaping of the reply.
  const std::vector<std::string> rels{"a", "b&<'\"c", "d", "e"};
  const auto result = [](std::string_view inner) {
    return fmt::format("<?xml version=\"1.0\"?><DeleteResult>{}</DeleteResult>", inner);
  };
  struct Case {
    const char* name;
    Reply reply;
    std::vector<std::string> outcomes;  // by key: "" for done, else the message
  };
  // S3 names a refused key in escaped form; the expected outcome quotes it unescaped, so the
  // writer must unescape it to match it back to rels[1].
  const std::string denied = "<Error><Key>p/b&amp;&lt;&apos;&quot;c</Key><Code>AccessDenied</Code></Error>";
  // NoSuchKey for p/d is expected as success (outcome ""): a key that is already gone counts as
  // deleted.
  const std::string missing = "<Error><Key>p/d</Key><Code>NoSuchKey</Code></Error>";
  const std::vector<Case> cases{
      {"all deleted", Reply(200, result("")), {"", "", "", ""}},
      {"one refused, one missing",
       Reply(200, result(denied + missing)),
       {"", "s3://b1/p/b&<'\"c: not deleted: AccessDenied", "", ""}},
      {"an answer that is not a result",
       Reply(200, "<html>ok</html>"),
       std::vector<std::string>(4, "not deleted: s3://b1/p/: a delete result expected, <html> received")},
      {"refused whole",
       Reply(400, "<Error><Code>InvalidRequest</Code></Error>"),
       std::vector<std::string>(4, "not deleted: s3://b1/p/: HTTP 400 InvalidRequest")},
      {"an endless answer",
       Reply(200, "", std::nullopt, "", Reply::Then::Endless),
       std::vector<std::string>(4, "not deleted: s3://b1/p/: more than the 4194304 bytes allowed")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.script(kDelete, {c.reply});
    auto writer = store();
    // Starting each slot at "not reported" turns a key the callback never reaches into a visible
    // mismatch.
    std::vector<std::string> got(rels.size(), "not reported");
    // The callback gets each key's index into `rels` and its result. With 1 as the second
    // argument, all four keys go out in a single request.
    writer->remove_many(rels, 1, [&](std::size_t i, std::expected<void, client::ClientError> r) {
      got[i] = r ? "" : r.error().message;
    });
    for (std::size_t i = 0; i < rels.size(); ++i) {
      SCOPED_TRACE(rels[i]);
      if (c.outcomes[i].empty() || c.outcomes[i].starts_with("s3://")) {
        EXPECT_EQ(got[i], c.outcomes[i]);
      } else {
        EXPECT_EQ(got[i], fmt::format("s3://b1/p/{}: {}", rels[i], c.outcomes[i]));
      }
    }
    // One request for four keys, its body the keys under the prefix, escaped, and its
    // Content-MD5 that of the body.
    EXPECT_EQ(server_.requests(kDelete), 1u);
    // The writer's own counter counts requests, not keys: one for four keys.
    EXPECT_EQ(writer->requests().del, 1u);
    const auto [head, body] = server_.last_request(kDelete);
    EXPECT_TRUE(head.starts_with("POST /b1?delete= HTTP/1.1")) << head;
    // Quiet mode asks S3 to report only failures. Keys appear in the order given, each under the
    // prefix and XML-escaped.
    EXPECT_NE(body.find("<Quiet>true</Quiet><Object><Key>p/a</Key></Object><Object><Key>p/b&amp;&lt;&apos;&quot;c</Key>"
                        "</Object><Object><Key>p/d</Key></Object><Object><Key>p/e</Key></Object></Delete>"),
              std::string::npos)
        << body;
    // Content-MD5 must be the MD5 of these exact body bytes. Matching CRLF on both sides rules out
    // a header that merely starts with the right value.
    EXPECT_NE(head.find("\r\nContent-MD5: " + md5_base64(body) + "\r\n"), std::string::npos) << head;
  }

  // Keys are spread over the requests that may run at once.
  server_.script(kDelete, {Reply(200, result(""))});
  // With 2 as the second argument, the four keys are split between two requests, and each of the
  // four reports success.
  auto writer = store();
  std::size_t done = 0;
  writer->remove_many(rels, 2, [&](std::size_t, std::expected<void, client::ClientError> r) { done += r ? 1 : 0; });
  EXPECT_EQ(done, rels.size());
  EXPECT_EQ(server_.requests(kDelete), 2u);
}

}  // namespace
}  // namespace quarvel::publish
