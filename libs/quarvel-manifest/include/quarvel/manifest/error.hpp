#pragma once
// ManifestError: the error type of the manifest library's text functions.

#include <cstdint>
#include <string>
#include <variant>

#include "quarvel/common/error_variant.hpp"

namespace quarvel::manifest {

/// The cases of ManifestError, named through it: ManifestError::InvalidShardKey.
struct ManifestErrorAlternatives {
  /// A document layout version this build does not handle.
  struct UnsupportedVersion {
    std::uint32_t version;
    friend bool operator==(const UnsupportedVersion&, const UnsupportedVersion&) = default;
  };
  /// A shard key that does not parse; carries the whole rejected text.
  struct InvalidShardKey {
    std::string key;
    friend bool operator==(const InvalidShardKey&, const InvalidShardKey&) = default;
  };

  using Variant = std::variant<UnsupportedVersion, InvalidShardKey>;
};

class ManifestError : public common::ErrorVariant<ManifestError, ManifestErrorAlternatives> {
 public:
  using ErrorVariant::ErrorVariant;

  /// The error has no message of its own; its text form is the variant name and the
  /// carried value, a text in quoted form: InvalidShardKey("eor/portal"), UnsupportedVersion(3).
  std::string to_string() const;
  std::string debug_string() const { return to_string(); }
};

}  // namespace quarvel::manifest
