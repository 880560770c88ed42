// The overlay windows' share of a frame: UI::LateUpdate and UI::CollectRenderWindows over
// 100 clean windows while the tooltip follows a moving mouse and a pressed Slider's bubble
// is fully shown, against the same frame with no overlay due.
#include "PUI/Manager/UI.h"
#include "PUI/Widget/Slider.h"
#include "PUI/Widget/UIFrame.h"
#include "PUI/Widget/Widget.h"

#include "Core/UI/Input.h"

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
  Widget* tipped = nullptr;
  Slider* slider = nullptr;
  double now = 1.0;

  Scene()
  {
    ui->Platform().mSetSystemCursor = [](int) {};
    ui->mCursor = 0;
    ui->mNow = [this] { return now; };
    for (int i = 0; i < kWindows; ++i) {
      Window* w = ui->CreateWindow("w" + std::to_string(i));
      w->mFrame.pos = Vec2f(static_cast<float>((i * 37) % 1600), static_cast<float>((i * 53) % 900));
      for (int k = 0; k < kWidgets; ++k) w->AddChild<Panel>()->mFrame.size = Vec2f(20.0f, 10.0f);
    }
    Window* host = ui->WindowList().mWindows.front().get();
    tipped = host->AddByType(Button::kType);
    tipped->mTooltip = "A tooltip of a single line";
    tipped->mTooltipTitle = "Title";
    slider = static_cast<Slider*>(host->AddByType(Slider::kType));
    slider->showValue = true;
    Frame(0.0f);
    Frame(0.0f);
  }
  void Frame(float x)
  {
    now += 1.0 / 60.0;
    Input::Get().mUIMousePosF = {200.0f + x, 300.0f};
    ui->LateUpdate(Vec2f(1920.0f, 1080.0f));
    // Collecting the windows draws them, which is what marks them clean.
    benchmark::DoNotOptimize(ui->CollectRenderWindows());
  }
  void Overlays(bool on)
  {
    ui->InputFocus().SetHovered(on ? tipped : nullptr, on ? &tipped->mFrame : nullptr);
    ui->mPointer.mPressed = on ? slider->mSelf : nullptr;
    for (int i = 0; i < 10; ++i) Frame(0.0f); // the bubble fades fully in or out
  }
};

Scene& GetScene()
{
  static Scene scene;
  return scene;
}

void BM_LateUpdateWithTooltipAndBubble(benchmark::State& state)
{
  Scene& s = GetScene();
  s.Overlays(true);
  const Window* tip = s.ui->Overlays().mTooltipWindow.get();
  const Window* bubble = s.ui->Overlays().mBubbleWindow.get();
  if (!tip || !tip->IsVisible() || !bubble || !bubble->IsVisible()) {
    state.SkipWithError("the tooltip and the bubble are not shown");
    return;
  }
  float x = 0.0f;
  for (auto _ : state) s.Frame(x = x > 100.0f ? 0.0f : x + 1.0f);
  s.Overlays(false);
}
BENCHMARK(BM_LateUpdateWithTooltipAndBubble);

void BM_LateUpdateNoOverlay(benchmark::State& state)
{
  Scene& s = GetScene();
  s.Overlays(false);
  float x = 0.0f;
  for (auto _ : state) s.Frame(x = x > 100.0f ? 0.0f : x + 1.0f);
}
BENCHMARK(BM_LateUpdateNoOverlay);

} // namespace
