#pragma once
// Signing trees, the host's side of trust.hpp: Ed25519 private keys (generated, read from
// and written to PEM files), the pins of a tree, and the envelope that vouches for them.
// A client checks what is signed here through quarvel/client/trust.hpp.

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

#include "quarvel/client/key_file.hpp"
#include "quarvel/client/store.hpp"
#include "quarvel/client/trust.hpp"

namespace quarvel::publish {

using client::ClientError;
using client::Envelope;
using client::EnvelopePayload;
using client::Pin;
using client::PublicKey;
using client::Store;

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

/// A private key from PEM text; `name` (the file) leads every error. Refused: text that
/// is not PEM, a public key, an encrypted key, a key of another type (RSA, EC).
[[nodiscard]] std::expected<PrivateKey, ClientError> parse_private_key_pem(std::string_view pem,
                                                                           std::string_view name);
/// A private key from a file of at most client::kMaxKeyFileSize bytes, not a FIFO or a
/// device. A file that its group or others may read is refused, as ssh refuses one.
[[nodiscard]] std::expected<PrivateKey, ClientError> load_private_key(const std::filesystem::path& path);

/// Writes a new key: the private key at `path` (created exclusively, mode 0600) and its
/// public key at `path`.pub (created exclusively). Neither file is overwritten; a failure
/// after the private key was written removes it. Returns the key's id.
[[nodiscard]] std::expected<std::string, ClientError> write_new_key(const std::filesystem::path& path);

/// The payload's JSON text.
[[nodiscard]] std::string payload_json(const EnvelopePayload& payload);
/// The envelope's JSON, signed by each of `keys` (at least one); the payload's key_id is
/// the first key's.
[[nodiscard]] std::expected<std::string, ClientError> make_envelope(EnvelopePayload payload,
                                                                    std::span<const PrivateKey* const> keys);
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
  /// The tree's identifier (client::kTreeIdLength lowercase hex digits), kept from the
  /// envelope this one replaces; empty for a tree signed for the first time, which draws a
  /// new one.
  std::string tree_id;
  /// The time expiry counts from; now when unset.
  std::optional<std::chrono::sys_seconds> now;
};
/// The envelope that vouches for `pins`, signed by `key`.
[[nodiscard]] std::expected<std::string, ClientError> sign_pins(const TreePins& pins,
                                                                const PrivateKey& key,
                                                                const SignOptions& options);

/// A new tree identifier: 128 random bits in lowercase hex.
[[nodiscard]] std::expected<std::string, ClientError> new_tree_id();

/// What the next signature of a tree continues from: the version and identifier of the
/// envelope in place. None: version 0, no identifier. One of the earlier form: its
/// version and no identifier (signing again names the tree anew). Otherwise both, and
/// the envelope as read.
struct PreviousEnvelope {
  std::uint64_t version = 0;
  std::string tree_id;
  std::optional<Envelope> envelope;
};
/// The envelope in `store` as above; an error when one is there but does not read.
[[nodiscard]] std::expected<PreviousEnvelope, ClientError> previous_envelope(Store& store);

/// Signs the tree in the local directory `dist` and publishes manifest.sig there
/// atomically; the version is one more than that of the envelope already there, whose
/// tree identifier it keeps.
[[nodiscard]] std::expected<Envelope, ClientError> sign_directory(const std::filesystem::path& dist,
                                                                  const PrivateKey& key,
                                                                  std::chrono::seconds expires_in);

/// Describes the envelope of a tree for `verify`, without trusting it.
struct EnvelopeStatus {
  bool present = false;
  std::optional<Envelope> envelope;  // when it read
  /// What is wrong with it against the tree as it is (empty when it matches): it does not
  /// read, the manifest, boot pack or a catalog differs, a catalog is missing from it.
  std::vector<std::string> problems;
};
[[nodiscard]] EnvelopeStatus inspect_envelope(Store& store);

}  // namespace quarvel::publish
