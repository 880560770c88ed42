// The UI glyph atlas generator behind the build step: renders the UI fonts' glyph set with
// FreeType's distance-field renderer (spread 4, 40 px per em), writes the true distance
// into all four channels (so the shader's median decode yields it unchanged and its
// distance range is 2 × spread), draws the icons, packs everything into one RGBA8 image
// without mips and fills an Atlas record. The exact-distance reference over the flattened
// outline is kept beside it for the tests and the benchmark.
#pragma once

#include "PUI/Atlas.h"

#include <cstdint>
#include <string>
#include <vector>

namespace ke::ui::atlasgen {

constexpr int kSpread = 4;
constexpr int kPixelsPerEm = 40;
constexpr float kPxRange = 2.0f * kSpread;
constexpr const char* kAtlasAssetId = "03674e442574f2f91f8c4ecc170b8523";
// The atlas links the texture asset, which links the image (one level: no mips).
constexpr const char* kTextureAssetId = "5d1f0c2b7a3e4f6091c8b2d4e6f80a17";
constexpr const char* kImageAssetId = "b8e2a4c6d0f14e3a9c5b7d2e1f6a8c30";
constexpr const char* kAtlasFile = "UIAtlas.keAtlas";
constexpr const char* kTextureFile = "UIAtlas.keTexture";
constexpr const char* kImageFile = "UIAtlas.png";

struct FontSource
{
  std::string name; // the glyphs' name ("Inter", "InterB", "Game")
  std::string path;
};

// A flattened outline edge in pixels, y up (the font's own orientation).
struct Segment
{
  float x0, y0, x1, y1;
};

// One rendered glyph: FreeType's bitmap layout (the outline's pixel box grown by the
// spread on every side), its distance values, metrics and the flattened outline.
struct GlyphField
{
  int width = 0, height = 0;
  int left = 0, top = 0; // bitmap_left, bitmap_top: the bitmap's top-left from the pen, y up
  float advance = 0.0f;  // px
  std::vector<uint8_t> values;
  std::vector<Segment> outline;
};

// A FreeType library with the distance-field spread set; one face at a time.
class GlyphRenderer
{
public:
  GlyphRenderer();
  ~GlyphRenderer();
  GlyphRenderer(const GlyphRenderer&) = delete;
  GlyphRenderer& operator=(const GlyphRenderer&) = delete;

  bool Open(const std::string& path);
  bool HasGlyph(uint32_t codePoint) const;
  // Loads, flattens and renders the glyph; false (with a log line) when FreeType fails.
  bool Render(uint32_t codePoint, GlyphField& out);
  // The face's descender at 40 px per em (negative, px).
  float Descender() const;

private:
  void* mLibrary = nullptr;
  void* mFace = nullptr;
};

// The exact signed distance (px, inside positive) from a point (px, y up from the pen) to
// the glyph's flattened outline, by the nonzero winding rule.
float ExactDistance(const GlyphField& glyph, float x, float y);

// The exact distance from every texel centre of the glyph's bitmap layout to its
// flattened outline, signed by the nonzero winding rule and encoded as FreeType encodes it.
std::vector<uint8_t> ReferenceField(const GlyphField& glyph);

// ASCII 32–126, Latin-1 (U+00A0–U+00FF) and common punctuation.
std::vector<uint32_t> GlyphSet();

struct AtlasImage
{
  int width = 0, height = 0;
  std::vector<uint8_t> rgba;
};

// Builds the whole atlas: each font's glyph set, its U+FFFD from the fallback face, the
// icons. The texture link is the texture asset id; the glyphs get no texture resource.
bool BuildAtlas(const std::vector<FontSource>& fonts, const std::string& fallbackPath, Atlas& atlas,
                AtlasImage& image);
// Writes the atlas record (Atlas::Save), the texture record, the PNG and their sidecars
// into the folder.
bool WriteAtlasFiles(const Atlas& atlas, const AtlasImage& image, const std::string& folder);

} // namespace ke::ui::atlasgen
