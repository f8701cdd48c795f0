// The layout-v2 manifest reader on fuzzed text; a document that reads writes back to text
// that reads to the same manifest.
#include <cstdint>

#include "fuzz_util.hpp"
#include "quarvel/manifest/v2.hpp"

using namespace quarvel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto manifest = manifest::parse_manifest_v2(fuzz::text(data, size));
  if (!manifest) return 0;
  auto again = manifest::parse_manifest_v2(manifest::to_json(*manifest));
  fuzz::check(again && *again == *manifest);
  return 0;
}
