// The render phase: per camera, the deepest nodes with data are chosen front
// to back and queued per material and quad buffer; the draw turns the queued
// extended infos' chunk chains into drawer calls.
#include "kmRendKEVV.h"
#include "kmRendLog.h"
#include "kmRendVScene.h"

#include "kmRendScene/Shared/KmRendShared.h"
#include "km_t/TCont.h"

#include <algorithm>
#include <cmath>
#include <new>

namespace KERendVolume {

namespace {

void GrowBox(KmAabbI& box, const _RendKEVVGraphNode& n)
{
  const int32_t edge = 1 << n.Sdp();
  const int32_t lo[3] = {n.x, n.y, n.z};
  for (int a = 0; a < 3; ++a) {
    box.min[a] = std::min(box.min[a], lo[a]);
    box.max[a] = std::max(box.max[a], lo[a] + edge);
  }
}

// Whether the box's bounding sphere lies wholly outside one of the view's
// planes; a view without planes culls nothing.
bool OutsidePassView(const RenderPassView& v, const KmObb& box)
{
  if (v.projectionKind == RenderPassView::kNotSet) return false;
  float centre[3], radius = 0;
  KmObb::BoundingSphere(box, centre, radius);
  for (const KmPlane& p : v.planes)
    if (p.n.x * centre[0] + p.n.y * centre[1] + p.n.z * centre[2] + p.d < -radius) return true;
  return false;
}

} // namespace

void _KEVVRenderer::RenderStart()
{
  std::lock_guard lock(mFrameMutex);
  _KmRendVScene& scene = Scene();
  ++stats.renderStartCalls;
  std::fill(std::begin(frameState), std::end(frameState), uint8_t(0));
  scene.tsegmMan.currentMat = 0;
  // The dump is off; a debugger turns it on. Its file stays in the Logs folder
  // under the working folder: a drive-letter path cannot be written here and
  // would put the file outside the application's folders.
  nodeGraphDump.on = false;
  nodeGraphDump.frame = 400;
  nodeGraphDump.path = clientStreaming ? "Logs/client_rend_node_graph.txt" : "Logs/serv_rend_node_graph.txt";
  renderCamera.Reset();
  nearestDrawn = 1e38f;
  farthestDrawn = 0.0f;

  const int64_t nowMs = mWallClockMs ? mWallClockMs() : ClockMs();
  if (clientStreaming && __builtin_popcountll(activeClientMask) > 1 &&
      (!mMultiCameraWarned || nowMs - mMultiCameraWarnMs >= 10 * 1000)) {
    mMultiCameraWarned = true;
    mMultiCameraWarnMs = nowMs;
    const char* text = "Warning: _KEVVRenderer::RenderStart: More than one rendering camera enabled on client";
    detail::Warning(std::string(text) + "\n");
    KM_REND_LOG(Warn, "{}", text);
  }
  bool found = false;
  const uint32_t c = RenderingCamera(found);
  if (!found && (!mServerCameraWarned || nowMs - mServerCameraWarnMs >= 300 * 1000)) {
    mServerCameraWarned = true;
    mServerCameraWarnMs = nowMs;
    const bool ok = serverStreaming && clientIds[0] == kServerClientId;
    const std::string text = std::string("Warning: _KEVVRenderer::RenderStart: server camera not set in "
                                         "cameras.active_cam_mask - it is acceptable if the 0th client record is "
                                         "set correctly to SERVER_GID (y/n): ") +
                             (ok ? "y" : "n");
    if (ok)
      detail::Warning(text + "\n");
    else
      detail::Error(text + "\n");
    KM_REND_LOG(Warn, "{}", text);
  }
  // The collect phase fills the pass array's passes when it is in use, else the
  // legacy per-material lists: one walk per frame either way. A camera block
  // that is not valid or not active is walked too; nodes are drawn only for a
  // block whose drawing flag is set.
  if (!(frameState[0] && !frameState[1])) {
    // The walk's front-to-back order reads each entity's camera records.
    for (uint32_t id = 0; id < mEntityMan.slots.highWater; ++id)
      if (_Entity* e = GetEntity(int32_t(id)); e && !(e->mFlags & _Entity::kInvisible) && GetSource(e->mSourceId))
        _PrepareEntityCameras(*e, clientViewHistory[0]);
    RenderCollectRAs(c);
  }
  // The node-priority overlay is the renderer's own, through its debug sink.
  if (showNodePrioListSizes) DebugDrawUsageListOverlay(30, 4096.0f, 3.0f);
}

uint32_t _KEVVRenderer::RenderingCamera(bool& found) const
{
  const int64_t wanted = serverStreaming ? kServerClientId : kLocalClientId;
  found = false;
  uint32_t camera = 0;
  for (uint64_t m = activeClientMask; m; m &= m - 1) {
    const uint32_t c = uint32_t(__builtin_ctzll(m));
    if (clientIds[c] == wanted) camera = c, found = true;
  }
  return camera;
}

void _KEVVRenderer::Render(Drawer* drawer)
{
  std::lock_guard lock(mFrameMutex);
  static ke::ScopeTimeGuard::Throttle sThrottle;
  ke::ScopeTimeGuard timer;
  detail::StartSlowScope(timer, sThrottle, 0.1, "Render", frameInfo.rendFrameIdx, __FILE__, __LINE__);
  RenderStart();
  DrawCollectedRAs(drawer);
  ++stats.renderEndCalls;
}

int32_t _KEVVRenderer::_RenderGraph(uint32_t pass, uint32_t c, _RendKEVVGraphNode* node, const RenderContextArg& ctx)
{
  static KmOnceSwitch sSupernode;
  static uint64_t sEiFails = 0;
  ++stats.renderGraphCalls;
  const bool hasData = node->HasDataStatus();
  const bool drawable = !IsRemoteClient(clientIds[c & 63]) && clientCameras[c & 63].drawing;
  const auto draw = [&] {
    if (hasData && drawable && node->vramResource >= 0) _RenderNode(pass, c, node, ctx);
    return 0;
  };
  // Shadow passes of the pass array refine by their own pixel size and cull
  // each child's bounding sphere against their planes; the colour pass keeps
  // the scan's verdicts.
  const bool passCull = ctx.intoPassBuckets && pass < uint32_t(RenderPassArr::kMaxPasses) &&
                        renderPassArr.passes[pass].purpose != RenderPass::kColor;
  const RenderPass* rp = passCull ? &renderPassArr.passes[pass] : nullptr;
  bool refine;
  if (rp) {
    // Box sizes are in internal units, the pass's pixel sizes in metres.
    const float boxMax = std::max({ctx.rootBox.size[0], ctx.rootBox.size[1], ctx.rootBox.size[2]});
    const float pixel = std::max(rp->view.pixelSize[0], rp->view.pixelSize[1]) * 8192.0f;
    refine = boxMax * 0.015625f > pixel * rp->view.lodPixelScale;
  } else {
    refine = ((node->refineMask >> c) & 1) != 0;
  }
  if (!refine) {
    if (hasData) return draw();
    if (node->Status() != NODE_STATUS_SUPERNODE) return -1;
    if (sSupernode.First())
      detail::Note("Note: _KEVVRenderer::_RenderGraph: Trying to render a supernode - sub-rendering of such node is "
                   "enforced!.\n");
  }
  if (node->Status() == NODE_STATUS_TERM_DATA) return draw();
  uint32_t covered = 0;
  uint8_t marked = 0;
  const uint8_t empty = node->EmptyChildMask();
  for (int i = 0; i < 8; ++i) {
    if (empty >> i & 1) {
      ++covered;
      continue;
    }
    _RendKEVVGraphNode* child = node->child[i];
    if (!child) return draw();
    if (rp && OutsidePassView(rp->view, KmObb::Child(ctx.rootBox, i))) continue;
    if (((child->outsideMask >> c) & 1) && !(serverStreaming && renderStartSwitches[0])) continue;
    const uint32_t st = child->Status();
    if (st == NODE_STATUS_SUPERNODE || st == NODE_STATUS_STANDBY) {
      marked |= uint8_t(1u << i);
      continue;
    }
    bool ready = child->HasDataStatus();
    if (clientStreaming && child->vramResource == -1 &&
        !Marked(ctx.source->noSurfaceMarks, _RAtomPos(uint32_t(child->entityId), child->x, child->y, child->z,
                                                     uint8_t(child->Sdp()), kDbUserWord))) {
      if (sEiFails++ % 200000 == 0)
        detail::Warning("Warning: there should be no ei_fail, yet there seem to be many below depth ~ 5\n");
      ready = false;
    }
    if (!ready) return draw();
    marked |= uint8_t(1u << i);
  }
  if (covered == 8) return draw();
  if (!marked) return 0;
  const EntityCameraRecord& cam = EntityCamera(c);
  const int32_t half = node->Sdp() > 0 ? 1 << (node->Sdp() - 1) : 0;
  const int32_t o = (cam.pos[2] > node->z + half ? 4 : 0) + (cam.pos[1] > node->y + half ? 2 : 0) +
                    (cam.pos[0] > node->x + half ? 1 : 0);
  RenderContextArg childCtx = ctx;
  for (int j = 0; j < 8; ++j) {
    const int i = j ^ o;
    if (!(marked >> i & 1)) continue;
    childCtx.rootBox = KmObb::Child(ctx.rootBox, i);
    _RenderGraph(pass, c, node->child[i], childCtx);
  }
  return 0;
}

bool _KEVVRenderer::Marked(const RASTHashTable& set, const _RAtomPos& key)
{
  return set.Find(RASTHashTraits::Hash(key), [&](const _RAtomPos& k) { return k.Equals(key); }) != nullptr;
}

void _KEVVRenderer::_RenderNode(uint32_t pass, uint32_t c, _RendKEVVGraphNode* node, const RenderContextArg& ctx)
{
  ++stats.renderNodeCalls;
  _KmRendVScene& scene = Scene();
  GrowBox(ctx.entity->mFallbackAabb, *node);
  _RAtomExtendedInfo* info = scene.ExtendedInfo(node->vramResource);
  if (!info || !info->chunks) return;
  const _RAtomTSegm* newest = scene.tsegmMan.TSegm(int64_t(info->newestTSegm) - 1);
  _RAtomTSegmMan::_Mat* mat = newest ? scene.tsegmMan.Mat(newest->material) : nullptr;
  _CompiledQuadBuffer* buffer = scene.quadBuffers.At(info->chunks->BufferSlot());
  if (ctx.intoPassBuckets) {
    // The pass's depth bucket of the R-atom's centre in world units; the node
    // waits in the pass mask until the draw phase has drawn it.
    if (!mat || pass >= uint32_t(RenderPassArr::kMaxPasses)) return;
    const float half = std::ldexp(0.5f, node->Sdp());
    const float c[3] = {float(node->x) + half, float(node->y) + half, float(node->z) + half};
    float w[3] = {c[0], c[1], c[2]};
    if (const TMatrix4<float>* m = ctx.entityMatrix)
      for (int a = 0; a < 3; ++a) w[a] = c[0] * (*m)(0, a) + c[1] * (*m)(1, a) + c[2] * (*m)(2, a) + (*m)(3, a);
    RenderPass& rp = renderPassArr.GetPass(int32_t(pass));
    rp.QueueRA(w, ctx.entity, node, info);
    if (pass < 16) node->visitFlags |= 1u << pass;
    // The shadow subpass picked for display marks what it draws.
    const int32_t p = int32_t(pass);
    if (showShadowSubpassRAIndex >= 0 && rp.subIndex == showShadowSubpassRAIndex && renderPassArr.shadowFirst >= 0 &&
        p >= renderPassArr.shadowFirst && p < renderPassArr.shadowFirst + renderPassArr.shadowCount) {
      const int32_t edge = 1 << node->Sdp();
      KmAabbI box{{node->x, node->y, node->z}, {node->x + edge, node->y + edge, node->z + edge}};
      box.Scale(0.98f);
      const int32_t b[6] = {box.min[0], box.min[1], box.min[2], box.max[0], box.max[1], box.max[2]};
      static constexpr float kRed[3] = {1.0f, 0.0f, 0.0f};
      DebugDrawMarkerI(b, 3.0f, kRed, 1);
    }
    // Only the main (colour) passes go on to the collector and the clip distances.
    if (rp.purpose != RenderPass::kColor) return;
  } else {
    if (!QueueLegacyRecord(node, ctx, mat, buffer, pass)) return;
  }

  if (showShadowSubpassRAIndex >= 0 && mClientPasses &&
      std::ldexp(1.0, node->Sdp()) >= double(minCollectionEdge) * 8192.0) {
    const int32_t edgeI = 1 << node->Sdp();
    const KmAabbI box{{node->x, node->y, node->z}, {node->x + edgeI, node->y + edgeI, node->z + edgeI}};
    mClientPasses->CollectNodeForPasses(c, ctx.entity->mId, *ctx.entity, *node, node->Sdp(), box);
  }
  // Clip distances from the node's box, for the server's and the local camera only.
  const ClientCameraBlock& block = clientCameras[c & 63];
  if (!block.serverCamera && !block.localCamera) return;
  const float edge = float(1 << node->Sdp());
  float centre[3] = {node->x + edge / 2, node->y + edge / 2, node->z + edge / 2};
  const _KmTransform& xf = ctx.entity->mTransformRec.xf;
  if (xf.kind == _KmTransform::kMatrix) {
    const TMatrix4<float>& m = xf.m;
    const float p[3] = {centre[0], centre[1], centre[2]};
    for (int a = 0; a < 3; ++a) centre[a] = p[0] * m(0, a) + p[1] * m(1, a) + p[2] * m(2, a) + m(3, a);
  } else if (xf.kind == _KmTransform::kTranslation) {
    centre[0] += float(xf.x), centre[1] += float(xf.y), centre[2] += float(xf.z);
  }
  const auto& row = block.camera.row[3];
  const float dx = centre[0] - row[0], dy = centre[1] - row[1], dz = centre[2] - row[2];
  const float d = std::sqrt(dx * dx + dy * dy + dz * dz), r = edge * std::sqrt(3.0f) / 2;
  const float nearD = std::max({d - r, 0.0f, std::ldexp(1.0f, node->Sdp() - 6) * nearFactor});
  nearestDrawn = std::min(nearestDrawn, nearD);
  farthestDrawn = std::max(farthestDrawn, d + r);
}

bool _KEVVRenderer::QueueLegacyRecord(_RendKEVVGraphNode* node, const RenderContextArg& ctx,
                                      _RAtomTSegmMan::_Mat* mat, _CompiledQuadBuffer* buffer, uint32_t pass)
{
  if (!mat || !buffer || buffer->activeIndex < 0 || buffer->activeIndex >= int32_t(kActiveBuffers)) return false;
  _RAtomExtendedInfo* info = Scene().ExtendedInfo(node->vramResource);
  auto* pool = TCont::Instance<_KmRendVPostrenderRec>();
  _KmRendVPostrenderRec* rec = nullptr;
  try {
    rec = pool ? pool->Alloc() : nullptr;
  } catch (const std::bad_alloc&) {
    rec = nullptr;
  }
  if (!rec) return false;
  *rec = {mat->postRender[buffer->activeIndex].chains[0], 0xFFFFFFu, ctx.entity, info};
  mat->postRender[buffer->activeIndex].chains[0] = rec;
  node->visitFlags |= 1u << (pass & 15u);
  return true;
}

void _KEVVRenderer::_DrawExtInfoGChunks(_RAtomExtendedInfo& info, Drawer* drawer)
{
  _KmRendVScene& scene = Scene();
  uint32_t gelms = 0;
  for (_CompiledQuadChunk* c = info.chunks; c; c = c->next) {
    const uint32_t count = c->word >> 21;
    if (drawer) drawer->DrawRange((c->index & 0xFFFFFu) * 1024u, count);
    gelms += count;
    ++scene.drawStats.chunks;
  }
  if (info.chunks)
    if (const _CompiledQuadBuffer* b = scene.quadBuffers.At(info.chunks->BufferSlot()))
      _CompiledQuadBuffer::Touch(*b, info);
  ++scene.drawStats.ratoms;
  ++scene.drawStats.sibGroups;
  scene.drawStats.gelms += gelms;
}

void _KEVVRenderer::_DrawMaterialPostrenderRecs(int32_t material, int64_t timeMs, Drawer* drawer)
{
  _KmRendVScene& scene = Scene();
  _RAtomTSegmMan::_Mat* mat = scene.tsegmMan.Mat(material);
  if (!mat) return;
  // The frame's last pass gives the records back: the pass array's last pass, or
  // without it the last view and sub-view of the render context.
  const bool passes = renderPassArr.enabled;
  const bool last = passes ? drawPass == renderPassArr.total - 1 : scene.viewCounters.AtLast();
  bool bound = false;
  for (uint32_t k = 0; k < scene.quadBuffers.activeCount && k < kActiveBuffers; ++k)
    for (_KmRendVPostrenderRec*& head : mat->postRender[k].chains) {
      if (!head) continue;
      // The global draw switch (the legacy screen buffer's) is on for the program's life,
      // and nothing else of that record is read, so neither is kept: records always draw.
      if (!bound) {
        _LoadTSegmMaterial(material, -1);
        bound = true;
      }
      if (drawer) drawer->Bind(uint32_t(mat->texture), scene.quadBuffers.active[k]);
      for (_KmRendVPostrenderRec* r = head; r;) {
        _KmRendVPostrenderRec* next = r->next;
        const _Entity* e = r->entity;
        const bool inPass = !passes || (e && (e->mRenderFlags & 6u) == 6u && drawPass >= 0 && drawPass < 64 &&
                                        ((e->mPassMask >> drawPass) & 1u));
        if (r->info && r->info->chunks && inPass) _DrawPostrenderRec(*r, timeMs, drawer);
        if (last)
          if (auto* pool = TCont::Instance<_KmRendVPostrenderRec>()) pool->Free(r);
        r = next;
      }
      if (last) head = nullptr;
    }
}

void _KEVVRenderer::_DrawPostrenderRec(_KmRendVPostrenderRec& rec, int64_t, Drawer* drawer)
{
  ++stats.drawNodeCalls;
  _KmRendVScene& scene = Scene();
  _RAtomExtendedInfo& info = *rec.info;
  uint32_t blockA[27], blockB[27];
  std::fill(std::begin(blockA), std::end(blockA), 0xFFFFFFFFu);
  std::fill(std::begin(blockB), std::end(blockB), 0u);
  if (mClientPasses && rec.entity && (rec.entity->mRenderFlags & 1u) && mClientPasses->HasLightProbes()) {
    const float corner[3] = {float(info.x), float(info.y), float(info.z)};
    mClientPasses->ComputeProbeLighting(corner, std::ldexp(1.0f, info.Sdp()), blockA, info.transform);
  }
  const uint32_t mode = scene.lodDebugMode;
  const float a0 = mode ? scene.lodDebugColAmount : 0.0f;
  const uint32_t tint = rec.entity ? rec.entity->mGlobalColorTint : 0;
  if (a0 > 1.0f / 255.0f || (tint >> 24) != 0) {
    const uint32_t lodColour = scene.tables.paletteA8[info.content & 15u];
    const float L[3] = {float(lodColour & 255u) / 255.0f, float((lodColour >> 8) & 255u) / 255.0f,
                        float((lodColour >> 16) & 255u) / 255.0f};
    const uint32_t n = info.FadeIn();
    if (n > 0) info.SetFadeIn(n - 1);
    const float f = float(n) * a0 * ((mode & 2u) ? 1.0f : 0.0f);
    const float q = std::max(1.0f - f, 0.0f);
    const float ta = float(tint >> 24) / 255.0f * q;
    const float a = (mode & 1u) ? a0 : 0.0f;
    const float g = (1.0f - ta) * (1.0f - a);
    const float grey[3] = {g, g, g};
    std::fill(std::begin(blockA), std::end(blockA), PackColorRGBA8(grey));
    const float a1 = a + f, m = std::min(a1, 1.0f), k = ta * (1.0f - a) + a1;
    const float t[3] = {float(tint & 255u) / 255.0f, float((tint >> 8) & 255u) / 255.0f,
                        float((tint >> 16) & 255u) / 255.0f};
    const float add[3] = {k * ((1 - m) * t[0] + m * L[0]), k * ((1 - m) * t[1] + m * L[1]),
                          k * ((1 - m) * t[2] + m * L[2])};
    std::fill(std::begin(blockB), std::end(blockB), PackColorRGBA8(add));
  }
  if (drawer) {
    const int32_t sdp = info.Sdp();
    int32_t x = info.x, y = info.y, z = info.z;
    if (renderMode >= 1) {
      y &= ~(1 << sdp);
      z &= ~(1 << sdp);
      x &= ~(renderMode >= 2 ? 3 << sdp : 1 << sdp);
    }
    const float position[3] = {float(x), float(y), float(z)};
    static const float kProbe[4] = {1.0f, 1.0f, 1.0f, 1.0f};
    const _KmTransform* xf = rec.entity ? &rec.entity->mTransformRec.xf : nullptr;
    const float* transform = xf && xf->kind == _KmTransform::kMatrix ? &xf->m(0, 0) : nullptr;
    drawer->SetRAtomConstants(position, sdp, transform, kProbe, blockA, blockB,
                              rec.entity ? (rec.entity->mClientFlags & 1u) : 0u);
  }
  _DrawExtInfoGChunks(info, drawer);
}

} // namespace KERendVolume
