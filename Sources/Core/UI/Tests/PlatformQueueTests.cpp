// The bounded queue, the platform request checks and the surface record.
#include "Core/UI/PlatformEvents.h"
#include "Core/UI/PlatformQueue.h"

#include <gtest/gtest.h>

namespace ke {
namespace {

// Exercises the platform queue and the small records around it without a window. BoundedQueue
// limits both the entry count and the summed cost that callers pass to TryPush, so one test makes
// the count the limit and another the bytes. The remaining tests check which request fields are
// accepted, when a surface counts as changed, and what the metrics hold when there is no window.
TEST(PlatformQueue, RequestQueueRefusesThe65th)
{
  BoundedQueue<PlatformRequest> q(kPlatformRequestQueueEntries, UINT64_MAX);
  for (size_t i = 0; i < 64; ++i) ASSERT_TRUE(q.TryPush(PlatformRequest{}, 0));
  EXPECT_FALSE(q.TryPush(PlatformRequest{}, 0));
  PlatformRequest r;
  // One pop frees one slot, so the next push fits again.
  EXPECT_TRUE(q.TryPop(r));
  EXPECT_TRUE(q.TryPush(PlatformRequest{}, 0));
  q.Close();
  // Close discards the 64 requests still held and refuses later pushes.
  EXPECT_EQ(q.Size(), 0u);
  EXPECT_FALSE(q.TryPush(PlatformRequest{}, 0));
}

TEST(PlatformQueue, EventQueueBudget)
{
  BoundedQueue<PlatformEvent> q(kPlatformEventQueueEntries, kPlatformEventQueueBytes);
  PlatformEvent big;
  std::string text(kMaxEventTextBytes, 'x');
  Event drop = MakeEvent(ev::kDropFile);
  // The event merely points into text, so text must stay alive until MakePlatformEvent has run. A
  // text of exactly the maximum length is still accepted.
  drop.drop.data = text.c_str();
  ASSERT_TRUE(MakePlatformEvent(big, drop, false));
  const uint64_t cost = big.Cost();
  int pushed = 0;
  while (q.HasRoom(kPlatformEventPollReserve) && q.TryPush(big, cost)) ++pushed;
  EXPECT_EQ(pushed, 14); // 1 MiB budget, 64 KiB each, polling stops with less than 128 KiB free
  EXPECT_EQ(q.UsedBytes(), cost * 14);
  // Taking everything also gives the whole byte budget back.
  const auto all = q.TakeAll();
  EXPECT_EQ(all.size(), 14u);
  EXPECT_EQ(all.front().text.size(), kMaxEventTextBytes);
  EXPECT_EQ(q.UsedBytes(), 0u);
}

TEST(PlatformQueue, RequestFieldChecks)
{
  struct Case
  {
    PlatformRequest r;
    bool valid;
  };
  // The first number selects which rules apply: with 1 the second may be 2 but not 3, with 2 it
  // may be 3 but not 4, and 5 is refused outright. Negative numbers fail, and so does a zero
  // beside 600 in a row of kind 3.
  const Case cases[] = {
    {{0, 0, 0, 0, 0}, true},   {{1, 2, 1920, 1080, 60}, true}, {{1, 3, 0, 0, 0}, false},
    {{1, 1, -1, 0, 0}, false}, {{1, 0, 0, 0, -1}, false},      {{2, 3, 0, 0, 0}, true},
    {{2, 4, 0, 0, 0}, false},  {{3, 0, 800, 600, 0}, true},    {{3, 0, 0, 600, 0}, false},
    {{5, 0, 0, 0, 0}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.r.FieldsValid(), c.valid) << c.r.kind << " " << c.r.value;
}

TEST(PlatformQueue, SurfaceGeneration)
{
  SurfaceState s;
  s.state = SurfaceState::Running;
  EXPECT_TRUE(s.Update(800, 600, 1.0f));
  EXPECT_EQ(s.generation, 1u);
  // An unchanged size and scale is accepted but keeps the generation at 1, so a new number means a
  // real change.
  EXPECT_TRUE(s.Update(800, 600, 1.0f));
  EXPECT_EQ(s.generation, 1u);
  EXPECT_FALSE(s.Update(800, -1, 1.0f));
  EXPECT_FALSE(s.Update(800, 600, 0.0f));
  // A failed surface refuses even a valid new size, and the generation stays as it was.
  s.state = SurfaceState::Failed;
  EXPECT_FALSE(s.Update(640, 480, 1.0f));
  EXPECT_EQ(s.generation, 1u);
}

TEST(PlatformQueue, MetricsWithoutWindow)
{
  WindowMetrics m;
  m.Refresh(nullptr);
  EXPECT_FALSE(m.hasWindow);
  EXPECT_EQ(m.size.x, 1600);
  EXPECT_EQ(m.size.y, 900);
  EXPECT_EQ(m.scale, 1.0f);
}

} // namespace
} // namespace ke
