// The registry handlers of the UI values: what a variant copies, shares, saves and
// measures, and what it refuses to read from a script.
#include "PUI/Widget/UITypes.h"

#include "Core/KEAny.h"
#include "Core/Script/AnyVar.h"
#include "Core/Script/LuaBind.h"
#include "Core/Tests/LogCapture.h"
#include "Core/XFile.h"
#include "Core/XNode.h"
#include "PUI/Theme.h"
#include "PUI/Widget/UIFrameTexture.h"
#include "PUI/Widget/UIKeys.h"
#include "PUI/Widget/Widget.h"

#include "WidgetTestUtil.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace ke::ui {
namespace {

// Registration runs once, before the first test, because the tests look up handlers by type id.
class UITypeHandlersTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite() { test::RegisterTypesOnce(); }
};

TEST_F(UITypeHandlersTest, ThemeValueMapsNeverReachAFileAndMeasureTheirEntries)
{
  KEAny a;
  ASSERT_TRUE(a.CreateDefault(Config::kType));
  ASSERT_TRUE(a.AsRef<Config>());
  EXPECT_TRUE(a.AsRef<Config>()->values.empty());
  EXPECT_EQ(a.GetMemoryFootprint(), 24u);
  XFile file;
  // The handler is called directly, without the variant around it, so the empty file shows that
  // the handler itself writes no bytes.
  KETypeGetInfo(Config::kType)->XSave(a.ValuePtr(), file);
  EXPECT_TRUE(file.data.empty());
  // Loading reads no bytes and gives a new, empty map.
  file.data = "abc";
  void* loaded = nullptr;
  KETypeGetInfo(Config::kType)->XLoad(&loaded, file);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(file.readPos, 0u);
  EXPECT_TRUE((*static_cast<std::shared_ptr<Config>*>(loaded))->values.empty());
  // XLoad returned a shared pointer object through a plain void pointer that no variant owns, so
  // it has to be released with the Destroy handler of the same type.
  KETypeGetInfo(Config::kType)->Destroy(loaded);

  // Per entry: 48, the name's length and the value's variant footprint (16 + its own).
  AnyVar flag;
  flag.Set(true, KETYPE_bool);
  a.AsRef<Config>()->values["Dark"] = flag;
  // The 4 is the length of "Dark". The empty map's 24 stays, and the entry adds 48 + 4 plus what
  // the flag reports for itself.
  EXPECT_EQ(a.GetMemoryFootprint(), 24u + 48u + 4u + flag.GetMemoryUsage());
  KEAny boolean;
  boolean.Set(true, KETYPE_bool);
  EXPECT_EQ(flag.GetMemoryUsage(), 16u + boolean.GetMemoryFootprint());
  KEAny holder;
  holder.Set(flag, KETYPE_AnyVar);
  // An AnyVar held in a variant reports just its own usage; the 16 is not added a second time.
  EXPECT_EQ(holder.GetMemoryFootprint(), flag.GetMemoryUsage());
}

TEST_F(UITypeHandlersTest, WidgetsAreSharedAndBindingsDuplicated)
{
  KEAny button;
  ASSERT_TRUE(button.CreateDefault(Button::kType));
  KEAny buttonCopy(button);
  // Copying a widget variant copies the shared pointer, so both variants lead to one button. A
  // binding is copied by value instead: the copy sits at another address, and renaming its
  // function leaves "PressPlay" in the first.
  EXPECT_EQ(button.AsRef<Button>().get(), buttonCopy.AsRef<Button>().get());

  KEAny binding;
  binding.Set(WidgetLuaEvent{7, "PressPlay"}, WidgetLuaEvent::kType);
  KEAny bindingCopy(binding);
  EXPECT_NE(&binding.As<WidgetLuaEvent>(), &bindingCopy.As<WidgetLuaEvent>());
  bindingCopy.As<WidgetLuaEvent>().function = "Other";
  EXPECT_EQ(binding.As<WidgetLuaEvent>().function, "PressPlay");
  EXPECT_EQ(bindingCopy.As<WidgetLuaEvent>().event, 7u);

  // The key tables and sizes are passed around only: no create, save or footprint.
  for (uint16_t id : {UIKey::kType, UIKeyDown::kType, UIKeyUp::kType, UISize::kType}) {
    const KETypeInfo* info = KETypeGetInfo(id);
    EXPECT_EQ(info->Create, nullptr) << id;
    EXPECT_EQ(info->XSave, nullptr) << id;
    EXPECT_EQ(info->GetFootprint, nullptr) << id;
    EXPECT_NE(info->Clone, nullptr) << id;
    EXPECT_NE(info->ToLua, nullptr) << id;
  }
}

TEST_F(UITypeHandlersTest, WidgetRecordsReportTheirAssetsAndWindowsStayOutOfFiles)
{
  KEAny window;
  ASSERT_TRUE(window.CreateDefault(Window::kType));
  const std::shared_ptr<Window>& w = window.AsRef<Window>();
  w->mSelf = w;
  w->luaFile.mId = Guid::Generate();
  Panel* panel = w->AddChild<Panel>();
  // EnsureTexture creates the texture the panel starts without, which is also why mTexture can be
  // dereferenced in the checks below.
  panel->EnsureTexture().texture.mId = Guid::Generate();
  KEAssetLinkSet links;
  window.CollectAssetLinks(links);
  std::vector<Guid> ids;
  for (const AssetLink& l : links) ids.push_back(l.mId);
  // One id comes from the window and one from its child, so the collection must go down the tree.
  // The exact count also rules out duplicates and links that were never set; the order is left
  // open.
  EXPECT_EQ(ids.size(), 2u);
  EXPECT_NE(std::find(ids.begin(), ids.end(), w->luaFile.mId), ids.end());
  EXPECT_NE(std::find(ids.begin(), ids.end(), panel->mTexture->texture.mId), ids.end());

  const KETypeInfo* info = KETypeGetInfo(Window::kType);
  EXPECT_TRUE(!info->XSave && !info->XLoad && !info->XSer);
  EXPECT_TRUE(info->Create && info->CollectAssetLinks && info->GetFootprint);
  test::DestroyTop(*w);

  // The tree form of a widget held in a variant is the common part, not the class's keys.
  KEAny label;
  ASSERT_TRUE(label.CreateDefault(Label::kType));
  // This gives the label a value of its own class, so that the whole form has more keys than the
  // common part.
  label.AsRef<Label>()->SetLabelType(1);
  XNode node, common, whole;
  KETypeGetInfo(Label::kType)->XSer(node, label.ValuePtr());
  label.AsRef<Label>()->SerializeCommon(common);
  label.AsRef<Label>()->Serialize(whole);
  EXPECT_EQ(node.children.size(), common.children.size());
  EXPECT_LT(common.children.size(), whole.children.size());
}

TEST_F(UITypeHandlersTest, APlainNumberIsNoEventBinding)
{
  lb::State state;
  ke::test::LogCapture log;
  lua_pushinteger(state, 5);
  lb::Object five(state, -1);
  // The object is used after its stack slot is popped, so it must hold its own reference to the
  // number.
  lua_pop(state, 1);
  void* out = nullptr;
  // A refusal has three visible parts: the false result, an output pointer left null so there is
  // nothing to destroy, and the logged text. The search accepts other log lines beside it.
  EXPECT_FALSE(KETypeGetInfo(WidgetLuaEvent::kType)->FromLua(&out, five));
  EXPECT_EQ(out, nullptr);
  const std::vector<std::string> texts = log.Texts();
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Type Mismatch - KETypeFromLuaObjImpl"), texts.end());
}

} // namespace
} // namespace ke::ui
