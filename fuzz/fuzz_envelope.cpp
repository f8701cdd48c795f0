// The envelope reader on fuzzed bytes. What reads signs back, with our key, into an
// envelope that reads to the same payload; no signature in it verifies under our key
// (it never signed these bytes), and checking one never fails in any other way.
#include <cstdint>

#include "fuzz_util.hpp"
#include "quarvel/client/trust.hpp"
#include "quarvel/publish/signing.hpp"

using namespace quarvel;

namespace {

const publish::PrivateKey& our_key() {
  static const publish::PrivateKey key = [] {
    auto k = publish::PrivateKey::generate();
    fuzz::check(k.has_value());
    return std::move(*k);
  }();
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto env = client::parse_envelope(fuzz::bytes(data, size));
  if (!env) return 0;
  const publish::PrivateKey& key = our_key();
  const auto message = client::signed_message(env->payload_type, env->payload_bytes);
  for (const auto& sig : env->signatures) fuzz::check(!client::verify_signature(key.public_key(), message, sig.sig));

  const publish::PrivateKey* keys[] = {&key};
  auto text = publish::make_envelope(env->payload, keys);
  fuzz::check(text.has_value());
  auto again = client::parse_envelope(
      std::span(reinterpret_cast<const std::uint8_t*>(text->data()), text->size()));
  fuzz::check(again.has_value());
  client::EnvelopePayload expected = env->payload;
  expected.key_id = key.public_key().id;
  fuzz::check(again->payload == expected);
  fuzz::check(again->signatures.size() == 1 &&
              client::verify_signature(key.public_key(),
                                       client::signed_message(again->payload_type, again->payload_bytes),
                                       again->signatures[0].sig));
  return 0;
}
