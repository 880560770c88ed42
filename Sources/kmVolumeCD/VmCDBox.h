// Box frames of the collision tests: a box's axes (world axes for a box
// without rotation) and points and directions seen from it.
#pragma once

#include "KmCDVolume.h"
#include "VmCDMath.h"

#include "Core/Math/Matrix.h"

namespace kmcd {

struct BoxFrame
{
  V3 c, e;
  V3 axis[3];
  bool aligned;

  template <typename TRotation>
  explicit BoxFrame(const VmCDOBB<TRotation>& box)
      : c(Make(box.c)), e(Make(box.e)), aligned(box.rot == nullptr)
  {
    for (int i = 0; i < 3; ++i) {
      if (aligned) axis[i] = {i == 0 ? 1.0f : 0.0f, i == 1 ? 1.0f : 0.0f, i == 2 ? 1.0f : 0.0f};
      else axis[i] = {box.rot->row[i].x, box.rot->row[i].y, box.rot->row[i].z};
    }
  }
  V3 Point(const V3& p) const
  {
    const V3 v = p - c;
    if (aligned) return v;
    return {Dot(axis[0], v), Dot(axis[1], v), Dot(axis[2], v)};
  }
  V3 Direction(const V3& d) const
  {
    if (aligned) return d;
    return {Dot(axis[0], d), Dot(axis[1], d), Dot(axis[2], d)};
  }
  V3 ToWorld(const V3& l) const
  {
    if (aligned) return l;
    return axis[0] * l.x + axis[1] * l.y + axis[2] * l.z;
  }
};

} // namespace kmcd
