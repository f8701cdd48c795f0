// The surface list of a fuzzed graphics-object record.
#include <cstdint>

#include "fuzz_util.hpp"
#include "quarvel/dat/walk.hpp"

using namespace quarvel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto surfaces = dat::read_gfx_obj_surfaces(fuzz::bytes(data, size));
  // Every listed id was read from the input: four bytes each.
  if (surfaces) fuzz::check(surfaces->size() <= size / 4);
  return 0;
}
