// The world's frame hooks, in the order the shell calls them: BeginFrame, PreUpdate,
// EarlyUpdate, FixedUpdate per due step, Update, LateUpdate, then per view
// SetVoxelObjectFrameSkip and RenderObjs, and EndFrame. Each runs under its statistics
// scopes and time guard; until the first BeginFrame no hook touches the voxel object.
// The legacy physics, control and editing steps have no world to drive yet: the
// branches that need them are kept to their timeline marks.
#include "FrameGuards.h"
#include "KmStreaming.h"
#include "LinesObject.h"
#include "VPuzzleObject.h"
#include "VoxelFirstScene.h"

#include "FirstSceneAtlas.h"

#include "Core/Log/KELog.h"
#include "Core/Script/FrameTime.h"
#include "Scene/DebugLegacyCodeMemLeakDetector.h"
#include "kmRendScene/kmRendKEVV.h"
#include "km_t/TLogStream.h"

namespace ke::studio {

namespace {

constexpr const char* kFrameScope = "SUFi/Update Frame - FirstScene";

int64_t Microseconds(double seconds) { return int64_t(seconds * 1000000.0); }

uint64_t PhysicsTimeUs() { return 0; } // the legacy physics step domain's clock; none yet

} // namespace

void VoxelFirstScene::BeginFrame()
{
  framesStarted = true;
  ++appFrame;
  if (!voxelObject) return;
  const Time& time = Time::Get();
  if (voxelObject->serverSide && legacyPhysicsActive) {
    kmstreaming::_KmStreaming& stream = kmstreaming::KmGetStreaming();
    stream.flowControl.mTimeline.BeginFrame(uint64_t(std::max<int64_t>(stream.Now(), 0)), PhysicsTimeUs(),
                                            time.mRealDeltaTime, time.mTimeScale);
  }
  voxelObject->FrameStart();
}

void VoxelFirstScene::PreUpdate()
{
  KELog::ScopeBegin(kFrameScope);
  KELog::ScopeBegin("SUFi/FirstScene - PreUpdate");
  {
    static ScopeTimeGuard::Throttle sThrottle;
    ScopeTimeGuard guard;
    ArmFrameGuard(guard, sThrottle, 0.003, 0.5, 1.0, Time::Get().mAppFrame, "FirstScene::PreUpdate");
    if (memLeakDetector) memLeakDetector->Update();
    UpdateProfiling();
    UpdateSettingsFromUI();
  }
  KELog::ScopeEnd("SUFi/FirstScene - PreUpdate");
  KELog::ScopeEndAccumulate(kFrameScope);
}

void VoxelFirstScene::EarlyUpdate()
{
  KELog::ScopeBegin(kFrameScope);
  KELog::ScopeBegin("SUFi/FirstScene - Early Update");
  if (framesStarted) {
    if (voxelObject) {
      KELog::ScopeBegin("NEW/EarlyUpdate VPuzzleObject");
      KELog::ScopeEnd("NEW/EarlyUpdate VPuzzleObject");
    }
    const Time& time = Time::Get();
    EarlyControlAndSimulationPrep(time.mAppFrame, Microseconds(time.mFixedTime), Microseconds(time.mFixedDeltaTime));
  }
  KELog::ScopeEnd("SUFi/FirstScene - Early Update");
  KELog::ScopeEndAccumulate(kFrameScope);
}

void VoxelFirstScene::EarlyControlAndSimulationPrep(uint64_t frame, int64_t /*fixedTimeUs*/, int64_t /*fixedStepUs*/)
{
  static ScopeTimeGuard::Throttle sThrottle;
  ScopeTimeGuard guard;
  ArmFrameGuard(guard, sThrottle, 0.025, 1.0, 1.0, frame, "FirstScene::EarlyControlAndSimulationPrep");
  KELog::ScopeBegin("NEW/FirstScene::EarlyControlAndSimulation");
  // Client interaction events run whether or not the legacy physics holds objects.
  if (voxelObject && voxelObject->serverSide) kmstreaming::GetVoxelStreamSeam().ExecuteClientInteracionEventsMessages();
  KELog::ScopeEnd("NEW/FirstScene::EarlyControlAndSimulation");
}

void VoxelFirstScene::FixedUpdate()
{
  const Time& time = Time::Get();
  static ScopeTimeGuard::Throttle sThrottle;
  ScopeTimeGuard guard;
  ArmFrameGuard(guard, sThrottle, 0.05, 5.0, 1.0, time.mAppFrame, "FirstScene::FixedUpdate");
  KELog::ScopeBegin(kFrameScope);
  KELog::ScopeBegin("SUFi/FirstScene - Fixed Update");
  if (framesStarted && voxelObject) {
    const bool physics = legacyPhysicsActive;
    const bool serverPhysics = voxelObject->serverSide && physics;
    kmstreaming::_KmStreaming& stream = kmstreaming::KmGetStreaming();
    if (serverPhysics)
      stream.flowControl.mTimeline.BeginFixedStep(uint32_t(time.mFixedUpdatesThisFrame),
                                                  uint64_t(std::max<int64_t>(stream.Now(), 0)), PhysicsTimeUs(),
                                                  time.mTimeScale, uint64_t(Microseconds(time.mFixedRemainder)));
    KELog::ScopeBegin("NEW/FixedUpdate VPuzzleObject");
    KELog::ScopeEnd("NEW/FixedUpdate VPuzzleObject");
    if (serverPhysics)
      stream.flowControl.mTimeline.EndFixedStep(uint64_t(std::max<int64_t>(stream.Now(), 0)), PhysicsTimeUs());
  }
  KELog::ScopeEndAccumulate("SUFi/FirstScene - Fixed Update");
  KELog::ScopeEndAccumulate(kFrameScope);
}

void VoxelFirstScene::Update()
{
  const uint64_t frame = Time::Get().mAppFrame;
  static ScopeTimeGuard::Throttle sThrottle;
  ScopeTimeGuard guard;
  ArmFrameGuard(guard, sThrottle, 0.1, 5.0, 1.0, frame, "FirstScene::Update");
  KELog::ScopeBegin(kFrameScope);
  KELog::ScopeBegin("SUFi/FirstScene - Update");
  if (debugLines) debugLines->ExpireLines(0);
  if (debugPrims) debugPrims->ExpireItems();
  PreallocClientVRAMIfIdle();
  if (framesStarted && voxelObject) {
    if (voxelObject->serverSide) {
      UpdateDynamicEntities();
      StreamToClients(frame);
    } else {
      KERendVolume::_Streaming& streaming = KERendVolume::KevvRenderer().streaming;
      streaming.frameClock.MarkUpdate();
      streaming.dynamicsSync.NextFrame(int64_t(frame), streaming.frameClock.Now());
      DoStreamingStep(frame);
    }
    KELog::ScopeBegin("NEW/Update VPuzzleObject");
    if (auxRenderSize.set)
      voxelObject->SetRenderSizes(auxRenderSize.width, auxRenderSize.height, auxRenderSize.scaleX,
                                  auxRenderSize.scaleY);
    voxelObject->DrawPhysicsDebugLists();
    voxelObject->UpdateScene(0);
    KELog::ScopeEnd("NEW/Update VPuzzleObject");
  }
  KELog::ScopeEnd("SUFi/FirstScene - Update");
  KELog::ScopeEndAccumulate(kFrameScope);
}

void VoxelFirstScene::UpdateDynamicEntities()
{
  KELog::ScopeBegin("NEW/FirstScene::UpdateDynamicEntities");
  // The renderer entities' dynamics follow the legacy physics steps of this frame; with
  // no step entry there is nothing to hand over. The timeline's count is the remainder
  // the last fixed step stored, not its number of entries: a step that used the frame up
  // exactly leaves 0 there and still has to be handed over.
  kmstreaming::_KmStreaming& stream = kmstreaming::KmGetStreaming();
  const kmstreaming::FlowControl::FrameTimeline& timeline = stream.flowControl.mTimeline;
  if (legacyPhysicsActive && !timeline.marks.empty()) {
    const int64_t now = stream.Now();
    const kmstreaming::FlowControl::FrameTimeline::Mark& last = timeline.marks.back();
    // Physics times are unsigned stamps: their difference is signed.
    const int64_t offset = int64_t(timeline.driverStart - last.driverEnd) + int64_t(timeline.count);
    UpdateDynamicsInRendEntitiesOnServer(int64_t(timeline.start), now, offset, float(last.value));
    ++dynamicsHandOvers;
  }
  KELog::ScopeEnd("NEW/FirstScene::UpdateDynamicEntities");
}

void VoxelFirstScene::UpdateDynamicsInRendEntitiesOnServer(int64_t frameStart, int64_t streamNow,
                                                           int64_t fixedStepOffset, float timeScale)
{
  lastDynamicsHandOver = {frameStart, streamNow, fixedStepOffset, timeScale};
  KERendVolume::_KEVVRenderer& renderer = KERendVolume::KevvRenderer();
  const KmSlotTable& slots = renderer.EntityMan().slots;
  for (uint32_t id = 0; id < slots.highWater; ++id) {
    const KERendVolume::_Entity* e = renderer.GetEntity(int32_t(id));
    if (!e) continue;
    const int32_t objectId = int32_t(e->mTransformRec.xf.id);
    if (objectId < 0) continue;
    if (legacyObjects && legacyObjects->GetObject(objectId)) {
      UpdateDynamicsInRendEntityOnServer(objectId, int32_t(id), frameStart, streamNow, fixedStepOffset, timeScale);
      continue;
    }
    static bool sWarned = false;
    if (!sWarned) {
      sWarned = true;
      gLog.SetAttr(KM_ATTR_YELLOW) << "Warning: FirstScene::UpdateDynamicsInRendEntitiesOnServer: found renderer's entity #"
                                   << int32_t(id) << " referring an invalid legacy-scene object #" << objectId << "\n";
      gLog.SetAttr(KM_ATTR_GREY);
    }
  }
}

void VoxelFirstScene::UpdateDynamicsInRendEntityOnServer(int32_t, int32_t, int64_t, int64_t, int64_t, float)
{
  // The dynamics record is filled from the object's kinetic record, or from the joined
  // parts of a container object; both belong to the legacy physics, which this system
  // does not run, so the entity's record stays as the stream last sent it.
  ++dynamicsEntityVisits;
}

void VoxelFirstScene::LateUpdate()
{
  KELog::ScopeBegin(kFrameScope);
  KELog::ScopeBegin("SUFi/FirstScene - Late Update");
  if (framesStarted && voxelObject) {
    KELog::ScopeBegin("NEW/FixedUpdate VPuzzleObject");
    voxelObject->LateUpdate();
    if (voxelObject->serverSide) DoStreamingStep(Time::Get().mAppFrame);
    KELog::ScopeEnd("NEW/FixedUpdate VPuzzleObject");
  }
  KELog::ScopeEnd("SUFi/FirstScene - Late Update");
  KELog::ScopeEndAccumulate(kFrameScope);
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
  KELog::ScopeBegin("NEW/FirstScene::RenderObjs");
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
  KELog::ScopeEnd("NEW/FirstScene::RenderObjs");
}

void VoxelFirstScene::EndFrame()
{
  if (framesStarted && voxelObject) voxelObject->EndFrameRecord();
}

} // namespace ke::studio
