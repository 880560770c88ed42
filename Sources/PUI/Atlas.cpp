/*
 * Reads and writes a glyph atlas in a binary and a key/value form, and builds fonts from its
 * glyphs. Both loaders fill the size, the texture link and the glyph list first, then call
 * FinishLoad, which gives each glyph the texture and its rectangles and rebuilds the name map. The
 * glyph list owns the glyphs through shared pointers; the name map holds raw pointers into it, so
 * it must be rebuilt whenever the list changes.
 */
#include "Atlas.h"

#include "Core/Asset/Asset.h"
#include "Core/KEType.h"
#include "Core/Log/Log.h"
#include "Core/XFile.h"
#include "Core/XNode.h"
#include "Render/PreRender/Resources/Textures/Texture.h"

#include <cstring>
#include <stdexcept>

namespace ke::ui {

Atlas::Atlas() { texture.mType = kTextureType; }

UIGlyph* Atlas::AddGlyph()
{
  // Each glyph is its own heap object, so the returned pointer survives growth of the vector.
  // FindGlyph does not see the glyph until FinishLoad runs.
  glyphs.push_back(std::make_shared<UIGlyph>());
  return glyphs.back().get();
}

void Atlas::Load(XFile& f)
{
  const uint16_t version = f.LoadTypeVer(kType, kVersion);
  f.Read(size.x);
  f.Read(size.y);
  texture.Load(f);
  // The list ends at the first u16 that starts no glyph record; it is consumed.
  while (f.ReadU16() == UIGlyph::kType) {
    // Steps back over the two bytes just peeked, so the glyph reads its record from the type
    // number on.
    f.readPos -= 2;
    AddGlyph()->Load(f);
  }
  // Needs only the size, texture and glyphs, so it can run before the names, which version 1 data
  // does not have.
  FinishLoad();
  if (version >= 2) {
    // No reserve from the count: each name must be in the data, so a hostile count ends
    // at the first missing byte.
    const uint32_t count = f.ReadU32();
    std::string name;
    for (uint32_t i = 0; i < count; ++i) {
      f.ReadString(name);
      glyphNames.insert(name);
    }
  }
}

void Atlas::Save(XFile& f) const
{
  f.SaveTypeVer(kType, kVersion);
  f.Write(size.x);
  f.Write(size.y);
  texture.Save(f);
  for (const auto& g : glyphs) g->Save(f);
  // Zero is not the glyph type, so it ends the loop in Load.
  f.WriteU16(0);
  f.WriteU32(static_cast<uint32_t>(glyphNames.size()));
  for (const std::string& name : glyphNames) f.WriteString(name);
}

void Atlas::Serialize(XNode& node)
{
  if (node.loading) {
    if (XNode* c = node.FindChild("size")) Vec2i::XSer(*c, size);
    if (XNode* c = node.FindChild("texture")) texture.XSer(*c);
    // The name map still points at the old glyphs until FinishLoad, so no lookup may come in
    // between. A missing size or texture node keeps the current value, whereas a missing list
    // leaves that list empty.
    glyphs.clear();
    if (XNode* list = node.FindChild("Glyphs"))
      for (auto& item : list->children) AddGlyph()->Serialize(*item);
    FinishLoad();
    glyphNames.clear();
    if (XNode* list = node.FindChild("GlyphNames"))
      for (auto& item : list->children) glyphNames.insert(XNode::EnsureParsed(item->value).text.c_str());
    return;
  }
  Vec2i::XSer(node.AddChild("size"), size);
  texture.XSer(node.AddChild("texture"));
  XNode& list = node.AddChild("Glyphs");
  XNode::ClearValueText(list.value);
  for (const auto& g : glyphs) g->Serialize(list.AddArrayItem());
  XNode& names = node.AddChild("GlyphNames");
  XNode::ClearValueText(names.value);
  for (const std::string& name : glyphNames) XNode::SetString(names.AddArrayItem().value, name);
}

void Atlas::FinishLoad()
{
  const std::shared_ptr<render::Texture> tex = GetTexture();
  glyphsByName.clear();
  for (const auto& g : glyphs) {
    g->texture = tex;
    g->DeriveAtlasRects(size);
    // emplace keeps the first entry: if glyphs 0 and 5 share a name, FindGlyph returns 0 and only
    // GetGlyphsNamed returns both.
    glyphsByName.emplace(g->name, g.get());
  }
}

UIGlyph* Atlas::FindGlyph(const std::string& name) const
{
  auto it = glyphsByName.find(name);
  return it == glyphsByName.end() ? nullptr : it->second;
}

std::vector<UIGlyph*> Atlas::GetGlyphsNamed(const std::string& name) const
{
  std::vector<UIGlyph*> out;
  for (const auto& g : glyphs)
    if (g->name == name) out.push_back(g.get());
  return out;
}

std::shared_ptr<render::Texture> Atlas::GetTexture()
{
  Asset* asset = texture.GetAsset();
  if (!asset) return nullptr;
  if (!asset->mResource.HasValue()) asset->Load();
  KEAny& resource = asset->mResource;
  // The last test checks that the C++ class is registered under the same type number, which the
  // typed access below relies on.
  if (resource.GetType() != kTextureType || !resource.HasValue() || KETypeIdOf<render::Texture>() != kTextureType)
    return nullptr;
  return resource.AsRef<render::Texture>();
}

void Atlas::CollectAssetLinks(std::set<AssetLink, AssetLinkIdLess>& links) const
{
  // The set orders by id: an id already there keeps its link.
  links.insert(texture);
}

// A rough estimate: capacity 100 and 80 mapped names give 200 + 800 + 3200 = 4200 bytes. The glyph
// objects and glyphNames are not counted.
uint64_t Atlas::GetMemoryUsage() const { return 200 + 8 * glyphs.capacity() + 40 * glyphsByName.size(); }

UIFont::UIFont(uint8_t style_, uint32_t size_, std::string name_, std::wstring path_)
  : name(std::move(name_)), path(std::move(path_)), style(style_), size(size_)
{
}

void UIFont::SetGlyphsFromAtlas(const Atlas& atlas)
{
  glyphs = atlas.GetGlyphsNamed(name);
  // The code point map holds shared references: the same glyphs, from the atlas's own list.
  mCodeMap.Clear();
  for (const auto& g : atlas.glyphs)
    if (g->name == name) mCodeMap.Add(g);
  // The first matching glyph sets the descender for the whole font; with no match the old value
  // stays.
  if (!glyphs.empty()) descender = glyphs.front()->descendY;
}

} // namespace ke::ui
