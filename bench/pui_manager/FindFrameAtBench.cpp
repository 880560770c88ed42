// UI::FindFrameAt over 50 overlapping windows of 200 panels each, against a brute-force
// test of every frame of every window in stacking order (front first, the last frame of a
// window's tree that contains the point). Rectangles are set by hand, children inside their
// parents, so both answer alike; the answers are compared before anything is timed. The
// input pass's motion handling runs over the same points.
#include "Core/UI/Event.h"
#include "PUI/Manager/UI.h"
#include "PUI/Widget/UIFrame.h"
#include "PUI/Widget/Widget.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace ke;
using namespace ke::ui;

constexpr int kWindows = 50;
constexpr int kColumns = 20;
constexpr int kRows = 10; // 200 panels a window
constexpr float kCell = 12.0f;

void SetRect(UIFrame& f, float l, float t, float r, float b)
{
  f.rect = {l, t, r, b};
  f.pixelSize = Vec2f(r - l, b - t);
}

struct Scene
{
  std::unique_ptr<UI> ui = std::make_unique<UI>(nullptr);
  std::vector<Vec2f> points;

  Scene()
  {
    ui->mScreenSize = Vec2f(1920, 1080);
    for (int i = 0; i < kWindows; ++i) {
      Window* w = ui->CreateWindow("w" + std::to_string(i));
      w->headerFrame->visible = false;
      const float l = static_cast<float>((i * 37) % 1600), t = static_cast<float>((i * 53) % 900);
      const float r = l + kColumns * kCell, b = t + kRows * kCell;
      SetRect(w->mFrame, l, t, r, b);
      SetRect(*w->contentFrame, l, t, r, b);
      for (int y = 0; y < kRows; ++y)
        for (int x = 0; x < kColumns; ++x) {
          Panel* p = w->AddChild<Panel>();
          const float pl = l + x * kCell + 1.0f, pt = t + y * kCell + 1.0f;
          SetRect(p->mFrame, pl, pt, pl + kCell - 2.0f, pt + kCell - 2.0f);
        }
    }
    for (int i = 0; i < 1024; ++i)
      points.emplace_back(static_cast<float>((i * 7919) % 1920), static_cast<float>((i * 104729) % 1080));
  }
};

UIFrame* LastContaining(UIFrame& f, Vec2f p)
{
  if (!f.IsShown()) return nullptr;
  UIFrame* hit = nullptr;
  if (p.x >= f.rect[0] && p.x <= f.rect[2] && p.y >= f.rect[1] && p.y <= f.rect[3]) hit = &f;
  for (UIFrame* child : f.children)
    if (UIFrame* h = LastContaining(*child, p)) hit = h;
  return hit;
}

UIFrame* BruteForce(const UI& ui, Vec2f p)
{
  for (size_t i = ui.WindowList().mWindowStack.size(); i-- > 0;) {
    Window* w = ui.WindowList().mWindowStack[i];
    if (!w->IsVisible() || w->noInput) continue;
    if (UIFrame* f = LastContaining(w->mFrame, p)) return f;
  }
  return nullptr;
}

Scene& GetScene()
{
  static Scene scene;
  static const bool checked = [] {
    for (const Vec2f& p : scene.points)
      if (scene.ui->FindFrameAt(p) != BruteForce(*scene.ui, p)) {
        std::fprintf(stderr, "FindFrameAt and the brute force differ at (%g, %g)\n", p.x, p.y);
        std::abort();
      }
    return true;
  }();
  (void)checked;
  return scene;
}

void BM_FindFrameAt(benchmark::State& state)
{
  Scene& s = GetScene();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(s.ui->FindFrameAt(s.points[i++ % s.points.size()]));
  }
}
BENCHMARK(BM_FindFrameAt);

void BM_BruteForceEveryFrame(benchmark::State& state)
{
  Scene& s = GetScene();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(BruteForce(*s.ui, s.points[i++ % s.points.size()]));
  }
}
BENCHMARK(BM_BruteForceEveryFrame);

// The input pass for pointer motions over the same points: the hit test plus the hover
// change it causes (end and begin events, cursor, tooltip check). Against BM_FindFrameAt
// this is the pass's overhead over its hit test.
void BM_UpdateMotionHover(benchmark::State& state)
{
  Scene& s = GetScene();
  std::vector<Event> motions;
  for (const Vec2f& p : s.points) {
    Event e = MakeEvent(ev::kMouseMotion);
    e.motion.x = p.x;
    e.motion.y = p.y;
    motions.push_back(e);
  }
  size_t i = 0, changes = 0;
  for (auto _ : state) {
    const Widget* before = s.ui->InputFocus().GetHovered();
    benchmark::DoNotOptimize(s.ui->Update(motions[i++ % motions.size()]));
    changes += s.ui->InputFocus().GetHovered() != before;
  }
  state.counters["hoverChanges"] = benchmark::Counter(static_cast<double>(changes), benchmark::Counter::kAvgIterations);
  s.ui->InputFocus().SetHovered(nullptr, nullptr);
}
BENCHMARK(BM_UpdateMotionHover);

} // namespace
