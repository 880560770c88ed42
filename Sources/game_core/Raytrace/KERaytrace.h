// _KERaytrace: the offline raytracer, one large object holding everything a
// ray-tracing run needs by value: the job record, one traced-database record
// per collection (volume pyramid and material table), the output maps, the
// sky HDR pyramid, the ray-direction sample sets and the statistics. The one
// global instance lives in KmGameCoreStatics (after the project core, so it
// is destroyed first) and is reached through KmGetRaytrace.
//
// Here: construction and destruction, set-up and reset and the resolution
// presets (KERaytrace.cpp), the direction sample sets
// (KERaytraceDirSets.cpp), the material tables and the material LOD rebuild
// (KERaytraceMaterials.cpp), the sky pyramid with its loaders and its debug
// picture (KERaytraceSky.cpp). Half floats are KmHalf.h.
//
// Frame thread (or the caller's thread for a run); nothing is locked.
#pragma once

#include "game_core/Query/KmVolumePyramid.h"

#include "Core/Math/Matrix.h"
#include "LegacyGraphics/LegacyBitmap.h"
#include "km_t/KmTimer.h"
#include "km_t/TObjRef.h"

#include <cstddef>
#include <cstdint>
#include <optional>

struct _KmProjCore;
class VmScene;
namespace ke::database {
class LayerManager;
}
struct _KmTexture;
struct VmMaterialRec;
struct _VmObj2_;
struct _KmFrustum;
struct KmProjIPCSharedMem;
struct KmMutexTable;
namespace KESceneIsect {
struct _VolumeIsectInfo;
}

// The 40-byte property block a ray brings back with its radiance.
struct _KERaytracePropsPixel
{
  uint32_t mWords[10];
};
static_assert(sizeof(_KERaytracePropsPixel) == 40);
template <> struct BitmapFormat<_KERaytracePropsPixel> {
  static constexpr uint32_t kFmt = 13;
  static constexpr bool kZeroed = true;
};
extern template struct Bitmap<_KERaytracePropsPixel>;

// The raytracer's typed maps.
using _KmBitmapRGB16f = Bitmap<KmHalf3>;
using _KmBitmapRGB32f = Bitmap<KmFloat3>;
using _KmBitmapProps = Bitmap<_KERaytracePropsPixel>;

struct _KERaytrace
{
  using _PropsPixel = _KERaytracePropsPixel;

  // ---- records

  // The camera a view gives image jobs: matrix, position, near distance and
  // three further parameters, the axes (right stored negated) and the six
  // frustum planes. The studio fills one from its render view.
  struct _ViewRec
  {
    float mCamera[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    float mPosition[3] = {};
    float mNear = 0.0f;
    float mParams[3] = {};
    float mForward[3] = {0, 0, 1};
    float mRight[3] = {-1, 0, 0};
    float mUp[3] = {0, 1, 0};
    float mPlanes[6][4] = {};
  };

  struct _Ray
  {
    float mWords[13];
  };
  static_assert(sizeof(_Ray) == 52);

  struct _RaySettings
  {
    float mMaxDistance = 327680.0f;
    uint8_t mSkyOnly = 0;
    uint8_t mPad[3] = {};
    uint32_t mWidening = 0;
    uint32_t mMaxBounces = 1;
    float mSurfaceWeight = 1.0f;
    uint32_t min_term_sdp = 0;
    uint32_t mDiffuseSamples = 0;
    uint32_t mSpecularSamples = 0;
    uint32_t mReserved = 0;
  };
  static_assert(sizeof(_RaySettings) == 36);

  // The statistics of a run, and of each job's own pixels (exchanged with
  // workers as raw bytes, so fixed layout).
  struct _RunStats
  {
    uint64_t mCounter[2] = {}; // segment casts, spare
    uint64_t mTotalA = 0;      // pixels' segment casts
    uint64_t mTotalB = 0;      // pixels' traversal steps
    uint64_t mSampleTotal = 0;
    uint64_t mDirsConsidered = 0;
    uint64_t mDirsTooWeak = 0;
    uint64_t mGathersBudget = 0;
    uint64_t mGathersNoRays = 0;
    uint32_t mHistogram[32] = {};
    uint32_t mPixels = 0;
    uint32_t mPad = 0;

    static void Add(_RunStats& into, const _RunStats& from);
    static void AddSample(_RunStats& stats, int32_t v);
    // floor(log2 v); 0 for 0 and 1, 31 for negative values.
    static int32_t Bucket(int32_t v);
  };
  static_assert(sizeof(_RunStats) == 208);

  // Per primary ray (or tile) state of the kernel.
  struct _RayState
  {
    uint8_t mDebug = 0;
    int8_t mMinLevelHit = 127;
    int8_t mMinLodLevel = 127;
    uint8_t mStartLevel = 0;
    float mStart = 0.0f;
    float mFirstEnd = 0.0f;
    uint8_t mDebugPixel = 0;
    float mSurfColour[3] = {};
    float mSurfColour2[3] = {};
    float mMortarFraction = 0.0f;
    float mNormal[3] = {};
    uint8_t mNormalSource = 0;
    uint8_t mKindMask = 0;
    uint32_t mCasts = 0;
    uint64_t mSteps = 0;
    float mStepWeight = 0.0f;
    float mWeight = 1.0f;
  };

  // A shading result: diffuse light, specular light, radiance.
  struct _Shade
  {
    float t[3][3] = {};
  };

  struct _Bounce
  {
    int32_t depth = 0;
    float cone = 1.0f;
    float weight = 1.0f;
    uint8_t debug = 0;
  };

  struct _CamRay
  {
    int32_t x = 0, y = 0;
    float scale = 1.0f;
    float dir[3] = {};
  };

  // A ray of the kernel: origin, unit direction, length.
  struct _Seg
  {
    float o[3];
    float d[3];
    float length;
  };

  // The blur passes of the tone-mapped saves.
  struct _BlurParams
  {
    int32_t mCount = 4;
    float mFirst = 0.05f;
    float mGrowth = 2.0f;
    float mWeightStart = 1.0f;
    float mWeightEnd = 1.0f;
    float mWeightExp = 1.0f;
  };

  // How the tone-mapped saves map HDR colour to bytes: modes 0-3 per pixel
  // by its own luminance, 4 and 5 against the luminance of blurred passes.
  struct _ToneMapSettings
  {
    static constexpr int32_t kMaxPasses = 16;
    int32_t mMode = 4;
    float mLinSlope = 1.5f;
    float mLinPivot = 0.3f;
    float mPowExp = 0.75f;
    float mPowScale = 1.5f;
    float mCurveOffset = 0.0f;
    float mCurveScale = 1.0f;
    float mCurveExp = 0.5f;
    float mCurveSteps = 1.0f;
    float mPassRadius[kMaxPasses] = {}; // fractions of the source width
    float mPassWeight[kMaxPasses] = {};
    int32_t mMaxRadius = 40; // the largest radius blurred at full resolution
    int32_t mPassCount = 4;
    float mLocalKey = 0.6f;
    float mLocalFloor = 0.1f;
    float mLocalMix = 0.35f;
    float mLocalOffset = 0.0f;
    float mLocalScale = 0.25f;
    float mLocalSteps = 1.0f;
    float mLocalExp = 0.5f;

    _ToneMapSettings() { SetDefaults(); }
    void SetDefaults();
    // The pass table from the blur parameters; -1 (nothing changed) for a
    // count of 0 or outside 1..16.
    int32_t BuildPasses(const _BlurParams& params);
    // Pass i's blur radius over a source width w and its reduction factor for
    // a rectangle of rw x rh pixels (1, or 2..16).
    void PassBlur(int32_t pass, int32_t sourceWidth, int32_t rw, int32_t rh, int32_t& radius,
                  int32_t& factor) const;
    // The tone curve of mode 3 and the local curve factor of mode 5.
    float ToneCurve(float l) const;
    float LocalToneCurve(float l, float lb) const;
  };

  static constexpr int32_t kMaxRays = 1024;
  static constexpr int32_t kJobSize = 53808;

  // A job record: the 560-byte header at fixed offsets, then the rays.
  struct _Job
  {
    float mCamera[16];
    int32_t mOriginI[3];
    float mOrigin[3];
    float mViewParams[2];
    float mNear;
    float mViewParam;
    float mForward[3];
    float mRight[3];
    float mUp[3];
    float mPlanes[6][4];
    uint8_t mZero0[12];
    float mNearTan[2];
    float mTan[2];
    float mInvTan[2];
    int32_t mSize[2];
    float mInvSize[2];
    _RaySettings mSettings;
    int32_t mZero1;
    int32_t mFallbackColour;
    int32_t mTileOrigin[2];
    int32_t mTileSize;
    int32_t mRayCount;
    int32_t mZero2;
    _RunStats mStats;
    _Ray mRays[kMaxRays];

    _Job();
    // The camera part from a view; the half-angle tangents are measured on
    // the frustum when one is given (image jobs need it).
    void SetView(const _ViewRec& view, const _KmFrustum* frustum = nullptr);
  };
  static_assert(sizeof(_Job) == kJobSize);

  // One direction sample set: count unit vectors in a buffer of capacity
  // records (records beyond count are zero).
  struct _DirSet
  {
    uint32_t mCapacity = 0;
    int32_t mCount = 0;
    float* mData = nullptr; // 3 floats a record

    _DirSet() = default;
    ~_DirSet() { Free(); }
    _DirSet(const _DirSet&) = delete;
    _DirSet& operator=(const _DirSet&) = delete;
    // Clears and frees the buffer; the set ends empty.
    void Free();
  };

  struct _SpecularSet
  {
    _DirSet mSet;
    uint32_t mCutoff[128] = {};
  };

  static constexpr int32_t kDirGroups = 17;
  static constexpr int32_t kDirLevels = 8;

  struct _Material
  {
    float mColour[3] = {};
    float mColour2[3] = {};
    float mParam = 1.0f;
    uint32_t mKind = 0;
    int32_t mLayer = -1;
    char mName[64] = {};
    float mWeight = 1.0f;
  };
  static_assert(sizeof(_Material) == 104);

  struct _MaterialMix
  {
    float mColour[3] = {};
    float mColour2[3] = {};
    float mParam = 0.0f;
    float mWeightSum = 0.0f;
    uint32_t mMatched = 0;
    int32_t mHeaviest = -1;
    int32_t mHeaviestLayer = -1;
    uint8_t mSand = 0, mBedrock = 0, mMortar = 0;
    uint32_t mKinds = 0;
    float mMortarFraction = 0.0f;
  };

  static constexpr int32_t kMaxMaterials = 32;
  static constexpr int32_t kTracedDbCount = 8;

  // What the raytracer keeps of one traced collection.
  struct _TracedDb
  {
    uint8_t mMaterialTableBuilt = 0;
    uint8_t mPad[7] = {};
    _KmVolumePyramid mPyramid;
    alignas(8) uint8_t mCells[_KmVolumePyramid::kLevelCount * 1024] = {};
    _Material mDefault;
    int32_t mMaterialCount = 0;
    _Material mMaterials[kMaxMaterials];
    int32_t mSand = -1, mBedrock = -1, mMortar = -1;
    uint8_t mMatRatio = 0;
    // The pyramid's source: the collection's colour layer.
    std::optional<KmPlotterHeadColourSource> mSource;

    _TracedDb();
    ~_TracedDb();
    _TracedDb(const _TracedDb&) = delete;
    _TracedDb& operator=(const _TracedDb&) = delete;
    // The material part back to its unbuilt state.
    void Reset();
    // Pyramid levels released, its region source cleared.
    void ReleasePyramid();
  };

  struct _ResolutionPreset
  {
    uint32_t mWidth = 0;
    uint32_t mHeight = 0;
    uint32_t mAspectNum = 0;
    uint32_t mAspectDen = 0;
    float mScale = 1.0f;
    char mName[64] = {};

    // Non-zero when the given aspect was kept, else the index of the chosen
    // standard ratio (so index 0, 1:1, reads as 0 and the others overlap the
    // "kept" answer).
    int32_t Set(uint32_t width, uint32_t height, float scale, const char* name, uint32_t aspectNum,
                uint32_t aspectDen);
  };

  struct _ResolutionPresets
  {
    static constexpr int32_t kCapacity = 100;
    _ResolutionPreset mEntries[kCapacity];
    int32_t mCount = 0;
    // The next entry, or null when the table is full.
    _ResolutionPreset* Append();
  };
  static void _InitResolutionPresets(_ResolutionPresets& table);

  // The sky: eight half-float levels of linear radiance and the values the
  // sky lookup reads.
  struct _SkyProps
  {
    enum SourceType : int32_t { DOME = 0, SPHERICAL = 1 };
    static constexpr int32_t kLevels = 8;

    // A source picture as the pyramid reads it: rows of bytes.
    struct Source
    {
      const uint8_t* bytes = nullptr;
      uint32_t rowBytes = 0; // the row width in bytes
      int32_t height = 0;
      uint32_t flags = 0;    // the legacy bitmap flags (kind bits 7-10, bytes per pixel bits 19-23)
      uint32_t byteStride = 0;
      uint64_t bufferBytes = 0;

      // An imported picture (rows of bytes) or a bitmap of wider elements,
      // whose width and stride count elements.
      template <typename T>
      static Source Of(const Bitmap<T>& b)
      {
        Source s;
        s.bytes = reinterpret_cast<const uint8_t*>(b.data);
        s.rowBytes = b.width > 0 ? uint32_t(b.width) * uint32_t(sizeof(T)) : 0;
        s.height = b.height;
        s.flags = b.flags;
        // Bitmaps of wider elements made by Create carry no pixel size: an element is a pixel.
        if (sizeof(T) > 1 && ((b.flags >> 19) & 31) == 0) s.flags |= uint32_t(sizeof(T)) << 19;
        s.byteStride = b.stride > 0 ? uint32_t(b.stride) * uint32_t(sizeof(T)) : 0;
        s.bufferBytes = b.data ? b.size : 0;
        return s;
      }
      uint32_t Kind() const { return (flags >> 7) & 15; }
      uint32_t PixelSize() const;
      int32_t WidthInPixels() const { return int32_t(rowBytes / PixelSize()); }
    };

    int32_t mSkyObjectId = -1;
    _VmObj2_* mSkyObject = nullptr;
    uint32_t mMaterialIndex = 0xFFFFFFFFu;
    const VmMaterialRec* mMaterial = nullptr;
    uint32_t mTextureId = 0xFFFFFFFFu;
    _KmTexture* mTexture = nullptr;
    const Bitmap<uint32_t>* mSourceBitmap = nullptr;
    uint8_t mSpherical = 0;
    float mBelowHorizonColor[3] = {0.1f, 0.1f, 0.1f};
    float mAmplitudeLimit = 100.0f;
    float mYaw = 0.0f;
    float mBottomReflLightness = 1.0f;
    float mBottomReflLightnessIpExp = 0.2f;
    _KmBitmapRGB16f mLevels[kLevels];
    int32_t mMip64 = 0;
    int32_t mMip4096 = 0;
    uint8_t mReady = 0;

    // Every field to its starting value; the levels must be released already.
    void Reset();
    // The levels' texels freed and the record reset.
    void Release();

    // Builds the pyramid from the picture (DOME or SPHERICAL) and saves the
    // debug picture when a path is given; 0 when the sky is ready afterwards.
    int32_t Load(const Source& bitmap, int32_t type, float premultiplier, float gamma, float amplitudeLimit,
                 const char* debugPath);
    template <typename T>
    int32_t Load(const Bitmap<T>& bitmap, int32_t type, float premultiplier, float gamma, float amplitudeLimit,
                 const char* debugPath)
    {
      return Load(Source::Of(bitmap), type, premultiplier, gamma, amplitudeLimit, debugPath);
    }
    // All eight levels, level 0 at width x height; a null source reads
    // mSourceBitmap. 0 or -1.
    int32_t GenHDRPyramid(int32_t width, int32_t height, const Source* bitmap, int32_t type, float premultiplier,
                          float gamma, float amplitudeLimit);
    int32_t _GenHDRBitmap0(int32_t width, int32_t height, const Source* bitmap, float premultiplier, float gamma);
    int32_t _GenHDRMipmap(int32_t level);
    // The eight levels side by side as a BMP or PNG picture (by the path's
    // extension); 0 when written.
    int32_t DebugSavePyramid(const char* path, float divisor, float gamma) const;
  };

  // ---- operations

  // Builds every member, then SetUp with the four values (none for the
  // global instance).
  explicit _KERaytrace(_KmProjCore* core = nullptr, const void* second = nullptr, VmScene* world = nullptr,
                       const _ViewRec* view = nullptr);
  ~_KERaytrace();
  _KERaytrace(const _KERaytrace&) = delete;
  _KERaytrace& operator=(const _KERaytrace&) = delete;

  // Binds the project core, a second object of the caller, the world (the
  // legacy scene) and the view; fills the presets once, sets up the pyramids
  // of collections 0 and 3 and the data folder.
  void SetUp(_KmProjCore* core, const void* second, VmScene* world, const _ViewRec* view);
  bool IsSetUp() const { return mProjCore && mSecond && mWorld; }
  void Init(_KmProjCore* core, const void* second, VmScene* world, const _ViewRec* view)
  {
    SetUp(core, second, world, view);
  }
  bool IsInitialized() const { return IsSetUp(); }
  // Everything a run prepares on first use back to unprepared; the binding stays.
  void Reset();

  // The folder sample files and the sky's debug picture go to ("" none).
  const char* DataFolder() const { return mDataFolder; }

  // ---- direction sample sets
  // 0, or -1 when the set cannot be sized.
  static int32_t _MakeDirSet(_DirSet& set, int32_t count, int32_t seed, int32_t trials, const char* folder,
                             const float mainDir[3], float densityRatio, bool report);
  static int32_t _MakeSpecularDirSet(_SpecularSet& specular, int32_t count, int32_t seed, int32_t trials,
                                     const char* folder, bool report);
  // The file a set is cached in: folder + "/ray_dir_data_cnt..." (temporary text).
  static const char* _DirSetPath(const char* folder, int32_t count, int32_t seed, int32_t trials,
                                 const float mainDir[3]);
  // All 17 x 8 diffuse sets and the specular set.
  void _MakeAllDirSets();

  // ---- materials
  void _CheckMaterials();
  void _ReconstructMaterialLods();
  void _MixMaterial(_MaterialMix& mix, const int32_t p[3], int32_t collection, int32_t level) const;

  // ---- sky
  // Follows the project core's sky object through the world to its texture
  // and builds the pyramid from it; logs the outcome.
  void _LoadSkyboxInfo(const char* debugPath);

  // ---- runs (KERaytraceRun.cpp)
  // 0, or -1 when count is outside 1..1024 or the raytracer cannot run.
  int32_t TraceRays(_Ray* rays, int32_t count, const _RaySettings* settings);
  void _RunJob(_Job& job);
  // stop 0 collects finished remote jobs, 1 asks running ones to stop.
  uint32_t _RemoteProcessing(int32_t stop);
  void _PrintProgress(const _Job& job);

  // ---- the kernel (KERaytraceTrace.cpp)
  void _TraceRay(_Job& job, int32_t x, int32_t y, float scale, _RayState& state);
  void _TraceRayAlong(_Job& job, int32_t x, int32_t y, const float dir[3], float scale, _RayState& state);
  _Shade _ShadeHit(_Job& job, const _Seg& ray, const KESceneIsect::_VolumeIsectInfo& hit, _RayState& state,
                   const _Bounce& bounce);
  _Shade _TraceSecondary(_Job& job, const _Seg& ray, int32_t level, _RayState& state, const _Bounce& bounce);
  static _Seg _ReflectRay(const _Job& job, const _Seg& ray, const float v[3], const float n[3], float size);
  void _SkyLookup(float out[3], const _Job& job, const float dir[3], int32_t level) const;
  void _StoreHit(_Job& job, int32_t x, int32_t y, const _Shade& shade, const _RayState& state);
  void _StoreMiss(_Job& job, int32_t x, int32_t y, const float dir[3], const _RayState& state);
  void _StoreGiveUp(_Job& job, int32_t x, int32_t y, const _RayState& state);
  static _Ray& _Record(_Job& job, int32_t x, int32_t y);
  // One segment cast (query mode 2), its steps and cast counted. A camera ray's cast meets
  // nodes as wholes only once they are no wider than a pixel of the image. An any-hit cast
  // stops at the first hit found, which need not be the nearest.
  KESceneIsect::_VolumeIsectInfo _CastCounted(_Job& job, const _Seg& seg, int32_t level, uint32_t widening,
                                              _RayState& state, bool cameraRay = false, bool anyHit = false);
  // Whether the cast meets anything (an any-hit cast).
  bool _CastHits(_Job& job, const _Seg& seg, int32_t level, uint32_t widening);

  // ---- light gathering
  _Shade _GatherDiffuse(_Job& job, int32_t s, const float p[3], const float n[3], const float c[3],
                        const _Bounce& bounce, _RayState& state);
  _Shade _GatherSpecular(_Job& job, int32_t s, const float p[3], const float r[3], const float n[3], float e,
                         const float c[3], const _Bounce& bounce, _RayState& state);
  static _CamRay _CameraRay(const _Job& job, int32_t x, int32_t y);
  static uint32_t _PositionHash(const float p[3], int32_t s);
  // The diffuse set of a group for a budget n, from the size z of its set 0.
  static int32_t _DiffuseSetIndex(int32_t z, int32_t n);
  // The specular gather's random draw: Rand[cursor], wrapping to 0 from 4007 on.
  static float _SpecularRand(uint16_t& cursor);

  // ---- output maps and tone mapping (KERaytraceMaps.cpp)
  // Property 0..17 of the maps as bytes into the helper bitmap over an
  // inclusive rectangle (clipped to the maps); 0, or -1 for an invalid
  // property or a missing map.
  int32_t SaveMap(int32_t property, int32_t x0, int32_t y0, int32_t x1, int32_t y1);
  // The helper bitmap sized for the source map (target map or props map);
  // 0, or -1 with its log line.
  int32_t _PrepareHelper(bool targetSource);
  void _ClearHelper(uint32_t colour);
  float _MaxMaterialLuminance(int32_t mode) const;
  enum class _HdrSource { kTarget, kDiffuse, kSpecular };
  int32_t _SaveTargetHDR(int32_t x0, int32_t y0, int32_t x1, int32_t y1);
  int32_t _SaveDiffuseHDR(int32_t x0, int32_t y0, int32_t x1, int32_t y1);
  int32_t _SaveSpecularHDR(int32_t x0, int32_t y0, int32_t x1, int32_t y1);
  int32_t _SaveHDR(_HdrSource source, int32_t x0, int32_t y0, int32_t x1, int32_t y1);
  void _CopyToHdrHelper(_HdrSource source, int32_t x0, int32_t y0, int32_t x1, int32_t y1);
  int32_t _CombinePass(_HdrSource source, int32_t pass, int32_t x0, int32_t y0, int32_t x1, int32_t y1);

  // ---- HDR blur (KERaytraceBlur.cpp): a separable blur of float RGB in
  // place over an inclusive rectangle, at full resolution or on a grid of
  // every f-th pixel rebuilt bicubically. 0, or -1 (bitmap unchanged) when a
  // buffer cannot be had (radius above 1024, a side above 4096).
  static void _BlurKernel(float* k, int32_t r);
  static int32_t _BlurHDR(_KmBitmapRGB32f& bitmap, int32_t r, int32_t x0, int32_t y0, int32_t x1, int32_t y1);
  static int32_t _BlurHDR2(_KmBitmapRGB32f& bitmap, int32_t r, int32_t x0, int32_t y0, int32_t x1, int32_t y1);
  static int32_t _BlurHDR4(_KmBitmapRGB32f& bitmap, int32_t r, int32_t x0, int32_t y0, int32_t x1, int32_t y1);
  static int32_t _BlurHDR8(_KmBitmapRGB32f& bitmap, int32_t r, int32_t x0, int32_t y0, int32_t x1, int32_t y1);
  static int32_t _BlurHDR16(_KmBitmapRGB32f& bitmap, int32_t r, int32_t x0, int32_t y0, int32_t x1, int32_t y1);
  // By factor: 1, 2, 4, 8 or 16 (others blur at full resolution).
  static int32_t _BlurHDRBy(_KmBitmapRGB32f& bitmap, int32_t f, int32_t r, int32_t x0, int32_t y0, int32_t x1,
                            int32_t y1);
  // The blur's buffer allocator (null: operator new without throwing); tests
  // make it fail.
  static void* (*sBlurAlloc)(size_t bytes);

  // ---- image tiles (KERaytraceTiles.cpp)
  struct _TileRect
  {
    int32_t x0, y0, x1, y1; // inclusive pixel corners
  };
  void _TraceTileJob(_Job& job);
  // Marches a pixel rectangle from the segment (t0, t1] at the schedule level;
  void _TraceTile(_Job& job, const _TileRect& rect, float t0, float t1, int32_t level, float weight);
  // Each pixel of the rectangle by the kernel, from the segment (t0, t1].
  void _TracePixels(_Job& job, const _TileRect& rect, float t0, float t1, int32_t level, float weight);
  void _SplitTile(_Job& job, const _TileRect& rect, float t0, float t1, int32_t level, float weight);
  void _FillSky(_Job& job, const _TileRect& rect, float weight);
  // Half the distance between the mid-points of opposite edges at depth t, at least 1.
  static float _ConeOfRect(const _CamRay corners[4], float t);
  void _StoreTile(const _Job& job, const float weight[3]);
  // The settings of an image job: the defaults or the caller's, with
  // min_term_sdp raised to collection 0's first level as for a ray run, so the
  // first segment ends where a pixel spans two voxels of that level.
  _RaySettings _ImageSettings(const _RaySettings* settings) const;
  // Sizes the target and props maps to width x height and runs every 32 x 32
  // tile of the view locally; 0, or -1 for a size the maps cannot take.
  int32_t RenderImage(const _ViewRec& view, const _KmFrustum& frustum, int32_t width, int32_t height,
                      const _RaySettings* settings);

  // The same image through worker processes: tiles posted into the blocks'
  // free slots, finished ones collected into the maps; a tile taken but not
  // back after repostMs is posted again. -1 when no block is open or nothing
  // comes back for giveUpMs.
  int32_t RenderImageRemote(const _ViewRec& view, const _KmFrustum& frustum, int32_t width, int32_t height,
                            const _RaySettings* settings, KmProjIPCSharedMem& blocks,
                            KmMutexTable& mutexes, uint32_t repostMs, uint32_t giveUpMs);

  // ---- members, in order
  _KmProjCore* mProjCore = nullptr;
  const void* mSecond = nullptr;
  VmScene* mWorld = nullptr;
  const _ViewRec* mView = nullptr;
  ke::database::LayerManager* mWorldBlocks[4] = {};

  void* mRemoteJobs = nullptr;
  void* mJobBlocks = nullptr;
  int32_t mRemoteSubmitted = 0;
  int32_t mRemoteDone = 0;
  uint8_t mRemoteFlag = 1;

  _Job mJob;
  uint32_t mRemoteState[3] = {};
  uint8_t mRemoteStateFlag = 0;
  _BlurParams mBlurParams;

  TObjRef mTextA;
  TObjRef mTextB;
  char mDataFolder[1028] = {};

  _TracedDb mTracedDbs[kTracedDbCount];
  _ResolutionPresets mPresets;

  _KmBitmapRGB16f mTargetMap;
  _KmBitmapProps mPropsMap;
  _KmBitmapRGB32f mHdrHelperBitmap;
  Bitmap<ke::Colori> mHelperBitmap;
  _ToneMapSettings mToneMap;

  _SkyProps mSky;

  _DirSet mDiffuseSets[kDirGroups][kDirLevels];
  _SpecularSet mSpecular;

  _KmTimer mRunTimer; // the run stopwatch
  int32_t mProgressStep = 1000;
  float mLastProgress = -1.0f;
  _RunStats mRunStats;
  int32_t mShowProperty = -1;
};


// The global raytracer, or null outside the game core statics' life.
_KERaytrace* KmGetRaytrace();

// TraceRays on the global raytracer (-1 without one).
int32_t KmRaytraceRays(_KERaytrace::_Ray* rays, int32_t count, const _KERaytrace::_RaySettings* settings);

// A worker's loop over one job block: takes posted tiles, traces them and
// hands them back until a term command arrives (0), or -1 on a broken mutex.
int32_t KmRtWorkerRun(_KERaytrace& rt, KmProjIPCSharedMem& blocks, KmMutexTable& mutexes,
                      int32_t block);

// n applications of 3x^2 - 2x^3 (x itself for n <= 0).
float KmSmoothstepN(float x, int32_t n);
// The Catmull-Rom cubic per channel, and over four rows of such results.
void KmCatmullRomRGB(float out[3], const float p0[3], const float p1[3], const float p2[3], const float p3[3],
                     float t);
void KmBicubicRGB(float out[3], const float rows[4][4][3], float tx, float ty);

// The rotation about Z by z times about X by x times about Y by y (row vectors).
TMatrix3<float> KmRotationFromEuler(float x, float y, float z);

// Each component clamped to lo..hi.
TVector3<int> KmVec3IClamp(const TVector3<int>& a, int32_t lo, int32_t hi);

// The mask layer names of the material table, in table order (29 names).
extern const char* const kKmMaterialMaskNames[];
extern const int32_t kKmMaterialMaskCount;
