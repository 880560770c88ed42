// The client's frame hooks seen from outside, in a GL studio joined to a copy of the
// sample plexa on an X server of the test's own: screen texts read back where the client
// script put them, a real click on a UI window stays in the UI while one on the world
// reaches the game, the dock's view panel shows the world and passes a click on it to the
// game at the point the picture shows, a file dropped through the X drag-and-drop protocol
// becomes an asset the client script hears of, and the HTTP reset probe's verdict against
// a held answer.
#include "StudioWindowFixture.h"
#include "Core/Misc/Tests/TestHttpServer.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/wait.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#if KE_TEST_HAVE_X11
#include <X11/Xlib.h>
#endif

namespace ke::studio::test {
namespace {

namespace fs = std::filesystem;

// The bounding box of the pixels within `tolerance` of a colour in each channel; w 0 when
// there are none. Text edges blend into what lies behind, so only the glyphs' cores count.
Geometry ColourBox(const std::vector<uint8_t>& rgb, int width, int height, std::array<int, 3> c, int tolerance,
                   size_t* pixels = nullptr)
{
  int left = width, top = height, right = -1, bottom = -1;
  size_t n = 0;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const uint8_t* p = &rgb[(size_t(y) * size_t(width) + size_t(x)) * 3];
      if (std::abs(p[0] - c[0]) > tolerance || std::abs(p[1] - c[1]) > tolerance || std::abs(p[2] - c[2]) > tolerance)
        continue;
      ++n;
      left = std::min(left, x);
      right = std::max(right, x);
      top = std::min(top, y);
      bottom = std::max(bottom, y);
    }
  if (pixels) *pixels = n;
  if (right < 0) return {};
  return {left, top, right - left + 1, bottom - top + 1};
}

// The pixels of a rectangle that pass a test.
int CountPixels(const std::vector<uint8_t>& rgb, int width, int height, const Geometry& r,
                const std::function<bool(const uint8_t*)>& test)
{
  int n = 0;
  for (int y = std::max(0, r.y); y < std::min(height, r.y + r.h); ++y)
    for (int x = std::max(0, r.x); x < std::min(width, r.x + r.w); ++x)
      n += test(&rgb[(size_t(y) * size_t(width) + size_t(x)) * 3]) ? 1 : 0;
  return n;
}

TEST_F(StudioWindow, TheClientScriptsScreenTextsAppearWhereTheyWerePlaced)
{
  if (!OnPath("import")) GTEST_SKIP() << "ImageMagick's import is needed to read the window's pixels";
  SampleStudio studio("ke_labels");
  const int W = studio.width, H = studio.height;
  // Two texts clear of the sample's two windows (HelloWindow at the top left, Widgets along
  // the right edge), one placed by its top-left corner and one centred on its
  // point; long-lived, and each rebuild of the scripts writes them again.
  const char* texts = "if KE ~= nil and KE:OnClient() then\n"
                      "  Client:WriteToScreen('HHHHHHHH', Vec2(0.05, 0.6), Vec2(0, 0), Color(1, 0, 1, 1), 12,\n"
                      "                       Color(0, 0, 0, 0), 600)\n"
                      "  Client:WriteToScreen('HHHHHH', Vec2(0.3, 0.8), {color = Color(0, 1, 1, 1),\n"
                      "                       size = 12, time = 600, outlineColor = Color(0, 0, 0, 0)})\n"
                      "  Log('Screen text probe: written')\n"
                      "end\n";
  ASSERT_TRUE(AddToClientScript(studio.plexa(), texts));
  ASSERT_FALSE(studio.Start().empty()) << studio.process.Output();
  ASSERT_TRUE(studio.process.WaitForOutput("Screen text probe: written", 120.0)) << studio.process.Output();

  // The estimated text height for size 12 on this window: (12 x 0.3 + 1) x 20 x min(w, h) / 2160.
  const double line = 4.6 * 20.0 * std::min(W, H) / 2160.0;
  Geometry corner, centred;
  size_t cornerPixels = 0, centredPixels = 0;
  std::vector<uint8_t> rgb;
  Until(
      [&] {
        rgb = studio.Grab();
        if (rgb.empty()) return false;
        corner = ColourBox(rgb, W, H, {255, 0, 255}, 40, &cornerPixels);
        centred = ColourBox(rgb, W, H, {0, 255, 255}, 40, &centredPixels);
        return cornerPixels > 100 && centredPixels > 100;
      },
      60.0);
  ASSERT_GT(cornerPixels, 100u) << studio.process.Output();
  ASSERT_GT(centredPixels, 100u) << studio.process.Output();

  // Anchor (0, 0): the text's top-left corner at (0.05, 0.6) of the view (the whole window).
  // The first glyph's side bearing puts its ink a pixel or two right of the point.
  EXPECT_GE(corner.x, 0.05 * W - 1) << corner.x << "," << corner.y << " " << corner.w << "x" << corner.h;
  EXPECT_LE(corner.x, 0.05 * W + 5);
  EXPECT_GE(corner.y, 0.6 * H - 1);
  EXPECT_LE(corner.y + corner.h, 0.6 * H + 1.5 * line);
  EXPECT_GT(corner.w, 4 * corner.h); // eight letters on one line
  // Anchor (0.5, 0.5), the table form's default: the text centred on (0.3, 0.8).
  EXPECT_NEAR(centred.x + centred.w / 2.0, 0.3 * W, 4) << centred.x << "," << centred.y << " " << centred.w << "x"
                                                       << centred.h;
  EXPECT_NEAR(centred.y + centred.h / 2.0, 0.8 * H, line * 0.5);
  EXPECT_NEAR(double(centred.h), double(corner.h), 2.0); // one size, one height
  EXPECT_TRUE(studio.Close()) << studio.process.Output();
}

TEST_F(StudioWindow, AClickOnAUIWindowStaysInTheUIAndAClickOnTheWorldReachesTheGame)
{
  if (!OnPath("import")) GTEST_SKIP() << "ImageMagick's import is needed to find the sample's window";
  SampleStudio studio("ke_route");
  const int W = studio.width, H = studio.height;
  // The game side of a click: the client script's per-frame poll of the game input state,
  // which only events routed to the game reach. The world click lands on a screen text:
  // neither the texts' overlay window nor the text's label may take it.
  const char* probe = "function Sample:Update(dt)\n"
                      "  if Input:MouseButtonDown(1) then\n"
                      "    local p = Input:MousePos()\n"
                      "    Log('Game input probe: button 1 down at ' .. math.floor(p.x) .. ',' .. "
                      "math.floor(p.y))\n"
                      "  end\n"
                      "end\n"
                      "if KE ~= nil and KE:OnClient() then\n"
                      "  Client:WriteToScreen('HHHHHH', Vec2(0.5, 0.5), {size = 12, time = 600})\n"
                      "end\n";
  ASSERT_TRUE(AddToClientScript(studio.plexa(), probe));
  ASSERT_FALSE(studio.Start().empty()) << studio.process.Output();
  ASSERT_TRUE(studio.process.WaitForOutput("Sample plexa: hello window true", 120.0)) << studio.process.Output();

  Geometry window, button;
  Until(
      [&] {
        const std::vector<uint8_t> rgb = studio.Grab();
        if (rgb.empty()) return false;
        return FindHelloWindow(rgb, W, H, window, button);
      },
      60.0);
  ASSERT_GT(button.w, 20) << studio.process.Output();

  studio.Click(button.x + button.w / 2, button.y + button.h / 2);
  ASSERT_TRUE(studio.process.WaitForOutput("HelloWindow: hello pressed", 30.0)) << studio.process.Output();
  // A few frames for a stray game event to show.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(Count(studio.process.Output(), "Game input probe:"), 0u) << studio.process.Output();

  // The world, between the sample's windows, on the screen text's middle.
  const int worldX = W / 2, worldY = H / 2;
  ASSERT_GT(worldX, window.x + window.w + 80);
  studio.Click(worldX, worldY);
  EXPECT_TRUE(studio.process.WaitForOutput("Game input probe: button 1 down at " + std::to_string(worldX) + "," +
                                               std::to_string(worldY),
                                           30.0))
    << studio.process.Output();
  EXPECT_EQ(Count(studio.process.Output(), "HelloWindow: hello pressed"), 1u);
  EXPECT_TRUE(studio.Close()) << studio.process.Output();
}

// A client whose dock layout shows the view panel: the world is drawn inside the panel, the
// whole view scaled to it (the sample's box where the full-window view shows it), the
// window around it shows one colour, and the script's viewport is the panel's rectangle.
// A real click on the box in the panel reaches the game where the picture shows the box:
// the script's pointer, relative to its viewport, lies on the box's place in the view.
TEST_F(StudioWindow, AClientsViewPanelShowsTheWholeViewAndAClickOnItReachesThatPointOfTheView)
{
  if (!OnPath("import")) GTEST_SKIP() << "ImageMagick's import is needed to read the window's pixels";
  SampleStudio studio("ke_panel");
  const int W = studio.width, H = studio.height;
  // Half the window in each direction, a quarter in from the left and top, in the UI's
  // units: the view keeps the window's aspect. Its pixels are what the script reports.
  Geometry panel;
  // The sample's own windows would lie over the panel.
  {
    const fs::path main = studio.plexa() / "Scripts/Client/ClientMain.lua";
    std::stringstream text;
    text << std::ifstream(main).rdbuf();
    std::string lua = text.str();
    const std::string windows = "{{\"HelloWindow\", \"hello window\"}, {\"Widgets\", \"widgets window\"}}";
    const size_t at = lua.find(windows);
    ASSERT_NE(at, std::string::npos);
    lua.replace(at, windows.size(), "{}");
    std::ofstream(main, std::ios::trunc) << lua;
  }
  const std::string dock =
    "if UI ~= nil and KE ~= nil and KE:OnClient() then\n"
    "  local dock = UI:AddWindow('UI Dock Space')\n"
    "  dock.relativeTo = 'window'\n"
    "  dock.header = false\n"
    "  dock.stayOnBottom = true\n"
    "  dock.enableShadow = false\n"
    "  dock.borders = ''\n"
    "  dock.bgFrame = false\n"
    "  dock.opacity = 0\n"
    "  dock.pos = Vec2(0, 0)\n"
    "  dock.sizing = '%'\n"
    "  dock.size = Vec2(100, 100)\n"
    "  local view = UI:AddPanel(dock, 'wView')\n"
    "  view.bgFrame = false\n"
    "  view.posType = 'fixed'\n"
    "  view.pos = Vec2(200, 100)\n"
    "  view.sizing = '%'\n"
    "  view.size = Vec2(50, 50)\n"
    "end\n"
    "local panelFrames = 0\n"
    "function Sample:Update(dt)\n"
    "  panelFrames = panelFrames + 1\n"
    "  if panelFrames % 30 == 0 then\n"
    "    local p, s = Client:GetViewportPos(), Client:GetViewportSize()\n"
    "    Log(string.format('View panel at %d %d size %d %d', p.x, p.y, s.x, s.y))\n"
    "  end\n"
    "  if Input:MouseButtonDown(1) then\n"
    "    local p, f = Input:MousePos(), Input:MousePosPerc()\n"
    "    Log(string.format('Panel click probe: at %d %d of the view, %.4f %.4f', math.floor(p.x), math.floor(p.y),\n"
    "                      f.x, f.y))\n"
    "  end\n"
    "end\n";
  ASSERT_TRUE(AddToClientScript(studio.plexa(), dock));
  ASSERT_FALSE(studio.Start({"-render-device", "GL"}).empty()) << studio.process.Output();
  // The script's viewport is the panel's rectangle: its corner and size in window pixels.
  const std::regex reported(R"(View panel at (-?\d+) (-?\d+) size (\d+) (\d+))");
  std::smatch at;
  std::string out;
  ASSERT_TRUE(Until(
      [&] {
        out = studio.process.Output();
        return std::regex_search(out, at, reported);
      },
      120.0))
    << out;
  panel = {std::stoi(at[1]), std::stoi(at[2]), std::stoi(at[3]), std::stoi(at[4])};
  EXPECT_GE(panel.x, 40) << at[0];
  EXPECT_GE(panel.y, 40) << at[0];
  EXPECT_NEAR(panel.w, W / 2, 4) << at[0];
  EXPECT_NEAR(panel.h, H / 2, 4) << at[0];
  ASSERT_LE(panel.x + panel.w, W) << at[0];
  ASSERT_LE(panel.y + panel.h, H) << at[0];

  const auto isBox = [](const uint8_t* p) { return p[0] > 200 && p[1] < 60 && p[2] < 60; };
  std::vector<uint8_t> rgb;
  EXPECT_TRUE(Until(
      [&] {
        rgb = studio.Grab();
        return !rgb.empty() && CountPixels(rgb, W, H, {0, 0, W, H}, isBox) >= 100;
      },
      90.0))
    << studio.process.Output();
  ASSERT_FALSE(rgb.empty());
  // The world only in the panel: outside it every pixel is the window's clear colour, and
  // the box is drawn in the panel.
  const uint8_t* clear = &rgb[(size_t(4) * size_t(W) + 4) * 3];
  const std::array<uint8_t, 3> bg{clear[0], clear[1], clear[2]};
  const auto isClear = [&](const uint8_t* p) {
    return std::abs(p[0] - bg[0]) <= 6 && std::abs(p[1] - bg[1]) <= 6 && std::abs(p[2] - bg[2]) <= 6;
  };
  const Geometry inner{panel.x - 1, panel.y - 1, panel.w + 2, panel.h + 2};
  const int outside = W * H - inner.w * inner.h;
  EXPECT_EQ(CountPixels(rgb, W, H, {0, 0, W, H}, isClear) - CountPixels(rgb, W, H, inner, isClear), outside)
    << "something but the clear colour is drawn outside the panel";
  EXPECT_GT(inner.w * inner.h - CountPixels(rgb, W, H, inner, isClear), inner.w * inner.h / 2)
    << "the world does not fill the panel";
  const int all = CountPixels(rgb, W, H, {0, 0, W, H}, isBox);
  ASSERT_GT(all, 0) << "the box is not drawn";
  EXPECT_EQ(CountPixels(rgb, W, H, panel, isBox), all);

  // The box's middle, relative to the panel, lies where the full-window view shows it
  // (between 305 and 370 of 800 columns, 185 and 270 of 450 rows).
  double sx = 0, sy = 0;
  for (int y = panel.y; y < panel.y + panel.h; ++y)
    for (int x = panel.x; x < panel.x + panel.w; ++x)
      if (isBox(&rgb[(size_t(y) * size_t(W) + size_t(x)) * 3])) {
        sx += x;
        sy += y;
      }
  const int cx = int(sx / all + 0.5), cy = int(sy / all + 0.5);
  const double u = double(cx - panel.x) / panel.w, v = double(cy - panel.y) / panel.h;
  EXPECT_GT(u, 305.0 / 800.0);
  EXPECT_LT(u, 370.0 / 800.0);
  EXPECT_GT(v, 185.0 / 450.0);
  EXPECT_LT(v, 270.0 / 450.0);

  // The click on the box's middle: the panel must let it through to the game, and the
  // script reads the point of the view the picture shows there.
  ASSERT_TRUE(isBox(&rgb[(size_t(cy) * size_t(W) + size_t(cx)) * 3])) << cx << "," << cy;
  studio.Click(cx, cy);
  const std::regex clicked(R"(Panel click probe: at (-?\d+) (-?\d+) of the view, (-?[\d.]+) (-?[\d.]+))");
  ASSERT_TRUE(Until(
      [&] {
        out = studio.process.Output();
        return std::regex_search(out, at, clicked);
      },
      30.0))
    << out;
  EXPECT_NEAR(std::stoi(at[1]), cx - panel.x, 1) << at[0];
  EXPECT_NEAR(std::stoi(at[2]), cy - panel.y, 1) << at[0];
  EXPECT_NEAR(std::stod(at[3]), u, 0.01) << at[0];
  EXPECT_NEAR(std::stod(at[4]), v, 0.01) << at[0];

  EXPECT_TRUE(studio.Close()) << studio.process.Output();
}

#if KE_TEST_HAVE_X11
// A drag source of the test's own, as a file manager is one: it offers one URI list to a
// window through the X drag-and-drop protocol (enter, position, the target's status, drop),
// hands the list over when the target asks for the selection, and waits for the target's
// finish. (rootX, rootY) is where the drop is announced. A trace of what happened.
std::string DropUriList(unsigned long target, int rootX, int rootY, const std::string& uriList)
{
  Display* d = XOpenDisplay(nullptr);
  if (!d) return "no display";
  const auto atom = [d](const char* name) { return XInternAtom(d, name, False); };
  const Atom selection = atom("XdndSelection"), aware = atom("XdndAware"), enter = atom("XdndEnter"),
             position = atom("XdndPosition"), status = atom("XdndStatus"), drop = atom("XdndDrop"),
             finished = atom("XdndFinished"), leave = atom("XdndLeave"), copy = atom("XdndActionCopy"),
             uris = atom("text/uri-list");
  const Window source = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(d, selection, source, CurrentTime);
  std::string trace;

  long version = 0;
  {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* value = nullptr;
    if (XGetWindowProperty(d, target, aware, 0, 1, False, AnyPropertyType, &type, &format, &items, &after, &value) ==
            Success &&
        value && items == 1)
      version = std::min<long>(5, reinterpret_cast<long*>(value)[0]);
    if (value) XFree(value);
  }
  const auto send = [&](Atom type, long l1, long l2, long l3, long l4) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.display = d;
    e.xclient.window = target;
    e.xclient.message_type = type;
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(source);
    e.xclient.data.l[1] = l1;
    e.xclient.data.l[2] = l2;
    e.xclient.data.l[3] = l3;
    e.xclient.data.l[4] = l4;
    XSendEvent(d, target, False, NoEventMask, &e);
    XFlush(d);
  };
  // The next event within the time, or false.
  const auto next = [&](XEvent& e, double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!XPending(d)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{ConnectionNumber(d), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left.count()));
    }
    XNextEvent(d, &e);
    return true;
  };

  if (version == 0) {
    trace = "the window is not drop-aware";
  } else {
    send(enter, version << 24, static_cast<long>(uris), None, None);
    send(position, 0, (long(rootX) << 16) | long(rootY), CurrentTime, static_cast<long>(copy));
    bool accepted = false, answered = false;
    XEvent e;
    while (!answered && next(e, 10.0))
      if (e.type == ClientMessage && e.xclient.message_type == status) {
        answered = true;
        accepted = (e.xclient.data.l[1] & 1) != 0;
      }
    if (!accepted) {
      trace = answered ? "the drop was refused" : "no status from the window";
      send(leave, 0, 0, 0, 0);
    } else {
      send(drop, 0, CurrentTime, 0, 0);
      bool done = false;
      while (!done && next(e, 20.0)) {
        if (e.type == SelectionRequest) {
          const XSelectionRequestEvent& r = e.xselectionrequest;
          XEvent answer{};
          answer.xselection.type = SelectionNotify;
          answer.xselection.display = d;
          answer.xselection.requestor = r.requestor;
          answer.xselection.selection = r.selection;
          answer.xselection.target = r.target;
          answer.xselection.time = r.time;
          answer.xselection.property = None;
          if (r.target == uris && r.property != None) {
            XChangeProperty(d, r.requestor, r.property, uris, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(uriList.data()), static_cast<int>(uriList.size()));
            answer.xselection.property = r.property;
            trace += "data sent; ";
          }
          XSendEvent(d, r.requestor, False, NoEventMask, &answer);
          XFlush(d);
        } else if (e.type == ClientMessage && e.xclient.message_type == finished) {
          done = true;
          trace += (e.xclient.data.l[1] & 1) ? "finished" : "finished without taking it";
        }
      }
      if (!done) trace += "no finish from the window";
    }
  }
  XDestroyWindow(d, source);
  XCloseDisplay(d);
  return trace;
}
#endif

TEST_F(StudioWindow, AFileDroppedOnTheWorldBecomesAnAssetTheClientScriptHearsOf)
{
#if !KE_TEST_HAVE_X11
  GTEST_SKIP() << "built without the X11 client library: no drag source for the drop";
#else
  SampleStudio studio("ke_drop");
  const char* drop = "Callbacks.dropAssets = function(list)\n"
                     "  for _, a in ipairs(list) do\n"
                     "    Log('Drop probe: ' .. #list .. ' ' .. a.name .. ' at ' .. a.filepath)\n"
                     "  end\n"
                     "end\n";
  ASSERT_TRUE(AddToClientScript(studio.plexa(), drop));
  // The dropped file lives outside the plexa: the drop copies it in.
  const fs::path outside = studio.dir / "desktop";
  fs::create_directories(outside);
  const fs::path file = outside / "dropped-note.txt";
  const std::string bytes = "a note dropped from the desktop\n";
  std::ofstream(file, std::ios::binary) << bytes;

  ASSERT_FALSE(studio.Start({"-log-level", "Debug"}).empty()) << studio.process.Output();
  ASSERT_TRUE(studio.process.WaitForOutput("Sample plexa: hello window true", 120.0)) << studio.process.Output();
  // The pointer over empty world, where the drop lands: SDL on X11 tells no drop position,
  // so the client asks for the pointer.
  const Geometry g = WindowGeometry(studio.window);
  const int x = studio.width - 50, y = studio.height / 2; // right of the Widgets window
  Xdo("mousemove --window " + studio.window + " " + std::to_string(x) + " " + std::to_string(y));
  std::this_thread::sleep_for(std::chrono::milliseconds(400));

  const std::string trace =
    DropUriList(std::stoul(studio.window), g.x + x, g.y + y, "file://" + file.string() + "\r\n");
  EXPECT_EQ(trace, "data sent; finished") << studio.process.Output();
  const std::string heard = "Drop probe: 1 dropped-note at "; // an asset's name has no extension
  ASSERT_TRUE(studio.process.WaitForOutput(heard, 30.0)) << studio.process.Output();
  const std::string out = studio.process.Output();
  EXPECT_NE(out.find("SDL_EVENT_DROP_FILE=" + file.string() + ", exist=yes"), std::string::npos) << out;
  EXPECT_NE(out.find("Client::OnDropAssets: 1 asset(s), pos " + std::to_string(x) + "," + std::to_string(y) +
                     " (known=true) -> viewport (unclaimed)"),
            std::string::npos)
    << out;
  // The copy is in the plexa's ".dropped-assets" folder, byte for byte.
  const size_t at = out.find(heard) + heard.size();
  const std::string copied = out.substr(at, out.find('\n', at) - at);
  EXPECT_NE(copied.find("/.dropped-assets/dropped-note.txt"), std::string::npos) << copied;
  std::ifstream in(copied, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), bytes) << copied;
  EXPECT_TRUE(fs::exists(file)); // the original stays
  // The new asset travels to the server side, which keeps it in its own plexa folder.
  const fs::path served = studio.plexa() / ".dropped-assets/dropped-note.txt";
  EXPECT_TRUE(Until(
      [&] {
        std::error_code ec;
        return fs::file_size(served, ec) == bytes.size() && !ec;
      },
      30.0))
    << studio.process.Output();
  EXPECT_TRUE(studio.Close()) << studio.process.Output();
#endif
}

TEST_F(StudioWindow, TheResetProbePassesAgainstAServerThatHoldsItsAnswer)
{
  TestHttpServer server;
  server.Route("/slow-reset", TestHttpServer::Reply{200, {}, "png bytes", 0, true});
  SampleStudio studio("ke_probe");
  ASSERT_FALSE(studio.Start({"-show-http-reset-test-port", std::to_string(server.Port())}).empty())
    << studio.process.Output();
  EXPECT_TRUE(studio.process.WaitForOutput("HttpResetProbe: PASSED (Lua rebuilt, stale download left no file)", 120.0))
    << studio.process.Output();
  // The held answer comes now, after the rebuild: it finds no request to write for.
  server.Release();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const std::string out = studio.process.Output();
  EXPECT_EQ(Count(out, "HttpResetProbe: admitted delayed download"), 1u) << out;
  EXPECT_EQ(Count(out, "HttpResetProbe: requested Lua reset during download"), 1u);
  EXPECT_EQ(Count(out, "HttpResetProbe: stale download wrote a file"), 0u);
  // The rebuild while connected asked the server for its scripts, and they came.
  const size_t reset = out.find("HttpResetProbe: requested Lua reset during download");
  EXPECT_NE(out.find("UI - Received LuaScripts now", reset), std::string::npos);
  EXPECT_FALSE(fs::exists(studio.process.UserData() / "HttpLifetimeProbe/stale-reset.png"));
  EXPECT_TRUE(studio.Close()) << studio.process.Output();
}

} // namespace
} // namespace ke::studio::test
