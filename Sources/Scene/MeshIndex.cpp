/*
 * Finds meshes by box or by planes through an octree over one fixed root cube. Meshes are listed
 * in leaves only, and one whose box reaches several leaves is listed in each, so a query marks the
 * meshes it reports with its own stamp. Insert also stores the box on the mesh, and Remove follows
 * that stored box down the tree, so it must not be changed while the mesh is listed. Queries write
 * to the index and to the meshes, so they must not run at the same time. Emptied leaves are not
 * merged, and nodes are released only with the index.
 */
#include "Scene/MeshIndex.h"

#include <cmath>

namespace ke::scene {

bool IsEmptyBounds(const Mesh::Bounds& b)
{
  for (int i = 0; i < 3; ++i)
    if (!(b.max[i] > b.min[i])) return true;
  return false;
}

bool BoundsOverlap(const Mesh::Bounds& a, const Mesh::Bounds& b)
{
  for (int i = 0; i < 3; ++i)
    if (a.min[i] > b.max[i] || b.min[i] > a.max[i]) return false;
  return true;
}

bool BoundsInPlanes(const Mesh::Bounds& b, const std::vector<std::array<float, 4>>& planes)
{
  for (const auto& p : planes) {
    // Takes the corner furthest along the plane's normal; if even that one is behind, the whole
    // box is. For the plane (1, 0, 0, -5), x from 2 to 4 gives -1 and is rejected, while 2 to 6
    // gives 1 and stays.
    const float x = p[0] >= 0 ? b.max[0] : b.min[0];
    const float y = p[1] >= 0 ? b.max[1] : b.min[1];
    const float z = p[2] >= 0 ? b.max[2] : b.min[2];
    // Written so that a NaN distance rejects too.
    if (!(p[0] * x + p[1] * y + p[2] * z + p[3] >= 0)) return false;
  }
  return true;
}

MeshIndex::MeshIndex()
{
  for (int i = 0; i < 3; ++i) {
    mRootBounds.min[i] = -kHalfExtent;
    mRootBounds.max[i] = kHalfExtent;
  }
  mRoot = TakeNode();
}

MeshIndex::~MeshIndex()
{
  for (Node* block : mBlocks) delete[] block;
}

MeshIndex::Node* MeshIndex::TakeNode()
{
  if (!mFree) {
    Node* block = new Node[kBlockNodes];
    mBlocks.push_back(block);
    // Free nodes are chained through children[0]; filling backwards hands out block[0] first.
    for (int i = kBlockNodes - 1; i >= 0; --i) {
      block[i].children[0] = mFree;
      mFree = &block[i];
    }
  }
  Node* node = mFree;
  mFree = node->children[0];
  // A non-null children[0] marks an inner node, so the free-list link must be cleared before use.
  node->children[0] = nullptr;
  return node;
}

Mesh::Bounds MeshIndex::ChildBounds(const Mesh::Bounds& b, int i)
{
  Mesh::Bounds c;
  for (int axis = 0; axis < 3; ++axis) {
    const float centre = (b.min[axis] + b.max[axis]) * 0.5f;
    // Bit 0 is x, bit 1 y and bit 2 z: child 5 is the upper half in x and z and the lower half in
    // y.
    if (i & (1 << axis)) {
      c.min[axis] = centre;
      c.max[axis] = b.max[axis];
    } else {
      c.min[axis] = b.min[axis];
      c.max[axis] = centre;
    }
  }
  return c;
}

void MeshIndex::Insert(Mesh* item, const Mesh::Bounds& bounds)
{
  ++mCounters.inserts;
  // Stored before the descent, because a split on the way reads the box back from the mesh.
  item->SetIndexedBounds(bounds);
  InsertAt(mRoot, mRootBounds, 0, item, bounds);
}

void MeshIndex::InsertAt(Node* node, const Mesh::Bounds& nodeBounds, int depth, Mesh* item, const Mesh::Bounds& bounds)
{
  // A box wholly outside the root cube ends up in no leaf.
  if (!BoundsOverlap(bounds, nodeBounds)) return;
  if (node->children[0]) {
    for (int i = 0; i < 8; ++i) InsertAt(node->children[i], ChildBounds(nodeBounds, i), depth + 1, item, bounds);
    return;
  }
  node->items.push_back(item);
  node->boxes.push_back(bounds);
  // The depth limit stops meshes with the same box from splitting nodes for ever; a leaf at that
  // depth just keeps growing.
  if (static_cast<int>(node->items.size()) <= kSplitThreshold || depth >= kMaxDepth) return;
  for (auto& child : node->children) child = TakeNode();
  // With its children set the node is now an inner one, so inserting the old items into it again
  // passes them down.
  std::vector<Mesh*> items = std::move(node->items);
  node->items.clear();
  node->boxes.clear();
  for (Mesh* m : items) InsertAt(node, nodeBounds, depth, m, m->GetIndexedBounds());
}

bool MeshIndex::Remove(Mesh* item)
{
  ++mCounters.removes;
  return RemoveAt(mRoot, mRootBounds, item, item->GetIndexedBounds());
}

bool MeshIndex::RemoveAt(Node* node, const Mesh::Bounds& nodeBounds, Mesh* item, const Mesh::Bounds& bounds)
{
  if (!BoundsOverlap(bounds, nodeBounds)) return false;
  if (node->children[0]) {
    bool found = false;
    // |= has no short circuit, so all eight children are visited and the mesh leaves every leaf
    // its box reaches.
    for (int i = 0; i < 8; ++i) found |= RemoveAt(node->children[i], ChildBounds(nodeBounds, i), item, bounds);
    return found;
  }
  for (size_t i = 0; i < node->items.size(); ++i) {
    if (node->items[i] != item) continue;
    // The last entry fills the gap; items and boxes are parallel, so both must move alike.
    node->items[i] = node->items.back();
    node->items.pop_back();
    node->boxes[i] = node->boxes.back();
    node->boxes.pop_back();
    return true;
  }
  return false;
}

bool MeshIndex::Update(Mesh* item, const Mesh::Bounds& bounds)
{
  ++mCounters.updates;
  // An item inserted with empty bounds sits in no leaf; removing it finds nothing, and
  // inserting it is how a mesh given geometry after attaching becomes visible.
  if (!IsEmptyBounds(item->GetIndexedBounds())) Remove(item);
  Insert(item, bounds);
  return true;
}

template <class Test>
void MeshIndex::Query(Node* node, const Mesh::Bounds& nodeBounds, const Test& test, std::vector<Mesh*>& out)
{
  // The same test prunes nodes and picks items, so it must accept a cube whenever it accepts a box
  // inside it.
  if (!test(nodeBounds)) return;
  if (node->children[0]) {
    for (int i = 0; i < 8; ++i) Query(node->children[i], ChildBounds(nodeBounds, i), test, out);
    return;
  }
  for (size_t i = 0; i < node->items.size(); ++i) {
    Mesh* m = node->items[i];
    if (m->mQueryStamp == mQueryStamp || !test(node->boxes[i])) continue;
    // Set only on a hit, so later leaves skip this mesh for the rest of the query.
    m->mQueryStamp = mQueryStamp;
    out.push_back(m);
  }
}

void MeshIndex::QueryBox(const Mesh::Bounds& box, std::vector<Mesh*>& out)
{
  // A new number makes the marks of earlier queries stale without visiting the meshes. Results are
  // appended to out.
  ++mQueryStamp;
  ++mCounters.boxQueries;
  Query(mRoot, mRootBounds, [&](const Mesh::Bounds& b) { return BoundsOverlap(box, b); }, out);
}

void MeshIndex::QueryFrustum(const std::vector<std::array<float, 4>>& planes, std::vector<Mesh*>& out)
{
  ++mQueryStamp;
  ++mCounters.frustumQueries;
  Query(mRoot, mRootBounds, [&](const Mesh::Bounds& b) { return BoundsInPlanes(b, planes); }, out);
}

uint64_t MeshIndex::GetMemoryFootprint() const
{
  uint64_t total = sizeof(MeshIndex) + sizeof(Node*) * mBlocks.capacity();
  for (const Node* block : mBlocks) {
    total += sizeof(Node) * kBlockNodes;
    for (int i = 0; i < kBlockNodes; ++i)
      total += sizeof(Mesh::Bounds) * block[i].boxes.capacity() + sizeof(Mesh*) * block[i].items.capacity();
  }
  return total;
}

int MeshIndex::CountAt(const Node* node, const Mesh* item) const
{
  // Walks the whole tree without looking at boxes, so it also counts entries that the mesh's
  // stored box would not lead to.
  if (node->children[0]) {
    int n = 0;
    for (const Node* c : node->children) n += CountAt(c, item);
    return n;
  }
  int n = 0;
  for (const Mesh* m : node->items) n += m == item;
  return n;
}

int MeshIndex::CountLeavesHolding(const Mesh* item) const { return CountAt(mRoot, item); }

} // namespace ke::scene
