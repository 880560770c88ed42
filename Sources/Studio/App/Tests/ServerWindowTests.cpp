// A window with a server half, end to end in the real studio on GL: the sample plexa's
// hello window sends a call to its twin on the server when its button is clicked, the
// twin answers, and the label shows the answer on screen. A restart of the server's Lua
// drops the twin; the client asks for it again and the next click is answered as well.
#include "StudioWindowFixture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

namespace ke::studio::test {
namespace {

// Occurrences of `what` after the last `mark`.
size_t CountSince(const std::string& text, const std::string& mark, const std::string& what)
{
  const size_t at = text.rfind(mark);
  return at == std::string::npos ? 0 : Count(text.substr(at), what);
}

constexpr const char* kStarted = "HelloWindow: server half started";

// The hello window's band and its Normal button.
struct HelloLayout {
  Geometry window, button;
};

bool FindHello(const std::vector<uint8_t>& rgb, int w, int h, HelloLayout& out)
{
  if (!FindHelloWindow(rgb, w, h, out.window, out.button)) return false;
  return out.window.w > 100 && out.button.w > 20 && out.button.y > out.window.y;
}

// Pixels that differ between two grabs in the window's rows above the button: the label.
size_t LabelChange(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, int width, const HelloLayout& at)
{
  size_t n = 0;
  for (int y = at.window.y; y < at.button.y; ++y)
    for (int x = at.window.x; x < at.window.x + at.window.w; ++x) {
      const size_t i = (size_t(y) * size_t(width) + size_t(x)) * 3;
      n += a[i] != b[i] || a[i + 1] != b[i + 1] || a[i + 2] != b[i + 2];
    }
  return n;
}

TEST_F(StudioWindow, TheHelloWindowsServerHalfAnswersAClickAndReturnsAfterAServerLuaRestart)
{
  if (!OnPath("import")) GTEST_SKIP() << "ImageMagick's import is needed to read the window's pixels";
  SampleStudio studio("ke_server_window");
  const int W = studio.width, H = studio.height;
  ASSERT_FALSE(studio.Start().empty()) << studio.process.Output();
  // The server's Lua runs from the start on: no restart comes before the first click.
  ASSERT_TRUE(studio.process.WaitForOutput(kStarted, 120.0)) << studio.process.Output();

  // Clicks the button and waits for the answer's n-th log line; the label region before
  // and after the answer must differ.
  const auto clickAndSeeTheAnswer = [&](size_t n) {
    SCOPED_TRACE(n);
    HelloLayout at;
    std::vector<uint8_t> before;
    // The pointer off the button: a hovered button has another colour.
    Xdo("mousemove --window " + studio.window + " " + std::to_string(W - 10) + " " + std::to_string(H - 10));
    // A grab of a window that has gone waits for ever: look only while the studio runs.
    const auto grab = [&] { return studio.process.Running() ? studio.Grab() : std::vector<uint8_t>(); };
    bool found = Until([&] { return FindHello(before = grab(), W, H, at) || !studio.process.Running(); }, 60.0);
    ASSERT_TRUE(found && studio.process.Running()) << studio.process.Output();
    studio.Click(at.button.x + at.button.w / 2, at.button.y + at.button.h / 2);
    ASSERT_TRUE(Until([&] { return Count(studio.process.Output(), "HelloWindow: the server says") >= n; }, 30.0))
      << studio.process.Output();
    std::vector<uint8_t> after;
    HelloLayout now;
    EXPECT_TRUE(Until([&] { return FindHello(after = grab(), W, H, now) && LabelChange(before, after, W, at) > 50; },
                      30.0))
      << studio.process.Output();
  };

  clickAndSeeTheAnswer(1);
  if (HasFatalFailure()) return;
  std::string out = studio.process.Output();
  // The twin got the server's own id of the studio's client after the press count.
  std::smatch id;
  ASSERT_TRUE(std::regex_search(out, id, std::regex("Sample plexa: KE\\.clientID ([0-9]+)"))) << out;
  EXPECT_NE(out.find("HelloWindow: greeting 1 for client " + id[1].str() + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("HelloWindow: the server says \"The server greets press 1\""), std::string::npos) << out;
  EXPECT_EQ(Count(out, "Server Reload Lua Done"), 0u) << out;

  // A changed server script in the persist copy restarts the server's Lua.
  const std::filesystem::path script = studio.plexa() / "Scripts/Server/ServerMain.lua";
  std::string text;
  {
    std::ifstream in(script);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const std::string kDropped = "PUIServerContext::Reset: dropping 1 window(s)";
  const size_t droppedBefore = Count(studio.process.Output(), kDropped);
  const size_t reloadsBefore = Count(studio.process.Output(), "Server Reload Lua Done");
  std::ofstream(script) << "Log('Sample plexa: server script edited')\n" << text;
  ASSERT_TRUE(Until([&] { return Count(studio.process.Output(), "Server Reload Lua Done") > reloadsBefore; }, 60.0))
    << studio.process.Output();
  EXPECT_NE(studio.process.Output().find("Sample plexa: server script edited"), std::string::npos);
  EXPECT_EQ(Count(studio.process.Output(), kDropped), droppedBefore + 1) << studio.process.Output();
  ASSERT_TRUE(Until([&] { return CountSince(studio.process.Output(), "Server Reload Lua Done", kStarted) > 0; }, 60.0))
    << studio.process.Output();

  clickAndSeeTheAnswer(2);
  if (HasFatalFailure()) return;
  out = studio.process.Output();
  // The new twin starts afresh: its first greeting again.
  EXPECT_GE(Count(out, "HelloWindow: greeting 1 for client "), 2u) << out;
  EXPECT_EQ(out.find("PUIServerContext::ReceiveRpc: window not found"), std::string::npos) << out;
  EXPECT_TRUE(studio.Close()) << studio.process.Output();
}

} // namespace
} // namespace ke::studio::test
