// Shared by the Slider, Graph and InterpEdit tests: a script state with the math types,
// the widget types and a stand-in for the manager's no-value marker, a counting window,
// record helpers and counters of the value events a widget raises.
#pragma once

#include "Core/KEType.h"
#include "Core/Script/LuaBind.h"
#include "Core/Script/LuaDoc.h"
#include "Core/Script/LuaMath.h"
#include "Core/XFile.h"
#include "Core/XNode.h"
#include "PUI/Widget/UITypes.h"
#include "PUI/Widget/Widget.h"
#include "PUI/Widget/WidgetEvents.h"
#include "WidgetTestUtil.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace ke::ui::test {

// What UI.NoValue is to a widget: an object of the no-value engine type.
struct NoValueMarker
{};

inline std::string Saved(const Widget& w)
{
  XFile f;
  w.Save(f);
  return f.data;
}

inline std::string CommonPart(const Widget& w)
{
  XFile f;
  w.Widget::Save(f);
  return f.data;
}

inline std::string U16(uint16_t v) { return std::string(reinterpret_cast<const char*>(&v), 2); }

template <typename T>
std::string Bytes(const T& v)
{
  return std::string(reinterpret_cast<const char*>(&v), sizeof(T));
}

inline std::vector<std::string> Keys(XNode& node)
{
  std::vector<std::string> out;
  for (const auto& c : node.children) out.emplace_back(std::string_view(c->name.c_str()));
  return out;
}

// The node as a reader sees it: written out as XML text and parsed again.
inline XNode& Reread(XNode& out, XNode& in, const char* type)
{
  std::string xml;
  EXPECT_TRUE(XNode::BuildXMLText(out, type, xml));
  EXPECT_TRUE(XNode::LoadXMLFileStr(in, xml, "widget.xml"));
  return in.GetRoot();
}

class ValueWidgetTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite() { RegisterTypesOnce(); }
  void SetUp() override
  {
    lb::OpenLibraries(state, {lb::Lib::Base, lb::Lib::String, lb::Lib::Math});
    LuaDocClass::LuaDocBegin();
    LuaDocClass("Asset", true, true, false).Register(state); // named by the base's members
    LuaReg_Vec2(state);
    LuaReg_Vec3(state);
    LuaReg_Vec4(state);
    LuaReg_Color(state);
    LuaReg_Interp(state);
    LuaReg_Range(state);
    LuaRegEnum(state, KETYPE_UIPropertyMode);
    LuaRegWidgetTypes(state, true);
    LuaRegEnum(state, KETYPE_UISliderType); // the UI's registration adds it after the widgets
    LuaDocClass("UINoValue", true, true, false).Register(state);
    LuaDocClass::LuaDocEnd();
    Lua::NewTypedUsertype<NoValueMarker>(state, "UINoValue", KETYPE_UINoValue);
    state.Globals().Set("NoValue", NoValueMarker{});
    window = MakeWindow();
  }
  void TearDown() override
  {
    for (const char* g : {"w", "changes", "commits", "NoValue"}) state.Globals().Set(g, lb::Object());
    lb::RunText(state, "collectgarbage()", "test", lb::Object());
    DestroyTop(*window);
    LuaDocClass::LuaDocBegin();
  }

  std::string Error(const std::string& code)
  {
    lb::ProtectedResult r = lb::RunText(state, code, "test", lb::Object());
    return r.Valid() ? "" : r.ErrorMessage();
  }
  lb::Object Eval(const std::string& code)
  {
    lb::ProtectedResult r = lb::RunText(state, code, "test", lb::Object());
    EXPECT_TRUE(r.Valid()) << r.ErrorMessage();
    return r.Value(0);
  }
  // The widget as the script global w.
  template <typename T>
  T* AddScripted()
  {
    T* w = window->AddChild<T>();
    state.Globals().Set("w", w->GetSelfIntoLuaObj(state));
    return w;
  }
  // OnValueChange and OnValueCommit counted into the globals changes and commits.
  void CountValueEvents(Widget& w)
  {
    EXPECT_EQ(Error("changes = 0; commits = 0"), "");
    w.SetEventEx(static_cast<uint16_t>(WidgetEvent::OnValueChange), Eval("return function() changes = changes + 1 end"));
    w.SetEventEx(kWidgetEventOnValueCommit, Eval("return function() commits = commits + 1 end"));
  }
  int Global(const char* name) { return static_cast<int>(state.Globals().Get<int64_t>(name)); }

  template <typename T>
  std::string LoadError(const std::string& bytes, T** out = nullptr)
  {
    T* w = window->AddChild<T>();
    if (out) *out = w;
    XFile f(bytes.data(), bytes.size());
    try {
      w->Load(f);
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    return f.Remaining() == 0 ? "" : "bytes left";
  }

  lb::State state;
  std::shared_ptr<CountingWindow> window;
};

} // namespace ke::ui::test
