// Frame admission, sealing, publication and result application, the scratch frame, and
// the frame driver, against a backend that scripts its answers.
#include "RecordingFakes.h"

#include "Core/Tests/LogCapture.h"
#include "Render/Backend/Common/FrameDriver.h"
#include "Render/Backend/Common/LogOnce.h"

#include <gtest/gtest.h>

namespace ke::render {
namespace {

using test::FakeBackend;
using test::FakeHandleTable;

// Fixture that gives each test its own recorder and scripted backend, so serials and publication
// ids start again at 1. The tests drive the recorder through admission, begin, publication and
// Apply, then check both sides: the recorder through State() and the backend through its call
// counters and captured requests.
class FrameBuilderTest : public ::testing::Test
{
protected:
  // Runs before each test, so log filter state left behind by an earlier test does not carry over
  // into this one.
  void SetUp() override { ResetRecordingLogFiltersForTesting(); }
  const FrameState& State() const { return recorder.GetFrameState(); }
  // Goes through ActiveRecorder(), so the same call lands in the frame while one is recording and
  // in the scratch frame otherwise.
  bool Marker(const char* label) { return recorder.ActiveRecorder().DebugRegion(RecordedOperationKind::DebugMarker, label); }

  // Members are destroyed in reverse order: the recorder goes first, while the backend and the log
  // capture still exist. Keep the recorder last.
  ke::test::LogCapture log;
  FakeBackend backend;
  FrameRecorder recorder;
};

TEST_F(FrameBuilderTest, OneFrameThroughEveryStep)
{
  // The three numbers travel unchanged into the backend's request, together with the recorder's
  // current serial, which starts at 1.
  ASSERT_TRUE(recorder.AdmitFrame(&backend, 7, 100, 200));
  EXPECT_TRUE(recorder.IsTicketHeld());
  EXPECT_FALSE(recorder.IsFrameDeferred());
  ASSERT_EQ(backend.mRequests.size(), 1u);
  EXPECT_EQ(backend.mRequests[0].frameIndex, 7u);
  EXPECT_EQ(backend.mRequests[0].beginValueA, 100u);
  EXPECT_EQ(backend.mRequests[0].beginValueB, 200u);
  EXPECT_EQ(backend.mRequests[0].serial, 1u);
  ASSERT_NE(State().mSpare, nullptr);

  // Set between admission and BeginFrame, when no frame is recording yet; the new recording must
  // still pick it up.
  recorder.SetViewport({0, 0, 64, 32});
  // These values differ on purpose from the 7, 100, 200 given at admission: the recording must
  // carry the ones passed to BeginFrame.
  ASSERT_TRUE(recorder.BeginFrame(8, 101, 201));
  EXPECT_TRUE(recorder.IsRecording());
  EXPECT_FALSE(recorder.IsTicketHeld());
  EXPECT_EQ(State().mRecording.mFrameIndex, 8u);
  EXPECT_EQ(State().mRecording.mBeginValueA, 101u);
  EXPECT_EQ(State().mRecording.mFrameNumber, 1u);
  EXPECT_TRUE(State().mRecording.mViewportSet);
  ASSERT_TRUE(Marker("frame"));

  // Publishing moves the recording into the backend's mailbox under id 1 and raises the next id to
  // 2. The spare is used up in the exchange, leaving the recorder with an empty recording and no
  // spare.
  ASSERT_TRUE(recorder.PublishFrame(backend));
  EXPECT_FALSE(recorder.IsRecording());
  EXPECT_EQ(State().mPendingPublicationId, 1u);
  EXPECT_EQ(State().mNextPublicationId, 2u);
  EXPECT_EQ(State().mSpare, nullptr);
  EXPECT_TRUE(State().mRecording.mOperations.empty());
  ASSERT_EQ(backend.mMailbox.size(), 1u);
  const FrameRecording& sealed = *backend.mMailbox.front();
  EXPECT_EQ(sealed.mPublicationId, 1u);
  EXPECT_EQ(sealed.mFrameNumber, 1u);
  EXPECT_EQ(sealed.mSerial, 1u);
  EXPECT_EQ(sealed.mOperations.size(), 1u);
  EXPECT_FALSE(sealed.mFailed);
  EXPECT_EQ(sealed.mFailFile, nullptr);

  // Publishing again without a result changes nothing.
  EXPECT_FALSE(recorder.PublishFrame(backend));
  // The count stays at 1, so the second attempt was turned down inside the recorder before it
  // reached the backend. The grant count below shows the same for admission while publication 1 is
  // pending.
  EXPECT_EQ(backend.mPublishCalls, 1);
  // Nor can the next frame be admitted yet.
  EXPECT_FALSE(recorder.AdmitFrame(&backend, 9, 1, 2));
  EXPECT_EQ(backend.mGrantCalls, 1);

  // Applying the result frees the line: the frame number and pending id return to 0 and the serial
  // moves from 1 to 2, which the next admission request then carries.
  ASSERT_TRUE(FrameBuilder::Apply(recorder, &backend, 101, 201));
  EXPECT_EQ(backend.mReplayedBegin.back(), (std::pair<uint64_t, uint64_t>{101, 201}));
  EXPECT_EQ(State().mFrameNumber, 0u);
  EXPECT_EQ(State().mPendingPublicationId, 0u);
  EXPECT_EQ(State().mSerial, 2u);

  // The next frame reuses the recycled recording.
  ASSERT_TRUE(recorder.AdmitFrame(&backend, 9, 1, 2));
  EXPECT_TRUE(backend.mRecycled.empty());
  EXPECT_EQ(backend.mRequests.back().serial, 2u);
}

TEST_F(FrameBuilderTest, AdmissionStatuses)
{
  // One status is consumed per admission. With three scripted, the fourth AdmitFrame finds none
  // left and is granted.
  backend.mStatuses = {FrameAdmissionStatus::Deferred, FrameAdmissionStatus::Refused, FrameAdmissionStatus::Failed};
  // A deferred admission returns true although no ticket is held, so the return value alone does
  // not mean BeginFrame can follow.
  EXPECT_TRUE(recorder.AdmitFrame(&backend, 0, 1, 2));
  EXPECT_TRUE(recorder.IsFrameDeferred());
  EXPECT_FALSE(recorder.IsTicketHeld());
  EXPECT_EQ(backend.mReleaseCalls, 1);
  EXPECT_FALSE(recorder.BeginFrame(0, 1, 2));

  EXPECT_FALSE(recorder.AdmitFrame(&backend, 1, 1, 2));
  EXPECT_FALSE(recorder.IsFrameDeferred());
  EXPECT_FALSE(recorder.AdmitFrame(&backend, 2, 1, 2));
  // Deferred, refused and failed admissions have each caused one release call, even though none of
  // them left a ticket held.
  EXPECT_EQ(backend.mReleaseCalls, 3);

  ASSERT_TRUE(recorder.AdmitFrame(&backend, 3, 1, 2));
  // Admitting while a ticket is held does not ask the backend.
  EXPECT_FALSE(recorder.AdmitFrame(&backend, 4, 1, 2));
  EXPECT_EQ(backend.mGrantCalls, 4);
  recorder.ReleaseFrameTicket(&backend);
  EXPECT_FALSE(recorder.IsTicketHeld());
}

TEST_F(FrameBuilderTest, BeginFrameRefusesAZeroBeginValue)
{
  ASSERT_TRUE(recorder.AdmitFrame(&backend, 0, 1, 2));
  // A zero first begin value is enough for refusal, even with a ticket held and a valid second
  // value.
  EXPECT_FALSE(recorder.BeginFrame(0, 0, 2));
  EXPECT_FALSE(recorder.IsRecording());
  recorder.ReleaseFrameTicket(&backend);
  // Exactly one release reaches the backend across the refused BeginFrame and the explicit
  // release.
  EXPECT_EQ(backend.mReleaseCalls, 1);
}

TEST_F(FrameBuilderTest, PublishWhileNotRecording)
{
  // With no frame recording and no failure there is nothing to publish, which counts as success.
  // After the failed request below the same call returns false; the backend is not called in
  // either case.
  EXPECT_TRUE(recorder.PublishFrame(backend));
  // Called on the recorder itself, not through Marker(), which would have sent the request to the
  // scratch frame where it succeeds.
  EXPECT_FALSE(recorder.DebugRegion(RecordedOperationKind::DebugMarker, "x")); // fails at CanAppend
  EXPECT_FALSE(recorder.PublishFrame(backend));
  EXPECT_EQ(backend.mPublishCalls, 0);
  EXPECT_FALSE(FrameBuilder::Apply(recorder, &backend, 1, 2));
  EXPECT_EQ(backend.mReplayCalls, 0);
}

TEST_F(FrameBuilderTest, AFailedFrameIsStillPublishedWithItsSite)
{
  ASSERT_TRUE(test::BeginTestFrame(recorder, backend));
  ASSERT_TRUE(Marker("before"));
  // The failure site kept in the recording is this call's file and line, which is why the sealed
  // frame names this test file.
  recorder.FailFrame();
  EXPECT_FALSE(Marker("after"));
  ASSERT_TRUE(recorder.PublishFrame(backend));
  const FrameRecording& sealed = *backend.mMailbox.front();
  EXPECT_TRUE(sealed.mFailed);
  ASSERT_NE(sealed.mFailFile, nullptr);
  EXPECT_NE(std::string(sealed.mFailFile).find("FrameBuilderTests.cpp"), std::string::npos);
  EXPECT_GT(sealed.mFailLine, 0u);
  // The marker recorded before the failure is kept and the one after it was refused, leaving one
  // operation.
  EXPECT_EQ(sealed.mOperations.size(), 1u);
  // The fake reports failure for a failed frame: Apply clears the line and fails at "Apply".
  EXPECT_FALSE(FrameBuilder::Apply(recorder, &backend, 11, 22));
  EXPECT_EQ(State().mPendingPublicationId, 0u);
  EXPECT_TRUE(State().mFailed);
  EXPECT_STREQ(State().mFailFunction, "Apply");
  // The next frame starts clean.
  ASSERT_TRUE(test::BeginTestFrame(recorder, backend, 1));
  EXPECT_FALSE(State().mFailed);
}

TEST_F(FrameBuilderTest, ARefusedPublicationHandedBackIsDiscarded)
{
  ASSERT_TRUE(test::BeginTestFrame(recorder, backend));
  ASSERT_TRUE(Marker("m"));
  // The fake refuses the publication but returns the recording, so the recorder can clear it and
  // keep it as its spare.
  backend.mAcceptPublication = false;
  EXPECT_FALSE(recorder.PublishFrame(backend));
  EXPECT_STREQ(State().mFailFunction, "DiscardPublication");
  EXPECT_EQ(State().mPendingPublicationId, 0u);
  EXPECT_EQ(State().mFrameNumber, 0u);
  // A discarded publication still uses up its serial: the next request carries 2, not 1 again.
  EXPECT_EQ(State().mSerial, 2u);
  ASSERT_NE(State().mSpare, nullptr);
  EXPECT_TRUE(State().mSpare->mOperations.empty());
  EXPECT_EQ(State().mSpare->mPublicationId, 0u);
  // The line is idle again.
  backend.mAcceptPublication = true;
  ASSERT_TRUE(test::BeginTestFrame(recorder, backend, 1));
  EXPECT_EQ(backend.mRequests.back().serial, 2u);
}

TEST_F(FrameBuilderTest, ARefusedPublicationKeptByTheBackendStaysPublished)
{
  ASSERT_TRUE(test::BeginTestFrame(recorder, backend));
  backend.mAcceptPublication = false;
  // Here the backend refuses without returning the recording, so the recorder must go on treating
  // publication 1 as pending.
  backend.mHandBack = false;
  EXPECT_FALSE(recorder.PublishFrame(backend));
  EXPECT_STREQ(State().mFailFunction, "PublishFrame");
  EXPECT_EQ(State().mPendingPublicationId, 1u);
  EXPECT_NE(State().mFrameNumber, 0u);
  // No result ever comes for it: Apply finds nothing that matches.
  EXPECT_FALSE(FrameBuilder::Apply(recorder, &backend, 11, 22));
  EXPECT_EQ(State().mPendingPublicationId, 1u);
}

TEST_F(FrameBuilderTest, AMismatchedResultChangesNothing)
{
  ASSERT_TRUE(test::BeginTestFrame(recorder, backend));
  ASSERT_TRUE(recorder.PublishFrame(backend));
  // Shifts the serial in the backend's result by one, so it no longer matches the pending
  // publication's serial of 1. The line stays occupied and the next admission is refused.
  backend.mSerialSkew = 1;
  EXPECT_FALSE(FrameBuilder::Apply(recorder, &backend, 11, 22));
  EXPECT_EQ(State().mPendingPublicationId, 1u);
  EXPECT_EQ(State().mSerial, 1u);
  EXPECT_FALSE(recorder.AdmitFrame(&backend, 1, 1, 2));
}

TEST_F(FrameBuilderTest, DeferredResultIsAppliedAfterTheNextFrameBegins)
{
  ASSERT_TRUE(test::BeginTestFrame(recorder, backend));
  ASSERT_TRUE(Marker("first"));
  ASSERT_TRUE(recorder.PublishFrame(backend));
  // Moves the pending publication into the deferred slot and advances the serial, so a second
  // frame can be admitted before the first result has been applied.
  ASSERT_TRUE(recorder.DeferResult());
  EXPECT_FALSE(recorder.DeferResult()); // one set aside at most
  EXPECT_EQ(State().mSerial, 2u);
  ASSERT_NE(recorder.GetDeferredPublication(), nullptr);
  EXPECT_EQ(recorder.GetDeferredPublication()->publicationId, 1u);

  ASSERT_TRUE(test::BeginTestFrame(recorder, backend, 1));
  EXPECT_EQ(backend.mRequests.back().serial, 2u);
  ASSERT_TRUE(Marker("second"));
  // The later Apply matches the deferred record and clears it; the recording line stays.
  ASSERT_TRUE(FrameBuilder::Apply(recorder, &backend, 11, 22));
  EXPECT_EQ(recorder.GetDeferredPublication()->publicationId, 0u);
  EXPECT_TRUE(recorder.IsRecording());
  ASSERT_TRUE(recorder.PublishFrame(backend));
  ASSERT_TRUE(FrameBuilder::Apply(recorder, &backend, 12, 23));
  // One operation per replay: "first" from the deferred frame, then "second" from the frame
  // recorded meanwhile.
  EXPECT_EQ(backend.mReplayedOperations, (std::vector<size_t>{1, 1}));
}

TEST_F(FrameBuilderTest, ScratchRequestsOpenTheNextFrame)
{
  // Recorded while no frame records: they go to the scratch frame.
  ASSERT_TRUE(Marker("early"));
  EXPECT_TRUE(recorder.HasScratchRecorder());
  EXPECT_TRUE(State().mRecording.mOperations.empty());
  // BeginFrame takes over the scratch contents, so "early" precedes "late" in the frame's
  // operations.
  ASSERT_TRUE(test::BeginTestFrame(recorder, backend));
  EXPECT_FALSE(recorder.HasScratchRecorder());
  ASSERT_TRUE(Marker("late"));
  const FrameRecording& frame = State().mRecording;
  ASSERT_EQ(frame.mOperations.size(), 2u);
  EXPECT_STREQ(reinterpret_cast<const char*>(frame.mPayload.Data() + frame.mOperations[0].payloadOffset), "early");
  EXPECT_EQ(frame.mFrameNumber, State().mFrameNumber);
  // The begin value belongs to the frame that was begun, not to the scratch recorded before it.
  EXPECT_EQ(frame.mBeginValueA, 11u);
  EXPECT_FALSE(State().mFailed);
}

TEST_F(FrameBuilderTest, AScratchFailureFailsTheNextFrame)
{
  // A null label fails the request in the scratch. BeginTestFrame still succeeds, but the new
  // frame starts failed and keeps DebugRegion as the failing function.
  ASSERT_FALSE(recorder.ActiveRecorder().DebugRegion(RecordedOperationKind::DebugMarker, nullptr));
  ASSERT_TRUE(test::BeginTestFrame(recorder, backend));
  EXPECT_TRUE(State().mFailed);
  EXPECT_STREQ(State().mFailFunction, "DebugRegion");
}

TEST_F(FrameBuilderTest, TheScratchSeesTheCurrentTarget)
{
  RenderTargetRecord target;
  target.handle = FakeHandleTable::Issue(backend.mTable);
  target.attachmentMask = 8;
  target.targetStamp = 3;
  ASSERT_TRUE(recorder.SetRenderTarget(&target, 0));
  FrameRecorder& scratch = recorder.ActiveRecorder();
  EXPECT_EQ(scratch.GetTargetHandle().GetId(), target.handle.GetId());
  EXPECT_EQ(scratch.GetTargetStamp(), 3u);
  // A target whose table went away reaches the scratch as no target.
  backend.mTable->mAlive = false;
  // Id 0 stands for no target.
  EXPECT_EQ(recorder.ActiveRecorder().GetTargetHandle().GetId(), 0u);
}

TEST_F(FrameBuilderTest, ScratchIsDroppedWhileFramesAreNotAdmitted)
{
  // Owner lost: every admission is refused; the front end keeps recording each frame.
  FrameDriver driver(recorder, backend);
  for (int frame = 0; frame < 5; ++frame) {
    backend.mStatuses = {FrameAdmissionStatus::Refused};
    // The callback runs although admission was refused; its request goes to the scratch frame.
    const FrameDriverResult r = driver.RunFrame([](FrameRecorder& active) {
      return active.DebugRegion(RecordedOperationKind::DebugMarker, "per frame");
    });
    EXPECT_FALSE(r.admitted);
    ASSERT_TRUE(recorder.HasScratchRecorder());
    // Only this frame's request is held, never the earlier frames'.
    EXPECT_EQ(recorder.ActiveRecorder().GetFrameState().mRecording.mOperations.size(), 1u) << frame;
  }
  backend.mNoAdmission = true;
  driver.RunFrame([](FrameRecorder& active) { return active.DebugRegion(RecordedOperationKind::DebugMarker, "x"); });
  // Still one operation: the marker left by the fifth refused frame was dropped before "x" was
  // recorded.
  EXPECT_EQ(recorder.ActiveRecorder().GetFrameState().mRecording.mOperations.size(), 1u);
  // A deferred frame keeps the scratch so the next admitted frame takes it over.
  backend.mNoAdmission = false;
  backend.mStatuses = {FrameAdmissionStatus::Deferred};
  const FrameDriverResult deferred = driver.RunFrame(
      [](FrameRecorder& active) { return active.DebugRegion(RecordedOperationKind::DebugMarker, "y"); });
  EXPECT_TRUE(deferred.deferred);
  // "x" survived the deferral and "y" joined it, making two. The admitted frame below adds "z" and
  // replays all three.
  EXPECT_EQ(recorder.ActiveRecorder().GetFrameState().mRecording.mOperations.size(), 2u);
  const FrameDriverResult admitted = driver.RunFrame(
      [](FrameRecorder& active) { return active.DebugRegion(RecordedOperationKind::DebugMarker, "z"); });
  EXPECT_TRUE(admitted.admitted && admitted.recorded && admitted.published && admitted.applied);
  EXPECT_EQ(backend.mReplayedOperations.back(), 3u);
}

TEST_F(FrameBuilderTest, DriverRunsFramesAndAbandonsOne)
{
  FrameDriver driver(recorder, backend);
  auto table = backend.mTable;
  ResourceHandle buffer = FakeHandleTable::Issue(table);
  BufferDescription description;
  description.size = 64;
  std::vector<uint32_t> stages;
  for (int frame = 0; frame < 3; ++frame) {
    const FrameDriverResult r = driver.RunFrame([&](FrameRecorder& active) {
      stages.push_back(GetFrameStage());
      const uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
      // The write is recorded before the frame number is tested, so frame 1 holds a valid
      // operation and fails through the callback's false return.
      return active.WriteBuffer(buffer, description, 0, bytes, 8, 0) && frame != 1;
    });
    // A false return still leaves the frame recorded and published. It shows up later, as a failed
    // replay and an unapplied result.
    EXPECT_TRUE(r.admitted && r.recorded && r.published) << frame;
    EXPECT_EQ(r.applied, frame != 1) << frame;
  }
  EXPECT_EQ(stages, (std::vector<uint32_t>{uint32_t(FrameStage::Record), uint32_t(FrameStage::Record),
                                           uint32_t(FrameStage::Record)}));
  EXPECT_EQ(GetFrameStage(), 0u);
  EXPECT_EQ(backend.mReplayedFailed, (std::vector<uint8_t>{0, 1, 0}));
  // Three frames take the serial and the next publication id from 1 to 4; the failed one counts
  // too.
  EXPECT_EQ(State().mSerial, 4u);
  EXPECT_EQ(State().mNextPublicationId, 4u);
  // Replayed frames gave their handles back.
  EXPECT_EQ(table->Count(buffer.GetId()), 1u);
  recorder.Reset();
  EXPECT_EQ(table->TotalCount(), 1u);
}

} // namespace
} // namespace ke::render
