#pragma once
// Shared by the Windows sources of this library only: a Windows error as an IoError.
// Codes that have an errno meaning take it (ERROR_FILE_NOT_FOUND is ENOENT, a sharing
// violation EBUSY, ...), so that callers test one set of codes and messages read the
// same on every system; any other is its system message with " (windows error N)".

#include <cstdint>

#include "quarvel/common/io_error.hpp"

namespace quarvel::common::windows {

[[nodiscard]] IoError error_from(std::uint32_t code);
/// GetLastError() as an IoError; call right after the failing call.
[[nodiscard]] IoError last_error();

}  // namespace quarvel::common::windows
