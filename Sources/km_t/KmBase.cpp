/*
 * Closes a mapped file view and searches a job table that other processes may be changing. The
 * search takes no lock and reserves nothing, so its result is only a candidate.
 */
#include "KmBase.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

int32_t TMappedFile::Close()
{
  bool unmapFailed = false;
  if (mView) {
    unmapFailed = munmap(mView, mViewSize) != 0;
    mView = nullptr;
    mViewSize = 0;
  }
  if (mMapping >= 0) {
    const bool closeFailed = close(mMapping) != 0;
    // Resetting the handle makes a second Close harmless; otherwise it could close a descriptor
    // number that has since been reused.
    mMapping = -1;
    return closeFailed ? -1 : 0;
  }
  return unmapFailed ? -1 : 0;
}

int32_t TJobTable::FindSlot(int64_t minKey) const
{
  if (!mBase || mSize < sizeof(int32_t)) return -1;
  const auto* bytes = static_cast<const unsigned char*>(mBase);
  int32_t count;
  std::memcpy(&count, bytes, sizeof(count));
  // The count comes from another process: read only records that lie inside
  // the mapped bytes.
  const size_t fit = mSize >= kKeyOffset + sizeof(int64_t) ? (mSize - kKeyOffset - sizeof(int64_t)) / kRecordStride + 1 : 0;
  // With 160 bytes mapped two records fit, the second key ending at byte 160; with 159 only one
  // does.
  const int64_t records = count < 0 ? 0 : (size_t(count) < fit ? count : int64_t(fit));
  int32_t best = -1;
  int64_t bestKey = 0;
  for (int64_t k = 0; k < records; ++k) {
    int32_t state;
    int64_t key;
    std::memcpy(&state, bytes + kStateOffset + kRecordStride * size_t(k), sizeof(state));
    std::memcpy(&key, bytes + kKeyOffset + kRecordStride * size_t(k), sizeof(key));
    if (state != 0 && state != 5 && state != -1) continue;
    if (key < minKey) continue;
    if (best < 0 || key < bestKey) {
      best = int32_t(k);
      bestKey = key;
    }
  }
  return best;
}
