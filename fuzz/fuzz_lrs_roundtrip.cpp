// LRS: decompressing what the compressor wrote gives back the input.
#include <cstdint>

#include "fuzz_util.hpp"
#include "quarvel/dat/lrs.hpp"

using namespace quarvel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto packed = dat::compress_lrs(fuzz::bytes(data, size));
  fuzz::check(packed.has_value());
  auto unpacked = dat::decompress_lrs(*packed);
  fuzz::check(std::equal(unpacked.begin(), unpacked.end(), data, data + size));
  return 0;
}
