// Generating the UI font's glyph set: FreeType's distance-field renderer (what the atlas
// tool runs) against a brute-force reference, the exact distance from every texel to the
// flattened outline. The reference gets the outline ready-made. Before timing both fields
// must agree within one 8-bit step on at least 99.5% of the texels and within two on all:
// FreeType measures to the curves themselves, the reference to their flattened edges.
#include "PUI/Tools/GlyphAtlasBuilder.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

using namespace ke::ui::atlasgen;

struct Glyphs
{
  GlyphRenderer renderer;
  std::vector<uint32_t> set;
  std::vector<GlyphField> fields;

  Glyphs()
  {
    if (!renderer.Open(KE_UI_FONT_REGULAR)) std::abort();
    for (uint32_t cp : GlyphSet())
      if (renderer.HasGlyph(cp)) set.push_back(cp);
    size_t texels = 0, withinOne = 0;
    int worst = 0;
    for (uint32_t cp : set) {
      GlyphField& f = fields.emplace_back();
      if (!renderer.Render(cp, f)) std::abort();
      const std::vector<uint8_t> ref = ReferenceField(f);
      for (size_t i = 0; i < ref.size(); ++i) {
        const int d = std::abs(int(ref[i]) - int(f.values[i]));
        worst = std::max(worst, d);
        withinOne += d <= 1 ? 1 : 0;
      }
      texels += ref.size();
    }
    const double share = double(withinOne) / double(texels);
    std::fprintf(stderr, "glyphs %zu, texels %zu, within one step %.4f%%, worst %d steps\n", set.size(), texels,
                 100.0 * share, worst);
    if (share < 0.995 || worst > 2) {
      std::fprintf(stderr, "the fields disagree\n");
      std::abort();
    }
  }
};

Glyphs& Get()
{
  static Glyphs g;
  return g;
}

void BM_FreeTypeSdfGlyphSet(benchmark::State& state)
{
  Glyphs& g = Get();
  GlyphField f;
  for (auto _ : state)
    for (uint32_t cp : g.set) {
      g.renderer.Render(cp, f);
      benchmark::DoNotOptimize(f.values.data());
    }
  state.SetItemsProcessed(int64_t(state.iterations() * g.set.size()));
}
BENCHMARK(BM_FreeTypeSdfGlyphSet)->Unit(benchmark::kMillisecond);

void BM_BruteForceExactGlyphSet(benchmark::State& state)
{
  Glyphs& g = Get();
  for (auto _ : state)
    for (const GlyphField& f : g.fields) {
      std::vector<uint8_t> ref = ReferenceField(f);
      benchmark::DoNotOptimize(ref.data());
    }
  state.SetItemsProcessed(int64_t(state.iterations() * g.fields.size()));
}
BENCHMARK(BM_BruteForceExactGlyphSet)->Unit(benchmark::kMillisecond);

} // namespace
