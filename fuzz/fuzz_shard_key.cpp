// Shard key parsing of fuzzed text; a key that parses formats back to a key that parses
// to the same pair.
#include <cstdint>

#include "fuzz_util.hpp"
#include "quarvel/manifest/keys.hpp"

using namespace quarvel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto key = manifest::parse_shard_key(fuzz::text(data, size));
  if (!key) {
    (void)key.error().to_string();
    return 0;
  }
  auto again = manifest::parse_shard_key(manifest::format_shard_key(key->first, key->second));
  fuzz::check(again && *again == *key);
  return 0;
}
