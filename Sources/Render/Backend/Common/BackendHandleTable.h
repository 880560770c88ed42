// The per-kind handle table of a backend: it owns the storages of one resource kind and
// issues the generation-checked ids every handle carries. Entries are counted by the
// handles that name them; a count reaching 0 only queues the entry, and the storage is
// destroyed by ProcessPendingReleases on the render owner thread. Slots come back with the
// next generation; a slot whose generation would wrap is retired. Every operation takes
// the table's mutex for its lookup and change only, never while a storage is destroyed.
#pragma once

#include "Render/Backend/Common/ResourceStorage.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace ke::render {

enum class ResourceEntryState : uint32_t { Free = 0, Pending = 1, Created = 2, Failed = 3 };

struct ResourceHandleEntry
{
  uint32_t generation = 1;
  uint32_t refCount = 0;
  uint64_t serial = 0;
  uint32_t next = 0;
  std::unique_ptr<ResourceStorage> storage;
  std::shared_ptr<const void> description;
  ResourceEntryState state = ResourceEntryState::Free;
};

class BackendHandleTable final : public ResourceHandleTable
{
public:
  // Tables are always shared: handles hold them.
  static std::shared_ptr<BackendHandleTable> Create(uint32_t entryLimit = 0xFFFFFFFFu, int32_t tag = -1);
  ~BackendHandleTable() override;

  // ResourceHandleTable
  bool AddRef(uint64_t id) override;
  void Release(uint64_t id) override;
  bool IsAlive() const override { return mAlive.load(std::memory_order_acquire); }
  void MarkFailed(uint64_t id) override;
  uint32_t GetState(uint64_t id) const override;

  // Registers a created storage (its registration record names the new entry); the table
  // owns it in every case (a storage that cannot be entered is destroyed, the handle empty).
  ResourceHandle Insert(std::unique_ptr<ResourceStorage> storage);
  // A pending entry for a resource created later on the owner.
  ResourceHandle ReservePending(uint64_t serial, std::shared_ptr<const void> description);
  // Gives a pending entry its storage (null fails the entry); true when it became created.
  bool CompleteCreation(const ResourceHandle& handle, std::unique_ptr<ResourceStorage> storage);
  // No count is taken. The owner thread still sees a storage whose count just reached 0.
  ResourceStorage* StorageOf(const ResourceHandle& handle) const;
  // StorageOf, with GetState's answer for the same entry, under one lock.
  ResourceStorage* StorageAndStateOf(const ResourceHandle& handle, uint32_t& state) const;
  std::shared_ptr<const void> DescriptionOf(const ResourceHandle& handle) const;
  // Replaces the published description of a live entry.
  bool PublishDescription(const ResourceHandle& handle, std::shared_ptr<const void> description);
  ResourceHandle AcquireHandle(ResourceIdPair idPair);
  // The slot in range, its generation and serial matching; the backend answers it on its
  // render owner thread only.
  ResourceStorage* StorageById(ResourceIdPair idPair) const;
  // The entry's count (0 when not found); for the deferred creation's "still wanted" test.
  uint32_t RefCountOf(const ResourceHandle& handle) const;
  bool Owns(const ResourceHandle& handle) const noexcept { return handle.GetOwner() == this; }

  void Clear();
  void ProcessPendingReleases();

  uint32_t EntryCount() const;
  std::thread::id OwnerThread() const noexcept { return mOwnerThread; }
  int32_t Tag() const noexcept { return mTag; }
  std::shared_ptr<BackendHandleTable> Self() const { return mSelf.lock(); }
  // Ages a slot, so a test reaches the generation limit without four billion cycles.
  void SetGenerationForTesting(uint32_t slot, uint32_t generation);

private:
  BackendHandleTable(uint32_t entryLimit, int32_t tag);
  // Under the mutex: the entry of the id, or null.
  ResourceHandleEntry* Find(uint64_t id) noexcept;
  const ResourceHandleEntry* Find(uint64_t id) const noexcept;
  ResourceHandle Enter(std::unique_ptr<ResourceStorage>* storage, uint64_t serial,
                       std::shared_ptr<const void> description);

  std::weak_ptr<BackendHandleTable> mSelf;
  std::thread::id mOwnerThread;
  uint32_t mEntryLimit;
  int32_t mTag;
  std::atomic<bool> mAlive{true};
  std::atomic<bool> mPendingRelease{false};
  mutable std::mutex mMutex;
  std::vector<ResourceHandleEntry> mEntries;
  uint32_t mFreeHead = 0;
  uint32_t mReleaseHead = 0;
};

} // namespace ke::render
