// One image of the UI glyph atlas: an icon or frame image found by name, or a font glyph
// found by code point, stored as a multi-channel and true signed distance field (mode 1)
// or as a plain image (mode 0). The atlas loads and saves the records and derives the
// padded rectangles; the fonts index their glyphs by code point through UIGlyphCodeMap.
//
// Records come from asset files: every read is bounded by the bytes left, negative sizes
// load as 0 (with one log line), and a non-finite or negative distance range counts as 0
// wherever it is turned into texels or a parameter word.
#pragma once

#include "Core/Math/Rect.h"
#include "Core/Math/Vector.h"

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

namespace ke {
class XFile;
class XNode;
} // namespace ke

namespace ke::render {
class Texture;
}

namespace ke::ui {

class UIGlyph
{
public:
  static constexpr uint16_t kType = 315;
  static constexpr uint16_t kVersion = 3;
  static constexpr uint8_t kModePlain = 0;
  static constexpr uint8_t kModeDistanceField = 1;

  // Binary record at version 3; Load reads versions 0-3 into this glyph (versions before 3
  // have no mode and range: a plain image). Failures throw the serialisation buffer's texts.
  void Save(XFile& file) const;
  void Load(XFile& file);
  // The key/value form, both directions by node.loading; keys written only when non-zero.
  void Serialize(XNode& node);

  // Texels added on every side: 1 + floor(pxRange / 2) for a distance-field glyph, else 1.
  int32_t GetPadding() const noexcept;
  // paddedSize, paddedTexCoords and innerTexCoords for an atlas texture of that size.
  void DeriveAtlasRects(const Vec2i& atlasSize) noexcept;
  // The shader's parameter word for edge adjustments a (dilation) and b (softness), both
  // as fractions of the distance range: 0 for a plain image; else byte 0 = a × 254 + 127,
  // byte 1 = b × 254 (each 0..254), byte 2 = 0, byte 3 = pxRange (1..255).
  uint32_t GetParamWord(float a, float b) const noexcept;
  // pxRange as the conversions use it: 0 when it is not a finite non-negative number.
  float GetUsablePxRange() const noexcept;

  std::string name;
  Vec2i size{0, 0};          // image size in atlas px; 0 for a glyph without an image
  Rectf texCoords;           // normalised min x, min y, max x, max y
  Vec2i paddedSize{0, 0};    // derived: size + 2 × padding
  Rectf paddedTexCoords;     // derived: texCoords grown by the padding
  Rectf innerTexCoords;      // derived: texCoords shrunk by one texel
  uint8_t mode = kModePlain;
  float pxRange = 0.0f;      // distance range in atlas px
  Vec2f bearing{0.0f, 0.0f}; // image top-left from the pen, atlas px, y down
  float advance = 0.0f;
  float descendY = 0.0f;
  uint32_t codePoint = 0;    // 0 for icons
  std::shared_ptr<render::Texture> texture; // derived: the atlas texture

private:
  void ClampNegativeSize(const char* where);
};

// A font's glyphs by code point. A later glyph of the same code point replaces the earlier
// one. Lookup: the exact glyph; none for a control code below 32; otherwise the
// replacement character's glyph (U+FFFD) when the font has one.
class UIGlyphCodeMap
{
public:
  static constexpr uint32_t kReplacementCodePoint = 0xFFFD;

  void Clear() { mGlyphs.clear(); }
  void Add(std::shared_ptr<UIGlyph> glyph);
  const UIGlyph* Find(uint32_t codePoint) const;
  const UIGlyph* FindExact(uint32_t codePoint) const;
  size_t Size() const { return mGlyphs.size(); }

private:
  std::unordered_map<uint32_t, std::shared_ptr<UIGlyph>> mGlyphs;
};

} // namespace ke::ui
