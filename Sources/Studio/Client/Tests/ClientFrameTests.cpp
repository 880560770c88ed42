// The client's frame hooks and the initial asset sync on a test clock: the reconnect
// window after a resume, the ping and memory report, the F9 shortcut and the developer
// chords, the stall rule, and the split of text dropped from outside.
#include "Studio/Client/Client.h"
#include "ClientTestSupport.h"

#include "Core/Asset/Asset.h"
#include "Core/Asset/AssetSource.h"
#include "Core/Asset/Assets.h"
#include "PUI/Manager/UI.h"
#include "PUI/Widget/Window.h"
#include "Core/Tests/LogCapture.h"
#include "Core/UI/Event.h"
#include "Core/UI/Input.h"
#include "Core/Log/KELog.h"
#include "Render/PreRender/PreRender.h"

#include <gtest/gtest.h>

namespace ke::studio {
namespace {

using namespace ke::studio::clienttest;
using State = network::ClientConnectionState;

class ClientFrameTest : public ClientTest {
protected:
  void SetUp() override
  {
    ClientTest::SetUp();
    mClient = std::make_unique<Client>();
    mClient->SetClock([this] { return mNow; });
    // Connect attempts of a reconnect fail at once instead of reaching out.
    mClient->GetConnectTasks().SetPlatformStep(
        [](const std::string&) { return ConnectTasks::PlatformAnswer{false, "", ""}; });
  }
  void TearDown() override
  {
    mClient.reset();
    ClientTest::TearDown();
  }
  // One late update with the voxel stream in the given state.
  void Frame(State voxel)
  {
    GetVoxelStreamSlot()->SetClientState(voxel);
    mClient->LateUpdate();
    mClient->GetConnectTasks().Wait();
  }

  double mNow = 100.0;
  std::unique_ptr<Client> mClient;
};

// An attempt that fails before any frame looks at it is still said, once: a loaded machine
// may finish the refused connect before the first late update.
TEST_F(ClientFrameTest, AJoinThatFailsBeforeTheFirstFrameIsSaidOnce)
{
  // Port 1 on loopback refuses at once; the default ports may be a studio's of another
  // test running beside this one, which would take the join.
  mShell->options = std::make_unique<CommandLine>("-server-ip 127.0.0.1 -server-port 1", "studio");
  mClient->Connect();
  mClient->GetConnectTasks().Wait();
  // The refusal reaches the stream on its own network thread, after the connect task.
  ASSERT_TRUE(WaitFor([] { return GetSceneStreamSlot()->GetState() == State::FailedToConnect; }, 15.0));
  // Said: the loss is handled, which starts a new connection generation, once. (The log
  // line itself may be held back by the logger's filter of repeats from earlier tests.)
  const uint64_t generation = mClient->GetConnectTasks().GetGeneration();
  for (int i = 0; i < 3; ++i) {
    mClient->LateUpdate();
    mClient->GetConnectTasks().Wait();
  }
  EXPECT_EQ(mClient->GetConnectTasks().GetGeneration(), generation + 1);
}

// A join that fails is said where the user looks, not only in the log: the status text,
// the connection texts and a line over the view; a refused ticket says so.
TEST_F(ClientFrameTest, AFailedJoinIsSaidInTheStatusTheConnectionTextsAndOverTheView)
{
  const struct {
    const char* name;
    bool refused;
    const char* status;   // the start of the status text
    const char* detailed; // the start of GetConnectionStatusDetailed
  } cases[] = {
    {"no answer", false, "Cannot join: no studio server answers on ", "no studio server answers on "},
    {"refused ticket", true, "Cannot join: the server refused the connection ticket", "invalid connection ticket"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mClient.reset(); // the streams are process-wide: one client at a time
    mClient = std::make_unique<Client>();
    mClient->SetClock([this] { return mNow; });
    mShell->statuses.clear();
    Frame(State::Connecting);
    if (c.refused) {
      Client::ConnectionEvent event;
      event.signal = static_cast<uint32_t>(network::IAmClient::StateSignal::StatusMessage);
      event.status = network::StatusMessage{0, 1, 10, "invalid connection ticket"};
      event.generation = mClient->GetConnectTasks().GetGeneration();
      mClient->GetConnectionEvents()->Push(event);
    }
    GetSceneStreamSlot()->SetClientState(State::FailedToConnect);
    Frame(State::FailedToConnect);
    ASSERT_FALSE(mShell->statuses.empty());
    const std::string status = mShell->statuses.back();
    EXPECT_EQ(status.rfind(c.status, 0), 0u) << status;
    EXPECT_EQ(mClient->GetConnectionStatusDetailed().rfind(c.detailed, 0), 0u) << mClient->GetConnectionStatusDetailed();
    // (Without the UI's window the labels are written, never shown and aged.)
    const auto& records = mClient->GetNoticeLabels().GetRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records.back().text, status);
    // Said on every frame until the client is connected again.
    Frame(State::Disconnected);
    EXPECT_EQ(records.size(), 2u);
    GetSceneStreamSlot()->SetClientState(State::Connected);
    Frame(State::Connected);
    Frame(State::Connected);
    EXPECT_EQ(records.size(), 2u);
  }
}

// While connected, what keeps the plexa from running as written is said over the view,
// one line each: the server's scene failure and a script that failed to load, stacked.
TEST_F(ClientFrameTest, AStandingScriptFailureIsALineOverTheViewBesideTheScenesProblem)
{
  const std::string script = "Scripts/Client/ClientMain.lua:3: unexpected symbol near 'x'";
  mShell->sceneProblem = "the scene file 'Scenes/InitScene.keScene' could not be loaded";
  mShell->SetScriptLoadProblem(true, script);
  GetSceneStreamSlot()->SetClientState(State::Connected);
  Frame(State::Connected);
  const auto& records = mClient->GetNoticeLabels().GetRecords();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records.front().text, "The scene file 'Scenes/InitScene.keScene' could not be loaded");
  EXPECT_EQ(records.back().text, "Script error: " + script);
  EXPECT_LT(records.front().pos.y, records.back().pos.y) << "one below the other";
  // The script loading again ends its line.
  mShell->SetScriptLoadProblem(true, "");
  mShell->sceneProblem.clear();
  Frame(State::Connected);
  EXPECT_EQ(records.size(), 2u);
}

TEST_F(ClientFrameTest, ALossReconnectsOnlyWithinTheResumeWindowOrAfterTheBackground)
{
  struct Case {
    const char* name;
    const char* options;
    const char* plexaUrl;
    double lossAfterResume; // seconds after the foreground notification; < 0: lost in the background
    bool playerDisconnect;
    bool reconnects;
  } cases[] = {
    {"19 s after resume", "", "https://w.example/p", 19.0, false, true},
    {"21 s after resume", "", "https://w.example/p", 21.0, false, false},
    {"at the deadline", "", "https://w.example/p", 20.0, false, false},
    {"in the background", "", "https://w.example/p", -1.0, false, true},
    {"no target", "", "", 1.0, false, false},
    // Port 1 on loopback: the reconnect's attempt is refused at once.
    {"server-ip target", "-server-ip 127.0.0.1 -server-port 1", "", 1.0, false, true},
    {"player disconnect", "", "https://w.example/p", 1.0, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mShell->options = std::make_unique<CommandLine>(c.options, "studio");
    mClient.reset(); // the streams are process-wide: one client at a time
    mClient = std::make_unique<Client>();
    mClient->SetClock([this] { return mNow; });
    mClient->GetConnectTasks().SetPlatformStep(
        [](const std::string&) { return ConnectTasks::PlatformAnswer{false, "", ""}; });
    if (*c.plexaUrl) mClient->SetPlexaURL(c.plexaUrl);
    ke::test::LogCapture log;
    Frame(State::Connected); // healthy
    mClient->OnAppBackground();
    if (c.lossAfterResume >= 0.0) {
      mClient->OnAppForeground();
      mNow += c.lossAfterResume;
    }
    if (c.playerDisconnect) mClient->DisconnectByUser();
    Frame(State::Disconnected);
    if (c.lossAfterResume < 0.0) {
      // Nothing happens until the app comes back.
      EXPECT_EQ(CountLines(log, "reconnecting to"), 0u);
      EXPECT_TRUE(mClient->GetConnectionLoss().IsReconnectPending());
      mClient->OnAppForeground();
      Frame(State::Disconnected);
    }
    EXPECT_EQ(CountLines(log, "Connection lost across app background/resume - reconnecting to"), c.reconnects ? 1u : 0u);
    EXPECT_FALSE(mClient->GetConnectionLoss().IsReconnectPending());
    // The loss is seen once: a stream that stays failed starts nothing more.
    Frame(State::Disconnected);
    Frame(State::Disconnected);
    EXPECT_EQ(CountLines(log, "reconnecting to"), c.reconnects ? 1u : 0u);
    // A player disconnect leaves both streams without a state and asks for the Connect screen.
    if (c.playerDisconnect) {
      EXPECT_EQ(GetSceneStreamSlot()->GetState(), State::Unknown);
      EXPECT_TRUE(mClient->IsReloadLuaRequested());
    }
    mNow = 100.0;
  }
}

TEST_F(ClientFrameTest, PingsOnlyWhileConnectedAndReportsMemoryEveryThirtySeconds)
{
  ke::test::LogCapture log;
  // Ready to acknowledge is not connected: no ping.
  GetSceneStreamSlot()->SetClientState(State::ReadyToAcknowledge);
  for (int i = 0; i < 4; ++i, mNow += 0.5) mClient->EarlyUpdate();
  EXPECT_EQ(mClient->GetPeriodicWork().GetPingCount(), 0u);
  // Connected: one ping per half second however often the hook runs.
  GetSceneStreamSlot()->SetClientState(State::Connected);
  for (int i = 0; i < 40; ++i, mNow += 0.05) mClient->EarlyUpdate();
  EXPECT_EQ(mClient->GetPeriodicWork().GetPingCount(), 4u);
  // The memory line: first 30 s after start, then every 30 s.
  EXPECT_EQ(CountLines(log, "Memory usage: "), 0u);
  mNow = 130.0;
  mClient->EarlyUpdate();
  mNow = 159.9;
  mClient->EarlyUpdate();
  EXPECT_EQ(CountLines(log, "Memory usage: "), 1u);
  mNow = 160.0;
  mClient->EarlyUpdate();
  EXPECT_EQ(CountLines(log, "Memory usage: "), 2u);
}

// Each late update asks the renderer for a fresh statistics record (one frame's counts,
// not a running total); the early update times its message receive under its own name.
TEST_F(ClientFrameTest, TheHooksAskForOneFramesRenderStatsAndTimeTheMessageReceive)
{
  render::RenderStats& stats = render::PreRender::Get().GetRenderStats();
  stats.Reset();
  mClient->LateUpdate();
  EXPECT_NE(stats.GetControl() & render::RenderStats::kResetRequested, 0);
  stats.Reset();

  KELog::RemoveScope("SUFi/Client Receive Messages");
  mClient->EarlyUpdate();
  EXPECT_GT(KELog::GetScopeTime("SUFi/Client Receive Messages"), 0.0);
}

TEST_F(ClientFrameTest, F9AndTheDeveloperChords)
{
  Input& input = Input::Get();
  constexpr uint16_t kCtrl = 224, kShift = 225, kRCtrl = 228, kAlt = 226;
  struct Case {
    const char* name;
    std::set<uint16_t> held;
    bool consumed;
    bool reload;
  } cases[] = {
    {"F9", {}, true, false},
    {"Ctrl+F9", {kCtrl}, true, true},
    {"right Ctrl+F9", {kRCtrl}, true, true},
    {"Shift+F9", {kShift}, false, false},
    {"Ctrl+Alt+F9", {kCtrl, kAlt}, false, false},
  };
  Event f9 = MakeEvent(ev::kKeyDown);
  f9.key.key = 0x40000042u;
  mClient.reset(); // the streams are process-wide: one client at a time
  for (const Case& c : cases) {
    Client client;
    input.mKeysHeld = c.held;
    EXPECT_EQ(client.HandleUIEditorShortcut(f9), c.consumed) << c.name;
    EXPECT_EQ(client.IsReloadLuaRequested(), c.reload) << c.name;
  }
  mClient = std::make_unique<Client>();
  // Plain F9 while connected shows the UI editor on top, and hides it again.
  ui::Window* editor = mClient->GetUI()->CreateWindow("UI Editor");
  ASSERT_NE(editor, nullptr);
  mClient->GetUI()->HideWindow(editor);
  input.mKeysHeld.clear();
  EXPECT_TRUE(mClient->HandleUIEditorShortcut(f9));
  EXPECT_FALSE(editor->IsVisible()) << "not connected: consumed, nothing shown";
  GetSceneStreamSlot()->SetClientState(State::Connected);
  GetVoxelStreamSlot()->SetClientState(State::Connected);
  EXPECT_TRUE(mClient->HandleUIEditorShortcut(f9));
  EXPECT_TRUE(editor->IsVisible());
  EXPECT_TRUE(editor->stayOnTop);
  EXPECT_TRUE(mClient->HandleUIEditorShortcut(f9));
  EXPECT_FALSE(editor->IsVisible());
  // The same through the frame's input routing, as a press of the key arrives.
  ui::UI* ui = mClient->GetUI();
  ui->Platform().mIsTextInputActive = [] { return false; };
  ui->Platform().mSetTextInput = [](bool) {};
  ui->Platform().mSetRelativeMouseMode = [](bool) {};
  ui->Platform().mWarpMouse = [](Vec2f) {};
  const auto press = [&] {
    input.BeginFrame();
    input.mFrameEvents.clear();
    input.HandleEvent(f9);
    mClient->RouteInputEvents();
    input.mKeysHeld.clear();
  };
  press();
  EXPECT_TRUE(editor->IsVisible());
  press();
  EXPECT_FALSE(editor->IsVisible());
  GetSceneStreamSlot()->SetClientState(State::Disconnected);
  GetVoxelStreamSlot()->SetClientState(State::Disconnected);
  Event up = MakeEvent(ev::kKeyUp);
  up.key.key = 0x40000042u;
  input.mKeysHeld.clear();
  EXPECT_FALSE(mClient->HandleUIEditorShortcut(up));

  // The chords (the four-key down form) need exactly four keys held, the first three by
  // their own codes ("Ctrl" is the left one), the last one pressed this frame.
  const uint16_t a = Input::KeyCodeFromName("A"), e = Input::KeyCodeFromName("E"), x = Input::KeyCodeFromName("X");
  const uint16_t zero = Input::KeyCodeFromName("0");
  struct Chord {
    const char* name;
    std::set<uint16_t> held, pressed;
    bool fires;
  } chords[] = {
    {"Ctrl Shift A then E", {kCtrl, kShift, a, e}, {e}, true},
    {"right Ctrl", {kRCtrl, kShift, a, e}, {e}, false},
    {"E held from before", {kCtrl, kShift, a, e}, {}, false},
    {"a fifth key", {kCtrl, kShift, a, x, e}, {e}, false},
    {"A missing", {kCtrl, kShift, x, e}, {e}, false},
  };
  for (const Chord& c : chords) {
    input.mKeysHeld = c.held;
    input.mKeysPressed = c.pressed;
    EXPECT_EQ(input.KeyComboDown("Ctrl", "Shift", "A", "E"), c.fires) << c.name;
  }
  // The client's own chord takes that form: with the right Ctrl the shell is not asked.
  input.mKeysHeld = {kRCtrl, kShift, kAlt, zero};
  input.mKeysPressed = {zero};
  mClient->EarlyUpdate();
  EXPECT_TRUE(mShell->platformRequests.empty());
  // The phone-resolution chord asks the shell; its refusal is only logged.
  ke::test::LogCapture log;
  input.mKeysHeld = {kCtrl, kShift, kAlt, zero};
  input.mKeysPressed = {zero};
  mClient->EarlyUpdate();
  EXPECT_EQ(mShell->platformRequests, std::vector<uint32_t>{4});
  EXPECT_EQ(CountLines(log, "Phone-resolution toggle: platform request failed"), 1u);
  input.mKeysHeld.clear();
  input.mKeysPressed.clear();
}

TEST_F(ClientFrameTest, AResetForgetsTheScriptsRequestAndOnlyCancellingALoadForgetsTheUrl)
{
  mClient->GetOutbox().RequestScripts();
  mClient->ResetConnectionState("");
  EXPECT_FALSE(mClient->GetOutbox().IsScriptsRequested()) << "the next connection asks by itself";

  mClient->ConnectToPlexaUrl("https://play.example/w?mid=abc");
  ASSERT_TRUE(mClient->IsUrlGiven());
  mClient->DisconnectByUser("left");
  EXPECT_TRUE(mClient->IsUrlGiven());
  mClient->DisconnectByUser();
  EXPECT_FALSE(mClient->IsUrlGiven());
}

class InitialSyncTest : public ClientFrameTest {
protected:
  void SetUp() override
  {
    ClientFrameTest::SetUp();
    // Two local files: one offered with its size (cached), one with another size.
    fs::create_directories(mDir / "local");
    std::ofstream(mDir / "local/same.txt") << "12345";
    std::ofstream(mDir / "local/other.txt") << "123";
    mSource = Assets::Get().AddSource((mDir / "local").string(), "Local Test", false, false, false, true);
    ASSERT_NE(mSource, nullptr);
    mSame = mSource->FindAssetByRelPath("same.txt");
    mOther = mSource->FindAssetByRelPath("other.txt");
    ASSERT_TRUE(mSame && mOther);
  }
  void TearDown() override
  {
    mSame.reset();
    mOther.reset();
    mSource->Init((mDir / "gone").string(), "Local Test", false, false);
    ClientFrameTest::TearDown();
  }
  AssetSource* mSource = nullptr;
  AssetPtr mSame, mOther;
};

TEST_F(InitialSyncTest, MissingAndChangedAssetsAreExpectedAndTheLastArrivalEndsTheSync)
{
  ke::test::LogCapture log;
  const Guid missing = Guid::Generate();
  mClient->GetInitialSync().Begin({{mSame->mId, 5}, {mOther->mId, 99}, {missing, 10}});
  EXPECT_EQ(mClient->GetInitialSync().GetRequestList(), (std::vector<Guid>{mOther->mId, missing}));
  EXPECT_FALSE(mClient->GetInitialSync().IsDone());
  // An asset nobody waits for changes nothing; each expected one moves the stall clock.
  mNow += 20.0;
  mClient->OnAssetSyncedIn(mSame);
  mClient->OnAssetSyncedIn(mOther);
  mNow += 20.0;
  mClient->PreUpdate();
  EXPECT_FALSE(mClient->GetInitialSync().IsDone());
  auto arrived = std::make_shared<Asset>("m.txt", "", missing, "m");
  mClient->OnAssetSyncedIn(arrived);
  EXPECT_TRUE(mClient->GetInitialSync().IsDone());
  mClient->OnAssetSyncedIn(arrived);
  EXPECT_EQ(CountLines(log, "Initial asset sync (3 assets, 0.0 MB): cached 1 assets (0.0 MB), synced 2 assets"), 1u);
  EXPECT_EQ(CountLines(log, "stalled"), 0u);

  // Everything present: nothing expected and the summary at once.
  mClient->GetInitialSync().Begin({{mSame->mId, 5}});
  EXPECT_TRUE(mClient->GetInitialSync().IsDone());
  EXPECT_TRUE(mClient->GetInitialSync().GetRequestList().empty());
  EXPECT_EQ(CountLines(log, "1 asset(s) offered (5 bytes), 1 cached (5 bytes)"), 1u);

  // A shader file schedules an effects reload 0.3 s later.
  auto shader = std::make_shared<Asset>("s.glsl", "", Guid::Generate(), "s");
  shader->mType = 1016;
  mClient->OnAssetSyncedIn(shader);
  EXPECT_DOUBLE_EQ(mClient->GetShaders().GetReloadTime(), mNow + 0.3);
}

TEST_F(InitialSyncTest, AStalledSyncStartsWithoutItsAssetsButNeverWhileAFileIsInFlight)
{
  const Guid a = Guid::Generate(), b = Guid::Generate();
  ke::test::LogCapture log;
  mClient->GetInitialSync().Begin({{a, 10}, {b, 32}});
  mNow += 25.0;
  mClient->PreUpdate();
  EXPECT_FALSE(mClient->GetInitialSync().IsDone()); // exactly 25 s: not yet
  // A file in flight keeps the wait open however long it takes.
  mClient->GetAssetSync().mIncoming[a] = AssetSync::IncomingAsset{};
  mNow += 600.0;
  mClient->PreUpdate();
  EXPECT_FALSE(mClient->GetInitialSync().IsDone());
  mClient->GetAssetSync().mIncoming.clear();
  mClient->PreUpdate();
  EXPECT_TRUE(mClient->GetInitialSync().IsDone());
  ASSERT_EQ(CountLines(log, "Initial asset sync stalled; starting the session without 2 asset(s), 42 bytes: "), 1u);
  for (const std::string& text : log.Texts())
    if (text.find("stalled") != std::string::npos) {
      const bool either = text.find(a.ToString() + ", " + b.ToString()) != std::string::npos ||
                          text.find(b.ToString() + ", " + a.ToString()) != std::string::npos;
      EXPECT_TRUE(either) << text;
    }

  // A connection reset cuts a sync off without ending it.
  mClient->GetInitialSync().Begin({{a, 10}});
  mClient->ResetConnectionState("");
  EXPECT_TRUE(mClient->GetInitialSync().IsDone());
  EXPECT_EQ(CountLines(log, "stalled"), 1u);
}

TEST(ClientDrop, DroppedTextGivesOnePayloadPerLine)
{
  struct Case {
    const char* text;
    std::vector<std::string> parts;
  } cases[] = {
    {"a\nb", {"a", "b"}},
    {"a\n", {"a", ""}},
    {"", {""}},
    {"\n\nc", {"", "", "c"}},
  };
  for (const Case& c : cases) EXPECT_EQ(FileDrops::SplitExternalText(c.text), c.parts) << c.text;
}

} // namespace
} // namespace ke::studio
