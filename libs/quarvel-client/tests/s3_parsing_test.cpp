// What the S3 store reads without a server: listing pages, delete results and error
// bodies (strict XML from a server that may be hostile), s3:// URLs, key encoding, and the
// configuration from the environment and the ~/.aws files.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <fmt/format.h>

#include "quarvel/client/s3.hpp"
#include "quarvel/testing/scratch_dir.hpp"
#include "s3_internal.hpp"

namespace quarvel::client::s3 {
namespace {

// Builds one ListBucketResult page around the given entries. The format puts `tail` before
// `contents`, so IsTruncated and any token come ahead of the Contents elements. An empty `tail`
// gives a page with no IsTruncated at all. KeyCount stays 2 whatever the entries are, yet the
// one-entry and empty pages below are still expected to parse.
std::string page(std::string_view contents, std::string_view tail = "<IsTruncated>false</IsTruncated>") {
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Name>b</Name>"
      "<Prefix>p/</Prefix><KeyCount>2</KeyCount><MaxKeys>1000</MaxKeys>{}{}</ListBucketResult>",
      tail, contents);
}
// One Contents element, with size 5 and a date carrying milliseconds by default. Its ETag holds
// &quot; entities, so every entry also puts entity decoding through a field the tests never read
// back.
std::string entry(std::string_view key, std::string_view size = "5",
                  std::string_view date = "2026-12-13T04:13:03.000Z") {
  return fmt::format("<Contents><Key>{}</Key><LastModified>{}</LastModified><ETag>&quot;x&quot;</ETag>"
                     "<Size>{}</Size><StorageClass>STANDARD</StorageClass></Contents>",
                     key, date, size);
}

// On success each key loses the prefix to become `rel`. Sizes are read as 64-bit values, and the
// last page is marked by IsTruncated false.
TEST(S3ListingPage, ReadsKeysSizesDatesAndTheContinuationToken) {
  // The first key mixes a named entity, a hex reference and a decimal reference; 106 expects them
  // decoded to '&', a tab and a newline.
  auto p = parse_list_page(page(entry("p/a&amp;b&#x9;&#10;.bin", "0") + entry("p/shards/ab/c.bin", "123456789012")), "p/");
  ASSERT_TRUE(p) << p.error();
  ASSERT_EQ(p->objects.size(), 2u);
  EXPECT_EQ(p->objects[0].rel, "a&b\t\n.bin");
  EXPECT_EQ(p->objects[0].size, 0u);
  EXPECT_EQ(p->objects[0].last_modified, 1'797'135'183);  // 2026-12-13T04:13:03Z
  EXPECT_EQ(p->objects[1].rel, "shards/ab/c.bin");
  // 123456789012 is above 2^32, so a 32-bit size would not hold it.
  EXPECT_EQ(p->objects[1].size, 123456789012u);
  EXPECT_FALSE(p->truncated);

  // With an empty prefix the key "k" is kept whole. The token keeps '/', '+' and '=' as given, and
  // only its &lt; is decoded.
  auto more = parse_list_page(
      page(entry("k"), "<IsTruncated>true</IsTruncated><NextContinuationToken>t/+=&lt;</NextContinuationToken>"), "");
  ASSERT_TRUE(more) << more.error();
  EXPECT_TRUE(more->truncated);
  EXPECT_EQ(more->next_token, "t/+=<");

  // A page with no Contents is a valid, empty listing, not an error.
  auto empty = parse_list_page(page(""), "p/");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->objects.empty());
}

// Every listing here must be refused, and the reason must contain `why`. Strictness covers the XML
// itself, the S3 fields and the keys.
TEST(S3ListingPage, RefusesMalformedTruncatedAndForeignListings) {
  const std::string good = page(entry("p/a"));
  struct Case {
    const char* name;
    std::string body;
    const char* why;  // part of the reason
  };
  // "cut off" drops the last 30 characters, and "cut off in a tag" ends three characters into
  // "<Size>". A repeated key counts as out of order, so keys must rise strictly. The 40 '<' case
  // fails on a tag without a name, before any depth limit is reached.
  const std::vector<Case> cases{
      {"empty", "", "no root element"},
      {"cut off", good.substr(0, good.size() - 30), "cut off"},
      {"cut off in a tag", good.substr(0, good.find("<Size>") + 3), "cut off"},
      {"mismatched tags", page("<Contents><Key>p/a</Size></Contents>"), "closes"},
      {"content after the root", good + "<x/>", "after the root"},
      {"an error document", "<Error><Code>AccessDenied</Code></Error>", "<Error>"},
      {"no IsTruncated", page(entry("p/a"), ""), "IsTruncated"},
      {"truncated without a token", page(entry("p/a"), "<IsTruncated>true</IsTruncated>"),
       "NextContinuationToken"},
      {"truncated with an empty token",
       page(entry("p/a"), "<IsTruncated>true</IsTruncated><NextContinuationToken></NextContinuationToken>"),
       "NextContinuationToken"},
      {"IsTruncated neither true nor false", page(entry("p/a"), "<IsTruncated>yes</IsTruncated>"), "IsTruncated"},
      {"key outside the prefix", page(entry("q/a")), "outside the prefix"},
      {"entry without a key", page("<Contents><Size>1</Size></Contents>"), "without a key"},
      {"negative size", page(entry("p/a", "-1")), "bad size"},
      {"size not a number", page(entry("p/a", "12x")), "bad size"},
      {"size beyond 64 bits", page(entry("p/a", "99999999999999999999")), "bad size"},
      {"no size", page("<Contents><Key>p/a</Key><LastModified>2026-12-13T04:13:03Z</LastModified></Contents>"),
       "bad size"},
      {"bad date", page(entry("p/a", "1", "yesterday")), "bad date"},
      {"keys out of order", page(entry("p/b") + entry("p/a")), "out of order"},
      {"a key twice", page(entry("p/a") + entry("p/a")), "out of order"},
      {"unknown entity", page(entry("p/&nbsp;")), "unknown entity"},
      {"unterminated entity", page(entry("p/&amp")), "entity"},
      {"numeric reference to nothing", page(entry("p/&#0;")), "unknown entity"},
      {"numeric reference beyond ASCII", page(entry("p/&#xE9;")), "unknown entity"},
      {"comment", page("<!-- hi -->" + entry("p/a")), "comments"},
      {"doctype", "<!DOCTYPE x [<!ENTITY a \"b\">]>" + good, "declarations"},
      {"unquoted attribute", "<ListBucketResult a=b><IsTruncated>false</IsTruncated></ListBucketResult>", "quoted"},
      {"nested too deep", std::string(40, '<') + "a", "a tag without a name"},
  };
  // SCOPED_TRACE names the case, because ASSERT_FALSE ends the whole loop at the first body that
  // parses.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = parse_list_page(c.body, "p/");
    ASSERT_FALSE(p);
    EXPECT_NE(p.error().find(c.why), std::string::npos) << p.error();
  }

  // i runs from 0 through kMaxXmlDepth inclusive, so this gives kMaxXmlDepth + 1 open tags, one
  // past the limit. parse_xml must report "too deep" rather than the document being unclosed.
  std::string deep;
  for (int i = 0; i <= kMaxXmlDepth; ++i) deep += "<a>";
  auto too_deep = parse_xml(deep);
  ASSERT_FALSE(too_deep);
  EXPECT_NE(too_deep.error().find("too deep"), std::string::npos) << too_deep.error();
}

// error_code yields the Code only from a complete Error document, wherever Code sits among its
// children. A code with a space or newline, an unclosed root, HTML or an empty body all give "".
TEST(S3ErrorBody, GivesTheCodeOnlyOfAWellFormedErrorDocument) {
  const std::map<std::string, std::string> cases{
      {"<?xml version='1.0' encoding='UTF-8'?>\n<Error><Code>SignatureDoesNotMatch</Code><Message>m</Message></Error>",
       "SignatureDoesNotMatch"},
      {"<Error><Message>m</Message><Code>NoSuchKey</Code></Error>", "NoSuchKey"},
      {"<Error><Code>Bad Code\n</Code></Error>", ""},
      {"<Error><Code>NoSuchKey</Code>", ""},
      {"<html>Internal error</html>", ""},
      {"", ""},
  };
  // The map visits bodies in key order; each failing body is printed.
  for (const auto& [body, code] : cases) EXPECT_EQ(error_code(body), code) << body;
}

// parse_delete_result returns only the keys that failed, as rel and code, in document order;
// Deleted entries are skipped. A bad or missing code becomes "an unnamed error" rather than a
// refusal. A key equal to the prefix itself is outside it, since its rel would be empty.
TEST(S3DeleteResult, ListsTheKeysNotDeletedWithTheirCodesAndRefusesWhatIsNotAResult) {
  // One per-key Error element as it appears inside a DeleteResult, unlike the Error root document
  // of the failing cases.
  const auto error = [](std::string_view key, std::string_view code) {
    return fmt::format("<Error><Key>{}</Key><Code>{}</Code><Message>m</Message></Error>", key, code);
  };
  const auto result = [](std::string_view inner) {
    return fmt::format("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                       "<DeleteResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">{}</DeleteResult>",
                       inner);
  };
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::pair<std::string, std::string>> failures;  // rel, code
    const char* why;  // part of the reason; nullptr when the body is read
  };
  const std::vector<Case> cases{
      {"quiet and all deleted", result(""), {}, nullptr},
      {"deleted keys listed all the same", result("<Deleted><Key>p/a</Key></Deleted>"), {}, nullptr},
      {"failures in order, entities decoded",
       result(error("p/a&amp;b", "AccessDenied") + "<Deleted><Key>p/c</Key></Deleted>" + error("p/d", "NoSuchKey")),
       {{"a&b", "AccessDenied"}, {"d", "NoSuchKey"}},
       nullptr},
      {"a code that is not a word", result(error("p/a", "Bad Code")), {{"a", "an unnamed error"}}, nullptr},
      {"a failure without a code", result("<Error><Key>p/a</Key></Error>"), {{"a", "an unnamed error"}}, nullptr},
      {"an error document", "<Error><Code>InternalError</Code></Error>", {}, "error InternalError received"},
      {"another document", "<ListBucketResult/>", {}, "<ListBucketResult> received"},
      {"cut off", result(error("p/a", "AccessDenied")).substr(0, 120), {}, "malformed delete result"},
      {"empty", "", {}, "malformed delete result: no root element"},
      {"a failure without a key", result("<Error><Code>AccessDenied</Code></Error>"), {}, "without a key"},
      {"a key outside the prefix", result(error("q/a", "AccessDenied")), {}, "outside the prefix"},
      {"the prefix itself", result(error("p/", "AccessDenied")), {}, "outside the prefix"},
  };
  // A null `why` means the body must be read, and its failure pairs must match in order; otherwise
  // it must be refused with `why` in the message.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_delete_result(c.body, "p/");
    if (c.why != nullptr) {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().find(c.why), std::string::npos) << r.error();
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& f : *r) got.emplace_back(f.rel, f.code);
    EXPECT_EQ(got, c.failures);
  }
}

TEST(S3Url, ParsesBucketAndPrefix) {
  struct Case {
    const char* url;
    std::optional<std::pair<std::string, std::string>> want;
  };
  // Bucket names must be at least three characters, lower case, with no underscore and no leading
  // hyphen. The prefix gains a trailing slash unless empty. Paths with ".." or an empty segment
  // are refused, as is a scheme other than s3.
  const std::vector<Case> cases{
      {"s3://bucket", std::pair{"bucket", ""}},
      {"s3://bucket/", std::pair{"bucket", ""}},
      {"s3://my.bucket-1/games/eor", std::pair{"my.bucket-1", "games/eor/"}},
      {"s3://my.bucket-1/games/eor/", std::pair{"my.bucket-1", "games/eor/"}},
      {"s3://ab/x", std::nullopt},
      {"s3://Bucket/x", std::nullopt},
      {"s3://bucket_1/x", std::nullopt},
      {"s3://-bucket/x", std::nullopt},
      {"s3://bucket/../x", std::nullopt},
      {"s3://bucket/a//b", std::nullopt},
      {"s3:///x", std::nullopt},
      {"http://bucket/x", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    std::string why;
    // parse_s3_url fills `why` only on failure; 266 checks that every refused URL gets a non-empty
    // reason.
    auto got = parse_s3_url(c.url, &why);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << why;
    if (got) {
      EXPECT_EQ(got->bucket, c.want->first);
      EXPECT_EQ(got->prefix, c.want->second);
    } else {
      EXPECT_FALSE(why.empty());
    }
  }
  EXPECT_EQ(S3Location({"b", "p/"}).url("manifest.json"), "s3://b/p/manifest.json");
}

// The second argument decides whether '/' is kept (true) or sent as %2F (false). Letters, digits
// and -._~ pass through; each other byte becomes '%' and two upper-case hex digits, so a two-byte
// sequence yields two escapes.
TEST(S3Url, EncodesKeysAndQueryValuesTheWayS3SignsThem) {
  EXPECT_EQ(uri_encode("shards/ab/AZaz09-._~.bin", true), "shards/ab/AZaz09-._~.bin");
  EXPECT_EQ(uri_encode("a b+c/d=e&f%", true), "a%20b%2Bc/d%3De%26f%25");
  EXPECT_EQ(uri_encode("a b+c/d", false), "a%20b%2Bc%2Fd");
  EXPECT_EQ(uri_encode("\xc3\xa9", false), "%C3%A9");
}

class S3ConfigTest : public ::testing::Test {
 protected:
  std::map<std::string, std::string> env_;
  common::ScratchDir home_{"quarvel-aws-home"};

  // The lookup captures `this`, so it reads env_ as it stands at each call and must not outlive
  // the fixture.
  Environment env() const {
    return [this](std::string_view name) -> std::optional<std::string> {
      auto it = env_.find(std::string(name));
      if (it == env_.end()) return std::nullopt;
      return it->second;
    };
  }
  // Parent directories are made first, so ".aws/credentials" can be written into a fresh scratch
  // home; an existing file is overwritten.
  void write(const std::string& rel, const std::string& text) {
    std::filesystem::create_directories((home_ / rel).parent_path());
    std::ofstream(home_ / rel) << text;
  }
};

// Precedence runs from the files in HOME/.aws, to the environment, to an explicit endpoint
// argument.
TEST_F(S3ConfigTest, TheEnvironmentWinsOverTheFilesAndAnExplicitEndpointOverBoth) {
  env_["HOME"] = home_.path().string();
  write(".aws/credentials", "[default]\naws_access_key_id = FILEKEY\naws_secret_access_key = FILESECRET\n");
  write(".aws/config", "[default]\nregion = eu-west-3\nendpoint_url = http://file:9000\n");

  // The empty second argument means no endpoint was given explicitly.
  auto c = config_from(env(), "");
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(c->access_key_id, "FILEKEY");
  EXPECT_EQ(c->secret_access_key, "FILESECRET");
  EXPECT_EQ(c->region, "eu-west-3");
  EXPECT_EQ(c->endpoint, "http://file:9000");

  env_["AWS_ACCESS_KEY_ID"] = "ENVKEY";
  env_["AWS_SECRET_ACCESS_KEY"] = "ENVSECRET";
  env_["AWS_SESSION_TOKEN"] = "TOKEN";
  env_["AWS_DEFAULT_REGION"] = "ap-south-1";
  env_["AWS_ENDPOINT_URL"] = "http://env:9000/";
  c = config_from(env(), "");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->access_key_id, "ENVKEY");
  EXPECT_EQ(c->secret_access_key, "ENVSECRET");
  EXPECT_EQ(c->session_token, "TOKEN");
  EXPECT_EQ(c->region, "ap-south-1");
  EXPECT_EQ(c->endpoint, "http://env:9000");

  env_["AWS_REGION"] = "us-west-2";  // wins over AWS_DEFAULT_REGION
  // A non-empty endpoint argument wins over both the environment and the config file.
  c = config_from(env(), "http://cli:1234");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->region, "us-west-2");
  EXPECT_EQ(c->endpoint, "http://cli:1234");
}

TEST_F(S3ConfigTest, AProfileReadsItsOwnSectionsOfTheFilesTheEnvironmentNames) {
  // HOME leads nowhere, so only the files named by AWS_SHARED_CREDENTIALS_FILE and AWS_CONFIG_FILE
  // can supply values.
  env_["HOME"] = "/nonexistent";
  env_["AWS_PROFILE"] = "publisher";
  env_["AWS_SHARED_CREDENTIALS_FILE"] = (home_ / "creds").string();
  env_["AWS_CONFIG_FILE"] = (home_ / "conf").string();
  // The file puts '#' and ';' comments, CRLF line ends and spaces around names and values through
  // the reader ("  PUBKEY  " reads as PUBKEY). A value is split at its first '=' only
  // (PUB=SECRET), and the [other] section after the profile must not leak into it.
  write("creds",
        "# keys\n[default]\naws_access_key_id=DEFAULTKEY\naws_secret_access_key=DEFAULTSECRET\n\n"
        "[publisher]\r\n  aws_access_key_id =  PUBKEY  \r\n; a comment\naws_secret_access_key=PUB=SECRET\n"
        "aws_session_token = PUBTOKEN\n[other]\naws_access_key_id=OTHER\n");
  // The config file names the section "profile publisher" where the credentials file uses bare
  // "publisher"; its region beats the default section's.
  write("conf", "[default]\nregion=eu-north-1\n[profile publisher]\nregion = sa-east-1\n");
  auto c = config_from(env(), "");
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(c->access_key_id, "PUBKEY");
  EXPECT_EQ(c->secret_access_key, "PUB=SECRET");
  EXPECT_EQ(c->session_token, "PUBTOKEN");
  EXPECT_EQ(c->region, "sa-east-1");
  EXPECT_EQ(c->endpoint, "");

  // The file's token does not go with keys from the environment.
  env_["AWS_ACCESS_KEY_ID"] = "ENVKEY";
  // With the access key taken from the environment, the session token comes back empty though the
  // profile in the file has one.
  c = config_from(env(), "");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->access_key_id, "ENVKEY");
  EXPECT_EQ(c->session_token, "");
}

TEST_F(S3ConfigTest, MissingCredentialsAreAnErrorNamingWhereTheyWereLookedFor) {
  env_["HOME"] = home_.path().string();
  env_["AWS_PROFILE"] = "nobody";
  write(".aws/credentials", "[default]\naws_access_key_id = K\naws_secret_access_key = S\n");
  auto c = config_from(env(), "");
  ASSERT_FALSE(c);
  // The message quotes the profile name and gives the credentials file path that was searched.
  EXPECT_NE(c.error().message.find("profile \"nobody\""), std::string::npos) << c.error().message;
  EXPECT_NE(c.error().message.find((home_ / ".aws/credentials").string()), std::string::npos);

  env_.erase("AWS_PROFILE");
  // An access key with no secret anywhere, the credentials file now empty, is refused.
  env_["AWS_ACCESS_KEY_ID"] = "K";  // a key without its secret
  write(".aws/credentials", "");
  EXPECT_FALSE(config_from(env(), ""));
}

// A header matches by its trimmed name, so "[ a ]" is section a and "[ab]" is not. All settings
// are returned in file order with duplicates kept, and a line without '=' ("y") is dropped. A
// missing section, or empty text, gives nullopt.
TEST(S3Ini, SectionsAreFoundByExactNameAndLastSettingWins) {
  const std::string text = "[a]\nx=1\n[ab]\nx=2\n[ a ]\nx=3\ny\n";
  auto a = ini_section(text, "a");
  ASSERT_TRUE(a);
  ASSERT_EQ(a->size(), 2u);
  EXPECT_EQ((*a)[0], (std::pair<std::string, std::string>{"x", "1"}));
  EXPECT_EQ((*a)[1], (std::pair<std::string, std::string>{"x", "3"}));
  EXPECT_FALSE(ini_section(text, "b"));
  EXPECT_FALSE(ini_section("", "a"));
}

// Fractional seconds are accepted and dropped, and 2000-02-29 is a valid leap day. Refused: month
// 13, a space instead of 'T', any offset other than 'Z', a dot with no digits, hour 24, and the
// empty string.
TEST(S3Dates, ReadsIso8601InUtcOnly) {
  EXPECT_EQ(parse_iso8601("1970-01-01T00:00:00Z"), 0);
  EXPECT_EQ(parse_iso8601("2000-02-29T12:00:00.123Z"), 951'825'600);
  for (const char* bad : {"2026-13-01T00:00:00Z", "2026-12-13 04:13:03Z", "2026-12-13T04:13:03+01:00",
                          "2026-12-13T04:13:03.Z", "2026-12-13T24:00:00Z", ""}) {
    EXPECT_EQ(parse_iso8601(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace quarvel::client::s3
