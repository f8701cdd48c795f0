#pragma once
// Every record of a tree in a directory, read through the client: what a test compares
// a copy, a cache or a served tree against. The test program links quarvel_client.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "quarvel/client/client.hpp"

namespace quarvel::tools::testing {

using TreeRecords = std::map<std::pair<std::string, std::uint32_t>, std::vector<std::uint8_t>>;

/// The records of the three namespaces of the tree in directory `dist`, from their shards
/// (the boot pack not used); empty when the tree does not open.
inline TreeRecords all_records(const std::filesystem::path& dist) {
  TreeRecords out;
  client::ClientOptions options;
  options.use_boot_pack = false;
  auto local = client::Client::open(dist.string(), options);
  if (!local) return out;
  for (const char* ns : {"eor/portal", "eor/cell", "eor/local"}) {
    auto files = (*local)->list(ns);
    if (!files) continue;
    for (const auto& f : *files) {
      auto bytes = (*local)->get(ns, f.file_id);
      if (bytes) out[{ns, f.file_id}] = std::move(*bytes);
    }
  }
  return out;
}

}  // namespace quarvel::tools::testing
