#pragma once
// Checking signed trees (the host signs them: quarvel/publish/signing.hpp). A publisher's
// Ed25519 key vouches for a tree through a small envelope beside manifest.json
// (manifest.sig). The envelope's payload pins the manifest, every catalog and the boot pack
// by SHA-256 and size, names the tree, carries a version that only grows and an expiry,
// and is signed over exactly its bytes. manifest.json itself is unchanged, so a client
// that does not check signatures reads the tree as before.
//
// A client that trusts some keys opens the tree through a TrustedStore, which, before
// anything else is believed:
//   1. reads the envelope under a size cap;
//   2. checks that a trusted key signed it;
//   3. checks manifest.json against its pin (a mismatch fetches both once more: a
//      republish may have come between the two reads);
//   4. checks that the manifest's boot pack and catalogs are the ones pinned, and then
//      hashes every catalog, the boot pack and the closure index's directory (pinned by
//      the manifest itself) as they are read, refusing one that differs;
//   5. refuses an expired envelope;
//   6. refuses a version lower than the highest this client accepted for the tree, and the
//      same version with other envelope bytes; the version is recorded in the client's
//      state directory once the caller has checked what it reads (commit()). A tree is
//      known by the identifier its envelope names and the key that signed it, not by where
//      it was read: every URL, bucket, mirror and copy of one tree shares one history.
//
// The envelope is a DSSE envelope (JSON, at most kMaxEnvelopeSize bytes), so any DSSE
// verifier checks it with the tree's public key:
//   {"payloadType": "application/vnd.quarvel.tree+json",
//    "payload": "<base64 of the payload JSON>",
//    "signatures": [{"keyid": "<hex>", "sig": "<base64 Ed25519 signature>"}]}
// Each signature covers DSSE's pre-authentication encoding of the type and the payload:
//   "DSSEv1 " LEN(type) " " type " " LEN(payload) " " payload   (LEN in ASCII decimal)
// Payload: {"version": N, "expires": "YYYY-MM-DDTHH:MM:SSZ", "key_id": "<hex>",
//           "tree_id": "<32 lowercase hex digits>",
//           "manifest": {"sha256", "size"}, "boot_pack": {"sha256", "size"},
//           "catalogs": {"<namespace label>": {"sha256", "size"}, ...}}
// The tree's identifier is drawn at random when a tree is first signed and every later
// signature of the tree keeps it. An envelope of the earlier form (members payload_type
// and key_id, its own framing of the signed bytes) is refused with a line that says to
// sign the tree again.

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

inline constexpr std::string_view kEnvelopePayloadType = "application/vnd.quarvel.tree+json";
/// The most bytes of an envelope a client reads; a larger one is refused.
inline constexpr std::uint64_t kMaxEnvelopeSize = std::uint64_t{1} << 20;
/// The most bytes of a state file read.
inline constexpr std::uint64_t kMaxStateFileSize = std::uint64_t{64} << 10;

/// An Ed25519 public key and its id: the lowercase hex SHA-256 of its 32 raw bytes.
struct PublicKey {
  std::array<std::uint8_t, 32> raw{};
  std::string id;
  /// From the 32 raw bytes.
  [[nodiscard]] static PublicKey from_raw(std::span<const std::uint8_t, 32> raw);
};

/// Whether `signature` is `key`'s Ed25519 signature of `message`.
[[nodiscard]] bool verify_signature(const PublicKey& key, std::span<const std::uint8_t> message,
                                    std::span<const std::uint8_t> signature);

/// A public key from PEM text; `name` (the file) leads every error. Refused: text that is
/// not PEM, a private key, a key of another type (RSA, EC).
[[nodiscard]] std::expected<PublicKey, ClientError> parse_public_key_pem(std::string_view pem,
                                                                         std::string_view name);
/// A public key from a file of at most kMaxKeyFileSize bytes, not a FIFO or a device.
[[nodiscard]] std::expected<PublicKey, ClientError> load_public_key(const std::filesystem::path& path);

/// A file's pin: its SHA-256 (lowercase hex) and size.
struct Pin {
  std::string sha256;
  std::uint64_t size = 0;
  friend bool operator==(const Pin&, const Pin&) = default;
};
[[nodiscard]] Pin pin_of(std::span<const std::uint8_t> bytes);

/// The length of a tree's identifier: 128 random bits in lowercase hex.
inline constexpr std::size_t kTreeIdLength = 32;

/// What a signature vouches for.
struct EnvelopePayload {
  std::uint64_t version = 0;
  std::chrono::sys_seconds expires{};
  std::string key_id;
  std::string tree_id;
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

/// The bytes a signature covers: DSSE's pre-authentication encoding of the payload type
/// and the payload.
[[nodiscard]] std::vector<std::uint8_t> signed_message(std::string_view payload_type,
                                                       std::span<const std::uint8_t> payload);
/// Reads an envelope strictly: the members above and nothing else, base64 without
/// whitespace, a payload that reads as the document above. Does not check signatures.
/// An envelope of the earlier form is Malformed, with a message that says to sign again.
[[nodiscard]] std::expected<Envelope, ClientError> parse_envelope(std::span<const std::uint8_t> bytes);
/// The version an envelope of the earlier form carries, for a signature that replaces it;
/// nullopt when `bytes` are not such an envelope.
[[nodiscard]] std::optional<std::uint64_t> earlier_envelope_version(std::span<const std::uint8_t> bytes);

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
  /// The id of the trusted key whose signature was accepted (the first, when several
  /// trusted keys signed).
  [[nodiscard]] const std::string& signer() const { return signers_.front(); }
  /// Records the envelope's version as the highest accepted for this tree (under each
  /// trusted key that signed it). Call once what was read through the store has checked.
  [[nodiscard]] std::expected<void, ClientError> commit();

  std::string location(std::string_view rel) const override;
  std::expected<std::vector<std::uint8_t>, ClientError> fetch(std::string_view rel,
                                                              std::uint64_t max_size) override;
  std::expected<std::uint64_t, ClientError> stream(std::string_view rel, const ChunkSink& sink) override;
  std::expected<std::uint64_t, ClientError> stream_at_most(std::string_view rel, std::uint64_t max_size,
                                                           const ChunkSink& sink) override;
  std::optional<std::filesystem::path> local_path(std::string_view rel) const override;
  std::vector<common::FileIdentity> files_read() const override;
  void fetch_many(std::span<const FetchRequest> requests, std::size_t parallel,
                  const FetchDone& on_done) override;
  void fetch_fed(FetchFeed& feed, std::size_t parallel) override;
  /// Packs pass through: each record read from one is checked against its catalog's digest.
  RangeStats fetch_ranges(std::span<const RangeRequest> requests, std::size_t parallel, const RangeSink& sink,
                          const RangeDone& done) override {
    return inner_->fetch_ranges(requests, parallel, sink, done);
  }
  RangeSupport range_support() const override { return inner_->range_support(); }

 private:
  class PinnedFeed;
  struct Pinned {
    std::string what;  // "boot pack", "catalog eor/local"
    Pin pin;
  };
  TrustedStore(std::unique_ptr<Store> inner, TrustOptions options);
  std::expected<void, ClientError> check_all();
  std::expected<void, ClientError> check_pinned(std::string_view rel, const Pinned& pinned,
                                                std::span<const std::uint8_t> bytes) const;
  /// The request as it goes to the inner store: a pinned file is read no further than
  /// one byte past its pinned size.
  [[nodiscard]] FetchRequest bounded(const FetchRequest& request) const;
  /// What a fetch of `request` (made as bounded() says) gives once checked against its pin.
  [[nodiscard]] FetchResult judged(const FetchRequest& request, FetchResult result) const;

  std::unique_ptr<Store> inner_;
  TrustOptions options_;
  Envelope envelope_;
  std::vector<std::uint8_t> envelope_bytes_;
  std::vector<std::uint8_t> manifest_bytes_;
  std::vector<std::string> signers_;  // ids of the trusted keys whose signatures hold
  std::map<std::string, Pinned, std::less<>> pinned_;  // by path in the tree
  std::string location_;  // the tree's manifest as an absolute path or a URL, for people
  std::vector<std::filesystem::path> state_files_;  // one per signer: the tree's history
};

}  // namespace quarvel::client
