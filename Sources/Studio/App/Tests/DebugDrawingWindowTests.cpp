// The debug object of `-show-debug-object` on the GL device, read back from the window as
// a user sees it (post-processing on): its four demo primitives (wire box, solid box, wire
// sphere, solid sphere, size 3, in a row at y 10, z 10) in the debug line colour, yellow.
// The user config turns the start camera to (0, 10, 40) looking down -Z; with its 60
// degree vertical field of view over the 800 x 450 window they project 13 pixels a unit
// along the window's middle row, clear of the sample's UI windows.
#include "StudioWindowFixture.h"

#include "Core/ConfigMapBasic.h"
#include "Core/File/FilePath.h"
#include "Core/KEType.h"
#include "Core/Math/Vector.h"
#include "Core/Tests/TestRegistry.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace ke::studio::test {
namespace {

constexpr int kW = 800, kH = 450;

const uint8_t* Pixel(const std::vector<uint8_t>& rgb, int x, int y) { return &rgb[(size_t(y) * kW + size_t(x)) * 3]; }

// The debug line colour (1, 1, 0): the sample's sky and terrain hold no such pixel.
bool Yellow(const uint8_t* p) { return p[0] > 180 && p[1] > 180 && p[2] < 100; }

struct Blob {
  size_t n = 0;
  double x = -1, y = -1;
  int x0 = kW, x1 = -1;
};

template <typename F>
Blob Find(const std::vector<uint8_t>& rgb, int x0, int y0, int x1, int y1, F is)
{
  Blob b;
  double sx = 0, sy = 0;
  for (int y = std::max(y0, 0); y < std::min(y1, kH); ++y)
    for (int x = std::max(x0, 0); x < std::min(x1, kW); ++x) {
      if (!is(Pixel(rgb, x, y))) continue;
      ++b.n;
      sx += x + 0.5;
      sy += y + 0.5;
      b.x0 = std::min(b.x0, x);
      b.x1 = std::max(b.x1, x);
    }
  if (b.n) b.x = sx / double(b.n), b.y = sy / double(b.n);
  return b;
}

// Whether the sample's terrain shows: its grass.
bool Grass(const std::vector<uint8_t>& rgb)
{
  size_t grass = 0;
  for (size_t i = 0; i + 2 < rgb.size(); i += 3)
    grass += rgb[i + 1] > 90 && rgb[i + 1] > rgb[i] + 40 && rgb[i + 1] > rgb[i + 2] + 40;
  return grass >= 200;
}

// Rotation: yaw, pitch and roll in degrees.
bool TurnStartCamera(const StudioProcess& process, Vec3f position = {0.0f, 10.0f, 40.0f}, Vec3f rotation = {0.0f, 0.0f, 0.0f})
{
  std::filesystem::create_directories(process.UserData());
  ke::test::EnsureBuiltinTypes();
  ConfigMapBasic config;
  return config.Set("Camera/Position", position, KETYPE_Vec3f) &&
         config.Set("Camera/Rotation", rotation, KETYPE_Vec3f) &&
         config.SaveToFile(FilePath((process.UserData() / "StudioCfg.keConfig").string()));
}

TEST_F(StudioWindow, TheDebugObjectsPrimitivesShowWhereTheyProjectAndOnlyWithItsOption)
{
  if (!OnPath("import")) GTEST_SKIP() << "ImageMagick's import is needed to read the window's pixels";
  // The projected centres of the wire box, solid box, wire sphere and solid sphere.
  constexpr std::array<int, 4> kCentreX{270, 335, 465, 530};
  constexpr int kCentreY = 225;
  const auto row = [](const std::vector<uint8_t>& rgb) { return Find(rgb, 240, 180, 570, 270, Yellow); };
  for (const bool shown : {true, false}) {
    SCOPED_TRACE(shown ? "with -show-debug-object" : "without it");
    SampleStudio studio(shown ? "ke_debug_object" : "ke_no_debug_object");
    ASSERT_TRUE(TurnStartCamera(studio.process));
    std::vector<std::string> args = {"-render-device", "GL"};
    if (shown) args.push_back("-show-debug-object");
    ASSERT_FALSE(studio.Start(args).empty()) << studio.process.Output();
    std::vector<uint8_t> rgb;
    // The primitives draw from the first frame on; the terrain streams in later and
    // stands for a picture that has settled.
    Until([&] { return Grass(rgb = studio.Grab()); }, 150.0);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    // A grab can catch the window between two presents: take the next one that shows the world.
    ASSERT_TRUE(Until([&] { return Grass(rgb = studio.Grab()); }, 30.0)) << "the world never showed"
                                                                           << studio.process.Output();
    if (!shown) {
      EXPECT_EQ(row(rgb).n, 0u);
    } else {
      for (size_t i = 0; i < kCentreX.size(); ++i) {
        SCOPED_TRACE("primitive " + std::to_string(i));
        const Blob b = Find(rgb, kCentreX[i] - 30, kCentreY - 30, kCentreX[i] + 30, kCentreY + 30, Yellow);
        // A wire outline of 40 pixels across has about 150 yellow pixels, a solid one 1200.
        EXPECT_GT(b.n, i % 2 ? 900u : 80u);
        EXPECT_NEAR(b.x, kCentreX[i], 6.0);
        EXPECT_NEAR(b.y, kCentreY, 6.0);
      }
      // Nothing yellow between them.
      for (int gap : {302, 400, 498})
        EXPECT_EQ(Find(rgb, gap - 5, 180, gap + 5, 270, Yellow).n, 0u) << "at x " << gap;
    }
    EXPECT_TRUE(studio.Close()) << studio.process.Output();
  }
}


// The server script switches the distance query's node label on, with the query point 26 m
// ahead of a start camera at (4, 4, 30) looking down -Z and only nodes of 8 m and up: the
// sample island's root node (0 to 8 m on each axis) holds the point (4, 4, 4), so the
// node's nearest point is the point itself and its label ("0.00", in the query's blue)
// stands in the middle of the window, against the sky. 80 seconds later (on the clock: a
// loaded machine's long frames count for less scene time) the script clears the value;
// the label, drawn with a lifetime of a millisecond, is then gone.
constexpr const char* kShowNodeScript = R"(
local shownAt = nil
local previousUpdate = Callbacks.update
Callbacks.update = function(dt)
  if previousUpdate then previousUpdate(dt) end
  if shownAt == nil then
    KE:SetLogValue("DistQuery_FwdPos", 26)
    KE:SetLogValue("DistQuery_SmallestNode", 8)
    KE:SetLogValue("DistQuery_ShowNode", 1)
    shownAt = Time.appTime
    Log("LabelTest: node label on")
  elseif shownAt >= 0 and Time.appTime - shownAt > 80 then
    KE:SetLogValue("DistQuery_ShowNode", 0)
    shownAt = -1
    Log("LabelTest: node label off")
  end
end
)";

// The distance query's label colour (0, 0, 1): the sample's sky is lighter, its water greener.
bool Blue(const uint8_t* p) { return p[2] > 160 && p[0] < 70 && p[1] < 70; }

TEST_F(StudioWindow, AScriptsDistanceQueryLabelShowsWhereTheNodeProjectsUntilItsValueIsCleared)
{
  if (!OnPath("import")) GTEST_SKIP() << "ImageMagick's import is needed to read the window's pixels";
  SampleStudio studio("ke_debug_label");
  ASSERT_TRUE(TurnStartCamera(studio.process, {4.0f, 4.0f, 30.0f}));
  {
    // Before the script's closing "return Server".
    const std::filesystem::path file = studio.plexa() / "Scripts/Server/ServerMain.lua";
    std::ifstream in(file, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    in.close();
    const size_t at = text.rfind("return Server");
    ASSERT_NE(at, std::string::npos);
    text.insert(at, kShowNodeScript);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    ASSERT_TRUE(out << text);
  }
  // The label's 80 s come after a start that takes a minute or more on a loaded machine.
  studio.autoExitAfter = 300;
  ASSERT_FALSE(studio.Start({"-render-device", "GL"}).empty()) << studio.process.Output();
  ASSERT_TRUE(studio.process.WaitForOutput("LabelTest: node label on", 90.0)) << studio.process.Output();
  // The point straight ahead of the camera projects to the window's middle.
  constexpr int kX = kW / 2, kY = kH / 2;
  const auto label = [&](const std::vector<uint8_t>& rgb) { return Find(rgb, kX - 60, kY - 40, kX + 60, kY + 40, Blue); };
  std::vector<uint8_t> rgb;
  // The query's own blue lines, a few pixels inside its marker, can show a few frames
  // before the label: wait for the label's strokes.
  ASSERT_TRUE(Until([&] { return label(rgb = studio.Grab()).n > 40; }, 75.0))
    << "the label never showed" << studio.process.Output();
  const Blob shown = label(rgb);
  // Four characters 16 pixels high: a few strokes of about 8 pixels each.
  EXPECT_NEAR(shown.x, kX, 8.0);
  EXPECT_NEAR(shown.y, kY, 8.0);
  EXPECT_LT(shown.x1 - shown.x0, 60);
  // Nothing of its colour elsewhere in the window.
  EXPECT_EQ(Find(rgb, 0, 0, kW, kH, Blue).n, shown.n);

  ASSERT_TRUE(studio.process.WaitForOutput("LabelTest: node label off", 100.0)) << studio.process.Output();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  ASSERT_TRUE(Until([&] { return Grass(rgb = studio.Grab()); }, 30.0)) << studio.process.Output();
  EXPECT_EQ(Find(rgb, 0, 0, kW, kH, Blue).n, 0u) << "the label outlived its value";
  EXPECT_TRUE(studio.Close()) << studio.process.Output();
}

// The same label at a point below the terrain's surface: a start camera 20 m above the
// island at (4, 20, 4) looks straight down, and the query point 19.7 m ahead of it,
// (4, 0.3, 4), lies in the island's root node, under its grass. The labels are the
// renderer's own diagnostics and are drawn over the scene: the label shows whole. A
// client script's cyan box of 0.4 m at the same point, drawn with the lines material,
// stays hidden under the surface.
constexpr const char* kLabelBehindTerrainScript = R"(
local labelOn = false
local previousUpdate = Callbacks.update
Callbacks.update = function(dt)
  if previousUpdate then previousUpdate(dt) end
  if not labelOn then
    KE:SetLogValue("DistQuery_FwdPos", 19.7)
    KE:SetLogValue("DistQuery_SmallestNode", 8)
    KE:SetLogValue("DistQuery_ShowNode", 1)
    labelOn = true
    Log("LabelTest: node label on")
  end
end
)";

const char* const kBoxBehindTerrain = "    local hidden = Scene:CreateObject('HiddenBox')\n"
                                      "    hidden.pos = Vec3(4, 0.3, 4)\n"
                                      "    local hiddenMesh = hidden:AddComponent('Mesh')\n"
                                      "    hiddenMesh:AddShape(Box(Vec3(0, 0, 0), Vec3(0.4, 0.4, 0.4)), Color(0, 1, 1, 1))\n"
                                      "    if material ~= nil then hiddenMesh.material = material end\n"
                                      "    Log('LabelTest: hidden box at ' .. tostring(hidden.pos))\n";

bool Cyan(const uint8_t* p) { return p[0] < 60 && p[1] > 200 && p[2] > 200; }

TEST_F(StudioWindow, ADebugLabelUnderTheTerrainShowsWholeWhileAScriptsBoxThereStaysHiddenOnEachDevice)
{
  if (!OnPath("import")) GTEST_SKIP() << "ImageMagick's import is needed to read the window's pixels";
  const std::string icd = LavapipeIcd();
  for (const bool webgpu : {false, true}) {
    if (webgpu && icd.empty()) {
      std::cout << "the CPU Vulkan driver is absent (scripts/install-deps.sh): GL only\n";
      continue;
    }
    SCOPED_TRACE(webgpu ? "WebGPU" : "GL");
    SampleStudio studio(webgpu ? "ke_label_under_webgpu" : "ke_label_under_gl");
    ASSERT_TRUE(TurnStartCamera(studio.process, {4.0f, 20.0f, 4.0f}, {0.0f, -90.0f, 0.0f}));
    ASSERT_TRUE(InsertBeforeLast(studio.plexa() / "Scripts/Server/ServerMain.lua", "return Server",
                                 kLabelBehindTerrainScript));
    ASSERT_TRUE(InsertBeforeLast(studio.plexa() / "Scripts/Client/ClientMain.lua",
                                 "    return true\n  end\n  if not stand() then", kBoxBehindTerrain));
    if (webgpu) studio.process.env.push_back("VK_ICD_FILENAMES=" + icd);
    ASSERT_FALSE(studio.Start({"-render-device", webgpu ? "WebGPU" : "GL"}).empty()) << studio.process.Output();
    ASSERT_TRUE(studio.process.WaitForOutput("LabelTest: node label on", 90.0)) << studio.process.Output();
    ASSERT_TRUE(studio.process.WaitForOutput("LabelTest: hidden box at", 90.0)) << studio.process.Output();
    constexpr int kX = kW / 2, kY = kH / 2;
    const auto label = [&](const std::vector<uint8_t>& rgb) { return Find(rgb, kX - 60, kY - 40, kX + 60, kY + 40, Blue); };
    const auto cyan = [](const std::vector<uint8_t>& rgb) { return Find(rgb, 0, 0, kW, kH, Cyan).n; };
    // Settled: the terrain over the point has streamed in, and two grabs a second apart
    // show as much of the label and the box.
    std::vector<uint8_t> rgb, last;
    Until(
        [&] {
          rgb = studio.Grab();
          const bool still = Grass(rgb) && !last.empty() && label(rgb).n == label(last).n && cyan(rgb) == cyan(last);
          last = rgb;
          if (still) return true;
          std::this_thread::sleep_for(std::chrono::seconds(1));
          return false;
        },
        90.0);
    ASSERT_TRUE(Grass(rgb)) << "the world never showed" << studio.process.Output();
    const Blob shown = label(rgb);
    std::cout << (webgpu ? "WebGPU" : "GL") << ": label " << shown.n << " px at " << shown.x << "," << shown.y
              << ", box " << cyan(rgb) << " px\n";
    // Four characters 16 pixels high in the middle of the window, as in front of the sky.
    EXPECT_GT(shown.n, 40u) << "the label under the surface is hidden" << studio.process.Output();
    EXPECT_NEAR(shown.x, kX, 8.0);
    EXPECT_NEAR(shown.y, kY, 8.0);
    // Whole: its lower half shows as much as its upper half.
    const size_t upper = Find(rgb, kX - 60, kY - 40, kX + 60, kY, Blue).n;
    const size_t lower = Find(rgb, kX - 60, kY, kX + 60, kY + 40, Blue).n;
    EXPECT_GT(lower * 3, upper * 2) << upper << " px above the middle, " << lower << " below";
    EXPECT_EQ(cyan(rgb), 0u) << "the box under the surface shows";
    EXPECT_TRUE(studio.Close()) << studio.process.Output();
  }
}

} // namespace
} // namespace ke::studio::test
