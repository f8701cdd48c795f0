#pragma once
// Verifying a tree in a directory from a test, and showing its problems in a message.

#include <filesystem>
#include <string>

#include "quarvel/client/store.hpp"
#include "quarvel/publish/verify.hpp"

namespace quarvel::tools::testing {

inline publish::VerifyReport verify_dir(const std::filesystem::path& root) {
  auto fetcher = client::make_directory_store(root);
  return publish::verify_tree(*fetcher);
}

/// One indented line per problem, for a failure message.
inline std::string problems_of(const publish::VerifyReport& report) {
  std::string out;
  for (const auto& p : report.problems) out += "\n  " + p;
  return out;
}

}  // namespace quarvel::tools::testing
