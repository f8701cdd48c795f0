// Surface decoding of fuzzed record bytes.
#include <cstdint>

#include "fuzz_util.hpp"
#include "quarvel/dat/file_type/surface.hpp"

using namespace quarvel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Only requires that unpacking returns; a failure's message is formatted so that code is run as
  // well.
  auto record = dat::Surface::unpack(fuzz::bytes(data, size));
  if (!record) (void)record.error().to_string();
  return 0;
}
