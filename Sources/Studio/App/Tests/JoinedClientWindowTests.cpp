// A client-only studio joined to a studio on the sample plexa draws the voxel world the
// studio streams to it: two real processes on one private X server, each window read
// back and compared, and a client killed and started again gets the world back.
#include "StudioWindowFixture.h"

#include <cstdlib>

namespace ke::studio::test {
namespace {

constexpr int kWidth = 640, kHeight = 360;

// The part of the window where the sample's terrain shows and its UI windows do not: left
// of the Widgets window (whose histogram is as green as grass), below the Hello window.
constexpr Geometry kWorld{0, 185, 305, kHeight - 185};

size_t GrassIn(const std::vector<uint8_t>& rgb, const Geometry& r)
{
  if (rgb.size() != size_t(kWidth) * kHeight * 3) return 0;
  size_t n = 0;
  for (int y = r.y; y < r.y + r.h; ++y)
    for (int x = r.x; x < r.x + r.w; ++x) {
      const uint8_t* p = &rgb[(size_t(y) * kWidth + size_t(x)) * 3];
      const int red = p[0], green = p[1], blue = p[2];
      if (green > 90 && green > red + 40 && green > blue + 40) ++n;
    }
  return n;
}

// Mean absolute difference per channel of two pictures over a region, in levels of 255.
double MeanDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, const Geometry& r)
{
  double sum = 0.0;
  size_t n = 0;
  for (int y = r.y; y < r.y + r.h; ++y)
    for (int x = r.x; x < r.x + r.w; ++x)
      for (int k = 0; k < 3; ++k) {
        const size_t i = (size_t(y) * kWidth + size_t(x)) * 3 + size_t(k);
        sum += std::abs(int(a[i]) - int(b[i]));
        ++n;
      }
  return n ? sum / double(n) : 255.0;
}

bool StartClient(StudioProcess& client, uint16_t port)
{
  client.executable = KE_STUDIO_CLIENT_EXE;
  // As for the studio: the software GL driver keeps allocations past exit.
  client.env = {"ASAN_OPTIONS=detect_leaks=0"};
  return client.Start({"-force-stdout-logsink", "-auto-exit-after", "200", "-server-ip", "127.0.0.1", "-server-port",
                       std::to_string(port), "-window-size", "640x360", "-client-vram-mb", "256"}) &&
         client.WaitForOutput("Client: fully started, connected and running", 180.0);
}

// A window read back on top: the two windows overlap, and a covered one reads back what
// covers it.
std::vector<uint8_t> GrabOnTop(const std::string& window, const std::filesystem::path& file)
{
  Xdo("windowraise " + window);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  return GrabWindow(window, file);
}

// Both start at the sample's camera: the same terrain, within a few levels of rounding
// between two software-rendered frames (a missing or shifted R-atom costs far more).
bool Agree(const std::vector<uint8_t>& host, const std::vector<uint8_t>& client)
{
  const double hostGrass = double(GrassIn(host, kWorld)), clientGrass = double(GrassIn(client, kWorld));
  return MeanDifference(host, client, kWorld) <= 6.0 && std::abs(clientGrass - hostGrass) <= 0.1 * hostGrass;
}

// Reads both windows until each shows the terrain and the two agree (or the time is up);
// the pictures stay. A loaded machine may show a side's first grass while the stream is
// still filling in the rest, so agreement is waited for, not read once.
bool BothShowTheWorld(const std::string& hostWindow, const std::string& clientWindow,
                      const std::filesystem::path& dir, std::vector<uint8_t>& host, std::vector<uint8_t>& client)
{
  return WaitFor(
      [&] {
        host = GrabOnTop(hostWindow, dir / "host.rgb");
        client = GrabOnTop(clientWindow, dir / "client.rgb");
        return GrassIn(host, kWorld) >= 500 && GrassIn(client, kWorld) >= 500 && Agree(host, client);
      },
      120.0);
}

TEST_F(StudioWindow, AJoinedClientDrawsTheWorldTheStudioStreams)
{
  if (!OnPath("import")) GTEST_SKIP() << "ImageMagick's import is needed to read the windows' pixels";
  SampleStudio studio("ke_join");
  studio.width = kWidth;
  studio.height = kHeight;
  ASSERT_FALSE(studio.Start({"-common-assets-path", std::string(KE_SOURCE_ROOT) + "/Data"}).empty())
    << studio.process.Output();
  ASSERT_TRUE(studio.process.WaitForOutput("Client: fully started, connected and running", 180.0))
    << studio.process.Output();

  StudioProcess client;
  ASSERT_TRUE(StartClient(client, studio.base)) << client.Output();
  std::string clientWindow = VisibleWindowOf(client);
  ASSERT_FALSE(clientWindow.empty()) << client.Output();
  // The studio's window is looked up again: the one it showed first may have been replaced.
  studio.window = VisibleWindowOf(studio.process);
  ASSERT_FALSE(studio.window.empty());

  // The sample's box stands in a window once that side's ray has found the streamed terrain.
  const char* const box = "Sample plexa: box of ";
  ASSERT_TRUE(studio.process.WaitForOutput(box, 120.0)) << studio.process.Output();
  ASSERT_TRUE(client.WaitForOutput(box, 120.0)) << client.Output();
  std::vector<uint8_t> host, joined;
  const bool shown = BothShowTheWorld(studio.window, clientWindow, studio.dir, host, joined);
  ASSERT_TRUE(shown)
    << "grass: studio " << GrassIn(host, kWorld) << ", client " << GrassIn(joined, kWorld) << ", mean difference "
    << MeanDifference(host, joined, kWorld) << "\n"
    << client.Output();
  EXPECT_LE(MeanDifference(host, joined, kWorld), 6.0);
  const double hostGrass = double(GrassIn(host, kWorld)), clientGrass = double(GrassIn(joined, kWorld));
  EXPECT_NEAR(clientGrass, hostGrass, 0.1 * hostGrass);
  EXPECT_NE(studio.process.Output().find("assigned to cam/ctx idx=1"), std::string::npos)
    << "the remote client takes the record after the studio's own view";

  // A client killed without a word is dropped; started again, it gets the world again.
  client.Signal(SIGKILL);
  ASSERT_TRUE(client.Wait(30.0));
  ASSERT_TRUE(studio.process.WaitForOutput("seems to have disconnected after", 60.0)) << studio.process.Output();
  ASSERT_TRUE(StartClient(client, studio.base)) << client.Output();
  clientWindow = VisibleWindowOf(client);
  ASSERT_FALSE(clientWindow.empty()) << client.Output();
  ASSERT_TRUE(client.WaitForOutput(box, 120.0)) << client.Output();
  EXPECT_TRUE(BothShowTheWorld(studio.window, clientWindow, studio.dir, host, joined))
    << "grass: studio " << GrassIn(host, kWorld) << ", client " << GrassIn(joined, kWorld) << "\n"
    << client.Output();
  EXPECT_LE(MeanDifference(host, joined, kWorld), 6.0);

  client.Signal(SIGTERM);
  EXPECT_TRUE(client.Wait(60.0));
  EXPECT_TRUE(studio.Close()) << studio.process.Output();
}

} // namespace
} // namespace ke::studio::test
