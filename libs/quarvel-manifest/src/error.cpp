/*
 * Renders a ManifestError as a short "Kind(value)" string by visiting whichever error its variant
 * holds.
 */
#include "quarvel/manifest/error.hpp"

#include <variant>

#include <fmt/format.h>

#include "quarvel/common/text.hpp"

namespace quarvel::manifest {

std::string ManifestError::to_string() const {
  struct Render {
    std::string operator()(const UnsupportedVersion& e) const {
      return fmt::format("UnsupportedVersion({})", e.version);
    }
    std::string operator()(const InvalidShardKey& e) const {
      return fmt::format("InvalidShardKey({})", common::quoted_form(e.key));
    }
  };
  return std::visit(Render{}, variant());
}

}  // namespace quarvel::manifest
