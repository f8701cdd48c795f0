// As fuzz_catalog, with the leading magic, CRC-32 and trailing magic rewritten so that
// most inputs reach the entry decoder instead of stopping at the checksum.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "fuzz_util.hpp"
#include "quarvel/manifest/catalog.hpp"

using namespace quarvel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> file(data, data + size);
  if (file.size() < manifest::kCatalogHeaderSize + manifest::kCatalogFooterSize) return 0;
  std::copy(manifest::kCatalogMagic.begin(), manifest::kCatalogMagic.end(), file.begin());
  const std::size_t body = file.size() - manifest::kCatalogFooterSize;
  const std::uint32_t crc = manifest::crc32_ieee(std::span(file).first(body));
  for (int i = 0; i < 4; ++i) file[body + i] = static_cast<std::uint8_t>(crc >> (8 * i));
  std::copy(manifest::kCatalogTrailingMagic.begin(), manifest::kCatalogTrailingMagic.end(),
            file.end() - 4);

  auto catalog = manifest::NamespaceCatalog::read_from(file, "eor/portal");
  if (!catalog) {
    (void)catalog.error().to_string();
    (void)catalog.error().debug_string();
    return 0;
  }
  auto again = manifest::NamespaceCatalog::read_from(catalog->encode(), "eor/portal");
  fuzz::check(again && *again == *catalog);
  return 0;
}
