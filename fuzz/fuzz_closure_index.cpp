// Closure index decoding of fuzzed bytes, as a directory and as a part; whatever decodes
// meets every precondition of the encoder and reads back the same, and a part answers
// for every landblock it lists.
#include <cstdint>

#include "fuzz_util.hpp"
#include "quarvel/manifest/closure_index.hpp"

using namespace quarvel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto bytes = fuzz::bytes(data, size);
  if (auto dir = manifest::ClosureDirectory::read_from(bytes)) {
    auto again = manifest::ClosureDirectory::read_from(dir->encode());
    fuzz::check(again && *again == *dir);
    for (const auto& part : dir->parts) {
      // The first landblock of each listed region finds that region's part.
      const std::uint32_t x = static_cast<std::uint32_t>(part.region >> 8) << dir->region_shift;
      const std::uint32_t y = static_cast<std::uint32_t>(part.region & 0xFF) << dir->region_shift;
      fuzz::check(dir->part_of(x << 8 | y) == &part);
    }
  }
  auto part = manifest::ClosurePart::read_from(bytes);
  if (!part) return 0;
  auto again = manifest::ClosurePart::read_from(part->encode());
  fuzz::check(again && *again == *part);
  for (const auto& lb : part->landblocks) fuzz::check(part->closure_of(lb.landblock).has_value());
  return 0;
}
