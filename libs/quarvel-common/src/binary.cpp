/*
 * BinError holds a cause, either an IoError or a plain message, plus context lines appended by
 * add_field. to_string prints the cause first, then each context line after "; " in the order it
 * was added.
 */
#include "quarvel/common/binary.hpp"

#include <fmt/format.h>

namespace quarvel::common {

void BinError::add_field(std::string_view field, std::string_view record) {
  context_.push_back(fmt::format("While parsing field '{}' in {}", field, record));
}

std::string BinError::to_string() const {
  std::string out = std::holds_alternative<IoError>(cause_) ? std::get<IoError>(cause_).to_string()
                                                            : std::get<std::string>(cause_);
  for (const auto& c : context_) {
    out += "; ";
    out += c;
  }
  return out;
}

}  // namespace quarvel::common
