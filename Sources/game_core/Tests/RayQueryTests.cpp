#include "MatterFixture.h"

#include "Core/Script/FrameTime.h"
#include "kmLegacyScene/VmJoint.h"
#include "km_t/KmLegacyScene.h"
#include "kmRendScene/kmRendKEVV.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <random>
#include <vector>

namespace mtest {
void* NewAtlasRef(int32_t x, int32_t y, int32_t z, int16_t collection, int8_t lod);
uint8_t AtlasElmPresent();
} // namespace mtest

namespace {

using namespace mtest;

// The first finest-LOD voxel along the segment, by small steps (the
// reference the descent must agree with).
std::optional<TVector3<int>> BruteForce(const _KmVPlotterHead& h, const KmRayf& r)
{
  for (float t = 0.0f; t <= r.length; t += 0.25f) {
    const TVector3<int> p{int(std::floor((r.o[0] + r.d[0] * t) / kEdge)) * kEdge,
                          int(std::floor((r.o[1] + r.d[1] * t) / kEdge)) * kEdge,
                          int(std::floor((r.o[2] + r.d[2] * t) / kEdge)) * kEdge};
    if (IsSet(h, p)) return TVector3<int>{p.x + kEdge / 2, p.y + kEdge / 2, p.z + kEdge / 2};
  }
  return std::nullopt;
}

// A legacy scene of one cell that lists the given objects.
struct OneCellScene : KmLegacyScene
{
  SceneCell cell;
  explicit OneCellScene(std::vector<VmObj2*> objects)
  {
    for (auto it = objects.rbegin(); it != objects.rend(); ++it)
      _TSimpleChain_<VmObj2*>::Add(cell.objects, *it);
    KmSetLegacyScene(this);
  }
  ~OneCellScene() override
  {
    KmSetLegacyScene(nullptr);
    _TSimpleChain_<VmObj2*>::FreeChain(cell.objects);
  }
  _TSimpleChain_<SceneCell*>* GatherAlongCapsule(const float*, const float*, float, float) override
  {
    auto* node = TCont::Instance<_TSimpleChain_<SceneCell*>>()->Alloc();
    node->value = &cell;
    node->next = nullptr;
    return node;
  }
};

// World plus an atlas collection 1 holding a 64-unit cube of voxels as one
// element, bound to a voxel object centred at objectPos.
struct ObjectWorld : World
{
  VmObj2 obj;
  _KmLegacyObjExtension ext{_KmLegacyObjExtension::kVoxelVolumeTag, NewAtlasRef(0, 0, 0, 1, 0), nullptr};
  std::optional<OneCellScene> scene;

  explicit ObjectWorld(const TVector3<int>& objectPos, const Box3<int>& filled = KmBoxIMake(0, 0, 0, 64, 64, 64))
  {
    atlas = MakeHead(*atlasDb, 1, "atlas0", false);
    atlas->mObjectLink = 0; // the element's voxels belong to the object, not the world
    core->mHeads.mHeads[1] = atlas;
    core->mHeads.mCount = 2;
    Fill(*atlas, filled);
    Rebuild(*atlas);
    const int32_t graph = atlas->CreateLayer("atlas0/atlasgraph", 0, 1, 1, 4, 1);
    atlas->mAtlasGraphLayerIndex = graph;
    ke::database::BtHandle h;
    atlasDb->GetLayerSafe(graph)->GetBtForWrite(h, 0, {0, 0, 0});
    uint8_t elm[32] = {AtlasElmPresent()};
    const Box3<int> box = KmBoxIMake(0, 0, 0, 64, 64, 64);
    std::memcpy(elm + 8, &box, sizeof box);
    std::memcpy(h.GetMaskForWrite(), elm, 32);
    obj.flags = _VmObj2_::kVoxelVolumeFlag;
    obj.oidx = 7;
    obj.pos[0] = objectPos.x, obj.pos[1] = objectPos.y, obj.pos[2] = objectPos.z;
    obj.radius = 56;
    obj.extensions = &ext;
    scene.emplace(std::vector<VmObj2*>{&obj});
  }
  ~ObjectWorld() { scene.reset(); }
};

struct RayCase
{
  const char* name;
  KmRayf ray;
};

// Static hits agree with the finest-LOD reference: same hit or miss, the hit
// voxel within one edge of the reference's.
TEST(RayQuery, StaticHitsAgreeWithTheFinestVoxels)
{
  World w;
  const RayCase cases[] = {
    {"down the y axis onto the slab", Ray(100.5f, 300, 100.5f, 0, -1, 0, 1000)},
    {"along x through the sphere", Ray(-100, 260, 260, 1, 0, 0, 1000)},
    {"along -z through the sphere", Ray(250, 250, 900, 0, 0, -1, 1000)},
    {"grazing above the slab", Ray(-100, 80, 20, 1, 0, 0, 2000)},
    {"slanted onto the slab top", Ray(-50, 100, 100.5f, 1, -0.5f, 0, 1000)},
    {"diagonal into the sphere", Ray(100, 400, 120, 1, -1, 1, 1000)},
    {"starting inside the slab", Ray(100.5f, 30, 100.5f, 0, 1, 0, 500)},
    {"pointing away", Ray(100, 300, 100, 0, 1, 0, 1000)},
    {"too short to reach", Ray(100.5f, 300, 100.5f, 0, -1, 0, 100)},
  };
  for (const RayCase& c : cases) {
    SCOPED_TRACE(c.name);
    _PrimVolumeIsectAgent agent(w.core.get(), 0xFFFFFFFFu);
    const KESceneIsect::_VolumeIsectInfo hit = agent.Query(c.ray, ~0ull, 0, 2);
    const std::optional<TVector3<int>> ref = BruteForce(w.T(), c.ray);
    ASSERT_EQ(hit.lod_i >= 0, ref.has_value());
    if (!ref) {
      EXPECT_EQ(hit.collection_id, -1);
      continue;
    }
    EXPECT_EQ(hit.collection_id, 0);
    EXPECT_EQ(hit.lod_i, 0) << "the descent always reaches the finest pen";
    EXPECT_EQ(hit.size, 3) << "a single voxel of edge 8";
    EXPECT_LE(std::abs(hit.position.x - ref->x), kEdge);
    EXPECT_LE(std::abs(hit.position.y - ref->y), kEdge);
    EXPECT_LE(std::abs(hit.position.z - ref->z), kEdge);
    EXPECT_EQ(hit.pos.x, hit.position.x);
    EXPECT_GT(agent.mCounters[4], 0u);
  }
}

// With a distance scale (the raytracer's 0.1) the descent stops at the pen whose voxels
// are small enough for the distance: a far node is one sphere, a nearer one is met at its
// own voxels, a near one opens into the finer pen. Straight down onto the slab top (64)
// inside the BT of pen 1 (edge 128) at x, z in [0, 128).
TEST(RayQuery, ADistanceScaleStopsTheDescentAtTheVoxelsTheDistanceAllows)
{
  World w;
  struct Case
  {
    float y;
    int8_t pen, size;
    const char* what;
  };
  const Case cases[] = {
    {1600, 1, 7, "the BT of pen 1 as one sphere"},
    {320, 1, 4, "a voxel of pen 1: too far to open into pen 0, near enough for its voxels"},
    {200, 0, 3, "a voxel of pen 0"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    _PrimVolumeIsectAgent agent(w.core.get(), 0xFFFFFFFFu);
    agent.mDistanceScale = 0.1f;
    const KmRayf ray = Ray(100.5f, k.y, 100.5f, 0, -1, 0, 2000);
    const KESceneIsect::_VolumeIsectInfo hit =
      agent.Query(ray, _PrimVolumeIsectAgent::PackLevels(0, _PrimVolumeIsectAgent::kUnset), 0, 2);
    EXPECT_EQ(hit.lod_i, k.pen);
    EXPECT_EQ(hit.size, k.size);
  }
}

TEST(RayQuery, ModesMasksRangesAndRefusedRays)
{
  World w;
  const KmRayf down = Ray(100.5f, 300, 100.5f, 0, -1, 0, 1000);
  _PrimVolumeIsectAgent agent(w.core.get(), 0xFFFFFFFFu);
  EXPECT_EQ(agent.Query(down, ~0ull, 0, 7).lod_i, -1) << "mode 7";
  _PrimVolumeIsectAgent none(w.core.get(), 0);
  const KESceneIsect::_VolumeIsectInfo empty = none.Query(down, ~0ull, 0, 2);
  EXPECT_EQ(empty.lod_i, -1);
  EXPECT_EQ(empty.collection_id, -1);
  EXPECT_EQ(empty.pos.x, -1);

  // Levels 3..4: a request (5, unset) lies above; clamped to 4 (pen 1) only with flag bit 0.
  const uint64_t above = _PrimVolumeIsectAgent::PackLevels(5, _PrimVolumeIsectAgent::kUnset);
  agent.mFlags = 2;
  EXPECT_EQ(agent.Query(down, above, 0, 2).lod_i, -1);
  agent.mFlags = 3;
  const KESceneIsect::_VolumeIsectInfo coarse = agent.Query(down, above, 0, 2);
  EXPECT_EQ(coarse.lod_i, 1);
  EXPECT_EQ(coarse.size, 4);

  // Refused primitives give the empty hit.
  for (const KmRayf& bad : {Ray(NAN, 300, 100, 0, -1, 0, 1000), KmRayf{{100, 300, 100}, {0, -0.3f, 0}, 1000},
                            KmRayf{{100, 300, 100}, {0, -3, 0}, 1000}, Ray(100, 300, 100, 0, -1, 0, INFINITY)})
    EXPECT_EQ(agent.Query(bad, ~0ull, 0, 2).lod_i, -1);
  EXPECT_EQ(agent.Query(down, ~0ull, 90000, 2).lod_i, -1) << "widening beyond the tool radius";
}

// The object (a cube of 64 at (1000, 100, 256) or in front of / behind the
// terrain) is found through the legacy scene and the atlas element.
TEST(RayQuery, ObjectsAloneInFrontOfAndBehindTheTerrain)
{
  {
    ObjectWorld w({1000, 100, 256});
    _PrimVolumeIsectAgent agent(w.core.get(), 0xFFFFFFFFu);
    const KmRayf ray = Ray(1000.5f, 400, 256.5f, 0, -1, 0, 1000);
    const KESceneIsect::_VolumeIsectInfo hit = agent.Query(ray, ~0ull, 0, 3);
    ASSERT_EQ(hit.collection_id, 1);
    EXPECT_EQ(hit.o, &w.obj);
    EXPECT_EQ(hit.lod_i, 0);
    // The cube's top voxel row in world coordinates: y in [124, 132).
    EXPECT_NEAR(hit.pos.y, 128, kEdge);
    EXPECT_NEAR(hit.pos.x, 1000, kEdge);
    EXPECT_EQ(agent.Query(ray, ~0ull, 0, 2).lod_i, -1) << "static only: the atlas head is linked to an object";
    // The traced query finds the same hit and says so.
    ke::Time& time = ke::Time::Get();
    const uint64_t frame = time.mAppFrame;
    time.mAppFrame = 77;
    {
      kmtest::GLogCapture log;
      agent.mDebug = 1;
      EXPECT_EQ(agent.Query(ray, ~0ull, 0, 3).pos.y, hit.pos.y);
      EXPECT_NE(log.Text().find("\nFrame #77 objs_on_list: 1 prim="), std::string::npos) << log.Text();
      // The record's LOD 0 is the atlas head's voxel shift 3.
      EXPECT_NE(log.Text().find("ph=1 vx_sdp_lo_hi=(-1,-1) lod_i=0 target_sdp=3"), std::string::npos) << log.Text();
      EXPECT_NE(log.Text().find(" ISECT! "), std::string::npos);
      EXPECT_EQ(log.Text().find("mask_lod_interval"), std::string::npos) << "level 2 only";
    }
    {
      kmtest::GLogCapture log;
      agent.mDebug = 2;
      agent.Query(ray, ~0ull, 0, 3);
      EXPECT_NE(log.Text().find(" mask_lod_interval=(-1,-1) mask_sdp_interval=(3,"), std::string::npos) << log.Text();
      EXPECT_NE(log.Text().find(" sdp_code(NO_MATCH?)=0"), std::string::npos);
    }
    time.mAppFrame = frame;
  }
  // An object with a matrix is placed by it: the half of the cube below local x 32, turned
  // half round the vertical axis, lies on the other side of the object's position.
  {
    ObjectWorld w({1000, 100, 256}, KmBoxIMake(0, 0, 0, 32, 64, 64));
    _PrimVolumeIsectAgent agent(w.core.get(), 0xFFFFFFFFu);
    const KmRayf ray = Ray(1010.5f, 400, 256.5f, 0, -1, 0, 1000);
    EXPECT_EQ(agent.Query(ray, ~0ull, 0, 3).collection_id, -1) << "unturned, the half lies at x < 1000";
    VmJointf joint{};
    const float m[16] = {-1, 0, 0, 0, 0, 1, 0, 0, 0, 0, -1, 0, 1000, 100, 256, 1};
    std::memcpy(joint.world, m, sizeof m);
    w.obj.joint = &joint;
    const KESceneIsect::_VolumeIsectInfo hit = agent.Query(ray, ~0ull, 0, 3);
    w.obj.joint = nullptr;
    ASSERT_EQ(hit.collection_id, 1);
    EXPECT_NEAR(hit.pos.x, 1010, kEdge);
    EXPECT_NEAR(hit.pos.y, 128, kEdge);
  }
  // Over the slab: the object at y 100 is above the slab (top 64).
  for (uint32_t mode : {0u, 1u}) {
    ObjectWorld w({100, 140, 100});
    _PrimVolumeIsectAgent agent(w.core.get(), 0xFFFFFFFFu);
    const KESceneIsect::_VolumeIsectInfo front = agent.Query(Ray(100.5f, 400, 100.5f, 0, -1, 0, 1000), ~0ull, 0, mode);
    EXPECT_EQ(front.collection_id, 1) << mode;
    EXPECT_EQ(front.o, &w.obj);
    // From below the slab looking up, the terrain is nearer.
    const KESceneIsect::_VolumeIsectInfo behind = agent.Query(Ray(100.5f, -200, 100.5f, 0, 1, 0, 1000), ~0ull, 0, mode);
    EXPECT_EQ(behind.collection_id, 0) << mode;
    EXPECT_EQ(behind.o, nullptr);
    EXPECT_NEAR(behind.pos.y, 4, kEdge);
  }
}

// The renderer's debug lines gathered back into boxes: every box comes as its twelve
// edges in one colour.
struct BoxSink final : KERendVolume::DebugSink
{
  struct Box
  {
    std::array<float, 3> min, max, rgb;
    bool Holds(const TVector3<int>& p) const
    {
      return p.x >= min[0] - 0.01f && p.x <= max[0] + 0.01f && p.y >= min[1] - 0.01f && p.y <= max[1] + 0.01f &&
             p.z >= min[2] - 0.01f && p.z <= max[2] + 0.01f;
    }
  };
  std::vector<Box>* boxes = nullptr;
  int edges = 0;
  void DrawLine(const float from[3], const float to[3], float, const float rgb[3]) override
  {
    if (edges++ % 12 == 0)
      boxes->push_back({{from[0], from[1], from[2]}, {from[0], from[1], from[2]}, {rgb[0], rgb[1], rgb[2]}});
    Box& b = boxes->back();
    for (int a = 0; a < 3; ++a) {
      b.min[a] = std::min({b.min[a], from[a], to[a]});
      b.max[a] = std::max({b.max[a], from[a], to[a]});
    }
  }
  void DrawText(const float*, const char*, const float*) override {}
};

// Debug level 2 hands the descent's boxes to the renderer's debug lines: every node it
// visits (yellow) and every voxel it tests (red), an object's voxels placed where the
// object stands, so the hit voxel's box holds the hit's world position.
TEST(RayQuery, DebugLevelTwoDrawsTheVisitedNodesAndTheTestedVoxels)
{
  const auto check = [](const _KmProjCore* world, const KmRayf& ray, uint32_t mode) {
    for (uint32_t level : {0u, 1u, 2u}) {
      SCOPED_TRACE(level);
      std::vector<BoxSink::Box> boxes;
      auto sink = std::make_unique<BoxSink>();
      sink->boxes = &boxes;
      KERendVolume::KevvRenderer().SetDebugSink(std::move(sink));
      _PrimVolumeIsectAgent agent(world, 0xFFFFFFFFu);
      agent.mDebug = level;
      KESceneIsect::_VolumeIsectInfo hit;
      {
        kmtest::GLogCapture quiet;
        hit = agent.Query(ray, ~0ull, 0, mode);
      }
      KERendVolume::KevvRenderer().SetDebugSink(nullptr);
      ASSERT_EQ(hit.lod_i, 0);
      if (level < 2) {
        EXPECT_TRUE(boxes.empty());
        continue;
      }
      size_t nodes = 0, voxels = 0, holding = 0;
      for (const BoxSink::Box& b : boxes) {
        if (b.rgb == std::array<float, 3>{1, 1, 0}) {
          ++nodes;
        } else if (b.rgb == std::array<float, 3>{1, 0, 0}) {
          ++voxels;
          for (int a = 0; a < 3; ++a) EXPECT_FLOAT_EQ(b.max[a] - b.min[a], float(kEdge));
          if (b.Holds(hit.pos)) ++holding;
        }
      }
      EXPECT_GT(nodes, 0u);
      EXPECT_EQ(voxels, agent.mCounters[4]) << "one box per tested voxel";
      EXPECT_EQ(nodes + voxels, boxes.size());
      EXPECT_GE(holding, 1u) << "the hit voxel's box holds the hit";
    }
  };
  {
    SCOPED_TRACE("the terrain, not placed");
    World w;
    check(w.core.get(), Ray(100.5f, 300, 100.5f, 0, -1, 0, 1000), 2);
  }
  {
    SCOPED_TRACE("an object turned half round");
    ObjectWorld w({1000, 100, 256}, KmBoxIMake(0, 0, 0, 32, 64, 64));
    VmJointf joint{};
    const float turned[16] = {-1, 0, 0, 0, 0, 1, 0, 0, 0, 0, -1, 0, 1000, 100, 256, 1};
    std::memcpy(joint.world, turned, sizeof turned);
    w.obj.joint = &joint;
    check(w.core.get(), Ray(1010.5f, 400, 256.5f, 0, -1, 0, 1000), 3);
    w.obj.joint = nullptr;
  }
}

TEST(RayQuery, SurfaceNormalOfAFloorAndOfBuriedVoxels)
{
  World w(true, false);
  const _KmVPlotterHead::LodRecord& pen = w.T().GetLodRecord(0);
  TVector3<float> n;
  TVector3<int> dir;
  DemoEstimateSurfaceNormal(n, pen, V(256, 56, 256), dir);
  EXPECT_NEAR(n.x, 0.0f, 1e-6f);
  EXPECT_NEAR(n.y, 1.0f, 1e-6f);
  EXPECT_NEAR(n.z, 0.0f, 1e-6f);
  EXPECT_EQ(dir.x, 0);
  EXPECT_EQ(dir.y, 2);
  EXPECT_EQ(dir.z, 0);

  World deep(false, false);
  Fill(deep.T(), KmBoxIMake(0, 0, 0, 256, 256, 256));
  kmtest::GLogCapture log;
  DemoEstimateSurfaceNormal(n, deep.T().GetLodRecord(0), V(128, 128, 128), dir);
  EXPECT_NE(log.Text().find(" vx_not_on_surface! "), std::string::npos);
  EXPECT_EQ(n.x, 0.0f);
  EXPECT_EQ(n.y, 0.0f);
  EXPECT_EQ(n.z, 0.0f);
  EXPECT_EQ(dir.x, 0);
  EXPECT_EQ(dir.y, 0);
  EXPECT_EQ(dir.z, 0);
}

TEST(RayQuery, HitResetClearsOnlyTheHitWordAndTheBox)
{
  KmIsectHit h;
  h.position = {1, 2, 3};
  h.pen = 2;
  h.rec.hit = 5;
  h.rec.visits = 9;
  h.rec.box = KmBoxIMake(0, 0, 0, 4, 4, 4);
  KmIsectHitReset(h);
  EXPECT_EQ(h.rec.hit, 0u);
  EXPECT_GT(h.rec.box.min.x, h.rec.box.max.x);
  EXPECT_EQ(h.rec.visits, 9u);
  EXPECT_EQ(h.pen, 2);
  EXPECT_EQ(h.position.y, 2);
}

// Fixed-seed queries of every kind the descent's order and pruning must not
// tell apart (oblique, along the axes on BT, cell and voxel boundary planes,
// from inside matter, short, widened, with the raytracer's distance scales and
// a coarser level range) against a digest of their hits: collection, pen,
// size and position. The hit count is checked too, so the digest stands for hits.
TEST(RayQuery, HitsKeepTheirDigest)
{
  World w;
  std::mt19937 rng(154);
  const auto uniform = [&](float lo, float hi) { return lo + (hi - lo) * float(rng() >> 8) / 16777216.0f; };
  const auto pick = [&](uint32_t n) { return rng() % n; };
  const float snaps[] = {64, 8, 1};
  const float nudges[] = {-0.5f, 0, 0.5f};
  const uint32_t widenings[] = {0, 0, 3, 40};
  const float scales[] = {0.0f, 0.1f, 0.02f};
  uint64_t digest = 14695981039346656037ull;
  const auto add = [&](const auto& v) {
    unsigned char b[sizeof v];
    std::memcpy(b, &v, sizeof v);
    for (const unsigned char c : b) digest = (digest ^ c) * 1099511628211ull;
  };
  int32_t hits = 0;
  for (int32_t n = 0; n < 3000; ++n) {
    float o[3], d[3];
    for (float& v : o) v = uniform(-200, 700);
    for (int k = 0; k < 3; ++k) d[k] = uniform(0, 512) - o[k];
    const uint32_t kind = uint32_t(n) % 5;
    if (kind == 1 || kind == 2) {
      // Along an axis, on a boundary plane for the grazing kind.
      const uint32_t axis = pick(3);
      for (int k = 0; k < 3; ++k) {
        d[k] = 0;
        if (kind == 2 && k != int(axis)) {
          const float s = snaps[pick(3)];
          o[k] = std::round(o[k] / s) * s + nudges[pick(3)];
        }
      }
      d[axis] = pick(2) ? 1.0f : -1.0f;
    } else if (kind == 3) {
      // From inside the slab or the sphere.
      const bool slab = pick(2);
      for (int k = 0; k < 3; ++k) o[k] = slab ? uniform(0, 512) : uniform(200, 312), d[k] = uniform(-1, 1);
      if (slab) o[1] = uniform(0, 64);
    }
    const float len = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    if (len < 1e-3f) continue;
    const float reach = kind == 4 ? uniform(1, 40) : uniform(100, 1500);
    const KmRayf ray{{o[0], o[1], o[2]}, {d[0] / len, d[1] / len, d[2] / len}, reach};
    _PrimVolumeIsectAgent agent(w.core.get(), 0xFFFFFFFFu);
    agent.mDistanceScale = scales[n % 3];
    const uint64_t levels = n % 7 == 0 ? _PrimVolumeIsectAgent::PackLevels(4, _PrimVolumeIsectAgent::kUnset) : ~0ull;
    const KESceneIsect::_VolumeIsectInfo h = agent.Query(ray, levels, widenings[pick(4)], 2);
    hits += h.lod_i >= 0;
    add(h.collection_id), add(h.lod_i), add(h.size), add(h.position), add(h.pos);
  }
  EXPECT_EQ(hits, 1031);
  EXPECT_EQ(digest, 0x379800ae9ec2ca34ull) << std::hex << "0x" << digest;
}

} // namespace
