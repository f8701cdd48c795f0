#pragma once
// SHA-256 over data that arrives in pieces or of a file read in pieces, and the test for
// digest texts: what every reader of a tree checks its bytes with.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "quarvel/common/file.hpp"
#include "quarvel/manifest/keys.hpp"

namespace quarvel::manifest {

/// SHA-256 over data that arrives in pieces.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(Sha256Stream&&) noexcept;
  Sha256Stream& operator=(Sha256Stream&&) noexcept;

  /// Starts over, as if nothing had been passed.
  void reset();
  void update(std::span<const std::uint8_t> data);
  /// The digest, or nullopt when the crypto library failed.
  [[nodiscard]] std::optional<Sha256Digest> finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// SHA-256 of the first `size` bytes of `file`, read in pieces of at most `buffer_size`
/// bytes at their offsets; nullopt when a read or the crypto library fails.
[[nodiscard]] std::optional<Sha256Digest> hash_file(const common::File& file, std::uint64_t size,
                                                    std::size_t buffer_size = 1 << 20);

/// Whether `text` is `length` lowercase hex digits.
[[nodiscard]] bool is_lower_hex(std::string_view text, std::size_t length);

}  // namespace quarvel::manifest
