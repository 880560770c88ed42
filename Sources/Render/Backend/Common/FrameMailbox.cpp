/*
 * Passes sealed frames from publishers to a consumer through a two-slot ring with a byte budget. A
 * frame's charge is taken when it is published and given back when its lease is released, not when
 * it is taken, so frames still being worked on hold publishers back. One mutex guards the
 * counters, and released charges or closing wake the waiting publishers.
 */
#include "Render/Backend/Common/FrameMailbox.h"

#include <algorithm>

namespace ke::render {

FrameLease& FrameLease::operator=(FrameLease&& other) noexcept
{
  if (this != &other) {
    Release();
    mMailbox = std::move(other.mMailbox);
    mFrame = std::move(other.mFrame);
    mCharge = other.mCharge;
    other.mCharge = 0;
  }
  return *this;
}

FrameLease::~FrameLease() { Release(); }

std::unique_ptr<FrameRecording> FrameLease::Release()
{
  if (!mFrame) return nullptr;
  // The charge goes back while the frame still exists; the caller owns the returned frame, and
  // ignoring the result destroys it.
  if (mMailbox) mMailbox->ReleaseCharge(mCharge);
  mMailbox.reset();
  mCharge = 0;
  return std::move(mFrame);
}

std::shared_ptr<FrameMailbox> FrameMailbox::Create(uint64_t capacity, EstimateFn estimate)
{
  return std::make_shared<FrameMailbox>(capacity, estimate);
}

FrameMailbox::~FrameMailbox() = default;

MailboxPublishResult FrameMailbox::TryPublish(std::unique_ptr<FrameRecording>& frame, bool wait)
{
  if (!frame) return MailboxPublishResult::NoFrame;
  const uint64_t charge = mEstimate ? mEstimate(*frame) : 0;
  std::unique_lock lock(mMutex);
  if (mClosed) return MailboxPublishResult::Closed;
  if (charge < kFrameRecordFixedBytes) return MailboxPublishResult::NoFrame;
  // Checked before waiting, since a frame above the whole capacity would never fit. The caller
  // keeps the frame on every result but Accepted.
  if (charge > mCapacity) return MailboxPublishResult::TooLarge;
  auto fits = [&] { return mOutstanding < 2 && charge <= mCapacity - mBytesInUse; };
  if (wait)
    while (!mClosed && !fits()) {
      ++mWaitingPublishers;
      mChanged.wait(lock);
      --mWaitingPublishers;
    }
  if (mClosed) return MailboxPublishResult::Closed;
  if (!fits()) return MailboxPublishResult::Full;
  // With the head at 1 and one frame queued, (1 + 1) % 2 picks slot 0. Queued frames also count as
  // outstanding, so the limit of two keeps this slot free.
  Slot& slot = mSlots[(mHead + mQueued) % 2];
  slot.frame = std::move(frame);
  slot.charge = charge;
  ++mQueued;
  ++mOutstanding;
  ++mPublished;
  mBytesInUse += charge;
  mPeakBytes = std::max(mPeakBytes, mBytesInUse);
  mPeakOutstanding = std::max(mPeakOutstanding, mOutstanding);
  return MailboxPublishResult::Accepted;
}

FrameLease FrameMailbox::TakeNext()
{
  FrameLease lease;
  std::lock_guard lock(mMutex);
  if (mClosed || mQueued == 0) return lease;
  Slot& slot = mSlots[mHead];
  lease.mFrame = std::move(slot.frame);
  lease.mCharge = slot.charge;
  slot.charge = 0;
  // The lease keeps the mailbox alive until its charge is returned; this needs a mailbox owned by
  // a shared pointer, as Create makes it.
  lease.mMailbox = shared_from_this();
  mHead = 1 - mHead;
  --mQueued;
  ++mTaken;
  return lease;
}

void FrameMailbox::ReleaseCharge(uint64_t charge)
{
  {
    std::lock_guard lock(mMutex);
    mBytesInUse -= std::min(charge, mBytesInUse);
    if (mOutstanding) --mOutstanding;
  }
  mChanged.notify_all();
}

void FrameMailbox::Close()
{
  Slot dropped[2];
  uint64_t count = 0;
  {
    std::lock_guard lock(mMutex);
    if (mClosed) return;
    mClosed = true;
    for (; mQueued > 0; --mQueued, mHead = 1 - mHead) dropped[count++] = std::move(mSlots[mHead]);
  }
  mChanged.notify_all();
  uint64_t charges = 0;
  // Frames are destroyed outside the lock. Leased frames are not touched; their leases return
  // their own charges later.
  for (uint64_t i = 0; i < count; ++i) {
    charges += dropped[i].charge;
    dropped[i].frame.reset();
  }
  std::lock_guard lock(mMutex);
  mBytesInUse -= std::min(charges, mBytesInUse);
  mOutstanding -= std::min(count, mOutstanding);
}

FrameMailbox::Counts FrameMailbox::GetCounts() const
{
  std::lock_guard lock(mMutex);
  return {mBytesInUse, mPeakBytes, mPublished, mTaken, mQueued, mOutstanding, mPeakOutstanding, mWaitingPublishers,
          mClosed};
}

} // namespace ke::render
