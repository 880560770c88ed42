// ke::studio::ShellServices: what the server and client sides need of the application
// shell, as one interface. The sides live below the shell and never include it; the
// shell implements this and installs it at start-up (SetShellServices) before it makes
// either side. Without an installation (tests of a side alone) GetShellServices gives a
// stand-in with empty folders, no options and no exit request.
#pragma once

#include "Core/File/FilePath.h"
#include "Core/Guid.h"
#include "Core/Math/Frustum.h"
#include "Network/Stream/ConnectionSettings.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace ke {
class CommandLine;
class Dispatcher;
namespace lb {
class Object;
}
namespace scene {
class Scene;
}
namespace render {
class ShaderTranslationService;
}
} // namespace ke

namespace ke::studio {

class MCP;

// Copies the coding assistant's support files that ship in appData's "Sdk/Plexa" into a
// plexa folder: the editor workspace (never replacing one), the script API annotations,
// the agent instructions and skills, the "kelvo" tool (built-in texts when its files are
// missing) and, with log hooks, the agents' log hook scripts and settings; without them
// the hook settings are removed. A missing SDK folder is logged and copies nothing.
void CopyPlexaAIFiles(const FilePath& appData, const FilePath& target, bool withLogHooks);
// The top-level names CopyPlexaAIFiles writes in a plexa folder: the client's own files,
// which nothing a server sends may replace (a server's "kelvo" would be the program the
// user's next "./kelvo" runs).
const std::vector<std::string>& ClientOwnPlexaNames();

class ShellServices {
public:
  virtual ~ShellServices() = default;

  // The run's folders: beside the executable, the persist folder (empty when none),
  // the common assets and the user's data folder.
  virtual FilePath GetAppDataFolder() const { return {}; }
  virtual FilePath GetPersistFolder() const { return {}; }
  virtual FilePath GetCommonAssetsFolder() const { return {}; }
  virtual FilePath GetUserDataFolder() const { return {}; }
  // The process's option store (null without one).
  virtual const CommandLine* GetCommandLine() const { return nullptr; }
  // The queue whose posted tasks the frame thread runs once per frame (none without a
  // shell): the voxel streaming core answers the client's voxel stream states there.
  virtual std::shared_ptr<Dispatcher> GetFrameTaskDispatcher() const { return {}; }

  // The status text shown while starting, and the exit request (the first reason wins).
  virtual void SetStatus(const std::string& /*text*/) {}
  // Why the server side of this process runs without its scene file; empty once a scene
  // file loads. A client of the same process shows it over its view.
  virtual void SetSceneLoadProblem(const std::string& /*text*/) {}
  virtual std::string GetSceneLoadProblem() const { return {}; }
  // The first script of a side that failed to compile or load, as "<file>:<line>:
  // <message>" (empty once its scripts load); the status and a client's view say it.
  virtual void SetScriptLoadProblem(bool /*serverSide*/, const std::string& /*text*/) {}
  // Every side's standing failure of this process, the client's first ("; " between).
  virtual std::string GetScriptLoadProblem() const { return {}; }
  // "no whole message has come from the server for N s" while a joined server is silent
  // (its bytes may still be arriving), empty once it sends again; the status says it.
  virtual void SetServerSilence(const std::string& /*text*/) {}
  // Why the joined world's files could not be stored (its store ran out of room; empty
  // while none stands); the status says it, as a script failure.
  virtual void SetWorldFilesProblem(const std::string& /*text*/) {}
  virtual void RequestExitApp(const std::string& /*reason*/) {}
  virtual void AddProfilerPhase(const std::string& /*name*/) {}

  // The settings of the two server ends, read from the connection options: the UI
  // stream's ("scene-stream") and the voxel stream's, which shares its connection and
  // ticket settings.
  virtual StreamSettings GetUIStreamSettings() const { return StreamSettings(StreamSettings::NoOptions{}); }
  virtual StreamSettings GetVoxelStreamSettings() const;
  // A server started by a standalone desktop app as its local server.
  virtual bool IsStandaloneServer() const { return false; }

  // What the client side reads of the process: whether it hosts the server side too,
  // whether it runs next to a local server (then it takes that server's ports), the
  // ports of the server ends in this process (false when none listens) and the ports
  // file a local server wrote (false when it cannot be read).
  virtual bool HostsServer() const { return false; }
  virtual bool UsesLocalServerPorts() const { return false; }
  virtual bool GetInProcessServerPorts(uint16_t& /*voxelPort*/, uint16_t& /*uiPort*/) const { return false; }
  virtual bool ReadServerPorts(uint16_t& /*voxelPort*/, uint16_t& /*uiPort*/) const { return false; }
  // A process hosting both sides: its own client's session, which the server's voxel
  // stream spares from its acknowledgment deadline (that client shows the server's world
  // and never takes its voxel stream).
  virtual void SpareOwnClientSession(const Guid& /*session*/) {}
  // The standalone desktop app: a client-only process that finds or launches its local
  // server. The ports file of an earlier server run is deleted before a launch.
  virtual bool IsStandaloneApp() const { return false; }
  // The context's hidden-app flag: the window is minimised or hidden, or the app is in the
  // background.
  virtual bool IsAppHidden() const { return false; }
  // The context's switch that holds scripts, sync messages and the shader reload until the
  // initial asset sync ends; off unless a shell turns it on.
  virtual bool HoldsScriptsForInitialSync() const { return false; }
  virtual void DeleteServerPortsFile() {}
  // Starts the assistant bridge for one side when it is not running yet; the bridge when
  // one runs (null otherwise), whose hosting side drives it each frame.
  virtual bool InitMCP(bool /*serverSide*/) { return false; }
  virtual MCP* GetMCP() { return nullptr; }
  // The shader failures as the assistant bridge reports them, one line each.
  virtual std::vector<std::string> GetShaderErrorLines() const { return {}; }
  // The process's shader translation service, shared with the renderer (null before video).
  virtual std::shared_ptr<render::ShaderTranslationService> GetShaderTranslation() const { return nullptr; }

  // The client's shell steps: the assistant's support files copied into a plexa folder
  // and the shell's platform request of the given kind (false when refused).
  virtual void CopyPlexaAIFiles(const FilePath& target, bool withLogHooks)
  {
    studio::CopyPlexaAIFiles(GetAppDataFolder(), target, withLogHooks);
  }
  virtual bool RequestPlatform(uint32_t /*kind*/) { return false; }
  // The application window's display scale (1 without a window) and its safe area in
  // window pixels (x0, y0, x1, y1; all zero when the whole window is safe).
  virtual float GetDisplayScale() const { return 1.0f; }
  virtual std::array<int, 4> GetSafeArea() const { return {0, 0, 0, 0}; }
  // The camera the studio selected for the frame (VR, client camera or server view);
  // a default pose without a shell.
  virtual CameraState GetViewCamera() const { return {}; }
  // The application window's native handle (0 without a window), handed to a VR device.
  virtual uint64_t GetNativeWindowHandle() const { return 0; }
  // The loading-results dispatcher's task seconds of the last frame, by task name.
  virtual std::unordered_map<std::string, double> GetMainDispatcherStats() const { return {}; }
  // The studio's capture of one object's thumbnail (scene the calling side's, target an
  // Object or nil, opts a table or nil): the path of the file it will write, or ""
  // (logged) when there is no capture.
  virtual std::string RequestObjectThumbnail(scene::Scene* scene, const lb::Object& target, const lb::Object& opts);
  // The same for a voxel file asset's thumbnail beside the asset (asset an Asset).
  virtual std::string RequestAssetThumbnail(scene::Scene* scene, const lb::Object& asset, const lb::Object& opts);
};

ShellServices& GetShellServices();
// Installs the shell's services (null puts the stand-in back); the caller keeps them alive.
void SetShellServices(ShellServices* services);

// The voxel stream's settings derived from the UI stream's: "voxel-stream", version 41,
// port 57313 (or server-port + 0 when the options name one).
StreamSettings MakeVoxelStreamSettings(const StreamSettings& uiStream, const CommandLine* commandLine);

} // namespace ke::studio
