#pragma once
// An I/O error as the library reports it: an operating-system error (errno) or one of
// the fixed conditions that are not system errors.

#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace quarvel::common {

class IoError {
 public:
  enum class Kind : std::uint8_t {
    Os,             // errno-based; rendered "<strerror> (os error N)"
    UnexpectedEof,  // "failed to fill whole buffer"
    WriteZero,      // "failed to write whole buffer"
    Other,          // free text
  };

  static IoError from_errno(int code) { return IoError(Kind::Os, code, {}); }
  /// The current errno; call right after the failing system call.
  static IoError last_os_error() { return from_errno(errno); }
  static IoError unexpected_eof() { return IoError(Kind::UnexpectedEof, 0, {}); }
  static IoError write_zero() { return IoError(Kind::WriteZero, 0, {}); }
  static IoError other(std::string message) { return IoError(Kind::Other, 0, std::move(message)); }

  Kind kind() const { return kind_; }
  /// The errno value for Kind::Os, 0 otherwise.
  int raw_os_error() const { return code_; }

  std::string to_string() const;
  /// The system's description alone for Kind::Os (no " (os error N)"), to_string()
  /// otherwise.
  std::string description() const;
  /// Variant-style rendering for diagnostics, e.g. Os { code: 2, ... }.
  std::string debug_string() const;

  friend bool operator==(const IoError&, const IoError&) = default;

 private:
  IoError(Kind kind, int code, std::string message)
      : kind_(kind), code_(code), message_(std::move(message)) {}
  Kind kind_;
  int code_;
  std::string message_;
};

}  // namespace quarvel::common

template <>
struct fmt::formatter<quarvel::common::IoError> : fmt::formatter<std::string_view> {
  auto format(const quarvel::common::IoError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
