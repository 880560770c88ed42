// Test doubles for the frame path: a handle table that counts references, and a backend
// that records every admission, publication, replay and reservation it is asked for.
#pragma once

#include "Render/Backend/Common/FrameRecorder.h"

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace ke::render::test {

// Stands in for the handle table and the backend, so that a FrameRecorder can be driven and
// observed by a test. One backend object plays its four roles at once: a published recording
// enters mMailbox, a replay takes it from the front, logs it, resets it and parks it in mRecycled,
// and TakeRecycledRecording hands it out again. Reservations draw ids from the shared handle
// table, whose counts show which references are still held. Tests script the answers through
// public fields before the call and read the logs and counters after it. The recording limits are
// global state, so they are narrowed through a scope object that puts them back.
class FakeHandleTable : public ResourceHandleTable
{
public:
  static std::shared_ptr<FakeHandleTable> Make() { return std::make_shared<FakeHandleTable>(); }

  // A new id with one count held by the returned handle.
  static ResourceHandle Issue(const std::shared_ptr<FakeHandleTable>& table, uint64_t serial = 0)
  {
    // The high word is fixed at 1 and the low word is the slot. The increment comes first, so the
    // first id is 0x100000001 and slot 0 is not issued.
    const uint64_t id = (uint64_t(1) << 32) | ++table->mNextSlot;
    // The count is written directly because AddRef refuses an id that has no entry yet.
    table->mCounts[id] = 1;
    // A serial of 0 means the caller chose none. The slot was already advanced above, so the first
    // handle of a table gets serial 1001.
    return ResourceHandle(id, serial ? serial : 1000 + table->mNextSlot, table);
  }

  bool AddRef(uint64_t id) override
  {
    auto it = mCounts.find(id);
    // A count that fell to zero stays in the map as zero, so a fully released id cannot be
    // revived, just as an unknown one cannot be referenced.
    if (!mAlive || it == mCounts.end() || it->second == 0) return false;
    ++it->second;
    return true;
  }
  void Release(uint64_t id) override
  {
    auto it = mCounts.find(id);
    // The test for a positive count keeps the unsigned value from wrapping. Unlike AddRef, this
    // works with mAlive false too, so handles can still drop their counts after a test has marked
    // the table dead.
    if (it != mCounts.end() && it->second > 0) --it->second;
  }
  bool IsAlive() const override { return mAlive; }
  void MarkFailed(uint64_t id) override { mFailed.push_back(id); }
  // Answers from the presence of an entry, not from its count: an id released down to zero still
  // reports 2.
  uint32_t GetState(uint64_t id) const override { return mCounts.count(id) ? 2 : 0; }

  uint32_t Count(uint64_t id) const
  {
    auto it = mCounts.find(id);
    return it == mCounts.end() ? 0 : it->second;
  }
  uint64_t TotalCount() const
  {
    uint64_t total = 0;
    for (auto& [id, c] : mCounts) total += c;
    return total;
  }

  bool mAlive = true;
  std::vector<uint64_t> mFailed;

private:
  uint32_t mNextSlot = 0;
  std::map<uint64_t, uint32_t> mCounts;
};

// A backend whose admission, mailbox and replay follow scripted answers.
class FakeBackend : public FrameBackend, public FrameAdmission, public FrameResultSource, public RenderResourceFactory
{
public:
  FakeBackend() : mTable(FakeHandleTable::Make()) {}

  // FrameBackend
  bool PublishSealedFrame(std::unique_ptr<FrameRecording>& recording) override
  {
    // Counted before the answer is chosen, so refused publications show up in mPublishCalls as
    // well.
    ++mPublishCalls;
    if (!mAcceptPublication) {
      // A refusal has two forms. With mHandBack the caller's pointer is left as it was and the
      // caller still owns the recording; without it the recording is destroyed and the caller is
      // left with null.
      if (!mHandBack) recording.reset();
      return false;
    }
    mMailbox.push_back(std::move(recording));
    return true;
  }
  FrameAdmission* GetFrameAdmission() override { return mNoAdmission ? nullptr : this; }
  FrameResultSource* GetFrameResultSource() override { return this; }

  // FrameAdmission
  FrameAdmissionStatus GrantFrameTicket(const FrameTicket& request, FrameTicket& ticket) override
  {
    ++mGrantCalls;
    mRequests.push_back(request);
    // Scripted answers are used up front to back and an empty queue grants. With one refusal
    // queued, the first call is refused and the second granted.
    FrameAdmissionStatus status = mStatuses.empty() ? FrameAdmissionStatus::Granted : mStatuses.front();
    if (!mStatuses.empty()) mStatuses.pop_front();
    ticket = request;
    // The number moves on a grant alone, so granted frames count 1, 2, 3 without gaps even when
    // refusals lie between them.
    if (status == FrameAdmissionStatus::Granted) ticket.frameNumber = ++mFrameNumbers;
    return status;
  }
  void ReleaseFrameTicket(FrameTicket& ticket) override
  {
    ++mReleaseCalls;
    ticket = {};
  }
  std::unique_ptr<FrameRecording> TakeRecycledRecording() override
  {
    // Takes from the back, so the recording recycled last is reused first, while the mailbox is
    // served oldest first.
    if (mRecycled.empty()) return nullptr;
    auto r = std::move(mRecycled.back());
    mRecycled.pop_back();
    return r;
  }

  // FrameResultSource: replays the oldest frame in the mailbox, then recycles it.
  bool ReplayPendingFrame(FrameResult& result, uint64_t beginValueA, uint64_t beginValueB) override
  {
    ++mReplayCalls;
    if (mMailbox.empty()) return false;
    std::unique_ptr<FrameRecording> frame = std::move(mMailbox.front());
    mMailbox.pop_front();
    mReplayedBegin.push_back({beginValueA, beginValueB});
    // The operation count, the failure flag and the ids must be read before Reset below prepares
    // the recording for reuse.
    mReplayedOperations.push_back(frame->mOperations.size());
    mReplayedFailed.push_back(frame->mFailed);
    result.publicationId = frame->mPublicationId;
    result.frameNumber = frame->mFrameNumber;
    // A nonzero skew makes the result disagree with the recording: serial 7 with a skew of 1 is
    // reported as 8.
    result.serial = frame->mSerial + mSerialSkew;
    // A recording marked failed reports failure even when mReplaySuccess is set.
    result.success = mReplaySuccess && !frame->mFailed;
    frame->Reset();
    mRecycled.push_back(std::move(frame));
    return true;
  }

  // RenderResourceFactory: every reservation is a new id in the fake table.
  ResourceHandle ReserveRenderTarget(const RenderTargetDescription&) override { return Reserve(0); }
  ResourceHandle ReserveRenderTargetFromAttachments(const RenderTargetFromAttachmentsDescription&) override
  {
    return Reserve(1);
  }
  ResourceHandle ReservePipeline(const PipelineDescription&) override { return Reserve(2); }
  ResourceHandle ReserveBuffer(const BufferDescription&) override { return Reserve(4); }
  ResourceHandle ReserveTexture(const TextureDescription&) override { return Reserve(5); }
  ResourceHandle ReserveShader(const ShaderDescription&) override { return Reserve(6); }
  ResourceHandle ReserveSampler(const SamplerDescription&) override { return Reserve(7); }

  std::shared_ptr<FakeHandleTable> mTable;
  std::deque<FrameAdmissionStatus> mStatuses;
  std::vector<FrameTicket> mRequests;
  std::deque<std::unique_ptr<FrameRecording>> mMailbox;
  std::vector<std::unique_ptr<FrameRecording>> mRecycled;
  std::vector<std::pair<uint64_t, uint64_t>> mReplayedBegin;
  std::vector<size_t> mReplayedOperations;
  std::vector<uint8_t> mReplayedFailed;
  std::vector<uint32_t> mReservations;
  uint64_t mFrameNumbers = 0;
  uint64_t mSerialSkew = 0;
  int mGrantCalls = 0, mReleaseCalls = 0, mPublishCalls = 0, mReplayCalls = 0;
  bool mAcceptPublication = true;
  bool mHandBack = true;
  bool mReplaySuccess = true;
  bool mNoAdmission = false;
  bool mRefuseReservations = false;

private:
  ResourceHandle Reserve(uint32_t operation)
  {
    // Logged before the refusal check, so a refused reservation still appears in mReservations
    // although no id is issued for it.
    mReservations.push_back(operation);
    if (mRefuseReservations) return {};
    return FakeHandleTable::Issue(mTable);
  }
};

// Admits and begins one frame on the recorder; asserts through the return value.
inline bool BeginTestFrame(FrameRecorder& recorder, FakeBackend& backend, uint64_t index = 0)
{
  // Both calls must get the same three values; index 2 passes 13 and 24 to each. The short circuit
  // keeps BeginFrame from running when admission is refused.
  return recorder.AdmitFrame(&backend, index, 11 + index, 22 + index) && recorder.BeginFrame(index, 11 + index, 22 + index);
}

// Narrowed recording limits for one test.
class ScopedLimits
{
public:
  // The old limits are saved in the initializer, before the body replaces them. Nested scopes
  // therefore unwind in reverse order, back to the outermost values.
  explicit ScopedLimits(const FrameRecordingLimits& limits) : mSaved(GetFrameRecordingLimits())
  {
    SetFrameRecordingLimitsForTesting(limits);
  }
  ~ScopedLimits() { SetFrameRecordingLimitsForTesting(mSaved); }

private:
  FrameRecordingLimits mSaved;
};

} // namespace ke::render::test
