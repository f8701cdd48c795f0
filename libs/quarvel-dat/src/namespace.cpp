/*
 * Builds and checks fixed-width namespace labels. `create` takes text and `from_bytes` takes
 * stored bytes. Both check that the label is non-empty, valid UTF-8 and free of NUL bytes before
 * it ends. Only then do they build a `ResourceNamespace`, so `as_str` can treat the bytes up to
 * the first zero, or the whole array, as the label.
 */
#include "quarvel/dat/namespace.hpp"

#include <algorithm>
#include <cassert>
#include <cstdlib>

#include "quarvel/common/text.hpp"

namespace quarvel::dat {

DatResult<ResourceNamespace> ResourceNamespace::create(std::string_view label) {
  if (label.empty()) {
    return std::unexpected(DatError::invalid_namespace("namespace label cannot be empty"));
  }
  if (label.size() > kSize) {
    return std::unexpected(DatError::invalid_namespace(
        fmt::format("namespace label '{}' exceeds {} bytes", label, kSize)));
  }
  // An inner NUL would make `as_str` end the label early, so the stored label would differ from
  // the text given.
  if (label.find('\0') != std::string_view::npos) {
    return std::unexpected(DatError::invalid_namespace(
        fmt::format("namespace label '{}' contains a NUL byte", label)));
  }
  // C++ text carries no UTF-8 guarantee, so the invariant is checked here as well.
  if (auto bad = common::utf8_error(label)) {
    return std::unexpected(
        DatError::invalid_namespace("namespace bytes are not valid UTF-8: " + *bad));
  }
  // Zero-filled, so the bytes after the label form the padding that `from_bytes` requires.
  Bytes bytes{};
  std::copy(label.begin(), label.end(), bytes.begin());
  return ResourceNamespace(bytes);
}

DatResult<ResourceNamespace> ResourceNamespace::from_bytes(const Bytes& bytes) {
  const auto nul = std::find(bytes.begin(), bytes.end(), std::uint8_t{0});
  // Rejects any non-zero byte after the first zero; for example, "ab\0x" fails here.
  if (std::any_of(nul, bytes.end(), [](std::uint8_t b) { return b != 0; })) {
    return std::unexpected(DatError::invalid_namespace(
        "namespace bytes must be zero-padded without embedded trailing data"));
  }
  // Runs after the padding check, so a first byte of zero means every byte is zero.
  if (bytes[0] == 0) {
    return std::unexpected(DatError::invalid_namespace("namespace label cannot be empty"));
  }
  // Stops at the first zero, or covers the full width when there is none.
  const std::string_view label(reinterpret_cast<const char*>(bytes.data()),
                               static_cast<std::size_t>(nul - bytes.begin()));
  if (auto bad = common::utf8_error(label)) {
    return std::unexpected(
        DatError::invalid_namespace("namespace bytes are not valid UTF-8: " + *bad));
  }
  return ResourceNamespace(bytes);
}

std::string_view ResourceNamespace::as_str() const {
  const auto nul = std::find(bytes_.begin(), bytes_.end(), std::uint8_t{0});
  return std::string_view(reinterpret_cast<const char*>(bytes_.data()),
                          static_cast<std::size_t>(nul - bytes_.begin()));
}

}  // namespace quarvel::dat
