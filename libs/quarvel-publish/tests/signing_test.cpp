// Envelopes as bytes: what a signature covers, and the documents the reader refuses.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quarvel/publish/signing.hpp"

namespace {

namespace c = quarvel::client;
namespace p = quarvel::publish;
using Json = nlohmann::json;

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

c::EnvelopePayload sample_payload() {
  c::EnvelopePayload p;
  p.version = 7;
  p.expires = *c::parse_utc("2030-02-28T23:59:59Z");
  p.manifest = {std::string(64, 'a'), 542};
  p.boot_pack = {std::string(64, 'b'), 229959};
  p.catalogs["eor/cell"] = {std::string(64, 'c'), 5349};
  p.catalogs["eor/local"] = {std::string(64, 'd'), 0};
  return p;
}

TEST(Envelope, RoundTripsAndEverySignatureCoversExactlyThePayload) {
  auto first = p::PrivateKey::generate();
  auto second = p::PrivateKey::generate();
  ASSERT_TRUE(first && second);
  const p::PrivateKey* keys[] = {&*first, &*second};
  auto text = p::make_envelope(sample_payload(), keys);
  ASSERT_TRUE(text) << text.error();
  auto env = c::parse_envelope(bytes_of(*text));
  ASSERT_TRUE(env) << env.error();
  c::EnvelopePayload want = sample_payload();
  want.key_id = first->public_key().id;
  EXPECT_EQ(env->payload, want);
  ASSERT_EQ(env->signatures.size(), 2u);

  const auto message = c::signed_message(env->payload_type, env->payload_bytes);
  EXPECT_TRUE(c::verify_signature(first->public_key(), message, env->signatures[0].sig));
  EXPECT_TRUE(c::verify_signature(second->public_key(), message, env->signatures[1].sig));
  EXPECT_FALSE(c::verify_signature(second->public_key(), message, env->signatures[0].sig));
  // Another payload type over the same bytes, or one byte more, is another message.
  EXPECT_FALSE(c::verify_signature(first->public_key(), c::signed_message("text/plain", env->payload_bytes),
                                   env->signatures[0].sig));
  auto longer = env->payload_bytes;
  longer.push_back(' ');
  EXPECT_FALSE(c::verify_signature(first->public_key(), c::signed_message(env->payload_type, longer),
                                   env->signatures[0].sig));
}

TEST(Envelope, TimesAreReadStrictly) {
  struct Case {
    const char* text;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"2030-02-28T23:59:59Z", true}, {"2028-02-29T00:00:00Z", true},  {"2030-02-29T00:00:00Z", false},
      {"2030-13-01T00:00:00Z", false}, {"2030-01-01T24:00:00Z", false}, {"2030-01-01T00:00:00", false},
      {"2030-01-01 00:00:00Z", false}, {"+030-01-01T00:00:00Z", false}, {"", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.text);
    const auto t = c::parse_utc(k.text);
    EXPECT_EQ(t.has_value(), k.ok);
    if (t) {
      EXPECT_EQ(c::format_utc(*t), k.text);
    }
  }
}

TEST(Envelope, MalformedDocumentsAreRefused) {
  auto key = p::PrivateKey::generate();
  ASSERT_TRUE(key);
  const p::PrivateKey* keys[] = {&*key};
  const auto good_text = p::make_envelope(sample_payload(), keys);
  ASSERT_TRUE(good_text);
  const Json good = Json::parse(*good_text);
  const Json payload = Json::parse(p::payload_json(sample_payload()));

  // The envelope with its payload replaced by `p`, base64 of its dump.
  const auto with_payload = [&](const Json& p) {
    auto env = good;
    const std::string text = p.dump();
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string b64;
    std::size_t i = 0;
    for (; i + 3 <= text.size(); i += 3) {
      const unsigned v = (unsigned(std::uint8_t(text[i])) << 16) | (unsigned(std::uint8_t(text[i + 1])) << 8) |
                         std::uint8_t(text[i + 2]);
      for (int s = 18; s >= 0; s -= 6) b64 += alphabet[(v >> s) & 63];
    }
    if (text.size() - i == 1) {
      const unsigned v = unsigned(std::uint8_t(text[i])) << 16;
      b64 += std::string{alphabet[(v >> 18) & 63], alphabet[(v >> 12) & 63], '=', '='};
    } else if (text.size() - i == 2) {
      const unsigned v = (unsigned(std::uint8_t(text[i])) << 16) | (unsigned(std::uint8_t(text[i + 1])) << 8);
      b64 += std::string{alphabet[(v >> 18) & 63], alphabet[(v >> 12) & 63], alphabet[(v >> 6) & 63], '='};
    }
    env["payload"] = b64;
    return env.dump();
  };
  const auto edited = [&](auto change) {
    Json p = payload;
    change(p);
    return with_payload(p);
  };
  const auto outer = [&](auto change) {
    Json e = good;
    change(e);
    return e.dump();
  };

  struct Case {
    const char* name;
    std::string text;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"not JSON", "{\"payload\":", "not JSON"},
      {"an array", "[]", "not an object"},
      {"unknown member", outer([](Json& e) { e["extra"] = 1; }), "unknown member"},
      {"no signatures member", outer([](Json& e) { e.erase("signatures"); }), "lacks"},
      {"payload not base64", outer([](Json& e) { e["payload"] = "not base64!"; }), "not base64"},
      {"payload with stray bits", outer([](Json& e) { e["payload"] = "QR=="; }), "not base64"},
      {"signature not base64", outer([](Json& e) { e["signatures"][0]["sig"] = "@@@@"; }), "not base64"},
      {"payload not JSON", outer([](Json& e) { e["payload"] = "QUJD"; }), "payload is not JSON"},
      {"negative version", edited([](Json& p) { p["version"] = -1; }), "version"},
      {"version as text", edited([](Json& p) { p["version"] = "7"; }), "version"},
      {"no expiry", edited([](Json& p) { p.erase("expires"); }), "lacks"},
      {"expiry not a date", edited([](Json& p) { p["expires"] = "2030-02-30T00:00:00Z"; }), "expires"},
      {"short digest", edited([](Json& p) { p["manifest"]["sha256"] = std::string(32, 'a'); }), "sha256"},
      {"uppercase digest", edited([](Json& p) { p["boot_pack"]["sha256"] = std::string(64, 'A'); }), "sha256"},
      {"size as text", edited([](Json& p) { p["catalogs"]["eor/cell"]["size"] = "1"; }), "size"},
      {"pin with extra member", edited([](Json& p) { p["manifest"]["url"] = "x"; }), "unknown member"},
      {"catalogs as a list", edited([](Json& p) { p["catalogs"] = Json::array(); }), "catalogs"},
      {"oversized", std::string(c::kMaxEnvelopeSize + 1, ' '), "more than an envelope's"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto env = c::parse_envelope(bytes_of(k.text));
    ASSERT_FALSE(env);
    EXPECT_EQ(env.error().kind, c::ClientError::Kind::Malformed);
    EXPECT_NE(env.error().message.find(k.reason), std::string::npos) << env.error();
  }
  // The helper itself makes documents that read.
  EXPECT_TRUE(c::parse_envelope(bytes_of(with_payload(payload))));
}

}  // namespace
