// The voxel queries: what they send to the renderer, how hits come back, the filter's
// entity lists on server and client scenes, and real hits on the KEVV collision world.
#include "VoxelQueryTestSupport.h"

#include "Core/Log/KELog.h"
#include "Core/Tests/LogCapture.h"
#include "Scene/Object.h"
#include "Scene/ParticleStage.h"
#include "Scene/Particles/Tests/ParticleSystemTestUtil.h"
#include "Scene/Transform.h"
#include "Scene/Tests/SceneTestUtil.h"

#include <map>
#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>

namespace ke::scene::test {
namespace {

using KERendVolume::kCDCollision;

class VoxelQueryTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite() { EnsureSceneTypes(); }
  Object::Ref WithEntity(Scene& s, int32_t id)
  {
    Object::Ref o = s.CreateObject(nullptr, "o");
    o->mEntityId = id;
    return o;
  }
  RecordingTarget fake;
  ScopedTarget scoped{&fake};
  ScenePtr server = MakeScene("ServerScene");
  ScenePtr client = MakeScene("ClientScene");
};

TEST_F(VoxelQueryTest, SettingsAndTheEmptyResultSent)
{
  VVCollision q(server.get());
  EXPECT_FALSE(q.Raycast({0, 0, 0}, {1, 0, 0}));
  q.traversalStopVxSize = 0.01f;
  q.globalVisibleLocalVisible = false;
  EXPECT_FALSE(q.CapsuleOverlap({{0, 0, 0}, {0, 1, 0}, 1, 0.5f}));
  q.traversalStopVxSize = 0.0001f;
  q.globalInvisibleLocalVisible = q.globalVisibleLocalInvisible = q.globalInvisibleLocalInvisible = true;
  EXPECT_FALSE(q.Raycast({0, 0, 0}, {1, 0, 0}));
  ASSERT_EQ(fake.calls.size(), 3u);
  const struct
  {
    const char* entry;
    uint32_t mask;
    int32_t stop;
  } expected[] = {{"CDWithVVRay", 8, 409}, {"CDWithVVCapsule", 0, 81}, {"CDWithVVRay", 7, 0}};
  for (size_t i = 0; i < 3; ++i) {
    const RecordingTarget::Call& c = fake.calls[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(c.entry, expected[i].entry);
    EXPECT_TRUE(c.ids.empty());
    EXPECT_EQ(c.params.quadLevelHits, 0);
    EXPECT_EQ(c.params.frontFacesOnly, 1);
    EXPECT_FLOAT_EQ(c.params.sampleMargin, 0.05f);
    EXPECT_EQ(c.params.mEntityVisibilityMask, expected[i].mask);
    EXPECT_FLOAT_EQ(c.params.lodDistanceFactor, 0.01f);
    EXPECT_EQ(c.params.minDescentVoxelSize, expected[i].stop);
    EXPECT_EQ(c.params.stateTime, 0u);
    EXPECT_EQ(c.params.debugFlags, 0x100u);
    EXPECT_EQ(c.params.reserved1, 0u);
    EXPECT_EQ(c.params.logMinCpuUs, 0u);
    EXPECT_EQ(c.params.logIntervalCollisionUs, 100000u);
    EXPECT_EQ(c.params.logIntervalOtherUs, 1000000u);
    EXPECT_EQ(c.given.result, 0);
    EXPECT_EQ(c.given.dist, 1e34);
    EXPECT_EQ(c.given.cpuTime, -1.0);
    EXPECT_EQ(c.given.entityId, -1);
    EXPECT_EQ(c.given.voxelMSDP, -1);
  }
}

TEST_F(VoxelQueryTest, RaysOfNoReachAreCountedWithoutACall)
{
  VVCollision q(server.get());
  const float nan = std::nanf("");
  const struct
  {
    TVector3<float> pos, dir;
  } cases[] = {{{0, 0, 0}, {0, 0, 0}}, {{0, 0, 0}, {nan, 0, 1}}, {{0, 0, 0}, {INFINITY, 0, 0}}, {{nan, 0, 0}, {0, 1, 0}}};
  for (const auto& c : cases) {
    const float frame = KELog::GetValue("VV-Raycasts", 0), total = KELog::GetValue("VV-Raycasts-Total", 0);
    EXPECT_FALSE(q.Raycast(c.pos, c.dir));
    EXPECT_EQ(KELog::GetValue("VV-Raycasts", 0), frame + 1);
    EXPECT_EQ(KELog::GetValue("VV-Raycasts-Total", 0), total + 1);
  }
  const float overlaps = KELog::GetValue("CapsuleOverlaps-Total", 0);
  EXPECT_FALSE(q.CapsuleOverlap({{nan, 0, 0}, {0, 1, 0}, 1, 1}));
  EXPECT_EQ(KELog::GetValue("CapsuleOverlaps-Total", 0), overlaps + 1);
  EXPECT_TRUE(fake.calls.empty());
}

TEST_F(VoxelQueryTest, HitsComeBackInWorldUnits)
{
  VVCollision q(server.get());
  fake.code = kCDCollision;
  fake.answer.point[0] = 1 * 8192.0, fake.answer.point[1] = 2 * 8192.0, fake.answer.point[2] = 3 * 8192.0;
  fake.answer.dist = 4096;
  const std::optional<Hit> hit = q.Raycast({1, 2, 0}, {0, 0, 2});
  ASSERT_TRUE(hit);
  EXPECT_FLOAT_EQ(hit->distance, 3);
  EXPECT_FLOAT_EQ(hit->pos.z, 3);
  EXPECT_EQ(hit->type, HitType::Invalid);
  EXPECT_FALSE(hit->obj.mObject);
  EXPECT_FALSE(hit->hasNormal || hit->hasColor || hit->hasMaterial || hit->fromServerRaycast);
  const KERendVolume::CDRay& ray = fake.calls[0].ray;
  EXPECT_EQ(ray.length, 16384.0f);
  EXPECT_EQ(ray.direction[2], 1.0f);
  EXPECT_EQ(ray.origin[1], 16384.0f);
  // The capsule's distance is the renderer's, scaled; coinciding ends make a sphere.
  const std::optional<Hit> touch = q.CapsuleOverlap({{1, 1, 1}, {0, 0, 0}, 0, 0.25f});
  ASSERT_TRUE(touch);
  EXPECT_FLOAT_EQ(touch->distance, 0.5f);
  const KERendVolume::CDCapsule& c = fake.calls[1].capsule;
  EXPECT_EQ(c.direction[0], 0.0f);
  EXPECT_EQ(c.direction[1], 1.0f);
  EXPECT_EQ(c.length, 0.0f);
  EXPECT_EQ(c.radius, 2048.0f);
  // Any other code is no hit.
  for (int32_t code : {-1, 0, 1, 2}) {
    fake.code = code;
    EXPECT_FALSE(q.Raycast({0, 0, 0}, {1, 0, 0})) << code;
  }
}

TEST_F(VoxelQueryTest, FilterListsChooseTheEntryPoint)
{
  VVCollision q(server.get());
  Object::Ref a = WithEntity(*server, 4), b = WithEntity(*server, 9), none = WithEntity(*server, -1);
  q.filter->forceList = {a, none};
  EXPECT_FALSE(q.Raycast({0, 0, 0}, {1, 0, 0}));
  q.filter->forceList = {none};
  q.filter->ignoreList = {b, nullptr};
  EXPECT_FALSE(q.CapsuleOverlap({{0, 0, 0}, {1, 0, 0}, 1, 1}));
  ASSERT_EQ(fake.calls.size(), 2u);
  EXPECT_EQ(fake.calls[0].entry, "CDRaycast");
  EXPECT_EQ(fake.calls[0].ids, std::vector<uint32_t>{4});
  EXPECT_EQ(fake.calls[1].entry, "CDWithVVCapsule");
  EXPECT_EQ(fake.calls[1].ids, std::vector<uint32_t>{9});
  // Both lists resolving refuses after counting.
  q.filter->forceList = {a};
  const float total = KELog::GetValue("VV-Raycasts-Total", 0);
  EXPECT_THROW(
    {
      try {
        q.Raycast({0, 0, 0}, {1, 0, 0});
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "use either forceList or ignoreList, not both");
        throw;
      }
    },
    std::runtime_error);
  EXPECT_THROW(q.CapsuleOverlap({{0, 0, 0}, {1, 0, 0}, 1, 1}), std::runtime_error);
  EXPECT_EQ(KELog::GetValue("VV-Raycasts-Total", 0), total + 1);
  EXPECT_EQ(fake.calls.size(), 2u);
  // Without a filter nothing is filtered.
  q.filter.reset();
  EXPECT_FALSE(q.Raycast({0, 0, 0}, {1, 0, 0}));
  EXPECT_TRUE(fake.calls.back().ids.empty());
}

TEST_F(VoxelQueryTest, ClientScenesTranslateAndWarnAtMostTenTimes)
{
  MappingVoxels voxels;
  voxels.serverToClient[4] = 40;
  client->SetVoxelContext(&voxels);
  VVCollision q(client.get());
  q.filter->ignoreList = {WithEntity(*client, 4)};
  for (int i = 0; i < 15; ++i) q.filter->ignoreList.push_back(WithEntity(*client, 100 + i));
  ke::test::LogCapture log;
  EXPECT_FALSE(q.Raycast({0, 0, 0}, {1, 0, 0}));
  size_t warnings = 0;
  for (const std::string& line : log.Texts()) warnings += line.rfind("CheckFilter.ignoreList : no client id found ", 0) == 0;
  EXPECT_EQ(warnings, 10u);
  ASSERT_EQ(fake.calls.size(), 1u);
  EXPECT_EQ(fake.calls[0].ids, std::vector<uint32_t>{40});
  client->SetVoxelContext(nullptr);
}

TEST(VoxelQueryLimiter, TenLinesPerThirtySecondWindow)
{
  WarningLimiter limiter;
  const struct
  {
    double t;
    bool allowed;
  } steps[] = {{5, true}, {5.1, true}, {6, true}, {7, true}, {8, true}, {9, true}, {10, true}, {11, true},
               {12, true}, {13, true}, {14, false}, {34.9, false}, {35, true}, {36, true}};
  for (const auto& s : steps) EXPECT_EQ(limiter.Allow(s.t), s.allowed) << s.t;
}

// The collision world's floor lies at y 3 m; rays from above meet it.
// A slope y = 3 + 0.5 x for z below zEdge, nothing beyond; it records every ray asked.
struct SlopeTarget : RecordingTarget
{
  float zEdge = 1e9f;
  int32_t CDWithVVRay(KERendVolume::CDRay* ray, KERendVolume::CDResult* r, const KERendVolume::CDParams* p,
                      const uint32_t* skip, uint64_t n) override
  {
    RecordingTarget::CDWithVVRay(ray, r, p, skip, n);
    const double o[3] = {ray->origin[0] / 8192.0, ray->origin[1] / 8192.0, ray->origin[2] / 8192.0};
    const double d[3] = {ray->direction[0], ray->direction[1], ray->direction[2]};
    // (o + t d).y = 3 + 0.5 (o + t d).x
    const double denom = d[1] - 0.5 * d[0];
    if (denom == 0) return KERendVolume::kCDNone;
    const double t = (3 + 0.5 * o[0] - o[1]) / denom;
    if (t < 0 || t * 8192.0 > ray->length || o[2] + t * d[2] >= zEdge) return KERendVolume::kCDNone;
    for (int i = 0; i < 3; ++i) r->point[i] = (o[i] + t * d[i]) * 8192.0;
    return kCDCollision;
  }
};

// The normal comes from two short probes beside the hit, each from 0.15 m before it
// and 0.05 m aside, 0.3 m long; the second is cast only after the first hit, and each
// counts as a ray.
TEST_F(VoxelQueryTest, CasterProbesBesideTheHitForTheNormal)
{
  SlopeTarget slope;
  ScopedTarget onSlope(&slope);
  ParticleVoxelCaster caster(server.get());
  ParticleHit hit;
  ASSERT_TRUE(caster.Cast({1, 6, 1}, {0, -4, 0}, hit, false));
  EXPECT_EQ(caster.mRays, 1u);
  EXPECT_EQ(slope.calls.size(), 1u);
  EXPECT_NEAR(hit.position.y, 3.5f, 1e-4);
  EXPECT_EQ(hit.normal.y, 1.0f);

  slope.calls.clear();
  ASSERT_TRUE(caster.Cast({1, 6, 1}, {0, -4, 0}, hit, true));
  EXPECT_EQ(caster.mRays, 4u);
  ASSERT_EQ(slope.calls.size(), 3u);
  // Straight down: the probes step aside along +z (built from the x axis), then along -x.
  const float first[3] = {1, 3.65f, 1.05f}, second[3] = {0.95f, 3.65f, 1};
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(slope.calls[1].ray.origin[i] / 8192.0f, first[i], 1e-4) << i;
    EXPECT_NEAR(slope.calls[2].ray.origin[i] / 8192.0f, second[i], 1e-4) << i;
  }
  EXPECT_NEAR(slope.calls[1].ray.length / 8192.0f, 0.3f, 1e-5);
  EXPECT_NEAR(slope.calls[1].ray.direction[1], -1.0f, 1e-6);
  const float k = 1.0f / std::sqrt(1.25f);
  EXPECT_NEAR(hit.normal.x, -0.5f * k, 1e-3);
  EXPECT_NEAR(hit.normal.y, k, 1e-3);
  EXPECT_NEAR(hit.normal.z, 0.0f, 1e-3);

  // The first probe misses past the edge: no second probe, the reversed ray stays.
  slope.zEdge = 1.02f;
  slope.calls.clear();
  ASSERT_TRUE(caster.Cast({1, 6, 1}, {0, -4, 0}, hit, true));
  EXPECT_EQ(caster.mRays, 6u);
  EXPECT_EQ(slope.calls.size(), 2u);
  EXPECT_EQ(hit.normal.y, 1.0f);
  EXPECT_EQ(hit.normal.x, 0.0f);
}

class VoxelQueryWorld : public ::testing::Test
{
protected:
  static void SetUpTestSuite() { EnsureSceneTypes(); }
  void SetUp() override
  {
    ASSERT_TRUE(world.Load());
    SetVVQueryTarget(&target);
  }
  void TearDown() override { SetVVQueryTarget(nullptr); }
  // A point above the floor where a ray down through VVCollision hits.
  bool FindHit(VVCollision& q, TVector3<float>& at, Hit& hit)
  {
    for (int j = 0; j < 16; ++j)
      for (int i = 0; i < 16; ++i) {
        at = {0.25f + j * 0.5f, 6.0f, 0.25f + i * 0.5f};
        if (std::optional<Hit> h = q.Raycast(at, {0, -4, 0})) {
          hit = *h;
          return true;
        }
      }
    return false;
  }
  KevvFixture world;
  RendererQueryTarget target{nullptr};
};

TEST_F(VoxelQueryWorld, RaysFromAboveHitTheFloorOnServerAndClient)
{
  target = RendererQueryTarget(world.renderer.get());
  ScenePtr server = MakeScene("ServerScene");
  VVCollision q(server.get());
  TVector3<float> at;
  Hit hit;
  ASSERT_TRUE(FindHit(q, at, hit));
  EXPECT_NEAR(hit.pos.y, 3.0f, 0.07f);
  EXPECT_NEAR(hit.distance, at.y - hit.pos.y, 1e-4);
  // The same record straight to the renderer: the layer adds nothing.
  KERendVolume::CDRay ray{{at.x * 8192, at.y * 8192, at.z * 8192}, {0, -1, 0}, 4 * 8192};
  KERendVolume::CDResult res;
  const KERendVolume::CDParams params = q.MakeParams();
  ASSERT_EQ(world.renderer->CDWithVVRay(&ray, 0.0, &res, &params, nullptr, 0), kCDCollision);
  EXPECT_FLOAT_EQ(hit.pos.y, float(res.point[1]) * 0.00012207031f);
  // A reach of 2 m from 3 m above the floor stops short of it.
  EXPECT_FALSE(q.Raycast(at, {0, -2, 0}));
  // The entity forced, and ignored.
  Object::Ref o = server->CreateObject(nullptr, "terrain");
  o->mEntityId = world.entityId;
  q.filter->forceList = {o};
  EXPECT_TRUE(q.Raycast(at, {0, -4, 0}));
  q.filter->forceList.clear();
  q.filter->ignoreList = {o};
  EXPECT_FALSE(q.Raycast(at, {0, -4, 0}));

  // A client scene knows the entity by the server's id.
  ScenePtr client = MakeScene("ClientScene");
  MappingVoxels voxels;
  voxels.serverToClient[77] = world.entityId;
  client->SetVoxelContext(&voxels);
  Object::Ref remote = client->CreateObject(nullptr, "terrain");
  remote->mEntityId = 77;
  VVCollision cq(client.get());
  cq.filter->forceList = {remote};
  const std::optional<Hit> clientHit = cq.Raycast(at, {0, -4, 0});
  ASSERT_TRUE(clientHit);
  EXPECT_FLOAT_EQ(clientHit->pos.y, hit.pos.y);

  // The particle stage's caster casts through the same query, on both sides.
  for (Scene* s : {server.get(), client.get()}) {
    ParticleVoxelCaster caster(s);
    ParticleHit ph;
    ASSERT_TRUE(caster.Cast(at, {0, -4, 0}, ph, false));
    EXPECT_NEAR(ph.position.y, hit.pos.y, 0.02f);
    EXPECT_EQ(ph.normal.y, 1.0f);
    EXPECT_FALSE(caster.Cast(at, {0, -1, 0}, ph, true));
  }
  client->SetVoxelContext(nullptr);
}

// Sparks from a fixed seed over the floor, server-simulated so that they bounce and come
// to rest on it: their pool after 150 frames, the casts and the renderer's rays (up to two
// short probes more per hit for the normal), the same whether each frame makes its own
// caster or keeps one, and whether every ray takes the statistics' locks or not.
TEST_F(VoxelQueryWorld, SparksOverTheFloorKeepTheirPaths)
{
  target = RendererQueryTarget(world.renderer.get());
  ScenePtr server = MakeScene("ServerScene");
  Object::Ref o = server->CreateObject(nullptr, "fountain");
  o->GetTransform()->SetWorldPosition({4, 3.5f, 4});
  auto p = std::static_pointer_cast<Particles>(o->AddParticles());
  server->AttachComponent(p.get());
  server->RegisterComponentUid(p);
  ASSERT_TRUE(p->ApplyPreset("Sparks"));
  p->simulationMode = Particles::SimulationMode::Server;
  p->seed = 0x5eed;
  p->seedSet = true;
  // Without a time budget: a slow machine would defer casts and change the paths.
  const float budget = KELog::GetValue("Dev/Particles/CollisionBudgetMs", 2.0f);
  KELog::SetValue("Dev/Particles/CollisionBudgetMs", 0);
  const float raysBefore = KELog::GetValue("VV-Raycasts-Total", 0);
  const double timeBefore = KELog::GetScopeTime("SUFi/VV-Raycasts");
  uint64_t casts = 0, resting = 0;
  for (int i = 0; i < 150; ++i) {
    server->UpdateParticles(Particles::kFixedStep);
    casts += uint64_t(KELog::GetValue("Particles/Server Collision Casts", 0));
    resting += uint64_t(KELog::GetValue("Particles/Server Resting", 0));
  }
  const float rays = KELog::GetValue("VV-Raycasts-Total", 0) - raysBefore;
  KELog::SetValue("Dev/Particles/CollisionBudgetMs", budget);
  EXPECT_EQ(PoolDigest(p->pool), 11519811821889813549ull);
  EXPECT_EQ(p->pool.count, 110u);
  EXPECT_EQ(casts, 12359u);
  EXPECT_EQ(resting, 13u);
  EXPECT_EQ(rays, 12555.0f);
  EXPECT_GT(KELog::GetScopeTime("SUFi/VV-Raycasts"), timeBefore);
  server->ForceDestroyAllObjects();
}

// A time budget that lets only the first cast of each frame run: on a client, the sparks
// whose tests are put off move on untested (the next test sweeps their whole path); the
// server, whose collisions every replica follows, tests each spark every step, so none of
// its sparks falls through the floor (which has gaps: only a step through solid floor
// counts).
TEST_F(VoxelQueryWorld, TheServersSparksLandOnTheFloorWhateverTheClientsBudget)
{
  target = RendererQueryTarget(world.renderer.get());
  const float budget = KELog::GetValue("Dev/Particles/CollisionBudgetMs", 2.0f);
  KELog::SetValue("Dev/Particles/CollisionBudgetMs", 1e-6f);
  ScenePtr probeScene = MakeScene("ServerScene");
  VVCollision probe(probeScene.get());
  // A step that took a spark from above the floor to below it through solid floor.
  const auto throughSolidFloor = [&](const TVector3<float>& from, const TVector3<float>& to) {
    if (!(from.y > 3.0f && to.y < 2.95f)) return false;
    const TVector3<float> d{to.x - from.x, to.y - from.y, to.z - from.z};
    return probe.Raycast(from, d).has_value();
  };
  for (const char* side : {"ServerScene", "ClientScene"}) {
    SCOPED_TRACE(side);
    const bool server = std::string(side) == "ServerScene";
    ScenePtr scene = MakeScene(side);
    Object::Ref o = scene->CreateObject(nullptr, "fountain");
    o->GetTransform()->SetWorldPosition({4, 3.5f, 4});
    auto p = std::static_pointer_cast<Particles>(o->AddParticles());
    scene->AttachComponent(p.get());
    scene->RegisterComponentUid(p);
    ASSERT_TRUE(p->ApplyPreset("Sparks"));
    p->simulationMode = Particles::SimulationMode::Server;
    p->seed = 0x5eed;
    p->seedSet = true;
    const std::string S = server ? "Particles/Server " : "Particles/Client ";
    uint64_t deferred = 0, through = 0;
    std::map<uint32_t, TVector3<float>> before;
    for (int i = 0; i < 150; ++i) {
      before.clear();
      for (uint32_t k = 0; k < p->pool.count; ++k) before[p->pool.id[k]] = p->pool.position[k];
      scene->UpdateParticles(Particles::kFixedStep);
      deferred += uint64_t(KELog::GetValue(S + "Collision Deferred", 0));
      for (uint32_t k = 0; k < p->pool.count; ++k) {
        const auto it = before.find(p->pool.id[k]);
        if (it != before.end() && throughSolidFloor(it->second, p->pool.position[k])) ++through;
      }
    }
    if (server) {
      EXPECT_EQ(deferred, 0u);
      EXPECT_EQ(through, 0u) << "spark-steps below solid floor";
    } else {
      EXPECT_GT(deferred, 0u) << "the client keeps its budget";
      EXPECT_GT(through, 0u) << "the client's untested sparks move on untested";
    }
    scene->ForceDestroyAllObjects();
  }
  KELog::SetValue("Dev/Particles/CollisionBudgetMs", budget);
}
} // namespace
} // namespace ke::scene::test
