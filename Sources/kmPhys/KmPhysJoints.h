// Joints and joint groups of the legacy vehicles.
//
// A joint records how two legacy objects are articulated (fixed, slider,
// hinge, wheel, pivot); a joint group lists the joints of one assembly and
// lives in the world's joint-group table, its slot index hung on the owning
// object as the "jgrp" special property (KmPhysVehicles.h). The physics step
// does not apply joints: the game core's vehicles create them, drive them and
// read them back; the studio's debug view prints them. Every record comes
// from the pool of its type; frame thread only.
#pragma once

#include "km_t/TCont.h"

#include <cstdint>
#include <string>

struct _VmObj2_;
struct KmPhysWorldRef;

enum KmPhysJointKind : uint8_t {
  KM_JOINT_DUMMY = 0,
  KM_JOINT_FIXED = 1,
  KM_JOINT_SLIDER = 2,
  KM_JOINT_HINGE = 3,
  KM_JOINT_WHEEL = 4,
  KM_JOINT_PIVOTED = 5,
};

struct KmPhysJointAxis
{
  float limits[3];
  float value;
  int32_t axis; // 0, 1 or 2
};

// The kinds' data records. Transforms are the child's placement relative to
// the parent, by columns, translation in world units (1/8192 m).
struct _KmPhysJointFixed
{
  float transform[16];
};
struct _KmPhysJointSlider
{
  KmPhysJointAxis axis;
};
struct _KmPhysJointHinge
{
  KmPhysJointAxis axis;
};
struct _KmPhysJointWheel
{
  float transform[16];
  KmPhysJointAxis damper; // along axis 1
  KmPhysJointAxis steer;  // about axis 1
  float pivot[3];         // world units
  KmPhysJointAxis rot;    // about axis 2
};
struct _KmPhysJointPivoted
{
  float transform[16];
  float pivot[3];
  KmPhysJointAxis rot; // about axis 1
};

struct _KmPhysJoint
{
  uint8_t kind;
  int32_t obj1Idx; // parent
  int32_t obj2Idx; // child
  void* data;      // the kind's record; null for DUMMY

  // A zeroed joint of the kind from the pool; null when the pool or the
  // kind's data pool cannot give a record, or for a kind above 5.
  static _KmPhysJoint* Create(uint8_t kind);
  // Drops the current data and takes fresh zero-filled data of the kind:
  // 0, or -1 (the joint then DUMMY without data).
  static int32_t SetKind(_KmPhysJoint* joint, uint8_t kind);
  // The data back to its pool; the joint DUMMY without data.
  static void Cleanup(_KmPhysJoint* joint);
  static int32_t SetObjects(_KmPhysJoint* joint, int32_t obj1Idx, int32_t obj2Idx)
  {
    joint->obj1Idx = obj1Idx;
    joint->obj2Idx = obj2Idx;
    return 0;
  }
  static const char* KindName(const _KmPhysJoint* joint);
  static std::string ToString(const _KmPhysJoint* joint, bool multiLine);

  template <typename T>
  T* Data() const
  {
    return static_cast<T*>(data);
  }
};
using KmPhysJoint = _KmPhysJoint;
using KmPhysJointChain = _TSimpleChain_<_KmPhysJoint*>;

struct _KmPhysJointGroup
{
  KmPhysJointChain* joints; // in the order they were added
  int32_t ownerObj;         // -1: no owner

  // A new joint appended to the group; null when none can be made, the joint
  // unlinked when only its chain node is missing.
  static _KmPhysJoint* AddJoint(_KmPhysJointGroup* group, uint8_t kind);
  // Every joint, its data and chain node back to their pools; with freeGroup
  // the group record too.
  static void Release(_KmPhysJointGroup* group, bool freeGroup);
  // The matching joints in chain order, at most max (nothing for max < 1).
  static int32_t FindJointsOfKind(const _KmPhysJointGroup* group, _KmPhysJoint** out, int32_t max, uint8_t kind);
  static int32_t FindJointsOfObject(const _KmPhysJointGroup* group, _KmPhysJoint** out, int32_t max,
                                    int32_t objIdx);
  static int32_t FindJointsOf(const _KmPhysJointGroup* group, _KmPhysJoint** out, int32_t max, int32_t objIdx)
  {
    return FindJointsOfObject(group, out, max, objIdx);
  }
};

struct KmPhysJointSearchResult
{
  uint32_t groupIdx; // 0xFFFFFFFF: none
  _KmPhysJointGroup* group;
  int32_t count;
};

// The first listed group (of the owner, or without one, when ownerFilter >= 0)
// with joints of the kind: up to max of them, and for each the scene object of
// its obj2Idx (null when none).
void KmPhysFindJointsInGroups(const KmPhysWorldRef& ref, KmPhysJointSearchResult& result, int32_t ownerFilter,
                              const uint32_t* groups, int32_t groupCount, _KmPhysJoint** joints,
                              _VmObj2_** objects, int32_t max, uint8_t kind);
inline void KmPhysFindGroupJoints(const KmPhysWorldRef& ref, KmPhysJointSearchResult& result, int32_t ownerFilter,
                                  const uint32_t* groups, int32_t groupCount, _KmPhysJoint** joints,
                                  _VmObj2_** objects, int32_t max, uint8_t kind)
{
  KmPhysFindJointsInGroups(ref, result, ownerFilter, groups, groupCount, joints, objects, max, kind);
}
