// The Studio's platform service in process: window metrics, platform requests, world
// links held until the client side is ready, the app lifecycle and quit events. The
// window runs on SDL's dummy video driver; each studio runs in a fresh process.
#include "Context.h"
#include "Studio.h"
#include "NoServerSide.h"
#include "StubClient.h"

#include "Core/ConfigMapBasic.h"
#include "Core/Script/LuaArgs.h"
#include "Core/Text/CommandLine.h"
#include "Core/UI/Input.h"
#include "Core/UI/PlatformEvents.h"
#include "Studio/Client/ClientSide.h"
#include "Studio/Kelvane/LinesObject.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <thread>

namespace ke::studio {
namespace {

class StudioPlatform : public ::testing::Test {
protected:
  void SetUp() override
  {
    std::string pattern = (std::filesystem::temp_directory_path() / "ke_platform_XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    mDir = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(mDir); }

  // A studio changes the process's one context for good, so each runs in a child.
  void RunIsolated(const std::function<void()>& body, bool window)
  {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
      {
        ::setenv("XDG_DATA_HOME", mDir.c_str(), 1);
        if (window) {
          ::setenv("DISPLAY", ":ke-dummy", 1);
          ::setenv("SDL_VIDEODRIVER", "dummy", 1);
        } else {
          ::unsetenv("DISPLAY");
          ::unsetenv("WAYLAND_DISPLAY");
        }
        if (!GetClientMaker()) SetClientMaker(NoClientSide); // no client side unless the test brings one
        body();
        SetClientMaker(nullptr);
        std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
  }
  static PlatformRequest Request(uint32_t kind, uint32_t value = 0, int w = 0, int h = 0, float rate = 0)
  {
    PlatformRequest r;
    r.kind = kind;
    r.value = value;
    r.width = w;
    r.height = h;
    r.refreshRate = rate;
    return r;
  }

  std::filesystem::path mDir;
};

struct LinkJournal {
  std::vector<std::string> links;
  int backgrounds = 0;
  int foregrounds = 0;
};

class LinkClient : public StubClient {
public:
  explicit LinkClient(LinkJournal& journal) : mJournal(journal) {}
  void Init(bool) override { mJournal.links.push_back("Init"); }
  void OnUniversalLink(const std::string& url) override { mJournal.links.push_back(url); }
  void OnAppBackground() override { ++mJournal.backgrounds; }
  void OnAppForeground() override { ++mJournal.foregrounds; }

private:
  LinkJournal& mJournal;
};

TEST_F(StudioPlatform, WindowlessMetricsAndRefusedRequests)
{
  RunIsolated(
    [] {
      CommandLine cmd("-windowless", "/opt/kelvane/KelvaneStudio");
      Studio studio(cmd, Studio::CallerDriven{});
      ASSERT_FALSE(studio.GetInitFailed());
      EXPECT_EQ(Studio::GetProcessStudio(), &studio);
      studio.StepFrame();
      const Context& context = GetContext();
      EXPECT_FALSE(context.mDisplay.hasWindow);
      EXPECT_EQ(context.mDisplay.windowSize, (TVector2<int32_t>{1600, 900}));
      EXPECT_EQ(context.mDisplay.scale, 1.0f);
      EXPECT_EQ(context.mScreenSize, (TVector2<uint32_t>{1600, 900}));
      // Without a window or a backend every kind is refused, and so is an unknown kind.
      for (uint32_t kind = 0; kind <= 5; ++kind) EXPECT_EQ(studio.SubmitPlatformRequest(Request(kind, 1, 10, 10)), 0u);
      EXPECT_FALSE(Studio::RequestToggleFullScreen());
      // The runner runs work on the frame thread and refuses any other thread.
      bool ran = false;
      EXPECT_TRUE(RunOnMainThread([&] { ran = true; }));
      EXPECT_TRUE(ran);
      bool refused = false;
      std::thread([&] { refused = !RunOnMainThread([] {}); }).join();
      EXPECT_TRUE(refused);
      studio.Shutdown();
      EXPECT_EQ(Studio::GetProcessStudio(), nullptr);
    },
    false);
}

TEST_F(StudioPlatform, RequestsOnTheWindow)
{
  RunIsolated(
    [] {
      CommandLine cmd("", "/opt/kelvane/KelvaneStudio");
      Studio studio(cmd, Studio::CallerDriven{});
      ASSERT_FALSE(studio.GetInitFailed());
      ASSERT_NE(studio.GetAppWindow(), nullptr);
      studio.StepFrame();
      EXPECT_TRUE(GetContext().mDisplay.hasWindow);

      // A size change moves the surface generation by exactly one; no change, none.
      const uint64_t generation = studio.GetSurface().generation;
      EXPECT_EQ(studio.SubmitPlatformRequest(Request(PlatformRequest::WindowSize, 0, 800, 600)), 1u);
      studio.StepFrame();
      EXPECT_EQ(studio.GetSurface().width, 800);
      EXPECT_EQ(studio.GetSurface().generation, generation + 1);
      studio.RefreshWindowMetrics();
      EXPECT_EQ(studio.GetSurface().generation, generation + 1);

      // The phone-resolution toggle twice returns to the size before it.
      EXPECT_TRUE(studio.ApplyPlatformRequest(Request(PlatformRequest::PhoneResolution)));
      int w = 0, h = 0;
      studio.GetAppWindow()->GetWindowSize(w, h);
      EXPECT_NE(w, 800);
      EXPECT_TRUE(studio.ApplyPlatformRequest(Request(PlatformRequest::PhoneResolution)));
      studio.GetAppWindow()->GetWindowSize(w, h);
      EXPECT_EQ(w, 800);
      EXPECT_EQ(h, 600);

      // Fields out of range are refused without touching the window; vsync needs a backend.
      const struct {
        PlatformRequest request;
        bool ok;
      } cases[] = {
        {Request(PlatformRequest::VideoMode, 3), false},
        {Request(PlatformRequest::VideoMode, 0, -1, 600), false},
        {Request(PlatformRequest::VideoMode, 0, 0, 0, -1.0f), false},
        {Request(PlatformRequest::VideoMode, 0, 0, 0, std::numeric_limits<float>::quiet_NaN()), false},
        {Request(PlatformRequest::VSyncMode, 1), false},
        {Request(PlatformRequest::WindowSize, 0, 0, 600), false},
        {Request(5), false},
        {Request(PlatformRequest::VideoMode, 0, 640, 480), true},
      };
      for (const auto& c : cases) EXPECT_EQ(studio.ApplyPlatformRequest(c.request), c.ok) << c.request.kind;
      EXPECT_FALSE(Studio::RequestDisplayMode(0, 0x80000000u, 480, 0));

      // Only the frame thread submits.
      uint64_t fromOther = 1;
      std::thread([&] { fromOther = studio.SubmitPlatformRequest(Request(PlatformRequest::WindowSize, 0, 700, 500)); })
        .join();
      EXPECT_EQ(fromOther, 0u);
      studio.Shutdown();
    },
    true);
}

TEST_F(StudioPlatform, WorldLinksWaitForTheClientAndLifecycleSuspendsTheSurface)
{
  RunIsolated(
    [] {
      LinkJournal journal;
      SetClientMaker([&journal]() -> std::unique_ptr<ClientSide> {
        // Links that arrive before the client side is initialised: only the last is held.
        Studio* studio = Studio::GetProcessStudio();
        studio->DeliverWorldLink("https://play.nimbic.com/play/first");
        studio->DeliverWorldLink("  NIMBIC://play/second?ticket=x  ");
        studio->DeliverWorldLink("https://example.com/play/other");
        return std::make_unique<LinkClient>(journal);
      });
      CommandLine cmd("-windowless", "/opt/kelvane/KelvaneStudio");
      Studio studio(cmd, Studio::CallerDriven{});
      ASSERT_FALSE(studio.GetInitFailed());
      EXPECT_EQ(journal.links, (std::vector<std::string>{"Init", "https://play.nimbic.com/play/second?ticket=x"}));

      // Once the client is ready a link event reaches it as it came, a world link or not:
      // the client decides what it opens.
      for (const char* url : {"https://Play.Nimbic.com/s/abc", "ftp://example.com/x"}) {
        Event link = MakeEvent(platform::GetLinkEventType());
        ASSERT_TRUE(platform::PushEvent(link, url));
        studio.StepFrame();
        EXPECT_EQ(journal.links.back(), url);
      }

      // Background: the watch suspends the surface when SDL raises the event, the event is
      // queued once and reaches the client in the next update.
      const uint64_t generation = studio.GetSurface().generation;
      platform::PushEvent(MakeEvent(ev::kWillEnterBackground));
      EXPECT_EQ(studio.GetSurface().state, Studio::kSurfaceSuspended);
      EXPECT_EQ(studio.GetSurface().generation, generation + 1);
      EXPECT_EQ(studio.GetWatchdogResumeTime(), std::numeric_limits<double>::infinity());
      EXPECT_EQ(studio.GetPlatformEventQueue().Size(), 1u);
      // Dispatched (the update's first step), it hides the application from the debug lines.
      EXPECT_FALSE(LinesObject::IsApplicationHidden());
      studio.DispatchPlatformEvents();
      EXPECT_TRUE(LinesObject::IsApplicationHidden());
      LinesObject::SetApplicationHidden(false);
      // Foreground without a renderer to restore the surface onto: the surface fails and
      // the studio closes.
      platform::PushEvent(MakeEvent(ev::kDidEnterForeground));
      EXPECT_EQ(studio.GetSurface().state, Studio::kSurfaceFailed);
      EXPECT_EQ(GetContext().GetExitReason(), "Android/mobile surface restore failed");
      studio.Shutdown();
    },
    false);
}

// The client learns its window's size, its view's and the size the view is rendered at
// (the viewport scale applied); a minimised or hidden window marks the app hidden.
TEST_F(StudioPlatform, TheClientGetsItsRenderSizeAndTheContextKnowsAHiddenApp)
{
  RunIsolated(
    [] {
      struct Sizes {
        std::vector<Vec2f> views, renders;
      } sizes;
      struct SizeClient final : StubClient {
        explicit SizeClient(Sizes& s) : sizes(s) {}
        void SetScreenSizes(const TVector2<uint32_t>&, const Vec2f& view, const Vec2f& render) override
        {
          sizes.views.push_back(view);
          sizes.renders.push_back(render);
        }
        Sizes& sizes;
      };
      SetClientMaker([&sizes]() -> std::unique_ptr<ClientSide> { return std::make_unique<SizeClient>(sizes); });
      CommandLine cmd("-windowless", "/opt/kelvane/KelvaneStudio");
      Studio studio(cmd, Studio::CallerDriven{});
      ASSERT_FALSE(studio.GetInitFailed());
      GlobalConfig::Get().Set("Renderer/ViewportScaleAuto", false, KETYPE_bool);
      GlobalConfig::Get().Set("Renderer/ViewportScale", Vec2f{0.5f, 0.25f}, KETYPE_Vec2f);
      studio.StepFrame();
      studio.StepFrame();
      ASSERT_FALSE(sizes.renders.empty());
      const Vec2f view = sizes.views.back();
      EXPECT_GT(view.x, 0.0f);
      EXPECT_EQ(sizes.renders.back(), (Vec2f{view.x * 0.5f, view.y * 0.25f}));

      // Minimised or hidden and shown again: the poll step's window events.
      EXPECT_FALSE(GetContext().mAppHidden);
      const struct {
        uint32_t type;
        bool hidden;
      } steps[] = {{ev::kWindowMinimized, true}, {ev::kWindowRestored, false}, {ev::kWindowHidden, true},
                   {ev::kWindowShown, false}};
      for (const auto& step : steps) {
        studio.HandleWindowVisibility(step.type);
        EXPECT_EQ(GetContext().mAppHidden, step.hidden) << step.type;
      }
      // The background: the lifecycle watch marks it when SDL raises the event.
      platform::PushEvent(MakeEvent(ev::kWillEnterBackground));
      EXPECT_TRUE(GetContext().mAppHidden);
      studio.Shutdown();
    },
    false);
}

// Going to the background with a prepared frame that cannot be replayed: the surface
// fails at once and the event is not queued.
TEST_F(StudioPlatform, BackgroundWithAFrameThatCannotBeReplayedFailsTheSurface)
{
  RunIsolated(
    [] {
      CommandLine cmd("-windowless", "/opt/kelvane/KelvaneStudio");
      Studio studio(cmd, Studio::CallerDriven{});
      ASSERT_FALSE(studio.GetInitFailed());
      studio.StepFrame();
      ASSERT_EQ(studio.GetSurface().state, Studio::kSurfaceRunning);
      const uint64_t generation = studio.GetSurface().generation;
      const size_t queued = studio.GetPlatformEventQueue().Size();
      studio.Overlapped().Defer(1, 1, generation, 0.0);
      platform::PushEvent(MakeEvent(ev::kWillEnterBackground));
      EXPECT_EQ(studio.GetSurface().state, Studio::kSurfaceFailed);
      EXPECT_EQ(studio.GetSurface().generation, generation + 1);
      EXPECT_EQ(studio.GetPlatformEventQueue().Size(), queued);
      studio.Shutdown();
    },
    false);
}

TEST_F(StudioPlatform, QuitEventEndsTheLoop)
{
  RunIsolated(
    [] {
      CommandLine cmd("-windowless", "/opt/kelvane/KelvaneStudio");
      Studio studio(cmd, Studio::CallerDriven{});
      ASSERT_FALSE(studio.GetInitFailed());
      ASSERT_TRUE(platform::PushEvent(MakeEvent(ev::kQuit)));
      EXPECT_TRUE(studio.StepFrame());
      EXPECT_EQ(GetContext().GetExitReason(), "SDL quit event");
      studio.Shutdown();
    },
    false);
}

} // namespace
} // namespace ke::studio
