#include "check.hpp"

#include <gtest/gtest.h>

#include "quarvel/common/text.hpp"
#include "quarvel/manifest/keys.hpp"

namespace quarvel::sharding {

void record_failure(const std::string& message, std::source_location where) {
  // The helper behind GoogleTest's own assertion macros: unlike FAIL() it adds no text
  // of its own, so the recorded message is exactly ours.
  ::testing::internal::AssertHelper(::testing::TestPartResult::kFatalFailure, where.file_name(),
                                    static_cast<int>(where.line()), message.c_str()) =
      ::testing::Message();
}

std::string render(std::string_view text) { return common::quoted_form(text); }

std::string render(const dat::NamespacedKey& key) {
  return manifest::format_shard_key(key.namespace_label, key.file_id);
}

}  // namespace quarvel::sharding
