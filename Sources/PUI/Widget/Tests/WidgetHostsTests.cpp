// The hosts through which the widgets and the text layout reach the layers above: without
// one installed each answers as if there were no manager, and one that goes while it is
// installed gives that default back rather than leaving a dangling host.
#include "PUI/UITextLayout.h"
#include "PUI/Widget/Inputbox.h"
#include "PUI/Widget/WidgetPaint.h"

#include <gtest/gtest.h>

#include <memory>

namespace ke::ui {
namespace {

TEST(WidgetHosts, AHostThatGoesGivesTheDefaultBack)
{
  struct HeldKeys : DefaultInputboxHost
  {
    bool IsKeyDown(uint32_t) const override { return true; }
    bool IsButtonDown(uint8_t) const override { return false; }
  };
  auto box = std::make_unique<HeldKeys>();
  InstallInputboxHost(box.get());
  EXPECT_TRUE(GetInputboxHost().IsKeyDown(0x61));
  EXPECT_FALSE(GetInputboxHost().IsButtonDown(1));
  box.reset();
  EXPECT_FALSE(GetInputboxHost().IsKeyDown(0x61));
  EXPECT_TRUE(GetInputboxHost().IsButtonDown(1)) << "the default cannot tell and says held";

  struct Scaled : UITextLayoutHost
  {
    float GetScale() const override { return 2.0f; }
    float GetAutoWrapWidth(const UIFrame&) const override { return 50.0f; }
  };
  auto text = std::make_unique<Scaled>();
  InstallUITextLayoutHost(text.get());
  EXPECT_EQ(GetUITextLayoutHost().GetScale(), 2.0f);
  text.reset();
  EXPECT_EQ(GetUITextLayoutHost().GetScale(), 1.0f);
  EXPECT_EQ(GetUITextLayoutHost().GetFont(UITextFontKind::Regular), nullptr);
  EXPECT_EQ(GetUITextLayoutHost().FindGlyph("solid"), nullptr);

  struct Tinted : WidgetPainter
  {
    Colori BlendDisabled(const UIFrame*, const Colori&) const override { return Colori(1, 2, 3, 4); }
    bool PushRoundedClip(Window*, const Rectf&, float, uint8_t) override { return true; }
  };
  auto painter = std::make_unique<Tinted>();
  InstallWidgetPainter(painter.get());
  EXPECT_EQ(GetWidgetPainter().BlendDisabled(nullptr, Colori(9, 9, 9, 9)), Colori(1, 2, 3, 4));
  painter.reset();
  EXPECT_EQ(GetWidgetPainter().BlendDisabled(nullptr, Colori(9, 9, 9, 9)), Colori(9, 9, 9, 9));
  EXPECT_FALSE(GetWidgetPainter().PushRoundedClip(nullptr, Rectf(0, 0, 1, 1), 1.0f, 0xF));
  EXPECT_EQ(GetWidgetPainter().SolidGlyph(nullptr), nullptr) << "no draw list: a widget's own drawing draws nothing";
}

// Removing a host that is not the installed one leaves the installed one in place.
TEST(WidgetHosts, RemovingAnotherHostKeepsTheInstalledOne)
{
  struct Scaled : UITextLayoutHost
  {
    explicit Scaled(float s) : scale(s) {}
    float GetScale() const override { return scale; }
    float scale;
  };
  Scaled first(2.0f), second(3.0f);
  InstallUITextLayoutHost(&first);
  RemoveUITextLayoutHost(&second);
  EXPECT_EQ(GetUITextLayoutHost().GetScale(), 2.0f);
  RemoveUITextLayoutHost(&first);
  EXPECT_EQ(GetUITextLayoutHost().GetScale(), 1.0f);
}

} // namespace
} // namespace ke::ui
