// The sample plexa's "Widgets" window in the UI viewer, as a user sees it: opened through
// the manager from a copy of the plexa, its label text readable in the picture, and with
// real clicks (XTest through xdotool) its Button logging the script's line, its Selectbox
// opening on each click and taking the chosen row, and its Graph filling as Update pushes.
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

namespace fs = std::filesystem;

// Named like the other real-window fixtures, so the test run retries it under load.
class ScriptApiWindow : public ke::ui::test::UiPreviewFixture
{
protected:
  void SetUp() override
  {
    UiPreviewFixture::SetUp();
    // The plexa is a copy too: nothing reaches the checkout.
    fs::copy(fs::path(KE_SOURCE_ROOT) / "Data" / "Sdk" / "Plexa", mDir / "Plexa", fs::copy_options::recursive);
    mScript = WriteScript("open.lua", R"(
UI:OpenWindow('Widgets')
-- In a studio the sample sizes its window to the app window; the viewer has no client to
-- ask, so the test gives it the picture's height, down to the Graph and below.
local function tall()
  for _, w in ipairs(UI:GetWindows()) do
    if w.name == 'Widgets' then w.size = Vec2(w.size.x, 760) end
  end
end
tall()
local function report()
  for _, w in ipairs(UI:GetWindows()) do
    if w.name == 'Widgets' then
      for _, c in ipairs(w.children) do
        print(c.name, c.posPx.x, c.posPx.y, c.sizePx.x, c.sizePx.y)
      end
    end
  end
end
function OnPreviewShown() tall() report() end
function OnPreviewEnd() report() end
)");
  }
  std::vector<std::string> Args(const std::string& png) const
  {
    return {png, "--data", Data(), "--assets", (mDir / "Plexa").string(), "--script", mScript, "--size", "900x800"};
  }
  int Run(const std::string& png, int frames, std::string& output)
  {
    std::vector<std::string> args = Args(png);
    args.push_back("--frames");
    args.push_back(std::to_string(frames));
    return UiPreviewFixture::Run(args, output);
  }
  std::string RunLive(const std::string& png, int seconds,
                      const std::function<void(const std::string&, const std::string&)>& act)
  {
    return UiPreviewFixture::RunLive(Args(png), seconds, act);
  }

  std::string mScript;
};

using ke::ui::test::LoadPicture;
using ke::ui::test::Picture;
using ke::ui::test::Rect;

bool IsLight(const Picture& p, int x, int y) { return p.Light(x, y); }
// The Graph's bar colour (0.3, 0.8, 0.4) give or take the blending.
bool IsBar(const Picture& p, int x, int y)
{
  const uint8_t* c = p.At(x, y);
  return c[1] > 150 && c[0] < 120 && c[2] < 140;
}

// The last rectangle the script printed for a widget: "<name> x y w h".
Rect FindRect(const std::string& output, const std::string& name) { return ke::ui::test::FindRect(output, name, true); }

int CountIn(const Picture& pic, const Rect& r, bool (*test)(const Picture&, int, int))
{
  int n = 0;
  for (int y = std::max(0, r.y); y < std::min(pic.h, r.y + r.h); ++y)
    for (int x = std::max(0, r.x); x < std::min(pic.w, r.x + r.w); ++x) n += test(pic, x, y);
  return n;
}

TEST_F(ScriptApiWindow, SampleWidgetsWindowShowsReadableTextAndAnswersClicks)
{
  if (!ke::test::OnPath("Xvfb") || !ke::test::OnPath("xdotool")) GTEST_SKIP() << "Xvfb or xdotool not installed";
  mX.Start();
  ASSERT_FALSE(mX.display.empty()) << "Xvfb did not start";

  // A few frames: the label's text lies inside its rectangle, and the Graph has few bars.
  const std::string still = (mDir / "still.png").string();
  std::string output;
  ASSERT_EQ(Run(still, 12, output), 0) << output;
  EXPECT_NE(output.find("Widgets: window started"), std::string::npos) << output;
  const Picture pic = LoadPicture(still);
  ASSERT_EQ(pic.w, 900);
  const Rect title = FindRect(output, "Title"), graph = FindRect(output, "Graph");
  ASSERT_GT(title.w, 0) << output;
  ASSERT_GT(graph.w, 0) << output;
  EXPECT_GT(CountIn(pic, title, &IsLight), 300);
  const int fewBars = CountIn(pic, graph, &IsBar);

  // Live: the Button, then the Selectbox twice, each click choosing another row.
  const std::string live = (mDir / "live.png").string();
  Rect button, select;
  const std::string log = RunLive(live, 8, [&](const std::string& shown, const std::string& window) {
    button = FindRect(shown, "Button");
    select = FindRect(shown, "Selectbox");
    if (button.w <= 0 || select.w <= 0 || window.empty()) return;
    auto click = [&](int x, int y) {
      ke::test::Xdo("mousemove --window " + window + " " + std::to_string(x) + " " + std::to_string(y));
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      ke::test::Xdo("click 1");
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
    };
    click(button.x + button.w / 2, button.y + button.h / 2);
    // The list opens below the box: 5 px gap, 6 px padding, then rows of the box's height.
    const int firstRow = select.y + select.h + 5 + 6;
    for (int row : {1, 2}) {
      click(select.x + select.w / 2, select.y + select.h / 2);
      click(select.x + 40, firstRow + row * select.h + select.h / 2);
    }
  });
  ASSERT_GT(button.w, 0) << log;
  EXPECT_NE(log.find("Widgets: the button was pressed"), std::string::npos) << log;
  const size_t medium = log.find("Widgets: chose Medium");
  EXPECT_NE(medium, std::string::npos) << log;
  EXPECT_NE(log.find("Widgets: chose Large", medium == std::string::npos ? 0 : medium), std::string::npos) << log;
  // Eight seconds of pushes fill the Graph with bars from the right.
  const Picture after = LoadPicture(live);
  ASSERT_EQ(after.w, 900);
  EXPECT_GT(CountIn(after, FindRect(log, "Graph"), &IsBar), fewBars * 3 + 200) << fewBars;
}

} // namespace
