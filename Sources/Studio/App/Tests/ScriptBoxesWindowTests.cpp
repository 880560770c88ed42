// A client script's boxes, made as the sample makes its red box (Scene:CreateObject, a Mesh
// component, Mesh:AddShape with a Box and a colour, the lines material), read back from the
// real window on each device: a box with only sky behind it shows its colour, the sample's
// box with terrain behind it shows whole. The sky is drawn after the meshes and must leave
// every pixel a mesh covers alone.
#include "StudioWindowFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace ke::studio::test {
namespace {

// The box colours' pixels and the red box's extent in a picture of the window.
struct BoxPixels {
  int red = 0, magenta = 0;
  Geometry redExtent;
};

BoxPixels CountBoxes(const std::vector<uint8_t>& rgb, int width)
{
  BoxPixels n;
  int left = width, right = -1, top = -1, bottom = -1;
  for (size_t i = 0; i + 2 < rgb.size(); i += 3) {
    const uint8_t r = rgb[i], g = rgb[i + 1], b = rgb[i + 2];
    n.magenta += r > 200 && g < 60 && b > 200;
    if (r > 200 && g < 60 && b < 60) {
      ++n.red;
      const int x = int(i / 3 % size_t(width)), y = int(i / 3 / size_t(width));
      left = std::min(left, x);
      right = std::max(right, x);
      if (top < 0) top = y;
      bottom = y;
    }
  }
  if (n.red > 0) n.redExtent = {left, top, right - left + 1, bottom - top + 1};
  return n;
}

// A magenta 1 m box 3 m above the sample's red one, made the same way: in the start view
// only sky lies behind it (the terrain is at most 4 m high, its top silhouette below it).
const char* const kSkyBox = "    local above = Scene:CreateObject('SkyBox')\n"
                            "    above.pos = box.pos + Vec3(0, 3, 0)\n"
                            "    local aboveMesh = above:AddComponent('Mesh')\n"
                            "    aboveMesh:AddShape(Box(Vec3(0, 0, 0), Vec3(1, 1, 1)), Color(1, 0, 1, 1))\n"
                            "    if material ~= nil then aboveMesh.material = material end\n"
                            "    Log('Sample plexa: sky box at ' .. tostring(above.pos))\n";

TEST_F(StudioWindow, AScriptsBoxesShowInFrontOfTheSkyAndWholeInFrontOfTheTerrainOnEachDevice)
{
  if (!OnPath("import")) GTEST_SKIP() << "ImageMagick's import is needed to read the window's pixels";
  const std::string icd = LavapipeIcd();
  for (const bool webgpu : {false, true}) {
    if (webgpu && icd.empty()) {
      std::cout << "the CPU Vulkan driver is absent (scripts/install-deps.sh): GL only\n";
      continue;
    }
    SCOPED_TRACE(webgpu ? "WebGPU" : "GL");
    // One device after the other: the two windows would cover each other on the one display.
    SampleStudio studio(webgpu ? "ke_boxes_webgpu" : "ke_boxes_gl");
    ASSERT_TRUE(InsertBeforeLast(studio.plexa() / "Scripts/Client/ClientMain.lua",
                                 "    return true\n  end\n  if not stand() then", kSkyBox));
    if (webgpu) studio.process.env.push_back("VK_ICD_FILENAMES=" + icd);
    ASSERT_FALSE(studio.Start({"-render-device", webgpu ? "WebGPU" : "GL"}).empty()) << studio.process.Output();
    ASSERT_TRUE(studio.process.WaitForOutput("Sample plexa: sky box at", 120.0)) << studio.process.Output();

    // Settled: the same box pixels in two grabs a second apart, the red box in view.
    BoxPixels last, now;
    Until(
        [&] {
          now = CountBoxes(studio.Grab(), studio.width);
          const bool still = now.red >= 200 && now.red == last.red && now.magenta == last.magenta;
          last = now;
          if (still) return true;
          std::this_thread::sleep_for(std::chrono::seconds(1));
          return false;
        },
        90.0);
    const Geometry& r = now.redExtent;
    std::cout << (webgpu ? "WebGPU" : "GL") << ": red box " << now.red << " px in " << r.w << "x" << r.h
              << ", sky box " << now.magenta << " px\n";
    ASSERT_GE(now.red, 200) << studio.process.Output();
    // A whole cube seen from a little above is about as high as wide and fills most of its
    // extent; one cut along the terrain's far silhouette is a flat strip.
    EXPECT_GE(r.h * 10, r.w * 8) << r.w << "x" << r.h;
    EXPECT_GE(now.red * 100, r.w * r.h * 85) << now.red << " px in " << r.w << "x" << r.h;
    // The box of the same size in front of the sky shows about as much of itself.
    EXPECT_GE(now.magenta * 2, now.red) << studio.process.Output();
    EXPECT_TRUE(studio.Close()) << studio.process.Output();
  }
}

} // namespace
} // namespace ke::studio::test
