// The studio executable with its window on an X server of its own (Xvfb with openbox),
// driven by xdotool and read back with ImageMagick's import. Shared by the real-window
// studio tests; the suite skips itself when Xvfb or xdotool is missing.
#pragma once

#include "PersistPlexaProcess.h"
#include "StudioProcess.h"
#include "Core/UI/Tests/XServerSession.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace ke::studio::test {

using ke::test::OnPath;
using ke::test::Xdo;
using ke::test::XServerSession;

struct Geometry {
  int x = 0, y = 0, w = 0, h = 0;
};

// The id of the studio's visible window once it shows (within 30 s), "" otherwise.
inline std::string FindStudioWindow()
{
  std::string id;
  WaitFor(
      [&id] {
        id = Xdo("search --onlyvisible --name \"Kelvane Studio\"");
        if (const size_t nl = id.find('\n'); nl != std::string::npos) id.resize(nl);
        return !id.empty();
      },
      30.0);
  return id;
}

// The visible window of a process, "" when none shows within 60 s.
inline std::string VisibleWindowOf(const StudioProcess& process)
{
  std::string id;
  WaitFor(
      [&] {
        id = Xdo("search --onlyvisible --pid " + std::to_string(process.Pid()));
        if (const size_t nl = id.find('\n'); nl != std::string::npos) id.resize(nl);
        return !id.empty();
      },
      60.0);
  return id;
}

// The CPU Vulkan driver's manifest that scripts/install-deps.sh puts outside the checkout,
// for VK_ICD_FILENAMES; "" when it is absent.
inline std::string LavapipeIcd()
{
  const char* home = std::getenv("HOME");
  const std::string icd = std::string(home ? home : "") + "/.cache/kelvane/webgpu/lvp_icd.json";
  return ::access(icd.c_str(), R_OK) == 0 ? icd : std::string();
}

// SIGTERM and the clean exit; false when the studio did not end in time.
inline bool CloseStudio(StudioProcess& studio)
{
  studio.Signal(SIGTERM);
  return studio.Wait(60.0) && studio.ExitCode() == 0;
}

class StudioWindow : public ::testing::Test {
protected:
  static void SetUpTestSuite()
  {
    gX.Start();
  }
  static void TearDownTestSuite()
  {
    gX.StopAll();
  }
  void SetUp() override
  {
    if (gX.display.empty()) GTEST_SKIP() << "Xvfb or xdotool not installed: the real-window test needs both";
  }

  // Starts the studio with tracing and a bounded run time; its window id, or "".
  std::string Start(StudioProcess& studio, std::vector<std::string> extra = {})
  {
    // The window's behaviour is tested on the Null device, unpaced: the software GL driver
    // keeps an allocation past exit that the leak check of the sanitised build would report.
    std::vector<std::string> args = {"-force-stdout-logsink",   "-log-level", "Trace",   "-auto-exit-after", "90",
                                     "-render-device",          "Null",       "-render-device-vsyncmode", "Disabled"};
    args.insert(args.end(), extra.begin(), extra.end());
    if (!studio.Start(args) || !studio.WaitForOutput("System window created", 60.0)) return {};
    return FindStudioWindow();
  }
  static Geometry WindowGeometry(const std::string& id)
  {
    Geometry g;
    const std::string text = Xdo("getwindowgeometry " + id);
    std::smatch m;
    if (std::regex_search(text, m, std::regex(R"(Position: (-?\d+),(-?\d+))"))) {
      g.x = std::stoi(m[1]);
      g.y = std::stoi(m[2]);
    }
    if (std::regex_search(text, m, std::regex(R"(Geometry: (\d+)x(\d+))"))) {
      g.w = std::stoi(m[1]);
      g.h = std::stoi(m[2]);
    }
    return g;
  }
  template <typename F>
  static bool Until(F done, double seconds = 30.0)
  {
    return WaitFor(done, seconds);
  }
  static bool Close(StudioProcess& studio) { return CloseStudio(studio); }

  static inline XServerSession gX;
};

inline std::vector<uint8_t> GrabWindow(const std::string& id, const std::filesystem::path& file)
{
  std::error_code ec;
  std::filesystem::remove(file, ec);
  // import waits for ever on a window that has gone; a bounded run reads nothing instead.
  if (ke::test::RunTool({"timeout", "30", "import", "-window", id, "-depth", "8", "rgb:" + file.string()}) != 0) return {};
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The first band of consecutive rows with at least `minRow` pixels of one colour, with
// those pixels' columns' extent. Empty (w 0) when there is none.
inline Geometry FirstColourBand(const std::vector<uint8_t>& rgb, int width, int height, std::array<uint8_t, 3> c, int minRow)
{
  Geometry g;
  const auto isColour = [&](int x, int y) {
    const uint8_t* p = &rgb[(size_t(y) * size_t(width) + size_t(x)) * 3];
    return p[0] == c[0] && p[1] == c[1] && p[2] == c[2];
  };
  int top = -1, bottom = -1, left = width, right = -1;
  for (int y = 0; y < height; ++y) {
    int n = 0, l = width, r = -1;
    for (int x = 0; x < width; ++x)
      if (isColour(x, y)) {
        ++n;
        l = std::min(l, x);
        r = std::max(r, x);
      }
    if (n >= minRow) {
      if (top < 0) top = y;
      bottom = y;
      left = std::min(left, l);
      right = std::max(right, r);
    } else if (top >= 0) {
      break;
    }
  }
  if (top < 0) return g;
  return {left, top, right - left + 1, bottom - top + 1};
}

// The sample's HelloWindow sits at the top left, its Widgets window along the right edge:
// the HelloWindow's background (WindowBg 20 2A 33) and its Normal button (36 43 4F), searched
// in those columns only. False unless both show.
inline bool FindHelloWindow(const std::vector<uint8_t>& rgb, int width, int height, Geometry& window,
                            Geometry& button)
{
  if (rgb.size() < size_t(width) * size_t(height) * 3) return false;
  const int columns = std::min(width, 375);
  std::vector<uint8_t> left(size_t(columns) * size_t(height) * 3);
  for (int y = 0; y < height; ++y)
    std::copy_n(&rgb[size_t(y) * size_t(width) * 3], size_t(columns) * 3, &left[size_t(y) * size_t(columns) * 3]);
  window = FirstColourBand(left, columns, height, {0x20, 0x2A, 0x33}, 60);
  button = FirstColourBand(left, columns, height, {0x36, 0x43, 0x4F}, 20);
  return window.w > 0 && button.w > 0;
}

// A studio hosting both sides on GL, on a temporary copy of the sample plexa, with its
// window at a fixed size. `Start` returns the window's id ("" on failure); the copy is
// removed with the object.
struct SampleStudio {
  explicit SampleStudio(const char* tag = "ke_sample")
  {
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(tag) + "_XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) return;
    dir = pattern;
    std::filesystem::create_directories(dir / "persist");
    std::filesystem::copy(std::filesystem::path(KE_SOURCE_ROOT) / "Data/Sdk/Plexa", plexa(),
                          std::filesystem::copy_options::recursive);
    base = FreePortPair();
  }
  ~SampleStudio()
  {
    if (process.Running()) {
      process.Signal(SIGKILL);
      process.Wait(30.0);
    }
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
  std::filesystem::path plexa() const { return dir / "persist/Plexa"; }

  // The scene object's "Active" in the copy's start scene; false when it is not there.
  bool SetObjectActive(const std::string& name, bool active) const
  {
    const std::filesystem::path file = plexa() / "Scenes/InitScene.keScene";
    std::ifstream in(file, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    in.close();
    const std::string tag = "<Name>" + name + "</Name>";
    const size_t at = text.find(tag);
    if (at == std::string::npos) return false;
    const size_t flag = text.find("<Active>", at);
    const size_t end = flag == std::string::npos ? flag : text.find("</Active>", flag);
    if (end == std::string::npos) return false;
    text.replace(flag + 8, end - flag - 8, active ? "true" : "false");
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
    return bool(out);
  }

  // The copy's server script makes no fountain (its sparks fly all the time).
  bool LeaveOutFountain() const
  {
    const std::filesystem::path file = plexa() / "Scripts/Server/ServerMain.lua";
    std::ifstream in(file, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    in.close();
    const std::string call = "function Server:Attach()\n  MakeFountain(self)\n";
    const size_t at = text.find(call);
    if (at == std::string::npos) return false;
    text.replace(at, call.size(), "function Server:Attach()\n");
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
    return bool(out);
  }

  std::string Start(const std::vector<std::string>& extra = {})
  {
    if (dir.empty() || base == 0) return {};
    // The moving sample Smoke and the fountain's sparks would change every picture between
    // two grabs: the checks that compare pictures run without them, unless they look at
    // them.
    if (!withSmoke && !SetObjectActive("Smoke", false)) return {};
    if (!withFountain && !LeaveOutFountain()) return {};
    // The software GL driver keeps allocations past exit that the sanitised build's leak
    // check would report; these runs are about the picture and the behaviour.
    process.env.push_back("ASAN_OPTIONS=detect_leaks=0");
    // The sample world needs a fraction of the default texture budget, which the software
    // GL driver takes from system memory: a smaller one lets these runs share the machine.
    std::vector<std::string> args = {"-force-stdout-logsink", "-auto-exit-after", std::to_string(autoExitAfter),
                                     "-use-persist-folder", (dir / "persist").string(), "-server-port", std::to_string(base),
                                     "-window-size", std::to_string(width) + "x" + std::to_string(height)};
    if (smallTextureBudget) args.insert(args.end(), {"-client-vram-mb", "256"});
    args.insert(args.end(), extra.begin(), extra.end());
    if (!process.Start(args) || !process.WaitForOutput("System window created", 60.0)) return {};
    return window = FindStudioWindow();
  }
  // The window's pixels as rows of RGB, top row first; empty unless the whole window read.
  std::vector<uint8_t> Grab() const
  {
    std::vector<uint8_t> rgb = GrabWindow(window, dir / "window.rgb");
    if (rgb.size() != size_t(width) * size_t(height) * 3) rgb.clear();
    return rgb;
  }
  // A real pointer move and left click at a point of the window.
  void Click(int x, int y) const
  {
    Xdo("mousemove --window " + window + " " + std::to_string(x) + " " + std::to_string(y));
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    Xdo("click 1");
  }
  bool Close() { return CloseStudio(process); }

  StudioProcess process;
  std::filesystem::path dir;
  uint16_t base = 0;
  int width = 800, height = 450;
  int autoExitAfter = 150;         // seconds: the run's bound should the test not close it
  bool smallTextureBudget = true; // false: the device's default texture budget
  bool withSmoke = false;          // true: the sample's Smoke stays active
  bool withFountain = false;       // true: the sample's server script makes its fountain
  std::string window;
};

} // namespace ke::studio::test
