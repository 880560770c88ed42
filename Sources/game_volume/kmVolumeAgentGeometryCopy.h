// The geometry copy agent: copies one layer of a source plotter head into the
// layer of the same name of a destination head, LOD by LOD, optionally moved
// by an integer offset and limited to a box. Per LOD it copies whole BTs where
// the offset and the box allow it, voxel by voxel otherwise, with statistics.
#pragma once

#include "Core/Math/Vector.h"
#include "km_t/KmBase.h"

#include <cstdint>
#include <mutex>
#include <string>

namespace ke::database {
class ILayer;
class LayerLod;
} // namespace ke::database

class _KmVPlotterHead;

namespace KEPlotterAgent {

// What a layer copy asks for. The flags: bit 0 also prepare the next finer
// LOD's record, bit 1 src_BT_op, bits 2..6 the start index into the source
// layer's LOD list for the choice of the LOD range.
struct _CopyParams
{
  uint8_t flags = 0;
  uint8_t firstLod = 0;
  uint8_t lastLod = 255;
  uint8_t constraintEnabled = 0;
  // Finest-voxel world units, max-exclusive.
  Box3<int> box{true};

  _CopyParams() = default;
  // Bit 7 of the flags is not the caller's: it keeps what the record held.
  _CopyParams(uint8_t flagBits, uint8_t first, uint8_t last, bool constrained, const Box3<int>& constraint)
    : firstLod(first), lastLod(last), constraintEnabled(constrained ? 1 : 0), box(constraint)
  {
    flags = uint8_t((flags & 0x80u) | (flagBits & 0x7Fu));
  }
  bool PrepareFiner() const { return flags & 1u; }
  uint32_t SrcBtOp() const { return (flags >> 1) & 1u; }
  uint32_t SrcLodStart() const { return (flags >> 2) & 31u; }
};

struct _CopyTransform
{
  uint32_t mode = 0;
  TVector3<int> dPosWc{0, 0, 0};
  TVector3<int> scaledDPosWc{0, 0, 0};
  TVector3<int> scaledDPosLog{0, 0, 0};
};

// The layer pair and range of one copy; every per-LOD record holds a copy.
struct _CopyJob
{
  uint32_t createPolicy = 0;
  uint32_t srcSlot = 0;
  _KmVPlotterHead* srcHead = nullptr;
  int32_t srcLayerIndex = -1;
  ke::database::ILayer* srcLayer = nullptr;
  // Bits 0..3 src_BT_op, 4..8 source LOD start index, 9..16 first LOD, 17..24 last LOD.
  uint32_t packed = 0;
  _KmVPlotterHead* dstHead = nullptr;
  int32_t dstLayerIndex = -1;
  ke::database::ILayer* dstLayer = nullptr;
  int32_t firstLod = 0;
  int32_t lastLod = -1;
  uint64_t passThrough = 0;
  float matrix[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

  uint32_t SrcLodStart() const { return (packed >> 4) & 31u; }
};

// The copy of one LOD pair; boxes are max-exclusive.
struct _CopySpec
{
  enum Transf : uint32_t { NONE = 0, LOGPOS = 1, WCPOS = 2, CUSTOM = 3 };

  _CopyJob job;
  ke::database::ILayer* sourceLayer = nullptr;
  // Low 4 bits: src_BT_op (0 keep the source, 1 erase each fully copied source BT).
  uint32_t options = 0;
  float drawTransform[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  uint8_t constraintTest = 0;
  uint8_t boxFlag = 0;
  Box3<int> worldBox{true};
  Box3<int> scaledBox{true};
  Box3<int> btBox{true};
  uint32_t transf = NONE;
  TVector3<int> dPosWc{0, 0, 0};
  TVector3<int> scaledDPosWc{0, 0, 0};
  TVector3<int> scaledDPosLog{0, 0, 0};
  uint32_t SDP = 0;
  uint32_t srcLodIndex = 0;
  ke::database::LayerLod* srcLod = nullptr;
  uint32_t dstLodIndex = 0;
  ke::database::LayerLod* dstLod = nullptr;
  const _CopySpec* finer = nullptr;

  uint32_t SrcBtOp() const { return options & 15u; }
};
using _LodCopySpec = _CopySpec;

class _GeometryCopyAgent
{
public:
  std::mutex mLogMutex;

  struct _SourceSlot
  {
    _KmVPlotterHead* head = nullptr;
    int32_t tag = -1;
  };
  _SourceSlot mSources[4];

  void ResetSources()
  {
    for (_SourceSlot& s : mSources) s = _SourceSlot{};
  }

  struct _OpStats
  {
    int32_t code = 0;
    uint32_t lod_mask = 0;
    uint64_t load_sep_vx_c = 0;
    uint64_t store_sep_vx_c = 0;
    uint64_t erase_src_bt_c = 0;
    uint64_t load_bt_vx_c = 0;
    uint64_t store_bt_vx_c = 0;
    uint64_t store_bt_c = 0;
    uint64_t spare_c = 0;
  };

  // Log-mask bits: errors, warnings, progress and statistics; debug drawing and trace marks.
  static constexpr uint32_t kLogErrors = 1, kLogWarnings = 2, kLogProgress = 4;
  static constexpr uint32_t kLogDebug = 16;

  // Finds the layer by name in the source slot's and the destination head's
  // managers and copies it; code -1 when either side is refused.
  _OpStats CopyLayerByName(_KmVPlotterHead* dst, const char* name, uint32_t srcSlot, uint32_t matchMode,
                           uint32_t createPolicy, _CopyParams params, _CopyTransform transform, uint32_t flags,
                           uint64_t passThrough);
  _OpStats _CopyLayer(_KmVPlotterHead* dst, int32_t dstLayerIndex, uint32_t createPolicy, uint32_t srcSlot,
                      int32_t srcLayerIndex, const _CopyParams& params, const _CopyTransform& transform,
                      uint32_t flags, uint64_t passThrough);

  static _CopyTransform MakeWcPosTransform(const TVector3<int>& scaledDPosLog, const TVector3<int>& scaledDPosWc,
                                           const TVector3<int>& dPosWc);
  // Whether offset p is a whole number of BTs of a LOD of number L with N-bit voxels.
  static bool _IsBtAligned(int32_t L, uint32_t N, bool exchange, const TVector3<int>& p);
  // The offset rounded to the LOD's voxels and carried into its bit grid.
  static void _PrepareLodTransform(_CopySpec& spec, const TVector3<int>& d);
  static void _PrepareConstraint(_CopySpec& spec, const _CopyParams& params);
  static std::string _TransformText(const _CopyTransform& t);

private:
  int32_t _CheckSrcDst(const _CopyJob& job, uint32_t flags);
  _OpStats _CopyLayerLods(const _CopyJob& job, const _CopyParams& params, const _CopyTransform& transform,
                          uint32_t flags);
  bool _BuildLodSpec(_CopySpec& spec, const _CopyJob& job, const _CopyParams& params,
                     const _CopyTransform& transform, int32_t L) const;
  void _PrintTransform(const _CopyTransform& t);

public:
  template <uint32_t T, uint32_t C>
  static int32_t _CopyLODTempl(_GeometryCopyAgent& agent, const _CopySpec& spec, _OpStats& stats, uint32_t flags);
  template <uint32_t T, uint32_t C>
  static int32_t _CopyBTTempl(_GeometryCopyAgent& agent, const _CopySpec& spec, const TVector3<int>& bt,
                              const uint8_t* block, void* dstHandle, _OpStats& stats, uint32_t flags);
  template <uint32_t T, uint32_t C>
  static int32_t _CopyBTVoxels(_GeometryCopyAgent& agent, const _CopySpec& spec, const TVector3<int>& bt,
                               const uint8_t* block, _OpStats& stats);
  template <uint32_t VxBits, uint32_t T, uint32_t C>
  static int32_t _CopyBTVoxelsSized(_GeometryCopyAgent& agent, const _CopySpec& spec, const TVector3<int>& bt,
                                    const uint8_t* block, _OpStats& stats);
  static bool _IsHLODDataPresent(_GeometryCopyAgent& agent, const _CopySpec& spec);
  // Outline of one BT (and the box, when given) through the debug-line sink.
  static void _DebugDrawBt(_GeometryCopyAgent& agent, const ke::database::LayerLod& lod, const TVector3<int>& bt,
                           const float* transform, const Box3<int>* box);
};

// Zeroes a record, runs the instance for the spec's transform and constraint
// test, and marks the destination LOD in lod_mask when voxels were stored.
_GeometryCopyAgent::_OpStats _CopyLOD(_GeometryCopyAgent& agent, const _CopySpec& spec, uint32_t flags);

} // namespace KEPlotterAgent
