/*
 * Takes kinetic records and influence nodes from their pools, chains the influences onto a record
 * and decides from both whether an object stays awake. A record leaves Alloc awake; influences
 * then gather on its chain until a release or a motion reset returns them. The wake test reads
 * that chain as well as the activity, so both have to be cleared to put an object to sleep.
 */
#include "KmPhysKinetic.h"

#include <cstring>
#include <new>

namespace {

template <typename T>
T* Take()
{
  auto* pool = TCont::Instance<T>();
  if (!pool) return nullptr;
  try {
    return pool->Alloc();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

template <typename T>
void FreeChain(T*& head)
{
  T::FreeChain(head);
  head = nullptr; // also when the pool is gone at exit
}

} // namespace

_TSimpleChain_<_KmPhysStepInfluenceRec>* _KmPhysStepInfluenceRec::Push(_KmPhysKineticProps* kin)
{
  KmPhysInfluenceNode* node = Take<KmPhysInfluenceNode>();
  if (!node) return nullptr;
  node->next = kin->influences;
  kin->influences = node;
  return node;
}

_KmPhysKineticProps* _KmPhysKineticProps::Alloc()
{
  _KmPhysKineticProps* kin = Take<_KmPhysKineticProps>();
  if (!kin) return nullptr;
  std::memset(static_cast<void*>(kin), 0, sizeof *kin);
  // Has to follow the memset, which would wipe the values the reset writes.
  KmPhysResetKineticHistory(&kin->history);
  for (auto& slot : kin->slots)
    for (int32_t& v : slot) v = -1;
  kin->activity = 1.0f;
  kin->reservedFlag = 1;
  kin->stepEnabled = 1;
  return kin;
}

void _KmPhysKineticProps::Release(_KmPhysKineticProps* kin, bool freeRecord)
{
  if (!kin) return;
  FreeChain(kin->influences);
  FreeChain(kin->events);
  if (!freeRecord) return;
  if (auto* pool = TCont::Instance<_KmPhysKineticProps>()) pool->Free(kin);
}

void _KmPhysKineticProps::ReleaseInfluences(_KmPhysKineticProps* kin)
{
  FreeChain(kin->influences);
}

bool _KmPhysKineticProps::IsAwake(const _KmPhysKineticProps* kin, float threshold)
{
  if (kin->activity != 0.0f) return true; // NaN counts as not 0
  if (!kin->influences) return false;
  // Strengths 0.2 and 0.5 leave m at 0.5, awake for a threshold of 0.3; a NaN strength fails the
  // comparison and is skipped.
  float m = -1.0f;
  for (const KmPhysInfluenceNode* n = kin->influences; n; n = n->next)
    if (n->value.strength > m) m = n->value.strength;
  return m > threshold;
}

void _KmPhysKineticProps::ResetMotion(_KmPhysKineticProps* kin)
{
  kin->activity = 0.0f;
  for (int i = 0; i < 3; ++i) kin->linVel[i] = kin->angVel[i] = 0.0f;
  // A strong influence left on the chain would keep IsAwake true in spite of the zero activity.
  ReleaseInfluences(kin);
}

void _KmPhysKineticProps::SetSleeping(_KmPhysKineticProps* kin, bool sleeping)
{
  if (sleeping) ResetMotion(kin);
  else kin->activity = 1.0f;
}

void _KmPhysKineticProps::SetActivity(_KmPhysKineticProps* kin, float value)
{
  kin->activity = value < 0.0f ? 0.0f : (value > 1.0f ? 1.0f : value);
}
