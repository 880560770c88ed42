// A client's window twins on a running server: chunks 18, 19, 20 and 25 from the client,
// the twin's answers and the resync requests in the messages back, and the twins going
// with the server's Lua state.
#include "Studio/Server/ClientContext.h"
#include "Studio/Server/Server.h"

#include "Core/Asset/Asset.h"
#include "Core/Asset/Assets.h"
#include "Core/AssetLink.h"
#include "Core/Script/FrameTime.h"
#include "Core/Script/LuaState.h"
#include "Core/Tests/LogCapture.h"
#include "Core/Text/CommandLine.h"
#include "Core/XFile.h"
#include "PUI/PuiRpc.h"
#include "Studio/Client/Common/ShellServices.h"
#include "Studio/Client/Common/UIStreamMessage.h"

#include "Core/Script/LuaBind.h"
#include "Core/Script/LuaCore.h"
#include "Core/Script/LuaDoc.h"

#include <gtest/gtest.h>
#include <lua.hpp>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace ke::studio {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTwin = R"lua(
local W = { serverRpc = true }
function W:SvStart() twinStarts = (twinStarts or 0) + 1 end
function W:Update(dt) twinUpdates = (twinUpdates or 0) + 1 end
function W:Ask(x, client) askedBy = Server.clientID; self:RPC('Answer', x * 2, client) end
return W
)lua";

class Shell final : public ShellServices {
public:
  FilePath appData;
  CommandLine commandLine{"", "KelvaneStudio"};
  FilePath GetAppDataFolder() const override { return appData; }
  const CommandLine* GetCommandLine() const override { return &commandLine; }
};

// The Server table, so that a twin can read its caller.
void RegisterServerTable(lua_State* L, bool /*clientSide*/, bool serverSide)
{
  LuaDocClass::LuaDocBegin();
  Server::LuaReg(L, serverSide);
}

class ServerWindowsTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    SetLuaStudioHook({&RegisterServerTable, nullptr});
    Assets::Get().RemoveAllSources();
    std::string tmpl = (fs::temp_directory_path() / "ke-serverwindows-XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(tmpl.data()));
    root = tmpl;
    fs::copy(std::string(KE_SOURCE_ROOT) + "/Data/ScriptSys", root + "/ScriptSys", fs::copy_options::recursive);
    fs::create_directories(root + "/Plexa/UI");
    std::ofstream(root + "/Plexa/UI/Twin.lua", std::ios::binary) << kTwin;
    shell.appData = FilePath(root);
    SetShellServices(&shell);
    Time::Get().Reset();
    ASSERT_TRUE(Assets::Get().AddSource(root + "/Plexa", "Plexa-Server", false, true, true, false));
    ASSERT_TRUE(Assets::Get().AddSource(root + "/ScriptSys", "App Data", false, false, true, false));
    twin = Assets::Get().GetAssetByPath(root + "/Plexa/UI/Twin.lua");
    ASSERT_TRUE(twin);
    twin->mSidecar.mWindows = {"Twin"};
    server = std::make_unique<Server>();
    server->SetFolders(FilePath(root + "/Plexa"), FilePath(root + "/ScriptSys"));
    server->RegisterLua();
    ASSERT_TRUE(server->GetLuaState());
    context = server->CreateClientContext(42, "Edit");
    ASSERT_TRUE(context);
    XFile drain;
    context->GetMessageToSend(drain);
  }
  void TearDown() override
  {
    context.reset();
    server.reset();
    SetLuaStudioHook({});
    Assets::Get().RemoveAllSources();
    SetShellServices(nullptr);
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  void Receive(const XFile& chunks)
  {
    XFile in = chunks;
    uint16_t chunk = 0;
    bool changed = false;
    ASSERT_TRUE(context->ReceiveMessage(in, chunk, changed));
  }
  // The chunk types of the next message to the client, with the bodies of chunk 20.
  std::vector<uint16_t> Sent(std::vector<ChunkFields>* calls = nullptr)
  {
    XFile out;
    std::vector<uint16_t> types;
    if (!context->GetMessageToSend(out)) return types;
    out.readPos = kMessagePrefixSize;
    ReadChunks(out, ChunkDirection::ToClient, [&](uint16_t type, ChunkFields& fields) {
      types.push_back(type);
      if (type == UIBufferChunk::PUIRpc && calls) calls->push_back(fields);
    });
    return types;
  }
  std::string Eval(const std::string& code)
  {
    std::string err;
    LuaState::RunResult r = server->GetLuaState()->DoScript("return tostring(" + code + ")", err);
    return err.empty() && r.Count() > 0 ? lua_tostring(server->GetLuaState()->GetL(), r.Index()) : "<error> " + err;
  }
  void Open(XFile& in, const Guid& id)
  {
    in.WriteU16(UIBufferChunk::PUIWindowOpen);
    id.Save(in);
    AssetLink link("LuaFile");
    link.mId = twin->mId;
    link.Save(in);
  }

  std::string root;
  Shell shell;
  std::shared_ptr<Asset> twin;
  std::unique_ptr<Server> server;
  std::shared_ptr<ClientContext> context;
};

TEST_F(ServerWindowsTest, ChunksDriveTheTwinAndItsAnswersGoBackToItsClient)
{
  const Guid id = Guid::Generate();
  XFile in;
  Open(in, id);
  in.WriteU16(UIBufferChunk::PUIRpc);
  id.Save(in);
  in.WriteString("Ask");
  lua_State* L = server->GetLuaState()->GetL();
  lua_pushinteger(L, 21);
  XFile args;
  ui::PuiRpc::EncodeArgs(L, lua_gettop(L) - 1, args);
  lua_pop(L, 1);
  in.WriteBytes(args.data);
  Receive(in);
  ASSERT_EQ(context->GetServerWindows().GetWindows().count(id), 1u);
  EXPECT_EQ(Eval("twinStarts"), "1");
  // The server's current caller is the sender during the call alone.
  EXPECT_EQ(Eval("askedBy"), "42");
  EXPECT_EQ(Eval("Server.clientID"), "0");
  std::vector<ChunkFields> calls;
  EXPECT_EQ(Sent(&calls), std::vector<uint16_t>{UIBufferChunk::PUIRpc});
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(std::get<Guid>(calls[0].at(0)), id);
  EXPECT_EQ(std::get<std::string>(calls[0].at(1)), "Answer");
  // 21 doubled and the server's own id of the sender.
  lua_State* S = server->GetLuaState()->GetL();
  std::vector<lb::Object> answer;
  XFile back;
  back.data = std::get<ChunkBytes>(calls[0].at(2)).bytes;
  ui::PuiRpc::DecodeArgs(S, answer, back, ui::PuiRpc::Sender::Server);
  ASSERT_EQ(answer.size(), 2u);
  answer[0].Push(S);
  answer[1].Push(S);
  EXPECT_EQ(lua_tointeger(S, -2), 42);
  EXPECT_EQ(lua_tointeger(S, -1), 42);
  lua_pop(S, 2);

  // Visibility: 0 hides, any other byte (2 here) shows; the server's late update updates
  // only visible twins.
  const struct {
    uint8_t byte;
    bool visible;
  } states[] = {{0, false}, {2, true}};
  for (const auto& s : states) {
    XFile v;
    v.WriteU16(UIBufferChunk::PUIWindowVisible);
    id.Save(v);
    v.WriteU8(s.byte);
    Receive(v);
    EXPECT_EQ(context->GetServerWindows().GetWindows().at(id).visible, s.visible) << int(s.byte);
    const std::string before = Eval("twinUpdates");
    server->LateUpdate();
    EXPECT_EQ(Eval("twinUpdates") != before, s.visible) << int(s.byte);
  }

  // A call for a window the server does not know: the client is asked to resync.
  XFile unknown;
  unknown.WriteU16(UIBufferChunk::PUIRpc);
  Guid::Generate().Save(unknown);
  unknown.WriteString("Ask");
  unknown.WriteBytes(std::string());
  Receive(unknown);
  EXPECT_EQ(Sent(), std::vector<uint16_t>{UIBufferChunk::PUIResyncWindows});

  // Chunk 19 drops the twin; nothing is sent for it.
  XFile close;
  close.WriteU16(UIBufferChunk::PUIWindowClose);
  id.Save(close);
  Receive(close);
  EXPECT_TRUE(context->GetServerWindows().GetWindows().empty());
  EXPECT_TRUE(Sent().empty());
}

TEST_F(ServerWindowsTest, ALuaResetDropsTheTwinsAndAsksTheClientToOpenThemAgain)
{
  ke::test::LogCapture log;
  XFile in;
  Open(in, Guid::Generate());
  Receive(in);
  ASSERT_EQ(context->GetServerWindows().GetWindows().size(), 1u);
  // Closing the state (a reload's first step) drops the twins while it is open and
  // marks the resync request for the next message.
  server->UnregisterLua();
  EXPECT_TRUE(context->GetServerWindows().GetWindows().empty());
  const std::vector<std::string> texts = log.Texts();
  EXPECT_NE(std::find(texts.begin(), texts.end(), "PUIServerContext::Reset: dropping 1 window(s)"), texts.end());
  const std::vector<uint16_t> types = Sent();
  EXPECT_NE(std::find(types.begin(), types.end(), UIBufferChunk::PUIResyncWindows), types.end());
  server->RegisterLua();
  // The client's new open runs the script again in the new state.
  XFile again;
  Open(again, Guid::Generate());
  Receive(again);
  EXPECT_EQ(context->GetServerWindows().GetWindows().size(), 1u);
  EXPECT_EQ(Eval("twinStarts"), "1");
}

} // namespace
} // namespace ke::studio
