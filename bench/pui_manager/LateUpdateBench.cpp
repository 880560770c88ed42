// An idle frame of the UI: UI::LateUpdate then UI::CollectRenderWindows over 100 clean
// windows of 50 panels each, against a plain loop that touches every frame once. The
// first frame lays out and paints everything; the timed frames find nothing to do.
#include "PUI/Manager/UI.h"
#include "PUI/Widget/UIFrame.h"
#include "PUI/Widget/Widget.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

namespace {

using namespace ke;
using namespace ke::ui;

constexpr int kWindows = 100;
constexpr int kWidgets = 50;

struct Scene
{
  std::unique_ptr<UI> ui = std::make_unique<UI>(nullptr);

  Scene()
  {
    ui->Platform().mSetSystemCursor = [](int) {};
    ui->mCursor = 0;
    for (int i = 0; i < kWindows; ++i) {
      Window* w = ui->CreateWindow("w" + std::to_string(i));
      w->mFrame.pos = Vec2f(static_cast<float>((i * 37) % 1600), static_cast<float>((i * 53) % 900));
      for (int k = 0; k < kWidgets; ++k) w->AddChild<Panel>()->mFrame.size = Vec2f(20.0f, 10.0f);
    }
    Frame();
    Frame();
  }
  void Frame()
  {
    ui->LateUpdate(Vec2f(1920.0f, 1080.0f));
    benchmark::DoNotOptimize(ui->CollectRenderWindows());
  }
};

Scene& GetScene()
{
  static Scene scene;
  return scene;
}

uint64_t Touch(const UIFrame& f)
{
  uint64_t n = f.visible ? 1 : 0;
  for (const UIFrame* c : f.children) n += Touch(*c);
  return n;
}

void BM_IdleLateUpdateAndCollect(benchmark::State& state)
{
  Scene& s = GetScene();
  for (auto _ : state) s.Frame();
}
BENCHMARK(BM_IdleLateUpdateAndCollect);

// The two halves alone.
void BM_IdleLateUpdate(benchmark::State& state)
{
  Scene& s = GetScene();
  for (auto _ : state) s.ui->LateUpdate(Vec2f(1920.0f, 1080.0f));
}
BENCHMARK(BM_IdleLateUpdate);

void BM_IdleCollectRenderWindows(benchmark::State& state)
{
  Scene& s = GetScene();
  for (auto _ : state) benchmark::DoNotOptimize(s.ui->CollectRenderWindows());
}
BENCHMARK(BM_IdleCollectRenderWindows);

void BM_TouchEveryFrame(benchmark::State& state)
{
  Scene& s = GetScene();
  for (auto _ : state) {
    uint64_t n = 0;
    for (const auto& w : s.ui->WindowList().mWindows) n += Touch(w->mFrame);
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_TouchEveryFrame);

} // namespace
