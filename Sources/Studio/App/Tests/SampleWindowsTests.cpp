// The sample plexa's two client windows in the real studio on GL, as a user sees them: the
// HelloWindow and the "Widgets" window on either side of the world, their labels readable (a readback
// against FreeType's rendering of the same text), and real input through xdotool reaching
// their Buttons, the Slider's knob, the Selectbox's list and a Graph that scrolls.
#include "StudioWindowFixture.h"
#include "TextReference.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

namespace ke::studio::test {
namespace {

namespace fs = std::filesystem;

// Inserts Lua before a copied window script's final "return self"; false when there is none.
bool AddToWindowScript(const fs::path& script, const std::string& lua)
{
  return InsertBeforeLast(script, "return self", lua);
}

// Every 30 frames the window logs its own rectangle and its children's, in window pixels:
// "Rect <tag> <index> <name> x y w h |<text>|" (index 0 is the window).
std::string RectReport(const std::string& tag)
{
  return "local sampleUpdate = self.Update\n"
         "local reportFrames = 0\n"
         "local function px(v) return string.format('%d', math.floor(v + 0.5)) end\n"
         "local function report(i, c)\n"
         "  local ok, text = pcall(function() return c.text end)\n"
         "  if not ok or type(text) ~= 'string' then text = '' end\n"
         "  local name = c.name\n"
         "  if name == nil or name == '' then name = '-' end\n"
         "  Log('Rect " + tag + " ' .. i .. ' ' .. name .. ' ' .. px(c.posPx.x) .. ' ' .. px(c.posPx.y) .. ' ' ..\n"
         "      px(c.sizePx.x) .. ' ' .. px(c.sizePx.y) .. ' |' .. text .. '|')\n"
         "end\n"
         "function self:Update(...)\n"
         "  if sampleUpdate then sampleUpdate(self, ...) end\n"
         "  reportFrames = reportFrames + 1\n"
         "  if reportFrames % 30 ~= 0 then return end\n"
         "  local w = self.window\n"
         "  if w.size.x > 0 then Log('Scale " + tag + " ' .. string.format('%.4f', w.sizePx.x / w.size.x)) end\n"
         "  report(0, w)\n"
         "  for i, c in ipairs(w.children) do report(i, c) end\n"
         "end\n";
}

// The UI's scale as the window last reported it (its pixel width over its units), 0 if none.
float LastScale(const std::string& output, const std::string& tag)
{
  float scale = 0.0f;
  const std::regex line("Scale " + tag + R"( ([0-9.]+))");
  for (auto it = std::sregex_iterator(output.begin(), output.end(), line); it != std::sregex_iterator(); ++it)
    scale = std::stof((*it)[1]);
  return scale;
}

struct Reported {
  Geometry rect;
  std::string name, text;
};

// The last report of each widget of a window, by index.
std::map<int, Reported> LastReport(const std::string& output, const std::string& tag)
{
  std::map<int, Reported> out;
  const std::regex line("Rect " + tag + R"( (\d+) (\S+) (-?\d+) (-?\d+) (-?\d+) (-?\d+) \|([^|\n]*)\|)");
  for (auto it = std::sregex_iterator(output.begin(), output.end(), line); it != std::sregex_iterator(); ++it) {
    const std::smatch& m = *it;
    out[std::stoi(m[1])] = {{std::stoi(m[3]), std::stoi(m[4]), std::stoi(m[5]), std::stoi(m[6])}, m[2], m[7]};
  }
  return out;
}

const Reported* Find(const std::map<int, Reported>& report, const std::string& name)
{
  for (const auto& [i, r] : report)
    if (r.name == name) return &r;
  return nullptr;
}

const Reported* FirstLabelWithText(const std::map<int, Reported>& report)
{
  for (const auto& [i, r] : report)
    if (i > 0 && r.text.size() > 8) return &r;
  return nullptr;
}

bool Overlap(const Geometry& a, const Geometry& b)
{
  return a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h;
}

bool Inside(const Geometry& a, int w, int h) { return a.x >= 0 && a.y >= 0 && a.x + a.w <= w && a.y + a.h <= h; }

const uint8_t* Pixel(const std::vector<uint8_t>& rgb, int width, int x, int y)
{
  return &rgb[(size_t(y) * size_t(width) + size_t(x)) * 3];
}

int Count(const std::vector<uint8_t>& rgb, int width, int height, const Geometry& r,
          const std::function<bool(const uint8_t*)>& test)
{
  int n = 0;
  for (int y = std::max(0, r.y); y < std::min(height, r.y + r.h); ++y)
    for (int x = std::max(0, r.x); x < std::min(width, r.x + r.w); ++x) n += test(Pixel(rgb, width, x, y));
  return n;
}

bool Is(const uint8_t* p, std::array<uint8_t, 3> c, int tolerance = 6)
{
  return std::abs(p[0] - c[0]) <= tolerance && std::abs(p[1] - c[1]) <= tolerance && std::abs(p[2] - c[2]) <= tolerance;
}
bool IsWhite(const uint8_t* p) { return p[0] > 235 && p[1] > 235 && p[2] > 235; }
// The Graph's bars (0.3, 0.8, 0.4) give or take the blending.
bool IsBar(const uint8_t* p) { return p[1] > 150 && p[0] < 120 && p[2] < 140; }

// The mean column of the Slider knob's white ring, -1 when none shows.
double KnobColumn(const std::vector<uint8_t>& rgb, int width, int height, const Geometry& r)
{
  double sum = 0.0;
  int n = 0;
  for (int y = std::max(0, r.y); y < std::min(height, r.y + r.h); ++y)
    for (int x = std::max(0, r.x); x < std::min(width, r.x + r.w); ++x)
      if (IsWhite(Pixel(rgb, width, x, y))) {
        sum += x;
        ++n;
      }
  return n > 8 ? sum / n : -1.0;
}

// The UI's text size at scale 1: 20 px for font size 1.
constexpr float kLabelPx = 20.0f;

// A label's region in the picture shows its own text, as FreeType draws it at the UI's size.
void ExpectReadable(const std::vector<uint8_t>& rgb, int width, int height, const Reported& label, float scale)
{
  SCOPED_TRACE("label '" + label.text + "'");
  ASSERT_GT(scale, 0.0f);
  const TextMask reference = RenderReferenceText(label.text, std::round(kLabelPx * scale));
  ASSERT_FALSE(reference.Empty()) << "FreeType could not draw the reference";
  const TextMask seen = LightMask(rgb, width, height, label.rect.x, label.rect.y, label.rect.w, label.rect.h);
  const TextMatch match = CompareText(seen, reference);
  EXPECT_TRUE(match.ok) << match.Describe() << "; ink " << seen.w << "x" << seen.h << " against " << reference.w << "x"
                        << reference.h;
}

// A pointer press at one point, moves in steps to another and the release there.
void Drag(const std::string& window, int x0, int y0, int x1, int y1)
{
  Xdo("mousemove --window " + window + " " + std::to_string(x0) + " " + std::to_string(y0));
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  Xdo("mousedown 1");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (int i = 1; i <= 6; ++i) {
    const int x = x0 + (x1 - x0) * i / 6, y = y0 + (y1 - y0) * i / 6;
    Xdo("mousemove --window " + window + " " + std::to_string(x) + " " + std::to_string(y));
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Xdo("mouseup 1");
}

// The studio with both sample windows on screen, each reporting its widgets' rectangles.
class SampleWindows {
public:
  explicit SampleWindows(const char* tag) : studio(tag) {}
  // Starts the studio with both window scripts reporting; true once both windows opened and
  // reported, with their last reports.
  bool Open(std::map<int, Reported>& hello, std::map<int, Reported>& widgets)
  {
    const fs::path ui = studio.plexa() / "Scripts/Client/UI";
    if (!AddToWindowScript(ui / "HelloWindow.lua", RectReport("Hello")) ||
        !AddToWindowScript(ui / "Widgets.lua", RectReport("Widgets")) || studio.Start().empty() ||
        !studio.process.WaitForOutput("Sample plexa: hello window true", 120.0) ||
        !studio.process.WaitForOutput("Sample plexa: widgets window true", 30.0) ||
        !studio.process.WaitForOutput("Rect Hello 0 ", 60.0) || !studio.process.WaitForOutput("Rect Widgets 0 ", 60.0))
      return false;
    hello = LastReport(studio.process.Output(), "Hello");
    widgets = LastReport(studio.process.Output(), "Widgets");
    return hello.count(0) && widgets.count(0);
  }
  // A readback once a quarter of the window's rectangle shows its background (WindowBg).
  std::vector<uint8_t> GrabShowing(const Geometry& window)
  {
    std::vector<uint8_t> rgb;
    WaitFor(
        [&] {
          rgb = studio.Grab();
          return !rgb.empty() && Count(rgb, studio.width, studio.height, window, [](const uint8_t* p) {
                   return Is(p, {0x20, 0x2A, 0x33}, 2);
                 }) > window.w * window.h / 4;
        },
        60.0);
    return rgb;
  }

  SampleStudio studio;
};

TEST_F(StudioWindow, TheSamplePlexasHelloWindowShowsReadableTextItsSliderAndAnswersAClick)
{
  if (!OnPath("import")) GTEST_SKIP() << "ImageMagick's import is needed to read the window's pixels";
  SampleWindows sample("ke_hello");
  SampleStudio& studio = sample.studio;
  const int W = studio.width, H = studio.height;
  std::map<int, Reported> hello, widgets;
  ASSERT_TRUE(sample.Open(hello, widgets)) << studio.process.Output();

  // Both windows fit the studio's window, side by side.
  const Geometry helloRect = hello[0].rect, widgetsRect = widgets[0].rect;
  EXPECT_TRUE(Inside(helloRect, W, H)) << helloRect.x << "," << helloRect.y << " " << helloRect.w << "x" << helloRect.h;
  EXPECT_TRUE(Inside(widgetsRect, W, H))
    << widgetsRect.x << "," << widgetsRect.y << " " << widgetsRect.w << "x" << widgetsRect.h;
  EXPECT_FALSE(Overlap(helloRect, widgetsRect));
  // Both beside the world: the middle of the start view, where the sample's spinners, box,
  // smoke and fountain stand, stays in sight.
  const Geometry world{250, 0, 250, H};
  EXPECT_FALSE(Overlap(helloRect, world)) << helloRect.x << "," << helloRect.y << " " << helloRect.w << "x" << helloRect.h;
  EXPECT_FALSE(Overlap(widgetsRect, world))
    << widgetsRect.x << "," << widgetsRect.y << " " << widgetsRect.w << "x" << widgetsRect.h;

  const Reported* label = FirstLabelWithText(hello);
  const Reported* button = Find(hello, "HelloButton");
  const Reported* slider = Find(hello, "HelloSlider");
  ASSERT_TRUE(label && button && slider) << studio.process.Output();
  // The window says how the client is connected (a failed join would say why).
  const Reported* status = Find(hello, "HelloStatus");
  ASSERT_TRUE(status) << studio.process.Output();
  EXPECT_EQ(status->text, "Connection: Connected");
  const std::vector<uint8_t> rgb = sample.GrabShowing(helloRect);
  ASSERT_FALSE(rgb.empty()) << studio.process.Output();

  ExpectReadable(rgb, W, H, *label, LastScale(studio.process.Output(), "Hello"));
  // The Button's face (ButtonBgNormal), the Slider's track and its knob's white ring.
  EXPECT_GT(Count(rgb, W, H, button->rect, [](const uint8_t* p) { return Is(p, {0x36, 0x43, 0x4F}); }),
            button->rect.w * button->rect.h / 3);
  EXPECT_GT(Count(rgb, W, H, slider->rect, [](const uint8_t* p) { return Is(p, {0x36, 0x43, 0x4F}); }), 40);
  EXPECT_GT(KnobColumn(rgb, W, H, slider->rect), double(slider->rect.x));

  studio.Click(button->rect.x + button->rect.w / 2, button->rect.y + button->rect.h / 2);
  EXPECT_TRUE(studio.process.WaitForOutput("HelloWindow: hello pressed", 30.0)) << studio.process.Output();
  EXPECT_TRUE(studio.Close()) << studio.process.Output();
}

TEST_F(StudioWindow, TheSamplePlexasWidgetsWindowShowsReadableTextAndAnswersTheUser)
{
  if (!OnPath("import")) GTEST_SKIP() << "ImageMagick's import is needed to read the window's pixels";
  SampleWindows sample("ke_widgets");
  SampleStudio& studio = sample.studio;
  const int W = studio.width, H = studio.height;
  std::map<int, Reported> hello, widgets;
  ASSERT_TRUE(sample.Open(hello, widgets)) << studio.process.Output();
  EXPECT_TRUE(studio.process.WaitForOutput("Widgets: window started", 10.0));

  const Reported* title = Find(widgets, "Title");
  const Reported* button = Find(widgets, "Button");
  const Reported* slider = Find(widgets, "Slider");
  const Reported* select = Find(widgets, "Selectbox");
  const Reported* graph = Find(widgets, "Graph");
  ASSERT_TRUE(title && button && slider && select && graph) << studio.process.Output();
  for (const Reported* r : {title, button, slider, select, graph})
    EXPECT_TRUE(Inside(r->rect, W, H)) << r->name << " at " << r->rect.x << "," << r->rect.y;
  std::vector<uint8_t> rgb = sample.GrabShowing(widgets[0].rect);
  ASSERT_FALSE(rgb.empty()) << studio.process.Output();
  ExpectReadable(rgb, W, H, *title, LastScale(studio.process.Output(), "Widgets"));
  const int firstBars = Count(rgb, W, H, graph->rect, &IsBar);

  studio.Click(button->rect.x + button->rect.w / 2, button->rect.y + button->rect.h / 2);
  EXPECT_TRUE(studio.process.WaitForOutput("Widgets: the button was pressed", 30.0)) << studio.process.Output();

  // A drag from the knob to three quarters of the track moves the knob in the picture.
  const double knob = KnobColumn(rgb, W, H, slider->rect);
  ASSERT_GT(knob, 0.0);
  const int knobY = slider->rect.y + slider->rect.h / 2;
  Drag(studio.window, int(knob), knobY, slider->rect.x + slider->rect.w * 3 / 4, knobY);
  EXPECT_TRUE(studio.process.WaitForOutput("Widgets: slider at 0.", 30.0)) << studio.process.Output();
  // Off the knob: a hovered ring takes the hover colour.
  Xdo("mousemove --window " + studio.window + " " + std::to_string(slider->rect.x + slider->rect.w + 40) + " " +
      std::to_string(knobY));
  double moved = knob;
  Until([&] {
    const std::vector<uint8_t> now = studio.Grab();
    moved = now.empty() ? knob : KnobColumn(now, W, H, slider->rect);
    return moved > knob + slider->rect.w / 8.0;
  }, 20.0);
  EXPECT_GT(moved, knob + slider->rect.w / 8.0) << "the knob stayed at " << knob;

  // Each press on the box opens its list below it (PanelBg rows), and a row's press chooses
  // that row and closes the list.
  const Geometry below{select->rect.x, select->rect.y + select->rect.h + 2, select->rect.w, 3 * select->rect.h + 10};
  const auto listShown = [&](const std::vector<uint8_t>& p) {
    return Count(p, W, H, below, [](const uint8_t* c) { return Is(c, {0x2B, 0x36, 0x41}, 3); }) > below.w * 4;
  };
  ASSERT_FALSE(listShown(studio.Grab())) << "the list shows before any press";
  const int firstRow = select->rect.y + select->rect.h + 5 + 6;
  size_t from = studio.process.Output().size();
  for (const auto& [row, chosen] : {std::pair{1, "Widgets: chose Medium"}, std::pair{2, "Widgets: chose Large"},
                                    std::pair{0, "Widgets: chose Small"}}) {
    SCOPED_TRACE(chosen);
    studio.Click(select->rect.x + select->rect.w / 2, select->rect.y + select->rect.h / 2);
    EXPECT_TRUE(Until([&] { return listShown(studio.Grab()); }, 20.0));
    studio.Click(select->rect.x + 40, firstRow + row * select->rect.h + select->rect.h / 2);
    EXPECT_TRUE(studio.process.WaitForOutput(chosen, 20.0)) << studio.process.Output();
    EXPECT_NE(studio.process.Output().find(chosen, from), std::string::npos);
    from = studio.process.Output().size();
    EXPECT_TRUE(Until([&] { return !listShown(studio.Grab()); }, 20.0));
  }

  // The Graph fills from the right as Update pushes, then scrolls: its bars keep changing.
  std::vector<uint8_t> full;
  Until([&] {
    full = studio.Grab();
    return !full.empty() && Count(full, W, H, graph->rect, &IsBar) > firstBars + graph->rect.w * 10;
  }, 30.0);
  ASSERT_FALSE(full.empty());
  EXPECT_GT(Count(full, W, H, graph->rect, &IsBar), firstBars + graph->rect.w * 10) << firstBars;
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const std::vector<uint8_t> later = studio.Grab();
  ASSERT_FALSE(later.empty());
  int changed = 0;
  for (int y = graph->rect.y; y < graph->rect.y + graph->rect.h; ++y)
    for (int x = graph->rect.x; x < graph->rect.x + graph->rect.w; ++x)
      changed += IsBar(Pixel(full, W, x, y)) != IsBar(Pixel(later, W, x, y));
  EXPECT_GT(changed, 50) << "the Graph did not move";
  EXPECT_TRUE(studio.Close()) << studio.process.Output();
}

// The comparison itself, on synthetic pictures: the label's text drawn with hinting and a
// half-pixel offset passes; an empty region, another text and the text upside down fail.
// The client script's box (Box through Mesh:AddShape, red, a colour no other test probes for) stands on the terrain in the
// start view, where the ray it cast down found the ground; it lies between the two windows,
// right of the world region the grass and effects tests judge.
TEST_F(StudioWindow, TheSampleClientsBoxStandsOnTheTerrainInTheStartView)
{
  if (!OnPath("import")) GTEST_SKIP() << "ImageMagick's import is needed to read the window's pixels";
  SampleStudio studio("ke_box");
  ASSERT_FALSE(studio.Start({"-render-device", "GL"}).empty()) << studio.process.Output();
  const int W = studio.width, H = studio.height;
  const auto isBox = [](const uint8_t* p) { return p[0] > 200 && p[1] < 60 && p[2] < 60; };
  std::vector<uint8_t> rgb;
  EXPECT_TRUE(Until(
      [&] {
        rgb = studio.Grab();
        return !rgb.empty() && Count(rgb, W, H, {0, 0, W, H}, isBox) >= 200;
      },
      90.0))
    << studio.process.Output();
  ASSERT_FALSE(rgb.empty());
  const int all = Count(rgb, W, H, {0, 0, W, H}, isBox);
  EXPECT_EQ(Count(rgb, W, H, {305, 185, 65, 85}, isBox), all) << "the box left its place between the windows";

  // The ray from 8 m above the ground at (3.4, 5) hits the terrain (0 to 4 m high).
  const std::string out = studio.process.Output();
  const std::string line = "Sample plexa: terrain hit at distance ";
  const size_t at = out.find(line);
  ASSERT_NE(at, std::string::npos) << out;
  const double distance = std::atof(out.c_str() + at + line.size());
  EXPECT_GT(distance, 4.0);
  EXPECT_LT(distance, 8.0);
  EXPECT_NE(out.find("Sample plexa: box of 24 vertices"), std::string::npos) << out;
  EXPECT_TRUE(studio.Close()) << out;
}

// A world's window kept on top across the middle of the view, purple and raised in every
// frame's update, which tries once to list, find and delete the client's notices window
// and logs what it got, with its own rectangle ("Rect Cover 0 ...").
constexpr const char* kCoverWindow = R"lua(
if UI ~= nil and KE ~= nil and KE:OnClient() then
  local cover = UI:AddWindow('Cover')
  cover.header = false
  cover.bgColor = Color(0.5, 0, 0.5, 1)
  cover.stayOnTop = true
  cover.sizing = 'px'
  cover.size = Vec2(100, 100)
  local frames = 0
  local previous = Callbacks.update
  Callbacks.update = function(dt)
    if previous then previous(dt) end
    local app = Client:GetWindowSize()
    if cover.size.x > 0 and cover.sizePx.x > 0 then
      local scale = cover.sizePx.x / cover.size.x
      cover.pos = Vec2(app.x * 0.34, app.y * 0.44)
      cover.size = Vec2(app.x * 0.56 / scale, app.y * 0.12 / scale)
    end
    UI:BringToFront(cover)
    frames = frames + 1
    if frames % 30 ~= 0 then return end
    local names = {}
    for _, w in ipairs(UI:GetWindows()) do names[#names + 1] = w.name .. '=' .. tostring(w.visible) end
    local notices = UI:WindowByName('__client_notices')
    local deleted = pcall(function() UI:DeleteWindow(notices) end)
    Log('Cover: windows ' .. table.concat(names, ',') .. '; notices ' .. tostring(notices) .. '; deleted ' ..
        tostring(deleted))
    Log(string.format('Rect Cover 0 Cover %d %d %d %d ||', math.floor(cover.posPx.x + 0.5),
        math.floor(cover.posPx.y + 0.5), math.floor(cover.sizePx.x + 0.5), math.floor(cover.sizePx.y + 0.5)))
  end
end
)lua";

std::string ReadText(const fs::path& file)
{
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A window whose Start raises (the sample's Widgets window) leaves no empty box over the
// other windows, and its failure is said over the view, drawn over a world's window that
// stays on top, whose script can neither find nor delete the client's notices; the fixed
// file saved shows the window again and the line goes.
TEST_F(StudioWindow, AWindowWhoseStartRaisesLeavesNoEmptyBoxAndTheWorldCannotHideTheNotice)
{
  if (!OnPath("import")) GTEST_SKIP() << "ImageMagick's import is needed to read the window's pixels";
  SampleStudio studio("ke_start_raises");
  // The notices' text is sized by the view: large enough to count its pixels.
  studio.width = 1024;
  studio.height = 576;
  const int W = studio.width, H = studio.height;
  const fs::path widgets = studio.plexa() / "Scripts/Client/UI/Widgets.lua";
  const std::string good = ReadText(widgets);
  const std::string start = "function self:Start()\n";
  const size_t at = good.find(start);
  ASSERT_NE(at, std::string::npos);
  std::string broken = good;
  broken.insert(at + start.size(), "  error('no widgets')\n");
  const std::string line = std::to_string(std::count(good.begin(), good.begin() + at, '\n') + 2);
  std::ofstream(widgets, std::ios::binary | std::ios::trunc) << broken;
  ASSERT_TRUE(AddToWindowScript(studio.plexa() / "Scripts/Client/UI/HelloWindow.lua", RectReport("Hello")));
  ASSERT_TRUE(AddToClientScript(studio.plexa(), kCoverWindow));
  ASSERT_FALSE(studio.Start().empty()) << studio.process.Output();
  const std::string problem = "Scripts/Client/UI/Widgets.lua:" + line + ": no widgets";
  ASSERT_TRUE(studio.process.WaitForOutput("Client: a script failed to load, shown until it loads: " + problem, 120.0))
    << studio.process.Output();
  ASSERT_TRUE(studio.process.WaitForOutput("Rect Hello 0 ", 60.0)) << studio.process.Output();
  ASSERT_TRUE(studio.process.WaitForOutput("Rect Cover 0 ", 60.0)) << studio.process.Output();
  std::string out = studio.process.Output();
  EXPECT_NE(out.find("; notices nil; deleted false"), std::string::npos) << out;
  EXPECT_EQ(out.find("__client_notices="), std::string::npos) << out;
  const Geometry hello = LastReport(out, "Hello")[0].rect;
  const Geometry cover = LastReport(out, "Cover")[0].rect;
  ASSERT_GT(cover.w, 0) << out;
  ASSERT_FALSE(Overlap(hello, cover)) << "the world's window is placed beside the HelloWindow";

  // The notice's colour (1, 0.85, 0.4) shows inside the world's window on top.
  const auto isNotice = [](const uint8_t* p) { return Is(p, {0xFF, 0xD9, 0x66}, 40); };
  const auto isWindowBg = [](const uint8_t* p) { return Is(p, {0x20, 0x2A, 0x33}, 2); };
  const auto outsideHello = [&](const std::vector<uint8_t>& rgb) {
    return Count(rgb, W, H, {0, 0, W, H}, isWindowBg) - Count(rgb, W, H, hello, isWindowBg);
  };
  std::vector<uint8_t> rgb;
  EXPECT_TRUE(Until(
      [&] {
        rgb = studio.Grab();
        return !rgb.empty() && Count(rgb, W, H, cover, isNotice) > 40;
      },
      60.0))
    << (rgb.empty() ? -1 : Count(rgb, W, H, cover, isNotice)) << " notice pixels\n" << studio.process.Output();
  ASSERT_FALSE(rgb.empty());
  // No empty box: the window background shows in the HelloWindow alone, with its button.
  Geometry window, button;
  EXPECT_TRUE(FindHelloWindow(rgb, W, H, window, button));
  // Its connection line, which the empty box covered, reads as its text.
  out = studio.process.Output();
  const std::map<int, Reported> helloReport = LastReport(out, "Hello");
  const Reported* status = Find(helloReport, "HelloStatus");
  ASSERT_TRUE(status) << out;
  EXPECT_EQ(status->text.rfind("Connection: ", 0), 0u) << status->text;
  ExpectReadable(rgb, W, H, *status, LastScale(out, "Hello"));
  EXPECT_LT(outsideHello(rgb), 200) << "an empty window's box shows beside the HelloWindow: " << outsideHello(rgb);

  // The fixed file saved: the window shows again, the line goes.
  std::ofstream(widgets, std::ios::binary | std::ios::trunc) << good;
  ASSERT_TRUE(studio.process.WaitForOutput("Client: the scripts load again", 60.0)) << studio.process.Output();
  EXPECT_TRUE(Until(
      [&] {
        rgb = studio.Grab();
        return !rgb.empty() && outsideHello(rgb) > 5000 && Count(rgb, W, H, cover, isNotice) == 0;
      },
      60.0))
    << studio.process.Output();
  EXPECT_TRUE(studio.Close()) << studio.process.Output();
}

TEST(SampleTextReference, MatchesTheTextAndRefusesEmptyWrongOrUpsideDownText)
{
  const std::string label = "Widgets of the sample plexa";
  const TextMask reference = RenderReferenceText(label, kLabelPx);
  ASSERT_FALSE(reference.Empty());

  // A picture of WindowBg with a mask's pixels in the UI's light text colour at (12, 9).
  constexpr int kW = 400, kH = 48;
  const auto picture = [&](const TextMask& m, bool flip) {
    std::vector<uint8_t> rgb(size_t(kW) * kH * 3);
    for (size_t i = 0; i < rgb.size(); i += 3) {
      rgb[i] = 0x20;
      rgb[i + 1] = 0x2A;
      rgb[i + 2] = 0x33;
    }
    for (int y = 0; y < m.h; ++y)
      for (int x = 0; x < m.w; ++x)
        if (m.At(x, flip ? m.h - 1 - y : y)) {
          uint8_t* p = &rgb[(size_t(y + 9) * kW + size_t(x + 12)) * 3];
          p[0] = p[1] = p[2] = 0xF0;
        }
    return rgb;
  };
  // Another rendering of the same text: hinted, its pen half a pixel on.
  const TextMask hinted = RenderReferenceText(label, kLabelPx, true, 0.5f);
  const TextMask empty, other = RenderReferenceText("Gadgets of an example plexi", kLabelPx);
  const struct {
    const char* what;
    const TextMask& drawn;
    bool flip, ok;
  } cases[] = {
    {"the same text", reference, false, true},
    {"a hinted rendering half a pixel on", hinted, false, true},
    {"an empty region", empty, false, false},
    {"another text", other, false, false},
    {"the text upside down", reference, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<uint8_t> rgb = picture(c.drawn, c.flip);
    const TextMatch match = CompareText(LightMask(rgb, kW, kH, 0, 0, kW, kH), reference);
    EXPECT_EQ(match.ok, c.ok) << match.Describe();
  }
}

} // namespace
} // namespace ke::studio::test
