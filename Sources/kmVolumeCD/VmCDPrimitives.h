// The primitive tests of the legacy collision detection.
//
// VmVolumeCDTest-kind tests answer 1 when two primitives overlap once grown
// by an integer swell and record nothing (some leave values in VmCDResult for
// the intersection that follows). VmVolumeCDIsect-kind tests record contacts
// or ray hits into a VmCDRec and return 1 when they recorded or offered one.
// orie is 0 when the first argument belongs to the record's first object, 1
// when it belongs to the second; stored normals point from the first object
// to the second. Callers: the hierarchy traversals and the collision cases of
// the physics world, the game core's demo interaction (the capsule-box test).
//
// Pairs without a test (capsule-box and box-box contacts, some face pairs)
// keep their documented approximations: they record nothing and log a notice.
#pragma once

#include "KmCDVolume.h"
#include "VmCDRec.h"

#include "Core/Math/Matrix.h"

#include <cstdint>

using VmCDOBBm3 = VmCDOBB<TMatrix3<float>>;

// Overlap tests.
int _VmVolumeCDSphiSphiTest(const VmvSphi32& a, const VmvSphi32& b, int swell);
int _VmVolumeCDSphiSphiTest3(const VmvSphi32& a, const VmvSphi32& b, int swell);
// R is the sphere's radius already grown by the swell; both leave the capsule
// axis point nearest the centre in VmCDResult.mAxisPoint.
int _VmVolumeCDSphereCapsTest(const float centre[3], float R, const Capsulef& caps);
int _VmVolumeCDSphereCapsTestDirect(const float centre[3], float R, const Capsulef& caps);
int _VmVolumeCDCapsSphiTest(const Capsulef& caps, const VmvSphi32& s, int swell);
int _VmVolumeCDCapsSphiBoxedTest(const Capsulef& caps, const VmvSphi32& s, int swell);
int _VmVolumeCDSphiCapsTest(const VmvSphi32& s, const Capsulef& caps, int swell);
int _VmVolumeCDSphfCapsTest(const VmvSphf32& s, const Capsulef& caps, int swell);
int _VmVolumeCDPointCapsTest(const Vec3f& p, const Capsulef& caps, int swell);
// Both leave mSqDist and, when they get that far, mClosestA and mClosestB.
int _VmVolumeCDCapsCapsTest(const Capsulef& a, const Capsulef& b, int swell, bool wantPoints);
int _VmVolumeCDCapsCapsDistTest(const Capsulef& a, const Capsulef& b, int swell, bool wantPoints);
int _VmVolumeCDRayCapsTest(const VmCDRay& ray, const Capsulef& caps, int swell);
int _VmVolumeCDRaySphfTest(const VmCDRay& ray, const VmvSphf32& s, int swell);
int _VmVolumeCDSphfBoxTest(const VmvSphf32& s, const VmCDOBBm4& box, int swell);
int _VmVolumeCDSphiBoxTest(const VmvSphi32& s, const VmCDOBBm4& box, int swell);
int _VmVolumeCDBoxSphiTest(const VmCDOBBm4& box, const VmvSphi32& s, int swell);
// The segment in the box's frame stays in VmCDResult (mSegBoxCentre, mSegBoxHalf,
// mSegOrigin, mSegDir).
int _VmVolumeCDSegmBoxTest(const VmCDRay& segment, const VmCDOBBm4& box, int swell);
int _VmVolumeCDSegmBoxTest(const Capsulef& segment, const VmCDOBBm4& box, int swell);
int _VmVolumeCDSegmBox3Test(const VmCDRay& segment, const VmCDOBBm3& box, int swell);
int _VmVolumeCDSegmBox3Test(const Capsulef& segment, const VmCDOBBm3& box, int swell);
// The axis against the box grown by trunc(radius) + swell.
int _VmVolumeCDCapsBoxTest(const Capsulef& caps, const VmCDOBBm4& box, int swell);
int _VmVolumeCDCapsBox3Test(const Capsulef& caps, const VmCDOBBm3& box, int swell);
int _VmVolumeCDRayBoxTest(const VmCDRay& ray, const VmCDOBBm4& box, int swell);
int _VmVolumeCDBoxBoxTest(const VmCDOBBm4& a, const VmCDOBBm4& b, int swell);

// The game core's capsule-box overlap.
inline int VmVolumeCDTest(const Capsulef& caps, const VmCDOBBm4& box, int swell)
{
  return _VmVolumeCDCapsBoxTest(caps, box, swell);
}

// Kernels of the point, ray and float-sphere colliders.
int _VmVolumeCDSphfSphiTest(const VmvSphf32& a, const VmvSphi32& b, int swell);
int _VmVolumeCDPointSphiTest(const Vec3f& p, const VmvSphi32& s, int swell);
int _VmVolumeCDPointBoxTest(const Vec3f& p, const VmCDOBBm4& box, int swell);
int _VmVolumeCDRaySphiTest(const VmCDRay& ray, const VmvSphi32& s, int swell);
int _VmVolumeCDRaySphfIsect(const VmCDRay& ray, const VmvSphf32& s, VmCDRec& rec, int orie);
int _VmVolumeCDRayBSphereIsect(const VmCDRay& ray, const VmvSphi32& s, VmCDRec& rec, int orie);

// Intersection tests.
int _VmVolumeCDPointSphereIsect(const Vec3f& p, const float centre[3], float radius, VmCDRec& rec, int orie);
int _VmVolumeCDCapsCapsIsect(const Capsulef& a, const Capsulef& b, VmCDRec& rec, int orie);
int _VmVolumeCDSphiSphiIsect(const VmvSphi32& a, const VmvSphi32& b, VmCDRec& rec, int orie);
int _VmVolumeCDSphfSphiIsect(const VmvSphf32& a, const VmvSphi32& b, VmCDRec& rec, int orie);
int _VmVolumeCDSphiSphfIsect(const VmvSphi32& a, const VmvSphf32& b, VmCDRec& rec, int orie);
int _VmVolumeCDSphereCapsIsect(const float centre[3], float radius, const Capsulef& caps, VmCDRec& rec, int orie);
int _VmVolumeCDSphereCapsIsectDirect(const float centre[3], float radius, const Capsulef& caps, VmCDRec& rec,
                                     int orie);
int _VmVolumeCDSphfBoxIsect(const VmvSphf32& s, const VmCDOBBm4& box, VmCDRec& rec, int orie);
int _VmVolumeCDBoxSphiIsect(const VmCDOBBm4& box, const VmvSphi32& s, VmCDRec& rec, int orie);
// Not implemented: a notice on every call, no contact.
int _VmVolumeCDCapsBoxIsect(const Capsulef& caps, const VmCDOBBm4& box, VmCDRec& rec);
// Approximated by the callers' capsules: a notice once per process, no contact.
int _VmVolumeCDBoxBoxIsect(const VmCDOBBm4& a, const VmCDOBBm4& b, VmCDRec& rec);

// Ray casts; each clips its ray to mNearestT and records a nearer hit.
int _VmVolumeCDLineSphere(const float origin[3], const float dir[3], const float centre[3], float R, float& tEnter,
                          float& tExit);
int _VmVolumeCDRayCapsIsect(const VmCDRay& ray, const Capsulef& caps, VmCDRec& rec, int orie);
int _VmVolumeCDRayCapsIsectPrefiltered(const VmCDRay& ray, const Capsulef& caps, VmCDRec& rec, int orie);
int _VmVolumeCDRaySphiIsect(const VmCDRay& ray, const VmvSphi32& s, VmCDRec& rec, int orie);
int _VmVolumeCDRayBoxIsect(const VmCDRay& ray, const VmCDOBBm4& box, VmCDRec& rec);

// Faces: the sphere and ray tests are one-sided (front half space only).
int VmVolumeCDIsect(const VmvSphf32& s, const VmvFacef32& face, VmCDRec& rec, int orie);
int VmVolumeCDIsect(const VmvSphi32& s, const VmvFacef32& face, VmCDRec& rec, int orie);
int VmVolumeCDIsect(const Capsulef& caps, const VmvFacef32& face, VmCDRec& rec, int orie);
int VmVolumeCDIsect(const VmCDRay& ray, const VmvFacef32& face, VmCDRec& rec, int orie);
int VmVolumeCDIsect(const Vec3f& p, const VmvFacef32& face, VmCDRec& rec, int orie);
int VmVolumeCDIsect(const VmCDOBBm4& box, const VmvFacef32& face, VmCDRec& rec, int orie);
int VmVolumeCDIsect(const VmvFacef32& prim, const VmvFacef32& face, VmCDRec& rec, int orie);
int VmVolumeCDTest(const VmvSphf32& s, const VmvFacef32& face, int swell);
int VmVolumeCDTest(const VmvSphi32& s, const VmvFacef32& face, int swell);
int VmVolumeCDTest(const VmCDRay& ray, const VmvFacef32& face, int swell);
int VmVolumeCDTest(const Vec3f& p, const VmvFacef32& face, int swell);
int VmVolumeCDTest(const Capsulef& caps, const VmvFacef32& face, int swell);
int VmVolumeCDTest(const VmOBBm4& box, const VmvFacef32& face, int swell);
int VmVolumeCDTest(const VmvFacef32& prim, const VmvFacef32& face, int swell);
