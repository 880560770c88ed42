/*
 * Checks the type ids and registered handlers of the UI values, and the forms in which these
 * values are stored. Variants are created by type id and then copied, saved and loaded, or passed
 * through a script state, with pointer comparisons showing where an object is shared. Texture and
 * event binding records are checked by size or byte position, and their key/value forms by which
 * keys are written and what a missing key resets to.
 */
#include "PUI/Widget/UITypes.h"

#include "Core/KEAny.h"
#include "Core/Math/MathTypeRegistration.h"
#include "Core/XFile.h"
#include "PUI/Widget/Widget.h"

#include "WidgetTestUtil.h"

#include <gtest/gtest.h>

#include <mutex>

namespace ke::ui {
namespace {

// The later blocks of this file use this fixture too. They reopen the same unnamed namespace, so
// it has to stay above them.
class UITypesTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    test::RegisterTypesOnce();
  }
};

TEST_F(UITypesTest, WidgetTypeIds)
{
  // The rows sit on the edges of two id ranges: 301 and 312 are inside the first, 334 and 336
  // inside the second, and 300, 313, 333 and 337 just outside. Id 300 is Widget itself, so the
  // base class does not count as a widget type here.
  const struct { uint16_t id; bool widget; } cases[] = {
    {300, false}, {301, true}, {302, true}, {312, true}, {313, false}, {314, false},
    {333, false}, {334, true}, {336, true}, {337, false}, {400, false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsWidgetType(c.id), c.widget) << c.id;
}

TEST_F(UITypesTest, EnumIds)
{
  EXPECT_EQ(KETypeGetId<UIAlign>(), 411);
  EXPECT_EQ(KETypeGetId<UIJustify>(), 412);
  EXPECT_EQ(KETypeGetId<UIPosType>(), 400);
  EXPECT_EQ(KETypeGetId<UISizeType>(), 401);
  EXPECT_EQ(KETypeGetId<UITextureScaleMode>(), 408);
  EXPECT_EQ(KETypeGetId<Widget>(), 300);
  EXPECT_EQ(KETypeGetId<Label>(), 307);
  // This id is also the first two bytes of a saved frame. Changing it would make Load refuse
  // existing records with a type mismatch.
  EXPECT_EQ(KETypeGetId<UIFrame>(), 325);
}

TEST_F(UITypesTest, VariantsShareWidgetsAndWindowsHaveNoFileForm)
{
  KEAny a;
  ASSERT_TRUE(a.CreateDefault(Button::kType));
  KEAny b(a);
  EXPECT_EQ(a.AsRef<Button>().get(), b.AsRef<Button>().get());
  EXPECT_EQ(a.AsRef<Button>()->mId, 0u);

  const KETypeInfo* window = KETypeGetInfo(Window::kType);
  // A window has none of the three storage handlers, while a label can be saved. Create is still
  // there, so a window can be made by id even though it cannot be stored.
  EXPECT_EQ(window->XSave, nullptr);
  EXPECT_EQ(window->XLoad, nullptr);
  EXPECT_EQ(window->XSer, nullptr);
  EXPECT_NE(KETypeGetInfo(Label::kType)->XSave, nullptr);
  EXPECT_NE(window->Create, nullptr);
}

TEST_F(UITypesTest, FrameVariantRoundTrips)
{
  KEAny a;
  ASSERT_TRUE(a.CreateDefault(UIFrame::kType));
  a.AsRef<UIFrame>()->gap = {2, 3};
  XFile file;
  a.XSave(file);
  // The second variant starts empty, so its frame and the gap of 3 can only come from the load.
  KEAny b;
  b.XLoad(file, KETypeAllowList{UIFrame::kType});
  ASSERT_TRUE(b.AsRef<UIFrame>());
  EXPECT_EQ(b.AsRef<UIFrame>()->gap.y, 3.0f);
}

} // namespace
} // namespace ke::ui

#include "Core/Script/LuaBind.h"

namespace ke::ui {
namespace {

TEST_F(UITypesTest, WidgetVariantGoesToScriptsAsItsClass)
{
  // Declared first so that it is destroyed last, after the script objects and variants that were
  // made with it.
  lb::State state;
  KEAny any;
  ASSERT_TRUE(any.CreateDefault(Label::kType));
  Label* label = any.AsRef<Label>().get();
  lb::Object object = any.ToLuaObj(state);
  ASSERT_TRUE(object.Valid());
  // Finding the widget behind the object already works here, before the Label script type is
  // registered; only FromLuaObj further down needs it.
  EXPECT_EQ(Widget::GetWidgetFromLuaObj(object), label);
  // Reading back needs the class's script type, which the widget script API registers.
  Lua::NewTypedUsertype<Label>(state, "Label", Label::kType);
  KEAny back;
  ASSERT_TRUE(back.FromLuaObj(any.ToLuaObj(state)));
  EXPECT_EQ(back.GetType(), Label::kType);
  EXPECT_EQ(back.AsRef<Label>().get(), label);
}

} // namespace
} // namespace ke::ui

#include "Core/XNode.h"
#include "PUI/Widget/UIFrameTexture.h"

#include <cstring>

namespace ke::ui {
namespace {

TEST_F(UITypesTest, FrameTextureRecords)
{
  UIFrameTexture t;
  t.color = {10, 20, 30, 40};
  t.scaleMode = static_cast<uint8_t>(UITextureScaleMode::FitWidth);
  XFile file;
  t.Save(file);
  // Type and version take bytes 0 to 3, the colour 4 to 7 and the scale mode byte 8. The texture
  // link follows, so the size is only checked from below.
  ASSERT_GE(file.data.size(), 9u);
  uint16_t head[2];
  std::memcpy(head, file.data.data(), 4);
  EXPECT_EQ(head[0], 324);
  EXPECT_EQ(head[1], 3);
  EXPECT_EQ(static_cast<uint8_t>(file.data[4]), 10);
  EXPECT_EQ(static_cast<uint8_t>(file.data[8]), 2);
  UIFrameTexture back;
  back.Load(file);
  EXPECT_EQ(back.color, t.color);
  EXPECT_EQ(back.scaleMode, t.scaleMode);

  // Version 1 has only the colour.
  XFile v1(file.data.data(), 8);
  const uint16_t one = 1;
  std::memcpy(v1.data.data() + 2, &one, 2);
  UIFrameTexture old;
  // A value that a version 1 record cannot supply. It has to survive the load, because 8 bytes
  // hold just the header and the colour.
  old.scaleMode = 4;
  old.Load(v1);
  EXPECT_EQ(old.color, t.color);
  EXPECT_EQ(old.scaleMode, 4);

  // The key/value form: an opaque, stretched texture writes only its link.
  UIFrameTexture plain;
  XNode out;
  out.Clear(false);
  plain.Serialize(out);
  ASSERT_EQ(out.children.size(), 1u);
  EXPECT_NE(out.FindChild("Texture"), nullptr);
  XNode in;
  ASSERT_TRUE(XNode::LoadXMLFileStr(in, "<kelvane><ScaleMode>Fit</ScaleMode></kelvane>", "t.xml"));
  // The texture still holds the colour {10, 20, 30, 40} from the record. The XML has no colour
  // key, so reading must reset it to opaque white instead of keeping it.
  back.Serialize(in.GetRoot());
  EXPECT_EQ(back.color, Colori(255, 255, 255, 255));
  EXPECT_EQ(back.scaleMode, static_cast<uint8_t>(UITextureScaleMode::Fit));
}

} // namespace
} // namespace ke::ui

namespace ke::ui {
namespace {

TEST_F(UITypesTest, EventBindingValues)
{
  KEAny a;
  ASSERT_TRUE(a.CreateDefault(WidgetLuaEvent::kType));
  // Zero means the variant holds the binding itself, not a shared pointer to it, so copies of the
  // variant are independent.
  EXPECT_EQ(KETypeGetInfo(WidgetLuaEvent::kType)->byRef, 0);
  XFile file;
  WidgetLuaEvent e{7, "OnMyPress"};
  e.Save(file);
  EXPECT_EQ(file.data.size(), 15u); // u16 type, u16 version, u8 event, u8 length and 9 bytes
  WidgetLuaEvent back;
  back.Load(file);
  EXPECT_EQ(back, e);

  const struct
  {
    const char* xml;
    uint16_t event;
    const char* func;
  } cases[] = {
    {"<kelvane><Event>OnPress</Event><Func>F</Func></kelvane>", 7, "F"},
    {"<kelvane><Func>G</Func></kelvane>", 0, "G"},
    {"<kelvane><Event>OnHover</Event></kelvane>", 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xml);
    XNode in;
    ASSERT_TRUE(XNode::LoadXMLFileStr(in, c.xml, "e.xml"));
    // Starting from old contents shows that a missing key resets its field: without Event the 5
    // becomes 0, and without Func "old" becomes empty.
    WidgetLuaEvent read{5, "old"};
    read.Serialize(in.GetRoot());
    EXPECT_EQ(read.event, c.event);
    EXPECT_EQ(read.function, c.func);
  }
  XNode out;
  out.Clear(false);
  e.Serialize(out);
  ASSERT_NE(out.FindChild("Event"), nullptr);
  // The event is written by name, although the binary record stores the number 7 in one byte.
  EXPECT_EQ(std::string(XNode::EnsureParsed(out.FindChild("Event")->value).text.c_str()), "OnPress");
}

} // namespace
} // namespace ke::ui

#include "PUI/Atlas.h"

namespace ke::ui {
namespace {

// The atlas goes to scripts sharing the variant's atlas and comes back as the same one.
TEST_F(UITypesTest, AtlasVariantCrossesToScriptsSharingItsAtlas)
{
  lb::State state;
  KEAny any;
  ASSERT_TRUE(any.CreateDefault(Atlas::kType));
  const KETypeInfo& info = *KETypeGetInfo(Atlas::kType);
  ASSERT_NE(info.ToLua, nullptr);
  ASSERT_NE(info.FromLua, nullptr);
  lb::Object object = any.ToLuaObj(state);
  ASSERT_TRUE(object.Valid());
  void* back = nullptr;
  ASSERT_TRUE(info.FromLua(&back, object));
  EXPECT_EQ(static_cast<std::shared_ptr<Atlas>*>(back)->get(), any.AsRef<Atlas>().get());
  // The handler made a new shared pointer to the same atlas, and no variant owns it. Without this
  // call that reference would keep the atlas alive.
  info.Destroy(back);
}

} // namespace
} // namespace ke::ui
