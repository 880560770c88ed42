// The frame mailbox: two outstanding frames, byte charges, waiting publishers, closing.
#include "Render/Backend/Common/FrameMailbox.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace ke::render {
namespace {

// The estimate is the frame's index, so each test picks its charges.
uint64_t ChargeByIndex(const FrameRecording& f) { return f.mFrameIndex; }

// The charge goes into the frame index because ChargeByIndex reads it back from there, so
// Frame(1000) costs 1000 bytes whatever the recording holds.
std::unique_ptr<FrameRecording> Frame(uint64_t charge)
{
  auto f = std::make_unique<FrameRecording>();
  f->mFrameIndex = charge;
  return f;
}

TEST(FrameMailbox, TwoOutstandingFramesInOrder)
{
  // The capacity is the largest 64-bit value, so a Full result here can come from the count of two
  // frames and not from bytes.
  auto mailbox = FrameMailbox::Create(0xFFFFFFFFFFFFFFFFull, ChargeByIndex);
  std::unique_ptr<FrameRecording> none;
  EXPECT_EQ(mailbox->TryPublish(none, false), MailboxPublishResult::NoFrame);
  // A charge one below the fixed record size is treated like a null pointer: NoFrame. The caller
  // still owns the frame afterwards.
  auto tiny = Frame(kFrameRecordFixedBytes - 1);
  EXPECT_EQ(mailbox->TryPublish(tiny, false), MailboxPublishResult::NoFrame);
  EXPECT_TRUE(tiny);

  auto a = Frame(1000), b = Frame(2000), c = Frame(3000);
  ASSERT_EQ(mailbox->TryPublish(a, false), MailboxPublishResult::Accepted);
  ASSERT_EQ(mailbox->TryPublish(b, false), MailboxPublishResult::Accepted);
  // An accepted publish takes the frame out of the caller's pointer. A refused one, like c below,
  // leaves it there so that the same pointer can be tried again.
  EXPECT_FALSE(a);
  EXPECT_EQ(mailbox->TryPublish(c, false), MailboxPublishResult::Full);
  EXPECT_TRUE(c);

  FrameLease first = mailbox->TakeNext();
  ASSERT_TRUE(first);
  EXPECT_EQ(first.Frame()->mFrameIndex, 1000u);
  // Taken but not released: still outstanding.
  EXPECT_EQ(mailbox->TryPublish(c, false), MailboxPublishResult::Full);
  // Release hands the recording back and ends its charge: 1000 + 2000 - 1000 leaves 2000 bytes and
  // one free place.
  std::unique_ptr<FrameRecording> back = first.Release();
  ASSERT_TRUE(back);
  EXPECT_EQ(mailbox->GetCounts().bytesInUse, 2000u);
  ASSERT_EQ(mailbox->TryPublish(c, false), MailboxPublishResult::Accepted);
  EXPECT_EQ(mailbox->TakeNext().Frame()->mFrameIndex, 2000u); // released as the lease goes
  EXPECT_EQ(mailbox->TakeNext().Frame()->mFrameIndex, 3000u);
  EXPECT_FALSE(mailbox->TakeNext());
  const FrameMailbox::Counts counts = mailbox->GetCounts();
  EXPECT_EQ(counts.bytesInUse, 0u);
  EXPECT_EQ(counts.outstanding, 0u);
  EXPECT_EQ(counts.published, 3u);
  EXPECT_EQ(counts.taken, 3u);
  // The peak comes from b and c together, 2000 + 3000, which passes the earlier 1000 + 2000.
  EXPECT_EQ(counts.peakBytes, 5000u);
  EXPECT_EQ(counts.peakOutstanding, 2u);
}

TEST(FrameMailbox, ByteCapacity)
{
  auto mailbox = FrameMailbox::Create(5000, ChargeByIndex);
  auto big = Frame(5001), a = Frame(3000), b = Frame(2500);
  // 5001 bytes would not fit even in an empty mailbox, so the answer is TooLarge, where b below
  // gets Full because room can still appear.
  EXPECT_EQ(mailbox->TryPublish(big, false), MailboxPublishResult::TooLarge);
  ASSERT_EQ(mailbox->TryPublish(a, false), MailboxPublishResult::Accepted);
  EXPECT_EQ(mailbox->TryPublish(b, false), MailboxPublishResult::Full); // 5500 > 5000
  mailbox->TakeNext();                                                   // released at once
  EXPECT_EQ(mailbox->TryPublish(b, false), MailboxPublishResult::Accepted);
}

TEST(FrameMailbox, AWaitingPublisherGetsInWhenALeaseIsReleased)
{
  auto mailbox = FrameMailbox::Create(0xFFFFFFFFFFFFFFFFull, ChargeByIndex);
  auto a = Frame(1000), b = Frame(1000);
  ASSERT_EQ(mailbox->TryPublish(a, false), MailboxPublishResult::Accepted);
  ASSERT_EQ(mailbox->TryPublish(b, false), MailboxPublishResult::Accepted);
  FrameLease lease = mailbox->TakeNext();
  MailboxPublishResult result = MailboxPublishResult::Full;
  // The thread writes result by reference, so the test reads it after join and not before.
  std::thread publisher([&] {
    auto c = Frame(1000);
    result = mailbox->TryPublish(c, true);
  });
  while (mailbox->GetCounts().waitingPublishers == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Releasing before the publisher is counted as waiting would let it in without a wait, and the
  // wake-up would go untested.
  lease.Release();
  publisher.join();
  EXPECT_EQ(result, MailboxPublishResult::Accepted);

  // Closing wakes a waiter with Closed and drops the queued frames.
  std::thread waiter([&] {
    // b and c are now outstanding, so the mailbox is full again and d has to wait.
    auto d = Frame(1000);
    result = mailbox->TryPublish(d, true);
  });
  while (mailbox->GetCounts().waitingPublishers == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  mailbox->Close();
  waiter.join();
  EXPECT_EQ(result, MailboxPublishResult::Closed);
  const FrameMailbox::Counts counts = mailbox->GetCounts();
  EXPECT_EQ(counts.queued, 0u);
  EXPECT_EQ(counts.outstanding, 0u);
  EXPECT_EQ(counts.bytesInUse, 0u);
  EXPECT_FALSE(mailbox->TakeNext());
  // After closing, even an empty mailbox with room for the bytes refuses a frame.
  auto e = Frame(1000);
  EXPECT_EQ(mailbox->TryPublish(e, false), MailboxPublishResult::Closed);
}

} // namespace
} // namespace ke::render
