// The scene's octree: placement of objects, subdivision on demand and the six
// face-neighbour links that subdivision keeps consistent.
#include "ScenePools.h"
#include "VmJoint.h"
#include "VmScene.h"

#include "kmVolumeCD/KmCDVolume.h"

#include <algorithm>
#include <cmath>

namespace {

using ObjChain = _TSimpleChain_<VmObj2*>;
using kmscene::CellChain;

int32_t Axis(int32_t d) { return d >> 1; }
bool Upper(int32_t d) { return (d & 1) != 0; }
int32_t Opposite(int32_t d) { return d ^ 1; }
// Whether octant o lies on the face d of its parent.
bool OnFace(int32_t o, int32_t d) { return (((o >> Axis(d)) & 1) != 0) == Upper(d); }

void CellBox(const SceneCell* cell, int32_t box[6])
{
  for (int a = 0; a < 3; ++a) {
    box[a] = cell->min[a];
    box[3 + a] = cell->max[a];
  }
}

// The child of a subdivided cell that holds p.
int32_t ChildOctant(const SceneCell* cell, const int32_t p[3])
{
  const int32_t s = cell->Level() - 1;
  int32_t o = 0;
  for (int a = 0; a < 3; ++a)
    if (((p[a] - cell->min[a]) >> s) != 0) o |= 1 << a;
  return o;
}

// The sphere test of placement, in floats: reaching the minimum face counts,
// reaching the maximum face does not.
bool SphereTouchesBox(const int32_t c[3], int32_t radius, const int32_t box[6])
{
  const float r2 = float(radius) * float(radius);
  float d = 0.0f;
  for (int a = 0; a < 3; ++a) {
    const float v = float(c[a]), lo = float(box[a]), hi = float(box[3 + a]);
    if (v < lo) {
      d += (v - lo) * (v - lo);
      if (d > r2) return false;
    } else if (v > hi) {
      const float e = (v - hi) * (v - hi);
      if (d + e >= r2) return false;
      d += e;
    }
  }
  return true;
}

// The sphere an object is placed by. A combined-sphere object's own sphere
// fields are not its bounds; its world-coordinate record's sphere is.
bool ObjectSphereTouchesBox(const _VmObj2_* obj, const int32_t box[6])
{
  if (obj->SimpleType() == V_BSPHERE_COMBI) {
    const _KmCDVolumeStruc* wc = KmGetVmScene().GetVolume(obj->cdVolWC);
    if (wc && wc->SimpleKind() == 1 && wc->simple) {
      const auto* s = static_cast<const VmvSphi32*>(wc->simple);
      const int32_t c[3] = {s->x, s->y, s->z};
      return SphereTouchesBox(c, s->r, box);
    }
  }
  return SphereTouchesBox(obj->pos, obj->radius, box);
}

bool Overlaps(const _VmObj2_* obj, const SceneCell* cell)
{
  int32_t box[6];
  CellBox(cell, box);
  return _VmObj2_::OverlapsCellBox(obj, box);
}

// Sets X's link d to Y, and that of every descendant of X on X's face d.
void SetFaceLinksBelow(SceneCell* x, SceneCell* y, int32_t d);
void SetFaceLinks(SceneCell* x, SceneCell* y, int32_t d)
{
  x->neighbours[d] = y;
  SetFaceLinksBelow(x, y, d);
}
void SetFaceLinksBelow(SceneCell* x, SceneCell* y, int32_t d)
{
  if (x->IsLeaf()) return;
  for (int32_t o = 0; o < 8; ++o)
    if (OnFace(o, d)) SetFaceLinks(x->children[o], y, d);
}

// The children of a fresh subdivision of c, linked among themselves and to
// c's neighbours.
void LinkChildren(SceneCell* c)
{
  for (int32_t o = 0; o < 8; ++o) {
    SceneCell* child = c->children[o];
    for (int32_t d = 0; d < 6; ++d) {
      const int32_t bit = 1 << Axis(d);
      if (!OnFace(o, d)) {
        child->neighbours[d] = c->children[o ^ bit]; // the sibling across an inner face
        continue;
      }
      SceneCell* n = c->neighbours[d];
      if (!n) {
        child->neighbours[d] = nullptr;
      } else if (n->IsLeaf()) {
        child->neighbours[d] = n;
      } else {
        SceneCell* facing = n->children[o ^ bit];
        child->neighbours[d] = facing;
        facing->neighbours[Opposite(d)] = child;
      }
    }
  }
}

// A new leaf child: the finer cells facing it across its parent's boundary
// link to it.
void OctantFixup(SceneCell* c)
{
  const int32_t o = c->Octant();
  for (int32_t a = 0; a < 3; ++a) {
    const int32_t d = 2 * a + ((o >> a) & 1);
    if (SceneCell* n = c->neighbours[d]) SetFaceLinksBelow(n, c, Opposite(d));
  }
}

void AllFacesFixup(SceneCell* c)
{
  for (int32_t d = 0; d < 6; ++d) {
    SceneCell* n = c->neighbours[d];
    if (!n || n->IsLeaf()) continue;
    const int32_t bit = 1 << Axis(d);
    for (int32_t o = 0; o < 8; ++o)
      if (OnFace(o, d)) SetFaceLinks(n->children[o ^ bit], c->children[o], Opposite(d));
  }
}

// Undoes a subdivision of c: a leaf again, its neighbours pointing back at it.
void UndoSubdivision(SceneCell* c)
{
  for (SceneCell*& child : c->children) {
    SceneCell::Release(child);
    child = nullptr;
  }
  const int32_t level = c->Level();
  for (int32_t d = 0; d < 6; ++d) {
    SceneCell* n = c->neighbours[d];
    if (n && n->Level() == level) SetFaceLinks(n, c, Opposite(d));
  }
}

int32_t DescendAdd(SceneCell* x, _VmObj2_* obj, int32_t storageLevel)
{
  if (!x->IsLeaf() && x->Level() > storageLevel) {
    int32_t r = 0;
    for (SceneCell* child : x->children)
      if (Overlaps(obj, child)) r |= DescendAdd(child, obj, storageLevel);
    return r;
  }
  return SceneCell::AddObject(x, obj);
}

int32_t AddToCell(SceneCell* c, _VmObj2_* obj, bool withTest)
{
  const uint32_t kind = obj->PlacementKind();
  const int32_t storageLevel = int32_t(obj->StorageLevel());
  if (kind == 0) {
    SceneCell* target =
      withTest ? SceneCell::FindCell(c, obj->pos, storageLevel) : SceneCell::Descend(c, obj->pos, storageLevel);
    return target ? SceneCell::AddObject(target, obj) : -1;
  }
  if (kind > 4) return -1;
  if (withTest && !Overlaps(obj, c)) return 0;
  return DescendAdd(c, obj, storageLevel);
}

// Drops the first placement record of cell from obj's list.
void ForgetPlacement(_VmObj2_* obj, SceneCell* cell)
{
  for (CellChain** link = &obj->placedCells; *link; link = &(*link)->next) {
    if ((*link)->value != cell) continue;
    CellChain* node = *link;
    *link = node->next;
    kmscene::Give(node);
    return;
  }
}

} // namespace

void kmscene::LeaveCells(_VmObj2_* obj)
{
  while (obj->placedCells) SceneCell::RemoveObject(obj->placedCells->value, obj);
}

bool _VmObj2_::OverlapsCellBox(const _VmObj2_* obj, const int32_t box[6])
{
  switch (obj->PlacementKind()) {
    case 0:
      for (int a = 0; a < 3; ++a)
        if (obj->pos[a] < box[a] || obj->pos[a] >= box[3 + a]) return false;
      return true;
    case 1: return ObjectSphereTouchesBox(obj, box);
    case 2: return obj->joint ? VmJointf::MeshTreeOverlapsBox(obj->joint, box) : ObjectSphereTouchesBox(obj, box);
    case 3:
    case 4: return obj->ComplexType() == V_COMPLEX_NONE && ObjectSphereTouchesBox(obj, box);
    default: return false;
  }
}

int32_t _VmObj2_::UpdateCell(SceneCell* root, _VmObj2_* obj, bool noBoundsCheck)
{
  VmScene& scene = KmGetVmScene();
  if (!noBoundsCheck) {
    // The offsets are OR-ed before the one comparison: the grid is taken as a
    // cube of edge max x - min x from its minimum corner.
    uint32_t any = 0;
    for (int a = 0; a < 3; ++a) any |= uint32_t(obj->pos[a]) - uint32_t(scene.gridMin[a]);
    if (any >= uint32_t(scene.gridMax[0]) - uint32_t(scene.gridMin[0])) return -1;
  }
  const uint32_t minLevel = uint32_t(std::max<int32_t>(scene.minCellLevel, 0));
  const uint32_t hi = std::max(obj->SubdivisionLevel(), minLevel) & 0x1F;
  const uint32_t lo = std::max(obj->StorageLevel(), minLevel) & 0x1F;
  obj->cellInfo = (obj->cellInfo & ~0x1FF8u) | (lo << 3) | (hi << 8);
  if (!root) return -1;
  return SceneCell::Insert(root, obj, !noBoundsCheck);
}

int32_t _VmObj2_::RemoveFromCells(SceneCell* root, _VmObj2_* obj, const int32_t pos[3], bool descendOnly)
{
  // The object leaves the cells it was entered into, which a descent of the
  // current tree would miss once a later insertion subdivided them.
  (void)pos;
  (void)descendOnly;
  if (!root || obj->PlacementKind() > 4) return -1;
  int32_t r = 0;
  while (obj->placedCells) r |= SceneCell::RemoveObject(obj->placedCells->value, obj);
  return r;
}

int32_t SceneCell::Insert(SceneCell* c, VmObj2* obj, bool checkOverlap)
{
  const int32_t level = c->Level();
  const int32_t hi = int32_t(obj->SubdivisionLevel());
  if (checkOverlap) {
    const bool ov = Overlaps(obj, c);
    if (level <= hi) return ov ? AddToCell(c, obj, true) : 0;
    if (!ov) {
      if (c->IsLeaf()) OctantFixup(c);
      return 0;
    }
  }
  if (!c->IsLeaf()) {
    if (level - 1 <= hi) return AddToCell(c, obj, false);
    int32_t r = 0;
    for (SceneCell* child : c->children)
      if (Overlaps(obj, child)) r |= Insert(child, obj, false);
    return r;
  }
  if (Subdivide(c) != 0) return -1;
  LinkChildren(c);
  if (level - 1 > hi) {
    for (SceneCell* child : c->children)
      if (Insert(child, obj, true) != 0) {
        UndoSubdivision(c);
        return -1;
      }
    return 0;
  }
  AllFacesFixup(c);
  return AddToCell(c, obj, false);
}

int32_t SceneCell::AddObject(SceneCell* cell, VmObj2* obj)
{
  CellChain* placement = kmscene::Take<CellChain>();
  if (!placement) return -1;
  if (_TSimpleChain_<VmObj2*>::Add(cell->objects, obj) != 0) {
    kmscene::Give(placement);
    return -1;
  }
  placement->value = cell;
  placement->next = obj->placedCells;
  obj->placedCells = placement;
  return 0;
}

int32_t SceneCell::RemoveObject(SceneCell* cell, VmObj2* obj)
{
  ForgetPlacement(obj, cell);
  return _TSimpleChain_<VmObj2*>::Remove(cell->objects, obj);
}

SceneCell* SceneCell::FindCell(SceneCell* c, const int32_t p[3], int32_t level)
{
  const int32_t l = c->Level();
  if ((((p[0] - c->min[0]) | (p[1] - c->min[1]) | (p[2] - c->min[2])) >> l) != 0) return nullptr;
  if (level >= l || c->IsLeaf()) return c;
  SceneCell* child = c->children[ChildOctant(c, p)];
  if (child->Level() == 0 || child->IsLeaf()) return child;
  return Descend(child->children[ChildOctant(child, p)], p, 0);
}

SceneCell* SceneCell::Descend(SceneCell* c, const int32_t p[3], int32_t level)
{
  if (level >= c->Level()) return c;
  while (!c->IsLeaf()) {
    c = c->children[ChildOctant(c, p)];
    if (c->Level() == 0) break;
  }
  return c;
}

int32_t SceneCell::Subdivide(SceneCell* c)
{
  for (int32_t o = 0; o < 8; ++o)
    if (CreateChild(c, o) != 0) {
      for (SceneCell*& child : c->children) {
        kmscene::Give(child);
        child = nullptr;
      }
      return -1;
    }
  return 0;
}

int32_t SceneCell::CreateChild(SceneCell* c, int32_t o)
{
  SceneCell* x = kmscene::Take<SceneCell>();
  if (!x) return -1;
  c->children[o] = x;
  const int32_t level = c->Level();
  x->info = (uint32_t(c->Depth() + 1) & kDepthMask) | (uint32_t(level - 1) << kLevelShift) |
            (uint32_t(o) << kOctantShift);
  for (SceneCell*& child : x->children) child = nullptr;
  for (SceneCell*& n : x->neighbours) n = nullptr;
  x->objects = nullptr;
  x->parent = c;
  const int32_t h = (c->max[0] - c->min[0]) >> 1;
  const float half = std::ldexp(1.0f, level - 2);
  for (int a = 0; a < 3; ++a) {
    x->min[a] = c->min[a] + (((o >> a) & 1) ? h : 0);
    x->max[a] = x->min[a] + h;
    x->centre[a] = float(x->min[a]) + half;
  }
  x->radius = c->radius * 0.5f;
  return 0;
}

void SceneCell::Release(SceneCell* cell)
{
  if (!cell) return;
  for (SceneCell*& child : cell->children) {
    Release(child);
    child = nullptr;
  }
  // The objects stay with the object table; they only forget this cell.
  while (ObjChain* node = cell->objects) {
    cell->objects = node->next;
    ForgetPlacement(node->value, cell);
    kmscene::Give(node);
  }
  kmscene::Give(cell);
}
