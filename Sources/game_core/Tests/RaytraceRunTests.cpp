// Raytracer runs: ray-list runs, the kernel's segments and records, light
// gathering, camera rays, statistics and image tiles.
#include "game_core/Raytrace/KERaytrace.h"
#include "KmHalf.h"
#include "KmProjCore.h"
#include "MatterFixture.h"

#include "Database/Private/ImportExport/KmSceneImport.h"

#include "LegacyGraphics/KmGeometry.h"
#include "km_t/KmRandTable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using RT = _KERaytrace;
using LogCapture = kmtest::GLogCapture;

// Text with the console attribute of each write, "[12]..." style.
std::string& AttrText()
{
  // A function-local static, because the console writer is a plain function pointer and can carry
  // no state. The text outlives a test, so AttrCapture has to clear it first.
  static std::string s;
  return s;
}
// Tags each write with the attribute in force at that moment: attribute 12 and the text "Error"
// give "[12]Error". A line written in three pieces therefore carries three tags.
void AttrWriter(const char* text) { AttrText() += "[" + std::to_string(gLog.mAttr) + "]" + text; }

struct AttrCapture
{
  // Constructed before the constructor body runs, so the writer assigned in the body is the one
  // left in force.
  LogCapture base;
  AttrCapture()
  {
    AttrText().clear();
    gLog.mConsoleWriter = &AttrWriter;
  }
};

// Packs a ray the way a run reads it: origin in words 0 to 2, unit direction in 3 to 5, end of the
// first segment in 6, start distance in 7. The direction may have any length except zero, which
// would divide by zero.
RT::_Ray MakeRay(float ox, float oy, float oz, float dx, float dy, float dz, float firstEnd, float start)
{
  const float n = std::sqrt(dx * dx + dy * dy + dz * dz);
  RT::_Ray r{};
  const float w[8] = {ox, oy, oz, dx / n, dy / n, dz / n, firstEnd, start};
  std::memcpy(r.mWords, w, sizeof w);
  return r;
}

// Meaningful only after a run: the words that held the direction now hold result bytes. In byte 15
// the low two bits give the source of the normal and the next five the LOD, where 31 means no hit.
const uint8_t* Props(const RT::_Ray& r) { return reinterpret_cast<const uint8_t*>(r.mWords + 3); }
// Copies the bits instead of casting the pointer, since the result words lie in an array of floats
// and hold integers.
uint32_t PropWord(const RT::_Ray& r, int i)
{
  uint32_t v;
  std::memcpy(&v, r.mWords + 3 + i, 4);
  return v;
}
// The cast count is the low half of property word 6, that is mWords[9].
uint32_t Casts(const RT::_Ray& r) { return PropWord(r, 6) & 0xFFFFu; }

// Small stand-in direction sets, so a run does not build (or read) the full ones.
void FillSets(RT& rt)
{
  for (int g = 0; g < RT::kDirGroups; ++g)
    for (int j = 0; j < RT::kDirLevels; ++j) {
      // An earlier set is released before the new array is attached, so the function can be called
      // on a tracer that already has sets.
      RT::_DirSet& s = rt.mDiffuseSets[g][j];
      s.Free();
      // The size halves from level to level but stays at four or more: level 2 has 250 directions,
      // level 6 has 15, and a level 8 would have 4 instead of 3.
      const int n = std::max(1000 >> j, 4);
      s.mData = new float[size_t(n) * 3];
      s.mCapacity = uint32_t(n);
      s.mCount = n;
      for (int i = 0; i < n; ++i) {
        // The index depends on group and position only, so the sets are the same in every run, and
        // a coarser level of a group is the beginning of its finer ones.
        const auto& d = _KmRandTable::GetDir(uint32_t(g * 1000 + i));
        s.mData[i * 3] = d.x, s.mData[i * 3 + 1] = d.y, s.mData[i * 3 + 2] = d.z;
      }
    }
  // One direction, +X, is the axis that gets turned onto the mirror direction. With each cutoff at
  // 1, a lobe of any width uses just this direction.
  RT::_DirSet& sp = rt.mSpecular.mSet;
  sp.Free();
  sp.mData = new float[3]{1, 0, 0};
  sp.mCapacity = 1;
  sp.mCount = 1;
  for (uint32_t& c : rt.mSpecular.mCutoff) c = 1;
}

// A spherical sky of W x 4 texels whose red channel is column / W and green 0.5.
void MakeSky(RT& rt, int W)
{
  RT::_SkyProps& sky = rt.mSky;
  for (int l = 0; l < RT::_SkyProps::kLevels; ++l) {
    // Only the width halves, the four rows stay. A 16 wide sky has levels of 16, 8, 4, 2 and then
    // 1 columns, as far as there are levels.
    const int w = std::max(W >> l, 1);
    sky.mLevels[l].Create(w, 4, true, nullptr);
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < w; ++x)
        KmHalf3FromFloats(sky.mLevels[l].data[sky.mLevels[l].stride * y + x].c, float(x) / float(w), 0.5f, 0.25f);
  }
  sky.mSpherical = 1;
  sky.mReady = 1;
}

// A raytracer over the fixture's world (slab and sphere), sets stood in.
struct Tracer
{
  // Declared before the tracer because the tracer is built on the world's core. The destructor
  // drops the tracer first, while that core still exists.
  mtest::World world;
  std::unique_ptr<RT> rt;
  explicit Tracer(bool slab = true, bool sphere = true, uint32_t lods = 2) : world(slab, sphere, lods)
  {
    rt = std::make_unique<RT>(world.core.get(), nullptr, nullptr, nullptr);
    // Has to happen before the first voxel run, which would otherwise find empty sets and make the
    // full ones.
    FillSets(*rt);
    for (RT::_TracedDb& db : rt->mTracedDbs) db.mMaterialTableBuilt = 1;
    MakeSky(*rt, 16);
  }
  ~Tracer() { rt.reset(); }
};

RT::_RaySettings Settings(uint32_t bounces, uint32_t diffuse = 0, uint32_t specular = 0)
{
  // What is not set here keeps the defaults of the settings type. Zero bounces means no light is
  // gathered, so a hit comes back black.
  RT::_RaySettings s;
  s.mMaxBounces = bounces;
  s.mDiffuseSamples = diffuse;
  s.mSpecularSamples = specular;
  return s;
}

void ExpectSky(const RT& rt, const RT::_Ray& ray, const float dir[3])
{
  // The expected colour comes from the tracer's own lookup at level 0 with a default job, so this
  // checks which direction a ray was answered for, not the colours of the sky itself.
  RT::_Job job;
  float sky[3];
  rt._SkyLookup(sky, job, dir, 0);
  for (int a = 0; a < 3; ++a) EXPECT_FLOAT_EQ(ray.mWords[a], sky[a]) << a;
}

// ---- set-up

TEST(RaytraceSetUp, ThePyramidCachesTheCollectionsOwnLodsAndFarHitsStillFindTheirColour)
{
  Tracer t(true, true, 2);
  _KmVPlotterHead& head = t.world.T();
  // Bound as the studio binds it: as many records as its occupancy layer has LODs.
  ASSERT_EQ(head.PrepareRenderLayers(0), 0);
  ASSERT_EQ(head.GetRecordCount(), 2);
  // The constructor already set the tracer up, before the render layers were prepared. Setting it
  // up again binds the pyramid to the head as it is now.
  t.rt->SetUp(t.world.core.get(), nullptr, nullptr, nullptr);
  // The colour source answers coarser than the head's records (the mean of the last pen).
  ASSERT_GT(KmPlotterHeadColourSource(head, 3).HighestLevel(), head.GetRecordCount() - 1);
  _KmVolumePyramid& p = t.rt->mTracedDbs[0].mPyramid;
  EXPECT_EQ(p.mLevelLo, 0);
  EXPECT_EQ(p.mLevelHi, head.GetRecordCount() - 1);
  // A lookup above the cached levels reads the source directly: the mean of the last pen.
  const _KmVPlotterHead::LodRecord& pen = head.GetLodRecord(1);
  // Fills the cube from 64 to 127 in x and z and 0 to 31 in y, which contains the looked-up point
  // (100, 10, 100). The step is doubled because pen 1 has voxels twice as wide as pen 0.
  for (int z = 64; z < 128; z += 2 * mtest::kEdge)
    for (int y = 0; y < 32; y += 2 * mtest::kEdge)
      for (int x = 64; x < 128; x += 2 * mtest::kEdge) KmPlotVoxelC32(pen, {x, y, z}, KmPackColorC32({1, 0, 0}));
  // With two records the cached levels are 0 and 1, so the lookup over 2 to 4 starts just above
  // them.
  const int32_t far = head.GetRecordCount();
  // A value no level can have, so the check on the level below fails if the lookup does not write
  // it.
  int32_t lod = -2;
  const auto c = p.LookupColor(&lod, 32 | 16 | 4, TVector3<int>(100, 10, 100), far, far + 2, 0);
  EXPECT_TRUE(c.found);
  EXPECT_GE(lod, far);
}

// ---- runs

TEST(RaytraceRun, CountsOutsideTheRangeAreRefusedOnce)
{
  auto rt = std::make_unique<RT>();
  AttrCapture log;
  // One ray more than the limit, so the count 1025 still describes real memory.
  std::vector<RT::_Ray> rays(1025, MakeRay(1, 2, 3, 0, 1, 0, 2, 0));
  // Zero comes first because the message is printed for the first refusal only, and the expected
  // text names 0 rays. The five later refusals return -1 silently.
  for (const int n : {0, 1025, -1}) {
    EXPECT_EQ(rt->TraceRays(rays.data(), n, nullptr), -1) << n;
    EXPECT_EQ(KmRaytraceRays(rays.data(), n, nullptr), -1) << n;
  }
  EXPECT_EQ(rays[0].mWords[0], 1.0f) << "refused rays are not touched";
  // The text contains the size of a job, so a change of that size has to be repeated here. It fits
  // the offset of mRays, 560, plus 1024 records of 52 bytes: 560 + 53248 = 53808.
  const std::string line = "[12]Error: Raytrace started with 0 rays (must be within <1, 1024>), job_size=53808B.. \n";
  // Every piece of the line in light red.
  std::string plain = AttrText();
  EXPECT_EQ(plain.rfind("[12]Error", 0), 0u) << plain;
  // The line may arrive in several writes, so the tags are taken out before the text is compared.
  // A piece written with another attribute would keep its tag and break the match.
  for (size_t p = plain.find("[12]"); p != std::string::npos; p = plain.find("[12]")) plain.erase(p, 4);
  EXPECT_EQ(plain.rfind(line.substr(4), 0), 0u) << plain;
  // The second search starts one character after the first match, so finding nothing there means
  // there is a single copy.
  EXPECT_EQ(AttrText().find("Error: Raytrace started with", AttrText().find("Error: Raytrace started with") + 1),
            std::string::npos)
      << "printed once";
}

TEST(RaytraceRun, SkyOnlyRunsReturnTheSkyInOrderWithoutPreparation)
{
  auto rt = std::make_unique<RT>(); // no project core: sky-only runs still go on
  MakeSky(*rt, 16);
  LogCapture log;
  std::vector<RT::_Ray> rays(1024);
  // The angle runs from 0 to 10.23 radians, more than one full turn, with a constant rise.
  // Neighbouring rays differ slightly, so a result stored in the wrong place shows up.
  for (int i = 0; i < 1024; ++i) rays[size_t(i)] = MakeRay(0, 0, 0, std::cos(i * 0.01f), 0.3f, std::sin(i * 0.01f), 2, 0);
  // The run overwrites the directions with its results, so a copy is kept for the comparison and
  // for the second run.
  const std::vector<RT::_Ray> in = rays;
  RT::_RaySettings s;
  s.mSkyOnly = 1;
  ASSERT_EQ(rt->TraceRays(rays.data(), 1024, &s), 0);
  for (int i = 0; i < 1024; i += 97) ExpectSky(*rt, rays[size_t(i)], in[size_t(i)].mWords + 3);
  EXPECT_NE(rays[5].mWords[0], rays[600].mWords[0]) << "different directions, different sky";
  EXPECT_EQ(log.Count("NOTE: Disable material LODs"), 0u);
  EXPECT_EQ(log.Count("TODO: min_term_sdp"), 0u);
  EXPECT_EQ(rt->mDiffuseSets[0][0].mCount, 0) << "no sample sets made";
  EXPECT_EQ(rt->mRunStats.mPixels, 1024u);

  // Without a project core, rays that need the voxels are refused.
  rays = in;
  // Null settings mean the defaults, which are not sky-only and so need the project core.
  EXPECT_EQ(rt->TraceRays(rays.data(), 4, nullptr), -1);
}

// A voxel run makes its sample sets whenever one is empty, bounces or not.
// The sets come from files in the data folder, so the run does not relax them.
TEST(RaytraceRun, ARunWithoutBouncesStillMakesEmptySampleSets)
{
  // The process id keeps test processes that run at the same time out of each other's folder.
  const std::filesystem::path folder =
    std::filesystem::temp_directory_path() / ("ke_rt_sets_" + std::to_string(::getpid()));
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  // Writes bare floats, three per direction, without a header. Count, seed, trials and axis all go
  // into the file name, so they must equal what the run asks for or the file is not found.
  auto writeSet = [&](int32_t count, int32_t seed, int32_t trials, const float* mainDir) {
    std::vector<float> v;
    for (int32_t i = 0; i < count; ++i) {
      const auto& d = _KmRandTable::GetDir(uint32_t(seed + i));
      // With a main axis, x is folded to the positive side and moved off zero, so -0.4 becomes
      // 0.41 and each direction lies in the half space around +X. These vectors are no longer
      // exactly of unit length, which does not matter as only the counts are checked.
      v.insert(v.end(), {mainDir ? std::fabs(d.x) + 0.01f : d.x, d.y, d.z});
    }
    std::ofstream out(RT::_DirSetPath(folder.c_str(), count, seed, trials, mainDir), std::ios::binary);
    out.write(reinterpret_cast<const char*>(v.data()), std::streamsize(v.size() * sizeof(float)));
  };
  for (int32_t k = 0; k < RT::kDirGroups; ++k)
    for (int32_t j = 0; j < RT::kDirLevels; ++j) writeSet(std::max(1000 >> j, 4), k * 179 + j * 29, 20, nullptr);
  const float axis[3] = {1, 0, 0};
  writeSet(1000, 17, 100, axis);

  Tracer t;
  std::snprintf(t.rt->mDataFolder, sizeof t.rt->mDataFolder, "%s", folder.c_str());
  t.rt->mDiffuseSets[0][0].Free();
  t.rt->mSpecular.mSet.Free();
  LogCapture log;
  RT::_Ray r = MakeRay(300, 500, 256, 0, -1, 0, 400, 0);
  const RT::_RaySettings s = Settings(0);
  ASSERT_EQ(t.rt->TraceRays(&r, 1, &s), 0);
  EXPECT_EQ(log.Count("Initializing nset.. "), 1u) << log.Text();
  EXPECT_EQ(log.Count("initializing specular halfsphere.. "), 1u);
  EXPECT_EQ(t.rt->mDiffuseSets[0][0].mCount, 1000);
  EXPECT_EQ(t.rt->mSpecular.mSet.mCount, 1000);
  std::filesystem::remove_all(folder);
}

// ---- kernel

TEST(RaytraceKernel, StartNearTheMaximumDistanceMissesWithoutCasting)
{
  Tracer t;
  // The start is at 327516.16 of 327680, leaving about 164 units. A ray this close to the end goes
  // straight to the sky, although the slab lies right below its origin.
  RT::_Ray r = MakeRay(256, 200, 256, 0, -1, 0, 327680.0f, 327680.0f * 0.9995f);
  ASSERT_EQ(t.rt->TraceRays(&r, 1, nullptr), 0);
  EXPECT_EQ(Casts(r), 0u);
  EXPECT_EQ(t.rt->mRunStats.mCounter[0], 0u);
  const float down[3] = {0, -1, 0};
  ExpectSky(*t.rt, r, down);
  // LOD field 31 for no hit, and zero in the two bits for the source of the normal.
  EXPECT_EQ(Props(r)[15], 31 << 2);
}

TEST(RaytraceKernel, SegmentsDoubleAndCoarsenUntilTheWall)
{
  // A ceiling at y = 1024 (aligned at every level used), 100 above the
  // origin: segments end at 2, 4, .. 128 and no coarse voxel reaches lower.
  Tracer t(false, false, 7);
  mtest::Fill(t.world.T(), KmBoxIMake(0, 1024, 0, 512, 1088, 512));
  mtest::World::Rebuild(t.world.T());
  RT::_Ray r = MakeRay(256, 924, 256, 0, 1, 0, 2, 0);
  RT::_RaySettings s = Settings(0);
  s.min_term_sdp = 0; // raised to the collection's level 3
  ASSERT_EQ(t.rt->TraceRays(&r, 1, &s), 0);
  // The segments end at 2, 4, 8, 16, 32, 64 and 128, and the wall at distance 100 lies in the
  // seventh. The LOD rises by one with each segment, so the hit is at LOD 6, level 3 + 6 = 9, with
  // voxels 512 wide. 1024 is a multiple of 512, so that voxel begins exactly at the ceiling.
  EXPECT_EQ(Casts(r), 7u);
  EXPECT_EQ((Props(r)[15] >> 2) & 31, 6) << "the seventh cast hits six LODs above the first";
  EXPECT_EQ(PropWord(r, 4) & 31, 9u) << "level field of that LOD";
}

TEST(RaytraceKernel, AFarWholeBlockHitTakesTheMeanColourOfItsVoxels)
{
  // One LOD: the lower half of the BT [0, 64)^3, red and green voxels by
  // column, its centre voxel (32, 32, 32) empty. Seen from 1936 above, the BT
  // is hit whole; the sky's green is 0.5 everywhere and its blue 0.25.
  Tracer t(false, false, 1);
  mtest::Fill(t.world.T(), KmBoxIMake(0, 0, 0, 64, 32, 64));
  const _KmVPlotterHead::LodRecord& r0 = t.world.T().GetLodRecord(0);
  for (int z = 0; z < 64; z += mtest::kEdge)
    for (int y = 0; y < 32; y += mtest::kEdge)
      for (int x = 0; x < 64; x += mtest::kEdge)
        KmPlotVoxelC32(r0, {x, y, z}, KmPackColorC32(x < 32 ? TVector3<float>{1, 0, 0} : TVector3<float>{0, 1, 0}));
  // The first segment reaches to 4096, past the whole block, so the far hit happens in the first
  // cast and at the finest LOD.
  RT::_Ray r = MakeRay(32, 2000, 32, 0, -1, 0, 4096, 0);
  const RT::_RaySettings s = Settings(1, 16);
  ASSERT_EQ(t.rt->TraceRays(&r, 1, &s), 0);
  EXPECT_EQ((Props(r)[15] >> 2) & 31, 0) << "pen 0";
  EXPECT_EQ(r.mWords[2], 0.0f) << "no blue: the block's colour, not the unresolved one";
  // Half the voxels are green, giving a mean of 0.5, and the sky's green of 0.5 lights it: 0.25.
  EXPECT_NEAR(r.mWords[1], 0.5f * 0.5f, 0.01f) << "half the voxels green";
  EXPECT_GT(r.mWords[0], 0.0f);
}

TEST(RaytraceKernel, AFarWholeNodeInMatterTakesTheNormalOfTheNode)
{
  // Full red BTs two deep under a 3 x 3 patch, open above. From 1936 above
  // the middle BT is hit whole, from 500 one of its 4 x 4 x 4 cells, from 250
  // a 2 x 2 x 2 group; the first two nodes' centre voxels lie in matter and
  // have no normal of their own.
  Tracer t(false, false, 1);
  // Nine columns of blocks, two deep. Only the middle block of the upper layer gets coloured
  // below, and the ones around and beneath it keep its sides and bottom covered, leaving the top
  // as the open face.
  mtest::Fill(t.world.T(), KmBoxIMake(-64, -64, -64, 128, 64, 128));
  const _KmVPlotterHead::LodRecord& r0 = t.world.T().GetLodRecord(0);
  for (int z = 0; z < 64; z += mtest::kEdge)
    for (int y = 0; y < 64; y += mtest::kEdge)
      for (int x = 0; x < 64; x += mtest::kEdge) KmPlotVoxelC32(r0, {x, y, z}, KmPackColorC32({1, 0, 0}));
  for (const float above : {1936.0f, 500.0f, 250.0f}) {
    // x and z of 40 are off the block's centre at 32. The first segment of 4096 covers each of the
    // three heights in one cast.
    RT::_Ray r = MakeRay(40, 64 + above, 40, 0, -1, 0, 4096, 0);
    const RT::_RaySettings s = Settings(1, 16);
    ASSERT_EQ(t.rt->TraceRays(&r, 1, &s), 0);
    EXPECT_GT(r.mWords[0], 0.1f) << above << ": lit from the sky above";
    EXPECT_EQ(r.mWords[2], 0.0f) << above;
    // Counted from 127 as zero, more than 100 steps out of 127 is a component above about 0.79
    // towards the ray.
    EXPECT_GT(Props(r)[14], 127 + 100) << above << ": the normal faces the ray";
  }
}

TEST(RaytraceKernel, NoBouncesGiveBlackWithAFullBlock)
{
  Tracer t;
  // Off the sphere's axis, straight down: a vertical ray still has camera axes.
  RT::_Ray r = MakeRay(300, 500, 256, 0, -1, 0, 400, 0);
  const RT::_RaySettings s = Settings(0);
  ASSERT_EQ(t.rt->TraceRays(&r, 1, &s), 0);
  for (int a = 0; a < 3; ++a) EXPECT_EQ(r.mWords[a], 0.0f);
  const uint8_t* p = Props(r);
  EXPECT_NE(p[15] & 3, 0) << "normal source";
  // The first segment of 400 already contains the hit, so it is found at the fixture's finest
  // level, 3.
  EXPECT_EQ(PropWord(r, 4) & 31, 3u);
  EXPECT_GT(Casts(r), 0u);
  // The normal leans towards +x, which is the up axis of a downward ray.
  EXPECT_GT(p[13], 150) << "up byte";
  EXPECT_GT(p[14], 127 + 50) << "facing the ray";
}

TEST(RaytraceKernel, SecondaryMissesLookUpOnlyWhenRising)
{
  Tracer t;
  RT::_Job job;
  job.mSettings = Settings(1);
  RT::_RayState st;
  struct Case
  {
    float dy;
    bool sky;
  } cases[] = {{1.0f, true}, {-1.0f, false}};
  for (const Case& c : cases) {
    // The origin is far outside the fixture and the ray 1000 long, so both cases miss for certain
    // and only the direction decides the result.
    const RT::_Seg ray{{100000, 100000, 100000}, {0, c.dy, 0}, 1000};
    const RT::_Shade s = t.rt->_TraceSecondary(job, ray, 3, st, RT::_Bounce{1, 1.0f, 1.0f, 0});
    // The test sky has green 0.5 in every texel, so this value in a triple shows that the sky was
    // looked up.
    for (int k = 0; k < 3; ++k) EXPECT_EQ(s.t[k][1] == 0.5f, c.sky) << c.dy << " triple " << k;
  }
}

TEST(RaytraceKernel, RaysThatMeetNothingGiveUpInMagenta)
{
  Tracer t;
  RT::_Ray r = MakeRay(0, 10000, 0, 0, 1, 0, 2, 0);
  RT::_RaySettings s = Settings(0);
  // Ten times the default distance, so that the limit on casts ends the ray and not the distance.
  // Doubling from 2, the sixteenth segment ends at 65536, far short of this.
  s.mMaxDistance = 3276800.0f;
  ASSERT_EQ(t.rt->TraceRays(&r, 1, &s), 0);
  EXPECT_EQ(Casts(r), 16u);
  // Magenta cannot be mistaken for the test sky, whose green is 0.5 and whose blue is 0.25.
  EXPECT_EQ(r.mWords[0], 1.0f);
  EXPECT_EQ(r.mWords[1], 0.0f);
  EXPECT_EQ(r.mWords[2], 1.0f);
}

TEST(RaytraceKernel, TheFallbackPaletteFollowsTheIndex)
{
  // No sky is made here, so the lookup falls back to the palette.
  auto rt = std::make_unique<RT>();
  RT::_Job job;
  struct Case
  {
    int32_t index;
    float rgb[3];
  } cases[] = {{0, {0, 0, 0.5f}}, {8, {1, 0, 1}}, {9, {0, 0, 0.5f}}, {-1, {0, 1, 0.5f}}, {3, {0, 1, 0.5f}}};
  const float up[3] = {0, 1, 0};
  for (const Case& c : cases) {
    job.mFallbackColour = c.index;
    float out[3];
    rt->_SkyLookup(out, job, up, 0);
    for (int a = 0; a < 3; ++a) EXPECT_EQ(out[a], c.rgb[a]) << c.index;
  }
}

TEST(RaytraceKernel, SkyColumnsWrapAtTheEdge)
{
  auto rt = std::make_unique<RT>();
  MakeSky(*rt, 8);
  // The direction lies 0.001 rad past the seam and the yaw turns it back by 0.01, so the angle
  // becomes -0.009 and u about -0.0014.
  rt->mSky.mYaw = -0.01f;
  RT::_Job job;
  // atan2(z, x) just above -pi: u is just below 0 and wraps to the right edge.
  const float n = std::sqrt(1.0f + 0.001f * 0.001f);
  const float dir[3] = {-1.0f / n, 0.0f, -0.001f / n};
  float out[3];
  rt->_SkyLookup(out, job, dir, 0);
  const float u = (std::atan2(dir[2], dir[0]) + 3.14159265f - 0.01f) / (2 * 3.14159265f);
  // u times 8 is about -0.011, so the fraction is about 0.989. Column 7 with red 0.875 counts for
  // 0.011 and column 0 with red 0 for the rest, which gives about 0.01.
  const float frac = 1.0f + u * 8.0f; // the fraction past column 7
  EXPECT_NEAR(out[0], (7.0f / 8.0f) * (1 - frac) + 0.0f * frac, 0.01f);
  EXPECT_LT(out[0], 0.1f) << "mostly column 0";
}

TEST(RaytraceKernel, JobOffsetsAreFixed)
{
  // The numbers hang together: the histogram at 72 with 32 counters of 4 bytes ends at 200, where
  // mPixels begins, and the statistics at 352 with 208 bytes end at 560, where the rays begin.
  // Inserting a member moves all that follow it.
  struct Case
  {
    size_t got, want;
  } cases[] = {
      {offsetof(RT::_Job, mOriginI), 64},      {offsetof(RT::_Job, mNear), 96},
      {offsetof(RT::_Job, mPlanes), 140},      {offsetof(RT::_Job, mNearTan), 248},
      {offsetof(RT::_Job, mSize), 272},        {offsetof(RT::_Job, mSettings), 288},
      {offsetof(RT::_Job, mFallbackColour), 328}, {offsetof(RT::_Job, mTileSize), 340},
      {offsetof(RT::_Job, mRayCount), 344},    {offsetof(RT::_Job, mStats), 352},
      {offsetof(RT::_Job, mRays), 560},        {offsetof(RT::_RunStats, mHistogram), 72},
      {offsetof(RT::_RunStats, mPixels), 200},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

// ---- gathering, camera rays, statistics

TEST(RaytraceGather, BudgetsPickTheSetsAndLowWeightsTraceNothing)
{
  // The index is the smallest set that still covers the budget. For 150 that is 250 directions, as
  // the next has 125. For 15 it is the set of exactly 15, and for 600 only the full 1000 will do.
  EXPECT_EQ(RT::_DiffuseSetIndex(1000, 150), 2);
  EXPECT_EQ(1000 >> 2, 250);
  EXPECT_EQ(RT::_DiffuseSetIndex(1000, 15), 6);
  EXPECT_EQ(1000 >> 6, 15);
  EXPECT_EQ(RT::_DiffuseSetIndex(1000, 600), 0);

  Tracer t(false, false);
  RT::_Job job;
  job.mSettings = Settings(1, 150);
  RT::_RayState st;
  const float p[3] = {10, 10, 10}, n[3] = {0, 1, 0}, c[3] = {1, 1, 1};
  // Cleared before the first gather only. The second adds to the same counters, and the ray
  // state's cast count goes on from zero because the first gather cast nothing.
  t.rt->mRunStats = RT::_RunStats{};
  RT::_Shade s = t.rt->_GatherDiffuse(job, 3, p, n, c, RT::_Bounce{1, 1.0f, 0.004f, 0}, st);
  EXPECT_EQ(t.rt->mRunStats.mGathersNoRays, 1u);
  EXPECT_EQ(t.rt->mRunStats.mGathersBudget, 0u);
  EXPECT_EQ(st.mCasts, 0u);
  EXPECT_EQ(s.t[2][0], 0.0f);

  // W = 1: the 250-set, about half of it on the lit side.
  s = t.rt->_GatherDiffuse(job, 3, p, n, c, RT::_Bounce{1, 1.0f, 1.0f, 0}, st);
  EXPECT_EQ(t.rt->mRunStats.mGathersBudget, 1u);
  // Half of 250 is 125, and the wide bounds allow for an uneven spread of the directions.
  EXPECT_GT(st.mCasts, 80u);
  EXPECT_LT(st.mCasts, 170u);
  // The result is a mean and not a sum: white surface times the sky's constant green.
  EXPECT_NEAR(s.t[2][1], 0.5f, 0.01f) << "every rising ray sees the sky";
}

TEST(RaytraceGather, SpecularLobesAndTheRotationOntoTheMirrorDirection)
{
  auto rt = std::make_unique<RT>();
  MakeSky(*rt, 16);
  // 64 directions: +X first, the rest -X; lobes of 2 at entry 127, 1 at entry 0.
  RT::_DirSet& set = rt->mSpecular.mSet;
  set.mData = new float[64 * 3];
  set.mCapacity = set.mCount = 64;
  for (int i = 0; i < 64; ++i) set.mData[i * 3] = i == 0 ? 1.0f : -1.0f, set.mData[i * 3 + 1] = 0, set.mData[i * 3 + 2] = 0;
  // Entries other than the two set below would let all 64 directions in. Of those only the first
  // is +X, so picking a wrong entry would miss the expected counts.
  for (uint32_t& c : rt->mSpecular.mCutoff) c = 64;
  rt->mSpecular.mCutoff[127] = 2;
  rt->mSpecular.mCutoff[0] = 1;
  RT::_Job job;
  job.mSettings = Settings(1, 0, 1000);
  // The root of 0.98, which makes R a unit vector.
  const float l = std::sqrt(0.09f + 0.25f + 0.64f);
  const float R[3] = {0.3f / l, 0.5f / l, -0.8f / l};
  const float p[3] = {0, 0, 0}, c[3] = {1, 1, 1};
  struct Case
  {
    float e;
    uint64_t lo, hi;
  } cases[] = {{-3.0f, 64, 64}, {200.0f, 16, 48}};
  for (const Case& k : cases) {
    rt->mRunStats = RT::_RunStats{};
    RT::_RayState st;
    rt->_GatherSpecular(job, 3, p, R, R, k.e, c, RT::_Bounce{1, 1.0f, 1.0f, 0}, st);
    EXPECT_GE(rt->mRunStats.mDirsConsidered, k.lo) << k.e;
    EXPECT_LE(rt->mRunStats.mDirsConsidered, k.hi) << k.e;
    // +X lands on R exactly, so even t^200 is kept.
    EXPECT_EQ(rt->mRunStats.mDirsTooWeak, 0u) << k.e;
  }
}

TEST(RaytraceGather, TheSpecularCursorWrapsAt4007)
{
  // The cursor is passed by reference and moves on with each call: it reads entry 4006, the last,
  // then 0 and 1, and stops at 2.
  uint16_t c = 4006;
  EXPECT_EQ(RT::_SpecularRand(c), _KmRandTable::sFloats[4006]);
  EXPECT_EQ(RT::_SpecularRand(c), _KmRandTable::sFloats[0]);
  EXPECT_EQ(RT::_SpecularRand(c), _KmRandTable::sFloats[1]);
  EXPECT_EQ(c, 2);
}

TEST(RaytraceGather, CentreCameraRayAndStatistics)
{
  RT::_Job job;
  const float f[3] = {0, 0, 1}, r[3] = {-1, 0, 0}, u[3] = {0, 1, 0};
  std::memcpy(job.mForward, f, 12), std::memcpy(job.mRight, r, 12), std::memcpy(job.mUp, u, 12);
  job.mTan[0] = 0.7f, job.mTan[1] = 0.4f;
  // Odd sizes give the image a middle pixel: (16 + 0.5) / 33 and (8 + 0.5) / 17 are both 0.5. Its
  // ray is the forward axis itself, with scale 1.
  job.mInvSize[0] = 1.0f / 33, job.mInvSize[1] = 1.0f / 17;
  const RT::_CamRay ray = RT::_CameraRay(job, 16, 8);
  EXPECT_NEAR(ray.dir[2], 1.0f, 1e-6f);
  EXPECT_NEAR(ray.dir[0], 0.0f, 1e-6f);
  EXPECT_NEAR(ray.scale, 1.0f, 1e-6f);

  RT::_RunStats s;
  // The bucket is the position of the highest set bit: 255 goes to 7 and 256 to 8. Zero shares
  // bucket 0 with 1, and a negative value goes to 31 because its sign bit is the highest.
  const std::pair<int32_t, int32_t> buckets[] = {{0, 0}, {1, 0}, {2, 1}, {3, 1}, {255, 7}, {256, 8}, {-5, 31}};
  for (const auto& [v, b] : buckets) {
    RT::_RunStats one;
    RT::_RunStats::AddSample(one, v);
    EXPECT_EQ(one.mHistogram[b], 1u) << v;
    RT::_RunStats::Add(s, one);
  }
  EXPECT_EQ(s.mHistogram[0], 2u);
  // The negative sample is subtracted from the total, which comes to 512.
  EXPECT_EQ(s.mSampleTotal, uint64_t(0 + 1 + 2 + 3 + 255 + 256 - 5));
}

// ---- image tiles

// Looking straight down on the fixture from y = 600, 1 rad by 0.6 rad.
struct View
{
  // The record and the frustum describe the same camera, so position, axes and near distance have
  // to be changed in both.
  RT::_ViewRec rec;
  _KmFrustum frustum;
  explicit View(float y = 600)
  {
    const TVector3<float> eye{256, y, 256};
    const TMatrix3<float> axes(1, 0, 0, 0, 0, -1, 0, 1, 0);
    TVector3<float> fov;
    frustum.SetFromCamera(fov, eye, axes, 1.0f, 100000.0f, 1.0f, 0.6f, 0.0f);
    rec.mPosition[0] = 256, rec.mPosition[1] = y, rec.mPosition[2] = 256;
    rec.mNear = 1.0f;
    const float f[3] = {0, -1, 0}, r[3] = {-1, 0, 0}, u[3] = {0, 0, -1};
    std::memcpy(rec.mForward, f, 12), std::memcpy(rec.mRight, r, 12), std::memcpy(rec.mUp, u, 12);
  }
  RT::_Job Job(int w, int h, int tx, int ty, int s, const RT::_RaySettings& settings) const
  {
    RT::_Job job;
    job.SetView(rec, &frustum);
    job.mSize[0] = w, job.mSize[1] = h;
    // Must stay the reciprocal of mSize, since the camera rays are worked out from these factors.
    job.mInvSize[0] = 1.0f / float(w), job.mInvSize[1] = 1.0f / float(h);
    job.mSettings = settings;
    job.mTileOrigin[0] = tx, job.mTileOrigin[1] = ty;
    job.mTileSize = s;
    // Zero because the pixels follow from the tile's origin and size, not from a list of rays.
    job.mRayCount = 0;
    return job;
  }
};

TEST(RaytraceTiles, ImageJobsStartNoFinerThanTheCollectionsFirstLevel)
{
  // The fixture's first LOD has level 3; image settings start from the ray run's defaults.
  Tracer t;
  RT::_RaySettings sky;
  sky.mSkyOnly = 1;
  RT::_RaySettings fine, coarse;
  coarse.min_term_sdp = 7;
  const struct
  {
    const RT::_RaySettings* given;
    // Null and default settings are raised to level 3, and the coarser 7 is kept. A sky-only job
    // stays at 0, as it meets no voxels.
    uint32_t level;
  } cases[] = {{nullptr, 3}, {&fine, 3}, {&coarse, 7}, {&sky, 0}};
  for (const auto& c : cases) EXPECT_EQ(t.rt->_ImageSettings(c.given).min_term_sdp, c.level) << c.level;
  EXPECT_EQ(t.rt->_ImageSettings(nullptr).mMaxDistance, 327680.0f);
}

TEST(RaytraceTiles, AnEmptySkyTileIsConeCastThenFilled)
{
  Tracer t(false, false);
  View v;
  RT::_RaySettings s = Settings(0);
  s.min_term_sdp = 3;
  auto job = std::make_unique<RT::_Job>(v.Job(64, 64, 0, 0, 32, s));
  t.rt->_TraceTileJob(*job);
  EXPECT_LE(job->mStats.mCounter[0], 16u) << "one cast per segment of the whole tile";
  EXPECT_GT(job->mStats.mCounter[0], 0u);
  EXPECT_EQ(job->mStats.mPixels, 32u * 32u);
  // A step of 31 in rows of 32 moves one column to the left in each row, so the samples cross the
  // tile diagonally.
  for (int i = 0; i < 32 * 32; i += 31) EXPECT_EQ(Casts(job->mRays[i]), 0u);
  // Filled pixels were never traced: they add no sample.
  EXPECT_EQ(job->mStats.mSampleTotal, 0u);
  for (uint32_t b : job->mStats.mHistogram) EXPECT_EQ(b, 0u);
  // Half of the view's width of 1 rad.
  EXPECT_NEAR(job->mTan[0], std::tan(0.5f), 1e-3f);
}

TEST(RaytraceTiles, RightEdgeTilesStoreWhatIsLeftAtStride32)
{
  auto rt = std::make_unique<RT>();
  View v;
  // Wider than the image's 42 columns, so a write past its right edge lands in a texel that can be
  // checked.
  rt->mTargetMap.Create(64, 40, true, nullptr);
  rt->mPropsMap.Create(64, 40, true, nullptr);
  std::memset(rt->mTargetMap.data, 0, rt->mTargetMap.size);
  RT::_RaySettings s;
  s.mSkyOnly = 1;
  // 42 columns: the tile at x 32 has 10 left.
  auto job = std::make_unique<RT::_Job>(v.Job(42, 40, 32, 0, 32, s));
  rt->_RunJob(*job);
  // Reads blue, which is above zero in each palette entry this tracer without a sky was tested
  // with. Zero therefore means never written.
  const auto texel = [&](int x, int y) { return KmHalfToFloat(rt->mTargetMap.data[rt->mTargetMap.stride * y + x].c[2]); };
  EXPECT_GT(texel(41, 5), 0.0f);
  // Column 42 is the first one outside the image. The tile covers 32 to 63 but may store only 32
  // to 41.
  EXPECT_EQ(texel(42, 5), 0.0f);
  EXPECT_EQ(texel(63, 0), 0.0f);

  // Size 8: pixel (3, 2) is record 2 x 32 + 3; record 19 is outside the tile.
  auto small = std::make_unique<RT::_Job>(v.Job(42, 40, 0, 0, 8, s));
  // Cleared first, so a record the job leaves alone reads as zero.
  std::memset(small->mRays, 0, sizeof small->mRays);
  rt->_RunJob(*small);
  EXPECT_GT(small->mRays[2 * 32 + 3].mWords[2], 0.0f);
  // With rows of 8 instead of 32, pixel (3, 2) would land at 2 x 8 + 3 = 19.
  EXPECT_EQ(small->mRays[19].mWords[2], 0.0f);
  EXPECT_GT(texel(3, 2), 0.0f);
  rt->mTargetMap.Create(0, 0, true, nullptr);
  rt->mPropsMap.Create(0, 0, true, nullptr);
}

TEST(RaytraceTiles, TheConeMarchEqualsPerPixelRays)
{
  for (const bool filled : {false, true}) {
    Tracer t(filled, filled, 7);
    View v(450); // the sphere's top is 114 below
    RT::_RaySettings s = Settings(0);
    s.min_term_sdp = 3;
    auto job = std::make_unique<RT::_Job>(v.Job(64, 64, 16, 16, 32, s));
    t.rt->_TraceTileJob(*job);
    // Each pixel from scratch, with the tile job's first segment.
    auto one = std::make_unique<RT::_Job>(*job);
    // At this distance a pixel is 16 wide, two voxels of level 3. With mInvTan about 1.83 for half
    // of 1 rad it is 16 x 64 x 1.83 x 0.5, about 937. The near distance plus 1 is only a lower
    // limit.
    float d = std::max(std::ldexp(2.0f, 3) * 64.0f * job->mInvTan[0] * 0.5f, job->mNear + 1.0f);
    int hits = 0;
    for (int y = 16; y < 48; ++y)
      for (int x = 16; x < 48; ++x) {
        // A fresh state for each pixel, as the trace changes it along the way.
        RT::_RayState st;
        st.mStart = job->mNear;
        st.mFirstEnd = d;
        st.mStartLevel = 3;
        const RT::_CamRay c = RT::_CameraRay(*one, x, y);
        t.rt->_TraceRayAlong(*one, x, y, c.dir, c.scale, st);
        const RT::_Ray& a = job->mRays[(y - 16) * 32 + (x - 16)];
        const RT::_Ray& b = one->mRays[(y - 16) * 32 + (x - 16)];
        // Compares 36 bytes: three colour words and six property words. The cast count in the next
        // word is left out, because a ray that continues from a rectangle's march needs fewer
        // casts than one from scratch.
        ASSERT_EQ(std::memcmp(a.mWords, b.mWords, 3 * 4 + 24), 0) << filled << " pixel " << x << "," << y;
        hits += (Props(b)[15] >> 2 & 31) != 31;
      }
    EXPECT_EQ(hits > 0, filled);
    if (filled) {
      // Every pixel sees matter, so every rectangle down to 4 x 4 is cast and split:
      // at least 1 + 4 + 16 + 64 rectangle casts besides the pixels' own.
      uint64_t pixelCasts = 0;
      for (int i = 0; i < 32 * 32; ++i) pixelCasts += Casts(job->mRays[i]);
      // The counter holds the casts of rectangles and pixels together, so the pixels' own are
      // taken off first. The rectangles are one of 32, 4 of 16, 16 of 8 and 64 of 4 pixels a side.
      EXPECT_GE(job->mStats.mCounter[0] - pixelCasts, 85u);
    }
  }
}

// ---- tiles on worker processes

struct Workers
{
  std::filesystem::path folder;
  KmMutexTable mutexes;
  KmProjIPCSharedMem ex{0};
  std::vector<pid_t> pids;
  explicit Workers(const char* name)
  {
    folder = std::filesystem::temp_directory_path() / ("ke_rtw_" + std::to_string(::getpid()) + name);
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    ex.mLocalFolder = folder.string() + "/";
  }
  ~Workers()
  {
    // Workers still running are ended and reaped before the blocks, mutexes and folder they use go
    // away. After Join the list is empty, so no process id that was already reaped gets a signal.
    for (const pid_t p : pids) ::kill(p, SIGKILL), ::waitpid(p, nullptr, 0);
    for (int i = 0; i < ex.mBlockCount; ++i) ex.mBlocks[i].file.Close();
    ex.mBlockCount = 0;
    KmCloseMutexTable(mutexes);
    std::filesystem::remove_all(folder);
  }
  // A worker process over a fork of the same world.
  void Start(RT& rt, int32_t block)
  {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // Leaves by _exit so that the child does not run this object's destructor, which would kill
    // its sibling workers and delete the shared folder, nor the rest of the test program.
    if (pid == 0) ::_exit(KmRtWorkerRun(rt, ex, mutexes, block) == 0 ? 0 : 1);
    pids.push_back(pid);
  }
  // Waits for every worker's exit; true when all ended by their term command.
  bool Join()
  {
    bool ok = true;
    for (const pid_t p : pids) {
      int status = 0;
      // waitpid stands first and ok last, so each worker is reaped even after an earlier one has
      // failed.
      ok = ::waitpid(p, &status, 0) == p && WIFEXITED(status) && WEXITSTATUS(status) == 0 && ok;
    }
    pids.clear();
    return ok;
  }
};

void ExpectSameMaps(const RT& a, const RT& b)
{
  ASSERT_EQ(a.mTargetMap.width, b.mTargetMap.width);
  ASSERT_EQ(a.mTargetMap.height, b.mTargetMap.height);
  // Row by row, since the stride may be larger than the width and the padding has no defined
  // content.
  for (int y = 0; y < a.mTargetMap.height; ++y) {
    ASSERT_EQ(std::memcmp(a.mTargetMap.data + a.mTargetMap.stride * y, b.mTargetMap.data + b.mTargetMap.stride * y,
                          sizeof(KmHalf3) * size_t(a.mTargetMap.width)),
              0)
        << "target row " << y;
    ASSERT_EQ(std::memcmp(a.mPropsMap.data + a.mPropsMap.stride * y, b.mPropsMap.data + b.mPropsMap.stride * y,
                          sizeof(RT::_PropsPixel) * size_t(a.mPropsMap.width)),
              0)
        << "props row " << y;
  }
}

TEST(RaytraceWorkers, TwoWorkersTraceTheSameImageAsALocalRun)
{
  Tracer local(true, true, 7), remote(true, true, 7);
  View v(450);
  RT::_RaySettings s = Settings(0);
  s.min_term_sdp = 3;
  ASSERT_EQ(local.rt->RenderImage(v.rec, v.frustum, 80, 64, &s), 0);

  Workers w("two");
  // The blocks are opened before the workers start, so the forked children inherit them. The
  // returned number is the block's index, which Start is given.
  ASSERT_EQ(w.ex.OpenBlock("b0", 2, true, w.mutexes), 0);
  ASSERT_EQ(w.ex.OpenBlock("b1", 2, true, w.mutexes), 1);
  w.Start(*remote.rt, 0);
  w.Start(*remote.rt, 1);
  remote.rt->mProgressStep = 1000;
  LogCapture log;
  ASSERT_EQ(remote.rt->RenderImageRemote(v.rec, v.frustum, 80, 64, &s, w.ex, w.mutexes, 5000, 20000), 0);
  // 80 x 64 pixels in tiles of 32 make 3 columns, the last one partial, and 2 rows.
  EXPECT_EQ(remote.rt->mRemoteSubmitted, 6);
  EXPECT_EQ(remote.rt->mRemoteDone, 6);
  EXPECT_NE(log.Text().find(" of 6 remote jobs done"), std::string::npos) << log.Text();
  ExpectSameMaps(*local.rt, *remote.rt);
  // Has to come before Join, which would otherwise wait for workers that were never told to end.
  w.ex.ReleaseBlocks(1000, 0);
  EXPECT_NE(log.Text().find("Sent 2 'term' commands, 0 failed."), std::string::npos);
  EXPECT_TRUE(w.Join()) << "every worker ends on its term command";
}

TEST(RaytraceWorkers, ATileOfADeadWorkerIsPostedAgain)
{
  Tracer local(true, true, 7), remote(true, true, 7);
  View v(450);
  RT::_RaySettings s = Settings(0);
  s.min_term_sdp = 3;
  ASSERT_EQ(local.rt->RenderImage(v.rec, v.frustum, 64, 64, &s), 0);

  Workers w("dead");
  ASSERT_EQ(w.ex.OpenBlock("b0", 2, true, w.mutexes), 0);
  // This worker takes the first posted tile and dies holding the block mutex.
  const pid_t dead = ::fork();
  ASSERT_GE(dead, 0);
  if (dead == 0) {
    for (;;) {
      // Anything but zero means the mutex was not obtained, so the slot must not be read.
      if (KmMutexWait(w.mutexes, 0, 100) != 0) continue;
      uint8_t* slot = KmProjIPCSharedMem::Slot(w.ex.mBlocks[0].file, 0);
      // The word at byte 28 of a slot is the job's state, with 2 for posted. The word at 24 is the
      // worker's, where 3 says the job is taken. Both are accessed atomically because other
      // processes share the memory.
      if (std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(slot + 28)).load() == 2) {
        std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(slot + 24)).store(3);
        ::_exit(0);
      }
      // Lets go between looks and sleeps, or the parent could not post the tile this loop waits
      // for.
      KmMutexRelease(w.mutexes, 0);
      ::usleep(500);
    }
  }
  w.pids.push_back(dead);
  // A second worker on the same block, which can finish the image once the tile is posted again.
  w.Start(*remote.rt, 0);
  ASSERT_EQ(remote.rt->RenderImageRemote(v.rec, v.frustum, 64, 64, &s, w.ex, w.mutexes, 3000, 30000), 0);
  ExpectSameMaps(*local.rt, *remote.rt);
  w.ex.ReleaseBlocks(1000, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(dead, &status, 0), dead);
  // It was added first, so it is at the front. Having been reaped just above, it must leave the
  // list, as a second waitpid would fail and make Join return false.
  w.pids.erase(w.pids.begin());
  EXPECT_TRUE(w.Join());
}

TEST(RaytraceWorkers, AResetStopsOnlyJobsItHasOutstanding)
{
  Workers w("reset");
  ASSERT_EQ(w.ex.OpenBlock("b0", 2, true, w.mutexes), 0);
  uint8_t* slot = KmProjIPCSharedMem::Slot(w.ex.mBlocks[0].file, 0);
  auto state = [&] { return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(slot + 28)).load(); };
  std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(slot + 24)).store(3); // taken by a worker
  std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(slot + 28)).store(2); // posted
  RT rt;
  LogCapture log;
  // Zero has to come first: with nothing outstanding the posted state 2 survives for the second
  // round, which changes it to 5. No worker is running to react, hence the warning in that round.
  for (const int32_t submitted : {0, 1}) {
    rt.mJobBlocks = &w.ex;
    rt.mRemoteJobs = &w.mutexes;
    rt.mRemoteSubmitted = submitted;
    rt.mRemoteDone = 0;
    log.Clear();
    rt.Reset();
    EXPECT_EQ(state(), submitted ? 5u : 2u) << submitted;
    EXPECT_EQ(log.Count("Warning: _KERaytrace::_RemoteProcessing: Some remote jobs probably haven't been stopped!\n"),
              submitted ? 1u : 0u);
  }
}

// Two ke_rt_worker processes over the sample terrain, scaled 2^10.
TEST(RaytraceWorkers, WorkerProcessesTraceTheSampleTerrainLikeALocalRun)
{
  const std::string km = std::string(KE_SOURCE_ROOT) + "/Data/Sdk/Plexa/Voxels/Terrain.km";
  auto db = ke::database::LayerManager::CreateInMemory(ke::database::LayerManager::kMemoryStorageVersion);
  Box3<int> box(true);
  ASSERT_TRUE(ke::database::ImportSceneFile(*db, km.c_str(), &box, nullptr));
  auto core = std::make_unique<_KmProjCore>();
  core->mHeads.Clear();
  auto* head = new _KmVPlotterHead(0);
  core->mHeads.mHeads[0] = head;
  core->mHeads.mCount = 1;
  head->Init(0, nullptr, db.get(), nullptr);
  ASSERT_EQ(head->PrepareRenderLayers(1), 0);
  // The exponent must match the "10" passed to the workers below, which load and scale the terrain
  // themselves.
  head->ScaleByPoT(10);
  Box3<int> content(true);
  head->GetContentAABB(content, 0, 0, true, nullptr, nullptr, false);
  ASSERT_LE(content.min.x, content.max.x);

  // Looking down on the middle from above the highest point.
  const float cx = float((int64_t(content.min.x) + content.max.x) / 2), cz = float((int64_t(content.min.z) + content.max.z) / 2);
  const float y = float(content.max.y) + 0.25f * float(int64_t(content.max.x) - content.min.x);
  // Used for its axes only. Position and frustum are replaced below and point the same way.
  View v(0);
  v.rec.mPosition[0] = cx, v.rec.mPosition[1] = y, v.rec.mPosition[2] = cz;
  const TMatrix3<float> axes(1, 0, 0, 0, 0, -1, 0, 1, 0);
  TVector3<float> fov;
  v.frustum.SetFromCamera(fov, TVector3<float>{cx, y, cz}, axes, 1.0f, 1.0e8f, 1.0f, 1.0f, 1.0f);
  RT::_RaySettings s = Settings(0);
  s.mMaxDistance = 3276800.0f;

  auto local = std::make_unique<RT>(core.get(), nullptr, nullptr, nullptr);
  auto remote = std::make_unique<RT>(core.get(), nullptr, nullptr, nullptr);
  // The local run prepares its materials the way each worker does; the
  // sample sets do not matter without bounces.
  FillSets(*local);
  ASSERT_EQ(local->RenderImage(v.rec, v.frustum, 128, 128, &s), 0);

  Workers w("spawned");
  ASSERT_EQ(w.ex.OpenBlock("b0", 2, true, w.mutexes), 0);
  ASSERT_EQ(w.ex.OpenBlock("b1", 2, true, w.mutexes), 1);
  // Written before the workers are spawned, so the file is there when they look for their parent.
  std::ofstream(w.folder / "owner") << ::getpid() << " 0\n"; // a worker serves only its parent
  for (const char* block : {"b0", "b1"}) {
    std::string folder = w.folder.string();
    const char* argv[] = {KE_RT_WORKER, folder.c_str(), block, km.c_str(), "-", "10", nullptr};
    pid_t pid = -1;
    // Unlike the forked workers above, these start as separate programs and inherit no world, so
    // the scene file and scale are passed as arguments.
    ASSERT_EQ(::posix_spawn(&pid, KE_RT_WORKER, nullptr, nullptr, const_cast<char* const*>(argv), environ), 0);
    w.pids.push_back(pid);
  }
  ASSERT_EQ(remote->RenderImageRemote(v.rec, v.frustum, 128, 128, &s, w.ex, w.mutexes, 60000, 120000), 0);
  // 128 x 128 pixels in tiles of 32 make 4 x 4 jobs.
  EXPECT_EQ(remote->mRemoteDone, 16);
  ExpectSameMaps(*local, *remote);
  w.ex.ReleaseBlocks(2000, 0);
  EXPECT_TRUE(w.Join());
  // Both tracers were built on the core, so they go before it. The database was declared earlier
  // and outlives all three.
  local.reset();
  remote.reset();
  core.reset();
}

} // namespace
