/*
 * Finds the scene objects that a moving sphere touches. The installed scene supplies a chain of
 * cells, the cells are reduced to a chain of distinct objects, and an exact test then drops the
 * objects out of reach. The steps share the scene pointer, the node pools and a mark bit in each
 * object's flags, which must be clear when a query starts, because a marked object is skipped.
 */
#include "KmLegacyScene.h"

#include <algorithm>
#include <cmath>
#include <new>

namespace {

// Not owned: installing another scene, or null, does not delete the previous one.
KmLegacyScene* gLegacyScene = nullptr;

using CellChain = _TSimpleChain_<SceneCell*>;
using ObjChain = _TSimpleChain_<VmObj2*>;

void FreeCells(CellChain* cells)
{
  CellChain::FreeChain(cells);
}

} // namespace

void KmSetLegacyScene(KmLegacyScene* scene) { gLegacyScene = scene; }

KmLegacyScene* KmGetLegacyScene() { return gLegacyScene; }

_TSimpleChain_<SceneCell*>* SceneCell::GatherAlongCapsule(KmLegacyScene* scene, const float origin[3],
                                                          const float dir[3], float radius, float length)
{
  return scene ? scene->GatherAlongCapsule(origin, dir, radius, length) : nullptr;
}

_TSimpleChain_<VmObj2*>* _VmObj2_::CollectFromCells(_TSimpleChain_<SceneCell*>* cells, bool clearMarks)
{
  ObjChain* result = nullptr;
  auto* objPool = TCont::Instance<ObjChain>();
  auto* cellPool = TCont::Instance<CellChain>();
  while (cells) {
    for (ObjChain* o = cells->value ? cells->value->objects : nullptr; o; o = o->next) {
      VmObj2* obj = o->value;
      // An object stored in several cells is met again here and skipped, since its first visit set
      // the mark.
      if (!obj || (obj->flags & kOnChainFlag)) continue;
      ObjChain* node = nullptr;
      try {
        node = objPool ? objPool->Alloc() : nullptr;
      } catch (const std::bad_alloc&) {
        node = nullptr;
      }
      if (!node) {
        // No node (the pool is gone at exit, or no memory): undo the marks and
        // hand back everything taken so far.
        for (ObjChain* r = result; r; r = r->next) r->value->flags &= ~kOnChainFlag;
        // The marks are cleared first because the nodes are the only record of which objects were
        // marked.
        ObjChain::FreeChain(result);
        FreeCells(cells);
        return nullptr;
      }
      node->value = obj;
      node->next = result;
      result = node;
      obj->flags |= kOnChainFlag;
    }
    CellChain* next = cells->next;
    if (cellPool) cellPool->Free(cells);
    cells = next;
  }
  if (clearMarks)
    for (ObjChain* r = result; r; r = r->next) r->value->flags &= ~kOnChainFlag;
  return result;
}

_TSimpleChain_<VmObj2*>* _VmObj2_::SweepQuery(const VmSweepQuery& query, int32_t* cellCount)
{
  CellChain* cells =
    SceneCell::GatherAlongCapsule(gLegacyScene, query.origin, query.dir, query.radius, query.length);
  // Counting has to come before CollectFromCells, which hands the cell nodes back to their pool.
  if (cellCount) {
    int32_t n = 0;
    for (CellChain* c = cells; c; c = c->next) ++n;
    *cellCount = n;
  }
  ObjChain* objects = CollectFromCells(cells, false);
  // The fraction is cut off: a radius of 2.9 gives a margin of 2.
  const int32_t margin = static_cast<int32_t>(query.radius);
  auto* pool = TCont::Instance<ObjChain>();
  ObjChain** link = &objects;
  while (*link) {
    ObjChain* node = *link;
    // Every collected object passes here, so the mark is cleared before the test decides whether
    // its node stays.
    node->value->flags &= ~kOnChainFlag;
    if (CapsuleTouchesBSphere(query.origin, query.dir, query.length, node->value->bsphere, margin)) {
      link = &node->next;
    } else {
      *link = node->next;
      if (pool) pool->Free(node);
    }
  }
  return objects;
}

// Projects the centre onto the line (t), clamps that to the segment (tc) and compares squared
// distances; dir must have unit length. With origin 0, dir +x, length 10, centre (13, 4, 0),
// radius 4 and margin 1, R is 5, tc is 10 and seg2 is 9 + 16 = 25, so exact contact counts. With
// margin 0 the line is still near enough (16 <= 16), but seg2 rejects it.
int32_t _VmObj2_::CapsuleTouchesBSphere(const float origin[3], const float dir[3], float length,
                                        const int32_t bsphere[4], int32_t margin)
{
  // Double precision: centres are integer world positions beyond the 24 bits
  // a float holds exactly.
  const double R = static_cast<double>(bsphere[3]) + static_cast<double>(margin);
  double v[3], t = 0.0;
  for (int i = 0; i < 3; ++i) {
    v[i] = static_cast<double>(bsphere[i]) - static_cast<double>(origin[i]);
    t += v[i] * static_cast<double>(dir[i]);
  }
  const double len = static_cast<double>(length);
  double perp2 = 0.0, seg2 = 0.0;
  // The inner max keeps the upper bound from falling below 0, which std::clamp requires.
  const double tc = std::clamp(t, 0.0, std::max(len, 0.0));
  for (int i = 0; i < 3; ++i) {
    const double p = v[i] - t * static_cast<double>(dir[i]);
    const double s = v[i] - tc * static_cast<double>(dir[i]);
    perp2 += p * p;
    seg2 += s * s;
  }
  const double R2 = R * R;
  return (R >= 0.0 && perp2 <= R2 && t >= -R && t <= len + R && seg2 <= R2) ? 1 : 0;
}

int32_t _TSimpleChain_<VmObj2*>::Add(_TSimpleChain_*& head, VmObj2* obj)
{
  auto* pool = TCont::Instance<_TSimpleChain_>();
  if (!pool) return -1;
  _TSimpleChain_* node = nullptr;
  try {
    node = pool->Alloc();
  } catch (const std::bad_alloc&) {
    return -1;
  }
  node->value = obj;
  node->next = head;
  head = node;
  return 0;
}

int32_t _TSimpleChain_<VmObj2*>::Remove(_TSimpleChain_*& head, VmObj2* obj)
{
  // link points at the pointer leading to the current node, so removing the head needs no special
  // case.
  for (_TSimpleChain_** link = &head; *link; link = &(*link)->next) {
    if ((*link)->value != obj) continue;
    _TSimpleChain_* node = *link;
    *link = node->next;
    if (auto* pool = TCont::Instance<_TSimpleChain_>()) pool->Free(node);
    return 0;
  }
  return -1;
}
