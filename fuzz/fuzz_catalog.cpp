// Namespace catalog decoding of fuzzed bytes; a catalog that decodes encodes to bytes that
// decode to it again.
#include <cstdint>

#include "fuzz_util.hpp"
#include "quarvel/manifest/catalog.hpp"

using namespace quarvel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto catalog = manifest::NamespaceCatalog::read_from(fuzz::bytes(data, size), "eor/portal");
  if (!catalog) {
    (void)catalog.error().to_string();
    (void)catalog.error().debug_string();
    return 0;
  }
  auto again = manifest::NamespaceCatalog::read_from(catalog->encode(), "eor/portal");
  fuzz::check(again && *again == *catalog);
  return 0;
}
