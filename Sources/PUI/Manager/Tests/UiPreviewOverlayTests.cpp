// The tooltip as a user sees it: on a private X server the UI viewer runs a script whose
// button has a tooltip, a real pointer (XTest through xdotool) rests on the button, and the
// picture the viewer writes shows the tooltip window at the pointer + (16, 16).
#include "UiPreviewFixture.h"

#include "Core/UI/Tests/XServerSession.h"

#include <gtest/gtest.h>

#include <stb/stb_image.h>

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
class StudioPeriphery : public ke::ui::test::UiPreviewFixture {};
using ke::ui::test::LoadPicture;
using ke::ui::test::Picture;


TEST_F(StudioPeriphery, HoveringAWidgetShowsItsTooltipAtThePointerPlusSixteen)
{
  if (!ke::test::OnPath("Xvfb") || !ke::test::OnPath("xdotool")) GTEST_SKIP() << "Xvfb or xdotool not installed";
  mX.Start();
  ASSERT_FALSE(mX.display.empty()) << "Xvfb did not start";
  const std::filesystem::path script = mDir / "tooltip.lua";
  // A red window, so the tooltip's WindowBg (20 2A 33) stands out from it.
  std::ofstream(script) << R"(
local w = UI:AddWindow('Tips')
w.header = false
w.pos = Vec2(20, 20)
w.size = Vec2(600, 400)
w.sizing = 'px'
w.enableShadow = false
w.bgColor = Color(0.6, 0, 0, 1)
local b = UI:AddWidget('Button', w)
b.text = 'Hover me'
b.size = Vec2(120, 40)
b.sizing = 'px'
b.tooltip = 'Tooltip text shown here'
function OnPreviewShown() print('button', b.posPx.x, b.posPx.y, b.sizePx.x, b.sizePx.y) end
)";
  int px = -1, py = -1;
  const std::string output = RunLive(script.string(), 3, [&](const std::string& shown, const std::string& window) {
    const size_t at = shown.find("button\t");
    if (at == std::string::npos || window.empty()) return;
    std::istringstream in(shown.substr(at + 7));
    float x = 0, y = 0, w = 0, h = 0;
    in >> x >> y >> w >> h;
    px = int(x + w / 2);
    py = int(y + h / 2);
    ke::test::Xdo("mousemove --window " + window + " " + std::to_string(px) + " " + std::to_string(py));
  });
  ASSERT_GE(px, 0) << output;
  const Picture pic = LoadPicture((mDir / "live.png").string());
  ASSERT_GT(pic.w, px + 200) << output;
  ASSERT_GT(pic.h, py + 60) << output;

  // Below and right of pointer + (16, 16) the tooltip's background, away from its rounded
  // corners; just before that point the red window.
  const int tx = px + 16, ty = py + 16;
  int background = 0;
  for (int y = ty + 1; y < ty + 4; ++y)
    for (int x = tx + 10; x < tx + 40; ++x) background += pic.Is(x, y, 0x20, 0x2A, 0x33);
  EXPECT_GT(background, 3 * 30 * 9 / 10) << "tooltip expected at " << tx << "," << ty << "\n" << output;
  int before = 0;
  for (int x = tx - 12; x < tx - 2; ++x) before += pic.Is(x, ty + 8, 0x20, 0x2A, 0x33);
  EXPECT_EQ(before, 0);
  // Its white text lies inside it.
  int text = 0;
  for (int y = ty; y < ty + 40; ++y)
    for (int x = tx; x < tx + 300 && x < pic.w; ++x) text += pic.Light(x, y);
  EXPECT_GT(text, 100);
}

} // namespace
