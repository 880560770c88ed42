// Selectbox: the selection and its displayed text, the list window through a stand-in
// manager host (rows, choosing a row, the press cycle that releases hidden lists), the
// record and the destroyed-widget table.
#include "ValueWidgetTestUtil.h"

#include "PUI/Widget/Inputbox.h" // RunFrameThreadTasks

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace ke::ui {
namespace {

using test::U16;

// What the manager would do for the list: windows it owns, shown where asked.
struct FakeManager : DefaultUIHost
{
  // Owns the windows it creates; the raw pointers handed out stay valid until DeleteWindow or
  // Reset drops the entry.
  static inline std::vector<std::shared_ptr<Window>> windows;
  static inline Vec2f lastPos{0.0f, 0.0f};
  Window* CreateWindow(const std::string& name) override
  {
    auto w = std::make_shared<Window>();
    w->mSelf = w;
    w->mName = name;
    windows.push_back(w);
    return w.get();
  }
  void DeleteWindow(Window* w) override
  {
    auto it = std::find_if(windows.begin(), windows.end(), [w](const auto& p) { return p.get() == w; });
    // A window that is not listed, or was deleted before, is ignored.
    if (it == windows.end()) return;
    // Holds a reference across the erase, so the window cannot be freed before DestroyTop has
    // finished with it.
    std::shared_ptr<Window> keep = *it;
    windows.erase(it);
    test::DestroyTop(*keep);
  }
  void PopupWindow(Window* popup, Widget* owner, const Vec2f& pos) override
  {
    popup->SetVisible(true);
    // Only an owner that is itself a window becomes the opener; for another widget the opener is
    // left as it was.
    if (owner && owner->GetType() == Window::kType) popup->opener = std::static_pointer_cast<Window>(owner->mSelf);
    lastPos = pos;
  }
  PopupPlacement PlacePopup(float, float end, float size, float, float gap, float, float) const override
  {
    // Places the popup after the end edge and keeps its size, with no check against the screen. A
    // box ending at 230 with a gap of 5 puts the list at 235.
    return PopupPlacement{end + gap, size, false};
  }
  Vec2f GetScreenSize() const override { return Vec2f(1920.0f, 1080.0f); }
  void HideWindow(Window* w) override { w->SetVisible(false); }
  void Install() { InstallUIHost(this); }
  // What the manager does with popups when a press lands outside them.
  static void HidePopups()
  {
    // Hiding leaves the window in the list. Its release is a separate step that the tests trigger
    // with RunFrameThreadTasks.
    for (const auto& w : windows)
      if (w->IsPopup()) w->SetVisible(false);
  }
  void Reset()
  {
    // The list is moved out first: if destroying a window leads back to DeleteWindow, that finds
    // nothing and returns instead of changing the vector being walked.
    std::vector<std::shared_ptr<Window>> all = std::move(windows);
    windows.clear();
    for (const auto& w : all) test::DestroyTop(*w);
    RemoveUIHost(this);
  }
};

class SelectboxTest : public test::ValueWidgetTest
{
protected:
  void SetUp() override
  {
    ValueWidgetTest::SetUp();
    // Installed after the base SetUp and removed before the base TearDown, so the two setups nest.
    manager.Install();
  }
  void TearDown() override
  {
    // Pending list releases run while the manager is still installed, and none is left over for
    // the next test.
    RunFrameThreadTasks();
    manager.Reset();
    ValueWidgetTest::TearDown();
  }
  FakeManager manager;
  Selectbox* Box(const char* values = "{'a', 'b', 'c'}")
  {
    Selectbox* s = AddScripted<Selectbox>();
    // The left edge 100 and the bottom edge 230 are what the popup position is later checked
    // against.
    s->mFrame.rect = {100.0f, 200.0f, 300.0f, 230.0f};
    EXPECT_EQ(Error(std::string("w.values = ") + values), "");
    return s;
  }
  // One press on the box as the manager delivers it.
  static void Press(Widget& w)
  {
    // Popups are hidden before the box gets its press, so a box whose list was open finds it
    // already hidden. It must still treat that press as closing the list, not as a request to open
    // a new one.
    FakeManager::HidePopups();
    w.OnPressStart(&w.mFrame, Vec2f(0, 0), 1);
    w.OnPress(&w.mFrame, Vec2f(0, 0));
  }
  static std::string Shown(Selectbox& s) { return s.mTextFrame->GetText(); }
};

TEST_F(SelectboxTest, SelectionAndDisplayedText)
{
  Selectbox* s = AddScripted<Selectbox>();
  EXPECT_EQ(Shown(*s), "");
  // Index 0 reads as 1 in script, even with no entries to select.
  EXPECT_EQ(Eval("return w.value").As<int64_t>(), 1);
  // The number and the boolean are skipped and the strings close up, so "b" ends at index 1 and
  // "c" at index 2.
  ASSERT_EQ(Error("w.values = {'a', 5, 'b', true, 'c'}"), "");
  EXPECT_EQ(s->mValues, (std::vector<std::string>{"a", "b", "c"}));
  // Script values count from one and mIndex from zero. Fractions are cut toward zero, so 2.9 gives
  // index 1 and -0.5 gives index -1. An index outside the list is kept and shows "no value": 4 is
  // stored as 3. The smallest integer stays put instead of wrapping when one is subtracted, 1e300
  // is limited to the largest integer before the subtraction, and NaN counts as 0.
  const struct
  {
    const char* code;
    const char* shown;
    int64_t index;
    const char* valueStr;
  } cases[] = {
    {"w.value = 2", "b", 1, "b"},
    {"w.value = 2.9", "b", 1, "b"},
    {"w.value = 1.5", "a", 0, "a"},
    {"w.value = -0.5", "no value", -1, ""},
    {"w.value = 0", "no value", -1, ""},
    {"w.value = 4", "no value", 3, ""},
    {"w.value = math.mininteger", "no value", INT64_MIN, ""},
    {"w.value = 1e300", "no value", INT64_MAX - 1, ""},
    {"w.value = 0/0", "no value", -1, ""},
    {"w.valueStr = 'c'", "c", 2, "c"},
    {"w.valueStr = 'zz'", "c", 2, "c"},
    {"w.values = {'x', 'y', 'z', 'x'}", "z", 2, "z"},
    {"w.valueStr = 'x'", "x", 0, "x"},
    {"w.value = NoValue", "(mixed values)", 0, "x"},
    {"w.values = {'p', 'q'}", "p", 0, "p"},
  };
  // The cases build on each other. An unknown string leaves "c" selected, and the new four-entry
  // list keeps index 2, which now shows "z". Of the two "x" entries the first is chosen. NoValue
  // changes only the shown text, since index 0 and its string remain, and assigning a new list
  // ends that state.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // ASSERT, because a case that failed to run would leave the wrong starting state for those
    // after it.
    ASSERT_EQ(Error(c.code), "");
    EXPECT_EQ(Shown(*s), c.shown);
    EXPECT_EQ(s->mIndex, c.index);
    EXPECT_EQ(s->GetValueStr(), c.valueStr);
  }
  EXPECT_EQ(Eval("local t = w.values; return #t .. t[1] .. t[2]").As<std::string>(), "2pq");
  // Leaves index 1 selected, which the refused assignments below must not change.
  EXPECT_EQ(Eval("w.value = 2; return w.value").As<int64_t>(), 2);

  // Wrong types: the no-value state is cleared first, nothing else changes.
  ASSERT_EQ(Error("w.value = NoValue"), "");
  for (const char* code : {"w.value = 'b'", "w.value = nil", "w.value = {}"}) {
    SCOPED_TRACE(code);
    EXPECT_NE(Error(code).find("Selectbox::SetValue : Invalid value type"), std::string::npos) << Error(code);
    EXPECT_FALSE(s->mShowNoValue);
    EXPECT_EQ(s->mIndex, 1);
  }
  EXPECT_NE(Error("w.values = 5").find("Selectbox::SetValues: value is not a table"), std::string::npos);

  // Script assignments raise no OnValueChange.
  CountValueEvents(*s);
  ASSERT_EQ(Error("w.value = 1; w.valueStr = 'q'; w.values = {'q'}"), "");
  EXPECT_EQ(Global("changes"), 0);
}

TEST_F(SelectboxTest, StyleRefreshKeepsTheButtonColourAndShowsTheEntry)
{
  Selectbox* s = Box();
  ASSERT_EQ(Error("w.value = NoValue"), "");
  // The refresh writes the selected entry's text, so the mixed-values text set just above gives
  // way to "a".
  s->RefreshStyle();
  EXPECT_EQ(s->mFrame.glyphColor, Theme::Get().ButtonBgNormal);
  EXPECT_EQ(Shown(*s), "a");
  Colorbox* c = window->AddChild<Colorbox>();
  c->RefreshStyle();
  EXPECT_EQ(c->mFrame.glyphColor, Theme::Get().ButtonBgNormal);
}

TEST_F(SelectboxTest, ListRowsAndChoosingARow)
{
  Selectbox* s = Box();
  s->SetFontSize(1.5f);
  // Value 2 is index 1, so the second row is expected to carry the Normal button type and the
  // others Transparent.
  ASSERT_EQ(Error("w.value = 2"), "");
  CountValueEvents(*s);
  Press(*s);
  Window* list = s->GetListWindow();
  ASSERT_NE(list, nullptr);
  EXPECT_TRUE(list->IsVisible());
  EXPECT_FALSE(list->header);
  EXPECT_FALSE(list->resizable);
  EXPECT_FALSE(list->placeByOpener);
  EXPECT_EQ(FakeManager::lastPos, Vec2f(100.0f, 235.0f)); // below the box, 5 px gap
  ASSERT_EQ(list->mChildren.size(), 3u);
  const char* names[] = {"1", "2", "3"};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto* row = static_cast<Button*>(list->mChildren[i].get());
    // The cast above checks nothing at run time, so this ASSERT has to stop the test before any
    // Button member is read.
    ASSERT_EQ(row->GetType(), Button::kType);
    EXPECT_EQ(row->mName, names[i]);
    EXPECT_EQ(row->text, s->mValues[i]);
    EXPECT_EQ(row->buttonType, static_cast<uint8_t>(i == 1 ? UIButtonType::Normal : UIButtonType::Transparent));
    EXPECT_TRUE(row->closeWindow && row->mIsSelectRow);
    // The row keeps the zero-based index here, although its name counts from one. Together with
    // the linked widget this tells which box and which entry a press is for.
    EXPECT_EQ(row->mIntVar, static_cast<int64_t>(i));
    EXPECT_EQ(row->mLinkedWidget.get(), s);
    EXPECT_EQ(row->GetFontSize(), 1.5f);
    EXPECT_EQ(row->mFrame.size.y, 30.0f);
  }

  // The current row: closes, no event. Another row: one event, the new text.
  const struct
  {
    size_t row;
    int changes;
    const char* shown;
  } picks[] = {{1, 0, "b"}, {2, 1, "c"}, {0, 2, "a"}};
  for (const auto& p : picks) {
    SCOPED_TRACE(p.row);
    // In the first round the list is still open from the checks above, and pressing the box again
    // would close it. Later rounds start with the list released and have to open it.
    if (!s->GetListWindow()) Press(*s);
    Window* open = s->GetListWindow();
    ASSERT_NE(open, nullptr);
    Widget& row = *open->mChildren[p.row];
    // The row is pressed directly, without hiding popups first, because this press lands inside
    // the popup.
    row.OnPressStart(&row.mFrame, Vec2f(0, 0), 1);
    row.OnPress(&row.mFrame, Vec2f(0, 0));
    EXPECT_FALSE(open->IsVisible());
    EXPECT_EQ(Global("changes"), p.changes);
    EXPECT_EQ(Shown(*s), p.shown);
    RunFrameThreadTasks(); // the hidden list is released
    EXPECT_EQ(s->GetListWindow(), nullptr);
  }
  EXPECT_EQ(Eval("return w.value").As<int64_t>(), 1);
}

TEST_F(SelectboxTest, EveryPressOnAClosedBoxOpensTheListAndAPressOnAnOpenOneClosesIt)
{
  Selectbox* s = Box();
  // Repeating the cycle shows that a released list leaves the box ready to open another.
  for (int cycle = 0; cycle < 3; ++cycle) {
    SCOPED_TRACE(cycle);
    Press(*s);
    Window* list = s->GetListWindow();
    ASSERT_NE(list, nullptr);
    EXPECT_TRUE(list->IsVisible());
    EXPECT_EQ(FakeManager::windows.size(), 1u);
    // A press on the box while its list is shown closes it and opens nothing.
    Press(*s);
    // The box lets go of its list during the press, but the manager still owns the window until
    // the frame tasks run. That is why the window count is still 1 below.
    EXPECT_EQ(s->GetListWindow(), nullptr);
    EXPECT_EQ(FakeManager::windows.size(), 1u);
    RunFrameThreadTasks();
    EXPECT_TRUE(FakeManager::windows.empty());
  }
  // Closed elsewhere (a press outside, Escape): released at the next frame, and the next
  // press on the box opens the list at once.
  Press(*s);
  FakeManager::HidePopups();
  RunFrameThreadTasks();
  EXPECT_TRUE(FakeManager::windows.empty());
  Press(*s);
  EXPECT_NE(s->GetListWindow(), nullptr);

  // An empty list opens nothing, but the text is refreshed.
  RunFrameThreadTasks();
  // The list opened above is still showing, so this press closes it and the next line releases it.
  // The press on the emptied box then starts from the closed state.
  Press(*s);
  RunFrameThreadTasks();
  // NoValue alone would show "(mixed values)". The press replaces that with "no value", as index 0
  // has no entry in an empty list.
  ASSERT_EQ(Error("w.values = {}; w.value = NoValue"), "");
  Press(*s);
  EXPECT_EQ(s->GetListWindow(), nullptr);
  EXPECT_EQ(Shown(*s), "no value");
}

TEST_F(SelectboxTest, ADestroyedBoxIsNotKeptAliveByItsList)
{
  Selectbox* s = Box();
  // A weak reference watches the box's lifetime without extending it.
  std::weak_ptr<Widget> box = s->mSelf;
  Press(*s);
  Window* list = s->GetListWindow();
  ASSERT_NE(list, nullptr);
  Widget& row = *list->mChildren[2];
  // Removing the box hides the list and clears the rows' links, but the list itself waits for the
  // frame tasks, so the row reference can still be used below.
  window->RemoveChild(s);
  EXPECT_FALSE(list->IsVisible());
  EXPECT_EQ(row.mLinkedWidget, nullptr);
  // A row pressed on a list that outlived its box chooses nothing.
  row.OnPress(&row.mFrame, Vec2f(0, 0));
  // The script global also refers to the box, so it has to be cleared and collected before the box
  // can expire.
  ASSERT_EQ(Error("w = nil; collectgarbage()"), "");
  EXPECT_TRUE(box.expired());
  RunFrameThreadTasks();
  EXPECT_TRUE(FakeManager::windows.empty());
}

TEST_F(SelectboxTest, RecordsCarryOnlyTheCommonFields)
{
  Selectbox* s = Box();
  // A selection is made on purpose, to show that neither it nor the values reach the record, while
  // the name does.
  ASSERT_EQ(Error("w.value = 3; w.name = 'pick'"), "");
  const std::string bytes = test::Saved(*s);
  EXPECT_EQ(bytes, U16(310) + U16(1) + test::CommonPart(*s));
  // The header is two 16-bit numbers, type and then version. Cutting at 2 therefore swaps the type
  // alone, cutting at 4 swaps both, and 3 bytes end in the middle of the version. Version 0 loads
  // as well as version 1.
  const struct
  {
    const char* name;
    std::string bytes;
    const char* error;
  } cases[] = {
    {"version 1", bytes, ""},
    {"version 0", U16(310) + U16(0) + bytes.substr(4), ""},
    {"version 2", U16(310) + U16(2) + bytes.substr(4), "XFile: LoadTypeVer: Serializable version mismatch."},
    {"other class", U16(311) + bytes.substr(2), "XFile: LoadTypeVer: Serializable type mismatch."},
    {"short", bytes.substr(0, 3), "XFile: File data load failed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Selectbox* w = nullptr;
    // The widget is handed back after a failed load too, so its untouched values and index can be
    // checked in every case.
    EXPECT_EQ(LoadError<Selectbox>(c.bytes, &w), c.error);
    EXPECT_TRUE(w->mValues.empty());
    EXPECT_EQ(w->mIndex, 0);
  }
  XNode common, node;
  s->SerializeCommon(common);
  s->Serialize(node);
  EXPECT_EQ(test::Keys(node), test::Keys(common));
  XNode in;
  XNode& root = test::Reread(node, in, "Selectbox");
  // The flag switches Serialize from writing the node to reading it.
  root.loading = true;
  Selectbox* copy = window->AddChild<Selectbox>();
  copy->Serialize(root);
  EXPECT_EQ(copy->mName, "pick");
}

TEST_F(SelectboxTest, DestroyedSelectboxRefusesEveryMember)
{
  Selectbox* s = Box();
  // The script still holds its object for the box, so each read and write below must end in an
  // error rather than reach the removed widget.
  window->RemoveChild(s);
  for (const char* code : {"return w.value", "w.value = 1", "return w.valueStr", "w.valueStr = 'a'", "return w.values",
                           "w.values = {}"}) {
    SCOPED_TRACE(code);
    EXPECT_NE(Error(code).find("Object is destroyed"), std::string::npos) << Error(code);
  }
}

} // namespace
} // namespace ke::ui
