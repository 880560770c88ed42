/*
 * Holds pooled entities, each with 64 octree roots, and resets the render nodes that an edited box
 * may have changed. InvalidateBox marks the pyramids of the masked layer sets, then descends
 * through SweepEntity and VisitNode, with Reaches deciding at each step whether to go on. Nodes
 * refer by index to the shared kind tables and level lists, so ReleaseTree undoes those links
 * before a node returns to its pool. Release takes down node trees, then set tables, then
 * entities, and ends with Clear, which itself frees no node or entity.
 */
#include "KmDemoRendGraph.h"

#include "km_t/TCont.h"
#include "km_t/TLogStream.h"

#include <cmath>
#include <cstring>
#include <new>

using Graph = _VRendGraph<KE_SAMPLE_ATTR::_RGBA8888>;
using Node = Graph::Node;
using IntBox = Graph::IntBox;

namespace {

int32_t Clamp32(int64_t v) { return v < INT32_MIN ? INT32_MIN : v > INT32_MAX ? INT32_MAX : int32_t(v); }

// Tests x alone, which suffices for a default IntBox, whose min is INT32_MAX and max INT32_MIN.
bool IsEmpty(const IntBox& b) { return b.min.x > b.max.x; }

// Strict overlap on all three axes.
bool Overlaps(const IntBox& a, const IntBox& b)
{
  // Boxes that merely share a face do not overlap: 0..8 and 8..16 fail on 8 < 8.
  return a.min.x < b.max.x && b.min.x < a.max.x && a.min.y < b.max.y && b.min.y < a.max.y && a.min.z < b.max.z &&
         b.min.z < a.max.z;
}

// Adds in 64 bits and saturates, so a box at the edge of the 32-bit range does not wrap round.
IntBox Grow(const IntBox& b, int64_t step)
{
  IntBox g;
  g.min = {Clamp32(int64_t(b.min.x) - step), Clamp32(int64_t(b.min.y) - step), Clamp32(int64_t(b.min.z) - step)};
  g.max = {Clamp32(int64_t(b.max.x) + step), Clamp32(int64_t(b.max.y) + step), Clamp32(int64_t(b.max.z) + step)};
  return g;
}

int64_t Half(int32_t a, int32_t b) { return (int64_t(a) + int64_t(b)) / 2; }

// Bits 0, 1 and 2 of c choose the upper half in x, y and z. Child 5 of a 0..16 cube is x 8..16, y
// 0..8, z 8..16.
IntBox ChildBox(const IntBox& n, int c)
{
  IntBox b = n;
  const int64_t cx = Half(n.min.x, n.max.x), cy = Half(n.min.y, n.max.y), cz = Half(n.min.z, n.max.z);
  (c & 1 ? b.min.x : b.max.x) = int32_t(cx);
  (c & 2 ? b.min.y : b.max.y) = int32_t(cy);
  (c & 4 ? b.min.z : b.max.z) = int32_t(cz);
  return b;
}

constexpr Graph::Material kDefaultMaterial{{0.2f, 0.2f, 0.2f, 0.0f, 0.0f, 0.0f, 0.5f, 1.0f}};

} // namespace

// ---- layer set tables, made on first use

Graph::NodeImage* Graph::LayerSet::NodeImages()
{
  // A failed allocation leaves the pointer null, so callers must test the result, and a later call
  // tries again.
  if (!nodeImages) nodeImages.reset(new (std::nothrow) NodeImage[kNodeImages]);
  return nodeImages.get();
}

uint8_t* Graph::LayerSet::Table()
{
  // The trailing parentheses zero the bytes.
  if (!table) table.reset(new (std::nothrow) uint8_t[kTableBytes]());
  return table.get();
}

Graph::Material* Graph::LayerSet::Materials()
{
  if (!materials) {
    materials.reset(new (std::nothrow) Material[kMaterials]);
    if (materials)
      for (uint32_t i = 0; i < kMaterials; ++i) materials[i] = kDefaultMaterial;
  }
  return materials.get();
}

// ---- construction

Graph::_VRendGraph()
{
  // This number is the bit that InvalidateBox looks up in its collection mask.
  for (int s = 0; s < 2; ++s) mSets[s].collection = uint32_t(s);
  mHandle.Reset();
  Clear();
}

Graph::~_VRendGraph()
{
  Release();
  mHandle.Release();
}

Graph::_Entity* Graph::AllocEntity()
{
  auto* pool = TCont::Instance<_Entity>();
  if (!pool) return nullptr;
  void* p = pool->Alloc();
  // The entity is built in place in pool memory, which is why Release runs its destructor by hand
  // before Free.
  return p ? new (p) _Entity() : nullptr;
}

Node* Graph::AllocNode()
{
  auto* pool = TCont::Instance<Node>();
  if (!pool) return nullptr;
  Node* n = pool->Alloc();
  if (!n) return nullptr;
  std::memset(static_cast<void*>(n), 0, sizeof *n);
  // Zero would mean list 0 and kind 0, so both "none" values must be set, or releasing the node
  // would alter tables it never joined.
  n->stateLevel = Node::kNotListed << Node::kListBit;
  n->kindSlot = Node::kNoKind;
  return n;
}

Node::_VSegm* Graph::AllocSegment()
{
  auto* pool = TCont::Instance<Node::_VSegm>();
  if (!pool) return nullptr;
  Node::_VSegm* s = pool->Alloc();
  if (s) *s = Node::_VSegm{};
  return s;
}

bool Graph::SetEntity(uint32_t slot, _Entity* entity)
{
  std::lock_guard<std::recursive_mutex> lock(mEntityMutex);
  // The range test comes first because the shift is only defined for a valid slot. On false the
  // entity still belongs to the caller.
  if (slot >= kEntitySlots || (mEntityUsed >> slot) & 1u || !entity) return false;
  mEntities[slot] = entity;
  mEntityUsed |= 1u << slot;
  // One past the highest slot used, not a tally: slot 5 alone gives 6.
  if (slot + 1 > mEntityCount) mEntityCount = slot + 1;
  return true;
}

// ---- the sweep

bool Graph::_BoxTouchesSphere(const IntBox& box, const TVector3<int>& centre, int64_t radius)
{
  // 128-bit: three squared 32-bit distances pass 64 bits.
  const __int128 r2 = __int128(radius) * radius;
  // Sums the squared distance over the axes where the centre lies outside the box; a centre inside
  // adds nothing. The sides differ at exact contact: with x 0..8 and radius 2, a centre at -2
  // touches (4 > 4 is false) but one at 10 does not (4 >= 4).
  __int128 d2 = 0;
  const int32_t c[3] = {centre.x, centre.y, centre.z};
  const int32_t lo[3] = {box.min.x, box.min.y, box.min.z};
  const int32_t hi[3] = {box.max.x, box.max.y, box.max.z};
  for (int a = 0; a < 3; ++a) {
    if (c[a] < lo[a]) {
      const int64_t d = int64_t(lo[a]) - c[a];
      d2 += __int128(d) * d;
      if (d2 > r2) return false;
    } else if (c[a] > hi[a]) {
      const int64_t d = int64_t(c[a]) - hi[a];
      d2 += __int128(d) * d;
      if (d2 >= r2) return false;
    }
  }
  return true;
}

// Without a matrix this is a plain overlap test. With one, the grown box is replaced by the sphere
// around it, whose centre is transformed as a row vector; sides 6, 8 and 0 have diagonal 10 and so
// radius 5.
bool Graph::Reaches(const IntBox& grown, const IntBox& box, const TMatrix4<float>* m) const
{
  if (!m) return Overlaps(box, grown);
  const int64_t cx = Half(grown.min.x, grown.max.x), cy = Half(grown.min.y, grown.max.y),
                cz = Half(grown.min.z, grown.max.z);
  const double dx = double(grown.max.x) - grown.min.x, dy = double(grown.max.y) - grown.min.y,
               dz = double(grown.max.z) - grown.min.z;
  const double diagonal = std::sqrt(dx * dx + dy * dy + dz * dz);
  const float p[3] = {float(cx), float(cy), float(cz)};
  float q[3];
  for (int i = 0; i < 3; ++i)
    q[i] = p[0] * m->row[0][i] + p[1] * m->row[1][i] + p[2] * m->row[2][i] + m->row[3][i];
  auto toInt = [](float v) { return std::isfinite(v) ? Clamp32(int64_t(v)) : 0; };
  return _BoxTouchesSphere(box, {toInt(q[0]), toInt(q[1]), toInt(q[2])}, int64_t(diagonal / 2));
}

// Pushes the slot on its kind's free list: with head 7, freeing slot 3 stores 7 in slots[3] and
// makes 3 the head. Callers must then set kindSlot to kNoKind, since a second call would link the
// slot to itself.
void Graph::GiveKindSlotBack(Node* n)
{
  const uint8_t kind = n->Kind();
  if (kind == Node::kNoKind || kind >= kNodeKinds) return;
  KindTable& k = mKinds[kind];
  const uint32_t slot = n->Slot();
  if (slot >= k.slots.size()) return;
  k.slots[slot] = k.freeHead;
  k.freeHead = slot;
  ++k.freeCount;
}

void Graph::VisitNode(Node* n, const IntBox& nodeBox, const IntBox& box, const TMatrix4<float>* m)
{
  ++mNodesVisited;
  const uint32_t state = n->State();
  // These four states fall back to 1 and give up their slot and segment. Nodes in other states
  // stay as they are, but their children are still visited.
  if (state == 2 || state == 4 || state == 5 || state == 6) {
    n->stateLevel = (n->stateLevel & ~Node::kStateMask) | 1u;
    GiveKindSlotBack(n);
    n->kindSlot = Node::kNoKind;
    if (n->segm) {
      if (auto* pool = TCont::Instance<Node::_VSegm>()) pool->Free(n->segm);
      n->segm = nullptr;
    }
  }
  for (int c = 0; c < 8; ++c) {
    Node* child = n->child[c];
    if (!child) continue;
    // The margin is one step of the child's own level, 8 units at shift 3. It serves the test
    // only; the ungrown box is passed down, so margins do not add up.
    const int64_t childStep = int64_t(1) << child->LevelShift();
    const IntBox grown = Grow(ChildBox(nodeBox, c), childStep);
    if (Reaches(grown, box, m)) VisitNode(child, ChildBox(nodeBox, c), box, m);
  }
}

void Graph::SweepEntity(_Entity& e, const IntBox& box)
{
  TMatrix4<float> matrix;
  const TMatrix4<float>* m = nullptr;
  if (e.transform.kind != _KmTransform::kIdentity) {
    e.transform.GetMatrix(matrix);
    m = &matrix;
  }
  // The cap keeps the shift defined for any stored levelShift.
  const int64_t step = int64_t(1) << (e.levelShift > 31 ? 31 : e.levelShift);
  const bool filterOn = e.filter < 65535;
  for (_Entity::Root& root : e.roots) {
    if (!root.node) continue;
    if (filterOn && !Overlaps(root.box, e.filterBox)) continue;
    if (Reaches(Grow(root.box, step), box, m)) VisitNode(root.node, root.box, box, m);
  }
}

void Graph::InvalidateBox(const TVector3<int>& min, const TVector3<int>& max, uint64_t collectionMask, int32_t)
{
  // The bound keeps the shift below the mask's 64 bits; higher collection numbers never match.
  auto inMask = [collectionMask](uint32_t c) { return c < 64 && ((collectionMask >> c) & 1u); };
  for (LayerSet& s : mSets)
    if (inMask(s.collection)) s.pyramid.MarkUnresolved();
  IntBox box;
  box.min = min;
  box.max = max;
  for (uint32_t i = 0; i < kEntitySlots; ++i) {
    if (!((mEntityUsed >> i) & 1u) || !mEntities[i]) continue;
    _Entity& e = *mEntities[i];
    // The source test must come first, as it guards the index into mSets.
    if (e.source > 1 || !inMask(mSets[e.source].collection) || IsEmpty(e.contentBox)) continue;
    SweepEntity(e, box);
  }
}

// ---- release

void Graph::ReleaseTree(Node* n, bool detach)
{
  // Children go first. c refers to the entry in n->child, which the child's own detach step sets
  // to null through its parent pointer.
  for (Node*& c : n->child)
    if (c) ReleaseTree(c, true);
  GiveKindSlotBack(n);
  const uint32_t list = n->ListIndex();
  if (list < uint32_t(kLevelLists)) {
    LevelList& l = mLevelLists[list];
    if (n->prev) n->prev->next = n->next;
    if (n->next) n->next->prev = n->prev;
    if (l.head == n) l.head = n->next;
    if (l.count) --l.count;
    n->prev = n->next = nullptr;
  }
  if (n->segm) {
    if (auto* pool = TCont::Instance<Node::_VSegm>()) pool->Free(n->segm);
    n->segm = nullptr;
  }
  // Keeps only the level shift; the state becomes 0 and the list index "not listed".
  n->stateLevel = (n->stateLevel & Node::kLevelShiftMask) | (Node::kNotListed << Node::kListBit);
  n->kindSlot = Node::kNoKind;
  ++mNodesReleased;
  if (detach) {
    if (n->parent)
      for (Node*& c : n->parent->child)
        if (c == n) c = nullptr;
    if (auto* pool = TCont::Instance<Node>()) pool->Free(n);
  }
}

void Graph::ReleaseRoots(_Entity& e)
{
  bool any = false;
  for (_Entity::Root& root : e.roots) {
    if (root.node) {
      ReleaseTree(root.node, true);
      any = true;
    }
    root.box = IntBox{};
    root.node = nullptr;
  }
  if (any) ++mEntitiesReleased;
}

void Graph::Release()
{
  std::lock_guard<std::recursive_mutex> lock(mEntityMutex);
  // The roots live inside the entities, so the trees must go before the entities are destroyed
  // below.
  for (uint32_t i = 0; i < mEntityCount && i < kEntitySlots; ++i)
    if (((mEntityUsed >> i) & 1u) && mEntities[i] && mEntities[i]->source <= 1) ReleaseRoots(*mEntities[i]);
  for (LayerSet& s : mSets) {
    // Images hold no pixels of their own in this build; the tables go as a whole.
    s.nodeImages.reset();
    s.table.reset();
    s.materials.reset();
    s.tableCount = 0;
    s.pyramid.Reset();
  }
  if (mMaterialSlot >= 0) gLog << "TODO: _VResource: Remove the material properly.\n";
  mMaterialSlot = -1;
  mMaterialBuffers.clear();
  mMaterialBuffers.shrink_to_fit();
  for (uint32_t i = 0; i < kEntitySlots; ++i) {
    // The pool is only asked for when there is something to give back, so a
    // graph released at exit never makes one.
    if (mEntities[i])
      if (auto* pool = TCont::Instance<_Entity>()) {
        mEntities[i]->~_Entity();
        pool->Free(mEntities[i]);
      }
    mEntities[i] = nullptr;
  }
  mEntityUsed = 0;
  mEntityCount = 0;
  Clear();
}

void Graph::Clear()
{
  mNodesVisited = mNodesReleased = mEntitiesReleased = 0;
  for (LevelList& l : mLevelLists) l = LevelList{};
  for (KindTable& k : mKinds) {
    // Empties the free list but leaves the slots vector at its size.
    k.freeHead = 0xFFFFFFFFu;
    k.freeCount = 0;
  }
  for (LayerSet& s : mSets) {
    std::memset(s.pointers, 0, sizeof s.pointers);
    s.tableCount = 0;
  }
}
