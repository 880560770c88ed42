/*
 * Converts between a camera's pose and lens values and the matrices, corner points and rays
 * derived from them. The four frustum numbers are the source and the projection matrix is a cache:
 * changes and loads mark it stale, and UpdateProjection rebuilds it. A camera state keeps its
 * rotation as a quaternion, so angles and world matrix are worked out on each call.
 */
#include "Core/Math/Frustum.h"

#include "Core/Math/EulerAngles.h"
#include "Core/Math/MathScalar.h"
#include "Core/XFile.h"
#include "Core/XNode.h"

#include <cmath>
#include <string_view>

namespace ke {
namespace {

TVector3<float> Xyz(const TVector4<float>& v) noexcept { return {v.x, v.y, v.z}; }

// The row vector p times m, with w left undivided for the caller.
TVector4<float> RowTimes(const TVector4<float>& p, const TMatrix4<float>& m) noexcept
{
  TVector4<float> r;
  for (int c = 0; c < 4; ++c) r[c] = p.x * m(0, c) + p.y * m(1, c) + p.z * m(2, c) + p.w * m(3, c);
  return r;
}

// One field in either direction, chosen by node.loading. A float widens to double exactly, so the
// cast on saving loses nothing.
void SerPlane(XNode& node, std::string_view name, float& field)
{
  if (node.loading) {
    if (XNode* child = node.FindChild(name)) field = static_cast<float>(XNode::GetDouble(child->value));
  } else {
    XNode::SetDouble(node.AddChild(name).value, static_cast<double>(field));
  }
}

} // namespace

// Solves UpdateProjection's entries backwards. For near 1 and far 3, m(2, 2) is -2 and m(3, 2) is
// -3, so near = -3 / -3 = 1 and far = -3 / -1 = 3. The other entries are not read, so an
// off-centre projection loses its shift.
Frustum::Frustum(const TMatrix4<float>& m) noexcept
    : mFovY(2.0f * std::atan(1.0f / m(1, 1)) * math::kRadToDeg),
      mNearPlane(m(3, 2) / (m(2, 2) - 1.0f)),
      mFarPlane(m(3, 2) / (m(2, 2) + 1.0f)),
      mAspectRatio(m(1, 1) / m(0, 0))
{
}

Frustum& Frustum::UpdateProjection() noexcept
{
  if (mProjectionValid) return *this;
  const float t = std::tan(mFovY * math::kDegToRad * 0.5f);
  const float n = mNearPlane, f = mFarPlane;
  mProjection = TMatrix4<float>(0.0f);
  mProjection(0, 0) = 1.0f / (t * mAspectRatio);
  mProjection(1, 1) = 1.0f / t;
  mProjection(2, 2) = -(f + n) / (f - n);
  // Makes clip w equal to -z, which is positive in front of the camera; after the divide, z =
  // -near gives -1 and z = -far gives 1.
  mProjection(2, 3) = -1.0f;
  mProjection(3, 2) = -(2.0f * f * n) / (f - n);
  mProjectionValid = true;
  return *this;
}

void Frustum::XSave(XFile& file) const
{
  file.SaveTypeVer(kRecordType, kRecordVersion);
  // The stored order starts with the near plane, unlike the member order, and XLoad must read in
  // the same order.
  file.Write(mNearPlane);
  file.Write(mFarPlane);
  file.Write(mFovY);
  file.Write(mAspectRatio);
}

void Frustum::XLoad(XFile& file)
{
  file.LoadTypeVer(kRecordType, kRecordVersion);
  file.Read(mNearPlane);
  file.Read(mFarPlane);
  file.Read(mFovY);
  file.Read(mAspectRatio);
  mProjectionValid = false;
}

void Frustum::XSer(XNode& node)
{
  SerPlane(node, "nearPlane", mNearPlane);
  SerPlane(node, "farPlane", mFarPlane);
  SerPlane(node, "fovY", mFovY);
  SerPlane(node, "aspectRatio", mAspectRatio);
  if (node.loading) mProjectionValid = false;
}

FrustumGeometry Frustum::BuildGeometry(const TMatrix4<float>& world) const noexcept
{
  // Unit axes keep a scale in the world matrix from changing the size of the volume.
  const TVector3<float> right = Xyz(world.row[0]).GetNormalized();
  const TVector3<float> up = Xyz(world.row[1]).GetNormalized();
  const TVector3<float> back = Xyz(world.row[2]).GetNormalized();
  const TVector3<float> pos = Xyz(world.row[3]);
  const TVector3<float> dir = -back;
  // Full height per unit of distance: a 90 degree field of view gives 2, so the rectangle at
  // distance 3 is 6 high.
  const float k = 2.0f * std::tan(mFovY * 0.5f * math::kDegToRad);

  FrustumGeometry g;
  auto rectangle = [&](TVector3<float>* out, const TVector3<float>& centre, float distance) {
    const float h = k * distance;
    const float w = h * mAspectRatio;
    const TVector3<float> rx = right * (w * 0.5f);
    const TVector3<float> uy = up * (h * 0.5f);
    out[0] = centre - rx - uy;
    out[1] = centre + rx - uy;
    out[2] = centre + rx + uy;
    out[3] = centre - rx + uy;
  };
  g.points[8] = pos + dir * mNearPlane;
  g.points[9] = pos + dir * mFarPlane;
  rectangle(&g.points[0], g.points[8], mNearPlane);
  rectangle(&g.points[4], g.points[9], mFarPlane);

  const TVector3<float>* p = g.points;
  // Each vector is the first point minus the second. The side edges run from near to far and come
  // in corner order 0, 1, 3, 2.
  const int pairs[12][2] = {{4, 0}, {5, 1}, {7, 3}, {6, 2}, {7, 4}, {6, 7},
                            {5, 6}, {4, 5}, {3, 0}, {2, 3}, {1, 2}, {0, 1}};
  for (int i = 0; i < 12; ++i) g.vectors[i] = p[pairs[i][0]] - p[pairs[i][1]];
  return g;
}

// Only the four frustum values are taken from the projection; the matrix itself is rebuilt on the
// first GetProjection.
CameraState::CameraState(const TMatrix4<float>& world, const TMatrix4<float>& projection) noexcept
    : mPosition(Xyz(world.row[3])), mRotation(Quat::FromMatrix(TMatrix3<float>(world))), mFrustum(projection)
{
}

CameraState::CameraState(const TVector3<float>& angles, const TVector3<float>& position,
                         const Frustum& frustum) noexcept
    : mPosition(position), mFrustum(frustum)
{
  SetEulerAngles(angles);
}

void CameraState::SetEulerAngles(const TVector3<float>& angles) noexcept
{
  TVector3<float> wrapped = angles;
  WrapAngleDeg(wrapped.x);
  WrapAngleDeg(wrapped.y);
  WrapAngleDeg(wrapped.z);
  mRotation = Quat::FromMatrix(TMatrix3<float>(MakeRotationFromEulerDeg(wrapped)));
}

// Worked out from the quaternion, so the result can be a different triple from the one set, though
// it describes the same rotation.
TVector3<float> CameraState::GetEulerAngles() const noexcept { return GetEulerDegFromMatrix(Quat::ToMatrix(mRotation)); }

// The camera's +z axis; the view volume of BuildGeometry extends the opposite way, along -z.
TVector3<float> CameraState::GetForward() const noexcept { return mRotation * TVector3<float>(0.0f, 0.0f, 1.0f); }

TVector3<float> CameraState::GetUp() const noexcept { return mRotation * TVector3<float>(0.0f, 1.0f, 0.0f); }

TMatrix4<float> CameraState::GetWorldMatrix() const noexcept
{
  TMatrix4<float> m = Quat::ToMatrix(mRotation);
  m.row[3] = {mPosition.x, mPosition.y, mPosition.z, 1.0f};
  return m;
}

TVector3<float> CameraState::ScreenPointToDirection(const TVector2<float>& screen) noexcept
{
  const TMatrix4<float> view = GetWorldMatrix().GetInverted();
  // GetProjection refreshes a stale matrix before it is read, which is why this method cannot be
  // const.
  const TMatrix4<float>& projection = GetProjection().GetProjectionMatrix();
  const TMatrix4<float> clipToWorld = (view * projection).GetInverted();
  // Maps 0..1 to -1..1 and flips y: (0, 0) becomes (-1, 1), the top left, and (0.5, 0.5) the
  // centre. Depth 0 is just one point between the planes; another depth on the same ray would give
  // the same direction.
  const TVector4<float> p = RowTimes({2.0f * screen.x - 1.0f, 1.0f - 2.0f * screen.y, 0.0f, 1.0f}, clipToWorld);
  const TVector3<float> world(p.x / p.w, p.y / p.w, p.z / p.w);
  return (world - mPosition).GetNormalized();
}

} // namespace ke
