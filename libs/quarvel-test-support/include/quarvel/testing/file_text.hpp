// A file's bytes as text: what a test compares.
#pragma once

#include <filesystem>
#include <string>

#include "quarvel/common/file.hpp"

namespace quarvel::tools::testing {

/// The whole file at `path`; empty when it cannot be read.
inline std::string slurp(const std::filesystem::path& path) {
  auto bytes = common::read_file(path);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

}  // namespace quarvel::tools::testing
