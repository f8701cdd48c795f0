#pragma once
// ResourceNamespace: a validated namespace label ("eor/portal", "eor/cell", ...) held
// in exactly 32 bytes, zero-filled, and the namespaced key that pairs it with a file id.

#include <array>
#include <compare>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

#include "quarvel/dat/error.hpp"

namespace quarvel::dat {

class ResourceNamespace {
 public:
  static constexpr std::size_t kSize = 32;
  using Bytes = std::array<std::uint8_t, kSize>;

  /// Validates caller text (non-empty, at most 32 bytes, no NUL byte, valid UTF-8)
  /// and stores it zero-filled. Errors are InvalidNamespace.
  [[nodiscard]] static DatResult<ResourceNamespace> create(std::string_view label);
  /// Validates 32 stored bytes (zero padding first, then emptiness, then UTF-8) and
  /// takes them unchanged. Errors are InvalidNamespace.
  [[nodiscard]] static DatResult<ResourceNamespace> from_bytes(const Bytes& bytes);

  /// The label, borrowed from this value.
  std::string_view as_str() const;
  const Bytes& bytes() const { return bytes_; }

  friend bool operator==(const ResourceNamespace&, const ResourceNamespace&) = default;
  friend std::strong_ordering operator<=>(const ResourceNamespace& a, const ResourceNamespace& b) {
    const int c = std::memcmp(a.bytes_.data(), b.bytes_.data(), kSize);
    return c < 0 ? std::strong_ordering::less
                 : (c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
  }

 private:
  explicit ResourceNamespace(const Bytes& bytes) : bytes_(bytes) {}
  Bytes bytes_;
};

/// A namespace label plus a file id. Orders by label bytes, then id.
struct NamespacedKey {
  std::string namespace_label;
  std::uint32_t file_id = 0;

  friend bool operator==(const NamespacedKey&, const NamespacedKey&) = default;
  friend auto operator<=>(const NamespacedKey&, const NamespacedKey&) = default;
};

}  // namespace quarvel::dat

template <>
struct std::hash<quarvel::dat::ResourceNamespace> {
  std::size_t operator()(const quarvel::dat::ResourceNamespace& ns) const noexcept {
    // FNV-1a over the 32 stored bytes.
    std::uint64_t h = 1469598103934665603ULL;
    for (auto b : ns.bytes()) {
      h ^= b;
      h *= 1099511628211ULL;
    }
    return static_cast<std::size_t>(h);
  }
};

template <>
struct std::hash<quarvel::dat::NamespacedKey> {
  std::size_t operator()(const quarvel::dat::NamespacedKey& key) const noexcept {
    return std::hash<std::string>{}(key.namespace_label) * 31 + key.file_id;
  }
};
