// The geometry of a layer BT as the instant-edit cache reads and writes it:
// a layer of element count N = 2^e covers 512 / N voxels per BT, split from
// the 8 x 8 x 8 block in Morton order; for N = 2, 16 and 128 the layer keeps
// y and z exchanged (as the plotter head's 16-bit plots do), so positions are
// exchanged before they are located and after keys are turned back.
#pragma once

#include "Core/Math/Vector.h"
#include "Database/Private/LayerManager.h"
#include "Database/Private/VoxelAccess.h"
#include "km_t/KmBase.h"

#include <algorithm>
#include <climits>
#include <cstdint>

struct KmEffectLayerGeometry
{
  uint32_t exponent = 0; // e: N = 2^e
  bool swapYZ = false;
  uint32_t level = 0;
  uint32_t edge = 3;     // the LOD's BT edge exponent
  uint32_t bits[3] = {3, 3, 3}; // voxel bits per axis in layer order

  static constexpr bool SwapsFor(uint32_t e) { return e == 1 || e == 4 || e == 7; }

  static KmEffectLayerGeometry Of(const ke::database::LayerLod& lod)
  {
    KmEffectLayerGeometry g;
    g.exponent = std::min<uint32_t>(lod.GetAttribBitExponent(), 9);
    g.swapYZ = SwapsFor(g.exponent);
    g.level = lod.GetLevel();
    g.edge = lod.GetBtEdgeExponent();
    const int32_t m = 9 - int32_t(g.exponent);
    g.bits[0] = uint32_t((m + 2) / 3);
    g.bits[1] = uint32_t(m >= 1 ? (m + 1) / 3 : 0);
    g.bits[2] = uint32_t(m >= 2 ? m / 3 : 0);
    return g;
  }
  uint32_t ElementCount() const { return 512u >> exponent; }
  TVector3<int> Order(const TVector3<int>& p) const { return swapYZ ? TVector3<int>(p.x, p.z, p.y) : p; }
  ke::database::VoxelAddress Locate(const TVector3<int>& p) const
  {
    const TVector3<int> q = Order(p);
    return ke::database::LocateVoxel(q.x, q.y, q.z, level, edge, exponent);
  }
  // Voxels of the working LOD per BT along each world axis.
  TVector3<int> VoxelsPerBt() const
  {
    const TVector3<int> v(1 << bits[0], 1 << bits[1], 1 << bits[2]);
    return Order(v);
  }
  // World units per BT along each world axis.
  TVector3<int> WorldPerBt() const
  {
    const TVector3<int> v = VoxelsPerBt();
    return TVector3<int>(v.x << level, v.y << level, v.z << level);
  }
  // The world position of a key's minimum corner; false when it leaves the 32-bit range.
  bool KeyOrigin(const ke::database::BtKey& k, TVector3<int>& out) const
  {
    const uint32_t base = edge >= 3 ? edge - 3 : 0;
    const int64_t o[3] = {int64_t(k.x) * (int64_t(1) << (base + bits[0])),
                          int64_t(k.y) * (int64_t(1) << (base + bits[1])),
                          int64_t(k.z) * (int64_t(1) << (base + bits[2]))};
    for (int64_t v : o)
      if (v < INT_MIN || v > INT_MAX) return false;
    out = Order(TVector3<int>(int32_t(o[0]), int32_t(o[1]), int32_t(o[2])));
    return true;
  }
  // Morton element index of a voxel inside its layer BT, from its world position.
  uint32_t ElementOf(const TVector3<int>& p) const { return Locate(p).element; }
};
