// The UI viewer run as a user runs it: on a private X server it opens its window, draws the
// panel of text in the three UI fonts and writes a PNG that shows three lines of text.
#include "Core/UI/Tests/XServerSession.h"

#include <gtest/gtest.h>

#include <stb/stb_image.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Named like the other real-window fixtures, so the test run retries it under load.
class XvfbWindowTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    static std::atomic<int> counter{0};
    mDir = std::filesystem::temp_directory_path() /
           ("ke_ui_preview_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    std::filesystem::remove_all(mDir);
    // The viewer reads shaders and UI materials from a copy: nothing it does reaches the checkout.
    const std::filesystem::path data = std::filesystem::path(KE_SOURCE_ROOT) / "Data";
    std::filesystem::create_directories(mDir / "Data" / "Materials");
    std::filesystem::copy(data / "Shaders", mDir / "Data" / "Shaders", std::filesystem::copy_options::recursive);
    std::filesystem::copy(data / "Materials" / "UI", mDir / "Data" / "Materials" / "UI",
                          std::filesystem::copy_options::recursive);
  }
  void TearDown() override
  {
    mX.StopAll();
    std::error_code ec;
    std::filesystem::remove_all(mDir, ec);
  }

  // Runs the viewer; its exit status, its output in `output`.
  int Run(const std::vector<std::string>& args, std::string& output)
  {
    std::string command = "SDL_VIDEODRIVER=x11 MESA_GL_VERSION_OVERRIDE=3.3 XDG_DATA_HOME='" +
                          (mDir / "xdg").string() + "' '" + KE_UI_PREVIEW + "'";
    for (const std::string& a : args) command += " '" + a + "'";
    const std::filesystem::path log = mDir / "out.txt";
    command += " > '" + log.string() + "' 2>&1";
    const int status = std::system(command.c_str());
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    output = text.str();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::filesystem::path mDir;
  ke::test::XServerSession mX;
};

TEST_F(XvfbWindowTest, UiPreviewWritesAPanelWithThreeLinesOfText)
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

TEST_F(XvfbWindowTest, UiPreviewRefusesBadArgumentsOrAMissingAtlas)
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

} // namespace
