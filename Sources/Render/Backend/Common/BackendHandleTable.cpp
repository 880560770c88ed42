/*
 * Keeps resource storages in numbered slots and decides when each may be reached, counted and
 * destroyed. Enter takes a slot from the free list or appends one, AddRef and Release move its
 * count, and the last Release links the entry into the release list. ProcessPendingReleases
 * empties that list, raises each slot's generation and hands the slot back to the free list. Both
 * lists run through the same next field, which works because an entry is in at most one of them.
 * Clear ends the table for good: operations that come later find no entries.
 */
#include "Render/Backend/Common/BackendHandleTable.h"

#include <utility>

namespace ke::render {

namespace {
// Starts at 1 because serial 0 means "none": ReservePending and AcquireHandle refuse it. Relaxed
// order is enough, since only the uniqueness of the number matters.
std::atomic<uint64_t> gResourceSerial{1};

// The low half of an id is the slot, counted from 1, so slot 5 is mEntries[4]. Slot 0 is left free
// to mean an invalid id or the end of a list.
uint32_t SlotOf(uint64_t id) { return uint32_t(id); }
uint32_t GenerationOf(uint64_t id) { return uint32_t(id >> 32); }
} // namespace

uint64_t NextResourceSerial() noexcept { return gResourceSerial.fetch_add(1, std::memory_order_relaxed); }

// Turns a raw storage pointer into a reference through the storage's registration record. If the
// table is gone or AddRef refuses, the result has an empty handle and still carries the pointer,
// so it does not hold the entry's count and something else must keep the storage alive.
ResourceRef ResourceRef::Acquire(ResourceStorage* storage)
{
  if (!storage) return {};
  const StorageRegistration& r = storage->Registration();
  std::shared_ptr<ResourceHandleTable> owner = r.owner.lock();
  if (owner && owner->IsAlive() && ResourceHandle::IsIdValid(r.handleId) && owner->AddRef(r.handleId))
    return ResourceRef(ResourceHandle(r.handleId, storage->Identity(), std::move(owner)), storage);
  return ResourceRef(ResourceHandle(), storage);
}

// The constructing thread becomes the owner thread that StorageOf and StorageAndStateOf compare
// against.
BackendHandleTable::BackendHandleTable(uint32_t entryLimit, int32_t tag)
    : mOwnerThread(std::this_thread::get_id()), mEntryLimit(entryLimit), mTag(tag)
{}

std::shared_ptr<BackendHandleTable> BackendHandleTable::Create(uint32_t entryLimit, int32_t tag)
{
  std::shared_ptr<BackendHandleTable> table(new BackendHandleTable(entryLimit, tag));
  // A weak pointer, so the table does not keep itself alive; every handle it issues gets a strong
  // one from it.
  table->mSelf = table;
  return table;
}

BackendHandleTable::~BackendHandleTable()
{
  // Descriptions first, then the storages, in entry order.
  for (ResourceHandleEntry& e : mEntries) e.description.reset();
  mEntries.clear();
}

// Call with the mutex held and drop the pointer before unlocking, as an append may move the
// entries. A stale id fails on the generation: an id with generation 1 no longer matches once its
// slot was recycled to 2. The count is not looked at, so an entry waiting for release is still
// found.
ResourceHandleEntry* BackendHandleTable::Find(uint64_t id) noexcept
{
  const uint32_t slot = SlotOf(id);
  // Generation 0 marks a retired slot; without this test an id with a zero upper half would match
  // one.
  if (slot == 0 || slot > mEntries.size() || GenerationOf(id) == 0) return nullptr;
  ResourceHandleEntry& e = mEntries[slot - 1];
  return e.generation == GenerationOf(id) ? &e : nullptr;
}

const ResourceHandleEntry* BackendHandleTable::Find(uint64_t id) const noexcept
{
  return const_cast<BackendHandleTable*>(this)->Find(id);
}

bool BackendHandleTable::AddRef(uint64_t id)
{
  std::lock_guard lock(mMutex);
  if (!IsAlive()) return false;
  ResourceHandleEntry* e = Find(id);
  // A count of 0 means the entry is already queued for release and must not be revived, or its
  // storage would be destroyed under the new handle. The maximum count is refused because one more
  // would wrap to 0.
  if (!e || e->refCount == 0 || e->refCount == 0xFFFFFFFFu) return false;
  ++e->refCount;
  return true;
}

void BackendHandleTable::Release(uint64_t id)
{
  std::lock_guard lock(mMutex);
  ResourceHandleEntry* e = Find(id);
  // A surplus release must stop here: pushing an entry twice would corrupt the release list.
  if (!e || e->refCount == 0) return;
  if (--e->refCount == 0) {
    e->next = mReleaseHead;
    mReleaseHead = SlotOf(id);
    // Lets ProcessPendingReleases return without locking when nothing was queued.
    mPendingRelease.store(true, std::memory_order_release);
  }
}

void BackendHandleTable::MarkFailed(uint64_t id)
{
  std::lock_guard lock(mMutex);
  ResourceHandleEntry* e = Find(id);
  if (e && e->state == ResourceEntryState::Pending) e->state = ResourceEntryState::Failed;
}

// Gives 0 for a dead table, a stale id or an uncounted entry, otherwise 1 pending, 2 created or 3
// failed. The deferred creation code compares with these numbers directly.
uint32_t BackendHandleTable::GetState(uint64_t id) const
{
  std::lock_guard lock(mMutex);
  if (!IsAlive()) return 0;
  const ResourceHandleEntry* e = Find(id);
  return e && e->refCount != 0 ? uint32_t(e->state) : 0;
}

// With a storage the entry starts as created and takes the storage's own serial; without one it
// starts as pending under the given serial. The storage comes by pointer and is moved from only on
// success, so after a refusal it is still the caller's to destroy outside the lock.
ResourceHandle BackendHandleTable::Enter(std::unique_ptr<ResourceStorage>* storage, uint64_t serial,
                                         std::shared_ptr<const void> description)
{
  std::lock_guard lock(mMutex);
  if (!IsAlive()) return {};
  uint32_t slot = mFreeHead;
  if (slot != 0) {
    mFreeHead = mEntries[slot - 1].next;
  } else {
    // The limit counts slots, including retired ones, and not live resources.
    if (mEntries.size() >= mEntryLimit) return {};
    mEntries.emplace_back();
    slot = uint32_t(mEntries.size());
  }
  ResourceHandleEntry& e = mEntries[slot - 1];
  e.next = 0;
  e.refCount = 1;
  // Generation 2 in slot 5 gives 0x0000000200000005.
  const uint64_t id = uint64_t(e.generation) << 32 | slot;
  if (storage) {
    e.serial = (*storage)->Identity();
    // Registered before anyone can reach the storage through the table.
    (*storage)->SetRegistration(e.serial, id, mSelf.lock());
    e.storage = std::move(*storage);
    e.state = ResourceEntryState::Created;
  } else {
    e.serial = serial;
    e.description = std::move(description);
    e.state = ResourceEntryState::Pending;
  }
  return ResourceHandle(id, e.serial, mSelf.lock());
}

ResourceHandle BackendHandleTable::Insert(std::unique_ptr<ResourceStorage> storage)
{
  if (!storage) return {};
  // Frees slots before a new one is asked for, so a full table can take the storage. It also
  // destroys queued storages on the calling thread, which ties Insert to the render owner.
  ProcessPendingReleases();
  ResourceHandle handle = Enter(&storage, 0, nullptr);
  // A storage that was not entered is still ours here and goes with this scope, unlocked.
  return handle;
}

// Unlike Insert this processes no releases, because it may run on any thread and storages must not
// be destroyed there.
ResourceHandle BackendHandleTable::ReservePending(uint64_t serial, std::shared_ptr<const void> description)
{
  if (serial == 0) return {};
  return Enter(nullptr, serial, std::move(description));
}

bool BackendHandleTable::CompleteCreation(const ResourceHandle& handle, std::unique_ptr<ResourceStorage> storage)
{
  {
    std::lock_guard lock(mMutex);
    if (IsAlive() && Owns(handle) && ResourceHandle::IsIdValid(handle.GetId())) {
      ResourceHandleEntry* e = Find(handle.GetId());
      if (e && e->refCount != 0 && e->state == ResourceEntryState::Pending) {
        // A null storage reports a failed creation. The entry turns Failed, so whoever polls its
        // state stops waiting.
        if (!storage) {
          e->state = ResourceEntryState::Failed;
          return false;
        }
        e->storage = std::move(storage);
        e->state = ResourceEntryState::Created;
        return true;
      }
    }
  }
  return false; // the storage is destroyed here, after unlocking
}

ResourceStorage* BackendHandleTable::StorageOf(const ResourceHandle& handle) const
{
  if (!Owns(handle)) return nullptr;
  std::lock_guard lock(mMutex);
  if (!IsAlive()) return nullptr;
  const ResourceHandleEntry* e = Find(handle.GetId());
  if (!e) return nullptr;
  // Another thread must not get a storage that the owner may be about to destroy. The owner may,
  // since the destruction runs on that same thread.
  if (e->refCount == 0 && std::this_thread::get_id() != mOwnerThread) return nullptr;
  return e->storage.get();
}

ResourceStorage* BackendHandleTable::StorageAndStateOf(const ResourceHandle& handle, uint32_t& state) const
{
  state = 0;
  if (!Owns(handle)) return nullptr;
  std::lock_guard lock(mMutex);
  if (!IsAlive()) return nullptr;
  const ResourceHandleEntry* e = Find(handle.GetId());
  if (!e) return nullptr;
  // On the owner thread the state can be 0 while a storage is returned: its count has reached 0
  // but the release was not processed yet.
  if (e->refCount != 0) state = uint32_t(e->state);
  if (e->refCount == 0 && std::this_thread::get_id() != mOwnerThread) return nullptr;
  return e->storage.get();
}

std::shared_ptr<const void> BackendHandleTable::DescriptionOf(const ResourceHandle& handle) const
{
  if (!Owns(handle)) return {};
  std::lock_guard lock(mMutex);
  const ResourceHandleEntry* e = Find(handle.GetId());
  if (!e || e->refCount == 0 || e->state == ResourceEntryState::Failed) return {};
  return e->description;
}

bool BackendHandleTable::PublishDescription(const ResourceHandle& handle, std::shared_ptr<const void> description)
{
  if (!Owns(handle)) return false;
  // Declared before the lock, so the replaced description is destroyed after the mutex is
  // released.
  std::shared_ptr<const void> old;
  std::lock_guard lock(mMutex);
  ResourceHandleEntry* e = Find(handle.GetId());
  if (!IsAlive() || !e || e->refCount == 0) return false;
  old = std::exchange(e->description, std::move(description));
  return true;
}

ResourceHandle BackendHandleTable::AcquireHandle(ResourceIdPair idPair)
{
  if (!ResourceHandle::IsIdValid(idPair.id) || idPair.serial == 0) return {};
  std::lock_guard lock(mMutex);
  if (!IsAlive()) return {};
  ResourceHandleEntry* e = Find(idPair.id);
  // The serial must match as well as the generation, and an entry whose count reached 0 is not
  // revived.
  if (!e || e->serial != idPair.serial || e->refCount == 0 || e->refCount == 0xFFFFFFFFu) return {};
  ++e->refCount;
  return ResourceHandle(idPair.id, idPair.serial, mSelf.lock());
}

ResourceStorage* BackendHandleTable::StorageById(ResourceIdPair idPair) const
{
  if (!ResourceHandle::IsIdValid(idPair.id)) return nullptr;
  std::lock_guard lock(mMutex);
  if (!IsAlive()) return nullptr;
  const ResourceHandleEntry* e = Find(idPair.id);
  return e && e->serial == idPair.serial ? e->storage.get() : nullptr;
}

uint32_t BackendHandleTable::RefCountOf(const ResourceHandle& handle) const
{
  if (!Owns(handle)) return 0;
  std::lock_guard lock(mMutex);
  if (!IsAlive()) return 0;
  const ResourceHandleEntry* e = Find(handle.GetId());
  return e ? e->refCount : 0;
}

void BackendHandleTable::SetGenerationForTesting(uint32_t slot, uint32_t generation)
{
  std::lock_guard lock(mMutex);
  if (slot >= 1 && slot <= mEntries.size()) mEntries[slot - 1].generation = generation;
}

uint32_t BackendHandleTable::EntryCount() const
{
  std::lock_guard lock(mMutex);
  return uint32_t(mEntries.size());
}

void BackendHandleTable::ProcessPendingReleases()
{
  // The flag is cleared before the list is read. A Release that comes in afterwards sets it again,
  // so its entry is handled now or by the next call.
  if (!mPendingRelease.exchange(false, std::memory_order_acq_rel)) return;
  // Collected here and destroyed after unlocking: a destructor that came back into this table
  // would otherwise deadlock on the mutex.
  std::vector<std::unique_ptr<ResourceStorage>> storages;
  std::vector<std::shared_ptr<const void>> descriptions;
  {
    std::lock_guard lock(mMutex);
    while (mReleaseHead != 0) {
      const uint32_t slot = mReleaseHead;
      ResourceHandleEntry& e = mEntries[slot - 1];
      mReleaseHead = e.next;
      storages.push_back(std::move(e.storage));
      descriptions.push_back(std::move(e.description));
      e.state = ResourceEntryState::Free;
      e.serial = 0;
      e.generation = e.generation == 0xFFFFFFFFu ? 0 : e.generation + 1;
      e.next = 0;
      // A generation that would wrap is now 0. The slot then stays out of the free list, because
      // reusing it could make very old ids valid again.
      if (e.generation != 0) {
        e.next = mFreeHead;
        mFreeHead = slot;
      }
    }
  }
  descriptions.clear();
  for (auto& s : storages) s.reset();
}

void BackendHandleTable::Clear()
{
  std::vector<ResourceHandleEntry> entries;
  {
    std::lock_guard lock(mMutex);
    mAlive.store(false, std::memory_order_release);
    mFreeHead = 0;
    mReleaseHead = 0;
    // With mEntries empty, a handle that outlives the table's content releases into nothing, since
    // Find no longer knows its slot.
    entries.swap(mEntries);
  }
  for (ResourceHandleEntry& e : entries) e.description.reset();
  for (ResourceHandleEntry& e : entries) e.storage.reset();
}

} // namespace ke::render
