// The widgets that draw their own quads, against plain loops:
// - InterpEdit's DrawCustom over a curve of 4,096 keys (grid, curve, handles and key rings
//   into the window's draw list) against a plain loop that evaluates Interp::GetValue at
//   the same steps into a vertex vector. The curve points of both are compared first.
// - A Graph of 160 bars, pushed and drawn, against a plain loop that adds the same 160
//   quads to a draw list from an array of values. Both lists are compared first.
// Both sides keep their memory between iterations.
#include "Core/Math/Interp.h"
#include "PUI/UIGlyph.h"
#include "PUI/Widget/UIHost.h"
#include "PUI/Widget/Widget.h"
#include "PUI/Window/DrawList.h"
#include "PUI/Window/WindowDraw.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace ke;
using namespace ke::ui;

constexpr int kKeys = 4096;
constexpr int kBars = 160;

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

uint32_t Pack(const Colori& c) { return uint32_t(c.r) | uint32_t(c.g) << 8 | uint32_t(c.b) << 16 | uint32_t(c.a) << 24; }

// Only the solid glyph; no manager otherwise.
struct SolidHost : DefaultUIHost
{
  const UIGlyph* FindGlyph(const std::string& name) const override { return name == "solid" ? &Solid() : nullptr; }
};

// A window with a draw list and one widget of type T laid out at rect by hand.
template <typename T>
struct Scene
{
  SolidHost host;
  std::shared_ptr<Window> window;
  T* widget = nullptr;

  explicit Scene(const std::array<float, 4>& rect)
  {
    InstallUIHost(&host);
    InstallWidgetPaint();
    window = std::make_shared<Window>();
    window->mSelf = window;
    window->drawList = std::make_shared<DrawList>();
    window->drawList->EnsureMesh();
    window->drawList->clipRect = {-1.0e6f, -1.0e6f, 1.0e6f, 1.0e6f};
    widget = window->AddChild<T>();
    widget->mFrame.rect = rect;
    widget->mFrame.pixelSize = Vec2f(rect[2] - rect[0], rect[3] - rect[1]);
  }
  ~Scene()
  {
    window->mDestroyed = true;
    window->OnDestroy();
    RemoveUIHost(&host);
  }
  void Draw()
  {
    window->drawList->Clear();
    widget->DrawCustom(window.get(), &widget->mFrame);
  }
};

// A wavy curve of kKeys keys with slopes.
Interp MakeCurve()
{
  Interp c;
  std::vector<Interp::Key> keys(kKeys);
  for (int i = 0; i < kKeys; ++i) {
    const float t = float(i) / float(kKeys - 1);
    keys[size_t(i)] = {{t, 0.5f + 0.4f * std::sin(t * 40.0f)}, 0.3f, 0.3f, true};
  }
  keys.front().p.x = 0.0f;
  keys.back().p.x = 1.0f;
  c.keys = std::move(keys);
  return c;
}

// The peer: GetValue at the editor's steps, mapped the way the editor maps a curve point.
void PlainCurve(const Interp& curve, const std::array<float, 4>& r, const std::array<float, 4>& v, int steps,
                std::vector<Vec2f>& out)
{
  out.clear();
  auto map = [&](float x, float y) {
    return Vec2f(r[0] + (x - v[0]) / (v[2] - v[0]) * (r[2] - r[0]), r[1] + (y - v[1]) / (v[3] - v[1]) * (r[3] - r[1]));
  };
  for (size_t i = 0; i + 1 < curve.keys.size(); ++i) {
    const float t0 = curve.keys[i].p.x, t1 = curve.keys[i + 1].p.x;
    if (t0 == t1) continue;
    out.push_back(map(t0, 1.0f - curve.GetValue(t0)));
    for (int j = 1; j <= steps; ++j) {
      const float t = t0 + float(j) * (t1 - t0) / float(steps);
      out.push_back(map(t, 1.0f - curve.GetValue(t)));
    }
  }
}

constexpr std::array<float, 4> kEditRect{10.0f, 10.0f, 160.0f, 160.0f};

bool CurvesAgree()
{
  Scene<InterpEdit> s(kEditRect);
  s.widget->value = MakeCurve();
  std::vector<PaintLine> lines;
  s.widget->BuildLines(lines);
  const int steps = s.widget->GetCurveSteps();
  std::vector<Vec2f> plain;
  PlainCurve(s.widget->value, kEditRect, s.widget->viewRect, steps, plain);
  // Ours: after the grid and unit lines, each segment's lines in order.
  std::vector<Vec2f> ours;
  const size_t first = 10, segments = size_t(kKeys - 1);
  for (size_t k = 0; k < segments; ++k)
    for (int j = 0; j < steps; ++j) {
      const PaintLine& l = lines[first + k * size_t(steps) + size_t(j)];
      if (j == 0) ours.push_back(l.from);
      ours.push_back(l.to);
    }
  const bool same = ours.size() == plain.size() &&
                    std::equal(ours.begin(), ours.end(), plain.begin(),
                               [](const Vec2f& a, const Vec2f& b) { return a.x == b.x && a.y == b.y; });
  if (!same) std::fprintf(stderr, "InterpEdit curve differs from the plain GetValue loop\n");
  return same;
}

void BM_InterpEditDrawContent4096(benchmark::State& state)
{
  if (!CurvesAgree()) {
    state.SkipWithError("curves differ");
    return;
  }
  Scene<InterpEdit> s(kEditRect);
  s.widget->value = MakeCurve();
  for (auto _ : state) {
    s.Draw();
    benchmark::DoNotOptimize(s.window->drawList->positions.data());
  }
  state.counters["vertices"] = double(s.window->drawList->positions.size());
}
BENCHMARK(BM_InterpEditDrawContent4096)->Unit(benchmark::kMillisecond);

void BM_InterpPlainGetValueLoop4096(benchmark::State& state)
{
  const Interp curve = MakeCurve();
  const std::array<float, 4> view{-0.05f, -0.05f, 1.05f, 1.05f};
  std::vector<Vec2f> points;
  for (auto _ : state) {
    PlainCurve(curve, kEditRect, view, 20, points);
    benchmark::DoNotOptimize(points.data());
  }
  state.counters["vertices"] = double(points.size());
}
BENCHMARK(BM_InterpPlainGetValueLoop4096)->Unit(benchmark::kMillisecond);

constexpr std::array<float, 4> kGraphRect{0.0f, 0.0f, 640.0f, 100.0f};

float Sample(int i) { return 0.5f + 0.45f * std::sin(float(i) * 0.3f); }
Colori SampleColor(int i) { return Colori(uint8_t(i), uint8_t(255 - i), 40, 255); }

void PushAndDraw(Scene<Graph>& s)
{
  s.widget->Clear();
  for (int i = 0; i < kBars; ++i) s.widget->Push(Sample(i), SampleColor(i));
  s.Draw();
}

// The peer: the same bars (newest at the right, 85 % fill, maxValue 1) straight into a list.
void PlainBars(DrawList& list, const std::vector<float>& values, const std::vector<Colori>& colors)
{
  list.Clear();
  const float x1 = kGraphRect[2], width = kGraphRect[2] - kGraphRect[0], height = kGraphRect[3] - kGraphRect[1];
  const float column = width / float(kBars);
  const float gap = std::round((1.0f - 0.85f) * column * 0.5f);
  const float bottom = std::round(kGraphRect[3]);
  const size_t n = values.size();
  for (size_t i = 0; i < n; ++i) {
    const size_t k = n - 1 - i;
    const float h = std::round(std::clamp(values[k], 0.0f, 1.0f) * height);
    const Rectf r(std::round(x1 - float(i + 1) * column) + gap, bottom - std::max(1.0f, h),
                  std::round(x1 - float(i) * column) - gap, bottom);
    list.AddRect(r, Solid().innerTexCoords, Pack(colors[k]), Solid().texture);
  }
}

struct PlainGraph
{
  DrawList list;
  std::vector<float> values;
  std::vector<Colori> colors;
  PlainGraph()
  {
    list.EnsureMesh();
    list.clipRect = {-1.0e6f, -1.0e6f, 1.0e6f, 1.0e6f};
  }
  void PushAndDraw()
  {
    values.clear();
    colors.clear();
    for (int i = 0; i < kBars; ++i) {
      values.push_back(Sample(i));
      colors.push_back(SampleColor(i));
    }
    PlainBars(list, values, colors);
  }
};

bool GraphsAgree()
{
  Scene<Graph> s(kGraphRect);
  PushAndDraw(s);
  PlainGraph plain;
  plain.PushAndDraw();
  const DrawList& a = *s.window->drawList;
  const DrawList& b = plain.list;
  const bool same = a.positions.size() == b.positions.size() && a.colors == b.colors && a.indices == b.indices &&
                    std::equal(a.positions.begin(), a.positions.end(), b.positions.begin(),
                               [](const Vec2f& p, const Vec2f& q) { return p.x == q.x && p.y == q.y; });
  if (!same) std::fprintf(stderr, "Graph quads differ from the plain quad loop\n");
  return same;
}

void BM_Graph160PushAndDraw(benchmark::State& state)
{
  if (!GraphsAgree()) {
    state.SkipWithError("quads differ");
    return;
  }
  Scene<Graph> s(kGraphRect);
  for (auto _ : state) {
    PushAndDraw(s);
    benchmark::DoNotOptimize(s.window->drawList->positions.data());
  }
}
BENCHMARK(BM_Graph160PushAndDraw);

void BM_Graph160PlainQuadLoop(benchmark::State& state)
{
  PlainGraph plain;
  for (auto _ : state) {
    plain.PushAndDraw();
    benchmark::DoNotOptimize(plain.list.positions.data());
  }
}
BENCHMARK(BM_Graph160PlainQuadLoop);

} // namespace
