#pragma once
// ToolError: the one error type of the sharding pipeline.
//
// Its text form (to_string) is the variant name and its fields in parentheses, texts
// and paths in quoted form, e.g.
//   Validation("--eor-portal or --input required")
//   DatOpen("bundle.qva", "Invalid magic for format: QVA")
//   DatRead { id: 1, source: NotFound(1) }
// What a user reads is message(): the same facts in words, e.g.
//   --eor-portal or --input required
//   "bundle.qva": Invalid magic for format: QVA

#include <cstdint>
#include <expected>
#include <filesystem>
#include <ostream>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "quarvel/dat/error.hpp"
#include "quarvel/common/io_error.hpp"

namespace quarvel::tools {

class ToolError {
 public:
  /// An input archive or DAT database cannot be opened; `message` is the library's text.
  struct DatOpen {
    std::filesystem::path path;
    std::string message;
    friend bool operator==(const DatOpen&, const DatOpen&) = default;
  };
  /// A record of a DAT database cannot be read (kept for callers; the pipeline reports
  /// read failures as Validation).
  struct DatRead {
    std::uint32_t id = 0;
    dat::DatError source;
    friend bool operator==(const DatRead& a, const DatRead& b) {
      return a.id == b.id && a.source.debug_string() == b.source.debug_string();
    }
  };
  /// The boot pack archive cannot be written.
  struct QvaWrite {
    std::filesystem::path path;
    std::string message;
    friend bool operator==(const QvaWrite&, const QvaWrite&) = default;
  };
  struct Io {
    common::IoError error;
    friend bool operator==(const Io&, const Io&) = default;
  };
  /// Every other failure: "<step>: <cause>".
  struct Validation {
    std::string message;
    friend bool operator==(const Validation&, const Validation&) = default;
  };
  struct ProgressTemplate {
    std::string message;
    friend bool operator==(const ProgressTemplate&, const ProgressTemplate&) = default;
  };
  struct AssetDerivation {
    std::string message;
    friend bool operator==(const AssetDerivation&, const AssetDerivation&) = default;
  };

  using Variant = std::variant<DatOpen, DatRead, QvaWrite, Io, Validation, ProgressTemplate,
                               AssetDerivation>;

  template <class T>
    requires std::is_constructible_v<Variant, T&&> && (!std::is_same_v<std::decay_t<T>, ToolError>)
  ToolError(T&& variant) : v_(std::forward<T>(variant)) {}

  static ToolError validation(std::string message) { return Validation{std::move(message)}; }

  const Variant& variant() const { return v_; }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(v_);
  }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&v_);
  }

  /// The text form described at the top of this file.
  std::string to_string() const;
  /// The message for a user, on one line: Validation (and the other one-text variants)
  /// its text alone; DatOpen and QvaWrite the path in quoted form, ": ", the library's
  /// text; DatRead "record 0x{:08X}: " and the library's message; Io the system's text.
  std::string message() const;

  friend bool operator==(const ToolError&, const ToolError&) = default;
  friend std::ostream& operator<<(std::ostream& os, const ToolError& e) {
    return os << e.to_string();
  }

 private:
  Variant v_;
};

template <class T>
using ToolResult = std::expected<T, ToolError>;

}  // namespace quarvel::tools

template <>
struct fmt::formatter<quarvel::tools::ToolError> : fmt::formatter<std::string_view> {
  auto format(const quarvel::tools::ToolError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
