// ke::studio::ClientSide: the client side of the studio as the application shell drives it
// (created at start-up in a client build, stepped every frame, closed at shut-down).
// The concrete ke::studio::Client implements it and installs its maker with SetClientMaker; until
// then a client build runs without a client side and every client step is skipped.
#pragma once

#include "Core/File/ChangedFile.h"
#include "Core/File/FilePath.h"
#include "Core/Math/Frustum.h"
#include "Core/Guid.h"
#include "Core/Math/Vector.h"
#include "Scene/PointLight.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ke {
class LuaState;
union Event;
} // namespace ke

namespace ke::scene {
class Component;
} // namespace ke::scene

namespace ke::studio {

class FirstScene;
struct CaptureRequest;
struct CaptureTargetBounds;
struct MemoryStatsRecord;
class VRDrive;

class ClientSide {
public:
  virtual ~ClientSide() = default;

  virtual void SetPlexaURL(const std::string& url) = 0;
  // The window's size, the 3D view's on-screen size and the size the view is rendered at.
  virtual void SetScreenSizes(const TVector2<uint32_t>& windowSize, const Vec2f& viewportSize,
                              const Vec2f& renderSize) = 0;
  virtual void Init(bool alsoHostsServer) = 0;
  virtual void OnUniversalLink(const std::string& url) = 0;
  // The platform events of the frame after the input state saw them, and the app's
  // background and foreground transitions (the update body's platform dispatch).
  virtual void OnSDLEvent(const Event& event) = 0;
  virtual void OnAppBackground() = 0;
  virtual void OnAppForeground() = 0;
  // The status line of the AI session start; its first token up to ':' is the outcome.
  virtual std::string StartAISession() = 0;
  virtual void OnClose() = 0;
  virtual void Shutdown() = 0;

  virtual void EarlyUpdate() = 0;
  virtual void FixedUpdate() = 0;
  virtual void PreUpdate() = 0;
  virtual void Update() = 0;
  virtual void LateUpdate() = 0;

  virtual bool IsConnected() const = 0;
  // Connected, its world loaded and its plexa's scripts running.
  virtual bool IsFullyStarted() const { return false; }
  virtual bool TakePendingPlexaUrl() = 0;
  virtual void ConnectToPendingPlexaUrl() = 0;
  virtual void SetFirstScene(FirstScene* world) = 0;
  virtual ChangedFileList GetChangedFiles() = 0;
  virtual void HandleChangedFiles(const ChangedFileList& files) = 0;

  // Fields the frame reads: the frame counter (the render path's frame is this + 1),
  // whether a VR device runs, the value kept for scene rendering.
  virtual uint64_t GetFrameCounter() const = 0;
  // Counts the resets of the client's scene (0 without one).
  virtual uint64_t GetSceneGeneration() const { return 0; }
  virtual bool HasVRDevice() const = 0;
  // The client's VR drive (null in a client without one), and the device creation from
  // the option "vr" during video start-up: true when a device exists afterwards.
  virtual VRDrive* GetVRDrive() { return nullptr; }
  virtual bool CreateVRFromCommandLine() { return false; }
  // Rendering. The 3D view panel in pixels (left, top, right, bottom; all 0 when hidden),
  // the active scene camera's frustum (false without one), and the client's scene and UI
  // passes of one view.
  virtual void GetViewPanelRect(int32_t& left, int32_t& top, int32_t& right, int32_t& bottom) const
  {
    left = top = right = bottom = 0;
  }
  virtual bool GetActiveCameraFrustum(Frustum& /*out*/) const { return false; }
  virtual void RenderClientScene(uint32_t /*view*/) {}
  virtual void RenderUI() {}
  virtual bool HasScreenshotRequest() const { return false; }
  virtual uint64_t GetSceneRenderingValue() const = 0;
  // The native soak test's Lua-reset request.
  virtual void RequestLuaReset() = 0;

  // The capture view copied into the client's scene every update.
  virtual void SetCaptureView(bool overrideCamera, const Vec3f& position, const Vec3f& angles) = 0;

  // Screen captures (Studio/Assistant/CaptureRequest.h): the pending request (false when none),
  // its picture (encoded bytes) or its failure.
  virtual bool GetScreenshotRequest(CaptureRequest& /*out*/) const { return false; }
  virtual void DeliverScreenshot(const std::vector<uint8_t>& /*bytes*/) {}
  virtual void FailScreenshotRequest(const std::string& /*error*/) {}
  // The client's scene: whether one exists, and the bounds of a capture target in it
  // (false with the error text when it cannot be framed).
  virtual bool HasScene() const { return false; }
  virtual bool FindCaptureTarget(const Guid& /*id*/, float /*hintRadius*/, bool /*useFallback*/,
                                 const Vec3f& /*fallbackPosition*/, CaptureTargetBounds& /*out*/,
                                 std::string& /*error*/)
  {
    return false;
  }
  // Statistics (Core/MemoryStats.h): the client's own entries and its scene's.
  virtual void AddStats(MemoryStatsRecord& /*record*/) {}

  // What the engine script table reads of the client: its id on the server (false
  // while it has none), its Lua state (null while closed) and its script folders.
  virtual bool GetClientID(int64_t& /*id*/) const { return false; }
  virtual LuaState* GetLuaState() { return nullptr; }
  virtual FilePath GetPlexaFolder() const { return {}; }
  virtual FilePath GetSysScriptsFolder() const { return {}; }
  // The client scene's active particle systems (its own and the server's) and its
  // point-light records (its own and the server's), for the frame's particle drawing and
  // lights; both lists are emptied first and stay empty without a scene.
  virtual void CollectActiveParticles(std::vector<std::shared_ptr<scene::Component>>& out) { out.clear(); }
  virtual void CollectPointLights(std::vector<scene::PointLightRecord>& out) { out.clear(); }
  // Asks the server for an asset's thumbnail (a script found none here).
  virtual void RequestThumbnail(const Guid& /*id*/) {}
  // A script of the user's saved a script's metadata into the sidecar at sidecarPath
  // (its text as written): the studio's own client sends one of its plexa copy to the
  // server, whose plexa is the user's, as it sends its edits of scripts.
  virtual void OnScriptMetadataSaved(const std::string& /*sidecarPath*/, const std::string& /*text*/) {}
  virtual void AddSceneMemoryStats(MemoryStatsRecord& /*record*/) {}
};

using ClientMaker = std::function<std::unique_ptr<ClientSide>()>;

// The maker the start-up uses to construct the client side; empty until installed.
inline ClientMaker& GetClientMaker()
{
  static ClientMaker maker;
  return maker;
}
inline void SetClientMaker(ClientMaker maker) { GetClientMaker() = std::move(maker); }

} // namespace ke::studio
