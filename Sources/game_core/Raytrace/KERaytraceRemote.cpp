// Image tiles on worker processes: the submitter posts each tile into a free
// slot of a job block (state 1, fields, state 2 last) and collects finished
// ones; a worker takes a posted slot under the block mutex (owner 3), traces
// a copy of the record and hands it back (state 4) only when the slot still
// carries the same post, so a re-posted tile is never overwritten by a stale one.
#include "KERaytrace.h"

#include "KmProjCore.h"

#include "LegacyGraphics/KmGeometry.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

namespace {

using Ex = KmProjIPCSharedMem;

// Spreads an image over worker processes through shared memory blocks, each guarded by a mutex.
// RenderImageRemote cuts the image into 32-pixel tiles, fills free slots through Post and calls
// _RemoteProcessing until as many tiles are back as were needed, or until none has arrived for
// giveUpMs. KmRtWorkerRun is the loop on the other side and serves one block. It holds the mutex
// while it copies a record in or out but not while it traces, so a slow tile doesn't lock the
// block.
std::atomic_ref<uint32_t> U32(uint8_t* slot, int off) { return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(slot + off)); }
// atomic_ref needs an address aligned for its type, so offsets must be multiples of 8 here and of
// 4 in U32.
std::atomic_ref<uint64_t> U64(uint8_t* slot, int off) { return std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(slot + off)); }

uint64_t NowUs()
{
  return uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

// 0x80 is the Win32 code for an abandoned mutex: the last owner ended without releasing it, yet
// the wait still hands over ownership, so the caller has to release it as usual.
bool Locked(uint32_t w) { return w == 0 || w == 0x80; }

// Posts the job into slot i (the caller holds the block mutex).
void Post(TMappedFile& file, int32_t i, const _KERaytrace::_Job* job)
{
  uint8_t* s = Ex::Slot(file, i);
  uint8_t* data = Ex::SlotJob(file, i);
  if (!s || !data) return;
  uint8_t* v = static_cast<uint8_t*>(file.mView);
  U32(s, 28).store(1, std::memory_order_release);
  // A repost passes no job. Workers trace a copy, so the slot still holds the record as it was
  // posted.
  if (job) std::memcpy(data, static_cast<const void*>(job), sizeof *job);
  U64(s, 32).store(NowUs(), std::memory_order_release);
  // Each post takes a new number from the block header. If a slot posted as 7 is posted again when
  // the header stands at 12, the worker still tracing 7 finds 12 at hand-back and drops its
  // result.
  const uint64_t seq = U64(v, 16).load(std::memory_order_acquire);
  U64(s, 0).store(seq, std::memory_order_release);
  U64(v, 16).store(seq + 1, std::memory_order_release);
  U32(s, 12).store(0, std::memory_order_release);
  // The owner has to be cleared before state 2 is set, since workers pass over a slot whose owner
  // is 3.
  U32(s, 24).store(0, std::memory_order_release);
  U32(s, 28).store(2, std::memory_order_release);
}

} // namespace

int32_t _KERaytrace::RenderImageRemote(const _ViewRec& view, const _KmFrustum& frustum, int32_t width, int32_t height,
                                       const _RaySettings* settings, KmProjIPCSharedMem& blocks,
                                       KmMutexTable& mutexes, uint32_t repostMs, uint32_t giveUpMs)
{
  if (width < 1 || height < 1 || width > _KmBitmapRGB16f::kMaxSide || height > _KmBitmapRGB16f::kMaxSide) return -1;
  if (blocks.mBlockCount <= 0) return -1;
  if (mTargetMap.width != width || mTargetMap.height != height || !mTargetMap.data)
    mTargetMap.Create(width, height, true, nullptr);
  if (mPropsMap.width != width || mPropsMap.height != height || !mPropsMap.data)
    mPropsMap.Create(width, height, true, nullptr);
  if (!mTargetMap.data || !mPropsMap.data) return -1;
  // Preparation happens here once, so the sky and the settings match the workers'.
  if (!mSky.mReady) _LoadSkyboxInfo(nullptr);

  auto job = std::make_unique<_Job>();
  job->SetView(view, &frustum);
  job->mSize[0] = width;
  job->mSize[1] = height;
  job->mInvSize[0] = 1.0f / float(width);
  job->mInvSize[1] = 1.0f / float(height);
  job->mSettings = _ImageSettings(settings);
  job->mRayCount = 0;
  job->mTileSize = 32;

  // _RemoteProcessing finds the blocks and mutexes through these two members. They are swapped in
  // for this run and restored whether it finishes or gives up.
  void* const savedBlocks = mJobBlocks;
  void* const savedJobs = mRemoteJobs;
  mJobBlocks = &blocks;
  mRemoteJobs = &mutexes;
  mRunStats = _RunStats{};
  mRemoteSubmitted = mRemoteDone = 0;
  mRunTimer.mFlags &= ~(_KmTimer::kStarted | _KmTimer::kPaused);
  mRunTimer.GetElapsedUs();
  mLastProgress = -1.0f;

  // Rounding up counts partial tiles: 100 x 50 pixels give 4 x 2 = 8 tiles, and tile 5 starts at
  // (32, 32).
  const int32_t tilesX = (width + 31) / 32, tilesY = (height + 31) / 32, tiles = tilesX * tilesY;
  int32_t next = 0;
  auto lastProgress = std::chrono::steady_clock::now();
  int32_t result = 0;
  const int32_t count = std::min(blocks.mBlockCount, KmProjIPCSharedMem::kMaxBlocks);
  while (mRemoteDone < tiles) {
    for (int32_t b = 0; b < count; ++b) {
      TMappedFile& file = blocks.mBlocks[b].file;
      const int32_t m = int32_t(blocks.mBlocks[b].mutexIndex);
      if (!file.mView || !Locked(KmMutexWait(mutexes, m, 100))) continue;
      const uint64_t now = NowUs();
      for (int32_t i = 0, n = Ex::SlotCount(file); i < n; ++i) {
        uint8_t* s = Ex::Slot(file, i);
        // A tile taken but not handed back in time (a worker died): post it again.
        if (U32(s, 24).load(std::memory_order_acquire) == 3 && U32(s, 28).load(std::memory_order_acquire) == 2 &&
            U32(s, 12).load(std::memory_order_acquire) == 0 &&
            now - U64(s, 32).load(std::memory_order_acquire) > uint64_t(repostMs) * 1000u)
          Post(file, i, nullptr);
      }
      // next is shared by the blocks, so each block takes tiles until its free slots run out and
      // the following block carries on from there.
      while (next < tiles) {
        const int32_t slot = Ex::FindFreeJobSlot(file, 0);
        if (slot < 0 || !Ex::SlotJob(file, slot)) break;
        job->mTileOrigin[0] = (next % tilesX) * 32;
        job->mTileOrigin[1] = (next / tilesX) * 32;
        job->mStats = _RunStats{};
        Post(file, slot, job.get());
        ++next;
        ++mRemoteSubmitted;
      }
      KmMutexRelease(mutexes, m);
    }
    // A collected tile restarts the giveUpMs clock; posting a tile doesn't.
    if (_RemoteProcessing(0) > 0) {
      lastProgress = std::chrono::steady_clock::now();
      _PrintProgress(*job);
    } else if (std::chrono::steady_clock::now() - lastProgress > std::chrono::milliseconds(giveUpMs)) {
      result = -1; // no worker answers
      break;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // Slots still claimed by workers get state 5. The hand-back check in KmRtWorkerRun wants state
  // 2, so their late results are dropped.
  if (result != 0) _RemoteProcessing(1);
  mJobBlocks = savedBlocks;
  mRemoteJobs = savedJobs;
  return result;
}

// Returns 0 when told to quit and -1 for a bad block index or a failed wait. A wait that merely
// times out is tried again.
int32_t KmRtWorkerRun(_KERaytrace& rt, KmProjIPCSharedMem& blocks, KmMutexTable& mutexes, int32_t block)
{
  if (block < 0 || block >= blocks.mBlockCount) return -1;
  TMappedFile& file = blocks.mBlocks[block].file;
  const int32_t m = int32_t(blocks.mBlocks[block].mutexIndex);
  auto job = std::make_unique<_KERaytrace::_Job>();
  for (;;) {
    const uint32_t w = KmMutexWait(mutexes, m, 200);
    if (w == 0xFFFFFFFFu) return -1;
    if (!Locked(w)) continue;
    int32_t taken = -1;
    uint64_t seq = 0;
    bool term = false;
    for (int32_t i = 0, n = Ex::SlotCount(file); i < n && taken < 0 && !term; ++i) {
      uint8_t* s = Ex::Slot(file, i);
      if (U32(s, 28).load(std::memory_order_acquire) != 2 || U32(s, 24).load(std::memory_order_acquire) == 3)
        continue;
      // Offset 12 holds the quit flag. It is looked at in a posted slot that nobody has claimed,
      // and Post clears it.
      if (U32(s, 12).load(std::memory_order_acquire) == 1) {
        term = true;
        break;
      }
      const uint8_t* data = Ex::SlotJob(file, i);
      if (!data) continue;
      // Claimed under the mutex, so a second worker on this block passes the slot by. The number
      // read next identifies this post at hand-back.
      U32(s, 24).store(3, std::memory_order_release);
      seq = U64(s, 0).load(std::memory_order_acquire);
      std::memcpy(static_cast<void*>(job.get()), data, sizeof *job);
      taken = i;
    }
    KmMutexRelease(mutexes, m);
    if (term) return 0;
    if (taken < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    // Tiles only: a ray list from another process is not run.
    if (job->mRayCount == 0) {
      job->mStats = _KERaytrace::_RunStats{};
      rt._RunJob(*job);
    }
    // Without the mutex the traced tile is given up. The slot stays claimed in state 2, which is
    // what the submitter looks for when it reposts after repostMs.
    if (!Locked(KmMutexWait(mutexes, m, 1000))) continue;
    uint8_t* s = Ex::Slot(file, taken);
    uint8_t* data = Ex::SlotJob(file, taken);
    if (s && data && U64(s, 0).load(std::memory_order_acquire) == seq &&
        U32(s, 24).load(std::memory_order_acquire) == 3 && U32(s, 28).load(std::memory_order_acquire) == 2) {
      std::memcpy(data, static_cast<const void*>(job.get()), sizeof *job);
      U32(s, 28).store(4, std::memory_order_release);
    }
    KmMutexRelease(mutexes, m);
  }
}
