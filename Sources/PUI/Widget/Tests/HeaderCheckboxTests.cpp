// Header and Checkbox: the Header's bar geometry, clamps, colours, arrows, events and
// Ctrl-click; the Checkbox's switch sizes, drag, knob geometry and easing; the shared
// easing rates of both switches.
#include "Core/UI/Event.h"
#include "Core/UI/Input.h"
#include "PUI/UIText.h"
#include "PUI/Widget/PressCommon.h"
#include "PressWidgetTestUtil.h"

#include <cmath>

namespace ke::ui {
namespace {

using namespace test;

// Fully transparent: the expected colour of a border that is switched off and of the mark in an
// unchecked box.
constexpr Colori kClear{0, 0, 0, 0};

// Gives the tests a theme with known, distinct colours, so an expectation can tell idle, hovered,
// pressed and switched-on apart. CheckboxTest is an alias of this fixture and gets the same setup
// and cleanup.
class HeaderTest : public PressWidgetTest
{
protected:
  void SetUp() override
  {
    PressWidgetTest::SetUp();
    // The theme is shared by the whole program, so the colours are written anew before each test;
    // one test below changes two of them. The blue of 230 in ButtonBgSuggest is high enough for
    // the hover factor to pass 255 and exercise the cap.
    Theme& t = Theme::Get();
    t.ButtonBgNormal = Colori(20, 20, 20, 255);
    t.ButtonBgHover = Colori(40, 40, 40, 255);
    t.ButtonBgPress = Colori(50, 50, 50, 255);
    t.ButtonBgSuggest = Colori(100, 200, 230, 255);
    t.WindowBg = Colori(10, 11, 12, 255);
  }
  void TearDown() override
  {
    // The input object outlives a test. One test below ends with a Ctrl key still held, and
    // without this cleanup the next test's clicks would count as Ctrl-clicks.
    Input::Get().BeginFrame();
    Input::Get().mUIKeysDown.clear();
    PressWidgetTest::TearDown();
  }
  // A key event through the input object, as a frame's event reaches the held-key set.
  static void Key(uint32_t type, uint32_t key)
  {
    Input& in = Input::Get();
    // Each key event gets a frame of its own, so a key down and the key up that follows it do not
    // share one.
    in.BeginFrame();
    Event e = MakeEvent(type);
    e.key.key = key;
    e.key.down = type == ev::kKeyDown;
    in.HandleEvent(e);
    in.RewindEvents();
    in.NextEvent();
  }
};

using CheckboxTest = HeaderTest;

TEST_F(HeaderTest, ANewHeaderAndItsBarGeometry)
{
  Header* h = Add<Header>(window.get(), "h");
  EXPECT_EQ(h->mLabelFrame->GetText(), "Header");
  EXPECT_TRUE(h->mLabelFrame->text->centerInkY);
  EXPECT_EQ(GlyphOf(h->mArrowFrame), "arrow down");
  EXPECT_FALSE(h->mSwitchFrame->visible);
  EXPECT_FALSE(h->mIconFrame->visible);
  EXPECT_TRUE(h->mContentFrame->visible);
  EXPECT_TRUE(h->mFrame.endLine);
  EXPECT_TRUE(h->mBarFrame->endLine);
  EXPECT_EQ(h->mBarFrame->size.y, 30.0f);
  // The switch is 18 units high and its width is height × 25 / 14, so 18 gives 32.142857. The
  // Checkbox switch uses the same ratio.
  EXPECT_EQ(h->mSwitchFrame->size.x, 32.142857f);
  EXPECT_EQ(h->GetContentFrame(), h->mContentFrame);
  Label* child = Add<Label>(h, "c");
  // A child added to the header hangs below the content frame, not the header's own frame. That is
  // why hiding the content frame on collapse hides the children as well.
  EXPECT_EQ(child->mFrame.parent, h->mContentFrame);

  const struct
  {
    float set, stored, arrow, arrowTop, switchTop, iconTop;
  } heights[] = {
    {10, 18, 18, 0, 0, 0},   {5000, 1000, 30, 485, 491, 491}, {60, 60, 30, 15, 21, 21},
    {30, 30, 30, 0, 6, 6},   {18, 18, 18, 0, 0, 0},
  };
  // Heights are held to 18..1000. The arrow is as large as the bar but at most 30, and the switch
  // and icon are 18 high; each is centred by its top margin. For 60 the arrow gets (60 - 30) / 2 =
  // 15 and the switch (60 - 18) / 2 = 21.
  for (const auto& c : heights) {
    SCOPED_TRACE(c.set);
    h->SetHeaderHeight(c.set);
    EXPECT_EQ(h->mHeaderHeight, c.stored);
    EXPECT_EQ(h->mBarFrame->size.y, c.stored);
    EXPECT_EQ(h->mLabelFrame->size.y, c.stored);
    EXPECT_EQ(h->mArrowFrame->size.x, c.arrow);
    EXPECT_EQ(h->mArrowFrame->margin.y, c.arrowTop);
    EXPECT_EQ(h->mSwitchFrame->margin.y, c.switchTop);
    EXPECT_EQ(h->mIconFrame->margin.y, c.iconTop);
  }
  Global("w", h);
  EXPECT_EQ(Error("w.headerHeight = 10; assert(w.headerHeight == 18)\n"
                  "w.headerHeight = 5000; assert(w.headerHeight == 1000)"),
            "");
  // Values that are not finite are refused before the limits apply. Negative infinity therefore
  // keeps the 1000 set just above and does not fall to the lower limit of 18.
  for (const char* bad : {"w.headerHeight = 0/0", "w.headerHeight = math.huge", "w.headerHeight = -math.huge"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(Error(bad), "Header::SetHeaderHeight: value is not a finite number");
    EXPECT_EQ(h->mHeaderHeight, 1000.0f);
  }
}

TEST_F(HeaderTest, BarAndSwitchColours)
{
  const Theme& t = Theme::Get();
  Header* h = Add<Header>(window.get(), "h");
  const struct
  {
    const char* name;
    std::optional<Colori> header, hover;
    Colori idle, hovered, pressed;
  } cases[] = {
    {"theme", std::nullopt, std::nullopt, t.ButtonBgNormal, t.ButtonBgHover, t.ButtonBgPress},
    {"header colour", Colori(1, 2, 3, 255), std::nullopt, Colori(1, 2, 3, 255), Colori(1, 2, 3, 255),
     Colori(1, 2, 3, 255)},
    {"both", Colori(1, 2, 3, 255), Colori(4, 5, 6, 255), Colori(1, 2, 3, 255), Colori(4, 5, 6, 255),
     Colori(4, 5, 6, 255)},
  };
  // The rows build on one header and nothing resets a colour, so the theme row has to come first.
  // A header colour alone also replaces the theme's hover and press colours; a hover colour, once
  // set, serves both hover and press.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.header) h->SetHeaderColor(*c.header);
    if (c.hover) h->SetHeaderHoverColor(*c.hover);
    EXPECT_EQ(h->mBarFrame->glyphColor, c.idle);
    // Label and arrow lie on the bar, so hovering or pressing either of them recolours the bar
    // frame and not the part itself.
    h->OnHoverPart(h->mLabelFrame);
    EXPECT_EQ(h->mBarFrame->glyphColor, c.hovered);
    h->NotifyPressStart(h->mArrowFrame, Vec2f(0, 0), 1);
    EXPECT_EQ(h->mBarFrame->glyphColor, c.pressed);
    // The cancel returns the bar to its idle colour although no hover end was sent, so it drops
    // the hover as well. The hover is then started again to check its own end separately.
    h->NotifyPressCancel();
    EXPECT_EQ(h->mBarFrame->glyphColor, c.idle);
    h->OnHoverPart(h->mLabelFrame);
    h->OnHoverPartEnd(h->mLabelFrame);
    EXPECT_EQ(h->mBarFrame->glyphColor, c.idle);
  }

  // The switch: off WindowBg, on ButtonBgSuggest, × 1.15 while hovered (capped, alpha kept).
  h->SetShowSwitch(true);
  EXPECT_EQ(h->mSwitchFrame->glyphColor, t.WindowBg);
  h->OnHoverPart(h->mKnobFrame);
  EXPECT_EQ(h->mSwitchFrame->glyphColor, Colori(12, 13, 14, 255)); // 11.5 rounds up to 12
  // The value changes while the pointer is still over the switch, so the new base colour is
  // brightened at once: 100 and 200 become 115 and 230, and 230 × 1.15 = 264.5 stops at 255. The
  // hover began on the knob and ends on the switch frame; both parts count as one control.
  h->SetSwitchValue(true);
  EXPECT_EQ(h->mSwitchFrame->glyphColor, Colori(115, 230, 255, 255));
  h->OnHoverPartEnd(h->mSwitchFrame);
  EXPECT_EQ(h->mSwitchFrame->glyphColor, t.ButtonBgSuggest);
  EXPECT_EQ(anim::Brighten(Colori(200, 0, 222, 7)), Colori(230, 0, 255, 7));

  // The icon is dim until the pointer is over it.
  h->SetButtonIcon("gear");
  EXPECT_TRUE(h->mIconFrame->visible);
  EXPECT_EQ(GlyphOf(h->mIconFrame), "gear");
  EXPECT_EQ(h->mIconFrame->glyphColor, Colori(255, 255, 255, 150));
  h->OnHoverPart(h->mIconFrame);
  EXPECT_EQ(h->mIconFrame->glyphColor, Colori(255, 255, 255, 255));
  h->OnHoverPartEnd(h->mIconFrame);
  EXPECT_EQ(h->mIconFrame->glyphColor, Colori(255, 255, 255, 150));
  h->SetButtonIcon("");
  EXPECT_FALSE(h->mIconFrame->visible);

  // The border follows the header colour; a theme change reaches bar and switch.
  h->SetBorder(true);
  EXPECT_EQ(h->mFrame.borderColor, Colori(1, 2, 3, 255));
  h->SetBorder(false);
  EXPECT_EQ(h->mFrame.borderColor, kClear);
  // h has its own bar colours by now, which would hide a theme change. A header without any shows
  // the new theme colours once ApplyTheme has written them into its frames.
  Header* plain = Add<Header>(window.get(), "plain");
  Theme::Get().ButtonBgNormal = Colori(90, 91, 92, 255);
  Theme::Get().WindowBg = Colori(3, 3, 3, 255);
  window->ApplyTheme();
  EXPECT_EQ(plain->mBarFrame->glyphColor, Colori(90, 91, 92, 255));
  EXPECT_EQ(plain->mFrame.glyphColor, Colori(3, 3, 3, 255));
}

TEST_F(HeaderTest, PressesCollapseSwitchAndRaiseTheirEvents)
{
  Header* h = Add<Header>(window.get(), "h");
  Label* child = Add<Label>(h, "c");
  h->SetShowSwitch(true);
  h->SetButtonIcon("gear");
  // In the traces below, 5 comes with the press start, 7 with the completed press, 19 with a click
  // on the icon and 20 with a new switch value. The specific event is logged before 7.
  Bind(h, {5, 6, 7, 19, 20});
  // The part where the press starts picks the control, and the release has to land on the same
  // control to act; otherwise only 5 and 7 are raised. The rows share one header, so each expected
  // state follows from the row before: bar, label and arrow toggle the collapse to true, false,
  // true, and the later rows leave it there.
  const struct
  {
    const char* name;
    UIFrame* start;
    UIFrame* end;
    Strings trace;
    bool collapsed, switchValue;
  } cases[] = {
    {"bar", h->mBarFrame, h->mBarFrame, {"h:5", "h:7"}, true, false},
    {"label", h->mLabelFrame, h->mLabelFrame, {"h:5", "h:7"}, false, false},
    {"arrow", h->mArrowFrame, h->mArrowFrame, {"h:5", "h:7"}, true, false},
    {"bar onto the content", h->mBarFrame, h->mContentFrame, {"h:5", "h:7"}, true, false},
    {"knob", h->mKnobFrame, h->mKnobFrame, {"h:5", "h:20=true", "h:7"}, true, true},
    {"switch onto the knob", h->mSwitchFrame, h->mKnobFrame, {"h:5", "h:20=false", "h:7"}, true, false},
    {"switch onto the bar", h->mSwitchFrame, h->mBarFrame, {"h:5", "h:7"}, true, false},
    {"icon", h->mIconFrame, h->mIconFrame, {"h:5", "h:19", "h:7"}, true, false},
    {"icon onto the label", h->mIconFrame, h->mLabelFrame, {"h:5", "h:7"}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    h->NotifyPressStart(c.start, Vec2f(0, 0), 1);
    h->NotifyPress(c.end, Vec2f(0, 0));
    EXPECT_EQ(TakeLog(), c.trace);
    EXPECT_EQ(h->mCollapsed, c.collapsed);
    EXPECT_EQ(h->mSwitchValue, c.switchValue);
    EXPECT_EQ(GlyphOf(h->mArrowFrame), c.collapsed ? "arrow right" : "arrow down");
    EXPECT_EQ(h->mContentFrame->visible, !c.collapsed);
    // The three flags have to be cleared after each press, also when it was released on another
    // part. A flag left set would make the next press act on the wrong control.
    EXPECT_FALSE(h->mBarPressed || h->mSwitchPressed || h->mButtonPressed);
  }
  EXPECT_TRUE(h->IsCollapsed());
  EXPECT_FALSE(child->mFrame.parent->visible); // the children go with the content frame

  // Scripts set the switch without an event; the knob jumps to its end.
  Global("w", h);
  EXPECT_EQ(Error("w.switchValue = true; assert(w.switchValue)\n"
                  "w.collapsed = false; assert(not w.collapsed)"),
            "");
  EXPECT_EQ(h->mKnobPos, 1.0f);
  EXPECT_EQ(TakeLog(), Strings{});
  EXPECT_TRUE(h->mContentFrame->visible);

  // Inside a disabled parent nothing is raised.
  Panel* off = Add<Panel>(window.get(), "off");
  Header* inner = Add<Header>(off, "inner");
  inner->SetShowSwitch(true);
  Bind(inner, {19, 20});
  // Only the parent is disabled; the inner header's own flag is untouched. The handlers are called
  // directly, without the Notify step, so the check covers what they do themselves when an
  // ancestor is disabled.
  off->mEnabled = false;
  inner->OnPressStart(inner->mKnobFrame, Vec2f(0, 0), 1);
  inner->OnPress(inner->mKnobFrame, Vec2f(0, 0));
  EXPECT_EQ(TakeLog(), Strings{});
}

TEST_F(HeaderTest, CtrlClickGivesEverySiblingHeaderTheSameState)
{
  Header* a = Add<Header>(window.get(), "a");
  Header* b = Add<Header>(window.get(), "b");
  Panel* p = Add<Panel>(window.get(), "p");
  Header* c = Add<Header>(window.get(), "c");
  // c starts collapsed to tell copying from toggling. When a collapses with Ctrl held, c has to
  // stay collapsed; a toggle would open it. The Panel between the headers is a sibling the sync
  // has to pass over.
  c->SetCollapsed(true);
  const struct
  {
    uint32_t key;
    bool all;
  } keys[] = {{0, false}, {0x400000E0u, true}, {0x400000E4u, true}};
  // A key of 0 means no key is sent, and then only the clicked header changes. Both other codes
  // count as Ctrl. The key up ends the hold before the next round.
  for (const auto& k : keys) {
    SCOPED_TRACE(k.key);
    for (Header* h : {a, b}) h->SetCollapsed(false);
    c->SetCollapsed(true);
    if (k.key) Key(ev::kKeyDown, k.key);
    Click(a, a->mBarFrame);
    if (k.key) Key(ev::kKeyUp, k.key);
    EXPECT_TRUE(a->mCollapsed);
    EXPECT_EQ(b->mCollapsed, k.all);
    EXPECT_TRUE(c->mCollapsed);
    EXPECT_EQ(GlyphOf(b->mArrowFrame), k.all ? "arrow right" : "arrow down");
  }
  // The sync runs even when the press collapsed nothing; a sibling Panel is not touched.
  b->SetCollapsed(false);
  // a is still collapsed from the last round and a press on its content does not toggle it. b,
  // just opened, collapses all the same, because the sync copies a's present state. The key stays
  // down here and is cleared in TearDown.
  Key(ev::kKeyDown, 0x400000E4u);
  Click(a, a->mContentFrame);
  EXPECT_TRUE(a->mCollapsed);
  EXPECT_TRUE(b->mCollapsed);
  EXPECT_TRUE(p->mFrame.visible);
}

TEST_F(HeaderTest, FontChangesRelayTheLabel)
{
  Header* h = Add<Header>(window.get(), "h");
  UIText* t = h->mLabelFrame->text.get();
  const struct
  {
    const char* name;
    std::function<void()> change;
    std::function<bool()> took;
  } cases[] = {
    {"size", [&] { h->SetFontSize(1.5f); }, [&] { return t->pxSize == 30.0f; }},
    {"bold", [&] { h->SetFontBold(true); }, [&] { return t->bold; }},
    {"name", [&] { h->SetFontName("game"); }, [&] { return t->fontName == "game"; }},
  };
  // The text flags are set by hand because no layout pass runs here, and each row sets them again
  // since the change before cleared them. took() confirms that the setting reached the label: a
  // font size of 1.5 gives 30 px, so 1.0 stands for 20 px.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    t->laidOut = true; // a laid-out single line, as after a layout pass
    t->compiled = true;
    c.change();
    EXPECT_TRUE(c.took());
    EXPECT_FALSE(t->laidOut); // a relayout, not only a recompile
  }
}

TEST_F(HeaderTest, SwitchKnobGeometryAndEasing)
{
  Header* h = Add<Header>(window.get(), "h");
  h->SetShowSwitch(true);
  h->PrepareLayout(h->mBarFrame); // only the switch frame animates
  EXPECT_EQ(h->mLastAnimTime, 0.0);
  h->PrepareLayout(h->mSwitchFrame);
  EXPECT_GT(h->mLastAnimTime, 0.0);
  // The knob is 0.78 of the track height and the inset 0.11 of it on each side: 18 × 0.78 = 14.04
  // and 18 × 0.11 = 1.98.
  EXPECT_FLOAT_EQ(h->mKnobFrame->size.x, 14.04f);
  EXPECT_FLOAT_EQ(h->mKnobFrame->pos.x, 1.98f);
  EXPECT_FLOAT_EQ(h->mKnobFrame->pos.y, 1.98f);
  EXPECT_EQ(h->mKnobFrame->posType, uint8_t(UIPosType::Fixed));

  // A stalled frame counts as 0.05 s: one step of each rate, then a snap near the end.
  h->mSwitchValue = true;
  // The value and the pressed flag are written straight to the fields, which leaves the knob at 0
  // with its target at 1. The clock is put back 10 s; without the 0.05 s limit both amounts would
  // reach their end in this one call. With it the knob gets to about 0.61 and the press amount to
  // about 0.78.
  h->mSwitchPressed = true;
  h->mLastAnimTime = anim::Now() - 10.0;
  h->PrepareLayout(h->mSwitchFrame);
  const float knob = 1.0f - std::exp(-19.0f * 0.05f);
  const float press = 1.0f - std::exp(-30.0f * 0.05f);
  EXPECT_NEAR(h->mKnobPos, knob, 1e-5);
  EXPECT_NEAR(h->mPressAmount, press, 1e-5);
  // A pressed knob grows by up to one inset. Moving its position back by half the growth keeps its
  // centre in place. The knob travels 32.142857 - 18 = 14.142856 units, the track width less its
  // height.
  const float g = 1.98f * h->mPressAmount;
  EXPECT_FLOAT_EQ(h->mKnobFrame->size.x, 14.04f + g);
  EXPECT_FLOAT_EQ(h->mKnobFrame->pos.x, h->mKnobPos * 14.142856f + 1.98f - g / 2);
  EXPECT_FLOAT_EQ(h->mKnobFrame->pos.y, 1.98f - g / 2);
  // The distances left are 0.004 and 0.0049. Almost no time passes before the next call, so easing
  // alone could not close them; reaching exactly 1 shows the snap.
  h->mKnobPos = 0.996f;
  h->mPressAmount = 0.9951f;
  h->mLastAnimTime = anim::Now();
  h->PrepareLayout(h->mSwitchFrame);
  EXPECT_EQ(h->mKnobPos, 1.0f);
  EXPECT_EQ(h->mPressAmount, 1.0f);
  EXPECT_FLOAT_EQ(h->mKnobFrame->size.x, 16.02f); // 14.04 + 2 × 0.99: the full track height less the inset
}

TEST_F(CheckboxTest, StylesSizesAndColours)
{
  const Theme& t = Theme::Get();
  Checkbox* c = Add<Checkbox>(window.get(), "c");
  EXPECT_EQ(c->mFrame.size.x, 200.0f);
  EXPECT_EQ(c->mFrame.sizeTypeX, uint8_t(UISizeType::ByContent));
  EXPECT_EQ(c->mFrame.bgColor, t.CheckboxBg);
  EXPECT_EQ(GlyphOf(c->mCheckFrame), "check");
  EXPECT_EQ(c->mCheckFrame->glyphColor, kClear);
  EXPECT_EQ(c->mTextFrame->padding.x, 6.0f);
  Global("w", c);
  EXPECT_EQ(Error("assert(w.checkboxType == 0 and w.value == false and w.text == '')\n"
                  "w.checkboxType = 'Switch'; assert(w.checkboxType == 1)"),
            "");
  // 32 × 25 / 14 = 57.14, rounded to whole units. Header's switch keeps the fraction, the Checkbox
  // does not.
  EXPECT_EQ(c->mFrame.size.x, 57.0f);
  EXPECT_EQ(c->mFrame.size.y, 32.0f);
  EXPECT_EQ(c->mBoxFrame->posType, uint8_t(UIPosType::Fixed));
  EXPECT_EQ(c->mBoxFrame->rounding, 1000.0f);
  EXPECT_EQ(c->mBoxFrame->glyphColor, t.ButtonBgNormal);
  const struct
  {
    const char* code;
    float w, h;
    const char* error;
  } sizes[] = {
    {"w.switchHeight = 40", 71, 40, ""},
    {"w.switchHeight = 0", 71, 40, ""},
    {"w.switchHeight = -3", 71, 40, ""},
    {"w.switchHeight = 14", 25, 14, ""},
    // Any value not above 0 is ignored without an error, NaN too; an infinite one is held
    // to the style cap.
    {"w.switchHeight = 0/0", 25, 14, ""},
    {"w.switchHeight = -math.huge", 25, 14, ""},
    {"w.switchHeight = math.huge", 1785714, 1.0e6f, ""},
    {"w.switchHeight = 14", 25, 14, ""},
  };
  // The rows run in order on one widget, so an ignored height repeats the size of the row before.
  // Widths are rounded: 40 gives 71.43 and so 71, 14 gives exactly 25, and the capped 1.0e6 gives
  // 1785714. The last row brings the height back to 14 for the check after the loop.
  for (const auto& s : sizes) {
    SCOPED_TRACE(s.code);
    EXPECT_EQ(Error(s.code), s.error);
    EXPECT_EQ(c->mFrame.size.x, s.w);
    EXPECT_EQ(c->mFrame.size.y, s.h);
    EXPECT_EQ(c->mFrame.sizeTypeX, uint8_t(UISizeType::Units));
  }
  EXPECT_EQ(Error("assert(w.switchHeight == 14)"), "");
  // Type names are case-sensitive: 'Switch' was accepted above, 'switch' is an error. Numbers are
  // not checked against the known types; 7 is stored and reads back as 7.
  EXPECT_EQ(Error("w.checkboxType = 'switch'"), "Checkbox::SetCheckboxType - invalid type: switch");
  EXPECT_EQ(Error("w.checkboxType = 7; assert(w.checkboxType == 7)"), "");
  EXPECT_EQ(GlyphOf(c->mCheckFrame), "check"); // any type but 1 draws as Normal
  EXPECT_EQ(c->mBoxFrame->posType, uint8_t(UIPosType::Inline));

  // Hover and checked colours of both styles.
  c->SetCheckboxType(0);
  c->OnHoverStart();
  EXPECT_EQ(c->mBoxFrame->glyphColor, t.CheckboxHover);
  c->OnHoverEnd();
  EXPECT_EQ(c->mBoxFrame->glyphColor, t.Checkbox);
  c->SetChecked(true);
  EXPECT_EQ(c->mCheckFrame->glyphColor, t.CheckChecked);
  // Changing the style of a box that is already checked puts the knob at its end at once, with no
  // easing from 0. mCheckFrame is the tick in the normal style and the knob in this one, hence the
  // white expected below.
  c->SetCheckboxType(1);
  EXPECT_EQ(c->mKnobPos, 1.0f);
  EXPECT_EQ(c->mBoxFrame->glyphColor, t.ButtonBgSuggest);
  c->OnHoverStart();
  EXPECT_EQ(c->mBoxFrame->glyphColor, anim::Brighten(t.ButtonBgSuggest));
  EXPECT_EQ(c->mCheckFrame->glyphColor, Colori(255, 255, 255, 255));

  // The widget's text colour is not the label's.
  c->SetLabelText("Label");
  const Colori label = c->mTextFrame->text->color;
  c->SetTextColor(Colori(1, 1, 1, 255));
  EXPECT_EQ(c->mTextFrame->text->color, label);
  c->SetFontSize(2.0f);
  EXPECT_EQ(c->mTextFrame->text->pxSize, 40.0f);

  // No value: the mark is translucent whatever the value; clearing restores it.
  EXPECT_EQ(Error("w.value = UINoValue()"), "");
  EXPECT_EQ(c->mCheckFrame->glyphColor, Colori(255, 255, 255, 64));
  // The refused nil still ends the no-value state and restores the full mark colour, while checked
  // keeps the true it had before.
  EXPECT_EQ(Error("w.value = nil"), "Checkbox::SetValue: value is not bool");
  EXPECT_FALSE(c->mShowNoValue);
  EXPECT_EQ(c->mCheckFrame->glyphColor, Colori(255, 255, 255, 255));
  EXPECT_TRUE(c->checked);
}

TEST_F(CheckboxTest, PressesClicksAndDrags)
{
  Checkbox* c = Add<Checkbox>(window.get(), "c");
  Bind(c, {5, 6, 7, 11});
  // Normal: a completed press toggles, OnValueChange before OnPress; a cancel restores.
  Click(c);
  EXPECT_EQ(TakeLog(), (Strings{"c:5", "c:11=true", "c:7"}));
  EXPECT_TRUE(c->checked);
  // The press start only highlights the mark. The value changes when the press completes, so the
  // cancel has nothing to undo but the colour and raises no 11.
  c->NotifyPressStart(&c->mFrame, Vec2f(0, 0), 1);
  EXPECT_EQ(c->mCheckFrame->glyphColor, Theme::Get().CheckHighlight);
  c->NotifyPressCancel();
  EXPECT_EQ(TakeLog(), (Strings{"c:5", "c:6"}));
  EXPECT_TRUE(c->checked);
  EXPECT_EQ(c->mCheckFrame->glyphColor, Theme::Get().CheckChecked);

  // Switch at UI scale 2: 57 × 32 units are 114 × 64 px; the knob travels 25 units.
  gScale = 2.0f;
  c->SetChecked(false);
  c->SetCheckboxType(1);
  // No layout runs here, so the rectangle and pixel size are filled in by hand; the drag needs
  // them to turn pointer pixels into a knob position.
  c->mFrame.rect = {100, 0, 214, 64};
  c->mFrame.pixelSize = Vec2f(114, 64);
  const struct
  {
    const char* name;
    std::vector<float> moves; // pointer x in px
    bool cancel;
    Strings trace;
    bool checked;
  } cases[] = {
    {"click", {}, false, {"c:5", "c:11=true", "c:7"}, true},
    {"click with a small move", {106}, false, {"c:5", "c:11=false", "c:7"}, false},
    {"dragged to the on end", {107, 200}, false, {"c:5", "c:11=true", "c:7"}, true},
    {"dragged to the off end, let go outside", {50}, true, {"c:5", "c:11=false", "c:6"}, false},
    {"dragged less than half way", {140}, false, {"c:5", "c:7"}, false},
    {"cancelled click", {}, true, {"c:5", "c:6"}, false},
  };
  // The rows share the value, starting unchecked. A drag sets the value by the side of the middle
  // the knob is on, and does so on a cancel too; a cancelled click changes nothing. At x = 140 the
  // pointer is 20 units in, which puts the knob at (20 - 16) / 25 = 0.16: still off, so no 11 is
  // raised.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    c->NotifyPressStart(&c->mFrame, Vec2f(100, 10), 1);
    for (float x : k.moves) c->NotifyMouseMove(&c->mFrame, Vec2f(x, 10));
    if (k.cancel) c->NotifyPressCancel();
    else c->NotifyPress(&c->mFrame, Vec2f(0, 0));
    EXPECT_EQ(TakeLog(), k.trace);
    EXPECT_EQ(c->checked, k.checked);
    EXPECT_FALSE(c->mDragging);
    // Without a layout pass nothing eases the knob, so it is moved to its resting place by hand
    // before the next row.
    c->mKnobPos = c->checked ? 1.0f : 0.0f;
  }
  // The threshold is ScalePx(3): 6 px at scale 2.
  c->NotifyPressStart(&c->mFrame, Vec2f(100, 10), 1);
  c->NotifyMouseMove(&c->mFrame, Vec2f(106, 10));
  EXPECT_FALSE(c->mDragging);
  c->NotifyMouseMove(&c->mFrame, Vec2f(107, 10));
  EXPECT_TRUE(c->mDragging);
  // The knob's centre follows the pointer: x = 3.52 + 12.48 + 0.5 × 25 units from the left.
  c->NotifyMouseMove(&c->mFrame, Vec2f(100 + 2 * 28.5f, 10));
  EXPECT_NEAR(c->mKnobPos, 0.5f, 0.021f);
  c->NotifyPressCancel();
  TakeLog();
  // Moves without a press do nothing.
  c->NotifyMouseMove(&c->mFrame, Vec2f(200, 10));
  EXPECT_FALSE(c->mDragging);
}

TEST_F(CheckboxTest, KnobGeometryAndEasing)
{
  Checkbox* c = Add<Checkbox>(window.get(), "c");
  c->SetCheckboxType(1);
  c->mFrame.pixelSize = Vec2f(57, 32);
  c->PrepareLayout(c->mBoxFrame); // only the own frame animates
  EXPECT_EQ(c->mLastAnimTime, 0.0);
  c->PrepareLayout(&c->mFrame);
  // For a height of 32 the inset is 3.52 and the knob 24.96, the same 0.11 and 0.78 shares as in
  // the Header's switch.
  const float h = 32, m = 0.11f * h, d = h - 2 * m;
  EXPECT_FLOAT_EQ(c->mCheckFrame->size.x, d);
  EXPECT_FLOAT_EQ(d / h, 0.78f);
  EXPECT_FLOAT_EQ(c->mCheckFrame->pos.x, m);
  EXPECT_FLOAT_EQ(c->mCheckFrame->pos.y, m);
  EXPECT_EQ(c->mCheckFrame->posType, uint8_t(UIPosType::Fixed));

  // Laid out once, a value set by script eases; pressed, the knob grows to 0.89 h.
  c->SetChecked(true);
  EXPECT_EQ(c->mKnobPos, 0.0f);
  // The Checkbox takes its pressed state from the host's pointer data, where the Header has a flag
  // of its own. The entry is reset further down so the widget no longer counts as pressed.
  GetUIHost().Pointer().mPressed = c->mSelf;
  c->mLastAnimTime = anim::Now() - 10.0;
  c->PrepareLayout(&c->mFrame);
  EXPECT_NEAR(c->mKnobPos, 1.0f - std::exp(-19.0f * 0.05f), 1e-5);
  EXPECT_NEAR(c->mPressAmount, 1.0f - std::exp(-30.0f * 0.05f), 1e-5);
  c->mPressAmount = 1.0f;
  c->mKnobPos = 0.999f;
  c->PrepareLayout(&c->mFrame);
  EXPECT_EQ(c->mKnobPos, 1.0f);
  // Fully pressed, the knob gains one inset: 24.96 + 3.52 = 28.48, or 0.89 of 32. Its travel is 57
  // - 24.96 - 7.04 = 25, and half the growth is taken off again, so x is 25 + 3.52 - 1.76 = 26.76.
  EXPECT_FLOAT_EQ(c->mCheckFrame->size.x / h, 0.89f);
  EXPECT_FLOAT_EQ(c->mCheckFrame->pos.x, (57 - d - 2 * m) + m - m / 2);
  EXPECT_FLOAT_EQ(c->mCheckFrame->pos.y, m / 2);
  // While dragged the knob stays where the pointer put it.
  c->mDragging = true;
  // The box is checked and the clock is 10 s old, so easing would pull the knob from 0.3 towards
  // 1. The drag flag has to stop that, or the knob would slip away from the pointer.
  c->mKnobPos = 0.3f;
  c->mLastAnimTime = anim::Now() - 10.0;
  c->PrepareLayout(&c->mFrame);
  EXPECT_EQ(c->mKnobPos, 0.3f);
  GetUIHost().Pointer().mPressed.reset();
  c->mDragging = false;

  // Before its first layout a switch set by script shows the end position at once.
  Checkbox* fresh = Add<Checkbox>(window.get(), "f");
  // The style is set before the value, and no PrepareLayout call has run on this widget. That is
  // the difference from the box above, whose knob stayed at 0 after SetChecked and eased from
  // there.
  fresh->SetCheckboxType(1);
  fresh->SetChecked(true);
  EXPECT_EQ(fresh->mKnobPos, 1.0f);
  EXPECT_EQ(fresh->mBoxFrame->glyphColor, Theme::Get().ButtonBgSuggest);
}

} // namespace
} // namespace ke::ui
