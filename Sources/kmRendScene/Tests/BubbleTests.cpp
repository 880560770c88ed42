// Level-of-detail priority bubbles: the shape list, the server's copy with
// its drift, bounding a received bubble and which clients a box concerns.
#include "kmRendScene/kmRendKEVV.h"

#include "RendTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

using namespace KERendVolume;
using rendtest::LogCapture;

namespace {

// Start point, direction, length and radius. At 8192 units to the metre this is 1 m long along +x
// with a radius of half a metre.
constexpr float kCapsule[8] = {0, 0, 0, 1, 0, 0, 8192, 4096};
constexpr float kStill[3] = {0, 0, 0};

TEST(PlayerBubble, ShapesStaySortedAndANinthIsRefused)
{
  LodPriorityBubbleSystem sys;
  sys.Clear();
  EXPECT_EQ(sys.AddPlayerBubbleShape(kCapsule, kStill, 4), 0);
  EXPECT_EQ(sys.AddPlayerBubbleShape(kCapsule, kStill, 2), 0);
  float other[8] = {1, 0, 0, 1, 0, 0, 8192, 4096};
  // Shapes are kept in ascending target size, and an equal one goes behind those already there.
  // The list is now 2, 2 (other), 4.
  EXPECT_EQ(sys.AddPlayerBubbleShape(other, kStill, 2), 1) << "after the equal one";
  EXPECT_EQ(sys.bubble.shapes[0].start[0], 0.0f);
  EXPECT_EQ(sys.bubble.shapes[1].start[0], 1.0f);
  EXPECT_EQ(sys.bubble.shapes[2].targetSize, 4.0f);
  EXPECT_EQ(sys.bubble.shapes[1].damping, 0.5f);
  // Fills places 3 to 7, which makes the list full at eight.
  for (int i = 3; i < 8; ++i) sys.AddPlayerBubbleShape(kCapsule, kStill, 9);
  const PlayerBubble before = sys.bubble;
  LogCapture log;
  // Target size 1 would belong at the front. If the shapes were shifted before the limit was
  // tested, the byte comparison below would show it.
  EXPECT_EQ(sys.AddPlayerBubbleShape(kCapsule, kStill, 1), -1);
  EXPECT_EQ(sys.ok, 0);
  EXPECT_EQ(std::memcmp(&before, &sys.bubble, sizeof before), 0);
  EXPECT_EQ(log.Count("Too many bubbles already - did you forget to reset bubble?"), 1u);
}

// A streaming server with clients in slots 2 and 3. The slot number, not the gid, selects the
// bubble and the bit in the client mask.
class ServerBubbles : public ::testing::Test
{
protected:
  void SetUp() override
  {
    r = std::make_unique<_KEVVRenderer>();
    r->serverStreaming = 1;
    const uint32_t slots[] = {2, 3};
    const uint64_t gids[] = {5, 6};
    r->streaming.AddClients(slots, gids, 2, nullptr);
  }
  std::unique_ptr<_KEVVRenderer> r;
};

TEST_F(ServerBubbles, AReceivedBubbleIsRestampedAndDriftsWithDamping)
{
  PlayerBubble b{};
  const float vel[3] = {1, 0, 0};
  b.AddShape(kCapsule, vel, 4);
  b.time = 123; // the client's clock
  r->ReceivePlayerBubbleOnServer(2, b);
  EXPECT_NEAR(double(r->lodBubbles[2].time), double(r->ClockUs()), 1e5);
  // Sets the stamp back by one second instead of sleeping. The tolerance of 5 units leaves about
  // 0.6 ms for the time that passes before the clock is read again.
  r->lodBubbles[2].time = uint64_t(r->ClockUs() - 1000000);
  r->_ExtrapolatePlayerBubbles();
  EXPECT_NEAR(r->lodBubbles[2].shapes[0].start[0], 8192.0f, 5.0f) << "one second at 1 m/s";
  // Damping is the share of the velocity left after one second: 1 x 0.5 = 0.5. The position above
  // moved by the full 8192 because the step uses the velocity from before damping.
  EXPECT_NEAR(r->lodBubbles[2].shapes[0].vel[0], 0.5f, 1e-3f);

  // Per frame at 60 frames a second, with the velocity at the start of each frame.
  r->ReceivePlayerBubbleOnServer(2, b);
  for (int f = 0; f < 60; ++f) {
    r->lodBubbles[2].time = uint64_t(r->ClockUs() - 16667);
    r->_ExtrapolatePlayerBubbles();
  }
  // Each frame adds 8192 / 60, about 136.5, times 0.5^(f / 60), which sums to about 5943. One step
  // of a second gives 8192, so the distance depends on how often the drift runs.
  EXPECT_NEAR(r->lodBubbles[2].shapes[0].start[0], 5943.0f, 6.0f);
}

TEST_F(ServerBubbles, HostileBubblesAreBounded)
{
  const float nan = std::numeric_limits<float>::quiet_NaN();
  PlayerBubble b{};
  b.AddShape(kCapsule, kStill, 4);
  b.AddShape(kCapsule, kStill, 5);
  b.shapes[0].start[1] = nan;
  b.shapes[1].damping = 3.0f;
  // The count claims far more shapes than the array holds; using it as a loop bound would read
  // past the end.
  b.count = 1000;
  r->ReceivePlayerBubbleOnServer(3, b);
  EXPECT_EQ(r->lodBubbles[3].count, 7) << "8 at most, the non-finite shape dropped";
  // The damping of 3 is limited to 1; a larger value would make the velocity grow with time. This
  // shape was second and moved up when the one with the NaN was dropped.
  EXPECT_EQ(r->lodBubbles[3].shapes[0].damping, 1.0f);
  EXPECT_EQ(r->lodBubbles[3].shapes[0].targetSize, 5.0f);
  // For slots 64 and -1 nothing is read back; the calls only have to return without a crash.
  r->ReceivePlayerBubbleOnServer(64, b);
  r->ReceivePlayerBubbleOnServer(-1, b);
}

TEST_F(ServerBubbles, TheMaskHoldsLiveUnthrottledClientsWhoseBubbleTouches)
{
  PlayerBubble b{};
  b.AddShape(kCapsule, kStill, 4);
  r->ReceivePlayerBubbleOnServer(2, b);
  r->ReceivePlayerBubbleOnServer(3, b);
  const float corner[3] = {0, -100, -100}, size[3] = {200, 200, 200};
  const float axes[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  const KmObb near = KmObb::Make(corner, axes, size);
  const float farCorner[3] = {1e6f, 0, 0};
  const KmObb far = KmObb::Make(farCorner, axes, size);
  _Entity e{};
  // Bits 2 and 3 stand for the two slots. The near box surrounds the capsule's start, while the
  // far one begins at x = 1e6, well beyond the capsule's reach of 8192 + 4096 = 12288.
  EXPECT_EQ(r->EvaluatePlayerLODPriorityBubbles(e, near), 0b1100u);
  EXPECT_EQ(r->EvaluatePlayerLODPriorityBubbles(e, far), 0u);
  r->streaming.clients[3].SetThrottling(3, 1.0f, 0);
  EXPECT_EQ(r->EvaluatePlayerLODPriorityBubbles(e, near), 0b0100u) << "a throttled client gets no bubble priority";
}

TEST(ClientBubbles, AnyCameraButSlotZeroAloneIsAnErrorButBubbleZeroCounts)
{
  // The line says whether slot 0 is the first active camera, whether there is no second
  // one, and which slot the second one is.
  const struct
  {
    uint64_t active;
    // In 0b10100 the first active slot is 2 and the second is 4, so 4 is named. With a single
    // active slot there is no second one and the line says -1.
    const char* line;
  } cases[] = {{0b101, "the 0th cam:Yes, is single:No, unexpected cam:2\n"},
               {0b100, "the 0th cam:No, is single:Yes, unexpected cam:-1\n"},
               {0b10100, "the 0th cam:No, is single:No, unexpected cam:4\n"}};
  const float corner[3] = {0, -100, -100}, size[3] = {200, 200, 200};
  const float axes[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.active);
    auto r = std::make_unique<_KEVVRenderer>();
    r->clientStreaming = 1;
    r->activeClientMask = c.active;
    r->lodBubbles[0].AddShape(kCapsule, kStill, 4);
    _Entity e{};
    LogCapture log;
    // The result is bit 0 even where slot 0 is not active: on a client, bubble 0 is tested
    // whatever the camera mask says.
    EXPECT_EQ(r->EvaluatePlayerLODPriorityBubbles(e, KmObb::Make(corner, axes, size)), 1u);
    // Repeats the call at once to show that the error is limited in rate: the count below must
    // stay at 1.
    r->EvaluatePlayerLODPriorityBubbles(e, KmObb::Make(corner, axes, size));
    EXPECT_EQ(log.Count(c.line), 1u) << "once every 5 s\n" << log.Text();
  }
}

} // namespace
