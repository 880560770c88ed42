// The pre-update's script rebuild, its debounced shader reload and compile report, the input routing between
// the UI and the game, the UI render's view and the render stage names.
#include "Studio/Client/Client.h"
#include "Studio/Client/ClientStudioHooks.h"
#include "ClientTestSupport.h"

#include "Core/Tests/LogCapture.h"
#include "Core/UI/Event.h"
#include "Core/UI/Input.h"
#include "PUI/Manager/UI.h"
#include "PUI/Manager/UIScale.h"
#include "PUI/Widget/Widget.h"
#include "PUI/Widget/Window.h"
#include "PUI/UIRenderer.h"
#include "Core/ConfigMapBasic.h"
#include "PUI/Window/UILayout.h"
#include "Render/Backend/Common/RenderTypes.h"
#include "Render/Backend/Common/ViewConstants.h"
#include "Render/PreRender/PreRender.h"
#include "Render/PreRender/RenderFrameInput.h"
#include "Render/PreRender/Scene/Effect.h"
#include "Studio/Client/Common/UIStreamMessage.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace ke::studio {
namespace {

using namespace ke::studio::clienttest;

// Runs a real Client on a hand-moved clock and checks what each frame call leaves behind. A test
// changes the fixture's fields, the shared Input object or the stream slots, calls PreUpdate,
// RouteInputEvents, LateUpdate, RenderUI or Update, then reads the recorded hook calls, the event
// flags, the log or the view stack. The hooks pointer, input, configuration, stream slots and
// PreRender are shared by the whole process, so the fixture and the tests put back state that
// would otherwise change a later test. Time moves only when a test assigns mNow, which makes
// delays of seconds exact and immediate.
class RecordingHooks final : public ClientStudioHooks {
public:
  void ReloadShaders() override { ++reloads; }
  void SwitchOffScreenColor() override { ++screenColorsOff; }
  bool HasAppWindow() const override { return true; }
  bool SetWindowTitle(const std::string& title) override
  {
    // The title is recorded before the result is given, so a refused attempt counts too; the title
    // test relies on that to see the retry.
    titles.push_back(title);
    return titleRuns;
  }
  int reloads = 0;
  int screenColorsOff = 0;
  bool titleRuns = true;
  std::vector<std::string> titles;
};

class ClientHooksTest : public ClientTest {
protected:
  void SetUp() override
  {
    ClientTest::SetUp();
    // The hooks are in place before the client is built and are taken out only after it is gone,
    // so the client never runs without them. Setting the pointer back to null in TearDown matters
    // because mHooks dies with the fixture.
    SetClientStudioHooks(&mHooks);
    ResetInput();
    mClient = std::make_unique<Client>();
    // The clock reads mNow at every call, so a test moves time by assigning the field and needs no
    // further call on the client.
    mClient->SetClock([this] { return mNow; });
    // The source gives running totals, not the compiles since the last frame; working out what
    // belongs to one burst is left to the compile statistics.
    mClient->GetCompileStats().SetSource([this] { return std::make_pair(mCompiles, mCompileSeconds); });
  }
  void TearDown() override
  {
    mClient.reset();
    ResetInput();
    SetClientStudioHooks(nullptr);
    ClientTest::TearDown();
  }
  // Buttons, keys and relative mouse mode left by an earlier test would decide who owns the next
  // event, so they are cleared both before and after each test. The 800 x 600 window matches the
  // UI screen size used by the routing tests, so one set of coordinates serves both.
  static void ResetInput()
  {
    Input& in = Input::Get();
    in.BeginFrame();
    in.mFrameEvents.clear();
    in.mUIButtonsDown.clear();
    in.mUIKeysDown.clear();
    in.mKeysHeld.clear();
    in.mRelativeMouseMode = false;
    in.mWindowSize = {800, 600};
  }
  // One frame: the events reach the input object, then the pre-update routes them; the
  // game flags in event order.
  std::vector<int> Route(const std::vector<Event>& events)
  {
    Input& in = Input::Get();
    in.BeginFrame();
    // The list is emptied so that the returned flags match the given events one to one. Who owns a
    // held button is not reset here: a press in one call can be released in a later one, and the
    // tests use this.
    in.mFrameEvents.clear();
    for (const Event& e : events) in.HandleEvent(e);
    mClient->RouteInputEvents();
    std::vector<int> flags;
    for (const auto& ie : in.mFrameEvents) flags.push_back(ie->gameFocused);
    return flags;
  }
  // Motion fills the motion fields; any other type fills the button fields, always for button 1
  // with a single click. That number is the index the tests later look up in the pressed and
  // released lists.
  static Event Mouse(uint32_t type, float x, float y)
  {
    Event e = MakeEvent(type);
    if (type == ev::kMouseMotion) {
      e.motion.x = x;
      e.motion.y = y;
    } else {
      e.button.button = 1;
      e.button.clicks = 1;
      e.button.down = type == ev::kMouseButtonDown;
      e.button.x = x;
      e.button.y = y;
    }
    return e;
  }
  static Event Key(uint32_t type, uint32_t scancode)
  {
    Event e = MakeEvent(type);
    // Scancode and key code get the same number, so a test finds the key whichever of the two a
    // container is indexed by.
    e.key.scancode = scancode;
    e.key.key = scancode;
    e.key.down = type == ev::kKeyDown;
    return e;
  }
  // A UI window at (100, 100)-(400, 300) with a button in it.
  ui::Widget* AddWindowWithButton()
  {
    ui::UI* ui = mClient->GetUI();
    ui->mScreenSize = Vec2f(800, 600);
    // The platform callbacks are replaced by ones that do nothing, so focus and mouse mode changes
    // during routing do not reach a real window.
    ui->Platform().mIsTextInputActive = [] { return false; };
    ui->Platform().mSetTextInput = [](bool) {};
    ui->Platform().mSetRelativeMouseMode = [](bool) {};
    ui->Platform().mWarpMouse = [](Vec2f) {};
    ui::Window* w = ui->CreateWindow("W");
    w->SetPos(Vec2f(100, 100));
    w->SetSize(Vec2f(300, 200), 0);
    ui::Button* button = w->AddChild<ui::Button>();
    button->SetSize(Vec2f(100, 40), 0);
    // Layout has to run before the button is returned, because callers compute its centre from
    // mFrame.rect, which is filled in here.
    ui::LayoutWindows(ui::LayoutContext::ForScreen(800, 600), ui->WindowList().mWindowStack);
    return button;
  }

  RecordingHooks mHooks;
  double mNow = 100.0;
  uint64_t mCompiles = 0;
  double mCompileSeconds = 0.0;
  std::unique_ptr<Client> mClient;
};

// Every case runs 0.05 s frames until the first reload, then two seconds more to catch a second
// one. In the first case the request at 0.2 s with a delay of 0.3 s moves the deadline from 0.3 s
// to 0.5 s; a reload at 0.3 s would mean that the later request had not replaced the earlier
// deadline.
TEST_F(ClientHooksTest, ShaderReloadRequestsAreDebouncedIntoOneReload)
{
  struct Case {
    const char* name;
    std::vector<std::pair<double, double>> requests; // time, delay
    bool fileIncoming;
    double firstReloadAt; // the first frame time (0.05 s steps) that reloads
  } cases[] = {
    {"two plain requests 0.2 s apart", {{0.0, 0.3}, {0.2, 0.3}}, false, 0.5},
    {"a define change", {{0.0, 0.1}}, false, 0.1},
    {"a file on its way in waits ten more seconds", {{0.0, 0.3}}, true, 10.3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mHooks.reloads = 0;
    // One entry under a fresh id is enough to look like a file in transfer. It stays there for the
    // whole case, so the reload at 0.3 + 10 = 10.3 s happens although the file never arrives: the
    // wait is bounded.
    if (c.fileIncoming) mClient->GetAssetSync().mIncoming[Guid::Generate()];
    const double start = mNow;
    size_t next = 0;
    double reloadedAt = -1.0;
    // 240 steps of 0.05 s cover 12 s, past the longest expected time of 10.3 s. If nothing
    // reloads, reloadedAt stays at -1 and the check below fails.
    for (int step = 0; step <= 240 && reloadedAt < 0.0; ++step) {
      mNow = start + step * 0.05;
      // The small tolerance absorbs rounding in start + step * 0.05; without it a request due at
      // 0.2 s could slip into the next frame and shift the expected reload.
      while (next < c.requests.size() && mNow >= start + c.requests[next].first - 1e-9)
        mClient->GetShaders().RequestReload(c.requests[next++].second);
      mClient->PreUpdate();
      if (mHooks.reloads) reloadedAt = mNow - start;
    }
    // The margin is just over one frame, since a deadline that rounding puts slightly after a step
    // is only noticed on the next one.
    EXPECT_NEAR(reloadedAt, c.firstReloadAt, 0.051);
    for (int i = 0; i < 40; ++i) {
      mNow += 0.05;
      mClient->PreUpdate();
    }
    EXPECT_EQ(mHooks.reloads, 1);
    mClient->GetAssetSync().mIncoming.clear();
  }
}

TEST_F(ClientHooksTest, ABurstOfShaderCompilesIsReportedOnceAfterItSettles)
{
  ke::test::LogCapture log;
  const auto frames = [&](int n) {
    for (int i = 0; i < n; ++i) {
      mNow += 0.05;
      mClient->PreUpdate();
    }
  };
  // Ten compiles, one every 0.1 s: no line until half a second after the last.
  for (int i = 0; i < 10; ++i) {
    ++mCompiles;
    mCompileSeconds += 0.02;
    // Two frames make the 0.1 s between compiles, well under the half second of quiet that ends a
    // burst, so the ten count as one.
    frames(2);
  }
  EXPECT_EQ(CountLines(log, "GPU shader compiles settled"), 0u);
  // Twelve frames add 0.6 s to the 0.1 s already passed since the last compile, which takes the
  // quiet time over half a second. The line must then show 10 compiles of 0.02 s each, 0.200 s in
  // all.
  frames(12);
  EXPECT_EQ(CountLines(log, "GPU shader compiles settled: 10 variants in 0.200 s (total 10 in 0.200 s)"), 1u);
  // The next burst reports only its own compiles; quiet frames report nothing.
  mCompiles += 3;
  mCompileSeconds += 0.3;
  // Two seconds are enough for the second burst to settle and for a wrongly repeated line to show
  // up. The burst's own figures are 3 and 0.300 s, while the totals carry on from the first: 10 +
  // 3 = 13 and 0.2 + 0.3 = 0.5 s.
  frames(40);
  EXPECT_EQ(CountLines(log, "GPU shader compiles settled: 3 variants in 0.300 s (total 13 in 0.500 s)"), 1u);
  EXPECT_EQ(CountLines(log, "GPU shader compiles settled"), 2u);
}

TEST_F(ClientHooksTest, AScriptRebuildWhileConnectedAsksTheServerForItsScriptsOnce)
{
  // The system scripts are copied before Init, which starts Lua, so that they are in the app
  // directory by then.
  for (const char* name : {"errorHandler.lua", "bootstrap.lua"})
    fs::copy_file(fs::path(KE_SOURCE_ROOT) / "Data/ScriptSys" / name, App() / "ScriptSys" / name);
  mClient->Init(true);
  mClient->PreUpdate();
  // Counts script requests by building up to two outgoing messages and reading their chunks back.
  // Building also takes the request out of the queue, so each call reports only what was asked for
  // since the previous one.
  const auto scriptRequests = [&] {
    int n = 0;
    for (int message = 0; message < 2; ++message) {
      XFile out;
      if (!mClient->BuildUIMessage(out)) continue;
      // Reading starts behind the message prefix, where the first chunk begins; from position zero
      // the prefix would be taken for a chunk.
      out.readPos = kMessagePrefixSize;
      ReadChunks(out, ChunkDirection::ToServer,
                 [&](uint16_t type, ChunkFields&) { n += type == UIBufferChunk::LuaScriptsRequest; });
    }
    return n;
  };
  // The result is dropped on purpose: this drains whatever start-up queued, so the first case
  // begins with nothing pending.
  scriptRequests();
  using network::ClientConnectionState;
  struct Case {
    const char* name;
    ClientConnectionState scene, voxel;
    bool rebuild;
    int requests;
  } cases[] = {
    {"a rebuild while not connected", ClientConnectionState::Disconnected, ClientConnectionState::Disconnected, true, 0},
    {"connected without a rebuild", ClientConnectionState::Connected, ClientConnectionState::Connected, false, 0},
    {"two rebuild requests while connected", ClientConnectionState::Connected, ClientConnectionState::Connected, true,
     1},
    {"a rebuild with the voxel stream down", ClientConnectionState::Connected, ClientConnectionState::Disconnected,
     true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GetSceneStreamSlot()->SetClientState(c.scene);
    GetVoxelStreamSlot()->SetClientState(c.voxel);
    const uint64_t reloads = mClient->GetReloadCount();
    if (c.rebuild) {
      // Two requests before one frame must merge into a single rebuild, and the second PreUpdate
      // below shows that the request was used up by the first.
      mClient->RequestLuaReset();
      mClient->RequestLuaReset();
    }
    mClient->PreUpdate();
    mClient->PreUpdate();
    EXPECT_EQ(mClient->GetReloadCount() - reloads, c.rebuild ? 1u : 0u);
    // Both sides are totals since the client was created, not differences for this case, so a
    // rebuild during start-up has to have switched the colour off as well.
    EXPECT_EQ(static_cast<uint64_t>(mHooks.screenColorsOff), mClient->GetReloadCount())
      << "every rebuild leaves no colour of the old scripts on screen";
    // A rebuild happens whatever the connection state, but the server is asked only when the scene
    // and the voxel stream are both connected. With one of them down the reload count still rises
    // by one and no request goes out.
    EXPECT_EQ(scriptRequests(), c.requests);
  }
}

TEST_F(ClientHooksTest, StartUpOpensLuaBeforeTheUIThenShowsOnlyTheDockSpaceWithTheSavedScaleSwitches)
{
  for (const char* name : {"errorHandler.lua", "bootstrap.lua"})
    fs::copy_file(fs::path(KE_SOURCE_ROOT) / "Data/ScriptSys" / name, App() / "ScriptSys" / name);
  // The settings are stored before Init because the checks below expect start-up itself to apply
  // them. They are removed at the end, as the configuration outlives this test.
  auto& config = GlobalConfig::Get();
  config.Set("UI/AdaptiveScale", true, KETYPE_bool);
  config.Set("UI/UseDisplayScale", false, KETYPE_bool);
  // The graphics options' shader overrides the user saved apply from the start.
  const std::string defines = "#undef QUALITY\n#define QUALITY 2\n";
  config.Set("Graphics/VPuzzle/Defines", defines, KETYPE_string);
  mClient->GetUI()->CreateWindow("Left Over");
  mClient->GetUI()->CreateWindow("UI Dock Space");
  mClient->Init(true);
  const auto& phases = mShell->phases;
  // Holds each phase's position in the shell's log, in the order the phases are named below; if
  // the list is sorted, they ran in that order. Other phases may lie between them.
  std::vector<size_t> at;
  for (const char* phase :
       {"Client audio initialized", "Client Lua initialized", "Client UI initialized", "Client UI app-start complete"}) {
    const auto it = std::find(phases.begin(), phases.end(), phase);
    ASSERT_NE(it, phases.end()) << phase;
    at.push_back(static_cast<size_t>(it - phases.begin()));
  }
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end()));
  EXPECT_TRUE(mClient->GetUI()->Scale().GetAdaptiveScale());
  EXPECT_FALSE(mClient->GetUI()->Scale().GetUseDisplayScale());
  // Guards the loop below, which would also pass if the dock window did not exist and every other
  // window were hidden.
  bool dockSeen = false;
  for (const auto& window : mClient->GetUI()->WindowList().mWindows) {
    EXPECT_EQ(window->IsVisible(), window->mName == "UI Dock Space") << window->mName;
    dockSeen = dockSeen || window->mName == "UI Dock Space";
  }
  EXPECT_TRUE(dockSeen);
  EXPECT_EQ(render::GetGraphicsOptionsShaderDefines(), defines);
  // A time other than zero means a shader reload is scheduled, so the saved defines reach the
  // shaders and are not merely stored.
  EXPECT_NE(mClient->GetShaders().GetReloadTime(), 0.0);
  render::SetGraphicsOptionsShaderDefines("");
  config.Remove("Graphics/VPuzzle/Defines");
  config.Remove("UI/AdaptiveScale");
  config.Remove("UI/UseDisplayScale");
}

TEST_F(ClientHooksTest, RoutingKeepsPressesWholeAndGivesGameLookEveryPointerEvent)
{
  ui::Widget* button = AddWindowWithButton();
  // The rectangle holds left, top, right and bottom, so the mean of opposite edges is the button's
  // centre.
  const Vec2f onButton((button->mFrame.rect[0] + button->mFrame.rect[2]) * 0.5f,
                       (button->mFrame.rect[1] + button->mFrame.rect[3]) * 0.5f);
  Input& in = Input::Get();

  // Over the game with nothing of the UI hovered: the game has the pointer.
  EXPECT_EQ(Route({Mouse(ev::kMouseMotion, 700, 500), Mouse(ev::kMouseButtonDown, 700, 500),
                   Mouse(ev::kMouseButtonUp, 700, 500)}),
            (std::vector<int>{1, 1, 1}));

  // A press begun on the UI stays there, released over the game too; the shortcut tracker
  // never saw the button. (The motion that enters the UI is still the game's: the hover
  // it reads is the one before the UI handled it.)
  EXPECT_EQ(Route({Mouse(ev::kMouseMotion, onButton.x, onButton.y),
                   Mouse(ev::kMouseButtonDown, onButton.x, onButton.y)}),
            (std::vector<int>{1, 0}));
  // The list may be too short to hold button 1, so its size is tested before the index; a short
  // list means the same as not pressed.
  EXPECT_FALSE(in.mMouseButtonsPressed.size() > 1 && in.mMouseButtonsPressed[1]);
  // Even the motion over the game is the UI's here, because the button pressed on the UI is still
  // down. Whoever took the press keeps the pointer until the release.
  EXPECT_EQ(Route({Mouse(ev::kMouseMotion, 700, 500), Mouse(ev::kMouseButtonUp, 700, 500)}),
            (std::vector<int>{0, 0}));
  EXPECT_FALSE(in.mMouseButtonsReleased.size() > 1 && in.mMouseButtonsReleased[1]);

  // A press begun in the game stays in the game when released over the UI.
  EXPECT_EQ(Route({Mouse(ev::kMouseMotion, 700, 500), Mouse(ev::kMouseButtonDown, 700, 500),
                   Mouse(ev::kMouseMotion, onButton.x, onButton.y), Mouse(ev::kMouseButtonUp, onButton.x, onButton.y)}),
            (std::vector<int>{1, 1, 1, 1}));

  // Game look: every pointer event is the game's, the UI's button included, and the UI
  // loses its focus when it starts.
  in.mRelativeMouseMode = true;
  EXPECT_EQ(Route({Mouse(ev::kMouseMotion, onButton.x, onButton.y), Mouse(ev::kMouseButtonDown, onButton.x, onButton.y),
                   Mouse(ev::kMouseButtonUp, onButton.x, onButton.y)}),
            (std::vector<int>{1, 1, 1}));
  EXPECT_TRUE(mClient->GetInput().IsGameLook());
  EXPECT_EQ(mClient->GetUI()->InputFocus().GetFocused(), nullptr);
  // ... except while the UI scrubs a value in relative mode.
  mClient->GetUI()->InputFocus().mRelativeMouse = true;
  // The flags are ignored; the call is needed because routing is what works out game look anew
  // from the changed mode.
  Route({Mouse(ev::kMouseMotion, 700, 500)});
  EXPECT_FALSE(mClient->GetInput().IsGameLook());
  mClient->GetUI()->InputFocus().mRelativeMouse = false;
}

// The dock layout's view panel is a UI widget that takes the pointer like any other: a
// press on it is still the game's, the first one too (the one that gives the panel its
// focus), while a press on a button beside it stays in the UI.
TEST_F(ClientHooksTest, APressOnTheViewPanelIsTheGamesFromTheFirstOne)
{
  ui::UI* ui = mClient->GetUI();
  ui->mScreenSize = Vec2f(800, 600);
  ui->Platform().mIsTextInputActive = [] { return false; };
  ui->Platform().mSetTextInput = [](bool) {};
  ui->Platform().mSetRelativeMouseMode = [](bool) {};
  ui->Platform().mWarpMouse = [](Vec2f) {};
  ui::Window* dock = ui->CreateWindow("UI Dock Space");
  dock->SetPos(Vec2f(0, 0));
  dock->SetSize(Vec2f(800, 600), 0);
  ui::Button* button = dock->AddChild<ui::Button>();
  button->SetSize(Vec2f(100, 40), 0);
  ui::Panel* panel = dock->AddChild<ui::Panel>();
  panel->mName = "wView";
  panel->SetSize(Vec2f(400, 300), 0);
  ui::LayoutWindows(ui::LayoutContext::ForScreen(800, 600), ui->WindowList().mWindowStack);
  // The expectations below only make sense if the UI has recognised this panel as the view, so the
  // test stops here otherwise.
  ASSERT_EQ(ui->GetViewPanel(), panel);
  const auto middle = [](const ui::Widget* w) {
    return Vec2f((w->mFrame.rect[0] + w->mFrame.rect[2]) * 0.5f, (w->mFrame.rect[1] + w->mFrame.rect[3]) * 0.5f);
  };
  const Vec2f onPanel = middle(panel), onButton = middle(button);
  // The panel must not have focus yet, or the next press would not be the first one, the case this
  // test is about.
  ASSERT_FALSE(ui->IsViewPanelFocused());

  // The motion that enters the panel reads the hover from before it: still the UI's.
  EXPECT_EQ(Route({Mouse(ev::kMouseMotion, onPanel.x, onPanel.y), Mouse(ev::kMouseButtonDown, onPanel.x, onPanel.y),
                   Mouse(ev::kMouseButtonUp, onPanel.x, onPanel.y)}),
            (std::vector<int>{0, 1, 1}));
  EXPECT_TRUE(ui->IsViewPanelFocused());
  EXPECT_TRUE(Input::Get().mMouseButtonsPressed.size() > 1 && Input::Get().mMouseButtonsPressed[1]);
  // The motion onto the button is still the game's, since the hover it reads is the panel it comes
  // from; the press and release then read the button and stay in the UI. Going back to the panel
  // gives the mirror image, 0 and then 1.
  EXPECT_EQ(Route({Mouse(ev::kMouseMotion, onButton.x, onButton.y), Mouse(ev::kMouseButtonDown, onButton.x, onButton.y),
                   Mouse(ev::kMouseButtonUp, onButton.x, onButton.y)}),
            (std::vector<int>{1, 0, 0}));
  // The game's pointer is relative to the panel.
  EXPECT_EQ(Route({Mouse(ev::kMouseMotion, onPanel.x, onPanel.y), Mouse(ev::kMouseButtonDown, onPanel.x, onPanel.y)}),
            (std::vector<int>{0, 1}));
  // The pointer is at the panel's centre, so both coordinates are one half when measured over the
  // panel.
  EXPECT_NEAR(Input::Get().ToViewportPos().x, 0.5f, 0.01f);
  EXPECT_NEAR(Input::Get().ToViewportPos().y, 0.5f, 0.01f);
}

// Calls PassEventToGame directly, with the permission chosen by hand, and then repeats the plain
// case through the routing. The set of game keys remembers which downs the game received; that is
// how an up the UI took still releases the key and no key sticks.
TEST_F(ClientHooksTest, WhatWentDownInTheGameComesUpThereEvenWhenTheUpIsNotTheGames)
{
  constexpr uint32_t kW = 26;
  Input& in = Input::Get();
  struct Case {
    const char* name;
    bool downAllowed;
    bool upAllowed;
    bool heldAfterUp;
  } cases[] = {
    {"down and up in the game", true, true, false},
    {"down in the game, up taken by the UI", true, false, false},
    {"never the game's", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    in.mKeysHeld.clear();
    mClient->GetInput().PassEventToGame(Key(ev::kKeyDown, kW), c.downAllowed);
    EXPECT_EQ(in.mKeysHeld.count(kW), c.downAllowed ? 1u : 0u);
    EXPECT_EQ(mClient->GetInput().GetGameKeys().count(kW), c.downAllowed ? 1u : 0u);
    // No new frame starts between these calls, so the releases of the previous case have to be
    // cleared by hand.
    in.mKeysReleased.clear();
    mClient->GetInput().PassEventToGame(Key(ev::kKeyUp, kW), c.upAllowed);
    EXPECT_EQ(in.mKeysHeld.count(kW), c.heldAfterUp ? 1u : 0u);
    // A release is reported if either event was allowed. Down allowed and up refused still gives
    // 1, while a key the game never got gives 0, so the game sees no release without a press.
    EXPECT_EQ(in.mKeysReleased.count(kW), c.downAllowed || c.upAllowed ? 1u : 0u);
    EXPECT_EQ(mClient->GetInput().GetGameKeys().count(kW), 0u);
  }
  // A key with nothing of the UI hovered or focused is the game's through the routing.
  EXPECT_EQ(Route({Key(ev::kKeyDown, kW)}), (std::vector<int>{1}));
  EXPECT_EQ(mClient->GetInput().GetGameKeys().count(kW), 1u);
  EXPECT_EQ(Route({Key(ev::kKeyUp, kW)}), (std::vector<int>{1}));
  EXPECT_EQ(mClient->GetInput().GetGameKeys().count(kW), 0u);
}

TEST_F(ClientHooksTest, RenderUISetsAPixelOrthographicViewOverTheScaledWindow)
{
  // A half scale makes the viewport differ from the window: 800 x 600 becomes 400 x 300, so a
  // mix-up of the two sizes would show.
  struct ScaleHooks final : ClientStudioHooks {
    float GetViewportScale() const override { return 0.5f; }
    void OnInitialClientUIRendered() override { ++rendered; }
    int rendered = 0;
  } hooks;
  SetClientStudioHooks(&hooks);
  mClient->SetScreenSizes({800, 600}, Vec2f(800, 600), Vec2f(800, 600));
  render::PreRender& pre = render::PreRender::Get();
  // Two views are put on top of the stack beforehand; finding exactly one afterwards shows that
  // RenderUI replaces the list and does not append to it.
  pre.viewStack.back().resize(2);
  mClient->RenderUI();
  // The fixture's hooks go back before the first ASSERT, which may leave the function early and
  // would otherwise leave the pointer on a destroyed local object.
  SetClientStudioHooks(&mHooks);
  ASSERT_EQ(pre.viewStack.back().size(), 1u);
  EXPECT_EQ(hooks.rendered, 1);
  const studio::ViewRecord& view = pre.viewStack.back()[0];
  EXPECT_EQ(view.viewportWidth, 400);
  EXPECT_EQ(view.viewportHeight, 300);
  // Pixel corners land on the clip corners, y downwards; depth is negated.
  const auto clip = [&](float x, float y, float z) {
    const TMatrix4<float>& m = view.projPersp;
    return Vec3f(x * m(0, 0) + y * m(1, 0) + z * m(2, 0) + m(3, 0), x * m(0, 1) + y * m(1, 1) + z * m(2, 1) + m(3, 1),
                 x * m(0, 2) + y * m(1, 2) + z * m(2, 2) + m(3, 2));
  };
  EXPECT_EQ(clip(0, 0, 0), Vec3f(-1, 1, 0));
  // The far corner is given in window pixels, not in the scaled 400 x 300: the projection spans
  // the full window and only the viewport shrinks.
  EXPECT_EQ(clip(800, 600, 0), Vec3f(1, -1, 0));
  EXPECT_EQ(clip(0, 0, 0.5f).z, -0.5f);

  // The UI renderer reads the process's options for its "render-report" statistics.
  ASSERT_NE(mClient->GetUIRenderer(), nullptr);
  EXPECT_EQ(mClient->GetUIRenderer()->commandLine, nullptr) << "the test shell gives no options";
  mShell->options = std::make_unique<CommandLine>("-render-report", "KelvaneStudio");
  mClient.reset(); // the streams are process-wide: one client at a time
  mClient = std::make_unique<Client>();
  mClient->RenderUI();
  ASSERT_NE(mClient->GetUIRenderer(), nullptr);
  // The same pointer is expected, not an equal copy: the renderer refers to the options object the
  // shell owns.
  EXPECT_EQ(mClient->GetUIRenderer()->commandLine, mShell->options.get());
  EXPECT_TRUE(mClient->GetUIRenderer()->commandLine->FindOption("render-report"));
  mShell->options.reset();
}

TEST_F(ClientHooksTest, AViewRelativeWindowFollowsTheViewPanelWhenTheDockIsResized)
{
  // The dock fills the application window: a side bar and the 3D view panel "wView" beside it.
  ui::UI* ui = mClient->GetUI();
  ui::Window* dock = ui->CreateWindow("UI Dock Space");
  dock->relativeTo = ui::UIRelativeTo::Window;
  dock->SetHeader(false);
  dock->mFrame.SetPosAndType(Vec2f(0.0f, 0.0f), ui::UIPosType::Fixed);
  dock->mFrame.SetSize(Vec2f(100.0f, 100.0f), ui::UISizeType::Percent, ui::UISizeType::Percent);
  ui::Panel* side = dock->AddChild<ui::Panel>();
  side->mFrame.SetSize(Vec2f(25.0f, 100.0f), ui::UISizeType::Percent, ui::UISizeType::Percent);
  ui::Panel* view = dock->AddChild<ui::Panel>();
  view->mName = "wView";
  view->mFrame.SetSize(Vec2f(75.0f, 100.0f), ui::UISizeType::Percent, ui::UISizeType::Percent);
  // A HUD window placed relative to the view (the default).
  ui::Window* hud = ui->CreateWindow("hud");
  hud->mFrame.SetPosAndType(Vec2f(10.0f, 20.0f), ui::UIPosType::Fixed);
  hud->mFrame.SetSize(Vec2f(50.0f, 30.0f), ui::UISizeType::Units, ui::UISizeType::Units);

  const auto frames = [&](uint32_t w, uint32_t h) {
    // All three sizes are equal, so no display scale comes into the pixel offsets compared below.
    mClient->SetScreenSizes({w, h}, Vec2f(float(w), float(h)), Vec2f(float(w), float(h)));
    // The view moves in one frame's layout; the next one sees it.
    for (int i = 0; i < 2; ++i) mClient->LateUpdate();
  };
  // Measures between the top left corners of the two laid out rectangles, so it stays at (10, 20)
  // only if the HUD moves along with the view.
  const auto offset = [&] {
    return Vec2f(hud->mFrame.rect[0] - view->mFrame.rect[0], hud->mFrame.rect[1] - view->mFrame.rect[1]);
  };
  frames(800, 600);
  EXPECT_EQ(ui->GetViewPanel(), view);
  EXPECT_EQ(offset(), Vec2f(10.0f, 20.0f));
  const auto before = view->mFrame.rect;

  frames(1200, 900);
  // Makes sure the resize really moved the view; otherwise the offset would hold trivially. A
  // quarter of the width is 200 at 800 and 300 at 1200, so the view's left edge has to shift.
  ASSERT_NE(view->mFrame.rect[0], before[0]) << "the side bar grew with the dock";
  ASSERT_NE(view->mFrame.rect[2], before[2]);
  EXPECT_EQ(offset(), Vec2f(10.0f, 20.0f));
}

TEST(RenderStageNames, EveryStageHasItsNameAndOtherIdsAreUnlabelled)
{
  const char* names[] = {"Voxel color",
                         "Shadow depth",
                         "Scene objects",
                         "UI",
                         "SSAO evaluation",
                         "SSAO blur horizontal",
                         "SSAO blur vertical",
                         "SSAO composite",
                         "SSAO + fog composite",
                         "Fog composite",
                         "Tone mapping",
                         "FXAA",
                         "Depth of field",
                         "Depth of field downsample",
                         "Screen-space reflections",
                         "SSR depth reduction",
                         "Screen composite",
                         "Outline composite",
                         "Outline mask",
                         "Environment convolution",
                         "Billboards",
                         "God rays",
                         "God rays composite"};
  // Ids start at 1 and the array at 0, so id 4 is checked against names[3], "UI". The order of the
  // array is therefore part of the check, and a new stage needs its name at the matching place and
  // a higher bound here.
  for (uint32_t id = 1; id <= 23; ++id) EXPECT_STREQ(render::GetRenderStageName(id), names[id - 1]) << id;
  // Covers zero, the first id past the last stage and the largest 32-bit value, so an id out of
  // range gets the fallback label and not a read past a table.
  for (uint32_t id : {0u, 24u, 0xFFFFFFFFu}) EXPECT_STREQ(render::GetRenderStageName(id), "Unlabelled draw") << id;
}

TEST_F(ClientHooksTest, TheWindowTitleFollowsTheConnectionAndARefusedChangeIsRetried)
{
  mClient->GetPlatformStatus().SetPlexaDisplayName("Harbour by ada");
  mClient->Update();
  EXPECT_TRUE(mHooks.titles.empty()); // not connected: the empty title is the window's already
  GetSceneStreamSlot()->SetClientState(network::ClientConnectionState::Connected);
  GetVoxelStreamSlot()->SetClientState(network::ClientConnectionState::Connected);
  mHooks.titleRuns = false;
  // The hook notes the title but refuses it, so the client must not count it as set. The next
  // Update tries again and succeeds, and the one after adds nothing, which leaves exactly two
  // entries.
  mClient->Update();
  mHooks.titleRuns = true;
  mClient->Update();
  mClient->Update();
  EXPECT_EQ(mHooks.titles, (std::vector<std::string>{"Harbour by ada", "Harbour by ada"}));
  // Losing the voxel stream alone is enough to clear the title, although the scene stream is still
  // connected.
  GetVoxelStreamSlot()->SetClientState(network::ClientConnectionState::Disconnected);
  mClient->Update();
  EXPECT_EQ(mHooks.titles.back(), "");
  EXPECT_EQ(mClient->GetLastWindowTitle(), "");
}

} // namespace
} // namespace ke::studio
