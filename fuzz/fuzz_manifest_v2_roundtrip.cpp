// Layout-v2 manifest: reading the written document gives back the manifest, for any
// texts that are valid UTF-8 (the document is UTF-8 text; the writer copies text bytes
// unchanged).
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>

#include "fuzz_util.hpp"
#include "quarvel/common/text.hpp"
#include "quarvel/manifest/v2.hpp"

using namespace quarvel;

namespace {
// Takes up to 64 bytes of the input as a string and reports whether they are valid UTF-8. The
// round trip is only claimed for valid UTF-8 text, so callers drop the whole input on false.
bool text(FuzzedDataProvider& in, std::string& out) {
  out = in.ConsumeRandomLengthString(64);
  return common::is_valid_utf8(out);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  manifest::ManifestV2 m;
  // The integer fields take any 32- or 64-bit value, versions other than 2 included; the reader
  // must give back whatever the writer wrote for them.
  m.version = in.ConsumeIntegral<std::uint32_t>();
  m.catalog_version = in.ConsumeIntegral<std::uint32_t>();
  m.source.portal_dat_iteration = in.ConsumeIntegral<std::uint32_t>();
  m.source.cell_dat_iteration = in.ConsumeIntegral<std::uint32_t>();
  m.source.local_dat_iteration = in.ConsumeIntegral<std::uint32_t>();
  m.boot_pack.size = in.ConsumeIntegral<std::uint64_t>();
  // The first string that is not UTF-8 ends the input without any check, and `||` skips the fields
  // after it.
  if (!text(in, m.generated_at) || !text(in, m.boot_pack.url) || !text(in, m.boot_pack.sha256) ||
      !text(in, m.shard_url_template)) {
    return 0;
  }
  // The catalog template is left unset when the bool is false, so both its absent and present
  // forms reach the writer.
  if (in.ConsumeBool()) {
    std::string t;
    if (!text(in, t)) return 0;
    m.catalog_url_template = std::move(t);
  }
  // Zero to eight namespaces, so an empty list is written and read too.
  const int namespaces = in.ConsumeIntegralInRange<int>(0, 8);
  for (int i = 0; i < namespaces; ++i) {
    std::string t;
    if (!text(in, t)) return 0;
    m.namespaces.push_back(std::move(t));
  }
  auto read = manifest::parse_manifest_v2(manifest::to_json(m));
  fuzz::check(read && *read == m);
  return 0;
}
