// The hover inspection tables: their rows in order, the rows left out by condition, the
// move to the parent while Shift is held, and the refusal of values outside the tables.
#include "PUI/Manager/UI.h"

#include "PUI/Widget/Tests/WidgetTestUtil.h"

#include "Core/Script/LuaBind.h"
#include "PUI/UIGlyph.h"

#include <gtest/gtest.h>
#include <lua.hpp>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace ke::ui {
namespace {

using Rows = std::vector<std::pair<std::string, std::string>>;

// Put straight into InputFocus().mHeldKeys, so a test holds Shift without sending a key event.
constexpr uint32_t kLeftShift = 0x400000E1u;

// Each test points the hover at one widget with SetHovered, asks the UI for a debug table and
// reads it back through Read as label and value pairs. Window, panel and button form a chain of
// three, so with the button hovered there is both a parent and a grandparent to check.
class UIInspectTest : public ::testing::Test
{
protected:
  // Must run before the first SetUp, which already creates a window, a panel and a button.
  static void SetUpTestSuite() { test::RegisterTypesOnce(); }
  void SetUp() override
  {
    ui = std::make_unique<UI>(nullptr);
    main = ui->CreateWindow("wMainWindow");
    panel = main->AddChild<Panel>();
    panel->mName = "wMain";
    button = panel->AddChild<Button>();
    button->mName = "wPlay";
  }
  void TearDown() override
  {
    // Destroys the widgets while the Lua state is still open; main, panel and button dangle from
    // here on.
    ui.reset();
  }
  // Turns a flat Lua sequence {label, value, label, value} into pairs in the same order, so four
  // entries give two rows.
  Rows Read(const lb::Object& table)
  {
    Rows rows;
    table.Push(state);
    const lua_Integer n = static_cast<lua_Integer>(lua_rawlen(state, -1));
    EXPECT_EQ(n % 2, 0);
    // i is the label's index and i + 1 the value's: with n = 4 the loop runs for 1 and 3. An odd
    // last label is skipped, having already failed the check above.
    for (lua_Integer i = 1; i + 1 <= n; i += 2) {
      lua_rawgeti(state, -1, i);
      // The label just pushed has moved the table from -1 to -2.
      lua_rawgeti(state, -2, i + 1);
      // lua_tostring gives null for anything but strings and numbers, and a std::string cannot be
      // built from null, so entries have to be text or numbers.
      rows.emplace_back(lua_tostring(state, -2), lua_tostring(state, -1));
      lua_pop(state, 2);
    }
    lua_pop(state, 1);
    return rows;
  }
  // The first matching row wins. The text "(no row)" keeps a missing row apart from one whose
  // value is empty: the unnamed panel below has Name "" but no IntVar row at all.
  static std::string Value(const Rows& rows, const std::string& label)
  {
    for (const auto& [l, v] : rows)
      if (l == label) return v;
    return "(no row)";
  }
  static std::vector<std::string> Labels(const Rows& rows)
  {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.first);
    return out;
  }

  lb::State state;
  std::unique_ptr<UI> ui;
  Window* main = nullptr;
  Panel* panel = nullptr;
  Button* button = nullptr;
};

TEST_F(UIInspectTest, NothingHoveredGivesEmptyTablesAlsoWithShift)
{
  for (bool shift : {false, true}) {
    if (shift) ui->InputFocus().mHeldKeys.insert(kLeftShift);
    EXPECT_TRUE(Read(ui->DebugFrameInfo(state)).empty());
    EXPECT_TRUE(Read(ui->DebugWidgetInfo(state)).empty());
  }
}

TEST_F(UIInspectTest, FrameRowsInOrderWithTheirConditions)
{
  UIFrame& f = button->mFrame;
  UIGlyph glyph;
  glyph.name = "Play";
  // The frame only borrows this local glyph, so the table has to be read before the test body
  // ends.
  f.glyph = &glyph;
  // The numbers set here come back as words in the cases below: scale mode 1 as "Fit", alignItems
  // 2 as "center", justifyContent 3 as "space-between" and sizeTypeX 3 as "Ratio".
  f.glyphScaleMode = 1;
  f.SetText("Go");
  f.alignItems = 2;
  f.justifyContent = 3;
  f.bgColor = Colori{255, 255, 255, 255};
  f.sizeTypeX = 3;
  f.lineBottom = 1.5f;
  ui->InputFocus().SetHovered(button, &f);
  const Rows rows = Read(ui->DebugFrameInfo(state));
  const std::vector<std::string> all = {
    "Hovered Frame", "Focused Frame", "Widget", "Visible", "EndLine", "Children", "Text", "PosType", "Pos",
    "SizeTypeX", "SizeTypeY", "Size", "MarginType", "Margin", "PaddingType", "Padding", "Gap", "AlignItems",
    "AlignSelf", "JustifyContent", "BGColor", "BorderColor", "FrameColor", "GlyphName", "GlyphColor",
    "GlyphStretch", "PosPx", "SizePx", "SizeInPx", "SizeOutPx", "MarginPx", "PaddingPx", "Rect", "ContentSize",
    "Cursor", "NextLineY"};
  EXPECT_EQ(Labels(rows), all);
  const struct {
    const char* label;
    std::string value;
  } cases[] = {
    {"Hovered Frame", std::to_string(f.serial)},
    {"Focused Frame", "0"},
    {"Widget", "Button"},
    {"Text", "Go"},
    {"SizeTypeX", "Ratio"},
    {"AlignItems", "center"},
    {"JustifyContent", "space-between"},
    {"BGColor", "255,255,255,255"},
    {"GlyphStretch", "Fit"},
    {"Pos", UI::FormatVec2(f.pos)},
    {"NextLineY", "1.500000"},
  };
  for (const auto& c : cases) EXPECT_EQ(Value(rows, c.label), c.value) << c.label;
  // Frames are named by their serials, which differ.
  EXPECT_NE(f.serial, panel->mFrame.serial);

  // Without glyph and text object those rows are left out.
  ui->InputFocus().SetHovered(panel, &panel->mFrame);
  const std::vector<std::string> labels = Labels(Read(ui->DebugFrameInfo(state)));
  // GlyphName stays even without a glyph, so 33 of the 36 rows remain.
  EXPECT_EQ(labels.size(), all.size() - 3);
  for (const char* gone : {"Text", "GlyphColor", "GlyphStretch"})
    EXPECT_EQ(std::find(labels.begin(), labels.end(), gone), labels.end()) << gone;
}

TEST_F(UIInspectTest, WidgetRowsEventsAndShiftToTheParent)
{
  // Event number 7 is shown as OnPress and 1 as OnHover. The second entry has a null function and
  // is still listed, as "[fn]".
  button->mLuaEvents.push_back({7, "PressPlay"});
  button->mEventsEx.push_back({1, nullptr});
  button->mIntVar = -3;
  button->mLinkedWidget = main->mSelf;
  ui->InputFocus().SetHovered(button, &button->mFrame);
  Rows rows = Read(ui->DebugWidgetInfo(state));
  // Every conditional row present: 14 rows and one per binding.
  EXPECT_EQ(Labels(rows), (std::vector<std::string>{"Name", "ID", "Visible", "Enabled", "Selected", "Hovered", "Focused",
                                                    "ShowNoValue", "BgFrame", "FontSize", "Children", "IntVar",
                                                    "ParentWidget", "LinkWidget", "Event", "EventEx"}));
  EXPECT_EQ(Value(rows, "LinkWidget"), "Window 'wMainWindow'");
  EXPECT_EQ(Value(rows, "Name"), "wPlay");
  EXPECT_EQ(Value(rows, "Hovered"), "true");
  EXPECT_EQ(Value(rows, "IntVar"), "-3");
  EXPECT_EQ(Value(rows, "FontSize"), "1.000000");
  EXPECT_EQ(Value(rows, "ParentWidget"), "Panel 'wMain'");
  EXPECT_EQ(Value(rows, "Event"), "OnPress -> PressPlay");
  EXPECT_EQ(Value(rows, "EventEx"), "OnHover -> [fn]");

  // Shift: the parent's rows; an unnamed grandparent is just its type name.
  ui->InputFocus().mHeldKeys.insert(kLeftShift);
  panel->mName.clear();
  rows = Read(ui->DebugWidgetInfo(state));
  EXPECT_EQ(Value(rows, "Name"), "");
  EXPECT_EQ(Value(rows, "Hovered"), "false");
  EXPECT_EQ(Value(rows, "IntVar"), "(no row)");
  EXPECT_EQ(Value(rows, "ParentWidget"), "Window 'wMainWindow'");
  // The frame table keeps naming the hovered frame and widget while it describes the parent.
  const Rows frame = Read(ui->DebugFrameInfo(state));
  EXPECT_EQ(Value(frame, "Hovered Frame"), std::to_string(button->mFrame.serial));
  EXPECT_EQ(Value(frame, "Widget"), "Button");
  EXPECT_EQ(Value(frame, "Children"), std::to_string(button->mFrame.parent->children.size()));

  // A top-level window has neither parent frame nor parent widget: it describes itself.
  ui->InputFocus().SetHovered(main, &main->mFrame);
  EXPECT_EQ(Value(Read(ui->DebugWidgetInfo(state)), "Name"), "wMainWindow");
  EXPECT_EQ(Value(Read(ui->DebugFrameInfo(state)), "Hovered Frame"), std::to_string(main->mFrame.serial));
}

TEST_F(UIInspectTest, ValuesOutsideTheNameTablesAreRefused)
{
  ui->InputFocus().SetHovered(button, &button->mFrame);
  // The lookup of the name for 9 throws, so a bad value raises an error instead of giving a row
  // with made-up text.
  button->mFrame.posType = 9;
  EXPECT_THROW(ui->DebugFrameInfo(state), std::out_of_range);
  button->mLuaEvents.push_back({18, "Late"});
  EXPECT_THROW(ui->DebugWidgetInfo(state), std::out_of_range);
}

} // namespace
} // namespace ke::ui
