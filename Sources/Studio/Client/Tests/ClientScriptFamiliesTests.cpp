// The Client table's families with a client scene and its Lua state: injected file drops
// and the corner gesture, screen texts and their label pool, the sky and lighting members,
// and the render members with the WebGPU translation check.
#include "Studio/Client/Client.h"
#include "Studio/Client/ClientLuaMembers.h"
#include "Studio/Client/ClientStudioHooks.h"
#include "ClientTestSupport.h"

#include "Core/Asset/AssetSource.h"
#include "Core/Asset/Assets.h"
#include "Core/Log/KELog.h"
#include "Core/ProgramSettings.h"
#include "Core/Script/FrameTime.h"
#include "Core/Script/LuaState.h"
#include "Core/Tests/LogCapture.h"
#include "Core/UI/Event.h"
#include "Core/UI/Input.h"
#include "PUI/Manager/UI.h"
#include "PUI/UITextLayout.h"
#include "PUI/Widget/UITypes.h"
#include "PUI/Widget/Widget.h"
#include "PUI/Widget/WidgetEvents.h"
#include "Render/Backend/Common/ShaderTranslationService.h"
#include "Render/PreRender/PreRender.h"
#include "Render/Backend/Common/ShaderSourceSet.h"
#include "Render/PreRender/Scene/Effect.h"
#include "Scene/Components.h"
#include "Scene/Object.h"
#include "Scene/Scene.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace ke::studio {
namespace {

using namespace ke::studio::clienttest;

// The client registration of the tests with the widget classes, so a label's script
// object takes forwarded properties.
// With it set, the whole `UI` script table instead (the widget classes come with it).
bool gRegisterUITable = false;

void RegisterWithWidgets(lua_State* L, bool clientSide, bool serverSide)
{
  RegisterClientApi(L, clientSide, serverSide);
  if (gRegisterUITable) ui::UI::LuaReg(L, clientSide);
  else ui::LuaRegWidgetTypes(L, clientSide);
}

class PointerHooks final : public ClientStudioHooks {
public:
  bool QueryDropPointer(uint32_t, Vec2f& out) override
  {
    ++queries;
    if (!known) return false;
    out = pointer;
    return true;
  }
  bool IsNestedViewport() const override { return nested; }
  void DrawBillboard(uint32_t atlasIndex, const Vec3f&, float, const Vec4f&, float) override
  {
    billboards.push_back(atlasIndex);
  }
  std::vector<uint32_t> billboards;
  int queries = 0;
  bool known = false;
  bool nested = false;
  Vec2f pointer{0, 0};
};

class ClientFamiliesTest : public ClientTest {
protected:
  void SetUp() override
  {
    ClientTest::SetUp();
    for (const char* name : {"errorHandler.lua", "bootstrap.lua"})
      fs::copy_file(fs::path(KE_SOURCE_ROOT) / "Data/ScriptSys" / name, App() / "ScriptSys" / name);
    LuaStudioHook hook;
    hook.registerApi = &RegisterWithWidgets;
    SetLuaStudioHook(hook);
    SetClientStudioHooks(&mHooks);
    mClient = std::make_unique<Client>();
    mClient->SetClock([this] { return mNow; });
    mClient->Init(true);
    ASSERT_NE(mClient->GetLuaState(), nullptr);
    L = mClient->GetLuaState()->GetL();
    ui::UI* ui = mClient->GetUI();
    ui->mScreenSize = Vec2f(1920, 1080);
    ui->Platform().mIsTextInputActive = [] { return false; };
    ui->Platform().mSetTextInput = [](bool) {};
  }
  void TearDown() override
  {
    mClient.reset();
    SetClientStudioHooks(nullptr);
    SetLuaStudioHook({});
    ClientTest::TearDown();
  }
  std::string Lua(const std::string& code) { return RunLua(L, code); }
  static Event Drop(uint32_t type, const std::string* file = nullptr, float x = 0, float y = 0)
  {
    Event e = MakeEvent(type);
    e.drop.data = file ? file->c_str() : nullptr;
    e.drop.x = x;
    e.drop.y = y;
    return e;
  }
  void DropFiles(const std::vector<fs::path>& files, const Vec2f* position)
  {
    mClient->OnSDLEvent(Drop(ev::kDropBegin));
    if (position) mClient->OnSDLEvent(Drop(ev::kDropPosition, nullptr, position->x, position->y));
    for (const fs::path& f : files) {
      const std::string text = f.string();
      mClient->OnSDLEvent(Drop(ev::kDropFile, &text));
    }
    mClient->OnSDLEvent(Drop(ev::kDropComplete));
  }
  void InstallDropCallbacks()
  {
    ASSERT_EQ(Lua("Callbacks = Callbacks or {}; dropped = {}; failed = {}\n"
                  "Callbacks.dropAssets = function(list) dropped[#dropped + 1] = #list end\n"
                  "Callbacks.dropAssetsFailed = function(r, n, d) failed[#failed + 1] = r .. ':' .. n .. ':' .. d end\n"
                  "return 1"),
              "1");
  }
  size_t SendQueueSize() const
  {
    const AssetSync& sync = mClient->GetAssetSync();
    return sync.mSendQueue.size() + sync.mPrioritySendQueue.size() + sync.mRegisteredToSend.size();
  }

  PointerHooks mHooks;
  double mNow = 10.0;
  std::unique_ptr<Client> mClient;
  lua_State* L = nullptr;
};

TEST_F(ClientFamiliesTest, DroppedFilesBecomeUniqueAssetsForTheServerAndReachScriptsUnclaimed)
{
  InstallDropCallbacks();
  fs::create_directories(mDir / "desk/one");
  fs::create_directories(mDir / "desk/two");
  fs::create_directories(mDir / "desk/folder");
  std::ofstream(mDir / "desk/one/note.txt") << "first";
  std::ofstream(mDir / "desk/two/note.txt") << "second";
  const fs::path dropped = mClient->GetPlexaFolder().GetNativePath() / ".dropped-assets";
  ke::test::LogCapture log;

  // Two files of one name and a folder, with no position event: the pointer is asked at
  // completion (and cannot be had), and the scripts get both new assets.
  DropFiles({mDir / "desk/one/note.txt", mDir / "desk/folder", mDir / "desk/two/note.txt"}, nullptr);
  EXPECT_EQ(mHooks.queries, 1);
  EXPECT_EQ(Lua("return table.concat(failed, ',')"), "not-a-file:folder:");
  EXPECT_EQ(Lua("return table.concat(dropped, ',')"), "2");
  EXPECT_EQ(SendQueueSize(), 2u);
  size_t files = 0;
  std::string texts;
  for (const auto& entry : fs::directory_iterator(dropped)) {
    if (entry.path().extension() == ".qva") continue;
    ++files;
    std::ifstream in(entry.path());
    texts += std::string((std::istreambuf_iterator<char>(in)), {}) + ";";
  }
  EXPECT_EQ(files, 2u);
  EXPECT_TRUE(texts == "first;second;" || texts == "second;first;") << texts;
  EXPECT_EQ(CountLines(log, "2 asset(s), pos 0,0 (known=false) -> viewport (unclaimed)"), 1u);

  // A position event starts the outside drag; with nothing taking the drop the scripts
  // still get it, and the position is not asked again.
  const Vec2f where(1500, 900);
  DropFiles({mDir / "desk/one/note.txt"}, &where);
  EXPECT_EQ(mHooks.queries, 1);
  EXPECT_EQ(Lua("return table.concat(dropped, ',')"), "2,1");
  EXPECT_EQ(CountLines(log, "1 asset(s), pos 1500,900 (known=true) -> viewport (unclaimed)"), 1u);
  EXPECT_FALSE(mClient->GetDrops().IsDropPositionKnown());

  // The pointer known at completion stands in for the missing position.
  mHooks.known = true;
  mHooks.pointer = Vec2f(40, 30);
  DropFiles({mDir / "desk/two/note.txt"}, nullptr);
  EXPECT_EQ(CountLines(log, "1 asset(s), pos 40,30 (known=true)"), 1u);
  EXPECT_EQ(SendQueueSize(), 4u);

  // A file past one asset's transfer limit (sparse, so it costs no disk) is refused
  // unread, and the line names the limit.
  const fs::path big = mDir / "desk/huge.bin";
  std::ofstream(big).close();
  fs::resize_file(big, FileDrops::GetMaxDroppedFileBytes() + 1);
  DropFiles({big}, nullptr);
  EXPECT_EQ(Lua("return failed[#failed]"), "unreadable:huge.bin:");
  EXPECT_EQ(CountLines(log, std::to_string(FileDrops::GetMaxDroppedFileBytes()) + " byte limit"), 1u);
  EXPECT_FALSE(fs::exists(dropped / "huge.bin"));
  EXPECT_EQ(SendQueueSize(), 4u);
}

TEST_F(ClientFamiliesTest, TheInitialSyncAndDropsCallTheGlobalScriptCallbacks)
{
  ASSERT_EQ(Lua("Callbacks = Callbacks or {}; synced = 0; done = ''; failed = ''\n"
                "Callbacks.onAssetSyncedIn = function(a) synced = synced + 1 end\n"
                "Callbacks.onInitialAssetSyncDone = function(c) done = done .. tostring(c) .. ' ' end\n"
                "Callbacks.dropAssetsFailed = function(r, p, d) failed = r .. '|' .. p .. '|' .. d end\n"
                "return 1"),
            "1");
  const Guid a = Guid::Generate(), b = Guid::Generate();
  auto arrived = std::make_shared<Asset>("a.txt", "", a, "a");
  mClient->GetInitialSync().Begin({{a, 1}});
  mClient->OnAssetSyncedIn(arrived);
  mClient->OnAssetSyncedIn(arrived); // after the sync: still heard, no second "done"
  EXPECT_EQ(Lua("return synced"), "2");
  EXPECT_EQ(Lua("return done"), "true ");
  mClient->GetInitialSync().Begin({{b, 3}});
  mNow += 25.5;
  mClient->PreUpdate();
  EXPECT_EQ(Lua("return done"), "true false ");
  mClient->GetInitialSync().Begin({}); // nothing expected: no call
  EXPECT_EQ(Lua("return done"), "true false ");

  mClient->GetDrops().ReportDropAssetsFailed("unreadable", "note.txt", "x");
  EXPECT_EQ(Lua("return failed"), "unreadable|note.txt|x");

  // Dropped text starts an outside drag with one string payload per line.
  const std::string text = "a\nb";
  Event drop = MakeEvent(ev::kDropText);
  drop.drop.data = text.c_str();
  mClient->OnSDLEvent(drop);
  ui::UI* ui = mClient->GetUI();
  ASSERT_TRUE(ui->DragDrop().mDragActive && ui->DragDrop().mDragExternal);
  ASSERT_EQ(ui->mPointer.mDragItems.size(), 2u);
  EXPECT_EQ(ui->mPointer.mDragItems[1].As<std::string>(), "b");
  ASSERT_TRUE(ui->mPointer.mDragPayload);
  EXPECT_EQ(ui->mPointer.mDragPayload->As<std::string>(), "a");
}

TEST_F(ClientFamiliesTest, TenQuickCornerTapsAskForTheDeveloperPermissionOnce)
{
  GetSceneStreamSlot()->SetClientState(network::ClientConnectionState::Connected);
  size_t sent = 0;
  mClient->SetSendHook([&](const XFile&) {
    ++sent;
    return true;
  });
  const auto tap = [&](float x, float y) {
    Event e = MakeEvent(ev::kMouseButtonDown);
    e.button.button = 1;
    e.button.x = x;
    e.button.y = y;
    mClient->OnSDLEvent(e);
  };
  struct Case {
    const char* name;
    std::vector<double> gaps; // seconds before each tap
    float x;
    size_t requests;
  } cases[] = {
    {"ten taps 0.2 s apart", std::vector<double>(10, 0.2), 100.0f, 1},
    {"a pause of 0.4 s in between", {0.2, 0.2, 0.2, 0.2, 0.4, 0.2, 0.2, 0.2, 0.2, 0.2}, 100.0f, 0},
    // 1920 x 0.25: exactly a quarter of the width is outside the corner.
    {"at a quarter of the width", std::vector<double>(10, 0.2), 480.0f, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tap(1000, 1000); // a press outside resets the count
    sent = 0;
    for (double gap : c.gaps) {
      mNow += gap;
      tap(c.x, 100);
    }
    EXPECT_EQ(sent, c.requests);
    EXPECT_EQ(mClient->GetDrops().GetCornerTapCount(), c.requests ? 0u : mClient->GetDrops().GetCornerTapCount());
  }
  // A finger counts with its own normalised position.
  tap(1000, 1000);
  sent = 0;
  for (int i = 0; i < 10; ++i) {
    mNow += 0.1;
    Event e = MakeEvent(ev::kFingerDown);
    e.tfinger.x = 0.1f;
    e.tfinger.y = 0.2f;
    mClient->OnSDLEvent(e);
  }
  EXPECT_EQ(sent, 1u);
}

TEST_F(ClientFamiliesTest, WriteToScreenFormsFillTheRecordWithTheirDefaults)
{
  ASSERT_EQ(Lua("Client:WriteToScreen('a', Vec2(0.1, 0.2), Vec2(0, 1), Color(1, 0, 0, 1), 2)\n"
                "Client:WriteToScreen('b', Vec2(0, 0), Vec2(0, 0), Color(0, 1, 0, 1), 1, Color(0, 0, 1, 0.5))\n"
                "Client:WriteToScreen('c', Vec2(0, 0), Vec2(0, 0), Vec4(0, 0, 1, 1), 1, Color(0, 0, 0, 1), 4)\n"
                "Client:WriteToScreen('d', Vec2(0, 0), Vec2(0, 0), Vec3(1, 1, 0), 1, Color(0, 0, 0, 1), 4, 7)\n"
                "Client:WriteToScreen('e', Vec2(0.5, 0.5), {size = 3, color = 'red', time = 1.5, outlineWidth = 'x'})\n"
                "Client:WriteToScreen('f', Vec2(0.5, 0.5), {anchor = Vec2(0, 0), color = Vec3(0, 0, 1),\n"
                "                                            outlineColor = Color(1, 1, 1, 1), outlineWidth = 1})\n"
                "return 1"),
            "1");
  const auto& labels = mClient->GetScreenLabels().GetRecords();
  ASSERT_EQ(labels.size(), 6u);
  std::vector<ScreenLabels::Label> r(labels.begin(), labels.end());
  const auto same = [](const Colorf& a, const Colorf& b) { return a.r == b.r && a.g == b.g && a.b == b.b && a.a == b.a; };
  EXPECT_EQ(r[0].anchor, Vec2f(0, 1));
  EXPECT_EQ(r[0].size, 2.0f);
  EXPECT_TRUE(same(r[0].outlineColor, Colorf(0, 0, 0, 1)));
  EXPECT_EQ(r[0].time, 0.0f);
  EXPECT_EQ(r[0].outlineWidth, 3.0f);
  EXPECT_TRUE(same(r[0].shadowColor, Colorf(0, 0, 0, 0)));
  EXPECT_EQ(r[0].shadowOffset, Vec2f(2, 2));
  EXPECT_EQ(r[0].shadowSoftness, 2.0f);
  EXPECT_FALSE(r[0].params.Valid());
  EXPECT_TRUE(same(r[1].outlineColor, Colorf(0, 0, 1, 0.5f)));
  EXPECT_TRUE(same(r[2].color, Colorf(0, 0, 1, 1)));
  EXPECT_EQ(r[2].time, 4.0f);
  EXPECT_TRUE(same(r[3].color, Colorf(1, 1, 0, 1)));
  EXPECT_EQ(r[3].outlineWidth, 7.0f);
  // Table form: defaults for what is missing or of the wrong kind.
  EXPECT_EQ(r[4].anchor, Vec2f(0.5f, 0.5f));
  EXPECT_TRUE(same(r[4].color, Colorf(1, 1, 1, 1)));
  EXPECT_EQ(r[4].size, 3.0f);
  EXPECT_EQ(r[4].time, 1.5f);
  EXPECT_EQ(r[4].outlineWidth, 3.0f);
  EXPECT_TRUE(r[4].params.Valid());
  EXPECT_EQ(r[5].anchor, Vec2f(0, 0));
  EXPECT_TRUE(same(r[5].color, Colorf(0, 0, 1, 1)));
  EXPECT_TRUE(same(r[5].outlineColor, Colorf(1, 1, 1, 1)));
  EXPECT_EQ(r[5].outlineWidth, 1.0f);
  EXPECT_NE(Lua("Client:WriteToScreen('x', Vec2(0, 0))").find("error:"), std::string::npos);
}

// A notice longer than the view is wrapped into lines that each fit it, whole words kept
// and nothing lost (the quota's line ends with the setting and value that would store the
// file); a word wider than the view alone is cut into pieces that fit.
TEST_F(ClientFamiliesTest, ALongNoticeIsWrappedToTheViewsWidth)
{
  const Vec2f view(800, 600);
  mClient->SetScreenSizes({800, 600}, view, view);
  GetVoxelStreamSlot()->SetClientState(network::ClientConnectionState::Connected);
  GetSceneStreamSlot()->SetClientState(network::ClientConnectionState::Connected);
  const std::string quota = "World 'studio:0/0f1e' is over its storage quota: 'Textures/terrain_albedo_4k.png' needs "
                            "8388608 bytes, 3145728 more than the world may store (18874368 of 20971520 bytes "
                            "stored); set \"Network/WorldStoreQuotaMiB\" (now 20) to at least 23 to store it";
  const std::string path = "/home/user/.local/share/Kelvane/" + std::string(300, 'x') + "/Scripts/Main.lua";
  struct Case {
    const char* name;
    std::string text;
    const char* joint;
  } cases[] = {{"words", quota, " "}, {"one long word", path, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mShell->sceneProblem = c.text;
    mClient->GetNoticeLabels().Clear();
    mClient->LateUpdate();
    const auto& records = mClient->GetNoticeLabels().GetRecords();
    ASSERT_GT(records.size(), 1u) << "one line, cut at the window's edge";
    std::string joined;
    float lastY = -1.0f;
    for (const ScreenLabels::Label& record : records) {
      EXPECT_LE(ScreenLabels::MeasureWidth(record.text, record.size, view), view.x) << record.text;
      EXPECT_GT(record.pos.y, lastY) << "one below the other";
      lastY = record.pos.y;
      joined += (joined.empty() ? "" : c.joint) + record.text;
    }
    EXPECT_EQ(joined, c.text);
  }
  mShell->sceneProblem.clear();
}

// The client's own notices are drawn over every window a world makes (a large one that
// stays on top and is raised in each frame's update included), and a window whose script
// raised in Start is said as a script that fails to load is, until the file loads again.
TEST_F(ClientFamiliesTest, TheClientsNoticesAreDrawnOverEveryWorldWindow)
{
  mClient->SetScreenSizes({1920, 1080}, Vec2f(1920, 1080), Vec2f(1920, 1080));
  ui::UI* ui = mClient->GetUI();
  ui::Window* world = ui->CreateWindow("World window");
  ASSERT_NE(world, nullptr);
  world->SetStayOnTop(true);
  world->SetSize(Vec2f(100.0f, 100.0f), static_cast<uint16_t>(static_cast<uint8_t>(ui::UISizeType::Percent) |
                                                              (static_cast<uint8_t>(ui::UISizeType::Percent) << 8)));
  ui->ShowWindow(world, true, true);
  GetVoxelStreamSlot()->SetClientState(network::ClientConnectionState::Connected);
  GetSceneStreamSlot()->SetClientState(network::ClientConnectionState::Connected);
  const std::string file = "Scripts/Client/UI/Widgets.lua";
  ui->ScriptFiles().NoteFailure(file, "[string \"" + file + "\"]:26: no widgets\nstack traceback: ...");
  // A later failure of the same file (an Update that raises each frame) is not said over it.
  ui->ScriptFiles().NoteFailure(file, "[string \"" + file + "\"]:90: later");
  const std::string line = "Script error: " + file + ":26: no widgets";
  auto frame = [&] {
    ui->WindowList().Restack(world); // the world raises its window in its update
    mClient->UpdateScreenLabels();
    mClient->LateUpdate();
  };
  for (int i = 0; i < 3; ++i) frame();
  EXPECT_EQ(mShell->clientScriptProblem, file + ":26: no widgets");
  const std::vector<std::string> notices = mClient->CollectViewNotices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0], line);

  const ui::Window* noticeWindow = mClient->GetNoticeLabels().GetWindow();
  ASSERT_NE(noticeWindow, nullptr);
  const auto order = ui->CollectRenderWindows();
  ASSERT_FALSE(order.empty());
  EXPECT_EQ(order.back().window, noticeWindow) << "drawn last, over every other window";
  EXPECT_TRUE(order.back().visible);
  ASSERT_FALSE(mClient->GetNoticeLabels().GetPool().empty());
  EXPECT_EQ(mClient->GetNoticeLabels().GetPool()[0]->GetText(), line);
  EXPECT_TRUE(mClient->GetNoticeLabels().GetPool()[0]->IsVisible());
  // The script texts a world writes stay under its windows.
  mClient->GetScreenLabels().Write("a world's text", Vec2f(0.5f, 0.5f), Vec2f(0.5f, 0.5f), Colorf(1, 1, 1, 1), 1.0f);
  frame();
  ASSERT_NE(mClient->GetScreenLabels().GetWindow(), nullptr);
  EXPECT_EQ(ui->CollectRenderWindows().front().window, mClient->GetScreenLabels().GetWindow());

  // The file loads again: its failure ends in the status and over the view.
  ui->ScriptFiles().NoteLoaded(file);
  frame();
  EXPECT_EQ(mShell->clientScriptProblem, "");
  EXPECT_TRUE(mClient->CollectViewNotices().empty());
  GetVoxelStreamSlot()->SetClientState(network::ClientConnectionState::Unknown);
  GetSceneStreamSlot()->SetClientState(network::ClientConnectionState::Unknown);
}

// The families' client with the world's `UI` table, connected (as the streams' states
// say), drawing frames as the app does: the early update, then the late update.
class ClientNoticesTest : public ClientFamiliesTest {
protected:
  void SetUp() override
  {
    gRegisterUITable = true;
    ClientFamiliesTest::SetUp();
    mClient->SetScreenSizes({1920, 1080}, Vec2f(1920, 1080), Vec2f(1920, 1080));
    Connected(true);
  }
  void TearDown() override
  {
    Connected(false);
    ClientFamiliesTest::TearDown();
    gRegisterUITable = false;
  }
  static void Connected(bool on)
  {
    const auto state = on ? network::ClientConnectionState::Connected : network::ClientConnectionState::Unknown;
    GetVoxelStreamSlot()->SetClientState(state);
    GetSceneStreamSlot()->SetClientState(state);
  }
  // (The late update shows the screen texts.)
  void Frame()
  {
    mClient->EarlyUpdate();
    mClient->LateUpdate();
  }
  // Runs code as the named file of the world ("" when it ran, else its error).
  std::string RunAs(const std::string& code, const char* file)
  {
    const int top = lua_gettop(L);
    std::string out;
    if (luaL_loadbuffer(L, code.data(), code.size(), file) != LUA_OK || lua_pcall(L, 0, 0, 0) != LUA_OK)
      out = lua_tostring(L, -1);
    lua_settop(L, top);
    return out;
  }
  // The script rebuild a saved file asks for, with the fixed file run again.
  void ReloadWith(const std::string& code, const char* file)
  {
    Connected(false); // a rebuild while connected asks the (absent) server for its scene
    mClient->ReloadClientLua();
    Connected(true);
    L = mClient->GetLuaState()->GetL();
    ASSERT_EQ(RunAs(code, file), "");
  }
  bool ErrorsHold(const std::string& text) const
  {
    for (const std::string& e : mClient->GetLuaState()->ErrHandlerGetErrors(0))
      if (e.find(text) != std::string::npos) return true;
    return false;
  }
};

// A world's script can neither list, find, delete nor restack the client's own notices
// window: every way in the UI table offers fails, and a notice still shows over the world's
// window that stays on top.
TEST_F(ClientNoticesTest, AWorldsScriptCannotTakeTheNoticesAwayAndTheyStillShow)
{
  ui::UI* ui = mClient->GetUI();
  const std::string file = "Scripts/Client/UI/Widgets.lua";
  ui->ScriptFiles().NoteFailure(file, "[string \"" + file + "\"]:26: no widgets");
  const std::string line = "Script error: " + file + ":26: no widgets";
  Frame();
  Frame();
  const ui::Window* notices = mClient->GetNoticeLabels().GetWindow();
  ASSERT_NE(notices, nullptr);
  const ui::Window* firstLabels = mClient->GetScreenLabels().GetWindow();
  ASSERT_NE(firstLabels, nullptr);
  // The world takes what it can reach: every window but its own cover goes, by every route.
  EXPECT_EQ(Lua("local names = {}\n"
                "for _, w in ipairs(UI:GetWindows()) do names[#names + 1] = w.name end\n"
                "cover = UI:AddWindow('cover'); cover.stayOnTop = true; UI:BringToFront(cover)\n"
                "local n = UI:WindowByName('__client_notices')\n"
                "local tried = { pcall(UI.DeleteWindow, UI, n), pcall(UI.OpenWindow, UI, '__client_notices'),\n"
                "                pcall(UI.BringToFront, UI, n) }\n"
                "for _, w in ipairs(UI:GetWindows()) do if w.name ~= 'cover' then UI:DeleteWindow(w) end end\n"
                "UI:CloseAllWindows(cover)\n"
                "return table.concat(names, ',') .. '|' .. tostring(n) .. '|' .. tostring(tried[1])"),
            "__screen_labels|nil|false");
  Frame();
  Frame();
  EXPECT_FALSE(notices->mDestroyed);
  EXPECT_EQ(mClient->GetNoticeLabels().GetWindow(), notices);
  const auto order = ui->CollectRenderWindows();
  ASSERT_GE(order.size(), 2u);
  EXPECT_EQ(order.back().window, notices) << "drawn last, over the world's cover";
  EXPECT_TRUE(order.back().visible);
  ASSERT_FALSE(mClient->GetNoticeLabels().GetPool().empty());
  EXPECT_EQ(mClient->GetNoticeLabels().GetPool()[0]->GetText(), line);
  EXPECT_TRUE(mClient->GetNoticeLabels().GetPool()[0]->IsVisible());
  // The world's own texts were its own to delete: its later ones show again.
  EXPECT_EQ(Lua("Client:WriteToScreen('again', Vec2(0.5, 0.5), Vec2(0.5, 0.5), Color(1, 1, 1, 1), 1) return 1"), "1");
  Frame();
  const ui::Window* labels = mClient->GetScreenLabels().GetWindow();
  ASSERT_NE(labels, nullptr);
  EXPECT_NE(labels, firstLabels);
  EXPECT_FALSE(labels->mDestroyed);
  ASSERT_FALSE(mClient->GetScreenLabels().GetPool().empty());
  EXPECT_EQ(mClient->GetScreenLabels().GetPool()[0]->GetText(), "again");
  EXPECT_EQ(ui->CollectRenderWindows().front().window, labels);
}

// A scene script's Callbacks.update that raises every frame, and a button's press handler
// that raises, are said as a window's failing Update is: in the status, over the view and
// in the assistant's errors, until the file loads again.
TEST_F(ClientNoticesTest, ARaisingUpdateCallbackOrPressHandlerIsSaidUntilItsFileLoadsAgain)
{
  const char* mainFile = "Scripts/Client/ClientMain.lua";
  ASSERT_EQ(RunAs("Callbacks.update = function(dt) error('no update') end", mainFile), "");
  for (int i = 0; i < 3; ++i) Frame();
  const std::string said = std::string(mainFile) + ":1: no update";
  EXPECT_EQ(mShell->clientScriptProblem, said);
  EXPECT_EQ(mClient->CollectViewNotices(), std::vector<std::string>{"Script error: " + said});
  EXPECT_TRUE(ErrorsHold("no update"));
  // Fixed and loaded again: said no more.
  ReloadWith("Callbacks.update = function(dt) updated = (updated or 0) + 1 end", mainFile);
  for (int i = 0; i < 2; ++i) Frame();
  EXPECT_EQ(Lua("return updated"), "2");
  EXPECT_EQ(mShell->clientScriptProblem, "");
  EXPECT_TRUE(mClient->CollectViewNotices().empty());

  // A button's press handler made by a window's file (the window-script method form is
  // the manager's same path, in the window script tests).
  ReloadWith("w = UI:AddWindow('w'); b = UI:AddButton(w); b.onPressEx = function() error('no press') end",
             "Scripts/Client/UI/Hello.lua");
  ui::Window* w = mClient->GetUI()->FindWindowByName("w");
  ASSERT_NE(w, nullptr);
  ASSERT_EQ(w->mChildren.size(), 1u);
  for (int i = 0; i < 2; ++i) {
    ui::TriggerEvent(w->mChildren[0].get(), 7);
    Frame();
  }
  const std::string press = "Scripts/Client/UI/Hello.lua:1: no press";
  EXPECT_EQ(mShell->clientScriptProblem, press);
  EXPECT_EQ(mClient->CollectViewNotices(), std::vector<std::string>{"Script error: " + press});
  EXPECT_TRUE(ErrorsHold("no press"));
  ReloadWith("w = UI:AddWindow('w')", "Scripts/Client/UI/Hello.lua");
  Frame();
  EXPECT_EQ(mShell->clientScriptProblem, "");
  EXPECT_TRUE(mClient->CollectViewNotices().empty());
}

TEST_F(ClientFamiliesTest, TheLabelPoolGrowsHidesAndShrinksAndRecordsAgeOut)
{
  mClient->SetScreenSizes({1920, 1080}, Vec2f(1920, 1080), Vec2f(1920, 1080));
  Time& time = Time::Get();
  time.mTimeScale = 1.0;
  time.mDeltaTime = 0.5;
  time.mRealDeltaTime = 0.5;
  const auto write = [&](int n) {
    for (int i = 0; i < n; ++i)
      mClient->GetScreenLabels().Write("t" + std::to_string(i), Vec2f(0.5f, 0.5f), Vec2f(0.5f, 0.5f), Colorf(1, 1, 1, 1), 1.0f);
  };
  const auto visible = [&] {
    size_t n = 0;
    for (const auto& label : mClient->GetScreenLabels().GetPool()) n += label->IsVisible();
    return n;
  };
  write(10);
  mClient->UpdateScreenLabels();
  ASSERT_NE(mClient->GetScreenLabels().GetWindow(), nullptr);
  EXPECT_EQ(mClient->GetScreenLabels().GetWindow()->mName, "__screen_labels");
  EXPECT_EQ(mClient->GetScreenLabels().GetPool().size(), 10u);
  EXPECT_EQ(visible(), 10u);
  EXPECT_TRUE(mClient->GetScreenLabels().GetRecords().empty()); // time 0: one frame
  // Centred on pos: the label spans the view, its text box centred, its top half a line up.
  const ui::Label& first = *mClient->GetScreenLabels().GetPool()[0];
  const float line = (1.0f * 0.3f + 1.0f) * 20.0f * (1080.0f / 2160.0f);
  const float invScale = 1.0f / mClient->GetUI()->GetUIScale();
  EXPECT_FLOAT_EQ(first.mFrame.pos.x, 0.0f);
  EXPECT_FLOAT_EQ(first.mFrame.pos.y, (540.0f - line * 0.5f) * invScale);
  EXPECT_EQ(first.GetText(), "t0");
  for (int pass = 2; pass <= 3; ++pass) {
    write(2);
    mClient->UpdateScreenLabels();
    EXPECT_EQ(visible(), 2u) << pass;
    EXPECT_EQ(mClient->GetScreenLabels().GetPool().size(), 10u) << pass; // used within the last two passes
  }
  write(2);
  mClient->UpdateScreenLabels();
  EXPECT_EQ(mClient->GetScreenLabels().GetPool().size(), 2u);

  // A timed record stays its seconds of game time, real time while paused.
  mClient->GetScreenLabels().Write("timed", Vec2f(0, 0), Vec2f(0, 0), Colorf(1, 1, 1, 1), 1.0f, Colorf(0, 0, 0, 1), 2.0f);
  int shown = 0;
  while (!mClient->GetScreenLabels().GetRecords().empty() && shown < 20) {
    mClient->UpdateScreenLabels();
    ++shown;
  }
  EXPECT_EQ(shown, 5); // 2 s in 0.5 s steps, the last at exactly 0
  time.mTimeScale = 0.0;
  time.mDeltaTime = 0.0;
  time.mRealDeltaTime = 1.0;
  mClient->GetScreenLabels().Write("paused", Vec2f(0, 0), Vec2f(0, 0), Colorf(1, 1, 1, 1), 1.0f, Colorf(0, 0, 0, 1), 1.5f);
  mClient->UpdateScreenLabels();
  mClient->UpdateScreenLabels();
  EXPECT_TRUE(mClient->GetScreenLabels().GetRecords().empty());
  time.mTimeScale = 1.0;
}

TEST_F(ClientFamiliesTest, AScreenTextOverTheViewLeavesTheClickToTheGame)
{
  mClient->SetScreenSizes({1920, 1080}, Vec2f(1920, 1080), Vec2f(1920, 1080));
  mClient->GetScreenLabels().Write("over the view", Vec2f(0.5f, 0.5f), Vec2f(0.5f, 0.5f), Colorf(1, 1, 1, 1), 4.0f);
  mClient->LateUpdate();
  ASSERT_EQ(mClient->GetScreenLabels().GetPool().size(), 1u);
  Input& in = Input::Get();
  in.BeginFrame();
  in.mFrameEvents.clear();
  in.mUIButtonsDown.clear();
  for (uint32_t type : {ev::kMouseMotion, ev::kMouseButtonDown, ev::kMouseButtonUp}) {
    Event e = MakeEvent(type);
    if (type == ev::kMouseMotion) {
      e.motion.x = 960;
      e.motion.y = 540;
    } else {
      e.button.button = 1;
      e.button.down = type == ev::kMouseButtonDown;
      e.button.x = 960;
      e.button.y = 540;
    }
    in.HandleEvent(e);
  }
  mClient->RouteInputEvents();
  ASSERT_EQ(in.mFrameEvents.size(), 3u);
  for (const auto& ie : in.mFrameEvents) EXPECT_EQ(ie->gameFocused, 1) << ie->event.type;
  in.BeginFrame();
  in.mFrameEvents.clear();
}

// The shell lays the 3D view out in the dock's view panel and frames it with the scene's
// active camera; both come from the client, and the script's viewport corner follows.
TEST_F(ClientFamiliesTest, TheViewPanelAndTheActiveCameraReachTheShell)
{
  const ClientSide& side = *mClient;
  int32_t r[4] = {1, 1, 1, 1};
  side.GetViewPanelRect(r[0], r[1], r[2], r[3]);
  EXPECT_EQ((std::vector<int32_t>(r, r + 4)), (std::vector<int32_t>{0, 0, 0, 0})) << "no panel";
  ui::Window* dock = mClient->GetUI()->CreateWindow("UI Dock Space");
  ui::Panel* view = dock->AddChild<ui::Panel>()->AddChild<ui::Panel>();
  view->mName = "wView";
  view->mFrame.rect = {100.0f, 50.0f, 0, 0};
  view->mFrame.pixelSize = Vec2f(800.0f, 600.0f);
  side.GetViewPanelRect(r[0], r[1], r[2], r[3]);
  EXPECT_EQ((std::vector<int32_t>(r, r + 4)), (std::vector<int32_t>{100, 50, 900, 650}));
  const std::string pos = "local p = Client:GetViewportPos() return string.format('%g %g', p.x, p.y)";
  EXPECT_EQ(Lua(pos), "0 0") << "the view-panel layout is off";
  mHooks.nested = true;
  EXPECT_EQ(Lua(pos), "100 50");
  view->SetVisible(false);
  EXPECT_EQ(Lua(pos), "0 0") << "hidden panel";
  side.GetViewPanelRect(r[0], r[1], r[2], r[3]);
  EXPECT_EQ(r[2], 0);
  mHooks.nested = false;

  Frustum frustum;
  ASSERT_NE(mClient->GetClientScene(), nullptr);
  EXPECT_FALSE(side.GetActiveCameraFrustum(frustum)) << "no camera";
  scene::Scene& scene = *mClient->GetClientScene();
  auto camera = std::static_pointer_cast<scene::Camera>(scene.CreateObject(nullptr, "eye")->AddCamera());
  camera->GetFrustum().SetFarPlane(321.0f);
  ASSERT_TRUE(side.GetActiveCameraFrustum(frustum));
  EXPECT_FLOAT_EQ(frustum.GetFarPlane(), 321.0f);
}

TEST_F(ClientFamiliesTest, ForwardedKeysReachTheLabelAndABadOneWarnsOnce)
{
  mClient->SetScreenSizes({1920, 1080}, Vec2f(1920, 1080), Vec2f(1920, 1080));
  ke::test::LogCapture log;
  ASSERT_EQ(Lua("Client:WriteToScreen('hi', Vec2(0.5, 0.5), {size = 2, time = 5, text = 'forwarded', noSuchProperty = 1})\n"
                "return 1"),
            "1");
  // The record's table is applied on every pass; its bad key is named once.
  Time::Get().mDeltaTime = 0.1;
  for (int pass = 0; pass < 3; ++pass) mClient->UpdateScreenLabels();
  ASSERT_EQ(mClient->GetScreenLabels().GetPool().size(), 1u);
  EXPECT_EQ(CountLines(log, "Client::WriteToScreen: bad property '"), 1u);
  EXPECT_EQ(CountLines(log, "bad property 'noSuchProperty': "), 1u);
  // A known property is assigned as a script would; the record keys never are.
  EXPECT_EQ(mClient->GetScreenLabels().GetPool()[0]->GetText(), "forwarded");
}

TEST_F(ClientFamiliesTest, SkyAndLightingMembersOnTheClientScene)
{
  struct Case {
    const char* code;
    const char* result;
  } cases[] = {
    {"return select('#', Client:GetSunDirection()) .. ' ' .. table.concat({Client:GetSunDirection()}, ',')", "2 0.0,0.0"},
    {"Client:SetSunDirection(90, -10); return table.concat({Client:GetSunDirection()}, ',')", "90.0,-10.0"},
    {"Client:SetAmbient(Color(0.5, 0.25, 1, 0.2)); local c, i = Client:GetAmbient()\n"
     "return c.r .. ',' .. c.g .. ',' .. c.b .. ',' .. c.a .. ' ' .. i",
     "0.5,0.25,1.0,1.0 1.0"},
    {"Client:SetAmbient(Color(1, 1, 1, 1), -3); return select(2, Client:GetAmbient())", "0.0"},
    {"Client:SetAmbient(Color(1, 1, 1, 1), 2.5); return select(2, Client:GetAmbient())", "2.5"},
    {"Client:ResetAmbient(); local c, i = Client:GetAmbient(); return c.r .. ',' .. i", "1.0,1.0"},
    {"Client:ClearSky(); return Client:GetSkyEnabled()", "false"},
    {"local t = Client:GetSkyInfo(); local n = 0; for _ in pairs(t) do n = n + 1 end\n"
     "return tostring(t.enabled) .. ',' .. tostring(t.hasSky) .. ',' .. n",
     "false,false,2"},
    // Without a sky pass the look starts at zeros; each call changes only its keys.
    {"Client:SetSkyLook({haze = 0.5}); Client:SetSkyLook({seed = 3, haze = 'x'}); local l = Client:GetSkyLook()\n"
     "return l.haze .. ',' .. l.seed .. ',' .. l.coverNear",
     "0.5,3.0,0.0"},
    {"local n = 0; for _ in pairs(Client:GetSkyLook(true)) do n = n + 1 end; return n", "0"},
    {"Client:ResetSkyLook(); local n = 0; for _ in pairs(Client:GetSkyLook()) do n = n + 1 end; return n", "0"},
    {"Client:ResetSkyToDefault(); return Client:GetSkyEnabled()", "false"},
  };
  for (const Case& c : cases) EXPECT_EQ(Lua(c.code), c.result) << c.code;
  EXPECT_TRUE(mClient->GetClientScene()->IsDefaultSky());
  EXPECT_NE(Lua("return select(2, pcall(Client.SetSky, Client, 3))").find("expected"), std::string::npos);
}

AssetPtr gSkyArg;

TEST_F(ClientFamiliesTest, SetSkyWithoutAClientSceneRaisesItsError)
{
  // A sky asset handed to scripts as a light userdata the argument services know.
  const fs::path file = mClient->GetPlexaFolder().GetNativePath() / "Night.sky";
  ASSERT_TRUE(Assets::Get().WriteAssetFile(file.string(), "", &gSkyArg));
  ASSERT_NE(gSkyArg, nullptr);
  gSkyArg->mType = 915;
  Lua::AssetArgServices services;
  services.assetOf = [](lua_State* S, int index) { return lua_islightuserdata(S, index) ? gSkyArg : AssetPtr(); };
  services.typeOf = [](const Asset& a) { return a.mType; };
  Lua::SetAssetArgServices(services);
  lua_pushlightuserdata(L, gSkyArg.get());
  lua_setglobal(L, "night");
  {
    Client bare; // never initialised: no client scene
    lb::Push(L, std::shared_ptr<Client>(std::shared_ptr<Client>(), &bare));
    lua_setglobal(L, "Bare");
    const std::string error = Lua("return select(2, pcall(Bare.SetSky, Bare, night))");
    EXPECT_NE(error.find("Client:SetSky failed to load the SkyAsset or its material"), std::string::npos) << error;
    EXPECT_EQ(Lua("local n = 0; for _ in pairs(Bare:GetSkyLook()) do n = n + 1 end\n"
                  "return tostring(Bare:GetSkyEnabled()) .. ',' .. tostring(Bare:GetSkyInfo().hasSky) .. ',' .. n"),
              "false,false,0");
    lua_pushnil(L);
    lua_setglobal(L, "Bare");
    lua_gc(L, LUA_GCCOLLECT, 0);
  }
  Lua::SetAssetArgServices({});
  gSkyArg.reset();
}

class FakeTranslator final : public render::ShaderTranslationService {
public:
  FakeTranslator() : ShaderTranslationService(true) {}
  bool TranslatesLocally() const override { return true; }
  uint64_t Request(const std::vector<render::GlslStageSource>& stages, const char* label) override
  {
    labels.push_back(label);
    prologued += std::string(stages.at(0).text).find("#define KE_SHADER_WEBGPU") != std::string::npos;
    return labels.size() - 1;
  }
  render::TranslationStatus GetResult(uint64_t key, render::TranslatedShaderPair* pair, std::string* error) override
  {
    const std::string& name = labels.at(key);
    if (name.find("broken") != std::string::npos) {
      *error = "no main";
      return render::TranslationStatus::Failed;
    }
    if (name.find("slow") != std::string::npos) return render::TranslationStatus::Pending;
    pair->vertexWgsl = "vs " + name;
    pair->fragmentWgsl = "fs " + name;
    return render::TranslationStatus::Ready;
  }
  std::vector<std::string> labels;
  int prologued = 0;
};

// The translation check asks the process's shared service (the one the WebGPU device and
// the network code use), whether or not the translator library loads here.
TEST_F(ClientFamiliesTest, TheTranslationCheckUsesTheSharedService)
{
  auto shared = std::make_shared<FakeTranslator>();
  mShell->shaderTranslation = shared;
  render::ShaderSourceSet set;
  set.texts[render::ShaderSourceSet::kPlatformPreamble] = "// preamble\n";
  render::PreRender::Get().SetBuiltinShaderSources(std::make_shared<const render::ShaderSourceSet>(set));
  EXPECT_EQ(mClient->GetShaders().Service(), shared);
  EXPECT_EQ(Lua("local t = Client:TranslateShaders(); return tostring(t.translatesLocally) .. ',' .. tostring(t.error)"),
            "true,nil");
  // A world's scripts may run the check, not write its files into the user's data folder.
  const fs::path folder = fs::path(mShell->GetUserDataFolder().GetNativePath()) / "ShaderTranslation";
  mClient->GetLuaState()->LimitAllCodeAsOutside(0, 0);
  ProgramSettings::SetScriptsAreAWorlds(true);
  EXPECT_EQ(Lua("return tostring(Client:TranslateShaders().error)"), "nil");
  EXPECT_NE(Lua("Client:TranslateShaders(true)")
              .find("Client:TranslateShaders: a world's scripts may not write files into the user's data folder"),
            std::string::npos);
  ProgramSettings::SetScriptsAreAWorlds(false);
  EXPECT_FALSE(fs::exists(folder));
  render::PreRender::Get().SetBuiltinShaderSources(nullptr);
  mShell->shaderTranslation.reset();
}

TEST_F(ClientFamiliesTest, RenderMembersReadBackAndTheTranslationCheckNamesItsFilesSafely)
{
  struct Case {
    const char* code;
    const char* result;
  } cases[] = {
    {"return Client:GetRenderErrorChecksEnabled()", "false"},
    {"Client:SetRenderErrorChecksEnabled(true); return Client:GetRenderErrorChecksEnabled()", "true"},
    {"Client:SetRenderErrorChecksEnabled(false); return Client:GetRenderErrorChecksEnabled()", "false"},
    {"Client:SetStrictRenderValidation(true); return Client:GetStrictRenderValidation()", "true"},
    {"Client:SetStrictRenderValidation(false); return Client:GetStrictRenderValidation()", "false"},
    {"Client:SetGpuFinishTiming(true); return Client:GetGpuFinishTiming()", "true"},
    {"Client:SetGpuFinishTiming(false); return Client:GetGpuFinishTiming()", "false"},
    {"Client:ToggleChannelRendering(); return Client:GetRenderChannelsCount()", "1"},
    {"Client:ToggleChannelRendering(); return Client:GetRenderChannelsCount()", "0"},
    {"return Client:GetRenderChannelOpacity(0)", "0.0"},
    // A channel's value is set only while the renderer has the channel; the others are
    // refused, so a script cannot make the log keep a new name at each call.
    {"Client:ToggleChannelRendering(); Client:SetRenderChannelOpacity(0, 0.25); Client:ToggleChannelRendering(); "
     "return Client:GetRenderChannelOpacity(0)",
     "0.25"},
    {"return select(2, pcall(Client.SetRenderChannelOpacity, Client, 0, 0.5))",
     "Client:SetRenderChannelOpacity: no render channel 0 (channel count 0)"},
    {"Client:ToggleChannelRendering(); local ok, e = pcall(Client.SetRenderChannelOpacity, Client, 1, 0.5); "
     "Client:ToggleChannelRendering(); return e",
     "Client:SetRenderChannelOpacity: no render channel 1 (channel count 1)"},
    {"Client:ToggleChannelRendering(); local ok, e = pcall(Client.SetRenderChannelOpacity, Client, -1, 0.5); "
     "Client:ToggleChannelRendering(); return e",
     "Client:SetRenderChannelOpacity: no render channel -1 (channel count 1)"},
    {"return Client:GetRenderChannelOpacity(0)", "0.25"},
    {"local t = Client:TranslateShaders(); return tostring(t.available) .. ',' .. t.error", "false,no platform preamble loaded"},
  };
  for (const Case& c : cases) EXPECT_EQ(Lua(c.code), c.result) << c.code;
  EXPECT_EQ(KELog::GetValue("alpha-channel-1", 0.0f), 0.25f);
  EXPECT_EQ(KELog::GetValue("alpha-channel-2", -1.0f), -1.0f);
  EXPECT_EQ(KELog::GetValue("alpha-channel-0", -1.0f), -1.0f);
  // The toggle reaches the count the studio's channel renderer reads.
  {
    struct ChannelHooks final : ClientStudioHooks {
      void SetChannelRenderingCount(uint32_t n) override { count = n; }
      uint32_t GetChannelRenderingCount() const override { return count; }
      uint32_t count = 0;
    } hooks;
    SetClientStudioHooks(&hooks);
    Lua("Client:ToggleChannelRendering()");
    EXPECT_EQ(hooks.count, 1u);
    hooks.count = 3;
    EXPECT_EQ(Lua("return Client:GetRenderChannelsCount()"), "3");
    SetClientStudioHooks(&mHooks);
  }

  // Debounced requests move the one deadline; an unchanged define text schedules nothing.
  Lua("Client:RequestReloadShaders()");
  EXPECT_DOUBLE_EQ(mClient->GetShaders().GetReloadTime(), mNow + 0.3);
  mNow += 0.2;
  Lua("Client:RequestReloadVPuzzleShaders()");
  EXPECT_DOUBLE_EQ(mClient->GetShaders().GetReloadTime(), mNow + 0.1);
  const double before = mClient->GetShaders().GetReloadTime();
  mNow += 1.0;
  EXPECT_EQ(Lua("Client:SetVPuzzleShaderDefines('" + render::GetGraphicsOptionsShaderDefines() + "') return 1"), "1");
  EXPECT_DOUBLE_EQ(mClient->GetShaders().GetReloadTime(), before);
  EXPECT_NE(Lua("Client:SetVPuzzleShaderDefines('os.exit()')").find("error:"), std::string::npos);
  EXPECT_DOUBLE_EQ(mClient->GetShaders().GetReloadTime(), before);

  // The check itself: every pair prologued; repeated names suffixed; server-given names
  // reduced to a plain file name inside the folder.
  const Guid id1 = Guid::Generate(), id2 = Guid::Generate();
  const std::vector<EffectShaderPair> pairs = {
    {"water", Guid::Generate(), "void main(){}", "void main(){}"},
    {"water", id1, "void main(){}", "void main(){}"},
    {"../../escape/x", id2, "v", "f"},
    {std::string(300, 'a'), Guid::Generate(), "v", "f"},
    {"broken", Guid::Generate(), "v", "f"},
    {"slow", Guid::Generate(), "v", "f"},
    {"", Guid::Generate(), "v", "f"},
  };
  FakeTranslator translator;
  const FilePath folder = FilePath(mDir / "user/ShaderTranslation");
  FileSystem::CreateDir(folder);
  ShaderTranslationReport report;
  TranslateEffectPairs(pairs, translator, "// preamble\n", &folder, report);
  EXPECT_EQ(translator.prologued, 7);
  EXPECT_EQ(report.effects, 7);
  EXPECT_EQ(report.ready, 5);
  EXPECT_EQ(report.failed, 1);
  EXPECT_EQ(report.pending, 1);
  ASSERT_EQ(report.failures.size(), 1u);
  EXPECT_EQ(report.failures[0], std::make_pair(std::string("broken"), std::string("no main")));
  EXPECT_EQ(report.written, (std::vector<std::string>{"water", "water." + id1.ToString(), ".._.._escape_x",
                                                      std::string(128, 'a'), "_"}));
  size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(mDir)) {
    if (entry.path().extension() != ".wgsl") continue;
    ++files;
    EXPECT_EQ(entry.path().parent_path(), folder.GetNativePath()) << entry.path();
  }
  EXPECT_EQ(files, 10u);
  std::ifstream in(folder.GetNativePath() / ("water." + id1.ToString() + ".fs.wgsl"));
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "fs water");
}

} // namespace
} // namespace ke::studio

namespace ke::studio {
namespace {

TEST_F(ClientFamiliesTest, DrawBillboardsRefusesATextureThatIsNoInteger)
{
  struct Case
  {
    const char* texture;
    const char* error;
  };
  for (const Case& c : {Case{"1.5", "not a numeric type that fits exactly an integer"}, Case{"'x'", "not a numeric type"}}) {
    mHooks.billboards.clear();
    const std::string result =
      Lua(std::string("local ok, e = pcall(function() Client:DrawBillboards({"
                      "{texture = 3, position = Vec3(1, 2, 3), size = 1, color = Vec4(1, 1, 1, 1), angle = 0},"
                      "{texture = ") +
          c.texture + ", position = Vec3(0, 0, 0), size = 1}}) end) return tostring(ok) .. ' ' .. tostring(e)");
    EXPECT_EQ(result.rfind("false ", 0), 0u) << result;
    EXPECT_NE(result.find(c.error), std::string::npos) << result;
    EXPECT_EQ(mHooks.billboards, std::vector<uint32_t>{3}) << "the entry before stays drawn";
  }
  mHooks.billboards.clear();
  EXPECT_EQ(Lua("Client:DrawBillboards({{texture = 2.0}, {texture = 5}}) return 1"), "1");
  EXPECT_EQ(mHooks.billboards, (std::vector<uint32_t>{2, 5}));
}

} // namespace
} // namespace ke::studio
