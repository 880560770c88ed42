// The voxel object's frame: the bracket around the renderer's frame (FrameStart, the
// renderer frame records, LateUpdate), the set-up of the renderer's passes for the
// frame, and the render sequence the studio's scene pass starts through Render: the
// renderer's render start, the shadow passes, the colour or channel passes, each drawn
// through a VRAM data loader built for the pass, and the render end.
#include "FirstSceneAtlas.h"
#include "FrameGuards.h"
#include "ShadowViews.h"
#include "VPuzzleObject.h"
#include "VoxelFirstScene.h"
#include "VramDataLoader.h"

#include "Core/Log/KELog.h"
#include "Core/Log/Log.h"
#include "Core/Script/FrameTime.h"
#include "Render/PreRender/PreRender.h"
#include "Render/PreRender/Scene/EnvironmentLighting.h"
#include "kmRendScene/kmRendKEVV.h"
#include "kmRendScene/kmRendVScene.h"
#include "km_t/TLogStream.h"
#include "km_t/TmpStr.h"

#include <chrono>
#include <fmt/format.h>

namespace ke::studio {

namespace {

// The pre-render's flag while a voxel shadow pass records.
constexpr uint64_t kShadowPassFlag = 0x20000;
constexpr uint64_t kShadowsEnabledFlag = 2;

// Ends a timed scope on every way out, an exception included.
struct ScopedTimer
{
  explicit ScopedTimer(const char* scopeName) : name(scopeName) { KELog::ScopeBegin(name); }
  ~ScopedTimer() { KELog::ScopeEnd(name); }
  ScopedTimer(const ScopedTimer&) = delete;
  ScopedTimer& operator=(const ScopedTimer&) = delete;
  const char* name;
};

KERendVolume::_Entity* EntityAt(KERendVolume::KEVVRendererWithCD& renderer, int32_t id)
{
  const KmSlotTable& slots = renderer.EntityMan().slots;
  return slots.IsValid(id) ? static_cast<KERendVolume::_Entity*>(slots.At(id)) : nullptr;
}

bool HasEntities(KERendVolume::KEVVRendererWithCD& renderer) { return renderer.EntityMan().slots.count != 0; }

double SteadyNow() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

} // namespace

int64_t VPuzzleObject::StopwatchUs() const
{
  return int64_t((SteadyNow() - stopwatchStart) * 1000000.0);
}

bool VPuzzleObject::ClientRunning() const
{
  if (serverSide || !owner) return true;
  return owner->IsVoxelStreamRunning();
}

void VPuzzleObject::FrameStart()
{
  if (!owner || !ClientRunning()) return;
  static ScopeTimeGuard::Throttle sThrottle;
  ScopeTimeGuard guard;
  ArmFrameGuard(guard, sThrottle, 0.003, 5.0, 1.0, Time::Get().mAppFrame, "VPuzzleObject::FrameStart");
  ScopedTimer scope("NEW/VPO Frame Start");
  uploadsComplete = false;
  StartRendererFrame(Time::Get().mAppFrame);
  clientsPresent = FrameStartClientCheckup();
  DebugPrintPerFrameStats();
  if (!serverSide) KERendVolume::KevvRenderer().streaming.frameClock.MarkFrameStart();
  UpdateSettingsFromUi();
}

void VPuzzleObject::StartRendererFrame(uint64_t frame)
{
  KERendVolume::KEVVRendererWithCD& renderer = KERendVolume::KevvRenderer();
  const int64_t t = StopwatchUs();
  renderer.StartFrame(frame, uint64_t(t));
  FrameRecord& record = frameRecords[rendererFrame & 15u];
  record.startUs = StopwatchUs();
  record.flags = (record.flags | 1u) & ~2u;
  rendererTimeUs = StopwatchUs();
  rendererTimeMs = rendererTimeUs / 1000;
  rendererTimeMode = 2; // TIMING_US
}

void VPuzzleObject::EndFrameRecord()
{
  FrameRecord& record = frameRecords[rendererFrame & 15u];
  record.endUs = StopwatchUs();
  record.flags = (record.flags & ~1u) | 2u;
  ++rendererFrame;
}

void VPuzzleObject::LateUpdate()
{
  static ScopeTimeGuard::Throttle sThrottle;
  ScopeTimeGuard guard;
  ArmFrameGuard(guard, sThrottle, serverSide ? 0.1 : 0.001, 5.0, 1.0, Time::Get().mAppFrame,
                "VPuzzleObject::LateUpdate");
  // The renderer has no late step of its own yet: the uploads of this frame are complete
  // or not, and the next frame starts from there.
}

void VPuzzleObject::DebugPrintPerFrameStats()
{
  if (!KERendVolume::KevvRenderer().printFrameNodePrepStats) return;
  const double t = double(rendererTimeMs);
  double d = t - lastStatsPrintMs;
  const double fps = 1000.0 / (d > 0.0 ? d : 1.0);
  const std::string line = fmt::format("F {} @ {}ms (dur={} ~ {:.6f}fps); RA={} vvRA={} dT={}:{}ms",
                                       TmpStrUInt64(rendererFrame, 0, '0', ','), TmpStrInt64(int64_t(t), 0, '0', ','),
                                       TmpStrInt64(int64_t(d), 0, '0', ','), fps,
                                       TmpStrInt(raCompileNodesMax, 0, '0', ','), TmpStrInt(kevvLoadNodesMax, 0, '0', ','),
                                       raPrepareUs / 1000, raPrepareDynCamUs / 1000);
  gLog << line.c_str() << "\n";
  KE_LOG_INFO("{}", line);
  lastStatsPrintMs = t;
}

uint32_t VPuzzleObject::CountCascades() const
{
  return render::PreRender::Get().HasStateFlags(kShadowsEnabledFlag) ? shadowCascades : 0;
}

uint32_t VPuzzleObject::CountLocalShadowViews() const { return shadowLocals; }

void VPuzzleObject::BuildColorPassView(KERendVolume::RenderPassView& out) const
{
  const render::PreRender& pre = render::PreRender::Get();
  ShadowViewDesc desc;
  desc.frame = Time::Get().mAppFrame;
  desc.resolution = uint32_t(std::max(viewport.width, viewport.height));
  desc.lodPixelScale = 1.0f;
  if (!pre.viewStack.empty() && !pre.viewStack.back().empty()) {
    const std::vector<ViewRecord>& table = pre.viewStack.back();
    const ViewRecord& record = table[pre.currentView < table.size() ? pre.currentView : 0];
    desc.projection = record.projPersp;
    desc.camera = record.eye;
  }
  BuildPassView(desc, out, true, false);
}

void VPuzzleObject::SetupRenderPasses()
{
  KERendVolume::KEVVRendererWithCD& renderer = KERendVolume::KevvRenderer();
  renderStartDone = false;
  passCount = 1;
  renderer.renderPassArr.ResetAll();
  // The separate-pass R-atom lists option as the renderer's set-up read it; a server, which
  // runs no client set-up, keeps the renderer's default (on). Off, the collect and draw
  // phases use the legacy per-material lists, which draw through the pass's loader too.
  renderer.renderPassArr.enabled = renderer.separatePassRALists != 0;
  passesSetUp = true;
  if (channelOutputs > 0) {
    SetupChannelPasses();
    return;
  }
  const uint32_t cascades = CountCascades(), locals = CountLocalShadowViews();
  const uint32_t total = cascades + locals;
  const uint64_t frame = Time::Get().mAppFrame;
  if (total >= 1 && !skipShadowPasses) {
    passCount = total + 1;
    renderer.renderPassArr.AllocShadowPasses(int32_t(total));
    for (uint32_t k = 0; k < total && int32_t(k) < renderer.renderPassArr.shadowCount; ++k) {
      KERendVolume::RenderPassView view;
      if (!BuildShadowPassView(*this, int32_t(k), frame, view, true, k < cascades)) continue;
      renderer.renderPassArr.GetShadowPass(int32_t(k)).SetView(view);
      if (renderer.showShadowMapsFrustums && k < cascades) {
        const float rgb[3] = {float(k & 1u), float((k >> 1) & 1u), float((k >> 2) & 1u)};
        const int32_t o[3] = {int32_t(view.viewMatrix[12]), int32_t(view.viewMatrix[13]), int32_t(view.viewMatrix[14])};
        const int32_t box[6] = {o[0] - 4096, o[1] - 4096, o[2] - 4096, o[0] + 4096, o[1] + 4096, o[2] + 4096};
        renderer.DebugDrawMarkerI(box, 1.0f, rgb, 0);
      }
    }
  }
  if (renderer.renderPassArr.AllocColorPasses(1) >= 0) {
    KERendVolume::RenderPassView view;
    BuildColorPassView(view);
    renderer.renderPassArr.GetColorPass(0).SetView(view);
  }
  for (int32_t id = 0; id < int32_t(renderer.EntityMan().slots.highWater); ++id)
    if (KERendVolume::_Entity* e = EntityAt(renderer, id)) {
      e->mPassMask = ~uint64_t(0);
      if (thumbnailEntity >= 0 && id != thumbnailEntity) e->mPassMask = 0;
      else if (thumbnailEntity >= 0) e->mDetailDelta = 5.0f;
    }
}

void VPuzzleObject::SetupChannelPasses()
{
  KERendVolume::KEVVRendererWithCD& renderer = KERendVolume::KevvRenderer();
  passCount = channelOutputs;
  if (passCount < 1) return;
  // Each channel is a colour pass of its own: without them the collect phase would find
  // no colour pass to fill and the channels would stay empty.
  if (renderer.renderPassArr.AllocColorPasses(int32_t(passCount)) >= 0) {
    KERendVolume::RenderPassView view;
    BuildColorPassView(view);
    for (uint32_t p = 0; p < passCount; ++p) renderer.renderPassArr.GetColorPass(int32_t(p)).SetView(view);
  }
  for (uint32_t p = 0; p < passCount && p < 64; ++p) {
    KERendVolume::_Entity* e = EntityAt(renderer, int32_t(p));
    if (!e) continue;
    e->mPassMask = 0;
    const float alpha = KELog::GetValue(fmt::format("alpha-channel-{}", p + 2), 0.0f);
    if (alpha >= 0.01f) e->mPassMask |= uint64_t(1) << p;
  }
}

bool VPuzzleObject::SkyEnvironmentReady()
{
  // The sky environment is the environment lighting the sky pass feeds: present, in use,
  // and with a finished bake whose irradiance and prefiltered cubes exist on the device.
  const render::EnvironmentLighting* sky = render::EnvironmentLighting::GetInstance();
  if (!sky || !sky->IsActive()) return false;
  const render::SkyBox* box = sky->GetSkyBox();
  if (!box || !box->GetPublishedSource().IsValid()) return false;
  const auto ready = [](const render::ResourceHandle& cube) {
    return cube.IsValid() && cube.GetOwner()->GetState(cube.GetId()) == 2;
  };
  return ready(box->GetPublishedIrradiance()) && ready(box->GetPublishedPrefilter());
}

void VPuzzleObject::UpdateSkyIblUsable()
{
  skyIblUsable = false;
  if (!skyIblEnabled || !skyIblMaterial || !SkyEnvironmentReady()) return;
  // Chosen only once it can draw the geometry: until its pipeline exists the base
  // material keeps drawing.
  skyIblUsable = render::PreRender::Get().GetMaterialPipelineState(geometryBuffer.get(), skyIblMaterial.get()) == 2;
}

ViewRecord VPuzzleObject::ShadowViewRecord(uint32_t k) const
{
  ViewRecord v;
  const uint32_t side = k < shadowTargets.size() && shadowTargets[k] ? shadowTargets[k]->width : 0;
  const uint32_t height = k < shadowTargets.size() && shadowTargets[k] ? shadowTargets[k]->height : 0;
  if (k >= shadowViews.size()) return v;
  const ShadowViewDesc& d = shadowViews[k];
  v.viewportWidth = int32_t(side ? side : d.resolution);
  v.viewportHeight = int32_t(height ? height : d.resolution);
  v.eye = d.camera;
  v.eyeInv = d.camera.GetInverted();
  v.projPersp = d.projection;
  v.projPerspInv = d.projection.GetInverted();
  v.viewProjPersp = v.eyeInv * v.projPersp;
  v.viewProjPerspInv = v.viewProjPersp.GetInverted();
  v.viewRotProjPersp = v.viewProjPersp;
  return v;
}

void VPuzzleObject::SetTarget(const std::vector<const render::RenderTargetInfo*>& targets, size_t i)
{
  if (i < targets.size() && targets[i]) render::PreRender::Get().SetRenderTarget(targets[i]);
}

bool VPuzzleObject::Render()
{
  static ScopeTimeGuard::Throttle sThrottle;
  ScopeTimeGuard guard;
  ArmFrameGuard(guard, sThrottle, 0.1, 5.0, 1.0, Time::Get().mAppFrame, "VPuzzleObject::Render");
  render::PreRender& pre = render::PreRender::Get();
  RenderStart();
  const uint32_t cascades = CountCascades(), locals = CountLocalShadowViews();
  // With channel outputs the pass set-up made only the channel passes, no shadow passes:
  // counting the shadow views here would draw passes that do not exist and leave every
  // channel empty.
  const uint32_t total = skipShadowPasses || channelOutputs > 0 ? 0 : cascades + locals;
  if (total == 0) {
    ScopedTimer scope("NEW/VPuzzleObject::main render");
    pre.ClearStateFlags(kShadowPassFlag);
    UpdateSkyIblUsable();
    SelectMaterial();
    for (uint32_t p = 0; p < passCount; ++p) {
      pre.BeginDebugRegion(fmt::format("VPuzzleObject - render pass {}", p).c_str());
      if (channelOutputs > 0) SetTarget(channelTargets, p + 1);
      RenderPass(p);
      pre.EndDebugRegion();
    }
    if (channelOutputs > 0) SetTarget(channelTargets, 0);
  } else {
    {
      ScopedTimer scope("NEW/VPuzzleObject::Render - Shadows");
      if (pre.currentView == 0) {
        pre.SetStateFlags(kShadowPassFlag);
        pre.BeginDebugRegion("VPuzzleObject - shadow pass");
        inShadowPass = true;
        currentMaterial = shadowMaterial;
        const render::Viewport sceneViewport = pre.GetRecorder().GetViewport();
        // Each shadow view draws through its own view record, the one its pass was set up
        // from, and only into its own target: without one its depth would land in the
        // scene's image, so such a pass is left out.
        const auto drawShadowView = [&](uint32_t p, uint64_t viewIndex) {
          if (p >= shadowTargets.size() || !shadowTargets[p]) return;
          pre.currentView = viewIndex;
          const ViewRecord& record = pre.viewStack.back()[viewIndex];
          pre.SetViewport({0, 0, record.viewportWidth, record.viewportHeight});
          SetTarget(shadowTargets, p);
          RenderPass(p);
        };
        if (cascades > 0) {
          std::vector<ViewRecord> table;
          for (uint32_t i = 0; i < cascades; ++i) table.push_back(ShadowViewRecord(i));
          pre.viewStack.push_back(std::move(table));
          for (uint32_t i = 0; i < cascades; ++i) drawShadowView(i, i);
          pre.viewStack.pop_back();
        }
        if (locals > 0) {
          pre.scenePassState.shadowViewsActive = 1;
          for (uint32_t k = 0; k < locals; ++k) {
            pre.viewStack.push_back({ShadowViewRecord(cascades + k)});
            drawShadowView(cascades + k, 0);
            pre.viewStack.pop_back();
          }
          pre.scenePassState.shadowViewsActive = 0;
        }
        pre.currentView = 0;
        inShadowPass = false;
        SelectMaterial();
        // The scene's viewport as it was, rather than one rebuilt from view 0's size: a
        // view placed in part of the target keeps its place and scissor.
        pre.SetViewport(sceneViewport);
        if (sceneTarget) pre.SetRenderTarget(sceneTarget);
        pre.EndDebugRegion();
        pre.ClearStateFlags(kShadowPassFlag);
      }
    }
    ScopedTimer scope("NEW/VPuzzleObject::main render");
    UpdateSkyIblUsable();
    SelectMaterial();
    RenderPass(total);
  }
  RenderEnd();
  return true;
}

void VPuzzleObject::UpdateEntitiesMotion(int64_t physicsClockUs)
{
  KERendVolume::KEVVRendererWithCD& renderer = KERendVolume::KevvRenderer();
  const KmSlotTable& slots = renderer.EntityMan().slots;
  const ILegacyObjectTable* table = owner ? owner->legacyObjects : nullptr;
  for (uint32_t id = 0; id < slots.highWater; ++id) {
    KERendVolume::_Entity* e = EntityAt(renderer, int32_t(id));
    const int32_t index = e ? int32_t(e->mTransformRec.xf.id) : -1;
    if (index < 0) continue;
    e->SetLevelParam(0.0f);
    const LegacyAtlasObject* object = table ? table->GetObject(index) : nullptr;
    if (!object || !object->body) continue;
    const LegacyAtlasObject::Body& body = *object->body;
    const float w = body.extrapolate ? body.extrapolationWeight : 0.0f;
    const double f = double(physicsClockUs - body.lastStepUs) / 1000.0 * 0.001; // seconds since the step
    // A body not stepped for over a second is not carried further: it keeps its place.
    if (f > 1.0) continue;
    TMatrix4<float> world;
    object->transform.GetMatrix(world);
    for (int a = 0; a < 3; ++a) world(3, a) += body.velocity[a] * float(f) * 8192.0f * w;
    _KmTransform xf;
    xf.SetMatrix(uint32_t(index), world);
    const KmAabbI& box = e->mBounds.aabb;
    xf.TranslateLocal({float((int64_t(box.min[0]) + box.max[0]) / 2.0), float((int64_t(box.min[1]) + box.max[1]) / 2.0),
                       float((int64_t(box.min[2]) + box.max[2]) / 2.0)});
    e->SetTransform(xf, true);
  }
}

void VPuzzleObject::RenderStart()
{
  static ScopeTimeGuard::Throttle sThrottle;
  ScopeTimeGuard guard;
  ArmFrameGuard(guard, sThrottle, 0.05, 5.0, 1.0, Time::Get().mAppFrame, "VPuzzleObject::RenderStart");
  ScopedTimer scope("NEW/VPuzzleObject::RenderStart");
  KERendVolume::KEVVRendererWithCD& renderer = KERendVolume::KevvRenderer();
  if (!HasEntities(renderer)) return;
  render::PreRender::Get().SetViewport(viewport);
  SelectMaterial();
  if (renderStartDone) {
    static double sLast = -1.0e9;
    const double now = SteadyNow();
    if (now - sLast >= 10.0) {
      sLast = now;
      KE_LOG_INFO("VPuzzleObject::RenderStart: executed again in frame {}", rendererFrame);
    }
    return;
  }
  renderStartDone = true;
  atomsSetupSec = atomsConstantsSec = atomsSubmitSec = 0.0;
  if (serverSide) UpdateEntitiesMotion(VoxelFirstScene::ReadLegacySimulationClock());
  if (screenshotInProgress) {
    forceRender = true;
    static double sLast = -1.0e9;
    const double now = SteadyNow();
    if (now - sLast >= 10.0) {
      sLast = now;
      const char* text = "VPuzzleObject::RenderStart: Enforcing rendering for taking a screenshot (this message is "
                         "printed max 1x/10s - could be taking screenshots more often)";
      gLog << text << "\n";
      KE_LOG_INFO("{}", text);
    }
  } else {
    forceRender = false;
  }
  ScopedTimer rendererScope("NEW/KEVVRenderer - RenderStart");
  std::lock_guard lock(renderer.FrameMutex());
  // Its collect phase puts every visible entity's R-atoms into the passes set up for the frame.
  renderer.RenderStart();
  ++renderStarts;
}

bool VPuzzleObject::RenderPass(uint32_t pass)
{
  static ScopeTimeGuard::Throttle sThrottle;
  ScopeTimeGuard guard;
  ArmFrameGuard(guard, sThrottle, 0.05, 5.0, 1.0, Time::Get().mAppFrame, "VPuzzleObject::RenderPass");
  KERendVolume::KEVVRendererWithCD& renderer = KERendVolume::KevvRenderer();
  if (!HasEntities(renderer)) return true;
  // The pass record brackets the draws; the neutral one follows on every way out.
  struct PassRecord
  {
    PassRecord(bool shadow, uint32_t index)
    {
      render::PreRender& pre = render::PreRender::Get();
      pre.SetScissor({true, shadow ? 2u : 1u, int32_t(index)});
      render::PassMarker opening;
      opening.passKind = shadow ? 2u : 1u;
      opening.passId = int32_t(index);
      opening.opens = true;
      pre.MarkPass(opening);
    }
    ~PassRecord()
    {
      render::PreRender& pre = render::PreRender::Get();
      pre.MarkPass({});
      pre.SetScissor({});
    }
  } record(inShadowPass, pass);
  currentPassIndex = pass;
  {
    const render::PreRender& pre = render::PreRender::Get();
    const bool known = !pre.viewStack.empty() && pre.currentView < pre.viewStack.back().size();
    if (renderedPassesFrame != rendererFrame) {
      renderedPasses.clear();
      renderedPassesFrame = rendererFrame;
    }
    renderedPasses.push_back(
        {pass, inShadowPass, pre.currentView, known ? pre.viewStack.back()[pre.currentView].viewProjPersp : TMatrix4<float>()});
  }
  VRAMDataLoader loader(*this);
  std::lock_guard lock(renderer.FrameMutex());
  // Without the pass array the draw learns from these whether this is the frame's last view.
  KERendVolume::RenderContext().viewCounters.view = pass;
  KERendVolume::RenderContext().viewCounters.views = passCount;
  renderer.DrawCollectedRAs(pass, &loader);
  return true;
}

void VPuzzleObject::RenderEnd()
{
  static ScopeTimeGuard::Throttle sThrottle;
  ScopeTimeGuard guard;
  ArmFrameGuard(guard, sThrottle, 0.05, 3.0, 1.1, Time::Get().mAppFrame, "VPuzzleObject::RenderEnd");
  KELog::SetScopeTime("NEW/VPO Atoms - Setup", atomsSetupSec);
  KELog::SetScopeTime("NEW/VPO Atoms - Constants", atomsConstantsSec);
  KELog::SetScopeTime("NEW/VPO Atoms - Submit", atomsSubmitSec);
  render::SceneUniformBlock& uniforms = render::PreRender::Get().scenePassState.sceneUniforms;
  if (intersectionSphere[0] != 0.0f || intersectionSphere[1] != 0.0f || intersectionSphere[2] != 0.0f ||
      intersectionSphere[3] != 0.0f) {
    for (float& v : intersectionSphere) v = 0.0f;
    uniforms.intersectionSphere = {0.0f, 0.0f, 0.0f, 0.0f};
  }
  // The box lives for one frame: a script sets it again every frame to keep it.
  StoreIntersectionBox({1e36f, 1e36f, 1e36f}, {-1e36f, -1e36f, -1e36f}, TMatrix4<float>());
  KERendVolume::KevvRenderer().CountRenderEnd();
  // The pass list, at growing intervals on a client.
  const double now = SteadyNow();
  // A server would wait 1200 s under a long-interval switch of the renderer; nothing defines or sets one.
  const double interval = serverSide ? 120.0 : 2.0 * double(passPrintCount);
  if (passPrintTime < 0.0 || now - passPrintTime >= interval) {
    // The printout at the first call leaves the count as it is: 0 s, 20 s later, then 22 s.
    if (!serverSide && passPrintTime >= 0.0) ++passPrintCount;
    passPrintTime = now;
    KERendVolume::KevvRenderer().renderPassArr.DebugPrintPasses();
  }
}

} // namespace ke::studio
