#include "quarvel/publish/mirror.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <unordered_map>
#include <set>
#include <memory>
#include <span>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "quarvel/common/positioned_read.hpp"
#include "quarvel/common/publish.hpp"
#include "quarvel/common/text.hpp"
#include "quarvel/common/try.hpp"
#include "quarvel/dat/archive.hpp"
#include "quarvel/client/trust.hpp"
#include "quarvel/client/packs.hpp"
#include "quarvel/client/tree.hpp"
#include "quarvel/client/error.hpp"
#include "quarvel/manifest/catalog.hpp"
#include "quarvel/manifest/keys.hpp"
#include "quarvel/manifest/pack_index.hpp"
#include "quarvel/manifest/tree_paths.hpp"
#include "quarvel/manifest/v2.hpp"
#include "parallel_for.hpp"
#include "with_changed_files.hpp"

namespace quarvel::publish {

using namespace client;
namespace {

namespace fs = std::filesystem;
// A directory's path for messages, without the trailing separator local_path("") gives.
std::string dir_text(const fs::path& dir) {
  std::string text = dir.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

using RecordKeys = std::set<std::pair<std::string, std::uint32_t>>;


class Mirror {
 public:
  Mirror(Store& src, StoreWriter& dest, const MirrorOptions& options)
      : src_(src), dest_(dest), options_(options) {}

  std::expected<MirrorReport, ClientError> run() {
    // The envelope first, as a republish writes it just before manifest.json: a source
    // republished meanwhile gives a pair that does not match, which a client refuses,
    // rather than a new envelope beside an old manifest that looks like a valid one.
    std::optional<std::vector<std::uint8_t>> envelope;
    if (auto bytes = src_.fetch(manifest::kEnvelopeFile, kMaxEnvelopeSize)) {
      report_.bytes_fetched += bytes->size();
      envelope = std::move(*bytes);
    } else if (bytes.error().kind != ClientError::Kind::NotFound) {
      return std::unexpected(std::move(bytes.error()));
    }
    std::vector<std::uint8_t> manifest_bytes;
    QUARVEL_TRY(const TreeManifest manifest, load_manifest(src_, kManifestPath, &manifest_bytes));
    report_.bytes_fetched += manifest_bytes.size();
    report_.layout = layout_of(manifest);
    // The changed files first: the derived files they hold are not fetched one by one.
    QUARVEL_TRY_VOID(load_changed_files(manifest));
    boot_ = boot_pack_of(manifest);
    RecordKeys boot_keys;
    if (options_.scope == MirrorOptions::Scope::Boot) {
      QUARVEL_TRY_VOID(load_boot());
      QUARVEL_TRY(boot_keys, read_boot_keys());
    }
    if (const auto* v1 = std::get_if<manifest::Manifest>(&manifest)) {
      QUARVEL_TRY_VOID(plan_v1(*v1, boot_keys));
    } else {
      QUARVEL_TRY_VOID(plan_v2(std::get<manifest::ManifestV2>(manifest), boot_keys));
    }
    // What a bucket holds is learnt from one listing, not a request per file.
    QUARVEL_TRY(held_, dest_.list_sizes());
    QUARVEL_TRY_VOID(plan_closure());
    QUARVEL_TRY_VOID(plan_packs());
    // Nothing is written before this.
    QUARVEL_TRY_VOID(refuse_source_files());

    // The order of a republish: what the manifest will refer to is in place before it.
    std::optional<ClientError> pack_failure = copy_from_packs();
    QUARVEL_TRY_VOID(copy_shards());
    if (pack_failure) return std::unexpected(std::move(*pack_failure));
    if (pack_index_) QUARVEL_TRY_VOID(put_unless_same(pack_index_->location.rel, pack_index_->bytes));
    for (const auto& [rel, bytes] : closure_) {
      QUARVEL_TRY_VOID(dest_.put(rel, bytes, /*keep_existing=*/false));
      ++report_.files_copied;
    }
    // The files a previous tree in DEST has under the same names (boot pack, catalogs,
    // envelope, manifest) are replaced last, one right after the other, with nothing
    // fetched between them: the boot pack first, as it alone may come from the source
    // now. A run that fails (or is killed) before then leaves the previous tree whole.
    QUARVEL_TRY_VOID(copy_boot());
    for (const auto& [rel, bytes] : catalogs_) QUARVEL_TRY_VOID(put_unless_same(rel, bytes));
    if (const auto* changed = src_.changed()) {
      QUARVEL_TRY_VOID(put_unless_same(changed->location.rel, changed->bytes));
    }
    if (envelope) QUARVEL_TRY_VOID(put_unless_same(std::string(manifest::kEnvelopeFile), *envelope));
    QUARVEL_TRY_VOID(put_unless_same(std::string(kManifestPath), manifest_bytes));
    // A bucket has no symbolic links; clients of a bucket follow the templates.
    if (dest_.holds_links()) {
      std::map<std::string, std::set<std::string>> by_dir;
      std::vector<LinkRequest> requests;
      requests.reserve(links_.size());
      for (const auto& [rel, target] : links_) requests.push_back({rel, target});
      std::optional<std::pair<std::size_t, ClientError>> first;
      dest_.put_links(requests, options_.jobs, [&](std::size_t i, std::expected<void, ClientError> result) {
        if (!result) {
          if (!first) first.emplace(i, std::move(result).error());
          return;
        }
        ++report_.links;
        const std::string_view rel = requests[i].rel;
        const auto slash = rel.rfind('/');
        by_dir[std::string(rel.substr(0, slash))].insert(std::string(rel.substr(slash + 1)));
      });
      if (first) return std::unexpected(std::move(first->second));
      // The links of ids a namespace no longer has go, as a rebuild in place removes
      // them: a previous tree's link would name a record the catalog does not list.
      // (Copying the boot pack's records alone leaves the others' links.)
      if (options_.scope != MirrorOptions::Scope::Boot) {
        for (const auto& [dir, names] : by_dir) dest_.remove_links_except(dir, names);
      }
    }
    return report_;
  }

 private:
  std::string src_at(std::string_view rel) const { return common::quoted_form(src_.location(rel)); }

  // The changed-files file the manifest names, read, checked and handed to src_. One that
  // is not a path under packs/, or does not read or check, stops the copy before
  // anything is written, as a pack index would.
  std::expected<void, ClientError> load_changed_files(const TreeManifest& manifest) {
    const auto location = changed_files_of(manifest);
    if (!location) return {};
    const std::string dir = std::string(manifest::kPackDir) + "/";
    if (auto why = unsafe_relative_path(location->rel); why || !location->rel.starts_with(dir)) {
      return std::unexpected(failed(fmt::format("{}: changed files {} are not a path under {}{}", src_at(kManifestPath),
                                                common::quoted_form(location->rel), dir, why ? ": " + *why : "")));
    }
    QUARVEL_TRY(auto changed, fetch_changed_files(src_, *location));
    report_.bytes_fetched += changed.bytes.size();
    src_.take(std::move(changed));
    return {};
  }

  // Holds the boot pack in boot_bytes_ (checked against the manifest) unless the
  // destination has it already, as a rerun finds it; then boot_kept_ is set and
  // boot_bytes_ holds the destination's copy.
  std::expected<void, ClientError> load_boot() {
    if (boot_bytes_ || boot_kept_) return {};
    if (dest_size(boot_.rel) == boot_.size) {
      auto held = dest_.fetch(boot_.rel, fetch_limit(boot_));
      if (held && check_record(dest_, boot_, *held)) {
        boot_kept_ = true;
        boot_bytes_ = std::move(*held);
        return {};
      }
    }
    auto bytes = src_.fetch(boot_.rel, fetch_limit(boot_));
    if (bytes) report_.bytes_fetched += bytes->size();
    QUARVEL_TRY(boot_bytes_, check_fetched(src_, boot_, std::move(bytes)));
    return {};
  }

  // The (namespace, file id) of every record the boot pack holds.
  std::expected<RecordKeys, ClientError> read_boot_keys() const {
    const std::string at = fmt::format("boot pack {}", src_at(boot_.rel));
    auto reader = dat::QvaReader::from_source(std::make_unique<common::MemorySource>(*boot_bytes_));
    if (!reader) return std::unexpected(failed(fmt::format("{}: {}", at, reader.error().to_string())));
    RecordKeys keys;
    for (std::uint32_t i = 0; i < reader->header().entry_count; ++i) {
      auto entry = reader->read_entry_at(i);
      auto ns = entry ? entry->namespace_id() : std::unexpected(entry.error());
      if (!ns) {
        return std::unexpected(failed(fmt::format("{}: entry {}: {}", at, i, ns.error().to_string())));
      }
      keys.emplace(std::string(ns->as_str()), entry->file_id);
    }
    return keys;
  }

  bool selected(std::string_view ns, std::uint32_t file_id, const RecordKeys& boot_keys) const {
    switch (options_.scope) {
      case MirrorOptions::Scope::Tree: return true;
      case MirrorOptions::Scope::Namespace: return ns == options_.namespace_label;
      case MirrorOptions::Scope::Boot: return boot_keys.contains({std::string(ns), file_id});
    }
    return false;
  }

  void add_shard(RecordLocation shard) {
    std::string rel = shard.rel;
    shards_.try_emplace(std::move(rel), std::move(shard));
  }

  std::expected<void, ClientError> plan_v1(const manifest::Manifest& m, const RecordKeys& boot_keys) {
    for (const auto& [key, entry] : m.shards) {
      if (options_.scope != MirrorOptions::Scope::Tree) {
        auto parsed = manifest::parse_shard_key(key);
        if (!parsed || !selected(parsed->first, parsed->second, boot_keys)) continue;
      }
      ++report_.records;
      add_shard(RecordLocation{key, entry.url, entry.size, entry.sha256, /*full_digest=*/true});
    }
    if (options_.scope == MirrorOptions::Scope::Namespace && report_.records == 0) {
      return std::unexpected(failed(fmt::format("namespace {} has no record in {}",
                                                common::quoted_form(options_.namespace_label),
                                                src_at(kManifestPath))));
    }
    return {};
  }

  std::expected<void, ClientError> plan_v2(const manifest::ManifestV2& m, const RecordKeys& boot_keys) {
    std::vector<std::string> namespaces;
    for (const auto& ns : m.namespaces) {
      const bool wanted =
          options_.scope == MirrorOptions::Scope::Tree ||
          (options_.scope == MirrorOptions::Scope::Namespace && ns == options_.namespace_label) ||
          (options_.scope == MirrorOptions::Scope::Boot &&
           std::any_of(boot_keys.begin(), boot_keys.end(), [&](const auto& k) { return k.first == ns; }));
      if (wanted) namespaces.push_back(ns);
    }
    if (options_.scope == MirrorOptions::Scope::Namespace && namespaces.empty()) {
      return std::unexpected(failed(fmt::format("namespace {} is not listed in {}",
                                                common::quoted_form(options_.namespace_label),
                                                src_at(kManifestPath))));
    }
    for (const auto& ns : namespaces) {
      QUARVEL_TRY(const auto ref, catalog_of(src_, m, ns));
      auto bytes = src_.fetch(ref.rel, catalog_limit(src_));
      if (bytes) report_.bytes_fetched += bytes->size();
      if (!bytes) return std::unexpected(std::move(bytes.error()));
      QUARVEL_TRY(const auto catalog, read_catalog(*bytes, ns, src_, ref.rel));
      for (const auto& e : catalog.entries) {
        if (!selected(ns, e.file_id, boot_keys)) continue;
        ++report_.records;
        RecordLocation shard = shard_of(m, ref, e);
        // The links point at shards/PP/DIGEST.bin; a tree whose shards live elsewhere has
        // none a mirror could make.
        if (shard.rel == manifest::v2_shard_path(e.digest)) {
          links_.emplace(manifest::link_path(ns, e.file_id), manifest::link_target(shard.digest_text));
        }
        add_shard(std::move(shard));
      }
      catalogs_.emplace_back(ref.rel, std::move(*bytes));
    }
    // The closure index whatever the scope: the manifest copied names it.
    closure_location_ = closure_directory_of(TreeManifest(m));
    pack_index_location_ = pack_index_of(TreeManifest(m));
    return {};
  }

  // The closure index's files the destination lacks, fetched and checked. Its files are
  // named by their content, so one the destination holds with the listed size is kept,
  // as a shard is; the directory is read from the destination then, after a check.
  std::expected<void, ClientError> plan_closure() {
    if (!closure_location_) return {};
    const RecordLocation& location = *closure_location_;
    std::optional<ClosureIndexDirectory> dir;
    if (dest_size(location.rel) == location.size) {
      if (auto held = dest_.fetch(location.rel, fetch_limit(location)); held && check_record(dest_, location, *held)) {
        if (auto decoded = manifest::ClosureDirectory::read_from(*held)) {
          dir = ClosureIndexDirectory{location.rel, std::move(*decoded), {}};
          ++report_.files_kept;
        }
      }
    }
    if (!dir) {
      QUARVEL_TRY(dir, fetch_closure_directory(src_, location));
      report_.bytes_fetched += dir->bytes.size();
    }
    // The parts the destination lacks, fetched side by side (a large world has hundreds);
    // the first failure in part order is the one reported.
    std::vector<RecordLocation> wanted;
    std::vector<FetchRequest> requests;
    for (const auto& part : dir->directory.parts) {
      RecordLocation part_location = closure_part_location(*dir, part);
      if (dest_size(part_location.rel) == part_location.size) {
        ++report_.files_kept;
        continue;
      }
      requests.push_back(FetchRequest{part_location.rel, fetch_limit(part_location)});
      wanted.push_back(std::move(part_location));
    }
    std::vector<std::optional<std::vector<std::uint8_t>>> parts(wanted.size());
    std::optional<std::pair<std::size_t, ClientError>> first;
    if (!requests.empty()) {
      src_.fetch_many(requests, std::max<std::size_t>(1, options_.jobs), [&](std::size_t i, FetchResult fetched) {
        if (i >= wanted.size()) return;
        if (auto failed = take_part(wanted[i], std::move(fetched), parts[i]); failed && (!first || i < first->first)) {
          first.emplace(i, std::move(*failed));
        }
      });
    }
    if (first) return std::unexpected(std::move(first->second));
    for (std::size_t i = 0; i < wanted.size(); ++i) closure_.emplace_back(wanted[i].rel, std::move(*parts[i]));
    if (!dir->bytes.empty()) closure_.emplace_back(dir->rel, std::move(dir->bytes));
    return {};
  }

  // A fetched closure part into `out` once checked; else why not.
  // (check_fetched's own two steps: passing it the whole result here trips g++ 12's
  // false "maybe uninitialized" on the vector inside it.)
  std::optional<ClientError> take_part(const RecordLocation& at, FetchResult fetched,
                                       std::optional<std::vector<std::uint8_t>>& out) {
    if (!fetched) return check_fetched(src_, at, std::unexpected(fetched.error())).error();
    report_.bytes_fetched += fetched->size();
    if (auto checked = check_record(src_, at, *fetched); !checked) return std::move(checked).error();
    out = std::move(*fetched);
    return std::nullopt;
  }

  // The pack index of a whole tree, when the manifest names one: the copy holds it and
  // its packs.
  std::expected<void, ClientError> plan_packs() {
    if (!pack_index_location_ || options_.scope != MirrorOptions::Scope::Tree) return {};
    QUARVEL_TRY(auto index, fetch_pack_index_file(src_, *pack_index_location_));
    report_.bytes_fetched += index.bytes.size();
    report_.source_packs = true;
    for (const auto& pack : index.index.packs) {
      RecordLocation at = pack_location(index.location, pack);
      std::string rel = at.rel;
      packs_.try_emplace(std::move(rel), std::move(at));
    }
    pack_index_.emplace(std::move(index));
    return {};
  }

  // The stored bytes of one content of a pack, decoded.
  static std::optional<std::vector<std::uint8_t>> content_bytes(std::span<const std::uint8_t> pack,
                                                                const manifest::PackLocation& at) {
    if (at.offset > pack.size() || pack.size() - at.offset < at.stored_length) return std::nullopt;
    const auto stored = pack.subspan(static_cast<std::size_t>(at.offset), static_cast<std::size_t>(at.stored_length));
    if ((at.flags & manifest::kPackContentZstd) == 0) return std::vector<std::uint8_t>(stored.begin(), stored.end());
    if (at.size > dat::kQvaMaxResourceSize) return std::nullopt;
    auto decoded = dat::decompress_zstd(stored, static_cast<std::uint32_t>(at.size));
    if (!decoded) return std::nullopt;
    return std::move(*decoded);
  }

  using PackContents =
      std::map<std::uint64_t, std::pair<manifest::PackLocation, std::vector<const RecordLocation*>>>;

  // The shards `contents` of a fetched pack hold, decoded and checked a slice at a time
  // on a few threads (a pack holds thousands), then queued to be written. A content that
  // does not decode or check is left to its shards' own fetches.
  void take_contents(std::span<const std::uint8_t> pack, const PackContents& contents,
                     const std::function<void(const ClientError&)>& failed_put) {
    std::vector<const PackContents::mapped_type*> slice;
    auto flush_slice = [&] {
      std::vector<std::optional<std::vector<std::uint8_t>>> decoded(slice.size());
      std::vector<std::vector<char>> good(slice.size());
      parallel_for(slice.size(), kDecodeThreads, [&](std::size_t i) {
        const auto& [where, shards] = *slice[i];
        decoded[i] = content_bytes(pack, where);
        if (!decoded[i]) return;
        good[i].resize(shards.size());
        for (std::size_t k = 0; k < shards.size(); ++k) good[i][k] = check_record(src_, *shards[k], *decoded[i]) ? 1 : 0;
      });
      for (std::size_t i = 0; i < slice.size(); ++i) {
        const auto& shards = slice[i]->second;
        for (std::size_t k = 0; k < shards.size(); ++k) {
          if (!decoded[i] || !good[i][k]) continue;
          const RecordLocation& shard = *shards[k];
          from_packs_.insert(shard.rel);
          ++report_.shards_from_packs;
          progress_done_ += shard.size;
          // The last shard of a content takes its bytes; the others a copy.
          auto queued = k + 1 == shards.size() ? queue_put(shard.rel, std::move(*decoded[i]))
                                               : queue_put(shard.rel, *decoded[i]);
          if (!queued) failed_put(queued.error());
        }
      }
      slice.clear();
    };
    std::uint64_t slice_bytes = 0;
    for (const auto& [offset, content] : contents) {
      slice.push_back(&content);
      slice_bytes += content.first.size;
      if (slice_bytes >= kDecodeSliceBytes) {
        flush_slice();
        slice_bytes = 0;
      }
    }
    flush_slice();
  }

  // Copies the packs the destination lacks and, with use_packs, writes the shards it
  // lacks from the packs that hold them (see the top of mirror.hpp). Returns the first
  // failure of a pack in path order, after every other pack and shard is done; the
  // shards of a failed pack are left to copy_shards.
  std::optional<ClientError> copy_from_packs() {
    if (!pack_index_) return std::nullopt;
    const manifest::PackIndex& index = pack_index_->index;
    // Per pack (by its place in the index): the contents it gives, by offset, each with
    // the shards it holds.
    std::map<std::size_t, PackContents> wanted;
    if (options_.use_packs) {
      for (const auto& [rel, shard] : shards_) {
        if (dest_size(rel) == shard.size) continue;
        const auto key = manifest::parse_shard_key(shard.key);
        if (!key) continue;
        const auto at = index.locate(key->first, key->second);
        if (!at || at->size != shard.size) continue;
        auto& slot = wanted[at->pack][at->offset];
        slot.first = *at;
        slot.second.push_back(&shard);
      }
    }
    std::vector<std::size_t> todo;
    std::vector<FetchRequest> requests;
    for (std::size_t p = 0; p < index.packs.size(); ++p) {
      const RecordLocation location = pack_location(pack_index_->location, index.packs[p]);
      const bool held = dest_size(location.rel) == location.size;
      if (held && !wanted.contains(p)) {
        ++report_.files_kept;
        continue;
      }
      todo.push_back(p);
      requests.push_back(FetchRequest{location.rel, fetch_limit(location)});
      progress_total_ += location.size;
    }
    // The bytes fetched shard by shard come on top; the progress counts them too.
    for (const auto& [rel, shard] : shards_) {
      if (dest_size(rel) != shard.size) progress_total_ += shard.size;
    }
    if (requests.empty()) return std::nullopt;
    std::optional<std::pair<std::string, ClientError>> first;
    auto note = [&first](const std::string& rel, ClientError error) {
      if (!first || rel < first->first) first.emplace(rel, std::move(error));
    };
    if (options_.progress) options_.progress(progress_done_, progress_total_);
    src_.fetch_many(requests, std::clamp<std::size_t>(options_.jobs, 1, kMaxPacksInFlight),
                    [&](std::size_t i, FetchResult result) {
                      if (i >= todo.size()) return;
                      const std::size_t p = todo[i];
                      const RecordLocation location = pack_location(pack_index_->location, index.packs[p]);
                      auto bytes = check_fetched(src_, location, std::move(result));
                      progress_done_ += location.size;
                      if (!bytes) return note(location.rel, std::move(bytes).error());
                      ++report_.packs_fetched;
                      report_.bytes_fetched += bytes->size();
                      if (const auto it = wanted.find(p); it != wanted.end()) {
                        take_contents(*bytes, it->second, [&](const ClientError& e) { note(location.rel, e); });
                      }
                      // The pack after the shards it gave, as a republish writes them.
                      if (auto flushed = flush_uploads(); !flushed) return note(location.rel, std::move(flushed).error());
                      if (dest_size(location.rel) == location.size) {
                        ++report_.files_kept;
                      } else if (auto put = dest_.put(location.rel, *bytes, /*keep_existing=*/true); !put) {
                        note(location.rel, std::move(put).error());
                      } else {
                        ++report_.files_copied;
                      }
                      if (options_.progress) options_.progress(std::min(progress_done_, progress_total_), progress_total_);
                    });
    if (first) return std::move(first->second);
    return std::nullopt;
  }

  // Both stores local: the destination must not be the source's directory, and no file
  // the copy writes may be a file of the source tree.
  std::expected<void, ClientError> refuse_source_files() const {
    const auto src_root = src_.local_path("");
    const auto dest_root = dest_.local_path("");
    if (!src_root || !dest_root) return {};
    if (common::same_file(*src_root, *dest_root)) {
      return std::unexpected(failed(fmt::format(
          "{}: is the directory of the tree being read ({}); refusing to mirror a tree onto itself",
          common::quoted_form(dir_text(*dest_root)), common::quoted_form(dir_text(*src_root)))));
    }
    // Into a directory that does not exist yet, or is empty, no file is one of the source's.
    if (std::error_code ec; !fs::exists(*dest_root, ec) || fs::is_empty(*dest_root, ec)) return {};
    std::vector<std::string> rels{std::string(kManifestPath), boot_.rel};
    for (const auto& [rel, bytes] : catalogs_) rels.push_back(rel);
    for (const auto& [rel, bytes] : closure_) rels.push_back(rel);
    if (pack_index_) rels.push_back(pack_index_->location.rel);
    for (const auto& [rel, pack] : packs_) rels.push_back(rel);
    for (const auto& [rel, shard] : shards_) rels.push_back(rel);
    for (const auto& [rel, target] : links_) rels.push_back(rel);
    const TreeFileGuard guard(src_, rels);
    for (const auto& rel : rels) {
      if (unsafe_relative_path(rel)) continue;  // refused when written
      const auto path = dest_.local_path(rel);
      if (!path) continue;
      if (const auto hit = guard.find(*path)) {
        return std::unexpected(failed(fmt::format(
            "{}: is a file of the tree being read ({}); refusing to overwrite it",
            common::quoted_form(path->string()), common::quoted_form(*hit))));
      }
    }
    return {};
  }

  std::expected<void, ClientError> check_shard(const std::string& rel, const RecordLocation& shard,
                                               FetchResult fetched) {
    if (!fetched) return std::unexpected(check_fetched(src_, shard, std::unexpected(fetched.error())).error());
    report_.bytes_fetched += fetched->size();
    QUARVEL_TRY_VOID(check_record(src_, shard, *fetched));
    return queue_put(rel, std::move(*fetched));
  }

  // A checked shard known missing at the destination: written in batches, in parallel
  // where the destination can.
  std::expected<void, ClientError> queue_put(const std::string& rel, std::vector<std::uint8_t> bytes) {
    pending_.push_back({rel, std::move(bytes)});
    pending_bytes_ += pending_.back().second.size();
    if (pending_bytes_ >= kUploadBatchBytes || pending_.size() >= kUploadBatchFiles) {
      return flush_uploads();
    }
    return {};
  }

  // Writes the checked shards waiting; the first failure in path order.
  std::expected<void, ClientError> flush_uploads() {
    if (pending_.empty()) return {};
    std::vector<PutRequest> puts(pending_.size());
    for (std::size_t i = 0; i < pending_.size(); ++i) {
      puts[i].rel = pending_[i].first;
      puts[i].bytes = pending_[i].second;
    }
    std::optional<std::pair<std::string, ClientError>> first;
    dest_.put_many(puts, std::max<std::size_t>(1, options_.jobs),
                   [&](std::size_t index, std::expected<void, ClientError> result) {
                     if (result) {
                       ++report_.files_copied;
                     } else if (!first || puts[index].rel < first->first) {
                       first.emplace(puts[index].rel, std::move(result).error());
                     }
                   });
    pending_.clear();
    pending_bytes_ = 0;
    if (first) return std::unexpected(std::move(first->second));
    return {};
  }

  // The size of what the destination holds at `rel`: from the listing for a bucket.
  // A directory's is looked up once per file: a run asks about most shards several times.
  std::optional<std::uint64_t> dest_size(const std::string& rel) {
    if (!held_) {
      auto [it, added] = sizes_.try_emplace(rel);
      if (added && dest_dir_exists(rel)) it->second = dest_.size_of(rel);
      return it->second;
    }
    const auto it = held_->find(rel);
    if (it == held_->end()) return std::nullopt;
    return it->second;
  }

  // Whether the directory `rel` is in exists at the destination (when it is a local
  // directory), looked at once: into a new directory nothing is there to look up.
  bool dest_dir_exists(std::string_view rel) {
    const auto slash = rel.rfind('/');
    if (slash == std::string_view::npos) return true;
    auto [it, added] = dest_dirs_.try_emplace(std::string(rel.substr(0, slash)), true);
    if (added) {
      if (const auto path = dest_.local_path(it->first)) {
        std::error_code ec;
        it->second = fs::is_directory(*path, ec);
      }
    }
    return it->second;
  }

  // Every shard the destination lacks (or holds with another size), fetched as many at
  // once as the source allows and written as each one checks. A shard that fails is not
  // written; the others still are (they are right, and a rerun need not fetch them
  // again), and the first failure in path order is reported.
  std::expected<void, ClientError> copy_shards() {
    std::vector<const std::pair<const std::string, RecordLocation>*> todo;
    std::vector<FetchRequest> requests;
    // Too large to hold: streamed one at a time once the batch is done.
    std::vector<const RecordLocation*> large;
    std::uint64_t total = 0;
    for (const auto& item : shards_) {
      if (from_packs_.contains(item.first)) continue;
      if (dest_size(item.first) == item.second.size) {
        ++report_.files_kept;
        continue;
      }
      total += item.second.size;
      if (item.second.size > kStreamRecordThreshold) {
        large.push_back(&item.second);
        continue;
      }
      todo.push_back(&item);
      requests.push_back(FetchRequest{item.first, fetch_limit(item.second)});
    }
    if (requests.empty() && large.empty()) return {};
    std::optional<std::pair<std::size_t, ClientError>> first;
    // After the packs, the progress goes on from where they left it.
    std::uint64_t done = progress_done_;
    if (progress_total_ != 0) total = std::max(progress_total_, done + total);
    if (options_.progress) options_.progress(done, total);
    src_.fetch_many(requests, std::max<std::size_t>(1, options_.jobs),
                    [&](std::size_t index, FetchResult result) {
                      if (index >= todo.size()) return;
                      const auto& [rel, shard] = *todo[index];
                      auto checked = check_shard(rel, shard, std::move(result));
                      if (!checked && (!first || index < first->first)) {
                        first.emplace(index, std::move(checked).error());
                      }
                      done += shard.size;
                      if (options_.progress) options_.progress(done, total);
                    });
    if (auto flushed = flush_uploads(); !flushed && !first) first.emplace(0, std::move(flushed).error());
    for (const RecordLocation* shard : large) {
      auto copied = dest_.put_streamed(src_, *shard);
      if (copied) {
        ++report_.files_copied;
        report_.bytes_fetched += shard->size;
      } else if (!first) {
        first.emplace(todo.size(), std::move(copied).error());
      }
      done += shard->size;
      if (options_.progress) options_.progress(done, total);
    }
    if (first) return std::unexpected(std::move(first->second));
    return {};
  }

  std::expected<void, ClientError> copy_boot() {
    if (!boot_bytes_ && !boot_kept_ && boot_.size > kStreamRecordThreshold) {
      // Too large to hold (and not read for its keys): checked as it streams, from the
      // destination when it holds one of the right size, else from the source.
      if (dest_size(boot_.rel) == boot_.size && stream_record(dest_, boot_, [](std::span<const std::uint8_t>) {})) {
        ++report_.files_kept;
        return {};
      }
      QUARVEL_TRY_VOID(dest_.put_streamed(src_, boot_));
      report_.bytes_fetched += boot_.size;
      ++report_.files_copied;
      return {};
    }
    QUARVEL_TRY_VOID(load_boot());
    if (boot_kept_) {
      ++report_.files_kept;
      return {};
    }
    QUARVEL_TRY_VOID(dest_.put(boot_.rel, *boot_bytes_, /*keep_existing=*/false));
    ++report_.files_copied;
    return {};
  }

  // Writes `bytes` as `rel` unless the destination holds exactly them already.
  std::expected<void, ClientError> put_unless_same(const std::string& rel,
                                                   std::span<const std::uint8_t> bytes) {
    if (dest_size(rel) == bytes.size()) {
      auto held = dest_.fetch(rel, bytes.size());
      if (held && std::equal(held->begin(), held->end(), bytes.begin(), bytes.end())) {
        ++report_.files_kept;
        return {};
      }
    }
    QUARVEL_TRY_VOID(dest_.put(rel, bytes, /*keep_existing=*/false));
    ++report_.files_copied;
    return {};
  }

  // Threads decoding and checking a pack's contents.
  static constexpr std::size_t kDecodeThreads = 4;
  // Contents of a pack decoded at once (before they are queued to be written).
  static constexpr std::uint64_t kDecodeSliceBytes = 16 << 20;
  // Shards checked and waiting are written in batches of this size.
  static constexpr std::uint64_t kUploadBatchBytes = 64 << 20;
  static constexpr std::size_t kUploadBatchFiles = 512;

  WithChangedFiles src_;  // the source, answering for the changed files once read
  StoreWriter& dest_;
  const MirrorOptions& options_;
  std::optional<std::map<std::string, std::uint64_t>> held_;  // a bucket's files and sizes
  std::unordered_map<std::string, std::optional<std::uint64_t>> sizes_;  // a directory's, as seen
  std::unordered_map<std::string, bool> dest_dirs_;                       // its directories, as seen
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> pending_;
  std::uint64_t pending_bytes_ = 0;
  MirrorReport report_;
  RecordLocation boot_;
  std::optional<std::vector<std::uint8_t>> boot_bytes_;
  bool boot_kept_ = false;
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> catalogs_;  // in namespace order
  // The closure index the manifest names; the files of it to write: its parts, then the
  // directory that names them.
  std::optional<RecordLocation> closure_location_;
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> closure_;
  std::optional<RecordLocation> pack_index_location_;  // what the manifest names
  std::optional<PackIndexFile> pack_index_;            // a whole tree's, fetched and checked
  std::map<std::string, RecordLocation> packs_;        // by relative path
  std::set<std::string> from_packs_;                   // shards written from the packs
  std::uint64_t progress_done_ = 0, progress_total_ = 0;
  std::map<std::string, RecordLocation> shards_;                              // by relative path
  std::map<std::string, std::string> links_;                                  // path -> target
};

std::optional<std::pair<dev_t, ino_t>> identity(const fs::path& path, bool follow) {
  if (path.native().find('\0') != std::string::npos) return std::nullopt;
  struct stat st;
  if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return std::nullopt;
  return std::pair{st.st_dev, st.st_ino};
}

// lstat: the entry's identity, and whether it is a symbolic link.
std::optional<std::pair<std::pair<dev_t, ino_t>, bool>> entry_identity(const fs::path& path) {
  if (path.native().find('\0') != std::string::npos) return std::nullopt;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return std::pair{std::pair{st.st_dev, st.st_ino}, S_ISLNK(st.st_mode)};
}

// The directory a path's last component is in ("." for a bare name).
fs::path directory_of(const fs::path& path) {
  const fs::path parent = path.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

}  // namespace

std::expected<MirrorReport, ClientError> mirror_tree(Store& src, StoreWriter& dest,
                                                     const MirrorOptions& options) {
  return Mirror(src, dest, options).run();
}

TreeFileGuard::TreeFileGuard(const Store& store, std::vector<std::string> rels)
    : store_(store), rels_(std::move(rels)) {}

void TreeFileGuard::build() const {
  built_ = true;
  std::map<std::string, std::optional<Identity>> dirs;  // by path: stat once per directory
  for (const auto& rel : rels_) {
    if (unsafe_relative_path(rel)) continue;
    const auto path = store_.local_path(rel);
    if (!path) return;
    const std::string at = store_.location(rel);
    if (const auto entry = entry_identity(*path)) {
      files_.emplace(entry->first, at);
      // What a link names is the same file under another spelling.
      if (entry->second) {
        if (const auto target = identity(*path, true)) files_.emplace(*target, at);
      }
    }
    const fs::path dir = directory_of(*path);
    auto [it, inserted] = dirs.try_emplace(dir.native());
    if (inserted) it->second = identity(dir, true);
    if (it->second) entries_.emplace(std::pair{*it->second, path->filename().native()}, at);
  }
  rels_.clear();
}

std::optional<std::string> TreeFileGuard::find(const fs::path& path) const {
  const fs::path name = path.filename();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  // A path in a directory that does not exist names no file and no entry.
  const fs::path dir_path = directory_of(path);
  auto [dir, inserted] = dirs_.try_emplace(dir_path.native());
  if (inserted) dir->second = identity(dir_path, true);
  if (!dir->second) return std::nullopt;
  if (!built_) build();
  if (files_.empty() && entries_.empty()) return std::nullopt;
  if (const auto entry = entry_identity(path)) {
    if (const auto it = files_.find(entry->first); it != files_.end()) return it->second;
    if (entry->second) {
      if (const auto target = identity(path, true)) {
        if (const auto it = files_.find(*target); it != files_.end()) return it->second;
      }
    }
  }
  if (const auto it = entries_.find({*dir->second, name.native()}); it != entries_.end()) return it->second;
  return std::nullopt;
}

}  // namespace quarvel::publish
