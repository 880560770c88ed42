// Float boxes and spheres grown around spheres: the bounds of bounding
// hierarchies and of the objects that carry them. Kept free of other headers
// so that the game core can reach them beside its own geometry types.
#pragma once

// min x, y, z, then max x, y, z; the layout of a float[6] box.
struct KmAabbF
{
  float min[3];
  float max[3];

  // Every min at 1e36, every max at -1e36: no point is inside.
  static KmAabbF Empty() { return {{1e36f, 1e36f, 1e36f}, {-1e36f, -1e36f, -1e36f}}; }
  bool Usable() const { return !(max[0] < min[0]); }
  void Merge(const KmAabbF& other);

  // Grows the box to hold the sphere (centre x, y, z, radius) on every axis.
  static void AddSphere(KmAabbF& box, const float sphere[4]);
  static void AddSphere(float box[6], const float sphere[4]);
};

// centre x, y, z, radius; the layout of a float[4] sphere.
struct KmSphereF
{
  float c[3];
  float r;

  // Grows sphere to hold s. Without recentring only the radius grows; with it
  // the centre moves half the missing distance toward s.
  static void AddSphere(KmSphereF& sphere, const KmSphereF& s, bool recentre);
  static void AddSphere(float sphere[4], const float s[4], bool recentre);
};
