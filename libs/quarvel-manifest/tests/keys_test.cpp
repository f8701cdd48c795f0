/*
 * Tests the hashing and key helpers. SHA-256 must match known lowercase digests, and the short
 * digest must equal the first half of the full one. Shard keys are written as the namespace, ":0x"
 * and eight uppercase hex digits. The parser's accepted and refused spellings are pinned down case
 * by case, and formatting then parsing must give back the same namespace and id. Errors have a
 * fixed text form that is the same through to_string, fmt and ostream.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "quarvel/manifest/keys.hpp"

namespace quarvel::manifest {
namespace {

TEST(Sha256, KnownDigestsInLowercase) {
  // The digest of empty input.
  EXPECT_EQ(sha256_hex(std::string_view{}),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Two blocks of input (56 bytes force a second padding block).
  EXPECT_EQ(sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST(Sha256, ShortDigestIsTheLeadingHalfOfTheFullDigest) {
  // Lengths 0, 1, 64 and 1000, filled with i * 7 + 3 truncated to 8 bits.
  for (std::size_t n : {0u, 1u, 64u, 1000u}) {
    SCOPED_TRACE(n);
    std::vector<std::uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
    const std::string full = sha256_hex(bytes);
    ASSERT_EQ(full.size(), 64u);
    // Sixteen bytes give 32 hex characters, half of the 64 in the full digest.
    const std::string short_text = hex_lower(short_digest(bytes));
    EXPECT_EQ(short_text, full.substr(0, 32));
    EXPECT_EQ(short_text.substr(0, 2), full.substr(0, 2));  // the shard prefix
  }
}

TEST(ShardKey, FormatPadsEightUppercaseDigits) {
  // The id is zero-padded to eight uppercase digits, and an empty namespace is kept as is.
  EXPECT_EQ(format_shard_key("eor/portal", 0x1F), "eor/portal:0x0000001F");
  EXPECT_EQ(format_shard_key("", 0), ":0x00000000");
  EXPECT_EQ(format_shard_key("eor/cell", 0xFFFFFFFF), "eor/cell:0xFFFFFFFF");
  EXPECT_EQ(format_shard_key("eor/portal", 0x0E00000A), "eor/portal:0x0E00000A");
}

TEST(ShardKey, ParseAccepts) {
  struct Case {
    std::string key;
    std::string ns;
    std::uint32_t id;
  };
  // The parser accepts either case in the digits and the prefix, one leading '+', and more than
  // eight digits if the value fits in 32 bits. It splits at the last colon, so "a:b:0x10" gives
  // namespace "a:b".
  const Case cases[] = {
      {"eor/portal:0x0E000002", "eor/portal", 0x0E000002},
      {"eor/portal:0x0e000002", "eor/portal", 0x0E000002},
      {"eor/portal:0X0E000002", "eor/portal", 0x0E000002},
      {"eor/portal:0xaBcD", "eor/portal", 0xABCD},
      {":0x1", "", 1},
      {"a:b:0x10", "a:b", 16},
      {"eor/portal:0x+1F", "eor/portal", 0x1F},
      {"eor/portal:0x00000000FF", "eor/portal", 0xFF},
      {"eor/portal:0x0000000000FFFFFFFF", "eor/portal", 0xFFFFFFFF},
      {"n s\x01\xC3\xA9:0x0", "n s\x01\xC3\xA9", 0},  // the namespace is not checked
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // `first` is the namespace and `second` the id.
    auto parsed = parse_shard_key(c.key);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->first, c.ns);
    EXPECT_EQ(parsed->second, c.id);
  }
}

TEST(ShardKey, ParseRejectsWithTheWholeInput) {
  // Each rejection must carry the whole input, not just the part after the colon.
  const std::string cases[] = {
      "eor/portal",            // no colon
      "eor/portal:1F",         // no prefix
      "eor/portal:0x",         // no digits
      "eor/portal:0x+",        // sign only
      "eor/portal:0x-",        // sign only
      "eor/portal:0x-1",       // unsigned
      "eor/portal:0x+-1",      // one sign at most
      "eor/portal:0x++1",      // one sign at most
      "eor/portal:0x1G",       // not hex
      "eor/portal:0x1F ",      // trailing space
      "eor/portal:0x 1F",      // leading space
      "eor/portal:0x100000000",  // exceeds 32 bits
      "eor/portal:0xFFFFFFFFF",  // exceeds 32 bits
      "eor/portal:1x1F",       // prefix must be 0x
      "eor/portal:0x1F:",      // the last colon decides: empty remainder
      std::string("eor/portal:0x1\0", 15),  // a NUL is not a digit
  };
  for (const auto& key : cases) {
    SCOPED_TRACE(key);
    auto parsed = parse_shard_key(key);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), ManifestError(ManifestError::InvalidShardKey{key}));
  }
}

TEST(ShardKey, FormatAndParseAreInverse) {
  // Namespaces with colons survive, even one holding ":0x12", because parsing splits at the last
  // colon. The ids cover 0, the 31- and 32-bit edges and values in between.
  const std::string namespaces[] = {"", "eor/portal", "a:b", "x:0x12", "\xE2\x82\xAC/\n"};
  const std::uint32_t ids[] = {0, 1, 0x1F, 0x0E000002, 0x7FFFFFFF, 0xFFFFFFFF};
  for (const auto& ns : namespaces) {
    for (std::uint32_t id : ids) {
      const std::string key = format_shard_key(ns, id);
      SCOPED_TRACE(key);
      auto parsed = parse_shard_key(key);
      ASSERT_TRUE(parsed);
      EXPECT_EQ(parsed->first, ns);
      EXPECT_EQ(parsed->second, id);
    }
  }
}

TEST(ManifestError, TextFormIsVariantAndQuotedValue) {
  // The text form is the variant name and its value in parentheses. String values are quoted, with
  // '"' and '\' escaped by a backslash, so a"b\c becomes "a\"b\\c".
  EXPECT_EQ(ManifestError(ManifestError::InvalidShardKey{"eor/portal"}).to_string(),
            "InvalidShardKey(\"eor/portal\")");
  EXPECT_EQ(ManifestError(ManifestError::InvalidShardKey{"a\"b\\c"}).to_string(),
            "InvalidShardKey(\"a\\\"b\\\\c\")");
  EXPECT_EQ(ManifestError(ManifestError::UnsupportedVersion{3}).to_string(),
            "UnsupportedVersion(3)");
  // fmt and ostream give the same text as to_string.
  EXPECT_EQ(fmt::format("{}", ManifestError(ManifestError::UnsupportedVersion{7})),
            "UnsupportedVersion(7)");
  std::ostringstream os;
  os << ManifestError(ManifestError::InvalidShardKey{"x"});
  EXPECT_EQ(os.str(), "InvalidShardKey(\"x\")");
}

}  // namespace
}  // namespace quarvel::manifest
