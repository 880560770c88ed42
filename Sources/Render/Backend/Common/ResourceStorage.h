// What every backend storage object shares: its construction serial, the registration
// record that ties it to its handle-table entry, and the reference type a create-and-use
// path hands back (a handle plus the storage's address). The per-kind storage bases
// (StorageBases.h) derive from ResourceStorage; handle tables own storages through it.
#pragma once

#include "Render/Backend/Common/ResourceHandle.h"

#include <atomic>
#include <cstdint>
#include <memory>

namespace ke::render {

// The process-wide serial counter behind storage serials and reservation serials; it
// starts at 1, so 0 is never handed out.
uint64_t NextResourceSerial() noexcept;

// Filled by registration; empty from construction. The id and owner are written before
// the storage is reachable through its table; the serial behind Identity() is atomic
// because the live-texture list reads it while another thread registers the storage.
struct StorageRegistration
{
  std::atomic<uint64_t> handleSerial{0};
  uint64_t handleId = 0;
  std::weak_ptr<ResourceHandleTable> owner;
};

class ResourceStorage
{
public:
  ResourceStorage() noexcept : mSerial(NextResourceSerial()) {}
  virtual ~ResourceStorage() = default;
  ResourceStorage(const ResourceStorage&) = delete;
  ResourceStorage& operator=(const ResourceStorage&) = delete;

  // The handle serial once registered, else the construction serial.
  uint64_t Identity() const noexcept
  {
    const uint64_t handleSerial = mRegistration.handleSerial.load(std::memory_order_acquire);
    return handleSerial ? handleSerial : mSerial;
  }
  uint64_t Serial() const noexcept { return mSerial; }
  const StorageRegistration& Registration() const noexcept { return mRegistration; }
  // Records the entry this storage belongs to. Insert does it under the table's lock; a
  // deferred creation task does it before it completes the entry.
  void SetRegistration(uint64_t handleSerial, uint64_t handleId, const std::shared_ptr<ResourceHandleTable>& owner)
  {
    mRegistration.handleId = handleId;
    mRegistration.owner = owner;
    mRegistration.handleSerial.store(handleSerial, std::memory_order_release);
  }

private:
  StorageRegistration mRegistration;
  uint64_t mSerial;
};

// A handle and the raw storage pointer of the same resource. The pointer is usable on the
// render owner thread while the handle is valid.
class ResourceRef
{
public:
  ResourceRef() noexcept = default;
  ResourceRef(ResourceHandle handle, ResourceStorage* storage) noexcept : mHandle(std::move(handle)), mStorage(storage)
  {}
  ResourceRef(const ResourceRef& other) : mHandle(other.mHandle), mStorage(mHandle.GetId() ? other.mStorage : nullptr) {}
  ResourceRef(ResourceRef&& other) noexcept : mHandle(std::move(other.mHandle)), mStorage(other.mStorage)
  {
    other.mStorage = nullptr;
  }
  ResourceRef& operator=(const ResourceRef& other)
  {
    if (this != &other) *this = ResourceRef(other);
    return *this;
  }
  ResourceRef& operator=(ResourceRef&& other) noexcept
  {
    if (this != &other) {
      mHandle = std::move(other.mHandle);
      mStorage = other.mStorage;
      other.mStorage = nullptr;
    }
    return *this;
  }

  // A new reference to the storage's own resource: empty handle when the storage is not
  // registered or its table no longer holds it; the storage pointer is set in both cases.
  static ResourceRef Acquire(ResourceStorage* storage);

  // The storage while the owner is alive and the id is well formed, else null.
  ResourceStorage* GetStorage() const noexcept { return mHandle.IsValid() ? mStorage : nullptr; }
  ResourceStorage* RawStorage() const noexcept { return mStorage; }
  const ResourceHandle& Handle() const noexcept { return mHandle; }
  ResourceHandle& Handle() noexcept { return mHandle; }
  bool IsValid() const noexcept { return mHandle.IsValid(); }
  void Reset() noexcept
  {
    mHandle.Reset();
    mStorage = nullptr;
  }

private:
  ResourceHandle mHandle;
  ResourceStorage* mStorage = nullptr;
};

} // namespace ke::render
