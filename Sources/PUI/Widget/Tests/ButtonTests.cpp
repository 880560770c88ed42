// Button and ButtonPanel: the style colour table, the press orders as event traces, the
// icon choice and sizing, the script members and their errors, and the panel taking hover
// and presses from what it holds.
#include "Core/Tests/LogCapture.h"
#include "Core/XFile.h"
#include "PUI/UIText.h"
#include "PressWidgetTestUtil.h"

#include <optional>

namespace ke::ui {
namespace {

using namespace test;

// Drives Button and ButtonPanel through direct method calls, press and hover notifications and Lua
// snippets, then compares frame fields, stored values and event traces. Bind names the event
// numbers that a widget logs, and TakeLog returns what was logged since it was last called, so
// each check sees its own events. The globals gHovered and gScale stand in for the widget under
// the pointer and the UI scale. Error runs a script and returns its error text, empty on success,
// so a failing Lua assert shows up as a mismatch.
constexpr Colori kSentinel{1, 2, 3, 4};
constexpr Colori kClear{0, 0, 0, 0};

// Overwrites the shared theme with grey levels from 10 to 50, so a wrong colour in a failure
// message tells which theme entry was used.
class ButtonTest : public PressWidgetTest
{
protected:
  void SetUp() override
  {
    PressWidgetTest::SetUp();
    // Distinct theme colours, so no two rows of the table can pass by coincidence.
    Theme& t = Theme::Get();
    t.ButtonBgGray = Colori(10, 10, 10, 255);
    t.ButtonBgNormal = Colori(20, 20, 20, 255);
    t.ButtonBgSuggest = Colori(30, 30, 30, 255);
    t.ButtonBgHover = Colori(40, 40, 40, 255);
    t.ButtonBgPress = Colori(50, 50, 50, 255);
  }
};

// Runs each row on both widget kinds, since they must follow the same table. Type 5 never gets a
// visible background, type 6 takes its idle colour from the value, and type 9, which is no known
// style, reacts to a press only.
TEST_F(ButtonTest, StylesFollowTheStateColourTable)
{
  const Theme& t = Theme::Get();
  using C = std::optional<Colori>;
  const struct
  {
    uint8_t type;
    bool value;
    C idle, hover, press; // nullopt: the background is left as it was
  } cases[] = {
    {1, false, t.ButtonBgGray, t.ButtonBgHover, t.ButtonBgPress},
    {2, false, t.ButtonBgNormal, t.ButtonBgHover, t.ButtonBgPress},
    {3, false, t.ButtonBgSuggest, t.ButtonBgHover, t.ButtonBgPress},
    {4, false, kClear, t.ButtonBgHover, t.ButtonBgPress},
    {5, false, kClear, kClear, std::nullopt},
    {6, false, kClear, t.ButtonBgHover, t.ButtonBgPress},
    {6, true, t.ButtonBgNormal, t.ButtonBgHover, t.ButtonBgPress},
    {9, false, std::nullopt, std::nullopt, t.ButtonBgPress},
  };
  for (const auto& c : cases) {
    // The trace number joins type and value: type 6 switched on reads 61, switched off 60.
    SCOPED_TRACE(int(c.type) * 10 + c.value);
    for (int kind = 0; kind < 2; ++kind) {
      Widget* w = kind == 0 ? static_cast<Widget*>(Add<Button>(window.get(), "b"))
                            : static_cast<Widget*>(Add<ButtonPanel>(window.get(), "p"));
      auto step = [&](auto&& apply, const C& want) {
        // Painting the sentinel first separates a background that was cleared from one that was
        // not touched. A nullopt expectation turns into the sentinel below, so any write to the
        // colour fails that step.
        w->mFrame.glyphColor = kSentinel;
        apply();
        EXPECT_EQ(w->mFrame.glyphColor, want.value_or(kSentinel)) << (kind ? "panel" : "button");
      };
      if (auto* b = dynamic_cast<Button*>(w)) {
        // The fields are written directly, without SetButtonType, so the colour under test comes
        // from the method called in the step.
        b->buttonType = c.type;
        b->value = c.value;
        step([&] { b->ApplyTypeColor(); }, c.idle);
        step([&] { b->ApplyHoverColor(); }, c.hover);
      } else {
        auto* p = static_cast<ButtonPanel*>(w);
        p->buttonType = c.type;
        p->value = c.value;
        step([&] { p->ApplyTypeColor(); }, c.idle);
        step([&] { p->ApplyHoverColor(); }, c.hover);
      }
      step([&] { w->OnPressStart(&w->mFrame, Vec2f(0, 0), 1); }, c.press);
    }
  }
  // A new Button shows Normal; a pressed one ends hovered or idle by where the pointer is.
  Button* b = Add<Button>(window.get(), "b");
  EXPECT_EQ(b->mFrame.glyphColor, t.ButtonBgNormal);
  EXPECT_EQ(GlyphOf(&b->mFrame), "solid");
  gHovered = b;
  Click(b);
  EXPECT_EQ(b->mFrame.glyphColor, t.ButtonBgHover);
  gHovered = nullptr;
  Click(b);
  EXPECT_EQ(b->mFrame.glyphColor, t.ButtonBgNormal);
  b->NotifyPressStart(&b->mFrame, Vec2f(0, 0), 1);
  // The pointer is put over the button so that a cancel which looked at hover would give the hover
  // colour and fail the check.
  gHovered = b;
  b->NotifyPressCancel();
  EXPECT_EQ(b->mFrame.glyphColor, t.ButtonBgNormal); // a cancelled press ends idle
}

// Pins the order of events in a press: 5 at the start, 11 when a toggle flips, the window's hide,
// and 7 last. A handler for 7 therefore already finds the new value and a hidden window. A cancel
// logs 6 instead and flips nothing.
TEST_F(ButtonTest, PressOrdersAsEventTraces)
{
  const struct
  {
    const char* name;
    uint8_t type;
    bool closeWindow, selectRow, cancel;
    Strings trace;
    bool value;
  } cases[] = {
    {"plain", 2, false, false, false, {"b:5", "b:7"}, false},
    {"toggle", 6, false, false, false, {"b:5", "b:11=true", "b:7"}, true},
    {"toggle cancelled", 6, false, false, true, {"b:5", "b:6"}, false},
    {"closing", 2, true, false, false, {"b:5", "win:hide", "b:7"}, false},
    {"toggle row", 6, true, true, false, {"b:5", "b:11=true", "win:hide", "b:7"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The closing cases leave the window hidden, so it is shown again before each press.
    window->SetVisible(true);
    Button* b = Add<Button>(window.get(), "b");
    b->SetButtonType(c.type);
    b->closeWindow = c.closeWindow;
    b->mIsSelectRow = c.selectRow;
    // Binding comes after the setters, so the trace holds only what the press itself causes.
    Bind(b, {5, 6, 7, 11});
    b->NotifyPressStart(&b->mFrame, Vec2f(0, 0), 1);
    if (c.cancel) b->NotifyPressCancel();
    else b->NotifyPress(&b->mFrame, Vec2f(0, 0));
    EXPECT_EQ(TakeLog(), c.trace);
    EXPECT_EQ(b->value, c.value);
    window->RemoveChild(b);
  }
  // A Button in no window closes nothing.
  auto loose = std::make_shared<Panel>();
  loose->mSelf = loose;
  Button* b = Add<Button>(loose.get(), "b");
  b->closeWindow = true;
  Click(b);
  // The button is not bound here. What this would catch is a win:hide entry from the fixture's
  // window.
  EXPECT_EQ(TakeLog(), Strings{});
  DestroyTop(*loose);
}

TEST_F(ButtonTest, ToggleIconsAndTheContentLayout)
{
  Button* b = Add<Button>(window.get(), "b");
  EXPECT_EQ(b->mIconFrame, nullptr); // made on first need
  b->SetButtonType(6);
  b->SetIcon("on");
  b->SetIcon2("off");
  ASSERT_NE(b->mIconFrame, nullptr);
  // The icon frame goes in front of the label frame although it is created later, which puts the
  // icon before the text.
  EXPECT_EQ(b->mFrame.children.front(), b->mIconFrame);
  const struct
  {
    bool value;
    const char* shown;
  } flips[] = {{false, "off"}, {true, "on"}, {false, "off"}};
  // Each row is checked before its click, so the rows show the states false, true, false. The
  // third click then leaves the value true for the checks after the loop.
  for (const auto& f : flips) {
    SCOPED_TRACE(f.shown);
    EXPECT_EQ(b->value, f.value);
    EXPECT_EQ(GlyphOf(b->mIconFrame), f.shown);
    Click(b);
  }
  b->SetIcon2("");
  // The value is true at this point, so the first icon is shown and clearing the second one does
  // not disturb it.
  EXPECT_EQ(GlyphOf(b->mIconFrame), "on");
  b->SetIcon("");
  EXPECT_EQ(GlyphOf(b->mIconFrame), "");
  EXPECT_NE(b->mIconFrame, nullptr); // it keeps its place

  // Icon and text centre together only with an automatic icon size and a centred text.
  const struct
  {
    const char* text;
    float alignX, iconSize;
    bool centred;
  } layouts[] = {
    {"Go", 0.5f, 0.0f, true}, {"Go", 0.5f, 16.0f, false}, {"Go", 0.0f, 0.0f, false},
    {"Go", 0.75f, 0.0f, false}, {"", 0.5f, 0.0f, false},  {"Go", 0.3f, 0.0f, true},
  };
  b->SetIcon("on");
  // An alignment of 0.3 still counts as centred, while 0 and 0.75 do not. An empty text or an
  // explicit icon size rules centring out even at 0.5.
  for (const auto& l : layouts) {
    SCOPED_TRACE(std::string(l.text) + " " + std::to_string(l.alignX) + " " + std::to_string(l.iconSize));
    b->SetText(l.text);
    b->SetIconSize(l.iconSize);
    b->SetTextAlign(Vec2f(l.alignX, 0.5f));
    EXPECT_EQ(b->mIconTextCentered, l.centred);
    // To centre icon and text as a pair, the label must shrink to its content, or it would take up
    // the free width itself. The alignment stored on the text stays as set in both layouts.
    EXPECT_EQ(b->mTextFrame->sizeTypeX, uint8_t(l.centred ? UISizeType::ByContent : UISizeType::Percent));
    EXPECT_EQ(b->mFrame.justifyContent, uint8_t(l.centred ? UIJustify::Center : UIJustify::Start));
    EXPECT_EQ(b->mTextFrame->text->align.x, l.alignX);
  }
  b->SetIconMargin(4.0f);
  EXPECT_EQ(b->mFrame.gap.x, 4.0f);
}

// Works through the icon's side and margins. An icon alone is centred by margins: in a laid-out
// size of 100 by 50 a side of 28 gives (100 - 28) / 2 = 36 and (50 - 28) / 2 = 11. With a text,
// the padding counts on both edges: 24 - 2 * 2 = 20. At 40 high with a padding of 5 there would be
// room for 30, yet the side is 28. An explicit 40 is cut to the button's height of 30.
TEST_F(ButtonTest, IconSizesFollowTheButtonHeight)
{
  const struct
  {
    const char* name;
    float scale;
    UISizeType typeY;
    float height, laidOutPx, paddingPx, iconSize;
    const char* text;
    float alignX, side;
    Vec2f margin;
  } cases[] = {
    {"icon only, fixed 30", 1.0f, UISizeType::Units, 30, 30, 0, 0, "", 0.5f, 30, {35, 0}},
    {"icon only, by content", 1.0f, UISizeType::ByContent, 30, 50, 0, 0, "", 0.5f, 28, {36, 11}},
    {"explicit size", 1.0f, UISizeType::Units, 30, 30, 0, 16, "Go", 0.5f, 16, {0, 0}},
    {"explicit size above the height", 1.0f, UISizeType::Units, 30, 30, 0, 40, "Go", 0.5f, 30, {0, 0}},
    {"with text, inside the padding", 1.0f, UISizeType::Percent, 30, 40, 5, 0, "Go", 0.5f, 28, {0, 0}},
    {"with text, low button", 1.0f, UISizeType::Percent, 30, 24, 2, 0, "Go", 0.0f, 20, {0, 0}},
    {"scaled", 2.0f, UISizeType::Units, 30, 60, 0, 16, "Go", 0.5f, 16, {0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gScale = c.scale;
    Button* b = Add<Button>(window.get(), "b");
    b->SetText(c.text);
    b->SetIcon("icon");
    b->SetIconSize(c.iconSize);
    b->SetTextAlign(Vec2f(c.alignX, 0.5f));
    b->mFrame.size = Vec2f(100, c.height);
    b->mFrame.sizeTypeY = static_cast<uint8_t>(c.typeY);
    // These pixel values are written by hand in place of a layout pass. In the scaled row 60
    // pixels stand for 30 units, and the icon size stays in units, so 16 remains 16.
    b->mFrame.pixelSize = Vec2f(100 * c.scale, c.laidOutPx);
    b->mFrame.paddingPx = Vec2f(0, c.paddingPx);
    b->PrepareLayout(b->mTextFrame); // other frames are left alone
    // Holds even in the rows with an explicit size of 16 or 40: the icon size takes effect only
    // when PrepareLayout is given the button's own frame.
    EXPECT_EQ(b->mIconFrame->size.x, b->mFrame.size.y);
    b->PrepareLayout(&b->mFrame);
    EXPECT_EQ(b->mIconFrame->size.x, c.side);
    EXPECT_EQ(b->mIconFrame->size.y, c.side);
    EXPECT_EQ(b->mIconFrame->margin.x, c.margin.x);
    EXPECT_EQ(b->mIconFrame->margin.y, c.margin.y);
    window->RemoveChild(b);
  }
}

TEST_F(ButtonTest, ScriptMembersAndTheirErrors)
{
  Button* b = Add<Button>(window.get(), "b");
  Global("w", b);
  EXPECT_EQ(Error("assert(w.buttonType == 2 and w.value == false and w.text == '' and w.icon == '')\n"
                  "w.buttonType = 'Suggest'; assert(w.buttonType == 3)\n"
                  "w.text = 'Hi'; w.icon = 'a'; w.icon2 = 'b'; w.iconSize = 12; w.iconMargin = 3\n"
                  "w.closeWindow = true; w.multiLine = true\n"
                  "assert(w.text == 'Hi' and w.icon == 'a' and w.icon2 == 'b' and w.iconSize == 12)\n"
                  "assert(w.iconMargin == 3 and w.closeWindow and w.multiLine)"),
            "");
  EXPECT_EQ(b->text, "Hi");
  const Colori suggest = Theme::Get().ButtonBgSuggest;
  EXPECT_EQ(b->mFrame.glyphColor, suggest);
  // A number outside the styles is stored, read back and leaves the background.
  EXPECT_EQ(Error("w.buttonType = 9; assert(w.buttonType == 9)"), "");
  EXPECT_EQ(b->mFrame.glyphColor, suggest);
  // 265 is 256 + 9, so keeping the low eight bits leaves 9.
  EXPECT_EQ(Error("w.buttonType = 265; assert(w.buttonType == 9)"), ""); // eight bits
  EXPECT_EQ(Error("w.buttonType = 2.5; assert(w.buttonType == 0)"), ""); // no exact integer
  EXPECT_EQ(Error("w.buttonType = 'suggest'"), "Button::SetButtonType - invalid type: suggest");
  EXPECT_EQ(Error("w.buttonType = {}; w.buttonType = true; assert(w.buttonType == 0)"), ""); // ignored
  // A toggle is needed for what follows: it shows icon2, here 'b', while the value is false and
  // icon 'a' while it is true.
  EXPECT_EQ(Error("w.buttonType = 'Toggle'"), "");

  // The no-value marker hides the icon and stores nothing; nil is a wrong type.
  Bind(b, {11});
  EXPECT_EQ(Error("w.value = UINoValue()"), "");
  EXPECT_TRUE(b->mShowNoValue);
  EXPECT_EQ(GlyphOf(b->mIconFrame), "");
  EXPECT_EQ(Error("w.value = nil"), "Button::SetValue: value is not bool");
  // The failed assignment of nil still ended the no-value state, so the marker is dropped before
  // the type error is raised, and the icon comes back.
  EXPECT_FALSE(b->mShowNoValue);
  EXPECT_EQ(GlyphOf(b->mIconFrame), "b");
  EXPECT_EQ(Error("w.value = 1"), "Button::SetValue: value is not bool");
  EXPECT_EQ(Error("w.value = true; assert(w.value)"), "");
  EXPECT_EQ(GlyphOf(b->mIconFrame), "a");
  EXPECT_EQ(TakeLog(), Strings{}); // SetValue raises nothing

  // The text style goes to the label frame only.
  b->SetTextColor(Colori(9, 8, 7, 255));
  EXPECT_EQ(b->mTextFrame->text->color, Colori(9, 8, 7, 255));
  EXPECT_EQ(b->GetTextColor(), Colori(9, 8, 7, 255));
  EXPECT_EQ(b->mFrame.text, nullptr);
  b->SetFontSize(1.5f);
  // A font size of 1.5 comes out as 30 pixels, so one unit is 20 pixels here.
  EXPECT_EQ(b->mTextFrame->text->pxSize, 30.0f);

  // An icon the atlas lacks draws nothing and is reported once, however often it is named.
  // (A name of its own per run: the report is once per process.)
  static int run = 0;
  const std::string name = "missing" + std::to_string(++run);
  state.Globals().Set("missing", name);
  ke::test::LogCapture log;
  // Switching to 'a' and back makes the button look the missing name up a second time, which must
  // not add a report.
  EXPECT_EQ(Error("w.icon = missing; w.icon2 = ''; w.icon = 'a'; w.icon = missing"), "");
  EXPECT_EQ(b->mIconFrame->glyph, nullptr);
  // A different widget class asks for the same name, so the single report has to be shared between
  // classes and not kept per widget.
  Add<Header>(window.get(), "h")->SetButtonIcon(name);
  int reports = 0;
  // The quotes belong to the search text, so 'missing1' does not also match a report about
  // 'missing10'.
  for (const std::string& t : log.Texts()) reports += t.find("'" + name + "'") != std::string::npos;
  EXPECT_EQ(reports, 1);
}

TEST_F(ButtonTest, StyleRefreshShowsWhatARecordStored)
{
  Button* src = Add<Button>(window.get(), "src");
  src->SetText("Saved");
  src->SetIcon("on");
  src->SetButtonType(3);
  XFile f;
  src->Save(f);
  Button* b = Add<Button>(window.get(), "b");
  XFile in(f.data.data(), f.data.size());
  b->Load(in);
  // Loading only stores: the frames show the fields after the style refresh.
  EXPECT_EQ(b->text, "Saved");
  EXPECT_EQ(b->mTextFrame->GetText(), "");
  EXPECT_EQ(b->mIconFrame, nullptr);
  // The loaded type is already 3, but the background keeps the colour the new button started with
  // until RefreshStyle runs.
  EXPECT_EQ(b->mFrame.glyphColor, Theme::Get().ButtonBgNormal);
  b->RefreshStyle();
  EXPECT_EQ(b->mTextFrame->GetText(), "Saved");
  EXPECT_EQ(GlyphOf(b->mIconFrame), "on");
  EXPECT_EQ(b->mFrame.glyphColor, Theme::Get().ButtonBgSuggest);
  EXPECT_TRUE(b->mTextFrame->text->centerInkY);
  // ApplyTheme recolours the Button but leaves its children alone.
  Theme::Get().ButtonBgSuggest = Colori(77, 0, 0, 255);
  b->ApplyTheme();
  EXPECT_EQ(b->mFrame.glyphColor, Colori(77, 0, 0, 255));
}

// Presses and hover on a child travel up to the panel, the child's handler running before the
// panel's. A Button inside keeps its press to itself, so the panel neither logs nor flips.
TEST_F(ButtonTest, ButtonPanelTakesHoverAndPressesFromWhatItHolds)
{
  ButtonPanel* p = Add<ButtonPanel>(window.get(), "p");
  EXPECT_EQ(p->mFrame.size.x, 150.0f);
  EXPECT_EQ(p->mFrame.size.y, 30.0f);
  EXPECT_EQ(p->GetContentFrame(), &p->mFrame);
  p->SetButtonType(6);
  Panel* inner = Add<Panel>(p, "inner");
  Label* l = Add<Label>(inner, "l");
  Button* b = Add<Button>(p, "b");
  // The inner panel is left unbound, so it adds no entries although the label's events pass
  // through it. Events 1 and 2 are hover start and hover end.
  Bind(p, {1, 2, 5, 6, 7, 11});
  Bind(l, {5, 7});
  Bind(b, {5, 7});

  const struct
  {
    const char* name;
    Widget* target;
    Strings trace;
    bool value;
  } presses[] = {
    {"label deep inside", l, {"l:5", "p:5", "l:7", "p:11=true", "p:7"}, true},
    {"the panel itself", p, {"p:5", "p:11=false", "p:7"}, false},
    {"a button inside", b, {"b:5", "b:7"}, false},
  };
  // The value carries over from row to row: the label's press turns it on, the panel's own press
  // turns it off, and the inner button's press leaves it off.
  for (const auto& c : presses) {
    SCOPED_TRACE(c.name);
    Click(c.target);
    EXPECT_EQ(TakeLog(), c.trace);
    EXPECT_EQ(p->value, c.value);
  }

  // The pointer moving from the background onto a child: hover end, then hover again.
  const Theme& t = Theme::Get();
  p->NotifyHoverStart();
  EXPECT_TRUE(p->mHovered);
  p->NotifyHoverEnd();
  // The label has no binding for hover events, so the second p:1 in the trace is the panel
  // reacting to its child.
  l->NotifyHoverStart();
  EXPECT_EQ(TakeLog(), (Strings{"p:1", "p:2", "p:1"}));
  EXPECT_TRUE(p->mHovered);
  EXPECT_EQ(p->mFrame.glyphColor, t.ButtonBgHover);
  l->NotifyHoverEnd();
  EXPECT_EQ(TakeLog(), Strings{"p:2"});
  EXPECT_FALSE(p->mHovered);
  EXPECT_EQ(p->mFrame.glyphColor, kClear); // Toggle, off

  // ApplyTheme reaches the widgets inside.
  l->SetLabelType(1);
  // The theme changes after the label type was set, so the label can only get this colour through
  // the panel's ApplyTheme.
  Theme::Get().TextLabel = Colori(5, 6, 7, 255);
  p->ApplyTheme();
  EXPECT_EQ(l->mFrame.text->color, Colori(5, 6, 7, 255));

  Global("w", p);
  EXPECT_EQ(Error("w.buttonType = 'Gray'; assert(w.buttonType == 1)"), "");
  EXPECT_EQ(Error("w.buttonType = 'gray'"), "ButtonPanel::SetButtonType - invalid type: gray");
  EXPECT_EQ(Error("w.value = nil"), "ButtonPanel::SetValue: value is not bool");
  // The value reads false because the last press left it so and the failed nil changed nothing.
  // The marker only sets mShowNoValue.
  EXPECT_EQ(Error("w.value = UINoValue(); assert(w.value == false)"), "");
  EXPECT_TRUE(p->mShowNoValue);
  EXPECT_EQ(Error("w.value = true; assert(w.value)"), "");
  EXPECT_EQ(TakeLog(), Strings{});
}

TEST_F(ButtonTest, APanelSavedWhileHoveredLoadsHovered)
{
  ButtonPanel* src = Add<ButtonPanel>(window.get(), "src");
  src->NotifyHoverStart();
  XFile f;
  src->Save(f);
  ButtonPanel* p = Add<ButtonPanel>(window.get(), "p");
  XFile in(f.data.data(), f.data.size());
  p->Load(in);
  EXPECT_TRUE(p->mHovered);
  p->RefreshStyle();
  // RefreshStyle paints the idle colour even though mHovered was loaded as true, so flag and
  // background disagree until the next press or hover.
  EXPECT_EQ(p->mFrame.glyphColor, Theme::Get().ButtonBgNormal);
  // Until the pointer has entered and left it, a completed press ends in the hover colour.
  Click(p);
  EXPECT_EQ(p->mFrame.glyphColor, Theme::Get().ButtonBgHover);
  p->NotifyHoverStart();
  p->NotifyHoverEnd();
  Click(p);
  EXPECT_EQ(p->mFrame.glyphColor, Theme::Get().ButtonBgNormal);
}

} // namespace
} // namespace ke::ui
