#pragma once
// ManifestError: the error type of the manifest library's text functions.

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

namespace quarvel::manifest {

class ManifestError {
 public:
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

  template <class T>
    requires std::is_constructible_v<Variant, T&&> &&
             (!std::is_same_v<std::decay_t<T>, ManifestError>)
  ManifestError(T&& variant) : v_(std::forward<T>(variant)) {}

  const Variant& variant() const { return v_; }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(v_);
  }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&v_);
  }

  /// The error has no message of its own; its text form is the variant name and the
  /// carried value, a text in quoted form: InvalidShardKey("eor/portal"), UnsupportedVersion(3).
  std::string to_string() const;
  std::string debug_string() const { return to_string(); }

  friend bool operator==(const ManifestError&, const ManifestError&) = default;
  friend std::ostream& operator<<(std::ostream& os, const ManifestError& e) {
    return os << e.to_string();
  }

 private:
  Variant v_;
};

}  // namespace quarvel::manifest

template <>
struct fmt::formatter<quarvel::manifest::ManifestError> : fmt::formatter<std::string_view> {
  auto format(const quarvel::manifest::ManifestError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
