// KmChainHashTable: the header and the release and resize rules of the
// renderer's two chained hash-table kinds (the node manager's per-client
// camera-record tables and the R-atom mark sets). Elements are pooled
// _TSimpleChain_ nodes (km_t/TCont.h); the bucket of an element is
// TTraits::Hash(value) & (bucketCount - 1). When a table grows or shrinks on
// insertion and removal is the owning kind's rule, not this header's.
#pragma once

#include "LegacyGraphics/KmCapacity.h"
#include "km_t/TCont.h"

#include <cstdint>
#include <cstdlib>

template <typename TValue, typename TTraits>
class KmChainHashTable
{
public:
  using Node = _TSimpleChain_<TValue>;
  using HTElm = Node;

  uint32_t allocatedBuckets = 0;
  uint32_t bucketCount = 0; // a power of two, or 0
  Node** buckets = nullptr;
  uint32_t count = 0;
  uint32_t minBuckets = 0;
  uint8_t freeWhenEmpty = 0;
  uint8_t autoResize = 0;
  float growLoad = 0.0f;
  uint32_t growThreshold = 1;
  float shrinkLoad = 0.0f;
  int32_t shrinkThreshold = 0;

  KmChainHashTable() = default;
  KmChainHashTable(const KmChainHashTable&) = delete;
  KmChainHashTable& operator=(const KmChainHashTable&) = delete;
  ~KmChainHashTable() { Release(); }

  void Setup(uint32_t minimum, bool freeEmpty, bool resize, float grow, float shrink)
  {
    minBuckets = minimum;
    freeWhenEmpty = freeEmpty;
    autoResize = resize;
    growLoad = grow;
    shrinkLoad = shrink;
  }

  // Every element back to its pool and no buckets; the settings stay.
  void Release()
  {
    if (buckets) {
      for (uint32_t b = 0; b < bucketCount; ++b) Node::FreeChain(buckets[b]);
      std::free(buckets);
    }
    buckets = nullptr;
    allocatedBuckets = bucketCount = 0;
    count = 0;
    growThreshold = 1;
    shrinkThreshold = 0;
  }

  // 0, or -1 when the bucket array cannot be had or n is not a power of two
  // (the table is then unchanged).
  int32_t Resize(uint32_t n)
  {
    if (n == bucketCount) return 0;
    if (n == 0) {
      Release();
      return 0;
    }
    if ((n & (n - 1)) != 0) return -1;
    const int64_t slots = KmRoundUpCapacity(int64_t(n));
    auto** fresh = static_cast<Node**>(std::calloc(size_t(slots), sizeof(Node*)));
    if (!fresh) return -1;
    for (uint32_t b = 0; b < bucketCount; ++b) {
      for (Node* e = buckets[b]; e;) {
        Node* next = e->next;
        Node*& head = fresh[TTraits::Hash(e->value) & (n - 1)];
        e->next = head;
        head = e;
        e = next;
      }
    }
    std::free(buckets);
    buckets = fresh;
    allocatedBuckets = uint32_t(slots);
    bucketCount = n;
    growThreshold = n == 0x80000000u ? 0xFFFFFFFFu : uint32_t(double(n) * double(growLoad));
    shrinkThreshold = int32_t(double(n) * double(shrinkLoad));
    if (shrinkThreshold <= int32_t(minBuckets)) shrinkThreshold = freeWhenEmpty ? 1 : 0;
    return 0;
  }

  // Puts a new element at the head of its chain without any resize; null
  // when the table has no buckets or the pool gives no node.
  Node* InsertHead(const TValue& value)
  {
    auto* pool = TCont::Instance<Node>();
    if (!buckets || !pool) return nullptr;
    Node* e = pool->Alloc();
    if (!e) return nullptr;
    e->value = value;
    Node*& head = buckets[TTraits::Hash(value) & (bucketCount - 1)];
    e->next = head;
    head = e;
    ++count;
    return e;
  }

  template <typename TPred>
  Node* Find(uint32_t hash, TPred&& pred) const
  {
    if (!buckets) return nullptr;
    for (Node* e = buckets[hash & (bucketCount - 1)]; e; e = e->next)
      if (pred(e->value)) return e;
    return nullptr;
  }
};

// The node manager's per-client table of camera records, keyed by node: a
// node's bucket is its address shifted right by 7.
struct NodeCameraRecordHashEntry
{
  const void* node;
  void* record;
};

struct NodeCameraRecordHashTraits
{
  static uint32_t Hash(const NodeCameraRecordHashEntry& e)
  {
    return uint32_t(reinterpret_cast<uintptr_t>(e.node) >> 7);
  }
};

class NodeCameraRecordHashTable : public KmChainHashTable<NodeCameraRecordHashEntry, NodeCameraRecordHashTraits>
{
public:
  using HTEntry = Node;

  // At least 32 buckets, growing at load 0.8, shrinking at 0.3, freed when empty.
  NodeCameraRecordHashTable() { Setup(32, true, true, 0.8f, 0.3f); }
};
