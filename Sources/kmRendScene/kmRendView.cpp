// The render view's camera: the camera matrix from Euler angles or axes, the view
// vectors, frustum and fields of view, and the view-parameter record.
#include "kmRendKEVV.h"
#include "kmRendVScene.h"
#include "kmRendScene/Shared/KmRendShared.h"

#include "Core/Math/Matrix.h"

#include <cmath>
#include <cstring>

namespace KERendVolume {

namespace {

// Degrees per radian and its inverse: fields of view are stored in degrees, while the trigonometry
// here and SetFromCamera take radians.
constexpr float kDeg = 57.29577951308232f;
constexpr float kRad = 0.017453292519943295f;

// Takes the upper 3x3 of a 4x4 matrix stored row by row, skipping the fourth entry of each row and
// the whole translation row.
TMatrix3<float> Axes(const float m[16])
{
  return TMatrix3<float>(m[0], m[1], m[2], m[4], m[5], m[6], m[8], m[9], m[10]);
}

TMatrix3<float> EulerAxes(const float angles[3])
{
  float r[9];
  KmEulerToMat3(angles, r);
  return TMatrix3<float>(r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7], r[8]);
}

TVector3<float> Normalized(const TVector3<float>& v)
{
  // The tiny addend keeps a zero vector from dividing by zero; it comes out as zero rather than
  // NaN.
  const float l = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z) + 1e-18f;
  return {v.x / l, v.y / l, v.z / l};
}

TVector3<float> Cross(const TVector3<float>& a, const TVector3<float>& b)
{
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

float Dot(const TVector3<float>& a, const TVector3<float>& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

TVector3<float> V(const float p[3]) { return {p[0], p[1], p[2]}; }

} // namespace

void _KmRendVScene::BuildCameraMatrix(bool fromEuler, const float* parent)
{
  // The axes are read out before the loop below overwrites cameraMatrix, which is itself the
  // source when fromEuler is false.
  const TMatrix3<float> axes = fromEuler ? EulerAxes(eulerAngles) : Axes(cameraMatrix);
  for (int r = 0; r < 3; ++r) {
    cameraMatrix[r * 4 + 0] = axes.row[r].x;
    cameraMatrix[r * 4 + 1] = axes.row[r].y;
    cameraMatrix[r * 4 + 2] = axes.row[r].z;
    cameraMatrix[r * 4 + 3] = 0.0f;
  }
  // Translation sits in the last row, elements 12 to 14.
  for (int i = 0; i < 3; ++i) cameraMatrix[12 + i] = position[i];
  cameraMatrix[15] = 1.0f;
  if (parent) {
    // Parent on the left, the camera matrix on the right.
    float out[16];
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 4; ++c) {
        float s = 0.0f;
        // Each product entry reads a whole column of cameraMatrix, so results collect in out and
        // are copied back only at the end.
        for (int k = 0; k < 4; ++k) s += parent[r * 4 + k] * cameraMatrix[k * 4 + c];
        out[r * 4 + c] = s;
      }
    std::memcpy(cameraMatrix, out, sizeof out);
  }
}

void _KmRendVScene::UpdateView(bool fromEuler, float aspect, const float* parent)
{
  TMatrix3<float> axes = fromEuler ? EulerAxes(eulerAngles) : Axes(cameraMatrix);
  // With fromEuler false the axes come from cameraMatrix, and parent is ignored here.
  if (fromEuler && parent) {
    TMatrix3<float> out;
    ke::math::Mat3Multiply(out, Axes(parent), axes);
    axes = out;
  }
  for (int i = 0; i < 3; ++i) {
    // The camera looks along its negative third axis, and the side vector is the negated first
    // axis; only the up vector keeps its sign.
    viewDir[i] = -(&axes.row[2].x)[i];
    sideDir[i] = -(&axes.row[0].x)[i];
    upDir[i] = (&axes.row[1].x)[i];
  }
  // A positive aspect discards the stored horizontal field, so SetFromCamera gets a negative value
  // in its place. The fields it reports in used are then stored back in degrees.
  if (aspect > 0.0f) fovH = -1.0f;
  TVector3<float> used;
  frustum.SetFromCamera(used, V(position), axes, nearDist, farDist, fovH * kRad, fovV * kRad, aspect);
  fovH = used.x * kDeg;
  fovV = used.y * kDeg;
  // The cross product of two plane normals runs along the edge where the planes meet, so cornerCos
  // is the cosine between that edge and the view direction.
  const TVector3<float> corner = Normalized(Cross(frustum.planes[3].n, frustum.planes[1].n));
  cornerCos = Dot(corner, V(viewDir));
}

void _KmRendVScene::SetCameraInfo(bool fromEuler, float aspect, const float* parent)
{
  BuildCameraMatrix(fromEuler, parent);
  UpdateView(fromEuler, aspect, nullptr);
}

void _KmRendVScene::SetFov(float fovVDegrees, float aspect, bool deriveH)
{
  fovV = fovVDegrees;
  if (deriveH) fovH = 2.0f * std::atan(std::tan(fovVDegrees * kRad * 0.5f) * aspect) * kDeg;
}

void _KmRendVScene::ResetCamera(bool resetPose, float aspect)
{
  if (resetPose) {
    std::memset(eulerAngles, 0, sizeof eulerAngles);
    std::memset(position, 0, sizeof position);
    std::memset(cameraMatrix, 0, sizeof cameraMatrix);
    BuildCameraMatrix(true, nullptr);
  }
  // The view vectors stay zero until the next UpdateView.
  std::memset(viewDir, 0, sizeof viewDir);
  std::memset(sideDir, 0, sizeof sideDir);
  std::memset(upDir, 0, sizeof upDir);
  if (fovV <= 0.0f || fovH <= 0.0f) {
    fovH = 45.0f;
    // The ratio is applied to the sines of the half angles, unlike the tangents in SetFov. Aspect
    // 1 gives 45 degrees and aspect 2 about 22.1; asin needs an aspect of at least sin 22.5, about
    // 0.383.
    fovV = 2.0f * std::asin(std::sin(22.5f * kRad) / aspect) * kDeg;
  }
  nearDist = 819.2f;
  farDist = 16777216.0f;
  // These four values derive from nearDist and farDist and must be recomputed whenever either
  // changes.
  invNear = 1.0f / nearDist;
  invFar = 1.0f / farDist;
  depthRange = farDist - nearDist;
  invDepthRange = 1.0f / depthRange;
}

// Blends four corner rays by u and v: (0,0) gives c, (1,0) a, (0,1) b and (1,1) h. Needs the
// planes and view vectors that UpdateView fills in.
void _KmRendVScene::GetViewRayDirection(float u, float v, float out[3]) const
{
  const TVector3<float> c = Cross(frustum.planes[0].n, frustum.planes[3].n);
  const TVector3<float> s = V(sideDir), up = V(upDir), vd = V(viewDir);
  // Subtracting twice the component along a unit vector mirrors c across that axis: a flips the
  // side part, b the up part, and h keeps the view part while flipping the rest.
  const float cs = 2.0f * Dot(c, s), cu = 2.0f * Dot(c, up), cv = 2.0f * Dot(c, vd);
  const TVector3<float> a{c.x - cs * s.x, c.y - cs * s.y, c.z - cs * s.z};
  const TVector3<float> b{c.x - cu * up.x, c.y - cu * up.y, c.z - cu * up.z};
  const TVector3<float> h{cv * vd.x - c.x, cv * vd.y - c.y, cv * vd.z - c.z};
  TVector3<float> r;
  for (int i = 0; i < 3; ++i)
    (&r.x)[i] = (1 - v) * ((1 - u) * (&c.x)[i] + u * (&a.x)[i]) + v * ((1 - u) * (&b.x)[i] + u * (&h.x)[i]);
  r = Normalized(r);
  out[0] = r.x, out[1] = r.y, out[2] = r.z;
}

void _KmRendVScene::ResetViewParams(float a, float b, float c)
{
  ViewParams& p = viewParams;
  p.first = 3;
  ViewParamEntry& e0 = p.entries[0];
  e0.v[0] = 0.0f;
  e0.fifth = 1.0f;
  ViewParamEntry& e1 = p.entries[1];
  e1.v[0] = a, e1.v[1] = b;
  // Sets bit 0 and clears bit 1; the other flag bits keep their earlier values.
  e1.flags = (e1.flags | 1u) & ~2u;
  e1.fifth = 0.5f;
  ViewParamEntry& e2 = p.entries[2];
  e2.v[0] = a, e2.v[1] = 0.0f;
  e2.flags = (e2.flags & ~1u) | 6u;
  e2.fifth = 1.0f;
  p.afterEntries[0] = c, p.afterEntries[1] = 0.0f;
  // Copies the whole first entry, including fields not written above, so this must follow the
  // writes to e0.
  for (ViewParamEntry& e : p.laterEntries) e = e0;
}

void _KmRendVScene::SetViewMatrices(const float matrix[16], const uint32_t block[24], const uint32_t params[9])
{
  std::memcpy(viewParams.cameraToWorld, matrix, sizeof viewParams.cameraToWorld);
  // Every block receives the same data.
  for (auto& copy : viewParams.blocks) std::memcpy(copy, block, sizeof copy);
  std::memcpy(viewParams.params, params, sizeof viewParams.params);
}

// The renderer's name for the render view's camera update.
void _KEVVRenderer::SetCameraInfo(bool fromEuler, float aspect, const float* parent)
{
  RenderContext().SetCameraInfo(fromEuler, aspect, parent);
}

} // namespace KERendVolume
