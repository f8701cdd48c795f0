#pragma once
// JsonReadError: why a manifest document could not be read.

#include <ostream>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace quarvel::manifest {

/// A failure to read a JSON document: the reader's message, position included.
struct JsonReadError {
  std::string message;
  const std::string& to_string() const { return message; }
  friend bool operator==(const JsonReadError&, const JsonReadError&) = default;
  friend std::ostream& operator<<(std::ostream& os, const JsonReadError& e) {
    return os << e.message;
  }
};

}  // namespace quarvel::manifest

template <>
struct fmt::formatter<quarvel::manifest::JsonReadError> : fmt::formatter<std::string_view> {
  auto format(const quarvel::manifest::JsonReadError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message, ctx);
  }
};
