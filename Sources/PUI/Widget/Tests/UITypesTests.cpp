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
  lb::State state;
  KEAny any;
  ASSERT_TRUE(any.CreateDefault(Label::kType));
  Label* label = any.AsRef<Label>().get();
  lb::Object object = any.ToLuaObj(state);
  ASSERT_TRUE(object.Valid());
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
