// The handle by which everything outside a backend names a backend resource: a
// generation-checked 64-bit id (low half the 1-based table slot, high half the slot's
// generation), a serial, and a shared reference to the table that issued it. A handle
// holds one count of its table entry; a stale handle resolves to nothing.
//
// ResourceHandleTable is the handle's view of its table: the operations a handle reaches
// its owner through. The backends' per-kind tables implement it.
#pragma once

#include <cstdint>
#include <memory>

namespace ke::render {

class ResourceHandleTable
{
public:
  virtual ~ResourceHandleTable() = default;
  // Adds one count to the entry of the id; false when the table no longer holds it.
  virtual bool AddRef(uint64_t id) = 0;
  // Gives one count back.
  virtual void Release(uint64_t id) = 0;
  virtual bool IsAlive() const = 0;
  // Forgets a reserved id whose creation will never happen.
  virtual void MarkFailed(uint64_t id) = 0;
  // 0 free, 1 pending, 2 created, 3 failed.
  virtual uint32_t GetState(uint64_t id) const = 0;
};

class ResourceHandle
{
public:
  ResourceHandle() noexcept = default;
  // Adopts a count the table has already taken for the id.
  ResourceHandle(uint64_t id, uint64_t serial, std::shared_ptr<ResourceHandleTable> owner) noexcept
      : mId(id), mSerial(serial), mOwner(std::move(owner))
  {}
  // A copy takes a count of its own; when the owner refuses it the copy is empty.
  ResourceHandle(const ResourceHandle& other) noexcept { CopyFrom(other); }
  ResourceHandle(ResourceHandle&& other) noexcept
      : mId(other.mId), mSerial(other.mSerial), mOwner(std::move(other.mOwner))
  {
    other.mId = 0;
    other.mSerial = 0;
  }
  ResourceHandle& operator=(const ResourceHandle& other) noexcept
  {
    if (this != &other) {
      ResourceHandle copy(other);
      *this = std::move(copy);
    }
    return *this;
  }
  ResourceHandle& operator=(ResourceHandle&& other) noexcept
  {
    if (this != &other) {
      Reset();
      mId = other.mId;
      mSerial = other.mSerial;
      mOwner = std::move(other.mOwner);
      other.mId = 0;
      other.mSerial = 0;
    }
    return *this;
  }
  ~ResourceHandle() { Reset(); }

  // Gives the count back, drops the owner and clears every field.
  void Reset() noexcept
  {
    if (mOwner && mId != 0) mOwner->Release(mId);
    mOwner.reset();
    mId = 0;
    mSerial = 0;
  }
  void Release() noexcept { Reset(); }

  // The owner is alive and both halves of the id are non-zero.
  bool IsValid() const noexcept { return IsIdValid(mId) && mOwner && mOwner->IsAlive(); }
  bool IsOwnerAlive() const noexcept { return mOwner && mOwner->IsAlive(); }

  uint64_t GetId() const noexcept { return mId; }
  uint64_t GetSerial() const noexcept { return mSerial; }
  ResourceHandleTable* GetOwner() const noexcept { return mOwner.get(); }

  // Same id issued by the same table.
  bool SameResource(const ResourceHandle& other) const noexcept
  {
    return mId == other.mId && mOwner.get() == other.mOwner.get();
  }

  static constexpr bool IsIdValid(uint64_t id) noexcept { return (id & 0xFFFFFFFFu) != 0 && (id >> 32) != 0; }

private:
  void CopyFrom(const ResourceHandle& other) noexcept
  {
    if (!other.mOwner || other.mId == 0 || !other.mOwner->AddRef(other.mId)) return;
    mId = other.mId;
    mSerial = other.mSerial;
    mOwner = other.mOwner;
  }

  uint64_t mId = 0;
  uint64_t mSerial = 0;
  std::shared_ptr<ResourceHandleTable> mOwner;
};

// An id pair by which a resource is looked up: the handle's id and its serial.
struct ResourceIdPair
{
  uint64_t id = 0;
  uint64_t serial = 0;
};

} // namespace ke::render
