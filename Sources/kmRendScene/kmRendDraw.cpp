// The draw phase: a pass's depth buckets front to back; each collected R-atom
// (or group of sibling R-atoms sharing material and geometry buffer) selects
// its texture and buffer on the consumer, is drawn with its tint colours, and
// adds its geometry chunks as draw ranges.
#include "kmRendKEVV.h"
#include "kmRendLog.h"
#include "kmRendVScene.h"

#include "kmRendScene/Shared/KmRendShared.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <optional>

namespace KERendVolume {

namespace {

const float* IdentityMatrix()
{
  static const float kIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  return kIdentity;
}

const uint32_t* BucketColours()
{
  static const uint32_t* sTable = [] {
    static uint32_t t[8];
    static const float c[8][3] = {{1, 0, 0}, {1, 0.5f, 0}, {0.5f, 1, 0}, {0, 1, 0},
                                  {0, 1, 0.5f}, {0, 0.5f, 1}, {0, 0, 1}, {0.5f, 0, 1}};
    for (int i = 0; i < 8; ++i) t[i] = PackColorRGBA8(c[i]);
    return t;
  }();
  return sTable;
}

// The legacy lists draw through a Drawer: this one hands their draws to the
// pass's consumer, so that the legacy path draws where the pass array would.
class ConsumerDrawer final : public Drawer
{
public:
  explicit ConsumerDrawer(VRAMDataConsumer& consumer) : mConsumer(consumer) {}
  void Bind(uint32_t texture, uint32_t bufferSlot) override { mConsumer.BeginRADraw(texture, bufferSlot); }
  // Rebuilds the record that the pass path fills directly: positions lose their fraction, the
  // level keeps five bits, and both colour pointers must cover as many bytes as the record's
  // arrays.
  void SetRAtomConstants(const float position[3], int32_t sdp, const float* transform, const void*,
                         const void* colourA, const void* colourB, uint32_t entityFlagBit) override
  {
    RADrawRecord rec;
    for (int a = 0; a < 3; ++a) rec.position[a] = int32_t(position[a]);
    rec.level = uint32_t(sdp) & 31u;
    // The matrix copy lives in this stack frame and rec.transform points at it, so it is valid
    // during DrawRA and not afterwards.
    _KmTransform xf;
    rec.transform = nullptr;
    if (transform) {
      for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) xf.m(r, c) = transform[r * 4 + c];
      xf.kind = _KmTransform::kMatrix;
      rec.transform = &xf;
    }
    rec.identity = IdentityMatrix();
    std::memcpy(rec.mulColours, colourA, sizeof rec.mulColours);
    std::memcpy(rec.addColours, colourB, sizeof rec.addColours);
    rec.drawFlag = uint8_t(entityFlagBit & 1u);
    mConsumer.DrawRA(rec);
  }
  void DrawRange(uint32_t first, uint32_t count) override { mConsumer.AddGChunkDraw(int32_t(first), int32_t(count)); }

private:
  VRAMDataConsumer& mConsumer;
};

// The one-shot render's drawer as a consumer: the pass path's draws reach it.
class DrawerConsumer final : public VRAMDataConsumer
{
public:
  explicit DrawerConsumer(Drawer& drawer) : mDrawer(drawer) {}
  // Uploads have no counterpart in this adapter, so both push calls return -1 and store nothing.
  int32_t PushTSegm(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, const void*) override { return -1; }
  int32_t PushGChunk(int32_t, int32_t, int32_t, const void*) override { return -1; }
  int32_t BeginRADraw(uint32_t texture, uint32_t buffer) override
  {
    mDrawer.Bind(texture, buffer);
    return 0;
  }
  int32_t DrawRA(const RADrawRecord& rec) override
  {
    static const float kProbe[4] = {1.0f, 1.0f, 1.0f, 1.0f};
    const float position[3] = {float(rec.position[0]), float(rec.position[1]), float(rec.position[2])};
    mDrawer.SetRAtomConstants(position, int32_t(rec.level), rec.transform ? &rec.transform->m(0, 0) : nullptr, kProbe,
                              rec.mulColours, rec.addColours, rec.drawFlag);
    return 0;
  }
  int32_t AddGChunkDraw(int32_t first, int32_t count) override
  {
    mDrawer.DrawRange(uint32_t(first), uint32_t(count));
    return 0;
  }

private:
  Drawer& mDrawer;
};

} // namespace

void _KEVVRenderer::DrawCollectedRAs(uint32_t pass, VRAMDataConsumer* consumer)
{
  // The adapter lives in this frame and stays alive until DrawPhase returns. A null consumer gives
  // a null drawer too; the pass path then still updates its counters.
  std::optional<ConsumerDrawer> drawer;
  if (consumer) drawer.emplace(*consumer);
  DrawPhase(pass, consumer, drawer ? &*drawer : nullptr);
}

void _KEVVRenderer::DrawCollectedRAs(Drawer* drawer)
{
  std::optional<DrawerConsumer> consumer;
  if (drawer) consumer.emplace(*drawer);
  DrawPhase(0, consumer ? &*consumer : nullptr, drawer);
}

void _KEVVRenderer::DrawPhase(uint32_t pass, VRAMDataConsumer* consumer, Drawer* legacyDrawer)
{
  static KmOnceSwitch sLegacy, sPasses;
  ++stats.renderPassCalls;
  const auto start = std::chrono::steady_clock::now();
  drawPass = int32_t(pass);
  _KmRendVScene& scene = Scene();
  if (!renderPassArr.enabled) {
    if (sLegacy.First()) detail::Warning("_KEVVRenderer::DrawCollectedRAs: Using legacy render-pass code path\n");
    const int64_t timeMs = ClockMs();
    for (uint32_t m = 0; m < scene.tsegmMan.mats.highWater; ++m)
      if (scene.tsegmMan.Mat(int32_t(m))) _DrawMaterialPostrenderRecs(int32_t(m), timeMs, legacyDrawer);
  } else {
    if (sPasses.First()) detail::Line(10, "_KEVVRenderer::DrawCollectedRAs: Using render-passes code path\n");
    DrawPassBuckets(pass, consumer);
  }
  scene.drawStats.drawSeconds = std::chrono::duration<float>(std::chrono::steady_clock::now() - start).count();
}

void _KEVVRenderer::DrawPassBuckets(uint32_t p, VRAMDataConsumer* consumer)
{
  if (p >= uint32_t(RenderPassArr::kMaxPasses)) return;
  RenderPass& pass = renderPassArr.GetPass(int32_t(p));
  const int32_t mode = renderMode.load();
  const uint32_t bit = p < 16 ? 1u << p : 0u;
  uint32_t& visits = Scene().drawStats.raVisits;
  for (int32_t b = 0; b < RenderPass::kBucketCount; ++b)
    for (const RenderPassRAEntry& entry : pass.buckets[b]) {
      // Mode 0 draws each entry alone. In the other modes the pass bit in visitFlags marks a node
      // still to be drawn: the group found from one entry clears the bit of its members, so a
      // sibling's own entry later in the buckets is skipped and not drawn twice.
      if (mode >= 1) {
        if (!entry.node || !(entry.node->visitFlags & bit)) continue;
        _RendKEVVGraphNode* group[16];
        const int32_t n = CollectDrawGroup(p, entry.node, group);
        for (int32_t k = 0; k < n; ++k) {
          _RAtomExtendedInfo* info = Scene().ExtendedInfo(group[k]->vramResource);
          // The first member sets texture, buffer, position and tint through DrawCollectedRA; the
          // rest add chunk ranges to that same draw, which works because the group shares material
          // and buffer.
          if (k == 0)
            DrawCollectedRA(pass, b, {entry.entity, group[0], info ? info : entry.ratom}, consumer);
          else if (info)
            DrawRAGeometry(*info, consumer);
          group[k]->visitFlags &= ~bit;
        }
      } else {
        DrawCollectedRA(pass, b, entry, consumer);
      }
      ++visits;
    }
}

// Finds the nodes that can be drawn together with n: children of its parent that still carry the
// pass bit and have the same material and buffer slot. From mode 2 on, the parent's neighbour in x
// contributes its children too. A root, or a node without chunks, is returned alone.
int32_t _KEVVRenderer::CollectDrawGroup(uint32_t p, _RendKEVVGraphNode* n, _RendKEVVGraphNode* out[16]) const
{
  out[0] = n;
  if (!n->parent) return 1;
  _KmRendVScene& scene = const_cast<_KEVVRenderer*>(this)->Scene();
  const auto key = [&](const _RendKEVVGraphNode* node, int32_t& material, uint32_t& buffer) {
    const _RAtomExtendedInfo* info = scene.ExtendedInfo(node->vramResource);
    if (!info || !info->chunks) return false;
    // Widening before the subtraction turns a newestTSegm of 0 into -1, not into a huge index.
    const _RAtomTSegm* t = scene.tsegmMan.TSegm(int64_t(info->newestTSegm) - 1);
    material = t ? t->material : -1;
    buffer = info->chunks->BufferSlot();
    return true;
  };
  int32_t material = -1;
  uint32_t buffer = 0;
  if (!key(n, material, buffer)) return 1;
  _RendKEVVGraphNode* parents[2] = {n->parent, nullptr};
  if (renderMode.load() >= 2 && n->parent->parent) {
    const _RendKEVVGraphNode* q = n->parent;
    const int32_t l = q->Sdp();
    // The child index of q within its parent has x in bit 0, y in bit 1 and z in bit 2, taken at
    // q's own level. Flipping bit 0 gives the sibling beside it in x: index 5 becomes 4. An empty
    // slot there is skipped below.
    const int32_t i = (((q->x >> l) & 1) + 2 * ((q->y >> l) & 1) + 4 * ((q->z >> l) & 1)) ^ 1;
    parents[1] = q->parent->child[i];
  }
  const uint32_t bit = p < 16 ? 1u << p : 0u;
  // The group is the matching children in child order, n among them: group node 0,
  // whose R-atom gets the tint and the highlight step, is the first of them.
  int32_t count = 0;
  for (_RendKEVVGraphNode* parent : parents) {
    if (!parent) continue;
    for (_RendKEVVGraphNode* c : parent->child) {
      // Keeps the writes inside out, which has room for 16 nodes.
      if (count >= 16) return count;
      if (!c || !(c->visitFlags & bit)) continue;
      int32_t m = -1;
      uint32_t b = 0;
      if (!key(c, m, b) || m != material || b != buffer) continue;
      out[count++] = c;
    }
  }
  if (count == 0) out[count++] = n; // n's own pass bit already cleared: it still draws alone
  return count;
}

void _KEVVRenderer::DrawCollectedRA(const RenderPass& pass, int32_t bucket, const RenderPassRAEntry& entry,
                                    VRAMDataConsumer* consumer)
{
  _KmRendVScene& scene = Scene();
  _RAtomExtendedInfo* info = entry.ratom;
  const _RAtomTSegm* t = info ? scene.tsegmMan.TSegm(int64_t(info->newestTSegm) - 1) : nullptr;
  if (!t || !info->chunks) {
    static std::atomic<int64_t> sLast{INT64_MIN};
    const int64_t now = ClockMs();
    // Allows about one warning per 30 seconds. INT64_MIN means none yet and is tested first,
    // because subtracting it from now could overflow.
    if (sLast.load() == INT64_MIN || now - sLast.load() >= 30 * 1000) {
      sLast = now;
      KM_REND_LOG(Warn, "_KEVVRenderer::DrawCollectedRAsInPassObject: no geometry in this RA - why was it collected "
                        "for drawing?");
    }
    return;
  }
  _LoadTSegmMaterial(t->material, -1);
  if (consumer) {
    const _RAtomTSegmMan::_Mat* mat = scene.tsegmMan.Mat(t->material);
    consumer->BeginRADraw(mat ? uint32_t(mat->texture) : 0u, info->chunks->BufferSlot());
  }
  IssueRADraw(pass, bucket, entry, consumer);
}

// Fills one draw record and sends it, then adds this R-atom's chunks. The multiply colours follow
// an order of precedence: light occlusion is computed first, the tint or fade replaces it, and the
// depth-bucket colours replace both. Without a consumer the counters and the highlight step still
// advance.
void _KEVVRenderer::IssueRADraw(const RenderPass& pass, int32_t bucket, const RenderPassRAEntry& entry,
                                VRAMDataConsumer* consumer)
{
  ++drawPhaseStats.raDraws;
  _KmRendVScene& scene = Scene();
  // One draw per sibling group: the group's other R-atoms follow in DrawRAGeometry.
  ++scene.drawStats.sibGroups;
  _RAtomExtendedInfo& info = *entry.ratom;
  RADrawRecord rec;
  std::fill(std::begin(rec.mulColours), std::end(rec.mulColours), 0xFFFFFFFFu);
  std::fill(std::begin(rec.addColours), std::end(rec.addColours), 0u);
  const _Entity* e = entry.entity;
  const int32_t level = info.Sdp();
  if (!lightOccluders.capsules.empty() && e && (e->mRenderFlags & 1u)) {
    const int32_t pos[3] = {info.x, info.y, info.z};
    lightOccluders.ComputeNodeOcclusion(pos, 1 << level, rec.mulColours, &e->mTransformRec.xf);
  }
  // The render view's global fade: bit 0 multiply, bit 1 highlight.
  const uint32_t fadeFlags = scene.lodDebugMode;
  const float f = fadeFlags ? scene.lodDebugColAmount : 0.0f;
  const uint32_t tint = e ? e->mGlobalColorTint : 0u;
  const uint32_t T = tint >> 24;
  if (f > 1.0f / 255.0f || T != 0) {
    // The top three bits of content are the highlight step, 0 to 7; the low four pick the palette
    // colour.
    uint32_t h = info.content >> 29;
    const uint32_t idx = info.content & 15u;
    const float a = (fadeFlags & 2u) ? float(h) * f : 0.0f;
    // Stepping down in colour passes alone keeps the highlight's duration independent of how many
    // other passes draw the same R-atom.
    if (h != 0 && pass.purpose == RenderPass::kColor) info.SetFadeIn(h - 1);
    // Tint and fade share one blend: grey scales the original colour, add is laid on top. With
    // tint alpha 128 and no fade, tA is 0.502, grey 0.498 and w 0.502, so about half the tint is
    // added. With alpha 0 and a multiply fade of 0.5, grey, c and w are 0.5, and the added colour
    // is half of an even mix of tint and palette.
    const float tA = float(T) / 255.0f * std::max(1.0f - a, 0.0f);
    const float f1 = (fadeFlags & 1u) ? f : 0.0f;
    const float grey = (1.0f - tA) * (1.0f - f1);
    const float g[3] = {grey, grey, grey};
    std::fill(std::begin(rec.mulColours), std::end(rec.mulColours), PackColorRGBA8(g));
    const float s = f1 + a, c = std::min(s, 1.0f), w = tA * (1.0f - f1) + s;
    const uint32_t pal = scene.tables.paletteA8[idx];
    float add[3];
    for (int ch = 0; ch < 3; ++ch)
      add[ch] = w * ((1.0f - c) * float((tint >> (8 * ch)) & 255u) / 255.0f +
                     c * float((pal >> (8 * ch)) & 255u) / 255.0f);
    std::fill(std::begin(rec.addColours), std::end(rec.addColours), PackColorRGBA8(add));
  }
  if (depthBucketAffinityColor)
    std::fill(std::begin(rec.mulColours), std::end(rec.mulColours), BucketColours()[bucket & 7]);
  if (consumer) {
    int32_t x = info.x, y = info.y, z = info.z;
    const int32_t mode = renderMode.load();
    // A group shares one record, so its position has to be the same whichever member comes first.
    // Clearing the level's bit snaps to the parent's origin; mode 2 clears two bits of x to cover
    // the neighbouring parent. At level 3, x = 24 becomes 16 in mode 1 and 0 in mode 2.
    if (mode >= 1) {
      y &= ~(1 << level);
      z &= ~(1 << level);
      x &= ~(mode >= 2 ? 3 << level : 1 << level);
    }
    rec.position[0] = x, rec.position[1] = y, rec.position[2] = z;
    rec.level = info.level & 31u;
    // Points into the entity, which must outlive the consumer's use of the record; other transform
    // kinds send null.
    rec.transform = e && e->mTransformRec.xf.kind == _KmTransform::kMatrix ? &e->mTransformRec.xf : nullptr;
    rec.identity = IdentityMatrix();
    rec.drawFlag = e ? uint8_t(e->mClientFlags & 1u) : 0;
    consumer->DrawRA(rec);
  }
  DrawRAGeometry(info, consumer);
}

void _KEVVRenderer::DrawRAGeometry(_RAtomExtendedInfo& info, VRAMDataConsumer* consumer)
{
  _KmRendVScene::DrawStats& frame = Scene().drawStats;
  for (_CompiledQuadChunk* c = info.chunks; c; c = c->next) {
    // The low 20 bits of index count blocks of 1024, so index 3 starts at 3072; the shifted value
    // fits in 30 bits and stays positive as int32_t. The top 11 bits of word are the count, at
    // most 2047.
    if (consumer) consumer->AddGChunkDraw(int32_t((c->index & 0xFFFFFu) << 10), int32_t(c->word >> 21));
    ++drawPhaseStats.chunks;
    ++frame.chunks;
    frame.gelms += c->word >> 21;
  }
  ++frame.ratoms;
}

} // namespace KERendVolume
