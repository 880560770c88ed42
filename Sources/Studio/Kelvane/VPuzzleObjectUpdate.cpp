// The voxel object's per-frame scene update: the pre-render's voxel shading constants,
// the renderer's passes, the camera choice, the node limiter's budgets, the renderer's
// scan and load phases with a VRAM data loader as the data consumer, the throttling
// value the server's client messages read, and the player bubble. Its steps run under
// the scopes "NEW/VPO Update Part 1" to "NEW/VPO Update Part 9".
#include "FirstSceneAtlas.h"
#include "FrameGuards.h"
#include "KmStreaming.h"
#include "VPuzzleObject.h"
#include "VoxelFirstScene.h"
#include "VramDataLoader.h"

#include "Core/Log/KELog.h"
#include "Core/Log/Log.h"
#include "Core/Script/FrameTime.h"
#include "Render/PreRender/PreRender.h"
#include "game_core/Edit/KmVoxelMatterStats.h"
#include "kmRendScene/kmRendKEVV.h"
#include "kmRendScene/kmRendVScene.h"
#include "km_t/TLogStream.h"
#include "km_t/TmpStr.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <array>
#include <cmath>
#include <cstring>
#include <string>
#include <fmt/format.h>

namespace ke::studio {

namespace {

int64_t SteadyNs()
{
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

double SteadyMs() { return double(SteadyNs()) / 1e6; }

constexpr float kDegToRad = 3.14159265358979f / 180.0f;

std::string Grouped(uint64_t v) { return TmpStrUInt64(v, 0, '0', ','); }

// Finite registry values only; anything else counts as the fallback.
float FiniteValue(const char* key, float fallback)
{
  const float v = KELog::GetValue(key, fallback);
  return std::isfinite(v) ? v : fallback;
}

} // namespace

void VPuzzleObject::UpdateShadingConstants()
{
  render::SceneUniformBlock& u = render::PreRender::Get().scenePassState.sceneUniforms;
  u.brightness = FiniteValue("Dev/RendVol/Brightness", 0.0f);
  u.contrast = FiniteValue("Dev/RendVol/Contrast", 1.0f);
  u.input_saturation = FiniteValue("Dev/RendVol/InputSaturation", 0.0f);
  u.input_gamma = FiniteValue("Dev/RendVol/InputGamma", 1.0f);
  u.input_contrast = FiniteValue("Dev/RendVol/InputContrast", 1.0f);
  u.input_brightness = FiniteValue("Dev/RendVol/InputBrightness", 0.0f);
  static const std::array<std::string, 16> kUserKeys = [] {
    std::array<std::string, 16> keys;
    for (size_t i = 0; i < keys.size(); ++i) keys[i] = "Dev/Post/User" + std::to_string(i);
    return keys;
  }();
  for (size_t i = 0; i < kUserKeys.size(); ++i) {
    userValues[i] = FiniteValue(kUserKeys[i].c_str(), 0.0f);
    u.user.row[i / 4][i % 4] = userValues[i];
  }
  SetLightProbeGridScale();
  SetDefaultLProbeParams();
}

void VPuzzleObject::CopyViewMatrices(KERendVolume::_KmRendVScene& rv)
{
  // The frustum block (six planes) and the negated view vectors travel with the matrix.
  static_assert(sizeof rv.frustum.planes == 24 * sizeof(uint32_t));
  uint32_t block[24];
  std::memcpy(block, rv.frustum.planes, sizeof block);
  float vectors[9];
  for (int i = 0; i < 3; ++i) {
    vectors[i] = -rv.viewDir[i];
    vectors[3 + i] = -rv.sideDir[i];
    vectors[6 + i] = -rv.upDir[i];
  }
  uint32_t params[9];
  std::memcpy(params, vectors, sizeof params);
  rv.SetViewMatrices(rv.cameraMatrix, block, params);
}

void VPuzzleObject::HandOverFoveation(KERendVolume::_KEVVRenderer& renderer, const KERendVolume::_RendView& rv)
{
  KERendVolume::_FoveationSettings& fs = renderer.foveationState;
  renderer.foveationSettings = &fs;
  // No preset record outside 0..3: foveation is off and the angle stays as it was.
  const KERendVolume::FoveatedSettings& fov = rv.foveated;
  const KERendVolume::FoveatedSettings::Level* preset = fov.mode <= 3 ? &fov.levels[fov.mode] : nullptr;
  const bool on = preset && preset->values[5] > 0.0f && (preset->flags & 3u) != 0;
  fs.enabled = on ? 1 : 0;
  fs.strength = on ? preset->values[5] : 0.0f;
  if (preset) fs.fovealAngle = rv.fovV * kDegToRad * preset->values[0];
}

std::string VPuzzleObject::SibGroupsLine(uint32_t ratoms, uint32_t sibGroups, uint64_t drawCalls)
{
  return "RAs/Sib groups: " + fmt::format("{:.2f}", double(ratoms) / double(std::max(sibGroups, 1u))) +
         " (RAs/SibGrps/DrawCalls: " + Grouped(ratoms) + " / " + Grouped(sibGroups) + " / " + Grouped(drawCalls) +
         ")\n";
}

void VPuzzleObject::UpdateScene(int32_t view)
{
  static ScopeTimeGuard::Throttle sThrottle;
  ScopeTimeGuard guard;
  ArmFrameGuard(guard, sThrottle, 0.1, 5.0, 1.0, Time::Get().mAppFrame, "VPuzzleObject::UpdateScene");
  if (!serverSide && owner && !ClientRunning()) {
    worldVisuals = WorldVisuals();
    return;
  }
  KERendVolume::KEVVRendererWithCD& renderer = KERendVolume::KevvRenderer();
  KERendVolume::_RendView& rv = KERendVolume::RenderContext();
  {
    KELog::Scope part("NEW/VPO Update Part 1");
    if (!serverSide) ReportVoxelFootprint();
    UpdateShadingConstants();
    SetupRenderPasses();
  }
  { KELog::Scope part("NEW/VPO Update Part 2"); }
  {
    KELog::Scope part("NEW/VPO Update Part 3");
    if (!UseViewViewport(uint64_t(std::max(view, 0)))) return;
  }
  bool flowOk = true, scanAllowed = false, throttling = false;
  {
    KELog::Scope part("NEW/VPO Update Part 4");
    if (view != 0) return;
    ChooseCamera();
    if (renderer.EntityMan().slots.count == 0) return;
    // The limiter's frame timer is its tick at the end of the load phase, which
    // measures the frame from tick to tick; it keeps no per-client state, so there
    // is no no-clients flag to hand it.
    // On a server the stream flows while some active client view is not saturated; with
    // none active it does not flow (the scan then waits on the Null device).
    if (serverSide) {
      uint32_t active = 0, saturated = 0;
      for (uint32_t c = 0; c < KERendVolume::_Streaming::kMaxClients; ++c)
        if (renderer.streaming.ClientStreamRecAt(c).IsLive()) {
          ++active;
          saturated += renderer.streaming.ClientStreamRecAt(c).throttlingState == 3;
        }
      flowOk = active > 0 && saturated < active;
      // The published status (and the clients' throttling notice) takes no active view as
      // not throttling, unlike the flow above: counted as not flowing, it would tell every
      // client of a server without voxel views, in every UI message, that the network
      // throttles while nothing streams at all.
      throttling = active > 0 && saturated == active;
    }
    const bool pbrKnown = rv.pbrMode.load() != 0xFFFFFFFFu && rv.raGroupingMode.load() != 0xFFFFFFFFu;
    scanAllowed = pbrKnown && (flowOk || !nullRendererInUse);
    if (int32_t(pbrKnown) != pbrKnownState) {
      pbrKnownState = int32_t(pbrKnown);
      const char* status = pbrKnown ? "'Known'" : "'Not known'";
      KE_LOG_INFO("VPuzzleObject::Update: Frame={}: PBR and RA grouping rend flags status are/changed to {}",
                  rendererFrame, status);
      gLog << "VPuzzleObject::Update: Frame=" << rendererFrame << " PBR and RA grouping rend flags status are/changed to "
           << status << "\n";
    }
    KERendVolume::NodeLimiter& limiter = rv.prepStats;
    limiter.ResetCounters();
    limiter.SetEnabled(true);
    limiter.SetLimit(0, raCompileNodesMax);
    limiter.SetLimit(1, kevvLoadNodesMax);
    limiter.SetCounting(true);
    limiter.SetTimeWindows(double(raPrepareUs), double(raPrepareDynCamUs));
  }
  {
    KELog::Scope part("NEW/VPO Update Part 5");
    const double base = !clientsPresent ? 6000.0 : (flowOk ? 800.0 : 200.0);
    const double now = SteadyMs();
    if (limiterMessageTime < 0.0 || now - limiterMessageTime >= base * double(limiterMessageCount)) {
      limiterMessageTime = now;
      ++limiterMessageCount;
      KE_LOG_DEBUG("Node limiter: RA Prepare Time Window={}ms (dyn={}ms)  RA compiled<={}  VV nodes<={} (flow={})",
                   raPrepareUs / 1000, raPrepareDynCamUs / 1000, raCompileNodesMax, kevvLoadNodesMax,
                   flowOk ? "OK" : "ALL SATURATED");
      gLog << "Node limiter: RA Prepare Time Window=" << TmpStrInt64(raPrepareUs / 1000, 0, '0', ',')
           << "ms (dyn=" << TmpStrInt64(raPrepareDynCamUs / 1000, 0, '0', ',') << "ms)  RA compiled<="
           << raCompileNodesMax << "  VV nodes<=" << kevvLoadNodesMax << " (flow=" << (flowOk ? "OK" : "ALL SATURATED")
           << ")\n";
    }
    // Saturated: a distance past the integer range (or not a number) must not reach the
    // renderer as an undefined conversion.
    const double distance = double(scanDistance) * 8192.0;
    renderer.streamingDistance = !(distance > 0.0) ? 0 : distance >= double(INT32_MAX) ? INT32_MAX : int32_t(distance);
  }
  {
    KELog::Scope part("NEW/VPO Update Part 6");
    // The camera matrix the scan and the hand-over read: without it the renderer's camera
    // stays the identity at the origin and the world is culled away.
    CopyViewMatrices(rv);
    HandOverFoveation(renderer, rv);
    renderer.viewportSize[0] = rv.viewportWidth;
    renderer.viewportSize[1] = rv.viewportHeight;
    // The renderer's debug mask follows the studio's.
    renderer.debugDrawFlags = uint32_t(studioDebugMask);
    // The renderer's counters, rarely on a server nobody watches.
    const double statsNow = SteadyMs() / 1000.0;
    const double statsInterval = serverSide && !clientsPresent ? 600.0 : nullRendererInUse ? 20.0 : 10.0;
    if (rendererStatsPrintTime < 0.0 || statsNow - rendererStatsPrintTime >= statsInterval) {
      rendererStatsPrintTime = statsNow;
      renderer.stats.Print(true);
    }
    if (sibGroupsLineTime < 0.0 || statsNow - sibGroupsLineTime >= 30.0) {
      sibGroupsLineTime = statsNow;
      gLog << SibGroupsLine(rv.drawStats.ratoms, rv.drawStats.sibGroups, gVoxelDrawCalls).c_str();
    }
    if (!serverSide) {
      KELog::SetValue("Client/WorldRenderAtomsDrawn", float(rv.drawStats.ratoms));
      UpdateWorldVisuals(SteadyNs());
    }
    // 1 while every active client view is saturated: the server then tells each client
    // that the network throttles.
    KELog::SetValue("streamingOperatingOk", throttling ? 1.0f : 0.0f);
  }
  {
    KELog::Scope part("NEW/VPO Update Part 7");
    if (!scanAllowed && renderer.serverStreaming) {
      // Without a scan the server still keeps its clients' entities moving, ten times a second.
      const double now = SteadyMs();
      if (clientsPresent && (saturationLineTimeMs < 0.0 || now - saturationLineTimeMs >= 2000.0)) {
        saturationLineTimeMs = now;
        gLog << "Streaming status as seen from renderer: ALL SATURATED\n";
      }
      if (serverStepTimeMs < 0.0 || now - serverStepTimeMs >= 100.0) {
        serverStepTimeMs = now;
        std::lock_guard lock(renderer.FrameMutex());
        renderer.PrepareScanCamera(rv, streamingCamera, scanFactor, renderer.streamingDistance);
        UpdateVoxelEntitiesOnServer();
        renderer.MarkClientEntityChanges(false);
        ++serverStreamingSteps;
      }
      if (owner) owner->FollowLegacyVehicleWithCamera();
    } else if (scanAllowed) {
      static ScopeTimeGuard::Throttle sPrerender;
      ScopeTimeGuard prerender;
      ArmFrameGuard(prerender, sPrerender, 0.1, 5.0, 1.0, ScopeTimeGuard::kNoFrame, "VPuzzleObject::Update -> Prerender");
      std::lock_guard lock(renderer.FrameMutex());
      {
        KELog::Scope scope("NEW/VPO Scan Prep - Context and Collections");
        renderer.PrepareScanCamera(rv, streamingCamera, scanFactor, renderer.streamingDistance);
        // Sources that lost their voxel object are reported before the graphs are scanned.
        KmScanGraphsReport(renderer);
      }
      {
        KELog::Scope scope("NEW/VPO Scan Prep - Entities");
        if (!renderer.clientStreaming) {
          UpdateVoxelEntitiesOnServer();
        } else {
          // The entities a remote server moves are drawn where their motion puts them now.
          KERendVolume::ClientTimingRecord& clock = renderer.streaming.frameClock;
          clock.MarkEntityUpdate();
          renderer.ExtrapolateEntitiesOnClient(clock.sceneUpdateStamp);
        }
      }
      {
        KELog::Scope scope("NEW/VPO Scan Prep - Camera");
        if (owner) owner->FollowLegacyVehicleWithCamera();
        SendCameraToRenderer();
      }
      // An occluder capsule lasts one frame: the list is emptied before each scan.
      renderer.lightOccluders.capsules.clear();
      renderer._Scan(scanFactor);
      VRAMDataLoader loader(*this);
      // Streamed texels convert to the format of the renderer's first tsegm material.
      if (const auto* mat = rv.tsegmMan.Mat(0)) loader.SetTargetTSegmFormat(mat->format, 10);
      {
        KELog::Scope scope("NEW/VPO Load - KEVV Update");
        renderer.LoadRenderData(&loader);
      }
      {
        KELog::Scope scope("NEW/VPO Load - Complete Uploads");
        uploadsComplete = loader.CompleteUploads();
      }
      // A client applies a frame's streamed render data only once the frame's end marker
      // has arrived: without it everything streamed waits in the client's loader for good.
      if (serverSide) renderer._QueueFrameCompleted(true);
    }
  }
  {
    KELog::Scope part("NEW/VPO Update Part 8");
    UpdateDistanceQuery();
  }
  {
    KELog::Scope part("NEW/VPO Update Part 9");
    UpdatePlayerLODPriorityBubble();
    TestVVCDSystem();
    TestVVCDSystemCapsule();
    DebugPrintLayerBtCounts("bronze mask", -1);
  }
}

void VPuzzleObject::UpdateVoxelEntitiesOnServer()
{
  KERendVolume::KEVVRendererWithCD& renderer = KERendVolume::KevvRenderer();
  const KmSlotTable& slots = renderer.EntityMan().slots;
  // The legacy objects' descriptions reach the logs every 30 minutes of the renderer's clock.
  const double nowMs = double(StopwatchUs()) / 1000.0;
  const bool printDue = nowMs - lastObjectPrintMs >= 1800000.0;
  if (printDue) lastObjectPrintMs = nowMs;
  const LegacyPhysicsSettings* phys = owner ? &owner->legacyPhysics : nullptr;
  const bool showPrimitives = phys && phys->showCDPrimitives;
  for (uint32_t id = 0; id < slots.highWater; ++id) {
    const KERendVolume::_Entity* e = renderer.GetEntity(int32_t(id));
    const int32_t objectId = e ? int32_t(e->mTransformRec.xf.id) : -1;
    if (objectId < 0) continue;
    UpdateVoxelEntityOnServer(int32_t(id));
    if (showPrimitives || printDue) {
      static const float kZero[3] = {0, 0, 0};
      DebugRenderObject(objectId, 0, kZero, kZero, showPrimitives ? phys->showCDPrimitivesDetail : -1,
                        phys && phys->showObjDescription, printDue);
    }
  }
}

void VPuzzleObject::UpdateVoxelEntityOnServer(int32_t entityId)
{
  KERendVolume::_Entity* e = KERendVolume::KevvRenderer().GetEntity(entityId);
  if (!e) return;
  const int32_t index = int32_t(e->mTransformRec.xf.id);
  const LegacyAtlasObject* object =
      index >= 0 && owner && owner->legacyObjects ? owner->legacyObjects->GetObject(index) : nullptr;
  if (object) {
    TMatrix4<float> world;
    object->transform.GetMatrix(world);
    _KmTransform xf;
    xf.SetMatrix(uint32_t(index), world);
    // The object's origin is the centre of the entity's box; 64-bit sums cannot wrap.
    const KmAabbI& box = e->mBounds.aabb;
    const TVector3<float> centre{float((int64_t(box.min[0]) + box.max[0]) / 2.0),
                                 float((int64_t(box.min[1]) + box.max[1]) / 2.0),
                                 float((int64_t(box.min[2]) + box.max[2]) / 2.0)};
    xf.TranslateLocal(centre);
    e->SetTransform(xf, true);
    return;
  }
  static double sNextMs = -1.0;
  static uint32_t sLines = 0;
  const double now = SteadyMs();
  if (sNextMs < 0.0 || now >= sNextMs) {
    ++sLines;
    sNextMs = now + 200.0 * double(sLines);
    gLog << "Error: VPuzzleObject::UpdateVoxelEntityOnServer: Data integrity fail - rend entity #" << entityId
         << " refers a legacy object #" << index << " that doesn't exist!\n";
  }
  gLog << "Error: VPuzzleObject::UpdateVoxelEntityOnServer: Entity #" << entityId << " refers an invalid legacy object #"
       << index << " - resetting oidx to -1\n";
  KE_LOG_ERROR("VPuzzleObject::UpdateVoxelEntityOnServer: Entity #{} refers an invalid legacy object #{} - resetting "
               "oidx to -1",
               entityId, index);
  // Rendered where it stands in its own space until something places it again.
  _KmTransform identity;
  identity.SetIdentity();
  identity.id = _KmTransform::kNoId;
  e->mTransformRec.xf = identity;
  e->MarkTransformChanged();
  ++entityIntegrityResets;
}

void VPuzzleObject::UpdateWorldVisuals(int64_t now)
{
  WorldVisuals& w = worldVisuals;
  if (w.done) return;
  if (!w.started) {
    w.started = true;
    w.firstTime = now;
  }
  const bool skyPending = KELog::GetValue("Client/SkyPending", 0.0f) > 0.5f;
  const bool waterReady = KELog::GetValue("Client/PostCompositePending", 0.0f) <= 0.5f;
  const bool timedOut = w.pendingSeen && double(now - w.pendingStart) / 1e9 > 6.0;
  if (!w.pending) {
    if ((skyPending || !waterReady) && !timedOut) {
      if (!w.pendingSeen) {
        w.pendingSeen = true;
        w.pendingStart = now;
      }
      w.pending = true;
      KE_LOG_INFO("Nimbic: world visuals pending (sky {}, water {})", skyPending ? "pending" : "ready",
                  waterReady ? "ready" : "pending");
    }
  } else if ((!skyPending && waterReady) || timedOut) {
    w.pending = false;
    KE_LOG_INFO("Nimbic: world visuals ready after {:.1f} s{}", double(now - w.pendingStart) / 1e9,
                timedOut ? " (stopped waiting)" : "");
  }
  if (!w.pending && (timedOut || double(now - w.firstTime) / 1e9 > 30.0)) w.done = true;
}

} // namespace ke::studio
