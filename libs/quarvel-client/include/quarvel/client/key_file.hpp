#pragma once
// What reading a key file takes, for the public keys a client trusts and the private keys
// a host signs with: the file read with its size and mode checks, the PEM block's label,
// and the name of an OpenSSL key type. Errors are one line naming the file.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "quarvel/client/trust.hpp"

struct evp_pkey_st;  // OpenSSL's EVP_PKEY

namespace quarvel::client {

/// The most bytes of a key file read.
inline constexpr std::uint64_t kMaxKeyFileSize = std::uint64_t{64} << 10;

/// "NAME: text", the name in quoted form, as an error of `kind` (Malformed for text that
/// is not a key of the kind asked for).
[[nodiscard]] ClientError key_file_error(std::string_view name, std::string_view text,
                                         ClientError::Kind kind = ClientError::Kind::Failed);

/// A key file's bytes: a regular file (not a FIFO or a device), at most kMaxKeyFileSize;
/// `private_key` also refuses one its group or others may read, as ssh does.
[[nodiscard]] std::expected<std::string, ClientError> read_key_file(const std::filesystem::path& path,
                                                                    bool private_key);

/// The type of a PEM block ("PRIVATE KEY", "PUBLIC KEY", "RSA PRIVATE KEY", ...), or empty
/// when the text is not PEM.
[[nodiscard]] std::string pem_label(std::string_view pem);

/// "an RSA key", "an EC key", ... for an OpenSSL key's base id (EVP_PKEY_get_base_id).
[[nodiscard]] std::string key_type_name(int base_id);

/// The public half of an OpenSSL Ed25519 key; nullopt when it has none of 32 bytes.
[[nodiscard]] std::optional<PublicKey> public_key_of(evp_pkey_st* pkey);

}  // namespace quarvel::client
