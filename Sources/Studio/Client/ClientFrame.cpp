// The client's frame hooks (periodic work, developer chords, the loss check) and the
// assets that synced in.
#include "Studio/Assistant/MCP.h"
#include "Client.h"
#include "ClientStudioHooks.h"
#include "ClientLuaCallbackImpl.h"
#include "Audio/Audio.h"

#include "Core/Asset/Asset.h"
#include "Core/Asset/Assets.h"
#include "Core/Asset/SidecarGathering.h"
#include "Core/Log/KELog.h"
#include "Core/Misc/CrashReporting.h"
#include "Core/Misc/ScopeTimeGuard.h"
#include "Core/Log/Log.h"
#include "Core/Script/AnyVar.h"
#include "Core/Script/FrameTime.h"
#include "Core/Script/LuaBind.h"
#include "Core/Script/LuaState.h"
#include "Core/System/SystemServices.h"
#include "Core/Text/CommandLine.h"
#include "Core/Thread/ThreadPool.h"
#include "Core/UI/Event.h"
#include "Core/UI/Input.h"
#include "Core/UI/PlatformQueue.h"
#include "Core/UI/WorldLink.h"
#include "Network/Stream/PlexaManager.h"
#include "Render/PreRender/PreRender.h"
#include "Scene/ConfigStore.h"
#include "Scene/Scene.h"
#include "PUI/Manager/UI.h"
#include "PUI/Widget/Window.h"
#include "Studio/Client/Common/ShellServices.h"

#include <fmt/format.h>

#include <exception>

namespace ke::studio {

namespace {

// A hook that takes longer than half a second is reported (not interrupted).
class HookTimeGuard {
public:
  HookTimeGuard(ScopeTimeGuard::Throttle& throttle, const char* name)
  {
    mGuard.start = ScopeTimeGuard::Now();
    mGuard.maxTime = 0.5;
    mGuard.initialReportInterval = 5.0;
    mGuard.throttle = &throttle;
    mGuard.info = name;
  }

private:
  ScopeTimeGuard mGuard;
};

constexpr uint32_t kF9Key = 0x40000042u;
constexpr uint16_t kShaderFileType = 1016;
constexpr uint32_t kPhoneResolutionRequest = PlatformRequest::PhoneResolution;

} // namespace

double Client::GetAppTimeNow() { return GetAppTime(); }

void Client::SetClock(Clock clock)
{
  mClock = std::move(clock);
  mPeriodicWork.Start(Now());
}

void Client::OnAppBackground()
{
  mConnectionLoss.OnBackground();
  KE_LOG_INFO("ClientLifecycle: background notification applied on update");
}

void Client::OnAppForeground()
{
  mConnectionLoss.OnForeground(Now());
  KE_LOG_INFO("ClientLifecycle: foreground notification applied on update");
}

bool Client::HandleUIEditorShortcut(const Event& event)
{
  if (event.type != ev::kKeyDown || event.key.key != kF9Key) return false;
  const std::set<uint16_t>& held = Input::Get().mKeysHeld;
  const auto any = [&](uint16_t left, uint16_t right) { return held.count(left) || held.count(right); };
  const bool ctrl = any(224, 228), shift = any(225, 229), alt = any(226, 230);
  if (ctrl && !shift && !alt) {
    mReloadLuaRequested = true;
    mRerunByUser = true;
    return true;
  }
  if (ctrl || shift || alt) return false;
  if (IsConnected() && mUI) {
    mUI->ToggleWindowByName("UI Editor");
    if (ui::Window* editor = mUI->FindWindowByName("UI Editor")) editor->SetStayOnTop(true);
  }
  return true;
}

void Client::RunDeveloperChords()
{
  const Input& input = Input::Get();
  if (input.KeyComboDown("Ctrl", "Shift", "A", "E")) SendRequestClientPermission(mClientPermission == 1 ? 0 : 1);
  if (input.KeyComboDown("Ctrl", "Shift", "A", "D")) SendRequestClientPermission(mClientPermission == 2 ? 0 : 2);
  // Tests of the crash-report chain: the process ends or reports.
  if (input.KeyComboDown("Ctrl", "Shift", "A", "U")) crashrpt::TriggerCrash();
  if (input.KeyComboDown("Ctrl", "Shift", "A", "I")) crashrpt::TriggerException();
  if (input.KeyComboDown("Ctrl", "Shift", "A", "O")) crashrpt::TriggerCriticalError();
  if (input.KeyComboDown("Ctrl", "Shift", "Alt", "0") && !GetShellServices().RequestPlatform(kPhoneResolutionRequest))
    KE_LOG_WARN("Phone-resolution toggle: platform request failed");
}

void Client::EarlyUpdate()
{
  KELog::Scope frame("SUFi/Update Frame - Client", true);
  KELog::Scope early("SUFi/Client - Early Update");
  ProcessConnectionEvents();
  mWorldLinks.ProcessPendingHandoffResults();
  {
    KELog::Scope periodic("SUFi/Client Periodic Work");
    mPeriodicWork.Step(Now());
  }
  if (mLua && mLua->IsOpen()) {
    // What a remote run left behind gets a fresh budget each frame.
    mLua->RearmOutsideLimits();
    mLua->PushTime();
  }
  RunDeveloperChords();
  if (!UpdateFrameVR()) GetShellServices().RequestExitApp("VR session ended (UpdateFrameVR)");
  if (GetShellServices().IsStandaloneApp()) UpdateLocalServerSearch();
  {
    KELog::Scope receive("SUFi/Client Receive Messages");
    mReceiver.ReceiveUIandSyncMessages();
  }
  {
    KELog::Scope callbacks("SUFi/Client Callbacks.update()");
    static ScopeTimeGuard::Throttle throttle;
    HookTimeGuard guard(throttle, "Client::Callbacks.update");
    if (mClientScene) mClientScene->SetProcessState("Call Callbacks.Update");
    if (mLua && mLua->IsOpen()) {
      // An update that raised was said once in the log, and the status still said
      // "running": it is said as its file's failure until the file loads again.
      std::string file, error;
      mLua->CallbackUpdate(Time::Get().mDeltaTime, file, error);
      if (!error.empty()) {
        if (mClientScene) mClientScene->NoteScriptRaised(file, error);
        else if (mUI) mUI->ScriptFiles().NoteFailure(file, error);
      }
    }
  }
  if (MCP* bridge = GetShellServices().GetMCP(); bridge && !bridge->IsOnServer()) bridge->CallTool(GetLuaState());
  if (mClientScene) mClientScene->OnUpdate();
}

void Client::FixedUpdate()
{
  KELog::Scope frame("SUFi/Update Frame - Client", true);
  KELog::Scope fixed("SUFi/Client - Fixed Update", true);
  static ScopeTimeGuard::Throttle throttle;
  HookTimeGuard guard(throttle, "Client::FixedUpdate");
  if (mLua && mLua->IsOpen()) mLua->PushTime();
  if (mClientScene) mClientScene->FixedUpdate();
}

void Client::LateUpdate()
{
  KELog::Scope frame("SUFi/Update Frame - Client", true);
  KELog::Scope late("SUFi/Client - Late Update");
  static ScopeTimeGuard::Throttle throttle;
  HookTimeGuard guard(throttle, "Client::LateUpdate");
  if (mClientScene) {
    KELog::Scope scene("SUFi/Client Late Update Scene");
    mClientScene->LateUpdate();
  }
  {
    KELog::Scope labels("SUFi/Client Update Screen Labels");
    UpdateScreenLabels();
  }
  DispatchHttpCompletions();
  if (mUI) {
    KELog::Scope ui("SUFi/Client Update UI");
    const ShellServices& shell = GetShellServices();
    mUI->Scale().SetDisplayScale(shell.GetDisplayScale());
    mUI->SetSafeArea(shell.GetSafeArea());
    mUI->LateUpdate(mViewSizes.GetScreenSizeF());
  }
  // Each frame's render statistics start from zero; scripts read the snapshot of a
  // finished frame, which the reset does not touch.
  render::PreRender::Get().GetRenderStats().RequestReset();
  SendMessages();
  // A world's saves of this frame and the frames before, gathered.
  scene::ConfigMap::GetInstance()->SaveWorldStoreIfDue();
  GatheredSidecars::Get().WriteDue();
  // Files the writer put in place count as stored, connected or not (the message just
  // built has taken those done before it).
  mAssetSync.CompleteStores();
  mConnectionLoss.Update();
  mServerSilence.Update(GetAppTime());
  ShowProblemOverView();
  {
    KELog::Scope gc("SUFi/Client Lua Garbage Collection");
    CollectLuaGarbage();
  }
  // After the frame's scripts: the device starts their deferred plays and refills music
  // from here. The camera's +Z points backwards from it, +Y up.
  if (mAudio) {
    const CameraState camera = GetShellServices().GetViewCamera();
    mAudio->UpdateListener(camera.GetPosition(), camera.GetForward(), camera.GetUp());
  }
  if (mNetworkThrottling > 0.0f) mNetworkThrottling -= static_cast<float>(Time::Get().mRealDeltaTime);
  if (mLua) mLua->SyncTimeScale();
}

std::vector<std::string> Client::CollectViewNotices() const
{
  // Without a plexa's scripts the view shows the sky alone: a failed join, a lost
  // connection, a scene file the server of this process could not load, a script that
  // failed to load or world files that could not be stored is said over it.
  std::vector<std::string> lines;
  if (std::string failure = mConnectionLoss.GetFailureText(); !failure.empty()) {
    lines.push_back(std::move(failure));
    return lines;
  }
  if (!IsConnected()) return lines;
  if (std::string scene = GetShellServices().GetSceneLoadProblem(); !scene.empty()) lines.push_back(std::move(scene));
  if (std::string scripts = GetShellServices().GetScriptLoadProblem(); !scripts.empty())
    lines.push_back("Script error: " + scripts);
  if (mLua)
    if (std::string stopped = mLua->GetScriptsStoppedText(); !stopped.empty()) {
      lines.push_back(std::move(stopped));
      lines.push_back(kRerunStoppedScriptsLine);
    }
  if (!mServerSilence.GetText().empty()) lines.push_back(mServerSilence.GetText());
  // The world stays the last one until its folder is listed: said, not a still view.
  if (const WorldOpening::Plan* opening = mOpening.GetPlan())
    lines.push_back("Opening the world's folder '" + opening->name + "'...");
  if (!mAssetSync.mStoreProblem.empty()) lines.push_back("World files error: " + mAssetSync.mStoreProblem);
  if (!mWorldStore.GetQuotaProblem().empty()) lines.push_back("World files error: " + mWorldStore.GetQuotaProblem());
  if (!mReceiver.GetBundleProblem().empty()) lines.push_back(mReceiver.GetBundleProblem());
  if (!mReceiver.GetMessageProblem().empty()) lines.push_back(mReceiver.GetMessageProblem());
  return lines;
}

std::string Client::RunningStatus() const
{
  const std::string stopped = mLua ? mLua->GetScriptsStoppedText() : std::string();
  std::string status = stopped.empty() ? std::string("Fully started, connected and running") : stopped;
  if (!mReceiver.GetMessageProblem().empty()) status += "; " + mReceiver.GetMessageProblem();
  return status;
}

void Client::SayScriptsStopped()
{
  // A status that said the world ran while its scripts were stopped was wrong: the stop
  // replaces it, and a run again (the user's key) gives it back.
  const std::string stopped = mLua ? mLua->GetScriptsStoppedText() : std::string();
  if (stopped == mSaidScriptsStopped) return;
  mSaidScriptsStopped = stopped;
  if (mFullyStarted && IsConnected()) GetShellServices().SetStatus(RunningStatus());
}

void Client::ShowProblemOverView()
{
  PublishScriptProblem();
  SayScriptsStopped();
  mWorldStore.PublishProblem();
  constexpr float kNoticeSize = 2.0f;
  // Each notice wrapped to the view's width: one line was cut at the window's edge, where a
  // long one said what would mend it (the quota's setting and value).
  std::vector<std::string> lines;
  for (std::string text : CollectViewNotices()) {
    if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 'a' + 'A');
    if (!mUI) {
      lines.push_back(std::move(text));
      continue;
    }
    for (std::string& line : mNoticeLabels.WrapToView(*mUI, mViewSizes.GetScreenSizeF(),
                                                      GetClientStudioHooks().IsNestedViewport(), text, kNoticeSize))
      lines.push_back(std::move(line));
  }
  // Centred as a block, one line below the other.
  constexpr float kLineStep = 0.06f;
  float y = 0.5f - kLineStep * 0.5f * static_cast<float>(lines.size() > 0 ? lines.size() - 1 : 0);
  for (const std::string& text : lines) {
    // Written after this frame's labels were shown: the next frame shows it, for one frame.
    mNoticeLabels.Write(text, Vec2f(0.5f, y), Vec2f(0.5f, 0.5f), Colorf(1.0f, 0.85f, 0.4f, 1.0f), kNoticeSize);
    y += kLineStep;
  }
  // A world's window raised in this frame's update (one that stays on top too) is drawn
  // below the client's own notices all the same.
  if (mUI) mNoticeLabels.Restack(*mUI);
}

void Client::PublishScriptProblem()
{
  std::string problem = mClientScene ? mClientScene->GetScriptCompileProblem() : std::string();
  // A window whose script raised in Start shows empty: it is said as a script that fails to
  // load is.
  if (problem.empty() && mUI) problem = mUI->ScriptFiles().GetFirstFailure();
  if (problem == mPublishedScriptProblem) return;
  if (!problem.empty()) KE_LOG_WARN("Client: a script failed to load, shown until it loads: {}", problem);
  else KE_LOG_INFO("Client: the scripts load again");
  mPublishedScriptProblem = std::move(problem);
  GetShellServices().SetScriptLoadProblem(false, mPublishedScriptProblem);
}

void Client::CollectLuaGarbage()
{
  if (!mLua) return;
  const CommandLine* options = GetShellServices().GetCommandLine();
  if (options && options->GetOptionBool("lua-force-full-gc-cycle", false)) mLua->GCFullCycles();
  else mLua->CheckGCGrowth(kLuaGCGrowthBytes);
}

// --- Assets that synced in ----------------------------------------------------------

void Client::OnAssetSyncedIn(const std::shared_ptr<Asset>& asset)
{
  if (asset && asset->mType == kShaderFileType) mShaders.RequestReload(0.3);
  if (asset) mInitialSync.OnAssetArrived(asset->mId);
  mReceiver.NoteStoredAsset(asset);
  if (asset && mClientScene) mClientScene->NotifyAssetSyncedIn(asset->mId);
  if (asset) CallGlobalCallback(mLua.get(), "onAssetSyncedIn", asset);
}

} // namespace ke::studio
