// Property writes through the "Widget" script class against the same stores through a
// hand-written C function on the Lua C API: a Lua loop sets `size` (a Vec2) or `bgColor`
// (a Color) 10,000 times, alternating two values so every write stores. The peer loop is
// the same script calling a global C function that checks the widget and the value
// itself and calls the same setter. Both sides must leave the same widget state.
#include "Core/Asset/AssetServices.h"
#include "Core/Math/MathTypeRegistration.h"
#include "Core/Script/AnyVar.h"
#include "Core/Script/LuaBind.h"
#include "Core/Script/LuaDoc.h"
#include "Core/Script/LuaMath.h"
#include "Core/Script/LuaTypeHandlers.h"
#include "PUI/Widget/UITypes.h"
#include "PUI/Widget/Widget.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

namespace {

using namespace ke;
using namespace ke::ui;

Widget* CheckWidget(lua_State* L)
{
  auto* w = static_cast<Widget*>(lb::ClassPtr(L, 1, lb::ClassOf<Widget>()));
  if (!w) luaL_argerror(L, 1, "Widget expected");
  if (w->mDestroyed) luaL_error(L, "Object is destroyed");
  return w;
}

int HandSetSize(lua_State* L)
{
  Widget* w = CheckWidget(L);
  const Vec2f* v = lb::ClassPtr<Vec2f>(L, 2);
  if (!v) return luaL_error(L, "Widget: 'size' expects a Vec2 or number");
  w->SetSizeOnly(*v);
  return 0;
}

int HandSetBgColor(lua_State* L)
{
  Widget* w = CheckWidget(L);
  const Colorf* c = lb::ClassPtr<Colorf>(L, 2);
  if (!c) return luaL_argerror(L, 2, "Color expected");
  w->SetBgColor(c->ToColori());
  return 0;
}

struct Fixture
{
  lb::State state;
  std::shared_ptr<Window> window = std::make_shared<Window>();
  Panel* panel = nullptr;
  lb::Object bound, hand;

  Fixture(const char* boundLoop, const char* handLoop)
  {
    static std::once_flag once;
    std::call_once(once, [] {
      KETypeInstallMathRegistrars();
      // The widget classes' documented properties name the asset types.
      KETypeInstallAssetRegistrars();
      RegisterUITypes();
      KETypeInstallAnyVarRegistrar();
      KETypeRegisterAll();
      KETypeFillLuaHandlers();
    });
    lb::OpenLibraries(state, {lb::Lib::Base});
    LuaDocClass::LuaDocBegin();
    LuaDocClass("Asset", true, true, false).Register(state);
    LuaReg_Vec2(state);
    LuaReg_Vec3(state);
    LuaReg_Vec4(state);
    LuaReg_Color(state);
    // The types the widget classes' properties name, registered before them as the UI does.
    LuaReg_Range(state);
    LuaRegEnum(state, KETYPE_UIPropertyMode);
    LuaRegWidgetTypes(state, true);
    LuaRegEnum(state, KETYPE_UISliderType);
    LuaDocClass::LuaDocEnd();
    lua_register(state, "setSize", &HandSetSize);
    lua_register(state, "setBgColor", &HandSetBgColor);
    window->mSelf = window;
    panel = window->AddChild<Panel>();
    state.Globals().Set("w", panel->GetSelfIntoLuaObj(state));
    bound = Compile(boundLoop);
    hand = Compile(handLoop);
  }
  ~Fixture()
  {
    bound.Reset();
    hand.Reset();
    state.Globals().Set("w", lb::Object());
    window->mDestroyed = true;
    window->OnDestroy();
  }
  lb::Object Compile(const char* code)
  {
    lb::ProtectedResult r = lb::RunText(state, std::string("return function() ") + code + " end", "bench", {});
    if (!r.Valid()) {
      std::fprintf(stderr, "bench script: %s\n", r.ErrorMessage().c_str());
      std::abort();
    }
    return r.Value(0);
  }
  void Call(const lb::Object& fn)
  {
    fn.Push(state);
    if (lua_pcall(state, 0, 0, 0) != LUA_OK) {
      std::fprintf(stderr, "bench call: %s\n", lua_tostring(state, -1));
      std::abort();
    }
  }
};

constexpr const char* kSizeBound =
  "local a, b = Vec2(10, 20), Vec2(30, 40) for i = 1, 10000 do w.size = (i % 2 == 0) and a or b end";
constexpr const char* kSizeHand =
  "local a, b = Vec2(10, 20), Vec2(30, 40) for i = 1, 10000 do setSize(w, (i % 2 == 0) and a or b) end";
constexpr const char* kColorBound = "local a, b = Color(1, 0, 0, 1), Color(0, 0, 1, 0.5) "
                                    "for i = 1, 10000 do w.bgColor = (i % 2 == 0) and a or b end";
constexpr const char* kColorHand = "local a, b = Color(1, 0, 0, 1), Color(0, 0, 1, 0.5) "
                                   "for i = 1, 10000 do setBgColor(w, (i % 2 == 0) and a or b) end";

// Both loops end on the same value; a side that stored nothing or something else stops the run.
void CheckSame(Fixture& f, bool colour)
{
  auto state = [&] { return colour ? f.panel->mFrame.bgColor.ToColorf().r : f.panel->mFrame.size.x; };
  f.panel->mFrame.size = Vec2f(0.0f, 0.0f);
  f.panel->mFrame.bgColor = Colori(0, 0, 0, 0);
  f.Call(f.bound);
  const float a = state();
  f.panel->mFrame.size = Vec2f(0.0f, 0.0f);
  f.panel->mFrame.bgColor = Colori(0, 0, 0, 0);
  f.Call(f.hand);
  if (a != state() || a == 0.0f) {
    std::fprintf(stderr, "bound and hand-written stores disagree\n");
    std::abort();
  }
}

void Run(benchmark::State& st, bool colour, bool viaBinding)
{
  Fixture f(colour ? kColorBound : kSizeBound, colour ? kColorHand : kSizeHand);
  CheckSame(f, colour);
  const lb::Object& fn = viaBinding ? f.bound : f.hand;
  for (auto _ : st) f.Call(fn);
  st.SetItemsProcessed(st.iterations() * 10000);
}

void BM_WidgetSizeViaBinding(benchmark::State& st) { Run(st, false, true); }
void BM_WidgetSizeHandWritten(benchmark::State& st) { Run(st, false, false); }
void BM_WidgetBgColorViaBinding(benchmark::State& st) { Run(st, true, true); }
void BM_WidgetBgColorHandWritten(benchmark::State& st) { Run(st, true, false); }

BENCHMARK(BM_WidgetSizeViaBinding);
BENCHMARK(BM_WidgetSizeHandWritten);
BENCHMARK(BM_WidgetBgColorViaBinding);
BENCHMARK(BM_WidgetBgColorHandWritten);

} // namespace
