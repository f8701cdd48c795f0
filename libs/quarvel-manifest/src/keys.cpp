#include "quarvel/manifest/keys.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "quarvel/common/text.hpp"

namespace quarvel::manifest {
namespace {

[[noreturn]] void openssl_failure(const char* what) {
  // Hashing a memory buffer has no failure mode of its own; a failure here means the
  // crypto library itself is unusable, which no caller can act on.
  std::fprintf(stderr, "quarvel_manifest: OpenSSL %s failed\n", what);
  std::abort();
}

// Fetching the algorithm once avoids OpenSSL 3's implicit lookup on every digest; the
// context is reused per thread for the same reason.
const EVP_MD* sha256_md() {
  static EVP_MD* md = [] {
    EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (fetched == nullptr) openssl_failure("EVP_MD_fetch(SHA256)");
    return fetched;
  }();
  return md;
}

struct CtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

#ifdef _WIN32
// mingw-w64 runs a thread_local's destructor after its storage is freed (winpthread's
// emulated TLS), which frees a context twice when a thread ends; on Windows each call
// takes a context of its own.
std::unique_ptr<EVP_MD_CTX, CtxFree> thread_ctx() {
  std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx) openssl_failure("EVP_MD_CTX_new");
  return ctx;
}
#else
struct BorrowedCtx {
  EVP_MD_CTX* ctx;
  EVP_MD_CTX* get() const { return ctx; }
};
BorrowedCtx thread_ctx() {
  thread_local std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx) openssl_failure("EVP_MD_CTX_new");
  return {ctx.get()};
}
#endif

constexpr char kHexLower[] = "0123456789abcdef";

}  // namespace

Sha256Digest sha256(std::span<const std::uint8_t> bytes) {
  const auto held = thread_ctx();
  EVP_MD_CTX* ctx = held.get();
  Sha256Digest digest;
  unsigned int length = 0;
  if (EVP_DigestInit_ex2(ctx, sha256_md(), nullptr) != 1) openssl_failure("EVP_DigestInit_ex2");
  if (EVP_DigestUpdate(ctx, bytes.data(), bytes.size()) != 1) openssl_failure("EVP_DigestUpdate");
  if (EVP_DigestFinal_ex(ctx, digest.data(), &length) != 1 || length != digest.size()) {
    openssl_failure("EVP_DigestFinal_ex");
  }
  return digest;
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kHexLower[bytes[i] >> 4];
    out[2 * i + 1] = kHexLower[bytes[i] & 0x0F];
  }
  return out;
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) { return hex_lower(sha256(bytes)); }

ShortDigest short_digest(std::span<const std::uint8_t> bytes) {
  const Sha256Digest full = sha256(bytes);
  ShortDigest out;
  std::copy_n(full.begin(), out.size(), out.begin());
  return out;
}

std::string format_shard_key(std::string_view namespace_label, std::uint32_t file_id) {
  return fmt::format("{}:0x{:08X}", namespace_label, file_id);
}

std::expected<std::pair<std::string, std::uint32_t>, ManifestError> parse_shard_key(
    std::string_view key) {
  auto invalid = [key] {
    return std::unexpected(ManifestError(ManifestError::InvalidShardKey{std::string(key)}));
  };
  // The namespace may itself hold colons, the file id never does: split at the last one.
  const std::size_t colon = key.rfind(':');
  if (colon == std::string_view::npos) return invalid();
  const std::string_view rest = key.substr(colon + 1);
  if (rest.size() < 3 || rest[0] != '0' || (rest[1] != 'x' && rest[1] != 'X')) return invalid();
  std::string_view digits = rest.substr(2);
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return invalid();
  std::uint64_t value = 0;
  for (char c : digits) {
    const int v = common::hex_digit_value(c);  // rejects '-', '+', whitespace and every other character
    if (v < 0) return invalid();
    value = value * 16 + static_cast<std::uint64_t>(v);
    if (value > 0xFFFFFFFFu) return invalid();  // leading zeros never get here
  }
  return std::pair{std::string(key.substr(0, colon)), static_cast<std::uint32_t>(value)};
}

}  // namespace quarvel::manifest
