// Laying out and painting one window of 1,000 widgets (100 rows of a panel and nine
// coloured leaves) into its draw list, every iteration in full, against the peer: a plain
// loop that pushes the same quads (vertices, texture coordinates, colours, indices) into the
// same arrays of a draw list, reading them from a prepared table. Both keep their memory
// between iterations; the arrays of both are compared before anything is timed. The
// painting share alone is timed too, over the window laid out once.
#include "PUI/UIEnums.h"
#include "PUI/UIGlyph.h"
#include "PUI/Widget/UIFrame.h"
#include "PUI/Widget/UIHost.h"
#include "PUI/Widget/Widget.h"
#include "PUI/Window/DrawList.h"
#include "PUI/Window/UILayout.h"
#include "PUI/Window/WindowDraw.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace ke;
using namespace ke::ui;

constexpr int kWidgets = 1000;
constexpr int kLeaves = 9;

UIGlyph& Solid()
{
  static UIGlyph g = [] {
    UIGlyph s;
    s.name = "solid";
    s.size = {16, 16};
    s.texCoords = {0.0f, 0.0f, 0.25f, 0.25f};
    s.innerTexCoords = {0.015625f, 0.015625f, 0.234375f, 0.234375f};
    return s;
  }();
  return g;
}

// Only the solid glyph, and every window redrawn each frame; no manager otherwise.
struct DrawHost : DefaultUIHost
{
  const UIGlyph* FindGlyph(const std::string& name) const override { return name == "solid" ? &Solid() : nullptr; }
  bool AlwaysRedraw() const override { return true; }
};

struct Scene
{
  DrawHost host;
  std::shared_ptr<Window> window;
  LayoutContext ctx = LayoutContext::ForScreen(1920.0f, 4000.0f);

  Scene()
  {
    InstallUIHost(&host);
    ctx.alwaysRedraw = true;
    window = std::make_shared<Window>();
    window->mSelf = window;
    window->enableShadow = false;
    window->mFrame.SetPosAndType(Vec2f(40.0f, 30.0f), UIPosType::Fixed);
    for (int r = 0; r < kWidgets / (kLeaves + 1); ++r) {
      Panel* row = window->AddChild<Panel>();
      Flatten(*row);
      row->mFrame.SetSize(Vec2f(0.0f, 0.0f), UISizeType::ByContent, UISizeType::ByContent);
      row->mFrame.SetEndLine(true);
      for (int i = 0; i < kLeaves; ++i) {
        Panel* leaf = row->AddChild<Panel>();
        Flatten(*leaf);
        leaf->mFrame.SetSize(Vec2f(20.0f, 10.0f), UISizeType::Units, UISizeType::Units);
        leaf->mFrame.bgColor = Colori(uint8_t(r), uint8_t(i), 200, 255);
      }
    }
  }
  ~Scene()
  {
    window->mDestroyed = true;
    window->OnDestroy();
    RemoveUIHost(&host);
  }
  static void Flatten(Widget& w)
  {
    w.mFrame.SetMarginOverride(Vec2f(0.0f, 0.0f));
    w.mFrame.SetPaddingOverride(Vec2f(0.0f, 0.0f));
  }
  void Paint()
  {
    LayoutWindows(ctx, {window.get()});
    window->BuildDrawList();
  }
};

// The peer's table: one rectangle, texture rectangle and colour per quad.
struct PlainQuad
{
  Rectf rect, uv;
  uint32_t color;
};

std::vector<PlainQuad> TableOf(const DrawList& d)
{
  std::vector<PlainQuad> out;
  for (size_t v = 0; v + 3 < d.positions.size(); v += 4)
    out.push_back({{d.positions[v].x, d.positions[v].y, d.positions[v + 2].x, d.positions[v + 2].y},
                   {d.texCoords[v].x, d.texCoords[v].y, d.texCoords[v + 2].x, d.texCoords[v + 2].y},
                   d.colors[v]});
  return out;
}

void PlainEmit(const std::vector<PlainQuad>& table, DrawList& d)
{
  d.positions.clear();
  d.texCoords.clear();
  d.colors.clear();
  d.indices.clear();
  for (const PlainQuad& q : table) {
    const uint32_t base = static_cast<uint32_t>(d.positions.size());
    d.indices.insert(d.indices.end(), {base, base + 1, base + 2, base + 2, base + 3, base});
    const float l = q.rect.p1.x, t = q.rect.p1.y, r = q.rect.p2.x, b = q.rect.p2.y;
    d.positions.insert(d.positions.end(), {Vec2f{l, t}, Vec2f{l, b}, Vec2f{r, b}, Vec2f{r, t}});
    d.texCoords.insert(d.texCoords.end(), {Vec2f{q.uv.p1.x, q.uv.p1.y}, Vec2f{q.uv.p1.x, q.uv.p2.y},
                                           Vec2f{q.uv.p2.x, q.uv.p2.y}, Vec2f{q.uv.p2.x, q.uv.p1.y}});
    d.colors.insert(d.colors.end(), 4, q.color);
  }
}

bool SameArrays(const DrawList& a, const DrawList& b)
{
  return a.positions == b.positions && a.texCoords == b.texCoords && a.colors == b.colors && a.indices == b.indices;
}

// Both sides run once and must agree, quad for quad, before either is timed.
const char* Check(Scene& s, const std::vector<PlainQuad>& table)
{
  DrawList plain;
  PlainEmit(table, plain);
  if (table.size() < static_cast<size_t>(kWidgets - kWidgets / (kLeaves + 1))) return "too few quads";
  if (!SameArrays(*s.window->drawList, plain)) return "the plain loop's arrays differ";
  return nullptr;
}

void BM_WindowLayoutAndPaint(benchmark::State& st)
{
  Scene s;
  s.Paint();
  const std::vector<PlainQuad> table = TableOf(*s.window->drawList);
  if (const char* e = Check(s, table)) return st.SkipWithError(e);
  for (auto _ : st) {
    s.Paint();
    benchmark::DoNotOptimize(s.window->drawList->indices.data());
  }
  if (Check(s, table)) return st.SkipWithError("the list changed while timed");
  st.counters["quads"] = static_cast<double>(table.size());
  st.SetItemsProcessed(st.iterations() * kWidgets);
}
BENCHMARK(BM_WindowLayoutAndPaint)->Unit(benchmark::kMicrosecond);

// The painting share alone: the same full re-record over a window laid out once.
void BM_WindowPaintOnly(benchmark::State& st)
{
  Scene s;
  s.Paint();
  const std::vector<PlainQuad> table = TableOf(*s.window->drawList);
  if (const char* e = Check(s, table)) return st.SkipWithError(e);
  for (auto _ : st) {
    s.window->BuildDrawList();
    benchmark::DoNotOptimize(s.window->drawList->indices.data());
  }
  if (Check(s, table)) return st.SkipWithError("the list changed while timed");
  st.counters["quads"] = static_cast<double>(table.size());
  st.SetItemsProcessed(st.iterations() * kWidgets);
}
BENCHMARK(BM_WindowPaintOnly)->Unit(benchmark::kMicrosecond);

void BM_PlainQuadLoop(benchmark::State& st)
{
  Scene s;
  s.Paint();
  const std::vector<PlainQuad> table = TableOf(*s.window->drawList);
  if (const char* e = Check(s, table)) return st.SkipWithError(e);
  DrawList plain;
  for (auto _ : st) {
    PlainEmit(table, plain);
    benchmark::DoNotOptimize(plain.indices.data());
  }
  if (!SameArrays(*s.window->drawList, plain)) return st.SkipWithError("the plain loop's arrays differ");
  st.counters["quads"] = static_cast<double>(table.size());
  st.SetItemsProcessed(st.iterations() * kWidgets);
}
BENCHMARK(BM_PlainQuadLoop)->Unit(benchmark::kMicrosecond);

} // namespace
