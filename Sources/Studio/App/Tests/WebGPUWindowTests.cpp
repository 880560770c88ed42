// The sample plexa on the WebGPU device as a user sees it, against the GL device's picture:
// the voxel world and both client windows, the right way up, and the clicks landing on the
// widget the WebGPU picture shows under the pointer.
#include "StudioWindowFixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace ke::studio::test {
namespace {

// Pixels of two RGB pictures of one size whose channels differ by more than `tolerance`;
// the first `named` of them are described in `detail` ("(x,y) a r,g,b b r,g,b").
size_t DifferingPixels(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, int width, int tolerance,
                       std::string* detail = nullptr, size_t named = 12)
{
  size_t differing = 0;
  for (size_t i = 0; i + 2 < a.size() && i + 2 < b.size(); i += 3) {
    bool same = true;
    for (size_t c = 0; c < 3; ++c) same = same && std::abs(int(a[i + c]) - int(b[i + c])) <= tolerance;
    if (same) continue;
    if (detail && differing < named) {
      const size_t pixel = i / 3;
      *detail += "(" + std::to_string(pixel % size_t(width)) + "," + std::to_string(pixel / size_t(width)) + ") GL " +
                 std::to_string(a[i]) + "," + std::to_string(a[i + 1]) + "," + std::to_string(a[i + 2]) + " WebGPU " +
                 std::to_string(b[i]) + "," + std::to_string(b[i + 1]) + "," + std::to_string(b[i + 2]) + "\n";
    }
    ++differing;
  }
  return differing;
}

TEST_F(StudioWindow, TheSampleOnWebGPUShowsWhatGLShowsAndItsButtonsAnswerWhereTheyShow)
{
  if (!OnPath("import")) GTEST_SKIP() << "ImageMagick's import is needed to read the window's pixels";
  const std::string icd = LavapipeIcd();
  if (icd.empty()) GTEST_SKIP() << "the CPU Vulkan driver is absent (scripts/install-deps.sh)";

  // One device after the other: the two windows would cover each other on the one display.
  std::vector<uint8_t> pictures[2];
  int width = 0, height = 0;
  for (const bool webgpu : {false, true}) {
    SampleStudio studio(webgpu ? "ke_webgpu_ui" : "ke_gl_ui");
    width = studio.width, height = studio.height;
    // The Widgets window's Graph takes a bar every sixth frame: held still, the two devices
    // show one picture at the start view.
    ASSERT_TRUE(InsertBeforeLast(studio.plexa() / "Scripts/Client/UI/Widgets.lua", "return self",
                                 "function self:Update() end\n"));
    if (webgpu) studio.process.env.push_back("VK_ICD_FILENAMES=" + icd);
    ASSERT_FALSE(studio.Start({"-render-device", webgpu ? "WebGPU" : "GL"}).empty()) << studio.process.Output();
    ASSERT_TRUE(studio.process.WaitForOutput(webgpu ? "Render device: WebGPU" : "Render device: GL", 60.0))
      << studio.process.Output();
    ASSERT_TRUE(studio.process.WaitForOutput("Widgets: window started", 120.0)) << studio.process.Output();

    // Settled: the HelloWindow shows, and three grabs a second apart are the same picture
    // (a loaded machine can hold a half-streamed world still for a second). WebGPU is also
    // given the time to reach GL's picture: what is compared is the picture it settles on.
    const auto matchesGL = [&](const std::vector<uint8_t>& now) {
      return !webgpu || DifferingPixels(pictures[0], now, width, 8) * 100 <= size_t(width) * size_t(height);
    };
    std::vector<uint8_t> last;
    int same = 0;
    Geometry window, button;
    Until(
        [&] {
          std::vector<uint8_t> now = studio.Grab();
          const bool still = !now.empty() && now.size() == last.size() && DifferingPixels(last, now, width, 2) == 0 &&
                             FindHelloWindow(now, width, height, window, button);
          same = still ? same + 1 : 0;
          last = std::move(now);
          if (same >= 2 && matchesGL(last)) return true;
          std::this_thread::sleep_for(std::chrono::seconds(1));
          return false;
        },
        90.0);
    // Still but unlike GL's picture when the time is up: the comparison below says how.
    ASSERT_GE(same, 2) << "the " << (webgpu ? "WebGPU" : "GL") << " picture did not settle with the HelloWindow\n"
                         << studio.process.Output();
    pictures[webgpu ? 1 : 0] = last;

    if (webgpu) {
      // The HelloWindow's button where the WebGPU picture shows it, not where GL would.
      studio.Click(button.x + button.w / 2, button.y + button.h / 2);
      EXPECT_TRUE(studio.process.WaitForOutput("HelloWindow: hello pressed", 30.0)) << studio.process.Output();
    }
    EXPECT_TRUE(studio.Close()) << studio.process.Output();
  }

  std::string detail;
  const size_t differing = DifferingPixels(pictures[0], pictures[1], width, 8, &detail);
  const size_t all = size_t(width) * size_t(height);
  EXPECT_LE(differing * 100, all) << differing << " of " << all
                                  << " pixels differ by more than 8 in a channel, the first of them:\n"
                                  << detail;
}

// Started directly, as the README's commands start it (no run.sh to name the Vulkan
// driver): the studio finds the CPU driver the install script fetched and draws on WebGPU.
TEST_F(StudioWindow, StartedDirectlyItFindsTheInstalledVulkanDriver)
{
  if (LavapipeIcd().empty()) GTEST_SKIP() << "the CPU Vulkan driver is absent (scripts/install-deps.sh)";
  SampleStudio studio("ke_webgpu_direct");
  // No driver named by the user (an entry without '=' leaves the variable out).
  for (const char* named : {"VK_ICD_FILENAMES", "VK_DRIVER_FILES", "VK_ADD_DRIVER_FILES", "KE_WEBGPU_DIR"})
    studio.process.env.push_back(named);
  ASSERT_FALSE(studio.Start({}).empty()) << studio.process.Output();
  ASSERT_TRUE(studio.process.WaitForOutput("Render device: ", 60.0)) << studio.process.Output();
  EXPECT_TRUE(studio.process.WaitForOutput("Render device: WebGPU", 5.0)) << studio.process.Output();
  const std::string output = studio.process.Output();
  EXPECT_EQ(output.find("no adapter"), std::string::npos) << output;
  EXPECT_EQ(output.find("Failed to initialize WebGPU adapter"), std::string::npos) << output;
  EXPECT_TRUE(studio.Close()) << studio.process.Output();
}

// A WebGPU studio that leaves shader translation to the server: its own client's shaders go
// over loopback to the server it hosts and the server's answers come back to the device.
// With the translator library beside the executable they come back translated and the
// sample is drawn; without it every answer is the server's refusal, which the device reports.
TEST_F(StudioWindow, AWebGPUClientTranslatingRemotelyGetsItsShadersFromTheServer)
{
  if (!OnPath("import")) GTEST_SKIP() << "ImageMagick's import is needed to read the window's pixels";
  const std::string icd = LavapipeIcd();
  if (icd.empty()) GTEST_SKIP() << "the CPU Vulkan driver is absent (scripts/install-deps.sh)";
  const bool translator =
    std::filesystem::exists(std::filesystem::path(KE_STUDIO_EXE).parent_path() / "libketint.so");
  SampleStudio studio("ke_webgpu_remote");
  studio.process.env.push_back("VK_ICD_FILENAMES=" + icd);
  ASSERT_FALSE(studio.Start({"-render-device", "WebGPU", "-shader-translation-remote"}).empty())
    << studio.process.Output();
  ASSERT_TRUE(studio.process.WaitForOutput("translation by the server", 60.0)) << studio.process.Output();
  if (!translator) {
    // The server's refusal names its reason, and that answer reaches the client's device.
    ASSERT_TRUE(studio.process.WaitForOutput("do not translate: this server does not translate shaders", 120.0))
      << studio.process.Output();
    const std::string output = studio.process.Output();
    EXPECT_NE(output.find("ShaderTranslation: client "), std::string::npos) << output;
    EXPECT_EQ(output.find("this peer does not translate shaders"), std::string::npos) << output;
    EXPECT_TRUE(studio.Close()) << studio.process.Output();
    return;
  }
  ASSERT_TRUE(studio.process.WaitForOutput("Widgets: window started", 120.0)) << studio.process.Output();
  // Drawn: the picture settles on more than one colour.
  bool drawn = false;
  for (int attempt = 0; attempt < 30 && !drawn; ++attempt) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const std::vector<uint8_t> picture = studio.Grab();
    size_t other = 0;
    for (size_t i = 3; i + 2 < picture.size(); i += 3)
      if (picture[i] != picture[0] || picture[i + 1] != picture[1] || picture[i + 2] != picture[2]) ++other;
    drawn = other * 10 > picture.size() / 3;
  }
  EXPECT_TRUE(drawn) << "nothing was drawn";
  EXPECT_TRUE(studio.Close()) << studio.process.Output();
  const std::string output = studio.process.Output();
  std::smatch asked;
  ASSERT_TRUE(std::regex_search(output, asked,
                                std::regex("ShaderTranslation: client [0-9]+ asked for ([0-9]+) shader pairs .*, ([0-9]+) "
                                           "refused")))
    << output;
  EXPECT_GT(std::stoul(asked[1].str()), 0u);
  EXPECT_EQ(asked[2].str(), "0");
  EXPECT_EQ(output.find("do not translate"), std::string::npos) << output;
}

// The render self-check passes every case on both devices against the same references.
// On WebGPU the stencil-masked cases bind the source's depth-stencil as the depth attachment
// of their output, never as a colour one, and the prefilter bake draws into one level of its
// mipmapped cube; on GL the stencil-masked passes keep their stencil test although the window
// has no stencil. No pass, command buffer or case fails on the way.
TEST_F(StudioWindow, TheRenderSelfCheckPassesEveryCaseOnEachDevice)
{
  const std::string icd = LavapipeIcd();
  for (const char* device : {"GL", "WebGPU"}) {
    SCOPED_TRACE(device);
    const bool webgpu = std::string(device) == "WebGPU";
    if (webgpu && icd.empty()) {
      std::cout << "the CPU Vulkan driver is absent (scripts/install-deps.sh): WebGPU left out\n";
      continue;
    }
    SampleStudio studio("ke_render_check");
    if (webgpu) studio.process.env.push_back("VK_ICD_FILENAMES=" + icd);
    ASSERT_FALSE(studio.Start({"-render-device", device, "-render-pixel-check"}).empty()) << studio.process.Output();
    ASSERT_TRUE(studio.process.WaitForOutput(std::string("Render device: ") + device, 60.0))
        << studio.process.Output();
    ASSERT_TRUE(studio.process.WaitForOutput("RenderPixelCheck: StencilBlit ", 240.0)) << studio.process.Output();
    // The summary follows the last case at once.
    EXPECT_TRUE(studio.process.WaitForOutput("RenderPixelCheck: PASSED (all", 10.0)) << studio.process.Output();
    const std::string output = studio.process.Output();
    for (const char* name : {"Outline", "Prefilter", "StencilBlit"})
      EXPECT_NE(output.find(std::string("RenderPixelCheck: ") + name + " PASSED"), std::string::npos) << name;
    EXPECT_EQ(output.find("[error]"), std::string::npos) << output;
    EXPECT_TRUE(studio.Close()) << studio.process.Output();
  }
}

} // namespace
} // namespace ke::studio::test
