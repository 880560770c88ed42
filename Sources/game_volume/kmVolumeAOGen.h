// Ambient occlusion of the surface voxels of one level of a plotter head,
// stored as 8-bit occlusion (255 = fully occluded) in "rend/ao8" and
// downsampled into its coarser levels. Geometry is read through a window of
// BT masks around the current BT; raw openness passes through the auxiliary
// layer "aogen0" and a blur before it reaches "rend/ao8". Runs on the calling
// thread; calls on different plotter heads may run in parallel.
#pragma once

#include "Core/Math/Vector.h"
#include "km_t/KmBase.h"

#include <cstdint>

class _KmVPlotterHead;

namespace ke::database {
class ILayer;
class LayerLod;
struct BtKey;
} // namespace ke::database

class _AOGen
{
public:
  static constexpr int kVolume = 0, kN16 = 11, kAO8 = 15, kSurfMask = 25;

  // Nothing happens when enable is 0. The region is in finest voxels, half-open.
  static void CalcAO(_KmVPlotterHead* head, const void* callerContext, const Box3<int>* region, int32_t enable,
                     int32_t verbosity);

  struct WindowSlot
  {
    uint8_t volume[64];
    uint8_t surface[64];
    uint32_t stamp;
  };

  // ---- the context of one call
  int32_t mMode = 0;
  _KmVPlotterHead* mHead = nullptr;
  int32_t mCurrent = 0, mSource = 0;
  int32_t mAuxIndex[2] = {-1, -1};
  ke::database::ILayer* mAuxLayer[2] = {};
  ke::database::LayerLod* mAuxLod[2] = {};
  // Never written: a write before the first slot shows up here.
  uint8_t mGuard[64] = {};
  WindowSlot mWindow[64] = {};
  TVector3<int> mOrigin{0, 0, 0};
  uint32_t mGeneration = 0;
  float mFine[14 * 14 * 14] = {};
  uint32_t mFineStamp[14 * 14 * 14] = {};
  float mCoarse[10 * 10 * 10] = {};
  uint32_t mCoarseStamp[10 * 10 * 10] = {};
  float mShell3[7][7][7] = {};
  float mShell2[7][7][7] = {};
  // The non-zero cells of the kernel in use, as offsets: the shell walk visits only these.
  int8_t mShellCells[7 * 7 * 7][3] = {};
  int32_t mShellCount = 0;
  float mOpenness[256] = {};
  float mK = 0, mBias = 0, mLow = 0;
  int32_t mLevels = 0, mFloor = 0;
  Box3<int> mRegion{true};
  bool mHasRegion = false;
  bool mGrowRegion = false, mStoredNormals = false;
  int32_t mVerbosity = 0;
  uint64_t mLoaded = 0, mReused = 0, mSetA = 0, mSetB = 0, mMoved = 0, mTarget = 0, mOccluded = 0;

  void Init(bool full, int32_t levels, int32_t floor);
  void PrepareHelperLayers();
  // Cells of the shell of radius 2 or 3: 1/|o| where set, else 0.
  static void BuildShellKernel(float out[7][7][7], int32_t radius);
  void CalcAOPerVoxel(const Box3<int>* region) { SurfacePass(0, region); }
  void CalcAOPer2Cube(const Box3<int>* region) { SurfacePass(1, region); }
  void CalcAOPer4Cube(const Box3<int>* region) { SurfacePass(2, region); }
  // p: source-level voxel relative to the window origin.
  TVector3<float> EstimateNormal(const TVector3<int>& p);
  float VoxelAO(const TVector3<int>& p, const TVector3<float>& n) { return Openness(p, n, 3.0f, false); }
  float VoxelAOStoredNormal(const TVector3<int>& p, const TVector3<float>& n) { return Openness(p, n, 2.0f, true); }
  float FineSample(const TVector3<int>& p);
  float CoarseSample(const TVector3<int>& p);
  void ShiftWindow(const TVector3<int>& origin);
  WindowSlot& LoadWindowBt(const TVector3<int>& rel);
  // Loads the 2 x 2 x 2 "aogen0" BTs of the window's block; the bytes of BT q.
  const uint8_t* LoadHelperBlock(const TVector3<int>& q);
  // The "aogen0" byte at a finest position, through the window's slots.
  uint8_t HelperValue(const TVector3<int>& finest);
  static void WriteAOValue(const ke::database::LayerLod& lod, const TVector3<int>& finest, uint8_t value);
  void BlurAndStore();
  void DownsampleAO(int32_t level, const Box3<int>* region);

  // The 27 blur weights 1 / (1 + |(a, b, c)|), a, b, c in -1..1; built once.
  static const float* BlurWeights();

private:
  void SurfacePass(int32_t mode, const Box3<int>* region);
  float Openness(const TVector3<int>& p, const TVector3<float>& n, float lift, bool cubic);
  void ClearStamps();
};
