// The sample plexa's "Widgets" window in the UI viewer, as a user sees it: opened through
// the manager from a copy of the plexa, its label text readable in the picture, and with
// real clicks (XTest through xdotool) its Button logging the script's line, its Selectbox
// opening on each click and taking the chosen row, and its Graph filling as Update pushes.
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
class ScriptApiWindow : public ::testing::Test
{
protected:
  void SetUp() override
  {
    static std::atomic<int> counter{0};
    mDir = fs::temp_directory_path() / ("ke_ui_preview_widgets_" + std::to_string(::getpid()) + "_" +
                                        std::to_string(counter++));
    fs::remove_all(mDir);
    // Shaders, UI materials, system scripts and the plexa are copies: nothing reaches the checkout.
    const fs::path data = fs::path(KE_SOURCE_ROOT) / "Data";
    fs::create_directories(mDir / "Data" / "Materials");
    fs::copy(data / "Shaders", mDir / "Data" / "Shaders", fs::copy_options::recursive);
    fs::copy(data / "Materials" / "UI", mDir / "Data" / "Materials" / "UI", fs::copy_options::recursive);
    fs::copy(data / "ScriptSys", mDir / "Data" / "ScriptSys", fs::copy_options::recursive);
    fs::copy(data / "Sdk" / "Plexa", mDir / "Plexa", fs::copy_options::recursive);
    mScript = (mDir / "open.lua").string();
    std::ofstream(mScript) << R"(
UI:OpenWindow('Widgets')
local function report()
  for _, w in ipairs(UI:GetWindows()) do
    if w.name == 'Widgets' then
      for _, c in ipairs(w.children) do
        print(c.name, c.posPx.x, c.posPx.y, c.sizePx.x, c.sizePx.y)
      end
    end
  end
end
function OnPreviewShown() report() end
function OnPreviewEnd() report() end
)";
  }
  void TearDown() override
  {
    mX.StopAll();
    std::error_code ec;
    fs::remove_all(mDir, ec);
  }
  std::string Env() const
  {
    return "SDL_VIDEODRIVER=x11 MESA_GL_VERSION_OVERRIDE=3.3 XDG_DATA_HOME='" + (mDir / "xdg").string() + "' '" +
           KE_UI_PREVIEW + "' ";
  }
  std::string Common(const std::string& png) const
  {
    return "'" + png + "' --data '" + (mDir / "Data").string() + "' --assets '" + (mDir / "Plexa").string() +
           "' --script '" + mScript + "' --size 900x800";
  }
  static std::string ReadFile(const fs::path& p)
  {
    std::ifstream in(p);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  int Run(const std::string& png, int frames, std::string& output)
  {
    const fs::path log = mDir / "out.txt";
    const int status =
      std::system((Env() + Common(png) + " --frames " + std::to_string(frames) + " > '" + log.string() + "' 2>&1").c_str());
    output = ReadFile(log);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string RunLive(const std::string& png, int seconds,
                      const std::function<void(const std::string&, const std::string&)>& act)
  {
    const fs::path ready = mDir / "ready", log = mDir / "live.txt";
    fs::remove(ready);
    const std::string command = Env() + Common(png) + " --ready '" + ready.string() + "' --seconds " +
                                std::to_string(seconds) + " > '" + log.string() + "' 2>&1";
    std::thread viewer([&] { std::system(command.c_str()); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(ready) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (fs::exists(ready)) {
      const std::string ids = ke::test::Xdo("search --sync --name UiPreview");
      act(ReadFile(log), ids.substr(0, ids.find('\n')));
    }
    viewer.join();
    return ReadFile(log);
  }

  fs::path mDir;
  std::string mScript;
  ke::test::XServerSession mX;
};

struct Picture
{
  int w = 0, h = 0;
  std::vector<uint8_t> rgba;
  const uint8_t* At(int x, int y) const { return &rgba[(size_t(y) * size_t(w) + size_t(x)) * 4]; }
  bool Light(int x, int y) const
  {
    const uint8_t* p = At(x, y);
    return p[0] > 180 && p[1] > 180 && p[2] > 180;
  }
  // The Graph's bar colour (0.3, 0.8, 0.4) give or take the blending.
  bool Bar(int x, int y) const
  {
    const uint8_t* p = At(x, y);
    return p[1] > 150 && p[0] < 120 && p[2] < 140;
  }
};

Picture LoadPicture(const std::string& png)
{
  Picture p;
  int channels = 0;
  stbi_uc* pixels = stbi_load(png.c_str(), &p.w, &p.h, &channels, 4);
  if (!pixels) return p;
  p.rgba.assign(pixels, pixels + size_t(p.w) * size_t(p.h) * 4);
  stbi_image_free(pixels);
  return p;
}

struct Rect
{
  int x = 0, y = 0, w = 0, h = 0;
};
// The last rectangle the script printed for a widget: "<name> x y w h".
Rect FindRect(const std::string& output, const std::string& name)
{
  Rect r;
  const size_t at = output.rfind("\n" + name + "\t");
  if (at == std::string::npos) return r;
  std::istringstream in(output.substr(at + name.size() + 2));
  float x = 0, y = 0, w = 0, h = 0;
  in >> x >> y >> w >> h;
  r = {int(x), int(y), int(w), int(h)};
  return r;
}

int CountIn(const Picture& pic, const Rect& r, bool (Picture::*test)(int, int) const)
{
  int n = 0;
  for (int y = std::max(0, r.y); y < std::min(pic.h, r.y + r.h); ++y)
    for (int x = std::max(0, r.x); x < std::min(pic.w, r.x + r.w); ++x) n += (pic.*test)(x, y);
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
  EXPECT_GT(CountIn(pic, title, &Picture::Light), 300);
  const int fewBars = CountIn(pic, graph, &Picture::Bar);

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
  EXPECT_GT(CountIn(after, FindRect(log, "Graph"), &Picture::Bar), fewBars * 3 + 200) << fewBars;
}

} // namespace
