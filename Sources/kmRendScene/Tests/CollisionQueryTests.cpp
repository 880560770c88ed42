#include "kmRendScene/kmRendCollisionWalk.h"
#include "kmRendScene/kmRendKEVV.h"
#include "kmRendScene/kmRendStateData.h"
#include "kmRendScene/kmRendVScene.h"

#include "KevvTestWorld.h"
#include "RendTestSupport.h"

#include "kmRendScene/Tools/KevvWriter.h"
#include "kmRendScene/kmRendTimelineFile.h"

#include "Core/Log/EngineLibraryHooks.h"
#include "Core/Log/Logger.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdlib>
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
using kevvtest::GElmSpec;
using kevvtest::kWorld;
using kevvtest::NodeKey;
using kevvtest::Sample;

void MapPoint(const TMatrix4<float>& m, const float p[3], float out[3])
{
  for (int i = 0; i < 3; ++i) out[i] = p[0] * m(0, i) + p[1] * m(1, i) + p[2] * m(2, i) + m(3, i);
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
    stream = std::make_unique<_StreamRec>();
    const std::string path =
      dir.File("world.kevv", kevvwrite::Placement1File(kevvtest::CollisionTimelines(), TIMING_US, 1000));
    ASSERT_EQ(OpenFile(*stream, path.c_str(), STREAM_READ_FILE, 0, 0), 0);
    LogCapture log;
    ASSERT_EQ(_LoadFileHeader(*stream, 0, 0), 0) << log.Text();
    scene = std::make_unique<_KmRendVScene>();
    ASSERT_EQ(kevvtest::PrepareScene(*scene, 256), 0);

    r = std::make_unique<KEVVRendererWithCD>();
    r->SetRenderContext(scene.get());
    kevvtest::TuneLod(*r);
    source = kevvtest::AddTimelineSource(*r, *stream, {0, 0, 0, kWorld, kWorld, kWorld}, 1, 3);
    entity = r->CreateEntity(source, rootSdp);
    e = r->GetEntity(entity);
    // As the world driver binds a stream: the stream's own box is the entity's.
    KmAabbI streamBox;
    std::memcpy(&streamBox, r->GetSource(source)->sourceInfo.aabb, sizeof streamBox);
    e->SetAabb(streamBox);
    e->mRenderFlags = 6; // both visibility bits: class 8
    e->mTransformRec.xf.SetMatrix(0, place);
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
    const float mid[3] = {kWorld / 2, kWorld / 2, kWorld / 2};
    float eye[3];
    MapPoint(place, mid, eye);
    ClientCameraBlock& b = r->clientCameras[0];
    b = kevvtest::Camera(eye[0], eye[1], eye[2], true, 4096);
    b.localCamera = 1;
    b.drawing = 1;
    ++frame;
    r->StartFrame(frame, frame * 16666);
    r->_Scan();
    r->LoadRenderData(nullptr);
  }

  std::vector<Node*> Nodes() const
  {
    std::vector<Node*> out;
    for (auto& slot : e->mRoots) kevvtest::WalkNodes(static_cast<Node*>(slot.node), [&](Node* n) { out.push_back(n); });
    return out;
  }

  Node* NodeAt(int32_t sdp, int32_t x, int32_t y, int32_t z) const
  {
    for (Node* n : Nodes())
      if (n->Sdp() == sdp && n->x == x << sdp && n->y == y << sdp && n->z == z << sdp) return n;
    return nullptr;
  }
  _RAtomStateRec& StateOf(const Node* n) const
  {
    return stream->timelines.slots[n->timelineIdx].states[n->stateIdx];
  }
  CDCandidate CandidateFor(Node* n) const
  {
    CDCandidate c;
    c.entity = e;
    c.node = n;
    c.boxValid = 1;
    const float corner[3] = {float(n->x), float(n->y), float(n->z)};
    const float axes[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    const float edge = float(1 << n->Sdp());
    const float size[3] = {edge, edge, edge};
    c.box = CDBoxFromAxes(corner, axes, size);
    return c;
  }

  void CompareWithBruteForce();

  // The entity's placement (row vectors); the identity unless a test sets it first.
  TMatrix4<float> place;
  // 16 holds the whole world in one root cell; 15 spreads it over eight.
  int32_t rootSdp = 16;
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
  double q[4][3];    // c0, c1 (axis 0), c2 (axis 1), c3
  double normal[3];  // of the face, outwards
};

// Every solid sample cell of the fixture's nodes at sdp, in world space
// (the entity's transform is the identity). A texel past its tsegm is empty.
std::vector<Cell> SolidCells(int32_t sdp, const TMatrix4<float>& m = TMatrix4<float>())
{
  std::vector<Cell> out;
  const int32_t n = 1 << (16 - sdp);
  const double s = double(1 << (sdp - 6));
  for (int32_t nx = 0; nx < n; ++nx)
    for (int32_t ny = 0; ny < n; ++ny)
      for (int32_t nz = 0; nz < n; ++nz)
        kevvtest::ForEachSolidCell({sdp, nx, ny, nz}, [&](const GElmSpec& g, int32_t na, const double (&v)[4][3]) {
          Cell c;
          for (int k = 0; k < 3; ++k) c.normal[k] = (g.positive ? 1.0 : -1.0) * m(na, k);
          for (int k = 0; k < 4; ++k) {
            const double local[3] = {nx * double(1 << sdp) + v[k][0] * s, ny * double(1 << sdp) + v[k][1] * s,
                                     nz * double(1 << sdp) + v[k][2] * s};
            for (int a = 0; a < 3; ++a)
              c.q[k][a] = local[0] * m(0, a) + local[1] * m(1, a) + local[2] * m(2, a) + m(3, a);
          }
          out.push_back(c);
        });
  return out;
}

// Nearest front-face hit of the ray, or a negative value.
double BruteRay(const std::vector<Cell>& cells, const CDRay& ray)
{
  double best = -1;
  const double o[3] = {ray.origin[0], ray.origin[1], ray.origin[2]};
  const double d[3] = {ray.direction[0], ray.direction[1], ray.direction[2]};
  auto dot = [](const double* a, const double* b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; };
  for (const Cell& c : cells) {
    const double dn = dot(d, c.normal);
    if (dn > -1e-9) continue; // parallel or its back
    const double w[3] = {c.q[0][0] - o[0], c.q[0][1] - o[1], c.q[0][2] - o[2]};
    const double t = dot(w, c.normal) / dn;
    if (t < 0 || t > ray.length) continue;
    double p[3], e0[3], e1[3];
    for (int k = 0; k < 3; ++k)
      p[k] = o[k] + d[k] * t - c.q[0][k], e0[k] = c.q[1][k] - c.q[0][k], e1[k] = c.q[2][k] - c.q[0][k];
    const double u = dot(p, e0) / dot(e0, e0), v = dot(p, e1) / dot(e1, e1);
    if (u >= 0 && u <= 1 && v >= 0 && v <= 1 && (best < 0 || t < best)) best = t;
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
  CompareWithBruteForce();
}

// The same world turned a quarter about y and moved.
class PlacedCollisionWorld : public CollisionWorld
{
protected:
  void SetUp() override
  {
    place.row[0] = {0, 0, -1, 0};
    place.row[1] = {0, 1, 0, 0};
    place.row[2] = {1, 0, 0, 0};
    place.row[3] = {3000, 5000, float(kWorld + 7000), 1};
    CollisionWorld::SetUp();
  }
};

TEST_F(PlacedCollisionWorld, QueriesAgreeWithBruteForce)
{
  CompareWithBruteForce();
}

// Fixed-seed rays of every kind the walk over root slots must not tell apart
// (short and long, along the axes and oblique, from inside and outside, along
// the edges of root cells and of nodes, misses) against digests of their
// results; each placement checks the hit count too, so a digest stands for hits.
struct RayDigestCase
{
  const char* what;
  int32_t rootSdp;
  float rows[4][3];
  uint64_t digest;
  int32_t hits;
};

class RayDigestWorld : public CollisionWorld, public ::testing::WithParamInterface<RayDigestCase>
{
protected:
  void SetUp() override
  {
    const RayDigestCase& c = GetParam();
    rootSdp = c.rootSdp;
    for (int i = 0; i < 4; ++i) place.row[i] = {c.rows[i][0], c.rows[i][1], c.rows[i][2], i == 3 ? 1.0f : 0.0f};
    CollisionWorld::SetUp();
  }
};

struct Fnv
{
  uint64_t h = 14695981039346656037ull;
  template <typename T>
  void Add(const T& v)
  {
    unsigned char b[sizeof v];
    std::memcpy(b, &v, sizeof v);
    for (unsigned char c : b) h = (h ^ c) * 1099511628211ull;
  }
};

TEST_P(RayDigestWorld, RayResultsKeepTheirDigest)
{
  std::mt19937 rng(154);
  const auto uniform = [&](double lo, double hi) { return lo + (hi - lo) * double(rng() >> 8) / 16777216.0; };
  const auto pick = [&](uint32_t n) { return rng() % n; };
  constexpr double W = kWorld;
  const double snaps[] = {W / 2, 16384, 256};
  const double nudges[] = {-1, -0.5, 0, 0.5, 1};
  const uint32_t ids[] = {uint32_t(entity)};
  Fnv digest;
  int32_t hits = 0;
  for (int32_t n = 0; n < 7000; ++n) {
    double a[3], b[3];
    for (int k = 0; k < 3; ++k) a[k] = uniform(-W / 4, W * 5 / 4), b[k] = uniform(0, W);
    const uint32_t kind = uint32_t(n) % 7;
    if (kind == 6) {
      // From a corner of root cells, oblique.
      for (int k = 0; k < 3; ++k) a[k] = std::round(a[k] / snaps[0]) * snaps[0] + nudges[pick(5)];
    } else if (kind == 1 || kind == 2 || kind == 3) {
      // Along an axis, on a boundary plane for the grazing kinds.
      const uint32_t axis = pick(3);
      if (kind != 1)
        for (int k = 0; k < 3; ++k) {
          if (k == int(axis)) continue;
          const double s = snaps[kind == 2 ? 0 : 1 + pick(2)];
          a[k] = std::round(a[k] / s) * s + nudges[pick(5)];
        }
      for (int k = 0; k < 3; ++k) b[k] = a[k];
      b[axis] += (pick(2) ? 1 : -1) * uniform(1, 2 * W);
    } else if (kind == 4) {
      // Short, from inside the world.
      for (int k = 0; k < 3; ++k) a[k] = uniform(0, W), b[k] = a[k] + uniform(-600, 600);
    } else if (kind == 5) {
      // From outside, mostly passing by.
      for (int k = 0; k < 3; ++k) a[k] = uniform(-W, 2 * W), b[k] = a[k] + uniform(-4 * W, 4 * W);
    } else {
      // Towards the world, stopping short or running on.
      const double f = uniform(0.5, 1.5);
      for (int k = 0; k < 3; ++k) b[k] = a[k] + (b[k] - a[k]) * f;
    }
    float pa[3], pb[3];
    const float la[3] = {float(a[0]), float(a[1]), float(a[2])}, lb[3] = {float(b[0]), float(b[1]), float(b[2])};
    MapPoint(place, la, pa);
    MapPoint(place, lb, pb);
    const float d[3] = {pb[0] - pa[0], pb[1] - pa[1], pb[2] - pa[2]};
    const CDRay ray{{pa[0], pa[1], pa[2]}, {d[0], d[1], d[2]}, std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2])};
    const CDParams params = Level(n % 3 == 0 ? 512 : 0);
    for (bool listed : {false, true}) {
      if (listed && n % 4 != 0) continue;
      CDRay q = ray;
      CDResult res;
      const int32_t code = listed ? r->CDRaycast(ids, 1, &q, 0.0, false, &res, &params)
                                  : r->CDWithVVRay(&q, 0.0, &res, &params, nullptr, 0);
      hits += code == kCDCollision && !listed;
      digest.Add(code), digest.Add(res.result), digest.Add(res.dist), digest.Add(res.point);
      digest.Add(res.vector), digest.Add(res.entityId), digest.Add(res.voxelMSDP), digest.Add(res.raPos.x);
      digest.Add(res.raPos.y), digest.Add(res.raPos.z), digest.Add(res.raPos.level), digest.Add(res.raPos.entityId);
      digest.Add(res.raPos.user), digest.Add(q.length), digest.Add(q.origin), digest.Add(q.direction);
    }
  }
  EXPECT_EQ(hits, GetParam().hits);
  EXPECT_EQ(digest.h, GetParam().digest) << std::hex << "0x" << digest.h;
}

// Rotations with unequal scales keep the rows orthogonal; the shear does not.
const RayDigestCase kRayDigestCases[] = {
  {"one root cell", 16, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, 0}}, 0xa955e93352957fb8ull, 1014},
  {"eight root cells", 15, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, 0}}, 0x8a5d76d151ee9d16ull, 750},
  {"turned and scaled",
   15,
   {{0.866025f * 1.25f, 0, -0.5f * 1.25f}, {0.5f * 0.3420201f * 0.8f, 0.9396926f * 0.8f, 0.866025f * 0.3420201f * 0.8f},
    {0.5f * 0.9396926f * 1.5f, -0.3420201f * 1.5f, 0.866025f * 0.9396926f * 1.5f}, {-20000, 7000, 41000}},
   0x5d31633c3d3b5d1eull,
   1063},
  {"sheared", 15, {{1, 0.3f, 0}, {0, 1, 0}, {0.2f, 0, 1}, {5000, 0, -3000}}, 0x4dd210ae6d55b70bull, 992},
};

INSTANTIATE_TEST_SUITE_P(Placements, RayDigestWorld, ::testing::ValuesIn(kRayDigestCases),
                         [](const ::testing::TestParamInfo<RayDigestCase>& i) {
                           std::string s = i.param.what;
                           for (char& c : s)
                             if (c == ' ') c = '_';
                           return s;
                         });

void CollisionWorld::CompareWithBruteForce()
{
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> pos(0.0f, float(kWorld)), unit(-1.0f, 1.0f), len(0.0f, 4000.0f),
    rad(50.0f, 2000.0f);
  const uint32_t ids[] = {uint32_t(entity)};
  const auto toWorld = [&](float p[3]) {
    const float local[3] = {p[0], p[1], p[2]};
    MapPoint(place, local, p);
  };
  for (const auto& [sdp, minDescent] : {std::pair{14, 0}, std::pair{15, 512}}) {
    const std::vector<Cell> cells = SolidCells(sdp, place);
    const CDParams params = Level(minDescent);
    int32_t rayHits = 0, capsuleHits = 0;
    for (int32_t n = 0; n < 100; ++n) {
      CDRay ray{{pos(rng), pos(rng), pos(rng)}, {unit(rng), unit(rng), unit(rng)}, 80000.0f};
      toWorld(ray.origin);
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
      // Every other capsule near a floor of the level.
      const float floorY = float((int32_t(rng() % 4) << sdp) + (1 << (sdp - 1)));
      const float y = n % 2 ? pos(rng) : floorY + unit(rng) * 2000.0f;
      CDCapsule cap{{pos(rng), y, pos(rng)}, {unit(rng), unit(rng), unit(rng)}, len(rng), rad(rng)};
      toWorld(cap.origin);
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

// Whether the floor of the sdp node holding the world point (x, z) at floor
// height has a solid sample there.
bool FloorSolid(int32_t sdp, int32_t nodeY, double x, double z)
{
  const double voxel = double(1 << (sdp - 6));
  const NodeKey key{sdp, int32_t(x) >> sdp, nodeY, int32_t(z) >> sdp};
  const uint32_t bx = uint32_t((x - key.x * double(1 << sdp)) / voxel), bz = uint32_t((z - key.z * double(1 << sdp)) / voxel);
  const uint32_t tsegm = (bx >= 32 ? 2 : 0) + (bz >= 32 ? 1 : 0);
  return Sample(key, tsegm, bz % 32, bx % 32) != 0;
}

// A ray straight down from y 30000 onto the sdp-14 floor at y 24576 (node
// (0, 1, 0)), over a solid sample; with solidBelow also over a solid sample
// of the sdp-15 floor at y 16384.
CDRay DownRay(bool solidBelow = false)
{
  for (int32_t j = 0; j < 64; ++j)
    for (int32_t i = 0; i < 64; ++i) {
      const double x = j * 256 + 128, z = i * 256 + 128;
      if (FloorSolid(14, 1, x, z) && (!solidBelow || FloorSolid(15, 0, x, z)))
        return CDRay{{float(x), 30000.0f, float(z)}, {0, -1, 0}, 20000.0f};
    }
  ADD_FAILURE() << "no solid sample";
  return {};
}

TEST_F(CollisionWorld, EntryPointsAndTheirSkips)
{
  const uint32_t ids[] = {uint32_t(entity)};
  const CDParams params = Level(0);
  {
    CDResult res;
    CDRay ray = DownRay();
    EXPECT_EQ(r->CDRaycast(ids, 1, &ray, 0.0, false, &res, &params), kCDCollision);
    EXPECT_NEAR(res.dist, 30000 - 24576, 0.5);
    EXPECT_EQ(res.result, kCDCollision);
    EXPECT_FLOAT_EQ(res.vector[1], -1.0f);
    EXPECT_GE(res.cpuTime, 0.0);
  }
  // Logged results: two hits within 100 ms print once; a hit on an entity
  // whose class the mask accepts raises no visibility warning.
  {
    LogCapture log;
    CDParams logged = params;
    logged.debugFlags |= kCDLogResult;
    for (int i = 0; i < 2; ++i) {
      CDResult res;
      CDRay ray = DownRay();
      EXPECT_EQ(r->CDRaycast(ids, 1, &ray, 0.0, false, &res, &logged), kCDCollision);
    }
    const std::string text = log.Text();
    const size_t first = text.find("Collision detection: result=Collision  dist=0.662m  entityId=");
    EXPECT_NE(first, std::string::npos) << text;
    EXPECT_EQ(text.find("Collision detection:", first + 1), std::string::npos) << text;
    EXPECT_EQ(text.find("error in visibility test"), std::string::npos);
  }
  // An empty list, ids naming no entity, and a mask without the entity's
  // class find nothing and leave the result as given but for cpuTime.
  CDParams localOnly = params;
  localOnly.mEntityVisibilityMask = 2;
  const uint32_t unknown[] = {999, 0x80000000u};
  struct Case
  {
    const uint32_t* ids;
    uint64_t count;
    const CDParams* params;
  } cases[] = {{nullptr, 0, &params}, {ids, 0, &params}, {unknown, 2, &params}, {ids, 1, &localOnly}};
  for (const Case& c : cases) {
    CDResult res;
    CDRay ray = DownRay();
    EXPECT_EQ(r->CDRaycast(c.ids, c.count, &ray, 0.0, false, &res, c.params), kCDNone);
    EXPECT_GE(res.cpuTime, 0.0);
    EXPECT_EQ(res.dist, 1e34);
    EXPECT_EQ(res.entityId, -1);
    EXPECT_EQ(ray.length, 20000.0f);
  }
  // Scanning: every entity unless skipped; the skip list printed on request.
  {
    CDResult res;
    CDRay ray = DownRay();
    EXPECT_EQ(r->CDWithVVRay(&ray, 0.0, &res, &params, nullptr, 0), kCDCollision);
    LogCapture log;
    CDParams print = params;
    print.debugFlags |= kCDPrintSkipList;
    const uint32_t skip[] = {77, uint32_t(entity)};
    CDResult none;
    ray = DownRay();
    EXPECT_EQ(r->CDWithVVRay(&ray, 0.0, &none, &print, skip, 2), kCDNone);
    EXPECT_NE(log.Text().find("CDWithVV: Ignore list: 77(null), " + std::to_string(entity) + ", "), std::string::npos)
      << log.Text();
    EXPECT_NE(log.Text().find("found an invalid entity with id=77 at index 0"), std::string::npos);
    CDCapsule cap{{ray.origin[0], 24700, ray.origin[2]}, {0, 0, 0}, 0, 200};
    EXPECT_EQ(r->CDWithVVCapsule(&cap, 0.0, &none, &params, skip, 2), kCDNone);
    EXPECT_EQ(cap.length, 1e-6f) << "normalised in place";
    EXPECT_EQ(cap.direction[1], 1.0f);
    EXPECT_EQ(r->CDWithVVCapsule(&cap, 0.0, &res, &params, nullptr, 0), kCDCollision);
    EXPECT_LT(res.dist, 0.0);
  }
  // Non-finite shapes are refused.
  {
    CDResult res;
    CDRay ray = DownRay();
    ray.origin[0] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(r->CDRaycast(ids, 1, &ray, 0.0, false, &res, &params), kCDNone);
    EXPECT_EQ(r->CDWithVVRay(&ray, 0.0, &res, &params, nullptr, 0), kCDNone);
    EXPECT_EQ(res.entityId, -1);
  }
}

TEST_F(CollisionWorld, QuadLevelHitsSkipTheSamples)
{
  const uint32_t ids[] = {uint32_t(entity)};
  CDParams params = Level(0);
  // Over an empty sample of the floor: nothing below within reach.
  CDRay over{};
  for (int32_t i = 0; i < 64 && over.length == 0; ++i)
    if (!FloorSolid(14, 1, 128, i * 256 + 128)) over = CDRay{{128, 30000, float(i * 256 + 128)}, {0, -1, 0}, 20000};
  ASSERT_GT(over.length, 0);
  CDResult res;
  CDRay q = over;
  EXPECT_EQ(r->CDRaycast(ids, 1, &q, 0.0, false, &res, &params), kCDNone);
  params.quadLevelHits = 1;
  q = over;
  EXPECT_EQ(r->CDRaycast(ids, 1, &q, 0.0, false, &res, &params), kCDCollision);
  EXPECT_NEAR(res.dist, 30000 - 24576, 0.5);
  // A capsule 100 units above the floor with radius 300 meets its quad.
  CDCapsule cap{{over.origin[0], 24676, over.origin[2]}, {0, 0, 1}, 50, 300};
  res = CDResult{};
  EXPECT_EQ(r->CDCapsuleOverlaps(ids, 1, &cap, 0.0, false, &res, &params), kCDCollision);
  EXPECT_NEAR(res.dist, -200, 1.0);
  EXPECT_EQ(res.voxelMSDP, 14 - 19);
  EXPECT_NEAR(res.point[1], 24576, 0.5);
}

TEST_F(CollisionWorld, BoundsAndStreamsDecideWhetherAnEntityTakesPart)
{
  const uint32_t ids[] = {uint32_t(entity)};
  const CDParams params = Level(0);
  _Source* src = r->GetSource(source);
  StreamInfo::Summary& si = src->sourceInfo;
  const StreamInfo::Summary saved = si;
  // Bounds that cannot be determined (the entity's box clipped to a disjoint source box is
  // empty): -1 from a list query, ignored by a scan.
  const KmAabbI far{{1 << 28, 1 << 28, 1 << 28}, {(1 << 28) + 8, (1 << 28) + 8, (1 << 28) + 8}};
  std::memcpy(si.aabb, &far, sizeof far);
  CDResult res;
  CDRay ray = DownRay();
  EXPECT_EQ(r->CDRaycast(ids, 1, &ray, 0.0, false, &res, &params), kCDInvalid);
  EXPECT_EQ(r->CDWithVVRay(&ray, 0.0, &res, &params, nullptr, 0), kCDNone);
  si = saved;
  // A source without a stream record gives no candidate.
  _StreamRec* s = src->rAtomStream;
  src->rAtomStream = nullptr;
  EXPECT_EQ(r->CDRaycast(ids, 1, &ray, 0.0, false, &res, &params), kCDNone);
  src->rAtomStream = s;
  EXPECT_EQ(r->CDRaycast(ids, 1, &ray, 0.0, false, &res, &params), kCDCollision);
  // Local space tests the entity's box but collects nothing.
  ray = DownRay();
  EXPECT_EQ(r->CDRaycast(ids, 1, &ray, 0.0, true, &res, &params), kCDNone);
  // An entity without a stored box takes no part, whatever its root grid holds.
  _Entity* e = r->GetEntity(entity);
  const KmAabbI box = e->mBounds.aabb;
  ASSERT_FALSE(box.IsEmpty());
  e->mBounds.aabb = KmAabbI::Empty();
  ray = DownRay();
  EXPECT_EQ(r->CDRaycast(ids, 1, &ray, 0.0, false, &res, &params), kCDNone);
  e->mBounds.aabb = box;
}

// A usable root outside the entity's box is reported to the log stream once per process, also
// when the shape cannot reach its slot; a process of its own sees it, its exit code the count.
TEST_F(CollisionWorld, ARootOutsideTheEntitysBoxIsReportedOutOfTheShapesReachToo)
{
  const uint32_t ids[] = {uint32_t(entity)};
  const CDParams params = Level(0);
  // Slot 1 holds the grid cell beside the world along x, out of reach of the ray down onto the
  // floor in cell 0.
  Node* beside = static_cast<Node*>(e->mRoots[1].node);
  ASSERT_NE(beside, nullptr);
  ASSERT_EQ(beside->Status(), NODE_STATUS_SUPERNODE);
  ASSERT_EQ(beside->EmptyChildMask(), 0xFFu) << "nothing in the cell";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
    {
      LogCapture log;
      CDResult res;
      CDRay ray = DownRay();
      const bool hit = r->CDRaycast(ids, 1, &ray, 0.0, false, &res, &params) == kCDCollision;
      if (!hit || log.Count("CDWithVVCollectRootNodes") != 0) std::_Exit(100); // the fixture warns of nothing
      beside->childFlags &= ~1u; // a child that holds voxels: a root that should not be there
      for (int i = 0; i < 2; ++i) {
        ray = DownRay();
        r->CDRaycast(ids, 1, &ray, 0.0, false, &res, &params);
      }
      std::_Exit(int(log.Count("Warning: _KEVVRenderer::CDWithVVCollectRootNodes: Node status outside of entity AABB "
                               "should be EMPTY, or there should be no node at all (node status is "
                               "NODE_STATUS_SUPERNODE)\n")));
    },
    ::testing::ExitedWithCode(1), "");
}

// Where the executable writes the text stream to its logger, the report is one log line, not
// the stream's line and the log call's line.
TEST_F(CollisionWorld, ARootOutsideTheEntitysBoxIsOneLogLineWhereTheStreamIsTheLog)
{
  const uint32_t ids[] = {uint32_t(entity)};
  const CDParams params = Level(0);
  Node* beside = static_cast<Node*>(e->mRoots[1].node);
  ASSERT_NE(beside, nullptr);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
    {
      kmtest::ProcessLogCapture log;
      ke::RouteEngineLibraryTextStream();
      beside->childFlags &= ~1u;
      CDResult res;
      CDRay ray = DownRay();
      r->CDRaycast(ids, 1, &ray, 0.0, false, &res, &params);
      ke::FlushLogger();
      int lines = 0;
      for (const auto& entry : log.Entries())
        lines += entry.text.find("CDWithVVCollectRootNodes: Node status outside of entity AABB") != std::string::npos;
      std::_Exit(lines);
    },
    ::testing::ExitedWithCode(1), "");
}

TEST_F(CollisionWorld, SingleChildChainsTightenTheCandidate)
{
  const uint32_t ids[] = {uint32_t(entity)};
  const CDParams params = Level(0);
  Node* root = NodeAt(16, 0, 0, 0);
  ASSERT_NE(root, nullptr);
  ASSERT_EQ(root->Status(), NODE_STATUS_SUPERNODE);
  CDRay ray = DownRay();
  CDResult res;
  EXPECT_EQ(r->CDRaycast(ids, 1, &ray, 0.0, false, &res, &params), kCDCollision);
  ASSERT_EQ(r->cdWorkspace.candidates.size(), 1u);
  EXPECT_EQ(r->cdWorkspace.candidates[0].node, root);
  EXPECT_EQ(r->cdWorkspace.candidates[0].parentNode, nullptr);
  EXPECT_EQ(r->cdWorkspace.candidates[0].childIndex, 0xFFFFFFFFu);
  // Only child 0 left, the one holding the floor: the candidate is that
  // child, with its box.
  const uint32_t flags = root->childFlags;
  root->childFlags = (flags & ~255u) | 0xFEu;
  ray = DownRay();
  res = CDResult{};
  EXPECT_EQ(r->CDRaycast(ids, 1, &ray, 0.0, false, &res, &params), kCDCollision);
  ASSERT_EQ(r->cdWorkspace.candidates.size(), 1u);
  const CDCandidate& c = r->cdWorkspace.candidates[0];
  EXPECT_EQ(c.node, root->child[0]);
  EXPECT_EQ(c.parentNode, root);
  EXPECT_EQ(c.childIndex, 0u);
  EXPECT_FLOAT_EQ(c.box.size[0], 32768.0f);
  // Only child 2 (above, y from 32768) left, which the ray misses: no candidate.
  root->childFlags = (flags & ~255u) | 0xFBu;
  ray = DownRay();
  EXPECT_EQ(r->CDRaycast(ids, 1, &ray, 0.0, false, &res, &params), kCDNone);
  EXPECT_TRUE(r->cdWorkspace.candidates.empty());
  root->childFlags = flags;
}

TEST_F(CollisionWorld, RayFaceRulesAndTheSampleMargin)
{
  const uint32_t ids[] = {uint32_t(entity)};
  CDParams params = Level(0);
  const CDRay down = DownRay();
  // From below the floor upwards: its back face.
  CDRay up{{down.origin[0], 20000, down.origin[2]}, {0, 1, 0}, 6000};
  CDResult res;
  CDRay q = up;
  EXPECT_EQ(r->CDRaycast(ids, 1, &q, 0.0, false, &res, &params), kCDNone);
  params.frontFacesOnly = 0;
  q = up;
  EXPECT_EQ(r->CDRaycast(ids, 1, &q, 0.0, false, &res, &params), kCDCollision);
  EXPECT_NEAR(res.dist, 24576 - 20000, 0.5);
  params.frontFacesOnly = 1;
  // Along the floor's plane: parallel, no hit.
  CDRay flat{{100, 24576, down.origin[2]}, {1, 0, 0}, 16000};
  res = CDResult{};
  EXPECT_EQ(r->CDRaycast(ids, 1, &flat, 0.0, false, &res, &params), kCDNone);

  // A ray 5 units past the wall's edge (the wall of node (0, 0, 0) faces -x
  // at x 10240 over z 0 to 8192) is within a margin of 0.05 voxels (12.8
  // units) and takes the wall's edge sample.
  const NodeKey key{14, 0, 0, 0};
  int32_t row = -1;
  for (int32_t j = 0; j < 32 && row < 0; ++j)
    if (Sample(key, 4, 31, uint32_t(j))) row = j;
  ASSERT_GE(row, 0);
  const CDRay edge{{9000, float(row * 256 + 128), 8197}, {1, 0, 0}, 3000};
  params.sampleMargin = 0.05f;
  q = edge;
  res = CDResult{};
  EXPECT_EQ(r->CDRaycast(ids, 1, &q, 0.0, false, &res, &params), kCDCollision);
  EXPECT_NEAR(res.dist, 10240 - 9000, 0.5);
  params.sampleMargin = 0;
  q = edge;
  res = CDResult{};
  EXPECT_EQ(r->CDRaycast(ids, 1, &q, 0.0, false, &res, &params), kCDNone);
}

TEST_F(CollisionWorld, MissingGeometryFallsBackOrReportsWhy)
{
  Node* n = NodeAt(14, 0, 1, 0);
  ASSERT_NE(n, nullptr);
  _RAtomStateRec& st = StateOf(n);
  CDCandidate cand = CandidateFor(n);
  CDParams params = Level(0);
  CDResult res;
  CDRay ray = DownRay();
  EXPECT_EQ(CDWithVVRAtom(*r, r->cdWorkspace, cand, ray, res, params), kCDCollision);
  // No state at the query time: missing unless marked as having no surface.
  params.stateTime = 5000;
  ray = DownRay();
  EXPECT_EQ(CDWithVVRAtom(*r, r->cdWorkspace, cand, ray, res, params), kCDInvalid);
  RASTHashTable& marks = r->GetSource(source)->noSurfaceMarks;
  if (!marks.buckets) { ASSERT_EQ(marks.Resize(16), 0); }
  ASSERT_NE(marks.InsertHead(_RAtomPos(uint32_t(entity), n->x, n->y, n->z, uint8_t(n->Sdp()), ~uint64_t(0))), nullptr);
  EXPECT_EQ(CDWithVVRAtom(*r, r->cdWorkspace, cand, ray, res, params), kCDNone);
  params.stateTime = 0;
  // Geometry not in memory, or not decoded.
  void* data = st.geom.data;
  st.geom.data = nullptr;
  EXPECT_EQ(CDWithVVRAtom(*r, r->cdWorkspace, cand, ray, res, params), kCDRastNotInRam);
  st.geom.data = data;
  const uint8_t form = st.geom.header[11];
  st.geom.header[11] = uint8_t((form & 15u) | 0x10u);
  EXPECT_EQ(CDWithVVRAtom(*r, r->cdWorkspace, cand, ray, res, params), kCDRastNotDecoded);
  st.geom.header[11] = form;
  // A position without a timeline: nothing to hit.
  Node moved = *n;
  moved.x += 1 << 20;
  CDCandidate away = cand;
  away.node = &moved;
  EXPECT_EQ(CDWithVVRAtom(*r, r->cdWorkspace, away, ray, res, params), kCDNone);

  // A child still NEW makes its parent test its own, coarser floor.
  const uint32_t ids[] = {uint32_t(entity)};
  ray = DownRay(true);
  res = CDResult{};
  const uint32_t status = n->Status();
  n->SetStatusBits(NODE_STATUS_NEW);
  EXPECT_EQ(r->CDRaycast(ids, 1, &ray, 0.0, false, &res, &params), kCDCollision);
  n->SetStatusBits(status);
  EXPECT_EQ(res.voxelMSDP, 15 - 19);
  EXPECT_NEAR(res.dist, 30000 - 16384, 0.5);
  // And every state missing at the query time climbs to the candidate: 0.
  params.stateTime = 7000;
  ray = DownRay();
  res = CDResult{};
  EXPECT_EQ(r->CDRaycast(ids, 1, &ray, 0.0, false, &res, &params), kCDNone);
}

struct Recorder : DebugSink
{
  int32_t* lines;
  int32_t* texts;
  Recorder(int32_t* l, int32_t* t) : lines(l), texts(t) {}
  void DrawLine(const float*, const float*, float, const float*) override { ++*lines; }
  void DrawText(const float*, const char*, const float*) override { ++*texts; }
};

TEST_F(CollisionWorld, DebugFlagsDrawThroughTheSink)
{
  int32_t lines = 0, texts = 0;
  r->SetDebugSink(std::make_unique<Recorder>(&lines, &texts));
  struct Case
  {
    uint32_t flags;
    bool capsule, wantLines, wantTexts;
  } cases[] = {
    {kCDCallerMark, false, false, false},     {kCDCallerMark, true, false, false},
    {kCDDrawShape, false, true, false},       {kCDDrawShape, true, true, false},
    {kCDDrawEntityBounds, false, true, false}, {kCDDrawBoxes, false, true, true},
    {kCDDrawLabels, false, true, true},       {kCDDrawGelmQuads, false, true, false},
    {kCDDrawGelmQuads, true, true, false},    {kCDDrawSampleCells, false, true, false},
    {kCDDrawSampleCells, true, true, false},
  };
  for (const Case& c : cases) {
    lines = texts = 0;
    CDParams params = Level(0);
    params.debugFlags = c.flags;
    CDResult res;
    const CDRay down = DownRay();
    if (c.capsule) {
      CDCapsule cap{{down.origin[0], 24700, down.origin[2]}, {1, 0, 0}, 300, 300};
      EXPECT_EQ(r->CDWithVVCapsule(&cap, 0.0, &res, &params, nullptr, 0), kCDCollision);
    } else {
      CDRay ray = down;
      EXPECT_EQ(r->CDWithVVRay(&ray, 0.0, &res, &params, nullptr, 0), kCDCollision);
    }
    EXPECT_EQ(lines > 0, c.wantLines) << std::hex << c.flags << " capsule " << c.capsule;
    EXPECT_EQ(texts > 0, c.wantTexts) << std::hex << c.flags << " capsule " << c.capsule;
  }
}

// Gelm fields, tsegm lists and headers changed to hostile values in a loaded
// state: each is refused or read as empty, never out of bounds.
TEST_F(CollisionWorld, HostileGeometryIsRefusedOrEmpty)
{
  Node* n = NodeAt(14, 0, 1, 0);
  ASSERT_NE(n, nullptr);
  _RAtomStateRec& st = StateOf(n);
  auto* chunk = static_cast<_GChunkListElm*>(st.geom.data);
  auto* tsegm = static_cast<_TSegmListElm*>(st.tsegm.data);
  ASSERT_NE(chunk, nullptr);
  ASSERT_NE(tsegm, nullptr);
  TSizedElmMan* man = GChunkElmMan(*stream, st.geom);
  auto* gelms = static_cast<uint64_t*>(man->GetElm(chunk->handle));
  const CDRay down = DownRay();
  // The ray lands on one of the four floor gelms.
  const double bx = down.origin[0] / 256, bz = down.origin[2] / 256;
  const size_t floor = (bx >= 32 ? 2 : 0) + (bz >= 32 ? 1 : 0);
  const uint64_t word = gelms[floor];
  const auto withField = [&](uint32_t shift, uint64_t mask, uint64_t value) {
    return (word & ~(mask << shift)) | (value & mask) << shift;
  };
  struct Case
  {
    const char* what;
    std::function<void()> apply;
    int32_t ray, rayQuadLevel;
  } cases[] = {
    {"tsegm index past the state's tsegms", [&] { gelms[floor] = withField(44, 0x3FFF, 0x3FFF); }, kCDNone,
     kCDCollision},
    {"orientation 3", [&] { gelms[floor] = withField(24, 3, 3); }, kCDNone, kCDNone},
    {"texels past the tsegm's edge", [&] { gelms[floor] = withField(32, 63, 63); }, -2, kCDCollision},
    {"gchunk handle past the elements", [&] { chunk->handle = 1 << 30; }, kCDNone, kCDNone},
    {"negative gchunk handle", [&] { chunk->handle = -5; }, kCDNone, kCDNone},
    {"gelm size 3", [&] { st.geom.header[6] = 3; }, kCDNone, kCDNone},
    {"gelm size 16 (another element size)", [&] { st.geom.header[6] = 16; }, -2, -2},
    {"more gelms than stored", [&] { st.geom.header[4] = 0xFF, st.geom.header[5] = 0xFF; }, -2, -2},
    {"no tsegms", [&] { st.tsegm.header[2] = 0, st.tsegm.header[3] = 0; }, kCDNone, kCDCollision},
    {"more tsegms than listed", [&] { st.tsegm.header[2] = 0xFF, st.tsegm.header[3] = 0x3F; }, kCDCollision,
     kCDCollision},
    {"tsegm handle past the elements", [&] { tsegm->handle = 1 << 30; }, -2, kCDCollision},
    {"tsegm width 64 (another element size)", [&] { st.tsegm.header[0] = 64; }, -2, -2},
  };
  const uint32_t ids[] = {uint32_t(entity)};
  const uint8_t geomHeader[16] = {}, tsegmHeader[16] = {};
  std::memcpy(const_cast<uint8_t*>(geomHeader), st.geom.header, 16);
  std::memcpy(const_cast<uint8_t*>(tsegmHeader), st.tsegm.header, 16);
  const int32_t chunkHandle = chunk->handle, tsegmHandle = tsegm->handle;
  for (const Case& c : cases) {
    for (const uint8_t quadLevel : {0, 1}) {
      c.apply();
      CDParams params = Level(0);
      params.quadLevelHits = quadLevel;
      CDResult res;
      CDRay ray = down;
      LogCapture log;
      kmtest::ProcessLogCapture logger;
      const int32_t code = r->CDRaycast(ids, 1, &ray, 0.0, false, &res, &params);
      CDCapsule cap{{down.origin[0], 24700, down.origin[2]}, {1, 0, 0}, 300, 300};
      CDResult capRes;
      const int32_t capCode = r->CDCapsuleOverlaps(ids, 1, &cap, 0.0, false, &capRes, &params);
      gelms[floor] = word;
      chunk->handle = chunkHandle, tsegm->handle = tsegmHandle;
      std::memcpy(st.geom.header, geomHeader, 16);
      std::memcpy(st.tsegm.header, tsegmHeader, 16);
      const int32_t want = quadLevel ? c.rayQuadLevel : c.ray;
      if (want != -2) { EXPECT_EQ(code, want) << c.what << " quadLevelHits " << int(quadLevel); }
      if (&c == &cases[0] && !quadLevel) {
        // One line per event in each log: the program's and the engine's text log.
        size_t lines = 0;
        for (const auto& e : logger.Entries())
          lines += e.text.find("CDWithVVGChunks: gchunk(s) not serialized!") != std::string::npos;
        EXPECT_EQ(lines, 1u);
        EXPECT_EQ(log.Count("Error: KEVVRendererWithCD::CDWithVVGChunks: gchunk(s) not serialized!\n"), 1u);
      }
      EXPECT_GE(capCode, 0) << c.what;
      EXPECT_GE(code, 0) << c.what;
    }
  }
}

TEST(CollisionCandidates, NodeChildBoxes)
{
  Node n{};
  n.x = 1 << 14, n.y = 0, n.z = 3 << 14;
  n.SetSdp(14);
  const std::tuple<uint32_t, KmAabbI> cases[] = {
    {0, {{16384, 0, 49152}, {24576, 8192, 57344}}},
    {5, {{24576, 0, 57344}, {32768, 8192, 65536}}},
    {6, {{16384, 8192, 57344}, {24576, 16384, 65536}}},
  };
  for (const auto& [child, want] : cases) {
    KmAabbI box;
    CDNodeChildBox(n, box, child);
    EXPECT_EQ(box, want) << child;
  }
}

// ---- decoding and the sample scan

TEST(CollisionGelm, DecodeByGroupingMode)
{
  const uint32_t w0 = 5u | 6u << 6 | 7u << 12 | 1u << 18 | 31u << 19 | 1u << 24 | 1u << 26;
  const uint32_t w1 = 9u | 10u << 6 | 300u << 12 | 20u << 26 | 1u << 31;
  const uint32_t words[2] = {w0, w1};
  const int32_t pos[3] = {16384, 32768, 49152};
  struct Case
  {
    int32_t mode, size0, size1, flagA, flagB, sibling, planeA0;
  } cases[] = {{0, 32, 21, 1, 1, 0, 0}, {1, 32, 5, 0, 0, 7, 1}, {2, 16, 5, 0, 0, 15, 1}};
  for (const Case& c : cases) {
    DecodedGElm d;
    DecodeGElm(d, words, 6, pos, 14, c.mode);
    EXPECT_EQ(d.size0, c.size0) << c.mode;
    EXPECT_EQ(d.size1, c.size1) << c.mode;
    EXPECT_EQ(d.flagA, c.flagA) << c.mode;
    EXPECT_EQ(d.flagB, c.flagB) << c.mode;
    EXPECT_EQ(d.siblingIndex, c.sibling) << c.mode;
    EXPECT_EQ(d.planeWordA[0], uint32_t(c.planeA0)) << c.mode;
    EXPECT_EQ(d.planeWordB[0], uint32_t(1 - c.planeA0)) << c.mode;
    EXPECT_EQ(d.size0Narrow, 16);
    EXPECT_EQ(d.size1Narrow, 5);
    EXPECT_EQ(d.sib3, 7);
    EXPECT_EQ(d.sib4, 15);
    EXPECT_EQ(d.tsegmX, 9);
    EXPECT_EQ(d.tsegmY, 10);
    EXPECT_EQ(d.tsegmIndex, 300);
    EXPECT_EQ(d.u, int32_t(w1 & 8191u));
    EXPECT_EQ(d.v, int32_t((w1 >> 13) & 8191u));
    EXPECT_EQ(d.levelShift, 8u);
    // Orientation 1: the face of +y one brick voxel up.
    EXPECT_EQ(d.posX, 16384u + (5u << 8));
    EXPECT_EQ(d.posY, 32768u + (7u << 8));
    EXPECT_EQ(d.posZ, 49152u + (7u << 8));
    EXPECT_EQ((std::array<int32_t, 3>{d.axis0[0], d.axis0[1], d.axis0[2]}), (std::array<int32_t, 3>{0, 0, 1}));
    EXPECT_EQ((std::array<int32_t, 3>{d.axis1[0], d.axis1[1], d.axis1[2]}), (std::array<int32_t, 3>{1, 0, 0}));
    EXPECT_EQ((std::array<int32_t, 3>{d.normal[0], d.normal[1], d.normal[2]}), (std::array<int32_t, 3>{0, 1, 0}));
    EXPECT_EQ(d.flip, 0);
    EXPECT_EQ(d.upperX + d.upperY + d.upperZ, 0);
  }
  // Orientation and sign decide the normal and the flip; a node finer than
  // the base level has no level shift.
  struct Face
  {
    uint32_t orientation, positive;
    int32_t normal[3];
    uint8_t flip;
  } faces[] = {{0, 0, {0, 0, -1}, 1}, {0, 1, {0, 0, 1}, 0}, {2, 0, {-1, 0, 0}, 0}, {2, 1, {1, 0, 0}, 1}};
  for (const Face& f : faces) {
    const uint32_t w[2] = {40u | f.orientation << 24 | f.positive << 26, 0};
    DecodedGElm d;
    DecodeGElm(d, w, 6, pos, 3, 0);
    EXPECT_EQ((std::array<int32_t, 3>{d.normal[0], d.normal[1], d.normal[2]}),
              (std::array<int32_t, 3>{f.normal[0], f.normal[1], f.normal[2]}))
      << f.orientation << f.positive;
    EXPECT_EQ(d.flip, f.flip) << f.orientation << f.positive;
    EXPECT_EQ(d.levelShift, 0u);
    EXPECT_EQ(d.upperX, 1);
  }
}

// A 2 x 1 grid of 100-unit cells in the plane z = 0, both samples solid.
CDSampleScan TwoCells()
{
  static const uint32_t samples[2] = {1, 1};
  CDSampleScan s;
  s.W = 2, s.H = 1;
  s.tsegm = {0, 2, 1, sizeof samples, samples};
  const double q[4][3] = {{0, 0, 0}, {200, 0, 0}, {0, 100, 0}, {200, 100, 0}};
  std::memcpy(s.quad, q, sizeof q);
  return s;
}

KmCapsuleContact Contact(const CDCapsule& c, double x0, double x1)
{
  Capsulef k;
  k.origin = {c.origin[0], c.origin[1], c.origin[2]};
  k.dir = {c.direction[0], c.direction[1], c.direction[2]};
  k.length = c.length, k.radius = c.radius;
  KmQuad q;
  q.p[0] = {x0, 0, 0}, q.p[1] = {x1, 0, 0}, q.p[2] = {x0, 100, 0}, q.p[3] = {x1, 100, 0};
  KmCapsuleContact out;
  EXPECT_EQ(KmCapsuleQuadContact(k, q, 0, true, out), 1);
  return out;
}

TEST(CollisionSampleScan, SecondContactMeasuredWithTheShrunkCapsule)
{
  // From (50, 50, 30) down to (150, 50, 20): 25 above cell 0 at its edge, 20
  // above cell 1.
  CDCapsule cap{{50, 50, 30}, {100, 0, -10}, 0, 40};
  const float l = std::sqrt(100.0f * 100.0f + 100.0f);
  cap.direction[0] /= l, cap.direction[2] /= l, cap.length = l;
  const KmCapsuleContact first = Contact(cap, 0, 100);
  CDCapsule shrunk = cap;
  shrunk.radius -= first.depth;
  const KmCapsuleContact second = Contact(shrunk, 100, 200);
  ASSERT_GT(first.depth, 0);
  ASSERT_GT(second.depth, 0);
  for (const uint8_t hierarchical : {0, 1}) {
    CDSampleScan s = TwoCells();
    s.working = cap;
    CDResult res;
    CDWithVVScanSampleBlocks(nullptr, s, cap, res, CDParams{}, hierarchical);
    EXPECT_EQ(s.hit, 1);
    EXPECT_EQ(s.stop, 0);
    EXPECT_NEAR(res.dist, -(double(first.depth) + second.depth), 1e-3);
    EXPECT_EQ(s.lastHit[0], 1u);
    for (int k = 0; k < 3; ++k) {
      EXPECT_FLOAT_EQ(float(res.point[k]), second.point[k]);
      EXPECT_FLOAT_EQ(float(res.vector[k]), second.normal[k]);
    }
  }
}

TEST(CollisionSampleScan, StopsWhenTheRadiusIsUsedUp)
{
  // Through cell 0; cell 1 lies within the full radius but not the rest.
  const CDCapsule cap{{50, 50, -50}, {0, 0, 1}, 100, 60};
  CDSampleScan s = TwoCells();
  s.working = cap;
  CDResult res;
  CDWithVVScanSampleBlocks(nullptr, s, cap, res, CDParams{}, 1);
  EXPECT_EQ(s.hit, 1);
  EXPECT_EQ(s.stop, 1);
  EXPECT_EQ(s.lastHit[0], 0u);
  EXPECT_LE(res.dist, -0.999 * cap.radius);
}

TEST(CollisionSampleScan, BlockCullingFindsWhatAFlatScanFinds)
{
  std::mt19937 rng(3);
  std::vector<uint32_t> samples(32 * 32);
  for (uint32_t& v : samples) v = rng() % 3 == 0 ? 0 : 1;
  std::uniform_real_distribution<float> pos(-50, 370), unit(-1, 1), len(0, 200), rad(1, 80);
  int32_t hits = 0;
  for (int32_t n = 0; n < 300; ++n) {
    CDCapsule cap{{pos(rng), pos(rng), pos(rng) * 0.2f}, {unit(rng), unit(rng), unit(rng)}, len(rng), rad(rng)};
    CDNormalizeShape(cap);
    CDResult results[2];
    uint8_t hit[2];
    for (const uint8_t h : {0, 1}) {
      CDSampleScan s;
      s.W = s.H = 32;
      s.tsegm = {0, 32, 32, samples.size() * 4, samples.data()};
      const double q[4][3] = {{0, 0, 0}, {320, 0, 0}, {0, 320, 0}, {320, 320, 0}};
      std::memcpy(s.quad, q, sizeof q);
      s.working = cap;
      CDWithVVScanSampleBlocks(nullptr, s, cap, results[h], CDParams{}, h);
      hit[h] = s.hit;
    }
    ASSERT_EQ(hit[0], hit[1]) << "capsule " << n;
    hits += hit[0];
    EXPECT_EQ(results[0].dist, results[1].dist) << "capsule " << n;
  }
  EXPECT_GT(hits, 50);
}

} // namespace
