// The protocol between the recorder and a backend that keeps the shell, the recorder and
// the backend in step: the backend admits a frame before anything is recorded into it
// (it may defer or refuse), the recorder seals the finished frame and hands it over
// whole, and the backend's result for it is applied back before the next frame of the
// same serial line is admitted. At most one publication per recorder is outstanding,
// plus at most one whose result was set aside. Publication swaps recordings; nothing in a
// frame is copied.
#pragma once

#include <cstdint>
#include <memory>

namespace ke::render {

class FrameRecorder;
class FrameRecording;

// Five words: the recorder fills the first four of its request, the admission the fifth
// (non-zero when granted). A ticket is held while its frame number is non-zero.
struct FrameTicket
{
  uint64_t frameIndex = 0;
  uint64_t beginValueA = 0;
  uint64_t beginValueB = 0;
  uint64_t serial = 0;
  uint64_t frameNumber = 0;
};
static_assert(sizeof(FrameTicket) == 40);

// A published frame whose result was set aside; empty while the publication id is 0.
struct PendingPublication
{
  uint64_t publicationId = 0;
  uint64_t frameNumber = 0;
  uint64_t serial = 0;
};

// What the backend reports for the frame it replayed.
struct FrameResult
{
  uint64_t publicationId = 0;
  uint64_t frameNumber = 0;
  uint64_t serial = 0;
  uint8_t success = 0;
};

enum class FrameAdmissionStatus : uint32_t { Granted = 0, Deferred = 1, Refused = 2, Failed = 3 };

// The backend's gate in front of the recorder.
class FrameAdmission
{
public:
  virtual ~FrameAdmission() = default;
  // Fills the ticket's frame number when granted.
  virtual FrameAdmissionStatus GrantFrameTicket(const FrameTicket& request, FrameTicket& ticket) = 0;
  // Gives the ticket's reservation back and clears the ticket.
  virtual void ReleaseFrameTicket(FrameTicket& ticket) = 0;
  // An empty recycled recording, or null.
  virtual std::unique_ptr<FrameRecording> TakeRecycledRecording() = 0;
};

// The backend's replay of the frame waiting in it.
class FrameResultSource
{
public:
  virtual ~FrameResultSource() = default;
  // Replays the pending frame (if any); true when a result was produced.
  virtual bool ReplayPendingFrame(FrameResult& result, uint64_t beginValueA, uint64_t beginValueB) = 0;
};

// The backend operations the publication protocol uses (backend slots 1, 18 and 19).
class FrameBackend
{
public:
  virtual ~FrameBackend() = default;
  // Takes the sealed recording when it returns true; on false the recording may still be
  // in the caller's pointer.
  virtual bool PublishSealedFrame(std::unique_ptr<FrameRecording>& recording) = 0;
  virtual FrameAdmission* GetFrameAdmission() = 0;
  virtual FrameResultSource* GetFrameResultSource() = 0;
};

class FrameBuilder
{
public:
  // Asks the backend to replay the published frame and applies its result to the recorder;
  // true when a result was produced and it succeeded.
  static bool Apply(FrameRecorder& recorder, FrameResultSource* source, uint64_t beginValueA, uint64_t beginValueB);
};

} // namespace ke::render
