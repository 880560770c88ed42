/*
 * Grows boxes and spheres in place until they hold another box or sphere. The typed overloads copy
 * their argument to a flat array, run the array overload and copy the result back, so the
 * arithmetic exists once.
 */
#include "KmBoundsF.h"

#include <algorithm>
#include <cmath>
#include <cstring>

void KmAabbF::Merge(const KmAabbF& other)
{
  // A box from Empty() is neutral here: its 1e36 and -1e36 bounds lose against ordinary
  // coordinates.
  for (int a = 0; a < 3; ++a) {
    min[a] = std::min(min[a], other.min[a]);
    max[a] = std::max(max[a], other.max[a]);
  }
}

void KmAabbF::AddSphere(float box[6], const float s[4])
{
  // Both ends go into both bounds, so a negative radius still gives a box
  // that holds the centre's cube.
  for (int a = 0; a < 3; ++a) {
    const float lo = s[a] - s[3], hi = s[a] + s[3];
    box[a] = std::min(box[a], lo);
    box[a + 3] = std::max(box[a + 3], lo);
    box[a] = std::min(box[a], hi);
    box[a + 3] = std::max(box[a + 3], hi);
  }
}

void KmAabbF::AddSphere(KmAabbF& box, const float sphere[4])
{
  float b[6];
  std::memcpy(b, box.min, sizeof box.min);
  std::memcpy(b + 3, box.max, sizeof box.max);
  AddSphere(b, sphere);
  std::memcpy(box.min, b, sizeof box.min);
  std::memcpy(box.max, b + 3, sizeof box.max);
}

void KmSphereF::AddSphere(float sphere[4], const float s[4], bool recentre)
{
  const float dx = s[0] - sphere[0], dy = s[1] - sphere[1], dz = s[2] - sphere[2];
  const float d = std::sqrt(dx * dx + dy * dy + dz * dz);
  // Returns when s already lies inside. The negated test also returns on a NaN distance, leaving
  // the sphere unchanged.
  if (!(d + s[3] > sphere[3])) return;
  if (!recentre) {
    sphere[3] = d + s[3];
    return;
  }
  // s holds the whole sphere, so it replaces it.
  if (s[3] >= d + sphere[3]) {
    std::memcpy(sphere, s, 4 * sizeof(float));
    return;
  }
  // Radius 1 at x 0 and radius 1 at x 4: h is 2, giving centre 2 and radius 3, which spans -1 to
  // 5.
  const float h = (d + s[3] - sphere[3]) * 0.5f;
  const float k = h / (d + 1e-18f);
  sphere[0] += dx * k;
  sphere[1] += dy * k;
  sphere[2] += dz * k;
  sphere[3] += h;
}

void KmSphereF::AddSphere(KmSphereF& sphere, const KmSphereF& s, bool recentre)
{
  float a[4] = {sphere.c[0], sphere.c[1], sphere.c[2], sphere.r};
  const float b[4] = {s.c[0], s.c[1], s.c[2], s.r};
  AddSphere(a, b, recentre);
  sphere = {{a[0], a[1], a[2]}, a[3]};
}
