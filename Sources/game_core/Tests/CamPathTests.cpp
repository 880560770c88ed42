// Camera states, their blends and kernels, key paths, the path parameter
// wrap and the camera-path cursor.
#include "LegacyGraphics/KmCamState.h"
#include "KmProjCore.h"

#include "kmLegacyScene/VmScene.h"
#include "km_t/Tests/KmTestLog.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

namespace {

using CamState = _KmProjBatchParam::_CamState;
using V3 = TVector3<float>;

// Sets only the position, elements 12 to 14 of the matrix; the rotation and the frustum stay at
// their defaults.
CamState At(V3 p)
{
  CamState s;
  s.mTransform[12] = p.x, s.mTransform[13] = p.y, s.mTransform[14] = p.z;
  return s;
}

V3 Lerp(V3 a, V3 b, float u) { return a + (b - a) * u; }
// Applies the tested KmCatmullRom1 per axis, so expectations built on it check which keys and
// which t a path picks, not the kernel itself.
V3 CatRom(V3 a, V3 b, V3 c, V3 d, float t)
{
  return {KmCatmullRom1(a.x, b.x, c.x, d.x, t), KmCatmullRom1(a.y, b.y, c.y, d.y, t),
          KmCatmullRom1(a.z, b.z, c.z, d.z, t)};
}
// The midpoint spline: segment b..c runs from the middle of the Bezier from
// mid(a, b) over b to mid(b, c) to the middle of the next one.
V3 QuadMid(V3 a, V3 b, V3 c, V3 d, float t)
{
  // The second half belongs to the Bezier around c, so the window moves on by one key: t = 0.8
  // becomes -0.2 and then s = 0.3. The doubled d is only a filler, since the formula below reads
  // three keys.
  if (t >= 0.5f) return QuadMid(b, c, d, d, t - 1.0f);
  const float s = t + 0.5f;
  const V3 p0 = (a + b) * 0.5f, p2 = (b + c) * 0.5f;
  return p0 * ((1 - s) * (1 - s)) + b * (2 * s * (1 - s)) + p2 * (s * s);
}

void ExpectNear(V3 a, V3 b, float tol, const char* what)
{
  EXPECT_NEAR(a.x, b.x, tol) << what;
  EXPECT_NEAR(a.y, b.y, tol) << what;
  EXPECT_NEAR(a.z, b.z, tol) << what;
}

// A key path owning malloc'ed keys, as its owners hold them.
struct Path
{
  // Copying a Path would free the same keys twice, so the tests build each one in place and pass
  // it by pointer.
  _KmKeyPath p;
  explicit Path(const std::vector<V3>& keys, uint32_t loop = 0, uint32_t interp = 6, uint32_t rotation = 7)
  {
    p.mKeys = static_cast<CamState*>(std::malloc(keys.size() * sizeof(CamState)));
    for (size_t i = 0; i < keys.size(); ++i) new (&p.mKeys[i]) CamState(At(keys[i]));
    p.mCapacity = uint32_t(keys.size());
    p.mCount = int32_t(keys.size());
    p.mLoopMode = loop;
    p.mInterpMode = interp;
    p.mRotationMode = rotation;
  }
  ~Path() { std::free(p.mKeys); }
  V3 Eval(float t) const
  {
    // Starts from a default state; a mode that leaves the state alone would therefore show up as
    // the default position.
    CamState s;
    p.Evaluate(s, t);
    return s.Position();
  }
};

const V3 K0{0, 0, 0}, K1{800, 0, 0}, K2{800, 0, 800}, K3{0, 400, 800};
const std::vector<V3> kKeys{K0, K1, K2, K3};

// ---- camera states

TEST(CamStateTest, DefaultResolvesTheHorizontalFov)
{
  const CamState s;
  EXPECT_FLOAT_EQ(s.mFovV, 0.5890486f);
  // The horizontal angle follows from the vertical one at 16:9: tan(0.4946) / tan(0.2945) is
  // 0.5393 / 0.3033, about 1.778.
  EXPECT_NEAR(s.mFovH, 0.989156f, 1e-5f);
  EXPECT_FLOAT_EQ(s.mNear, 4096.0f);
  EXPECT_FLOAT_EQ(s.mFar, 16384000.0f);
  // The frustum looks along row 2: a point ahead is inside, one behind is not.
  const auto inside = [&](V3 p) {
    // The plane normals point inwards, so a single negative distance puts the point outside.
    for (const KmPlane& pl : s.mFrustum.planes)
      if (pl.n.Dot(p) + pl.d < 0) return false;
    return true;
  };
  EXPECT_TRUE(inside({0, 0, 100000}));
  EXPECT_FALSE(inside({0, 0, -100000}));
}

TEST(CamStateTest, NormalizeModesAgreeAndMode7KeepsTheRotation)
{
  CamState s;
  s.mPitch = 0.2f, s.mYaw = 0.3f, s.mRoll = 0.0f;
  // Mode 1 builds the rows from the angles. Mode 0 below goes the other way, and the nonsense
  // angles set before it show that they really are recomputed from the rows.
  s.Normalize(1);
  const V3 f = s.Row(2);
  ExpectNear(f, {-std::cos(0.2f) * std::sin(0.3f), std::sin(0.2f), std::cos(0.2f) * std::cos(0.3f)}, 1e-6f, "z row");
  s.mPitch = s.mYaw = 9.0f, s.mRoll = 0.5f;
  s.Normalize(0);
  EXPECT_NEAR(s.mPitch, 0.2f, 1e-6f);
  EXPECT_NEAR(s.mYaw, 0.3f, 1e-6f);
  EXPECT_EQ(s.mRoll, 0.0f);

  // Mode 7: rows as they were (even skewed ones), frustum moved with the position.
  CamState t;
  // The skewed rows would change under any rebuilding of the rotation, so equal bytes show they
  // were left alone, while the shift of 1000 along z must move the near plane.
  t.mTransform[0] = 2.0f, t.mTransform[4] = 0.5f, t.mTransform[14] = 1000.0f;
  const CamState before = t;
  t.Normalize(7);
  EXPECT_EQ(std::memcmp(t.mTransform, before.mTransform, sizeof t.mTransform), 0);
  EXPECT_NE(t.mFrustum.planes[_KmFrustum::kNear].d, before.mFrustum.planes[_KmFrustum::kNear].d);
}

TEST(CamStateTest, KernelsMeetTheirEnds)
{
  const CamState a = At(K0), b = At(K1), c = At(K2), d = At(K3);
  const CamState c0 = KmCamStateCatmullRom(a, b, c, d, 0.0f), c1 = KmCamStateCatmullRom(a, b, c, d, 1.0f);
  // The ends must match exactly, without tolerance, in each blended value and not just in the
  // position.
  for (int i = 0; i < CamState::kBlendCount; ++i) {
    EXPECT_EQ(c0.Blend()[i], b.Blend()[i]) << i;
    EXPECT_EQ(c1.Blend()[i], c.Blend()[i]) << i;
  }
  // The curve passes through the midpoints between keys, at t = 0.5; the
  // segment's ends are the middles of the Bezier halves around b and c.
  ExpectNear(KmCamStateQuadMid(a, b, c, d, 0.0f).Position(), (K0 + K1 * 6.0f + K2) * 0.125f, 1e-3f, "quad 0");
  ExpectNear(KmCamStateQuadMid(a, b, c, d, 0.5f).Position(), (K1 + K2) * 0.5f, 1e-3f, "quad 0.5");
  // The 1, 6, 1 weights over 8 come from s = 0.5, where the Bezier weights are 1/4, 1/2 and 1/4
  // over two midpoints and the key between them. The wider tolerance covers stopping just short of
  // t = 1.
  ExpectNear(KmCamStateQuadMid(a, b, c, d, 0.99999f).Position(), (K1 + K2 * 6.0f + K3) * 0.125f, 0.1f, "quad 1");
  ExpectNear(KmCamStateQuadMid(a, b, c, d, 0.3f).Position(), QuadMid(K0, K1, K2, K3, 0.3f), 1e-3f, "quad 0.3");
  ExpectNear(KmCamStateQuadMid(a, b, c, d, 0.8f).Position(), QuadMid(K0, K1, K2, K3, 0.8f), 1e-3f, "quad 0.8");
  EXPECT_FLOAT_EQ(KmCatmullRom1(0, 1, 2, 3, 0.5f), 1.5f);
}

TEST(CamStateTest, SkippedIntermediateRefreshesGiveTheSameBytes)
{
  Path path(kKeys, 0, 6, 0);
  CamState a, b;
  path.p.Evaluate(a, 0.3f);
  // The switch outlives this test, so it is turned off again before the comparisons. `a` and `r`
  // are computed with it off, `b` and `s` with it on, and each pair must agree byte for byte.
  KmCamStateSetRefreshIntermediates(true);
  path.p.Evaluate(b, 0.3f);
  const CamState s = CamState::Scale(At(K1), 0.5f);
  KmCamStateSetRefreshIntermediates(false);
  EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
  const CamState r = CamState::Scale(At(K1), 0.5f);
  EXPECT_EQ(std::memcmp(&s, &r, sizeof s), 0);
}

// ---- key paths

TEST(KeyPathTest, LoopAndInterpolationModes)
{
  // With these keys L is (-800, 0, 0).
  const V3 L = K0 * 2.0f - K1; // the key extrapolated before key 0
  struct Case
  {
    uint32_t loop, interp;
    // Scaled by the number of segments, t gives the segment and the place in it. Closed, 0.375 * 4
    // = 1.5 is halfway from K1 to K2. Clamped, 0.5 * 5 = 2.5 is halfway through the third segment,
    // again K1 to K2, as the first is the extra one. In loop mode 4, 1.25 runs back to 0.75, and
    // 0.75 * 3 = 2.25 is a quarter of the way from K2 to K3.
    float t;
    V3 expected;
  } cases[] = {
      // closed: four segments, the first uses key 3 and key 2 as outer keys
      {0, 0, 0.5f, K2},
      {0, 0, 0.7f, K2},
      {0, 1, 0.5f, K2},
      {0, 1, 0.375f, Lerp(K1, K2, 0.5f)},
      {0, 6, 0.0f, K0},
      {0, 6, 0.5f, K2},
      {0, 6, 0.125f, CatRom(K3, K0, K1, K2, 0.5f)},
      {0, 6, 0.875f, CatRom(K2, K3, K0, K1, 0.5f)},
      {0, 2, 0.5f, QuadMid(K1, K2, K3, K0, 0.0f)},
      {0, 2, 0.625f, (K2 + K3) * 0.5f},
      {0, 2, 0.1f, QuadMid(K3, K0, K1, K2, 0.4f)},
      // clamped: five segments with the extra ones at the ends
      {1, 6, 0.0f, K0},
      {1, 6, 0.2f, K0},
      {1, 6, 0.8f, K3},
      {1, 6, 0.1f, K0 + (K1 - K0) * ((0.125f - 0.25f) / 2)},
      {1, 6, 0.9f, K3 + (K3 - K2) * ((0.125f - 0.5f + 0.5f) / 2)},
      {1, 6, 0.5f, CatRom(K0, K1, K2, K3, 0.5f)},
      {1, 0, 0.5f, K1},
      {1, 1, 0.5f, Lerp(K1, K2, 0.5f)},
      {1, 2, 0.5f, (K1 + K2) * 0.5f},
      // extrapolated: three segments
      {2, 6, 1.0f / 6, CatRom(L, K0, K1, K2, 0.5f)},
      {2, 1, 0.5f, Lerp(K1, K2, 0.5f)},
      {2, 0, 0.9f, K2},
      {2, 2, 0.0f, QuadMid(L, K0, K1, K2, 0.0f)},
      {2, 6, 5.0f / 6, CatRom(K1, K2, K3, K3 * 2.0f - K2, 0.5f)},
      // back and forth: odd cycles run backwards
      {3, 6, 1.25f, CatRom(K1, K2, K3, K3, 0.75f)},
      {4, 6, 0.5f, CatRom(K0, K1, K2, K3, 0.5f)},
      {4, 1, 1.25f, Lerp(K2, K3, 0.25f)},
      {4, 0, 1.0f, K3},
  };
  for (const Case& c : cases) {
    const Path path(kKeys, c.loop, c.interp);
    const std::string what = "loop " + std::to_string(c.loop) + " interp " + std::to_string(c.interp) + " t " +
                             std::to_string(c.t);
    ExpectNear(path.Eval(c.t), c.expected, 0.05f, what.c_str());
  }
  // Odd cycles mirror the even ones.
  for (uint32_t loop : {3u, 4u})
    for (uint32_t interp : {0u, 1u, 2u, 6u}) {
      // A t of 1.25 lies a quarter into the backward cycle and must meet 0.75, while 2.25 is
      // running forwards again and must meet 0.25.
      const Path path(kKeys, loop, interp);
      ExpectNear(path.Eval(1.25f), path.Eval(0.75f), 1e-3f, "mirrored");
      ExpectNear(path.Eval(2.25f), path.Eval(0.25f), 1e-3f, "even");
    }
}

TEST(KeyPathTest, UnproductiveModesLogAndKeepTheIncomingState)
{
  kmtest::GLogCapture log;
  const V3 p{5, 6, 7};
  for (uint32_t interp : {3u, 4u, 5u, 9u}) {
    const Path path(kKeys, 0, interp);
    CamState s = At(p);
    path.p.Evaluate(s, 0.4f);
    ExpectNear(s.Position(), p, 0.0f, "kept");
  }
  // The four modes tried split into one that logs the Bezier text and three that log the unhandled
  // case.
  EXPECT_EQ(log.Count("Error: CBezier cam ip not implemented yet!\n"), 1u);
  EXPECT_EQ(log.Count("Unhandled case! InterpolateKeys\n"), 3u);

  log.Clear();
  // Loop mode 2 has one segment fewer than keys, so a single key leaves none to evaluate. Like the
  // unknown loop mode, this keeps the incoming state, and without a log line.
  const Path badLoop(kKeys, 5, 6), single({K1}, 2, 6), none({}, 0, 6);
  for (const Path* path : {&badLoop, &single}) {
    CamState s = At(p);
    path->p.Evaluate(s, 0.4f);
    ExpectNear(s.Position(), p, 0.0f, "kept");
  }
  CamState s = At(p);
  // The NaN call must come before the next one: it shows that p survives even without keys,
  // whereas an ordinary t then replaces the state with a default one.
  none.p.Evaluate(s, std::numeric_limits<float>::quiet_NaN());
  ExpectNear(s.Position(), p, 0.0f, "nan");
  none.p.Evaluate(s, 0.4f); // no keys: default states
  ExpectNear(s.Position(), {0, 0, 0}, 0.0f, "empty");
  EXPECT_EQ(log.Text(), "");

  // A count beyond the capacity reads no further than the capacity.
  Path shortPath(kKeys, 0, 0);
  // With four usable keys t = 0.5 lands on key 2; trusting the count of 1000 would lead to key
  // 500, far beyond the allocation.
  shortPath.p.mCount = 1000;
  EXPECT_EQ(shortPath.p.UsableCount(), 4);
  ExpectNear(shortPath.Eval(0.5f), K2, 0.0f, "capacity");
}

TEST(KeyPathTest, DurationAndPose)
{
  Path path(kKeys, 0, 6, 1);
  EXPECT_FLOAT_EQ(path.p.GetDuration(), 100.0f); // 25 frames per key
  path.p.mLoopMode = 1;
  // Clamping does not count the extra end segments: 3 * 25 frames, against 4 * 25 when closed. The
  // settings below override one another in turn: 2 seconds give 50 frames whatever the frames per
  // key, and mFrames beats both.
  EXPECT_FLOAT_EQ(path.p.GetDuration(), 75.0f);
  path.p.mFramesPerKey = 10.0f;
  EXPECT_FLOAT_EQ(path.p.GetDuration(), 30.0f);
  path.p.mSeconds = 2.0f;
  EXPECT_FLOAT_EQ(path.p.GetDuration(), 50.0f);
  path.p.mFrames = 7.0f;
  EXPECT_FLOAT_EQ(path.p.GetDuration(), 7.0f);
  path.p.mFrames = path.p.mSeconds = path.p.mFramesPerKey = path.p.mSecondsPerKey = 0.0f;
  EXPECT_FLOAT_EQ(path.p.GetDuration(), 4.0f);

  Path turn(kKeys, 0, 0, 1);
  // Only key 2 is turned, so the -sin(0.5) expected in row 2 shows that the pose takes its
  // rotation from the same key as its position.
  turn.p.mKeys[2].mYaw = 0.5f;
  const TMatrix4<float> m = turn.p.EvaluatePose(0.5f);
  ExpectNear({m.row[3].x, m.row[3].y, m.row[3].z}, K2, 0.0f, "position");
  EXPECT_EQ(m.row[3].w, 1.0f);
  EXPECT_EQ(m.row[2].w, 0.0f);
  EXPECT_NEAR(m.row[2].x, -std::sin(0.5f), 1e-6f);
}

TEST(KeyPathTest, WrapParam)
{
  // The result stays within 0 to 0.9999. 1.25 and -0.25 wrap to 0.25 and 0.75; 0.99995 goes on to
  // 0, while -0.00005, coming from below, stops at 0.9999. Large values with no fraction left,
  // infinities and NaN give 0.
  const float inf = std::numeric_limits<float>::infinity();
  const struct
  {
    float t, expected;
  } cases[] = {{1.25f, 0.25f},  {-0.25f, 0.75f}, {2.5f, 0.5f},  {0.99995f, 0.0f}, {-0.00005f, 0.9999f},
               {0.5f, 0.5f},    {0.9999f, 0.9999f}, {1.0f, 0.0f}, {-3.0f, 0.0f},    {33554432.0f, 0.0f},
               {-1e30f, 0.0f},  {inf, 0.0f},    {-inf, 0.0f},  {std::nanf(""), 0.0f}};
  for (const auto& c : cases) EXPECT_FLOAT_EQ(_KmProjCore::_VehicleMan::WrapParam(c.t), c.expected) << c.t;
}

TEST(KeyPathTest, CursorSetPath)
{
  VmScene& scene = KmGetVmScene();
  Path path(kKeys, 0, 6);
  const int32_t id = scene.camPaths.Grow(true);
  ASSERT_GE(id, 0);
  scene.camPaths.Set(id, &path.p);

  _KmCamPathCursor cursor;
  // Key 7 lies beyond the four keys and is pulled back to 3; at 25 frames per segment that is
  // frame 75.
  cursor.key = 7;
  cursor.SetPath(id);
  EXPECT_EQ(cursor.path, id);
  EXPECT_EQ(cursor.key, 3); // within the path
  EXPECT_EQ(cursor.frame, 75);
  cursor.key = 1, cursor.frame = 42;
  cursor.SetPath(id); // the id it holds: nothing changes
  EXPECT_EQ(cursor.key, 1);
  EXPECT_EQ(cursor.frame, 42);

  // Loop 1 with end mode 1: 3 + 2 segments over 75 frames.
  path.p.mLoopMode = 1, path.p.mEndMode = 1;
  // The path is reset to -1 first because SetPath does nothing for the id it already holds. Key 2
  // then lands on frame 30: 75 frames over 5 segments make 15 each.
  cursor.path = -1, cursor.key = 2;
  cursor.SetPath(id);
  EXPECT_EQ(cursor.frame, 30);
  cursor.path = -1, cursor.key = -9;
  cursor.SetPath(id);
  EXPECT_EQ(cursor.key, -1);
  EXPECT_EQ(cursor.frame, 0);

  // An id without a path is still stored, but key and frame fall back to -1 and 0 instead of
  // keeping their old values.
  for (int32_t bad : {id + 1, -1, 1 << 30}) {
    cursor.key = 2, cursor.frame = 5;
    cursor.SetPath(bad);
    EXPECT_EQ(cursor.path, bad);
    EXPECT_EQ(cursor.key, -1);
    EXPECT_EQ(cursor.frame, 0);
  }
  // The scene holds a plain pointer to the local path, so it has to be cleared before that path
  // goes out of scope.
  scene.camPaths.Set(id, nullptr);
  scene.camPaths.Free(id);
}

} // namespace
