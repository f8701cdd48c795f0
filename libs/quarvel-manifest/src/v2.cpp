/*
 * Builds and serializes the version 2 manifest. to_json writes the shared opening fields, then the
 * catalog version, namespaces and URL templates, then whichever optional file references are set.
 * Parsing is handed to the JSON reader. namespace_slug turns a namespace label into a form without
 * slashes.
 */
#include "quarvel/manifest/v2.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "json_reader.hpp"
#include "json_writer.hpp"

namespace quarvel::manifest {

BootPackV2 BootPackV2::from(BootPack boot_pack) {
  return BootPackV2{std::move(boot_pack.url), boot_pack.size, std::move(boot_pack.sha256)};
}

std::string namespace_slug(std::string_view label) {
  std::string slug(label);
  // E.g. "eor/portal" becomes "eor-portal".
  std::replace(slug.begin(), slug.end(), '/', '-');
  return slug;
}

std::string to_json(const ManifestV2& m) {
  std::string out;
  out.reserve(1024);
  detail::PrettyWriter w(out);
  detail::write_opening(w, m.version, m.generated_at, m.source, m.boot_pack.url,
                        m.boot_pack.size, m.boot_pack.sha256);
  // Closes the object that write_opening leaves open, so the keys below go into the outer object.
  w.end_object();
  w.key("catalog_version");
  w.value(m.catalog_version);
  w.key("namespaces");
  w.begin_array();
  for (const auto& ns : m.namespaces) {
    w.element();
    w.value(ns);
  }
  w.end_array();
  w.key("shard_url_template");
  w.value(m.shard_url_template);
  w.key("catalog_url_template");
  if (m.catalog_url_template) {
    w.value(*m.catalog_url_template);
  } else {
    w.null();
  }
  // Writes a {url, size, sha256} object under the given key.
  const auto file_ref = [&](std::string_view key, const std::string& url, std::uint64_t size,
                            const std::string& sha256) {
    w.key(key);
    w.begin_object();
    w.key("url");
    w.value(url);
    w.key("size");
    w.value(size);
    w.key("sha256");
    w.value(sha256);
    w.end_object();
  };
  if (m.closure_index) file_ref("closure_index", m.closure_index->url, m.closure_index->size, m.closure_index->sha256);
  if (m.packs) file_ref("packs", m.packs->url, m.packs->size, m.packs->sha256);
  if (m.changed_files) {
    file_ref("changed_files", m.changed_files->url, m.changed_files->size, m.changed_files->sha256);
  }
  w.end_object();
  return out;
}

std::expected<ManifestV2, JsonReadError> parse_manifest_v2(std::string_view text) {
  return detail::read_manifest_v2(text);
}

}  // namespace quarvel::manifest
