// Open-addressing map from a packed u64 node key to a node pointer, for the
// BT storages' shard tables. It takes no lock: each shard guards its own map
// with the shard lock. Its slot arrays come through a byte-counting
// allocator, so the load limiter sees the tables' memory.
#pragma once

#include <atomic>
#include <cstdint>

namespace ke::database {

class LoadLimiter;

// Counts every byte it hands out in a shared total and in the load limiter.
struct CountingAllocator
{
  LoadLimiter* mLimiter = nullptr;
  std::atomic<uint64_t>* mBytes = nullptr;

  void* Allocate(uint64_t bytes) const;
  void Deallocate(void* p, uint64_t bytes) const;
};

// Packed key of three 21-bit fields: the hash the storages share.
uint64_t HashNodeKey(uint64_t key) noexcept;

class NodeHashMap
{
public:
  NodeHashMap() = default;
  NodeHashMap(const NodeHashMap&) = delete;
  NodeHashMap& operator=(const NodeHashMap&) = delete;
  ~NodeHashMap();

  void SetAllocator(const CountingAllocator& allocator) { mAllocator = allocator; }

  void* Find(uint64_t key, uint64_t hash) const noexcept;
  // The key must be absent.
  void Insert(uint64_t key, uint64_t hash, void* value);
  void Erase(uint64_t key, uint64_t hash) noexcept;
  uint64_t Size() const noexcept { return mSize; }
  void Clear() noexcept;

  template <typename TFunc>
  void ForEach(TFunc&& f) const
  {
    for (uint64_t i = 0; i < mCapacity; ++i)
      if (mSlots[i].key != kEmpty) f(mSlots[i].key, mSlots[i].value);
  }

private:
  static constexpr uint64_t kEmpty = ~0ull;
  struct Slot
  {
    uint64_t key;
    void* value;
  };
  void Rehash(uint64_t capacity);

  Slot* mSlots = nullptr;
  uint64_t mCapacity = 0;
  uint64_t mSize = 0;
  CountingAllocator mAllocator;
};

} // namespace ke::database
