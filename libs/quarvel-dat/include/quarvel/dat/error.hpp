#pragma once
// DatError: the one error type of the quarvel_dat library.

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "quarvel/common/binary.hpp"
#include "quarvel/common/io_error.hpp"

namespace quarvel::dat {

class DatError {
 public:
  struct Io {
    common::IoError error;
  };
  struct BinRead {
    common::BinError error;
  };
  struct NotFound {
    std::uint32_t file_id;
  };
  struct DuplicateId {
    std::uint32_t file_id;
  };
  struct DuplicateNamespacedId {
    std::string namespace_label;  // exactly as the caller passed it
    std::uint32_t file_id;
  };
  struct InvalidMagic {
    std::string format;
  };
  struct UnsupportedVersion {
    std::uint32_t version;
  };
  struct InvalidNamespace {
    std::string message;
  };
  struct Corruption {
    std::string message;
  };
  struct DecompressionFailed {
    std::uint32_t file_id;
  };
  struct PathError {
    std::filesystem::path path;
    common::IoError source;
  };
  struct Other {
    std::string message;
  };

  using Variant = std::variant<Io, BinRead, NotFound, DuplicateId, DuplicateNamespacedId,
                               InvalidMagic, UnsupportedVersion, InvalidNamespace, Corruption,
                               DecompressionFailed, PathError, Other>;

  // Implicit: an I/O error becomes Io, a binary record error becomes BinRead.
  DatError(common::IoError error) : v_(Io{std::move(error)}) {}
  DatError(common::BinError error) : v_(BinRead{std::move(error)}) {}
  template <class T>
    requires std::is_constructible_v<Variant, T&&> && (!std::is_same_v<std::decay_t<T>, DatError>)
  DatError(T&& variant) : v_(std::forward<T>(variant)) {}

  static DatError corruption(std::string message) { return Corruption{std::move(message)}; }
  static DatError invalid_namespace(std::string message) {
    return InvalidNamespace{std::move(message)};
  }
  static DatError not_found(std::uint32_t file_id) { return NotFound{file_id}; }
  static DatError other(std::string message) { return Other{std::move(message)}; }

  const Variant& variant() const { return v_; }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(v_);
  }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&v_);
  }

  /// The message callers print, e.g. "File ID 0000001A not found in provider".
  std::string to_string() const;
  /// The variant name with its payload, e.g. NotFound(26), for diagnostics.
  std::string debug_string() const;

 private:
  Variant v_;
};

template <class T>
using DatResult = std::expected<T, DatError>;

}  // namespace quarvel::dat

template <>
struct fmt::formatter<quarvel::dat::DatError> : fmt::formatter<std::string_view> {
  auto format(const quarvel::dat::DatError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
