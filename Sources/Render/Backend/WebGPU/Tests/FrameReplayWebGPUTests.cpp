// The WebGPU frame replay's protocol (tickets, publication, consumption, recycling) and
// its validation over the fake library; asset resolution and pass preparation over the
// real library and the CPU Vulkan driver, skipped with the reason when either is absent.
#include "Core/Tests/LogCapture.h"
#include "Render/Backend/Common/FrameAssetResolution.h"
#include "Render/Backend/Common/Tests/RecordingFakes.h"
#include "Render/Backend/WebGPU/BackendWebGPU.h"
#include "Render/Backend/WebGPU/FrameReplayWebGPUImpl.h"
#include "Render/Backend/WebGPU/PipelineWebGPU.h"
#include "FakeWgpu.h"
#include "Render/Backend/WebGPU/WgpuTable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

namespace ke::render {
namespace {

// Counts captured log texts holding `text`, one per text. Nearly all checks on messages logged
// once go through it.
size_t CountLogged(const ke::test::LogCapture& log, std::string_view text)
{
  const auto texts = log.Texts();
  return size_t(std::count_if(texts.begin(), texts.end(), [&](const std::string& t) { return t.find(text) != t.npos; }));
}

// Brings a backend up on the fake table with the same steps a real device takes, and returns null
// when one of them fails, so callers must test the result.
std::unique_ptr<BackendWebGPU> FakeDevice()
{
  auto backend = std::make_unique<BackendWebGPU>(fake::Table());
  RenderDeviceSettings s;
  s.deviceKind = BackendType::WebGPU;
  backend->ApplySettings(s);
  if (!backend->CreateInstance() || !backend->RequestNativeDevice() || !backend->AcquireQueue()) return nullptr;
  backend->FillFormatSupport();
  return backend;
}

// A ticket request. The default keys are nonzero because a zero key or serial is refused; the
// frame number stays unset, to be filled in by the grant.
FrameTicket Request(uint64_t serial, uint64_t keyA = 7, uint64_t keyB = 9)
{
  FrameTicket t;
  t.frameIndex = 1;
  t.beginValueA = keyA;
  t.beginValueB = keyB;
  t.serial = serial;
  return t;
}

// Makes an empty recording that matches a granted ticket by number, serial and both keys. The
// publication id is set to 1 since a frame with id 0 is not published; tests break one of these
// fields to provoke a refusal.
std::unique_ptr<FrameRecording> FrameOf(const FrameTicket& ticket, uint64_t frameIndex)
{
  auto frame = std::make_unique<FrameRecording>();
  frame->mPublicationId = 1;
  frame->mFrameNumber = ticket.frameNumber;
  frame->mSerial = ticket.serial;
  frame->mFrameIndex = frameIndex;
  frame->mBeginValueA = ticket.beginValueA;
  frame->mBeginValueB = ticket.beginValueB;
  return frame;
}

// Takes frames through the public protocol of a replay on the fake library: grant a ticket,
// publish a recording made from it, consume it. The fake's switches decide when and how the queue
// answers the fences.
class ReplayProtocolTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    // The fake's state is shared by all devices made from it, so it is reset before the device is
    // created.
    fake::Reset();
    // Some messages are logged once across replays; without this reset an earlier test could use
    // up a message that a later one counts.
    ResetPublicationLogFiltersForTesting();
    mBackend = FakeDevice();
    ASSERT_TRUE(mBackend);
    // Borrowed from the backend: the pointer is dead once mBackend is reset.
    mReplay = &mBackend->Replay();
  }

  // Grants, publishes and consumes one frame; the result's success flag.
  bool RunFrame(uint64_t serial, bool failRecording = false)
  {
    FrameTicket ticket;
    if (mReplay->GrantFrameTicket(Request(serial), ticket) != FrameAdmissionStatus::Granted) return false;
    auto frame = FrameOf(ticket, serial);
    frame->mFailed = failRecording ? 1 : 0;
    if (!mReplay->PublishSealedFrame(frame)) return false;
    // Consumption refuses a result that is already filled in, so each frame gets a fresh one.
    FrameResult result;
    mReplay->ReplayPendingFrame(result, 0, 0);
    // The result's flag tells whether the frame succeeded. A consumed frame whose recording failed
    // gives false here just as a refused ticket does, so tests that must tell them apart look at
    // counters or the log.
    return result.success != 0;
  }

  ke::test::LogCapture mLog;
  std::unique_ptr<BackendWebGPU> mBackend;
  RenderFrameReplayWebGPU* mReplay = nullptr;
};

TEST_F(ReplayProtocolTest, TicketCodes)
{
  FrameTicket a, b, c;
  EXPECT_EQ(mReplay->GrantFrameTicket(Request(1), a), FrameAdmissionStatus::Granted);
  EXPECT_NE(a.frameNumber, 0u);
  // A record that already holds a ticket, a serial already held, and zero keys or serial.
  EXPECT_EQ(mReplay->GrantFrameTicket(Request(2), a), FrameAdmissionStatus::Refused);
  EXPECT_EQ(mReplay->GrantFrameTicket(Request(1), b), FrameAdmissionStatus::Refused);
  // A refused request must also leave the caller's record empty, otherwise it would look like a
  // held ticket.
  for (const FrameTicket& bad : {Request(2, 0, 9), Request(2, 7, 0), Request(0)}) {
    FrameTicket t;
    EXPECT_EQ(mReplay->GrantFrameTicket(bad, t), FrameAdmissionStatus::Refused);
    EXPECT_EQ(t.frameNumber, 0u);
  }
  EXPECT_EQ(mReplay->GrantFrameTicket(Request(2), b), FrameAdmissionStatus::Granted);
  // Two tickets may be out at once. The third is deferred and not refused, because the same
  // request can succeed once a ticket is used up.
  EXPECT_EQ(mReplay->GrantFrameTicket(Request(3), c), FrameAdmissionStatus::Deferred);

  auto frame = FrameOf(a, 1);
  ASSERT_TRUE(mReplay->PublishSealedFrame(frame));
  FrameResult result;
  mReplay->ReplayPendingFrame(result, 0, 0);
  EXPECT_EQ(result.frameNumber, a.frameNumber);
  EXPECT_EQ(mReplay->HighestConsumedSerial(), 1u);
  FrameTicket d;
  // Serial 1 is no longer held by a ticket, but it has been consumed, so it cannot be granted
  // again. Serial 3, deferred above, now finds room.
  EXPECT_EQ(mReplay->GrantFrameTicket(Request(1), d), FrameAdmissionStatus::Refused);
  EXPECT_EQ(mReplay->GrantFrameTicket(Request(3), d), FrameAdmissionStatus::Granted);

  mReplay->MarkReplayFailed();
  // Releasing zeroes the record. Without that the next request would be refused for holding a
  // ticket and would not show the failed state.
  mReplay->ReleaseFrameTicket(d);
  EXPECT_EQ(d.frameNumber, 0u);
  EXPECT_EQ(mReplay->GrantFrameTicket(Request(4), d), FrameAdmissionStatus::Failed);
}

TEST_F(ReplayProtocolTest, RefusalsAndSilentNonPublication)
{
  FrameTicket a, b;
  ASSERT_EQ(mReplay->GrantFrameTicket(Request(1), a), FrameAdmissionStatus::Granted);
  ASSERT_EQ(mReplay->GrantFrameTicket(Request(2), b), FrameAdmissionStatus::Granted);

  // An unknown ticket, a zero token or a null frame: not published, nothing logged.
  FrameTicket unknown = b;
  // No held ticket has this number, so the recording belongs to nobody.
  unknown.frameNumber = 99;
  auto stranger = FrameOf(unknown, 5);
  EXPECT_FALSE(mReplay->PublishSealedFrame(stranger));
  auto tokenless = FrameOf(a, 5);
  tokenless->mPublicationId = 0;
  EXPECT_FALSE(mReplay->PublishSealedFrame(tokenless));
  std::unique_ptr<FrameRecording> none;
  EXPECT_FALSE(mReplay->PublishSealedFrame(none));
  EXPECT_TRUE(mLog.Texts().empty());

  auto first = FrameOf(a, 1);
  // Publishing takes the recording out of `first`; a refusal, as below, leaves the pointer with
  // the caller.
  ASSERT_TRUE(mReplay->PublishSealedFrame(first));
  EXPECT_TRUE(mReplay->HasPendingFrame());
  auto second = FrameOf(b, 2);
  // The mailbox holds one pending frame, and the second does not replace it.
  EXPECT_FALSE(mReplay->PublishSealedFrame(second));
  ASSERT_TRUE(second); // the caller keeps it
  EXPECT_EQ(CountLogged(mLog, "RenderFrameReplay: frame 2 refused (another frame is pending); it is dropped"), 1u);
  // The refused frame's ticket is free again: a new one is granted beside the pending one.
  FrameTicket c;
  ASSERT_EQ(mReplay->GrantFrameTicket(Request(3), c), FrameAdmissionStatus::Granted);
  auto third = FrameOf(c, 3);
  EXPECT_FALSE(mReplay->PublishSealedFrame(third));
  // The count is still 1 after a second refusal of the same kind, so the message is logged once
  // and not per frame.
  EXPECT_EQ(CountLogged(mLog, "(another frame is pending)"), 1u);

  // A frame after its ticket was released is not published and logs nothing.
  FrameResult result;
  mReplay->ReplayPendingFrame(result, 0, 0);
  FrameTicket d;
  ASSERT_EQ(mReplay->GrantFrameTicket(Request(4), d), FrameAdmissionStatus::Granted);
  auto released = FrameOf(d, 4);
  mReplay->ReleaseFrameTicket(d);
  // The log already holds the refusal above, so the check is that it does not grow.
  const size_t before = mLog.Texts().size();
  EXPECT_FALSE(mReplay->PublishSealedFrame(released));
  EXPECT_EQ(mLog.Texts().size(), before);

  // Consuming with a non-empty result or nothing pending leaves everything as it was.
  FrameResult used;
  // A nonzero publication id marks the result as already filled in.
  used.publicationId = 5;
  EXPECT_FALSE(mReplay->ReplayPendingFrame(used, 0, 0));
  // The one frame taken is the one consumed earlier; the failed call has not touched the mailbox.
  EXPECT_EQ(mReplay->MailboxCounts().taken, 1u);
}

TEST_F(ReplayProtocolTest, FailedRecordingPublishesWithoutItsPicture)
{
  uint64_t written = 0;
  // Stands in for the real drawing and counts the calls that are asked to draw a picture.
  mReplay->SetReplayFunction([&](FrameRecording&, bool drawPicture) {
    if (drawPicture) ++written;
    return true;
  });
  EXPECT_FALSE(RunFrame(1, true));
  EXPECT_FALSE(RunFrame(2, true));
  EXPECT_EQ(written, 0u);
  // Both frames lose their picture and are counted as dropped, but the message appears once.
  EXPECT_EQ(CountLogged(mLog, "picture dropped because its recording failed"), 1u);
  EXPECT_EQ(mBackend->ReplayStats().droppedFrames, 2u);
  // A frame without its picture does not count as complete.
  EXPECT_EQ(mReplay->CompleteFrames(), 0u);
}

// Each replay has its own log-once set: a second replay logs its first dropped picture too.
TEST_F(ReplayProtocolTest, EachReplayLogsItsOwnFirstDroppedPicture)
{
  mReplay->SetReplayFunction([](FrameRecording&, bool) { return true; });
  EXPECT_FALSE(RunFrame(1, true));
  // A second device with its own replay on the same fake library; the log capture is shared, so
  // the messages of both add up.
  auto other = FakeDevice();
  ASSERT_TRUE(other);
  RenderFrameReplayWebGPU& second = other->Replay();
  second.SetReplayFunction([](FrameRecording&, bool) { return true; });
  FrameTicket ticket;
  ASSERT_EQ(second.GrantFrameTicket(Request(1), ticket), FrameAdmissionStatus::Granted);
  auto frame = FrameOf(ticket, 1);
  frame->mFailed = 1;
  ASSERT_TRUE(second.PublishSealedFrame(frame));
  // One message from each replay. A shared log-once set would leave the count at 1.
  EXPECT_EQ(CountLogged(mLog, "picture dropped because its recording failed"), 2u);
}

// Consumption adds the recording's counters to the backend's block, which is the block the
// render statistics read.
TEST_F(ReplayProtocolTest, ConsumptionAddsTheRecordingCounters)
{
  // Compares addresses: both accessors must give the same block, not equal copies.
  EXPECT_EQ(mBackend->CountedFrameStats(), &mBackend->ReplayStats());
  for (uint64_t serial = 1; serial <= 2; ++serial) {
    FrameTicket ticket;
    ASSERT_EQ(mReplay->GrantFrameTicket(Request(serial), ticket), FrameAdmissionStatus::Granted);
    auto frame = FrameOf(ticket, serial);
    CaptureStatistics& cs = frame->mStatistics;
    // The seven counters get the different values 1 to 7, so two that were swapped on the way
    // would show.
    cs.skippedDraws = 1, cs.skippedOperations = 2;
    cs.constantCounters[0] = 3, cs.constantCounters[1] = 4, cs.constantCounters[2] = 5, cs.constantCounters[3] = 6;
    cs.constantTotal = 7;
    ASSERT_TRUE(mReplay->PublishSealedFrame(frame));
    FrameResult result;
    ASSERT_TRUE(mReplay->ReplayPendingFrame(result, 0, 0));
  }
  const BackendFrameStats& s = *mBackend->CountedFrameStats();
  const std::pair<const char*, uint64_t> rows[] = {
      {"skipped draws", s.recordingSkippedDraws},        {"skipped items", s.recordingSkippedItems},
      {"shader constant queries", s.recordingConstantQueries}, {"resolved", s.recordingResolvedConstantQueries},
      {"named", s.recordingNamedConstantQueries},                  {"plans", s.recordingConstantBindingPlans},
      {"total", s.recordingConstantTotal}};
  // Two frames with the same counters: each sum is twice the recorded value, from 2 * 1 = 2 to 2 *
  // 7 = 14.
  const uint64_t expected[] = {2, 4, 6, 8, 10, 12, 14};
  for (size_t i = 0; i < std::size(rows); ++i) EXPECT_EQ(rows[i].second, expected[i]) << rows[i].first;
  EXPECT_EQ(s.replayAttempts, 2u);
  EXPECT_EQ(s.insertedFences, 2u);
}

// Destroying the replay runs a last completion step: the fences the queue has answered are
// polled before the ring is abandoned.
TEST_F(ReplayProtocolTest, DestructionRunsALastCompletionStep)
{
  // Held so that the frame's fence is still pending after RunFrame; otherwise there would be
  // nothing left to poll at destruction.
  fake::State().holdWorkDone = true;
  ASSERT_TRUE(RunFrame(1));
  fake::State().holdWorkDone = false;
  // Cleared after the frame ran, so the event call counted below can come from the destruction
  // alone.
  fake::State().calls.clear();
  // Destroys the replay with the backend, so mReplay must not be used after this line.
  mBackend.reset();
  EXPECT_EQ(fake::CallsStartingWith("InstanceProcessEvents").size(), 1u);
}

// The completion rows belong to the consumer calls: the backend's own poll retires a fence
// without counting it.
TEST_F(ReplayProtocolTest, TheBackendsOwnPollWritesNoCompletionRows)
{
  fake::State().holdWorkDone = true;
  ASSERT_TRUE(RunFrame(1));
  fake::State().holdWorkDone = false;
  // A copy, because the block itself goes on changing; `after` below is a reference to the live
  // block.
  const BackendFrameStats before = mBackend->ReplayStats();
  EXPECT_EQ(before.insertedFences, 1u);
  // The queue may answer by now, so this poll does meet a finished fence, and still the three
  // completion rows must not move.
  mBackend->Poll();
  const BackendFrameStats& after = mBackend->ReplayStats();
  EXPECT_EQ(after.fencePolls, before.fencePolls);
  EXPECT_EQ(after.pendingFencePolls, before.pendingFencePolls);
  EXPECT_EQ(after.fenceDeletions, before.fenceDeletions);
}

TEST_F(ReplayProtocolTest, StaleFrameDropsItsPicture)
{
  mReplay->SetReplayFunction([](FrameRecording&, bool) { return true; });
  FrameTicket t;
  ASSERT_EQ(mReplay->GrantFrameTicket(Request(1), t), FrameAdmissionStatus::Granted);
  auto frame = FrameOf(t, 1);
  ASSERT_TRUE(mReplay->PublishSealedFrame(frame));
  FrameResult result;
  // The frame has index 1 and the call passes 8, which makes it stale. The other tests pass 0 and
  // keep their pictures.
  EXPECT_FALSE(mReplay->ReplayPendingFrame(result, 8, 0));
  EXPECT_EQ(CountLogged(mLog, "RenderWholeFrame: frame 1 picture dropped because it is stale"), 1u);
}

TEST_F(ReplayProtocolTest, WholeFrameCheckCountsOnlyCompleteFrames)
{
  mReplay->SetReplayFunction([](FrameRecording&, bool) { return true; });
  uint64_t serial = 1;
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(RunFrame(serial++));
  // A failed frame between two runs: it must neither count nor start the count over. 60 + 59 = 119
  // complete frames, one short of the report.
  EXPECT_FALSE(RunFrame(serial++, true));
  for (int i = 0; i < 59; ++i) ASSERT_TRUE(RunFrame(serial++));
  EXPECT_EQ(CountLogged(mLog, "RenderWholeFrameFrames: PASSED"), 0u);
  // This is the 120th complete frame and brings the report; the five after it must not repeat it.
  // In total 120 + 5 = 125 are complete.
  ASSERT_TRUE(RunFrame(serial++));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(RunFrame(serial++));
  EXPECT_EQ(CountLogged(mLog, "RenderWholeFrameFrames: PASSED (120 complete ordered frames, owned uploads and draw "
                              "values, retained resource/target handles)"),
            1u);
  EXPECT_EQ(mReplay->CompleteFrames(), 125u);
}

// Frames replayed on the GPU timeline each request one queue fence; the fences retire in
// order as the queue answers, and the frames' assets stay leased until then.
TEST_F(ReplayProtocolTest, ReplayedFramesFenceAndLeaseTheirAssetsUntilTheQueueAnswers)
{
  BufferDescription bd;
  bd.size = 64;
  const ResourceHandle buffer = mBackend->CreateBuffer(bd, nullptr, "leased", 0);
  ASSERT_TRUE(buffer.IsValid());
  // With the answers held back, the fences and leases of all three frames pile up and can be
  // counted.
  fake::State().holdWorkDone = true;
  for (uint64_t s = 1; s <= 3; ++s) {
    FrameTicket ticket;
    ASSERT_EQ(mReplay->GrantFrameTicket(Request(s), ticket), FrameAdmissionStatus::Granted);
    auto frame = FrameOf(ticket, s);
    // Each frame interns the same buffer in its own table, and each takes a lease of its own, so
    // three frames give three leases on one buffer.
    ASSERT_TRUE(frame->mAssets.Intern(FrameAssetClass::Buffer, buffer, 0).IsValid());
    ASSERT_TRUE(mReplay->PublishSealedFrame(frame));
    FrameResult result;
    EXPECT_TRUE(mReplay->ReplayPendingFrame(result, 0, 0)); // an empty frame still reserves its fence
  }
  EXPECT_EQ(mReplay->FencesInFlight(), 3u);
  EXPECT_EQ(mReplay->LeasedAssets(), 3u);
  EXPECT_EQ(fake::CallsStartingWith("QueueOnSubmittedWorkDone").size(), 3u);
  EXPECT_EQ(mBackend->ReplayStats().fenceSubmits, 3u);
  // Fences were polled while unanswered, which shows that consumption looks at completion without
  // waiting for it.
  EXPECT_GT(mBackend->ReplayStats().pendingFencePolls, 0u);

  fake::State().holdWorkDone = false;
  // One poll retires all three: the completed serial moves to the last frame's, and the leases go
  // with their fences.
  mReplay->PollCompletion();
  EXPECT_EQ(mReplay->FencesInFlight(), 0u);
  EXPECT_EQ(mReplay->CompletedFenceSerial(), 3u);
  EXPECT_EQ(mReplay->LeasedAssets(), 0u);
  EXPECT_EQ(mReplay->CompleteFrames(), 3u);
  EXPECT_EQ(CountLogged(mLog, "refused"), 0u);
}

// A ring with all 16 fences pending takes no further serial, and admission defers the
// frames that would need one.
TEST_F(ReplayProtocolTest, AFullFenceRingDefersTickets)
{
  // Held answers keep each fence pending, so every frame that runs fills one more slot.
  fake::State().holdWorkDone = true;
  uint64_t serial = 1;
  while (mReplay->FencesInFlight() < kWebGPUFenceRingSlots) ASSERT_TRUE(RunFrame(serial++));
  FrameTicket ticket;
  EXPECT_EQ(mReplay->GrantFrameTicket(Request(serial), ticket), FrameAdmissionStatus::Deferred);
  fake::State().holdWorkDone = false;
  // No poll stands between releasing the answers and this request, so admission itself must retire
  // finished fences before it looks for a free slot.
  EXPECT_EQ(mReplay->GrantFrameTicket(Request(serial), ticket), FrameAdmissionStatus::Granted);
  EXPECT_EQ(mReplay->FencesInFlight(), 0u);

  // A ring of its own, apart from the replay's, so that reserving and appending can be tested step
  // by step.
  FrameFenceRingWebGPU ring(*mBackend, nullptr);
  fake::State().holdWorkDone = true;
  for (uint32_t i = 0; i < kWebGPUFenceRingSlots; ++i) {
    // Serial 0 means no reservation was made. A reservation blocks the next one until Append turns
    // it into a pending fence.
    const uint64_t s = ring.Reserve();
    ASSERT_NE(s, 0u);
    EXPECT_EQ(ring.Reserve(), 0u); // one reservation at a time
    ASSERT_TRUE(ring.Append(s));
  }
  EXPECT_EQ(ring.Reserve(), 0u);
}

TEST_F(ReplayProtocolTest, AnEmptyRingPollsWithoutProcessingEvents)
{
  FrameFenceRingWebGPU ring(*mBackend, nullptr);
  fake::State().calls.clear();
  // True means the ring is in order, not that a fence completed. With nothing pending the event
  // call is saved.
  EXPECT_TRUE(ring.Poll());
  EXPECT_TRUE(fake::CallsStartingWith("InstanceProcessEvents").empty());
  // Abandoning closes the ring for good, and Poll tells so by returning false.
  ring.Abandon();
  EXPECT_FALSE(ring.Poll()); // closed
}

// A fence the queue answers with an error fails the ring: logged once, leases stay and
// tickets are refused from then on.
TEST_F(ReplayProtocolTest, AFailedFenceLatchesTheReplay)
{
  BufferDescription bd;
  bd.size = 64;
  const ResourceHandle buffer = mBackend->CreateBuffer(bd, nullptr, "kept", 0);
  // Set before the frame is consumed, so its fence is answered with an error and not with success.
  fake::State().workDoneStatus = kQueueWorkDoneError;
  FrameTicket ticket;
  ASSERT_EQ(mReplay->GrantFrameTicket(Request(1), ticket), FrameAdmissionStatus::Granted);
  auto frame = FrameOf(ticket, 1);
  ASSERT_TRUE(frame->mAssets.Intern(FrameAssetClass::Buffer, buffer, 0).IsValid());
  ASSERT_TRUE(mReplay->PublishSealedFrame(frame));
  FrameResult result;
  mReplay->ReplayPendingFrame(result, 0, 0);
  mReplay->PollCompletion();
  // The second poll checks that the failure is not logged again.
  mReplay->PollCompletion();
  EXPECT_EQ(CountLogged(mLog, "RenderFrameReplay: GPU fence failed; resources retained until adapter shutdown"), 1u);
  // The lease stays because a failed fence does not prove that the GPU is done with the buffer;
  // for the same reason the completed serial stays 0.
  EXPECT_EQ(mReplay->LeasedAssets(), 1u);
  EXPECT_EQ(mReplay->CompletedFenceSerial(), 0u);
  FrameTicket next;
  // Failed and not Deferred: waiting will not bring this replay back.
  EXPECT_EQ(mReplay->GrantFrameTicket(Request(2), next), FrameAdmissionStatus::Failed);
}

// With production replay on, the first 120 fenced frames report once, with the mailbox and
// the pool balanced.
TEST_F(ReplayProtocolTest, ProductionFramesReportOnceAfterOneHundredTwenty)
{
  mReplay->EnableProductionReplay();
  // One frame short of the report, to show that it does not come early.
  for (uint64_t s = 1; s <= 119; ++s) ASSERT_TRUE(RunFrame(s));
  EXPECT_EQ(CountLogged(mLog, "RenderFrameReplayFrames:"), 0u);
  // Frame 120 brings the report and the ten after it must not repeat it.
  for (uint64_t s = 120; s <= 130; ++s) ASSERT_TRUE(RunFrame(s));
  // The totals are all zero because FrameOf makes empty recordings; the number of frames and the
  // one fence per frame are what this checks.
  EXPECT_EQ(CountLogged(mLog, "RenderFrameReplayFrames: PASSED (120 production frames; 0 packets, 0 ordered ranges, 0 "
                              "block uploads, 0 unchanged blocks, 0 owned bytes; 0 color, 0 depth, 0 instanced; 0 "
                              "asset leases awaiting GPU completion; one fence per frame)"),
            1u);
  EXPECT_EQ(CountLogged(mLog, "RenderWholeFrameFrames: PASSED"), 1u);
  const FrameMailbox::Counts c = mReplay->MailboxCounts();
  // Each frame published was also taken, so none is stuck in the mailbox.
  EXPECT_EQ(c.published, c.taken);
  EXPECT_LE(mReplay->PooledFrames(), 3u);
}

TEST_F(ReplayProtocolTest, AtMostThreeRecycledFramesArePooled)
{
  // FrameOf makes a new recording each time and none is taken from the pool meanwhile, so four
  // recordings come back for three places.
  for (uint64_t s = 1; s <= 4; ++s) RunFrame(s);
  EXPECT_EQ(mReplay->PooledFrames(), 3u);
  // The fourth found the pool full and is not counted as recycled.
  EXPECT_EQ(mReplay->RecycledFrames(), 3u);
  auto reused = mReplay->TakeRecycledRecording();
  ASSERT_TRUE(reused);
  // A recording is handed out cleared; old numbers or skip flags would otherwise leak into the
  // next frame.
  EXPECT_EQ(reused->mFrameNumber, 0u);
  EXPECT_TRUE(reused->mSkipFlags.empty());
  EXPECT_EQ(mReplay->PooledFrames(), 2u);
}

// ---------------------------------------------------------------------------------------
// Validation

class ReplayValidationTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    fake::Reset();
    mBackend = FakeDevice();
    ASSERT_TRUE(mBackend);
    mImpl = std::make_unique<RenderFrameReplayWebGPU::Impl>(*mBackend);
    const char label[] = "region";
    // The label goes in first and so starts the payload. It is stored with its closing zero, 6 + 1
    // = 7 bytes, because validation rejects a label without one.
    ASSERT_TRUE(mFrame.mPayload.TryAllocate(label, sizeof label, 1, 1 << 20));
    mLabelBytes = sizeof label;
  }

  // Appends `count` operations of one kind. A region begin needs the label's size to validate,
  // while the other kinds are added bare.
  void Add(RecordedOperationKind kind, uint32_t count = 1)
  {
    for (uint32_t i = 0; i < count; ++i) {
      RecordedOperation op;
      op.kind = kind;
      if (kind == RecordedOperationKind::DebugRegionBegin) op.size = mLabelBytes;
      mFrame.mOperations.push_back(op);
    }
  }

  // Starts with no operation left out, one flag per operation. The result speaks for the whole
  // frame, while faults of single operations show in the flags, so tests check both.
  bool Validate()
  {
    mFrame.mSkipFlags.assign(mFrame.mOperations.size(), 0);
    return mImpl->ValidateRecording(mFrame);
  }

  ResourceRef MakeBuffer(uint64_t size)
  {
    BufferDescription d;
    d.name = "b";
    d.size = size;
    d.usageFlags = 0x82;
    ResourceHandle h = mBackend->CreateBuffer(d, nullptr, "b", 0);
    // Looked up while `h` still holds the handle, before it is moved into the reference.
    BufferBase* storage = mBackend->BufferStorageOf(h);
    return ResourceRef(std::move(h), storage);
  }

  // A ready pipeline entered in the frame as a pipeline asset.
  FrameAssetRef AddPipeline(PipelineState state = PipelineState::Ready)
  {
    // The name "sky" is what the pipeline's log messages must carry.
    mPipelines.push_back(std::make_unique<PipelineStorageWebGPU>(*mBackend, PipelineDescription{}, nullptr, nullptr,
                                                                 nullptr, "sky", 0));
    mPipelines.back()->state = state;
    const FrameAssetRef ref =
        mFrame.mAssets.Intern(FrameAssetClass::Pipeline, test::FakeHandleTable::Issue(mHandles), 0);
    // Set by hand, since the fake handle leads to no storage in the backend. mPipelines owns the
    // storage.
    mFrame.mAssets.Lookup(ref)->resolvedStorage = mPipelines.back().get();
    return ref;
  }

  // Appends a draw with the current mPipeline and the operation that points to it. Change the
  // returned draw before calling again, as adding another may move the list.
  RecordedDraw& AddDraw(uint32_t ranges)
  {
    RecordedDraw& d = mFrame.mDraws.emplace_back();
    d.pipeline = mPipeline;
    d.rangeCount = ranges;
    // Each range draws three vertices or indices, the number the index-range check below reckons
    // with.
    d.ranges.assign(ranges, DrawRange{0, 3, 0, 1, 0});
    // Kept in step with the list, since the recording tracks the draws in use apart from the
    // list's size.
    mFrame.mDrawsInUse = mFrame.mDraws.size();
    RecordedOperation op;
    op.kind = RecordedOperationKind::Draw;
    op.tableIndex = uint32_t(mFrame.mDraws.size() - 1);
    mFrame.mOperations.push_back(op);
    return d;
  }

  ke::test::LogCapture mLog;
  std::unique_ptr<BackendWebGPU> mBackend;
  std::unique_ptr<RenderFrameReplayWebGPU::Impl> mImpl;
  std::shared_ptr<test::FakeHandleTable> mHandles = test::FakeHandleTable::Make();
  std::vector<std::unique_ptr<PipelineStorageWebGPU>> mPipelines;
  FrameRecording mFrame;
  // Read at the time of each AddDraw call, so a test switches pipelines by assigning it between
  // draws.
  FrameAssetRef mPipeline;
  uint64_t mLabelBytes = 0;
};

TEST_F(ReplayValidationTest, DebugRegions)
{
  struct Case
  {
    uint32_t carried, begins, ends;
    bool valid;
    uint64_t carriedAfterBegins;
  };
  // All begins come before all ends, so the number of begins is the depth: 64 passes and 65 fails
  // although it is balanced. A lone end passes when a region was carried in from an earlier frame,
  // and two begins with one end leave a region open.
  for (const Case& c : {Case{0, 64, 64, true, 0}, Case{0, 65, 65, false, 0}, Case{0, 0, 1, false, 0},
                        Case{1, 0, 1, true, 0}, Case{0, 2, 1, false, 0}}) {
    SCOPED_TRACE(testing::Message() << c.carried << " carried, " << c.begins << " begins, " << c.ends << " ends");
    mFrame.mOperations.clear();
    mImpl->carriedRegionDepth = c.carried;
    Add(RecordedOperationKind::DebugRegionBegin, c.begins);
    Add(RecordedOperationKind::DebugRegionEnd, c.ends);
    EXPECT_EQ(Validate(), c.valid);
    // Region operations are never left out themselves.
    EXPECT_EQ(std::count(mFrame.mSkipFlags.begin(), mFrame.mSkipFlags.end(), 1), 0);
  }
  // Of the five rows just the last leaves a region open; the others fail for depth or for an end
  // without a begin.
  EXPECT_EQ(CountLogged(mLog, "unclosed debug regions"), 1u);
}

// Faults that only the frame's structure shows (a label without its closing zero, an empty
// label), also on an operation an earlier stage already left out: the frame fails and its
// layout is logged once; a whole label passes.
TEST_F(ReplayValidationTest, StructureFaultsFailTheFrameAlsoWhenLeftOut)
{
  const char open[] = {'a', 'b'};
  ASSERT_TRUE(mFrame.mPayload.TryAllocate(open, sizeof open, 1, 1 << 20));
  struct Case
  {
    uint32_t offset;
    uint64_t size;
    bool leftOut, valid;
  };
  // The second label lies directly behind the first, as it was allocated with an alignment of 1.
  const uint32_t openAt = uint32_t(mLabelBytes);
  for (const Case& c : {Case{0, mLabelBytes, false, true}, Case{0, mLabelBytes, true, true},
                        Case{openAt, sizeof open, false, false}, Case{openAt, sizeof open, true, false},
                        Case{0, 0, false, false}}) {
    SCOPED_TRACE(testing::Message() << "label at " << c.offset << ", " << c.size << " bytes, left out " << c.leftOut);
    mFrame.mOperations.clear();
    Add(RecordedOperationKind::DebugMarker);
    mFrame.mOperations[0].payloadOffset = c.offset;
    mFrame.mOperations[0].size = c.size;
    // Set by hand and not through Validate(), which would clear the mark under test.
    mFrame.mSkipFlags.assign(1, c.leftOut ? 1 : 0);
    EXPECT_EQ(mImpl->ValidateRecording(mFrame), c.valid);
    // Validation neither clears an earlier mark nor adds one for a structure fault; it fails the
    // frame as a whole.
    EXPECT_EQ(mFrame.mSkipFlags[0], c.leftOut ? 1 : 0);
  }
  // Three rows fail, yet the layout is logged once.
  EXPECT_EQ(CountLogged(mLog, "has invalid layout"), 1u);
}

TEST_F(ReplayValidationTest, ResourceOperations)
{
  ResourceRef buffer = MakeBuffer(64);
  ASSERT_TRUE(buffer.GetStorage());
  const FrameAssetRef b = InternBufferRef(mFrame.mAssets, buffer);
  struct Case
  {
    uint64_t offset, size;
    bool valid;
  };
  // The buffer has 64 bytes. A write may end exactly there, as 64 + 0 and 60 + 4 do; 61 + 4 = 65
  // runs over, and offset 65 lies outside even with size 0.
  for (const Case& c : {Case{64, 0, true}, Case{60, 4, true}, Case{61, 4, false}, Case{65, 0, false}}) {
    RecordedOperation op;
    op.kind = RecordedOperationKind::BufferWrite;
    op.secondAsset = b;
    op.destinationOffset = c.offset;
    op.size = c.size;
    // Marks the write as carrying no payload, so the destination range is what decides.
    op.noData = 1;
    mFrame.mOperations.push_back(op);
  }
  RecordedOperation clear;
  clear.kind = RecordedOperationKind::TargetClear; // both ids unset: the default target
  mFrame.mOperations.push_back(clear);
  RecordedOperation copy;
  copy.kind = RecordedOperationKind::BufferCopy;
  copy.firstAsset = b;
  copy.secondAsset = b;
  copy.sourceOffset = 32;
  // One byte too many: 32 + 33 = 65 in a buffer of 64.
  copy.size = 33;
  mFrame.mOperations.push_back(copy);
  // A range fault leaves out its own operation and the frame stays valid, unlike the structure
  // faults above.
  EXPECT_TRUE(Validate());
  EXPECT_EQ(mFrame.mSkipFlags, (std::vector<uint8_t>{0, 0, 1, 1, 0, 1}));
  // One message per kind, however many operations or frames carry it.
  EXPECT_TRUE(Validate());
  EXPECT_EQ(CountLogged(mLog, "buffer write operation"), 1u);
  // Two kinds fail, the buffer write and the buffer copy, and each logs once over both runs.
  EXPECT_EQ(CountLogged(mLog, "does not validate"), 2u);
}

TEST_F(ReplayValidationTest, Draws)
{
  mPipeline = AddPipeline();
  ResourceRef indices = MakeBuffer(1024);
  const FrameAssetRef ib = InternBufferRef(mFrame.mAssets, indices);
  // The three draws try the limits of the range count: 256 is the most accepted, while 0 and 257
  // are left out.
  AddDraw(256);
  AddDraw(0);
  AddDraw(257);
  // Adds a draw of one range with a single index stream in the 1024-byte buffer; format and offset
  // vary.
  auto indexed = [&](GfxVertexComponentFormat format, uint32_t offset) {
    RecordedDraw& d = AddDraw(1);
    d.indexStream.buffer = ib;
    d.indexStream.attributeCount = 1;
    d.indexStream.attributes[0].format = format;
    d.indexStream.baseOffset = offset;
  };
  indexed(GfxVertexComponentFormat::UInt16, 2);
  // Offset 2 is a multiple of the 16-bit index size but not of the 32-bit one, so the same offset
  // passes above and fails here.
  indexed(GfxVertexComponentFormat::UInt32, 2);
  indexed(GfxVertexComponentFormat::UInt32, 1024 - 8); // three 4-byte indices overrun the buffer by 4
  // Two draws with loose constants, so the single message below shows that it is logged per
  // pipeline and not per draw.
  AddDraw(1).values.push_back({0, 0, 4});
  AddDraw(1).values.push_back({0, 0, 4});
  EXPECT_TRUE(Validate());
  // In the order added: only the 256-range draw and the 16-bit indexed draw are kept.
  EXPECT_EQ(mFrame.mSkipFlags, (std::vector<uint8_t>{0, 1, 1, 0, 1, 1, 1, 1}));
  EXPECT_EQ(CountLogged(mLog, "draws of pipeline sky carry loose constants, which WebGPU cannot bind"), 1u);
}

TEST_F(ReplayValidationTest, PipelinesThatWaitLeaveTheirDrawsOutQuietly)
{
  // A pipeline still translating and one that failed both leave their draws out, but with
  // different messages, and neither counts as a validation error.
  mPipeline = AddPipeline(PipelineState::Translating);
  AddDraw(1);
  AddDraw(1);
  mPipeline = AddPipeline(PipelineState::Failed);
  AddDraw(1);
  EXPECT_TRUE(Validate());
  EXPECT_EQ(mFrame.mSkipFlags, (std::vector<uint8_t>{1, 1, 1}));
  EXPECT_EQ(CountLogged(mLog, "leaves operations out while their shaders translate"), 1u);
  EXPECT_EQ(CountLogged(mLog, "operations of pipeline sky are left out, its shaders failed"), 1u);
  EXPECT_EQ(CountLogged(mLog, "does not validate"), 0u);
}

TEST_F(ReplayValidationTest, TextureWriteMustHoldItsRegionBytes)
{
  TextureDescription d;
  d.type = TextureType::Texture2D;
  d.format = PixelFormat::RGBA8888;
  d.width = d.height = 4;
  d.layers = d.levelCount = 1;
  ResourceHandle h = mBackend->CreateTexture(d, d.format, nullptr, false, "t");
  ASSERT_TRUE(mBackend->TextureStorageOf(h));
  const FrameAssetRef t = mFrame.mAssets.Intern(FrameAssetClass::Texture, h, 0);
  mFrame.mAssets.Lookup(t)->resolvedStorage = mBackend->TextureStorageOf(h);
  // 4 x 4 texels of 4 bytes make 64 bytes, exactly what the region needs.
  std::vector<uint8_t> pixels(64, 1);
  // Taken before the allocation, because the pixels are placed behind the label that SetUp stored.
  const uint32_t offset = uint32_t(mFrame.mPayload.Length());
  ASSERT_TRUE(mFrame.mPayload.TryAllocate(pixels.data(), pixels.size(), 1, 1 << 20));
  // Both operations point at the same payload and differ in the size they state, so 63 fails for
  // being one byte short of the region although the bytes are there.
  for (uint64_t size : {uint64_t(64), uint64_t(63)}) {
    RecordedOperation op;
    op.kind = RecordedOperationKind::TextureWrite;
    op.secondAsset = t;
    op.payloadOffset = offset;
    op.size = size;
    op.levelCount = 1;
    op.dataFormat = uint32_t(PixelFormat::RGBA8888);
    op.region = {0, 4, 0, 4, 0, 1};
    mFrame.mOperations.push_back(op);
  }
  EXPECT_TRUE(Validate());
  EXPECT_EQ(mFrame.mSkipFlags, (std::vector<uint8_t>{0, 1}));
}

} // namespace
} // namespace ke::render
