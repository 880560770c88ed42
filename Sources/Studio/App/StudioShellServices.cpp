// The shell's side of ke::studio::ShellServices: the sides read the run's folders,
// options, status and exit request through it, never through Studio/App itself.
#include "AppStartupProfiler.h"
#include "Network/Stream/ConnectionSettings.h"
#include "Context.h"
#include "KE.h"
#include "Studio.h"

#include "Core/Text/CommandLine.h"
#include "Studio/Client/Common/ShellServices.h"
#include "Studio/Server/ServerSide.h"

namespace ke::studio {

namespace {

// Keeps no fields of its own: a call looks the state up at that moment, mostly in GetContext(), so
// a caller sees the present value and one shared instance serves them all. Pointers handed out are
// borrowed from the context; strings, maps and settings come back as values the caller owns.
class StudioShellServices final : public ShellServices {
public:
  FilePath GetAppDataFolder() const override { return GetContext().mAppDataPath; }
  FilePath GetPersistFolder() const override { return GetContext().mPersistPath; }
  FilePath GetCommonAssetsFolder() const override { return GetContext().mCommonAssetsPath; }
  FilePath GetUserDataFolder() const override { return GetContext().mUserDataPath; }
  const CommandLine* GetCommandLine() const override { return GetContext().mCommandLine; }
  float GetDisplayScale() const override { return GetPublishedDisplayScale(); }
  // The published area is a position and a size.
  std::array<int, 4> GetSafeArea() const override
  {
    // With a published {10, 20, 300, 200} the caller gets {10, 20, 310, 220}: left, top, right,
    // bottom. Code that wants a width must subtract again.
    const std::array<int32_t, 4> a = GetPublishedSafeArea();
    return {a[0], a[1], a[0] + a[2], a[1] + a[3]};
  }
  // The loading-results queue, drained on the frame thread every frame: the frame
  // dispatcher itself runs only its frame function and drops posted tasks.
  std::shared_ptr<Dispatcher> GetFrameTaskDispatcher() const override
  {
    return GetContext().mLoadingResultsDispatcher;
  }
  void SetStatus(const std::string& text) override { GetContext().SetStatus(text); }
  void SetSceneLoadProblem(const std::string& text) override { GetContext().SetSceneLoadProblem(text); }
  std::string GetSceneLoadProblem() const override { return GetContext().GetSceneLoadProblem(); }
  void SetScriptLoadProblem(bool serverSide, const std::string& text) override
  {
    GetContext().SetScriptLoadProblem(serverSide, text);
  }
  std::string GetScriptLoadProblem() const override { return GetContext().GetScriptLoadProblem(); }
  void SetServerSilence(const std::string& text) override { GetContext().SetServerSilence(text); }
  void SetWorldFilesProblem(const std::string& text) override { GetContext().SetWorldFilesProblem(text); }
  void RequestExitApp(const std::string& reason) override { GetContext().RequestExitApp(reason); }
  void AddProfilerPhase(const std::string& name) override { GetAppStartupProfiler().AddPhase(name); }

  StreamSettings GetUIStreamSettings() const override
  {
    const Context& context = GetContext();
    // Built afresh from the command line on every call. The override below comes after the
    // constructor, so it wins over whatever the options set for noConnectionTicket.
    StreamSettings settings(context.mCommandLine, context.mStandalone, context.mUseServerPortsFile);
    // A process hosting both sides runs its ends without the ticket check, as the
    // standalone app does: its own client can get no platform ticket.
    if (Context::IsClientApp() && Context::IsServerApp()) settings.noConnectionTicket = true;
    return settings;
  }

  bool IsStandaloneServer() const override
  {
    // The context may hold no command line; that reads as "option not given", hence false.
    const CommandLine* cmd = GetContext().mCommandLine;
    return cmd && cmd->HasOption("standalone-server");
  }

  bool HostsServer() const override { return Context::IsServerApp(); }
  bool UsesLocalServerPorts() const override { return GetContext().mUseServerPortsFile; }
  void SpareOwnClientSession(const Guid& session) override
  {
    // Does nothing in a process that has no server.
    if (ServerSide* server = GetContext().mServer) server->SpareOwnClientSession(session);
  }
  bool GetInProcessServerPorts(uint16_t& voxelPort, uint16_t& uiPort) const override
  {
    const ServerSide* server = GetContext().mServer;
    // Both ports are written only when the result is true. A server that exists but does not
    // listen yet counts as none, so callers must test the result before they use the ports.
    if (!server || !server->IsUIStreamListening()) return false;
    voxelPort = server->GetVoxelStreamPort();
    uiPort = server->GetUIStreamPort();
    return true;
  }
  bool ReadServerPorts(uint16_t& voxelPort, uint16_t& uiPort) const override
  {
    return GetContext().ReadServerPorts(voxelPort, uiPort);
  }
  bool IsStandaloneApp() const override { return GetContext().IsStandaloneApp(); }
  bool IsAppHidden() const override { return GetContext().mAppHidden; }
  bool HoldsScriptsForInitialSync() const override { return GetContext().mHoldScriptsForInitialSync; }
  void DeleteServerPortsFile() override { GetContext().DeleteServerPortsFile(); }
  // The context keeps ownership. Null until InitMCP has set up the bridge, so the result needs a
  // check.
  MCP* GetMCP() override { return GetContext().mMCP.get(); }
  std::vector<std::string> GetShaderErrorLines() const override { return GetContext().LogShaderErrors(); }
  std::shared_ptr<render::ShaderTranslationService> GetShaderTranslation() const override
  {
    return Studio::GetShaderTranslation();
  }
  bool InitMCP(bool serverSide) override
  {
    // Once per process: a second AI session reuses the running bridge.
    if (GetContext().mMCP) return true;
    // Reached only while no bridge exists. Once one does, serverSide is ignored and the running
    // bridge stays as it was first set up.
    return GetContext().InitMCP(serverSide);
  }
  bool RequestPlatform(uint32_t kind) override
  {
    // Only the kind is filled in; the other fields of the request keep their defaults.
    PlatformRequest request;
    request.kind = kind;
    return Studio::RequestPlatform(request);
  }
  CameraState GetViewCamera() const override { return GetContext().mSceneRendering.mViewCamera; }
  uint64_t GetNativeWindowHandle() const override { return GetContext().mNativeWindowHandle; }
  std::unordered_map<std::string, double> GetMainDispatcherStats() const override
  {
    // The map is copied on return, so the caller holds a snapshot that later frames do not change.
    return GetContext().mLoadingTaskStats;
  }
  std::string RequestObjectThumbnail(scene::Scene* scene, const lb::Object& target, const lb::Object& opts) override
  {
    // The path comes back before the file is written: the request still has to pass its warm-up
    // frames and readback. An empty string means it was refused. The same holds for
    // RequestAssetThumbnail below.
    return LuaRequestObjectThumbnail(scene, target, opts);
  }
  std::string RequestAssetThumbnail(scene::Scene* scene, const lb::Object& asset, const lb::Object& opts) override
  {
    return LuaMakeAssetThumbnail(scene, asset, opts);
  }
};

} // namespace

void Studio::InstallShellServices()
{
  // A function-local static is built on the first call and lives until the process ends, so the
  // pointer handed over does not dangle. Calling this again installs the same object.
  static StudioShellServices services;
  SetShellServices(&services);
}

} // namespace ke::studio
