// Set-up shared by the renderer's scan, load and collision tests and their
// benchmarks: the renderer's level-of-detail settings, a timeline source, the
// render context, a camera block, a node walk, and the collision world's KEVV
// timelines. Free of the test framework so that the benchmarks can use it.
#pragma once

#include "kmRendScene/Tools/KevvWriter.h"
#include "kmRendScene/kmRendKEVV.h"
#include "kmRendScene/kmRendVScene.h"

#include <cstring>
#include <functional>
#include <tuple>
#include <vector>

namespace kevvtest {

using KERendVolume::_RendKEVVGraphNode;

// Every node below n (n included), parents before their children.
inline void WalkNodes(_RendKEVVGraphNode* n, const std::function<void(_RendKEVVGraphNode*)>& f)
{
  if (!n) return;
  f(n);
  for (_RendKEVVGraphNode* c : n->child) WalkNodes(c, f);
}

// The level-of-detail settings the fixtures scan with.
inline void TuneLod(KERendVolume::_KEVVRenderer& r)
{
  r.rootSdpMax = 16;
  r.fovLodScaling = 1;
  r.viewDivisor = 4.0f;
  r.outsideFactor = 5.0f;
  r.currentFov = 0.5235988f;
  r.maxFov = 1.2f;
}

// A source over stream whose summary says: states in [0, 1000) µs, sdp
// offsets sdpMin to sdpMax, data inside box (min x, y, z, exclusive max).
inline int32_t AddTimelineSource(KERendVolume::_KEVVRenderer& r, KERendVolume::_StreamRec& stream,
                                 const int32_t (&box)[6], int32_t sdpMin, int32_t sdpMax)
{
  const int32_t source = r.AllocSource();
  r.SetSource(source, &stream, 0, 0, 1);
  KERendVolume::StreamInfo::Summary& si = r.GetSource(source)->sourceInfo;
  si.timingMode = KERendVolume::TIMING_US;
  si.timeFrom = 0;
  si.timeTo = 1000;
  si.mSdpMin = sdpMin;
  si.mSdpMax = sdpMax;
  std::memcpy(si.aabb, box, sizeof box);
  return source;
}

// One 8192 x 8192 material of 64 x 64 cells (its id in *material) and quad
// buffers of the given chunks; what allocating the buffers returned.
inline int32_t PrepareScene(KERendVolume::_KmRendVScene& scene, int64_t bufferChunks, int32_t* material = nullptr)
{
  const int32_t m = scene.tsegmMan.AddMat(5, KERendVolume::TEXTURE_RGBA8888, {8192, 8192, 1}, {64, 64, 1});
  if (material) *material = m;
  scene.quadBuffers.SetDefaults();
  return scene.quadBuffers.AllocBuffers(bufferChunks * 1024 * 8, false);
}

// A camera block at p looking along +x (back = -x) or -x, 1920 x 1080.
inline KERendVolume::ClientCameraBlock Camera(float x, float y, float z, bool lookPlusX, float lodFactor)
{
  KERendVolume::ClientCameraBlock b{};
  b.valid = 1;
  const float s = lookPlusX ? 1.0f : -1.0f;
  b.camera.row[0] = {0, 0, s, 0};
  b.camera.row[1] = {0, 1, 0, 0};
  b.camera.row[2] = {-s, 0, 0, 0};
  b.camera.row[3] = {x, y, z, 1};
  b.fov[0] = 1.2f;
  b.fov[1] = 0.7f;
  b.lodFactor = lodFactor;
  b.extent[0] = 1920;
  b.extent[1] = 1080;
  b.divisor[0] = b.divisor[1] = 1.0f;
  return b;
}

// ---- the collision world: 8 x 8 x 8 m of R-atoms at sdp 14 to 16

constexpr int32_t kWorld = 1 << 16;
constexpr uint32_t kRes = 32;
constexpr uint32_t kTSegms = 6;

// One gelm of the fixture as the test knows it: brick voxel origin, the
// orientation and sign, the extents and its texel origin in a tsegm.
struct GElmSpec
{
  uint32_t x, y, z, orientation, positive, size0, size1, tsegm, tx, ty;
};

// Serialised as the stream stores it: the texel code for a tsegm edge of 32.
inline uint64_t Serialise(const GElmSpec& g)
{
  const uint32_t w0 = g.x | g.y << 6 | g.z << 12 | (g.size0 - 1) << 19 | g.orientation << 24 | g.positive << 26;
  const uint32_t code = (g.tsegm * kRes + g.ty) * kRes + g.tx;
  const uint32_t w1 = code | (g.size1 - 1) << 26;
  return uint64_t(w0) | uint64_t(w1) << 32;
}

// Floor at brick y 32 (4 gelms), a wall facing -x at x 40, a face towards +z
// at z 51, and a small gelm whose texels run past its tsegm's edge.
inline const std::vector<GElmSpec>& FixtureGElms()
{
  static const std::vector<GElmSpec> g = {
    {0, 31, 0, 1, 1, 32, 32, 0, 0, 0},   {0, 31, 32, 1, 1, 32, 32, 1, 0, 0}, {32, 31, 0, 1, 1, 32, 32, 2, 0, 0},
    {32, 31, 32, 1, 1, 32, 32, 3, 0, 0}, {40, 0, 0, 2, 0, 32, 32, 4, 0, 0},  {0, 0, 50, 0, 1, 32, 32, 5, 0, 0},
    {0, 40, 10, 0, 1, 8, 4, 0, 28, 3},
  };
  return g;
}

struct NodeKey
{
  int32_t sdp, x, y, z; // position in node units
  bool operator<(const NodeKey& o) const { return std::tie(sdp, x, y, z) < std::tie(o.sdp, o.x, o.y, o.z); }
};

// Solid samples: a hash of the node and texel, about 60 % solid.
inline uint32_t Sample(const NodeKey& k, uint32_t tsegm, uint32_t x, uint32_t y)
{
  uint32_t h = uint32_t(k.sdp) * 73856093u ^ uint32_t(k.x) * 19349663u ^ uint32_t(k.y) * 83492791u ^
               uint32_t(k.z) * 2654435761u ^ tsegm * 97u ^ x * 131u ^ y * 7919u;
  h ^= h >> 13;
  h *= 0x5bd1e995u;
  h ^= h >> 15;
  return (h % 10) < 6 ? (h | 1u) : 0u;
}

// f(gelm, normalAxis, corner) for every solid sample cell of the fixture's
// gelms in the node, corner[4][3] in brick voxels of the node (c0, c1 along
// the gelm's first axis, c2 along its second, c3). A texel past its tsegm is
// empty.
template <class F>
void ForEachSolidCell(const NodeKey& key, F&& f)
{
  for (const GElmSpec& g : FixtureGElms()) {
    const int32_t na = g.orientation == 0 ? 2 : g.orientation == 1 ? 1 : 0;
    const int32_t a0 = g.orientation == 0 ? 0 : 2, a1 = g.orientation == 1 ? 0 : 1;
    double face[3] = {double(g.x), double(g.y), double(g.z)};
    face[na] += g.positive;
    for (uint32_t j = 0; j < g.size1; ++j)
      for (uint32_t i = 0; i < g.size0; ++i) {
        const uint32_t tx = g.tx + i, ty = g.ty + j;
        if (tx >= kRes || ty >= kRes || Sample(key, g.tsegm, tx, ty) == 0) continue;
        double corner[4][3];
        for (int k = 0; k < 4; ++k) {
          for (int a = 0; a < 3; ++a) corner[k][a] = face[a];
          corner[k][a0] += i + (k & 1), corner[k][a1] += j + (k >> 1);
        }
        f(g, na, corner);
      }
  }
}

// A timeline for every node of sdp 14 to 16, each with one state [0, 1000)
// of the fixture's gelms over six 32 x 32 tsegms of 32-bit samples.
inline std::vector<kevvwrite::Timeline> CollisionTimelines()
{
  std::vector<kevvwrite::Timeline> tls;
  for (int32_t sdp = 14; sdp <= 16; ++sdp) {
    const int32_t n = 1 << (16 - sdp);
    for (int32_t x = 0; x < n; ++x)
      for (int32_t y = 0; y < n; ++y)
        for (int32_t z = 0; z < n; ++z) {
          const NodeKey key{sdp, x, y, z};
          kevvwrite::Timeline t;
          t.x = x, t.y = y, t.z = z, t.level = int8_t(sdp - 13);
          kevvwrite::State st;
          st.begin = 0, st.end = 1000;
          st.res = kRes, st.bits = 32, st.format = 0;
          st.tsegms.resize(size_t(kTSegms) * kRes * kRes * 4);
          for (uint32_t k = 0; k < kTSegms; ++k)
            for (uint32_t sy = 0; sy < kRes; ++sy)
              for (uint32_t sx = 0; sx < kRes; ++sx) {
                const uint32_t v = Sample(key, k, sx, sy);
                std::memcpy(&st.tsegms[((size_t(k) * kRes + sy) * kRes + sx) * 4], &v, 4);
              }
          for (const GElmSpec& g : FixtureGElms()) st.gelms.push_back(Serialise(g));
          t.states.push_back(std::move(st));
          tls.push_back(std::move(t));
        }
  }
  return tls;
}

// The collision world's stream bound to the renderer (whose render context is set) as one
// entity with both visibility bits, loaded by 40 frames of scan and load seen from its
// middle, then scaled by `scale` about the origin; the entity, or null.
inline KERendVolume::_Entity* BindAndLoadCollisionWorld(KERendVolume::_KEVVRenderer& r,
                                                        KERendVolume::_StreamRec& stream, float scale)
{
  TuneLod(r);
  const int32_t source = AddTimelineSource(r, stream, {0, 0, 0, kWorld, kWorld, kWorld}, 1, 3);
  KERendVolume::_Entity* e = r.GetEntity(r.CreateEntity(source, 16));
  if (!e) return nullptr;
  // Collision skips an entity without a box: it gets its stream's, as the world driver gives.
  KmAabbI streamBox;
  std::memcpy(&streamBox, r.GetSource(source)->sourceInfo.aabb, sizeof streamBox);
  e->SetAabb(streamBox);
  e->mRenderFlags = 6;
  r.activeClientMask = 1;
  r.clientIds[0] = KERendVolume::_KEVVRenderer::kLocalClientId;
  for (uint64_t frame = 1; frame <= 40; ++frame) {
    const float mid = kWorld / 2;
    KERendVolume::ClientCameraBlock& b = r.clientCameras[0];
    b = Camera(mid, mid, mid, true, 4096);
    b.localCamera = 1;
    b.drawing = 1;
    r.StartFrame(frame, frame * 16666);
    r._Scan();
    r.LoadRenderData(nullptr);
  }
  TMatrix4<float> m;
  m.row[0] = {scale, 0, 0, 0}, m.row[1] = {0, scale, 0, 0}, m.row[2] = {0, 0, scale, 0}, m.row[3] = {0, 0, 0, 1};
  e->mTransformRec.xf.SetMatrix(0, m);
  return e;
}

} // namespace kevvtest
