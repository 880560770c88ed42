// The frame mailbox between a backend's publication and its replay: at most two published
// frames, charged by their estimated bytes against a byte capacity. The consumer takes a
// frame as a lease and hands the recording back for reuse when it is done.
#pragma once

#include "Render/Backend/Common/FrameRecording.h"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace ke::render {

// The fixed record with which a frame's byte estimate starts.
inline constexpr uint64_t kFrameRecordFixedBytes = 904;

enum class MailboxPublishResult : uint32_t { Accepted = 0, Full = 1, TooLarge = 2, NoFrame = 3, Closed = 4 };

class FrameMailbox;

class FrameLease
{
public:
  FrameLease() = default;
  FrameLease(FrameLease&&) noexcept = default;
  FrameLease& operator=(FrameLease&& other) noexcept;
  ~FrameLease();

  explicit operator bool() const noexcept { return mFrame != nullptr; }
  FrameRecording* Frame() const noexcept { return mFrame.get(); }
  uint64_t ChargedBytes() const noexcept { return mCharge; }
  // Gives the frame back for reuse and frees its place in the mailbox.
  std::unique_ptr<FrameRecording> Release();

private:
  friend class FrameMailbox;
  std::shared_ptr<FrameMailbox> mMailbox;
  std::unique_ptr<FrameRecording> mFrame;
  uint64_t mCharge = 0;
};

class FrameMailbox : public std::enable_shared_from_this<FrameMailbox>
{
public:
  // The byte estimate of a frame; the backends own it.
  using EstimateFn = uint64_t (*)(const FrameRecording& frame);

  static std::shared_ptr<FrameMailbox> Create(uint64_t capacity, EstimateFn estimate);
  FrameMailbox(uint64_t capacity, EstimateFn estimate) : mCapacity(capacity), mEstimate(estimate) {}
  ~FrameMailbox();

  // Takes the frame on Accepted; otherwise it stays with the caller. With `wait`, blocks
  // while two frames are outstanding or the charge does not fit.
  MailboxPublishResult TryPublish(std::unique_ptr<FrameRecording>& frame, bool wait);
  // Empty when closed or nothing is queued.
  FrameLease TakeNext();
  // Drops every queued frame and refuses everything later.
  void Close();

  struct Counts
  {
    uint64_t bytesInUse = 0, peakBytes = 0, published = 0, taken = 0, queued = 0, outstanding = 0,
             peakOutstanding = 0, waitingPublishers = 0;
    bool closed = false;
  };
  Counts GetCounts() const;

private:
  friend class FrameLease;
  void ReleaseCharge(uint64_t charge);

  struct Slot
  {
    std::unique_ptr<FrameRecording> frame;
    uint64_t charge = 0;
  };

  mutable std::mutex mMutex;
  std::condition_variable mChanged;
  Slot mSlots[2];
  uint64_t mCapacity;
  EstimateFn mEstimate;
  uint64_t mBytesInUse = 0, mPeakBytes = 0, mPublished = 0, mTaken = 0, mHead = 0, mQueued = 0, mOutstanding = 0,
           mPeakOutstanding = 0, mWaitingPublishers = 0;
  bool mClosed = false;
};

} // namespace ke::render
