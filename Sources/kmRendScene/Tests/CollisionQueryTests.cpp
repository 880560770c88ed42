#include "kmRendScene/kmRendCollisionWalk.h"
#include "kmRendScene/kmRendKEVV.h"
#include "kmRendScene/kmRendStateData.h"
#include "kmRendScene/kmRendVScene.h"

#include "RendTestSupport.h"

#include "kmRendScene/Tools/KevvWriter.h"
#include "kmRendScene/kmRendTimelineFile.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

using namespace KERendVolume;
using rendtest::LogCapture;

namespace {

using Node = _RendKEVVGraphNode;
constexpr int32_t kWorld = 1 << 16;
constexpr uint32_t kRes = 32;

// One gelm of the fixture as the test knows it: brick voxel origin, the
// orientation and sign, the extents and its texel origin in a tsegm.
struct GElmSpec
{
  uint32_t x, y, z, orientation, positive, size0, size1, tsegm, tx, ty;
};

// Serialised as the stream stores it: the texel code for a tsegm edge of 32.
uint64_t Serialise(const GElmSpec& g)
{
  const uint32_t w0 = g.x | g.y << 6 | g.z << 12 | (g.size0 - 1) << 19 | g.orientation << 24 | g.positive << 26;
  const uint32_t code = (g.tsegm * kRes + g.ty) * kRes + g.tx;
  const uint32_t w1 = code | (g.size1 - 1) << 26;
  return uint64_t(w0) | uint64_t(w1) << 32;
}

// Floor at brick y 32 (4 gelms), a wall facing -x at x 40, a face towards +z
// at z 51, and a small gelm whose texels run past its tsegm's edge.
const std::vector<GElmSpec>& FixtureGElms()
{
  static const std::vector<GElmSpec> g = {
    {0, 31, 0, 1, 1, 32, 32, 0, 0, 0},   {0, 31, 32, 1, 1, 32, 32, 1, 0, 0}, {32, 31, 0, 1, 1, 32, 32, 2, 0, 0},
    {32, 31, 32, 1, 1, 32, 32, 3, 0, 0}, {40, 0, 0, 2, 0, 32, 32, 4, 0, 0},  {0, 0, 50, 0, 1, 32, 32, 5, 0, 0},
    {0, 40, 10, 0, 1, 8, 4, 0, 28, 3},
  };
  return g;
}
constexpr uint32_t kTSegms = 6;

struct NodeKey
{
  int32_t sdp, x, y, z; // position in node units
  bool operator<(const NodeKey& o) const { return std::tie(sdp, x, y, z) < std::tie(o.sdp, o.x, o.y, o.z); }
};

// Solid samples: a hash of the node and texel, about 60 % solid.
uint32_t Sample(const NodeKey& k, uint32_t tsegm, uint32_t x, uint32_t y)
{
  uint32_t h = uint32_t(k.sdp) * 73856093u ^ uint32_t(k.x) * 19349663u ^ uint32_t(k.y) * 83492791u ^
               uint32_t(k.z) * 2654435761u ^ tsegm * 97u ^ x * 131u ^ y * 7919u;
  h ^= h >> 13;
  h *= 0x5bd1e995u;
  h ^= h >> 15;
  return (h % 10) < 6 ? (h | 1u) : 0u;
}

// A world of 8 x 8 x 8 m with R-atoms at sdp 14 to 16, each with the
// fixture's gelms over six 32 x 32 tsegms of 32-bit samples, loaded by the
// scan and load phases until every node holds its data.
class CollisionWorld : public ::testing::Test
{
protected:
  void SetUp() override
  {
    CDResetReportTimes();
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
    stream = std::make_unique<_StreamRec>();
    const std::string path = dir.File("world.kevv", kevvwrite::Placement1File(tls, TIMING_US, 1000));
    ASSERT_EQ(OpenFile(*stream, path.c_str(), STREAM_READ_FILE, 0, 0), 0);
    LogCapture log;
    ASSERT_EQ(_LoadFileHeader(*stream, 0, 0), 0) << log.Text();
    scene = std::make_unique<_KmRendVScene>();
    scene->tsegmMan.AddMat(5, TEXTURE_RGBA8888, {8192, 8192, 1}, {64, 64, 1});
    scene->quadBuffers.SetDefaults();
    ASSERT_EQ(scene->quadBuffers.AllocBuffers(int64_t(256) * 1024 * 8, false), 0);

    r = std::make_unique<KEVVRendererWithCD>();
    r->SetRenderContext(scene.get());
    r->rootSdpMax = 16;
    r->fovLodScaling = 1;
    r->viewDivisor = 4.0f;
    r->outsideFactor = 5.0f;
    r->currentFov = 0.5235988f;
    r->maxFov = 1.2f;
    source = r->AllocSource();
    r->SetSource(source, stream.get(), 0, 0, 1);
    StreamInfo::Summary& si = r->GetSource(source)->sourceInfo;
    si.timingMode = TIMING_US;
    si.timeFrom = 0;
    si.timeTo = 1000;
    si.mSdpMin = 1;
    si.mSdpMax = 3;
    const int32_t box[6] = {0, 0, 0, kWorld, kWorld, kWorld};
    std::memcpy(si.aabb, box, sizeof box);
    entity = r->CreateEntity(source, 16);
    e = r->GetEntity(entity);
    e->mRenderFlags = 6; // both visibility bits: class 8
    r->activeClientMask = 1;
    r->clientIds[0] = _KEVVRenderer::kLocalClientId;
    for (int i = 0; i < 40; ++i) Frame();
  }

  void TearDown() override
  {
    r.reset();
    scene.reset();
    stream.reset();
    CDResetReportTimes();
  }

  void Frame()
  {
    ClientCameraBlock& b = r->clientCameras[0];
    b = ClientCameraBlock{};
    b.valid = 1;
    b.localCamera = 1;
    b.drawing = 1;
    b.camera.row[0] = {0, 0, 1, 0};
    b.camera.row[1] = {0, 1, 0, 0};
    b.camera.row[2] = {-1, 0, 0, 0};
    b.camera.row[3] = {kWorld / 2, kWorld / 2, kWorld / 2, 1};
    b.fov[0] = 1.2f, b.fov[1] = 0.7f;
    b.lodFactor = 4096;
    b.extent[0] = 1920, b.extent[1] = 1080;
    b.divisor[0] = b.divisor[1] = 1;
    ++frame;
    r->StartFrame(frame, frame * 16666);
    r->_Scan();
    r->LoadRenderData(nullptr);
  }

  static void Walk(Node* n, const std::function<void(Node*)>& f)
  {
    if (!n) return;
    f(n);
    for (Node* c : n->child) Walk(c, f);
  }
  std::vector<Node*> Nodes() const
  {
    std::vector<Node*> out;
    for (auto& slot : e->mRoots) Walk(static_cast<Node*>(slot.node), [&](Node* n) { out.push_back(n); });
    return out;
  }

  rendtest::TempDir dir;
  std::unique_ptr<_StreamRec> stream;
  std::unique_ptr<_KmRendVScene> scene;
  std::unique_ptr<KEVVRendererWithCD> r;
  int32_t source = -1, entity = -1;
  _Entity* e = nullptr;
  uint64_t frame = 0;
};

// ---- the test's own reading of the fixture

struct Cell
{
  double q[4][3]; // c0, c1 (axis 0), c2 (axis 1), c3
  int32_t normalAxis, positive;
};

// Every solid sample cell of the fixture's nodes at sdp, in world space
// (the entity's transform is the identity). A texel past its tsegm is empty.
std::vector<Cell> SolidCells(int32_t sdp)
{
  std::vector<Cell> out;
  const int32_t n = 1 << (16 - sdp);
  const double s = double(1 << (sdp - 6));
  for (int32_t nx = 0; nx < n; ++nx)
    for (int32_t ny = 0; ny < n; ++ny)
      for (int32_t nz = 0; nz < n; ++nz)
        for (const GElmSpec& g : FixtureGElms()) {
          const NodeKey key{sdp, nx, ny, nz};
          const int32_t na = g.orientation == 0 ? 2 : g.orientation == 1 ? 1 : 0;
          const int32_t a0 = g.orientation == 0 ? 0 : 2, a1 = g.orientation == 1 ? 0 : 1;
          double f[3] = {double(g.x), double(g.y), double(g.z)};
          f[na] += g.positive;
          for (uint32_t j = 0; j < g.size1; ++j)
            for (uint32_t i = 0; i < g.size0; ++i) {
              const uint32_t tx = g.tx + i, ty = g.ty + j;
              if (tx >= kRes || ty >= kRes || Sample(key, g.tsegm, tx, ty) == 0) continue;
              Cell c;
              c.normalAxis = na, c.positive = int32_t(g.positive);
              for (int k = 0; k < 4; ++k) {
                double v[3] = {f[0], f[1], f[2]};
                v[a0] += i + (k & 1), v[a1] += j + (k >> 1);
                c.q[k][0] = nx * double(1 << sdp) + v[0] * s;
                c.q[k][1] = ny * double(1 << sdp) + v[1] * s;
                c.q[k][2] = nz * double(1 << sdp) + v[2] * s;
              }
              out.push_back(c);
            }
        }
  return out;
}

// Nearest front-face hit of the ray, or a negative value.
double BruteRay(const std::vector<Cell>& cells, const CDRay& ray)
{
  double best = -1;
  for (const Cell& c : cells) {
    const int a = c.normalAxis;
    const double d = ray.direction[a];
    if (std::fabs(d) < 1e-12 || (c.positive ? d : -d) >= 0) continue;
    const double t = (c.q[0][a] - ray.origin[a]) / d;
    if (t < 0 || t > ray.length) continue;
    bool inside = true;
    for (int k = 0; k < 3; ++k) {
      if (k == a) continue;
      const double p = ray.origin[k] + ray.direction[k] * t;
      const double lo = std::min(c.q[0][k], c.q[3][k]), hi = std::max(c.q[0][k], c.q[3][k]);
      inside = inside && p >= lo && p <= hi;
    }
    if (inside && (best < 0 || t < best)) best = t;
  }
  return best;
}

// The deepest contact of the capsule with any cell, or a negative value.
double BruteCapsule(const std::vector<Cell>& cells, const CDCapsule& c)
{
  Capsulef k;
  k.origin = {c.origin[0], c.origin[1], c.origin[2]};
  k.dir = {c.direction[0], c.direction[1], c.direction[2]};
  k.length = c.length;
  k.radius = c.radius;
  double best = -1;
  const double a[3] = {c.origin[0], c.origin[1], c.origin[2]};
  const double d[3] = {c.direction[0], c.direction[1], c.direction[2]};
  for (const Cell& cell : cells) {
    // Far cells first by their bounding sphere.
    double m[3], half = 0, t = 0;
    for (int i = 0; i < 3; ++i) {
      m[i] = (cell.q[0][i] + cell.q[3][i]) * 0.5;
      half += (cell.q[3][i] - cell.q[0][i]) * (cell.q[3][i] - cell.q[0][i]) * 0.25;
      t += (m[i] - a[i]) * d[i];
    }
    t = std::clamp(t, 0.0, double(c.length));
    double dist2 = 0;
    for (int i = 0; i < 3; ++i) dist2 += (a[i] + d[i] * t - m[i]) * (a[i] + d[i] * t - m[i]);
    const double reach = c.radius + std::sqrt(half) + 1;
    if (dist2 > reach * reach) continue;
    KmQuad q;
    for (int i = 0; i < 4; ++i) q.p[i] = {cell.q[i][0], cell.q[i][1], cell.q[i][2]};
    KmCapsuleContact contact;
    if (KmCapsuleQuadContact(k, q, 0, true, contact)) best = std::max(best, double(contact.depth));
  }
  return best;
}

CDParams Level(int32_t minDescentVoxelSize)
{
  CDParams p;
  p.minDescentVoxelSize = minDescentVoxelSize;
  p.lodDistanceFactor = 0;
  p.sampleMargin = 0;
  return p;
}

TEST_F(CollisionWorld, EveryNodeHoldsItsData)
{
  std::map<int32_t, int32_t> dataNodes;
  for (Node* n : Nodes())
    if (n->HasDataStatus()) ++dataNodes[n->Sdp()];
  EXPECT_EQ(dataNodes[14], 64);
  EXPECT_EQ(dataNodes[15], 8);
}

// Rays and capsules at the finest level (every node down to sdp 14) and at
// sdp 15 against every solid cell of that level.
TEST_F(CollisionWorld, QueriesAgreeWithBruteForce)
{
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> pos(0.0f, float(kWorld)), unit(-1.0f, 1.0f), len(0.0f, 4000.0f),
    rad(50.0f, 2000.0f);
  const uint32_t ids[] = {uint32_t(entity)};
  for (const auto& [sdp, minDescent] : {std::pair{14, 0}, std::pair{15, 512}}) {
    const std::vector<Cell> cells = SolidCells(sdp);
    const CDParams params = Level(minDescent);
    int32_t rayHits = 0, capsuleHits = 0;
    for (int32_t n = 0; n < 100; ++n) {
      CDRay ray{{pos(rng), pos(rng), pos(rng)}, {unit(rng), unit(rng), unit(rng)}, 80000.0f};
      CDNormalizeShape(ray);
      const double want = BruteRay(cells, ray);
      CDResult res;
      CDRay q = ray;
      const int32_t code = r->CDRaycast(ids, 1, &q, 0.0, false, &res, &params);
      ASSERT_EQ(code == kCDCollision, want >= 0) << "sdp " << sdp << " ray " << n << " want " << want;
      if (want < 0) continue;
      ++rayHits;
      EXPECT_NEAR(res.dist, want, 1.0) << "ray " << n;
      EXPECT_NEAR(q.length, want, 1.0) << "the ray ends at its hit";
      EXPECT_EQ(res.voxelMSDP, sdp - 19);
      EXPECT_EQ(res.entityId, entity);
      EXPECT_EQ(res.raPos.level, sdp - 13);
      EXPECT_EQ(res.raPos.user, uint64_t(1000) << 32) << "the state's time range";
      for (int k = 0; k < 3; ++k) EXPECT_NEAR(res.point[k], ray.origin[k] + ray.direction[k] * want, 2.0);
    }
    for (int32_t n = 0; n < 100; ++n) {
      CDCapsule cap{{pos(rng), pos(rng), pos(rng)}, {unit(rng), unit(rng), unit(rng)}, len(rng), rad(rng)};
      CDNormalizeShape(cap);
      const double want = BruteCapsule(cells, cap);
      CDResult res;
      CDCapsule q = cap;
      const int32_t code = r->CDCapsuleOverlaps(ids, 1, &q, 0.0, false, &res, &params);
      ASSERT_EQ(code == kCDCollision, want >= 0) << "sdp " << sdp << " capsule " << n << " want " << want;
      if (want < 0) continue;
      ++capsuleHits;
      // Each contact deepens the total, measured with the capsule shrunk by
      // what was found before: at least the deepest single contact.
      EXPECT_GE(-res.dist, want - 0.01 * cap.radius) << "capsule " << n;
      EXPECT_EQ(res.voxelMSDP, sdp - 19);
    }
    EXPECT_GT(rayHits, 10);
    EXPECT_GT(capsuleHits, 10);
  }
}

} // namespace
