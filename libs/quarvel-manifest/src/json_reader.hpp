#pragma once
// The strict JSON reader of the layout-v2 manifest. It reads the known members straight
// into their fields, which is how it sees duplicates and checks integer ranges; the
// rules it applies are listed in quarvel/manifest/v2.hpp.

#include <expected>
#include <string_view>

#include "quarvel/manifest/v2.hpp"

namespace quarvel::manifest::detail {

/// Reads a whole layout-v2 document; every error names its line and column.
[[nodiscard]] std::expected<ManifestV2, JsonReadError> read_manifest_v2(std::string_view text);

}  // namespace quarvel::manifest::detail
