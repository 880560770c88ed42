// The client's tests: a stand-in shell on a temporary folder (app data, user data), the
// fixture that installs it, and a bounded wait.
#pragma once

#include "Core/Asset/Asset.h"
#include "Core/KEType.h"
#include "Core/Script/LuaCore.h"
#include "Core/Script/LuaDoc.h"
#include "Core/Text/CommandLine.h"
#include "Core/Tests/LogCapture.h"
#include "Core/Tests/TestRegistry.h"
#include "Core/Text/StringUtils.h"
#include "Core/XFile.h"
#include "Network/Stream/TcpServer.h"
#include "Studio/Client/Client.h"
#include "Studio/Client/Common/ShellServices.h"
#include "Studio/Client/Common/UIStreamMessage.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace ke::studio::clienttest {

namespace fs = std::filesystem;

// How many of the captured lines hold what.
inline size_t CountLines(const ke::test::LogCapture& log, const std::string& what)
{
  size_t n = 0;
  for (const std::string& line : log.Texts()) n += line.find(what) != std::string::npos;
  return n;
}

// A server's sidecar names its file: the client's sources, which write sidecars, would
// otherwise put the name in and find the next copy of the same sidecar changed.
inline std::string SidecarBytes(const Guid& id, uint16_t type, const std::string& fileName = {})
{
  AssetSidecar sidecar;
  sidecar.mId = id;
  sidecar.mType = type;
  sidecar.mFile = fileName;
  XFile file;
  sidecar.Save(file);
  return file.data;
}

struct BundleEntry {
  std::string path;
  std::string text;
  Guid id = Guid::Generate();
  uint16_t type = 152;
};

// The LuaScripts chunk of the server: one zstd frame of (sidecar, path, text) entries.
inline ChunkFields Bundle(uint32_t generation, const std::vector<BundleEntry>& entries)
{
  XFile plain;
  for (const BundleEntry& e : entries) {
    plain.data += SidecarBytes(e.id, e.type, ke::GetFileName(e.path));
    plain.WriteString(e.path);
    plain.WriteString(e.text);
  }
  XFile packed;
  EXPECT_TRUE(XFile::CompressZstd(plain.data, packed, 3));
  return {generation, static_cast<uint32_t>(entries.size()), uint8_t{1}, ChunkBytes{packed.data}};
}

// A server's stream end on loopback that the test drives record by record.
inline std::unique_ptr<network::TcpServer> MakeEnd(const char* name, uint32_t version, uint16_t port = 0)
{
  network::TcpServer::Options options;
  options.bindAddress = "127.0.0.1";
  return network::TcpServer::Create(name, version, port, true, {4, 0}, nullptr, false, nullptr, options);
}

// A client's audio device mixes on OpenAL's null driver here: nothing reaches a sound
// card, and every machine opens the same device.
inline const bool kNullAudioDriver = [] {
  setenv("ALSOFT_DRIVERS", "null", 0);
  return true;
}();

// Runs a chunk on the state and gives its one result as text ("error: ..." when it raises),
// the stack left as it was.
inline std::string RunLua(lua_State* L, const std::string& code)
{
  const int top = lua_gettop(L);
  std::string out;
  if (luaL_loadstring(L, code.c_str()) != LUA_OK || lua_pcall(L, 0, 1, 0) != LUA_OK) {
    out = std::string("error: ") + lua_tostring(L, -1);
  } else {
    out = luaL_tolstring(L, -1, nullptr);
    lua_pop(L, 1);
  }
  lua_settop(L, top);
  return out;
}

class TestShell final : public ShellServices {
public:
  explicit TestShell(fs::path dir) : mDir(std::move(dir)) {}
  FilePath GetAppDataFolder() const override { return FilePath(mDir / "app"); }
  FilePath GetUserDataFolder() const override { return FilePath(mDir / "user"); }
  const CommandLine* GetCommandLine() const override { return options.get(); }
  void SetStatus(const std::string& text) override { statuses.push_back(text); }
  void RequestExitApp(const std::string& reason) override
  {
    if (exitReason.empty()) exitReason = reason;
  }
  void CopyPlexaAIFiles(const FilePath& target, bool withLogHooks) override
  {
    aiCopies.push_back(target.ToString() + (withLogHooks ? " +hooks" : ""));
  }
  bool RequestPlatform(uint32_t kind) override
  {
    platformRequests.push_back(kind);
    return false;
  }
  std::shared_ptr<Dispatcher> GetFrameTaskDispatcher() const override { return frameTasks; }
  std::unordered_map<std::string, double> GetMainDispatcherStats() const override { return dispatcherStats; }
  CameraState GetViewCamera() const override { return viewCamera; }
  void AddProfilerPhase(const std::string& name) override { phases.push_back(name); }
  // With ports set the client joins them as the in-process server's.
  bool HostsServer() const override { return localUIPort != 0; }
  bool UsesLocalServerPorts() const override { return localUIPort != 0; }
  bool GetInProcessServerPorts(uint16_t& voxelPort, uint16_t& uiPort) const override
  {
    voxelPort = localVoxelPort;
    uiPort = localUIPort;
    return localUIPort != 0;
  }
  bool ReadServerPorts(uint16_t& voxelPort, uint16_t& uiPort) const override
  {
    voxelPort = uiPort = portsFileReadable ? 4000 : 0;
    return portsFileReadable;
  }
  bool IsStandaloneApp() const override { return standalone; }
  bool IsAppHidden() const override { return appHidden; }
  bool HoldsScriptsForInitialSync() const override { return holdScripts; }
  void DeleteServerPortsFile() override { events.push_back("delete ports file"); }
  bool InitMCP(bool serverSide) override
  {
    events.push_back(serverSide ? "mcp server" : "mcp client");
    return true;
  }
  MCP* GetMCP() override { return mcp; }
  std::vector<std::string> GetShaderErrorLines() const override { return shaderLines; }
  std::shared_ptr<render::ShaderTranslationService> GetShaderTranslation() const override { return shaderTranslation; }
  std::string GetSceneLoadProblem() const override { return sceneProblem; }
  void SetScriptLoadProblem(bool serverSide, const std::string& text) override
  {
    (serverSide ? serverScriptProblem : clientScriptProblem) = text;
  }
  std::string GetScriptLoadProblem() const override
  {
    return clientScriptProblem.empty() || serverScriptProblem.empty() ? clientScriptProblem + serverScriptProblem
                                                                      : clientScriptProblem + "; " + serverScriptProblem;
  }
  void SetWorldFilesProblem(const std::string& text) override { worldFilesProblem = text; }
  void SetServerSilence(const std::string& text) override { serverSilence = text; }
  std::string sceneProblem, clientScriptProblem, serverScriptProblem, worldFilesProblem, serverSilence;
  std::shared_ptr<render::ShaderTranslationService> shaderTranslation;
  MCP* mcp = nullptr;
  std::vector<std::string> shaderLines;
  bool portsFileReadable = false;
  bool standalone = false;
  std::vector<std::string> events;
  std::shared_ptr<Dispatcher> frameTasks;
  std::unordered_map<std::string, double> dispatcherStats;
  uint16_t localVoxelPort = 0, localUIPort = 0;
  std::unique_ptr<CommandLine> options;
  std::string exitReason;
  std::vector<std::string> statuses;
  std::vector<std::string> aiCopies;
  bool appHidden = false;
  bool holdScripts = false;
  std::vector<uint32_t> platformRequests;
  std::vector<std::string> phases;
  CameraState viewCamera;

private:
  fs::path mDir;
};

template <typename F>
bool WaitFor(F condition, double seconds)
{
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

// Runs the client's frames (early and late update) until done holds or seconds pass.
template <typename F>
bool RunFrames(Client& client, F done, double seconds)
{
  return WaitFor(
    [&] {
      client.EarlyUpdate();
      client.LateUpdate();
      return done();
    },
    seconds);
}

// The folder of the client's plexa id opened as a Hello opens it: listed off the frame,
// moved to once the listing is done.
inline void OpenNamedWorld(Client& client)
{
  client.InitPlexaClient();
  WaitFor([&] { return client.FinishWorldOpening(); }, 60.0);
}

// A server's two stream ends on loopback and the real client joined to them as the
// in-process server's (through the test shell's ports), or as a world's server over the
// network (the client's scripts are then the world's); the test sends the UI end's
// messages itself.
class LoopbackWorld {
public:
  // With remoteHost the client reaches the ends as a world's server over the network
  // (-server-ip remoteHost, the ends on a port and the next), its scripts a world's.
  explicit LoopbackWorld(TestShell& shell, const std::string& remoteHost = {}) : mShell(shell)
  {
    if (remoteHost.empty()) {
      mVoxel = MakeEnd("voxel-stream", 41);
      mUI = MakeEnd("scene-stream", 97);
    } else {
      // The UI stream's port is the next one: a free pair, tried until one is.
      for (uint32_t attempt = 0; attempt < 200 && !mUI; ++attempt) {
        const auto port = static_cast<uint16_t>(20000 + (std::random_device()() % 40000));
        mVoxel = MakeEnd("voxel-stream", 41, port);
        if (mVoxel) mUI = MakeEnd("scene-stream", 97, static_cast<uint16_t>(port + 1));
      }
    }
    if (!mVoxel || !mUI) return;
    if (remoteHost.empty()) {
      mShell.localVoxelPort = mVoxel->GetPort();
      mShell.localUIPort = mUI->GetPort();
    } else {
      mRemote = true;
      mShell.options = std::make_unique<CommandLine>(
        "-server-ip " + remoteHost + " -server-port " + std::to_string(mVoxel->GetPort()), "studio");
    }
    client = std::make_unique<Client>();
    client->Init(remoteHost.empty());
    client->Connect();
    connected = Frames([] { return GetSceneStreamSlot()->GetState() == network::ClientConnectionState::Connected; });
    std::vector<uint64_t> ids;
    mUI->GetClientIds(ids);
    // One client joined, or none the test may send to.
    if (ids.size() == 1) mClientId = ids[0];
    else connected = false;
  }
  ~LoopbackWorld()
  {
    client.reset();
    mShell.localVoxelPort = mShell.localUIPort = 0;
    if (mRemote) mShell.options.reset();
  }
  uint16_t Port() const { return mVoxel ? mVoxel->GetPort() : 0; }
  // The user leaves and joins again: the client's own connect, its new id the ends gave.
  bool Rejoin()
  {
    client->DisconnectByUser();
    Frames([] { return GetSceneStreamSlot()->GetState() != network::ClientConnectionState::Connected; }, 5.0);
    std::vector<uint64_t> before;
    mUI->GetClientIds(before);
    client->Connect();
    connected = Frames([&] {
      std::vector<uint64_t> ids;
      mUI->GetClientIds(ids);
      return GetSceneStreamSlot()->GetState() == network::ClientConnectionState::Connected && ids.size() == 1 &&
             ids != before;
    });
    std::vector<uint64_t> ids;
    mUI->GetClientIds(ids);
    if (ids.size() == 1) mClientId = ids[0];
    return connected;
  }

  template <typename F>
  bool Frames(F done, double seconds = 30.0)
  {
    return RunFrames(*client, done, seconds);
  }
  // One binary message from the UI end to the client.
  bool SendUI(XFile message)
  {
    return mUI->SendMsg(mClientId, NetMsgType::Binary, network::MessagePriority::Sync, std::move(message));
  }
  network::TcpServer& UI() { return *mUI; }

  std::unique_ptr<Client> client;
  bool connected = false;

private:
  std::unique_ptr<network::TcpServer> mVoxel, mUI;
  TestShell& mShell;
  uint64_t mClientId = 0;
  bool mRemote = false;
};

class ClientTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    // The client's UI manager keeps its theme in engine values: their types must be known.
    ke::test::EnsureBuiltinTypes();
    std::string pattern = (fs::temp_directory_path() / "ke_client_XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    mDir = pattern;
    fs::create_directories(mDir / "app/ScriptSys");
    std::ofstream(mDir / "app/ScriptSys/kelvane.code-workspace") << "{}\n";
    mShell = std::make_unique<TestShell>(mDir);
    SetShellServices(mShell.get());
  }
  void TearDown() override
  {
    SetShellServices(nullptr);
    std::error_code ec;
    fs::remove_all(mDir, ec);
  }
  fs::path User() const { return mDir / "user"; }
  fs::path App() const { return mDir / "app"; }

  fs::path mDir;
  std::unique_ptr<TestShell> mShell;
};

// The client state's registration in the tests: the core, the classes the Client table's
// documentation names (the core's Random names "Box", the thumbnail capture "Object"; both
// bound with the scene; the sky and drawing members "Asset" and "AssetLink", bound with the
// assets), the Client table and its permission enum.
inline void RegisterClientApi(lua_State* L, bool clientSide, bool /*serverSide*/)
{
  LuaDocClass::LuaDocBegin();
  LuaReg_Core(L, clientSide);
  for (const char* name : {"Box", "Object", "Asset", "AssetLink"}) LuaDocClass(name, true, true, false).Register(L);
  Client::LuaReg(L, clientSide);
  LuaRegEnum(L, KETYPE_ClientPermission);
  LuaDocClass::LuaDocEnd();
}

} // namespace ke::studio::clienttest
