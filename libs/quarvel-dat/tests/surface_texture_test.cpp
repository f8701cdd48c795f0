/*
 * Checks the Surface, SurfaceTexture and Texture decoders against bytes built with BinWriter or
 * the shared record builders. Each test decodes well-formed bytes and compares fields, then cuts
 * or corrupts the bytes and compares the full error string. The string names the field being read,
 * then each enclosing field, innermost first. Texture errors also carry a 'Binary read error: '
 * prefix and the BinRead kind; the Surface and SurfaceTexture strings here have no prefix.
 */
#include <string>

#include <gtest/gtest.h>

#include "quarvel/testing/dat_record_builders.hpp"
#include "quarvel/dat/file_type/surface.hpp"
#include "quarvel/dat/file_type/surface_texture.hpp"
#include "quarvel/dat/file_type/texture.hpp"

namespace quarvel::dat {
namespace {

const std::string kEof = "failed to fill whole buffer";

TEST(Surface, TypeBitsSelectTextureRefsOrColour) {
  struct Case {
    std::uint32_t type;
    bool textured;
  };
  // A surface is textured exactly when type & 0x6 is non-zero. 0x2, 0x4 and 0x6 are textured; 0x0,
  // 0x1 and 0x11 are not, since 0x11 & 0x6 is 0.
  for (const Case c : {Case{0x1, false}, Case{0x0, false}, Case{0x2, true}, Case{0x4, true},
                       Case{0x6, true}, Case{0x11, false}}) {
    SCOPED_TRACE(c.type);
    common::BinWriter w;
    w.u32(c.type);
    // This word is read as the texture id when the surface is textured and as the colour
    // otherwise, so each branch below checks it.
    w.u32(0x08000001);
    // Only textured records carry the palette id, which makes them 24 bytes against 20.
    if (c.textured) w.u32(0x04000002);
    // Translucency, luminosity and diffuse, in that order; luminosity is not checked.
    w.f32(0.5f);
    w.f32(0.25f);
    w.f32(2);
    auto bytes = std::move(w).take();
    EXPECT_EQ(bytes.size(), c.textured ? 24u : 20u);

    auto s = Surface::unpack(bytes);
    ASSERT_TRUE(s) << s.error().to_string();
    EXPECT_EQ(s->texture_refs.has_value(), c.textured);
    EXPECT_EQ(s->color_value.has_value(), !c.textured);
    if (c.textured) {
      EXPECT_EQ(s->texture_refs->orig_texture_id, 0x08000001u);
      EXPECT_EQ(s->texture_refs->orig_palette_id, 0x04000002u);
    } else {
      EXPECT_EQ(*s->color_value, 0x08000001u);
    }
    EXPECT_EQ(s->translucency, 0.5f);
    EXPECT_EQ(s->diffuse, 2.0f);

    // Dropping the last byte cuts diffuse in either branch.
    bytes.pop_back();
    auto cut = Surface::unpack(bytes);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().to_string(), kEof + "; While parsing field 'diffuse' in Surface");
  }
}

TEST(Surface, TruncatedTextureRefsNameTheInnerField) {
  auto bytes = testing::surface_bytes(0x05000001, 0x04000001);
  // Ten bytes end inside the palette id, so the error names that field first and then the
  // texture_refs field that holds it.
  bytes.resize(10);
  auto s = Surface::unpack(bytes);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().to_string(), kEof +
                                       "; While parsing field 'orig_palette_id' in TextureRefs; "
                                       "While parsing field 'texture_refs' in Surface");
}

TEST(SurfaceTexture, CountSitsAtByteNine) {
  auto bytes = testing::surface_texture_bytes(0x05000001, {0x06000001, 0x06000002, 0x06000003});
  bytes.push_back(0xEE);  // ignored
  auto t = SurfaceTexture::unpack(bytes);
  ASSERT_TRUE(t) << t.error().to_string();
  EXPECT_EQ(t->id, 0x05000001u);
  EXPECT_EQ(t->unknown_int, 7u);
  EXPECT_EQ(t->unknown_byte, 9u);
  EXPECT_EQ(t->textures, (std::vector<std::uint32_t>{0x06000001, 0x06000002, 0x06000003}));

  auto empty = testing::surface_texture_bytes(1, {});
  // Id 4, unknown_int 4 and unknown_byte 1 put the 4-byte count at byte 9, so an empty list makes
  // 13 bytes.
  ASSERT_EQ(empty.size(), 13u);
  auto decoded = SurfaceTexture::unpack(empty);
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(decoded->textures.empty());
}

TEST(SurfaceTexture, BadCountsFailAtTextures) {
  auto with_count = [](std::int32_t count, std::size_t items) {
    common::BinWriter w;
    w.u32(1);
    w.u32(2);
    w.u8(3);
    w.i32(count);
    for (std::size_t i = 0; i < items; ++i) w.u32(0x06000000 + static_cast<std::uint32_t>(i));
    return std::move(w).take();
  };
  auto twelve = with_count(0, 0);
  // Twelve bytes end one byte short of the count's end.
  twelve.pop_back();
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::string message;
  };
  const std::string at_textures = "; While parsing field 'textures' in SurfaceTexture";
  // Every case but the last fails at textures, whether the count itself or an item is missing.
  // Eight bytes stop before unknown_byte.
  const Case cases[] = {
      {"count missing", twelve, kEof + at_textures},
      {"item missing", with_count(3, 2), kEof + at_textures},
      // Far more than the data holds: fails at the first missing item, reserving nothing.
      {"huge count", with_count(0x7FFFFFFF, 2), kEof + at_textures},
      // A negative count is a malformed record, reported as an error value.
      {"negative count", with_count(-1, 2), "count -1 out of range" + at_textures},
      {"unknown_byte missing", std::vector<std::uint8_t>(8, 0),
       kEof + "; While parsing field 'unknown_byte' in SurfaceTexture"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = SurfaceTexture::unpack(c.bytes);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().to_string(), c.message);
  }
}

TEST(Texture, PaletteIdOnlyForPaletteFormats) {
  struct Case {
    std::uint32_t format;
    bool has_palette;
  };
  // 0x65 and 0x29 carry a palette id after the data; 0x14 and 0x15 do not.
  for (const Case c : {Case{0x65, true}, Case{0x29, true}, Case{0x14, false}, Case{0x15, false}}) {
    SCOPED_TRACE(c.format);
    const std::vector<std::uint8_t> data = {1, 2, 3, 4, 5};
    auto bytes = testing::texture_bytes(0x06000001, c.format, data,
                                        c.has_palette ? std::optional<std::uint32_t>(0x04000009)
                                                      : std::nullopt);
    auto t = Texture::unpack(bytes);
    ASSERT_TRUE(t) << t.error().to_string();
    EXPECT_EQ(t->id, 0x06000001u);
    EXPECT_EQ(t->_unknown, 0xABu);
    EXPECT_EQ(t->width, 16u);
    EXPECT_EQ(t->height, 8u);
    EXPECT_EQ(t->format_raw, c.format);
    EXPECT_EQ(t->length, 5);
    EXPECT_EQ(t->source_data, data);
    EXPECT_EQ(t->default_palette_id,
              c.has_palette ? std::optional<std::uint32_t>(0x04000009) : std::nullopt);
  }
  // A zero-length data block decodes to empty source_data.
  auto empty = Texture::unpack(testing::texture_bytes(1, 0x14, {}, std::nullopt));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->source_data.empty());
}

TEST(Texture, Failures) {
  const std::string bin = "Binary read error: ";
  auto with_length = [](std::int32_t length, std::size_t data) {
    common::BinWriter w;
    // Id, unknown, width, height and format 0x14, a format with no palette id, make 20 bytes
    // before the i32 length.
    for (std::uint32_t v : {1u, 0u, 4u, 4u, 0x14u}) w.u32(v);
    w.i32(length);
    w.zeros(data);
    return std::move(w).take();
  };
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::string message;
  };
  // The first case gives a palette format no palette id, so the record ends where the id should
  // start. The 18 zero bytes hold id, unknown, width and height (16 bytes) and 2 bytes of the
  // format.
  const Case cases[] = {
      {"palette id missing", testing::texture_bytes(1, 0x65, {1, 2}, std::nullopt),
       bin + kEof + "; While parsing field 'default_palette_id' in Texture"},
      {"negative length", with_length(-1, 8),
       bin + "count -1 out of range; While parsing field 'length' in Texture"},
      {"data shorter than length", with_length(0x7FFFFFFF, 8),
       bin + kEof + "; While parsing field 'source_data' in Texture"},
      {"format missing", std::vector<std::uint8_t>(18, 0),
       bin + kEof + "; While parsing field 'format_raw' in Texture"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = Texture::unpack(c.bytes);
    ASSERT_FALSE(t);
    // Every failure here has the BinRead kind, and its text carries the prefix.
    EXPECT_TRUE(t.error().is<DatError::BinRead>());
    EXPECT_EQ(t.error().to_string(), c.message);
  }
}

}  // namespace
}  // namespace quarvel::dat
