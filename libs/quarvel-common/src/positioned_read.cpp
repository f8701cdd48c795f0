/*
 * Copies a byte range out of an in-memory buffer, or fails with unexpected EOF when the range does
 * not fit.
 */
#include "quarvel/common/positioned_read.hpp"

#include <algorithm>

namespace quarvel::common {

std::expected<void, IoError> MemorySource::read_exact_at_compat(std::span<std::uint8_t> buffer,
                                                                std::uint64_t offset) const {
  if (buffer.empty()) return {};
  // Testing offset first keeps size - offset from wrapping. For example, with size 10, offset 8
  // and 4 bytes, 2 < 4 gives EOF.
  if (offset > bytes_.size() || bytes_.size() - offset < buffer.size()) {
    return std::unexpected(IoError::unexpected_eof());
  }
  std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset), buffer.size(), buffer.begin());
  return {};
}

}  // namespace quarvel::common
