// Reading key files: shared by the client's public keys and the host's private keys.

#include "quarvel/client/key_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <array>
#include <cstring>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "quarvel/common/text.hpp"

namespace quarvel::client {

ClientError key_file_error(std::string_view name, std::string_view text, ClientError::Kind kind) {
  return ClientError{kind, fmt::format("{}: {}", common::quoted_form(name), text)};
}

std::string pem_label(std::string_view pem) {
  const std::size_t begin = pem.find("-----BEGIN ");
  if (begin == std::string_view::npos) return {};
  // Only whitespace may come before the block.
  for (char c : pem.substr(0, begin)) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return {};
  }
  const std::size_t start = begin + 11;
  const std::size_t end = pem.find("-----", start);
  if (end == std::string_view::npos || end - start > 64) return {};
  return std::string(pem.substr(start, end - start));
}

std::string key_type_name(int base_id) {
  switch (base_id) {
    case EVP_PKEY_RSA: return "an RSA key";
    case EVP_PKEY_EC: return "an EC key";
    case EVP_PKEY_ED448: return "an Ed448 key";
    case EVP_PKEY_X25519: return "an X25519 key";
    default: return "a key of another type";
  }
}

std::expected<std::string, ClientError> read_key_file(const std::filesystem::path& path,
                                                      bool private_key) {
  const std::string name = path.string();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    const int code = errno;
    return std::unexpected(key_file_error(name, std::strerror(code),
                                          code == ENOENT ? ClientError::Kind::NotFound : ClientError::Kind::Failed));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::unexpected(key_file_error(name, std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) return std::unexpected(key_file_error(name, "not a regular file"));
  if (private_key && (st.st_mode & 077) != 0) {
    return std::unexpected(key_file_error(
        name, fmt::format("private key is accessible to group or others (mode {:04o}); "
                          "run chmod 600 on it",
                          st.st_mode & 07777)));
  }
  if (static_cast<std::uint64_t>(st.st_size) > kMaxKeyFileSize) {
    return std::unexpected(key_file_error(name, fmt::format("{} bytes, more than a key file's {}",
                                                            st.st_size, kMaxKeyFileSize),
                                          ClientError::Kind::TooLarge));
  }
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::read(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(key_file_error(name, std::strerror(errno)));
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  text.resize(done);
  return text;
}

std::optional<PublicKey> public_key_of(evp_pkey_st* pkey) {
  std::array<std::uint8_t, 32> raw{};
  std::size_t len = raw.size();
  if (EVP_PKEY_get_raw_public_key(pkey, raw.data(), &len) != 1 || len != raw.size()) {
    return std::nullopt;
  }
  return PublicKey::from_raw(raw);
}

}  // namespace quarvel::client
