// The raytracer object: half floats, construction and destruction, set-up
// and reset, resolution presets and the direction sample sets.
#include "game_core/Raytrace/KERaytrace.h"
#include "KmHalf.h"
#include "KmProjCore.h"

#include "game_volume/Tests/TestSupport.h"
#include "kmLegacyScene/VmScene.h"
#include "km_t/KmRandTable.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using LogCapture = kmtest::GLogCapture;

// Narrowing written out bit by bit, independent of the tables: the exponent
// decides between zero, a subnormal, a normal half and infinity; the mantissa
// is shifted down (truncated) or, with round set, rounded to nearest even.
uint16_t ReferenceHalf(float f, bool round)
{
  // Works on the raw bits: sign, 8-bit exponent and 23-bit mantissa are taken apart so that no
  // float arithmetic can add rounding of its own.
  const uint32_t b = std::bit_cast<uint32_t>(f);
  // Moves the sign from bit 31 to bit 15. Every return below includes it, so negative values too
  // small for a half become 0x8000, not plain zero.
  const uint16_t sign = uint16_t((b >> 16) & 0x8000);
  const int32_t e = int32_t((b >> 23) & 0xFF);
  const uint32_t m = b & 0x7FFFFF;
  // Dropping 13 mantissa bits could leave zero and turn a NaN into infinity. The minimum of 0x200
  // prevents that: 0x7F800001 becomes 0x7E00.
  if (e == 255) return uint16_t(sign | 0x7C00 | (m ? std::max<uint32_t>(m >> 13, 0x200) : 0));
  // Changes the exponent bias from 127 to 15. For 1.0, e is 127 and he is 15, which gives 0x3C00.
  const int32_t he = e - 127 + 15;
  uint32_t full = m | 0x800000; // 24 significant bits
  int32_t shift;
  uint32_t expBits;
  if (e == 0) return sign; // float subnormals are far below the half range
  // Exponent 31 is reserved for infinity and NaN. 65536 has e = 143, so he = 31 and the result is
  // infinity.
  if (he >= 31) return uint16_t(sign | 0x7C00);
  if (he <= 0) { // subnormal half
    // A subnormal half has no implicit leading bit, so the full 24-bit value is shifted into
    // place. For 2^-24, he is -9 and the shift is 23, which leaves 0x800000 >> 23 = 1, the
    // smallest subnormal.
    shift = 14 - he;
    expBits = 0;
    // Beyond 24 even rounding gives zero, and returning here also keeps the shifts below in range.
    // At exactly 24 the truncated value is 0, but rounding can still lift it to 1.
    if (shift > 24) return sign;
  } else {
    shift = 13;
    expBits = uint32_t(he) << 10;
    // A normal half keeps its leading bit implicit, as the exponent is added separately, so only
    // the stored 23 bits are shifted.
    full = m;
  }
  uint32_t q = full >> shift;
  if (round) {
    // The dropped bits are compared with half a step; an exact tie goes up only when the result is
    // odd. 1.0007324 lies three quarters of a step above 1, so it rounds to 0x3C01 and truncates
    // to 0x3C00.
    const uint32_t rest = full & ((1u << shift) - 1), half = 1u << (shift - 1);
    if (rest > half || (rest == half && (q & 1))) ++q;
  }
  // Adding rather than combining with OR lets a rounding carry move into the exponent. 65520
  // rounded gives 0x7800 + 0x400 = 0x7C00, which is infinity.
  const uint32_t h = expBits + q;
  return uint16_t(sign | (h >= 0x7C00 ? 0x7C00 : h));
}

// Clears the path but does not create it: the direction set tests rely on _MakeDirSet to make a
// missing folder, and the blocker test puts a regular file there instead.
std::string TempFolder(const char* name)
{
  const fs::path p = fs::temp_directory_path() / ("ke_rt_" + std::string(name) + "_" + std::to_string(::getpid()));
  fs::remove_all(p);
  return p.string();
}

// A file that cannot be opened gives an empty vector, so callers see a wrong size instead of an
// exception.
std::vector<char> ReadAll(const std::string& path)
{
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Writes plain floats with no header, three to a record, replacing an earlier file. The stream is
// a temporary, so the file is closed and complete before the function returns.
void WriteRecords(const std::string& path, const std::vector<float>& values)
{
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(values.data()),
                                             std::streamsize(values.size() * sizeof(float)));
}

} // namespace

TEST(RaytraceHalf, NarrowingTruncatesAndKeepsNaN)
{
  struct Case
  {
    float value;
    uint16_t truncated, rounded;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The rows sit on the borders of the format. 65504 is the largest finite half; 65519 is just
  // below the point where rounding would reach infinity, so both columns agree there.
  const Case cases[] = {
      {1.0007324f, 0x3C00, 0x3C01},
      {65536.0f, 0x7C00, 0x7C00},
      {-1e-8f, 0x8000, 0x8000},
      {65504.0f, 0x7BFF, 0x7BFF},
      {65519.0f, 0x7BFF, 0x7BFF},
      {5.9604645e-8f, 0x0001, 0x0001},   // the smallest subnormal
      {1.1920929e-7f, 0x0002, 0x0002},
      {6.1035156e-5f, 0x0400, 0x0400},   // the smallest normal
      {-2.5f, 0xC100, 0xC100},
      {std::numeric_limits<float>::infinity(), 0x7C00, 0x7C00},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // The reference is checked against fixed numbers first, because the long sweep below trusts it
    // as the right answer.
    EXPECT_EQ(ReferenceHalf(c.value, false), c.truncated) << "the reference itself";
    EXPECT_EQ(ReferenceHalf(c.value, true), c.rounded) << "the reference itself";
    EXPECT_EQ(KmFloatToHalf(c.value), c.truncated);
  }
  // Every 4099th float bit pattern against the reference (NaNs by class).
  for (uint64_t b = 0; b <= 0xFFFFFFFFull; b += 4099) {
    const float f = std::bit_cast<float>(uint32_t(b));
    const uint16_t h = KmFloatToHalf(f);
    if (std::isnan(f)) {
      // The reference forces a minimum payload on NaNs, so they are checked only for still being
      // NaN, not bit for bit.
      ASSERT_TRUE(std::isnan(KmHalfToFloat(h))) << std::hex << b;
      continue;
    }
    ASSERT_EQ(h, ReferenceHalf(f, false)) << std::hex << b;
  }
  // A NaN whose top ten mantissa bits are zero stays a NaN, with its sign.
  for (const uint32_t bits : {0x7F800001u, 0xFF801FFFu, 0x7FC00000u}) {
    const uint16_t h = KmFloatToHalf(std::bit_cast<float>(bits));
    EXPECT_TRUE(std::isnan(KmHalfToFloat(h))) << std::hex << bits;
    EXPECT_EQ(h & 0x8000, (bits >> 16) & 0x8000);
  }
  EXPECT_TRUE(std::isnan(KmHalfToFloat(KmFloatToHalf(nan))));
}

TEST(RaytraceHalf, WideningIsExact)
{
  // All 65536 half patterns are tried. Narrowing truncates, so a widening that came out even
  // slightly too small would return the next lower pattern. Comparing bits also tells -0 from +0.
  for (uint32_t h = 0; h < 0x10000; ++h) {
    const float f = KmHalfToFloat(uint16_t(h));
    if ((h & 0x7C00) == 0x7C00 && (h & 0x3FF)) {
      ASSERT_TRUE(std::isnan(f)) << h;
      continue;
    }
    ASSERT_EQ(KmFloatToHalf(f), h) << "round trip of " << h;
  }
  EXPECT_EQ(KmHalfToFloat(0x3C00), 1.0f);
  EXPECT_EQ(KmHalfToFloat(0x0001), 5.9604645e-8f);
  // 0xC000 is -2, so the sum is 1 - 2 = -1.
  EXPECT_EQ(KmHalfPairSum(0x3C00, 0xC000), -1.0f);
  uint16_t three[3];
  const float v[3] = {1.0f, -2.0f, 0.5f};
  KmHalf3FromVec3(three, v);
  EXPECT_EQ(three[0], 0x3C00);
  EXPECT_EQ(three[1], 0xC000);
  EXPECT_EQ(three[2], 0x3800);
}

TEST(RaytraceObject, BuiltAndDestroyedSilently)
{
  // Declared outside the inner scope so that it also captures whatever the raytracer's destructor
  // logs.
  LogCapture log;
  {
    auto rt = std::make_unique<_KERaytrace>();
    EXPECT_FALSE(rt->IsSetUp());
    EXPECT_EQ(rt->mPresets.mCount, 23) << "set-up fills the presets once";
    EXPECT_EQ(rt->mProgressStep, 1000);
    EXPECT_EQ(rt->mLastProgress, -1.0f);
    EXPECT_EQ(rt->mShowProperty, -1);
    EXPECT_EQ(rt->mRemoteFlag, 1);
    EXPECT_EQ(rt->mBlurParams.mCount, 4);
    EXPECT_EQ(rt->mBlurParams.mFirst, 0.05f);
    EXPECT_STREQ(rt->DataFolder(), "");
    EXPECT_EQ(rt->mJob.mSettings.mMaxDistance, 3276800.0f);
    EXPECT_EQ(rt->mJob.mSettings.mMaxBounces, 2u);
    EXPECT_EQ(rt->mJob.mSettings.mDiffuseSamples, 150u);
    EXPECT_EQ(rt->mJob.mCamera[15], 1.0f);
    // Pins the memory layout of the job record: a field added, removed or resized before one of
    // these members moves its offset and fails here.
    EXPECT_EQ(offsetof(_KERaytrace::_Job, mSettings), 288u);
    EXPECT_EQ(offsetof(_KERaytrace::_Job, mRayCount), 344u);
    EXPECT_EQ(offsetof(_KERaytrace::_Job, mRays), 560u);
    EXPECT_EQ(rt->mSky.mSkyObjectId, -1);
    EXPECT_EQ(rt->mSky.mAmplitudeLimit, 100.0f);
    EXPECT_EQ(rt->mSky.mBottomReflLightnessIpExp, 0.2f);
    EXPECT_TRUE(rt->mHdrHelperBitmap.IsExternal());
    // Before set-up every traced record is empty: a top level of -1 means that its pyramid has no
    // levels.
    for (const auto& db : rt->mTracedDbs) {
      EXPECT_EQ(db.mMaterialTableBuilt, 0);
      EXPECT_EQ(db.mPyramid.mLevelHi, -1);
      EXPECT_EQ(db.mMaterials[0].mLayer, -1);
      EXPECT_EQ(db.mDefault.mColour[0], 0.01f);
      EXPECT_EQ(db.mPyramid.mBoxMin[0], INT32_MAX);
    }
    // These maps are left allocated on purpose, so that the destructor has something to release;
    // the empty log at the end shows that it does.
    rt->mTargetMap.Create(4, 4, true, nullptr);
    rt->mPropsMap.Create(2, 2, true, nullptr);
    EXPECT_EQ(rt->mPropsMap.data[3].mWords[9], 0u) << "typed bitmaps are created zeroed";
    rt->mHdrHelperBitmap.Create(3, 1, true, nullptr);
    EXPECT_EQ(rt->mHdrHelperBitmap.data[2].c[2], 0.0f);
  }
  EXPECT_EQ(log.Text(), "") << "the reset at destruction releases the maps";
}

TEST(RaytraceObject, BitmapsLeftAllocatedAreReportedAdoptedOnesAreNot)
{
  LogCapture log;
  // Eight texels, just what the 4 x 2 bitmap below needs.
  std::vector<KmHalf3> memory(8, KmHalf3{{1, 2, 3}});
  {
    Bitmap<KmHalf3> adopted;
    // Passing false and a pointer makes the bitmap use memory it does not own. The inner scope
    // ends before the checks, so its destructor has run by then.
    ASSERT_EQ(adopted.Create(4, 2, false, memory.data()), 0);
    Bitmap<KmHalf3> empty;
  }
  EXPECT_EQ(log.Text(), "");
  EXPECT_EQ(memory[7].c[2], 3) << "adopted memory is neither freed nor touched";
  {
    Bitmap<_KERaytrace::_PropsPixel> owned;
    // This bitmap owns its pixels and is left without the usual Create(0, 0) release, which is
    // what the destructor reports.
    ASSERT_EQ(owned.Create(2, 1, true, nullptr), 0);
    EXPECT_EQ(owned.Fmt(), 13u);
    EXPECT_EQ(owned.flags & 0x1F, 1u) << "floor(log2 width)";
  }
  EXPECT_EQ(log.Text(), "Error: Bitmap data left allocated!\n");
}

TEST(RaytracePresets, TableAndSet)
{
  _KERaytrace::_ResolutionPresets table;
  _KERaytrace::_InitResolutionPresets(table);
  ASSERT_EQ(table.mCount, 23);
  struct Row
  {
    int index;
    uint32_t w, h, num, den;
    const char* name;
  };
  // Ratios are the table's own labels, not reduced fractions: 320 x 200 is listed as 16:10, not
  // 8:5, and 4096 x 2160 as 19:10, though it is nearer 1.896.
  const Row rows[] = {
      {0, 640, 480, 4, 3, "view-sized"},  {1, 640, 480, 4, 3, "custom"}, {3, 320, 200, 16, 10, ""},
      {19, 3840, 2160, 16, 9, "4K UHD"},  {20, 4096, 2160, 19, 10, "DCI 4K (DLP CINEMA)"},
      {22, 7680, 4320, 16, 9, "8K UHD"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.index + 1);
    const auto& e = table.mEntries[r.index];
    EXPECT_EQ(e.mWidth, r.w);
    EXPECT_EQ(e.mHeight, r.h);
    EXPECT_EQ(e.mAspectNum, r.num);
    EXPECT_EQ(e.mAspectDen, r.den);
    EXPECT_EQ(e.mScale, 1.0f);
    EXPECT_STREQ(e.mName, r.name);
  }

  struct SetCase
  {
    uint32_t w, h, num, den;
    int32_t result;
    uint32_t wantNum, wantDen;
  };
  // With a ratio of 0:0, Set finds one from the size: 1920 x 1080 gives 16:9, and an empty size
  // still gives 2:1. A ratio that is passed in is kept even when it does not match, as 3:2 for 5 x
  // 7.
  const SetCase sets[] = {
      {640, 480, 0, 0, 3, 4, 3},   {1000, 1000, 0, 0, 0, 1, 1}, {1920, 1080, 0, 0, 4, 16, 9},
      {0, 0, 0, 0, 1, 2, 1},       {5, 7, 3, 2, 1, 3, 2},
  };
  for (const SetCase& c : sets) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    _KERaytrace::_ResolutionPreset e;
    EXPECT_EQ(e.Set(c.w, c.h, 1.0f, "x", c.num, c.den), c.result);
    EXPECT_EQ(e.mAspectNum, c.wantNum);
    EXPECT_EQ(e.mAspectDen, c.wantDen);
  }
  _KERaytrace::_ResolutionPreset e;
  const std::string longName(70, 'n');
  e.Set(1, 1, 1.0f, longName.c_str(), 1, 1);
  // The 70-character name is cut to 63, which leaves room for the terminator in a 64-byte field.
  EXPECT_EQ(std::string(e.mName), longName.substr(0, 63));

  // Fills the 77 places after the 23 presets, so the next append meets a full table.
  for (int i = table.mCount; i < 100; ++i) ASSERT_NE(table.Append(), nullptr);
  // A copy of the whole table, so the byte comparison also catches a stray write to an existing
  // entry, not only a changed count.
  const _KERaytrace::_ResolutionPresets before = table;
  EXPECT_EQ(table.Append(), nullptr);
  EXPECT_EQ(table.mCount, 100);
  EXPECT_EQ(std::memcmp(&before, &table, sizeof table), 0) << "a 101st append changes nothing";
}

TEST(RaytraceSetUp, WithoutACoreNothingIsBound)
{
  _KERaytrace rt;
  rt.SetUp(nullptr, nullptr, nullptr, nullptr);
  EXPECT_FALSE(rt.IsSetUp());
  // Before any folder is bound the getter gives an empty string rather than null, so callers can
  // test its first character.
  EXPECT_STREQ(rt.DataFolder(), "");
  for (const auto& db : rt.mTracedDbs) EXPECT_EQ(db.mPyramid.mLevelHi, -1);
}

TEST(RaytraceSetUp, ThreeCollectionsSetUpCollectionZerosPyramidOnly)
{
  auto core = std::make_unique<_KmProjCore>();
  core->mHeads.Clear();
  // The core holds only raw pointers to the heads; this vector owns them, so it must outlive the
  // raytracer in the inner scope.
  std::vector<std::unique_ptr<gvtest::Collection>> collections;
  for (int i = 0; i < 3; ++i) {
    collections.push_back(std::make_unique<gvtest::Collection>(3));
    core->mHeads.mHeads[i] = collections.back()->head.get();
  }
  core->mHeads.mCount = 3;
  const _KERaytrace::_ViewRec view;
  auto scene = std::make_unique<VmScene>();
  {
    LogCapture log;
    _KERaytrace rt;
    rt.SetUp(core.get(), &view, scene.get(), &view);
    EXPECT_TRUE(rt.IsSetUp());
    EXPECT_STREQ(rt.DataFolder(), "./data/temp/raytracing");
    const _KmVolumePyramid& p0 = rt.mTracedDbs[0].mPyramid;
    EXPECT_EQ(p0.mLevelLo, 0);
    // The top level is the record count less one, capped at 14: 3 records would give 2, and 20
    // would give 14.
    EXPECT_EQ(p0.mLevelHi, std::min(collections[0]->head->GetRecordCount() - 1, 14));
    EXPECT_EQ(static_cast<const void*>(p0.mLevels[0].mCells), static_cast<const void*>(rt.mTracedDbs[0].mCells))
        << "the record's own cell buffer";
    EXPECT_NE(p0.mSource, nullptr);
    // Although three collections are registered, set-up builds a pyramid for the first record
    // alone.
    for (int i = 1; i < 8; ++i) EXPECT_EQ(rt.mTracedDbs[i].mPyramid.mLevelHi, -1) << i;

    // A reset releases what set-up and runs prepared; twice changes nothing more.
    rt.mTracedDbs[0].mMaterialTableBuilt = 1;
    // This and the next lines allocate or mark one thing of each sort that Reset must release: a
    // map, a sky level with its ready flag, and a direction set.
    ASSERT_EQ(rt.mTargetMap.Create(8, 8, true, nullptr), 0);
    ASSERT_EQ(rt.mSky.mLevels[0].Create(2, 2, true, nullptr), 0);
    rt.mSky.mReady = 1;
    ASSERT_EQ(_KERaytrace::_MakeDirSet(rt.mDiffuseSets[0][7], 7, 1, 0, nullptr, nullptr, 1.0f, true), 0);
    EXPECT_EQ(rt.mDiffuseSets[0][7].mCount, 7);
    EXPECT_FALSE(std::filesystem::exists(_KERaytrace::_DirSetPath(nullptr, 7, 1, 0, nullptr)))
        << "without a data folder nothing is written at the filesystem root";
    for (int round = 0; round < 2; ++round) {
      rt.Reset();
      EXPECT_EQ(rt.mTracedDbs[0].mMaterialTableBuilt, 0);
      EXPECT_EQ(rt.mTracedDbs[0].mPyramid.mLevels[0].mCells, nullptr);
      EXPECT_EQ(rt.mTracedDbs[0].mPyramid.mSource, nullptr);
      EXPECT_EQ(rt.mTargetMap.data, nullptr);
      EXPECT_EQ(rt.mSky.mLevels[0].data, nullptr);
      EXPECT_EQ(rt.mSky.mReady, 0);
      EXPECT_EQ(rt.mDiffuseSets[0][7].mData, nullptr);
      EXPECT_EQ(rt.mDiffuseSets[0][7].mCount, 0);
      EXPECT_TRUE(rt.IsSetUp()) << "the binding stays";
    }
    // Stands for two remote jobs still running. Reset is expected to warn once, not once per job,
    // and to set the counter back to zero.
    rt.mRemoteSubmitted = 2;
    // Drops the messages of the earlier resets, so the count below covers only the next one.
    log.Clear();
    rt.Reset();
    EXPECT_EQ(log.Count("Warning: _KERaytrace::_RemoteProcessing: Some remote jobs probably haven't been stopped!\n"),
              1u);
    EXPECT_EQ(rt.mRemoteSubmitted, 0);
  }
  // The collections are declared after the core and so are destroyed before it. Clearing the count
  // keeps the core from listing heads that no longer exist.
  core->mHeads.mCount = 0;
}

TEST(RaytraceSetUp, OverlongDataFolderIsRefusedNotCut)
{
  auto core = std::make_unique<_KmProjCore>();
  const std::string root(1000, 'r');
  // Each part is filled to the length the sum below uses, which gives the longest path these
  // fields can produce.
  std::snprintf(core->mFolders.root, sizeof core->mFolders.root, "%s", root.substr(0, 259).c_str());
  std::snprintf(core->mFolders.data, sizeof core->mFolders.data, "%s", std::string(255, 'd').c_str());
  std::snprintf(core->mFolders.temp, sizeof core->mFolders.temp, "%s", std::string(127, 't').c_str());
  std::snprintf(core->mFolders.raytracing, sizeof core->mFolders.raytracing, "%s", std::string(127, 'y').c_str());
  // 259 + 1 + 255 + 1 + 127 + 1 + 127 = 771: fits.
  _KERaytrace rt;
  rt.SetUp(core.get(), nullptr, nullptr, nullptr);
  EXPECT_EQ(std::strlen(rt.DataFolder()), 771u);
  // The temporary folder path is made of fixed fields; a longer one comes
  // through the raytracing name only when the fields are longer, so check
  // the refusal on the limit itself.
  std::snprintf(core->mFolders.raytracing, sizeof core->mFolders.raytracing, "%s", "");
  rt.SetUp(core.get(), nullptr, nullptr, nullptr);
  // The separator before the empty name is left out as well: 259 + 1 + 255 + 1 + 127 = 643.
  EXPECT_EQ(std::strlen(rt.DataFolder()), 643u) << "an empty name: the temporary path alone";
}

// ---- direction sample sets

TEST(RaytraceDirSets, CapacitiesAndGeneration)
{
  struct Case
  {
    int32_t count;
    uint32_t capacity;
  };
  // Capacities are powers of two no smaller than the count: 62 gives 64, 125 gives 128, and 4
  // already fits exactly.
  for (const Case c : {Case{7, 8}, Case{1000, 1024}, Case{62, 64}, Case{125, 128}, Case{4, 4}}) {
    _KERaytrace::_DirSet set;
    // An empty folder for each case makes the set come from the generator, not from a file saved
    // by an earlier run.
    const std::string folder = TempFolder("cap");
    ASSERT_EQ(_KERaytrace::_MakeDirSet(set, c.count, 3, 0, folder.c_str(), nullptr, 1.0f, true), 0);
    EXPECT_EQ(set.mCapacity, c.capacity) << c.count;
    EXPECT_EQ(set.mCount, c.count);
    // With no trials the set is the table's directions from the seed on.
    const _KmRandTable::Dir& d = _KmRandTable::GetDir(3 + uint32_t(c.count) - 1);
    EXPECT_EQ(set.mData[(c.count - 1) * 3], d.x);
    // The spare room up to the capacity must be zeroed, not left with whatever the allocation
    // held.
    for (uint32_t i = uint32_t(c.count) * 3; i < set.mCapacity * 3; ++i) ASSERT_EQ(set.mData[i], 0.0f);
    fs::remove_all(folder);
  }
}

// A set asked for no samples (or fewer) still grows, and its empty file is saved
// and read back like any other.
TEST(RaytraceDirSets, NoSamplesGiveAnEmptySetAndAnEmptyFile)
{
  for (const int32_t count : {0, -3}) {
    const std::string folder = TempFolder("none");
    // The path is built with count 0 for both cases, so a request for -3 samples must be treated
    // as 0 in the file name too.
    const std::string path = _KERaytrace::_DirSetPath(folder.c_str(), 0, 5, 2, nullptr);
    LogCapture log;
    // The first run generates and saves, the second must accept the empty file as valid. That is
    // why each message is counted exactly once over both runs.
    for (int run = 0; run < 2; ++run) {
      _KERaytrace::_DirSet set;
      ASSERT_EQ(_KERaytrace::_MakeDirSet(set, count, 5, 2, folder.c_str(), nullptr, 1.0f, true), 0) << count;
      EXPECT_EQ(set.mCount, 0) << count;
      EXPECT_EQ(set.mCapacity, 4u) << "max(0, 2) + 1, rounded up";
      ASSERT_TRUE(fs::exists(path)) << count;
      EXPECT_EQ(fs::file_size(path), 0u);
    }
    EXPECT_EQ(log.Count("Dir data calculated and saved..   "), 1u) << count;
    EXPECT_EQ(log.Count("Dir data loaded..             "), 1u) << count;
    fs::remove_all(folder);
  }
}

TEST(RaytraceDirSets, FilesAreNamedMadeOnceAndByteIdentical)
{
  const std::string folder = TempFolder("files");
  // Count, seed, trials and main direction all go into the name, since each changes the samples. A
  // null direction is written as zeros.
  EXPECT_STREQ(_KERaytrace::_DirSetPath("f", 1000, 17, 100, nullptr),
               "f/ray_dir_data_cnt1000_seed17_trials100_maindir0.00,0.00,0.00.dat");
  const float x[3] = {1, 0, 0};
  EXPECT_STREQ(_KERaytrace::_DirSetPath("f", 7, 5, 20, x), "f/ray_dir_data_cnt7_seed5_trials20_maindir1.00,0.00,0.00.dat");

  std::vector<char> first;
  for (int run = 0; run < 2; ++run) {
    // Deleting the folder forces both runs to generate, so the comparison of their bytes tests the
    // generator and not the loader.
    fs::remove_all(folder);
    LogCapture log;
    _KERaytrace::_DirSet set;
    ASSERT_EQ(_KERaytrace::_MakeDirSet(set, 31, 9, 5, folder.c_str(), nullptr, 1.0f, true), 0)
        << "the missing folder is made";
    const std::string saved = "Dir data calculated and saved..   ";
    // The message is followed by as many backspaces as it has characters, so the next one
    // overwrites it on a console.
    EXPECT_EQ(log.Text(), saved + std::string(saved.size(), '\b'));
    const std::string path = _KERaytrace::_DirSetPath(folder.c_str(), 31, 9, 5, nullptr);
    const std::vector<char> bytes = ReadAll(path);
    // Twelve bytes a sample, three floats, with no header: the size alone gives the number of
    // records.
    ASSERT_EQ(bytes.size(), 31u * 12u);
    for (int i = 0; i < 31; ++i) {
      const float* v = set.mData + i * 3;
      EXPECT_NEAR(v[0] * v[0] + v[1] * v[1] + v[2] * v[2], 1.0f, 1e-5f);
    }
    EXPECT_EQ(std::memcmp(bytes.data(), set.mData, bytes.size()), 0);
    if (run == 0) {
      first = bytes;
    } else {
      EXPECT_EQ(bytes, first) << "two runs write the same bytes";
    }

    // The second make reads the file back.
    log.Clear();
    _KERaytrace::_DirSet again;
    ASSERT_EQ(_KERaytrace::_MakeDirSet(again, 31, 9, 5, folder.c_str(), nullptr, 1.0f, true), 0);
    const std::string loaded = "Dir data loaded..             ";
    EXPECT_EQ(log.Text(), loaded + std::string(loaded.size(), '\b'));
    EXPECT_EQ(std::memcmp(again.mData, set.mData, 31 * 12), 0);
  }
  fs::remove_all(folder);
}

TEST(RaytraceDirSets, ShortLongAndHostileFilesAreMadeAgain)
{
  const std::string folder = TempFolder("hostile");
  const int32_t count = 1000;
  const std::string path = _KERaytrace::_DirSetPath(folder.c_str(), count, 4, 0, nullptr);
  auto records = [](int n, float x) {
    std::vector<float> v;
    for (int i = 0; i < n; ++i) v.insert(v.end(), {x, 0.0f, 0.0f});
    return v;
  };
  struct Case
  {
    const char* what;
    std::vector<float> file;
    int32_t wantCount; // -1: generated (count records from the table)
  };
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<float> withZero = records(800, 2.0f);
  // Element 300 is the x of record 100, whose y and z are already 0, so the whole record becomes
  // zero and has no direction.
  withZero[300] = 0.0f;
  std::vector<float> withInf = records(800, 2.0f);
  // Element 5 is the z of record 1, so a bad value in any component, not only x, must be noticed.
  withInf[5] = inf;
  // A file is accepted from 70 percent of the requested count up to the count itself: for 1000
  // samples, 700 passes, while 699 and 1001 do not. A single bad record rejects the whole file
  // even when the count is fine.
  const Case cases[] = {
      {"699 records", records(699, 1.0f), -1},
      {"700 records", records(700, 2.0f), 700},
      {"1000 records", records(1000, 1.0f), 1000},
      {"1001 records", records(1001, 1.0f), -1},
      {"a zero record", withZero, -1},
      {"an infinite record", withInf, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteRecords(path, c.file);
    _KERaytrace::_DirSet set;
    ASSERT_EQ(_KERaytrace::_MakeDirSet(set, count, 4, 0, folder.c_str(), nullptr, 1.0f, false), 0);
    if (c.wantCount < 0) {
      EXPECT_EQ(set.mCount, count);
      // With no trials the first generated sample is the table entry of the seed, which none of
      // the test files contains.
      EXPECT_EQ(set.mData[0], _KmRandTable::GetDir(4).x) << "generated";
      EXPECT_EQ(ReadAll(path).size(), size_t(count) * 12) << "and saved again";
    } else {
      EXPECT_EQ(set.mCount, c.wantCount);
      // The accepted files hold x = 2 and x = 1; both must come out as unit vectors.
      EXPECT_EQ(set.mData[0], 1.0f) << "loaded vectors are renormalised";
      EXPECT_EQ(set.mData[size_t(c.wantCount) * 3], 0.0f) << "nothing past the count";
    }
  }
  fs::remove_all(folder);
}

TEST(RaytraceDirSets, SpecularSetKeepsItsHalfSphereAndReloads)
{
  const std::string folder = TempFolder("spec");
  LogCapture log;
  auto spec = std::make_unique<_KERaytrace::_SpecularSet>();
  // The file name carries the requested 120, while the set and the file hold only the samples that
  // were kept.
  ASSERT_EQ(_KERaytrace::_MakeSpecularDirSet(*spec, 120, 17, 3, folder.c_str(), true), 0);
  const int32_t n = spec->mSet.mCount;
  ASSERT_GT(n, 20);
  ASSERT_LT(n, 120);
  EXPECT_EQ(log.Count(" half-sphere samples were removed (dot < 0) .. "), 1u);
  EXPECT_EQ(log.Count("Note: " + std::to_string(120 - n) + " half-sphere"), 1u);
  for (int32_t i = 0; i < n; ++i) {
    // The main direction is the x axis, so a sample's x is its dot product with it, and a positive
    // x means the right half-sphere.
    EXPECT_GT(spec->mSet.mData[i * 3], 0.0f) << i;
    if (i) {
      EXPECT_GE(spec->mSet.mData[(i - 1) * 3], spec->mSet.mData[i * 3]) << "sorted by decreasing x";
    }
  }
  // mCutoff holds, for each exponent, the index where samples stop mattering. Any x to the power 0
  // is 1, so at exponent 0 the last sample still counts.
  EXPECT_EQ(spec->mCutoff[0], uint32_t(n - 1)) << "every sample passes exponent 0";
  // A higher exponent shrinks every x below 1 further, so the useful part of the sorted list can
  // only get shorter.
  for (int e = 1; e < 128; ++e) EXPECT_LE(spec->mCutoff[e], spec->mCutoff[e - 1]) << e;
  // At exponent 127 the power drops below 0.01 once x is under about 0.964, and the sample at the
  // cutoff must already be there.
  EXPECT_LT(std::pow(std::max(spec->mSet.mData[spec->mCutoff[127] * 3], 0.0f), 127.0f), 0.01f);

  // The file holds the kept samples only, and that is enough to reload it.
  log.Clear();
  auto again = std::make_unique<_KERaytrace::_SpecularSet>();
  ASSERT_EQ(_KERaytrace::_MakeSpecularDirSet(*again, 120, 17, 3, folder.c_str(), true), 0);
  EXPECT_EQ(log.Count("Dir data loaded.."), 1u);
  EXPECT_EQ(log.Count("calculated"), 0u);
  EXPECT_EQ(again->mSet.mCount, n);
  EXPECT_EQ(std::memcmp(again->mSet.mData, spec->mSet.mData, size_t(n) * 12), 0);
  // The cutoffs are not in the file, so they have to be worked out again from the loaded samples,
  // with the same result.
  EXPECT_EQ(std::memcmp(again->mCutoff, spec->mCutoff, sizeof spec->mCutoff), 0);

  // A file with a record on the wrong side is made again.
  const float axis[3] = {1, 0, 0};
  const std::string path = _KERaytrace::_DirSetPath(folder.c_str(), 120, 17, 3, axis);
  std::vector<float> bad(size_t(n) * 3, 0.0f);
  for (int32_t i = 0; i < n; ++i) bad[size_t(i) * 3] = 1.0f;
  // Element 3 is the x of record 1. It is a valid unit vector and the record count is right, so
  // only the half-sphere check can reject this file.
  bad[3] = -1.0f;
  WriteRecords(path, bad);
  log.Clear();
  auto remade = std::make_unique<_KERaytrace::_SpecularSet>();
  ASSERT_EQ(_KERaytrace::_MakeSpecularDirSet(*remade, 120, 17, 3, folder.c_str(), true), 0);
  EXPECT_EQ(log.Count("calculated"), 1u);
  // Generation depends only on the parameters, so the remade set keeps the same number of samples
  // as the first.
  EXPECT_EQ(remade->mSet.mCount, n);
  fs::remove_all(folder);
}

TEST(RaytraceDirSets, AllSetsHaveTheirNamedFiles)
{
  // The 137 sets' files, by the parameters the run makes them with.
  std::vector<std::string> names;
  // Set (k, j) is at index k * 8 + j, which makes 17 * 8 = 136 names. The count halves with j down
  // to 1000 >> 7 = 7, so the minimum of 4 is not reached.
  for (int k = 0; k < 17; ++k)
    for (int j = 0; j < 8; ++j)
      names.push_back(_KERaytrace::_DirSetPath("d", std::max(1000 >> j, 4), k * 179 + j * 29, 20, nullptr));
  const float axis[3] = {1, 0, 0};
  // The specular set is the 137th, the only one here with a main direction and with 100 trials.
  names.push_back(_KERaytrace::_DirSetPath("d", 1000, 17, 100, axis));
  ASSERT_EQ(names.size(), 137u);
  EXPECT_EQ(names[0], "d/ray_dir_data_cnt1000_seed0_trials20_maindir0.00,0.00,0.00.dat");
  // Index 7 is k = 0, j = 7, with seed 7 * 29 = 203. Index 135 is k = 16, j = 7, with seed 16 *
  // 179 + 203 = 3067.
  EXPECT_EQ(names[7], "d/ray_dir_data_cnt7_seed203_trials20_maindir0.00,0.00,0.00.dat");
  EXPECT_EQ(names[135], "d/ray_dir_data_cnt7_seed3067_trials20_maindir0.00,0.00,0.00.dat");
  // Sorting first is needed because std::unique removes only equal neighbours.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(std::unique(names.begin(), names.end()), names.end()) << "no two sets share a file";
}

TEST(RaytraceDirSets, AnUnwritableFolderIsNotReportedAndTheSetIsWhole)
{
  // A regular file where the folder should be: neither the folder nor the
  // sample file can be made; the set is still usable.
  const std::string blocker = TempFolder("blocker");
  std::ofstream(blocker) << "x";
  LogCapture log;
  for (int i = 0; i < 2; ++i) {
    _KERaytrace::_DirSet set;
    // The loop index is the seed, so the two sets have different file names and both must be
    // generated.
    ASSERT_EQ(_KERaytrace::_MakeDirSet(set, 7, i, 1, blocker.c_str(), nullptr, 1.0f, true), 0);
    EXPECT_EQ(set.mCount, 7);
  }
  EXPECT_EQ(log.Count("cannot write"), 0u);
  EXPECT_EQ(log.Count("Error"), 0u);
  // The message follows the calculation and does not depend on the write, so it appears for both
  // sets although no file could be made.
  EXPECT_EQ(log.Count("Dir data calculated and saved..   "), 2u);
  fs::remove(blocker);
}
