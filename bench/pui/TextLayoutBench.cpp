// Laying out and building the glyph quads of a 10,000-character line over the generated UI
// atlas (CompileText + BuildGlyphMesh), plain and with shadow, outline and a warp effect,
// against a plain loop that emits the same quads from FreeType's advances and metrics
// (a per-code-point table made once, as any direct FreeType user would). Before timing,
// both sides must give the same pen position for every character and the same quad count.
#include "Core/XFile.h"
#include "PUI/Atlas.h"
#include "PUI/UIText.h"
#include "PUI/UITextLayout.h"

#include <benchmark/benchmark.h>

#include <ft2build.h>
#include FT_FREETYPE_H

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace ke;
using namespace ke::ui;

constexpr float kPxSize = 20.0f; // half the atlas size: scale 0.5

struct PlainMesh
{
  std::vector<Vec2f> positions, uvs;
  std::vector<Colori> colors;
  std::array<std::vector<uint32_t>, 5> params;
  std::vector<uint32_t> indices;
  std::vector<float> pens;
};

struct Setup
{
  Atlas atlas;
  std::unique_ptr<UIFont> font;
  std::string text;
  // The peer's table: advance, bearing and size by code point, from FreeType.
  struct Metric
  {
    float advance = 0, bx = 0, by = 0, w = 0, h = 0;
  };
  std::array<Metric, 128> metrics{};
  // The font and atlas above, as the manager gives them to the layout.
  struct TextHost : UITextLayoutHost
  {
    const Setup& s;
    explicit TextHost(const Setup& setup) : s(setup) {}
    const UIFont* GetFont(UITextFontKind) const override { return s.font.get(); }
    const UIGlyph* FindGlyph(const std::string& n) const override { return s.atlas.FindGlyph(n); }
  } textHost{*this};

  Setup()
  {
    XFile file;
    if (!file.LoadFromFile(std::string(KE_UI_ATLAS_DIR) + "/UIAtlas.keAtlas")) std::abort();
    atlas.Load(file);
    font = std::make_unique<UIFont>(0, 40, "Inter", L"");
    font->SetGlyphsFromAtlas(atlas);
    InstallUITextLayoutHost(&textHost);
    InstallTextLayout();
    const std::string sample = "The quick brown fox jumps over the lazy dog, 0123456789! ";
    while (text.size() < 10000) text += sample;
    text.resize(10000);

    FT_Library lib;
    FT_Face face;
    if (FT_Init_FreeType(&lib) || FT_New_Face(lib, KE_UI_FONT_REGULAR, 0, &face)) std::abort();
    FT_Set_Pixel_Sizes(face, 0, 40);
    for (uint32_t c = 32; c < 127; ++c) {
      FT_Load_Glyph(face, FT_Get_Char_Index(face, c), FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP);
      const FT_Glyph_Metrics& m = face->glyph->metrics;
      metrics[c] = {face->glyph->advance.x / 64.0f, m.horiBearingX / 64.0f, -m.horiBearingY / 64.0f, m.width / 64.0f,
                    m.height / 64.0f};
    }
    FT_Done_Face(face);
    FT_Done_FreeType(lib);
  }
};

Setup& Get()
{
  static Setup s;
  return s;
}

void Configure(UIText& t, bool effects)
{
  t.pxSize = kPxSize;
  t.text = Get().text;
  if (effects) {
    t.shadow = true;
    t.outline = true;
    t.bend = 0.5f;
  }
}

void Plain(const Setup& s, PlainMesh& m, int passes)
{
  m.positions.clear();
  m.uvs.clear();
  m.colors.clear();
  m.indices.clear();
  m.pens.clear();
  for (auto& p : m.params) p.clear();
  const float g = kPxSize / 40.0f;
  for (int pass = 0; pass < passes; ++pass) {
    float pen = 0.0f;
    for (unsigned char c : s.text) {
      const Setup::Metric& mt = s.metrics[c];
      if (pass == 0) m.pens.push_back(pen);
      {
        // Like the layout, every glyph gets a quad, a space's covering only empty field.
        const auto b = static_cast<uint32_t>(m.positions.size());
        const float x0 = pen + mt.bx * g, y0 = 20.0f + mt.by * g, x1 = x0 + mt.w * g, y1 = y0 + mt.h * g;
        m.positions.insert(m.positions.end(), {Vec2f{x0, y0}, Vec2f{x0, y1}, Vec2f{x1, y1}, Vec2f{x1, y0}});
        m.uvs.insert(m.uvs.end(), 4, Vec2f{0.0f, 0.0f});
        m.colors.insert(m.colors.end(), 4, Colori{255, 255, 255, 255});
        const uint32_t words[5] = {127u | (8u << 24), 31u << 16, 0, passes > 1 ? 127u : 0u, 0};
        for (int i = 0; i < 5; ++i)
          if (words[i] != 0 || !m.params[i].empty()) m.params[i].insert(m.params[i].end(), 4, words[i]);
        m.indices.insert(m.indices.end(), {b, b + 1, b + 2, b + 2, b + 3, b});
      }
      pen += mt.advance * g;
    }
  }
}

void Check(bool effects)
{
  Setup& s = Get();
  UIText t(nullptr);
  Configure(t, effects);
  CompileText(t);
  BuildGlyphMesh(t);
  PlainMesh m;
  Plain(s, m, effects ? 3 : 1);
  const auto& glyphs = t.lines.at(0).glyphs;
  bool ok = t.lines.size() == 1 && glyphs.size() == m.pens.size() && t.mesh.positions.size() == m.positions.size();
  for (size_t i = 0; ok && i < glyphs.size(); ++i) ok = std::fabs(glyphs[i].x - m.pens[i]) < 1e-2f;
  if (!ok) {
    std::fprintf(stderr, "layout and plain loop disagree (%zu vs %zu quads)\n", t.mesh.positions.size() / 4,
                 m.positions.size() / 4);
    std::abort();
  }
}

void BM_CompileAndBuildGlyphMesh(benchmark::State& state)
{
  const bool effects = state.range(0) != 0;
  Check(effects);
  UIText t(nullptr);
  Configure(t, effects);
  for (auto _ : state) {
    t.laidOut = false;
    CompileText(t);
    BuildGlyphMesh(t);
    benchmark::DoNotOptimize(t.mesh.positions.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations() * t.text.size()));
}
BENCHMARK(BM_CompileAndBuildGlyphMesh)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_PlainFreeTypeAdvanceLoop(benchmark::State& state)
{
  const bool effects = state.range(0) != 0;
  Check(effects);
  PlainMesh m;
  for (auto _ : state) {
    Plain(Get(), m, effects ? 3 : 1);
    benchmark::DoNotOptimize(m.positions.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations() * Get().text.size()));
}
BENCHMARK(BM_PlainFreeTypeAdvanceLoop)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

} // namespace

namespace {

// Laying out and building a multi-line text of 16 KiB to 1 MiB: the time per byte stays flat.
void BM_CompileAndBuildLength(benchmark::State& state)
{
  Get();
  UIText t(nullptr);
  t.pxSize = kPxSize;
  t.multiLine = true;
  t.maxWidth = 400.0f;
  const std::string line = "The quick brown fox jumps over the lazy dog\r\n";
  while (t.text.size() < static_cast<size_t>(state.range(0))) t.text += line;
  t.text.resize(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    t.laidOut = false;
    CompileText(t);
    BuildGlyphMesh(t);
    benchmark::DoNotOptimize(t.mesh.positions.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations() * t.text.size()));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_CompileAndBuildLength)->RangeMultiplier(4)->Range(16 << 10, 1 << 20)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

} // namespace
