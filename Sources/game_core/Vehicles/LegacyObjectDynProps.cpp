// Mass and inertia of legacy objects, and the bounds of the hierarchies they
// are built from.
#include "LegacyVehicleSetup.h"

#include "kmPhys/KmPhysMassProps.h"
#include "km_t/KmLegacyScene.h"
#include "kmPhys/KmPhysWorld.h"
#include "kmVolumeCD/KmBoundsF.h"
#include "kmVolumeCD/KmCDVolume.h"
#include "km_t/TLogStream.h"

#include <algorithm>
#include <cmath>

namespace {

// FindMaterial takes these as prefixes, so the first material whose name begins with one of them
// is used.
constexpr const char* kHullMaterial = "dynamic/articulated/vehicle/hull/normal";
constexpr const char* kTireMaterial = "dynamic/articulated/vehicle/tire/normal";
// The density of an object whose material or collision class is missing.
constexpr float kDefaultDensity = 100.0f;

float Length3(float x, float y, float z)
{
  return std::sqrt(x * x + y * y + z * z);
}

} // namespace

void KmSphereGrow(float s[4], const float t[4], bool move)
{
  KmSphereF::AddSphere(s, t, move);
}

namespace LegacyPhysics {

// Gives a radius around the origin rather than a tight sphere. Siblings are walked in a loop and
// children by recursion, and a node with children has its own primitive ignored. An empty
// hierarchy gives four zeros, and kinds other than the three handled below add nothing.
float* LegacyObjectSetup::ComputeBoundingSphere(float sphere[4], const VmvHierarchyElm* hierarchy)
{
  sphere[0] = sphere[1] = sphere[2] = sphere[3] = 0.0f;
  for (const VmvHierarchyElm* e = hierarchy; e; e = e->next) {
    if (e->firstChild) {
      float child[4];
      ComputeBoundingSphere(child, e->firstChild);
      // Distance of the child sphere's centre plus its radius: a centre at (3, 4, 0) with radius 2
      // needs 7.
      sphere[3] = std::max(sphere[3], Length3(child[0], child[1], child[2]) + child[3]);
      continue;
    }
    if (!e->prim) continue;
    switch (e->Kind()) {
      case VmvHierarchyElm::kSphf: KmSphereGrow(sphere, static_cast<const float*>(e->prim), false); break;
      case VmvHierarchyElm::kSphi: {
        const auto* q = static_cast<const VmvSphi32*>(e->prim);
        sphere[3] = std::max(sphere[3], Length3(float(q->x), float(q->y), float(q->z)) + float(q->r));
        break;
      }
      case VmvHierarchyElm::kCaps: {
        const auto* c = static_cast<const float*>(e->prim); // start, unit direction, length, radius
        const float* p = c;
        const float* d = c + 3;
        const float l = c[6], q = c[7];
        // The point of a capsule farthest from the origin lies on one of its two end spheres, so
        // testing both ends is enough. A start at the origin, length 4 and radius 1 give 1 and 5.
        const float a = Length3(p[0], p[1], p[2]) + q;
        const float b = Length3(p[0] + d[0] * l, p[1] + d[1] * l, p[2] + d[2] * l) + q;
        sphere[3] = std::max({sphere[3], a, b});
        break;
      }
      default: break;
    }
  }
  return sphere;
}

void LegacyObjectSetup::RecomputeLegacyObjectDynProps(int32_t object, int32_t material, uint64_t budget,
                                                      float densityFactor, float inertiaFactor)
{
  _VmObj2_* obj = GetObject(object);
  if (!obj || !mPhysics) return;
  // An unknown material does not stop the work: the object is marked as having none and the
  // default density applies.
  const bool known = mPhysics->materials.IsValid(material);
  obj->materialId = known ? uint32_t(material) : ~0u;
  const auto* mat = known ? static_cast<const _KmPhysMaterial*>(mPhysics->materials.At(material)) : nullptr;
  const auto* cls = mat && mPhysics->cdClasses.IsValid(mat->cdClass)
                        ? static_cast<const _KmPhysCDClass*>(mPhysics->cdClasses.At(mat->cdClass))
                        : nullptr;
  const float density = (cls ? cls->density : kDefaultDensity) * densityFactor;

  const _KmPhysMassProps mp(obj, density, budget, mPhysics->simParams.massPropsOption != 0 ? 1 : 0, 0.0f,
                            cls ? cls->name.Get() : nullptr);
  _KmPhysDynamicProps* dyn = EnsureLegacyObjectDynProps(object);
  if (!dyn) return;

  if (mp.hits <= 3) {
    gLog.SetAttr(14) << "Warning: LegacyObjectSetup::RecomputeLegacyObjectDynProps: Failed to recalculate dyn props - "
                        "no samples found; approximating to a lightweight (small) sphere\n";
    gLog.SetAttr(7);
    // The radius goes from 1/8192 m to metres and is held at 0.25 or more, which keeps the
    // divisors below away from zero for an object without extent. At density 100 this smallest
    // sphere has 0.0654 cubic metres and 6.54 kg.
    const double r = std::max(0.25, double(obj->radius) * (1.0 / 8192.0));
    const double v = r * r * r * 4.1887903;
    const double m = v * double(density);
    dyn->volume = float(v);
    dyn->mass = float(m);
    dyn->invMass = float(1.0 / m);
    for (float& f : dyn->invInertia) f = 0.0f;
    // A solid sphere has inertia 0.4 m r^2: with factor 1 the 6.54 kg sphere has 0.164, stored as
    // 6.11. The isotropic flag goes with this single value in entry 0, the other entries stay
    // zero.
    dyn->invInertia[0] = float(1.0 / (m * 0.4 * r * r * double(inertiaFactor)));
    dyn->flags = (dyn->flags & ~3u) | _KmPhysDynamicProps::kIsotropic;
    dyn->shapeCode = 3;
    dyn->size = 0.0f;
    dyn->hasOffset = 0;
    dyn->comOffset[0] = dyn->comOffset[1] = dyn->comOffset[2] = 0.0f;
  } else {
    dyn->mass = mp.mass;
    dyn->invMass = 1.0f / mp.mass;
    float tensor[9];
    // The factor scales the tensor before it is handed over, just as it scales the sphere's
    // inertia above, so a value above 1 makes the object harder to turn in both cases.
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) tensor[r * 3 + c] = mp.inertia[r][c] * inertiaFactor;
    _KmPhysDynamicProps::SetFromMassProps(dyn, tensor, 0.05f, 0.1f);
    float largest = 0.0f;
    for (int k = 0; k < 3; ++k) {
      dyn->comOffset[k] = mp.useCentre ? mp.centre[k] : 0.0f;
      largest = std::max(largest, std::fabs(dyn->comOffset[k]));
    }
    dyn->hasOffset = largest > 0.0f ? 1 : 0;
    dyn->shapeCode = mp.representation;
    // Edge of a cube with the volume of one sample cell, by way of an approximate cube root.
    dyn->size = std::pow(mp.sampleSize[0] * mp.sampleSize[1] * mp.sampleSize[2], 0.333f);
    dyn->volume = mp.volume;
  }
  dyn->scale = 1.0f;
}

void LegacyVehicleSetup::RecomputeHullDynProps(int32_t object, uint64_t budget, float densityFactor,
                                               float inertiaFactor)
{
  RecomputeLegacyObjectDynProps(object, FindMaterial(kHullMaterial), budget, densityFactor, inertiaFactor);
}

// Pivoted parts take the hull's material and with it the hull's density.
void LegacyVehicleSetup::RecomputePivotedPartDynProps(int32_t object, uint64_t budget, float densityFactor,
                                                      float inertiaFactor)
{
  RecomputeLegacyObjectDynProps(object, FindMaterial(kHullMaterial), budget, densityFactor, inertiaFactor);
}

// Takes the mass from the caller instead of sampling voxels; volume, shapeCode and size are left
// as they were. Both arguments are divided by, so neither may be zero.
void LegacyVehicleSetup::SetupLegacyObjectAsTire(int32_t object, float size, float mass)
{
  _VmObj2_* obj = GetObject(object);
  if (!obj) return;
  const int32_t material = FindMaterial(kTireMaterial);
  obj->materialId = material >= 0 ? uint32_t(material) : ~0u;
  _KmPhysDynamicProps* dyn = EnsureLegacyObjectDynProps(object);
  if (!dyn) return;
  dyn->mass = mass;
  dyn->invMass = 1.0f / mass;
  for (float& f : dyn->invInertia) f = 0.0f;
  // Half m r^2, a solid cylinder about its axle, stored as one value for all axes: 0.5 m and 20 kg
  // give 2.5, stored as 0.4.
  dyn->invInertia[0] = 1.0f / (0.5f * size * size * mass);
  dyn->flags = (dyn->flags & ~3u) | _KmPhysDynamicProps::kIsotropic;
  dyn->hasOffset = 0;
  dyn->comOffset[0] = dyn->comOffset[1] = dyn->comOffset[2] = 0.0f;
  dyn->scale = 1.0f;
}

} // namespace LegacyPhysics
