// The UI glyph atlas: every glyph the UI draws (font characters and named icons and
// frames) in one texture, with the glyphs by name, the names offered to scripts and the
// fonts built from the glyphs that carry a font's name. The atlas is an asset (type 317);
// its file travels with plexas, so both loaders are bounded by the bytes they are given.
#pragma once

#include "Core/AssetLink.h"
#include "Core/Math/Vector.h"
#include "PUI/UIGlyph.h"

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace ke {
class XFile;
class XNode;
struct AssetLinkIdLess;
} // namespace ke

namespace ke::render {
class Texture;
}

namespace ke::ui {

class Atlas
{
public:
  static constexpr uint16_t kType = 317;
  static constexpr uint16_t kVersion = 2;
  static constexpr uint16_t kTextureType = 901;

  Atlas();

  // Binary record: size, texture link, glyph records closed by a u16 other than 315, then
  // (version 2) the glyph names. Throws the serialisation buffer's texts on bad data.
  void Load(XFile& file);
  void Save(XFile& file) const;
  // The key/value form ("size", "texture", "Glyphs", "GlyphNames"), both directions.
  void Serialize(XNode& node);

  UIGlyph* AddGlyph();
  // The derived glyph fields (texture, padded and inner rectangles) and the name map.
  void FinishLoad();
  // The first glyph of that name; null when there is none.
  UIGlyph* FindGlyph(const std::string& name) const;
  std::vector<UIGlyph*> GetGlyphsNamed(const std::string& name) const;
  // The texture resource of the linked asset, loaded when needed; null when the link
  // does not resolve to a texture.
  std::shared_ptr<render::Texture> GetTexture();
  void CollectAssetLinks(std::set<AssetLink, AssetLinkIdLess>& links) const;
  uint64_t GetMemoryUsage() const;

  Vec2i size{0, 0};
  std::vector<std::shared_ptr<UIGlyph>> glyphs;
  std::map<std::string, UIGlyph*> glyphsByName;
  AssetLink texture;
  std::set<std::string> glyphNames;
};

// A font: the atlas glyphs that carry its name, by code point. The glyphs belong to the
// atlas; a font is rebuilt when its atlas is replaced.
class UIFont
{
public:
  UIFont(uint8_t style, uint32_t size, std::string name, std::wstring path);

  void SetGlyphsFromAtlas(const Atlas& atlas);
  // The glyph of the code point; else none below U+0020; else the U+FFFD glyph, if any.
  const UIGlyph* FindGlyph(uint32_t codePoint) const { return mCodeMap.Find(codePoint); }

  std::string name;
  std::wstring path;
  uint8_t style = 0;
  uint32_t size = 0;
  float ascender = 0.0f;
  float descender = 0.0f;
  float lineHeight = 0.0f;
  std::vector<UIGlyph*> glyphs;

private:
  UIGlyphCodeMap mCodeMap;
};

} // namespace ke::ui
