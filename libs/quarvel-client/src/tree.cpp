/*
 * Reads a tree's manifest in layout 1 or 2 and turns each file it lists into a RecordLocation: the
 * boot pack, each namespace's catalog and the shards that catalog lists, and the closure index
 * directory and its parts. A listed file is fetched with a cap one byte above its listed size. It
 * is then checked against its listed length and SHA-256, either the full digest or, for shards, a
 * short prefix of it, so a longer file is reported as an integrity failure rather than a plain
 * size error. After parsing, catalogs and closure parts are also checked against what lists them.
 * list_tree_files follows the same chain, from manifest to catalogs, shards, closure parts and
 * packs, to name every file a tree refers to.
 */
#include "quarvel/client/tree.hpp"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "quarvel/client/error.hpp"
#include "quarvel/client/packs.hpp"
#include "quarvel/common/publish.hpp"
#include "quarvel/common/text.hpp"
#include "quarvel/manifest/manifest_reader.hpp"
#include "quarvel/manifest/sha256_stream.hpp"

namespace quarvel::client {
namespace {

using common::quoted_form;
using Kind = ClientError::Kind;

// How messages name a listed file: "KEY: shard PATH", "boot pack PATH", "closure index
// PATH", "pack index PATH", "pack PATH" or "changed files PATH".
std::string subject(const Store& store, const RecordLocation& location) {
  // The flags are tested in this order and the first one set wins; a location with none of them
  // set is a shard, named by its key.
  const std::string at = quoted_form(store.location(location.rel));
  if (location.boot_pack) return fmt::format("boot pack {}", at);
  if (location.closure_index) return fmt::format("closure index {}", at);
  if (location.pack_index) return fmt::format("pack index {}", at);
  if (location.pack) return fmt::format("pack {}", at);
  if (location.changed_files) return fmt::format("changed files {}", at);
  return fmt::format("{}: shard {}", location.key, at);
}

}  // namespace

// A store that maps kManifestPath to a local file reads a directory tree and gets the larger
// kMaxLocalDocumentSize; any other store is held to kMaxManifestSize.
std::uint64_t manifest_limit(const Store& store) {
  return store.local_path(kManifestPath) ? kMaxLocalDocumentSize : kMaxManifestSize;
}

// Same choice as manifest_limit, with kMaxCatalogSize for stores that have no local path.
std::uint64_t catalog_limit(const Store& store) {
  return store.local_path(kManifestPath) ? kMaxLocalDocumentSize : kMaxCatalogSize;
}

// ---- the manifest ----

std::expected<TreeManifest, ClientError> read_manifest(std::span<const std::uint8_t> bytes,
                                                       std::string_view location) {
  // The bytes as text, without a copy: a manifest may be large.
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const std::string at = quoted_form(location);
  // The version is read before the full parse so that a layout-2 text over kMaxManifestV2Size is
  // refused without being parsed; layout 1 gets no such size check here.
  auto version = manifest::read_manifest_version(text);
  if (!version) {
    return std::unexpected(failed(fmt::format("{}: {}", at, version.error().message), Kind::Malformed));
  }
  if (*version == 2 && text.size() > kMaxManifestV2Size) {
    return std::unexpected(failed(fmt::format("{}: a layout-2 manifest of {} bytes, more than the {} allowed",
                                              at, text.size(), kMaxManifestV2Size),
                                  Kind::TooLarge));
  }
  if (*version == 1) {
    auto m = manifest::parse_manifest(text);
    if (!m) return std::unexpected(failed(fmt::format("{}: {}", at, m.error().message), Kind::Malformed));
    return TreeManifest(std::move(*m));
  }
  if (*version == 2) {
    auto m = manifest::parse_manifest_v2(text);
    if (!m) return std::unexpected(failed(fmt::format("{}: {}", at, m.error().message), Kind::Malformed));
    return TreeManifest(std::move(*m));
  }
  // Any version other than 1 or 2 is Malformed rather than unsupported-by-kind.
  return std::unexpected(
      failed(fmt::format("{}: unsupported manifest version {}", at, *version), Kind::Malformed));
}

std::expected<TreeManifest, ClientError> load_manifest(Store& fetcher, std::string_view rel,
                                                       std::vector<std::uint8_t>* bytes) {
  // The fetch is capped by manifest_limit, and parse errors are named by the store's location for
  // the path.
  auto fetched = fetcher.fetch(rel, manifest_limit(fetcher));
  if (!fetched) return std::unexpected(std::move(fetched.error()));
  auto m = read_manifest(*fetched, fetcher.location(rel));
  // The raw bytes are handed back even when the parse failed, so a caller can keep them alongside
  // the error.
  if (bytes != nullptr) *bytes = std::move(*fetched);
  return m;
}

std::uint32_t layout_of(const TreeManifest& m) {
  // The layout is read off the variant: a manifest::Manifest is layout 1 and anything else is
  // layout 2.
  return std::holds_alternative<manifest::Manifest>(m) ? 1 : 2;
}

// ---- files listed with a size and a digest ----

RecordLocation boot_pack_of(const TreeManifest& m) {
  // Both layouts carry boot_pack with url, size and sha256, so one generic lambda builds the same
  // location from either; it has no key and is checked by its full digest.
  return std::visit(
      [](const auto& doc) {
        return RecordLocation{"", doc.boot_pack.url, doc.boot_pack.size, doc.boot_pack.sha256,
                              /*full_digest=*/true, /*boot_pack=*/true};
      },
      m);
}

std::expected<void, ClientError> check_length_and_digest(const Store& fetcher,
                                                         const RecordLocation& location,
                                                         std::uint64_t length,
                                                         const manifest::Sha256Digest& digest) {
  // Length is compared first, so a truncated or padded file is reported by its size rather than by
  // a digest.
  if (length != location.size) {
    return std::unexpected(failed(fmt::format("{} has {} bytes, {} listed", subject(fetcher, location),
                                              length, location.size),
                                  Kind::Integrity));
  }
  // For a short digest only the first kShortDigestSize bytes of the SHA-256 are hex-encoded, so
  // digest_text must be the lowercase hex of that prefix for the comparison to pass.
  const std::string got = manifest::hex_lower(
      location.full_digest ? std::span<const std::uint8_t>(digest)
                           : std::span<const std::uint8_t>(digest.data(), manifest::kShortDigestSize));
  if (got == location.digest_text) return {};
  if (location.full_digest) {
    return std::unexpected(failed(fmt::format("{} has sha256 {}, {} listed", subject(fetcher, location), got,
                                              quoted_form(location.digest_text)),
                                  Kind::Integrity));
  }
  return std::unexpected(failed(fmt::format("{} has short digest {}, {} listed", subject(fetcher, location),
                                            got, location.digest_text),
                                Kind::Integrity));
}

std::expected<void, ClientError> check_record(const Store& fetcher, const RecordLocation& location,
                                              std::span<const std::uint8_t> bytes) {
  // The whole buffer is hashed at once; stream_record hashes chunk by chunk instead.
  return check_length_and_digest(fetcher, location, bytes.size(), manifest::sha256(bytes));
}

std::uint64_t fetch_limit(const RecordLocation& location) {
  // One byte over the listed size, so a longer file exceeds the cap and fails, where a cap of
  // exactly the size could not tell. Example: listed 1000 gives a cap of 1001, and a 1005-byte
  // file makes the store report TooLarge. An all-ones size would wrap to zero on adding one, so it
  // is used as is.
  return location.size == ~std::uint64_t{0} ? location.size : location.size + 1;
}

std::expected<std::vector<std::uint8_t>, ClientError> check_fetched(const Store& fetcher,
                                                                    const RecordLocation& location,
                                                                    FetchResult fetched) {
  if (!fetched) {
    // Under fetch_limit's cap, TooLarge means the file ran past its listed size, so it is reported
    // as an Integrity failure naming the listed size.
    if (fetched.error().kind == Kind::TooLarge) {
      return std::unexpected(failed(fmt::format("{} is larger than the {} bytes listed",
                                                subject(fetcher, location), location.size),
                                    Kind::Integrity));
    }
    // Any other failure keeps its kind; the message gets the same naming as subject, without the
    // path.
    const std::string what = location.boot_pack       ? "boot pack:"
                             : location.closure_index ? "closure index:"
                             : location.pack_index    ? "pack index:"
                             : location.pack          ? "pack:"
                             : location.changed_files ? "changed files:"
                                                      : location.key + ": shard";
    return std::unexpected(
        failed(fmt::format("{} {}", what, fetched.error().message), fetched.error().kind));
  }
  // A fetch that stayed within the cap can still be short or hold other bytes.
  if (auto checked = check_record(fetcher, location, *fetched); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  return fetched;
}

std::expected<std::vector<std::uint8_t>, ClientError> fetch_record(Store& fetcher,
                                                                   const RecordLocation& location) {
  return check_fetched(fetcher, location, fetcher.fetch(location.rel, fetch_limit(location)));
}

std::expected<void, ClientError> stream_record(Store& fetcher, const RecordLocation& location,
                                               const ChunkSink& sink) {
  // The sink sees each chunk as it arrives, before length and digest are known, so whatever it
  // does with the bytes must be discarded when this returns an error.
  manifest::Sha256Stream hasher;
  auto length = fetcher.stream_at_most(location.rel, fetch_limit(location), [&](std::span<const std::uint8_t> chunk) {
    hasher.update(chunk);
    sink(chunk);
  });
  // check_fetched given an error always returns an error, so taking .error() is valid; this maps
  // TooLarge to Integrity exactly as fetch_record does.
  if (!length) {
    // Named as a fetch of the same file names it.
    return std::unexpected(check_fetched(fetcher, location, std::unexpected(std::move(length.error()))).error());
  }
  const auto digest = hasher.finish();
  // A hash failure is reported with failed's default kind, not as Integrity.
  if (!digest) {
    return std::unexpected(failed(fmt::format("{}: SHA-256 computation failed", subject(fetcher, location))));
  }
  // The length is the count the store reports as streamed, checked with the same rules as a
  // buffered fetch.
  return check_length_and_digest(fetcher, location, *length, *digest);
}

std::expected<void, ClientError> fetch_record_to_file(Store& fetcher, const RecordLocation& location,
                                                      const std::filesystem::path& target) {
  auto about_target = [&](const common::IoError& e) {
    return std::unexpected(failed(fmt::format("{}: {}", quoted_form(target.string()), e.to_string())));
  };
  // The target is written through a PendingFile, and commit is reached only after stream_record
  // has verified length and digest; every earlier return leaves it uncommitted.
  auto pending = common::PendingFile::create(target);
  if (!pending) return about_target(pending.error());
  // A write that fails keeps its error; the rest of the stream is let by, unwritten.
  std::optional<common::IoError> write_error;
  auto streamed = stream_record(fetcher, location, [&](std::span<const std::uint8_t> chunk) {
    if (write_error) return;
    if (auto written = pending->write_all(chunk); !written) write_error = written.error();
  });
  // A write error is reported ahead of the stream's own result, and it names the target rather
  // than the listed file.
  if (write_error) return about_target(*write_error);
  if (!streamed) return std::unexpected(std::move(streamed.error()));
  // commit consumes the pending file, hence the move.
  if (auto committed = std::move(*pending).commit(); !committed) return about_target(committed.error());
  return {};
}

// ---- namespaces and catalogs ----

std::expected<CatalogRef, ClientError> catalog_of(const Store& store, const manifest::ManifestV2& m,
                                                  std::string_view ns, std::string_view manifest_rel) {
  // A layout-2 manifest without the template cannot name any catalog, so this is Malformed and
  // names the manifest's location.
  if (!m.catalog_url_template) {
    return std::unexpected(failed(fmt::format("{}: no catalog_url_template; the catalogs cannot be found",
                                              quoted_form(store.location(manifest_rel))),
                                  Kind::Malformed));
  }
  // The slug is what both templates take: catalogs expand it with an empty digest here, and shards
  // with their digest in shard_of.
  std::string slug = manifest::namespace_slug(ns);
  std::string rel = expand_template(*m.catalog_url_template, slug, "");
  return CatalogRef{std::string(ns), std::move(slug), std::move(rel)};
}

std::expected<std::vector<CatalogRef>, ClientError> catalogs_of(const Store& store, const TreeManifest& m,
                                                                std::string_view manifest_rel) {
  std::vector<CatalogRef> out;
  const auto* v2 = std::get_if<manifest::ManifestV2>(&m);
  // Layout 1 has no catalogs, so it gets an empty list, not an error.
  if (v2 == nullptr) return out;
  // catalog_of fails only when the template is missing, so either every namespace gets a ref, in
  // the manifest's order, or the call fails on the first one.
  for (const std::string& ns : v2->namespaces) {
    auto ref = catalog_of(store, *v2, ns, manifest_rel);
    if (!ref) return std::unexpected(std::move(ref.error()));
    out.push_back(std::move(*ref));
  }
  return out;
}

std::expected<manifest::NamespaceCatalog, ClientError> read_catalog(std::span<const std::uint8_t> bytes,
                                                                    std::string_view ns, const Store& store,
                                                                    std::string_view rel) {
  // The location string is built only when an error needs it.
  auto location = [&] { return store.location(rel); };
  auto catalog = manifest::NamespaceCatalog::read_from(bytes, ns);
  if (!catalog) {
    return std::unexpected(failed(fmt::format("{}: {}", quoted_form(location()), catalog.error().to_string()),
                                  Kind::Malformed));
  }
  // Readers find an id by binary search.
  const auto& entries = catalog->entries;
  // The predicate a > b stops at the first id smaller than the one before it; equal neighbours
  // pass. Example: ids 1, 3, 2 stop at the pair (3, 2), and the message reads "file id 0x00000002
  // follows 0x00000003".
  const auto disorder = std::adjacent_find(
      entries.begin(), entries.end(),
      [](const manifest::CatalogEntry& a, const manifest::CatalogEntry& b) { return a.file_id > b.file_id; });
  if (disorder != entries.end()) {
    return std::unexpected(failed(fmt::format("{}: file id 0x{:08X} follows 0x{:08X}; ids are not ascending",
                                              quoted_form(location()), std::next(disorder)->file_id,
                                              disorder->file_id),
                                  Kind::Malformed));
  }
  return std::move(*catalog);
}

std::expected<FetchedCatalog, ClientError> fetch_catalog(Store& store, const CatalogRef& ref) {
  auto bytes = store.fetch(ref.rel, catalog_limit(store));
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto catalog = read_catalog(*bytes, ref.ns, store, ref.rel);
  if (!catalog) return std::unexpected(std::move(catalog.error()));
  // The raw bytes are kept alongside the parsed catalog.
  return FetchedCatalog{ref, std::move(*bytes), std::move(*catalog)};
}

RecordLocation shard_of(const manifest::ManifestV2& m, const CatalogRef& catalog,
                        const manifest::CatalogEntry& entry) {
  // The hex of the entry's digest serves both as the path part of the shard's URL and as its
  // digest_text. With full_digest false, it is compared against the first kShortDigestSize bytes
  // of the shard's SHA-256. The key is built from the namespace and file id.
  std::string digest = manifest::hex_lower(entry.digest);
  std::string rel = expand_template(m.shard_url_template, catalog.slug, digest);
  return RecordLocation{manifest::format_shard_key(catalog.ns, entry.file_id), std::move(rel), entry.size,
                        std::move(digest), /*full_digest=*/false};
}

// ---- the closure index ----

std::optional<RecordLocation> closure_directory_of(const TreeManifest& m) {
  const auto* v2 = std::get_if<manifest::ManifestV2>(&m);
  // A layout-1 manifest, or a layout-2 one without closure_index, has no closure index.
  if (v2 == nullptr || !v2->closure_index) return std::nullopt;
  RecordLocation location{"", v2->closure_index->url, v2->closure_index->size, v2->closure_index->sha256,
                          /*full_digest=*/true};
  // Set after construction; it makes subject and check_fetched name the file as the closure index.
  location.closure_index = true;
  return location;
}

namespace {

// A closure index file, fetched under `limit` and checked against its listing.
std::expected<std::vector<std::uint8_t>, ClientError> fetch_closure_file(Store& store, const RecordLocation& location,
                                                                         std::uint64_t limit) {
  // Refused by its listed size before any byte is fetched, as TooLarge; otherwise fetch_record
  // caps the fetch at the listed size plus one.
  if (location.size > limit) {
    return std::unexpected(failed(fmt::format("{} is listed with {} bytes, more than the {} allowed",
                                              subject(store, location), location.size, limit),
                                  Kind::TooLarge));
  }
  return fetch_record(store, location);
}

}  // namespace

std::expected<ClosureIndexDirectory, ClientError> fetch_closure_directory(Store& store,
                                                                          const RecordLocation& location) {
  // The directory is held to the catalog limit.
  auto bytes = fetch_closure_file(store, location, catalog_limit(store));
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto dir = manifest::ClosureDirectory::read_from(*bytes);
  if (!dir) {
    return std::unexpected(failed(fmt::format("{}: {}", subject(store, location), dir.error().message),
                                  Kind::Malformed));
  }
  // The directory's rel is kept because each part's path is derived from it, and the raw bytes are
  // kept with the parse.
  return ClosureIndexDirectory{location.rel, std::move(*dir), std::move(*bytes)};
}

RecordLocation closure_part_location(const ClosureIndexDirectory& dir, const manifest::ClosurePartRef& part) {
  // A part's path comes from the directory's rel and the part's own sha256, and the part is
  // checked against that full digest.
  RecordLocation location{"", manifest::closure_part_path(dir.rel, part.sha256), part.size,
                          manifest::hex_lower(part.sha256), /*full_digest=*/true};
  location.closure_index = true;
  return location;
}

namespace {

// What a part may be, from a server or from a directory tree.
std::uint64_t closure_part_limit(Store& store) {
  return store.local_path(kManifestPath) ? kMaxLocalDocumentSize : manifest::kMaxClosurePartSize;
}

}  // namespace

// Builds the request for a batched fetch; the result must go through read_closure_part, which does
// every check.
FetchRequest closure_part_request(const ClosureIndexDirectory& dir, const manifest::ClosurePartRef& ref) {
  const RecordLocation location = closure_part_location(dir, ref);
  return FetchRequest{location.rel, fetch_limit(location)};
}

std::expected<manifest::ClosurePart, ClientError> read_closure_part(Store& store, const ClosureIndexDirectory& dir,
                                                                    const manifest::ClosurePartRef& ref,
                                                                    FetchResult fetched) {
  const RecordLocation location = closure_part_location(dir, ref);
  // The listed-size check runs here whatever was fetched, so a caller that fetched through
  // closure_part_request still gets the refusal.
  if (const std::uint64_t limit = closure_part_limit(store); location.size > limit) {
    return std::unexpected(failed(fmt::format("{} is listed with {} bytes, more than the {} allowed",
                                              subject(store, location), location.size, limit),
                                  Kind::TooLarge));
  }
  auto bytes = check_fetched(store, location, std::move(fetched));
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto part = manifest::ClosurePart::read_from(*bytes);
  if (!part) {
    return std::unexpected(failed(fmt::format("{}: {}", subject(store, location), part.error().message),
                                  Kind::Malformed));
  }
  // A part whose digest verifies must also be the one the directory describes: the same region as
  // the ref, the directory's region_shift, and ref.landblocks entries.
  if (part->region != ref.region || part->region_shift != dir.directory.region_shift ||
      part->landblocks.size() != ref.landblocks) {
    return std::unexpected(failed(fmt::format("{}: not the part of region 0x{:04X} the directory lists",
                                              subject(store, location), ref.region),
                                  Kind::Malformed));
  }
  return std::move(*part);
}

std::expected<manifest::ClosurePart, ClientError> fetch_closure_part(Store& store, const ClosureIndexDirectory& dir,
                                                                     const manifest::ClosurePartRef& ref) {
  const RecordLocation location = closure_part_location(dir, ref);
  // The empty vector is never examined, because read_closure_part returns on the listed size
  // first.
  if (location.size > closure_part_limit(store)) {
    // Refused by its listed size, before any of it is fetched.
    return read_closure_part(store, dir, ref, std::vector<std::uint8_t>{});
  }
  const FetchRequest request = closure_part_request(dir, ref);
  return read_closure_part(store, dir, ref, store.fetch(request.rel, request.max_size));
}

std::expected<std::vector<manifest::ClosureKey>, ClientError> fetch_landblock_closure(
    Store& store, const ClosureIndexDirectory& dir, std::uint32_t landblock) {
  auto not_listed = [&] {
    return std::unexpected(failed(fmt::format("{}: landblock 0x{:04X} is not in the closure index",
                                              quoted_form(store.location(dir.rel)), landblock),
                                  Kind::NotFound));
  };
  // A landblock above 16 bits cannot be in any part, and gets the same NotFound as an unlisted
  // one.
  if (landblock > 0xFFFF) return not_listed();
  const manifest::ClosurePartRef* ref = dir.directory.part_of(landblock);
  if (ref == nullptr) return not_listed();
  auto part = fetch_closure_part(store, dir, *ref);
  if (!part) return std::unexpected(std::move(part.error()));
  // The part covers the landblock's region but may not list this landblock; that is NotFound too.
  auto keys = part->closure_of(landblock);
  if (!keys) return not_listed();
  return std::move(*keys);
}

std::expected<std::optional<std::vector<manifest::ClosureKey>>, ClientError> landblock_closure(
    Store& store, const TreeManifest& m, std::uint32_t landblock) {
  const auto location = closure_directory_of(m);
  // nullopt as a success means the tree has no closure index at all, which differs from the
  // NotFound error for an unlisted landblock.
  if (!location) return std::nullopt;
  auto dir = fetch_closure_directory(store, *location);
  if (!dir) return std::unexpected(std::move(dir.error()));
  auto keys = fetch_landblock_closure(store, *dir, landblock);
  if (!keys) return std::unexpected(std::move(keys.error()));
  return std::optional(std::move(*keys));
}

// ---- every file a tree refers to ----

std::set<std::string> TreeFiles::files() const {
  // A set, so paths shared between categories collapse and come out sorted.
  std::set<std::string> out = shards;
  out.insert(manifest);
  out.insert(envelope);
  out.insert(boot_pack);
  out.insert(catalogs.begin(), catalogs.end());
  out.insert(closure.begin(), closure.end());
  out.insert(packs.begin(), packs.end());
  // An empty changed_files means none, and is not listed.
  if (!changed_files.empty()) out.insert(changed_files);
  return out;
}

std::vector<std::string> TreeFiles::files_and_links() const {
  // A vector keeps the category order (manifest, envelope, boot pack, catalogs, closure, packs,
  // changed files, shards, then links) and may repeat a path.
  std::vector<std::string> out{manifest, envelope, boot_pack};
  out.insert(out.end(), catalogs.begin(), catalogs.end());
  out.insert(out.end(), closure.begin(), closure.end());
  out.insert(out.end(), packs.begin(), packs.end());
  if (!changed_files.empty()) out.push_back(changed_files);
  out.insert(out.end(), shards.begin(), shards.end());
  // Each slug's link directory gets one link name per file id collected from its catalog.
  for (const auto& [slug, ids] : link_ids) {
    const std::string dir = manifest::link_dir(slug) + "/";
    for (const std::uint32_t id : ids) out.push_back(dir + manifest::link_name(id));
  }
  return out;
}

std::expected<TreeFiles, ClientError> list_tree_files(Store& store, const TreeManifest& m,
                                                      std::string_view manifest_rel, bool skip_unreadable) {
  TreeFiles files;
  files.manifest = std::string(manifest_rel);
  // The envelope sits beside the manifest: "trees/a/manifest.json" gives the prefix "trees/a/"
  // plus kEnvelopeFile, and a rel with no slash puts it at the root.
  const std::size_t slash = manifest_rel.rfind('/');
  files.envelope = std::string(slash == std::string_view::npos ? "" : manifest_rel.substr(0, slash + 1)) +
                   std::string(manifest::kEnvelopeFile);
  files.boot_pack = boot_pack_of(m).rel;
  // Layout 1 lists shard URLs in the manifest itself, so nothing is fetched.
  if (const auto* v1 = std::get_if<manifest::Manifest>(&m)) {
    for (const auto& [key, entry] : v1->shards) files.shards.insert(entry.url);
    return files;
  }
  const auto& v2 = std::get<manifest::ManifestV2>(m);
  auto catalogs = catalogs_of(store, m, manifest_rel);
  if (!catalogs) {
    // With skip_unreadable, a failure marks the list incomplete instead of failing; here nothing
    // past the manifest's own files is listed.
    if (!skip_unreadable) return std::unexpected(std::move(catalogs.error()));
    files.complete = false;
    return files;
  }
  for (const CatalogRef& ref : *catalogs) {
    // The catalog's path is listed before the fetch, so it appears even when unreadable.
    files.catalogs.push_back(ref.rel);
    auto catalog = fetch_catalog(store, ref);
    if (!catalog) {
      if (!skip_unreadable) return std::unexpected(std::move(catalog.error()));
      files.complete = false;
      // An unreadable catalog drops only its own shards and links; the other catalogs are still
      // read.
      continue;
    }
    // operator[] creates the slug's set before the loop, so a readable catalog with no entries
    // still has an empty entry.
    auto& ids = files.link_ids[ref.slug];
    for (const auto& e : catalog->catalog.entries) {
      ids.insert(e.file_id);
      files.shards.insert(expand_template(v2.shard_url_template, ref.slug, manifest::hex_lower(e.digest)));
    }
  }
  if (const auto location = closure_directory_of(m)) {
    // The directory's path is listed before the fetch, like a catalog's.
    files.closure.push_back(location->rel);
    auto dir = fetch_closure_directory(store, *location);
    if (!dir) {
      if (!skip_unreadable) return std::unexpected(std::move(dir.error()));
      files.complete = false;
      // An unreadable closure directory returns at once, so changed files and packs are not listed
      // either.
      return files;
    }
    for (const auto& part : dir->directory.parts) files.closure.push_back(closure_part_location(*dir, part).rel);
  }
  // Only the path is taken from the manifest; the changed files are not fetched.
  if (const auto location = changed_files_of(m)) files.changed_files = location->rel;
  if (const auto location = pack_index_of(m)) {
    files.packs.push_back(location->rel);
    // The pack index is fetched only to list the packs, with the same early return when it cannot
    // be read.
    auto index = fetch_pack_index(store, *location);
    if (!index) {
      if (!skip_unreadable) return std::unexpected(std::move(index.error()));
      files.complete = false;
      return files;
    }
    for (const auto& pack : index->packs) files.packs.push_back(pack_rel(*location, pack));
  }
  return files;
}

}  // namespace quarvel::client
