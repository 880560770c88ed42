// Level-of-detail priority bubbles: the bubble record, the server's copy per
// client slot with its drift between updates, and the per-entity test the
// scan starts from.
#include "kmRendBubbles.h"

#include "kmRendKEVV.h"
#include "kmRendLog.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace KERendVolume {

using namespace detail;

void PlayerBubble::Clear() { std::memset(static_cast<void*>(this), 0, sizeof *this); }

// Inserts the shape so that targetSize ascends, and returns its index, or -1 when full. The
// capsule is start (0 to 2), direction (3 to 5), length (6) and radius (7). Equal sizes keep their
// order of arrival: adding 2 to 1, 2, 4 gives index 2. A later insertion can shift the index.
int32_t PlayerBubble::AddShape(const float capsule[8], const float velocity[3], float targetSize)
{
  if (count >= kMaxShapes) {
    Plain("Warning: LodPriorityBubbleSystem::PlayerBubble::AddShape: Too many bubbles already - did you forget to reset "
          "bubble?\n");
    KM_REND_LOG(Warn, "LodPriorityBubbleSystem::PlayerBubble::AddShape: Too many bubbles already - did you forget to "
                      "reset bubble?");
    return -1;
  }
  const int32_t n = std::max(count, 0);
  int32_t at = n;
  for (int32_t i = 0; i < n; ++i)
    if (shapes[i].targetSize > targetSize) {
      at = i;
      break;
    }
  // Moves from the top down, so each shape is copied before it is overwritten. The count check
  // above guarantees room for shapes[n].
  for (int32_t i = n; i > at; --i) shapes[i] = shapes[i - 1];
  PlayerBubbleShape& s = shapes[at];
  std::copy(capsule, capsule + 3, s.start);
  std::copy(capsule + 3, capsule + 6, s.dir);
  s.length = capsule[6];
  s.radius = capsule[7];
  std::copy(velocity, velocity + 3, s.vel);
  s.aux[0] = s.aux[1] = s.aux[2] = 0.0f;
  // _ExtrapolatePlayerBubbles reads this as the share of velocity lost per second, so 0.5 halves
  // it each second.
  s.damping = 0.5f;
  s.targetSize = targetSize;
  s.last = 0.0f;
  count = n + 1;
  return at;
}

namespace {

bool ShapeCapsule(const PlayerBubbleShape& s, KmCapsule& c)
{
  c.origin = {s.start[0], s.start[1], s.start[2]};
  c.dir = {s.dir[0], s.dir[1], s.dir[2]};
  c.length = s.length;
  c.radius = s.radius;
  return true;
}

bool Finite(const PlayerBubbleShape& s)
{
  // Reads the record as one run of floats from start on: 3 + 3 + 1 + 1 + 3 + 3 + 1 + 1 + 1 = 17. A
  // field added to the shape needs this count changed too.
  const float* f = &s.start[0];
  for (int i = 0; i < 17; ++i)
    if (!std::isfinite(f[i])) return false;
  return true;
}

} // namespace

bool CapsuleIntersectsBox(const float capsule[8], const KmObb& box)
{
  KmCapsule c;
  c.origin = {capsule[0], capsule[1], capsule[2]};
  c.dir = {capsule[3], capsule[4], capsule[5]};
  c.length = capsule[6];
  c.radius = capsule[7];
  return KmObb::OverlapsCapsule(c, box);
}

// Returns the first hit, which in a bubble built by AddShape is the touching shape with the
// smallest targetSize; -1 if none touches.
int32_t PlayerBubble::FindShapeTouching(const KmObb& box) const
{
  for (int32_t i = 0; i < std::min(count, kMaxShapes); ++i) {
    KmCapsule c;
    ShapeCapsule(shapes[i], c);
    if (KmObb::OverlapsCapsule(c, box)) return i;
  }
  return -1;
}

// Returns true only if nothing had to be changed. Bad shapes are dropped and the rest close up in
// their old order, without being sorted again.
bool PlayerBubble::Sanitize()
{
  bool clean = true;
  if (count < 0 || count > kMaxShapes) {
    count = std::clamp(count, 0, kMaxShapes);
    clean = false;
  }
  int32_t kept = 0;
  for (int32_t i = 0; i < count; ++i) {
    PlayerBubbleShape s = shapes[i];
    // The finite test is needed besides the sign tests, since a NaN radius compares false with 0
    // and would pass them.
    if (!Finite(s) || s.radius < 0.0f || s.length < 0.0f) {
      clean = false;
      continue;
    }
    // Above 1 the base 1 - damping turns negative in the extrapolation, and pow(-0.5, 0.5) is NaN,
    // which would spread to the velocity and then the position.
    if (s.damping < 0.0f || s.damping > 1.0f) {
      s.damping = std::clamp(s.damping, 0.0f, 1.0f);
      clean = false;
    }
    shapes[kept++] = s;
  }
  for (int32_t i = kept; i < kMaxShapes; ++i) std::memset(static_cast<void*>(&shapes[i]), 0, sizeof shapes[i]);
  count = kept;
  return clean;
}

void _KEVVRenderer::ReceivePlayerBubbleOnServer(int32_t c, const PlayerBubble& bubble)
{
  static int64_t sNoteUs = -1;
  if (c < 0 || c >= 64) {
    KM_REND_LOG(Warn, "_KEVVRenderer::ReceivePlayerBubbleOnServer: no client slot {}", c);
    return;
  }
  PlayerBubble& b = lodBubbles[c];
  std::memcpy(static_cast<void*>(&b), &bubble, sizeof b);
  if (!b.Sanitize())
    KM_REND_LOG(Warn, "_KEVVRenderer::ReceivePlayerBubbleOnServer: client #{} sent a bubble out of range - bounded", c);
  // Replaces the sender's time with this machine's clock, because the extrapolation subtracts it
  // from the same clock.
  b.time = uint64_t(ClockUs());
  const int64_t now = ClockUs();
  // The time is static, so all clients share one note per 30 seconds; -1 means none was written
  // yet.
  if (sNoteUs < 0 || now - sNoteUs >= 30000000) {
    sNoteUs = now;
    Plain("_KEVVRenderer::ReceivePlayerBubbleOnServer: Client #" + std::to_string(c) + " player bubble received!\n");
  }
}

void _KEVVRenderer::_ExtrapolatePlayerBubbles()
{
  if (!serverStreaming) return;
  const uint64_t now = uint64_t(ClockUs());
  for (PlayerBubble& b : lodBubbles) {
    const float dt = float(double(int64_t(now - b.time)) * 1e-6);
    for (int32_t i = 0; i < std::clamp(b.count, 0, PlayerBubble::kMaxShapes); ++i) {
      PlayerBubbleShape& s = b.shapes[i];
      for (int a = 0; a < 3; ++a) s.start[a] += s.vel[a] * 8192.0f * dt;
      // The decay does not depend on how often this runs: with damping 0.5, one step of 2 s gives
      // 0.25, as do two steps of 1 s. The position above moves with the velocity from before this
      // decay.
      const float f = std::pow(1.0f - s.damping, dt);
      for (int a = 0; a < 3; ++a) s.vel[a] *= f, s.aux[a] *= f;
    }
    // Set for empty bubbles as well, so the next call covers only the time since this one.
    b.time = now;
  }
}

// Returns one bit per client slot whose bubble touches the box. With clientStreaming set, only bit
// 0 can be set.
uint64_t _KEVVRenderer::EvaluatePlayerLODPriorityBubbles(const _Entity&, const KmObb& box)
{
  uint64_t mask = 0;
  if (!clientStreaming) {
    for (uint32_t c = 0; c < 64; ++c) {
      const _ClientStreamRec& rec = streaming.clients[c];
      // The cheap checks come first, so the shape test runs only for live clients with shapes that
      // are not in throttling state 3.
      if (rec.IsLive() && lodBubbles[c].count > 0 && rec.throttlingState != 3 && lodBubbles[c].FindShapeTouching(box) >= 0)
        mask |= uint64_t(1) << c;
    }
    return mask;
  }
  const uint64_t active = activeClientMask;
  // Slot 0 must be the first active camera and the only one; the line names the second
  // active camera (-1: none).
  const bool zeroFirst = active & 1u;
  // Clears the lowest set bit, so what remains is nonzero only with two or more active cameras.
  // For 0b101 it leaves 0b100, and the line names camera 2.
  const uint64_t second = active & (active - 1);
  if (!zeroFirst || second) {
    const int64_t now = ClockUs();
    if (mBubbleErrorUs < 0 || now - mBubbleErrorUs >= 5000000) {
      mBubbleErrorUs = now;
      const int32_t unexpected = second ? __builtin_ctzll(second) : -1;
      Error(std::string("Error: _KEVVRenderer::EvaluatePlayerLODPriorityBubbles: On this client there should be only a "
                        "single (0th) camera - the 0th cam:") +
            (zeroFirst ? "Yes" : "No") + ", is single:" + (second ? "No" : "Yes") +
            ", unexpected cam:" + std::to_string(unexpected) + "\n");
      KM_REND_LOG(Error,
                  "_KEVVRenderer::EvaluatePlayerLODPriorityBubbles: On this client there should be only a single (0th) "
                  "camera - the 0th cam:{}, is single:{}, unexpected cam:{}",
                  zeroFirst ? "Yes" : "No", second ? "No" : "Yes", unexpected);
    }
  }
  // Runs even after the error above: the message does not stop the evaluation, and slot 0 is
  // tested whether or not its camera is active.
  if (lodBubbles[0].count > 0 && lodBubbles[0].FindShapeTouching(box) >= 0) mask |= 1u;
  return mask;
}

} // namespace KERendVolume
