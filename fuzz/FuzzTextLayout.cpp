// Text layout and glyph quads (ke::ui::CompileText, BuildGlyphMesh) over a small font: the
// text comes from scripts and saved windows. The first eight bytes pick the layout and
// drawing state (wrapping, wrap width, caret, selection, editing, effects, layers), the rest
// is the text. Every placed glyph must point into the text, sizes must stay finite and
// every index must name a vertex.
#include "FuzzCommon.h"

#include "PUI/Atlas.h"
#include "PUI/UIGlyph.h"
#include "PUI/UIText.h"
#include "PUI/UITextLayout.h"

#include <cmath>
#include <cstring>
#include <memory>

namespace {

struct Font
{
  ke::ui::Atlas atlas;
  std::unique_ptr<ke::ui::UIFont> font;
  ke::ui::UIGlyph* solid = nullptr;

  Font()
  {
    atlas.size = {64, 64};
    for (uint32_t cp : {33u, 48u, 65u, 97u, 105u, 0xE9u, 0xFFFDu, 32u, 9u}) {
      ke::ui::UIGlyph* g = atlas.AddGlyph();
      g->name = "F";
      g->codePoint = cp;
      g->advance = cp == 32 ? 4.0f : 9.0f;
      g->size = cp == 32 || cp == 9 ? Vec2i{0, 0} : Vec2i{7, 9};
      g->bearing = {1.0f, -9.0f};
      g->descendY = -3.0f;
      g->mode = cp == 0xE9 ? ke::ui::UIGlyph::kModePlain : ke::ui::UIGlyph::kModeDistanceField;
      g->pxRange = 8.0f;
    }
    solid = atlas.AddGlyph();
    solid->name = "solid";
    solid->size = {4, 4};
    atlas.FinishLoad();
    font = std::make_unique<ke::ui::UIFont>(0, 36, "F", L"");
    font->SetGlyphsFromAtlas(atlas);
  }
};

Font& GetFont()
{
  static Font f;
  return f;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  using namespace ke::ui;
  if (size < 8) return 0;
  GetFont();
  struct FontHost : UITextLayoutHost
  {
    const UIFont* GetFont(UITextFontKind) const override { return ::GetFont().font.get(); }
    const UIGlyph* FindGlyph(const std::string&) const override { return ::GetFont().solid; }
  };
  static const FontHost host;
  InstallUITextLayoutHost(&host);
  const uint8_t flags = data[0];
  UIText text(nullptr);
  text.multiLine = flags & 1;
  text.wordWrap = flags & 2;
  text.editing = flags & 4;
  text.selecting = flags & 8;
  text.shadow = flags & 16;
  text.outline = flags & 32;
  text.centerInkY = flags & 64;
  float wrap;
  std::memcpy(&wrap, data + 1, sizeof wrap); // any float, NaN and infinities included
  text.maxWidth = wrap;
  text.pxSize = static_cast<float>(data[5]) * 0.5f - 8.0f;
  text.caret = data[6];
  text.anchor = data[7];
  if (flags & 128) {
    UITextLayer layer;
    layer.hollow = static_cast<float>(data[5]) / 64.0f;
    layer.hasColorBottom = true;
    text.layers = {layer};
  }
  text.text.assign(reinterpret_cast<const char*>(data + 8), size - 8);
  CompileText(text);
  BuildGlyphMesh(text);
  ke::fuzz::Require(std::isfinite(text.size.x) && std::isfinite(text.size.y), "the laid-out size is finite");
  for (const UITextLine& line : text.lines)
    for (const UITextGlyph& g : line.glyphs) ke::fuzz::Require(g.offset < text.text.size(), "a glyph lies in the text");
  const GlyphMesh& mesh = text.mesh;
  for (uint32_t i : mesh.indices) ke::fuzz::Require(i < mesh.positions.size(), "an index names a vertex");
  for (const auto& stream : mesh.params)
    ke::fuzz::Require(stream.empty() || stream.size() == mesh.positions.size(), "a word for every vertex");
  return 0;
}
