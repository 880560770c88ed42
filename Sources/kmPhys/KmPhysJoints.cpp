/*
 * Builds, frees, describes and searches physics joints and the groups that chain them. A joint is
 * a pooled record whose data pointer leads to a second pooled record, and its kind byte tells
 * which type that is. Kind and data must therefore change together, which SetKind and Cleanup see
 * to. A group links its joints through pooled chain nodes, and Release gives back node, data and
 * joint. The search functions hand out pointers into these records, which last only until the
 * joint is released.
 */
#include "KmPhysJoints.h"

#include "KmPhysPools.h"
#include "KmPhysWorld.h"

#include "kmLegacyScene/VmScene.h"
#include "km_t/TLogStream.h"

#include <cstring>
#include <fmt/format.h>

namespace {

// Null when the pool has nothing to give, which SetKind turns into its -1.
template <typename T>
void* TakeZeroedData()
{
  T* d = KmPhysTake<T>();
  if (d) std::memset(static_cast<void*>(d), 0, sizeof *d);
  return d;
}

// Two decimals, as every number of the joints' texts.
std::string Num(float v)
{
  return fmt::format("{:.2f}", v);
}

// Each value is followed by a comma, the last of a row too, so a row reads (1.00,0.00,0.00,0.00,).
// In the last row the first three are divided by 8192, so 4096 prints as 0.50, while the fourth is
// printed as it is.
std::string MatrixText(const float m[16], bool multiLine)
{
  std::string s;
  for (int r = 0; r < 4; ++r) {
    s += "(";
    for (int c = 0; c < 4; ++c) {
      float v = m[4 * r + c];
      if (r == 3 && c < 3) v /= 8192.0f; // the translation in metres
      s += Num(v);
      s += ",";
    }
    if (multiLine) s += ")\n";
    else s += r < 3 ? ")," : ")";
  }
  return s;
}

// Limits and value are printed as stored, without the division by 8192 that pivots and
// translations get.
std::string AxisText(const KmPhysJointAxis& a, bool multiLine)
{
  return fmt::format("Limits={},{},{}{}{}{}{}", Num(a.limits[0]), Num(a.limits[1]), Num(a.limits[2]),
                     multiLine ? "\nVal=" : " Val=", Num(a.value), multiLine ? "\nAxis=" : " Axis=", a.axis);
}

std::string PivotText(const float p[3])
{
  return fmt::format("T-Pivot: {}, {}, {}", Num(p[0] / 8192.0f), Num(p[1] / 8192.0f), Num(p[2] / 8192.0f));
}

} // namespace

_KmPhysJoint* _KmPhysJoint::Create(uint8_t kind)
{
  _KmPhysJoint* joint = KmPhysTake<_KmPhysJoint>();
  if (!joint) return nullptr;
  // SetKind starts with Cleanup, which reads kind and data. Without the zeros it would act on
  // leftover bytes and could give a stray pointer to a pool.
  std::memset(static_cast<void*>(joint), 0, sizeof *joint);
  if (SetKind(joint, kind) != 0) {
    Cleanup(joint);
    joint->obj1Idx = joint->obj2Idx = 0;
    KmPhysGive(joint);
    return nullptr;
  }
  return joint;
}

// The old data is released before the new is taken, so a failure leaves a dummy joint and not the
// former one. Setting the same kind again also starts over from zeros. The object indices are not
// touched.
int32_t _KmPhysJoint::SetKind(_KmPhysJoint* joint, uint8_t kind)
{
  Cleanup(joint);
  void* data = nullptr;
  switch (kind) {
  // Cleanup has already made the joint a dummy without data.
  case KM_JOINT_DUMMY: return 0;
  case KM_JOINT_FIXED: data = TakeZeroedData<_KmPhysJointFixed>(); break;
  case KM_JOINT_SLIDER: data = TakeZeroedData<_KmPhysJointSlider>(); break;
  case KM_JOINT_HINGE: data = TakeZeroedData<_KmPhysJointHinge>(); break;
  case KM_JOINT_WHEEL: data = TakeZeroedData<_KmPhysJointWheel>(); break;
  case KM_JOINT_PIVOTED: data = TakeZeroedData<_KmPhysJointPivoted>(); break;
  default: return -1;
  }
  if (!data) return -1;
  // Set only once the data is there, since Cleanup picks the pool by kind.
  joint->data = data;
  joint->kind = kind;
  return 0;
}

// Resetting kind and data at the end makes a second call harmless: it meets a dummy and gives
// nothing back.
void _KmPhysJoint::Cleanup(_KmPhysJoint* joint)
{
  switch (joint->kind) {
  case KM_JOINT_DUMMY: break;
  case KM_JOINT_FIXED: KmPhysGive(joint->Data<_KmPhysJointFixed>()); break;
  case KM_JOINT_SLIDER: KmPhysGive(joint->Data<_KmPhysJointSlider>()); break;
  case KM_JOINT_HINGE: KmPhysGive(joint->Data<_KmPhysJointHinge>()); break;
  case KM_JOINT_WHEEL: KmPhysGive(joint->Data<_KmPhysJointWheel>()); break;
  case KM_JOINT_PIVOTED: KmPhysGive(joint->Data<_KmPhysJointPivoted>()); break;
  default: gLog << "WARN: Cannot cleanup a joint of an unknown type!\n"; break;
  }
  joint->data = nullptr;
  joint->kind = KM_JOINT_DUMMY;
}

const char* _KmPhysJoint::KindName(const _KmPhysJoint* joint)
{
  // Indexed by kind, so the names must keep the order of the kind values; a kind past PIVOTED is
  // caught before the lookup.
  static const char* const kNames[] = {"DUMMY", "FIXED", "SLIDER", "HINGE", "WHEEL", "PIVOTED"};
  return joint->kind <= KM_JOINT_PIVOTED ? kNames[joint->kind] : "*invalid*";
}

std::string _KmPhysJoint::ToString(const _KmPhysJoint* joint, bool multiLine)
{
  const char* nl = multiLine ? "\n" : "";
  switch (joint->kind) {
  case KM_JOINT_DUMMY: return {};
  case KM_JOINT_FIXED: return MatrixText(joint->Data<_KmPhysJointFixed>()->transform, multiLine);
  case KM_JOINT_SLIDER: return AxisText(joint->Data<_KmPhysJointSlider>()->axis, multiLine);
  case KM_JOINT_HINGE: return AxisText(joint->Data<_KmPhysJointHinge>()->axis, multiLine);
  case KM_JOINT_WHEEL: {
    const auto* w = joint->Data<_KmPhysJointWheel>();
    // The parts are made as single lines even when multiLine is set, so that line breaks fall
    // between parts and not inside them.
    return "Pos: " + MatrixText(w->transform, false) + nl + "Damper: " + AxisText(w->damper, false) + nl +
           "Steer: " + AxisText(w->steer, false) + nl + PivotText(w->pivot) + nl + "Rot: " + AxisText(w->rot, false);
  }
  case KM_JOINT_PIVOTED: {
    const auto* p = joint->Data<_KmPhysJointPivoted>();
    return "Pos: " + MatrixText(p->transform, false) + nl + PivotText(p->pivot) + nl + "Rot: " +
           AxisText(p->rot, false);
  }
  default: return "invalid";
  }
}

// Joints are appended at the end, so searches find them in the order they were added. The cost is
// a walk over the whole chain for each addition.
_KmPhysJoint* _KmPhysJointGroup::AddJoint(_KmPhysJointGroup* group, uint8_t kind)
{
  _KmPhysJoint* joint = _KmPhysJoint::Create(kind);
  if (!joint) return nullptr;
  KmPhysJointChain* node = KmPhysTake<KmPhysJointChain>();
  if (!node) return joint;
  node->value = joint;
  node->next = nullptr;
  // Holding the address of the link, not the node, makes an empty group need no case of its own.
  KmPhysJointChain** tail = &group->joints;
  while (*tail) tail = &(*tail)->next;
  *tail = node;
  return joint;
}

// With freeGroup false the group is left empty and can take joints again; with true the pointer
// must not be used afterwards.
void _KmPhysJointGroup::Release(_KmPhysJointGroup* group, bool freeGroup)
{
  for (KmPhysJointChain* node = group->joints; node;) {
    // Read before the node goes back to the pool, after which its contents no longer belong to the
    // group.
    KmPhysJointChain* next = node->next;
    if (_KmPhysJoint* joint = node->value) {
      _KmPhysJoint::Cleanup(joint);
      // Cleanup leaves the object indices alone, so they are cleared here before the record
      // returns to the pool.
      joint->obj1Idx = joint->obj2Idx = 0;
      KmPhysGive(joint);
    }
    KmPhysGive(node);
    node = next;
  }
  group->joints = nullptr;
  if (freeGroup) KmPhysGive(group);
}

// The out array needs room for max entries. The search stops when it is full, so a result equal to
// max may mean that more joints exist.
int32_t _KmPhysJointGroup::FindJointsOfKind(const _KmPhysJointGroup* group, _KmPhysJoint** out, int32_t max,
                                            uint8_t kind)
{
  int32_t n = 0;
  for (const KmPhysJointChain* node = group->joints; node && n < max; node = node->next)
    if (node->value && node->value->kind == kind) out[n++] = node->value;
  return n;
}

// A joint is listed once even if both of its ends are this object, and joints of every kind count.
int32_t _KmPhysJointGroup::FindJointsOfObject(const _KmPhysJointGroup* group, _KmPhysJoint** out, int32_t max,
                                              int32_t objIdx)
{
  int32_t n = 0;
  for (const KmPhysJointChain* node = group->joints; node && n < max; node = node->next) {
    const _KmPhysJoint* j = node->value;
    if (j && (j->obj1Idx == objIdx || j->obj2Idx == objIdx)) out[n++] = node->value;
  }
  return n;
}

// The first group with a match ends the search, so the joints come from a single group even when
// later ones would match too. objects[k] is the second object of joints[k]. With no match the
// result keeps id 0xFFFFFFFF, a null group and a count of 0.
void KmPhysFindJointsInGroups(const KmPhysWorldRef& ref, KmPhysJointSearchResult& result, int32_t ownerFilter,
                              const uint32_t* groups, int32_t groupCount, _KmPhysJoint** joints,
                              _VmObj2_** objects, int32_t max, uint8_t kind)
{
  result = {0xFFFFFFFFu, nullptr, 0};
  if (groupCount < 1 || max < 1) return;
  const KmSlotTable& table = ref.world->jointGroups;
  for (int32_t i = 0; i < groupCount; ++i) {
    const uint32_t g = groups[i];
    // Ids above 0x7FFFFFFF would turn negative in the cast, so they are skipped before the table
    // is asked.
    if (g > 0x7FFFFFFFu || !table.IsValid(int32_t(g))) continue;
    auto* group = static_cast<_KmPhysJointGroup*>(table.At(int32_t(g)));
    // Owners 0 and -1 stand for "no owner" and never exclude a group.
    if (ownerFilter >= 0 && group->ownerObj > 0 && group->ownerObj != ownerFilter) continue;
    const int32_t n = _KmPhysJointGroup::FindJointsOfKind(group, joints, max, kind);
    if (n <= 0) continue;
    // Without a scene the joints are still returned, with null for each object.
    for (int32_t k = 0; k < n; ++k) objects[k] = ref.scene ? ref.scene->GetObject(joints[k]->obj2Idx) : nullptr;
    result = {g, group, n};
    return;
  }
}
