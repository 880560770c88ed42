// The four in-flight readbacks of a GPU backend: a request reserves an entry and an id,
// the backend's copy completes it, the requester takes the result or gives the id up.
// Ids come from one process-wide counter that starts at 1 and never hands out 0. Owner
// thread only; the GPU backends build their readback slots on it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace ke::render {

struct ReadbackEntry
{
  uint64_t id = 0; // 0 = free
  uint8_t state = 0; // 1 pending, 2 ready, 3 failed
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> result;
  uint64_t size = 0;
  uint64_t abandoned = 0;
};

class ReadbackTable
{
public:
  static constexpr size_t kEntries = 4;

  // An id for a request of `size` bytes (width and height for an image); 0 when the size is
  // 0 or 2^62 or more, every entry is busy or the ids are used up.
  uint64_t Reserve(uint64_t size, uint32_t width, uint32_t height);
  // Records the outcome of an in-flight request: ready when the bytes are the requested
  // size, else failed; an abandoned request is freed.
  void Complete(uint64_t id, std::vector<uint8_t> bytes, bool success);
  void ReleaseEntry(ReadbackEntry& entry);

  ReadbackEntry* Find(uint64_t id) noexcept;
  uint64_t ReservedBytes() const noexcept { return mReserved; }
  uint32_t EntriesInUse() const noexcept;
  const std::array<ReadbackEntry, kEntries>& Entries() const noexcept { return mEntries; }

  // Sets the process-wide id counter (0 means used up).
  static void SetNextIdForTesting(uint64_t next) noexcept;

private:
  std::array<ReadbackEntry, kEntries> mEntries;
  uint64_t mReserved = 0;
};

} // namespace ke::render
