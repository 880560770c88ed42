// What the real-window tests of the UI viewer share: a temporary folder with copies of the
// shaders, the UI materials and the scripts' error handler (nothing the viewer does reaches
// the checkout), a private X server, the viewer run to its end or in the background while a
// test drives it with xdotool, and the picture and rectangles it reports.
#pragma once

#include "Core/UI/Tests/XServerSession.h"

#include <gtest/gtest.h>

#include <stb/stb_image.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace ke::ui::test {

// Each file derives its fixture under a name of the real-window suites the test run retries.
class UiPreviewFixture : public ::testing::Test
{
protected:
  void SetUp() override
  {
    static std::atomic<int> counter{0};
    mDir = std::filesystem::temp_directory_path() /
           ("ke_ui_preview_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    std::filesystem::remove_all(mDir);
    const std::filesystem::path data = std::filesystem::path(KE_SOURCE_ROOT) / "Data";
    std::filesystem::create_directories(mDir / "Data" / "Materials");
    std::filesystem::create_directories(mDir / "Data" / "ScriptSys");
    std::filesystem::copy(data / "Shaders", mDir / "Data" / "Shaders", std::filesystem::copy_options::recursive);
    std::filesystem::copy(data / "Materials" / "UI", mDir / "Data" / "Materials" / "UI",
                          std::filesystem::copy_options::recursive);
    for (const char* f : {"errorHandler.lua", "errorHandler.lua.qva"})
      std::filesystem::copy(data / "ScriptSys" / f, mDir / "Data" / "ScriptSys" / f);
  }
  void TearDown() override
  {
    mX.StopAll();
    std::error_code ec;
    std::filesystem::remove_all(mDir, ec);
  }

  // A private X server (with xdotool when asked); false when there is none.
  bool StartX(bool withXdotool = true)
  {
    if (!ke::test::OnPath("Xvfb") || (withXdotool && !ke::test::OnPath("xdotool"))) return false;
    mX.Start();
    return !mX.display.empty();
  }

  std::string Data() const { return (mDir / "Data").string(); }

  static std::string ReadFile(const std::filesystem::path& path)
  {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::string Command(const std::vector<std::string>& args) const
  {
    std::string command = "SDL_VIDEODRIVER=x11 MESA_GL_VERSION_OVERRIDE=3.3 " + mEnv + " XDG_DATA_HOME='" +
                          (mDir / "xdg").string() + "' '" + KE_UI_PREVIEW + "'";
    for (const std::string& a : args) command += " '" + a + "'";
    return command;
  }

  // Runs the viewer to its end; its exit status, its output in `output`.
  int Run(const std::vector<std::string>& args, std::string& output)
  {
    const std::filesystem::path log = mDir / "out.txt";
    const int status = std::system((Command(args) + " > '" + log.string() + "' 2>&1").c_str());
    output = ReadFile(log);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Runs the viewer (`args`, picture first) in the background for `seconds` after its first
  // frame; `act` gets what it printed up to then and its X window id. The whole output.
  std::string RunLive(std::vector<std::string> args, int seconds,
                      const std::function<void(const std::string&, const std::string&)>& act)
  {
    const std::filesystem::path ready = mDir / "ready";
    const std::filesystem::path log = mDir / "live.txt";
    std::filesystem::remove(ready);
    for (const std::string& a : {std::string("--ready"), ready.string(), std::string("--seconds"),
                                 std::to_string(seconds)})
      args.push_back(a);
    const std::string command = Command(args) + " > '" + log.string() + "' 2>&1";
    std::thread viewer([&] { std::system(command.c_str()); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!std::filesystem::exists(ready) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (std::filesystem::exists(ready)) {
      const std::string ids = ke::test::Xdo("search --sync --name UiPreview");
      act(ReadFile(log), ids.substr(0, ids.find('\n')));
    }
    viewer.join();
    return ReadFile(log);
  }
  // The same on a script with the copied data, the picture in live.png, and extra options.
  std::string RunLive(const std::string& script, int seconds,
                      const std::function<void(const std::string&, const std::string&)>& act,
                      const std::vector<std::string>& extra = {})
  {
    std::vector<std::string> args = {(mDir / "live.png").string(), "--data", Data(), "--script", script};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunLive(std::move(args), seconds, act);
  }

  std::string RunLive(const std::string& script, int seconds, const std::vector<std::string>& extra,
                      const std::function<void(const std::string&, const std::string&)>& act)
  {
    return RunLive(script, seconds, act, extra);
  }

  std::string WriteScript(const std::string& name, const std::string& code)
  {
    const std::filesystem::path path = mDir / name;
    std::ofstream(path) << code;
    return path.string();
  }

  std::filesystem::path mDir;
  std::string mEnv; // more environment for the viewer ("NAME=value ...")
  ke::test::XServerSession mX;
};

struct Picture
{
  int w = 0, h = 0;
  std::vector<uint8_t> rgba;
  const uint8_t* At(int x, int y) const { return &rgba[(size_t(y) * size_t(w) + size_t(x)) * 4]; }
  bool Is(int x, int y, uint8_t r, uint8_t g, uint8_t b) const
  {
    const uint8_t* p = At(x, y);
    return p[0] == r && p[1] == g && p[2] == b;
  }
  bool Light(int x, int y) const
  {
    const uint8_t* p = At(x, y);
    return p[0] > 180 && p[1] > 180 && p[2] > 180;
  }
  bool White(int x, int y) const
  {
    const uint8_t* p = At(x, y);
    return p[0] > 240 && p[1] > 240 && p[2] > 240;
  }
};

inline Picture LoadPicture(const std::string& png)
{
  Picture p;
  int channels = 0;
  stbi_uc* pixels = stbi_load(png.c_str(), &p.w, &p.h, &channels, 4);
  if (!pixels) return p;
  p.rgba.assign(pixels, pixels + size_t(p.w) * size_t(p.h) * 4);
  stbi_image_free(pixels);
  return p;
}

// A laid-out rectangle the script printed: "<tag>\tx\ty\tw\th".
struct Rect
{
  int x = 0, y = 0, w = 0, h = 0;
  int CentreX() const { return x + w / 2; }
  int CentreY() const { return y + h / 2; }
};
// The first (or, with last, the last) rectangle printed on a line of its own under the tag;
// all 0 without one.
inline Rect FindRect(const std::string& output, const std::string& tag, bool last = false)
{
  Rect r;
  const std::string key = tag + "\t";
  size_t at = last ? output.rfind(key) : output.find(key);
  while (at != std::string::npos && at > 0 && output[at - 1] != '\n') {
    if (last) at = at == 0 ? std::string::npos : output.rfind(key, at - 1);
    else at = output.find(key, at + 1);
  }
  if (at == std::string::npos) return r;
  std::istringstream in(output.substr(at + tag.size() + 1));
  float x = 0, y = 0, w = 0, h = 0;
  in >> x >> y >> w >> h;
  r = {int(x), int(y), int(w), int(h)};
  return r;
}

} // namespace ke::ui::test
