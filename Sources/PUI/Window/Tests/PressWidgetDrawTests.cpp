// Header and Checkbox through the real layout and the window painter: a collapsed section
// takes its children out of the layout and the draw list, and a switch's knob eases to the
// other end over the frames that follow a click, each frame asking for the next.
#include "PUI/Widget/Tests/WidgetTestUtil.h"

#include "PUI/UIGlyph.h"
#include "PUI/Widget/PressCommon.h"
#include "PUI/Window/DrawList.h"
#include "PUI/Window/UILayout.h"
#include "PUI/Window/WindowDraw.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>

namespace ke::ui {
namespace {

const UIGlyph* FindGlyph(const std::string& name)
{
  static std::map<std::string, UIGlyph> glyphs;
  auto [it, made] = glyphs.try_emplace(name);
  if (made) {
    it->second.name = name;
    it->second.size = {16, 16};
    it->second.texCoords = {0.0f, 0.0f, 0.25f, 0.25f};
    it->second.innerTexCoords = {0.015625f, 0.015625f, 0.234375f, 0.234375f};
  }
  return &it->second;
}

// A manager that makes up any glyph it is asked for.
struct AnyGlyphHost : DefaultUIHost
{
  bool IsManager() const override { return true; }
  const UIGlyph* FindGlyph(const std::string& name) const override { return ::ke::ui::FindGlyph(name); }
};

class PressWidgetDrawTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite() { test::RegisterTypesOnce(); }
  void SetUp() override
  {
    InstallUIHost(&host);
    window = std::make_shared<Window>();
    window->mSelf = window;
    window->SetHeader(false);
    window->enableShadow = false;
    window->mFrame.SetPosAndType(Vec2f(100, 100), UIPosType::Fixed);
    window->mFrame.SetSize(Vec2f(400, 300), UISizeType::Units, UISizeType::Units);
    window->mFrame.SetPaddingOverride(Vec2f(0, 0));
  }
  void TearDown() override
  {
    host.Pointer().mPressed.reset();
    test::DestroyTop(*window);
    RemoveUIHost(&host);
  }
  // One frame as the manager runs it: layout when the window asks, then the painting.
  bool Frame()
  {
    const bool dirty = window->layoutDirty;
    LayoutWindows(LayoutContext::ForScreen(1920.0f, 1080.0f, 1.0f), {window.get()});
    window->BuildDrawList();
    return dirty;
  }
  bool Drawn(const UIFrame* f) const
  {
    const DrawList& d = *window->drawList;
    for (size_t v = 0; v + 3 < d.positions.size(); v += 4)
      if (d.positions[v].x == f->rect[0] && d.positions[v].y == f->rect[1] && d.positions[v + 2].x == f->rect[2] &&
          d.positions[v + 2].y == f->rect[3])
        return true;
    return false;
  }
  AnyGlyphHost host;
  std::shared_ptr<Window> window;
};

TEST_F(PressWidgetDrawTest, ACollapsedHeaderTakesItsChildrenOutOfTheLayout)
{
  Header* h = window->AddChild<Header>();
  Button* inside = h->AddChild<Button>();
  inside->mFrame.SetSize(Vec2f(80, 40), UISizeType::Units, UISizeType::Units);
  Label* after = window->AddChild<Label>();
  after->SetText("");
  after->mFrame.SetSize(Vec2f(10, 10), UISizeType::Units, UISizeType::Units);
  Frame();
  const float bar = h->mBarFrame->rect[3] - h->mBarFrame->rect[1];
  EXPECT_EQ(bar, 30.0f);
  EXPECT_EQ(h->mBarFrame->rect[2] - h->mBarFrame->rect[0], h->mFrame.rect[2] - h->mFrame.rect[0]);
  EXPECT_GE(inside->mFrame.rect[1], h->mBarFrame->rect[3]); // the content lies under the bar
  EXPECT_TRUE(Drawn(&inside->mFrame));
  const float open = h->mFrame.rect[3] - h->mFrame.rect[1];
  EXPECT_GE(open, bar + 40.0f);
  EXPECT_GE(after->mFrame.rect[1], h->mFrame.rect[3]); // the header ends its line

  h->NotifyPressStart(h->mLabelFrame, Vec2f(0, 0), 1);
  h->NotifyPress(h->mLabelFrame, Vec2f(0, 0));
  ASSERT_TRUE(h->mCollapsed);
  EXPECT_TRUE(Frame());
  EXPECT_EQ(h->mFrame.rect[3] - h->mFrame.rect[1], bar);
  EXPECT_FALSE(Drawn(&inside->mFrame));
  EXPECT_LT(after->mFrame.rect[1], h->mBarFrame->rect[3] + 40.0f);
}

TEST_F(PressWidgetDrawTest, ASwitchKnobEasesToTheOtherEndFrameByFrame)
{
  Checkbox* c = window->AddChild<Checkbox>();
  c->SetCheckboxType(Checkbox::kSwitch);
  Frame();
  Frame(); // the knob is placed from the size of the pass before
  const float left = c->mFrame.rect[0];
  const float m = 0.11f * 32.0f;
  EXPECT_EQ(c->mFrame.rect[2] - left, 57.0f);
  EXPECT_NEAR(c->mCheckFrame->rect[0] - left, m, 1.0f);
  EXPECT_TRUE(Drawn(c->mCheckFrame));

  c->NotifyPressStart(&c->mFrame, Vec2f(left + 5, 110), 1);
  c->NotifyPress(&c->mFrame, Vec2f(left + 5, 110));
  ASSERT_TRUE(c->checked);
  // Every frame of the animation asks for the next one until the knob is at its end.
  float last = c->mKnobPos;
  int frames = 0;
  while (Frame() && frames < 2000) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2)); // frames come a few ms apart
    EXPECT_GE(c->mKnobPos, last);
    last = c->mKnobPos;
    ++frames;
  }
  EXPECT_GT(frames, 1);
  EXPECT_EQ(c->mKnobPos, 1.0f);
  EXPECT_FALSE(window->layoutDirty); // at rest, no more passes
  const float right = c->mFrame.rect[2];
  EXPECT_NEAR(right - c->mCheckFrame->rect[2], m, 1.0f); // whole pixels
  EXPECT_TRUE(Drawn(c->mCheckFrame));
}

} // namespace
} // namespace ke::ui
