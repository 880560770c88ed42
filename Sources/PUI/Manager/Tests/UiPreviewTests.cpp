// The UI viewer run as a user runs it: on a private X server it opens its window, draws the
// panel of text in the three UI fonts and writes a PNG that shows three lines of text; with
// a script it shows the script's windows through the UI manager and passes real pointer
// input to them.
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
class WindowGLTest : public ke::ui::test::UiPreviewFixture {};
using ke::ui::test::FindRect;
using ke::ui::test::LoadPicture;
using ke::ui::test::Picture;
using ke::ui::test::Rect;


TEST_F(WindowGLTest, UiPreviewWritesAPanelWithThreeLinesOfText)
{
  if (!ke::test::OnPath("Xvfb")) GTEST_SKIP() << "Xvfb not installed: the viewer test needs it";
  mX.Start();
  ASSERT_FALSE(mX.display.empty()) << "Xvfb did not start";
  const std::string png = (mDir / "preview.png").string();
  std::string output;
  ASSERT_EQ(Run({png, "--data", (mDir / "Data").string()}, output), 0) << output;
  EXPECT_NE(output.find("1 window submission(s)"), std::string::npos) << output; // drawn as one window

  int w = 0, h = 0, channels = 0;
  stbi_uc* pixels = stbi_load(png.c_str(), &w, &h, &channels, 4);
  ASSERT_NE(pixels, nullptr);
  const std::vector<uint8_t> rgba(pixels, pixels + size_t(w) * size_t(h) * 4);
  stbi_image_free(pixels);
  ASSERT_GT(w, 200);
  ASSERT_GT(h, 100);

  // Bands of rows holding light text pixels over the dark panel.
  std::vector<int> perRow(size_t(h), 0);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const uint8_t* p = &rgba[(size_t(y) * size_t(w) + size_t(x)) * 4];
      perRow[size_t(y)] += p[0] > 180 && p[1] > 180 && p[2] > 180;
    }
  std::vector<int> bands;
  for (int y = 0; y < h; ++y) {
    if (perRow[size_t(y)] == 0) continue;
    if (y == 0 || perRow[size_t(y) - 1] == 0) bands.push_back(0);
    bands.back() += perRow[size_t(y)];
  }
  ASSERT_EQ(bands.size(), 3u);
  for (int pixelsInBand : bands) EXPECT_GT(pixelsInBand, 800);
  // The panel is there: most pixels are neither the clear colour nor text.
  size_t panel = 0;
  for (size_t i = 0; i < rgba.size(); i += 4) panel += rgba[i] == 0x26 && rgba[i + 1] == 0x2E && rgba[i + 2] == 0x3A;
  EXPECT_GT(panel, size_t(w) * size_t(h) / 2);
}

TEST_F(WindowGLTest, UiPreviewRefusesBadArgumentsOrAMissingAtlas)
{
  std::string output;
  EXPECT_EQ(Run({}, output), 2);
  EXPECT_NE(output.find("usage:"), std::string::npos) << output;
  EXPECT_EQ(Run({"a.png", "--frames", "0"}, output), 2);
  if (!ke::test::OnPath("Xvfb")) GTEST_SKIP() << "Xvfb not installed: the rest needs a window";
  mX.Start();
  ASSERT_FALSE(mX.display.empty()) << "Xvfb did not start";
  const std::string png = (mDir / "none.png").string();
  EXPECT_EQ(Run({png, "--data", (mDir / "Data").string(), "--atlas", (mDir / "nowhere").string()}, output), 1);
  EXPECT_NE(output.find("UiPreview: cannot read"), std::string::npos) << output;
  EXPECT_FALSE(std::filesystem::exists(png));
}

// A window script given as the script (the sample's HelloWindow, which returns its table and
// opens nothing) is shown in the window its metadata defines, whether the plexa is among the
// data's assets (its window made hidden by the definitions) or only the script's own folder
// holds it; the folder is left as it was.
TEST_F(WindowGLTest, UiPreviewShowsAWindowScriptInItsWindow)
{
  if (!ke::test::OnPath("Xvfb")) GTEST_SKIP() << "Xvfb not installed: the viewer test needs it";
  mX.Start();
  ASSERT_FALSE(mX.display.empty()) << "Xvfb did not start";
  const std::filesystem::path source = std::filesystem::path(KE_SOURCE_ROOT) / "Data" / "Sdk" / "Plexa";
  const std::filesystem::path inData = mDir / "Data" / "Sdk" / "Plexa";
  const std::filesystem::path alone = mDir / "plexa";
  for (const auto& to : {inData, alone}) {
    std::filesystem::create_directories(to.parent_path());
    std::filesystem::copy(source, to, std::filesystem::copy_options::recursive);
  }
  const auto listing = [&] {
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(alone)) files.push_back(e.path().string());
    std::sort(files.begin(), files.end());
    return files;
  };
  const std::vector<std::string> before = listing();
  const std::filesystem::path script = std::filesystem::path("Scripts") / "Client" / "UI" / "HelloWindow.lua";
  for (const auto& plexa : {inData, alone}) {
    SCOPED_TRACE(plexa.string());
    const std::string png = (mDir / "hello.png").string();
    std::filesystem::remove(png);
    std::string output;
    ASSERT_EQ(Run({png, "--data", Data(), "--script", (plexa / script).string(), "--size", "640x400", "--frames", "4"},
                  output),
              0)
      << output;
    EXPECT_NE(output.find("is a window script: shown in 'HelloWindow'"), std::string::npos) << output;
    const Picture pic = LoadPicture(png);
    ASSERT_EQ(pic.w, 640) << output;
    // The window at the top left (8, 8 by 320 x 200 units) is drawn: its inside is not the
    // clear colour of the far corner, and its label's text shows light pixels.
    const uint8_t* clear = pic.At(pic.w - 2, pic.h - 2);
    int window = 0, light = 0;
    for (int y = 40; y < 200; ++y)
      for (int x = 20; x < 320; ++x) {
        const uint8_t* p = pic.At(x, y);
        window += p[0] != clear[0] || p[1] != clear[1] || p[2] != clear[2];
        light += pic.Light(x, y);
      }
    EXPECT_GT(window, 300 * 160 / 2) << output;
    EXPECT_GT(light, 50) << output;
  }
  EXPECT_EQ(listing(), before);
}

// Without --size the picture holds the windows the script shows: one reaching past the
// default 720 x 220 is drawn whole, its bottom right corner inside the picture; with a
// size given the picture keeps it.
TEST_F(WindowGLTest, UiPreviewSizesThePictureToTheWindowsWithoutAGivenSize)
{
  if (!ke::test::OnPath("Xvfb")) GTEST_SKIP() << "Xvfb not installed: the viewer test needs it";
  mX.Start();
  ASSERT_FALSE(mX.display.empty()) << "Xvfb did not start";
  const std::string script = WriteScript("tall.lua", R"(
local w = UI:AddWindow('Tall')
w.pos = Vec2(560, 20)
w.size = Vec2(300, 400)
w.sizing = 'px'
w.bgColor = Color(1, 0, 0, 1)
function OnPreviewEnd() print('window', w.posPx.x, w.posPx.y, w.sizePx.x, w.sizePx.y) end
)");
  const std::string png = (mDir / "tall.png").string();
  for (const bool sized : {false, true}) {
    SCOPED_TRACE(sized);
    std::vector<std::string> args = {png, "--data", Data(), "--script", script, "--frames", "4"};
    if (sized) args.insert(args.end(), {"--size", "720x220"});
    std::string output;
    ASSERT_EQ(Run(args, output), 0) << output;
    const Picture pic = LoadPicture(png);
    const Rect window = FindRect(output, "window");
    if (sized) {
      EXPECT_EQ(pic.w, 720);
      EXPECT_EQ(pic.h, 220);
      continue;
    }
    ASSERT_EQ(window.w, 300) << output;
    ASSERT_EQ(window.h, 400) << output;
    ASSERT_GE(pic.w, window.x + window.w) << output;
    ASSERT_GE(pic.h, window.y + window.h) << output;
    // The window's red reaches its bottom right corner.
    EXPECT_TRUE(pic.Is(window.x + window.w - 12, window.y + window.h - 12, 255, 0, 0)) << output;
  }
}

// An edited copy of a plexa's window script, kept beside its sidecar (so with the id of
// the shipped file the data folder also holds), is the file drawn: its own label text.
TEST_F(WindowGLTest, UiPreviewDrawsTheWindowScriptItIsGivenNotTheOneSharingItsId)
{
  if (!ke::test::OnPath("Xvfb")) GTEST_SKIP() << "Xvfb not installed: the viewer test needs it";
  mX.Start();
  ASSERT_FALSE(mX.display.empty()) << "Xvfb did not start";
  const std::filesystem::path shipped =
    std::filesystem::path(KE_SOURCE_ROOT) / "Data" / "Sdk" / "Plexa" / "Scripts" / "Client" / "UI";
  std::filesystem::create_directories(mDir / "Data" / "Sdk");
  std::filesystem::copy(std::filesystem::path(KE_SOURCE_ROOT) / "Data" / "Sdk" / "Plexa", mDir / "Data" / "Sdk" / "Plexa",
                        std::filesystem::copy_options::recursive);
  std::filesystem::create_directories(mDir / "edited");
  std::string text = ReadFile(shipped / "HelloWindow.lua");
  const std::string label = "Hello from the sample plexa";
  ASSERT_NE(text.find(label), std::string::npos);
  text.replace(text.find(label), label.size(), "An edited label");
  // The shipped window's text, label and all, read back as the edited file's.
  const size_t end = text.rfind("return self");
  ASSERT_NE(end, std::string::npos);
  text.insert(end, "local start = self.Start\nfunction self:Start() start(self) print('label', self.label.text) end\n");
  std::ofstream(mDir / "edited" / "HelloWindow.lua") << text;
  std::filesystem::copy(shipped / "HelloWindow.lua.qva", mDir / "edited" / "HelloWindow.lua.qva");
  std::string output;
  ASSERT_EQ(Run({(mDir / "hello.png").string(), "--data", Data(), "--script", (mDir / "edited" / "HelloWindow.lua").string(),
                 "--size", "640x400", "--frames", "4"},
                output),
            0)
    << output;
  EXPECT_NE(output.find("shown in 'HelloWindow'"), std::string::npos) << output;
  EXPECT_NE(output.find("label\tAn edited label"), std::string::npos) << output;
  EXPECT_EQ(output.find("label\tHello from the sample plexa"), std::string::npos) << output;
}

// Windows a script makes through UI.AddWindow and AddWidget, drawn by the manager and read
// back: the window background, its shadow, its title, a Label's text at its laid-out place,
// a Separator's line and a disabled black Panel.
TEST_F(WindowGLTest, UiPreviewShowsAScriptsWindowsThroughTheManager)
{
  if (!ke::test::OnPath("Xvfb")) GTEST_SKIP() << "Xvfb not installed: the viewer test needs it";
  mX.Start();
  ASSERT_FALSE(mX.display.empty()) << "Xvfb did not start";
  const std::string script = WriteScript("windows.lua", R"(
local w = UI:AddWindow('Preview')
w.header = true
w.text = 'Preview window'
w.pos = Vec2(40, 40)
w.size = Vec2(420, 340)
w.sizing = 'px'
w.enableShadow = true
local l = UI:AddWidget('Label', w)
l.text = 'Readable label text'
l.endLine = true
local s = UI:AddWidget('Separator', w)
local p = UI:AddWidget('Panel', w)
p.size = Vec2(120, 40)
p.sizing = 'px'
p.bgColor = Color(0, 0, 0, 1)
p.enabled = false
local e = UI:AddWidget('Label', w)
e.text = 'An ellipsis ends this label text, which is far too long for it'
e.size = Vec2(150, 30)
e.sizing = 'px'
e.ellipsis = true
e.endLine = true
local z = UI:AddWidget('Label', w)
z.text = '0'
z.fontSize = 2
z.size = Vec2(60, 60)
z.sizing = 'px'
z.centerInkY = true
function OnPreviewEnd()
  for name, x in pairs({window = w, label = l, separator = s, panel = p, cut = e, zero = z}) do
    print(name, x.posPx.x, x.posPx.y, x.sizePx.x, x.sizePx.y)
  end
end
)");
  const std::string png = (mDir / "windows.png").string();
  std::string output;
  ASSERT_EQ(Run({png, "--data", (mDir / "Data").string(), "--script", script, "--frames", "8", "--size", "720x440"},
                output),
            0)
    << output;
  EXPECT_NE(output.find("1 window(s)"), std::string::npos) << output;
  const Picture pic = LoadPicture(png);
  ASSERT_EQ(pic.w, 720);
  ASSERT_EQ(pic.h, 440);
  const Rect window = FindRect(output, "window"), label = FindRect(output, "label");
  const Rect separator = FindRect(output, "separator"), panel = FindRect(output, "panel");
  ASSERT_EQ(window.w, 420) << output;
  ASSERT_EQ(window.h, 340) << output;

  const Rect cut = FindRect(output, "cut"), zero = FindRect(output, "zero");
  // The background (WindowBg 20 2A 33) fills the window below its widgets.
  const int below = zero.y + zero.h + 4;
  ASSERT_LT(below, window.y + window.h - 40) << output;
  int background = 0;
  for (int y = below; y < window.y + window.h - 16; ++y)
    for (int x = window.x + 16; x < window.x + window.w - 16; ++x) background += pic.Is(x, y, 0x20, 0x2A, 0x33);
  EXPECT_GT(background, (window.w - 32) * (window.y + window.h - 16 - below) * 9 / 10);
  // The disabled black panel blends towards the background: 16 1D 24.
  int disabled = 0;
  for (int y = panel.y + 2; y < panel.y + panel.h - 2; ++y)
    for (int x = panel.x + 2; x < panel.x + panel.w - 2; ++x) disabled += pic.Is(x, y, 0x16, 0x1D, 0x24);
  EXPECT_GT(disabled, (panel.w - 4) * (panel.h - 4) * 9 / 10) << "panel at " << panel.x << "," << panel.y;
  // The shadow darkens a band around the window below the clear colour (14 17 1C).
  for (const auto& [x, y] : {std::pair{window.x - 6, window.y + window.h / 2}, {window.x + window.w / 2, window.y + window.h + 6},
                             {window.x + window.w + 6, window.y + window.h / 2}}) {
    const uint8_t* p = pic.At(x, y);
    EXPECT_LT(int(p[0]) + p[1] + p[2], 0x14 + 0x17 + 0x1C - 12) << x << "," << y;
  }
  // The title's text lies in the header band, centred; the label's text inside its laid-out
  // rectangle.
  int titleLeft = pic.w, titleRight = -1, titlePixels = 0;
  for (int y = window.y; y < label.y; ++y)
    for (int x = window.x; x < window.x + window.w - 60; ++x)
      if (pic.Light(x, y)) {
        ++titlePixels;
        titleLeft = std::min(titleLeft, x);
        titleRight = std::max(titleRight, x);
      }
  EXPECT_GT(titlePixels, 300);
  EXPECT_NEAR((titleLeft + titleRight) / 2, window.x + window.w / 2, 12);
  int inside = 0, outside = 0;
  for (int y = label.y - 8; y < label.y + label.h + 8; ++y)
    for (int x = window.x + 1; x < window.x + window.w - 1; ++x) {
      if (!pic.Light(x, y)) continue;
      const bool in = x >= label.x && x < label.x + label.w && y >= label.y && y < label.y + label.h;
      (in ? inside : outside) += 1;
    }
  EXPECT_GT(inside, 300);
  EXPECT_EQ(outside, 0);
  // A label too narrow for its text ends it with an ellipsis inside its rectangle.
  ASSERT_EQ(cut.w, 150) << output;
  int cutInside = 0, cutOutside = 0;
  for (int y = cut.y; y < cut.y + cut.h; ++y)
    for (int x = cut.x; x < window.x + window.w - 1; ++x) {
      if (!pic.Light(x, y)) continue;
      (x < cut.x + cut.w ? cutInside : cutOutside) += 1;
    }
  EXPECT_GT(cutInside, 200);
  EXPECT_EQ(cutOutside, 0);
  // centerInkY centres the digit's ink, not its line box, in the label.
  ASSERT_EQ(zero.h, 60) << output;
  int inkTop = pic.h, inkBottom = -1;
  for (int y = zero.y; y < zero.y + zero.h; ++y)
    for (int x = zero.x; x < zero.x + zero.w; ++x)
      if (pic.Light(x, y)) {
        inkTop = std::min(inkTop, y);
        inkBottom = std::max(inkBottom, y);
      }
  ASSERT_GT(inkBottom, inkTop) << output;
  EXPECT_NEAR(inkTop + inkBottom + 1, 2 * zero.y + zero.h, 3) << inkTop << ".." << inkBottom;
  // The Separator is one line of InputBorder (47 58 67) across the window's inner width, and
  // the widget after it starts a new line.
  ASSERT_EQ(separator.h, 1) << output;
  EXPECT_NEAR(separator.w, window.w, 12) << output;
  EXPECT_GT(panel.y, separator.y) << output;
  int line = 0;
  for (int x = separator.x + 2; x < separator.x + separator.w - 2; ++x) line += pic.Is(x, separator.y, 0x47, 0x58, 0x67);
  EXPECT_EQ(line, separator.w - 4);
}

// A real click (XTest through xdotool) on a widget reaches the widget's script handler.
TEST_F(WindowGLTest, UiPreviewClickRunsAWidgetsPressHandler)
{
  if (!ke::test::OnPath("Xvfb") || !ke::test::OnPath("xdotool")) GTEST_SKIP() << "Xvfb or xdotool not installed";
  mX.Start();
  ASSERT_FALSE(mX.display.empty()) << "Xvfb did not start";
  const std::string script = WriteScript("press.lua", R"(
local w = UI:AddWindow('Press')
w.pos = Vec2(20, 20)
w.size = Vec2(300, 160)
w.sizing = 'px'
local p = UI:AddWidget('Panel', w)
p.size = Vec2(200, 100)
p.sizing = 'px'
p.onPressEx = function() print('pressed the panel') end
function OnPreviewShown() print('panel', p.posPx.x, p.posPx.y, p.sizePx.x, p.sizePx.y) end
)");
  Rect panel;
  const std::string output = RunLive(script, 6, [&](const std::string& shown, const std::string& window) {
    panel = FindRect(shown, "panel");
    if (panel.w <= 0 || window.empty()) return;
    ke::test::Xdo("mousemove --window " + window + " " + std::to_string(panel.x + panel.w / 2) + " " +
                  std::to_string(panel.y + panel.h / 2));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ke::test::Xdo("click 1");
  });
  ASSERT_GT(panel.w, 0) << output;
  EXPECT_NE(output.find("pressed the panel"), std::string::npos) << output;
}

// A Panel that scrolls its rows: its borders are one line (round(scale) px at scale 1) of
// InputBorder on each edge, rows scrolled out of it are cut at its top, and the wheel over
// it scrolls it further.
TEST_F(WindowGLTest, UiPreviewScrolledPanelKeepsItsBordersAndTheWheelScrollsIt)
{
  if (!ke::test::OnPath("Xvfb") || !ke::test::OnPath("xdotool")) GTEST_SKIP() << "Xvfb or xdotool not installed";
  mX.Start();
  ASSERT_FALSE(mX.display.empty()) << "Xvfb did not start";
  const std::string script = WriteScript("scroll.lua", R"(
local w = UI:AddWindow('Scroll')
w.pos = Vec2(20, 20)
w.size = Vec2(400, 180)
w.sizing = 'px'
local p = UI:AddWidget('Panel', w)
p.size = Vec2(300, 100)
p.sizing = 'px'
p.borders = 'lrtb'
p.scrollY = true
local first
for i = 1, 12 do
  local l = UI:AddWidget('Label', p)
  l.text = 'Row ' .. i
  l.endLine = true
  first = first or l
end
function OnPreviewShown()
  p.scrollPosY = 30
  print('panel', p.posPx.x, p.posPx.y, p.sizePx.x, p.sizePx.y)
end
function OnPreviewEnd()
  print('end', p.posPx.x, p.posPx.y, p.sizePx.x, p.sizePx.y)
  print('first', first.posPx.x, first.posPx.y, first.sizePx.x, first.sizePx.y)
  print('scroll', p.scrollPosY, 0, 0, 0)
end
)");
  const std::string output = RunLive(script, 4, [&](const std::string& shown, const std::string& window) {
    const Rect panel = FindRect(shown, "panel");
    if (panel.w <= 0 || window.empty()) return;
    ke::test::Xdo("mousemove --window " + window + " " + std::to_string(panel.x + panel.w / 2) + " " +
                  std::to_string(panel.y + panel.h / 2));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ke::test::Xdo("click --repeat 2 --delay 100 5"); // the wheel, towards the user
  });
  const Rect panel = FindRect(output, "end"), first = FindRect(output, "first"), scroll = FindRect(output, "scroll");
  ASSERT_EQ(panel.w, 300) << output;
  // Scrolled past the 30 the script set, by the wheel.
  EXPECT_GT(scroll.x, 30) << output;
  EXPECT_LT(first.y, panel.y) << output;

  const Picture pic = LoadPicture((mDir / "live.png").string());
  ASSERT_GT(pic.w, panel.x + panel.w);
  const auto border = [&](int x, int y) { return pic.Is(x, y, 0x47, 0x58, 0x67); };
  int top = 0, bottom = 0, left = 0, right = 0;
  for (int x = panel.x + 4; x < panel.x + panel.w - 4; ++x) {
    top += border(x, panel.y);
    bottom += border(x, panel.y + panel.h - 1);
  }
  for (int y = panel.y + 4; y < panel.y + panel.h - 4; ++y) {
    left += border(panel.x, y);
    right += border(panel.x + panel.w - 1, y);
  }
  for (int n : {top, bottom}) EXPECT_GE(n, (panel.w - 8) * 9 / 10);
  for (int n : {left, right}) EXPECT_GE(n, (panel.h - 8) * 9 / 10);
  EXPECT_FALSE(border(panel.x + panel.w / 2, panel.y + 1)); // one pixel thick
  // Rows inside the panel are drawn; the rows scrolled above it are cut at its top.
  int inside = 0, above = 0;
  for (int x = panel.x + 1; x < panel.x + panel.w - 1; ++x) {
    for (int y = panel.y + 1; y < panel.y + panel.h - 1; ++y) inside += pic.Light(x, y);
    for (int y = std::max(0, panel.y - 12); y < panel.y; ++y) above += pic.Light(x, y); // below the title
  }
  EXPECT_GT(inside, 300);
  EXPECT_EQ(above, 0);
}

// A 24-bit BMP of w × h: the left half green, the right half blue.
void WriteTwoColourBmp(const std::filesystem::path& path, int w, int h)
{
  const int stride = (w * 3 + 3) & ~3;
  const uint32_t size = 54 + uint32_t(stride) * uint32_t(h);
  std::vector<uint8_t> b(size, 0);
  const auto u32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
  };
  b[0] = 'B';
  b[1] = 'M';
  u32(2, size);
  u32(10, 54);
  u32(14, 40);
  u32(18, uint32_t(w));
  u32(22, uint32_t(h));
  b[26] = 1;
  b[28] = 24;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &b[54 + size_t(y) * size_t(stride) + size_t(x) * 3]; // blue, green, red
      p[0] = x < w / 2 ? 0 : 255;
      p[1] = x < w / 2 ? 255 : 0;
    }
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

void WriteSidecar(const std::filesystem::path& file, const char* id, const char* type)
{
  std::ofstream(file.string() + ".qva") << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<kelvane>\n\t<file>"
                                        << file.filename().string() << "</file>\n\t<name>" << file.stem().string()
                                        << "</name>\n\t<id>" << id << "</id>\n\t<type>" << type
                                        << "</type>\n</kelvane>\n";
}

// A Panel with a 200 × 100 texture in Fit mode shows it full width and half height, centred;
// a theme change from the script recolours the Panel's borders at the next theme step.
TEST_F(WindowGLTest, UiPreviewPanelFitsItsTextureAndTheThemeRecoloursItsBorders)
{
  if (!ke::test::OnPath("Xvfb")) GTEST_SKIP() << "Xvfb not installed: the viewer test needs it";
  mX.Start();
  ASSERT_FALSE(mX.display.empty()) << "Xvfb did not start";
  const std::filesystem::path assets = mDir / "assets";
  std::filesystem::create_directories(assets);
  WriteTwoColourBmp(assets / "Halves.bmp", 200, 100);
  WriteSidecar(assets / "Halves.bmp", "6a1e0c5b9d2f4e37a8c1b0d9e2f3a4b5", "Image");
  std::ofstream(assets / "HalvesTexture.keTexture")
    << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<kelvane type=\"Texture\">\n\t<image><id>"
       "6a1e0c5b9d2f4e37a8c1b0d9e2f3a4b5</id><type>Image</type></image>\n\t<usage>Static</usage>\n</kelvane>\n";
  WriteSidecar(assets / "HalvesTexture.keTexture", "7b2f1d6c0e3a4f48b9d2c1e0f3a4b5c6", "Texture");
  const std::string script = WriteScript("texture.lua", R"(
local w = UI:AddWindow('Texture')
w.pos = Vec2(20, 20)
w.size = Vec2(300, 260)
w.sizing = 'px'
local p = UI:AddWidget('Panel', w)
p.size = Vec2(160, 160)
p.sizing = 'px'
p.padding = 0
p.borders = 'lrtb'
local texture = PreviewAsset('HalvesTexture')
assert(texture, 'no texture asset')
p.texture = texture
p.textureScaleMode = 'Fit'
function OnPreviewShown() UI:SetCfg('InputBorder', Color(1, 0, 0, 1)) end
function OnPreviewEnd() print('panel', p.posPx.x, p.posPx.y, p.sizePx.x, p.sizePx.y) end
)");
  const std::string png = (mDir / "texture.png").string();
  std::string output;
  ASSERT_EQ(Run({png, "--data", (mDir / "Data").string(), "--assets", assets.string(), "--script", script, "--frames",
                 "12", "--size", "400x320"},
                output),
            0)
    << output;
  const Rect panel = FindRect(output, "panel");
  ASSERT_EQ(panel.w, 160) << output;
  const Picture pic = LoadPicture(png);
  ASSERT_EQ(pic.w, 400);
  // The texture's two halves: full width, half height, centred; green left, blue right.
  int x0 = pic.w, x1 = -1, y0 = pic.h, y1 = -1, greenLeft = 0, blueRight = 0;
  for (int y = panel.y; y < panel.y + panel.h; ++y)
    for (int x = panel.x; x < panel.x + panel.w; ++x) {
      const uint8_t* c = pic.At(x, y);
      const bool green = c[1] > 200 && c[0] < 60 && c[2] < 60, blue = c[2] > 200 && c[0] < 60 && c[1] < 60;
      if (!green && !blue) continue;
      x0 = std::min(x0, x);
      x1 = std::max(x1, x);
      y0 = std::min(y0, y);
      y1 = std::max(y1, y);
      greenLeft += green && x < panel.x + panel.w / 2;
      blueRight += blue && x >= panel.x + panel.w / 2;
    }
  ASSERT_GT(x1, x0) << "no texture pixels in the panel";
  EXPECT_NEAR(x1 - x0 + 1, panel.w, 4);
  EXPECT_NEAR(y1 - y0 + 1, panel.w / 2, 4);
  EXPECT_NEAR(y0 + y1 + 1, 2 * panel.y + panel.h, 4);
  EXPECT_GT(greenLeft, panel.w * panel.w / 4 * 8 / 10);
  EXPECT_GT(blueRight, panel.w * panel.w / 4 * 8 / 10);
  // The borders follow the theme the script changed.
  int red = 0;
  for (int x = panel.x + 4; x < panel.x + panel.w - 4; ++x) red += pic.Is(x, panel.y, 255, 0, 0);
  EXPECT_GE(red, (panel.w - 8) * 9 / 10);
}

// The sample's HelloWindow says why a connection was lost, with the server's address: a text
// wider than the window wraps onto lines below, inside the window, instead of being cut off.
TEST_F(WindowGLTest, TheSampleHelloWindowWrapsALongConnectionText)
{
  if (!ke::test::OnPath("Xvfb")) GTEST_SKIP() << "Xvfb not installed: the viewer test needs it";
  mX.Start();
  ASSERT_FALSE(mX.display.empty()) << "Xvfb did not start";
  const std::filesystem::path plexa = mDir / "plexa";
  std::filesystem::copy(std::filesystem::path(KE_SOURCE_ROOT) / "Data" / "Sdk" / "Plexa", plexa,
                        std::filesystem::copy_options::recursive);
  const std::filesystem::path script = plexa / "Scripts" / "Client" / "UI" / "HelloWindow.lua";
  const std::string original = ReadFile(script);
  // The lowest row with text in the window's column, and the light pixels below the given row.
  const auto draw = [&](const std::string& status, int below, int& lowest, int& light) {
    // The client's status as the window asks for it, without a client.
    std::ofstream(script, std::ios::binary)
      << "Client = {GetConnectionStatusDetailed = function() return '" + status + "' end}\n" + original;
    const std::string png = (mDir / "hello.png").string();
    std::filesystem::remove(png);
    std::string output;
    ASSERT_EQ(Run({png, "--data", Data(), "--script", script.string(), "--size", "640x400", "--frames", "4"}, output), 0)
      << output;
    const Picture pic = LoadPicture(png);
    ASSERT_EQ(pic.w, 640) << output;
    lowest = -1;
    light = 0;
    for (int y = 60; y < pic.h; ++y)
      for (int x = 14; x < 320; ++x)
        if (pic.Light(x, y)) {
          lowest = y;
          light += y > below;
        }
  };
  int shortLowest = 0, longLowest = 0, light = 0;
  draw("Connected", 0, shortLowest, light);
  ASSERT_GT(shortLowest, 0);
  draw("the studio server on 127.0.0.1:57313 went away", shortLowest + 3, longLowest, light);
  // A second line of text below the first, with the rest of the words' ink, in the window.
  EXPECT_GE(longLowest, shortLowest + 15);
  EXPECT_GT(light, 150);
}

} // namespace
