/*
 * Renders an IoError as text in three forms: to_string for messages, description for the bare
 * reason, and debug_string for a structured view. Os errors take their text from std::strerror of
 * the stored code. The Other kind falls through each switch to its stored message.
 */
#include "quarvel/common/io_error.hpp"

#include <cstring>

#include <fmt/format.h>

#include "quarvel/common/text.hpp"

namespace quarvel::common {

std::string IoError::to_string() const {
  switch (kind_) {
    case Kind::Os:
      return fmt::format("{} (os error {})", std::strerror(code_), code_);
    case Kind::UnexpectedEof:
      return "failed to fill whole buffer";
    case Kind::WriteZero:
      return "failed to write whole buffer";
    case Kind::Other:
      break;
  }
  return message_;
}

std::string IoError::description() const {
  // Only the Os kind differs from to_string here: it gives the system text without the appended
  // code.
  if (kind_ == Kind::Os) return std::strerror(code_);
  return to_string();
}

std::string IoError::debug_string() const {
  switch (kind_) {
    case Kind::Os:
      return fmt::format("Os {{ code: {}, message: {} }}", code_,
                         quoted_form(std::strerror(code_)));
    case Kind::UnexpectedEof:
      return "UnexpectedEof";
    case Kind::WriteZero:
      return "WriteZero";
    case Kind::Other:
      break;
  }
  return fmt::format("Other({})", quoted_form(message_));
}

}  // namespace quarvel::common
