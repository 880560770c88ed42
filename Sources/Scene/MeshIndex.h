// ke::scene::MeshIndex: an octree over a fixed cube holding the scene's attached meshes
// by world bounds, so rendering culls against the view without walking the tree. A mesh
// spanning several octants sits in every leaf it overlaps; queries stamp each mesh so it
// is reported once. Nodes come from blocks of 1024 through a free list and are never
// returned while the index lives. Frame thread only.
#pragma once

#include "Scene/Mesh.h"

#include <array>
#include <cstdint>
#include <vector>

namespace ke::scene {

// Bounds are empty when the maximum is not greater than the minimum on some axis.
bool IsEmptyBounds(const Mesh::Bounds& b);
bool BoundsOverlap(const Mesh::Bounds& a, const Mesh::Bounds& b);
// Planes are (a, b, c, d); a box passes unless the corner farthest along some plane's
// normal lies behind it (or the distance is not a number). No planes pass everything.
bool BoundsInPlanes(const Mesh::Bounds& b, const std::vector<std::array<float, 4>>& planes);

class SpatialIndex
{
public:
  virtual ~SpatialIndex() = default;
  virtual void Insert(Mesh* item, const Mesh::Bounds& bounds) = 0;
  virtual bool Remove(Mesh* item) = 0;
  virtual bool Update(Mesh* item, const Mesh::Bounds& bounds) = 0;
  virtual void QueryBox(const Mesh::Bounds& box, std::vector<Mesh*>& out) = 0;
  virtual void QueryFrustum(const std::vector<std::array<float, 4>>& planes, std::vector<Mesh*>& out) = 0;
  virtual bool IsFlagSet() const { return false; }
  virtual uint64_t GetMemoryFootprint() const { return 0; }
};

class MeshIndex final : public SpatialIndex
{
public:
  static constexpr int kBlockNodes = 1024;
  static constexpr int kSplitThreshold = 32;
  static constexpr int kMaxDepth = 10;
  static constexpr float kHalfExtent = 8192.0f;

  MeshIndex();
  ~MeshIndex() override;
  MeshIndex(const MeshIndex&) = delete;
  MeshIndex& operator=(const MeshIndex&) = delete;

  void Insert(Mesh* item, const Mesh::Bounds& bounds) override;
  bool Remove(Mesh* item) override;
  // An item stored nowhere (never inserted, or inserted while it had no geometry) is
  // inserted with its new bounds; otherwise it is removed and inserted again.
  bool Update(Mesh* item, const Mesh::Bounds& bounds) override;
  void QueryBox(const Mesh::Bounds& box, std::vector<Mesh*>& out) override;
  void QueryFrustum(const std::vector<std::array<float, 4>>& planes, std::vector<Mesh*>& out) override;
  uint64_t GetMemoryFootprint() const override;

  // For tests: how many leaves hold the item.
  int CountLeavesHolding(const Mesh* item) const;

  struct Counters
  {
    uint32_t inserts = 0, removes = 0, updates = 0, boxQueries = 0, frustumQueries = 0;
  };
  const Counters& GetCounters() const { return mCounters; }

private:
  struct Node
  {
    std::vector<Mesh::Bounds> boxes;
    Node* children[8] = {};
    std::vector<Mesh*> items;
  };

  Node* TakeNode();
  void InsertAt(Node* node, const Mesh::Bounds& nodeBounds, int depth, Mesh* item, const Mesh::Bounds& bounds);
  bool RemoveAt(Node* node, const Mesh::Bounds& nodeBounds, Mesh* item, const Mesh::Bounds& bounds);
  template <class Test>
  void Query(Node* node, const Mesh::Bounds& nodeBounds, const Test& test, std::vector<Mesh*>& out);
  int CountAt(const Node* node, const Mesh* item) const;
  static Mesh::Bounds ChildBounds(const Mesh::Bounds& b, int i);

  Node* mFree = nullptr;
  std::vector<Node*> mBlocks;
  Node* mRoot = nullptr;
  Mesh::Bounds mRootBounds;
  uint64_t mQueryStamp = 0;
  Counters mCounters;
};

} // namespace ke::scene
