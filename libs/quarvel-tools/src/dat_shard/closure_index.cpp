#include "quarvel/tools/closure_index.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "fs_util.hpp"
#include "staged.hpp"
#include "quarvel/common/publish.hpp"
#include "quarvel/common/try.hpp"
#include "quarvel/dat/file_type/setup_model.hpp"
#include "quarvel/dat/landblock.hpp"
#include "quarvel/dat/walk.hpp"
#include "quarvel/manifest/keys.hpp"

namespace quarvel::tools {
namespace {

using manifest::ClosureKey;

// Neighbouring landblocks place the same models: the records of a model's closure are
// read again for every landblock that places it. This keeps the small records read
// (models, surfaces: what the walk decodes to go further), up to a bound that keeps the
// pipeline's memory growing with the number of records rather than their bytes.
class ClosureReadCache final : public dat::ResourceSource {
 public:
  explicit ClosureReadCache(const dat::ResourceSource& inner) : inner_(inner) {}

  dat::DatResult<std::vector<std::uint8_t>> get_file_by_key(const dat::NamespacedKey& key) const override {
    if (const auto it = held_.find(key); it != held_.end()) return *it->second;
    auto bytes = inner_.get_file_by_key(key);
    if (bytes && bytes->size() <= kMaxHeldRecord && held_bytes_ + bytes->size() <= kMaxHeldBytes) {
      held_bytes_ += bytes->size();
      held_.emplace(key, std::make_shared<const std::vector<std::uint8_t>>(*bytes));
    }
    return bytes;
  }

 private:
  static constexpr std::size_t kMaxHeldBytes = std::size_t{32} << 20;
  static constexpr std::size_t kMaxHeldRecord = std::size_t{16} << 10;
  const dat::ResourceSource& inner_;
  mutable std::unordered_map<dat::NamespacedKey, std::shared_ptr<const std::vector<std::uint8_t>>> held_;
  mutable std::size_t held_bytes_ = 0;
};

std::vector<ClosureKey> sorted_keys(const dat::VisitedKeys& visited) {
  std::vector<ClosureKey> keys;
  keys.reserve(visited.size());
  for (const auto& key : visited) keys.push_back(ClosureKey{key.namespace_label, key.file_id});
  std::sort(keys.begin(), keys.end());
  return keys;
}

// The models a landblock's info places (objects, then buildings), ascending, once each;
// none when the info is missing or does not decode, as the walk skips it then.
std::vector<std::uint32_t> placed_models(const dat::ResourceSource& source, std::uint32_t landblock) {
  std::vector<std::uint32_t> models;
  auto bytes = source.get_file_by_key(
      dat::NamespacedKey{std::string(dat::kCellNamespace), dat::landblock_info_id(landblock)});
  if (!bytes) return models;
  auto info = dat::LandblockInfo::unpack(*bytes);
  if (!info) return models;
  for (const auto& stab : info->objects) models.push_back(stab.id);
  for (const auto& building : info->buildings) models.push_back(building.model_id);
  std::sort(models.begin(), models.end());
  models.erase(std::unique(models.begin(), models.end()), models.end());
  return models;
}

// One landblock as the index stores it, groups named by model id.
struct LandblockEntry {
  std::uint32_t landblock = 0;
  std::vector<std::uint32_t> models;  // whose closures it takes whole
  std::vector<ClosureKey> keys;       // the rest
};

class ClosureIndexBuilder {
 public:
  explicit ClosureIndexBuilder(const dat::ResourceSource& source) : source_(source) {}

  LandblockEntry entry(std::uint32_t landblock) {
    const std::vector<std::uint32_t> models = placed_models(source_, landblock);
    // When no model the landblock places reaches the depth limit, its walk finds exactly
    // what each model's own walk finds (the shared set only saves work): its closure is
    // theirs, taken whole, without walking the landblock again.
    if (std::all_of(models.begin(), models.end(), [&](std::uint32_t m) { return within_depth_limit(m); })) {
      return LandblockEntry{landblock, models, {}};
    }
    dat::VisitedKeys visited;
    dat::walk_landblock(source_, landblock, visited);
    std::vector<ClosureKey> exact = sorted_keys(visited);
    for (const auto& implied : manifest::implied_landblock_keys(landblock)) {
      const auto it = std::lower_bound(exact.begin(), exact.end(), implied);
      if (it != exact.end() && *it == implied) exact.erase(it);
    }
    LandblockEntry out;
    out.landblock = landblock;
    std::vector<ClosureKey> covered;
    for (const std::uint32_t model : models) {
      const auto& closure = model_closure(model);
      if (!std::includes(exact.begin(), exact.end(), closure.begin(), closure.end())) continue;
      out.models.push_back(model);
      std::vector<ClosureKey> merged;
      std::set_union(covered.begin(), covered.end(), closure.begin(), closure.end(), std::back_inserter(merged));
      covered = std::move(merged);
    }
    std::set_difference(exact.begin(), exact.end(), covered.begin(), covered.end(), std::back_inserter(out.keys));
    return out;
  }

  // Whether the walk from `model` at depth 0 never meets a part below the depth limit,
  // whatever order it meets the models in: no chain of setup models from it is longer
  // than the limit. Asked with the depth left to spend, so the recursion is as shallow as
  // the limit; answers are kept per model and depth.
  bool within_depth_limit(std::uint32_t model, std::uint32_t budget = dat::kMaxWalkDepth) {
    if (model >> 24 != dat::kSetupModelType) return true;  // only setup models have parts
    const std::uint64_t memo_key = std::uint64_t{model} << 8 | budget;
    if (const auto it = within_.find(memo_key); it != within_.end()) return it->second;
    bool within = true;
    auto bytes = source_.get_file_by_key(dat::NamespacedKey{std::string(dat::kWalkNamespace), model});
    if (bytes) {
      auto setup = dat::SetupModel::unpack(std::span<const std::uint8_t>(*bytes));
      if (setup && !setup->parts.empty()) {
        within = budget > 0 && std::all_of(setup->parts.begin(), setup->parts.end(), [&](std::uint32_t part) {
                   return within_depth_limit(part, budget - 1);
                 });
      }
    }
    within_.emplace(memo_key, within);
    return within;
  }

  const std::vector<ClosureKey>& model_closure(std::uint32_t model) {
    auto it = closures_.find(model);
    if (it == closures_.end()) {
      dat::VisitedKeys visited;
      dat::walk_model(source_, model, visited, 0);
      it = closures_.emplace(model, sorted_keys(visited)).first;
    }
    return it->second;
  }

 private:
  const dat::ResourceSource& source_;
  std::unordered_map<std::uint32_t, std::vector<ClosureKey>> closures_;
  std::unordered_map<std::uint64_t, bool> within_;  // by model << 8 | depth left
};

}  // namespace

manifest::ClosureIndexRef BuiltClosureIndex::ref() const {
  return manifest::ClosureIndexRef{directory_rel, directory_bytes.size(), manifest::sha256_hex(directory_bytes)};
}

std::uint64_t BuiltClosureIndex::total_size() const {
  std::uint64_t total = directory_bytes.size();
  for (const auto& part : parts) total += part.bytes.size();
  return total;
}

std::vector<std::uint32_t> landblocks_of(std::span<const std::uint32_t> cell_ids) {
  std::vector<std::uint32_t> out;
  for (const std::uint32_t id : cell_ids) out.push_back(id >> 16);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

namespace {

// The index of landblocks already walked, in regions of 2^shift landblocks a side.
BuiltClosureIndex assemble_closure_index(ClosureIndexBuilder& builder, const std::vector<LandblockEntry>& entries,
                                         std::uint8_t region_shift) {
  std::map<std::uint16_t, std::vector<const LandblockEntry*>> regions;
  for (const auto& e : entries) regions[manifest::closure_region(e.landblock, region_shift)].push_back(&e);

  BuiltClosureIndex built;
  built.directory.region_shift = region_shift;
  for (auto& [region, members] : regions) {
    manifest::ClosurePart part;
    part.region_shift = region_shift;
    part.region = region;
    // Groups in ascending model id, so that each landblock's numbers ascend as well.
    std::vector<std::uint32_t> models;
    for (const auto* e : members) models.insert(models.end(), e->models.begin(), e->models.end());
    std::sort(models.begin(), models.end());
    models.erase(std::unique(models.begin(), models.end()), models.end());
    for (const std::uint32_t model : models) part.groups.push_back(builder.model_closure(model));
    std::sort(members.begin(), members.end(),
              [](const LandblockEntry* a, const LandblockEntry* b) { return a->landblock < b->landblock; });
    for (const auto* e : members) {
      manifest::LandblockClosure lb;
      lb.landblock = static_cast<std::uint16_t>(e->landblock);
      for (const std::uint32_t model : e->models) {
        lb.groups.push_back(static_cast<std::uint32_t>(
            std::lower_bound(models.begin(), models.end(), model) - models.begin()));
      }
      lb.keys = e->keys;
      part.landblocks.push_back(std::move(lb));
    }
    BuiltClosureIndex::Part file;
    file.bytes = part.encode();
    const manifest::Sha256Digest digest = manifest::sha256(file.bytes);
    built.directory.parts.push_back(
        manifest::ClosurePartRef{region, part.landblocks.size(), file.bytes.size(), digest});
    built.directory.landblocks += part.landblocks.size();
    built.parts.push_back(std::move(file));
  }
  built.directory_bytes = built.directory.encode();
  built.directory_rel = manifest::closure_directory_path(manifest::sha256(built.directory_bytes));
  for (std::size_t i = 0; i < built.parts.size(); ++i) {
    built.parts[i].rel = manifest::closure_part_path(built.directory_rel, built.directory.parts[i].sha256);
  }
  return built;
}

}  // namespace

BuiltClosureIndex build_closure_index(const dat::ResourceSource& source, std::span<const std::uint32_t> landblocks,
                                      std::optional<std::uint8_t> region_shift) {
  const ClosureReadCache cached(source);
  ClosureIndexBuilder builder(cached);
  std::vector<LandblockEntry> entries;
  for (const std::uint32_t landblock : landblocks) entries.push_back(builder.entry(landblock & 0xFFFF));
  if (region_shift) return assemble_closure_index(builder, entries, *region_shift);
  // Smaller regions until every part is small enough for a client to take.
  for (std::uint8_t shift = manifest::kDefaultRegionShift;; --shift) {
    BuiltClosureIndex built = assemble_closure_index(builder, entries, shift);
    const bool small = std::all_of(built.parts.begin(), built.parts.end(), [](const BuiltClosureIndex::Part& p) {
      return p.bytes.size() <= manifest::kMaxClosurePartSize;
    });
    if (small || shift == manifest::kMinPreferredRegionShift) return built;
  }
}

BuiltClosureIndex build_closure_index(const InputIndex& index) {
  std::vector<std::uint32_t> cell_ids;
  const auto& labels = index.labels();
  const auto cell = std::find(labels.begin(), labels.end(), dat::kCellNamespace);
  if (cell != labels.end()) {
    const auto label = static_cast<std::uint32_t>(cell - labels.begin());
    for (const auto& record : index.records()) {
      if (record.label == label) cell_ids.push_back(record.file_id);
    }
  }
  const IndexSource source(index);
  return build_closure_index(source, landblocks_of(cell_ids));
}

ToolResult<std::vector<std::string>> write_closure_index(const BuiltClosureIndex& built,
                                                         const std::filesystem::path& output_dir) {
  const std::filesystem::path dir = output_dir / manifest::kClosureDir;
  if (auto made = detail::create_dir_all(dir); !made) {
    return std::unexpected(ToolError::validation(
        fmt::format("create closure dir {}: {}", detail::quoted(dir), made.error().to_string())));
  }
  std::vector<std::string> written;
  auto write = [&](const std::string& rel, std::span<const std::uint8_t> bytes) -> ToolResult<void> {
    const std::filesystem::path path = output_dir / rel;
    if (detail::holds_bytes(path, bytes)) return {};
    if (auto published = common::publish_file(path, bytes); !published) {
      return std::unexpected(ToolError::validation(
          fmt::format("write closure index {}: {}", detail::quoted(path), published.error().to_string())));
    }
    written.push_back(rel);
    return {};
  };
  // The parts before the directory that names them.
  for (const auto& part : built.parts) QUARVEL_TRY_VOID(write(part.rel, part.bytes));
  QUARVEL_TRY_VOID(write(built.directory_rel, built.directory_bytes));
  return written;
}

}  // namespace quarvel::tools
