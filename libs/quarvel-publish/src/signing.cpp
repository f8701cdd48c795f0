// Signing a tree: its pins, the envelope that vouches for them, and what verify says of
// an envelope against the tree as it is.

#include "quarvel/publish/signing.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/rand.h>

#include "quarvel/client/error.hpp"
#include "quarvel/client/tree.hpp"
#include "quarvel/common/publish.hpp"
#include "quarvel/common/text.hpp"
#include "quarvel/manifest/sha256_stream.hpp"
#include "quarvel/manifest/tree_paths.hpp"

namespace quarvel::publish {

using namespace client;
namespace {

// A file whose bytes are not those the manifest lists.
ClientError integrity(std::string message) { return failed(std::move(message), ClientError::Kind::Integrity); }
// A manifest that names a file it must not.
ClientError malformed(std::string message) { return failed(std::move(message), ClientError::Kind::Malformed); }

using Json = nlohmann::json;
using common::quoted_form;

// Base64, standard alphabet, padded, no whitespace: as parse_envelope reads it.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Each full group of three bytes becomes four characters, and a trailing one or two bytes become
// two or three characters plus padding. Example: 4 bytes reserve (4+2)/3*4 = 8 characters, one
// group gives 4, and the last byte gives 2 characters and "==".
std::string base64_encode(std::span<const std::uint8_t> in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    // Packs the three bytes big-endian into 24 bits; the shifts 18, 12, 6 and 0 then take four
    // 6-bit indices into the alphabet.
    const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(v >> s) & 63]);
  }
  if (const std::size_t rest = in.size() - i; rest > 0) {
    std::uint32_t v = std::uint32_t{in[i]} << 16;
    if (rest == 2) v |= std::uint32_t{in[i + 1]} << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    // With one byte left, only 12 bits are real, so the third character is padding too, giving
    // "=="; with two bytes left, only the fourth is '='.
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// A pin is written as an object with exactly the keys "sha256" and "size".
Json pin_json(const Pin& pin) {
  Json j = Json::object();
  j["sha256"] = pin.sha256;
  j["size"] = pin.size;
  return j;
}

}  // namespace

// Serializes the payload as compact JSON with nlohmann's default object, which keeps keys in
// sorted order. The same payload therefore always yields the same bytes, and these are the bytes
// that get signed. Catalogs become one object keyed by namespace.
std::string payload_json(const EnvelopePayload& payload) {
  Json j = Json::object();
  j["version"] = payload.version;
  j["expires"] = format_utc(payload.expires);
  j["key_id"] = payload.key_id;
  j["tree_id"] = payload.tree_id;
  j["manifest"] = pin_json(payload.manifest);
  j["boot_pack"] = pin_json(payload.boot_pack);
  Json catalogs = Json::object();
  for (const auto& [ns, pin] : payload.catalogs) catalogs[ns] = pin_json(pin);
  j["catalogs"] = std::move(catalogs);
  return j.dump();
}

std::expected<std::string, ClientError> make_envelope(EnvelopePayload payload,
                                                      std::span<const PrivateKey* const> keys) {
  // An empty key list is refused, so every envelope carries at least one signature.
  if (keys.empty()) return std::unexpected(failed("no key to sign with"));
  // The first key's id goes into the payload before it is serialized, so the signed bytes name it.
  payload.key_id = keys.front()->public_key().id;
  const std::string text = payload_json(payload);
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  // Every key signs this same message, built from the payload type and the exact payload bytes.
  // The first signing failure returns an error, and no envelope is made.
  const std::vector<std::uint8_t> message = signed_message(kEnvelopePayloadType, bytes);
  Json signatures = Json::array();
  for (const PrivateKey* key : keys) {
    auto sig = key->sign(message);
    if (!sig) return std::unexpected(std::move(sig.error()));
    Json s = Json::object();
    s["keyid"] = key->public_key().id;
    s["sig"] = base64_encode(*sig);
    signatures.push_back(std::move(s));
  }
  Json envelope = Json::object();
  envelope["payloadType"] = kEnvelopePayloadType;
  // The payload travels as base64 of the very bytes that were signed, so a reader checks the
  // signature over the decoded bytes and not over a re-serialization.
  envelope["payload"] = base64_encode(bytes);
  envelope["signatures"] = std::move(signatures);
  // Indented by two spaces with a trailing newline, since this text is what gets written to the
  // envelope file.
  return envelope.dump(2) + "\n";
}

// ---- pinning and signing a tree ----

std::expected<TreePins, ClientError> pin_tree(Store& store, std::span<const std::uint8_t> manifest_bytes) {
  // The manifest is parsed first. Then the manifest bytes, the boot pack and each catalog the
  // manifest lists are pinned by digest and size. Every path from the manifest is checked before
  // anything is read from it.
  auto m = read_manifest(manifest_bytes, store.location(kManifestPath));
  if (!m) return std::unexpected(std::move(m.error()));
  TreePins pins;
  pins.manifest = pin_of(manifest_bytes);

  const RecordLocation boot_pack = boot_pack_of(*m);
  // Holds the boot pack's path and the pin the manifest claims for it, to compare against what is
  // actually stored.
  const struct {
    std::string url;
    Pin pin;
  } boot{boot_pack.rel, {boot_pack.digest_text, boot_pack.size}};
  if (auto reason = unsafe_relative_path(boot.url)) {
    return std::unexpected(malformed(fmt::format("{}: boot pack url {}: {}", quoted_form(store.location(kManifestPath)),
                                              quoted_form(boot.url), *reason)));
  }
  manifest::Sha256Stream hasher;
  // Hashes chunk by chunk as the store streams the file, so the boot pack is never held whole; the
  // stream reports the total length.
  auto length = store.stream(boot.url, [&](std::span<const std::uint8_t> chunk) { hasher.update(chunk); });
  if (!length) return std::unexpected(std::move(length.error()));
  const auto digest = hasher.finish();
  if (!digest) return std::unexpected(failed("SHA-256 failed"));
  pins.boot_pack = Pin{manifest::hex_lower(*digest), *length};
  // A difference in either digest or size is an integrity error.
  if (pins.boot_pack != boot.pin) {
    return std::unexpected(integrity(fmt::format("{}: boot pack does not match the manifest",
                                              quoted_form(store.location(boot.url)))));
  }
  auto catalogs = catalogs_of(store, *m);
  if (!catalogs) return std::unexpected(std::move(catalogs.error()));
  for (const auto& [ns, slug, rel] : *catalogs) {
    if (auto reason = unsafe_relative_path(rel)) {
      return std::unexpected(malformed(fmt::format("{}: catalog {}: {}", quoted_form(store.location(kManifestPath)),
                                                quoted_form(rel), *reason)));
    }
    // Each catalog read is bounded by the store's catalog limit; an oversized or missing catalog
    // fails the whole pinning.
    auto bytes = store.fetch(rel, catalog_limit(store));
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    pins.catalogs.emplace(ns, pin_of(*bytes));
  }
  return pins;
}

std::expected<TreePins, ClientError> pin_tree(Store& store) {
  // The manifest read is bounded by the store's manifest limit before it is parsed and pinned.
  auto bytes = store.fetch(kManifestPath, manifest_limit(store));
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return pin_tree(store, *bytes);
}

std::expected<std::string, ClientError> sign_pins(const TreePins& pins, const PrivateKey& key,
                                                  const SignOptions& options) {
  // The new version is previous + 1, so a previous version at the maximum would wrap to 0; it is
  // refused here instead.
  if (options.previous_version == ~std::uint64_t{0}) {
    return std::unexpected(failed("the previous version is the highest there is"));
  }
  // Without a given time, the current time floored to whole seconds is used.
  const auto now = options.now.value_or(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
  // Far beyond any use; keeps the year within four digits.
  const auto latest = std::chrono::sys_days{std::chrono::year{9999} / 12 / 31};
  // `room` is the span left before the cap. Comparing `expires_in` against it before adding keeps
  // `now + expires_in` from passing the cap or overflowing.
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(latest - now);
  EnvelopePayload payload;
  // An empty tree id draws a fresh random one. A given id must be exactly `kTreeIdLength`
  // lowercase hex digits, so a re-signed tree keeps its id.
  if (options.tree_id.empty()) {
    auto id = new_tree_id();
    if (!id) return std::unexpected(std::move(id.error()));
    payload.tree_id = std::move(*id);
  } else if (!manifest::is_lower_hex(options.tree_id, kTreeIdLength)) {
    return std::unexpected(failed(fmt::format("tree id {}: not {} lowercase hex digits",
                                              quoted_form(options.tree_id), kTreeIdLength)));
  } else {
    payload.tree_id = options.tree_id;
  }
  payload.version = options.previous_version + 1;
  // Example: when `expires_in` equals or exceeds `room`, expiry is exactly the start of
  // 9999-12-31; otherwise it is `now + expires_in`.
  payload.expires = options.expires_in >= room ? std::chrono::sys_seconds(latest) : now + options.expires_in;
  payload.manifest = pins.manifest;
  payload.boot_pack = pins.boot_pack;
  payload.catalogs = pins.catalogs;
  // A one-element array, passed on as a span of a single key.
  const PrivateKey* keys[] = {&key};
  return make_envelope(std::move(payload), keys);
}

std::expected<std::string, ClientError> new_tree_id() {
  // Half as many bytes as the id has digits, because hex_lower writes two digits per byte.
  std::array<std::uint8_t, kTreeIdLength / 2> raw{};
  // RAND_bytes returns 1 only on success; any other value means no id.
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
    return std::unexpected(failed("no random bytes for a tree id"));
  }
  return manifest::hex_lower(raw);
}

std::expected<PreviousEnvelope, ClientError> previous_envelope(Store& store) {
  auto bytes = store.fetch(manifest::kEnvelopeFile, kMaxEnvelopeSize);
  if (!bytes) {
    // With no envelope yet, the default PreviousEnvelope is returned and signing starts afresh.
    if (bytes.error().kind == ClientError::Kind::NotFound) return PreviousEnvelope{};
    return std::unexpected(std::move(bytes.error()));
  }
  // When an earlier envelope format yields a version, that version is kept with an empty tree id
  // and no envelope, so the next signing draws a new tree id.
  if (const auto version = earlier_envelope_version(*bytes)) return PreviousEnvelope{*version, {}, std::nullopt};
  auto env = parse_envelope(*bytes);
  if (!env) {
    // Any other unreadable envelope is Malformed, prefixed with where it was read from.
    return std::unexpected(ClientError{ClientError::Kind::Malformed,
                                       fmt::format("{}: {}", quoted_form(store.location(manifest::kEnvelopeFile)),
                                                   env.error().message)});
  }
  // Carries the version and tree id forward, so the next signature continues the same tree with
  // the next version.
  PreviousEnvelope previous{env->payload.version, env->payload.tree_id, std::nullopt};
  previous.envelope = std::move(*env);
  return previous;
}

std::expected<Envelope, ClientError> sign_directory(const std::filesystem::path& dist, const PrivateKey& key,
                                                    std::chrono::seconds expires_in) {
  // The order matters: read the previous envelope, pin the tree as it is, sign, write, and read
  // the result back.
  auto store = make_directory_store(dist);
  auto previous = previous_envelope(*store);
  if (!previous) {
    // Any failure to read the old envelope stops signing rather than silently restarting at
    // version 1.
    return std::unexpected(failed(previous.error().message +
                                  "; the envelope there does not read (move it away to start again at version 1)"));
  }
  auto pins = pin_tree(*store);
  if (!pins) return std::unexpected(std::move(pins.error()));
  SignOptions options;
  options.expires_in = expires_in;
  options.previous_version = previous->version;
  options.tree_id = previous->tree_id;
  auto text = sign_pins(*pins, key, options);
  if (!text) return std::unexpected(std::move(text.error()));
  const std::filesystem::path target = dist / manifest::kEnvelopeFile;
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text->data()), text->size());
  if (auto published = common::publish_file(target, bytes); !published) {
    return std::unexpected(failed(fmt::format("{}: {}", quoted_form(target.string()), published.error().to_string())));
  }
  // Parses the bytes just written, so the caller gets the envelope exactly as a reader would see
  // it.
  auto env = parse_envelope(bytes);
  if (!env) return std::unexpected(std::move(env.error()));
  return std::move(*env);
}

// ---- what verify says of an envelope ----

EnvelopeStatus inspect_envelope(Store& store) {
  // Starts as not present with no problems; each failure below is recorded as a problem and
  // returned, with no error thrown.
  EnvelopeStatus status;
  const std::string env_at = quoted_form(store.location(manifest::kEnvelopeFile));
  auto bytes = store.fetch(manifest::kEnvelopeFile, kMaxEnvelopeSize);
  if (!bytes) {
    // An absent envelope leaves the status as not present with no problems.
    if (bytes.error().kind == ClientError::Kind::NotFound) return status;
    status.present = true;
    // A too-large envelope gets its own message naming the limit; any other read error keeps its
    // message.
    status.problems.push_back(bytes.error().kind == ClientError::Kind::TooLarge
                                  ? fmt::format("{}: envelope larger than {} bytes", env_at, kMaxEnvelopeSize)
                                  : bytes.error().message);
    return status;
  }
  status.present = true;
  auto env = parse_envelope(*bytes);
  if (!env) {
    status.problems.push_back(fmt::format("{}: not a readable envelope: {}", env_at, env.error().message));
    return status;
  }
  status.envelope = std::move(*env);
  // When the tree itself fails to pin (bad manifest, boot pack not matching its manifest), that is
  // the only problem recorded and no comparison is made.
  auto pins = pin_tree(store);
  if (!pins) {
    status.problems.push_back(pins.error().message);
    return status;
  }
  const EnvelopePayload& payload = status.envelope->payload;
  // Every mismatch is collected rather than stopping at the first.
  if (pins->manifest != payload.manifest) {
    status.problems.push_back(fmt::format("{}: the manifest does not match the envelope {}",
                                          quoted_form(store.location(kManifestPath)), env_at));
  }
  if (pins->boot_pack != payload.boot_pack) {
    status.problems.push_back(fmt::format("{}: boot pack does not match the envelope", env_at));
  }
  // Catalogs the tree has: each must be in the envelope with an equal pin.
  for (const auto& [ns, pin] : pins->catalogs) {
    const auto it = payload.catalogs.find(ns);
    if (it == payload.catalogs.end()) {
      status.problems.push_back(fmt::format("{}: catalog {} is not pinned by the envelope", env_at, ns));
    } else if (it->second != pin) {
      status.problems.push_back(fmt::format("{}: catalog {} does not match the envelope", env_at, ns));
    }
  }
  // Then the reverse: catalogs the envelope pins that the manifest no longer lists.
  for (const auto& [ns, pin] : payload.catalogs) {
    if (!pins->catalogs.contains(ns)) {
      status.problems.push_back(fmt::format("{}: the envelope pins catalog {}, which the manifest does not list",
                                            env_at, ns));
    }
  }
  return status;
}

}  // namespace quarvel::publish
