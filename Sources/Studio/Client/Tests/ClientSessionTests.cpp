// The client's session steps on a stand-in shell: connection events, world links, the
// hand-off poll, the client Lua state, the stored sign-in and the local file steps.
#include "Studio/Client/Client.h"
#include "Studio/Client/ClientWrittenScripts.h"
#include "ClientTestSupport.h"

#include "Core/Asset/Asset.h"
#include "Core/KETypeStubs.h"
#include "Core/Tests/TestRegistry.h"
#include "Core/Asset/AssetSource.h"
#include "Core/Asset/Assets.h"
#include "Core/Script/FrameTime.h"
#include "Core/Script/LuaCore.h"
#include "Core/Script/LuaState.h"
#include "Core/Tests/LogCapture.h"
#include "Network/Stream/PlexaManager.h"
#include "Studio/Client/Common/DeviceAuth.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>

namespace ke::studio {
namespace {

using namespace ke::studio::clienttest;
using State = network::ClientConnectionState;

class ClientSessionTest : public ClientTest {
protected:
  void SetUp() override
  {
    // The base set-up has to come first: the copies below go into App()/ScriptSys, and copy_file
    // throws when the target directory does not exist or the target file is already there.
    ClientTest::SetUp();
    for (const char* name : {"errorHandler.lua", "bootstrap.lua"})
      fs::copy_file(fs::path(KE_SOURCE_ROOT) / "Data/ScriptSys" / name, App() / "ScriptSys" / name);
    mClient = std::make_unique<Client>();
    // The three clock lambdas read the members at each call, so an assignment in a test takes
    // effect at the client's next look at the time. They capture the fixture itself, so the client
    // must not outlive it.
    mClient->SetClock([this] { return mNow; });
    mClient->GetWorldLinks().SetWallClock([this] { return mWall; });
    mClient->GetSignIn().SetUnixClock([this] { return mUnix; });
  }
  void TearDown() override
  {
    // The client is destroyed while the base fixture is still set up. The access token lives in
    // the process-wide PlexaManager rather than in the client, so it has to be emptied separately
    // or the next test would start with it.
    mClient.reset();
    network::PlexaManager::Instance().SetAccessToken(std::string());
    ClientTest::TearDown();
  }
  // Writes a sign-in to the file the client itself would read. accessExpiry is an absolute time on
  // the scale of mUnix, so callers pass mUnix plus the seconds left. The ASSERT leaves this helper
  // alone: after a failed write the calling test is marked as failed but runs on.
  void StoreSession(const std::string& access, int64_t accessExpiry, const std::string& refresh)
  {
    deviceauth::TokenRecord record;
    record.accessToken = access;
    record.refreshToken = refresh;
    record.user = "maker";
    record.accessExpiry = accessExpiry;
    fs::create_directories(User());
    ASSERT_TRUE(deviceauth::WriteStoredSession(mClient->GetAuthFile(), record, SignInSession::DefaultAuthConfig()));
  }
  // Gives the Lua type name of a global, "nil" when it is not defined, and leaves the Lua stack as
  // it found it. The state is used without a check, so it must be open.
  std::string Global(const char* name)
  {
    lua_State* L = mClient->GetLuaState()->GetL();
    lua_getglobal(L, name);
    std::string type = luaL_typename(L, -1);
    lua_pop(L, 1);
    return type;
  }

  // Start values only; mUnix counts whole seconds, the other two are fractional seconds.
  double mNow = 10.0;
  double mWall = 1000.0;
  int64_t mUnix = 1'700'000'000;
  std::unique_ptr<Client> mClient;
};

TEST_F(ClientSessionTest, ConnectionEventsOfTheCurrentGenerationApplyAndOthersAreIgnored)
{
  ke::test::LogCapture log;
  const uint64_t current = mClient->GetConnectTasks().GetGeneration();
  // Queues a status event whose text is made from its code, so every log line can be traced to the
  // event behind it: code 7 gives "text 7". The kind stays at its default, unlike the state event
  // further down.
  auto status = [&](uint64_t generation, uint8_t state, uint16_t code, uint32_t signal) {
    Client::ConnectionEvent event;
    event.signal = signal;
    event.status = network::StatusMessage{state, 1, code, "text " + std::to_string(code)};
    event.generation = generation;
    mClient->GetConnectionEvents()->Push(event);
  };
  const uint32_t kStatus = static_cast<uint32_t>(network::IAmClient::StateSignal::StatusMessage);
  status(current + 3, 0, 7, kStatus); // stale
  status(current, 0, 10, kStatus);    // invalid ticket outside a standalone app: only the status
  status(current, 1, 2, kStatus);
  status(current, 1, 3, kStatus + 1); // another signal
  // All four events are handled in this one call, in the order queued. State 0 is logged as an
  // error and state 1 as information. The last status text ends as "text 2" although code 3 was
  // queued later, because an event with another signal leaves it alone.
  mClient->ProcessConnectionEvents();
  EXPECT_EQ(CountLines(log, "text 7"), 0u);
  EXPECT_EQ(CountLines(log, "Connection error status: text 10"), 1u);
  EXPECT_EQ(CountLines(log, "Info status message: text 2"), 1u);
  EXPECT_EQ(CountLines(log, "text 3"), 0u);
  EXPECT_EQ(mClient->GetLastStatusText(), "text 2");
  EXPECT_TRUE(mClient->GetLocalSearch().GetStartupMessage().empty());

  // Acknowledging: only the current generation's ReadyToAcknowledge reaches the stream
  // (which, not ready here, says so).
  for (uint64_t generation : {current + 1, current}) {
    log.Reset();
    Client::ConnectionEvent ready;
    // Kind 1 carries a connection state in the state field; signal and status are not filled in
    // for it.
    ready.kind = 1;
    ready.state = static_cast<uint64_t>(State::ReadyToAcknowledge);
    ready.generation = generation;
    mClient->GetConnectionEvents()->Push(ready);
    mClient->ProcessConnectionEvents();
    // The stream's own complaint serves as the proof of delivery: the round with current + 1 must
    // log nothing, the round with current exactly one line. The log is reset in each round so the
    // counts do not add up.
    EXPECT_EQ(CountLines(log, "do not ask for client before"), generation == current ? 1u : 0u);
  }
}

TEST_F(ClientSessionTest, WorldLinksOpenOnceAndASecondWorldNeedsARestart)
{
  // Pairs of links and whether they must count as the same world. Query, fragment, surrounding
  // space and trailing slashes are ignored, so "/w/?mid=abc&t=1" and "/w#top" share a key and even
  // differing mid values do. A different path is another world, and so is a host that differs in
  // letter case.
  struct Key {
    const char* a;
    const char* b;
    bool same;
  } keys[] = {
    {"https://play.example/w/?mid=abc&t=1", " https://play.example/w#top", true},
    {"https://play.example/w?mid=abc", "https://play.example/w//?mid=abd", true},
    {"https://play.example/w", "https://play.example/x", false},
    {"https://Play.example/w", "https://play.example/w", false},
  };
  for (const Key& k : keys) EXPECT_EQ(WorldLinks::WorldUrlKey(k.a) == WorldLinks::WorldUrlKey(k.b), k.same) << k.a;

  mClient->Init(true);
  ke::test::LogCapture log;
  std::vector<std::string> heard;
  mClient->GetWorldLinks().AddWorldLinkListener([&](const std::string& link) { heard.push_back(link); });
  // The whole link, query included, is kept as the URL to open, yet no log line may contain the
  // word "secret": query values have to stay out of the log.
  mClient->OnUniversalLink("https://play.example/w?mid=abc&secret=1");
  EXPECT_TRUE(mClient->GetWorldLinks().IsWorldOpenPending());
  EXPECT_EQ(mClient->GetPlexaURL(), "https://play.example/w?mid=abc&secret=1");
  EXPECT_EQ(CountLines(log, "secret"), 0u);
  // Spelled differently, with a trailing slash and one parameter fewer, but the key is the same as
  // that of the pending link. It is therefore turned away and the listener is not called a second
  // time.
  mClient->OnUniversalLink("https://play.example/w/?mid=abc");
  EXPECT_EQ(CountLines(log, "is the world already being opened - not opening it again"), 1u);
  EXPECT_EQ(heard.size(), 1u);
  // Taking the pending open consumes it: the first call answers true, the next one false.
  EXPECT_TRUE(mClient->GetWorldLinks().TakePendingWorldOpen());
  EXPECT_FALSE(mClient->GetWorldLinks().TakePendingWorldOpen());

  // Both streams up with a world loaded: another world warns and tells the scripts.
  ASSERT_NE(mClient->GetLuaState(), nullptr);
  // Only the Callbacks table's function is the scripts' answer; a global of that name is not.
  mClient->GetLuaState()->DoScript("switches = 0 function onWorldSwitchNeedsRestart(link) Log('global for ' .. link) end "
                                   "Callbacks.onWorldSwitchNeedsRestart = function(link) switches = switches + 1 "
                                   "Log('restart for ' .. link) end");
  // A loaded URL together with both streams in the Connected state is what counts as an open world
  // here. The test sets all three by hand, without any network.
  mClient->SetLoadedPlexaUrl("https://play.example/w?mid=abc");
  GetSceneStreamSlot()->SetClientState(State::Connected);
  GetVoxelStreamSlot()->SetClientState(State::Connected);
  EXPECT_FALSE(mClient->NeedsRestartToOpen("https://play.example/w/#again"));
  // With a world open, a link to another one is neither stored as pending nor passed to the
  // listeners; heard still has one entry below. The warning and the script callback are the only
  // effects, which brings switches to 1.
  mClient->OnUniversalLink("https://play.example/other");
  EXPECT_EQ(CountLines(log, "connecting to a different plexa requires closing the app first"), 1u);
  EXPECT_EQ(CountLines(log, "restart for https://play.example/other"), 1u);
  mClient->OnUniversalLink("https://play.example/w?mid=abc");
  EXPECT_EQ(CountLines(log, "is the world already open - not opening it again"), 1u);
  EXPECT_EQ(heard.size(), 1u);

  // Disconnected again, a link to another world is stored but refused when it is taken.
  GetSceneStreamSlot()->SetClientState(State::Disconnected);
  GetVoxelStreamSlot()->SetClientState(State::Disconnected);
  // The refusal comes at the take: it answers false, puts the URL back to the loaded world's and
  // calls the script callback again, so switches goes from 1 to 2.
  mClient->OnUniversalLink("https://play.example/other");
  EXPECT_FALSE(mClient->GetWorldLinks().TakePendingWorldOpen());
  EXPECT_EQ(CountLines(log, "is already loaded in this session, the app has to be restarted"), 1u);
  EXPECT_EQ(mClient->GetPlexaURL(), "https://play.example/w?mid=abc");
  std::string err;
  // The returned value is read from the Lua stack through the result's index, so the count is
  // asserted first; without a result the index would point at nothing useful.
  LuaState::RunResult switches = mClient->GetLuaState()->DoScript("return switches", err);
  ASSERT_TRUE(err.empty() && switches.Count() == 1) << err;
  EXPECT_EQ(lua_tointeger(mClient->GetLuaState()->GetL(), switches.Index()), 2) << "the refused switch tells the scripts";
  EXPECT_EQ(CountLines(log, "global for"), 0u);
}

TEST_F(ClientSessionTest, TheHooksKeepTheScriptsTimeAndTheCollector)
{
  mClient->Init(true);
  LuaState& lua = *mClient->GetLuaState();
  ASSERT_TRUE(lua.IsOpen());
  EXPECT_EQ(lua.GetGCMode(), LuaState::kGCGenerational);
  // Evaluates a Lua expression and returns its text, or "<error> " with the message.
  // luaL_tolstring pushes the converted string, so one value is popped, and the text is copied
  // before that because Lua may free the string once it is off the stack.
  auto eval = [&](const std::string& code) {
    std::string err;
    LuaState::RunResult r = lua.DoScript("return " + code, err);
    if (!err.empty() || r.Count() == 0) return "<error> " + err;
    size_t n = 0;
    const char* s = luaL_tolstring(lua.GetL(), r.Index(), &n);
    std::string out(s, n);
    lua_pop(lua.GetL(), 1);
    return out;
  };
  // The fixed step's scripts see the clock of that step.
  Time::Get().mFixedFrame = 41;
  // The frame number was set on the C++ clock alone; the script can read 41 only after FixedUpdate
  // has carried it into the Lua Time table.
  mClient->FixedUpdate();
  EXPECT_EQ(eval("Time.fixedFrame"), "41");

  // A script's time scale reaches the clock at the end of the late update.
  lua.DoScript("Time.TimeScale = 0.5");
  // The opposite direction: the script writes to its own table, and the C++ clock follows when
  // LateUpdate runs. The clock is process-wide, so the scale is put back to 1.0 afterwards, or
  // later code would run at half speed.
  mClient->LateUpdate();
  EXPECT_DOUBLE_EQ(Time::Get().mTimeScale, 0.5);
  Time::Get().mTimeScale = 1.0;

  // The collector: the growth check in the generational mode, two full cycles when forced.
  lua.DoScript("junk = {} for i = 1, 100000 do junk[i] = {i} end junk = nil");
  // The 100000 dropped tables come to several megabytes, well past the 2 MiB of growth that makes
  // the check collect.
  const int64_t grown = lua.HeapBytes();
  mClient->CollectLuaGarbage();
  EXPECT_LT(lua.HeapBytes(), grown);
  EXPECT_NE(lua.GetGCLastCheck(), 0);
  lua.DoScript("junk = {} for i = 1, 1000 do junk[i] = {i} end junk = nil");
  // A thousand small tables stay far below the threshold, so the next call must leave them in the
  // heap. The comparison is "at least" because the heap may still grow a little on the way.
  const int64_t small = lua.HeapBytes();
  mClient->CollectLuaGarbage();
  EXPECT_GE(lua.HeapBytes(), small) << "below 2 MiB of growth nothing is collected";
  // The option is set long after Init, so CollectLuaGarbage has to consult the shell's options
  // when it is called. With it the garbage left from the previous step goes, in spite of the small
  // growth.
  mShell->options = std::make_unique<CommandLine>("-lua-force-full-gc-cycle", "KelvaneStudio");
  mClient->CollectLuaGarbage();
  EXPECT_LT(lua.HeapBytes(), small);
  mShell->options.reset();
}

TEST_F(ClientSessionTest, TheLuaGCModeOptionIsTakenByTheConstructorAndKeptByTheOpenState)
{
  // Option text, the mode the state must end up with, and the warning expected. The last row shows
  // that the mode name is matched with its letter case: "Incremental" is unknown and falls back to
  // generational.
  struct Case {
    const char* options;
    uint8_t mode;
    const char* warning; // empty: none
  } cases[] = {
    {"", LuaState::kGCGenerational, ""},
    {"-lua-gc-mode incremental", LuaState::kGCIncremental, ""},
    {"-lua-gc-mode generational", LuaState::kGCGenerational, ""},
    {"-lua-gc-mode Incremental", LuaState::kGCGenerational,
     "Unknown Lua GC mode 'Incremental' (expected 'generational' or 'incremental'), using generational"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    mClient.reset(); // the streams are process-wide: one client at a time
    mShell->options = std::make_unique<CommandLine>(c.options, "KelvaneStudio");
    ke::test::LogCapture log;
    mClient = std::make_unique<Client>();
    // Counting the common start of the warning first means a valid option fails the test if it
    // produces any warning of this sort; the exact text is compared for the unknown mode alone.
    EXPECT_EQ(CountLines(log, "Unknown Lua GC mode"), *c.warning ? 1u : 0u);
    if (*c.warning) {
      EXPECT_EQ(CountLines(log, c.warning), 1u);
    }
    // The constructor reads the option and may warn, but the line naming the mode in use belongs
    // to the opening of the state. It must appear once, after Init, and the " (" in the pattern
    // makes sure the mode's name ends there.
    EXPECT_EQ(CountLines(log, "Lua GC mode: "), 0u) << "read before the state opens";
    mClient->Init(true);
    ASSERT_NE(mClient->GetLuaState(), nullptr);
    EXPECT_EQ(mClient->GetLuaState()->GetGCMode(), c.mode);
    EXPECT_EQ(CountLines(log, std::string("Lua GC mode: ") + LuaState::GCModeName(c.mode) + " ("), 1u);
  }
  mShell->options.reset();
}

TEST_F(ClientSessionTest, TheHandoffPollAsksEveryTwoSecondsButTheSameTokenOnlyEveryThirty)
{
  // The poll takes its token from the stored sign-in, so a session has to be on disk before the
  // first poll.
  StoreSession("access-1", mUnix + 3600, "refresh-1");
  std::vector<std::string> asked;
  mClient->GetWorldLinks().SetHandoffRequest([&](const std::string&, const std::string& token) {
    asked.push_back(token);
    return WorldLinks::HandoffResult{};
  });
  auto poll = [&](double wall) {
    mWall = wall;
    mClient->GetWorldLinks().PollPendingHandoff();
    mClient->GetWorldLinks().ProcessPendingHandoffResults();
  };
  // The first poll asks at 1000. At 1001 the two seconds have not passed; at 1002 they have, but
  // the token is the one from 1000. At 1030 the thirty seconds are over and it asks again, which
  // makes two requests.
  poll(1000.0);
  poll(1001.0); // not due
  poll(1002.0); // due, same token paused
  poll(1030.0);
  EXPECT_EQ(asked, (std::vector<std::string>{"access-1", "access-1"}));
  // A new access token lifts the thirty-second pause: 1032 is just two seconds after the last
  // request and still asks. The refresh token is unchanged, so it is the access token that counts.
  StoreSession("access-2", mUnix + 3600, "refresh-1");
  poll(1032.0);
  EXPECT_EQ(asked.size(), 3u);

  // Two answers in one frame: the first opens its world, the second finds one pending.
  ke::test::LogCapture log;
  // The answers go straight into the result queue, without a request. The second one must not
  // replace the URL of the first, and it leaves no log line with its id.
  mClient->GetWorldLinks().GetHandoffResults()->Push({true, "https://play.example/a", "h1"});
  mClient->GetWorldLinks().GetHandoffResults()->Push({true, "https://play.example/b", "h2"});
  mClient->GetWorldLinks().ProcessPendingHandoffResults();
  EXPECT_EQ(CountLines(log, "pending handoff h1 -> opening 'https://play.example/a'"), 1u);
  EXPECT_EQ(CountLines(log, "pending handoff h2"), 0u);
  EXPECT_EQ(mClient->GetPlexaURL(), "https://play.example/a");
}

TEST_F(ClientSessionTest, TheLuaStateHasNoFileLoadersOrSystemLibrariesAndAReloadRestartsTime)
{
  mClient->Init(true);
  ASSERT_NE(mClient->GetLuaState(), nullptr);
  // Scripts must not reach files, modules or the system through Lua's standard names, so each of
  // these globals has to be nil. The next list guards against the opposite mistake, a state that
  // opens without the client's own tables.
  for (const char* absent : {"require", "dofile", "loadfile", "io", "os", "package"})
    EXPECT_EQ(Global(absent), "nil") << absent;
  for (const char* present : {"Input", "Client", "Config", "Scene", "Callbacks", "UI", "Cfg", "Audio"})
    EXPECT_NE(Global(present), "nil") << present;

  ke::test::LogCapture log;
  Time::Get().mFrame = 50;
  // The request merely sets a flag, which the next PreUpdate acts on and clears. The frame count
  // was set to 50 so that the 0 afterwards can only come from the reload.
  mClient->RequestLuaReset();
  mClient->PreUpdate();
  mClient->PreUpdate(); // acted on once
  EXPECT_EQ(mClient->GetReloadCount(), 1u);
  EXPECT_EQ(Time::Get().mFrame, 0u);
  EXPECT_FALSE(mClient->IsReloadLuaRequested());
  // Duration and operation count differ from run to run, so the line is matched by its form:
  // seconds with exactly three decimals, then a whole number of file operations.
  const std::regex line(R"(ReloadClientLua done in [0-9]+\.[0-9]{3} s, [0-9]+ fs ops)");
  size_t matched = 0;
  for (const std::string& text : log.Texts()) matched += std::regex_search(text, line);
  EXPECT_EQ(matched, 1u);
  EXPECT_NE(Global("Client"), "nil");

  // Without a scene the reload skips the scene's steps and still opens the state.
  Client bare;
  bare.ReloadClientLua();
  EXPECT_NE(bare.GetLuaState(), nullptr);
}

TEST_F(ClientSessionTest, AFailingRegistrationClosesTheStateAndTheClientRunsOnWithoutScripts)
{
  LuaStudioHook hook;
  hook.registerApi = [](lua_State*, bool, bool) { throw std::runtime_error("registrar broke"); };
  // The hook has to be in place before Init, since that is where the state opens and the
  // registration runs. The exception's text must turn up in brackets in the log line.
  SetLuaStudioHook(hook);
  ke::test::LogCapture log;
  mClient->Init(true);
  EXPECT_EQ(mClient->GetLuaState(), nullptr);
  EXPECT_EQ(CountLines(log, "the script API registration failed, running without scripts (registrar broke)"), 1u);
  // The hook is still installed, so the reload fails in the same way. It must nevertheless run to
  // its end and log its closing line, leaving the state null.
  mClient->RequestLuaReset();
  mClient->PreUpdate();
  EXPECT_EQ(mClient->GetLuaState(), nullptr);
  EXPECT_EQ(CountLines(log, "ReloadClientLua done in "), 1u);
  // There is nothing to compare here: the frame steps pass by returning normally while
  // GetLuaState() is null.
  mClient->EarlyUpdate();
  mClient->Update();
  mClient->LateUpdate();
  // With the hook gone a reload opens the state, so an earlier failure does not keep the client
  // without scripts for good.
  SetLuaStudioHook(LuaStudioHook{});
  mClient->RequestLuaReset();
  mClient->PreUpdate();
  EXPECT_NE(mClient->GetLuaState(), nullptr);
}

TEST_F(ClientSessionTest, StoredTokenRulesAndOnlyARefusalEndsTheSession)
{
  ke::test::LogCapture log;
  auto& rest = network::PlexaManager::Instance();
  int requests = 0;
  SignInSession::RefreshOutcome outcome = SignInSession::RefreshOutcome::Refused;
  mClient->GetSignIn().SetRefreshFlow([&](const deviceauth::AuthConfig&, const std::string&, deviceauth::TokenRecord& record) {
    ++requests;
    record.accessToken = "fresh-token";
    record.refreshToken = "refresh-2";
    record.user = "maker";
    record.accessExpiry = mUnix + 3600;
    return outcome;
  });
  // No file: no request, an empty bearer token.
  rest.SetAccessToken("stale");
  mClient->GetSignIn().RefreshAuthToken(mClient->GetAuthFile());
  EXPECT_EQ(requests, 0);
  EXPECT_EQ(rest.GetAccessToken(), "");

  // expiresIn is relative to mUnix, and token is the bearer token expected afterwards. The limit
  // lies between the first two rows: with 31 seconds left the stored token is used without a
  // request, with 30 it is refreshed first. An unreachable service empties the bearer token but
  // keeps the file, so a later attempt can still succeed.
  struct Case {
    const char* name;
    int64_t expiresIn;
    const char* refresh;
    SignInSession::RefreshOutcome outcome;
    int requests;
    bool fileKept;
    const char* token;
  } cases[] = {
    {"valid for 31 s", 31, "r", SignInSession::RefreshOutcome::Refused, 0, true, "stored-token"},
    {"valid for 30 s: refreshed", 30, "r", SignInSession::RefreshOutcome::Refreshed, 1, true, "fresh-token"},
    {"refused", -5, "r", SignInSession::RefreshOutcome::Refused, 1, false, ""},
    {"service unreachable", -5, "r", SignInSession::RefreshOutcome::Unreachable, 1, true, ""},
    {"no refresh token", -5, "", SignInSession::RefreshOutcome::Refreshed, 0, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.Reset();
    requests = 0;
    outcome = c.outcome;
    // Written anew for each row, because the refused row and the one without a refresh token
    // delete the file.
    StoreSession("stored-token", mUnix + c.expiresIn, c.refresh);
    mClient->GetSignIn().RefreshAuthToken(mClient->GetAuthFile());
    EXPECT_EQ(requests, c.requests);
    EXPECT_EQ(fs::exists(mClient->GetAuthFile().ToString()), c.fileKept);
    EXPECT_EQ(rest.GetAccessToken(), c.token);
    EXPECT_EQ(CountLines(log, "sign-in: session expired, signed out"), c.fileKept ? 0u : 1u);
    // Both access tokens used in the table contain the word "token", so this one search catches
    // either of them in a log line.
    for (const std::string& text : log.Texts()) EXPECT_EQ(text.find("token"), std::string::npos) << text;
  }
}

TEST_F(ClientSessionTest, OneSignInAtATimeAndASignOutIsNeverUndoneByTheWorker)
{
  // The promise holds the worker inside the flow until the test has signed out, which fixes the
  // order of events without relying on timing.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> flows{0};
  // This runs on the session's worker thread, hence the atomic counter and the lock around the
  // prompt.
  mClient->GetSignIn().SetFlow([&, released](SignInSession::State& state, const deviceauth::AuthConfig&,
                                       deviceauth::TokenRecord& record, std::string&) {
    ++flows;
    {
      // The lock has to be released before the wait below. The test takes the same mutex to look
      // for the prompt and releases the worker only after that, so holding it here would leave the
      // two waiting for each other.
      std::lock_guard<std::mutex> lock(state.mutex);
      state.prompt = "CODE\thttps://sign.example/device";
    }
    released.wait();
    record.accessToken = "worker-token";
    record.refreshToken = "worker-refresh";
    record.accessExpiry = mUnix + 3600;
    return true;
  });
  int revokes = 0;
  mClient->GetSignIn().SetRevokeFlow([&](const deviceauth::AuthConfig&, const std::string&) { ++revokes; });
  // The folder exists, so the absence of the file at the end cannot be put down to a write that
  // had nowhere to go.
  fs::create_directories(User());
  mClient->GetSignIn().SignIn(mClient->GetAuthFile());
  // The second call comes while the first sign-in is still running and must not start another
  // flow; the count of 1 at the end confirms it.
  mClient->GetSignIn().SignIn(mClient->GetAuthFile());
  // Holding a reference of its own lets the test watch this worker's state past the sign-out. A
  // non-empty prompt then proves that the worker has entered the flow.
  const std::shared_ptr<SignInSession::State> state = mClient->GetSignIn().GetState();
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> lock(state->mutex);
    return !state->prompt.empty();
  }, 10.0));
  mClient->GetSignIn().SignOut(mClient->GetAuthFile());
  EXPECT_EQ(revokes, 0); // no stored session to revoke
  // Only now does the flow return, successfully and with tokens, although the user has already
  // signed out. The checks wait for running to turn false, since before that a missing file could
  // just mean the worker had not got that far.
  release.set_value();
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> lock(state->mutex);
    return !state->running;
  }, 10.0));
  EXPECT_EQ(flows.load(), 1);
  EXPECT_FALSE(fs::exists(mClient->GetAuthFile().ToString()));
  EXPECT_EQ(mClient->GetSignIn().ReadStoredAccessToken(mClient->GetAuthFile()), "");
}

TEST_F(ClientSessionTest, FileChangesQueueUploadsOrReloadsAndTheClientsOwnWritesAreNotEchoed)
{
  mClient->Init(true);
  const fs::path plexa = mClient->GetPlexaFolder().ToString();
  fs::create_directories(plexa / "Agent Logs");
  fs::create_directories(App() / "UI");
  std::ofstream(plexa / "Agent Logs/run.txt") << "log";
  // The rows show what the kinds mean: 1 is a new file, 2 a deleted one, 3 a written one and 4 one
  // renamed into place. For window scripts the kind decides: a new one asks for no reload, an
  // edited one does.
  struct Case {
    const char* name;
    fs::path path;
    uint32_t kind;
    bool reload;
  } cases[] = {
    {"plexa script deleted", plexa / "Gone.lua", 2, false},
    {"plexa script renamed in", plexa / "New.lua", 4, false},
    {"agent log written", plexa / "Agent Logs/run.txt", 3, false},
    {"new UI window script", App() / "UI/Win.lua", 1, false},
    {"edited UI window script", App() / "UI/Edit.lua", 3, true},
    {"system script", App() / "ScriptSys/x.lua", 3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mClient->SetClientPermission(1);
    mClient->GetLocalEdits().OnFileChanged(FilePath(c.path), c.kind);
    // Checked before the clean-up that follows. Without that clean-up a queued upload or a pending
    // reload would carry over into the next row and hide its result.
    EXPECT_EQ(mClient->IsReloadLuaRequested(), c.reload);
    XFile m;
    mClient->BuildUIMessage(m); // empties the queues
    mClient->ReloadClientLua(); // clears the request
  }
  // Only the uploads: the deleted script is not among them.
  mClient->GetLocalEdits().OnFileChanged(FilePath(plexa / "Gone.lua"), 2);
  mClient->GetLocalEdits().OnFileChanged(FilePath(plexa / "New.lua"), 4);
  XFile m;
  ASSERT_TRUE(mClient->BuildUIMessage(m));
  // Reading starts behind the message prefix, where the first chunk begins.
  m.readPos = kMessagePrefixSize;
  std::vector<std::string> uploaded;
  // Field 1 of a script chunk is the path relative to the plexa folder, so the expected value is
  // plain "New.lua".
  ReadChunks(m, ChunkDirection::ToServer, [&](uint16_t type, ChunkFields& f) {
    if (type == UIBufferChunk::LuaScripts) uploaded.push_back(std::get<std::string>(f.at(1)));
  });
  EXPECT_EQ(uploaded, std::vector<std::string>{"New.lua"});

  // A shader anywhere schedules the shader reload.
  mClient->GetLocalEdits().OnFileChanged(FilePath(mDir / "elsewhere/a.frag"), 3);
  // The reload is put off by 0.3 seconds, not done at once. The test clock stands at 10.0
  // throughout, so the scheduled time is 10.3.
  EXPECT_DOUBLE_EQ(mClient->GetShaders().GetReloadTime(), mNow + 0.3);
}

// The purge removes what the folder's list names and may name: the scripts and shaders
// the client wrote, with their sidecars. A list the folder holds is read as hostile: the
// API file, other assets, the agent logs, paths leaving the folder (by "..", from the
// root, through a link) and a script never listed all stay.
TEST_F(ClientSessionTest, ThePurgeRemovesOnlyTheListedScriptsAndShadersInsideTheFolder)
{
  const fs::path folder = mDir / "world";
  const fs::path outside = mDir / "outside";
  const std::vector<std::string> files = {"Scripts/a.lua", "Shaders/s.frag", "apiEmmyKelvane.lua", "Images/i.png",
                                          "Agent Logs/x.lua", "Scripts/unlisted.lua"};
  for (const std::string& name : files) {
    fs::create_directories((folder / name).parent_path());
    std::ofstream(folder / name) << "x";
  }
  // The sidecar is not named in the list. It has to go together with its script, and it does not
  // appear among the reported paths.
  std::ofstream(folder / "Scripts/a.lua.qva") << "sidecar";
  fs::create_directories(outside);
  std::ofstream(outside / "o.lua") << "x";
  fs::create_symlink(outside, folder / "Linked");
  // One path per line. Besides the two entries that may go, the list holds the kinds that must be
  // passed over, an entry whose file does not exist and an empty line. The missing script must not
  // be reported as removed.
  std::ofstream(folder / WrittenScripts::kListName)
    << "Scripts/a.lua\nShaders/s.frag\napiEmmyKelvane.lua\nImages/i.png\nAgent Logs/x.lua\n../outside/o.lua\n"
    << (outside / "o.lua").string() << "\nLinked/o.lua\nScripts/missing.lua\n\n";
  WrittenScripts written;
  // The purge runs in the background. IsPurging stays true until its result has been taken, not
  // just until the work is done, so the order is Purge, WaitIdle, TakePurged.
  written.Purge(FilePath(folder));
  EXPECT_TRUE(written.IsPurging());
  written.WaitIdle();
  const std::optional<WrittenScripts::Purged> purged = written.TakePurged();
  ASSERT_TRUE(purged.has_value());
  EXPECT_FALSE(written.IsPurging());
  EXPECT_EQ(purged->paths, (std::vector<std::string>{"Scripts/a.lua", "Shaders/s.frag"}));
  EXPECT_GT(purged->bytes, 0u);
  // The list file itself is removed as well, once its entries have been dealt with.
  for (const char* gone : {"Scripts/a.lua", "Scripts/a.lua.qva", "Shaders/s.frag", WrittenScripts::kListName})
    EXPECT_FALSE(fs::exists(folder / gone)) << gone;
  for (const char* kept : {"apiEmmyKelvane.lua", "Images/i.png", "Agent Logs/x.lua", "Scripts/unlisted.lua"})
    EXPECT_TRUE(fs::exists(folder / kept)) << kept;
  EXPECT_TRUE(fs::exists(outside / "o.lua"));
  // Two purges queued (a reconnect opened another folder): purging until both are taken.
  written.Purge(FilePath(outside));
  written.Purge(FilePath(folder));
  written.WaitIdle();
  EXPECT_TRUE(written.TakePurged().has_value());
  EXPECT_TRUE(written.IsPurging());
  EXPECT_TRUE(written.TakePurged().has_value());
  EXPECT_FALSE(written.IsPurging());

  // The set is written as the list, and only what a list may name.
  written.Add(FilePath(folder), "Scripts/b.lua");
  written.Add(FilePath(folder), "Images/j.png");
  written.Add(FilePath(folder), "../c.lua");
  written.Add(FilePath(folder), "Shaders/t.frag");
  // Retain drops every entry it is not given. Shaders/t.frag is a name the list may hold and
  // disappears here, which leaves Scripts/b.lua as the single line.
  written.Retain({"Scripts/b.lua"});
  // Flush leaves the writing to the background, so the file is read only after WaitIdle. The purge
  // had removed the list, so this also shows it being created again.
  written.Flush();
  written.WaitIdle();
  std::ifstream in(folder / WrittenScripts::kListName);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "Scripts/b.lua\n");
}

TEST_F(ClientSessionTest, CacheReleaseDropsOnlyTheAssetsHoldAndASecondReleaseFindsNothing)
{
  const fs::path covers = User() / "ClientCache/Http/WorldCovers";
  fs::create_directories(covers);
  std::ofstream(covers / "c.txt") << "cover";
  // The source knows the file by its path below the cache folder, whereas the lookup that follows
  // uses the full path. Both must lead to the same asset.
  Assets::Get().FindSourceByName("Client Cache")->UpdateAssetByFile("Http/WorldCovers/c.txt", 1, "", true, Guid(),
                                                                     false, false);
  const AssetPtr asset = Assets::Get().GetAssetByPath(FilePath(covers / "c.txt").ToString());
  ASSERT_NE(asset, nullptr);
  ke::test::EnsureBuiltinTypes();
  using BinData = ke::typestub::TStubClass<KETYPE_BinData>::type;
  // The test keeps its own reference, so after SetShared the resource has two owners, the test and
  // the asset.
  auto held = std::make_shared<BinData>();
  held->data.resize(3);
  asset->mResource.SetShared(held, KETYPE_BinData);
  asset->mContent = "loaded";
  // The CPU bytes are the resource's footprint; the loaded-data buffer is returned beside it.
  const uint64_t footprint = asset->mResource.GetMemoryFootprint();
  ke::test::LogCapture log;
  // The first call finds one loaded resource, the second finds none and still logs its line, with
  // zero counts.
  mClient->ReleaseClientCacheResources();
  mClient->ReleaseClientCacheResources();
  EXPECT_EQ(CountLines(log, "Client Cache: released 1 loaded resources (" + std::to_string(footprint) + " CPU bytes,"), 1u);
  EXPECT_TRUE(asset->mContent.empty());
  EXPECT_EQ(CountLines(log, "Client Cache: released 0 loaded resources (0 CPU bytes"), 1u);
  EXPECT_EQ(held->data.size(), 3u); // the holder's resource is whole
  // A use count of 1 shows that the asset gave up its reference, and the three bytes still there
  // show that the release did not empty the shared object for its other holder.
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_FALSE(asset->mResource.HasValue());
}

} // namespace
} // namespace ke::studio
