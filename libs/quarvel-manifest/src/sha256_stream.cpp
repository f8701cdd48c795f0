/*
 * Wraps an OpenSSL SHA-256 digest context for incremental hashing and uses it to hash a file's
 * first size bytes in bounded chunks. Impl holds the context and an ok flag that turns false on
 * the first failed call and stays false. After that, update does no work and finish returns
 * nullopt. reset starts a new digest and sets ok again only if initialisation succeeds.
 */
#include "quarvel/manifest/sha256_stream.hpp"

#include <algorithm>
#include <vector>

#include <openssl/evp.h>

namespace quarvel::manifest {

struct Sha256Stream::Impl {
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  // May hold null if allocation fails; reset then leaves ok false.
  std::unique_ptr<EVP_MD_CTX, Free> ctx{EVP_MD_CTX_new()};
  bool ok = false;
};

Sha256Stream::Sha256Stream() : impl_(std::make_unique<Impl>()) { reset(); }
Sha256Stream::~Sha256Stream() = default;
Sha256Stream::Sha256Stream(Sha256Stream&&) noexcept = default;
Sha256Stream& Sha256Stream::operator=(Sha256Stream&&) noexcept = default;

void Sha256Stream::reset() {
  impl_->ok = impl_->ctx && EVP_DigestInit_ex(impl_->ctx.get(), EVP_sha256(), nullptr) == 1;
}

void Sha256Stream::update(std::span<const std::uint8_t> data) {
  impl_->ok = impl_->ok && EVP_DigestUpdate(impl_->ctx.get(), data.data(), data.size()) == 1;
}

std::optional<Sha256Digest> Sha256Stream::finish() {
  Sha256Digest out{};
  unsigned int len = 0;
  // Also fails unless OpenSSL wrote exactly as many bytes as a Sha256Digest holds.
  if (!impl_->ok || EVP_DigestFinal_ex(impl_->ctx.get(), out.data(), &len) != 1 || len != out.size()) {
    return std::nullopt;
  }
  return out;
}

std::optional<Sha256Digest> hash_file(const common::File& file, std::uint64_t size,
                                      std::size_t buffer_size) {
  Sha256Stream hasher;
  // The buffer is never larger than the data, so a size of 0 allocates nothing, skips the loop and
  // yields the hash of empty input.
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(size, buffer_size)));
  for (std::uint64_t done = 0; done < size;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - done));
    // Each chunk is read at its explicit offset, and any failed read returns nullopt instead of a
    // partial hash.
    if (!file.read_exact_at(std::span(buffer.data(), n), done)) return std::nullopt;
    hasher.update(std::span(buffer.data(), n));
    done += n;
  }
  return hasher.finish();
}

bool is_lower_hex(std::string_view text, std::size_t length) {
  return text.size() == length &&
         std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace quarvel::manifest
