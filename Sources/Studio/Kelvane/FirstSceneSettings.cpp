// The world's settings exchange with the statistics registry: the engine's values are
// published once at construction, and every frame the values a panel edited are taken
// over (clamped to their ranges, non-finite values ignored) and a physics summary text
// is published on the server.
#include "FirstSceneSettings.h"
#include "VPuzzleObject.h"
#include "VoxelFirstScene.h"

#include "Core/File/FilePath.h"
#include "Core/Log/KELog.h"
#include "Core/Misc/ScopeTimeGuard.h"
#include "Core/Script/FrameTime.h"
#include "Scene/DebugLegacyCodeMemLeakDetector.h"
#include "kmPhys/KmPhysWorld.h"
#include "kmRendScene/kmRendKEVV.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <fmt/format.h>

namespace ke::studio {

// Exchanges settings between engine objects and a registry of float values addressed by string
// keys. One pass publishes the current values; the per-frame pass then reads keys back,
// synchronises others in both directions, and publishes some figures that are display only. The
// publishing pass has to come first, because the plain reads fall back to 0 and would otherwise
// overwrite engine values with it. Both passes work on the same shared state: this singleton, the
// global renderer and the physics world, which must exist before either runs.
VoxelStreamSettings& VoxelStreamSettings::Get()
{
  static VoxelStreamSettings settings;
  return settings;
}

namespace {

constexpr float kRadToDeg = 57.29578f;
constexpr float kDegToRad = 0.017453292f;

// The guard keeps the throttle by address, so callers pass a function static that outlives each
// call, while the guard itself is a local.
void StartGuard(ScopeTimeGuard& guard, ScopeTimeGuard::Throttle& throttle, const char* name)
{
  guard.start = ScopeTimeGuard::Now();
  guard.maxTime = 0.0005;
  guard.initialReportInterval = 5.0;
  guard.throttle = &throttle;
  guard.info = name;
  guard.function = name;
  guard.file = __FILE__;
}

float Switch(bool on) { return on ? 1.0f : 0.0f; }

// An integer from the registry: truncated, inside the target's range; false for a
// non-finite value.
template <typename TInt> bool ToInt(float v, TInt& out)
{
  if (!std::isfinite(v)) return false;
  // The limits are held as double because float cannot represent the 32-bit maximum 2147483647 and
  // would round it up, making the cast overflow. With an unsigned target, 7.9 gives 7 and -3 gives
  // 0.
  const double lo = double(std::numeric_limits<TInt>::min()), hi = double(std::numeric_limits<TInt>::max());
  out = TInt(std::clamp(std::trunc(double(v)), lo, hi));
  return true;
}

// The synchronising forms: register current, take over a changed value by the rule.
void SyncFloat(const char* key, float& target, float lo = -3.0e38f, float hi = 3.0e38f)
{
  // Only a value taken from the registry is clamped; a target the engine itself set outside the
  // range stays as it is until an edit arrives. With limits of -30 and 30, an entered 45 is stored
  // as 30.
  float v = 0.0f;
  if (KELog::SetValueIfChanged(key, target, v) && std::isfinite(v)) target = std::clamp(v, lo, hi);
}
// Only exactly 1 switches on: 0.9, 2 and NaN all switch off.
template <typename TFlag> void SyncSwitchIsOne(const char* key, TFlag& target)
{
  float v = 0.0f;
  if (KELog::SetValueIfChanged(key, Switch(target != 0), v)) target = TFlag(v == 1.0f ? 1 : 0);
}
// Anything above 0.5 switches on, so 0.6 and 2 count as on here, unlike in the exact form; NaN
// still counts as off.
template <typename TFlag> void SyncSwitchAboveHalf(const char* key, TFlag& target)
{
  float v = 0.0f;
  if (KELog::SetValueIfChanged(key, Switch(target != 0), v)) target = TFlag(v > 0.5f ? 1 : 0);
}
template <typename TInt> void SyncInt(const char* key, TInt& target)
{
  float v = 0.0f;
  // The result of ToInt can be ignored because it writes the target only on success, so a
  // non-finite entry keeps the old number.
  if (KELog::SetValueIfChanged(key, float(target), v)) ToInt(v, target);
}

// The read-every-frame forms; NaN counts as on for "!= 0".
template <typename TFlag> void ReadSwitch(const char* key, TFlag& target)
{
  // There is no change detection: the registry wins on every call, so a value the engine writes to
  // such a target lasts only until the next read.
  target = TFlag(KELog::GetValue(key, 0.0f) != 0.0f ? 1 : 0);
}
template <typename TInt> void ReadInt(const char* key, TInt& target) { ToInt(KELog::GetValue(key, 0.0f), target); }

// The change detector's own switches (enabled, print, debug draw); before the renderer
// has made a detector, stand-ins with the values a new detector starts with.
uint8_t* ChangeDetectorFlags(const KERendVolume::_KEVVRenderer& renderer)
{
  static uint8_t sBeforeDetector[3] = {1, 0, 0};
  KERendVolume::RAtomChangeDetector* detector = renderer.ChangeDetector();
  return detector ? detector->GetFlags() : sBeforeDetector;
}

} // namespace

// Uses no world state; all outputs are overwritten, and values must have room for three floats.
void FirstScene::GetDefaultEnvironmentImage(const FilePath& dataFolder, FilePath& path, int32_t& type,
                                            float values[3])
{
  path = dataFolder.FromUtf8("Textures/skybox/day_lightflow.jpg");
  type = 2;
  values[0] = 1.0f;
  values[1] = 2.2f;
  values[2] = 100.0f;
}

// The agent's settings are authoritative once it exists; until then the world's own sky members
// stand in. Yaw is in radians here. The result serves both as the values to publish and as the
// fallback for unusable registry entries.
ILightprobeAgent::Settings VoxelFirstScene::CurrentSkySettings() const
{
  if (lightprobeAgent) return lightprobeAgent->GetSettings();
  ILightprobeAgent::Settings s;
  s.premultiply = skyPremultiply;
  s.gamma = skyGamma;
  s.amplitudeLimit = skyAmplitudeLimit;
  s.yaw = skyYaw;
  return s;
}

// Writes unconditionally, so calling it again later would discard panel edits that have not been
// taken over yet.
void VoxelFirstScene::UpdateUIFromSettings()
{
  static ScopeTimeGuard::Throttle sThrottle;
  ScopeTimeGuard guard;
  StartGuard(guard, sThrottle, "UpdateUIFromSettings");
  const ILightprobeAgent::Settings sky = CurrentSkySettings();
  const VoxelStreamSettings& stream = VoxelStreamSettings::Get();
  const KERendVolume::KEVVRendererWithCD& renderer = KERendVolume::KevvRenderer();
  const LegacyPhysicsSettings& phys = legacyPhysics;
  const KmPhysWorld& world = *gKmPhysWorld;
  const _KmPhysSimParams& sp = world.simParams;
  const KmPhysExecuteStep::Interactions& carve = world.interactions;
  KELog::SetValue("Renderer/PBRSkyBox/Premultiplier", sky.premultiply);
  KELog::SetValue("Renderer/PBRSkyBox/Gamma", sky.gamma);
  KELog::SetValue("Renderer/PBRSkyBox/AmplitudeLimit", sky.amplitudeLimit);
  // Yaw is stored in radians but shown in degrees: 1.5708 is published as about 90, and the
  // reading side multiplies by kDegToRad to undo it.
  KELog::SetValue("Renderer/PBRSkyBox/Yaw", sky.yaw * kRadToDeg);
  KELog::SetValue("Dev/Streaming/PrintServerSentPerSecond", Switch(stream.printServerSentPerSecond));
  KELog::SetValue("Dev/Streaming/PrintFlowControlSummaryFreq", float(stream.printFlowControlSummaryFreq));
  // Key and field names do not always match: this key drives forcePriority2, and
  // EnableFastEntityRootScan drives freezeRoots. The per-frame pass uses the same pairs, so change
  // both places together.
  KELog::SetValue("Dev/Streaming/EnforceStreamEntryNodes", Switch(renderer.streaming.forcePriority2));
  KELog::SetValue("Dev/Streaming/MinRASTsToStream", float(renderer.streaming.defaultMinRAtoms));
  KELog::SetValue("Dev/RAPrep/PrintFrameNodePrepStats", Switch(renderer.printFrameNodePrepStats));
  KELog::SetValue("Dev/RAPrep/EnforceLoadEntryNodes", Switch(renderer.enforceLoadEntryNodes));
  KELog::SetValue("Dev/RAPrep/EnableFastEntityRootScan", Switch(renderer.freezeRoots));
  const uint8_t* detector = ChangeDetectorFlags(renderer);
  KELog::SetValue("Dev/RA/EnableRAChangeDetector", Switch(detector[0] != 0));
  KELog::SetValue("Dev/RA/PrintRAChangeDetectorStats", Switch(detector[1] != 0));
  if (memLeakDetector) KELog::SetValue("Dev/Memory/LegacyMemLeakTestTimeCf", float(memLeakDetector->GetTimeUnit()));
  KELog::SetValue("Phys/RigidBody/MinVxSzToInclude", sp.minVxSzToInclude);
  KELog::SetValue("Phys/RigidBody/ShrinkageEffort", sp.shrinkageEffort);
  KELog::SetValue("Dev/Phys/mAcquireDragAndDropVelocityCf", sp.acquireDragAndDropVelocityCf);
  KELog::SetValue("Phys/VehiclePath/SpeedMPerS", phys.pathSpeedMPerS);
  KELog::SetValue("Phys/VehiclePhys/WheelTracksDepthCf", sp.wheelTracksDepthCf);
  KELog::SetValue("Dev/Phys/InteractionDebugPrints", 0.0f);
  KELog::SetValue("Dev/Phys/InteractionDebugLogs", 0.0f);
  KELog::SetValue("Phys/VehiclePhys/TireSlidingFrictionCf", sp.tireSlidingFrictionCf);
  KELog::SetValue("Dev/Phys/DebugShowVehicleHighlightPath", float(phys.selectedPath));
  KELog::SetValue("Dev/Phys/SelectedPathPoint", float(phys.selectedPathPoint));
  // Starting values for the next two keys; the per-frame pass replaces them with the path's own
  // figures while a path is selected.
  KELog::SetValue("Dev/Phys/SelectedPathWidthM", 1.0f);
  KELog::SetValue("Dev/Phys/SelectedPathSidewaysFreq", 1.0f);
  KELog::SetValue("Phys/CD/10cmCarveFreq", carve.carveFreq10cm);
  KELog::SetValue("Phys/CD/1mCarveFreq", carve.carveFreq1m);
  KELog::SetValue("Phys/CD/10mCarveFreq", carve.carveFreq10m);
  KELog::SetValue("Phys/CD/CarveFreq", carve.carveFreq);
  KELog::SetValue("Phys/CD/10cmCarveDy", carve.carveDy10cm);
  KELog::SetValue("Phys/CD/1mCarveDy", carve.carveDy1m);
  KELog::SetValue("Phys/CD/10mCarveDy", carve.carveDy10m);
  KELog::SetValue("Phys/CD/CarveDYCoeff", carve.mPhysImpulseCarveDepthCf);
  KELog::SetValue("Phys/RigidBody/10cmSleepCf", sp.sleepCf10cm);
  KELog::SetValue("Phys/RigidBody/1mSleepCf", sp.sleepCf1m);
  KELog::SetValue("Phys/RigidBody/10mSleepCf", sp.sleepCf10m);
}

// A key that is read every frame must also be published by UpdateUIFromSettings, or it reads as 0.
// Synchronised keys such as ShowCDPrimitives need no such entry, since the sync call registers the
// current value itself.
void VoxelFirstScene::UpdateSettingsFromUI()
{
  static ScopeTimeGuard::Throttle sThrottle;
  ScopeTimeGuard guard;
  StartGuard(guard, sThrottle, "UpdateSettingsFromUI");
  const double now = GetAppTime();

  // 1. The sky box, at most every 0.1 s.
  if (iblEnabled && (sSkyBoxStepTime < 0.0 || now - sSkyBoxStepTime >= 0.1)) {
    // A negative time means the step has never run, so the first call passes. The interval
    // restarts from the actual run: after 2.00, a call at 2.05 is skipped, one at 2.12 runs, and
    // the next is due from 2.22.
    sSkyBoxStepTime = now;
    const ILightprobeAgent::Settings sky = CurrentSkySettings();
    auto finiteOr = [](float v, float fallback) { return std::isfinite(v) ? v : fallback; };
    const float premultiply = finiteOr(KELog::GetValue("Renderer/PBRSkyBox/Premultiplier", 0.0f), sky.premultiply);
    const float gamma = finiteOr(KELog::GetValue("Renderer/PBRSkyBox/Gamma", 0.0f), sky.gamma);
    const float amplitude = finiteOr(KELog::GetValue("Renderer/PBRSkyBox/AmplitudeLimit", 0.0f), sky.amplitudeLimit);
    // Converted before the finite test, which works because NaN and infinity survive the
    // multiplication; the fallback is already in radians.
    const float yaw = finiteOr(KELog::GetValue("Renderer/PBRSkyBox/Yaw", 0.0f) * kDegToRad, sky.yaw);
    ++pbrLightingRequests;
    // Without an agent the members are the only store, and CurrentSkySettings returns them on the
    // next step. With one they are left alone.
    if (!lightprobeAgent) {
      skyPremultiply = premultiply;
      skyGamma = gamma;
      skyAmplitudeLimit = amplitude;
      skyYaw = yaw;
    }
    // Runs on each sky step even if nothing changed. The pointers refer to locals and are valid
    // only during the call; the first two parameters are passed as null because this step has no
    // values for them.
    ChangeServerPBRLightingParams(nullptr, nullptr, &premultiply, &gamma, &amplitude, &yaw);
  }

  // 2. Read and applied every frame.
  VoxelStreamSettings& stream = VoxelStreamSettings::Get();
  KERendVolume::KEVVRendererWithCD& renderer = KERendVolume::KevvRenderer();
  ReadSwitch("Dev/Streaming/PrintServerSentPerSecond", stream.printServerSentPerSecond);
  ReadInt("Dev/Streaming/PrintFlowControlSummaryFreq", stream.printFlowControlSummaryFreq);
  ReadSwitch("Dev/Streaming/EnforceStreamEntryNodes", renderer.streaming.forcePriority2);
  ReadInt("Dev/Streaming/MinRASTsToStream", renderer.streaming.defaultMinRAtoms);
  ReadSwitch("Dev/RAPrep/PrintFrameNodePrepStats", renderer.printFrameNodePrepStats);
  ReadSwitch("Dev/RAPrep/EnforceLoadEntryNodes", renderer.enforceLoadEntryNodes);
  ReadSwitch("Dev/RAPrep/EnableFastEntityRootScan", renderer.freezeRoots);
  // Fetched anew each frame, because the renderer may have made its detector since the last one.
  uint8_t* detector = ChangeDetectorFlags(renderer);
  ReadSwitch("Dev/RA/EnableRAChangeDetector", detector[0]);
  ReadSwitch("Dev/RA/PrintRAChangeDetectorStats", detector[1]);

  // 3. Synchronised.
  LegacyPhysicsSettings& phys = legacyPhysics;
  KmPhysWorld& world = *gKmPhysWorld;
  _KmPhysSimParams& sp = world.simParams;
  KmPhysExecuteStep::Interactions& carve = world.interactions;
  if (memLeakDetector) {
    // The raw value goes straight to the setter, which does the filtering that SyncFloat would do
    // elsewhere.
    float v = 0.0f;
    if (KELog::SetValueIfChanged("Dev/Memory/LegacyMemLeakTestTimeCf", float(memLeakDetector->GetTimeUnit()), v))
      memLeakDetector->SetTimeUnit(v); // refuses a unit that is not positive and finite
  }
  SyncSwitchAboveHalf("Dev/Phys/InteractionDebugPrints", carve.debugPrints);
  SyncSwitchAboveHalf("Dev/Phys/InteractionDebugLogs", carve.debugLogs);
  SyncFloat("Dev/Phys/mAcquireDragAndDropVelocityCf", sp.acquireDragAndDropVelocityCf);
  SyncSwitchIsOne("Dev/Phys/ShowCDPrimitives", phys.showCDPrimitives);
  SyncInt("Dev/Phys/ShowCDPrimitivesDetail", phys.showCDPrimitivesDetail);
  SyncSwitchIsOne("Dev/Phys/ShowObjDescription", phys.showObjDescription);
  SyncFloat("Phys/RigidBody/MinVxSzToInclude", sp.minVxSzToInclude);
  SyncFloat("Phys/RigidBody/ShrinkageEffort", sp.shrinkageEffort);
  SyncSwitchIsOne("Dev/Phys/mDebugShowCDRepTermOnlyx", world.debugShowCDRepTermOnly);
  SyncFloat("Dev/Phys/mDebugShowCDYOffsMx", world.debugShowCDYOffsM);
  SyncFloat("Dev/Phys/mDebugShowCDYOffsPerLevelM", world.debugShowCDYOffsPerLevelM);
  SyncSwitchIsOne("Dev/Phys/mDebugShowCDRepPerLevelColors", world.debugShowCDRepPerLevelColors);
  SyncSwitchIsOne("Dev/Phys/mDebugShowCldeeCDRep", world.debugShowCldeeCDRep);
  // The lower limit keeps both coefficients positive: an entered 0 becomes 0.1. The path speed
  // below may be negative, down to -30.
  SyncFloat("Phys/VehiclePhys/TireSlidingFrictionCf", sp.tireSlidingFrictionCf, 0.1f, 5.0f);
  SyncFloat("Phys/VehiclePhys/WheelTracksDepthCf", sp.wheelTracksDepthCf, 0.1f, 5.0f);
  SyncFloat("Phys/VehiclePath/SpeedMPerS", phys.pathSpeedMPerS, -30.0f, 30.0f);
  // The index is not compared with the number of paths here; step 5 relies on a null result from
  // GetPath instead.
  SyncInt("Dev/Phys/SelectedPath", phys.selectedPath);
  SyncInt("Dev/Phys/SelectedPathPoint", phys.selectedPathPoint);

  // 4. The selected point's velocity: published on even renderer times, taken over on odd.
  static const char* const kVelocityKeys[3] = {"Dev/Phys/SelectedPathPointDxPerS", "Dev/Phys/SelectedPathPointDyPerS",
                                               "Dev/Phys/SelectedPathPointDzPerS"};
  // The lowest bit picks the direction: time 10 publishes all three components, time 11
  // synchronises them. If the renderer time does not advance between calls, the same direction
  // repeats.
  const bool even = (renderer.frameInfo.frameTime & 1u) == 0;
  for (int i = 0; i < 3; ++i) {
    if (even) KELog::SetValue(kVelocityKeys[i], phys.selectedPointVelocity[i]);
    else SyncFloat(kVelocityKeys[i], phys.selectedPointVelocity[i]);
  }

  // 5. The selected path's figures, published only.
  if (const LegacyVehiclePath* path = phys.GetPath(phys.selectedPath)) {
    // Nothing in this pass reads these two keys back, so a panel edit is overwritten on the next
    // frame while a path is selected. With none selected, the last figures remain.
    KELog::SetValue("Dev/Phys/SelectedPathWidthM", path->widthM);
    KELog::SetValue("Dev/Phys/SelectedPathSidewaysFreq", path->sidewaysFreq);
  }

  // 6. Synchronised.
  SyncSwitchIsOne("Dev/Phys/DebugShowVehiclePaths", phys.showVehiclePaths);
  SyncSwitchIsOne("Dev/Phys/DebugShowVehiclePathLogic", phys.showVehiclePathLogic);
  // The carve values use the default limits, so finite negative entries are accepted too.
  SyncFloat("Phys/CD/10cmCarveFreq", carve.carveFreq10cm);
  SyncFloat("Phys/CD/1mCarveFreq", carve.carveFreq1m);
  SyncFloat("Phys/CD/10mCarveFreq", carve.carveFreq10m);
  SyncFloat("Phys/CD/CarveFreq", carve.carveFreq);
  SyncFloat("Phys/CD/10cmCarveDy", carve.carveDy10cm);
  SyncFloat("Phys/CD/1mCarveDy", carve.carveDy1m);
  SyncFloat("Phys/CD/10mCarveDy", carve.carveDy10m);
  SyncFloat("Phys/CD/CarveDYCoeff", carve.mPhysImpulseCarveDepthCf);
  SyncSwitchIsOne("Phys/CD/CarveByVehicles", carve.carveByVehicles);
  SyncFloat("Phys/RigidBody/10cmSleepCf", sp.sleepCf10cm);
  SyncFloat("Phys/RigidBody/1mSleepCf", sp.sleepCf1m);
  SyncFloat("Phys/RigidBody/10mSleepCf", sp.sleepCf10m);

  // 7. The physics summary, server side only, at most every 0.107 s: the world's step
  // statistics, the drift of its base domain from the fixed-step clock once that domain
  // has a step length, the interaction counts and the domains.
  if (voxelObject && voxelObject->serverSide && (sPhysSummaryTime < 0.0 || now - sPhysSummaryTime >= 0.107)) {
    // Comes after all the exchanges, so the summary reflects values taken over in this same frame.
    // It keeps its own time stamp, independent of the sky box step.
    sPhysSummaryTime = now;
    std::string text;
    _KmPhysSimParams::PrintFrameSteps(world.frameStepStats, text);
    // Domain numbers start at 1, and the range test must stay ahead of the Domain call so that an
    // out-of-range base is never looked up.
    if (sp.lo >= 1 && sp.lo <= _KmPhysSimParams::kDomains && sp.Domain(sp.lo).stepUs > 0) {
      // Seconds are rounded to whole microseconds so that the difference is taken between
      // integers. With physTimeUs at 2016000 and a fixed time of 2.0 s, the difference of 16000
      // prints as 16.00ms; a positive drift means physics is ahead of the fixed clock.
      const int64_t fixedUs = int64_t(std::llround(Time::Get().mFixedTime * 1e6));
      text += fmt::format("\ngT-pT drift={:.2f}ms\n", double(sp.physTimeUs - fixedUs) * 0.001);
    }
    text += fmt::format("Interactions|edits: {} | {}\n", carve.mInteractionArray.size(),
                        carve.mEditOpInteractionArray.size());
    sp.PrintDomains(text);
    KELog::SetText("Phys/Summary", text);
  }
}

} // namespace ke::studio
