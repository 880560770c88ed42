// The real studio executable with its window on an X server of its own (Xvfb, with
// openbox for the window manager's minimise, maximise and frames), driven by synthetic
// X input (xdotool). With -log-level Trace the input layer names every key, button and
// wheel event that reaches the input state and the window names its moves and resizes,
// so the run's output shows what arrived. Each run has its own data folder and a bounded
// run time. Skipped with a message when Xvfb or xdotool is missing.
#include "McpPeers.h"
#include "StudioWindowFixture.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <functional>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace ke::studio::test {
namespace {

using ke::test::Spawn;
using ke::test::Stop;

// The position of the last move the window reported; (-1, -1) without one.
std::pair<int, int> LastMove(const std::string& output)
{
  std::pair<int, int> at{-1, -1};
  const std::regex line(R"(SystemWindow: moved to \((-?\d+), (-?\d+)\))");
  for (auto it = std::sregex_iterator(output.begin(), output.end(), line); it != std::sregex_iterator(); ++it)
    at = {std::stoi((*it)[1]), std::stoi((*it)[2])};
  return at;
}

TEST_F(StudioWindow, SyntheticInputReachesTheInputStateAndTheWindow)
{
  StudioProcess studio;
  const std::string id = Start(studio);
  ASSERT_FALSE(id.empty()) << studio.Output();
  Xdo("windowactivate --sync " + id);
  Xdo("windowfocus --sync " + id);

  Xdo("mousemove --window " + id + " 50 60 click 1");
  EXPECT_TRUE(studio.WaitForOutput("Input event: mouse button 1 down at (50, 60)", 30.0)) << studio.Output();
  EXPECT_TRUE(studio.WaitForOutput("Input event: mouse button 1 up at (50, 60)", 30.0));
  Xdo("click 5"); // wheel down
  EXPECT_TRUE(studio.WaitForOutput("Input event: mouse wheel -1", 30.0)) << studio.Output();

  Xdo("key --delay 30 a");
  EXPECT_TRUE(studio.WaitForOutput("Input event: key up", 30.0)) << studio.Output();
  EXPECT_GE(Count(studio.Output(), "Input event: key down"), 1u);
  // Text input is off until a text field takes the focus: typing gives keys, no text.
  EXPECT_EQ(Count(studio.Output(), "Input event: text"), 0u);

  // F11 toggles full screen and never reaches the input state; its release does.
  const size_t downs = Count(studio.Output(), "Input event: key down");
  const size_t ups = Count(studio.Output(), "Input event: key up");
  Xdo("key F11");
  EXPECT_TRUE(Until([&] {
    const Geometry g = WindowGeometry(id);
    return g.w == 1280 && g.h == 720;
  })) << studio.Output();
  EXPECT_TRUE(Until([&] { return Count(studio.Output(), "Input event: key up") > ups; }));
  EXPECT_EQ(Count(studio.Output(), "Input event: key down"), downs);
  Xdo("key F11");
  EXPECT_TRUE(Until([&] { return WindowGeometry(id).w < 1280; })) << studio.Output();

  // The window manager may still be restoring the windowed geometry and then lays its own
  // over a resize sent meanwhile (about one run in three): the resize is asked again until
  // the window reports it.
  bool resized = false;
  for (int attempt = 0; attempt < 6 && !resized; ++attempt) {
    Xdo("windowsize " + id + " 700 500");
    resized = studio.WaitForOutput("SystemWindow: resized to 700x500", 5.0);
  }
  EXPECT_TRUE(resized) << studio.Output();
  ASSERT_TRUE(Close(studio)) << studio.Output();
  EXPECT_NE(studio.Output().find("Closing Kelvane Studio, reason: SDL quit event (SIGTERM)"), std::string::npos);
}

TEST_F(StudioWindow, PlacementIsSavedAndRestoredAcrossTwoRuns)
{
  StudioProcess studio; // one data folder for both runs
  {
    const std::string id = Start(studio);
    ASSERT_FALSE(id.empty()) << studio.Output();
    // Nothing saved yet: the window is centred, and the log says so rather than giving
    // SDL's centring mask as a position.
    EXPECT_NE(studio.Output().find("at (centred, centred) with size"), std::string::npos) << studio.Output();
    Xdo("windowsize " + id + " 640 400");
    ASSERT_TRUE(studio.WaitForOutput("SystemWindow: resized to 640x400", 30.0)) << studio.Output();
    Xdo("windowmove " + id + " 200 150");
    // The window manager's frame may shift the client area by its border.
    ASSERT_TRUE(Until([&] {
      const auto [x, y] = LastMove(studio.Output());
      return std::abs(x - 200) <= 40 && std::abs(y - 150) <= 40;
    })) << studio.Output();
    ASSERT_TRUE(Close(studio)) << studio.Output();
  }
  const auto [savedX, savedY] = LastMove(studio.Output());

  const std::string id = Start(studio);
  ASSERT_FALSE(id.empty()) << studio.Output();
  // The second window is created where the first one was left, at its size.
  EXPECT_NE(studio.Output().find(
              "at (" + std::to_string(savedX) + ", " + std::to_string(savedY) + ") with size (640, 400)"),
            std::string::npos)
    << studio.Output();
  EXPECT_TRUE(Until([&] {
    const Geometry g = WindowGeometry(id);
    return g.w == 640 && g.h == 400 && std::abs(g.x - savedX) <= 40 && std::abs(g.y - savedY) <= 40;
  })) << Xdo("getwindowgeometry " + id);
  ASSERT_TRUE(Close(studio)) << studio.Output();
}

TEST_F(StudioWindow, MaximisedWindowKeepsItsWindowedSizeForTheNextRun)
{
  if (gX.windowManager <= 0) GTEST_SKIP() << "openbox not installed: maximising needs a window manager";
  StudioProcess studio;
  {
    const std::string id = Start(studio);
    ASSERT_FALSE(id.empty()) << studio.Output();
    Xdo("windowsize " + id + " 600 420");
    ASSERT_TRUE(studio.WaitForOutput("SystemWindow: resized to 600x420", 30.0)) << studio.Output();
    // openbox maximises on a double click of the title bar, just above the client area
    // (where the window last said it is).
    const auto [x, y] = LastMove(studio.Output());
    Xdo("mousemove " + std::to_string(x + 300) + " " + std::to_string(y - 9) + " click --repeat 2 --delay 80 1");
    ASSERT_TRUE(studio.WaitForOutput("SystemWindow: maximized", 30.0)) << studio.Output();
    Xdo("windowminimize " + id);
    EXPECT_TRUE(studio.WaitForOutput("SystemWindow: minimized", 30.0)) << studio.Output();
    ASSERT_TRUE(Close(studio)) << studio.Output();
  }
  // The next window opens maximised (SDL's maximised flag 0x80 with shown and resizable,
  // 0x24) and remembers the windowed size.
  const std::string id = Start(studio);
  ASSERT_FALSE(id.empty()) << studio.Output();
  EXPECT_NE(studio.Output().find("with size (600, 420) and flags: 164"), std::string::npos) << studio.Output();
  EXPECT_TRUE(Until([&] { return WindowGeometry(id).w > 1000; })) << Xdo("getwindowgeometry " + id);
  ASSERT_TRUE(Close(studio)) << studio.Output();
}

TEST_F(StudioWindow, FixedSizeWindowStaysAtItsSize)
{
  StudioProcess studio;
  const std::string id = Start(studio, {"-window-size", "640x360"});
  ASSERT_FALSE(id.empty()) << studio.Output();
  // Shown, not resizable (SDL's flags 0x4 without 0x20).
  EXPECT_NE(studio.Output().find("with size (640, 360) and flags: 4\n"), std::string::npos) << studio.Output();
  Xdo("windowactivate --sync " + id);
  Xdo("key F11");
  Xdo("windowsize " + id + " 900 600");
  EXPECT_TRUE(studio.WaitForOutput("Input event: key up", 30.0)) << studio.Output();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const Geometry g = WindowGeometry(id);
  EXPECT_EQ(g.w, 640);
  EXPECT_EQ(g.h, 360);
  ASSERT_TRUE(Close(studio)) << studio.Output();
}

TEST_F(StudioWindow, HoldingTheFullScreenKeyTogglesOnce)
{
  StudioProcess studio;
  const std::string id = Start(studio);
  ASSERT_FALSE(id.empty()) << studio.Output();
  Xdo("windowactivate --sync " + id);
  Xdo("windowfocus --sync " + id);
  Xdo("keydown F11");
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  Xdo("keyup F11");
  ASSERT_TRUE(studio.WaitForOutput("Input event: key up", 30.0)) << studio.Output();
  // The X server repeats a held key (about 25 a second after 0.66 s): only the first
  // press toggles, and neither it nor its repeats reach the input state.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const Geometry g = WindowGeometry(id);
  EXPECT_EQ(g.w, 1280) << studio.Output();
  EXPECT_EQ(g.h, 720);
  EXPECT_EQ(Count(studio.Output(), "SystemWindow: resized to 1280x720"), 1u) << studio.Output();
  EXPECT_EQ(Count(studio.Output(), "Input event: key down"), 0u);
  ASSERT_TRUE(Close(studio)) << studio.Output();
}

TEST_F(StudioWindow, ClosingTheWindowEndsTheRun)
{
  if (gX.windowManager <= 0) GTEST_SKIP() << "openbox not installed: closing asks the window manager";
  StudioProcess studio;
  const std::string id = Start(studio);
  ASSERT_FALSE(id.empty()) << studio.Output();
  Xdo("windowactivate --sync " + id);
  Xdo("key alt+F4"); // openbox's close
  ASSERT_TRUE(studio.Wait(60.0)) << studio.Output();
  EXPECT_EQ(studio.ExitCode(), 0) << studio.Output();
  EXPECT_NE(studio.Output().find("Closing Kelvane Studio, reason: app window requested close"), std::string::npos)
    << studio.Output();
}

// Grass on the sample terrain: green well above red and blue. Neither the sky's gradient
// nor the background colour has such pixels.
size_t CountGrassPixels(const std::vector<uint8_t>& rgb)
{
  size_t n = 0;
  for (size_t i = 0; i + 2 < rgb.size(); i += 3) {
    const int r = rgb[i], g = rgb[i + 1], b = rgb[i + 2];
    if (g > 90 && g > r + 40 && g > b + 40) ++n;
  }
  return n;
}

// The studio hosting both sides on a copy of the sample plexa draws its KEVV world on GL:
// the terrain's grass shows in the window under the sky.
TEST_F(StudioWindow, TheSamplePlexasVoxelWorldIsOnScreen)
{
  if (!OnPath("import")) GTEST_SKIP() << "ImageMagick's import is needed to read the window's pixels";
  SampleStudio studio("ke_world");
  studio.width = 640;
  studio.height = 360;
  ASSERT_FALSE(studio.Start().empty()) << studio.process.Output();

  // The world streams in over a few frames: wait for the grass rather than for a frame count.
  size_t grass = 0;
  size_t bytes = 0;
  Until(
      [&] {
        const std::vector<uint8_t> rgb = GrabWindow(studio.window, studio.dir / "window.rgb");
        bytes = rgb.size();
        grass = CountGrassPixels(rgb);
        return grass >= 500;
      },
      120.0);
  EXPECT_EQ(bytes, size_t{640} * 360 * 3);
  EXPECT_GE(grass, 500u) << studio.process.Output();
  EXPECT_NE(studio.process.Output().find("BindPlexaVoxelWorld: 'Terrain.kevv' shows as entity"), std::string::npos);
  EXPECT_TRUE(studio.Close()) << studio.process.Output();
}

// The assistant's capture of the studio's own view, asked through the MCP SDK's client
// without a size: a PNG of the viewport's size.
TEST_F(StudioWindow, TheAssistantBridgeCapturesTheViewAtItsSizeAndTheClientsViewThroughTheStream)
{
  if (const std::string missing = McpPeersMissing(); !missing.empty()) GTEST_SKIP() << missing;
  SampleStudio studio("ke_mcp");
  studio.width = 640;
  studio.height = 360;
  const std::filesystem::path work = studio.dir / "mcp";
  studio.process.env.push_back(PrepareMcpClient(work));
  ASSERT_FALSE(studio.Start({"-mcp-with-ke-server"}).empty()) << studio.process.Output();
  ASSERT_TRUE(studio.process.WaitForOutput("Client: fully started, connected and running", 120.0))
    << studio.process.Output();
  const std::string out = RunMcpClient(work);
  // The PNG's header: width 640 (0x280) and height 360 (0x168).
  EXPECT_EQ(McpStep(out, "capture"), R"({"isError":false,"type":"image","bytes":"0000028000000168"})") << out;
  // The same through the studio's own client: chunks 15 and 16 carry a JPEG of its view.
  const std::string relayed = RunMcpClient(work, "relay");
  EXPECT_EQ(McpStep(relayed, "shot"), R"({"type":"image","mime":"image/jpeg","head":"ffd8ff"})") << relayed;
  EXPECT_TRUE(studio.Close()) << studio.process.Output();
}

// Asked for WebGPU, a window's studio starts the WebGPU device on its window: the adapter
// and surface lines, no fallback to GL, and the replay's checks once its frames run.
TEST_F(StudioWindow, AWebGPURequestStartsTheWebGPUDeviceOnTheWindow)
{
  const std::string icd = LavapipeIcd();
  if (icd.empty()) GTEST_SKIP() << "the CPU Vulkan driver is absent (scripts/install-deps.sh)";
  SampleStudio studio("ke_webgpu");
  studio.width = 640;
  studio.height = 360;
  studio.process.env.push_back("VK_ICD_FILENAMES=" + icd);
  ASSERT_FALSE(studio.Start({"-render-device", "WebGPU"}).empty()) << studio.process.Output();
  ASSERT_TRUE(studio.process.WaitForOutput("Render device: WebGPU", 120.0)) << studio.process.Output();
  const std::string out = studio.process.Output();
  EXPECT_NE(out.find("WebGPU adapter: vendor '"), std::string::npos) << out;
  EXPECT_NE(out.find("WebGPU: surface 640x360 configured (bgra8unorm), translation by the server"), std::string::npos)
      << out;
  EXPECT_EQ(out.find("The WebGPU render device could not be created; using GL instead"), std::string::npos) << out;
  EXPECT_EQ(out.find("Failed to initialize WebGPU adapter"), std::string::npos) << out;
  // The replay's whole-frame self-check after 120 frames, and its GPU timers, each said once.
  EXPECT_TRUE(studio.process.WaitForOutput("RenderWholeFrameFrames: PASSED (", 120.0)) << studio.process.Output();
  EXPECT_EQ(Count(studio.process.Output(), "RenderWholeFrameFrames: PASSED ("), 1u);
  EXPECT_EQ(Count(studio.process.Output(), "RenderGpuTimers: timestamp queries on ("), 1u);
  EXPECT_TRUE(studio.Close()) << studio.process.Output();
}

// A start with the default options, as a new user makes it: the shipped HU set and sky come
// from the application data folder (the default common assets folder does not exist), the
// software GL device gets its small texture budget by itself, and the start-up profile ends
// when the window shows the client's first screen rather than a black one.
TEST_F(StudioWindow, ADefaultStartReadsTheShippedFilesAndReportsTheScreenOnceItShows)
{
  if (!OnPath("import")) GTEST_SKIP() << "ImageMagick's import is needed to read the window's pixels";
  SampleStudio studio("ke_first");
  studio.width = 640;
  studio.height = 360;
  studio.smallTextureBudget = false;
  // A machine with a Vulkan driver starts on WebGPU; without one the WebGPU device says why
  // it cannot be made (two error lines) and GL draws.
  const std::string icd = LavapipeIcd();
  if (!icd.empty()) studio.process.env.push_back("VK_ICD_FILENAMES=" + icd);
  ASSERT_FALSE(studio.Start().empty()) << studio.process.Output();
  ASSERT_TRUE(studio.process.WaitForOutput("Initial client UI rendered -> Initial client screen presented", 120.0))
    << studio.process.Output();
  const std::vector<uint8_t> rgb = studio.Grab();
  ASSERT_FALSE(rgb.empty());
  size_t lit = 0;
  for (size_t i = 0; i + 2 < rgb.size(); i += 3) lit += (rgb[i] | rgb[i + 1] | rgb[i + 2]) != 0 ? 1 : 0;
  EXPECT_GT(lit, rgb.size() / 3 / 2) << "the screen reported as presented is mostly black";

  const std::string out = studio.process.Output();
  EXPECT_NE(out.find(icd.empty() ? "Render device: GL" : "Render device: WebGPU"), std::string::npos) << out;
  EXPECT_NE(out.find("/Data/Materials/Data/hu_set64k.dat'"), std::string::npos) << out;
  for (const char* absent : {"The set will be generated", "_HUSet::SaveToFile", "KmImportImage: no image file"})
    EXPECT_EQ(out.find(absent), std::string::npos) << absent;
  if (out.find("Renderer: llvmpipe") != std::string::npos || out.find("device 'llvmpipe") != std::string::npos) {
    EXPECT_NE(out.find("is a software rasteriser, whose VRAM is system memory: the voxel texture budget defaults to "
                       "256 MB (set it with -client-vram-mb <MB>)"),
              std::string::npos);
    EXPECT_NE(out.find("AllocVRAMResources: allocating 256 of VRAM MBytes for TSegms"), std::string::npos);
  }
  EXPECT_TRUE(studio.Close()) << studio.process.Output();
  // A clean start and close says nothing at error level, in the log or in the engine's lines.
  std::istringstream lines(studio.process.Output());
  for (std::string line; std::getline(lines, line);) {
    if (icd.empty() && (line.find("WebGPU: no adapter") != std::string::npos ||
                        line.find("Failed to initialize WebGPU adapter") != std::string::npos))
      continue;
    EXPECT_EQ(line.find("] [error] "), std::string::npos) << line;
    EXPECT_EQ(line.find("Error: "), std::string::npos) << line;
  }
}

TEST(StudioPlatformSelfTests, ReportAndLifecycleTestsOfAWindowlessRun)
{
  {
    StudioProcess studio;
    ASSERT_TRUE(studio.Start({"-windowless", "-force-stdout-logsink", "-render-report"}));
    EXPECT_TRUE(studio.WaitForOutput("RenderPlatformFrames: PASSED (120 owner services", 120.0)) << studio.Output();
    EXPECT_NE(studio.Output().find("RenderPlatformTest: PASSED (owned text/drop events, bounded queues"),
              std::string::npos);
    studio.Signal(SIGTERM);
    ASSERT_TRUE(studio.Wait(60.0));
    EXPECT_EQ(studio.ExitCode(), 0) << studio.Output();
  }
  {
    // Without a renderer the surface cannot come back: the injected failure is the
    // expected outcome, and the run ends with the restore failure as its reason.
    StudioProcess studio;
    ASSERT_EQ(studio.Run({"-windowless", "-force-stdout-logsink", "-render-platform-lifecycle-test",
                          "-render-platform-fail-restore"},
                         120.0),
              0)
      << studio.Output();
    const std::string out = studio.Output();
    EXPECT_NE(out.find("RenderPlatformLifecycleTest: PASSED (production suspend/restore service, invalidated epochs, "
                       "failed restore remains suspended: true)"),
              std::string::npos)
      << out;
    EXPECT_NE(out.find("RenderPlatform: surface restore failed; closing client (restart required)"), std::string::npos);
    EXPECT_NE(out.find("Closing Kelvane Studio, reason: Android/mobile surface restore failed"), std::string::npos);
  }
}

// The hosting studio's world takes its sky from the image the command line names.
TEST_F(StudioWindow, TheSkyImageOnTheCommandLineLightsTheHostingStudiosWorld)
{
  SampleStudio studio("ke_sky");
  const std::string sky = (studio.plexa() / "Assets/Images/Sky.png").string();
  ASSERT_FALSE(studio.Start({"-env-image-pathname", sky}).empty()) << studio.process.Output();
  ASSERT_TRUE(studio.process.WaitForOutput("PBR lighting data initialized", 120.0)) << studio.process.Output();
  const std::string out = studio.process.Output();
  EXPECT_NE(out.find("Imported skybox image \"" + sky + "\""), std::string::npos) << out;
  EXPECT_EQ(out.find("KmImportImage failed"), std::string::npos) << out;
  EXPECT_TRUE(studio.Close()) << studio.process.Output();
}

} // namespace
} // namespace ke::studio::test
