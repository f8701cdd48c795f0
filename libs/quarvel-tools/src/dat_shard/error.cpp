/*
 * Renders each ToolError alternative in two ways, both dispatched with std::visit over the error's
 * variant. to_string goes through Message and gives the text shown to users. debug_string goes
 * through TextForm and gives a constructor-like form with quoted strings and the nested errors'
 * debug forms. Each visitor needs an overload for every alternative, or std::visit does not
 * compile.
 */
#include "quarvel/tools/error.hpp"

#include <fmt/format.h>

#include "quarvel/common/text.hpp"

namespace quarvel::tools {

namespace {

using common::quoted_form;

// Doubled braces are fmt escapes for literal braces, so a DatRead with id 5 prints as "DatRead {
// id: 5, source: ... }", with the id in decimal.
struct TextForm {
  std::string operator()(const ToolError::DatOpen& e) const {
    return fmt::format("DatOpen({}, {})", quoted_form(e.path.native()), quoted_form(e.message));
  }
  std::string operator()(const ToolError::DatRead& e) const {
    return fmt::format("DatRead {{ id: {}, source: {} }}", e.id, e.source.debug_string());
  }
  std::string operator()(const ToolError::QvaWrite& e) const {
    return fmt::format("QvaWrite({}, {})", quoted_form(e.path.native()), quoted_form(e.message));
  }
  std::string operator()(const ToolError::Io& e) const {
    return fmt::format("Io({})", e.error.debug_string());
  }
  std::string operator()(const ToolError::Validation& e) const {
    return fmt::format("Validation({})", quoted_form(e.message));
  }
  std::string operator()(const ToolError::ProgressTemplate& e) const {
    return fmt::format("ProgressTemplate({})", quoted_form(e.message));
  }
  std::string operator()(const ToolError::AssetDerivation& e) const {
    return fmt::format("AssetDerivation({})", quoted_form(e.message));
  }
};

// Paths are quoted while causes stay bare. Record ids print as eight uppercase hex digits: id 0x1A
// gives "record 0x0000001A: ...".
struct Message {
  std::string operator()(const ToolError::DatOpen& e) const {
    return fmt::format("{}: {}", quoted_form(e.path.native()), e.message);
  }
  std::string operator()(const ToolError::DatRead& e) const {
    return fmt::format("record 0x{:08X}: {}", e.id, e.source.to_string());
  }
  std::string operator()(const ToolError::QvaWrite& e) const {
    return fmt::format("{}: {}", quoted_form(e.path.native()), e.message);
  }
  std::string operator()(const ToolError::Io& e) const { return e.error.to_string(); }
  std::string operator()(const ToolError::Validation& e) const { return e.message; }
  std::string operator()(const ToolError::ProgressTemplate& e) const { return e.message; }
  std::string operator()(const ToolError::AssetDerivation& e) const { return e.message; }
};

}  // namespace

std::string ToolError::to_string() const { return std::visit(Message{}, variant()); }

std::string ToolError::debug_string() const { return std::visit(TextForm{}, variant()); }

}  // namespace quarvel::tools
