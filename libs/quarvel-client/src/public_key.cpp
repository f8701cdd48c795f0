// Ed25519 public keys: reading them from PEM and checking signatures (OpenSSL 3).

#include <memory>
#include <string>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "quarvel/client/key_file.hpp"
#include "quarvel/client/trust.hpp"
#include "quarvel/manifest/keys.hpp"

namespace quarvel::client {
namespace {

// Deleters that let unique_ptr free the OpenSSL objects on every return path.
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// Refuses passphrases: a public key has none.
int no_passphrase(char*, int, int, void*) { return -1; }

}  // namespace

// The key's id is the hex SHA-256 of its 32 raw bytes.
PublicKey PublicKey::from_raw(std::span<const std::uint8_t, 32> raw) {
  PublicKey key;
  std::copy(raw.begin(), raw.end(), key.raw.begin());
  key.id = manifest::sha256_hex(std::span<const std::uint8_t>(key.raw));
  return key;
}

bool verify_signature(const PublicKey& key, std::span<const std::uint8_t> message,
                      std::span<const std::uint8_t> signature) {
  // An Ed25519 signature is 64 bytes; any other length fails before OpenSSL is called.
  if (signature.size() != 64) return false;
  PkeyPtr pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.raw.data(), key.raw.size()));
  MdCtxPtr ctx(EVP_MD_CTX_new());
  // Ed25519 is verified in one shot, so no digest is named and EVP_DigestVerify takes the whole
  // message; a setup failure reads as a bad signature.
  if (!pkey || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    return false;
  }
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                          message.size()) == 1;
}

std::expected<PublicKey, ClientError> parse_public_key_pem(std::string_view pem, std::string_view name) {
  const std::string label = pem_label(pem);
  if (label.empty()) return std::unexpected(key_file_error(name, "not a PEM key file", ClientError::Kind::Malformed));
  // Checked before parsing so a private key gets its own message; the suffix also matches labels
  // such as "ENCRYPTED PRIVATE KEY".
  if (label.ends_with("PRIVATE KEY")) {
    return std::unexpected(key_file_error(name, "a private key, where a public key is expected (give KEY.pub)", ClientError::Kind::Malformed));
  }
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  PkeyPtr pkey;
  // The callback refuses any passphrase prompt; if the BIO cannot be made, pkey stays empty and
  // the error below is returned.
  if (bio) pkey.reset(PEM_read_bio_PUBKEY(bio.get(), nullptr, &no_passphrase, nullptr));
  if (!pkey) return std::unexpected(key_file_error(name, "not a readable PEM public key", ClientError::Kind::Malformed));
  // Other key types are refused by name, for example "an RSA key, not an Ed25519 key".
  if (EVP_PKEY_get_base_id(pkey.get()) != EVP_PKEY_ED25519) {
    return std::unexpected(key_file_error(name, key_type_name(EVP_PKEY_get_base_id(pkey.get())) + ", not an Ed25519 key", ClientError::Kind::Malformed));
  }
  auto pub = public_key_of(pkey.get());
  if (!pub) return std::unexpected(key_file_error(name, "not a readable Ed25519 key", ClientError::Kind::Malformed));
  return std::move(*pub);
}

std::expected<PublicKey, ClientError> load_public_key(const std::filesystem::path& path) {
  // private_key false skips the permission check, which applies only to private keys.
  auto text = read_key_file(path, /*private_key=*/false);
  if (!text) return std::unexpected(std::move(text.error()));
  return parse_public_key_pem(*text, common::path_to_utf8(path));
}

}  // namespace quarvel::client
