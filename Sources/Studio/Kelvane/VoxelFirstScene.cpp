#include "VoxelFirstScene.h"
#include "FirstSceneLegacyObjects.h"
#include "game_core/Edit/KmClientInteract.h"

#include "FirstSceneDebugSink.h"
#include "KmStreaming.h"
#include "LinesObject.h"
#include "VPuzzleObject.h"
#include "kmLegacyScene/VmScene.h"

#include "Core/Log/KELog.h"
#include "Core/Log/Log.h"
#include "Core/Misc/ScopeTimeGuard.h"
#include "Core/Text/CommandLine.h"
#include "Database/Private/LayerManager.h"
#include "Render/PreRender/PreRender.h"
#include "Scene/DebugLegacyCodeMemLeakDetector.h"
#include "game_core/KmClientEventExecutor.h"
#include "game_core/Edit/KmVoxelMatterStats.h"
#include "game_core/KmProjCore.h"
#include "kmRendScene/Shared/KmColourTexels.h"
#include "game_volume/kmVolumePlotterHead.h"
#include "kmRendScene/kmRendKEVV.h"
#include "kmRendScene/kmRendLegacyRecords.h"
#include "kmRendScene/kmRendVScene.h"
#include "kmRendScene/kmRendVolumeVideo.h"
#include "km_t/TLogStream.h"

#include <atomic>

namespace kmstreaming {
namespace {
std::atomic<MatterStatsRoutine> sMatterStats{nullptr};
}

void SetMatterStatsRoutine(MatterStatsRoutine routine) { sMatterStats = routine; }

void KmGenerateVoxelMatterStats(_KmProjCore* core, int32_t collectionId, int32_t unused)
{
  if (MatterStatsRoutine routine = sMatterStats.load()) return routine(core, collectionId, unused);
  if (core) ::KmGenerateVoxelMatterStats(core->mHeads, collectionId, unused);
}
} // namespace kmstreaming

namespace ke::studio {

namespace {

void StartGuard(ScopeTimeGuard& guard, ScopeTimeGuard::Throttle& throttle, double maxTime, double interval,
                bool legacy, const char* info, int32_t line)
{
  guard.start = ScopeTimeGuard::Now();
  guard.maxTime = maxTime;
  guard.initialReportInterval = interval;
  guard.throttle = &throttle;
  guard.info = info;
  guard.legacyLog = legacy;
  guard.line = line;
  guard.file = __FILE__;
  guard.function = info;
}

} // namespace

std::unique_ptr<FirstScene> MakeVoxelFirstScene(bool clientSide, bool ibl, const VoxelWorldSetup& setup)
{
  return std::make_unique<VoxelFirstScene>(clientSide, ibl, setup);
}

VoxelFirstScene::VoxelFirstScene(bool client, bool ibl, const VoxelWorldSetup& setup)
    : clientSide(client), iblEnabled(ibl), mSetup(setup)
{
  // RGBA 8 bits per channel is the agent maker's to choose.
  if (mSetup.makeLightprobeAgent) lightprobeAgent = mSetup.makeLightprobeAgent();
  if (lightprobeAgent && mSetup.commandLine)
    lightprobeAgent->pyramidImageDir = mSetup.commandLine->GetOptionText("debug-ibl-pyramid-image-dir", "");
  gLog << "Creating FirstScene\n";
  {
    static ScopeTimeGuard::Throttle sThrottle;
    ScopeTimeGuard guard;
    StartGuard(guard, sThrottle, 0.01, 0.0, false, "SetupDebugObjects", __LINE__);
    gLog << "Adding debug objects.. ";
    gLog << "Lines object.. ";
    debugLines = std::make_unique<LinesObject>(kDebugLineCapacity);
    gLog << "done\n";
  }
  InitMemLeakDetector();
  _KmRendContext& context = KmRendLegacyContext();
  context.Init();
  context.SetRenderDetail(400);
  for (uint8_t& flag : context.switches) flag = 1;
  context.values[0] = 3;
  context.values[1] = 14;
  context.values[2] = 36;
  // The render context's detail, quad-buffer counts and colour tables start over with each world.
  KERendVolume::RenderContext().ResetRenderSceneDetail();
  KmRendLegacyStopwatch() = TStopwatch();
  KmRendLegacyStopwatch().Restart();
  voxelObject = std::make_unique<VPuzzleObject>(
      GetCommandLine(), render::PreRender::Get().GetBackendType() == render::BackendType::Null);
  voxelObject->owner = this;
  voxelObject->serverSide = !clientSide;
  mSceneObjects = std::make_unique<VmSceneObjectTable>();
  legacyObjects = mSceneObjects.get();
  // The voxel stream reads cameras from, hands clients to and applies received render data
  // to the process's renderer: without it a server streams nothing and a client never
  // sends its camera.
  kmstreaming::KmGetStreaming().SetRenderer(&KERendVolume::KevvRenderer());
  if (clientSide) {
    InitVolumeRenderer(false, false);
    mServerInfoConnection =
        kmstreaming::KmGetStreaming().initialServerInfoReceived.Connect([this] { OnInitialServerInfoReceived(); });
    KE_LOG_INFO("InitGPUClientKEVVRenderer");
    InitGPUClientKEVVRenderer();
    KE_LOG_INFO("InitStreamingFromServer");
    InitStreamingToThisClient();
    InitLegacyEditingTools();
    if (iblEnabled) InitPBRLighting();
  } else {
    // Every server holds its world through the renderer: without the renderer's parameters
    // and the object's tsegm and geometry storage nothing it scans would load, so a server
    // on the Null device (no display) would stream nothing and collide with nothing. On the
    // Null device the storage is the device's dummy kind and takes no memory.
    InitServerDrawing();
    // A server that draws on a GPU device (the studio hosting both sides) shows its world:
    // it is lit from the same sky. One that draws nothing needs no lighting.
    if (!mSetup.nullBackend && iblEnabled) InitPBRLighting();
    // A client's entity transform moves the legacy object the entity draws.
    mObjectMover = std::make_unique<VmSceneObjectMover>();
    KERendVolume::KevvRenderer().SetLegacyObjects(mObjectMover.get());
    // The server executes its clients' queued interactions each frame on this world.
    KmInstallClientEventExecutor(kmstreaming::KmGetStreaming(), &KERendVolume::KevvRenderer(),
                                 KERendVolume::RenderContext(), &interactEventsRefused);
    interactHandlerSet = true;
    BindLegacySimulationControls(true);
    InstallVehicleFrameTime(true);
    simulationControlsBound = true;
    // The demo vehicles a run asks for are built when a loaded scene is acknowledged.
    if (const CommandLine* cmd = GetCommandLine()) {
      const std::string wanted = cmd->GetOptionText("demo-vehicles", "");
      if (!wanted.empty())
        legacyVehicleCreator = std::make_shared<PresetVehicleCreator>(PresetVehicleCreator::ParseRequests(wanted));
    }
  }
  UpdateUIFromSettings();
  KE_LOG_INFO("Done");
}

VoxelFirstScene::~VoxelFirstScene()
{
  kmstreaming::KmGetStreaming().ReleaseBuffers();
  kmstreaming::KmGetStreaming().SetRenderer(nullptr);
  kmstreaming::KmGetStreaming().mFirstClientCtx = 0;
  if (tunnelQueueSet) kmstreaming::KmGetStreaming().SetTunnelQueue(nullptr);
  if (interactHandlerSet) KmRemoveClientEventExecutor(kmstreaming::KmGetStreaming());
  if (simulationControlsBound) {
    BindLegacySimulationControls(false);
    InstallVehicleFrameTime(false);
  }
  if (mObjectMover) KERendVolume::KevvRenderer().SetLegacyObjects(nullptr);
  // The renderer's release deletes its sink: the volume agents' line hook goes first.
  if (FirstSceneDebugDraw::Get() && FirstSceneDebugDraw::Get() == mLineHook) FirstSceneDebugDraw::Install(nullptr);
  KERendVolume::KevvRenderer().RemoveAllEntities();
  ReleaseVRAMResources();
  // The explosion caches hold handles into the heads' databases.
  KmExplosionReleaseCaches();
  if (_KmProjCore* core = KmGetProjCore()) core->mHeads.Clear();
  KmGetVmScene().Cleanup(true);
  KERendVolume::RAtomManager().CloseAll();
  // The element allocator's size-hash self-test; it only logs.
  KERendVolume::RAtomManager().DebugTestAllocator();
  lightprobeAgent.reset();
  memLeakDetector.reset();
  debugLines.reset();
  voxelObject.reset();
  if (mServerInfoConnection) kmstreaming::KmGetStreaming().initialServerInfoReceived.Disconnect(mServerInfoConnection);
}

bool VoxelFirstScene::IsCommonDBInitialized() const
{
  _KmProjCore* core = KmGetProjCore();
  if (!core || core->mHeads.mCount < 1 || !core->mHeads.mHeads[0]) return false;
  const _KmVPlotterHead& head = *core->mHeads.mHeads[0];
  database::ILayerManager* manager = head.GetLayerManager();
  if (!manager || manager->GetLayerCount() < 1) return false;
  return manager->GetLayer(head.GetSlotLayerId(0)) != nullptr;
}

// ---- loading and binding, which join the world later


// ---- debug text and shadow views

void VoxelFirstScene::AttachDebugDrawing(std::unique_ptr<DebugPrimitivesObject> primitives,
                                         std::unique_ptr<TextLabelObject> labels)
{
  mOwnedDebugPrims = std::move(primitives);
  mOwnedDebugText = std::move(labels);
  debugPrims = mOwnedDebugPrims.get();
  debugText = mOwnedDebugText.get();
}

void VoxelFirstScene::DrawDebugText(const float position[3], const std::string& text, const float colour[4],
                                    uint32_t lifetime)
{
  if (!debugText) return;
  uint32_t rgba = 0;
  for (int i = 0; i < 4; ++i) {
    const float c = colour[i] < 0.0f ? 0.0f : (colour[i] > 1.0f ? 1.0f : colour[i]);
    rgba |= uint32_t(uint8_t(c * 255.0f)) << (8 * i);
  }
  const float metres[3] = {position[0] / 8192.0f, position[1] / 8192.0f, position[2] / 8192.0f};
  debugText->AddLabel(metres, text, rgba, lifetime);
}

void VoxelFirstScene::SetShadowViewFromMatrices(uint64_t frame, uint32_t slot, const TMatrix4<float>& projection,
                                                const TMatrix4<float>& camera, uint32_t resolution, float scale)
{
  if (voxelObject) voxelObject->SetShadowViewFromMatrices(frame, slot, projection, camera, resolution, scale);
}

void VoxelFirstScene::SetShadowViewFromPlanes(uint64_t frame, uint32_t slot, const TVector4<float> planes[6],
                                              uint32_t resolution, float scale)
{
  if (voxelObject) voxelObject->SetShadowViewFromPlanes(frame, slot, planes, resolution, scale);
}

void VoxelFirstScene::SetShadowViewFromMatrices(uint64_t frame, uint32_t slot, const float* projection,
                                                const float* camera, uint32_t resolution, float scale)
{
  if (!projection || !camera) return;
  TMatrix4<float> p, c;
  for (int r = 0; r < 4; ++r) {
    p.row[r] = {projection[r * 4], projection[r * 4 + 1], projection[r * 4 + 2], projection[r * 4 + 3]};
    c.row[r] = {camera[r * 4], camera[r * 4 + 1], camera[r * 4 + 2], camera[r * 4 + 3]};
  }
  SetShadowViewFromMatrices(frame, slot, p, c, resolution, scale);
}

void VoxelFirstScene::SetShadowViewFromPlanes(uint64_t frame, uint32_t slot, const float* planes,
                                              uint32_t resolution, float scale)
{
  if (!planes) return;
  TVector4<float> p[6];
  for (int i = 0; i < 6; ++i) p[i] = {planes[i * 4], planes[i * 4 + 1], planes[i * 4 + 2], planes[i * 4 + 3]};
  SetShadowViewFromPlanes(frame, slot, p, resolution, scale);
}

} // namespace ke::studio
