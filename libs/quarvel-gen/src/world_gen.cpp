// The world generator: plans record counts from the size, then streams records into
// three DatWriters in a fixed order, drawing every choice from one PRNG.

#include "quarvel/gen/world_gen.hpp"


#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "quarvel/gen/record_encoders.hpp"
#include "quarvel/common/io_error.hpp"
#include "quarvel/common/publish.hpp"
#include "quarvel/common/text.hpp"
#include "quarvel/dat/dat_writer.hpp"

namespace quarvel::tools::gen_world {
namespace {

using dat::DatHeader;
using dat::DatWriter;

// ---- randomness ----

std::uint64_t splitmix64(std::uint64_t& state) {
  // Advances the state by a fixed odd step and mixes the sum; used only to expand the seed.
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// xoshiro256**: fast, and its output is fixed by its definition on every platform
// (unlike the std:: distributions), which is what makes worlds reproducible.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) {
    // The four state words come from successive splitmix64 outputs, so nearby seeds such as 1 and
    // 2 give unrelated streams; seed is a by-value copy.
    for (auto& word : s_) word = splitmix64(seed);
  }

  std::uint64_t next() {
    // The result is taken from s_[1] before the update; the order of these steps is fixed by the
    // generator's definition, and changing it changes every world.
    const std::uint64_t result = std::rotl(s_[1] * 5, 7) * 9;
    const std::uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = std::rotl(s_[3], 45);
    return result;
  }
  /// Uniform in [0, n); REQUIRES n > 0.
  std::uint64_t below(std::uint64_t n) {
    // High 64 bits of the 128-bit product, which always lies in [0, n): next() = 2^63 with n = 10
    // gives 5.
    return static_cast<std::uint64_t>((static_cast<unsigned __int128>(next()) * n) >> 64);
  }
  /// Uniform in [lo, hi].
  std::uint64_t range(std::uint64_t lo, std::uint64_t hi) { return lo + below(hi - lo + 1); }
  // True with probability num/den: chance(2, 5) is true when below(5) gives 0 or 1.
  bool chance(std::uint64_t num, std::uint64_t den) { return below(den) < num; }
  /// Uniform in [lo, hi), 24 bits of precision.
  float real(float lo, float hi) {
    // The top 24 bits divided by 2^24 give a fraction in [0, 1), scaled onto the span.
    return lo + (hi - lo) * static_cast<float>(next() >> 40) / static_cast<float>(1u << 24);
  }
  /// Log-uniform in [lo, hi]: many small values, a few large ones, as in real databases.
  std::uint64_t log_uniform(std::uint64_t lo, std::uint64_t hi) {
    // Interpolates between the logarithms using a 53-bit fraction u; lo 200, hi 4000 and u 0.5
    // give about 894. The clamp absorbs rounding at the ends; lo must be above zero.
    const double a = std::log(static_cast<double>(lo)), b = std::log(static_cast<double>(hi));
    const double u = static_cast<double>(next() >> 11) / 9007199254740992.0;
    return std::clamp<std::uint64_t>(static_cast<std::uint64_t>(std::exp(a + (b - a) * u)), lo, hi);
  }
  template <class T>
  const T& pick(const std::vector<T>& items) {
    // items must not be empty.
    return items[static_cast<std::size_t>(below(items.size()))];
  }

 private:
  std::array<std::uint64_t, 4> s_{};
};

// LRS back-references reach at most this far.
constexpr std::size_t kMatchWindow = 4095;

// Content with the texture of real resource data: stretches of noise, runs of one byte
// and repeats of earlier stretches, so LRS finds matches as it would in game files.
void fill_content(std::uint8_t* p, std::size_t n, Rng& rng) {
  // Each step spends one next() on a chunk: length 8-71 from the low 6 bits (cut to what is left)
  // and kind from bits 6-8. That gives noise 3/8 of the time, a run 1/8 and a back-copy 4/8. The
  // first 16 bytes are always noise, so a copy has history to reach.
  std::size_t pos = 0;
  while (pos < n) {
    const std::uint64_t r = rng.next();
    const std::size_t len = std::min<std::size_t>(8 + (r & 63), n - pos);
    const unsigned kind = static_cast<unsigned>(r >> 6) & 7;
    if (kind < 3 || pos < 16) {
      for (std::size_t i = 0; i < len; i += 8) {
        std::uint64_t v = rng.next();
        // Noise is written 8 bytes per next(), the last chunk truncated; the byteswap keeps the
        // bytes identical on big-endian hosts.
        if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
        std::memcpy(p + pos + i, &v, std::min<std::size_t>(8, len - i));
      }
    } else if (kind == 3) {
      std::memset(p + pos, static_cast<int>((r >> 16) & 0xFF), len);
    } else {
      // pos is at least 16 here, so window is never zero and d lies in [1, min(pos, 4095)]. When d
      // >= len the source ends before pos and memcpy is used; otherwise the byte loop repeats the
      // last d bytes, so d = 2 over 6 bytes gives ABABAB.
      const std::size_t window = std::min<std::size_t>(pos, kMatchWindow);
      const std::size_t d = 1 + static_cast<std::size_t>((r >> 16) % window);
      if (d >= len) {
        std::memcpy(p + pos, p + pos - d, len);
      } else {
        for (std::size_t i = 0; i < len; ++i) p[pos + i] = p[pos + i - d];
      }
    }
    pos += len;
  }
}

Bytes content(std::size_t n, Rng& rng) {
  Bytes out(n);
  fill_content(out.data(), n, rng);
  return out;
}

// ---- output files ----

std::string os_error(int code) { return common::IoError::from_errno(code).to_string(); }

std::string quoted(const std::filesystem::path& path) { return common::quoted_form(path.string()); }

// A database being written under a temporary name beside its final one.
class Database {
 public:
  // Tracks records and an estimate of bytes used against a budget. Calls go open, add any number
  // of times, finish, then commit; destruction discards whatever has not been committed.
  Database(std::string file, std::filesystem::path final_path, std::uint32_t block_size,
           std::uint64_t budget)
      : file_(std::move(file)), final_(std::move(final_path)), block_size_(block_size),
        budget_(budget) {}
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database() { discard(); }

  std::expected<void, std::string> open(std::uint32_t master_map_id, std::uint32_t dataset) {
    // The temporary is created exclusively, with the final file's mode, so a name that
    // someone else's file already has is never truncated; temporaries that killed runs
    // left for the same database go first.
    auto pending = common::PendingFile::create(final_);
    if (!pending) return std::unexpected(fail_text(pending.error().to_string()));
    // The handle is closed because DatWriter::create opens the temporary path itself.
    if (auto closed = pending->close_file(); !closed) {
      return std::unexpected(fail_text(closed.error().to_string()));
    }
    pending_.emplace(std::move(*pending));
    DatHeader header;
    header.magic = 0x00005442;
    header.block_size = block_size_;
    header.dataset = dataset;
    header.master_map_id = master_map_id;
    header.engine_version = 0x16;
    header.game_version = 0x0F;
    const std::string_view version = "quarvel gen-world";
    // Only the first 16 characters of the text are stored.
    header.version_string.assign(version.begin(), version.begin() + 16);
    auto writer = DatWriter::create(pending_->temp_path(), std::move(header));
    if (!writer) return std::unexpected(fail_text(writer.error().to_string()));
    writer_.emplace(std::move(*writer));
    // The estimate starts at 1024 so the header counts against the budget.
    used_ = 1024;  // the header area before the first block
    return {};
  }

  std::expected<void, std::string> add(std::uint32_t id, std::span<const std::uint8_t> data,
                                       bool compress, bool duplicate = false) {
    // Timestamps rise by one per record from a fixed base, so each depends only on write order and
    // output stays reproducible.
    auto added = writer_->add(id, data, compress, kTimestampBase + records_, 1);
    if (!added) return std::unexpected(fail_text(added.error().to_string()));
    // The size the writer stored for this entry, after any compression.
    const std::uint64_t stored = writer_->entries().back().size;
    const std::uint64_t payload = block_size_ - dat::kDatBlockLinkSize;
    // Each block loses its link bytes, so the block count is stored divided by payload, rounded
    // up; stored = 2.5 payloads costs three blocks plus 40 for the directory.
    used_ += (stored + payload - 1) / payload * block_size_ + kDirectoryCostPerRecord;
    ++records_;
    compressed_ += compress ? 1 : 0;
    duplicates_ += duplicate ? 1 : 0;
    return {};
  }

  std::expected<void, std::string> finish() {
    auto header = std::move(*writer_).finish();
    // The writer is dropped before the result is checked, so a failed finish leaves no writer
    // open.
    writer_.reset();
    if (!header) return std::unexpected(fail_text(header.error().to_string()));
    bytes_ = header->file_size;
    return {};
  }

  std::expected<void, std::string> commit() {
    auto committed = std::move(*pending_).commit();
    // pending_ is cleared whatever the outcome, so the later discard has nothing left to act on.
    pending_.reset();
    if (!committed) return std::unexpected(fail_text(committed.error().to_string()));
    return {};
  }

  /// Removes the temporary, if it is still there.
  void discard() {
    // The writer goes first so its handle on the temporary is released before the pending file is
    // dropped.
    writer_.reset();
    pending_.reset();
  }

  std::uint64_t used() const { return used_; }
  std::uint64_t budget() const { return budget_; }
  bool full() const { return used_ >= budget_; }
  // Once the estimate reaches the budget this is 0 rather than a wrapped subtraction.
  std::uint64_t remaining() const { return full() ? 0 : budget_ - used_; }

  DatabaseSummary summary() const {
    return {file_, records_, compressed_, duplicates_, bytes_};
  }

 private:
  // Directory nodes: 1716 bytes for up to 61 entries, about 40 bytes a record.
  static constexpr std::uint64_t kDirectoryCostPerRecord = 40;
  static constexpr std::uint32_t kTimestampBase = 1'600'000'000;

  std::string fail_text(const std::string& cause) const {
    return fmt::format("{}: {}", quoted(final_), cause);
  }

  std::string file_;
  std::filesystem::path final_;
  std::optional<common::PendingFile> pending_;
  std::uint32_t block_size_;
  std::uint64_t budget_;
  std::optional<DatWriter> writer_;
  std::uint64_t used_ = 0;
  std::uint64_t records_ = 0;
  std::uint64_t compressed_ = 0;
  std::uint64_t duplicates_ = 0;
  std::uint64_t bytes_ = 0;
};

// Evaluates expr once and, on failure, returns its error from the enclosing function; usable in
// any function returning an expected with a string error.
#define GEN_TRY(expr)                                           \
  do {                                                          \
    auto gen_try_ = (expr);                                     \
    if (!gen_try_) return std::unexpected(std::move(gen_try_).error()); \
  } while (false)

// ---- the world ----

constexpr std::array<std::uint32_t, 9> kEssentialIds = {
    0x0E000002, 0x0E000007, 0x0E000004, 0x0E00000E, 0x0E000018,
    0x4D4F544B, 0x40000000, 0x06005EE5, 0x06005EE6};

constexpr std::uint32_t kPaletteBase = 0x04000000;
constexpr std::uint32_t kSurfaceTextureBase = 0x05000000;
constexpr std::uint32_t kTextureBase = 0x06001000;
constexpr std::uint32_t kSurfaceBase = 0x08000000;
constexpr std::uint32_t kGfxBase = 0x01000000;
constexpr std::uint32_t kSetupBase = 0x02000000;
// Chains of setup models longer than the walk follows: a chain's root is placed on the
// spawn landblock, and its tail (with graphics objects of its own) stays out of reach.
constexpr std::uint32_t kDeepChains = 3;
constexpr std::uint32_t kDeepChainLength = 7;
// Record kinds that only carry data (animations, sounds, environments, ...): leaves for
// the dependency walk.
constexpr std::array<std::uint8_t, 12> kPortalFillerTypes = {0x03, 0x0A, 0x0D, 0x0F, 0x10, 0x11,
                                                             0x12, 0x13, 0x20, 0x22, 0x27, 0x30};
constexpr std::array<std::uint8_t, 5> kLocalFillerTypes = {0x21, 0x23, 0x25, 0x31, 0x41};
// Formats with their bits per pixel: RGB, ARGB, A8, 16-bit paletted, 8-bit paletted,
// DXT1, DXT5. The two paletted ones name a default palette.
struct TextureFormat {
  std::uint32_t code;
  std::uint32_t bits;
};
constexpr std::array<TextureFormat, 7> kTextureFormats = {{{0x14, 24}, {0x15, 32}, {0x1C, 8},
                                                           {0x65, 16}, {0x29, 8},
                                                           {0x31545844, 4}, {0x35545844, 8}}};

// Records up to this size are candidates for LRS and for being repeated.
constexpr std::size_t kSmallRecord = 64 * 1024;

bool is_essential(std::uint32_t id) {
  return std::find(kEssentialIds.begin(), kEssentialIds.end(), id) != kEssentialIds.end();
}

// x and y in [0, extent), z in [0, 40), turned only about the z axis by an angle in [0, 2π), hence
// the quaternion (cos θ/2, 0, 0, sin θ/2).
Frame random_frame(Rng& rng, float extent) {
  const float angle = rng.real(0, 6.2831853f);
  return Frame{{rng.real(0, extent), rng.real(0, extent), rng.real(0, 40)},
               {std::cos(angle / 2), 0, 0, std::sin(angle / 2)}};
}

class Generator {
 public:
  // Budgets split 60/30/10 after dividing by 10: 2'000'000 gives 1'200'000, 600'000 and 200'000.
  // options_ and progress_ are references, so both must outlive the generator.
  Generator(const WorldOptions& options, const ProgressFn& progress)
      : options_(options), progress_(progress), rng_(options.seed),
        portal_("portal.dat", options.output_dir / "portal.dat", 1024, options.size / 10 * 6),
        cell_("cell.dat", options.output_dir / "cell.dat", 256, options.size / 10 * 3),
        local_("local.dat", options.output_dir / "local.dat", 1024, options.size / 10) {}

  std::expected<WorldSummary, std::string> run() {
    // All three temporaries exist before any record is written.
    GEN_TRY(portal_.open(2072, 1));
    GEN_TRY(cell_.open(982, 2));
    GEN_TRY(local_.open(1003, 3));
    // write_cell picks from setups_, gfx_ and chain_roots_, so portal.dat must be written first.
    GEN_TRY(write_portal());
    GEN_TRY(write_cell());
    GEN_TRY(write_filler(local_, kLocalFillerTypes, 64, kSmallRecord));
    // All three are finished before any is committed, so a failure while finishing leaves every
    // final file untouched.
    for (Database* db : {&portal_, &cell_, &local_}) GEN_TRY(db->finish());
    for (Database* db : {&portal_, &cell_, &local_}) GEN_TRY(db->commit());
    WorldSummary summary;
    for (const Database* db : {&portal_, &cell_, &local_}) {
      summary.databases.push_back(db->summary());
    }
    summary.spawn_landblock = spawn_;
    // With x0 = 165, y0 = 176 and side 8, grid_min is 0xA5B0 and grid_max 0xACB7.
    summary.grid_min = (grid_x0_ << 8) | grid_y0_;
    summary.grid_max = ((grid_x0_ + grid_side_ - 1) << 8) | (grid_y0_ + grid_side_ - 1);
    // A final call at the total, since the estimates rarely land exactly on the budgets.
    if (progress_) progress_(total(), total());
    return summary;
  }

 private:
  std::uint64_t total() const { return portal_.budget() + cell_.budget() + local_.budget(); }

  void report() {
    if (!progress_) return;
    const std::uint64_t done = portal_.used() + cell_.used() + local_.used();
    // Clamped because each database's last record can push its estimate past its budget.
    progress_(std::min(done, total()), total());
  }

  std::expected<void, std::string> add(Database& db, std::uint32_t id, const Bytes& data,
                                       bool compress, bool duplicate = false) {
    GEN_TRY(db.add(id, data, compress, duplicate));
    report();
    return {};
  }

  // Small records are LRS-compressed one time in `one_in`.
  bool compress_share(std::size_t size, std::uint64_t one_in) {
    // The size test comes first, so a large record consumes no random number; this keeps the
    // stream's order fixed.
    return size <= kSmallRecord && rng_.chance(1, one_in);
  }

  // ---- portal.dat ----

  std::expected<void, std::string> write_portal() {
    const std::uint64_t budget = portal_.budget();
    GEN_TRY(write_essentials());
    // Each step sizes itself from what earlier steps wrote, so their order is fixed. With a
    // 1'200'000-byte budget, 1'200'000 / 163'840 = 7 palettes, raised to 8.
    GEN_TRY(write_palettes(std::max<std::uint64_t>(8, budget / (160 * 1024))));
    GEN_TRY(write_textures(budget / 100 * 40));
    GEN_TRY(write_surface_textures(std::max<std::size_t>(12, textures_.size() * 3 / 4)));
    GEN_TRY(write_surfaces(surface_textures_.size() * 2));
    GEN_TRY(write_gfx_objs(surfaces_.size(), budget / 100 * 12));
    GEN_TRY(write_setup_models(std::max<std::size_t>(24, gfx_.size() / 3)));
    return write_filler(portal_, kPortalFillerTypes, 128, 256 * 1024);
  }

  std::expected<void, std::string> write_essentials() {
    for (std::uint32_t id : kEssentialIds) {
      if ((id >> 24) == 0x06) {
        // 64 x 64 pixels at 4 bytes each: 16384 bytes.
        const Bytes pixels = content(64 * 64 * 4, rng_);
        GEN_TRY(add(portal_, id, encode_texture({id, 0, 64, 64, 0x15, 0}, pixels), false));
        continue;
      }
      const Bytes table = content(rng_.range(512, 24 * 1024), rng_);
      // The other essentials get 512 bytes to 24 KiB of content; exactly two of them are
      // compressed.
      GEN_TRY(add(portal_, id, table, id == 0x0E000004 || id == 0x40000000));
    }
    return {};
  }

  std::expected<void, std::string> write_palettes(std::uint64_t count) {
    std::vector<std::uint32_t> colors;
    for (std::uint64_t i = 0; i < count; ++i) {
      const std::uint32_t id = kPaletteBase + static_cast<std::uint32_t>(i);
      // One palette in three has 2048 entries, the rest 256.
      colors.assign(rng_.chance(1, 3) ? 2048 : 256, 0);
      // Ramps between random colours, as palettes are.
      std::uint32_t colour = static_cast<std::uint32_t>(rng_.next());
      for (std::size_t c = 0; c < colors.size(); ++c) {
        // Every 16 entries a new base; entry c of a group adds (c % 16) * 0x040404, so entry 3
        // adds 0x0C0C0C. The sum is masked to 24 bits with alpha 0xFF.
        if (c % 16 == 0) colour = static_cast<std::uint32_t>(rng_.next());
        colors[c] = 0xFF000000u | ((colour + static_cast<std::uint32_t>(c % 16) * 0x040404u) & 0xFFFFFF);
      }
      GEN_TRY(add(portal_, id, encode_palette(colors), false));
      palettes_.push_back(id);
    }
    return {};
  }

  std::expected<void, std::string> write_textures(std::uint64_t share) {
    static constexpr std::array<std::uint32_t, 6> kSides = {16, 32, 64, 128, 256, 512};
    // No single texture takes more than an eighth of the textures' share, so that even
    // a small world holds many.
    const std::uint64_t largest = std::max<std::uint64_t>(4096, share / 8);
    std::uint64_t written = 0;
    std::uint32_t id = kTextureBase;
    Bytes pixels;
    // At least 16 textures even when the share is tiny.
    while (textures_.size() < 16 || written < share) {
      while (is_essential(id)) ++id;
      const TextureFormat format = kTextureFormats[rng_.below(kTextureFormats.size())];
      // Indices 1-4 give sides of 32 to 256 only.
      std::uint32_t w = kSides[rng_.range(1, 4)], h = kSides[rng_.range(1, 4)];
      // The larger side is halved until the texture fits or both sides are 16. With a limit of
      // 60'000, 256 x 128 at 32 bits (131072 bytes) becomes 128 x 128 (65536), then 64 x 128
      // (32768).
      while (std::uint64_t(w) * h * format.bits / 8 > largest && (w > 16 || h > 16)) {
        (w >= h ? w : h) /= 2;
      }
      pixels.resize(std::uint64_t(w) * h * format.bits / 8);
      fill_content(pixels.data(), pixels.size(), rng_);
      // palettes_ is never empty here (at least 8); the palette id is written only for formats
      // that name one.
      const TextureHeader header{id, 0xAB, w, h, format.code, rng_.pick(palettes_)};
      const Bytes record = encode_texture(header, pixels);
      GEN_TRY(add(portal_, id, record, compress_share(record.size(), 5)));
      written += record.size();
      textures_.push_back(id++);
    }
    return {};
  }

  std::expected<void, std::string> write_surface_textures(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      SurfaceTextureRecord st;
      st.id = kSurfaceTextureBase + static_cast<std::uint32_t>(i);
      st.unknown_int = static_cast<std::uint32_t>(rng_.below(4));
      st.unknown_byte = static_cast<std::uint8_t>(rng_.below(3));
      // Several textures (mip levels) of which the walk follows only the last; every
      // texture of the library is some list's last one when there are enough lists.
      const std::size_t n = rng_.range(1, 4);
      for (std::size_t k = 1; k < n; ++k) st.textures.push_back(rng_.pick(textures_));
      // The last entry goes round the library, so the first min(count, textures) textures each end
      // some list.
      st.textures.push_back(textures_[i % textures_.size()]);
      GEN_TRY(add(portal_, st.id, encode_surface_texture(st), false));
      surface_textures_.push_back(st.id);
    }
    return {};
  }

  std::expected<void, std::string> write_surfaces(std::size_t count) {
    static constexpr std::array<std::uint32_t, 5> kTextured = {0x2, 0x4, 0x6, 0x102, 0x202};
    for (std::size_t i = 0; i < count; ++i) {
      SurfaceRecord s;
      // Type 0x1 has neither bit 0x2 nor 0x4, so the encoder writes a colour; every kTextured type
      // has one of them.
      if (i % 10 == 9) {
        s.surface_type = 0x1;
        s.color_value = 0xFF000000u | static_cast<std::uint32_t>(rng_.below(0x1000000));
      } else {
        s.surface_type = kTextured[rng_.below(kTextured.size())];
        s.orig_texture_id = surface_textures_[i % surface_textures_.size()];
        // A palette override two times in five, else 0.
        s.orig_palette_id = rng_.chance(2, 5) ? rng_.pick(palettes_) : 0;
      }
      s.translucency = rng_.chance(1, 4) ? rng_.real(0, 1) : 0;
      s.luminosity = rng_.real(0, 1);
      s.diffuse = 1;
      const std::uint32_t id = kSurfaceBase + static_cast<std::uint32_t>(i);
      GEN_TRY(add(portal_, id, encode_surface(s), false));
      surfaces_.push_back(id);
    }
    return {};
  }

  std::expected<void, std::string> write_gfx_obj(std::uint32_t id, std::uint64_t mesh_mean,
                                                 Bytes& mesh) {
    GfxObjRecord g;
    g.id = id;
    g.flags = static_cast<std::uint32_t>(rng_.below(8));
    const std::size_t n = rng_.range(1, 6);
    for (std::size_t k = 0; k < n; ++k) g.surfaces.push_back(rng_.pick(surfaces_));
    const std::uint64_t form = rng_.below(10);
    // 8 in 10 Short, 1 Medium, 1 Long; with 1-6 surfaces the encoder never widens the form.
    g.count_form = form < 8 ? CountForm::Short : form == 8 ? CountForm::Medium : CountForm::Long;
    // Size uniform in [mean/2, 3·mean/2]; the mesh buffer is reused across calls.
    mesh.resize(rng_.range(mesh_mean / 2, mesh_mean * 3 / 2));
    fill_content(mesh.data(), mesh.size(), rng_);
    const Bytes record = encode_gfx_obj(g, mesh);
    GEN_TRY(add(portal_, id, record, compress_share(record.size(), 8)));
    return {};
  }

  std::expected<void, std::string> write_gfx_objs(std::size_t count, std::uint64_t share) {
    // count is the surface count, at least 24 (12 surface textures times 2), so the division is
    // safe; 144'000 over 100 surfaces gives 1440.
    const std::uint64_t mesh_mean = std::clamp<std::uint64_t>(share / count, 128, 48 * 1024);
    Bytes mesh;
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint32_t id = kGfxBase + static_cast<std::uint32_t>(i);
      GEN_TRY(write_gfx_obj(id, mesh_mean, mesh));
      gfx_.push_back(id);
    }
    return {};
  }

  SetupModelRecord random_setup(std::uint32_t id, std::vector<std::uint32_t> parts) {
    SetupModelRecord m;
    m.id = id;
    // Flag bits 0x1 and 0x2 decide whether part_values and part_vectors are written; both are
    // filled either way.
    m.flags = static_cast<std::uint32_t>(rng_.below(4));
    m.parts = std::move(parts);
    for (std::size_t k = 0; k < m.parts.size(); ++k) {
      m.part_values.push_back(static_cast<std::uint32_t>(rng_.below(4)));
      m.part_vectors.push_back({1, 1, 1});
    }
    for (std::uint64_t k = rng_.below(3); k > 0; --k) {
      // Callers always give at least one part, so below() never receives 0.
      m.locations_a.push_back({static_cast<std::uint32_t>(k), static_cast<std::uint32_t>(rng_.below(m.parts.size())), random_frame(rng_, 2)});
    }
    if (rng_.chance(1, 3)) m.locations_b.push_back({1, 0, random_frame(rng_, 2)});
    for (std::uint64_t k = rng_.range(1, 2); k > 0; --k) {
      AnimationFrameRecord frame;
      for (std::size_t p = 0; p < m.parts.size(); ++p) frame.frames.push_back(random_frame(rng_, 2));
      for (std::uint64_t h = rng_.below(4); h > 0; --h) {
        HookRecord hook;
        hook.hook_type = static_cast<std::uint32_t>(rng_.below(27));
        hook.hook_param = static_cast<std::uint32_t>(rng_.below(2));
        const auto word = static_cast<std::uint16_t>(rng_.next());
        // Types drawn below 27 stay inside the size table, so the optional always holds a value.
        // For type 5 the word is stored in bytes 1-2 low byte first, so its bit 15 matches the
        // size chosen from it.
        hook.payload.assign(*hook_payload_size(hook.hook_type, word), 0);
        if (hook.hook_type == 5) {
          hook.payload[1] = static_cast<std::uint8_t>(word);
          hook.payload[2] = static_cast<std::uint8_t>(word >> 8);
        } else {
          fill_content(hook.payload.data(), hook.payload.size(), rng_);
        }
        frame.hooks.push_back(std::move(hook));
      }
      // k counts down, so one placement is keyed 0x66 and two are keyed 0x67 then 0x66.
      m.placements.emplace_back(0x65 + static_cast<std::uint32_t>(k), std::move(frame));
    }
    for (std::uint64_t k = rng_.below(3); k > 0; --k) {
      m.cyl_spheres.push_back({{0, 0, rng_.real(0, 1)}, rng_.real(0.2f, 2), rng_.real(0.5f, 3)});
    }
    for (std::uint64_t k = rng_.below(4); k > 0; --k) {
      m.spheres.push_back({{rng_.real(-1, 1), rng_.real(-1, 1), rng_.real(0, 2)}, rng_.real(0.1f, 2)});
    }
    m.values = {rng_.real(0, 1), rng_.real(0, 1), 1, 1};
    m.sphere_1 = {{0, 0, 1}, rng_.real(0.5f, 4)};
    m.sphere_2 = {{0, 0, 1}, rng_.real(0.5f, 4)};
    for (std::uint64_t k = rng_.below(3); k > 0; --k) {
      m.lights.push_back({static_cast<std::uint32_t>(k), random_frame(rng_, 2),
                          static_cast<std::uint32_t>(rng_.next()), rng_.real(0, 1),
                          rng_.real(0, 10), rng_.real(0, 3)});
    }
    // Each ref is nonzero one time in three.
    for (auto& r : m.refs) r = rng_.chance(1, 3) ? 0x34000000u | static_cast<std::uint32_t>(rng_.below(4096)) : 0;
    return m;
  }

  std::expected<void, std::string> write_setup(const SetupModelRecord& m) {
    const Bytes record = encode_setup_model(m);
    return add(portal_, m.id, record, compress_share(record.size(), 8));
  }

  std::expected<void, std::string> write_setup_models(std::size_t count) {
    std::uint32_t next_id = kSetupBase;
    for (std::size_t i = 0; i < count; ++i) {
      // Parts are graphics objects and, now and then, earlier setup models, so nesting
      // grows several levels deep across the library.
      std::vector<std::uint32_t> parts;
      for (std::uint64_t k = rng_.range(1, 8); k > 0; --k) {
        // The first model can only name graphics objects, since setups_ is still empty.
        parts.push_back(!setups_.empty() && rng_.chance(1, 4) ? rng_.pick(setups_)
                                                              : rng_.pick(gfx_));
      }
      GEN_TRY(write_setup(random_setup(next_id, std::move(parts))));
      setups_.push_back(next_id++);
    }
    // The deep chains, built tail first. Their models and the tail's graphics objects
    // are theirs alone, so nothing else reaches what the walk cuts off.
    std::uint32_t next_gfx = kGfxBase + static_cast<std::uint32_t>(gfx_.size());
    Bytes mesh;
    for (std::uint32_t c = 0; c < kDeepChains; ++c) {
      const std::uint32_t first = next_id;
      next_id += kDeepChainLength;
      // Levels go from first+6 down to first: first+6 names only its own graphics object, and each
      // lower level names the next one up, which is already written.
      for (std::uint32_t level = kDeepChainLength; level-- > 0;) {
        std::vector<std::uint32_t> parts;
        if (level + 1 < kDeepChainLength) parts.push_back(first + level + 1);
        const std::uint32_t own_gfx = next_gfx++;
        GEN_TRY(write_gfx_obj(own_gfx, 512, mesh));
        parts.push_back(own_gfx);
        GEN_TRY(write_setup(random_setup(first + level, std::move(parts))));
      }
      chain_roots_.push_back(first);
    }
    return {};
  }

  // ---- cell.dat ----

  std::expected<void, std::string> write_cell() {
    // A square grid around the spawn landblock, as large as an average of 8 KiB a
    // landblock allows, clamped to the 256 x 256 world and always at least 3 x 3.
    spawn_ = options_.spawn_landblock & 0xFFFF;
    // 600'000 / 8192 = 73, whose square root truncates to 8.
    const auto side = static_cast<std::uint32_t>(
        std::sqrt(static_cast<double>(cell_.budget() / (8 * 1024))));
    grid_side_ = std::clamp<std::uint32_t>(side, 3, 256);
    // Centres the grid on a coordinate and shifts it back inside 0-255: with side 8, 169 gives 165
    // and 2 gives 0.
    const auto origin = [&](std::uint32_t c) {
      const std::int64_t lo = static_cast<std::int64_t>(c) - grid_side_ / 2;
      return static_cast<std::uint32_t>(std::clamp<std::int64_t>(lo, 0, 256 - grid_side_));
    };
    grid_x0_ = origin(spawn_ >> 8);
    grid_y0_ = origin(spawn_ & 0xFF);
    std::vector<std::uint32_t> landblocks;
    // Each landblock writes its terrain, then its info record, x outer and y inner.
    for (std::uint32_t x = grid_x0_; x < grid_x0_ + grid_side_; ++x) {
      for (std::uint32_t y = grid_y0_; y < grid_y0_ + grid_side_; ++y) {
        const std::uint32_t lb = (x << 8) | y;
        GEN_TRY(write_landblock(lb));
        landblocks.push_back(lb);
      }
    }
    // Environment cells, (landblock << 16) | 0x0100 + k, dealt round the grid.
    std::vector<std::uint32_t> next_cell(landblocks.size(), 0x0100);
    std::size_t at = 0;
    while (!cell_.full()) {
      const std::size_t i = at++ % landblocks.size();
      // Cell numbers stop before 0xFFFD so ids never reach the 0xFFFE and 0xFFFF used by info and
      // terrain; the first landblock to run out ends the whole loop.
      if (next_cell[i] >= 0xFFFD) break;
      const std::uint32_t id = (landblocks[i] << 16) | next_cell[i]++;
      GEN_TRY(add_filler(cell_, id, 200, 4000));
    }
    return {};
  }

  std::expected<void, std::string> write_landblock(std::uint32_t lb) {
    TerrainRecord terrain;
    terrain.id = (lb << 16) | 0xFFFF;
    terrain.has_objects = 1;
    const std::uint16_t base = static_cast<std::uint16_t>(rng_.next());
    // Terrain words are base plus 0, 0x80, 0x100 or 0x180, wrapping in 16 bits.
    for (auto& t : terrain.terrain) t = static_cast<std::uint16_t>(base + rng_.below(4) * 0x80);
    std::uint8_t height = static_cast<std::uint8_t>(rng_.below(200));
    for (auto& h : terrain.heights) {
      // Heights follow a random walk of -3 to +3 a step, clamped to 0-255.
      height = static_cast<std::uint8_t>(std::clamp<int>(height + static_cast<int>(rng_.below(7)) - 3, 0, 255));
      h = height;
    }
    GEN_TRY(add(cell_, terrain.id, encode_terrain(terrain), false));

    LandblockInfoRecord info;
    info.id = (lb << 16) | 0xFFFE;
    info.num_cells = static_cast<std::uint32_t>(rng_.below(24));
    // Needs setups_ and gfx_ non-empty, which write_portal guarantees (at least 24 setup models).
    if (lb == spawn_) {
      // The spawn landblock names every kind of model: the deep chains, the setup
      // model most likely to nest deepest (the last of the library) and a plain
      // graphics object.
      for (std::uint32_t root : chain_roots_) info.objects.push_back({root, random_frame(rng_, 192)});
      info.objects.push_back({setups_.back(), random_frame(rng_, 192)});
      info.objects.push_back({gfx_.front(), random_frame(rng_, 192)});
    }
    for (std::uint64_t k = rng_.range(2, 10); k > 0; --k) {
      const std::uint32_t model = rng_.chance(7, 10) ? rng_.pick(setups_) : rng_.pick(gfx_);
      info.objects.push_back({model, random_frame(rng_, 192)});
    }
    // The spawn landblock always gets two buildings, others zero to two.
    for (std::uint64_t k = lb == spawn_ ? 2 : rng_.below(3); k > 0; --k) {
      BuildingRecord b;
      b.model_id = rng_.pick(setups_);
      b.frame = random_frame(rng_, 192);
      b.num_leaves = static_cast<std::uint32_t>(rng_.range(1, 6));
      for (std::uint64_t p = rng_.range(1, 3); p > 0; --p) {
        PortalRecord portal;
        portal.flags = static_cast<std::uint16_t>(rng_.below(4));
        // Other-cell ids fall in 0x0100-0x010F.
        portal.other_cell_id = static_cast<std::uint16_t>(0x0100 + rng_.below(16));
        portal.other_portal_id = static_cast<std::uint16_t>(rng_.below(4));
        for (std::uint64_t s = rng_.below(6); s > 0; --s) {
          portal.stab_list.push_back(static_cast<std::uint16_t>(rng_.below(64)));
        }
        b.portals.push_back(std::move(portal));
      }
      info.buildings.push_back(std::move(b));
    }
    if (rng_.chance(1, 3)) {
      // Setting bit 0 makes the encoder write the restrictions; without it they would be dropped.
      info.pack_mask = 1;
      for (std::uint64_t k = rng_.range(1, 4); k > 0; --k) {
        info.restrictions.emplace_back(static_cast<std::uint32_t>((lb << 16) | (0x0100 + rng_.below(32))),
                                       static_cast<std::uint32_t>(rng_.next()));
      }
    }
    return add(cell_, info.id, encode_landblock_info(info), false);
  }

  // ---- filler ----

  // One filler record: new contents, or (one time in ten) the contents of a recent small
  // record again, under its own id.
  std::expected<void, std::string> add_filler(Database& db, std::uint32_t id, std::uint64_t lo,
                                              std::uint64_t hi) {
    // Sizes shrink toward what the budget has left but never below lo: lo 200, hi 4000 with 1000
    // remaining draws from [200, 1000]; with 0 remaining the size is exactly 200.
    const std::uint64_t fit = std::max<std::uint64_t>(lo, db.remaining());
    const std::size_t size = static_cast<std::size_t>(rng_.log_uniform(lo, std::max(lo, std::min(hi, fit))));
    // The size is drawn even when duplicating, so the stream advances the same way either way.
    const bool duplicate = recent_count_ > 0 && rng_.chance(1, 10);
    if (duplicate) {
      // recent_ is a 16-slot ring shared by all three databases, so local.dat can repeat contents
      // first written to cell.dat.
      const Bytes& again = recent_[rng_.below(std::min(recent_count_, recent_.size()))];
      return add(db, id, again, compress_share(again.size(), 8), true);
    }
    Bytes data = content(size, rng_);
    GEN_TRY(add(db, id, data, compress_share(data.size(), 8)));
    // Only new small contents enter the ring, replacing the oldest slot; repeats are not stored
    // again.
    if (data.size() <= kSmallRecord) recent_[recent_count_++ % recent_.size()] = std::move(data);
    return {};
  }

  template <std::size_t N>
  std::expected<void, std::string> write_filler(Database& db, const std::array<std::uint8_t, N>& types,
                                                std::uint64_t lo, std::uint64_t hi) {
    // Each type numbers its own records from 0x100; the id is the type in the top byte and the
    // counter below, and filling stops once a counter passes 24 bits.
    std::array<std::uint32_t, N> next{};
    next.fill(0x100);
    for (std::uint64_t i = 0; !db.full(); ++i) {
      const std::size_t t = static_cast<std::size_t>(rng_.below(N));
      if (next[t] > 0xFFFFFF) break;
      GEN_TRY(add_filler(db, (std::uint32_t(types[t]) << 24) | next[t]++, lo, hi));
    }
    return {};
  }

  const WorldOptions& options_;
  const ProgressFn& progress_;
  Rng rng_;
  Database portal_;
  Database cell_;
  Database local_;

  std::vector<std::uint32_t> palettes_, textures_, surface_textures_, surfaces_, gfx_, setups_,
      chain_roots_;
  // Ring of recent small contents; recent_count_ counts every insertion, so modulo 16 it names the
  // next slot to overwrite.
  std::array<Bytes, 16> recent_;
  std::size_t recent_count_ = 0;
  std::uint32_t spawn_ = 0;
  // Replaced in write_cell before it is used.
  std::uint32_t grid_side_ = 3;
  std::uint32_t grid_x0_ = 0;
  std::uint32_t grid_y0_ = 0;
};

std::expected<void, std::string> prepare_output_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  // A failed status query reads as not existing, leaving create_directories to report the error.
  const auto status = std::filesystem::status(dir, ec);
  if (std::filesystem::exists(status) && !std::filesystem::is_directory(status)) {
    return std::unexpected(fmt::format("{}: {}", quoted(dir), os_error(ENOTDIR)));
  }
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(fmt::format("{}: {}", quoted(dir), os_error(ec.value())));
  // A directory where a database goes would only fail the last step, the rename, after
  // the other databases had been replaced: refuse it before anything is written.
  for (const char* name : {"portal.dat", "cell.dat", "local.dat"}) {
    // is_directory with an error code returns false on failure, so only a real directory is
    // refused here.
    if (std::filesystem::is_directory(dir / name, ec)) {
      return std::unexpected(fmt::format("{}: {}", quoted(dir / name), os_error(EISDIR)));
    }
  }
  return {};
}

}  // namespace

std::uint64_t WorldSummary::records() const {
  std::uint64_t n = 0;
  for (const auto& db : databases) n += db.records;
  return n;
}

std::uint64_t WorldSummary::bytes() const {
  std::uint64_t n = 0;
  for (const auto& db : databases) n += db.bytes;
  return n;
}

std::expected<WorldSummary, std::string> generate_world(const WorldOptions& options,
                                                        const ProgressFn& progress) {
  // Checked before anything is created on disk.
  if (options.size > kMaxWorldSize) {
    return std::unexpected(
        fmt::format("world size {} is above the largest, {}", options.size, kMaxWorldSize));
  }
  GEN_TRY(prepare_output_dir(options.output_dir));
  // The generator's databases remove their temporaries when it goes out of scope
  // before all three are committed.
  Generator generator(options, progress);
  return generator.run();
}

std::optional<std::uint64_t> parse_size(std::string_view text) {
  std::size_t digits = 0;
  std::uint64_t value = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
    const auto d = static_cast<std::uint64_t>(text[digits] - '0');
    // value * 10 + d fits exactly when value ≤ (UINT64_MAX - d) / 10, so 18446744073709551616
    // fails at its last digit.
    if (value > (UINT64_MAX - d) / 10) return std::nullopt;
    value = value * 10 + d;
    ++digits;
  }
  if (digits == 0) return std::nullopt;
  std::string unit;
  // Only ASCII letters are lowered; anything else stays and fails the lookup, so "1.5GB" and "2
  // MB" give nullopt.
  for (char c : text.substr(digits)) {
    unit += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  static constexpr std::array<std::pair<std::string_view, std::uint64_t>, 9> kUnits = {{
      {"", 1}, {"b", 1}, {"kb", 1000}, {"mb", 1000'000}, {"gb", 1000'000'000},
      {"tb", 1000'000'000'000}, {"kib", 1ull << 10}, {"mib", 1ull << 20}, {"gib", 1ull << 30},
  }};
  std::uint64_t scale = 0;
  for (const auto& [name, factor] : kUnits) {
    if (unit == name) scale = factor;
  }
  // "tib" is matched outside the table, which has nine entries.
  if (unit == "tib") scale = 1ull << 40;
  if (scale == 0) return std::nullopt;
  // Rejects products past 2^64 - 1, e.g. 20000000TiB; "2MiB" gives 2097152.
  if (value > UINT64_MAX / scale) return std::nullopt;
  return value * scale;
}

}  // namespace quarvel::tools::gen_world
