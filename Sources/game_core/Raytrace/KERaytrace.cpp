/*
 * Sets up and tears down the raytracer's state and fills its table of resolution presets. The
 * constructor runs SetUp, which borrows the project core, world and view, attaches a colour source
 * and pyramid to the traced databases whose plotter heads have records, and composes the data
 * folder path. Reset goes the other way: it asks outstanding remote jobs to stop, then drops the
 * borrowed job pointers and releases databases, sky, sample sets and bitmaps. The destructor runs
 * it too, so releasing has to tolerate members that are already empty.
 */
#include "KERaytrace.h"

#include "KmGameCoreStatics.h"
#include "KmProjCore.h"

#include "LegacyGraphics/LegacyBitmapImpl.h"
#include "kmLegacyScene/VmScene.h"
#include "km_t/TLogStream.h"

#include <cmath>
#include <cstring>

template struct Bitmap<_KERaytracePropsPixel>;

namespace {

constexpr size_t kDataFolderMax = sizeof(_KERaytrace::mDataFolder) - 1; // 1027 characters

void LogLine(uint16_t attr, const char* text)
{
  gLog.SetAttr(attr);
  gLog << text;
  gLog.SetAttr(KM_ATTR_GREY);
}

} // namespace

// ---- records

_KERaytrace::_Job::_Job()
{
  // Runs after the members' own initialisers and wipes them, padding included, so every non-zero
  // default has to be set below. That is why mSettings is assigned afresh. The loop writes
  // elements 0, 5, 10 and 15, the diagonal of a 4 x 4 matrix.
  std::memset(static_cast<void*>(this), 0, sizeof *this);
  for (int i = 0; i < 4; ++i) mCamera[i * 5] = 1.0f;
  mSettings = _RaySettings{};
  mSettings.mMaxDistance = 3276800.0f;
  mSettings.mMaxBounces = 2;
  mSettings.mSurfaceWeight = 1.0f;
  mSettings.mDiffuseSamples = 150;
  mSettings.mSpecularSamples = 150;
}

void _KERaytrace::_DirSet::Free()
{
  // Clearing the pointer makes a second call harmless; the raytracer's destructor frees the
  // specular set again after Reset.
  if (mData) {
    std::memset(mData, 0, size_t(mCapacity) * 12);
    delete[] mData;
  }
  mData = nullptr;
  mCapacity = 0;
  mCount = 0;
}

_KERaytrace::_TracedDb::_TracedDb()
{
  // The range 0..-1 is empty, so the pyramid starts without levels.
  mPyramid.Init(_KmVolumePyramid::PackRange(0, -1));
  Reset();
}

_KERaytrace::_TracedDb::~_TracedDb()
{
  ReleasePyramid();
  Reset();
  mPyramid.Reset();
}

void _KERaytrace::_TracedDb::Reset()
{
  mDefault = _Material{};
  mDefault.mColour[0] = mDefault.mColour[1] = mDefault.mColour[2] = 0.01f;
  mDefault.mParam = 1.0f;
  mMaterialCount = 0;
  for (_Material& m : mMaterials) m = _Material{};
  mSand = mBedrock = mMortar = -1;
  mMatRatio = 0;
  mMaterialTableBuilt = 0;
}

void _KERaytrace::_TracedDb::ReleasePyramid()
{
  // The pyramid's Reset leaves its region part alone, so that is cleared by hand. mSource must be
  // nulled before the optional is reset, since it points into it.
  mPyramid.Reset();
  mPyramid.mSource = nullptr;
  std::memset(mPyramid.mSourceArgs, 0, sizeof mPyramid.mSourceArgs);
  mPyramid.mLevelShift = 0;
  mSource.reset();
}

// ---- the object

_KERaytrace::_KERaytrace(_KmProjCore* core, const void* second, VmScene* world, const _ViewRec* view)
{
  mHdrHelperBitmap.Create(0, 0, false, nullptr);
  mSky.Reset();
  mRunTimer.GetElapsedUs();
  SetUp(core, second, world, view);
}

_KERaytrace::~_KERaytrace()
{
  Reset();
  mRunTimer.mName.Release();
  mSpecular.mSet.Free();
  // The members' own destructors do the rest in reverse order: the sample
  // sets, the sky levels, the maps (each reports pixels still owned), the
  // traced-database records and the text handles.
}

void _KERaytrace::SetUp(_KmProjCore* core, const void* second, VmScene* world, const _ViewRec* view)
{
  mView = view;
  mProjCore = core;
  mSecond = second;
  mWorld = world;
  if (world)
    for (int i = 0; i < 4; ++i) mWorldBlocks[i] = world->GetCollection(i);
  // Filled only while empty, so another SetUp doesn't append the rows twice.
  if (mPresets.mCount == 0) _InitResolutionPresets(mPresets);

  if (core) {
    mJobBlocks = &core->mJobExchange;
    mRemoteJobs = &core->mMutexTable;
  }
  if (core) {
    for (const int32_t c : {0, 3}) {
      if (c >= core->mHeads.mCount) continue;
      _KmVPlotterHead* head = core->mHeads.mHeads[c];
      if (!head || head->GetRecordCount() < 1) continue;
      _TracedDb& db = mTracedDbs[c];
      db.mPyramid.Reset();
      // Far hits are whole groups, cells or BTs: the pyramid answers up to
      // three levels above the coarsest pen.
      db.mSource.emplace(*head, 3);
      _KmVolumePyramid& p = db.mPyramid;
      // The source keeps a reference to the head, so the head must stay alive until
      // ReleasePyramid.
      p.mSource = &*db.mSource;
      std::memset(p.mSourceArgs, 0, sizeof p.mSourceArgs);
      p.mLevelShift = p.mSource->GetLevelInfo(0, 0, 0).levelShift;
      // Minimum above maximum is an empty box, which ClampAxis takes as no limit.
      p.mBoxMax[0] = p.mBoxMax[1] = p.mBoxMax[2] = INT32_MIN;
      p.mBoxMin[0] = p.mBoxMin[1] = p.mBoxMin[2] = INT32_MAX;
      std::memset(p.mStats, 0, sizeof p.mStats);
      // The record's own LODs only: a hit above them is resolved from the source, uncached.
      p.Init(_KmVolumePyramid::PackRange(0, head->GetRecordCount() - 1), db.mCells);
    }
  }

  mDataFolder[0] = 0;
  if (core) {
    const char* temp = core->mFolders.TempPath();
    const char* name = core->mFolders.raytracing;
    const size_t tempLen = std::strlen(temp);
    const size_t nameLen = strnlen(name, sizeof core->mFolders.raytracing);
    // The extra 1 is the slash: a 4-character temp path and a 3-character name make 8. An empty
    // name adds no slash.
    const size_t total = nameLen ? tempLen + 1 + nameLen : tempLen;
    // A cut path would name another folder: an over-long one leaves none, silently, as
    // without a project core.
    if (total <= kDataFolderMax) {
      std::memcpy(mDataFolder, temp, tempLen);
      if (nameLen) {
        mDataFolder[tempLen] = '/';
        std::memcpy(mDataFolder + tempLen + 1, name, nameLen);
      }
      mDataFolder[total] = 0;
    }
  }
}

void _KERaytrace::Reset()
{
  // Only this raytracer's outstanding jobs are asked to stop: with none, a worker's slots are left alone.
  if (mRemoteDone < mRemoteSubmitted) {
    _RemoteProcessing(1);
    LogLine(KM_ATTR_YELLOW,
            "Warning: _KERaytrace::_RemoteProcessing: Some remote jobs probably haven't been stopped!\n");
  }
  // Cleared only after the stop request above, which needs the counts to see that jobs are
  // outstanding.
  mRemoteSubmitted = mRemoteDone = 0;
  mRemoteJobs = mJobBlocks = nullptr;
  std::memset(mRemoteState, 0, sizeof mRemoteState);
  mRemoteStateFlag = 0;
  mTextA.Release();
  mTextB.Release();

  for (_TracedDb& db : mTracedDbs) {
    db.ReleasePyramid();
    db.Reset();
  }
  mSky.Release();
  for (auto& group : mDiffuseSets)
    for (_DirSet& set : group) set.Free();
  mSpecular.mSet.Free();
  std::memset(mSpecular.mCutoff, 0, sizeof mSpecular.mCutoff);

  mTargetMap.Create(0, 0, true, nullptr);
  mHelperBitmap.Create(0, 0, true, nullptr);
  mPropsMap.Create(0, 0, true, nullptr);
  mHdrHelperBitmap.Create(0, 0, true, nullptr);
}

_KERaytrace* KmGetRaytrace()
{
  // Null once the statics are gone, so callers have to check.
  KmGameCoreStatics* s = KmGameCoreStatics::GetIfAlive();
  return s ? &s->mRaytrace : nullptr;
}

// ---- resolution presets

namespace {

struct StandardAspect
{
  uint32_t num, den;
};
constexpr StandardAspect kStandardAspects[] = {{1, 1}, {2, 1}, {3, 2}, {4, 3}, {16, 9}, {16, 10}, {9, 5}, {19, 10}};

} // namespace

int32_t _KERaytrace::_ResolutionPreset::Set(uint32_t width, uint32_t height, float scale, const char* name,
                                            uint32_t aspectNum, uint32_t aspectDen)
{
  mWidth = width;
  mHeight = height;
  mAspectNum = aspectNum;
  mAspectDen = aspectDen;
  mScale = scale;
  const size_t n = name ? strnlen(name, sizeof mName - 1) : 0;
  if (n) std::memcpy(mName, name, n);
  mName[n] = 0;
  // One non-zero part is enough to keep the caller's aspect, and the result is then a plain 1.
  // Otherwise the row nearest in height / width is taken and its index returned: 1280 x 1024 gives
  // 0.8, closest to 3/4, so 4:3 at index 3. On a tie the earlier row wins.
  if (aspectNum != 0 || aspectDen != 0) return 1;

  const float ratio = float(height) / float(width > 0 ? width : 1);
  int32_t best = 0;
  float bestDiff = 0.0f;
  for (int32_t i = 0; i < int32_t(std::size(kStandardAspects)); ++i) {
    const float diff = std::fabs(ratio - float(kStandardAspects[i].den) / float(kStandardAspects[i].num));
    if (i == 0 || diff < bestDiff) {
      best = i;
      bestDiff = diff;
    }
  }
  mAspectNum = kStandardAspects[best].num;
  mAspectDen = kStandardAspects[best].den;
  return best;
}

_KERaytrace::_ResolutionPreset* _KERaytrace::_ResolutionPresets::Append()
{
  // A full table gives null, and _InitResolutionPresets then skips the row.
  if (mCount >= kCapacity) return nullptr;
  return &mEntries[mCount++];
}

void _KERaytrace::_InitResolutionPresets(_ResolutionPresets& table)
{
  struct Row
  {
    uint32_t w, h;
    const char* name;
    uint32_t num, den;
  };
  // Rows with aspect 0, 0 leave the choice to Set: 640 x 480 gives 0.75 and so 4:3.
  static constexpr Row kRows[] = {
      {640, 480, "view-sized", 0, 0}, {640, 480, "custom", 0, 0}, {160, 120, "", 4, 3},
      {320, 200, "", 16, 10},         {320, 240, "", 4, 3},       {480, 272, "", 16, 9},
      {640, 400, "", 16, 10},         {512, 384, "", 4, 3},       {720, 400, "", 9, 5},
      {800, 600, "", 4, 3},           {1024, 768, "", 4, 3},      {1280, 720, "", 16, 9},
      {1600, 900, "", 16, 9},         {1600, 1200, "", 4, 3},     {1920, 1080, "", 16, 9},
      {1920, 1200, "", 16, 10},       {2048, 1080, "", 19, 10},   {2048, 1536, "", 4, 3},
      {2560, 1440, "", 16, 9},        {3840, 2160, "4K UHD", 16, 9}, {4096, 2160, "DCI 4K (DLP CINEMA)", 19, 10},
      {5120, 2880, "5K/UHD+", 16, 9}, {7680, 4320, "8K UHD", 16, 9},
  };
  for (const Row& r : kRows)
    if (_ResolutionPreset* e = table.Append()) e->Set(r.w, r.h, 1.0f, r.name, r.num, r.den);
}
