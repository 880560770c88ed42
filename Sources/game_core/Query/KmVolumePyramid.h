// The volume pyramid: a small per-level cache of resolved voxel colours over
// one voxel collection. Each level keeps a window of 8 x 4 x 4 cells that
// slides over the volume; a lookup at level L takes a resolved cell of that
// window or resolves it by reading the collection's colour at successive LODs.
// Owners: the raytracer (one per traced database), the instant-edit cache (one
// per loaded region), the interaction code and the demo render graph.
//
// Cell addressing, which every owner keeps: at level L the cell of voxel
// coordinate v is v >> (mLevelShift + L); the window wraps around the cell
// array (index ((cz & 3) * 4 + (cy & 3)) * 8 + (cx & 7)). Window arithmetic
// runs in 64 bits, so coordinates near the ends of the 32-bit range neither
// wrap nor pass for inside.
#pragma once

#include "Core/Math/Vector.h"

#include <cstdint>

class _KmVPlotterHead;

// The collection a pyramid resolves cells from.
class KmVoxelLayerSource
{
public:
  struct LevelInfo
  {
    uint32_t levelShift = 0; // voxel bits below a level-0 cell
  };
  virtual ~KmVoxelLayerSource() = default;
  virtual LevelInfo GetLevelInfo(uint32_t lod, uint64_t a1, uint64_t a2) const = 0;
  // The voxel's colour at that LOD (channels 0..1); false when it has none.
  virtual bool ReadColor(int32_t lod, uint32_t colourBits, const TVector3<int>& p, float rgba[4]) const = 0;
  // The colour layers it holds, as layer flags: 32 the 32-bit colour layer,
  // 16 the 16-bit one, 4 the 4-bit one. ReadColor is asked one flag at a time.
  virtual uint32_t ColourLayers() const { return 32; }
  // The first of the layers in colourBits (32, then 16, then 4) that holds the voxel's
  // colour at that LOD, or 0; tried gets the number of layers asked. A source may answer
  // all of them at once; this one asks ReadColor a flag at a time.
  virtual uint32_t ReadFirstColor(int32_t lod, uint32_t colourBits, const TVector3<int>& p, float rgba[4],
                                  uint32_t& tried) const;
};

// A plotter head's colour layers as a pyramid source: "rend/color32",
// "rend/color16" and the 4-bit palette layer "rend/color4" (with backup,
// "rend/color32bck" and "rend/color4bck" in place of the 32- and 4-bit ones).
// ReadColor tries the layers its colourBits name, 32 before 16 before 4.
// Level-0 cells are the voxels of the head's first LOD. With coarseLevels,
// that many levels above the head's coarsest LOD answer too, with the mean
// colour of that LOD's coloured 32-bit voxels in the cell: a far ray hit is a
// whole 2x2x2 group, 4x4x4 cell or BT of a pen, up to three levels above the
// pen, and a world loaded with one LOD has no coarser colour of its own.
class KmPlotterHeadColourSource final : public KmVoxelLayerSource
{
public:
  explicit KmPlotterHeadColourSource(const _KmVPlotterHead& head, uint32_t coarseLevels = 0, bool backup = false)
      : mHead(head), mCoarseLevels(coarseLevels > 3 ? 3 : coarseLevels), mBackup(backup)
  {
  }
  LevelInfo GetLevelInfo(uint32_t lod, uint64_t a1, uint64_t a2) const override;
  bool ReadColor(int32_t lod, uint32_t colourBits, const TVector3<int>& p, float rgba[4]) const override;
  uint32_t ColourLayers() const override { return 32 | 16 | 4; }
  uint32_t ReadFirstColor(int32_t lod, uint32_t colourBits, const TVector3<int>& p, float rgba[4],
                          uint32_t& tried) const override;
  // The last level it answers: the head's coarsest LOD plus coarseLevels; -1 without LODs.
  int32_t HighestLevel() const;

private:
  bool MeanOfCell(int32_t lod, uint32_t layer, const TVector3<int>& p, float rgba[4]) const;

  const _KmVPlotterHead& mHead;
  uint32_t mCoarseLevels = 0;
  bool mBackup = false;
};

struct _KmVolumePyramid
{
  static constexpr int kLevelCount = 15;
  static constexpr uint32_t kDimX = 8, kDimY = 4, kDimZ = 4;
  static constexpr uint32_t kCellCount = kDimX * kDimY * kDimZ;
  static constexpr uint32_t kLevelBytes = kCellCount * 8;
  static_assert((kDimX & (kDimX - 1)) == 0 && (kDimY & (kDimY - 1)) == 0 && (kDimZ & (kDimZ - 1)) == 0,
                "window dimensions must be powers of two");

  struct Cell
  {
    uint32_t colour; // R in the low byte, then G, B, A; each channel value * 256, clamped
    int8_t level;    // the LOD it was resolved at, -1 unresolved
    // The colour layer that answered (32, 16, 4); 0 unresolved or resolved without
    // colour, which a level above the cell's own LOD tells apart.
    uint8_t marker;
    uint8_t unused[2]; // carry nothing
  };
  static_assert(sizeof(Cell) == 8);

  struct Level
  {
    uint64_t mLookups = 0;
    uint64_t mWindowHits = 0;
    uint64_t mWindowMisses = 0;
    uint64_t mCellsInitialised = 0;
    Cell* mCells = nullptr;
    int32_t mOrigin[3] = {};
    uint32_t mDim[3] = {};
    uint32_t mMask[3] = {};
    uint32_t mFlags = 0; // bit 0: mCells is the pyramid's own
    uint64_t mResets = 0;      // whole windows invalidated by a far move
    uint64_t mSlabs = 0;       // z-slabs (or x-columns) invalidated by scrolling
    uint64_t mRows = 0;        // whole rows invalidated by scrolling
    uint64_t mPartialRows = 0; // rows of which only the leaving cells went
  };

  // One answer of the LOD sampler: level 255 and source 0 when no layer had colour.
  struct ColourSample
  {
    float rgba[4] = {};
    uint8_t level = 255;
    uint8_t source = 0; // 32, 16 or 4: the layer that answered
  };

  struct ColourRec
  {
    float rgba[4] = {};
    int32_t lod = -1;
    bool found = false;
    uint8_t tag = 0; // the layer that answered: 32, 16 or 4
  };

  // One colour read at one LOD: lod -1 and tag 0 when no layer answered.
  struct ColourAtLod
  {
    float rgba[4] = {};
    int8_t lod = -1;
    uint8_t tag = 0; // the layer that answered: 32, 16 or 4
  };

  _KmVolumePyramid() = default;
  ~_KmVolumePyramid() { Reset(); }
  _KmVolumePyramid(const _KmVolumePyramid&) = delete;
  _KmVolumePyramid& operator=(const _KmVolumePyramid&) = delete;

  static uint64_t PackRange(int32_t lo, int32_t hi) { return uint64_t(uint32_t(lo)) | uint64_t(uint32_t(hi)) << 32; }

  // Sets up levels lo..hi (clamped to 0..14 and -1..14) with empty windows;
  // externalCells, when given, holds 1024 bytes per level from level lo up and
  // stays the owner's. 0, or -1 when a level could not be had (then no level is left).
  int32_t Init(uint64_t levelRange, void* externalCells = nullptr);
  // Frees the owned cells and zeroes the level part; the region part stays.
  void Reset();
  // Fills the region part from the source, then sets up levels lo..hi.
  int32_t InitRegion(const KmVoxelLayerSource* source, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4,
                     uint64_t a5, uint64_t a6, int32_t lo, int32_t hi);
  // Every window dropped and every cell unresolved (after an edit).
  void MarkUnresolved();

  // The colour of voxel p from the level startLod's cell, or read from the
  // source at startLod..lastLod; defaultColour (RGBA bytes) when no LOD has it.
  // outLod, when given, receives the LOD it was found at (-1 none).
  ColourRec LookupColor(int32_t* outLod, uint32_t colourBits, const TVector3<int>& p, int32_t startLod,
                        int32_t lastLod, uint32_t defaultColour);

  // The voxel's colour at exactly lod from the first of the source's 32-,
  // 16- and 4-bit layers (in that order) that bits allow and that has one;
  // else defaultColour (RGBA floats, alpha as given). Each layer tried counts
  // as a hit (mStats[lod][1]) or a miss (mStats[lod][2]).
  ColourAtLod ReadColorAtLod(int32_t lod, uint32_t bits, const TVector3<int>& p, const float defaultColour[4]);

  // ---- colour across levels of detail (KmVolumePyramidLod.cpp)
  // The colour at p and lod; where lod has none, the trilinear blend of the
  // next coarser LOD's cell centres around p, recursively up to maxLod. LODs
  // from cacheFromLod up answer from their window where they can. pair gets
  // the lowest and highest LOD that supplied colour, (-1, -1) when none did.
  void _TraverseLod(int32_t pair[2], uint32_t layerFlags, const int32_t p[3], int32_t lod, int32_t maxLod,
                    ColourSample& out, int32_t cacheFromLod, const float defaultColour[4]);
  // The blend at LOD lod of the eight cell centres around p; work holds their samples.
  void _BlendCoarserLod(int32_t pair[2], uint32_t layerFlags, const int32_t p[3], int32_t lod, int32_t maxLod,
                        ColourSample work[8], ColourSample& out, int32_t cacheFromLod, const float defaultColour[4]);
  // The source's colour at exactly that LOD, from the first allowed layer
  // that has one (alpha 1); otherwise the default, level 255, source 0.
  ColourSample& _SampleLod(ColourSample& out, int32_t lod, uint32_t layerFlags, const int32_t p[3],
                           const float defaultColour[4]);
  // Scrolls the window just far enough to hold cell / by delta cells; the
  // cells that leave are invalidated. Window arithmetic wraps modulo 2^32,
  // like the toroidal slot addressing.
  static void MoveLevelWindow(Level& level, const int32_t cell[3]);
  static void ShiftLevelWindow(Level& level, const int32_t delta[3]);
  // The colour as a cached cell answers it: each channel through its byte.
  static void QuantiseColour(float rgba[4]);
  static void PackEntry(Cell& cell, const ColourSample& sample);
  static void PackColour(Cell& cell, const float rgba[4]);
  static bool InLevelWindow(const Level& level, const int32_t cell[3]);
  // The first step of a cached lookup: counts it, and true (out and pair
  // filled, a cache hit counted) when lod's window holds a usable entry for p.
  bool CachedHit(const int32_t p[3], int32_t lod, int32_t cacheFromLod, ColourSample& out, int32_t pair[2]);
  static Cell& LevelEntry(Level& level, const int32_t cell[3]);

  int32_t mLevelLo = 0;
  int32_t mLevelHi = -1;
  Level mLevels[kLevelCount];

  // Region part: the owner's, never touched by Init or Reset.
  const KmVoxelLayerSource* mSource = nullptr;
  uint64_t mSourceArgs[6] = {};
  uint32_t mLevelShift = 0;
  int32_t mBoxMax[3] = {INT32_MIN, INT32_MIN, INT32_MIN};
  int32_t mBoxMin[3] = {INT32_MAX, INT32_MAX, INT32_MAX};
  uint64_t mStats[16][5] = {};

private:
  // _TraverseLod after its cached-hit step failed; maxLod already clamped.
  void ResolveLod(int32_t pair[2], uint32_t layerFlags, const int32_t p[3], int32_t lod, int32_t maxLod,
                  ColourSample& out, int32_t cacheFromLod, const float defaultColour[4]);
  void MoveWindow(Level& level, const int64_t c[3]);
  ColourRec Resolve(uint32_t colourBits, const TVector3<int>& p, int32_t startLod, int32_t lastLod,
                    uint32_t defaultColour);
};

// Trilinear blend of eight RGBA values; value k sits at the corner
// (k & 1, (k >> 1) & 1, k >> 2), f holds the fractions along x, y, z.
void KmTrilinearRGBA(float out[4], const float v[8][4], const float f[3]);
