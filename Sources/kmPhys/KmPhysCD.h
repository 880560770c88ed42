// Collision of legacy scene objects: the volume-type checks and their
// rate-limited reports, the object-versus-candidates cases (_KmCD), the
// scene gatherers and query entry points, and the per-collider-type entries
// (_KmCDObjCase).
//
// An object's flags bits 4-8 declare its volume type t = simple + 4 x complex
// (KmLegacyScene.h names both parts). The cases check that the object's
// world-coordinate volume record holds what t promises, then dispatch on it to
// the primitive, hierarchy and voxel-segment tests of kmVolumeCD, which
// record into the caller's VmCDRec. The collider is the record's first
// object; every contact carries its candidate (mUser, then mUserAtContact).
//
// Candidate chains are _TSimpleChain_<VmObj2*> nodes whose objects carry the
// listed mark (bit 11); the cases clear it on every object they visit and,
// with the release flag, hand each node back as they go. Frame thread only:
// the report state, VmCDResult and VmCDStats are unlocked process-wide state.
#pragma once

#include "kmVolumeCD/KmCDVolume.h"
#include "kmVolumeCD/VmCDPrimitives.h"
#include "km_t/KmLegacyScene.h"

#include <cstdint>

class VmScene;
class KmPhysWorld;

// The state of one rate-limited report: every Nth occurrence reaches the
// clock test, and at most one report per interval goes out.
struct KmCDReportState
{
  int32_t countdown = 0;
  bool started = false;
  double lastS = 0.0;

  // True when this occurrence is to be reported (KmPhysNowS is the clock).
  bool Pass(int32_t n, double intervalS);
};

// The volume type of an object's flags word, 0..31.
inline uint32_t KmCDVolumeType(const _VmObj2_* obj)
{
  return (obj->flags >> 4) & 31;
}
const char* KmCDSimpleTypeName(uint32_t simple);
const char* KmCDComplexTypeName(uint32_t complex);

// The collider-side check of a type against a record: 0 when it holds, else
// the report code (697 for no record, 837 for types without a collider case).
uint32_t KmCDColliderCheck(uint32_t type, const _KmCDVolumeStruc* vol);
// The collidee-side check: 0 when it holds, else the report code.
uint32_t KmCDCollideeCheck(uint32_t type, const _KmCDVolumeStruc* vol);

// The two type-error reports; state is the call site's own.
void KmCDReportColliderType(KmCDReportState& state, const _VmObj2_* collider, const _KmCDVolumeStruc* vol,
                            uint32_t code, uint32_t n, uint32_t intervalMs);
void KmCDReportCollideeType(KmCDReportState& state, const _VmObj2_* collidee, const _KmCDVolumeStruc* vol,
                            uint32_t code);

using KmCDChain = _TSimpleChain_<VmObj2*>;

// ---- the cases: one per collider kind. collider may be null (the three
// probe kinds never have one); release hands every node back as it is
// visited.
void _KmCD(VmObj2* collider, uint32_t colliderClass, const Capsulef& caps, const VmvHierarchyElm* hierarchy,
           KmCDChain* chain, VmCDRec& rec, bool release);
void _KmCD(VmObj2* collider, uint32_t colliderClass, const VmvSphi32& sphere, const VmvHierarchyElm* hierarchy,
           KmCDChain* chain, VmCDRec& rec, bool release);
void _KmCD(VmObj2* collider, uint32_t colliderClass, const VmCDOBBm4& box, const VmvHierarchyElm* hierarchy,
           KmCDChain* chain, VmCDRec& rec, bool release);
// The probes: the object is named by the caller, so no class pair is read.
void _KmCD(VmObj2* collider, uint32_t colliderClass, const VmvSphf32& sphere, KmCDChain* chain, VmCDRec& rec,
           bool release, bool probe);
void _KmCD(VmObj2* collider, uint32_t colliderClass, const Vec3f& point, KmCDChain* chain, VmCDRec& rec,
           bool release, bool probe);
void _KmCD(VmObj2* collider, uint32_t colliderClass, const VmCDRay& ray, KmCDChain* chain, VmCDRec& rec,
           bool release);

// Gathers the candidates around the collider and runs the case over them.
void _KmCDScene(VmObj2* collider, uint32_t colliderClass, const Capsulef& caps, const VmvHierarchyElm* hierarchy,
                VmCDRec& rec);
void _KmCDScene(VmObj2* collider, uint32_t colliderClass, const VmvSphi32& sphere, const VmvHierarchyElm* hierarchy,
                VmCDRec& rec);
void _KmCDScene(VmObj2* collider, uint32_t colliderClass, const VmCDOBBm4& box, const VmvHierarchyElm* hierarchy,
                VmCDRec& rec);

// ---- entry points and gatherers
// The ray against the scene's objects; mCount > 0 means a hit, mPointB and
// mUserAtContact give the nearest. An empty gathering leaves rec untouched.
void KmPhysRayCastScene(const VmCDRay& ray, uint32_t colliderClass, VmCDRec& rec);
inline void KmPhysCollideObjectWithScene(const VmCDRay& ray, uint32_t colliderClass, VmCDRec& rec)
{
  KmPhysRayCastScene(ray, colliderClass, rec);
}
// One-object probes (mass properties); nothing happens without a chain node.
void _VmCDCollideSphereWithObject(const VmvSphf32& sphere, uint32_t colliderClass, VmObj2* object, VmCDRec& rec);
void _VmCDCollidePointWithObject(const Vec3f& point, uint32_t colliderClass, VmObj2* object, VmCDRec& rec);
// The marked objects of the cells a bounding sphere of the primitive
// overlaps, or null.
KmCDChain* _VmCDObjectsNearCapsule(const VmScene& scene, const Capsulef& caps, int swell);
KmCDChain* _VmCDObjectsNearBox(const VmScene& scene, const VmCDOBBm4& box, int swell);
// The bounding sphere the two gatherers use: centre and radius.
void KmCDCapsuleGatherSphere(const Capsulef& caps, int swell, float out[4]);
void KmCDBoxGatherSphere(const VmCDOBBm4& box, int swell, float out[4]);

// ---- the per-collider-type entries: entry t collides an object of volume
// type t with the scene around it. Types 12 to 23 only report.
using KmCDObjCaseFn = void (*)(VmObj2* collider, VmCDRec& rec);
extern const KmCDObjCaseFn _KmCDObjCase[24];
