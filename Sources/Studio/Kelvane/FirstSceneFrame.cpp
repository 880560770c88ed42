// The world's frame hooks, in the order the shell calls them: BeginFrame, PreUpdate,
// EarlyUpdate, FixedUpdate per due step, Update, LateUpdate, then per view
// SetVoxelObjectFrameSkip, RenderObjs and, after the scene, RenderDebugLabels, and
// EndFrame. Each runs under its statistics scopes and time guard; until the first
// BeginFrame no hook touches the voxel object.
// The legacy physics steps on the server while it is enabled (its catch-up limit is
// positive) and holds objects; the timeline marks, the vehicles and the entities'
// dynamics follow it. An enabled world without objects takes no step but keeps its clock
// level. This computer's control record is filled every frame.
#include "FrameGuards.h"
#include "KmStreaming.h"
#include "LinesObject.h"
#include "VPuzzleObject.h"
#include "VoxelFirstScene.h"

#include "FirstSceneAtlas.h"

#include "Core/Log/KELog.h"
#include "Core/Script/FrameTime.h"
#include "Scene/DebugLegacyCodeMemLeakDetector.h"
#include "game_core/Vehicles/KmPhysSimControls.h"
#include "kmPhys/KmPhysWorld.h"
#include "kmRendScene/kmRendKEVV.h"
#include "km_t/TLogStream.h"

namespace ke::studio {

namespace {

constexpr const char* kFrameScope = "SUFi/Update Frame - FirstScene";

int64_t Microseconds(double seconds) { return int64_t(seconds * 1000000.0); }

// The legacy physics' own clock, the stamp its step domains have reached.
uint64_t PhysicsTimeUs() { return uint64_t(std::max<int64_t>(gKmPhysWorld->simParams.physTimeUs, 0)); }

} // namespace

void VoxelFirstScene::BeginFrame()
{
  framesStarted = true;
  ++appFrame;
  if (!voxelObject) return;
  const Time& time = Time::Get();
  if (voxelObject->serverSide && LegacyPhysicsActive()) {
    kmstreaming::_KmStreaming& stream = kmstreaming::KmGetStreaming();
    stream.flowControl.mTimeline.BeginFrame(uint64_t(std::max<int64_t>(stream.Now(), 0)), PhysicsTimeUs(),
                                            time.mRealDeltaTime, time.mTimeScale);
  }
  voxelObject->FrameStart();
}

void VoxelFirstScene::PreUpdate()
{
  // The scopes end on every way out, an exception included.
  KELog::Scope frameScope(kFrameScope, true);
  KELog::Scope hookScope("SUFi/FirstScene - PreUpdate");
  {
    static ScopeTimeGuard::Throttle sThrottle;
    ScopeTimeGuard guard;
    ArmFrameGuard(guard, sThrottle, 0.003, 0.5, 1.0, Time::Get().mAppFrame, "FirstScene::PreUpdate");
    if (memLeakDetector) memLeakDetector->Update();
    UpdateProfiling();
    UpdateSettingsFromUI();
  }
}

void VoxelFirstScene::EarlyUpdate()
{
  KELog::Scope frameScope(kFrameScope, true);
  KELog::Scope hookScope("SUFi/FirstScene - Early Update");
  if (framesStarted) {
    if (voxelObject) {
      KELog::Scope objectScope("NEW/EarlyUpdate VPuzzleObject");
    }
    const Time& time = Time::Get();
    EarlyControlAndSimulationPrep(time.mAppFrame, Microseconds(time.mFixedTime), Microseconds(time.mFixedDeltaTime));
  }
}

void VoxelFirstScene::EarlyControlAndSimulationPrep(uint64_t frame, int64_t fixedTimeUs, int64_t fixedStepUs)
{
  static ScopeTimeGuard::Throttle sThrottle;
  ScopeTimeGuard guard;
  ArmFrameGuard(guard, sThrottle, 0.025, 1.0, 1.0, frame, "FirstScene::EarlyControlAndSimulationPrep");
  KELog::Scope scope("NEW/FirstScene::EarlyControlAndSimulation");
  InjectLocalLegacyControl();
  // The clients' records travel in their command state: a server takes them in before
  // any key acts, a client hands its own to the stream.
  if (voxelObject && voxelObject->serverSide) TakeClientLegacyControls();
  else if (voxelObject) PutLocalLegacyControlIntoCommands();
  DoLegacyEditingOnThisComputer();
  // The video keys belong to the voxel object's frame start, but there the keys of the
  // last frame are already the previous ones and no press would ever show.
  DoLegacyVVPlaybackControl();
  if (voxelObject && voxelObject->serverSide) {
    // Client interaction events run whether or not the legacy physics holds objects.
    kmstreaming::GetVoxelStreamSeam().ExecuteClientInteracionEventsMessages();
    if (LegacyPhysicsActive() && IsLegacyPhysicsActive()) PrepareLegacyPhysicsFrame(frame, fixedTimeUs, fixedStepUs);
    if (LegacyPhysicsActive()) DoLegacyVehicleControlOnServer();
  }
  StoreLegacyControlHistory();
}

void VoxelFirstScene::FixedUpdate()
{
  const Time& time = Time::Get();
  static ScopeTimeGuard::Throttle sThrottle;
  ScopeTimeGuard guard;
  ArmFrameGuard(guard, sThrottle, 0.05, 5.0, 1.0, time.mAppFrame, "FirstScene::FixedUpdate");
  KELog::Scope frameScope(kFrameScope, true);
  KELog::Scope hookScope("SUFi/FirstScene - Fixed Update", true);
  if (framesStarted && voxelObject) {
    const bool physics = LegacyPhysicsActive();
    const bool serverPhysics = voxelObject->serverSide && physics;
    kmstreaming::_KmStreaming& stream = kmstreaming::KmGetStreaming();
    if (serverPhysics)
      stream.flowControl.mTimeline.BeginFixedStep(uint32_t(time.mFixedUpdatesThisFrame),
                                                  uint64_t(std::max<int64_t>(stream.Now(), 0)), PhysicsTimeUs(),
                                                  time.mTimeScale, uint64_t(Microseconds(time.mFixedRemainder)));
    if (serverPhysics && IsLegacyPhysicsActive())
      DoLegacyPhysicsStep(time.mAppFrame, Microseconds(time.mFixedTime), uint32_t(time.mFixedUpdatesThisFrame),
                          Microseconds(time.mFixedDeltaTime));
    else if (voxelObject->serverSide && IsLegacyPhysicsActive())
      KeepIdleLegacyPhysicsClock();
    { KELog::Scope objectScope("NEW/FixedUpdate VPuzzleObject"); }
    if (serverPhysics)
      stream.flowControl.mTimeline.EndFixedStep(uint64_t(std::max<int64_t>(stream.Now(), 0)), PhysicsTimeUs());
  }
}

void VoxelFirstScene::Update()
{
  const uint64_t frame = Time::Get().mAppFrame;
  static ScopeTimeGuard::Throttle sThrottle;
  ScopeTimeGuard guard;
  ArmFrameGuard(guard, sThrottle, 0.1, 5.0, 1.0, frame, "FirstScene::Update");
  KELog::Scope frameScope(kFrameScope, true);
  KELog::Scope hookScope("SUFi/FirstScene - Update");
  if (debugLines) debugLines->ExpireLines(0);
  // Aged before this update adds its labels: a label of this frame is drawn at least once,
  // however short its lifetime.
  if (debugText) debugText->ExpireLabels();
  PreallocClientVRAMIfIdle();
  if (framesStarted && voxelObject) {
    if (voxelObject->serverSide) {
      UpdateDynamicEntities();
      StreamToClients(frame);
    } else {
      KERendVolume::_Streaming& streaming = KERendVolume::KevvRenderer().streaming;
      streaming.frameClock.MarkUpdate();
      streaming.dynamicsSync.NextFrame(int64_t(frame), streaming.frameClock.updateStamp);
      DoStreamingStep(frame);
    }
    KELog::Scope objectScope("NEW/Update VPuzzleObject");
    if (auxRenderSize.set)
      voxelObject->SetRenderSizes(auxRenderSize.width, auxRenderSize.height, auxRenderSize.scaleX,
                                  auxRenderSize.scaleY);
    voxelObject->DrawPhysicsDebugLists();
    voxelObject->UpdateScene(0);
  }
  if (debugPrims) debugPrims->ExpireItems();
  if (debugText) debugText->UseViewViewport(0);
  if (debugExtra) debugExtra->UseViewViewport(0);
}

void VoxelFirstScene::UpdateDynamicEntities()
{
  KELog::Scope scope("NEW/FirstScene::UpdateDynamicEntities");
  // The renderer entities' dynamics follow the legacy physics steps of this frame; with
  // no step entry there is nothing to hand over. The timeline's count is the remainder
  // the last fixed step stored, not its number of entries: a step that used the frame up
  // exactly leaves 0 there and still has to be handed over.
  kmstreaming::_KmStreaming& stream = kmstreaming::KmGetStreaming();
  const kmstreaming::FlowControl::FrameTimeline& timeline = stream.flowControl.mTimeline;
  if (LegacyPhysicsActive() && !timeline.marks.empty()) {
    const int64_t now = stream.Now();
    const kmstreaming::FlowControl::FrameTimeline::Mark& last = timeline.marks.back();
    // Physics times are unsigned stamps: their difference is signed.
    const int64_t offset = int64_t(timeline.driverStart - last.driverEnd) + int64_t(timeline.count);
    UpdateDynamicsInRendEntitiesOnServer(int64_t(timeline.start), now, offset, float(last.value));
    ++dynamicsHandOvers;
  }
}

void VoxelFirstScene::LateUpdate()
{
  KELog::Scope frameScope(kFrameScope, true);
  KELog::Scope hookScope("SUFi/FirstScene - Late Update");
  if (framesStarted && voxelObject) {
    KELog::Scope objectScope("NEW/FixedUpdate VPuzzleObject");
    voxelObject->LateUpdate();
    if (voxelObject->serverSide) DoStreamingStep(Time::Get().mAppFrame);
  }
}

void VoxelFirstScene::SetVoxelObjectFrameSkip(uint32_t value)
{
  if (voxelObject) voxelObject->frameSkip = value;
}

void VoxelFirstScene::SetAuxRenderSize(uint32_t width, uint32_t height, float scaleX, float scaleY)
{
  auxRenderSize = {true, width, height, scaleX, scaleY};
}

void VoxelFirstScene::SetScreenshotInProgress(bool inProgress)
{
  if (voxelObject) voxelObject->screenshotInProgress = inProgress;
}

void VoxelFirstScene::SetThumbnailEntity(int32_t entity)
{
  if (voxelObject) voxelObject->thumbnailEntity = entity;
}

void VoxelFirstScene::SetShadowViewCounts(uint32_t cascades, uint32_t locals)
{
  if (!voxelObject) return;
  // Slots past the renderer's 64 passes (one kept for the colour pass) cannot be drawn.
  voxelObject->shadowCascades = std::min<uint32_t>(cascades, 63);
  voxelObject->shadowLocals = std::min<uint32_t>(locals, 63 - voxelObject->shadowCascades);
}

void VoxelFirstScene::SetPassTargets(const PassTargets& targets)
{
  if (!voxelObject) return;
  voxelObject->channelOutputs = targets.channelOutputs;
  voxelObject->channelTargets = targets.channels;
  voxelObject->shadowTargets = targets.shadows;
  voxelObject->sceneTarget = targets.scene;
}

void VoxelFirstScene::RenderObjs()
{
  KELog::Scope scope("NEW/FirstScene::RenderObjs");
  {
    static ScopeTimeGuard::Throttle sThrottle;
    ScopeTimeGuard guard;
    ArmFrameGuard(guard, sThrottle, 0.11, 5.0, 1.0, Time::Get().mAppFrame, "FirstScene::RenderObjs");
    KERendVolume::KevvRenderer().streaming.frameClock.MarkRenderObjs();
    if (framesStarted && voxelObject) voxelObject->Render();
    if (debugLines && debugLines->enabled) debugLines->Render();
    for (SceneRenderObject* object : {static_cast<SceneRenderObject*>(debugPrims), debugExtra})
      if (object && object->enabled) object->Render();
  }
}

void VoxelFirstScene::RenderDebugLabels()
{
  if (debugText && debugText->enabled) debugText->Render();
}

void VoxelFirstScene::EndFrame()
{
  if (framesStarted && voxelObject) voxelObject->EndFrameRecord();
}

} // namespace ke::studio
