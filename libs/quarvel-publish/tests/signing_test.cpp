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

// A view over the string's own bytes, with no copy; the string must outlive the span.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A fixed payload with 64-character lowercase digests and one catalog of size 0. key_id stays
// unset because make_envelope fills it from the first key, as the test after this shows.
c::EnvelopePayload sample_payload() {
  c::EnvelopePayload p;
  p.version = 7;
  p.tree_id = "00112233445566778899aabbccddeeff";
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
  // Signatures come out in key order: signatures[0] is from `first` and signatures[1] from
  // `second`.
  const p::PrivateKey* keys[] = {&*first, &*second};
  auto text = p::make_envelope(sample_payload(), keys);
  ASSERT_TRUE(text) << text.error();
  auto env = c::parse_envelope(bytes_of(*text));
  ASSERT_TRUE(env) << env.error();
  c::EnvelopePayload want = sample_payload();
  want.key_id = first->public_key().id;
  EXPECT_EQ(env->payload, want);
  ASSERT_EQ(env->signatures.size(), 2u);

  // The message is rebuilt from the payload type and the exact payload bytes in the envelope, not
  // from a re-serialised payload.
  const auto message = c::signed_message(env->payload_type, env->payload_bytes);
  EXPECT_TRUE(c::verify_signature(first->public_key(), message, env->signatures[0].sig));
  EXPECT_TRUE(c::verify_signature(second->public_key(), message, env->signatures[1].sig));
  // A signature checked against the other key's public key must fail.
  EXPECT_FALSE(c::verify_signature(second->public_key(), message, env->signatures[0].sig));
  // Another payload type over the same bytes, or one byte more, is another message.
  EXPECT_FALSE(c::verify_signature(first->public_key(), c::signed_message("text/plain", env->payload_bytes),
                                   env->signatures[0].sig));
  // Even one trailing space, which JSON would ignore, changes the signed message.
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
  // A time is accepted only in the form format_utc gives back: it needs the Z, the T separator,
  // four year digits, a real calendar day (2028-02-29 is valid, 2030-02-29 is not) and an hour
  // below 24.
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
      // Each accepted text round-trips exactly, so parse_utc takes no looser form.
      EXPECT_EQ(c::format_utc(*t), k.text);
    }
  }
}

TEST(Envelope, MalformedDocumentsAreRefused) {
  auto key = p::PrivateKey::generate();
  ASSERT_TRUE(key);
  const p::PrivateKey* keys[] = {&*key};
  // Each case below changes a single thing in this valid envelope, so the refusal can only come
  // from that change.
  const auto good_text = p::make_envelope(sample_payload(), keys);
  ASSERT_TRUE(good_text);
  const Json good = Json::parse(*good_text);
  const Json payload = Json::parse(p::payload_json(sample_payload()));

  // The envelope with its payload replaced by `p`, base64 of its dump.
  const auto with_payload = [&](const Json& p) {
    auto env = good;
    const std::string text = p.dump();
    // Standard base64 with '=' padding, written out by hand.
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string b64;
    std::size_t i = 0;
    // Each full group of three bytes becomes four characters, 6 bits each, taken from bit 18 down
    // to bit 0.
    for (; i + 3 <= text.size(); i += 3) {
      const unsigned v = (unsigned(std::uint8_t(text[i])) << 16) | (unsigned(std::uint8_t(text[i + 1])) << 8) |
                         std::uint8_t(text[i + 2]);
      for (int s = 18; s >= 0; s -= 6) b64 += alphabet[(v >> s) & 63];
    }
    // One byte left over gives two characters and "=="; two left over give three characters and
    // "=". For example, a 4-byte dump gives 8 characters.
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
  // The payload is edited and re-encoded while the old signatures are kept, so each case checks
  // that the payload field is refused as malformed.
  const auto edited = [&](auto change) {
    Json p = payload;
    change(p);
    return with_payload(p);
  };
  // Edits the envelope's own members and leaves the payload bytes untouched.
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
  // A case passes when its reason is found anywhere in the message. "QR==" leaves non-zero bits in
  // the padding and is refused. "QUJD" is valid base64 whose bytes are not JSON. The oversized
  // text is one byte past kMaxEnvelopeSize.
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
      {"no tree id", edited([](Json& p) { p.erase("tree_id"); }), "lacks \"tree_id\""},
      {"short tree id", edited([](Json& p) { p["tree_id"] = std::string(31, 'a'); }), "tree_id"},
      {"uppercase tree id", edited([](Json& p) { p["tree_id"] = std::string(32, 'A'); }), "tree_id"},
      {"signature's keyid misnamed", outer([](Json& e) { e["signatures"][0]["key_id"] = e["signatures"][0]["keyid"];
                                                         e["signatures"][0].erase("keyid"); }),
       "unknown member"},
      {"nested deeper than an envelope", std::string(4096, '[') + std::string(4096, ']'), "nested too deep"},
      {"the earlier form", outer([](Json& e) { e["payload_type"] = e["payloadType"]; e.erase("payloadType"); }),
       "an envelope of the earlier form, which this version does not check; sign the tree again"},
      {"oversized", std::string(c::kMaxEnvelopeSize + 1, ' '), "more than an envelope's"},
  };
  // Every one of these refusals must be of kind Malformed, whatever its message.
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

// The envelope is DSSE: its members are DSSE's, and a signature covers DSSE's
// pre-authentication encoding, byte for byte.
TEST(Envelope, IsDsse) {
  // The encoding is "DSSEv1", then the length of the type, the type, the length of the body and
  // the body, separated by spaces: 18 is the length of "application/x-test" and 7 the length of
  // the body.
  const std::string body = "{\"a\":1}";
  const auto pae = c::signed_message("application/x-test", bytes_of(body));
  EXPECT_EQ(std::string(pae.begin(), pae.end()), "DSSEv1 18 application/x-test 7 {\"a\":1}");
  // With an empty type and body, both lengths are 0 and every separator stays, leaving a double
  // space and a trailing space.
  const auto empty = c::signed_message("", {});
  EXPECT_EQ(std::string(empty.begin(), empty.end()), "DSSEv1 0  0 ");

  auto key = p::PrivateKey::generate();
  ASSERT_TRUE(key);
  const p::PrivateKey* keys[] = {&*key};
  auto text = p::make_envelope(sample_payload(), keys);
  ASSERT_TRUE(text);
  const Json env = Json::parse(*text);
  // nlohmann::json keeps object members sorted by name, so this checks which members the envelope
  // has, not their order in the text.
  std::vector<std::string> members;
  for (const auto& [name, value] : env.items()) members.push_back(name);
  EXPECT_EQ(members, (std::vector<std::string>{"payload", "payloadType", "signatures"}));
  EXPECT_EQ(env["payloadType"], c::kEnvelopePayloadType);
  // The signer's id goes under DSSE's member name "keyid".
  EXPECT_EQ(env["signatures"][0]["keyid"], key->public_key().id);
}

// A signature continues from the envelope in place: its version and its tree, or a new
// tree at version 1; one of the earlier form gives its version and a new tree.
TEST(Envelope, SigningContinuesTheTreeInPlace) {
  auto key = p::PrivateKey::generate();
  ASSERT_TRUE(key);
  // A manifest pin, a boot-pack pin and a third member left empty.
  p::TreePins pins{{std::string(64, 'a'), 1}, {std::string(64, 'b'), 2}, {}};
  p::SignOptions options;
  // Two signings with default options both give version 1, each with a freshly drawn tree id.
  auto first = p::sign_pins(pins, *key, options);
  auto again = p::sign_pins(pins, *key, options);
  ASSERT_TRUE(first && again);
  const auto one = c::parse_envelope(bytes_of(*first));
  const auto other = c::parse_envelope(bytes_of(*again));
  ASSERT_TRUE(one && other);
  EXPECT_EQ(one->payload.version, 1u);
  EXPECT_NE(one->payload.tree_id, other->payload.tree_id) << "a first signature draws a new tree id";

  // Passing the previous version and tree id gives version previous+1 under the same tree.
  options.previous_version = one->payload.version;
  options.tree_id = one->payload.tree_id;
  auto next = p::sign_pins(pins, *key, options);
  ASSERT_TRUE(next);
  const auto two = c::parse_envelope(bytes_of(*next));
  ASSERT_TRUE(two);
  EXPECT_EQ(two->payload.version, 2u);
  EXPECT_EQ(two->payload.tree_id, one->payload.tree_id);

  // A given tree id must be lowercase hex, or signing is refused with a message saying so.
  options.tree_id = "not hex";
  auto bad = p::sign_pins(pins, *key, options);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message.find("lowercase hex"), std::string::npos) << bad.error();

  // The earlier form: its version is read for the next signature, nothing else.
  Json earlier = Json::parse(*first);
  earlier["payload_type"] = earlier["payloadType"];
  earlier.erase("payloadType");
  const std::string earlier_text = earlier.dump();
  EXPECT_EQ(c::earlier_envelope_version(bytes_of(earlier_text)), std::optional<std::uint64_t>(1));
  EXPECT_EQ(c::earlier_envelope_version(bytes_of(*first)), std::nullopt);
}

}  // namespace
