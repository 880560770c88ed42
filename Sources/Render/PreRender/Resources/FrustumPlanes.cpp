/*
 * Extracts inward-facing frustum planes from a matrix product, tests boxes and spheres against
 * them, and fits an orthographic light volume around each slice of the camera's view. Both tests
 * reject an object once it lies wholly behind one plane, so passing does not prove that it is
 * visible. The cascade code goes from device depth back to view space, then to world and light
 * space, and its outputs share the index of their split.
 */
#include "Render/PreRender/Resources/FrustumPlanes.h"

#include "Core/Math/Frustum.h"

#include <cmath>

namespace ke::render {

namespace {

// Dividing d along with the normal keeps the plane in place and makes n.p + d a true distance,
// which the sphere test compares with a radius. A zero normal is returned unchanged to avoid
// dividing by zero.
Vec4f Normalised(float x, float y, float z, float d)
{
  const float length = std::sqrt(x * x + y * y + z * z);
  if (length == 0.0f) return Vec4f(x, y, z, d);
  return Vec4f(x / length, y / length, z / length, d / length);
}

// Row vector times matrix.
Vec4f Transform(const Vec4f& p, const TMatrix4<float>& m)
{
  Vec4f r;
  for (int j = 0; j < 4; ++j) r[j] = p.x * m(0, j) + p.y * m(1, j) + p.z * m(2, j) + p.w * m(3, j);
  return r;
}

Vec3f Project(const Vec4f& p, const TMatrix4<float>& m)
{
  const Vec4f r = Transform(p, m);
  return Vec3f(r.x / r.w, r.y / r.w, r.z / r.w);
}

float Dot(const Vec3f& a, const Vec3f& b)
{
  return a.x * b.x + a.y * b.y + a.z * b.z;
}

Vec3f CrossOf(const Vec3f& a, const Vec3f& b)
{
  return Vec3f(a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x);
}

Vec3f Unit(const Vec3f& v)
{
  const float length = std::sqrt(Dot(v, v));
  return length == 0.0f ? v : Vec3f(v.x / length, v.y / length, v.z / length);
}

float Distance(const Vec3f& a, const Vec3f& b)
{
  const Vec3f d(a.x - b.x, a.y - b.y, a.z - b.z);
  return std::sqrt(Dot(d, d));
}

// The plane with normal n through point p.
Vec4f PlaneThrough(const Vec3f& n, const Vec3f& p)
{
  return Vec4f(n.x, n.y, n.z, -Dot(n, p));
}

Vec3f Scaled(const Vec3f& v, float s)
{
  return Vec3f(v.x * s, v.y * s, v.z * s);
}

Vec3f Sum(const Vec3f& a, const Vec3f& b)
{
  return Vec3f(a.x + b.x, a.y + b.y, a.z + b.z);
}

} // namespace

void Frustum::FromMatrices(FrustumPlanes& out, const TMatrix4<float>& a, const TMatrix4<float>& b)
{
  const TMatrix4<float> m = a * b;
  // With row vectors, clip coordinate j is the point's dot product with column j, so -w <= x <= w
  // gives the planes c3 + c0 and c3 - c0.
  const auto column = [&](int j) { return Vec4f(m(0, j), m(1, j), m(2, j), m(3, j)); };
  const Vec4f c0 = column(0), c1 = column(1), c2 = column(2), c3 = column(3);
  const Vec4f raw[6] = {c3 + c0, c3 - c0, c3 - c1, c3 + c1, c3 + c2, c3 - c2};
  for (int i = 0; i < 6; ++i) out[i] = Normalised(raw[i].x, raw[i].y, raw[i].z, raw[i].w);
}

void Frustum::FromCamera(FrustumPlanes& out, CameraState& camera)
{
  const TMatrix4<float> view = camera.GetWorldMatrix().GetInverted();
  FromMatrices(out, view, camera.GetProjection().GetProjectionMatrix());
}

bool Frustum::IntersectsBox(const FrustumPlanes& planes, const Vec3f& boxMin, const Vec3f& boxMax)
{
  // Takes the box corner farthest along the normal; if that one is behind, the whole box is. For
  // plane (1, 0, 0, -5) and a box with x from 0 to 4, x = 4 gives -1: rejected.
  for (const Vec4f& p : planes) {
    const float x = p.x >= 0 ? boxMax.x : boxMin.x;
    const float y = p.y >= 0 ? boxMax.y : boxMin.y;
    const float z = p.z >= 0 ? boxMax.z : boxMin.z;
    if (p.x * x + p.y * y + p.z * z + p.w < 0) return false;
  }
  return true;
}

bool Frustum::IntersectsSphere(const FrustumPlanes& planes, const Vec3f& centre, float radius)
{
  for (const Vec4f& p : planes)
    if (p.x * centre.x + p.y * centre.y + p.z * centre.z + p.w < -radius) return false;
  return true;
}

void ComputeShadowCascades(const Vec3f& lightDirection, const TMatrix4<float>& projection,
                           const TMatrix4<float>& cameraWorld, std::vector<float>& splits, float depthMargin,
                           std::vector<TMatrix4<float>>& lightMatrices, float resolution,
                           std::vector<float>& texelSizes, std::vector<FrustumPlanes>& cullingPlanes)
{
  const Vec3f L = Unit(lightDirection);
  const size_t count = splits.size();
  std::vector<float> depths(count);
  for (size_t i = 0; i < count; ++i) depths[i] = Project(Vec4f(0, 0, -splits[i], 1), projection).z;
  lightMatrices.assign(count, TMatrix4<float>());
  texelSizes.assign(count, 0.0f);
  cullingPlanes.assign(count, FrustumPlanes{});

  // An almost vertical light would make the cross product with the y axis vanish, so x serves as
  // up there: L = (0, -1, 0) gives X = (0, 0, 1) and Y = (1, 0, 0).
  const Vec3f worldUp = std::abs(double(L.y)) > 0.999 ? Vec3f(1, 0, 0) : Vec3f(0, 1, 0);
  const Vec3f X = Unit(CrossOf(L, worldUp));
  const Vec3f Y = Unit(CrossOf(X, L));
  const TMatrix4<float> inverseProjection = projection.GetInverted();

  for (size_t i = 0; i < count; ++i) {
    // A slice starts at the depth where the one before it ended, the first at device depth -1, so
    // the splits must run from near to far.
    const float nearDepth = i == 0 ? -1.0f : depths[i - 1];
    const float farDepth = depths[i];
    Vec3f corners[8];
    int k = 0;
    for (float depth : {nearDepth, farDepth})
      for (float cy : {-1.0f, 1.0f})
        for (float cx : {-1.0f, 1.0f}) corners[k++] = Project(Vec4f(cx, cy, depth, 1), inverseProjection);
    // corners: 0 near (-1,-1), 3 near (1,1), 4 far (-1,-1), 7 far (1,1)
    const float diameter = std::ceil(std::max(Distance(corners[4], corners[7]), Distance(corners[0], corners[7])));
    // The corners are still in view space, so this size does not depend on where the camera stands
    // or looks.
    const float h = diameter / 2;
    const float texel = diameter / resolution;
    texelSizes[i] = texel;
    depths[i] = Project(Vec4f(corners[4].x, corners[4].y, corners[4].z, 1), projection).z;

    Vec3f c(0, 0, 0);
    for (const Vec3f& corner : corners) {
      const Vec4f w = Transform(Vec4f(corner.x, corner.y, corner.z, 1), cameraWorld);
      c = Sum(c, Vec3f(w.x, w.y, w.z));
    }
    c = Scaled(c, 0.125f);

    TMatrix4<float> view;
    // The light's axes fill the columns and the slice's centre maps to the origin. The third axis
    // is -L, so z falls along the light's direction.
    for (int r = 0; r < 3; ++r) {
      view(r, 0) = X[r];
      view(r, 1) = Y[r];
      view(r, 2) = -L[r];
      view(r, 3) = 0;
    }
    view(3, 0) = -Dot(X, c);
    view(3, 1) = -Dot(Y, c);
    view(3, 2) = Dot(L, c);
    view(3, 3) = 1;

    const float scale = 2.0f / diameter;
    TMatrix4<float> ortho;
    ortho(0, 0) = scale;
    ortho(1, 1) = scale;
    // Stretches the depth range by depthMargin towards the light. With h = 10 and a margin of 20,
    // z = 30 maps to -1 and z = -10 to 1.
    ortho(2, 2) = -2.0f / (2 * h + depthMargin);
    ortho(3, 2) = depthMargin / (2 * h + depthMargin);

    // Snap the map to whole texels so it moves in fixed steps with the camera.
    const Vec4f origin = Transform(Vec4f(0, 0, 0, 1), view);
    const float ox = origin.x * scale, oy = origin.y * scale;
    const float rx = ox - std::floor(ox / texel) * texel;
    const float ry = oy - std::floor(oy / texel) * texel;
    ortho(3, 0) = -rx;
    ortho(3, 1) = -ry;
    lightMatrices[i] = view * ortho;

    const Vec3f centre(c.x - rx, c.y - ry, c.z);
    FrustumPlanes& planes = cullingPlanes[i];
    planes[0] = PlaneThrough(X, Sum(centre, Scaled(X, -h)));
    planes[1] = PlaneThrough(Scaled(X, -1), Sum(centre, Scaled(X, h)));
    planes[2] = PlaneThrough(Y, Sum(centre, Scaled(Y, -h)));
    planes[3] = PlaneThrough(Scaled(Y, -1), Sum(centre, Scaled(Y, h)));
    // Moved back by the margin, so that casters between the light and the slice are not culled.
    planes[4] = PlaneThrough(L, Sum(centre, Scaled(L, -(h + depthMargin))));
    planes[5] = PlaneThrough(Scaled(L, -1), Sum(centre, Scaled(L, h)));
  }
  splits = depths;
}

} // namespace ke::render
