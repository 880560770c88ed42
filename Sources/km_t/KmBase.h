// Small base pieces of the engine library used by the older layers: the
// lookup of the sparse pointer array, the integer box, closing a mapped file
// view, and the slot search of the job table that the project's worker
// processes share through mapped memory (game core).
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>

// A pointer array whose used slots are marked in a bit set. The owners keep
// the slot count and the storage; the lookup reads only these fields.
template <typename T>
struct TSparsePtrArray
{
  T** mItems = nullptr;
  uint64_t mBitWords = 0; // 32-bit words in mUsedBits
  uint32_t* mUsedBits = nullptr;

  // The item of slot i, or null when i (as unsigned) lies beyond the bit set
  // or the slot is not in use.
  T* Get(int64_t i) const
  {
    const uint64_t u = static_cast<uint64_t>(i);
    if (u >= mBitWords * 32) return nullptr;
    return (mUsedBits[u / 32] >> (u % 32)) & 1 ? mItems[u] : nullptr;
  }
};

// Axis-aligned box; the corners have TVector3's layout (x, y, z), declared
// here because the math library sits above this one.
template <typename T>
struct Box3
{
  struct Corner
  {
    T x, y, z;
  };
  Corner min;
  Corner max;

  // Both corners at 0, or with invalid set the empty box that the first added
  // point turns into that point.
  explicit Box3(bool invalid = false)
  {
    if (invalid) {
      min = {INT_MAX, INT_MAX, INT_MAX};
      max = {INT_MIN, INT_MIN, INT_MIN};
    } else {
      min = {0, 0, 0};
      max = {0, 0, 0};
    }
  }

  void AddPoint(const Corner& p)
  {
    min = {p.x < min.x ? p.x : min.x, p.y < min.y ? p.y : min.y, p.z < min.z ? p.z : min.z};
    max = {p.x > max.x ? p.x : max.x, p.y > max.y ? p.y : max.y, p.z > max.z ? p.z : max.z};
  }
};

// A mapped view of a file and the descriptor it was mapped from; on this
// platform the mapping handle is the descriptor and the view needs its length.
struct TMappedFile
{
  int mMapping = -1;
  void* mView = nullptr;
  size_t mViewSize = 0;

  // Unmaps the view and closes the descriptor. -1 when closing failed, or,
  // without a descriptor, when unmapping failed; else 0.
  int32_t Close();
};

// A view of the job table in shared memory: record count at offset 0, 72-byte
// records with the state at 44 + 72k and the key at 80 + 72k.
struct TJobTable
{
  static constexpr size_t kRecordStride = 72;
  static constexpr size_t kStateOffset = 44;
  static constexpr size_t kKeyOffset = 80;

  const void* mBase = nullptr;
  size_t mSize = 0; // bytes mapped; records past it are not read

  // The takeable record (state 0, 5 or -1) with the smallest key >= minKey,
  // the first on equal keys; -1 when there is none.
  int32_t FindSlot(int64_t minKey) const;
};
