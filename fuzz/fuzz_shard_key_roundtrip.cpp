// Shard keys: parsing a formatted key gives back its namespace text and file id,
// whatever the text holds (colons included).
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>

#include "fuzz_util.hpp"
#include "quarvel/manifest/keys.hpp"

using namespace quarvel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::uint32_t file_id = in.ConsumeIntegral<std::uint32_t>();
  const std::string label = in.ConsumeRemainingBytesAsString();
  const std::string key = manifest::format_shard_key(label, file_id);
  auto parsed = manifest::parse_shard_key(key);
  fuzz::check(parsed && parsed->first == label && parsed->second == file_id);
  return 0;
}
