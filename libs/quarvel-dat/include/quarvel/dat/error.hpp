#pragma once
// DatError: the one error type of the quarvel_dat library.

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <variant>

#include "quarvel/common/binary.hpp"
#include "quarvel/common/error_variant.hpp"
#include "quarvel/common/io_error.hpp"

namespace quarvel::dat {

/// The cases of DatError, named through it: DatError::NotFound.
struct DatErrorAlternatives {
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
};

class DatError : public common::ErrorVariant<DatError, DatErrorAlternatives> {
 public:
  using ErrorVariant::ErrorVariant;
  // Implicit: an I/O error becomes Io, a binary record error becomes BinRead.
  DatError(common::IoError error) : ErrorVariant(Io{std::move(error)}) {}
  DatError(common::BinError error) : ErrorVariant(BinRead{std::move(error)}) {}

  static DatError corruption(std::string message) { return Corruption{std::move(message)}; }
  static DatError invalid_namespace(std::string message) {
    return InvalidNamespace{std::move(message)};
  }
  static DatError not_found(std::uint32_t file_id) { return NotFound{file_id}; }
  static DatError other(std::string message) { return Other{std::move(message)}; }

  /// The message callers print, e.g. "File ID 0000001A not found in provider".
  std::string to_string() const;
  /// The variant name with its payload, e.g. NotFound(26), for diagnostics.
  std::string debug_string() const;
};

template <class T>
using DatResult = std::expected<T, DatError>;

}  // namespace quarvel::dat
