#pragma once
// Digest helpers the client's sources share: SHA-256 over data that arrives in pieces
// or of a file read in pieces, and the test for digest texts.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <openssl/evp.h>

#include "quarvel/common/file.hpp"
#include "quarvel/manifest/keys.hpp"

namespace quarvel::client {

// SHA-256 over data that arrives in pieces.
class Sha256Stream {
 public:
  Sha256Stream() : ctx_(EVP_MD_CTX_new()) { reset(); }
  void reset() { ok_ = ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) == 1; }
  void update(std::span<const std::uint8_t> data) {
    ok_ = ok_ && EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) == 1;
  }
  /// The digest, or nullopt when the crypto library failed.
  std::optional<manifest::Sha256Digest> finish() {
    manifest::Sha256Digest out{};
    unsigned int len = 0;
    if (!ok_ || EVP_DigestFinal_ex(ctx_.get(), out.data(), &len) != 1 || len != out.size()) {
      return std::nullopt;
    }
    return out;
  }

 private:
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
  bool ok_ = false;
};

/// SHA-256 of the first `size` bytes of `file`, read in pieces of at most `buffer_size`
/// bytes at their offsets; nullopt when a read or the crypto library fails.
inline std::optional<manifest::Sha256Digest> hash_file(const common::File& file, std::uint64_t size,
                                                       std::size_t buffer_size = 1 << 20) {
  Sha256Stream hasher;
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(size, buffer_size)));
  for (std::uint64_t done = 0; done < size;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - done));
    if (!file.read_exact_at(std::span(buffer.data(), n), done)) return std::nullopt;
    hasher.update(std::span(buffer.data(), n));
    done += n;
  }
  return hasher.finish();
}

inline bool is_lower_hex(std::string_view text, std::size_t length) {
  return text.size() == length &&
         std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace quarvel::client
