// The client's pre-update (probes, script rebuild, the stalled sync, the debounced shader
// reload, the compile report and the input routing between the UI and the game), its
// update, the VR frame step and the UI render entry.
#include "Client.h"
#include "ClientStudioHooks.h"

#include "Core/Log/KELog.h"
#include "Core/Log/Log.h"
#include "Core/Misc/ScopeTimeGuard.h"
#include "Core/Script/LuaState.h"
#include "Core/Text/CommandLine.h"
#include "Core/UI/Event.h"
#include "Core/UI/Input.h"
#include "PUI/Manager/UI.h"
#include "PUI/UIRenderer.h"
#include "PUI/Widget/Widget.h"
#include "PUI/Window/DrawList.h"
#include "Render/Backend/Common/ViewConstants.h"
#include "Render/PreRender/PreRender.h"
#include "Render/PreRender/Scene/Effect.h"
#include "Scene/Scene.h"
#include "Studio/Client/Common/HttpLua.h"
#include "Studio/Client/Common/HttpProbes.h"
#include "Studio/Client/Common/ShellServices.h"
#include "Studio/Kelvane/FirstScene.h"
#include "Studio/VR/VRDrive.h"

namespace ke::studio {

namespace {

class Scope {
public:
  Scope(const char* name, bool accumulate) : mName(name), mAccumulate(accumulate) { KELog::ScopeBegin(mName); }
  ~Scope() { mAccumulate ? KELog::ScopeEndAccumulate(mName) : KELog::ScopeEnd(mName); }
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

private:
  const char* mName;
  bool mAccumulate;
};

ClientStudioHooks gNoHooks;
ClientStudioHooks* gHooks = nullptr;

} // namespace

ClientStudioHooks& GetClientStudioHooks() { return gHooks ? *gHooks : gNoHooks; }
void SetClientStudioHooks(ClientStudioHooks* hooks) { gHooks = hooks; }

// The reset and world-switch probes' view of the client.
class ClientProbeOwner final : public HttpProbeOwner {
public:
  explicit ClientProbeOwner(Client& client) : mClient(client) {}
  bool IsReady() const override { return mClient.IsConnected() && mClient.GetClientScene() != nullptr; }
  HttpLua& GetHttpLua() override { return mClient.GetHttp().GetRequests(); }
  uint32_t GetScriptGeneration() const override { return mClient.GetLuaStateTag(); }
  FilePath GetUserDataFolder() const override { return GetShellServices().GetUserDataFolder(); }
  void RequestScriptReload() override { mClient.RequestLuaReset(); }
  void SwitchPlexa(const std::string& url) override { mClient.SwitchPlexa(url); }

private:
  Client& mClient;
};

void Client::PreUpdate()
{
  // 1. HTTP lifetime probes, set up from the options on the first frame.
  if (!mProbeOwner) {
    mProbeOwner = std::make_unique<ClientProbeOwner>(*this);
    const CommandLine* options = GetShellServices().GetCommandLine();
    const int64_t worldSwitch = options ? options->GetOptionInt64("show-http-world-switch-test-port", 0) : 0;
    const int64_t reset = options ? options->GetOptionInt64("show-http-reset-test-port", 0) : 0;
    const std::string url = options ? options->GetOption("show-http-world-switch-test-url", "localhost") : "localhost";
    mResetProbe = std::make_unique<HttpResetProbe>(reset, worldSwitch, url);
  }
  if (mResetProbe->IsActive()) mResetProbe->Step(*mProbeOwner, Now());
  // 2. Script rebuild: acted on at most once a frame, however often it was asked for.
  // Not while the server's script files are on their way to disk: the request waits.
  if (mReloadLuaRequested && mClientScene && !mReceiver.IsHoldingFiles() && !mReceiver.GetBundleProblem().empty()) {
    // A bundle stored in part does not start its scripts by a reload either: the bundle is
    // asked for again, and starts once it is stored whole.
    mReloadLuaRequested = false;
    if (IsConnected()) mOutbox.RequestScripts();
  } else if (mReloadLuaRequested && mClientScene && !mReceiver.IsHoldingFiles()) {
    ReloadClientLua();
    mReceiver.ReplayParkedSyncMessages();
    // While connected the next UI message asks the server for its scripts again, so the
    // rebuilt state runs what the server holds.
    if (IsConnected()) mOutbox.RequestScripts();
  }
  // 3. The stalled initial asset sync.
  mInitialSync.CheckStall();
  // 4. The debounced shader reload; a file on its way in gets up to ten more seconds.
  // While the shell holds scripts for the initial asset sync the reload waits for it too.
  const bool heldForSync = GetShellServices().HoldsScriptsForInitialSync() && !mInitialSync.IsDone();
  if (!heldForSync && mShaders.TakeDueReload(Now(), IsDownloadingFiles())) GetClientStudioHooks().ReloadShaders();
  // 5. The compile report.
  mCompileStats.ReportSettled(Now());
  // 6. Input routing.
  RouteInputEvents();
}

void Client::RouteInputEvents()
{
  mInput.Route(mUI.get(), [this](const Event& e) { return HandleUIEditorShortcut(e); });
}

void Client::Update()
{
  Scope frame("SUFi/Update Frame - Client", true);
  Scope update("SUFi/Client - Update", false);
  static ScopeTimeGuard::Throttle throttle;
  ScopeTimeGuard guard;
  guard.start = ScopeTimeGuard::Now();
  guard.maxTime = 0.5;
  guard.initialReportInterval = 5.0;
  guard.throttle = &throttle;
  guard.info = "Client::Update";
  if (mLua && mLua->IsOpen()) mLua->PushTime();
  if (mClientScene) {
    Scope scene("SUFi/Client Update Scene", false);
    mClientScene->Update();
  }
  mWorldLinks.PollPendingHandoff();
  UpdateWindowTitle();
}

bool Client::UpdateFrameVR()
{
  return mVR->UpdateFrame(GetShellServices().GetViewCamera(), static_cast<float>(GetVRUserScale()));
}

bool Client::HasVRDevice() const { return mVR && mVR->HasDevice(); }

void Client::SetCaptureView(bool overrideCamera, const Vec3f& position, const Vec3f& angles)
{
  if (mClientScene) mClientScene->SetCameraOverride(overrideCamera, position, angles);
}

uint64_t Client::GetSceneRenderingValue() const
{
  return mVR ? reinterpret_cast<uint64_t>(mVR->Device()) : 0;
}

bool Client::CreateVRFromCommandLine()
{
  const CommandLine* options = GetShellServices().GetCommandLine();
  const std::string className = options ? options->GetOption("vr", "") : std::string();
  if (!className.empty()) mVR->Create(className);
  return mVR->HasDevice();
}

void Client::SetVREnabled(bool enable, const std::string& className)
{
  mVR->SetEnabled(enable, className, GetShellServices().GetNativeWindowHandle());
}

void Client::ToggleVREnabled(const std::string& className)
{
  mVR->ToggleEnabled(className, GetShellServices().GetNativeWindowHandle());
}

void Client::SetVoxelContext(IVoxelContext* context)
{
  if (mClientScene) mClientScene->SetVoxelContext(context);
}

void Client::SetFirstScene(FirstScene* world)
{
  mFirstScene = world;
  if (world) SetVoxelContext(world->GetVoxelContext());
}

void Client::RenderUI()
{
  render::PreRender& pre = render::PreRender::Get();
  pre.viewStack.back().resize(1);
  const float w = mViewSizes.GetScreenSizeF().x, h = mViewSizes.GetScreenSizeF().y;
  const float s = GetClientStudioHooks().GetViewportScale();
  const int32_t vw = static_cast<int32_t>(w * s), vh = static_cast<int32_t>(h * s);
  const render::ViewRect rect{0, 0, vw, vh};
  const render::ViewConstants view(rect, TMatrix4<float>::Identity(),
                                   TMatrix4<float>::Ortho(0.0f, w, h, 0.0f, -1.0f, 1.0f), TMatrix4<float>::Identity());
  pre.SetViewConstants(0, view);
  render::Viewport viewport;
  viewport.width = vw;
  viewport.height = vh;
  pre.SetViewport(viewport);
  if (!mUIRenderer) {
    mUIRenderer = std::make_unique<ui::UIRenderer>();
    // Its "render-report" statistics read the options.
    mUIRenderer->commandLine = GetShellServices().GetCommandLine();
  }
  std::vector<ui::DrawList*> lists;
  if (mUI) {
    Scope collect("SUFi/UI PreRender", true);
    for (const ui::UI::RenderWindowEntry& entry : mUI->CollectRenderWindows())
      if (entry.window && entry.window->drawList) lists.push_back(entry.window->drawList.get());
  }
  {
    Scope meshes("SUFi/UI Update Meshes", true);
    mUIRenderer->PrepareMeshes(lists);
  }
  {
    Scope render("SUFi/Render UI", true);
    mUIRenderer->Render();
  }
  GetClientStudioHooks().OnInitialClientUIRendered();
}

} // namespace ke::studio
