// The widgets as a user sees them: the UI viewer on a private X server shows a script's
// windows, xdotool moves, clicks, drags and types into the real window, and the viewer's
// last picture and printed lines show what the widgets did. The sample plexa's window is
// loaded through the window definitions, from a copy of the plexa.
#include "UiPreviewFixture.h"

#include "Core/UI/Tests/XServerSession.h"

#include <gtest/gtest.h>

#include <stb/stb_image.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Named like the other real-window fixtures, so the test run retries it under load.
class CaptureFraming : public ke::ui::test::UiPreviewFixture
{
protected:
  void SetUp() override
  {
    UiPreviewFixture::SetUp();
    // Relative mouse mode by warping: Xvfb gives the raw-input form no motion from XTest, so
    // a scrub under xdotool would see none.
    mEnv = "SDL_MOUSE_RELATIVE_MODE_WARP=1";
  }
};
using ke::ui::test::FindRect;
using ke::ui::test::LoadPicture;
using ke::ui::test::Picture;
using ke::ui::test::Rect;

void Pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void MoveTo(const std::string& window, int x, int y)
{
  ke::test::Xdo("mousemove --window " + window + " " + std::to_string(x) + " " + std::to_string(y));
}

// A press at `from`, motion in steps to `to`, a release there: the drag a hand makes.
void Drag(const std::string& window, int button, int fromX, int fromY, int toX, int toY)
{
  MoveTo(window, fromX, fromY);
  Pause(150);
  ke::test::Xdo("mousedown " + std::to_string(button));
  Pause(150);
  constexpr int kSteps = 8;
  for (int i = 1; i <= kSteps; ++i) {
    MoveTo(window, fromX + (toX - fromX) * i / kSteps, fromY + (toY - fromY) * i / kSteps);
    Pause(60);
  }
  Pause(150);
  ke::test::Xdo("mouseup " + std::to_string(button));
  Pause(150);
}

// A press at (x, y), then motion by relative steps (the pointer is warped back while the
// viewer holds it), then the release: a scrub.
void Scrub(const std::string& window, int button, int x, int y, int stepX, int steps)
{
  MoveTo(window, x, y);
  Pause(150);
  ke::test::Xdo("mousedown " + std::to_string(button));
  Pause(150);
  for (int i = 0; i < steps; ++i) {
    ke::test::Xdo("mousemove_relative -- " + std::to_string(stepX) + " 0");
    Pause(60);
  }
  Pause(150);
  ke::test::Xdo("mouseup " + std::to_string(button));
  Pause(150);
}


// The text after "<tag>\t" on its line, empty when the tag is not there.
std::string FindValue(const std::string& output, const std::string& tag)
{
  const size_t at = output.find(tag + "\t");
  if (at == std::string::npos) return {};
  const size_t start = at + tag.size() + 1;
  return output.substr(start, output.find('\n', start) - start);
}

size_t Count(const std::string& text, const std::string& what)
{
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Pixels of one colour inside a rectangle, `inset` pixels in from its edges.
int CountColour(const Picture& pic, const Rect& r, int inset, uint8_t red, uint8_t green, uint8_t blue)
{
  int n = 0;
  for (int y = r.y + inset; y < r.y + r.h - inset; ++y)
    for (int x = r.x + inset; x < r.x + r.w - inset; ++x) n += pic.Is(x, y, red, green, blue);
  return n;
}

// The mean x of the white pixels inside a rectangle (a knob or a thumb ring), -1 without any.
int WhiteCentreX(const Picture& pic, const Rect& r)
{
  long sum = 0, n = 0;
  for (int y = r.y; y < r.y + r.h; ++y)
    for (int x = r.x; x < r.x + r.w; ++x)
      if (pic.White(x, y)) {
        sum += x;
        ++n;
      }
  return n ? int(sum / n) : -1;
}

// The sample plexa's HelloWindow, found by name through the window definitions of a copy of
// the plexa: the pointer over its button shows the hover colour, a click runs the window
// script's named press handler.
TEST_F(CaptureFraming, SamplePlexaHelloWindowHoversAndRunsItsPressHandler)
{
  if (!StartX()) GTEST_SKIP() << "Xvfb or xdotool not installed, or Xvfb did not start";
  const std::filesystem::path plexa = mDir / "plexa";
  std::filesystem::copy(std::filesystem::path(KE_SOURCE_ROOT) / "Data" / "Sdk" / "Plexa", plexa,
                        std::filesystem::copy_options::recursive);
  const std::string script = WriteScript("hello.lua", R"(
UI:OpenWindow('HelloWindow')
local function Find(w, name)
  for _, c in ipairs(w.children) do if c.name == name then return c end end
end
local function Show(tag, x) print(tag, x.posPx.x, x.posPx.y, x.sizePx.x, x.sizePx.y) end
function OnPreviewShown()
  local w = UI:WindowByName('HelloWindow')
  Show('button', Find(w, 'HelloButton'))
  Show('slider', Find(w, 'HelloSlider'))
end
)");
  const auto listing = [&] {
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(plexa))
      files.push_back(e.path().string() + " " + std::to_string(e.last_write_time().time_since_epoch().count()));
    std::sort(files.begin(), files.end());
    return files;
  };
  const std::vector<std::string> filesBefore = listing();
  Rect button;
  const auto act = [&](const std::string& shown, const std::string& window) {
    button = FindRect(shown, "button");
    if (button.w <= 0 || window.empty()) return;
    MoveTo(window, button.CentreX(), button.CentreY());
    Pause(400);
    ke::test::Xdo("click 1");
    Pause(400);
  };
  const std::string output = RunLive(script, 4, {"--assets", plexa.string(), "--size", "640x400"}, act);
  ASSERT_GT(button.w, 0) << output;
  EXPECT_GT(FindRect(output, "slider").w, 0) << output;
  EXPECT_EQ(Count(output, "HelloWindow: hello pressed"), 1u) << output;
  // The pointer stays over the button: ButtonBgHover 2C 9B F6 behind its text.
  const Picture pic = LoadPicture((mDir / "live.png").string());
  ASSERT_EQ(pic.w, 640) << output;
  const int hover = CountColour(pic, button, 3, 0x2C, 0x9B, 0xF6);
  EXPECT_GT(hover, (button.w - 6) * (button.h - 6) / 2) << output;
  // A run leaves the plexa as it found it: no file added or rewritten.
  EXPECT_EQ(listing(), filesBefore);
}

// Pressable widgets under a real pointer: a click on a switch eases its knob to the other
// end, a click on a Header's bar collapses its section (its content gone from the picture,
// the widget below moved up), and each Button style shows its colour.
TEST_F(CaptureFraming, PressableWidgetsAnswerClicksAndShowTheirStyleColours)
{
  if (!StartX()) GTEST_SKIP() << "Xvfb or xdotool not installed, or Xvfb did not start";
  const std::string script = WriteScript("pressables.lua", R"(
local w = UI:AddWindow('Pressables')
w.pos = Vec2(20, 20)
w.size = Vec2(600, 400)
w.sizing = 'px'
local buttons = {}
for _, style in ipairs({'Normal', 'Gray', 'Suggest', 'Transparent', 'Silent', 'Toggle'}) do
  local b = UI:AddButton(w)
  b.buttonType = style
  b.text = ''
  b.size = Vec2(70, 34)
  b.sizing = 'px'
  buttons[style] = b
end
buttons.Toggle.value = true
buttons.Toggle.endLine = true
local switch = UI:AddCheckbox(w)
switch.checkboxType = 'Switch'
switch.text = ''
local still = UI:AddCheckbox(w)
still.checkboxType = 'Switch'
still.text = ''
still.endLine = true
local header = UI:AddHeader(w)
header.text = 'Section'
header.endLine = true
local inside = UI:AddPanel(header)
inside.size = Vec2(200, 40)
inside.sizing = 'px'
inside.bgColor = Color(1, 0, 0, 1)
local below = UI:AddPanel(w)
below.size = Vec2(200, 20)
below.sizing = 'px'
below.bgColor = Color(0, 1, 0, 1)
local function Show(tag, x) print(tag, x.posPx.x, x.posPx.y, x.sizePx.x, x.sizePx.y) end
local function ShowAll(when)
  for style, b in pairs(buttons) do Show(when .. style, b) end
  Show(when .. 'switch', switch)
  Show(when .. 'still', still)
  Show(when .. 'header', header)
  Show(when .. 'below', below)
end
function OnPreviewShown() ShowAll('shown.') end
function OnPreviewEnd()
  ShowAll('end.')
  print('values', tostring(switch.value), tostring(still.value), tostring(header.collapsed))
end
)");
  const std::string output =
    RunLive(script, 4, {"--size", "640x440"}, [&](const std::string& shown, const std::string& window) {
      const Rect sw = FindRect(shown, "shown.switch"), header = FindRect(shown, "shown.header");
      if (sw.w <= 0 || header.w <= 0 || window.empty()) return;
      MoveTo(window, sw.CentreX(), sw.CentreY());
      Pause(200);
      ke::test::Xdo("click 1");
      Pause(200);
      MoveTo(window, header.x + header.w / 2, header.y + 12); // the bar, right of its label
      Pause(200);
      ke::test::Xdo("click 1");
      Pause(200);
      MoveTo(window, 630, 430); // off the widgets, so none shows its hover colour
    });
  ASSERT_EQ(FindValue(output, "values"), "true\tfalse\ttrue") << output;
  const Picture pic = LoadPicture((mDir / "live.png").string());
  ASSERT_EQ(pic.w, 640) << output;

  // Each style's idle colour; the clear ones show the window's background (20 2A 33).
  struct Style
  {
    const char* name;
    uint8_t r, g, b;
  };
  constexpr Style kStyles[] = {{"Normal", 0x36, 0x43, 0x4F},      {"Gray", 0x30, 0x3C, 0x48},
                               {"Suggest", 0x24, 0x91, 0xF6},     {"Transparent", 0x20, 0x2A, 0x33},
                               {"Silent", 0x20, 0x2A, 0x33},      {"Toggle", 0x36, 0x43, 0x4F}};
  for (const Style& s : kStyles) {
    SCOPED_TRACE(s.name);
    const Rect b = FindRect(output, std::string("end.") + s.name);
    ASSERT_EQ(b.w, 70) << output;
    EXPECT_GE(CountColour(pic, b, 4, s.r, s.g, s.b), (b.w - 8) * (b.h - 8) * 95 / 100);
  }

  // The clicked switch's knob rests at its right end after the easing; the other's at its left.
  const Rect sw = FindRect(output, "end.switch"), still = FindRect(output, "end.still");
  ASSERT_GT(sw.w, sw.h) << output;
  EXPECT_NEAR(WhiteCentreX(pic, sw), sw.x + sw.w - sw.h / 2, 3) << output;
  EXPECT_NEAR(WhiteCentreX(pic, still), still.x + still.h / 2, 3);

  // The section collapsed: the header shrank to its bar, its red content is gone and the
  // panel below moved up by what the header lost.
  const Rect headerBefore = FindRect(output, "shown.header"), headerAfter = FindRect(output, "end.header");
  const Rect belowBefore = FindRect(output, "shown.below"), belowAfter = FindRect(output, "end.below");
  ASSERT_GT(headerBefore.h, 40 + 30) << output;
  EXPECT_LE(headerAfter.h, 32) << output;
  EXPECT_EQ(belowBefore.y - belowAfter.y, headerBefore.h - headerAfter.h) << output;
  EXPECT_EQ(CountColour(pic, {0, 0, pic.w, pic.h}, 0, 255, 0, 0), 0);
  EXPECT_GE(CountColour(pic, belowAfter, 0, 0, 255, 0), belowAfter.w * belowAfter.h * 95 / 100);
}

// Number widgets under a real keyboard and pointer: "12.5" typed into a Float box and Tab
// commit it once; a drag on a Slider carries its thumb; a drag on a box's prefix label and a
// right-drag on a box scrub their numbers, and the number shown changes with them.
TEST_F(CaptureFraming, NumberWidgetsTakeTypingDragsAndScrubs)
{
  if (!StartX()) GTEST_SKIP() << "Xvfb or xdotool not installed, or Xvfb did not start";
  const std::string script = WriteScript("numbers.lua", R"(
local w = UI:AddWindow('Numbers')
w.pos = Vec2(20, 20)
w.size = Vec2(600, 300)
w.sizing = 'px'
local function Box(prefix)
  local b = UI:AddInputbox(w)
  b.inputType = 'Float'
  b.size = Vec2(160, 30)
  b.sizing = 'px'
  b.endLine = true
  if prefix then
    b.prefixLabel = prefix
    b.value = 10
  end
  return b
end
local typed = Box()
typed.onValueCommitEx = function(b) print('commit', b.value) end
typed.onFocusEx = function() print('focused') end
local scrubbed = Box('X')
local reference = Box('X')
local right = Box('X')
local slider = UI:AddSlider(w)
slider.range = Vec2(0, 100)
slider.size = Vec2(300, 24)
slider.sizing = 'px'
local function Show(tag, x) print(tag, x.posPx.x, x.posPx.y, x.sizePx.x, x.sizePx.y) end
function OnPreviewShown()
  Show('typed', typed) Show('scrubbed', scrubbed) Show('reference', reference) Show('right', right)
  Show('slider', slider)
end
function OnPreviewEnd()
  Show('end.slider', slider) Show('end.scrubbed', scrubbed) Show('end.reference', reference)
  print('values', typed.value, scrubbed.value, reference.value, right.value, slider.value)
end
)");
  // The viewer's time must outlast the whole act: its pauses alone take over four seconds,
  // and under load each xdotool call and the wait for the focus add to them.
  const std::string output =
    RunLive(script, 15, {"--size", "640x340"}, [&](const std::string& shown, const std::string& window) {
      const Rect typed = FindRect(shown, "typed"), scrubbed = FindRect(shown, "scrubbed");
      const Rect right = FindRect(shown, "right"), slider = FindRect(shown, "slider");
      if (typed.w <= 0 || slider.w <= 0 || window.empty()) return;
      MoveTo(window, typed.CentreX(), typed.CentreY());
      Pause(200);
      // Keys go to the focused window: under load the window manager may not have given it
      // the focus yet.
      ke::test::Xdo("windowfocus --sync " + window);
      ke::test::Xdo("click 1");
      // Typed text reaches the box only once it has the focus and the platform's text input
      // follows it (a frame later): under load that can take a while.
      for (int i = 0; i < 100 && ReadFile(mDir / "live.txt").find("focused\n") == std::string::npos; ++i) Pause(100);
      Pause(300);
      ke::test::Xdo("key ctrl+a");
      ke::test::Xdo("type --delay 60 12.5");
      Pause(100);
      ke::test::Xdo("key Tab");
      Pause(200);
      // The thumb starts at the track's left end (value 0).
      Drag(window, 1, slider.x + slider.h / 2, slider.CentreY(), slider.x + slider.w * 3 / 4, slider.CentreY());
      Scrub(window, 1, scrubbed.x + 22, scrubbed.CentreY(), 10, 8); // on the prefix label
      Scrub(window, 3, right.CentreX(), right.CentreY(), 10, 8);
      MoveTo(window, 630, 330); // off the widgets, so no hover tint or value bubble shows
    });
  const std::string values = FindValue(output, "values");
  std::istringstream in(values);
  double typed = 0, scrubbed = 0, reference = 0, right = 0, slider = 0;
  in >> typed >> scrubbed >> reference >> right >> slider;
  ASSERT_FALSE(values.empty()) << output;
  EXPECT_EQ(typed, 12.5) << output;
  EXPECT_EQ(Count(output, "commit\t"), 1u) << output;
  EXPECT_NE(output.find("commit\t12.5\n"), std::string::npos) << output;
  EXPECT_EQ(reference, 10.0);
  EXPECT_GT(scrubbed, 10.0) << output;
  EXPECT_GT(right, 10.0) << output;
  EXPECT_NEAR(slider, 75.0, 8.0) << output;

  const Picture pic = LoadPicture((mDir / "live.png").string());
  ASSERT_EQ(pic.w, 640) << output;
  // The thumb's white ring went with the pointer to three quarters of the track.
  const Rect track = FindRect(output, "end.slider");
  EXPECT_NEAR(WhiteCentreX(pic, track), track.x + track.w * 3 / 4, track.h / 2 + 4) << output;
  // The scrubbed box shows another number than its untouched twin.
  const Rect a = FindRect(output, "end.scrubbed"), b = FindRect(output, "end.reference");
  ASSERT_EQ(a.w, b.w) << output;
  int differing = 0;
  for (int y = 0; y < a.h; ++y)
    for (int x = 0; x < a.w; ++x) {
      const uint8_t* p = pic.At(a.x + x, a.y + y);
      const uint8_t* q = pic.At(b.x + x, b.y + y);
      differing += p[0] != q[0] || p[1] != q[1] || p[2] != q[2];
    }
  EXPECT_GT(differing, 40);
}

} // namespace
