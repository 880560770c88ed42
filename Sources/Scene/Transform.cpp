/*
 * Keeps each object's matrices in step with its local position, scale and rotation. A changed
 * local value ends in SetDirty, which clears the valid bits down the object tree and tells the
 * scene; world getters call UpdateWorldMatrix first, which rebuilds just what those bits mark as
 * stale. World setters turn their request into a local value through the parent's matrices. The
 * rule behind it all is that a current world matrix has current ancestors: both the early exit in
 * SetDirty and the upward walk in UpdateWorldMatrix rest on it. Records hold the three local
 * values, since the rest can be derived.
 */
#include "Scene/Transform.h"

#include "Core/XFile.h"
#include "Core/XNode.h"
#include "Scene/Object.h"
#include "Scene/Scene.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace ke::scene {

namespace {

constexpr float kDegToRad = 0.017453292f;
constexpr float kRadToDeg = 57.29578f;
// The gap between 1 and the next float; at or near this size a length or an angle term counts as
// zero.
constexpr float kEpsilon = 1.1920929e-7f;

using V3 = TVector3<float>;
using Q = TQuaternion<float>;

// Compares components, not rotations: q and -q turn alike but count as different. A NaN equals
// nothing, itself included, so it always counts as a change.
bool SameQuat(const Q& a, const Q& b) { return a.x == b.x && a.y == b.y && a.z == b.z && a.w == b.w; }
bool SameVec(const V3& a, const V3& b) { return a.x == b.x && a.y == b.y && a.z == b.z; }

float RowLength(const float r[3]) { return std::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2]); }

V3 NormalisedRow(const float r[3])
{
  const float len = RowLength(r);
  // A zero row, as a zero scale gives, stays zero instead of becoming NaN.
  if (len <= 0.0f) return {0.0f, 0.0f, 0.0f};
  return {r[0] / len, r[1] / len, r[2] / len};
}

V3 Cross(const V3& a, const V3& b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }

V3 Normalise(const V3& v)
{
  const float len = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
  if (len <= 0.0f) return v;
  return {v.x / len, v.y / len, v.z / len};
}

// Row i is where axis i ends up, for a unit quaternion. A quarter turn about Z has z = w = 0.7071,
// so row 0 is (1 - 2 * 0.5, 2 * 0.5, 0) = (0, 1, 0): X turns to Y.
void RotationRows(const Q& q, float r[3][3])
{
  const float x = q.x, y = q.y, z = q.z, w = q.w;
  r[0][0] = 1 - 2 * (y * y + z * z);
  r[0][1] = 2 * (x * y + w * z);
  r[0][2] = 2 * (x * z - w * y);
  r[1][0] = 2 * (x * y - w * z);
  r[1][1] = 1 - 2 * (x * x + z * z);
  r[1][2] = 2 * (y * z + w * x);
  r[2][0] = 2 * (x * z + w * y);
  r[2][1] = 2 * (y * z - w * x);
  r[2][2] = 1 - 2 * (x * x + y * y);
}

V3 PointTimes(const V3& p, const Transform::Mat43& m)
{
  return {p.x * m.m[0][0] + p.y * m.m[1][0] + p.z * m.m[2][0] + m.m[3][0],
          p.x * m.m[0][1] + p.y * m.m[1][1] + p.z * m.m[2][1] + m.m[3][1],
          p.x * m.m[0][2] + p.y * m.m[1][2] + p.z * m.m[2][2] + m.m[3][2]};
}

// Leaves out the translation row, so an offset or direction is turned and scaled but not moved.
V3 VecTimes(const V3& p, const Transform::Mat43& m)
{
  return {p.x * m.m[0][0] + p.y * m.m[1][0] + p.z * m.m[2][0], p.x * m.m[0][1] + p.y * m.m[1][1] + p.z * m.m[2][1],
          p.x * m.m[0][2] + p.y * m.m[1][2] + p.z * m.m[2][2]};
}

TMatrix4<float> ToMat4(const Transform::Mat43& a)
{
  TMatrix4<float> out;
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 3; ++c) out(r, c) = a.m[r][c];
  out(0, 3) = out(1, 3) = out(2, 3) = 0.0f;
  out(3, 3) = 1.0f;
  return out;
}

// ParentInverse returns this by reference for a transform without a parent, so it has to outlive
// the call.
const Transform::Mat43 kIdentity{};

} // namespace

// --- Conversions -------------------------------------------------------------------

Transform::Mat43 Transform::ComposeLocal(const Q& q, float scale, const V3& pos)
{
  Mat43 out;
  float r[3][3];
  RotationRows(q, r);
  // Scaling all nine terms gives each row the length of the scale, which is why RowLength of row 0
  // can read it back later. As the scale is uniform, its order relative to the rotation makes no
  // difference.
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) out.m[i][j] = r[i][j] * scale;
  out.m[3][0] = pos.x;
  out.m[3][1] = pos.y;
  out.m[3][2] = pos.z;
  return out;
}

// Applies a first, then b. The missing fourth column is taken as 0, 0, 0, 1, so b's translation is
// added to row 3 alone. With a moving by (1, 0, 0) and b scaling by 2 and moving by (0, 5, 0), row
// 3 becomes (2, 5, 0).
Transform::Mat43 Transform::Multiply(const Mat43& a, const Mat43& b)
{
  Mat43 out;
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 3; ++j) {
      float v = a.m[i][0] * b.m[0][j] + a.m[i][1] * b.m[1][j] + a.m[i][2] * b.m[2][j];
      if (i == 3) v += b.m[3][j];
      out.m[i][j] = v;
    }
  }
  return out;
}

Transform::Mat43 Transform::Inverse(const Mat43& a)
{
  // The general inverse of the 4x4 extension (column 4 = 0, 0, 0, 1), cofactors over the
  // determinant; a singular matrix gives non-finite values by design.
  float m[16];
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 3; ++c) m[r * 4 + c] = a.m[r][c];
    m[r * 4 + 3] = r == 3 ? 1.0f : 0.0f;
  }
  float inv[16];
  inv[0] = m[5] * m[10] * m[15] - m[5] * m[11] * m[14] - m[9] * m[6] * m[15] + m[9] * m[7] * m[14] +
           m[13] * m[6] * m[11] - m[13] * m[7] * m[10];
  inv[4] = -m[4] * m[10] * m[15] + m[4] * m[11] * m[14] + m[8] * m[6] * m[15] - m[8] * m[7] * m[14] -
           m[12] * m[6] * m[11] + m[12] * m[7] * m[10];
  inv[8] = m[4] * m[9] * m[15] - m[4] * m[11] * m[13] - m[8] * m[5] * m[15] + m[8] * m[7] * m[13] +
           m[12] * m[5] * m[11] - m[12] * m[7] * m[9];
  inv[12] = -m[4] * m[9] * m[14] + m[4] * m[10] * m[13] + m[8] * m[5] * m[14] - m[8] * m[6] * m[13] -
            m[12] * m[5] * m[10] + m[12] * m[6] * m[9];
  inv[1] = -m[1] * m[10] * m[15] + m[1] * m[11] * m[14] + m[9] * m[2] * m[15] - m[9] * m[3] * m[14] -
           m[13] * m[2] * m[11] + m[13] * m[3] * m[10];
  inv[5] = m[0] * m[10] * m[15] - m[0] * m[11] * m[14] - m[8] * m[2] * m[15] + m[8] * m[3] * m[14] +
           m[12] * m[2] * m[11] - m[12] * m[3] * m[10];
  inv[9] = -m[0] * m[9] * m[15] + m[0] * m[11] * m[13] + m[8] * m[1] * m[15] - m[8] * m[3] * m[13] -
           m[12] * m[1] * m[11] + m[12] * m[3] * m[9];
  inv[13] = m[0] * m[9] * m[14] - m[0] * m[10] * m[13] - m[8] * m[1] * m[14] + m[8] * m[2] * m[13] +
            m[12] * m[1] * m[10] - m[12] * m[2] * m[9];
  inv[2] = m[1] * m[6] * m[15] - m[1] * m[7] * m[14] - m[5] * m[2] * m[15] + m[5] * m[3] * m[14] +
           m[13] * m[2] * m[7] - m[13] * m[3] * m[6];
  inv[6] = -m[0] * m[6] * m[15] + m[0] * m[7] * m[14] + m[4] * m[2] * m[15] - m[4] * m[3] * m[14] -
           m[12] * m[2] * m[7] + m[12] * m[3] * m[6];
  inv[10] = m[0] * m[5] * m[15] - m[0] * m[7] * m[13] - m[4] * m[1] * m[15] + m[4] * m[3] * m[13] +
            m[12] * m[1] * m[7] - m[12] * m[3] * m[5];
  inv[14] = -m[0] * m[5] * m[14] + m[0] * m[6] * m[13] + m[4] * m[1] * m[14] - m[4] * m[2] * m[13] -
            m[12] * m[1] * m[6] + m[12] * m[2] * m[5];
  inv[3] = -m[1] * m[6] * m[11] + m[1] * m[7] * m[10] + m[5] * m[2] * m[11] - m[5] * m[3] * m[10] -
           m[9] * m[2] * m[7] + m[9] * m[3] * m[6];
  inv[7] = m[0] * m[6] * m[11] - m[0] * m[7] * m[10] - m[4] * m[2] * m[11] + m[4] * m[3] * m[10] +
           m[8] * m[2] * m[7] - m[8] * m[3] * m[6];
  inv[11] = -m[0] * m[5] * m[11] + m[0] * m[7] * m[9] + m[4] * m[1] * m[11] - m[4] * m[3] * m[9] -
            m[8] * m[1] * m[7] + m[8] * m[3] * m[5];
  inv[15] = m[0] * m[5] * m[10] - m[0] * m[6] * m[9] - m[4] * m[1] * m[10] + m[4] * m[2] * m[9] +
            m[8] * m[1] * m[6] - m[8] * m[2] * m[5];
  // inv already holds the cofactors transposed, so row 0 of m times column 0 of inv is the
  // determinant.
  const float det = m[0] * inv[0] + m[1] * inv[4] + m[2] * inv[8] + m[3] * inv[12];
  const float invDet = 1.0f / det;
  Mat43 out;
  // The inverse's fourth column is again 0, 0, 0, 1, so dropping it loses nothing.
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 3; ++c) out.m[r][c] = inv[r * 4 + c] * invDet;
  return out;
}

// Turns about X first, then Y, then Z; QuatToEulerRad undoes this same order, so the two must
// change together. A quarter turn about X gives (0.7071, 0, 0, 0.7071).
Q Transform::EulerRadToQuat(const V3& a)
{
  const float cx = std::cos(a.x * 0.5f), sx = std::sin(a.x * 0.5f);
  const float cy = std::cos(a.y * 0.5f), sy = std::sin(a.y * 0.5f);
  const float cz = std::cos(a.z * 0.5f), sz = std::sin(a.z * 0.5f);
  return {sx * cy * cz - cx * sy * sz, cx * sy * cz + sx * cy * sz, cx * cy * sz - sx * sy * cz,
          cx * cy * cz + sx * sy * sz};
}

V3 Transform::QuatToEulerRad(const Q& q)
{
  const float x = q.x, y = q.y, z = q.z, w = q.w;
  V3 out;
  out.z = std::atan2(2 * (x * y + w * z), x * x + w * w - y * y - z * z);
  // Rounding can push the sine slightly past 1, where asin would return NaN.
  out.y = std::asin(std::clamp(-2 * (x * z - w * y), -1.0f, 1.0f));
  const float num = 2 * (w * x + y * z);
  const float den = w * w - x * x - y * y + z * z;
  // With Y at plus or minus 90 degrees, X and Z turn about the same line and both atan2 terms
  // vanish, so X is taken from the quaternion directly. For (0, 0.7071, 0, 0.7071) both terms are
  // 0, X is 0 and Y is 90 degrees.
  if (std::fabs(num) <= kEpsilon && std::fabs(den) <= kEpsilon) out.x = 2 * std::atan2(x, w);
  else out.x = std::atan2(num, den);
  return out;
}

Q Transform::MatrixToQuat(const float rows[3][3])
{
  float m[3][3];
  std::memcpy(m, rows, sizeof(m));
  // Row 0 stands for the scale of all three rows, so the input must be uniformly scaled.
  const float len = RowLength(m[0]);
  if (len <= kEpsilon) return {0.0f, 0.0f, 0.0f, 1.0f};
  if (std::fabs(len - 1.0f) > kEpsilon)
    for (auto& r : m)
      for (float& v : r) v /= len;
  // Each term is four times the square of w, x, y or z, minus 1. The squares add up to 1, so the
  // largest is at least 1/4 and big at least 0.5, which keeps the division below well away from
  // zero. A half turn about X has rows (1, 0, 0), (0, -1, 0), (0, 0, -1): the terms are -1, 3, -1,
  // -1, x is picked, and big = 0.5 * sqrt(4) = 1. Starting from w would divide by zero here.
  const float terms[4] = {m[0][0] + m[1][1] + m[2][2], m[0][0] - m[1][1] - m[2][2], m[1][1] - m[0][0] - m[2][2],
                          m[2][2] - m[0][0] - m[1][1]};
  int pick = 0;
  for (int i = 1; i < 4; ++i)
    if (terms[i] > terms[pick]) pick = i;
  const float big = 0.5f * std::sqrt(terms[pick] + 1.0f);
  const float f = 0.25f / big;
  // Inverse of RotationRows: m01 - m10 = 4wz, m20 - m02 = 4wy, m12 - m21 = 4wx,
  // m01 + m10 = 4xy, m02 + m20 = 4xz, m12 + m21 = 4yz.
  Q q;
  switch (pick) {
    case 0:
      q = {(m[1][2] - m[2][1]) * f, (m[2][0] - m[0][2]) * f, (m[0][1] - m[1][0]) * f, big};
      break;
    case 1:
      q = {big, (m[0][1] + m[1][0]) * f, (m[0][2] + m[2][0]) * f, (m[1][2] - m[2][1]) * f};
      break;
    case 2:
      q = {(m[0][1] + m[1][0]) * f, big, (m[1][2] + m[2][1]) * f, (m[2][0] - m[0][2]) * f};
      break;
    default:
      q = {(m[0][2] + m[2][0]) * f, (m[1][2] + m[2][1]) * f, big, (m[0][1] - m[1][0]) * f};
      break;
  }
  // Takes out what rounding or rows that are not quite perpendicular leave behind.
  NormalizeRotation(q);
  return q;
}

void Transform::NormalizeRotation(Q& q)
{
  const float n = q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w;
  // A rotation that is already near unit length keeps its exact bits, so setting a stored value
  // again compares equal and dirties nothing.
  if (std::fabs(n - 1.0f) <= 0.0001f) return;
  if (!std::isfinite(n)) {
    // Components past 1e19 overflow the float sum, whose square root would divide them all
    // to zero: a rotation that reloads as another. Such a rotation normalises in double.
    const double d = double(q.x) * q.x + double(q.y) * q.y + double(q.z) * q.z + double(q.w) * q.w;
    // The squares of finite floats cannot overflow a double, so a component here is infinite or
    // NaN and no direction can be recovered.
    if (!std::isfinite(d)) {
      q = {0.0f, 0.0f, 0.0f, 1.0f};
      return;
    }
    const double s = std::sqrt(d);
    q = {float(q.x / s), float(q.y / s), float(q.z / s), float(q.w / s)};
    return;
  }
  // A length below 0.1 is taken as no rotation: (0, 0, 0, 0.05) has n = 0.0025 and becomes the
  // identity, while (0, 0, 0, 2) is divided by 2.
  if (n < 0.01f) {
    q = {0.0f, 0.0f, 0.0f, 1.0f};
    return;
  }
  const float s = std::sqrt(n);
  q = {q.x / s, q.y / s, q.z / s, q.w / s};
}

// --- Local values ------------------------------------------------------------------

void Transform::SetLocalPos(const V3& p)
{
  if (SameVec(p, mLocalPos)) return;
  mLocalPos = p;
  SetDirty();
}

void Transform::SetLocalRot(Q q)
{
  // Must come before the comparison, which is against a normalised value: (0, 0, 0, 2) set over
  // the identity then counts as no change.
  NormalizeRotation(q);
  if (SameQuat(q, mLocalRot)) return;
  mLocalRot = q;
  SetDirty();
  // The cached angles belong to the old rotation; the next GetLocalEulerAngles derives new ones.
  mLocalEuler.reset();
}

void Transform::SetLocalScale(float s)
{
  if (s == mLocalScale) return;
  mLocalScale = s;
  SetDirty();
}

V3 Transform::GetLocalEulerAngles()
{
  // The cache is in radians. Angles set through SetLocalEulerRot stay there as given, so 270
  // degrees reads back as about 270, where the quaternion alone would give -90.
  if (!mLocalEuler) mLocalEuler = QuatToEulerRad(mLocalRot);
  return {mLocalEuler->x * kRadToDeg, mLocalEuler->y * kRadToDeg, mLocalEuler->z * kRadToDeg};
}

void Transform::SetLocalEulerRot(const V3& degrees)
{
  const V3 rad{degrees.x * kDegToRad, degrees.y * kDegToRad, degrees.z * kDegToRad};
  if (mLocalEuler && SameVec(*mLocalEuler, rad)) return;
  // Stored before the quaternion test, so the angles read back as last set even when they give the
  // rotation already held.
  mLocalEuler = rad;
  const Q q = EulerRadToQuat(rad);
  if (SameQuat(q, mLocalRot)) return;
  mLocalRot = q;
  SetDirty();
}

// Copies the three local values and nothing else: owner, scene and matrices stay this transform's
// own. It does not compare, so it dirties even when the values are equal.
void Transform::SetLocalTransform(const Transform& other)
{
  mLocalPos = other.mLocalPos;
  mLocalScale = other.mLocalScale;
  mLocalRot = other.mLocalRot;
  mLocalEuler.reset();
  SetDirty();
}

// --- Caches --------------------------------------------------------------------------

Transform* Transform::ParentTransform() const
{
  if (!mObject) return nullptr;
  Object* parent = mObject->GetParent().get();
  return parent ? parent->GetTransform() : nullptr;
}

// Brings up to date what the caller needs and no more. Asking for the inverse brings the world
// matrix too, since the inverse is made from it.
void Transform::UpdateWorldMatrix(bool needWorld, bool needInverse)
{
  if (!(mValid & kLocalValid)) {
    mLocalMatrix = ComposeLocal(mLocalRot, mLocalScale, mLocalPos);
    mValid |= kLocalValid;
  }
  if (!needWorld && !needInverse) return;
  if (!(mValid & kWorldValid)) {
    Transform* parent = ParentTransform();
    if (!parent || (parent->mValid & kWorldValid)) {
      // The usual case (read top-down after a change): one product, no list.
      mWorldMatrix = parent ? Multiply(mLocalMatrix, parent->mWorldMatrix) : mLocalMatrix;
      mValid |= kWorldValid;
    }
  }
  if (!(mValid & kWorldValid)) {
    // Walk up to the first ancestor whose world matrix is current, then fill downwards:
    // a deep chain costs a list, not C++ stack frames.
    std::vector<Transform*> chain;
    // The list runs from this transform up, so it is read backwards below. With A current and B
    // and C stale beneath it, asking C gives {C, B}; B is filled from A, then C from B.
    for (Transform* t = this; t && !(t->mValid & kWorldValid); t = t->ParentTransform()) chain.push_back(t);
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      Transform* t = *it;
      if (!(t->mValid & kLocalValid)) {
        t->mLocalMatrix = ComposeLocal(t->mLocalRot, t->mLocalScale, t->mLocalPos);
        t->mValid |= kLocalValid;
      }
      Transform* parent = t->ParentTransform();
      t->mWorldMatrix = parent ? Multiply(t->mLocalMatrix, parent->mWorldMatrix) : t->mLocalMatrix;
      t->mValid |= kWorldValid;
    }
  }
  // Made for this transform alone; ancestors filled on the way get a world matrix but no inverse.
  if (needInverse && !(mValid & kInverseValid)) {
    mInvWorldMatrix = Inverse(mWorldMatrix);
    mValid |= kInverseValid;
  }
}

const Transform::Mat43& Transform::ParentInverse()
{
  // The reference returned points into the parent's cache, so use it before anything changes or
  // updates the parent.
  Transform* parent = ParentTransform();
  if (!parent) return kIdentity;
  parent->UpdateWorldMatrix(true, true);
  return parent->mInvWorldMatrix;
}

void Transform::SetDirty()
{
  // Post-order over the subtree: every transform is cleared on the way down, and the
  // scene hears of children before their parent. A descendant keeps its local matrix:
  // it depends on its own values only, which an ancestor's change leaves alone.
  // A world matrix is only made current below a current parent, so a transform whose world
  // matrix is already stale has a stale subtree whose meshes heard of it then: a second
  // walk (a move followed by its world position and scale, a script moving it each frame)
  // would only repeat the first. So does entering a stale child: it is looked at, not walked.
  const bool subtreeStale = !(mValid & kWorldValid);
  mValid = 0;
  if (!mObject || mObject->GetChildren().empty() || subtreeStale) {
    // This transform's own meshes are still reported; the early exit skips just the descendants.
    if (mObject && mScene) mScene->InvalidateObjectMeshes(mObject);
    return;
  }
  struct Frame
  {
    Transform* transform;
    size_t next;
  };
  std::vector<Frame> stack;
  stack.push_back({this, 0});
  // Counts this transform and each child looked at, even one without a transform or already stale:
  // three leaf children give 4.
  uint64_t walked = 1;
  while (!stack.empty()) {
    Frame& top = stack.back();
    Object* object = top.transform->mObject;
    if (object && top.next < object->GetChildren().size()) {
      Object* child = object->GetChildren()[top.next++].get();
      Transform* ct = child ? child->GetTransform() : nullptr;
      ++walked;
      if (ct && (ct->mValid & kWorldValid)) {
        // Drops the world and inverse bits and keeps the local one.
        ct->mValid &= kLocalValid;
        // The push may move the stack's storage and leave top dangling, so its index was advanced
        // earlier and the loop starts over at once.
        stack.push_back({ct, 0});
      }
      continue;
    }
    // Reached when all children have been handled, which puts them before their parent: A with
    // children B and C reports B, C, A. The pointer is copied because the pop destroys the frame.
    Transform* done = top.transform;
    stack.pop_back();
    if (done->mObject && done->mScene) done->mScene->InvalidateObjectMeshes(done->mObject);
  }
  Object::AddTreeWork(walked);
}

// --- World values --------------------------------------------------------------------

TMatrix4<float> Transform::GetWorldMatrix()
{
  UpdateWorldMatrix(true, false);
  return ToMat4(mWorldMatrix);
}

TMatrix4<float> Transform::GetWorldToLocalMatrix()
{
  UpdateWorldMatrix(true, true);
  return ToMat4(mInvWorldMatrix);
}

V3 Transform::GetWorldPosition()
{
  UpdateWorldMatrix(true, false);
  return {mWorldMatrix.m[3][0], mWorldMatrix.m[3][1], mWorldMatrix.m[3][2]};
}

Q Transform::GetWorldRotation()
{
  UpdateWorldMatrix(true, false);
  // The matrix still carries the scale; MatrixToQuat reads its first three rows and divides the
  // scale out.
  return MatrixToQuat(mWorldMatrix.m);
}

V3 Transform::GetEulerAngles()
{
  const V3 rad = QuatToEulerRad(GetWorldRotation());
  return {rad.x * kRadToDeg, rad.y * kRadToDeg, rad.z * kRadToDeg};
}

float Transform::GetWorldScale()
{
  UpdateWorldMatrix(true, false);
  // The row's length is the product of the scales down the chain: a local 3 under a parent of 2
  // gives 6.
  return RowLength(mWorldMatrix.m[0]);
}

V3 Transform::GetRight()
{
  UpdateWorldMatrix(true, false);
  return NormalisedRow(mWorldMatrix.m[0]);
}

V3 Transform::GetUp()
{
  UpdateWorldMatrix(true, false);
  return NormalisedRow(mWorldMatrix.m[1]);
}

V3 Transform::GetForward()
{
  UpdateWorldMatrix(true, false);
  const V3 z = NormalisedRow(mWorldMatrix.m[2]);
  return {-z.x, -z.y, -z.z};
}

double Transform::GetTransformFingerprint()
{
  UpdateWorldMatrix(true, false);
  constexpr uint64_t kGolden = 0x9e3779b97f4a7c15ull;
  uint64_t h = kGolden;
  for (const auto& row : mWorldMatrix.m) {
    for (float f : row) {
      // Hashes bit patterns, so 0.0 and -0.0 differ though they compare equal. The shifts of h
      // make the order of the floats count as well.
      uint32_t bits;
      std::memcpy(&bits, &f, 4);
      h ^= uint64_t(bits) + kGolden + (h << 6) + (h >> 2);
    }
  }
  h ^= h >> 30;
  h *= 0xbf58476d1ce4e5b9ull;
  h ^= h >> 27;
  h *= 0x94d049bb133111ebull;
  h ^= h >> 31;
  // Keeps 53 bits, because a double holds every integer below 2^53 exactly and the result loses
  // nothing in the conversion.
  return static_cast<double>(h & ((uint64_t(1) << 53) - 1));
}

void Transform::SetWorldPosition(const V3& p)
{
  // Takes the point into the parent's space. Under a parent at (10, 0, 0) with scale 2, world (14,
  // 0, 0) becomes local (2, 0, 0). SetLocalPos then does the comparing and dirtying.
  SetLocalPos(ParentTransform() ? PointTimes(p, ParentInverse()) : p);
}

void Transform::SetWorldRotation(Q q)
{
  NormalizeRotation(q);
  const Mat43& parentInv = ParentInverse();
  float r[3][3];
  RotationRows(q, r);
  float local[3][3];
  // World is local times parent, so local is world times the parent's inverse; the translation row
  // plays no part. A parent scale of 2 leaves rows of length 0.5, which MatrixToQuat evens out.
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) local[i][j] = r[i][0] * parentInv.m[0][j] + r[i][1] * parentInv.m[1][j] + r[i][2] * parentInv.m[2][j];
  Q lq = MatrixToQuat(local);
  NormalizeRotation(lq);
  if (SameQuat(lq, mLocalRot)) return;
  mLocalRot = lq;
  SetDirty();
  mLocalEuler.reset();
}

void Transform::SetEulerRot(const V3& degrees)
{
  SetWorldRotation(EulerRadToQuat({degrees.x * kDegToRad, degrees.y * kDegToRad, degrees.z * kDegToRad}));
}

bool Transform::SetWorldScale(float s)
{
  float parentScale = 1.0f;
  if (Transform* parent = ParentTransform()) {
    parent->UpdateWorldMatrix(true, false);
    parentScale = RowLength(parent->mWorldMatrix.m[0]);
  }
  // No local scale can reach the target under a parent scaled to about zero, so nothing changes
  // and the caller is told.
  if (parentScale < kEpsilon) return false;
  // Under a parent with world scale 4, asking for 2 stores 0.5.
  SetLocalScale(s / parentScale);
  return true;
}

V3 Transform::LocalToWorld(const V3& p)
{
  UpdateWorldMatrix(true, false);
  return PointTimes(p, mWorldMatrix);
}

// The result is not normalised: under a world scale of 2, a unit vector comes out with length 2.
V3 Transform::LocalToWorldVec(const V3& v)
{
  UpdateWorldMatrix(true, false);
  return VecTimes(v, mWorldMatrix);
}

V3 Transform::WorldToLocal(const V3& p)
{
  UpdateWorldMatrix(true, true);
  return PointTimes(p, mInvWorldMatrix);
}

V3 Transform::WorldToLocalVec(const V3& v)
{
  UpdateWorldMatrix(true, true);
  return VecTimes(v, mInvWorldMatrix);
}

void Transform::LookAt(const V3& target, const V3& upIn)
{
  const V3 pos = GetWorldPosition();
  const V3 d{target.x - pos.x, target.y - pos.y, target.z - pos.z};
  auto usable = [&](const V3& up) {
    // The cross product vanishes when up runs along the view line or the target is at this
    // position; neither gives a sideways axis.
    const V3 c = Cross(d, up);
    return c.x * c.x + c.y * c.y + c.z * c.z >= 0.000001f;
  };
  V3 up = upIn;
  bool found = usable(up);
  // Looking straight up, d = (0, 5, 0) with up (0, 1, 0) gives a zero cross product, while the X
  // axis gives (0, 0, -5) and is used. If the target is at this position, both fallbacks fail and
  // the world rotation becomes the identity.
  if (!found) {
    up = {1.0f, 0.0f, 0.0f};
    found = usable(up);
  }
  if (!found) {
    up = {0.0f, 0.0f, 1.0f};
    found = usable(up);
  }
  Q wanted{0.0f, 0.0f, 0.0f, 1.0f};
  if (found) {
    const V3 nd = Normalise(d);
    // Z points away from the target because forward is -Z. For d = (0, 0, -1) and up (0, 1, 0), z
    // is (0, 0, 1), x is (1, 0, 0) and y is (0, 1, 0), the identity.
    const V3 z{-nd.x, -nd.y, -nd.z};
    const V3 x = Normalise(Cross(up, z));
    // Needs no normalising: z and x are unit length and perpendicular.
    const V3 y = Cross(z, x);
    const float rows[3][3] = {{x.x, x.y, x.z}, {y.x, y.y, y.z}, {z.x, z.y, z.z}};
    wanted = MatrixToQuat(rows);
  }
  SetWorldRotation(wanted);
}

// --- Records -------------------------------------------------------------------------

void Transform::XSave(XFile& file) const
{
  file.SaveTypeVer(kType, 1);
  // Position, scale, rotation: XLoad reads them back in this order and at these sizes, so both
  // must change together. The raw write relies on the vector being three packed floats.
  file.WriteRaw(&mLocalPos, 12);
  file.Write(mLocalScale);
  // Copying into an array fixes the stored order as x, y, z, w, whatever the quaternion's own
  // layout.
  const float rot[4] = {mLocalRot.x, mLocalRot.y, mLocalRot.z, mLocalRot.w};
  file.WriteRaw(rot, 16);
}

void Transform::XLoad(XFile& file)
{
  file.LoadTypeVer(kType, 1);
  V3 pos;
  file.ReadRaw(&pos, 12);
  if (!SameVec(pos, mLocalPos)) {
    mLocalPos = pos;
    // Up to three calls cost little: the first clears the world bit, so later ones stop at the
    // early exit.
    SetDirty();
  }
  float scale;
  file.Read(scale);
  if (scale != mLocalScale) {
    mLocalScale = scale;
    SetDirty();
  }
  float rot[4];
  file.ReadRaw(rot, 16);
  Q q{rot[0], rot[1], rot[2], rot[3]};
  // Stored rotations need not be unit length, and the comparison and RotationRows both expect one.
  NormalizeRotation(q);
  if (!SameQuat(q, mLocalRot)) {
    mLocalRot = q;
    SetDirty();
    mLocalEuler.reset();
  }
}

void Transform::XSer(XNode& node)
{
  if (!node.loading) {
    V3 pos = mLocalPos;
    TVector3<float>::XSer(node.AddChild("Pos"), pos);
    XNode::SetDouble(node.AddChild("Scale").value, mLocalScale);
    TVector4<float> rot{mLocalRot.x, mLocalRot.y, mLocalRot.z, mLocalRot.w};
    TVector4<float>::XSer(node.AddChild("Rot"), rot);
    return;
  }
  // A missing Pos loads as the origin, whereas a missing Scale or Rot below keeps the value this
  // transform already has.
  V3 pos{0.0f, 0.0f, 0.0f};
  if (XNode* child = node.FindChild("Pos")) TVector3<float>::XSer(*child, pos);
  float scale = mLocalScale;
  if (XNode* child = node.FindChild("Scale")) scale = static_cast<float>(XNode::GetDouble(child->value));
  TVector4<float> rot{mLocalRot.x, mLocalRot.y, mLocalRot.z, mLocalRot.w};
  if (XNode* child = node.FindChild("Rot")) TVector4<float>::XSer(*child, rot);
  if (!SameVec(pos, mLocalPos)) {
    mLocalPos = pos;
    SetDirty();
  }
  if (scale != mLocalScale) {
    mLocalScale = scale;
    SetDirty();
  }
  Q q{rot.x, rot.y, rot.z, rot.w};
  NormalizeRotation(q);
  if (!SameQuat(q, mLocalRot)) {
    mLocalRot = q;
    SetDirty();
    mLocalEuler.reset();
  }
}

} // namespace ke::scene
