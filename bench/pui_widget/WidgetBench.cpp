// Widget dispatch and frame transforms against the plain work they stand for:
// - firing OnPress on a named handler through TriggerEventComplete against the same
//   protected call written by hand on the Lua C API (function looked up in the window's
//   script table, script table, widget userdata and position pushed, lua_pcall under the
//   traceback handler);
// - LocalToScreen through a 10-deep frame chain against a loop of precomputed 2x3 affine
//   matrices applied to the point.
// Each pair checks that both sides produced the same result before timing.
#include "Core/Script/LuaBind.h"
#include "PUI/Widget/WidgetEvents.h"
#include "PUI/Widget/Widget.h"

#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

using namespace ke;
using namespace ke::ui;

class ScriptedWindow : public Window
{
public:
  lua_State* PushScriptFunction(const std::string& name, bool, Window*& owner) override
  {
    if (!script.Valid()) return nullptr;
    lua_State* L = script.State();
    script.Push(L);
    if (lua_getfield(L, -1, name.c_str()) != LUA_TFUNCTION) {
      lua_pop(L, 2);
      return nullptr;
    }
    lua_remove(L, -2);
    owner = this;
    return L;
  }
  const lb::Object* GetScriptObject() const override { return &script; }
  lb::Object script;
};

struct DispatchFixture
{
  lb::State state;
  std::shared_ptr<ScriptedWindow> window = std::make_shared<ScriptedWindow>();
  Label* label = nullptr;

  DispatchFixture()
  {
    lb::OpenLibraries(state, {lb::Lib::Base, lb::Lib::Debug});
    lb::ProtectedResult r =
      lb::RunText(state, "count = 0; return { OnMyPress = function(self, w, pos) count = count + 1 end }", "bench", {});
    window->script = r.Value(0);
    window->mSelf = window;
    label = window->AddChild<Label>();
    label->SetEvent("OnPress", "OnMyPress");
  }
  ~DispatchFixture()
  {
    window->script.Reset();
    window->mDestroyed = true;
    window->OnDestroy();
  }
  lua_Integer Count()
  {
    lua_getglobal(state, "count");
    const lua_Integer n = lua_tointeger(state, -1);
    lua_pop(state, 1);
    lua_pushinteger(state, 0);
    lua_setglobal(state, "count");
    return n;
  }
};

void HandPress(lua_State* L, const lb::Object& script, const lb::Object& handler, Label* label, const Vec2f& pos)
{
  handler.Push(L);
  const int h = lua_gettop(L);
  script.Push(L);
  lua_getfield(L, -1, "OnMyPress");
  lua_insert(L, -2); // function, script table
  lb::Push(L, std::static_pointer_cast<Label>(label->mSelf));
  lb::Push(L, pos);
  if (lua_pcall(L, 3, LUA_MULTRET, h) != LUA_OK) std::abort();
  lua_settop(L, h - 1);
}

void BM_TriggerOnPressNamed(benchmark::State& st)
{
  DispatchFixture f;
  const uint16_t press = static_cast<uint16_t>(WidgetEvent::OnPress);
  const Vec2f pos(3, 4);
  for (auto _ : st) benchmark::DoNotOptimize(TriggerEventComplete(f.label, press, pos));
  if (f.Count() != static_cast<lua_Integer>(st.iterations())) st.SkipWithError("handler count differs");
}
BENCHMARK(BM_TriggerOnPressNamed);

void BM_HandPcallOnPress(benchmark::State& st)
{
  DispatchFixture f;
  const lb::Object handler = lb::TracebackHandler(f.state);
  const Vec2f pos(3, 4);
  // Same result first: one call each way bumps the counter once.
  TriggerEventComplete(f.label, static_cast<uint16_t>(WidgetEvent::OnPress), pos);
  HandPress(f.state, f.window->script, handler, f.label, pos);
  if (f.Count() != 2) st.SkipWithError("the two calls differ");
  for (auto _ : st) HandPress(f.state, f.window->script, handler, f.label, pos);
  if (f.Count() != static_cast<lua_Integer>(st.iterations())) st.SkipWithError("handler count differs");
}
BENCHMARK(BM_HandPcallOnPress);

struct ChainFixture
{
  static constexpr int kDepth = 10;
  UIFrame root;
  std::array<UIFrame*, kDepth> chain{};
  // Row-major 2x3 affine of each frame, leaf first.
  std::array<std::array<float, 6>, kDepth> affine{};

  ChainFixture()
  {
    UIFrame* f = &root;
    for (int i = 0; i < kDepth; ++i) {
      f = (i == 0) ? &root : f->AddChildFrame();
      chain[static_cast<size_t>(i)] = f;
      const float o = static_cast<float>(i);
      f->rect = {o, o, o + 50, o + 40};
      f->SetTranslate({0.5f * o, -0.25f * o});
      f->SetScale({1.0f + 0.01f * o, 1.0f - 0.01f * o});
    }
    for (int i = 0; i < kDepth; ++i) {
      const UIFrame* g = chain[static_cast<size_t>(kDepth - 1 - i)];
      const float px = g->rect[0] + (g->rect[2] - g->rect[0]) * g->scaleOrigin.x;
      const float py = g->rect[1] + (g->rect[3] - g->rect[1]) * g->scaleOrigin.y;
      affine[static_cast<size_t>(i)] = {g->scale.x, 0, px - px * g->scale.x + g->translate.x,
                                        0, g->scale.y, py - py * g->scale.y + g->translate.y};
    }
  }
  Vec2f Matrices(Vec2f p) const
  {
    for (const auto& m : affine) p = Vec2f(m[0] * p.x + m[1] * p.y + m[2], m[3] * p.x + m[4] * p.y + m[5]);
    return p;
  }
  UIFrame* Leaf() const { return chain[kDepth - 1]; }
};

bool Same(const Vec2f& a, const Vec2f& b) { return std::fabs(a.x - b.x) < 1e-3f && std::fabs(a.y - b.y) < 1e-3f; }

void BM_LocalToScreenChain10(benchmark::State& st)
{
  ChainFixture f;
  if (!Same(f.Leaf()->LocalToScreen({7, 9}), f.Matrices({7, 9}))) st.SkipWithError("results differ");
  Vec2f p(7, 9);
  for (auto _ : st) {
    benchmark::DoNotOptimize(p);
    Vec2f q = f.Leaf()->LocalToScreen(p);
    benchmark::DoNotOptimize(q);
  }
}
BENCHMARK(BM_LocalToScreenChain10);

void BM_MatrixLoopChain10(benchmark::State& st)
{
  ChainFixture f;
  if (!Same(f.Leaf()->LocalToScreen({7, 9}), f.Matrices({7, 9}))) st.SkipWithError("results differ");
  Vec2f p(7, 9);
  for (auto _ : st) {
    benchmark::DoNotOptimize(p);
    Vec2f q = f.Matrices(p);
    benchmark::DoNotOptimize(q);
  }
}
BENCHMARK(BM_MatrixLoopChain10);

} // namespace
