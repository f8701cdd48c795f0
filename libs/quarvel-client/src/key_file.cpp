// Reading key files: shared by the client's public keys and the host's private keys.

#include "quarvel/client/key_file.hpp"

#include <cerrno>
#include <array>
#include <cstring>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "quarvel/common/file.hpp"
#include "quarvel/common/text.hpp"

namespace quarvel::client {

// Prefixes the text with the file name in common::quoted_form, so each key-file error reads "NAME:
// TEXT" with the kind the caller picks.
ClientError key_file_error(std::string_view name, std::string_view text, ClientError::Kind kind) {
  return ClientError{kind, fmt::format("{}: {}", common::quoted_form(name), text)};
}

// Returns the label of the first PEM block, or an empty string when there is no "-----BEGIN "
// marker, when anything but whitespace precedes it, when the closing dashes are missing, or when
// the label passes 64 characters. For "-----BEGIN PUBLIC KEY-----" it returns "PUBLIC KEY".
std::string pem_label(std::string_view pem) {
  const std::size_t begin = pem.find("-----BEGIN ");
  if (begin == std::string_view::npos) return {};
  // Only whitespace may come before the block.
  for (char c : pem.substr(0, begin)) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return {};
  }
  // 11 is the length of "-----BEGIN ", so start is the label's first character.
  const std::size_t start = begin + 11;
  const std::size_t end = pem.find("-----", start);
  if (end == std::string_view::npos || end - start > 64) return {};
  return std::string(pem.substr(start, end - start));
}

// The phrase carries its article because parse errors append ", not an Ed25519 key" to it; ids not
// listed get the generic phrase.
std::string key_type_name(int base_id) {
  switch (base_id) {
    case EVP_PKEY_RSA: return "an RSA key";
    case EVP_PKEY_EC: return "an EC key";
    case EVP_PKEY_ED448: return "an Ed448 key";
    case EVP_PKEY_X25519: return "an X25519 key";
    default: return "a key of another type";
  }
}

// A missing file gives NotFound, other open or stat failures Failed, and a size over
// kMaxKeyFileSize TooLarge; the buffer is allocated only after these checks.
std::expected<std::string, ClientError> read_key_file(const std::filesystem::path& path,
                                                      bool private_key) {
  const std::string name = common::path_to_utf8(path);
  auto file = common::File::open_read(path);
  if (!file) {
    return std::unexpected(key_file_error(name, file.error().description(),
                                          file.error().raw_os_error() == ENOENT ? ClientError::Kind::NotFound
                                                                                : ClientError::Kind::Failed));
  }
  const auto info = file->info();
  if (!info) return std::unexpected(key_file_error(name, info.error().description()));
  if (!info->regular) return std::unexpected(key_file_error(name, "not a regular file"));
  // Where files have no mode bits (Windows), the file's ACL is the user's to set.
  if (private_key && info->mode && (*info->mode & 077) != 0) {
    return std::unexpected(key_file_error(
        name, fmt::format("private key is accessible to group or others (mode {:04o}); "
                          "run chmod 600 on it",
                          *info->mode & 07777)));
  }
  if (info->size > kMaxKeyFileSize) {
    return std::unexpected(key_file_error(name, fmt::format("{} bytes, more than a key file's {}",
                                                            info->size, kMaxKeyFileSize),
                                          ClientError::Kind::TooLarge));
  }
  std::string text(static_cast<std::size_t>(info->size), '\0');
  std::size_t done = 0;
  // read_some may return fewer bytes than asked, so reading repeats until the buffer is full or a
  // read returns 0; only the size reported by info() is read.
  while (done < text.size()) {
    const auto n = file->read_some(
        std::span(reinterpret_cast<std::uint8_t*>(text.data()) + done, text.size() - done));
    if (!n) return std::unexpected(key_file_error(name, n.error().description()));
    if (*n == 0) break;
    done += *n;
  }
  // Drops the unfilled tail when the file came up short.
  text.resize(done);
  return text;
}

// A key without a raw public form, or whose raw form is not exactly 32 bytes, gives nullopt.
std::optional<PublicKey> public_key_of(evp_pkey_st* pkey) {
  std::array<std::uint8_t, 32> raw{};
  std::size_t len = raw.size();
  if (EVP_PKEY_get_raw_public_key(pkey, raw.data(), &len) != 1 || len != raw.size()) {
    return std::nullopt;
  }
  return PublicKey::from_raw(raw);
}

}  // namespace quarvel::client
