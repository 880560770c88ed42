// The stand-ins the frame benchmarks share: a handle table that keeps every handle alive,
// and a backend that admits every frame, keeps one in its mailbox and recycles it after
// its "replay" (which only lets the benchmark look at the frame).
#pragma once

#include "Render/Backend/Common/FrameBuilder.h"
#include "Render/Backend/Common/FrameRecording.h"
#include "Render/Backend/Common/ResourceHandle.h"

#include <memory>

namespace ke::render::bench {

class AliveTable : public ResourceHandleTable
{
public:
  bool AddRef(uint64_t) override { return true; }
  void Release(uint64_t) override {}
  bool IsAlive() const override { return true; }
  void MarkFailed(uint64_t) override {}
  uint32_t GetState(uint64_t) const override { return 2; }
};

class LoopBackend : public FrameBackend, public FrameAdmission, public FrameResultSource
{
public:
  virtual ~LoopBackend() = default;

  bool PublishSealedFrame(std::unique_ptr<FrameRecording>& recording) override
  {
    mMailbox = std::move(recording);
    return true;
  }
  FrameAdmission* GetFrameAdmission() override { return this; }
  FrameResultSource* GetFrameResultSource() override { return this; }
  FrameAdmissionStatus GrantFrameTicket(const FrameTicket& request, FrameTicket& ticket) override
  {
    ticket = request;
    ticket.frameNumber = ++mFrames;
    return FrameAdmissionStatus::Granted;
  }
  void ReleaseFrameTicket(FrameTicket& ticket) override { ticket = {}; }
  std::unique_ptr<FrameRecording> TakeRecycledRecording() override { return std::move(mRecycled); }
  bool ReplayPendingFrame(FrameResult& result, uint64_t, uint64_t) override
  {
    if (!mMailbox) return false;
    result = {mMailbox->mPublicationId, mMailbox->mFrameNumber, mMailbox->mSerial, 1};
    OnReplay(*mMailbox);
    mMailbox->Reset();
    mRecycled = std::move(mMailbox);
    return true;
  }

  std::unique_ptr<FrameRecording> mMailbox, mRecycled;
  uint64_t mFrames = 0;

protected:
  virtual void OnReplay(const FrameRecording&) {}
};

} // namespace ke::render::bench
