// Primitives and hierarchies against bounding hierarchies. Inner elements
// cull with the overlap tests under the record's full swell; leaves run the
// intersection tests, which record into the VmCDRec. Each returns how many
// leaf tests recorded a contact or hit. orie says whether the subject (or
// listA) belongs to the record's first object (0) or second (1).
#pragma once

#include "VmCDPrimitives.h"

int VmVolumeCDIsect(const Capsulef& subject, const VmvHierarchyElm* list, VmCDRec& rec, int orie);
int VmVolumeCDIsect(const VmvSphi32& subject, const VmvHierarchyElm* list, VmCDRec& rec, int orie);
int VmVolumeCDIsect(const VmvSphf32& subject, const VmvHierarchyElm* list, VmCDRec& rec, int orie);
int VmVolumeCDIsect(const VmCDRay& subject, const VmvHierarchyElm* list, VmCDRec& rec, int orie);
int VmVolumeCDIsect(const Vec3f& subject, const VmvHierarchyElm* list, VmCDRec& rec, int orie);
int VmVolumeCDIsect(const VmCDOBBm4& subject, const VmvHierarchyElm* list, VmCDRec& rec, int orie);
int VmVolumeCDIsect(const VmvFacef32& subject, const VmvHierarchyElm* list, VmCDRec& rec, int orie);
// Hierarchy against hierarchy: each step splits the element of the larger
// bounding radius, so both trees are descended in step.
int VmVolumeCDIsect(const VmvHierarchyElm* listA, const VmvHierarchyElm* listB, VmCDRec& rec, int orie);
