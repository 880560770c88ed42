// The geometry copy agent: copies the voxels of one layer's LOD into another
// layer's LOD of the same level, whole BTs where the offset and the box allow
// it, voxel by voxel otherwise, with per-LOD statistics.
#pragma once

#include "Core/Math/Vector.h"
#include "km_t/KmBase.h"

#include <cstdint>
#include <mutex>

namespace ke::database {
class ILayer;
class LayerLod;
} // namespace ke::database

namespace KEPlotterAgent {

// The copy of one LOD pair; boxes are max-exclusive.
struct _CopySpec
{
  enum Transf : uint32_t { NONE = 0, LOGPOS = 1, WCPOS = 2, CUSTOM = 3 };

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

  // Log-mask bit that turns on debug drawing and trace marks.
  static constexpr uint32_t kLogDebug = 16;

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
