/*
 * Pairs pooled car records with slots of a table, and keeps each object's chain of tagged special
 * properties. A slot is given back when no record can be had, and a released car drops its wheel
 * pixels before it returns to the pool.
 */
#include "KmPhysVehicles.h"

#include "KmPhysPools.h"

#include "km_t/KmLegacyScene.h"

#include <cstring>
#include <new>

void _KmPhysCarProps::Clear()
{
  massCf = scale = 0.0f;
  flags = wheelCount = 0;
  for (_KmPhysWheelProps& w : wheels) {
    w.head[0] = w.head[1] = 0;
    // Release first: zeroing the bitmap over owned pixels would lose them.
    w.shape.Create(0, 0, true, nullptr);
    w.shape.~Bitmap();
    new (&w.shape) Bitmap<uint8_t>();
    std::memset(w.state, 0, sizeof w.state);
  }
  pivotCount = 0;
  for (_KmPhysPivotProps& p : pivots) p = _KmPhysPivotProps{};
  tail[0] = tail[1] = 0.0f;
}

int32_t KmPhysAllocCarProps(KmSlotTable& table, bool clear)
{
  const int32_t idx = table.GrowBy(16, true);
  if (idx < 0) return -1;
  _KmPhysCarProps* car = KmPhysTake<_KmPhysCarProps>();
  if (!car) {
    table.Free(idx);
    return -1;
  }
  // Release empties only the wheel shapes, so without clear a reused record can still hold an
  // earlier car's values.
  if (clear) car->Clear();
  table.Set(idx, car);
  return idx;
}

void KmPhysReleaseCarProps(KmSlotTable& table, int32_t idx)
{
  if (!table.IsUsed(idx)) return;
  if (auto* car = static_cast<_KmPhysCarProps*>(table.At(idx))) {
    // The wheels' pixels go now rather than when the pool's block is freed
    // at exit; the rest of the record stays as it was.
    for (_KmPhysWheelProps& w : car->wheels) w.shape.Create(0, 0, true, nullptr);
    KmPhysGive(car);
  }
  table.Set(idx, nullptr);
  table.Free(idx);
}

int32_t _VmObj2_::AddSpecialProps(_VmObj2_* obj, uint32_t tag, uint32_t value)
{
  auto* node = KmPhysTake<_TSimpleChain_<_VmObjSpecialProps_>>();
  if (!node) return -1;
  node->value.tag = tag;
  node->value.id = value;
  node->value.data = nullptr;
  node->value.release = nullptr;
  // New entries go to the head, so the search meets the latest first.
  node->next = obj->specialProps;
  obj->specialProps = node;
  return 0;
}

_VmObjSpecialProps_* _VmObj2_::FindSpecialProps(_VmObj2_* obj, uint32_t tag, int32_t nth)
{
  for (_TSimpleChain_<_VmObjSpecialProps_>* n = obj->specialProps; n; n = n->next)
    if (n->value.tag == tag && nth-- == 0) return &n->value;
  return nullptr;
}
