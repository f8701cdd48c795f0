#pragma once
// ToolError: the one error type of the sharding pipeline.
//
// Its text form (debug_string) is the variant name and its fields in parentheses, texts
// and paths in quoted form, e.g.
//   Validation("--eor-portal or --input required")
//   DatOpen("bundle.qva", "Invalid magic for format: QVA")
//   DatRead { id: 1, source: NotFound(1) }
// What a user reads is to_string(), as for every error of quarvel: the same facts in
// words, e.g.
//   --eor-portal or --input required
//   "bundle.qva": Invalid magic for format: QVA

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <utility>
#include <variant>

#include "quarvel/common/error_variant.hpp"
#include "quarvel/common/io_error.hpp"
#include "quarvel/dat/error.hpp"

namespace quarvel::tools {

/// The cases of ToolError, named through it: ToolError::Validation.
struct ToolErrorAlternatives {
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
};

class ToolError : public common::ErrorVariant<ToolError, ToolErrorAlternatives> {
 public:
  using ErrorVariant::ErrorVariant;

  static ToolError validation(std::string message) { return Validation{std::move(message)}; }

  /// The message for a user, on one line: Validation (and the other one-text variants)
  /// its text alone; DatOpen and QvaWrite the path in quoted form, ": ", the library's
  /// text; DatRead "record 0x{:08X}: " and the library's message; Io the system's text.
  /// What fmt and operator<< write.
  std::string to_string() const;
  /// The text form described at the top of this file, for diagnostics.
  std::string debug_string() const;
};

template <class T>
using ToolResult = std::expected<T, ToolError>;

}  // namespace quarvel::tools
