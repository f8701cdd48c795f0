#include "quarvel/publish/verify.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <variant>

#include <fmt/format.h>

#include "quarvel/manifest/sha256_stream.hpp"
#include "quarvel/publish/prune.hpp"
#include "quarvel/client/packs.hpp"
#include "quarvel/client/tree.hpp"
#include "quarvel/common/text.hpp"
#include "quarvel/dat/archive.hpp"
#include "quarvel/common/io_error.hpp"
#include "quarvel/common/positioned_read.hpp"
#include "quarvel/manifest/catalog.hpp"
#include "quarvel/manifest/keys.hpp"
#include "quarvel/manifest/tree_paths.hpp"

namespace quarvel::publish {

using namespace client;
namespace {

using common::quoted_form;
using manifest::hex_lower;

// Shards up to this size are fetched many at once over the network (and held whole while
// they are hashed); larger ones are streamed one at a time.
constexpr std::uint64_t kParallelShardMax = 1 << 20;

// A convention link as the catalog implies it.
struct LinkExpect {
  std::string key;     // the record's shard key, for messages
  std::string target;  // ../PP/DIGEST.bin
};

class Verifier {
 public:
  Verifier(Store& fetcher, const VerifyProgress& progress)
      : fetcher_(fetcher), progress_(progress) {}

  /// The report; nullopt when `may_refetch` and the boot pack or a catalog does not
  /// match the manifest, found before any shard is hashed, so that the caller can check
  /// the tree again with a manifest fetched once more.
  std::optional<VerifyReport> run(bool may_refetch, std::size_t parallel) {
    auto loaded = load_manifest(fetcher_);
    if (!loaded) {
      problem(loaded.error().message);
      return std::move(report_);
    }
    report_.links_checked = fetcher_.local_path(kManifestPath).has_value();
    refs_.files.insert(std::string(kManifestPath));
    // The boot pack is checked before the shards, but its problems are listed after theirs.
    std::vector<std::string> boot_problems;
    const RecordLocation boot = boot_pack_of(*loaded);
    report_.layout = layout_of(*loaded);
    const std::vector<std::string>* covers = nullptr;
    if (const auto* v1 = std::get_if<manifest::Manifest>(&*loaded)) {
      plan_v1(*v1);
      covers = &v1->boot_pack.covers;
    } else {
      plan_v2(*loaded);
    }
    refs_.files.insert(boot.rel);
    if (may_refetch && mismatch_) return std::nullopt;
    check_boot(boot, covers, boot_problems);
    if (may_refetch && mismatch_) return std::nullopt;
    check_shards(parallel);
    for (auto& p : boot_problems) problem(std::move(p));
    count_unreferenced();
    return std::move(report_);
  }

 private:
  void problem(std::string text) { report_.problems.push_back(std::move(text)); }

  // Shard files in the directory that no record lists. Only in a directory, and only when
  // every catalog read: otherwise what the records list is not known in full.
  void count_unreferenced() {
    const auto root = fetcher_.local_path("");
    if (!report_.links_checked || !refs_complete_ || !root) return;
    for (const auto& [rel, expect] : shards_) refs_.files.insert(rel);
    auto strays = find_stray_files(*root, refs_);
    if (!strays) return;
    report_.unreferenced = static_cast<std::size_t>(
        std::count_if(strays->begin(), strays->end(),
                      [](const StrayFile& s) { return s.kind == StrayFile::Kind::Shard; }));
  }

  std::string where(std::string_view rel) const { return quoted_form(fetcher_.location(rel)); }

  // Records what a record expects its shard to hold; a shard listed twice must be listed
  // alike.
  void expect_shard(RecordLocation shard) {
    auto [it, inserted] = shards_.try_emplace(shard.rel, shard);
    if (inserted) return;
    const RecordLocation& first = it->second;
    if (first.size != shard.size || first.digest_text != shard.digest_text) {
      problem(fmt::format("{}: lists shard {} with {} {} and {} bytes, but {} lists {} and {} bytes",
                          shard.key, where(shard.rel), shard.full_digest ? "sha256" : "short digest",
                          shard.digest_text, shard.size, first.key, first.digest_text, first.size));
    }
  }

  void plan_v1(const manifest::Manifest& m) {
    report_.records = m.shards.size();
    for (const auto& [key, entry] : m.shards) {
      auto parsed = manifest::parse_shard_key(key);
      if (!parsed) {
        problem(fmt::format("{}: {}", quoted_form(key), parsed.error().to_string()));
      } else if (const auto canonical = manifest::format_shard_key(parsed->first, parsed->second);
                 canonical != key) {
        problem(fmt::format("{}: shard key is not in canonical form {}", quoted_form(key),
                            canonical));
      }
      if (!manifest::is_lower_hex(entry.sha256, 64)) {
        problem(fmt::format("{}: sha256 {} is not 64 lowercase hexadecimal digits", key,
                            quoted_form(entry.sha256)));
        continue;
      }
      const std::string named = manifest::v1_shard_path(entry.sha256);
      if (entry.url != named) {
        problem(fmt::format("{}: url {} does not name its digest (expected {})", key,
                            quoted_form(entry.url), quoted_form(named)));
      }
      expect_shard(RecordLocation{key, entry.url, entry.size, entry.sha256, /*full_digest=*/true});
    }
  }

  void plan_v2(const TreeManifest& manifest) {
    const auto& m = std::get<manifest::ManifestV2>(manifest);
    for (std::size_t i = 1; i < m.namespaces.size(); ++i) {
      if (!(m.namespaces[i - 1] < m.namespaces[i])) {
        problem(fmt::format("{}: namespaces not ascending and unique: {} follows {}",
                            where(kManifestPath), quoted_form(m.namespaces[i]),
                            quoted_form(m.namespaces[i - 1])));
      }
    }
    auto catalogs = catalogs_of(fetcher_, manifest);
    if (!catalogs) {
      problem(std::move(catalogs.error().message));
      refs_complete_ = false;
      return;
    }
    for (const CatalogRef& ref : *catalogs) {
      auto bytes = fetcher_.fetch(ref.rel, catalog_limit(fetcher_));
      if (!bytes) {
        problem(bytes.error().message);
        refs_complete_ = false;
        continue;
      }
      auto catalog = read_catalog(*bytes, ref.ns, fetcher_, ref.rel);
      if (!catalog) {
        problem(std::move(catalog.error().message));
        refs_complete_ = false;
        mismatch_ = true;
        continue;
      }
      refs_.files.insert(ref.rel);
      auto& listed_ids = refs_.link_ids[ref.slug];
      report_.records += catalog->entries.size();
      std::map<std::string, LinkExpect> link_targets;  // by link name
      auto& sizes = record_sizes_[ref.ns];
      for (std::size_t i = 0; i < catalog->entries.size(); ++i) {
        const auto& e = catalog->entries[i];
        listed_ids.insert(e.file_id);
        sizes.emplace(e.file_id, e.size);
        if (i > 0 && catalog->entries[i - 1].file_id == e.file_id) {
          problem(fmt::format("{}: file id 0x{:08X} listed twice", where(ref.rel), e.file_id));
          mismatch_ = true;
          continue;
        }
        RecordLocation shard = shard_of(m, ref, e);
        link_targets.emplace(manifest::link_name(e.file_id),
                             LinkExpect{shard.key, manifest::link_target(shard.digest_text)});
        expect_shard(std::move(shard));
      }
      if (report_.links_checked) check_links(ref.slug, ref.rel, link_targets);
    }
    check_closure_index(manifest);
    plan_packs(manifest);
    check_changed_files(manifest);
  }

  // The changed files, when the manifest names them: they match the size and digest that
  // name them and decode, and each holds the bytes the tree has at its path.
  void check_changed_files(const TreeManifest& manifest) {
    const auto location = changed_files_of(manifest);
    if (!location) return;
    refs_.files.insert(location->rel);
    auto changed = fetch_changed_files(fetcher_, *location);
    if (!changed) {
      if (changed.error().kind == ClientError::Kind::Integrity) mismatch_ = true;
      problem(std::move(changed.error().message));
      return;
    }
    report_.bytes_hashed += changed->bytes.size();
    for (const auto& [path, bytes] : changed->files) {
      auto held = fetcher_.fetch(path, bytes.size() + 1);
      if (!held || !std::ranges::equal(*held, bytes)) {
        problem(fmt::format("changed files {}: {} is not what the tree holds there{}", where(location->rel),
                            common::quoted_form(path), held ? "" : " (" + held.error().message + ")"));
      }
    }
  }

  // The pack index, when the manifest names one: it matches the size and digest that name
  // it and decodes, and lists exactly the records of the catalogs, each with its size; its
  // packs are hashed with the shards.
  void plan_packs(const TreeManifest& manifest) {
    const auto location = pack_index_of(manifest);
    if (!location) return;
    report_.packs = 0;
    refs_.files.insert(location->rel);
    auto index = fetch_pack_index(fetcher_, *location);
    if (!index) {
      if (index.error().kind == ClientError::Kind::Integrity) mismatch_ = true;
      problem(std::move(index.error().message));
      return;
    }
    const std::string at = fmt::format("pack index {}", where(location->rel));
    // Only what every catalog lists can be compared.
    if (refs_complete_) {
      std::map<std::string_view, const manifest::PackNamespace*> listed;
      for (const auto& ns : index->namespaces) listed.emplace(ns.label, &ns);
      for (const auto& [ns, sizes] : record_sizes_) {
        const auto it = listed.find(ns);
        for (const auto& [id, size] : sizes) {
          const auto found = it == listed.end() ? std::nullopt : index->locate(ns, id);
          if (!found) {
            problem(fmt::format("{}: does not list {}", at, manifest::format_shard_key(ns, id)));
          } else if (found->size != size) {
            problem(fmt::format("{}: lists {} with {} bytes, its catalog {}", at, manifest::format_shard_key(ns, id),
                                found->size, size));
          }
        }
      }
      for (const auto& ns : index->namespaces) {
        const auto sizes = record_sizes_.find(ns.label);
        for (const auto& r : ns.records) {
          if (sizes == record_sizes_.end() || !sizes->second.contains(r.file_id)) {
            problem(fmt::format("{}: lists {}, which no catalog lists", at, manifest::format_shard_key(ns.label, r.file_id)));
          }
        }
      }
    }
    for (const auto& pack : index->packs) {
      RecordLocation pack_at = pack_location(*location, pack);
      refs_.files.insert(pack_at.rel);
      packs_.try_emplace(pack_at.rel, std::move(pack_at));
    }
  }

  // The closure index, when the manifest names one: its directory and every part match
  // the size and digest that name them and decode, each part being the region it is
  // listed for.
  void check_closure_index(const TreeManifest& manifest) {
    const auto location = closure_directory_of(manifest);
    if (!location) return;
    refs_.files.insert(location->rel);
    auto dir = fetch_closure_directory(fetcher_, *location);
    if (!dir) {
      if (dir.error().kind == ClientError::Kind::Integrity) mismatch_ = true;
      problem(std::move(dir.error().message));
      return;
    }
    for (const auto& part : dir->directory.parts) {
      refs_.files.insert(closure_part_location(*dir, part).rel);
      auto decoded = fetch_closure_part(fetcher_, *dir, part);
      if (!decoded) problem(std::move(decoded.error().message));
    }
  }

  // The convention links of one namespace: each is a symbolic link with exactly the
  // expected target text, and every link there has a catalog entry.
  void check_links(const std::string& slug, const std::string& catalog_rel,
                   const std::map<std::string, LinkExpect>& targets) {
    const std::string dir_rel = manifest::link_dir(slug);
    const std::filesystem::path dir = *fetcher_.local_path(dir_rel);
    std::string target(4096, '\0');
    for (const auto& [name, link] : targets) {
      const std::string& key = link.key;
      const std::string& expected = link.target;
      const std::string rel = dir_rel + "/" + name;
      const std::string path = (dir / name).string();
      struct stat st;
      if (::lstat(path.c_str(), &st) != 0) {
        problem(fmt::format("{}: link {}: {}", key, where(rel), common::IoError::last_os_error().to_string()));
        continue;
      }
      if (!S_ISLNK(st.st_mode)) {
        problem(fmt::format("{}: link {} is not a symbolic link", key, where(rel)));
        continue;
      }
      const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
      if (n < 0) {
        problem(fmt::format("{}: link {}: {}", key, where(rel), common::IoError::last_os_error().to_string()));
        continue;
      }
      const std::string_view got(target.data(), static_cast<std::size_t>(n));
      if (got != expected) {
        problem(fmt::format("{}: link {} points at {}, expected {}", key, where(rel),
                            quoted_form(got), quoted_form(expected)));
      }
    }
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return;  // every expected link was reported missing above
    std::set<std::string> extra;
    while (const dirent* ent = ::readdir(d)) {
      const std::string name = ent->d_name;
      if (name == "." || name == "..") continue;
      if (!targets.contains(name)) extra.insert(name);
    }
    ::closedir(d);
    for (const auto& name : extra) {
      problem(fmt::format("link {} has no entry in {}", where(dir_rel + "/" + name),
                          where(catalog_rel)));
    }
  }

  void check_shards(std::size_t parallel) {
    std::uint64_t total = 0;
    for (const auto& [rel, expect] : shards_) total += expect.size;
    for (const auto& [rel, expect] : packs_) total += expect.size;
    std::uint64_t done = 0;
    std::vector<const RecordLocation*> order;
    order.reserve(shards_.size());
    for (const auto& [rel, expect] : shards_) order.push_back(&expect);
    std::vector<std::optional<std::string>> found(order.size());  // each shard's problem
    std::vector<bool> checked(order.size(), false);

    auto judge = [&](std::size_t i, std::uint64_t length, const std::optional<manifest::Sha256Digest>& digest) {
      const RecordLocation& expect = *order[i];
      if (!digest && length == expect.size) {
        found[i] = fmt::format("{}: shard {}: SHA-256 computation failed", expect.key, where(expect.rel));
      } else if (auto ok = check_length_and_digest(fetcher_, expect, length, digest.value_or(manifest::Sha256Digest{}));
                 !ok) {
        found[i] = std::move(ok.error().message);
      }
    };

    if (!fetcher_.local_path("") && parallel > 1) {
      std::vector<FetchRequest> requests;
      std::vector<std::size_t> which;  // the shard of each request
      for (std::size_t i = 0; i < order.size(); ++i) {
        if (order[i]->size > kParallelShardMax) continue;
        requests.push_back({order[i]->rel, order[i]->size + 1});
        which.push_back(i);
      }
      fetcher_.fetch_many(requests, parallel, [&](std::size_t r, FetchResult bytes) {
        const std::size_t i = which[r];
        // Read again as a stream, so that the problem names its true length.
        if (!bytes && bytes.error().kind == ClientError::Kind::TooLarge) return;
        checked[i] = true;
        ++report_.shards;
        if (!bytes) {
          found[i] = fmt::format("{}: shard {}", order[i]->key, bytes.error().message);
          return;
        }
        report_.bytes_hashed += bytes->size();
        done += bytes->size();
        if (progress_) progress_(done, total);
        judge(i, bytes->size(), manifest::sha256(*bytes));
      });
    }

    manifest::Sha256Stream hasher;
    for (std::size_t i = 0; i < order.size(); ++i) {
      if (checked[i]) continue;
      const RecordLocation& expect = *order[i];
      hasher.reset();
      const std::uint64_t before = done;
      auto length = fetcher_.stream(expect.rel, [&](std::span<const std::uint8_t> chunk) {
        hasher.update(chunk);
        done += chunk.size();
        if (progress_) progress_(done, total);
      });
      ++report_.shards;
      report_.bytes_hashed += done - before;
      if (!length) {
        found[i] = fmt::format("{}: shard {}", expect.key, length.error().message);
        continue;
      }
      judge(i, *length, hasher.finish());
    }
    for (auto& p : found) {
      if (p) problem(std::move(*p));
    }
    // Packs are large: each is streamed through the hasher, one at a time.
    for (const auto& [rel, expect] : packs_) {
      ++*report_.packs;
      hasher.reset();
      const std::uint64_t before = done;
      auto length = fetcher_.stream(rel, [&](std::span<const std::uint8_t> chunk) {
        hasher.update(chunk);
        done += chunk.size();
        if (progress_) progress_(done, total);
      });
      report_.bytes_hashed += done - before;
      if (!length) {
        problem(fmt::format("pack {}", length.error().message));
        continue;
      }
      const auto digest = hasher.finish();
      if (!digest && *length == expect.size) {
        problem(fmt::format("pack {}: SHA-256 computation failed", where(rel)));
        continue;
      }
      if (auto ok = check_length_and_digest(fetcher_, expect, *length, digest.value_or(manifest::Sha256Digest{})); !ok) {
        problem(std::move(ok.error().message));
      }
    }
    if (progress_) progress_(total, total);
  }

  void check_boot(const RecordLocation& boot, const std::vector<std::string>* covers,
                  std::vector<std::string>& out) {
    auto problem = [&out](std::string text) { out.push_back(std::move(text)); };
    const std::string& url = boot.rel;
    const std::uint64_t size = boot.size;
    const std::string at = fmt::format("boot pack {}", where(url));
    std::unique_ptr<common::FileExtPolyfill> source;
    std::optional<manifest::Sha256Digest> digest;
    std::uint64_t length = 0;
    if (auto path = fetcher_.local_path(url); path && !unsafe_relative_path(url)) {
      manifest::Sha256Stream hasher;
      auto n = fetcher_.stream(url, [&](std::span<const std::uint8_t> c) { hasher.update(c); });
      if (!n) {
        problem(fmt::format("boot pack: {}", n.error().message));
        return;
      }
      length = *n;
      digest = hasher.finish();
      auto file = common::File::open_read(*path);
      if (!file) {
        problem(fmt::format("{}: {}", at, file.error().to_string()));
        return;
      }
      source = std::make_unique<common::FileSource>(std::move(*file));
    } else {
      // Over HTTP the boot pack is held whole: it is small by design, and the archive
      // reader needs positioned reads.
      auto bytes = fetcher_.fetch(url, fetch_limit(boot));
      if (!bytes) {
        if (bytes.error().kind == ClientError::Kind::TooLarge) mismatch_ = true;
        problem(fmt::format("boot pack: {}", bytes.error().message));
        return;
      }
      length = bytes->size();
      digest = manifest::sha256(*bytes);
      source = std::make_unique<common::MemorySource>(std::move(*bytes));
    }
    if (!digest && length == size) {
      problem(fmt::format("{} has sha256 ?, {} listed", at, quoted_form(boot.digest_text)));
    } else if (auto checked = check_length_and_digest(fetcher_, boot, length, digest.value_or(manifest::Sha256Digest{}));
               !checked) {
      problem(std::move(checked.error().message));
      mismatch_ = true;
    }
    auto reader = dat::QvaReader::from_source(std::move(source));
    if (!reader) {
      problem(fmt::format("{}: {}", at, reader.error().to_string()));
      return;
    }
    for (std::uint32_t i = 0; i < reader->header().entry_count; ++i) {
      auto entry = reader->read_entry_at(i);
      auto data = entry ? reader->read_entry_data(*entry) : std::unexpected(entry.error());
      if (!data) {
        problem(fmt::format("{}: entry {}: {}", at, i, data.error().to_string()));
      }
    }
    if (covers == nullptr) return;
    for (const auto& key : *covers) {
      auto parsed = manifest::parse_shard_key(key);
      if (!parsed) {
        problem(fmt::format("{}: covers {}", at, parsed.error().to_string()));
        continue;
      }
      auto data = reader->get_file_in_namespace(parsed->first, parsed->second);
      if (!data) problem(fmt::format("{}: covers {} but {}", at, key, data.error().to_string()));
    }
  }

  Store& fetcher_;
  const VerifyProgress& progress_;
  VerifyReport report_;
  std::map<std::string, RecordLocation> shards_;  // relative path -> what it must hold
  std::map<std::string, RecordLocation> packs_;   // relative path -> what it must hold
  // Layout 2: per namespace, the size of each record its catalog lists.
  std::map<std::string, std::map<std::uint32_t, std::uint64_t>> record_sizes_;
  TreeReferences refs_;  // besides the shards: what the tree refers to
  bool refs_complete_ = true;  // every catalog read
  // The boot pack or a catalog does not match the manifest.
  bool mismatch_ = false;
};

}  // namespace

VerifyReport verify_tree(Store& fetcher, const VerifyProgress& progress, std::size_t parallel) {
  if (auto report = Verifier(fetcher, progress).run(/*may_refetch=*/true, parallel)) return std::move(*report);
  // A republish replaces the boot pack and the catalogs just before manifest.json, so a
  // manifest read on the other side of it lists what is no longer there, or not yet.
  return *Verifier(fetcher, progress).run(/*may_refetch=*/false, parallel);
}

}  // namespace quarvel::publish
