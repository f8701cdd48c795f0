#pragma once
// ResourceSource: how the model walk and other readers fetch a resource by key.

#include <cstdint>
#include <vector>

#include "quarvel/dat/error.hpp"
#include "quarvel/dat/namespace.hpp"

namespace quarvel::dat {

class ResourceSource {
 public:
  virtual ~ResourceSource() = default;
  /// The resource's complete bytes (an owned copy), or an error when it cannot be
  /// provided. The same key gives the same answer while the source is unchanged.
  [[nodiscard]] virtual DatResult<std::vector<std::uint8_t>> get_file_by_key(
      const NamespacedKey& key) const = 0;
};

}  // namespace quarvel::dat
