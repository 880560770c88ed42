// The overlay windows: the tooltip's lines, colours and placement by mouse and by touch,
// the Slider bubble's candidate, fade and switch, the scrub cursor's size at any scale and
// its end with the pointer put back, and the colour picker hand-off.
#include "PUI/Manager/UI.h"

#include "PUI/UIText.h"
#include "PUI/Widget/Inputbox.h"
#include "PUI/Widget/Slider.h"
#include "PUI/Widget/Tests/WidgetTestUtil.h"

#include "Core/Script/LuaMath.h"
#include "Core/Script/LuaBind.h"
#include "Core/Tests/LogCapture.h"
#include "Core/UI/Input.h"

#include <gtest/gtest.h>

#include <lua.hpp>

#include <cmath>
#include <string>
#include <vector>

namespace ke::ui {
namespace {

// Drives a UI built with no platform window by hand: a test sets the hover, the press, the pointer
// and the clock, runs a late update or calls one overlay method, and then reads the overlay's own
// fields. Three platform hooks are replaced, so mouse mode changes and warps land in vectors in
// the order they were made. Input is one object shared by the tests, so its fingers and relative
// mode are put back both before and after each of them. UIColorPickTest builds on the same fixture
// and adds a Lua state for the picker's script.
class UIOverlaysTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite() { test::RegisterTypesOnce(); }
  void SetUp() override
  {
    ui = std::make_unique<UI>(nullptr);
    // The tooltip delay and the bubble fade are measured on this clock, so time moves when a test
    // changes `now` and real waiting plays no part.
    ui->mNow = [this] { return now; };
    ui->Platform().mSetSystemCursor = [](int) {};
    ui->Platform().mSetRelativeMouseMode = [this](bool on) { relative.push_back(on); };
    ui->Platform().mWarpMouse = [this](Vec2f p) { warps.push_back(p); };
    ui->mScreenSize = Vec2f(800.0f, 600.0f);
    main = ui->CreateWindow("main");
    Input& in = Input::Get();
    in.mRelativeMouseMode = false;
    // The mouse tooltip's expected place is counted from this point, and a scrub started without a
    // capture begins here.
    in.mUIMousePosF = {100.0f, 50.0f};
    in.mFingersDown.clear();
  }
  void TearDown() override
  {
    // The UI is ended here and not left to the destructor: members die in reverse order, so
    // `relative` and `warps`, which the hooks write to, would be gone before `ui`.
    ui.reset();
    Input::Get().mFingersDown.clear();
    Input::Get().mRelativeMouseMode = false;
  }
  // Each call adds another button to the main window, so each tooltip case hovers a widget that
  // has not been hovered before.
  Widget* TipWidget(const std::string& text, const std::string& title)
  {
    Widget* w = main->AddByType(Button::kType);
    w->mTooltip = text;
    w->mTooltipTitle = title;
    return w;
  }
  // Passes the same size that SetUp stored, so that the placement near a screen edge is judged
  // against one 800 by 600 screen.
  void Frame() { ui->LateUpdate(Vec2f(800.0f, 600.0f)); }
  Window* Tip() const { return ui->Overlays().mTooltipWindow.get(); }
  // False both before the tooltip window has been made and while it exists but is hidden.
  bool TipShown() const { return Tip() && Tip()->IsVisible(); }
  // Valid after a tooltip has been shown: the cast relies on the overlay having made a Label here.
  Label* TipText() const { return static_cast<Label*>(ui->Overlays().mTooltipTextLabel.get()); }
  Label* TipTitle() const { return static_cast<Label*>(ui->Overlays().mTooltipTitleLabel.get()); }
  // A slider whose thumb box covers (x0, y0)-(x0 + 20, y0 + 20).
  Slider* AddSlider(float x0, float y0)
  {
    // The cast holds because the type asked for is Slider's own.
    auto* s = static_cast<Slider*>(main->AddByType(Slider::kType));
    s->showValue = true;
    s->range = Rangef(0.0f, 100.0f);
    s->integer = true;
    s->value.x = 42.0f;
    // Written by hand as left, top, right, bottom, because the bubble tests call the overlay
    // directly and run no layout that would fill it.
    s->thumbBoxFrame->rect = {x0, y0, x0 + 20.0f, y0 + 20.0f};
    return s;
  }

  // In seconds. The start is not zero, and 10.0 and 10.5 are exact in binary, so the half-second
  // limit can be tested right on its edge.
  double now = 10.0;
  std::unique_ptr<UI> ui;
  Window* main = nullptr;
  // One entry per call of the mode hook, true for on and false for off, so the size also shows
  // when a call was left out.
  std::vector<bool> relative;
  std::vector<Vec2f> warps;
};

TEST_F(UIOverlaysTest, MouseTooltipLinesColoursAndPlacement)
{
  struct Case
  {
    const char* text;
    const char* title;
    bool titleShown, textShown;
    Colori textColour;
  };
  // The text colour follows the title and not the text: the first case has no text to show, yet
  // its label is grey because a title is set. White is for a text standing alone.
  const Case cases[] = {
    {"", "Only a title", true, false, {170, 170, 170, 255}},
    {"Only text", "", false, true, {255, 255, 255, 255}},
    {"Under a title", "Title", true, true, {170, 170, 170, 255}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + "|" + c.title);
    Widget* w = TipWidget(c.text, c.title);
    ui->InputFocus().SetHovered(w, &w->mFrame);
    Frame(); // due at once with the mouse
    ASSERT_TRUE(TipShown());
    EXPECT_EQ(Tip()->mName, "__tooltip");
    EXPECT_TRUE(Tip()->stayOnTop);
    EXPECT_TRUE(Tip()->noInput);
    EXPECT_FALSE(Tip()->header);
    EXPECT_EQ(Tip()->relativeTo, UIRelativeTo::Window);
    // The pointer at (100, 50) plus 16 pixels on each axis gives (116, 66).
    EXPECT_EQ(Tip()->mFrame.pos.x, 116.0f);
    EXPECT_EQ(Tip()->mFrame.pos.y, 66.0f);
    EXPECT_EQ(TipTitle()->mFrame.visible, c.titleShown);
    EXPECT_EQ(TipText()->mFrame.visible, c.textShown);
    // A label may have no text object at all, which counts here as the empty string.
    EXPECT_EQ(TipText()->mFrame.text ? TipText()->mFrame.text->text : "", c.text);
    EXPECT_EQ(TipText()->mTextColor, c.textColour);
    // Ending the hover hides the tooltip in the call itself, with no late update in between, so
    // the next case starts from a hidden one.
    ui->InputFocus().SetHovered(nullptr, nullptr);
    EXPECT_FALSE(TipShown());
  }
  // It follows the mouse, and the window is made once.
  Widget* w = TipWidget("follow", "");
  ui->InputFocus().SetHovered(w, &w->mFrame);
  Frame();
  // The hover is left alone and the pointer alone moves, so the new place, 300 + 16 and 200 + 16,
  // comes from the late update.
  Input::Get().mUIMousePosF = {300.0f, 200.0f};
  Frame();
  EXPECT_EQ(Tip()->mFrame.pos.x, 316.0f);
  EXPECT_EQ(Tip()->mFrame.pos.y, 216.0f);
  int tips = 0;
  // Each match adds 1. Five late updates have shown a tooltip by now, three in the cases and two
  // here, and they share one window.
  for (const auto& win : ui->WindowList().mWindows) tips += win->mName == "__tooltip";
  EXPECT_EQ(tips, 1);
}

TEST_F(UIOverlaysTest, NoTooltipInRelativeModeOrDuringADrag)
{
  Widget* w = TipWidget("tip", "");
  // The hover is set once and stays for the whole test. The last frame, with each block lifted,
  // shows the tooltip, which proves that the blocks held it back and not a missing hover.
  ui->InputFocus().SetHovered(w, &w->mFrame);
  Input::Get().mRelativeMouseMode = true;
  Frame();
  EXPECT_FALSE(TipShown());
  Input::Get().mRelativeMouseMode = false;
  // The recording hook leaves Input's flag false, so this frame tests the scrub itself as a reason
  // to hide the tooltip.
  ui->Overlays().StartScrub(Vec2f(5.0f, 5.0f)); // the platform's mode was not applied
  Frame();
  EXPECT_FALSE(TipShown());
  ui->Overlays().EndScrub();
  // The flag is set directly, with no dragged item behind it, as the tooltip's test needs no more
  // than that.
  ui->DragDrop().mDragActive = true;
  Frame();
  EXPECT_FALSE(TipShown());
  ui->DragDrop().mDragActive = false;
  Frame();
  EXPECT_TRUE(TipShown());
}

TEST_F(UIOverlaysTest, TouchTooltipAfterHalfASecondAboveTheFinger)
{
  Widget* w = TipWidget("touch", "");
  ui->InputFocus().mTouchInput = true;
  ui->InputFocus().mTouchPos = Vec2f(400.0f, 300.0f);
  Input::Get().mFingersDown.insert(1);
  // With touch the tooltip also needs the press to be on the hovered widget and a finger to be
  // down, and the gates further on take these away one by one.
  ui->mPointer.mPressed = w->mSelf;
  ui->InputFocus().SetHovered(w, &w->mFrame); // hover start 10.0
  struct Step
  {
    double at;
    bool shown;
  };
  // The limit is inclusive: 0.49 s after the hover start there is nothing, at 0.5 s exactly the
  // tooltip is there.
  for (const Step& s : {Step{10.0, false}, Step{10.49, false}, Step{10.5, true}}) {
    SCOPED_TRACE(s.at);
    now = s.at;
    Frame();
    EXPECT_EQ(TipShown(), s.shown);
  }
  // The size depends on the font and the text, so it is read back. The tooltip is centred on the
  // finger and its lower edge ends 24 pixels above it.
  const Vec2f sz = Tip()->mFrame.pixelSize;
  EXPECT_EQ(Tip()->mFrame.pos.x, std::round(400.0f - sz.x * 0.5f));
  EXPECT_EQ(Tip()->mFrame.pos.y, std::round(300.0f - sz.y - 24.0f));
  EXPECT_EQ(Tip()->mFrame.rect[0], Tip()->mFrame.pos.x); // placed after the layout too

  // At the screen's corner it stays inside: clamped left and not above the top.
  ui->InputFocus().mTouchPos = Vec2f(2.0f, 3.0f);
  Frame();
  // Unclamped, y would be 3 - height - 24, which is below zero for any height, and x would be 2
  // less half the width. Both are brought to 0.
  EXPECT_EQ(Tip()->mFrame.pos.x, 0.0f);
  EXPECT_EQ(Tip()->mFrame.pos.y, 0.0f);

  // A lifted finger, a press elsewhere or a pan keep a new hover's tooltip away.
  struct Gate
  {
    const char* what;
    bool finger, pressedHere, pan;
  };
  // Each row breaks one condition and keeps the others: "panning", for example, has its finger
  // down and its press on the widget, so the pan must be what stops the tooltip.
  for (const Gate& g : {Gate{"lifted", false, true, false}, Gate{"pressed elsewhere", true, false, false},
                        Gate{"panning", true, true, true}}) {
    SCOPED_TRACE(g.what);
    // Leaving the widget first makes the later SetHovered a new hover with its own start time.
    // Without it the tooltip already on screen would be tested instead.
    ui->InputFocus().SetHovered(nullptr, nullptr);
    Input::Get().mFingersDown.clear();
    if (g.finger) Input::Get().mFingersDown.insert(1);
    ui->mPointer.mPressed = g.pressedHere ? w->mSelf : main->mSelf;
    ui->mTouchScroll.panning = g.pan;
    ui->InputFocus().SetHovered(w, &w->mFrame);
    // Twice the delay, so a hidden tooltip cannot be explained by too little time.
    now += 1.0;
    Frame();
    EXPECT_FALSE(TipShown());
    ui->mTouchScroll.panning = false;
  }
}

TEST_F(UIOverlaysTest, SliderBubbleFadesAtThirteenPerSecond)
{
  Slider* s = AddSlider(100.0f, 100.0f);
  Input& in = Input::Get();
  in.mUIMousePosF = {50.0f, 50.0f};
  ui->InputFocus().SetHovered(s, &s->mFrame);
  // Besides showing that the slider's body is not enough, this call sets the time from which the
  // first step's 0.02 s is counted.
  ui->Overlays().UpdateSliderBubble();
  EXPECT_EQ(ui->Overlays().mBubbleWindow, nullptr); // hovered off the thumb: no bubble

  struct Step
  {
    const char* what;
    double dt;
    bool pressed, overThumb;
    float fade;
  };
  // The fade moves by 13 × dt with dt capped at 0.05, and stays within 0 and 1. So 0.02 s adds
  // 0.26, the one-second frame adds 0.65 and 0.52 + 0.65 stops at 1, then 0.03 s takes 0.39 off to
  // leave 0.61, and a last 0.65 down stops at 0.
  const Step steps[] = {
    {"thumb hovered", 0.02, false, true, 0.26f},
    {"still hovered", 0.02, false, true, 0.52f},
    {"long frame counts 0.05", 1.0, false, true, 1.0f},
    {"pressed off the thumb", 0.02, true, false, 1.0f},
    {"released, off the thumb", 0.03, false, false, 0.61f},
    {"fading", 0.05, false, false, 0.0f},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.what);
    now += st.dt;
    // A press holds the bubble up wherever the pointer is, as the fourth step shows; without a
    // press the pointer must be over the thumb.
    ui->mPointer.mPressed = st.pressed ? s->mSelf : nullptr;
    in.mUIMousePosF = st.overThumb ? TVector2<float>{110.0f, 110.0f} : TVector2<float>{50.0f, 50.0f};
    ui->Overlays().UpdateSliderBubble();
    ASSERT_NE(ui->Overlays().mBubbleWindow, nullptr);
    EXPECT_NEAR(ui->Overlays().mBubbleFade, st.fade, 1e-5f);
    // The window is hidden at the end of the fade but not destroyed, so the pointer is checked
    // apart from the visibility.
    EXPECT_EQ(ui->Overlays().mBubbleWindow->IsVisible(), st.fade > 0.001f);
  }
  EXPECT_EQ(ui->Overlays().mBubbleWindow->mName, "__sliderbubble");
  EXPECT_FALSE(ui->Overlays().mBubbleWindow->enableShadow);
  EXPECT_FALSE(ui->Overlays().mBubbleWindow->mFrame.glyphFade);
  // The value 42 is printed without decimals, as AddSlider makes an integer slider.
  EXPECT_EQ(ui->Overlays().mBubbleLabel->mFrame.text->text, "42");
  ui->Overlays().UpdateSliderBubble();
  EXPECT_EQ(ui->Overlays().mBubbleSlider, nullptr); // faded out: forgotten

  // Full: opaque InputBorder fill, white text at 0.9; the pointer and the place above the
  // anchor (the thumb's top centre) follow after the layout.
  ui->mPointer.mPressed = s->mSelf;
  // One call adds at most 0.65, so it takes two to reach 1, the second one being cut off there.
  now += 0.05;
  ui->Overlays().UpdateSliderBubble();
  now += 0.05;
  ui->Overlays().UpdateSliderBubble();
  ASSERT_EQ(ui->Overlays().mBubbleFade, 1.0f);
  Colori fill = ui->ThemeValues().mConfig.InputBorder;
  // The theme's alpha is replaced, so a translucent border colour still gives an opaque bubble at
  // full fade.
  fill.a = 255;
  EXPECT_EQ(ui->Overlays().mBubbleWindow->mFrame.bgColor, fill);
  EXPECT_EQ(ui->Overlays().mBubbleLabel->mTextColor, Colori(255, 255, 255, 255));
  EXPECT_NEAR(ui->Overlays().mBubbleLabel->mFontSize, 0.9f, 1e-6f);
  EXPECT_TRUE(ui->Overlays().mBubbleWindow->stayOnTop);
  // No layout runs here, so the size is given by hand. The anchor is (110, 100), the top centre of
  // the thumb box; in the sum for y one 20 is the bubble's height and the other the gap above the
  // thumb.
  ui->Overlays().mBubbleWindow->mFrame.pixelSize = Vec2f(40.0f, 20.0f);
  ui->Overlays().PlaceOverlays();
  EXPECT_EQ(ui->Overlays().mBubbleWindow->mFrame.pos.x, 90.0f);  // 110 - 40 / 2
  EXPECT_EQ(ui->Overlays().mBubbleWindow->mFrame.pos.y, 60.0f);  // 100 - 20 - 20
  EXPECT_EQ(ui->Overlays().mBubbleWindow->pointerSize, 5.0f);
  EXPECT_EQ(ui->Overlays().mBubbleWindow->pointerColor.a, 255);

  // Half way: e = 1 - 0.5², alpha 191, font size (0.55 + 0.45 e) × 0.9.
  ui->Overlays().mBubbleFade = 0.5f;
  // With neither a press nor the pointer on the thumb the bubble is fading out, so any time passed
  // would lower the 0.5 set above.
  ui->mPointer.mPressed.reset();
  in.mUIMousePosF = {50.0f, 50.0f};
  ui->Overlays().mBubbleLastTime = now; // dt 0: the fade stays
  ui->Overlays().UpdateSliderBubble();
  EXPECT_EQ(ui->Overlays().mBubbleWindow->mFrame.bgColor.a, 191);
  EXPECT_EQ(ui->Overlays().mBubbleLabel->mTextColor.a, 191);
  EXPECT_NEAR(ui->Overlays().mBubbleLabel->mFontSize, (0.55f + 0.45f * 0.75f) * 0.9f, 1e-6f);
}

TEST_F(UIOverlaysTest, SliderBubbleRestartsOnAnotherSliderAndSkipsDisabledOnes)
{
  Slider* a = AddSlider(100.0f, 100.0f);
  Slider* b = AddSlider(300.0f, 100.0f);
  Input& in = Input::Get();
  ui->mPointer.mPressed = a->mSelf;
  ui->Overlays().UpdateSliderBubble();
  // Three steps at the capped 0.65 are more than enough to fill the fade, so the switch below
  // starts from a bubble at its full size.
  for (int i = 0; i < 3; ++i) {
    now += 0.05;
    ui->Overlays().UpdateSliderBubble();
  }
  ASSERT_EQ(ui->Overlays().mBubbleFade, 1.0f);
  ui->mPointer.mPressed.reset();
  in.mUIMousePosF = {310.0f, 110.0f};
  ui->InputFocus().SetHovered(b, &b->mFrame);
  // On a switch the fade drops from 1 to 0 in one call, and the 0.02 s that passed are not
  // credited to the new slider. Its rise starts with the call after, at 0.26.
  now += 0.02;
  ui->Overlays().UpdateSliderBubble();
  EXPECT_EQ(ui->Overlays().mBubbleSlider.get(), b);
  EXPECT_EQ(ui->Overlays().mBubbleFade, 0.0f);
  now += 0.02;
  ui->Overlays().UpdateSliderBubble();
  EXPECT_NEAR(ui->Overlays().mBubbleFade, 0.26f, 1e-5f);

  // The pointer is still over b's thumb, so being disabled is what ends its claim: 0.26 - 13 ×
  // 0.02 is back at 0.
  b->mEnabled = false;
  now += 0.02;
  ui->Overlays().UpdateSliderBubble();
  EXPECT_NEAR(ui->Overlays().mBubbleFade, 0.0f, 1e-5f);
}

TEST_F(UIOverlaysTest, ScrubCursorIsTwentyFourByTenPixelsAtEveryScale)
{
  // The cursor's size is meant in real pixels, so it must not grow with the scale; the tolerance
  // of one pixel leaves room for rounding.
  for (float scale : {1.0f, 0.5f, 1.25f, 2.5f, 3.0f}) {
    SCOPED_TRACE(scale);
    ui->ApplyScale(scale);
    ui->Overlays().StartScrub(Vec2f(200.0f, 150.0f));
    Frame();
    Frame();
    ASSERT_TRUE(ui->Overlays().mScrubCursorWindow && ui->Overlays().mScrubCursorWindow->IsVisible());
    const UIFrame& f = ui->Overlays().mScrubCursorWindow->mFrame;
    EXPECT_NEAR(f.pixelSize.x, 24.0f, 1.0f);
    EXPECT_NEAR(f.pixelSize.y, 10.0f, 1.0f);
    // The place is worked out from the measured size, so a pixel of rounding does not matter. An
    // exact 24 by 10 gives (188, 145), centred on the point of the scrub.
    EXPECT_EQ(f.pos.x, std::round(200.0f - f.pixelSize.x * 0.5f));
    EXPECT_EQ(f.pos.y, std::round(150.0f - f.pixelSize.y * 0.5f));
    EXPECT_EQ(f.rect[0], f.pos.x);
    // Needed in each round: a StartScrub during a scrub is ignored, so the next scale would
    // otherwise be tested with the old one still running.
    ui->Overlays().EndScrub();
  }
  EXPECT_EQ(ui->Overlays().mScrubCursorWindow->mName, "__scrubcursor");
  EXPECT_EQ(ui->Overlays().mScrubCursorWindow->mFrame.glyphColor, Colori(255, 255, 255, 255));
  // The cursor window outlives the scrub. After a late update it is hidden, but the pointer to it
  // still holds.
  Frame();
  EXPECT_FALSE(ui->Overlays().mScrubCursorWindow->IsVisible());
}

TEST_F(UIOverlaysTest, ScrubEndPutsThePointerAtTheScrubCursor)
{
  // The free function leads to the host inside the manager under test, so calls through it act on
  // the same overlays.
  InputboxHost& host = GetInputboxHost();
  ASSERT_EQ(&host, &ui->mInputboxHost);

  // Started by the host without capture: the pointer as it is.
  host.StartScrub(nullptr);
  EXPECT_TRUE(ui->Overlays().IsScrubbing());
  EXPECT_EQ(relative, std::vector<bool>{true});
  // With no capture before it, the scrub takes over the pointer from Input, which SetUp put at
  // (100, 50).
  EXPECT_EQ(ui->InputFocus().mWrappedMousePos.x, 100.0f);
  ui->Overlays().StartScrub(Vec2f(1.0f, 1.0f)); // already scrubbing: nothing
  EXPECT_EQ(relative.size(), 1u);
  ui->InputFocus().mWrappedMousePos = Vec2f(640.0f, 20.0f); // moved and wrapped meanwhile
  host.EndScrub(nullptr);
  EXPECT_FALSE(ui->Overlays().IsScrubbing());
  EXPECT_EQ(relative, (std::vector<bool>{true, false}));
  ASSERT_EQ(warps.size(), 1u);
  EXPECT_EQ(warps[0], Vec2f(640.0f, 20.0f)); // where the scrub cursor wrapped to, not where it began
  host.EndScrub(nullptr); // not scrubbing: nothing
  EXPECT_EQ(warps.size(), 1u);

  // A box that captured at its press keeps its tracked pointer; losing input ends it.
  ui->InputFocus().BeginRelativeMouse(Vec2f(30.0f, 40.0f));
  host.StartScrub(nullptr);
  EXPECT_EQ(ui->InputFocus().mWrappedMousePos.x, 30.0f);
  EXPECT_EQ(relative.size(), 3u);
  ui->InputFocus().mWrappedMousePos = Vec2f(70.0f, 580.0f);
  // Made active first, so that the next call is a real loss of input and not a repeat of the
  // current state.
  ui->InputFocus().SetInputActive(true);
  ui->InputFocus().SetInputActive(false);
  EXPECT_FALSE(ui->Overlays().IsScrubbing());
  EXPECT_EQ(relative.back(), false);
  ASSERT_EQ(warps.size(), 2u);
  EXPECT_EQ(warps[1], Vec2f(70.0f, 580.0f));
}

// A number box scrubbed after touch input leaves the mouse alone; after mouse input the
// scrub captures it.
TEST_F(UIOverlaysTest, AScrubAfterTouchInputCapturesNoMouse)
{
  Window* w = ui->CreateWindow("w");
  auto* box = w->AddChild<Inputbox>();
  box->SetInputType(static_cast<uint8_t>(UIInputType::Float));
  for (const bool touch : {true, false}) {
    SCOPED_TRACE(touch ? "touch" : "mouse");
    // Drops what the round before recorded, including the "off" from its end, so the comparison
    // below sees this scrub alone.
    relative.clear();
    ui->InputFocus().mTouchInput = touch;
    box->BeginRightScrub(nullptr, Vec2f(10.0f, 10.0f));
    EXPECT_EQ(ui->InputFocus().mRelativeMouse, !touch);
    EXPECT_EQ(relative, touch ? std::vector<bool>{} : std::vector<bool>{true});
    // Ends the capture and the press that the scrub began, so that the second round starts with
    // neither.
    ui->InputFocus().EndRelativeMouse();
    ui->mPointer.mPressed.reset();
  }
}

TEST_F(UIOverlaysTest, RefusedRelativeModeIsLoggedAndScrubbingGoesOn)
{
  // Set up before the scrub starts, as the line looked for is written during StartScrub.
  ke::test::LogCapture log;
  // Goes to Input itself in place of the recorder, which gives the refusal a chance to happen.
  ui->Platform().mSetRelativeMouseMode = [](bool on) { Input::Get().SetRelativeMouseMode(on); };
  ui->Overlays().StartScrub(Vec2f(10.0f, 10.0f));
  EXPECT_TRUE(ui->Overlays().IsScrubbing());
  bool refused = false;
  // Looks for the line among the others, so further log output does not fail the test.
  for (const ke::test::LogLine& l : log.Lines())
    refused |= l.text == "Could not apply relative mouse mode on the platform owner";
  EXPECT_TRUE(refused);
  // The scrub cursor is drawn by the UI, so it appears even though the mouse mode was refused.
  Frame();
  EXPECT_TRUE(ui->Overlays().mScrubCursorWindow && ui->Overlays().mScrubCursorWindow->IsVisible());
}

class UIColorPickTest : public UIOverlaysTest
{
protected:
  void SetUp() override
  {
    UIOverlaysTest::SetUp();
    lb::OpenLibraries(state, {lb::Lib::Base});
    L = state;
    LuaReg_Color(L);
    UI::LuaReg(L, true);
    box = static_cast<Colorbox*>(main->AddByType(Colorbox::kType));
  }
  void TearDown() override
  {
    // The order matters: the widgets let go of their Lua references while the state is open, then
    // the stack is emptied and a full collection finalises what is left while the widgets still
    // exist. The base class destroys the UI last.
    for (Widget* w : Widget::GetLiveWidgets()) w->ReleaseLuaRefs();
    lua_settop(L, 0);
    lua_gc(L, LUA_GCCOLLECT, 0);
    UIOverlaysTest::TearDown();
  }
  // "Color Picker" running a script table that records its StartColorPick call.
  Window* AddPicker()
  {
    Window* p = ui->CreateWindow("Color Picker");
    // Hidden from the start, so a visible picker later on is the work of StartColorPick.
    p->SetVisible(false);
    EXPECT_EQ(luaL_dostring(L, "picker = {}; function picker.StartColorPick(self, c) calledSelf = self; calledWith = c; "
                               "calls = (calls or 0) + 1 end; return picker"),
              LUA_OK);
    // The object is built from the table on top of the stack, which is popped after it. The
    // script's global `picker` refers to the same table, so Lua can compare it with the self it
    // was called with.
    p->obj = std::make_unique<lb::Object>(L, -1);
    lua_pop(L, 1);
    return p;
  }
  lb::State state;
  lua_State* L = nullptr;
  Colorbox* box = nullptr;
};

TEST_F(UIColorPickTest, StartColorPickShowsThePickerAndCallsItsScript)
{
  // Without the picker only the target is recorded.
  GetUIHost().StartColorPick(box);
  EXPECT_EQ(ui->Overlays().mColorPickTarget.get(), box);

  Window* picker = AddPicker();
  // The picker takes the stay-on-top state of the box's window, in both directions: the second
  // round must also clear what the first one set.
  for (bool onTop : {true, false}) {
    SCOPED_TRACE(onTop);
    picker->SetVisible(false);
    main->SetStayOnTop(onTop);
    ui->Overlays().StartColorPick(box);
    EXPECT_TRUE(picker->IsVisible());
    EXPECT_EQ(picker->stayOnTop, onTop);
    EXPECT_EQ(ui->InputFocus().GetActiveWindow(), picker);
  }
  box->PushSelfLuaObj(L);
  lua_setglobal(L, "box");
  // Two calls, one per round: the request made before the picker existed ran no script and is not
  // caught up on. The values are compared by their text form.
  ASSERT_EQ(luaL_dostring(L, "assert(calls == 2 and calledSelf == picker)\n"
                             "assert(tostring(calledWith) == tostring(box.value))"),
            LUA_OK)
    << lua_tostring(L, -1);
  // Takes the box out of the Lua globals before the widget is destroyed.
  lua_pushnil(L);
  lua_setglobal(L, "box");

  // A destroyed box changes nothing; destroying the target forgets it.
  main->RemoveChild(box);
  EXPECT_EQ(ui->Overlays().mColorPickTarget, nullptr);
  // Hidden again, so that showing the picker for a box that is gone would be noticed.
  picker->SetVisible(false);
  ui->Overlays().StartColorPick(box);
  EXPECT_FALSE(picker->IsVisible());
  EXPECT_EQ(ui->Overlays().mColorPickTarget, nullptr);
}

} // namespace
} // namespace ke::ui
