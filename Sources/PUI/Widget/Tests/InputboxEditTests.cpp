// Inputbox input: the key table against SDL's codes, clipboard keys and the paste rules
// (including a clipboard answer from another thread), Up/Down steps, and scrubbing.
#include "Core/Tests/LogCapture.h"
#include "InputboxTestUtil.h"

#include <SDL_keycode.h>

#include <cmath>
#include <thread>

namespace ke::ui {
namespace {

namespace k = inputbox_key;
using test::gClipboard;
using test::gFocused;
using test::gPendingReads;

// The checks run in the compiler, so a key constant that differs from SDL's code stops the build
// instead of leaving a key that no longer matches at run time.
static_assert(k::kBackspace == SDLK_BACKSPACE && k::kTab == SDLK_TAB && k::kReturn == SDLK_RETURN &&
              k::kDelete == SDLK_DELETE);
static_assert(k::kA == SDLK_a && k::kC == SDLK_c && k::kV == SDLK_v && k::kX == SDLK_x);
static_assert(k::kInsert == SDLK_INSERT && k::kHome == SDLK_HOME && k::kEnd == SDLK_END);
static_assert(k::kRight == SDLK_RIGHT && k::kLeft == SDLK_LEFT && k::kDown == SDLK_DOWN && k::kUp == SDLK_UP);
static_assert(k::kKeypadEnter == SDLK_KP_ENTER);
static_assert(k::kLeftCtrl == SDLK_LCTRL && k::kLeftShift == SDLK_LSHIFT && k::kLeftAlt == SDLK_LALT);
static_assert(k::kRightCtrl == SDLK_RCTRL && k::kRightShift == SDLK_RSHIFT && k::kRightAlt == SDLK_RALT);

// Each case starts with a fresh unfocused box and with the script counters for changes and commits
// at 0, so the counts checked below are totals for that case.
class InputboxEditTest : public test::InputboxFixture
{
protected:
  // Answers the i-th clipboard request of the case on the calling thread. Answered requests stay
  // in the list, so the indices keep counting up, and at() throws if the key press made no such
  // request.
  void Deliver(size_t i, const std::string& text) { gPendingReads.at(i)(text); }
  // Presses on frame at the origin and moves through the x positions (y 0).
  void PressAndMove(UIFrame* frame, std::initializer_list<Vec2f> points, std::set<uint32_t> held = {})
  {
    // The press itself happens with no key held; the held set applies to the moves alone. The
    // press is left open, so the caller must end it with NotifyPress or NotifyPressCancel.
    box->NotifyPressStart(frame, Vec2f(0.0f, 0.0f), 1);
    test::gHeld = std::move(held);
    for (const Vec2f& p : points) box->NotifyMouseMove(frame, p);
    test::gHeld.clear();
  }
};

TEST_F(InputboxEditTest, ClipboardKeys)
{
  // Left and right modifiers are mixed across the rows on purpose of coverage: Shift is the right
  // one here, and one copy row holds the right Ctrl.
  const std::set<uint32_t> ctrl{k::kLeftCtrl}, shift{k::kRightShift};
  const struct
  {
    const char* what;
    uint32_t key;
    std::set<uint32_t> held;
    bool select; // select "ell" first
    const char* clipboard;
    const char* text;
    // Clipboard requests the key must make. The paste rows are never answered here, which is why
    // their text stays "hello".
    size_t reads;
  } cases[] = {
    {"Ctrl+C without selection copies all", k::kC, ctrl, false, "hello", "hello", 0},
    {"Ctrl+X without selection copies all, keeps it", k::kX, ctrl, false, "hello", "hello", 0},
    {"Ctrl+X cuts the selection", k::kX, ctrl, true, "ell", "ho", 0},
    {"Ctrl+Insert copies", k::kInsert, {k::kRightCtrl}, true, "ell", "hello", 0},
    {"Shift+Delete cuts", k::kDelete, shift, true, "ell", "ho", 0},
    {"Delete deletes", k::kDelete, {}, true, "", "ho", 0},
    {"Shift+Insert pastes", k::kInsert, shift, false, "", "hello", 1},
    {"Ctrl+V pastes", k::kV, ctrl, false, "", "hello", 1},
    {"Ctrl+Shift+C does nothing", k::kC, {k::kLeftCtrl, k::kLeftShift}, true, "", "hello", 0},
    {"Ctrl+Alt+V does nothing", k::kV, {k::kLeftCtrl, k::kRightAlt}, false, "", "hello", 0},
    {"Ctrl+A selects all", k::kA, ctrl, false, "", "hello", 0},
  };
  Focus(box);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    box->mFrame.text->SetText("hello");
    // Brings textValue level with the shown text. On a cut row the later check of textValue can
    // then pass only if the key press itself parsed the shortened text.
    box->ParseText();
    box->mFrame.text->SetCaret(0);
    if (c.select) {
      // Caret at 1 and extension to 4 cover the characters 1 to 3, "ell", so a cut or delete
      // leaves "h" and "o".
      box->mFrame.text->SetCaret(1);
      box->mFrame.text->ExtendSelection(4);
    }
    gClipboard.clear();
    gPendingReads.clear();
    Key(box, c.key, c.held);
    EXPECT_EQ(gClipboard, c.clipboard);
    EXPECT_EQ(Shown(box), c.text);
    EXPECT_EQ(box->textValue, c.text) << "a cut is parsed";
    EXPECT_EQ(gPendingReads.size(), c.reads);
  }
  // Looks at what the last row left behind, so the Ctrl+A row has to stay at the end of the table.
  EXPECT_EQ(box->mFrame.text->GetSelectedText(), "hello");
}

TEST_F(InputboxEditTest, PasteAppliesOnlyToTheRequestThatIsStillCurrent)
{
  Focus(box);
  Key(box, k::kV, {k::kLeftCtrl});
  Deliver(0, "ab");
  EXPECT_EQ(Shown(box), "") << "nothing is applied before the frame thread runs the result";
  // The answer only queued a task. Running the frame thread's tasks is what edits the box, and the
  // return value counts the tasks run.
  EXPECT_EQ(RunFrameThreadTasks(), 1u);
  EXPECT_EQ(Shown(box), "ab");
  EXPECT_EQ(box->textValue, "ab");
  EXPECT_EQ(Global("changes"), 1);

  // A later request makes the earlier answer stale.
  Key(box, k::kV, {k::kLeftCtrl});
  // Requests 1 and 2 are now both open. Both get an answer, but only "Y", for the newer one, goes
  // in at the caret after "ab".
  Key(box, k::kV, {k::kLeftCtrl});
  Deliver(1, "X");
  Deliver(2, "Y");
  RunFrameThreadTasks();
  EXPECT_EQ(Shown(box), "abY");

  // The focus went before the answer came; an empty clipboard inserts nothing.
  Key(box, k::kV, {k::kLeftCtrl});
  // Request 3 is answered while the box has no focus. By the time its task runs the box is focused
  // again and request 4 exists, and "late" must still not appear.
  Unfocus();
  Deliver(3, "late");
  Focus(box);
  Key(box, k::kV, {k::kLeftCtrl});
  Deliver(4, "");
  RunFrameThreadTasks();
  EXPECT_EQ(Shown(box), "abY");

  // The box is gone when the answer comes.
  Key(box, k::kV, {k::kLeftCtrl});
  // The copied callback outlives the box. Calling it must still queue a task, hence the count of
  // 1, and that task has to cope with the box having left the window.
  auto late = gPendingReads.back();
  window->RemoveChild(box);
  box = nullptr;
  late("gone");
  EXPECT_EQ(RunFrameThreadTasks(), 1u);
}

TEST_F(InputboxEditTest, PasteFromAnotherThreadIsAppliedOnTheFrameThread)
{
  // Takes the place of the pending list: the answer comes from a second thread, inside the key
  // press. The join makes the order certain, so an edit made directly by that thread would already
  // show in the checks after Key.
  boxHost.readClipboard = [](std::function<void(const std::string&)> cb) {
    std::thread reader([cb] { cb("from the platform thread"); });
    reader.join();
  };
  Focus(box);
  Key(box, k::kV, {k::kLeftCtrl});
  EXPECT_EQ(Shown(box), "") << "the reader's thread must not edit the box";
  EXPECT_EQ(Global("changes"), 0);
  EXPECT_EQ(RunFrameThreadTasks(), 1u);
  EXPECT_EQ(Shown(box), "from the platform thread");
  EXPECT_EQ(Global("changes"), 1);
}

TEST_F(InputboxEditTest, PasteIsCappedByLineMode)
{
  // Must exist before the first paste, since the lines counted at the end are the ones it
  // collects.
  ke::test::LogCapture log;
  const struct
  {
    bool multiLine;
    size_t size;
    size_t kept;
  } cases[] = {
    {false, 70 * 1024, Inputbox::kMaxPasteSingleLine},
    {true, 3 * 1024 * 1024 / 2, Inputbox::kMaxPasteMultiLine},
    {false, 1000, 1000},
  };
  Focus(box);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    box->SetMultiLine(c.multiLine);
    box->mFrame.text->SetText("");
    box->mFrame.text->SetCaret(0);
    // Emptied for each row so that index 0 is this row's request.
    gPendingReads.clear();
    Key(box, k::kV, {k::kLeftCtrl});
    // A two-byte character straddles the cap: it is not split.
    std::string text(c.size, 'a');
    // The two bytes are one UTF-8 character, placed so that its first byte is the last one under
    // the cap. Cutting at exactly kept bytes would leave half a character, so the box must hold
    // kept - 1 bytes. The 1000-byte row is below its cap and stays whole.
    if (c.kept < c.size) {
      text[c.kept - 1] = '\xC3';
      text[c.kept] = '\xA9';
    }
    Deliver(0, text);
    RunFrameThreadTasks();
    EXPECT_EQ(Shown(box).size(), c.kept < c.size ? c.kept - 1 : c.kept);
  }
  // One line is expected for each paste that was cut, so the two oversized rows give 2 and the
  // short row adds nothing.
  size_t lines = 0;
  for (const std::string& t : log.Texts()) lines += t.find("Inputbox::Paste: clipboard text cut") != std::string::npos;
  EXPECT_EQ(lines, 2u);
}

TEST_F(InputboxEditTest, TypedTextAndEditingKeys)
{
  box->SetInputType(2);
  Focus(box);
  // With everything selected, the first typed character replaces the number the box shows.
  box->mFrame.text->SelectAll();
  Type(box, "12a");
  EXPECT_EQ(Shown(box), "12a") << "letters stay in a numeric box's text";
  EXPECT_EQ(box->intValue, 12);
  // The caret stands after the typed text, so Shift+Home selects back to the start and the next
  // character replaces all of it.
  Key(box, k::kHome, {k::kLeftShift});
  EXPECT_EQ(box->mFrame.text->GetSelectedText(), "12a");
  Type(box, "7");
  EXPECT_EQ(Shown(box), "7");
  // An empty text is no number, so the stored 7 survives it and is what the box shows again after
  // Unfocus.
  Key(box, k::kBackspace);
  EXPECT_EQ(Shown(box), "");
  Key(box, k::kTab);
  EXPECT_EQ(Shown(box), "") << "a single-line box leaves Tab alone";
  Unfocus();
  EXPECT_EQ(Shown(box), "7") << "the last number read comes back when the edit ends";

  // The type changes first because an Int box does not keep the multi-line setting, as the script
  // members show; a Text box does.
  box->SetInputType(1);
  box->SetMultiLine(true);
  Focus(box);
  box->mFrame.text->CaretToEnd();
  Key(box, k::kReturn);
  Key(box, k::kTab);
  EXPECT_EQ(Shown(box), "7\n\t");
  EXPECT_EQ(gFocused, box) << "Return in a multi-line box is a line break";
}

// The rows build on each other and must keep their order. An Int box steps by 1, or 10 with Ctrl,
// and Shift changes nothing: 0, 1, 11, 12, 11. The Float rows go on from 11 with steps of 0.1, 1
// with Ctrl and 0.01 with Shift: 11.1, 12.1, 12.11, 12.1.
TEST_F(InputboxEditTest, UpAndDownStepTheStoredNumber)
{
  const std::set<uint32_t> none, ctrl{k::kLeftCtrl}, shift{k::kLeftShift};
  const struct
  {
    uint8_t type;
    uint32_t key;
    std::set<uint32_t> held;
    double after;
  } steps[] = {
    {2, k::kUp, none, 1},      {2, k::kUp, ctrl, 11},    {2, k::kUp, shift, 12},    {2, k::kDown, none, 11},
    {3, k::kUp, none, 11.1},   {3, k::kUp, ctrl, 12.1},  {3, k::kUp, shift, 12.11}, {3, k::kDown, shift, 12.1},
  };
  Focus(box);
  for (const auto& s : steps) {
    SCOPED_TRACE(s.after);
    box->SetInputType(s.type);
    // Read after the type switch, so the difference counts the key press alone.
    const int64_t before = Global("changes");
    Key(box, s.key, s.held);
    EXPECT_DOUBLE_EQ(box->GetNumber(), s.after);
    EXPECT_TRUE(box->edited);
    EXPECT_EQ(Global("changes"), before + 1);
    EXPECT_EQ(box->mFrame.text->caret, Shown(box).size()) << "the caret ends after the value";
  }
  // A text that did not parse: the step starts from the last number.
  box->mFrame.text->SetText("junk");
  // "junk" leaves the stored 12.1 in place, so Up gives 12.2.
  box->ParseText();
  Key(box, k::kUp);
  EXPECT_EQ(Shown(box), "12.2");
}

// The step's first significant digit sets the decimals: 0.03 keeps two, so 1.23456 gives 1.23, and
// 0.003 keeps three, giving 1.235. A step of 1 or more rounds to whole numbers, and a step of zero
// or less returns the value unchanged.
TEST(InputboxRound, RoundToStepKeepsTheStepsDecimals)
{
  const struct
  {
    double value, step, rounded;
  } cases[] = {
    {1.23456, 0.03, 1.23}, {1.23456, 0.003, 1.235}, {1.5, 1.44, 2},     {-2.5, 1.44, -3}, // halves away from zero
    {7.77, 0, 7.77},       {7.77, -1, 7.77},        {0.1 + 0.2, 1e-9, 0.3}, {5.0, 1e-20, 5.0}, // 12 digits at most
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_DOUBLE_EQ(RoundToStep(c.value, c.step), c.rounded);
  }
}

TEST_F(InputboxEditTest, ScrubbingThePrefixLabelOfAnIntBox)
{
  static int starts = 0, ends = 0;
  // Statics outlive the case, so they are reset for a repeated run in the same process.
  starts = ends = 0;
  boxHost.onStartScrub = [](Inputbox*) { ++starts; };
  boxHost.onEndScrub = [](Inputbox*) { ++ends; };
  box->SetInputType(2);
  box->SetPrefixLabel("X");
  ASSERT_NE(box->prefixFrame, nullptr);
  EXPECT_EQ(box->GetCursor(box->prefixFrame), 9);
  EXPECT_EQ(box->GetCursor(&box->mFrame), 3);
  Focus(box);
  // A reference to the host's own state, so each check reads it as the latest move left it.
  const InputboxScrubState& s = GetInputboxHost().Scrub();
  // Positions are absolute, and each row adds its distance from the row before; up is negative y.
  // From (5, 0) to (10, -1) that is 5 + 1, so 1 becomes 7. Ten pixels with Shift add 1, and one
  // pixel with Ctrl adds 10.
  const struct
  {
    Vec2f to;
    std::set<uint32_t> held;
    int64_t value;
    bool scrubbing;
  } moves[] = {
    {{2, 0}, {}, 0, false},               // inside the 3-pixel threshold
    {{4, 0}, {}, 0, true},                // the drag begins without a change
    {{5, 0}, {}, 1, true},                // then a pixel to the right is 1
    {{10, -1}, {}, 7, true},              // 5 right and 1 up
    {{20, -1}, {k::kLeftShift}, 8, true}, // Shift: 1 per 10 pixels
    {{21, -1}, {k::kRightCtrl}, 18, true},
    {{22, -2}, {}, 20, true},             // diagonal up-right counts twice
  };
  box->NotifyPressStart(box->prefixFrame, Vec2f(0, 0), 1);
  EXPECT_TRUE(s.scrubMode);
  for (const auto& m : moves) {
    SCOPED_TRACE(m.value);
    test::gHeld = m.held;
    box->NotifyMouseMove(box->prefixFrame, m.to);
    test::gHeld.clear();
    EXPECT_EQ(box->intValue, m.value);
    EXPECT_EQ(s.scrubbing, m.scrubbing);
    EXPECT_EQ(Shown(box), std::to_string(m.value));
  }
  EXPECT_EQ(s.cursorKind, 9);
  // Seven moves but five changes: the one inside the threshold and the one that begins the drag
  // leave the value at 0.
  EXPECT_EQ(Global("changes"), 5);
  box->NotifyPress(box->prefixFrame, Vec2f(22, -2));
  EXPECT_EQ(Global("commits"), 1) << "a release commits once";
  EXPECT_EQ(Global("committed"), 20);
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(ends, 1);

  // Escape during a scrub: the start value again, with OnValueChange, and no commit.
  PressAndMove(box->prefixFrame, {{10, 0}, {15, 0}});
  // The move to 10 only begins the drag; the 5 pixels after it turn 20 into 25.
  EXPECT_EQ(box->intValue, 25);
  box->NotifyPressCancel();
  EXPECT_EQ(box->intValue, 20);
  EXPECT_EQ(Number("changed"), 20);
  EXPECT_EQ(Global("commits"), 1);
  EXPECT_FALSE(s.scrubbing);

  // A press that never passes the threshold ends without a commit.
  PressAndMove(box->prefixFrame, {{1, 1}});
  box->NotifyPress(box->prefixFrame, Vec2f(1, 1));
  EXPECT_EQ(Global("commits"), 1);
}

TEST_F(InputboxEditTest, ScrubbingAFloatStepsByItsWindow)
{
  box->SetInputType(3);
  box->SetPrefixLabel("X");
  Focus(box);
  // The step is 0.4 percent of the range or wrap: 0.4 for 100 and 1.44 for 360. In the wrap row 25
  // pixels must give 36. Rounding each pixel's result and going on from it would give only 25, so
  // the fractions have to carry over between moves.
  const struct
  {
    const char* what;
    Rangef range;
    double wrap;
    double start;
    int pixels;
    double after;
  } cases[] = {
    {"range (0, 100): 0.4 per pixel", {0, 100}, 0, 50, 3, 51.2},
    {"wrap 360: 1.44 per pixel in whole numbers", {}, 360, 0, 25, 36},
    {"no range at 50: whole numbers", {}, 0, 50, 1, 52},
    {"no range at 0.5: 0.03 per pixel", {}, 0, 0.5, 2, 0.56},
    {"range clamps", {0, 100}, 0, 99.5, 5, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Range and wrap are set before the start value because SetFloatValue applies them; the
    // previous row's limits would otherwise act on it.
    box->floatRange = c.range;
    box->wrap = c.wrap;
    box->SetFloatValue(c.start);
    box->NotifyPressStart(box->prefixFrame, Vec2f(0, 0), 1);
    // Passes the threshold and begins the drag without a change, so the pixels that count start at
    // x = 4.
    box->NotifyMouseMove(box->prefixFrame, Vec2f(4, 0));
    EXPECT_DOUBLE_EQ(box->floatValue, c.start);
    for (int i = 1; i <= c.pixels; ++i) box->NotifyMouseMove(box->prefixFrame, Vec2f(4.0f + i, 0));
    EXPECT_NEAR(box->floatValue, c.after, 1e-9);
    // Ends this row's scrub, so the next row begins with a new press and threshold.
    box->NotifyPress(box->prefixFrame, Vec2f(4.0f + c.pixels, 0));
  }
}

TEST_F(InputboxEditTest, RightButtonScrubAndTextPresses)
{
  box->SetInputType(2);
  Focus(box);
  box->BeginRightScrub(&box->mFrame, Vec2f(0, 0));
  // A right-button scrub makes the box the pressed widget, and the same move and release calls
  // then drive it. The move to 4 begins the drag, and 10 - 4 gives the 6 below.
  EXPECT_EQ(GetUIHost().Pointer().mPressed.get(), box);
  EXPECT_TRUE(GetInputboxHost().Scrub().rightScrub);
  box->NotifyMouseMove(&box->mFrame, Vec2f(4, 0));
  box->NotifyMouseMove(&box->mFrame, Vec2f(10, 0));
  EXPECT_EQ(box->intValue, 6);
  box->NotifyPress(&box->mFrame, Vec2f(10, 0));
  EXPECT_EQ(Global("commits"), 1);

  // A Text box is never scrubbed, from the label or the right button.
  box->SetInputType(1);
  box->SetPrefixLabel("T");
  box->BeginRightScrub(&box->mFrame, Vec2f(0, 0));
  // Null also shows that the release above let go of the box.
  EXPECT_EQ(GetUIHost().Pointer().mPressed.get(), nullptr);
  box->NotifyPressStart(box->prefixFrame, Vec2f(0, 0), 1);
  EXPECT_FALSE(GetInputboxHost().Scrub().scrubMode);
  // On a Text box a press on the label begins text editing where a number box would begin a scrub.
  EXPECT_TRUE(box->mFrame.text->editing);
  box->NotifyPress(box->prefixFrame, Vec2f(0, 0));
}

} // namespace
} // namespace ke::ui
