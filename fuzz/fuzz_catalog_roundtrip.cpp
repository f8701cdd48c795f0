// Catalog: decoding an encoded catalog gives back its entries, in order.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <vector>

#include "fuzz_util.hpp"
#include "quarvel/manifest/catalog.hpp"

using namespace quarvel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  std::vector<manifest::CatalogEntry> entries;
  // Up to 4096 entries; the loop stops early when the input is exhausted, so an empty input gives
  // an empty catalog.
  const std::size_t count = in.ConsumeIntegralInRange<std::size_t>(0, 4096);
  for (std::size_t i = 0; i < count && in.remaining_bytes() > 0; ++i) {
    manifest::CatalogEntry e;
    // Mostly small ids (duplicates and short deltas), sometimes any 32-bit id.
    e.file_id = in.ConsumeBool() ? in.ConsumeIntegral<std::uint32_t>()
                                 : in.ConsumeIntegralInRange<std::uint32_t>(0, 64);
    // Every digest byte is taken from the input, so any digest value can appear.
    for (auto& b : e.digest) b = in.ConsumeIntegral<std::uint8_t>();
    // Sizes are either small or any 64-bit value, which reaches the largest sizes the encoding
    // must hold.
    e.size = in.ConsumeBool() ? in.ConsumeIntegral<std::uint64_t>()
                              : in.ConsumeIntegralInRange<std::uint64_t>(0, 300);
    entries.push_back(e);
  }
  const manifest::NamespaceCatalog catalog("eor/cell", 0, std::move(entries));
  const auto encoded = catalog.encode();
  // Even an empty catalog encodes a header and a footer, so its length can never fall below their
  // sum.
  fuzz::check(encoded.size() >= manifest::kCatalogHeaderSize + manifest::kCatalogFooterSize);
  // Decoding uses the same namespace label the catalog was built with.
  auto decoded = manifest::NamespaceCatalog::read_from(encoded, "eor/cell");
  fuzz::check(decoded && *decoded == catalog);
  return 0;
}
