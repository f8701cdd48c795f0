/*
 * Collects the archive keys reachable from one landblock. `walk_landblock` records the landblock's
 * terrain and info keys in the cell namespace, unpacks the info record and walks every object and
 * building model. `walk_model` follows setup-model parts recursively and passes gfx-object surface
 * lists to `walk_surface`, which follows surface, surface texture, texture and palette ids. One
 * `VisitedKeys` set holds the result and also stops revisits. Each key is inserted before it is
 * fetched, so a key whose fetch or unpack fails stays recorded, and shared or cyclic references
 * are walked once.
 */
#include "quarvel/dat/walk.hpp"

#include <cstring>
#include <string>

#include "quarvel/common/bytes.hpp"
#include "quarvel/dat/file_type/setup_model.hpp"
#include "quarvel/dat/landblock.hpp"
#include "quarvel/dat/file_type/surface.hpp"
#include "quarvel/dat/file_type/surface_texture.hpp"
#include "quarvel/dat/file_type/texture.hpp"

namespace quarvel::dat {

namespace {

// Every id followed from a model or surface lives in `kWalkNamespace`; only the landblock keys use
// the cell namespace.
NamespacedKey portal_key(std::uint32_t id) { return NamespacedKey{std::string(kWalkNamespace), id}; }

/// Adds the key; false when it was already there.
bool add(VisitedKeys& visited, std::uint32_t id) { return visited.insert(portal_key(id)).second; }

/// Surface -> surface texture -> last texture -> palettes. Every failure just ends this
/// surface's chain.
void walk_surface(const ResourceSource& source, std::uint32_t surface_id, VisitedKeys& visited) {
  if (!add(visited, surface_id)) return;
  auto surface_bytes = source.get_file_by_key(portal_key(surface_id));
  if (!surface_bytes) return;
  auto surface = Surface::unpack(*surface_bytes);
  if (!surface || !surface->texture_refs) return;

  const TextureRefs refs = *surface->texture_refs;
  // A zero palette id is not recorded here.
  if (refs.orig_palette_id != 0) add(visited, refs.orig_palette_id);  // never fetched
  // A surface texture shared by several surfaces is walked only for the first of them.
  if (!add(visited, refs.orig_texture_id)) return;
  auto surface_texture_bytes = source.get_file_by_key(portal_key(refs.orig_texture_id));
  if (!surface_texture_bytes) return;
  auto surface_texture = SurfaceTexture::unpack(*surface_texture_bytes);
  if (!surface_texture || surface_texture->textures.empty()) return;

  // Only the last texture is the one a client draws with; the others are not needed.
  const std::uint32_t texture_id = surface_texture->textures.back();
  if (!add(visited, texture_id)) return;
  auto texture_bytes = source.get_file_by_key(portal_key(texture_id));
  if (!texture_bytes) return;
  auto texture = Texture::unpack(*texture_bytes);
  if (!texture) return;
  // Recorded whatever its value, 0 included; never fetched.
  if (texture->default_palette_id) add(visited, *texture->default_palette_id);
}

}  // namespace

std::optional<std::vector<std::uint32_t>> read_gfx_obj_surfaces(
    std::span<const std::uint8_t> bytes) {
  const std::size_t len = bytes.size();
  // The count starts at byte 8, after eight leading bytes that are skipped.
  if (len < 9) return std::nullopt;
  const std::uint32_t b = bytes[8];
  std::uint64_t count = 0;
  std::size_t start = 0;
  // A first byte below 0x80 is the count itself, and surface ids start at byte 9.
  if (b < 0x80) {
    count = b;
    start = 9;
  } else if (b < 0xC0) {
    if (len == 9) return std::nullopt;
    // Two-byte form with the top two bits dropped; for example, 0x81 0x02 gives 0x102 = 258
    // surfaces, starting at byte 10.
    count = ((b & 0x3Fu) << 8) | bytes[9];
    start = 10;
  } else {
    if (len < 12) return std::nullopt;
    // Four-byte form in which byte 11 comes before byte 10; for example, C0 01 02 03 gives
    // 0x010302.
    count = ((b & 0x3Fu) << 24) | (std::uint32_t(bytes[9]) << 16) |
            (std::uint32_t(bytes[11]) << 8) | bytes[10];
    start = 12;
  }
  // 64-bit arithmetic: count < 2^30, so 4 * count cannot wrap.
  if (len - start < 4 * count) return std::nullopt;
  std::vector<std::uint32_t> surfaces;
  surfaces.reserve(count);  // backed by the bytes checked above
  // Each surface id is a little-endian u32, read back to back.
  for (std::uint64_t i = 0; i < count; ++i) surfaces.push_back(common::load_u32_le(&bytes[start + 4 * i]));
  return surfaces;
}

void walk_model(const ResourceSource& source, std::uint32_t id, VisitedKeys& visited,
                std::uint32_t depth) {
  // Bounds the recursion through nested setup models; the visited set alone already ends cycles.
  if (depth > kMaxWalkDepth) return;
  if (!add(visited, id)) return;
  auto bytes = source.get_file_by_key(portal_key(id));
  if (!bytes) return;

  // The top byte of an id selects its file type.
  switch (id >> 24) {
    case kGfxObjType: {
      auto surfaces = read_gfx_obj_surfaces(*bytes);
      if (!surfaces) return;
      for (std::uint32_t surface_id : *surfaces) walk_surface(source, surface_id, visited);
      return;
    }
    case kSetupModelType: {
      auto model = SetupModel::unpack(std::span<const std::uint8_t>(*bytes));
      if (!model) return;
      for (std::uint32_t part : model->parts) walk_model(source, part, visited, depth + 1);
      return;
    }
    default:
      return;  // a leaf: nothing further to follow
  }
}

void walk_landblock(const ResourceSource& source, std::uint32_t landblock, VisitedKeys& visited) {
  const NamespacedKey info_key{std::string(kCellNamespace), landblock_info_id(landblock)};
  // The terrain key is recorded but never fetched.
  visited.insert(NamespacedKey{std::string(kCellNamespace), landblock_terrain_id(landblock)});
  visited.insert(info_key);
  auto bytes = source.get_file_by_key(info_key);
  if (!bytes) return;
  auto info = LandblockInfo::unpack(*bytes);
  if (!info) return;
  // Each placed object starts a fresh walk at depth 0.
  for (const auto& stab : info->objects) walk_model(source, stab.id, visited, 0);
  for (const auto& building : info->buildings) walk_model(source, building.model_id, visited, 0);
}

}  // namespace quarvel::dat
