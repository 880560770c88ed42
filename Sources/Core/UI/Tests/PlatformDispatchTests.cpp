// The poll loop and the dispatch between the window's thread and the update.
#include "Core/Tests/TestRegistry.h"
#include "Core/UI/PlatformDispatch.h"
#include "Core/UI/SystemWindow.h"
#include "Core/UI/Tests/EventTestUtil.h"

namespace ke::test {
namespace {

// Runs the poll step and the dispatch step against SDL's own event queue and records what comes
// out. A test pushes events, Cycle carries them through the bounded queue into the Input object or
// the hooks, and the recording hooks fill exits, links, seen and toggles for the assertions. SDL's
// queue is shared by the whole process, so SetUp empties it before a test starts.
class PlatformDispatchTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    EnsureBuiltinTypes();
    EnsureSdl();
    Drain();
    // The hooks capture this and write into the fixture. GoogleTest builds a new fixture for each
    // test, so the records start empty.
    poll.requestExit = [this](const char* reason) { exits.push_back(reason); };
    hooks.deliverWorldLink = [this](const std::string& url) { links.push_back(url); };
    hooks.toggleFullScreen = [this] { ++toggles; };
    hooks.onEvent = [this](const Event& e) { seen.push_back(e.type); };
  }
  void Cycle()
  {
    // The poll has to come first: it fills the queue that the dispatch then empties, so whatever
    // was pushed before Cycle has had its effect when Cycle returns.
    PollPlatformEvents(queue, poll);
    DispatchPlatformEventQueue(queue, in, hooks);
  }
  BoundedQueue<PlatformEvent> queue{kPlatformEventQueueEntries, kPlatformEventQueueBytes};
  PlatformPollHooks poll;
  PlatformDispatchHooks hooks;
  Input in;
  std::vector<std::string> exits, links;
  std::vector<uint32_t> seen;
  int toggles = 0;
};

// Tests name keys by keycode, but Key takes a scancode, so the code is mapped back through the
// current keyboard layout.
SDL_Event KeySym(bool down, SDL_Keycode sym, bool repeat, uint16_t mod)
{
  SDL_Event e = Key(down, SDL_GetScancodeFromKey(sym), repeat, mod);
  return e;
}

TEST_F(PlatformDispatchTest, FullScreenKeysToggleOnceAndStayAwayFromTheGame)
{
  Push(KeySym(true, SDLK_F11, false, 0));
  Push(KeySym(true, SDLK_F11, true, 0));
  Push(KeySym(true, SDLK_F11, true, 0));
  Push(KeySym(true, SDLK_RETURN, false, KMOD_LALT));
  Push(KeySym(true, SDLK_RETURN, false, 0));
  Cycle();
  // One toggle comes from the first F11 and one from Alt+Return. The two F11 repeats toggle
  // nothing, yet they are swallowed as well, or they would show up in mFrameEvents and seen.
  EXPECT_EQ(toggles, 2);
  ASSERT_EQ(in.mFrameEvents.size(), 1u); // the plain Return only
  EXPECT_EQ(in.mFrameEvents[0]->event.key.key, static_cast<uint32_t>(SDLK_RETURN));
  EXPECT_EQ(seen, (std::vector<uint32_t>{ev::kKeyDown}));
}

TEST_F(PlatformDispatchTest, DroppedTextsAreClassifiedNeverOpened)
{
  auto drop = [](const char* text) {
    SDL_Event e = Sdl(SDL_DROPFILE);
    // SDL2 hands out the dropped name as heap memory that the receiver releases with SDL_free, so
    // a string literal must not be put here.
    e.drop.file = SDL_strdup(text);
    return e;
  };
  Push(drop("  https://PLAY.nimbic.com/play/w1?ticket=abc\n"));
  Push(drop("ftp://example.com/file"));
  Push(drop("file:///home/u/model.png"));
  Push(drop("/home/u/model.png"));
  Cycle();
  // The first drop was trimmed and its host lowercased, with the query kept. The ftp text appears
  // in neither list, so it is discarded.
  EXPECT_EQ(links, (std::vector<std::string>{"https://play.nimbic.com/play/w1?ticket=abc"}));
  EXPECT_EQ(seen, (std::vector<uint32_t>{ev::kDropFile, ev::kDropFile})); // the two file drops
}

TEST_F(PlatformDispatchTest, LinkEventsAndQuit)
{
  Event link = MakeEvent(platform::GetLinkEventType());
  ASSERT_NE(link.type, 0u);
  ASSERT_TRUE(platform::PushEvent(link, "nimbic://play/abc"));
  ASSERT_TRUE(platform::PushEvent(MakeEvent(ev::kQuit)));
  Cycle();
  EXPECT_EQ(links, (std::vector<std::string>{"nimbic://play/abc"})); // as it came; the client decides
  EXPECT_EQ(exits, (std::vector<std::string>{"SDL quit event"}));
}

TEST_F(PlatformDispatchTest, WindowCloseAndFocusLoss)
{
  SystemWindow w("Test", false, false, {0, 0});
  ASSERT_TRUE(w.HasWindow());
  poll.window = &w;
  // Creating a window can queue window events of its own; they are cleared so that they don't mix
  // with the ones pushed below.
  Drain();
  Push(Key(true, SDL_SCANCODE_W));
  Cycle();
  // Consumes the key press as a frame would, so that W is held down when the focus goes.
  in.RewindEvents();
  while (InputEvent* ie = in.NextEvent()) in.ProcessEvent(ie->event);
  SDL_Event focus = Sdl(SDL_WINDOWEVENT);
  focus.window.event = SDL_WINDOWEVENT_FOCUS_LOST;
  focus.window.windowID = w.mWindowID;
  Push(focus);
  // The copy keeps the window ID, which ties the close request to poll.window.
  SDL_Event close = focus;
  close.window.event = SDL_WINDOWEVENT_CLOSE;
  Push(close);
  Cycle();
  EXPECT_EQ(exits, (std::vector<std::string>{"app window requested close"}));
  ASSERT_FALSE(in.mFrameEvents.empty());
  EXPECT_EQ(in.mFrameEvents[0]->event.type, ev::kKeyUp); // released on focus loss
}

TEST_F(PlatformDispatchTest, PollStopsWhenTheQueueIsFull)
{
  // Two entries with the full byte budget, so the entry count is the limit that stops the poll.
  BoundedQueue<PlatformEvent> small(2, kPlatformEventQueueBytes);
  for (int i = 0; i < 3; ++i) Push(Key(true, SDL_SCANCODE_A));
  PollPlatformEvents(small, poll);
  EXPECT_EQ(small.Size(), 2u);
  EXPECT_EQ(Drain().size(), 1u); // left in SDL's queue for the next frame
}

TEST_F(PlatformDispatchTest, LifecycleWatchSeesEventsOnceAtTheirMoment)
{
  // The watch is a plain function pointer, so its lambda can't capture and needs a static to write
  // to. A static outlives the test, hence the clear.
  static std::vector<uint32_t> watched;
  watched.clear();
  platform::SetLifecycleWatch([](void*, const Event& e) { watched.push_back(e.type); }, nullptr);
  ASSERT_TRUE(platform::PushEvent(MakeEvent(ev::kWillEnterBackground)));
  EXPECT_EQ(watched, (std::vector<uint32_t>{ev::kWillEnterBackground})); // during the push
  Cycle();
  EXPECT_TRUE(seen.empty()); // the poll leaves it to the watch
  // The watch is not tied to the fixture and would stay set for later tests. The push after this
  // shows that it is gone: the count stays at 1.
  platform::SetLifecycleWatch(nullptr, nullptr);
  ASSERT_TRUE(platform::PushEvent(MakeEvent(ev::kDidEnterForeground)));
  EXPECT_EQ(watched.size(), 1u);
  Drain();
}

TEST_F(PlatformDispatchTest, WindowSizeOption)
{
  EXPECT_EQ(SystemWindow::ParseWindowSizeOption("1280x720"), (TVector2<int>{1280, 720}));
  EXPECT_EQ(SystemWindow::ParseWindowSizeOption("800x450px"), (TVector2<int>{800, 450}));
  // With either number missing the result is {0, 0}, not half a size; text after the second number
  // is ignored.
  EXPECT_EQ(SystemWindow::ParseWindowSizeOption("1280"), (TVector2<int>{0, 0}));
  EXPECT_EQ(SystemWindow::ParseWindowSizeOption("x720"), (TVector2<int>{0, 0}));
}

} // namespace
} // namespace ke::test
