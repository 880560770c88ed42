// The client's frame hooks against the plain work inside them, both in this binary, on the
// same events and labels:
// - RouteInputEvents over one frame of 64 pointer and key events (motion over a UI window
//   and the game, presses, keys) versus handing the same events to UI::Update alone;
//   counted per event;
// - UpdateScreenLabels with 100 unchanged labels (pooled, so only their positions are
//   set) versus setting the same 100 positions on the same labels directly.
#include "Client.h"

#include "Core/KEType.h"
#include "Core/Math/MathTypeRegistration.h"
#include "Core/Script/FrameTime.h"
#include "Core/UI/Event.h"
#include "Core/UI/Input.h"
#include "PUI/Manager/UI.h"
#include "PUI/Widget/Widget.h"
#include "PUI/Window/UILayout.h"
#include "Studio/Client/Common/ShellServices.h"
#include "BenchSetup.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>

namespace {

using namespace ke;
using namespace ke::studio;
namespace fs = std::filesystem;

using bench::Require;

fs::path Folder()
{
  static const fs::path dir = bench::MakeTempFolder("ke_hooks_bench");
  return dir;
}

class BenchShell final : public ShellServices {
public:
  FilePath GetAppDataFolder() const override { return FilePath(Folder() / "app"); }
  FilePath GetUserDataFolder() const override { return FilePath(Folder() / "user"); }
};

// One client with a UI window at (100, 100)-(400, 300), made once.
Client& TheClient()
{
  static Client* client = [] {
    bench::RegisterTypesOnce();
    static BenchShell shell;
    SetShellServices(&shell);
    auto* c = new Client();
    ui::UI* ui = c->GetUI();
    ui->mScreenSize = Vec2f(800, 600);
    ui->Platform().mIsTextInputActive = [] { return false; };
    ui->Platform().mSetTextInput = [](bool) {};
    ui->Platform().mSetRelativeMouseMode = [](bool) {};
    ui->Platform().mWarpMouse = [](Vec2f) {};
    ui::Window* w = ui->CreateWindow("W");
    w->SetPos(Vec2f(100, 100));
    w->SetSize(Vec2f(300, 200), 0);
    w->AddChild<ui::Button>()->SetSize(Vec2f(100, 40), 0);
    ui::LayoutWindows(ui::LayoutContext::ForScreen(800, 600), ui->WindowList().mWindowStack);
    c->SetScreenSizes({800, 600}, Vec2f(800, 600), Vec2f(800, 600));
    // A frame's time step: a record of time 0 lasts one pass.
    Time::Get().mDeltaTime = Time::Get().mRealDeltaTime = 1.0 / 60.0;
    return c;
  }();
  return *client;
}

// 64 events: motion across the window and the game, a press on each side, a key.
std::vector<Event> FrameEvents()
{
  std::vector<Event> events;
  for (int i = 0; i < 16; ++i) {
    const float x = i % 2 ? 150.0f : 600.0f, y = i % 2 ? 130.0f : 500.0f;
    Event motion = MakeEvent(ev::kMouseMotion);
    motion.motion.x = x;
    motion.motion.y = y;
    events.push_back(motion);
    for (uint32_t type : {ev::kMouseButtonDown, ev::kMouseButtonUp}) {
      Event b = MakeEvent(type);
      b.button.button = 1;
      b.button.clicks = 1;
      b.button.down = type == ev::kMouseButtonDown;
      b.button.x = x;
      b.button.y = y;
      events.push_back(b);
    }
    Event key = MakeEvent(i % 2 ? ev::kKeyDown : ev::kKeyUp);
    key.key.scancode = 26;
    key.key.key = 'w';
    key.key.down = i % 2;
    events.push_back(key);
  }
  return events;
}

void FillInput(const std::vector<Event>& events)
{
  Input& in = Input::Get();
  in.BeginFrame();
  in.mFrameEvents.clear();
  for (const Event& e : events) in.HandleEvent(e);
}

void BM_RouteInputEvents(benchmark::State& state)
{
  Client& client = TheClient();
  const std::vector<Event> events = FrameEvents();
  for (auto _ : state) {
    state.PauseTiming();
    FillInput(events);
    state.ResumeTiming();
    client.RouteInputEvents();
  }
  size_t routed = 0;
  for (const auto& ie : Input::Get().mFrameEvents) routed += ie->gameFocused <= 1;
  Require(routed == events.size(), "every event routed");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * events.size()));
}
BENCHMARK(BM_RouteInputEvents);

void BM_UIUpdateAlone(benchmark::State& state)
{
  ui::UI& ui = *TheClient().GetUI();
  const std::vector<Event> events = FrameEvents();
  Input& in = Input::Get();
  for (auto _ : state) {
    state.PauseTiming();
    FillInput(events);
    state.ResumeTiming();
    in.RewindEvents();
    while (InputEvent* ie = in.NextEvent()) benchmark::DoNotOptimize(ui.Update(*ie));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * events.size()));
}
BENCHMARK(BM_UIUpdateAlone);

void WriteLabels(Client& client)
{
  for (int i = 0; i < 100; ++i)
    client.GetScreenLabels().Write("label " + std::to_string(i), Vec2f(0.01f * i, 0.5f), Vec2f(0.5f, 0.5f),
                                   Colorf(1, 1, 1, 1), 1.0f);
}

void BM_UpdateScreenLabelsUnchanged(benchmark::State& state)
{
  Client& client = TheClient();
  WriteLabels(client);
  client.UpdateScreenLabels(); // the pool and each label's full set-up
  for (auto _ : state) {
    state.PauseTiming();
    WriteLabels(client);
    state.ResumeTiming();
    client.UpdateScreenLabels();
  }
  Require(client.GetScreenLabels().GetPool().size() == 100, "100 pooled labels");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 100));
}
BENCHMARK(BM_UpdateScreenLabelsUnchanged);

void BM_SetLabelPositionsDirectly(benchmark::State& state)
{
  Client& client = TheClient();
  WriteLabels(client);
  client.UpdateScreenLabels();
  const std::vector<std::shared_ptr<ui::Label>>& pool = client.GetScreenLabels().GetPool();
  Require(pool.size() == 100, "100 pooled labels");
  const float invScale = 1.0f / client.GetUI()->GetUIScale();
  for (auto _ : state) {
    for (size_t i = 0; i < pool.size(); ++i)
      pool[i]->SetPos(Vec2f((800.0f * 0.01f * i - 400.0f) * invScale, (300.0f - 3.25f) * invScale));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 100));
}
BENCHMARK(BM_SetLabelPositionsDirectly);

} // namespace
