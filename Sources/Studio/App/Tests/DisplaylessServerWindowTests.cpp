// A standalone server started without a display (the Null render device) holds, streams
// and collides against the sample's voxel world as a server with a GPU does: a client
// that joins it on its own window draws the island and the red box, and the server's
// sparks land on the terrain.
#include "StudioWindowFixture.h"

namespace ke::studio::test {
namespace {

constexpr int kWidth = 640, kHeight = 360;

// The part of the window where the world shows and the sample's UI windows do not: left of
// the Widgets window, below the Hello window.
constexpr int kWorldRight = 420, kWorldTop = 160;

// Pixels of the grass (green well above red and blue) and of the box (red well above the
// others; the sparks are magenta) in the world part of a window's picture.
struct Colours {
  size_t grass = 0, red = 0;
};

Colours CountColours(const std::vector<uint8_t>& rgb)
{
  Colours c;
  if (rgb.size() != size_t(kWidth) * kHeight * 3) return c;
  for (int y = kWorldTop; y < kHeight; ++y)
    for (int x = 0; x < kWorldRight; ++x) {
      const uint8_t* p = &rgb[(size_t(y) * kWidth + size_t(x)) * 3];
      const int r = p[0], g = p[1], b = p[2];
      if (g > 90 && g > r + 40 && g > b + 40) ++c.grass;
      if (r > 120 && r > g + 60 && r > b + 60) ++c.red;
    }
  return c;
}

TEST_F(StudioWindow, AServerWithoutADisplayServesTheWorldItsClientDraws)
{
  if (!OnPath("import")) GTEST_SKIP() << "ImageMagick's import is needed to read the window's pixels";
  SampleStudio sample("ke_nodisplay");
  ASSERT_FALSE(sample.dir.empty());
  ASSERT_NE(sample.base, 0);
  // The smoke would count as neither colour, but it moves: the picture is read without it.
  ASSERT_TRUE(sample.SetObjectActive("Smoke", false));

  StudioProcess& server = sample.process;
  server.executable = KE_STUDIO_SERVER_EXE;
  server.env = {"DISPLAY", "WAYLAND_DISPLAY"};
  ASSERT_TRUE(server.Start({"-force-stdout-logsink", "-no-connection-ticket", "-use-persist-folder",
                            (sample.dir / "persist").string(), "-server-port", std::to_string(sample.base),
                            "-auto-exit-after", "240"}));
  ASSERT_TRUE(server.WaitForOutput("Server::CheckLoadScene - Done", 120.0)) << server.Output();
  ASSERT_NE(server.Output().find("Render device: Null"), std::string::npos) << server.Output();

  StudioProcess client;
  client.executable = KE_STUDIO_CLIENT_EXE;
  // The software GL driver keeps allocations past exit that the leak check would report.
  client.env = {"ASAN_OPTIONS=detect_leaks=0"};
  ASSERT_TRUE(client.Start({"-force-stdout-logsink", "-auto-exit-after", "240", "-server-ip", "127.0.0.1",
                            "-server-port", std::to_string(sample.base), "-window-size",
                            std::to_string(kWidth) + "x" + std::to_string(kHeight), "-client-vram-mb", "256",
                            "-render-device", "GL"}));
  ASSERT_TRUE(client.WaitForOutput("Client: fully started, connected and running", 180.0)) << client.Output();

  // The box stands once the client's ray found the streamed terrain; the sparks land on the
  // server's own copy of it.
  EXPECT_TRUE(client.WaitForOutput("Sample plexa: box of ", 120.0)) << client.Output();
  EXPECT_TRUE(server.WaitForOutput("Fountain: sparks landed on the terrain", 120.0)) << server.Output();

  std::string window;
  ASSERT_TRUE(WaitFor(
    [&] {
      window = Xdo("search --onlyvisible --pid " + std::to_string(client.Pid()));
      if (const size_t nl = window.find('\n'); nl != std::string::npos) window.resize(nl);
      return !window.empty();
    },
    60.0))
    << client.Output();
  Colours seen;
  const bool drawn = WaitFor(
    [&] {
      seen = CountColours(GrabWindow(window, sample.dir / "client.rgb"));
      return seen.grass >= 500 && seen.red >= 50;
    },
    120.0);
  EXPECT_TRUE(drawn) << "grass " << seen.grass << ", red " << seen.red << "\n" << client.Output();

  client.Signal(SIGTERM);
  EXPECT_TRUE(client.Wait(60.0));
  server.Signal(SIGTERM);
  ASSERT_TRUE(server.Wait(60.0));
  EXPECT_EQ(server.ExitCode(), 0);
  const std::string out = server.Output();
  EXPECT_EQ(Count(out, "tsegms too small"), 0u);
  EXPECT_EQ(Count(out, "invalid AABB"), 0u);
}

} // namespace
} // namespace ke::studio::test
