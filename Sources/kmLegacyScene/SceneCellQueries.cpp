// Cell lists for collision queries: the cells a sphere, a ray or a swept
// sphere can touch. A query whose bounding box lies in one cube of the
// scene's minimum cell level only walks the path to the cell holding it; the
// others walk the tree, testing a cell before descending into it. A node
// shortage anywhere ends a query with -1 and an empty list.
#include "ScenePools.h"
#include "VmScene.h"

#include <cmath>

namespace {

using kmscene::CellChain;

int32_t Fail(CellChain*& list)
{
  CellChain::FreeChain(list);
  list = nullptr;
  return -1;
}

// Visits a cell that passed its test: lists it, then the children that pass.
template <typename TTest>
bool Visit(SceneCell* cell, const TTest& test, CellChain*& list)
{
  if (!kmscene::PushCell(list, cell)) return false;
  if (cell->IsLeaf()) return true;
  // A shortage under any child ends the query, not only under child 0: walking on
  // with the emptied list would report a partial list as a success.
  for (SceneCell* child : cell->children)
    if (test(child) && !Visit(child, test, list)) return false;
  return true;
}

template <typename TTest>
int32_t Walk(SceneCell* root, const TTest& test, CellChain*& list)
{
  if (!root || !test(root)) return 0;
  return Visit(root, test, list) ? 0 : Fail(list);
}

// The fast path: a and b in one minimum-level cube on every axis. Returns
// false when the general path has to run.
bool FastPath(SceneCell* root, const int32_t a[3], const int32_t b[3], const int32_t p[3], CellChain*& list,
              int32_t& result)
{
  const int32_t minLevel = std::min<int32_t>(std::max<int32_t>(KmGetVmScene().minCellLevel, 0), 31);
  const uint32_t mask = 0xFFFFFFFFu << minLevel;
  for (int i = 0; i < 3; ++i)
    if (((uint32_t(a[i]) ^ uint32_t(b[i])) & mask) != 0) return false;
  result = 0;
  if (!root) return true;
  if ((((p[0] - root->min[0]) | (p[1] - root->min[1]) | (p[2] - root->min[2])) >> root->Level()) != 0)
    return true;
  result = SceneCell::CollectPath(root, p, list);
  return true;
}

bool SphereBoxF(const SceneCell* cell, const float c[3], float r)
{
  float d = 0.0f;
  for (int a = 0; a < 3; ++a) {
    const float lo = float(cell->min[a]), hi = float(cell->max[a]);
    if (c[a] < lo)
      d += (lo - c[a]) * (lo - c[a]);
    else if (c[a] > hi)
      d += (c[a] - hi) * (c[a] - hi);
  }
  return d <= r * r;
}

} // namespace

bool kmscene::PushCell(CellChain*& list, SceneCell* cell)
{
  CellChain* node = Take<CellChain>();
  if (!node) return false;
  node->value = cell;
  node->next = list;
  list = node;
  return true;
}

bool SceneCell::OverlapsSphere(const SceneCell* cell, const int32_t sphere[4])
{
  const float c[3] = {float(sphere[0]), float(sphere[1]), float(sphere[2])};
  return SphereBoxF(cell, c, float(sphere[3]));
}

bool SceneCell::OverlapsSphereF(const SceneCell* cell, const float sphere[4])
{
  return SphereBoxF(cell, sphere, sphere[3]);
}

bool SceneCell::RayHitsBSphere(const SceneCell* cell, const float o[3], const float u[3], float margin,
                               float maxDistance)
{
  const float t = (cell->centre[0] - o[0]) * u[0] + (cell->centre[1] - o[1]) * u[1] + (cell->centre[2] - o[2]) * u[2];
  float e = 0.0f;
  for (int a = 0; a < 3; ++a) {
    const float q = o[a] + u[a] * t - cell->centre[a];
    e += q * q;
  }
  const float reach = margin + cell->radius;
  const float disc = reach * reach - e;
  if (disc < 0.0f) return false;
  const float root = std::sqrt(disc);
  if (t - root > maxDistance) return false;
  return t + root >= 0.0f;
}

int32_t SceneCell::CollectInSphereAll(SceneCell* root, const int32_t sphere[4], CellChain*& list)
{
  return Walk(root, [sphere](const SceneCell* c) { return OverlapsSphere(c, sphere); }, list);
}

int32_t SceneCell::CollectAlongRayAll(SceneCell* root, const float origin[3], const float dir[3], float margin,
                                      float maxDistance, CellChain*& list)
{
  return Walk(
    root, [&](const SceneCell* c) { return RayHitsBSphere(c, origin, dir, margin, maxDistance); }, list);
}

int32_t SceneCell::CollectPath(SceneCell* cell, const int32_t p[3], CellChain*& list)
{
  if (!kmscene::PushCell(list, cell)) return Fail(list);
  while (!cell->IsLeaf()) {
    // A point outside the cell is not refused: a non-zero offset, negative
    // ones too, selects the upper half, and the walk still ends at a leaf.
    const int32_t s = cell->Level() - 1;
    int32_t o = 0;
    for (int a = 0; a < 3; ++a)
      if (((p[a] - cell->min[a]) >> s) != 0) o |= 1 << a;
    cell = cell->children[o];
    if (!kmscene::PushCell(list, cell)) return Fail(list);
  }
  return 0;
}

int32_t SceneCell::CollectInSphere(SceneCell* root, const int32_t sphere[4], CellChain*& list)
{
  const int32_t a[3] = {sphere[0] - sphere[3], sphere[1] - sphere[3], sphere[2] - sphere[3]};
  const int32_t b[3] = {sphere[0] + sphere[3], sphere[1] + sphere[3], sphere[2] + sphere[3]};
  int32_t result = 0;
  if (FastPath(root, a, b, sphere, list, result)) return result;
  return CollectInSphereAll(root, sphere, list);
}

int32_t SceneCell::CollectInSphereF(SceneCell* root, const float sphere[4], CellChain*& list)
{
  const int32_t ri = int32_t(sphere[3]) + 1;
  const int32_t c[3] = {int32_t(sphere[0]), int32_t(sphere[1]), int32_t(sphere[2])};
  const int32_t a[3] = {c[0] - ri, c[1] - ri, c[2] - ri};
  const int32_t b[3] = {c[0] + ri, c[1] + ri, c[2] + ri};
  int32_t result = 0;
  if (FastPath(root, a, b, c, list, result)) return result;
  return Walk(root, [sphere](const SceneCell* cell) { return OverlapsSphereF(cell, sphere); }, list);
}

int32_t SceneCell::CollectAlongRay(SceneCell* root, const float origin[3], const float dir[3], float length,
                                   CellChain*& list)
{
  int32_t a[3], b[3];
  for (int i = 0; i < 3; ++i) {
    a[i] = int32_t(origin[i]) - 1;
    b[i] = int32_t(origin[i] + dir[i] * length) + 1;
  }
  int32_t result = 0;
  if (FastPath(root, a, b, a, list, result)) return result;
  return CollectAlongRayAll(root, origin, dir, 0.0f, length, list);
}

int32_t SceneCell::CollectAlongSweptSphere(SceneCell* root, const float origin[3], const float dir[3], float radius,
                                           float length, CellChain*& list)
{
  const int32_t m = int32_t(radius) + 2;
  int32_t a[3], b[3];
  for (int i = 0; i < 3; ++i) {
    a[i] = int32_t(origin[i]) - m;
    b[i] = int32_t(origin[i] + dir[i] * length) + m;
  }
  int32_t result = 0;
  if (FastPath(root, a, b, a, list, result)) return result;
  return CollectAlongRayAll(root, origin, dir, radius, length, list);
}

CellChain* SceneCell::CellsAlongRay(SceneCell* root, const float origin[3], const float dir[3], float length)
{
  CellChain* list = nullptr;
  CollectAlongRay(root, origin, dir, length, list);
  return list;
}

CellChain* SceneCell::CellsAlongSweptSphere(SceneCell* root, const float origin[3], const float dir[3], float radius,
                                            float length)
{
  CellChain* list = nullptr;
  CollectAlongSweptSphere(root, origin, dir, radius, length, list);
  return list;
}
