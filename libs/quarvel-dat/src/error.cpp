/*
 * Turns a DatError into text in two styles by visiting its variant with a local overload set.
 * to_string gives a readable message. debug_string gives a structured form that passes string
 * fields through quoted_form and nests the inner error's own form. Each alternative of variant()
 * must be accepted by one of the overloads for std::visit to compile, so both Render structs
 * change together.
 */
#include "quarvel/dat/error.hpp"

#include <cstring>

#include "quarvel/common/text.hpp"

namespace quarvel::dat {

std::string DatError::to_string() const {
  struct Render {
    std::string operator()(const Io& e) const { return "IO error: " + e.error.to_string(); }
    std::string operator()(const BinRead& e) const {
      return "Binary read error: " + e.error.to_string();
    }
    std::string operator()(const NotFound& e) const {
      // {:08X} prints the ID as eight upper-case hex digits with leading zeros, so file_id 26
      // renders as File ID 0000001A not found in provider.
      return fmt::format("File ID {:08X} not found in provider", e.file_id);
    }
    std::string operator()(const DuplicateId& e) const {
      return fmt::format("Duplicate File ID {:08X} detected", e.file_id);
    }
    std::string operator()(const DuplicateNamespacedId& e) const {
      return fmt::format("Duplicate namespaced file {}:{:08X} detected", e.namespace_label,
                         e.file_id);
    }
    std::string operator()(const InvalidMagic& e) const {
      return "Invalid magic for format: " + e.format;
    }
    std::string operator()(const UnsupportedVersion& e) const {
      return fmt::format("Unsupported version: {}", e.version);
    }
    std::string operator()(const InvalidNamespace& e) const {
      return "Invalid namespace: " + e.message;
    }
    std::string operator()(const Corruption& e) const {
      return "Corruption detected: " + e.message;
    }
    std::string operator()(const DecompressionFailed& e) const {
      return fmt::format("Failed to recover compressed file {:08X}", e.file_id);
    }
    std::string operator()(const PathError& e) const {
      return fmt::format("Failed to open file at {}: {}", e.path.string(), e.source.to_string());
    }
    std::string operator()(const Other& e) const { return "Other error: " + e.message; }
  };
  return std::visit(Render{}, variant());
}

std::string DatError::debug_string() const {
  using common::quoted_form;
  struct Render {
    std::string operator()(const Io& e) const { return "Io(" + e.error.debug_string() + ")"; }
    std::string operator()(const BinRead& e) const {
      // Unlike Io, which nests the inner error's debug form, a BinRead error is shown through its
      // to_string text, passed through quoted_form.
      return "BinRead(" + quoted_form(e.error.to_string()) + ")";
    }
    std::string operator()(const NotFound& e) const {
      // Debug forms print IDs in decimal rather than hex, so file_id 26 gives NotFound(26).
      return fmt::format("NotFound({})", e.file_id);
    }
    std::string operator()(const DuplicateId& e) const {
      return fmt::format("DuplicateId({})", e.file_id);
    }
    std::string operator()(const DuplicateNamespacedId& e) const {
      // Doubled braces are fmt escapes for literal braces, so the output reads
      // DuplicateNamespacedId { namespace: ..., file_id: 26 }, with the label passed through
      // quoted_form.
      return fmt::format("DuplicateNamespacedId {{ namespace: {}, file_id: {} }}",
                         quoted_form(e.namespace_label), e.file_id);
    }
    std::string operator()(const InvalidMagic& e) const {
      return "InvalidMagic(" + quoted_form(e.format) + ")";
    }
    std::string operator()(const UnsupportedVersion& e) const {
      return fmt::format("UnsupportedVersion({})", e.version);
    }
    std::string operator()(const InvalidNamespace& e) const {
      return "InvalidNamespace(" + quoted_form(e.message) + ")";
    }
    std::string operator()(const Corruption& e) const {
      return "Corruption(" + quoted_form(e.message) + ")";
    }
    std::string operator()(const DecompressionFailed& e) const {
      return fmt::format("DecompressionFailed({})", e.file_id);
    }
    std::string operator()(const PathError& e) const {
      // The path is converted with string() before quoting, and the source error nests its own
      // debug form.
      return fmt::format("PathError {{ path: {}, source: {} }}", quoted_form(e.path.string()),
                         e.source.debug_string());
    }
    std::string operator()(const Other& e) const { return "Other(" + quoted_form(e.message) + ")"; }
  };
  return std::visit(Render{}, variant());
}

}  // namespace quarvel::dat
