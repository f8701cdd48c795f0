// LRS decompression of fuzzed stored bytes.
#include <cstdint>

#include "fuzz_util.hpp"
#include "quarvel/dat/lrs.hpp"

using namespace quarvel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto out = dat::decompress_lrs(fuzz::bytes(data, size));
  if (size < 4) {
    fuzz::check(out.size() == size);
    return 0;
  }
  // The size prefix caps the output; each stream byte yields at most 8.5 output bytes.
  const std::uint32_t declared = std::uint32_t{data[0]} | std::uint32_t{data[1]} << 8 |
                                 std::uint32_t{data[2]} << 16 | std::uint32_t{data[3]} << 24;
  fuzz::check(out.size() <= declared);
  fuzz::check(out.size() <= (size - 4) * 17 / 2);
  return 0;
}
