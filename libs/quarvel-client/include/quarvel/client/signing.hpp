#pragma once
// Signed trees: a publisher's Ed25519 key vouches for a tree through a small envelope
// beside manifest.json (manifest.sig). The envelope's payload pins the manifest, every
// catalog and the boot pack by SHA-256 and size, carries a version that only grows and an
// expiry, and is signed over exactly its bytes. manifest.json itself is unchanged, so a
// client that does not check signatures reads the tree as before.
//
// A client that trusts some keys opens the tree through a TrustedStore, which, before
// anything else is believed:
//   1. reads the envelope under a size cap;
//   2. checks that a trusted key signed it;
//   3. checks manifest.json against its pin (a mismatch fetches both once more: a
//      republish may have come between the two reads);
//   4. checks that the manifest's boot pack and catalogs are the ones pinned, and then
//      hashes every catalog and the boot pack as they are read, refusing one that differs;
//   5. refuses an expired envelope;
//   6. refuses a version lower than the highest this client accepted for the tree, and the
//      same version with other envelope bytes; the version is recorded in the client's
//      state directory once the caller has checked what it reads (commit()).
//
// Envelope (JSON, at most kMaxEnvelopeSize bytes):
//   {"payload_type": "application/vnd.quarvel.tree+json",
//    "payload": "<base64 of the payload JSON>",
//    "signatures": [{"key_id": "<hex>", "sig": "<base64 Ed25519 signature>"}]}
// Payload: {"version": N, "expires": "YYYY-MM-DDTHH:MM:SSZ", "key_id": "<hex>",
//           "manifest": {"sha256", "size"}, "boot_pack": {"sha256", "size"},
//           "catalogs": {"<namespace label>": {"sha256", "size"}, ...}}
// Each signature covers the payload type and the payload bytes, framed with their lengths
// after a fixed context string, so no other message signed by the key reads as one.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quarvel/client/store.hpp"

namespace quarvel::client {

// Errors are ClientError, one line each: a key or envelope text that does not read is
// Malformed, a key file that is not there NotFound (too long: TooLarge), and a failure to
// generate, encode, sign or write is Failed. TrustedStore's refusals are Untrusted (no
// trusted signature, expired, rolled back, replayed, files the envelope does not cover) or
// Integrity (a pinned file whose bytes differ).

inline constexpr std::string_view kEnvelopePayloadType = "application/vnd.quarvel.tree+json";
/// The most bytes of an envelope a client reads; a larger one is refused.
inline constexpr std::uint64_t kMaxEnvelopeSize = std::uint64_t{1} << 20;
/// The most bytes of a key file read.
inline constexpr std::uint64_t kMaxKeyFileSize = std::uint64_t{64} << 10;
/// The most bytes of a state file read.
inline constexpr std::uint64_t kMaxStateFileSize = std::uint64_t{64} << 10;

/// An Ed25519 public key and its id: the lowercase hex SHA-256 of its 32 raw bytes.
struct PublicKey {
  std::array<std::uint8_t, 32> raw{};
  std::string id;
  /// From the 32 raw bytes.
  [[nodiscard]] static PublicKey from_raw(std::span<const std::uint8_t, 32> raw);
};

/// An Ed25519 private key, held by OpenSSL.
class PrivateKey {
 public:
  PrivateKey(PrivateKey&&) noexcept;
  PrivateKey& operator=(PrivateKey&&) noexcept;
  ~PrivateKey();
  /// A new random key.
  [[nodiscard]] static std::expected<PrivateKey, ClientError> generate();
  [[nodiscard]] const PublicKey& public_key() const { return public_; }
  /// The Ed25519 signature of `message`.
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, ClientError> sign(
      std::span<const std::uint8_t> message) const;
  /// PKCS#8 PEM of the private key; SubjectPublicKeyInfo PEM of the public key.
  [[nodiscard]] std::expected<std::string, ClientError> private_pem() const;
  [[nodiscard]] std::expected<std::string, ClientError> public_pem() const;

  struct Impl;

 private:
  explicit PrivateKey(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  PublicKey public_;
  friend std::expected<PrivateKey, ClientError> parse_private_key_pem(std::string_view,
                                                                      std::string_view);
};

/// Whether `signature` is `key`'s Ed25519 signature of `message`.
[[nodiscard]] bool verify_signature(const PublicKey& key, std::span<const std::uint8_t> message,
                                    std::span<const std::uint8_t> signature);

/// Keys from PEM text; `name` (the file) leads every error. Refused: text that is not PEM,
/// a public key where a private key is expected and the reverse, an encrypted key, a key
/// of another type (RSA, EC).
[[nodiscard]] std::expected<PrivateKey, ClientError> parse_private_key_pem(std::string_view pem,
                                                                           std::string_view name);
[[nodiscard]] std::expected<PublicKey, ClientError> parse_public_key_pem(std::string_view pem,
                                                                         std::string_view name);
/// Keys from files, at most kMaxKeyFileSize bytes, not a FIFO or a device. A private key
/// file that its group or others may read is refused, as ssh refuses one.
[[nodiscard]] std::expected<PrivateKey, ClientError> load_private_key(const std::filesystem::path& path);
[[nodiscard]] std::expected<PublicKey, ClientError> load_public_key(const std::filesystem::path& path);

/// Writes a new key: the private key at `path` (created exclusively, mode 0600) and its
/// public key at `path`.pub (created exclusively). Neither file is overwritten; a failure
/// after the private key was written removes it. Returns the key's id.
[[nodiscard]] std::expected<std::string, ClientError> write_new_key(const std::filesystem::path& path);

/// A file's pin: its SHA-256 (lowercase hex) and size.
struct Pin {
  std::string sha256;
  std::uint64_t size = 0;
  friend bool operator==(const Pin&, const Pin&) = default;
};
[[nodiscard]] Pin pin_of(std::span<const std::uint8_t> bytes);

/// What a signature vouches for.
struct EnvelopePayload {
  std::uint64_t version = 0;
  std::chrono::sys_seconds expires{};
  std::string key_id;
  Pin manifest;
  Pin boot_pack;
  std::map<std::string, Pin, std::less<>> catalogs;  // by namespace label; empty for layout 1
  friend bool operator==(const EnvelopePayload&, const EnvelopePayload&) = default;
};

struct EnvelopeSignature {
  std::string key_id;
  std::vector<std::uint8_t> sig;
};

/// An envelope as read: the payload's bytes exactly as signed, and what they say.
struct Envelope {
  std::string payload_type;
  std::vector<std::uint8_t> payload_bytes;
  EnvelopePayload payload;
  std::vector<EnvelopeSignature> signatures;
};

/// "YYYY-MM-DDTHH:MM:SSZ".
[[nodiscard]] std::string format_utc(std::chrono::sys_seconds t);
[[nodiscard]] std::optional<std::chrono::sys_seconds> parse_utc(std::string_view text);

/// The payload's JSON text.
[[nodiscard]] std::string payload_json(const EnvelopePayload& payload);
/// The bytes a signature covers: a context string, then the payload type and the payload,
/// each after its length.
[[nodiscard]] std::vector<std::uint8_t> signed_message(std::string_view payload_type,
                                                       std::span<const std::uint8_t> payload);
/// The envelope's JSON, signed by each of `keys` (at least one); the payload's key_id is
/// the first key's.
[[nodiscard]] std::expected<std::string, ClientError> make_envelope(EnvelopePayload payload,
                                                                    std::span<const PrivateKey* const> keys);
/// Reads an envelope strictly: the members above and nothing else, base64 without
/// whitespace, a payload that reads as the document above. Does not check signatures.
[[nodiscard]] std::expected<Envelope, ClientError> parse_envelope(std::span<const std::uint8_t> bytes);

/// The pins of the tree in `store` as it is now: manifest.json's bytes, the boot pack
/// and (layout 2) every namespace's catalog, each fetched and hashed.
struct TreePins {
  Pin manifest;
  Pin boot_pack;
  std::map<std::string, Pin, std::less<>> catalogs;
};
[[nodiscard]] std::expected<TreePins, ClientError> pin_tree(Store& store);
/// The same for manifest bytes held by the caller (e.g. one about to be published): the
/// boot pack and catalogs it names are fetched from `store`.
[[nodiscard]] std::expected<TreePins, ClientError> pin_tree(Store& store,
                                                            std::span<const std::uint8_t> manifest_bytes);

struct SignOptions {
  std::chrono::seconds expires_in = std::chrono::days{30};
  /// The version of the envelope this one replaces (0: none); the new one is one more.
  std::uint64_t previous_version = 0;
  /// The time expiry counts from; now when unset.
  std::optional<std::chrono::sys_seconds> now;
};
/// The envelope that vouches for `pins`, signed by `key`.
[[nodiscard]] std::expected<std::string, ClientError> sign_pins(const TreePins& pins,
                                                                const PrivateKey& key,
                                                                const SignOptions& options);

/// The version of the envelope in `store`: 0 when there is none, an error when one is
/// there but does not read.
[[nodiscard]] std::expected<std::uint64_t, ClientError> envelope_version(Store& store);

/// Signs the tree in the local directory `dist` and publishes manifest.sig there
/// atomically; the version is one more than that of the envelope already there.
[[nodiscard]] std::expected<Envelope, ClientError> sign_directory(const std::filesystem::path& dist,
                                                                  const PrivateKey& key,
                                                                  std::chrono::seconds expires_in);

/// $XDG_STATE_HOME/quarvel, or ~/.local/state/quarvel; empty when neither is known.
[[nodiscard]] std::filesystem::path default_state_dir();

struct TrustOptions {
  std::vector<PublicKey> keys;  // any one valid signature by one of them suffices
  /// Where the highest accepted version of each tree is kept; default_state_dir() when empty.
  std::filesystem::path state_dir;
  /// The time expiry is judged at; now when unset.
  std::optional<std::chrono::sys_seconds> now;
};

/// A store that believes only what a trusted envelope vouches for (see the top of this
/// file). manifest.json and manifest.sig read through it are the bytes that were checked;
/// catalogs and the boot pack are hashed as they are read, and one that differs from its
/// pin is an error naming it. Everything else passes through: shards are checked by the
/// catalogs (or the layout-1 manifest) they are read through.
class TrustedStore final : public Store {
 public:
  /// Checks 1 to 6 (6 without recording). Errors are one line naming the file or URL.
  [[nodiscard]] static std::expected<std::unique_ptr<TrustedStore>, ClientError> open(
      std::unique_ptr<Store> inner, TrustOptions options);
  ~TrustedStore() override;

  [[nodiscard]] const Envelope& envelope() const { return envelope_; }
  /// The id of the trusted key whose signature was accepted.
  [[nodiscard]] const std::string& signer() const { return signer_; }
  /// Records the envelope's version as the highest accepted for this tree. Call once what
  /// was read through the store has checked.
  [[nodiscard]] std::expected<void, ClientError> commit();

  std::string location(std::string_view rel) const override;
  std::expected<std::vector<std::uint8_t>, ClientError> fetch(std::string_view rel,
                                                              std::uint64_t max_size) override;
  std::expected<std::uint64_t, ClientError> stream(std::string_view rel, const ChunkSink& sink) override;
  std::optional<std::filesystem::path> local_path(std::string_view rel) const override;
  std::vector<std::pair<dev_t, ino_t>> files_read() const override;
  void fetch_many(std::span<const FetchRequest> requests, std::size_t parallel,
                  const FetchDone& on_done) override;
  std::optional<std::uint64_t> size_of(std::string_view rel) override;

 private:
  struct Pinned {
    std::string what;  // "boot pack", "catalog eor/local"
    Pin pin;
  };
  TrustedStore(std::unique_ptr<Store> inner, TrustOptions options);
  std::expected<void, ClientError> check_all();
  std::expected<void, ClientError> check_pinned(std::string_view rel, const Pinned& pinned,
                                                std::span<const std::uint8_t> bytes) const;

  std::unique_ptr<Store> inner_;
  TrustOptions options_;
  Envelope envelope_;
  std::vector<std::uint8_t> envelope_bytes_;
  std::vector<std::uint8_t> manifest_bytes_;
  std::string signer_;
  std::map<std::string, Pinned, std::less<>> pinned_;  // by path in the tree
  std::string location_;  // the tree's manifest as an absolute path or a URL: the state's key
  std::filesystem::path state_file_;
};

/// Describes the envelope of a tree for `verify`, without trusting it.
struct EnvelopeStatus {
  bool present = false;
  std::optional<Envelope> envelope;  // when it read
  /// What is wrong with it against the tree as it is (empty when it matches): it does not
  /// read, the manifest, boot pack or a catalog differs, a catalog is missing from it.
  std::vector<std::string> problems;
};
[[nodiscard]] EnvelopeStatus inspect_envelope(Store& store);

}  // namespace quarvel::client
