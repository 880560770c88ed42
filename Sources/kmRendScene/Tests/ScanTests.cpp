#include "kmRendScene/kmRendKEVV.h"

#include "KevvTestWorld.h"
#include "RendTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>

using namespace KERendVolume;
using rendtest::LogCapture;

namespace {

using Node = _RendKEVVGraphNode;
constexpr int32_t kCell = 1 << 16; // root cells of 8 m

using kevvtest::Camera;

// A timeline source over a bar of 8 x 1 x 1 root cells (64 m x 8 m x 8 m),
// with a timeline for every node of sdp 12 to 15 inside the bar's lower half
// in y (so the upper half is empty space), each with one state [0, 1000).
class ScanTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    stream = std::make_unique<_StreamRec>();
    for (int32_t sdp = 12; sdp <= 15; ++sdp) {
      const int32_t n = 1 << (16 - sdp);
      for (int32_t x = 0; x < 8 * n; ++x)
        for (int32_t y = 0; y < std::max(1, n / 2); ++y)
          for (int32_t z = 0; z < n; ++z) {
            const int32_t t = stream->timelines.GetOrAlloc(x, y, z, int8_t(sdp - 13), 1);
            stream->timelines.slots[t].InsertAndGet(uint64_t(0) | (uint64_t(1000) << 32));
          }
    }
    r = std::make_unique<_KEVVRenderer>();
    kevvtest::TuneLod(*r);
    source = kevvtest::AddTimelineSource(*r, *stream, {0, 0, 0, 8 * kCell, kCell, kCell}, -1, 2);
    entity = r->CreateEntity(source, 16);
    e = r->GetEntity(entity);
    r->activeClientMask = 1;
  }

  void Frame(const ClientCameraBlock& cam, float detailDelta = 0.0f)
  {
    r->clientCameras[0] = cam;
    e->mDetailDelta = detailDelta;
    ++frame;
    r->StartFrame(frame, frame * 16666);
    r->_Scan();
    // The scan alone: statuses stay as it leaves them (the load phase would
    // fill the nodes; it has tests of its own).
    r->_FreeDeferredNodes();
  }

  // Every node below the roots with a data status, as a load phase leaves them.
  void LoadAll()
  {
    for (auto& slot : e->mRoots)
      kevvtest::WalkNodes(static_cast<Node*>(slot.node), [](Node* n) {
        if (n->Status() == NODE_STATUS_INVALIDATED) n->SetStatusBits(NODE_STATUS_DATA);
      });
  }

  // The deepest (smallest) sdp of nodes whose box lies in [x0, x1) on x.
  int32_t FinestIn(int32_t x0, int32_t x1)
  {
    int32_t finest = 99;
    for (auto& slot : e->mRoots)
      kevvtest::WalkNodes(static_cast<Node*>(slot.node), [&](Node* n) {
        if (n->x >= x0 && n->x < x1 && n->Status() != NODE_STATUS_SUPERNODE) finest = std::min(finest, n->Sdp());
      });
    return finest;
  }

  // The node of sdp that contains p.
  Node* NodeAt(int32_t sdp, int32_t x, int32_t y, int32_t z)
  {
    Node* found = nullptr;
    for (auto& slot : e->mRoots)
      kevvtest::WalkNodes(static_cast<Node*>(slot.node), [&](Node* n) {
        const int32_t s = 1 << n->Sdp();
        if (n->Sdp() == sdp && x >= n->x && x < n->x + s && y >= n->y && y < n->y + s && z >= n->z && z < n->z + s)
          found = n;
      });
    return found;
  }

  uint32_t NodeCount() const { return e->mFlags & _Entity::kNodeCountMask; }
  uint32_t CountIn(int32_t x0, int32_t x1)
  {
    uint32_t n = 0;
    for (auto& slot : e->mRoots)
      kevvtest::WalkNodes(static_cast<Node*>(slot.node), [&](Node* c) { n += c->x >= x0 && c->x < x1 ? 1 : 0; });
    return n;
  }

  std::unique_ptr<_StreamRec> stream; // outlives the renderer that reads it
  std::unique_ptr<_KEVVRenderer> r;
  int32_t source = -1, entity = -1;
  _Entity* e = nullptr;
  uint64_t frame = 0;
};

TEST(ScanTime, EntityTimeByPlaybackMode)
{
  const StreamTiming us{TIMING_US, 1, 100, 110};
  struct Case
  {
    uint8_t mode;
    int64_t t;
    int32_t want;
  } cases[] = {
      {Playback::MODE_NONE, 25, 0},        {Playback::MODE_CLAMP, 25, 110},      {Playback::MODE_CLAMP, 5, 105},
      {Playback::MODE_CLAMP, -3, 100},     {Playback::MODE_LOOP, 25, 105},       {Playback::MODE_LOOP, -3, 107},
      {Playback::MODE_LOOP, -10, 100},     {Playback::MODE_LOOP, -20, 100},      {Playback::MODE_PING_PONG, 25, 105},
      {Playback::MODE_PING_PONG, 15, 105}, {Playback::MODE_PING_PONG, 13, 103}, {Playback::MODE_PING_PONG, 0, 110},
      {Playback::MODE_PING_PONG, -3, 107}, {7, 25, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.mode) + " " + std::to_string(c.t));
    Playback pb{};
    pb.mode = c.mode;
    pb.kind = Playback::KIND_TIME;
    pb.period = uint64_t(c.t);
    EXPECT_EQ(_KEVVRenderer::_UpdateEntityTime(pb, us), c.want);
  }
  // Frames and milliseconds: 2.5 frames of 40 us is 100 us, or 2 frames.
  Playback pb{};
  pb.mode = Playback::MODE_LOOP;
  pb.kind = Playback::KIND_FRAMES;
  pb.rate = 2.5;
  EXPECT_EQ(_KEVVRenderer::_UpdateEntityTime(pb, {TIMING_FRAMES, 40, 0, 100}), 2);
  EXPECT_EQ(_KEVVRenderer::_UpdateEntityTime(pb, {TIMING_US, 40, 0, 1000}), 100);
  EXPECT_EQ(_KEVVRenderer::_UpdateEntityTime(pb, {TIMING_BY_CHANGE, 40, 7, 100}), 7);
  pb.kind = Playback::KIND_TIME;
  pb.period = 123456;
  EXPECT_EQ(_KEVVRenderer::_UpdateEntityTime(pb, {TIMING_MS, 0, 0, 1000}), 123);
  EXPECT_EQ(_KEVVRenderer::_UpdateEntityTime(pb, {TIMING_FRAMES, 0, 0, 1000}), 0) << "no frame duration";
}

TEST(ScanFoveation, PenaltyGrowsAwayFromTheGaze)
{
  _FoveationSettings f{};
  f.factorA[1] = 1.0f; // mode 1: (a + 1) b = 2 x 0.5
  f.factorB[1] = 0.5f;
  f.currentMode = 1;
  const float gaze[12] = {0, 0, 0, 1, 0, 0}; // from the origin along +x
  struct Case
  {
    float centre[3], radius, want;
  } cases[] = {
      {{100, 0, 0}, 5, 0.0f},            // on the gaze
      {{100, 50, 0}, 49.95f, 0.0f},      // the sphere almost reaches the ray: its nearest point is on it
      {{0, 100, 0}, 1, 2.0f},            // abeam: the nearest sphere point (0, 99, 0) is at right angles
      {{-100, 0.001f, 0}, 1, 3.0f},      // behind, 2 x 2 x 1: capped
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.centre[0] + c.centre[1]);
    EXPECT_NEAR(_KEVVRenderer::_FoveationPenalty(f, c.centre, c.radius, gaze, 3.0f), c.want, 1e-4f);
  }
  f.currentMode = 4;
  EXPECT_EQ(_KEVVRenderer::_FoveationPenalty(f, cases[2].centre, 1, gaze, 3.0f), 0.0f) << "no such mode";
}

TEST(ClientViews, SizesScalesAndFrustum)
{
  auto r = std::make_unique<_KEVVRenderer>();
  r->fovLodScaling = 1;
  r->viewDivisor = 4.0f;
  r->currentFov = 0.5235988f;
  r->maxFov = 1.2f;
  struct Case
  {
    int32_t w, h;
    float divisor;
    int32_t rw, rh;
  } cases[] = {{3840, 2160, 1, 1920, 1080}, {200, 100, 1, 320, 160}, {3840, 2160, 2, 1920, 1080},
               {1000, 10, 1, 1000, 80},     {0, 0, 1, 80, 80}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.w);
    ClientCameraBlock b = Camera(0, 0, 0, true, 1.0f);
    b.extent[0] = c.w, b.extent[1] = c.h;
    b.divisor[0] = b.divisor[1] = c.divisor;
    _ClientView v;
    r->_SetupClientView(b, v);
    EXPECT_EQ(v.resolution[0], c.rw);
    EXPECT_EQ(v.resolution[1], c.rh);
    EXPECT_FLOAT_EQ(v.resolutionScale, float(std::max(c.rw, c.rh)) / 1920.0f);
  }
  ClientCameraBlock b = Camera(100, 0, 0, true, 2.0f);
  _ClientView v;
  r->_SetupClientView(b, v);
  const float h = 0.6f;
  EXPECT_FLOAT_EQ(v.outsideScale, std::sqrt(h));
  EXPECT_FLOAT_EQ(v.lodScale, 0.5f / std::sin(h) * 2.0f);
  EXPECT_FLOAT_EQ(v.distanceScale, 1.0f / v.lodScale);
  EXPECT_FLOAT_EQ(v.invDivisor, 0.25f);
  EXPECT_EQ(v.valid, 1u);
  // In front (along +x) inside every plane; behind and far beyond outside.
  auto inside = [&](float x, float y, float z) {
    for (const auto& p : v.planes)
      if (p[0] * x + p[1] * y + p[2] * z + p[3] < 0) return false;
    return true;
  };
  EXPECT_TRUE(inside(1000, 0, 0));
  EXPECT_TRUE(inside(1000, 200, 300));
  EXPECT_FALSE(inside(-1000, 0, 0));
  EXPECT_FALSE(inside(1000, 0, 2000)) << "outside the horizontal field of view";
  EXPECT_FALSE(inside(9.0e7f, 0, 0)) << "past the far plane";

  // Without the scaling the block's factor is the scale, and a camera far
  // outside its focus sphere keeps a finite range and inverse pixel size.
  r->fovLodScaling = 0;
  b.focusSphere[0] = 1.0e6f;
  b.focusSphere[3] = 10.0f;
  r->_SetupClientView(b, v);
  EXPECT_FLOAT_EQ(v.lodScale, 2.0f);
  EXPECT_FLOAT_EQ(v.outsideScale, 1.0f);
  EXPECT_TRUE(std::isfinite(v.focusRange[1]));
  EXPECT_TRUE(std::isfinite(v.invPixelSize));
  EXPECT_FLOAT_EQ(v.focusRange[0], 10.0f - (1.0e6f - 100.0f));
}

TEST(ClientViews, HostileCameraBlocks)
{
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  struct Case
  {
    const char* what;
    std::function<void(ClientCameraBlock&)> spoil;
    bool accepted;
  } cases[] = {
      {"NaN in the matrix", [&](ClientCameraBlock& b) { b.camera.row[1].y = nan; }, false},
      {"infinite position", [&](ClientCameraBlock& b) { b.camera.row[3].x = inf; }, false},
      {"NaN field of view", [&](ClientCameraBlock& b) { b.fov[0] = nan; }, true},
      {"huge field of view", [&](ClientCameraBlock& b) { b.fov[0] = b.fov[1] = 1.0e9f; }, true},
      {"negative extents", [&](ClientCameraBlock& b) { b.extent[0] = -5, b.extent[1] = INT32_MIN; }, true},
      {"huge extents", [&](ClientCameraBlock& b) { b.extent[0] = b.extent[1] = INT32_MAX; }, true},
      {"zero divisors", [&](ClientCameraBlock& b) { b.divisor[0] = 0, b.divisor[1] = -1; }, true},
      {"NaN level of detail", [&](ClientCameraBlock& b) { b.lodFactor = nan; }, true},
      {"infinite focus sphere", [&](ClientCameraBlock& b) { b.focusSphere[3] = inf; }, true},
  };
  auto r = std::make_unique<_KEVVRenderer>();
  r->fovLodScaling = 1;
  r->viewDivisor = 4.0f;
  r->maxFov = 1.2f;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ClientCameraBlock b = Camera(0, 0, 0, true, 1.0f);
    c.spoil(b);
    r->clientCameras[3] = b;
    r->clientViewHistory[0][3].valid = 1;
    r->_Scan();
    const _ClientView& v = r->clientViewHistory[0][3];
    EXPECT_EQ(v.valid, c.accepted ? 1u : 0u);
    if (!c.accepted) continue;
    for (float f : {v.fov[0], v.fov[1], v.lodScale, v.distanceScale, v.outsideScale, v.focusRange[0], v.focusRange[1],
                    v.pixelSize, v.invPixelSize, v.pixelSizeLevel})
      EXPECT_TRUE(std::isfinite(f)) << f;
    for (const auto& p : v.planes)
      for (float f : p) EXPECT_TRUE(std::isfinite(f));
    EXPECT_GE(v.resolution[0], 80);
    EXPECT_LE(v.resolution[0], 1920);
    EXPECT_GE(v.fov[0], 2 * 0.12217305f);
    EXPECT_LE(v.fov[0], 2 * 1.3962634f);
  }
}

TEST(ClientViews, EntityCameraRecords)
{
  auto r = std::make_unique<_KEVVRenderer>();
  const int32_t src = r->AllocSource();
  r->SetSource(src, 0, nullptr, 0, 0, KmAabbI::Empty());
  _Entity& e = *r->GetEntity(r->CreateEntity(src, 16));
  _ClientView views[64] = {};
  EXPECT_TRUE(r->_PrepareEntityCameras(e, views).IsEmpty()) << "no active camera";

  r->activeClientMask = 0b110;
  for (int c : {1, 2}) {
    views[c].valid = 1;
    views[c].camera.row[3] = {10.7f + c, -3.9f, 5.0f, 1};
    views[c].camera.row[2] = {0, 0, 1, 0};
    for (auto& p : views[c].planes) p[0] = 2, p[3] = -4; // x >= 2, not normalised
  }
  views[2].planes[4][0] = 1e-6f; // degenerate
  KmAabbI box = r->_PrepareEntityCameras(e, views);
  EXPECT_EQ(box, (KmAabbI{{11, -3, 5}, {12, -3, 5}})) << "positions truncated";
  const EntityCameraRecord& c1 = r->EntityCamera(1);
  EXPECT_EQ(c1.transformed, 0);
  EXPECT_EQ(c1.valid, 1);
  EXPECT_FLOAT_EQ(c1.dir[2], -1);
  EXPECT_FLOAT_EQ(c1.planes[0][0], 1);
  EXPECT_FLOAT_EQ(c1.planes[0][3], -2);
  const float* degenerate = r->EntityCamera(2).planes[4];
  EXPECT_EQ(degenerate[1], 1.0f);
  EXPECT_EQ(degenerate[0] + degenerate[2] + degenerate[3], 0.0f);

  // Scale 2 and translation (100, 0, 0): positions and the plane come into
  // entity space, the focus radius halves.
  TMatrix4<float> m;
  m.row[0] = {2, 0, 0, 0};
  m.row[1] = {0, 2, 0, 0};
  m.row[2] = {0, 0, 2, 0};
  m.row[3] = {100, 0, 0, 1};
  e.mTransformRec.xf.SetMatrix(1, m);
  views[1].focusSphere[0] = 120;
  views[1].planes[0][0] = 1, views[1].planes[0][3] = -2; // unit normals, as frustums give them
  views[1].focusSphere[3] = 8;
  box = r->_PrepareEntityCameras(e, views);
  EXPECT_EQ(r->EntityCamera(1).pos[0], -44); // (11.7 - 100) / 2
  EXPECT_EQ(r->EntityCamera(1).focusSphere[0], 10);
  EXPECT_EQ(r->EntityCamera(1).focusSphere[3], 4);
  EXPECT_EQ(r->EntityCamera(1).transformed, 1);
  // x >= 2 in the world is x >= -49 in entity space.
  EXPECT_NEAR(r->EntityCamera(1).planes[0][3] / r->EntityCamera(1).planes[0][0], 49.0f, 1e-3f);
}

TEST_F(ScanTest, RootGridFollowsTheCameraAndRebuildsOnlyTheEnteringPlane)
{
  // The bar is exactly 8 cells long: the grid is centred on the data.
  Frame(Camera(1000, 1000, 1000, true, 256));
  EXPECT_EQ(e->mPreparedAabb, (KmAabbI{{0, -3 * kCell, -3 * kCell}, {8 * kCell, 5 * kCell, 5 * kCell}}));
  EXPECT_EQ(r->stats.rootsSkipped, 0u);

  // One cell more and the grid follows the first camera.
  StreamInfo::Summary& si = r->GetSource(source)->sourceInfo;
  si.aabb[3] = 9 * kCell;
  Frame(Camera(4 * kCell + 10, 100, 100, true, 256));
  EXPECT_EQ(e->mPreparedAabb.min[0], 0);
  void* before[512];
  for (int i = 0; i < 512; ++i) before[i] = e->mRoots[i].node;
  LogCapture log;
  Frame(Camera(5 * kCell + 10, 100, 100, true, 256));
  EXPECT_EQ(e->mPreparedAabb.min[0], kCell);
  int kept = 0, rebuilt = 0;
  for (int i = 0; i < 512; ++i) (e->mRoots[i].node == before[i] ? kept : rebuilt)++;
  EXPECT_EQ(rebuilt, 64);
  EXPECT_EQ(kept, 448);
  EXPECT_EQ(log.Count("inconsistency"), 0u);
  for (int i = 0; i < 512; ++i) {
    const Node* n = static_cast<const Node*>(e->mRoots[i].node);
    const int32_t cx = e->mRoots[i].box.min[0] >> 16, cy = e->mRoots[i].box.min[1] >> 16,
                  cz = e->mRoots[i].box.min[2] >> 16;
    EXPECT_EQ(i, ((cz & 7) << 6) | ((cy & 7) << 3) | (cx & 7)) << "toroidal slots";
    EXPECT_EQ(n->x, e->mRoots[i].box.min[0]);
  }

  // Frozen roots keep a placed data-fitting grid still.
  si.aabb[3] = 8 * kCell;
  Frame(Camera(100, 100, 100, true, 256));
  const KmAabbI placed = e->mPreparedAabb;
  r->freezeRoots = 1;
  const uint64_t skipped = r->stats.rootsSkipped;
  si.aabb[0] = kCell; // still 8 cells, centred one cell further on
  si.aabb[3] = 9 * kCell;
  Frame(Camera(100, 100, 100, true, 256));
  EXPECT_EQ(e->mPreparedAabb, placed);
  EXPECT_EQ(r->stats.rootsSkipped, skipped + 1);
}

TEST_F(ScanTest, AnEntityWithoutADataBoxIsSkipped)
{
  std::memset(r->GetSource(source)->sourceInfo.aabb, 0, 24);
  r->GetSource(source)->sourceInfo.aabb[0] = 1; // min > max
  LogCapture log;
  kmtest::ProcessLogCapture logger;
  for (int i = 0; i < 3; ++i) Frame(Camera(100, 100, 100, true, 256));
  // A warning at most once per 15 s, to both logs.
  EXPECT_LE(log.Count("has invalid stream-info AABB -> skipping for now\n"), 1u);
  size_t warnings = 0;
  for (const auto& entry : logger.Entries())
    warnings += entry.text.find("has invalid stream-info AABB") != std::string::npos;
  EXPECT_EQ(warnings, log.Count("has invalid stream-info AABB -> skipping for now\n"));
  EXPECT_EQ(e->mScanStats[1], 0) << "no root visited";
}

TEST_F(ScanTest, HotVolumeWarningEvery2000thFailure)
{
  LogCapture log;
  // The second camera lies far outside the grid around the first.
  const KmAabbI cameras{{0, 0, 0}, {100 * kCell, 0, 0}};
  for (int i = 0; i < 100; ++i) r->Prerender(*e, cameras);
  // Data fitting the grid: no camera test at all.
  EXPECT_EQ(log.Count("Hot volume"), 0u);
  r->GetSource(source)->sourceInfo.aabb[3] = 100 * kCell;
  for (int i = 0; i < 4000; ++i) r->Prerender(*e, cameras);
  EXPECT_EQ(log.Count("Warning: _KEVVRenderer::Prerender: Hot volume extends beyond volume covered by root nodes!\n"),
            2u);
  EXPECT_EQ(log.Count("         all_cam_pos_aabb_wc=0.00,0.00,0.00..6553600.00,0.00,0.00\n"), 2u);
  EXPECT_EQ(log.Count("         all_cam_pos_aabb_wc[m]=0.00,0.00,0.00..800.00,0.00,0.00\n"), 2u);
}

TEST_F(ScanTest, RootSdpHintsAndOptimalSizes)
{
  r->rootSdpMax = 23;
  r->rootSdpMin = 13;
  r->SetEntity(uint32_t(entity), source, 0xFFFFFFFFu);
  EXPECT_EQ(e->mRootSdp, 23) << "no hint: the default root sdp";
  r->SetEntity(uint32_t(entity), source, 14);
  EXPECT_EQ(e->mRootSdp, 14);

  LogCapture log;
  const int32_t range[2] = {7, 10};
  EXPECT_EQ(r->CalculateOptimalVVEntityRootNodeSdp(KmAabbI::Empty(), range, true), -1);
  EXPECT_EQ(log.Text(), "Warning: CalculateOptimalVVEntityRootNodeSdp: Cannot calculate optimal entity root node "
                        "size because AABB is not valid\n");
  log.Clear();
  EXPECT_EQ(r->CalculateOptimalVVEntityRootNodeSdp(KmAabbI{{0, 0, 0}, {60000, 100, 100}}, range, true), 13);
  EXPECT_EQ(log.Text(), "CalculateOptimalVVEntityRootNodeSdp: Optimal entity root node calculated based on AABB as "
                        "follows:\n    in: geomSize=60000 RAST-mSDP-range=-6..-3 root-mSDP-hints=0..10\n   out: "
                        "safe->better->optimal mSDP: 1 -> 0 -> 0\n");
  struct Case
  {
    KmAabbI box;
    int32_t hi, rootMax, want;
  } cases[] = {
      {{{0, 0, 0}, {100, 100, 100}}, 10, 23, 11},          // small data: the R-atom range decides
      {{{0, 0, 0}, {1 << 20, 10, 10}}, 10, 23, 17},        // 8 cells of 2^17
      {{{0, 0, 0}, {(1 << 20) + 1, 10, 10}}, 10, 23, 18},  // one voxel more: the next size
      {{{0, 0, 0}, {1 << 24, 10, 10}}, 10, 20, 20},        // capped at the default root sdp
  };
  for (const Case& c : cases) {
    r->rootSdpMax = c.rootMax;
    const int32_t rr[2] = {0, c.hi};
    EXPECT_EQ(r->CalculateOptimalVVEntityRootNodeSdp(c.box, rr, false), c.want) << c.box.max[0];
  }
}

TEST_F(ScanTest, RefinesTowardsTheCameraAndCollapsesBehindIt)
{
  // At the -x end, looking along the bar.
  Frame(Camera(kCell / 2, kCell / 4, kCell / 2, true, 256));
  EXPECT_EQ(FinestIn(0, kCell), 12) << "terminal nodes around the camera";
  EXPECT_GE(FinestIn(6 * kCell, 8 * kCell), 14) << "coarse far away";
  // The empty upper half holds no children: their bits are set instead.
  Node* s15 = NodeAt(15, 100, 100, 100);
  ASSERT_NE(s15, nullptr);
  ASSERT_EQ(s15->parent->Sdp(), 16);
  EXPECT_EQ(s15->parent->EmptyChildMask(), 0b11001100) << "the root's upper half in y";
  EXPECT_EQ(NodeAt(15, 100, kCell / 2 + 100, 100), nullptr);
  EXPECT_GT(r->stats.emptyChildren, 0u);
  const Node* near = NodeAt(12, kCell / 2, kCell / 4, kCell / 2);
  ASSERT_NE(near, nullptr);
  EXPECT_EQ(near->EmptyChildMask(), 255);
  EXPECT_NE(near->belongsToCamMask & 1, 0u);
  EXPECT_NE(r->nodeMan.GetNodeCameraRecord(near, 0), nullptr);
  EXPECT_EQ(near->Priority(), near->RawPriority());
  EXPECT_EQ(s15->Priority(), 2u) << "children of supernodes have priority 2";

  // The load phase fills them; the camera goes to the far end.
  LoadAll();
  const uint32_t oldRegion = CountIn(0, 2 * kCell);
  Frame(Camera(8 * kCell - kCell / 2, kCell / 4, kCell / 2, false, 256));
  EXPECT_LT(CountIn(0, 2 * kCell), oldRegion / 2);
  EXPECT_GE(FinestIn(0, kCell), 14) << "the old neighbourhood collapsed";
  EXPECT_EQ(FinestIn(7 * kCell, 8 * kCell), 12) << "the new one refined";
  const Node* old = NodeAt(14, kCell / 2, kCell / 4, kCell / 2);
  ASSERT_NE(old, nullptr);
  EXPECT_EQ(old->Status(), NODE_STATUS_INVALIDATED) << "back to be loaded at its own level";
  EXPECT_NE(old->visitFlags & Node::kVisitCoarse, 0u);

  // An invisible entity is scanned once more, collapsing it, then skipped.
  LoadAll();
  e->mRenderFlags &= ~4;
  Frame(Camera(8 * kCell - kCell / 2, kCell / 4, kCell / 2, false, 256));
  EXPECT_NE(e->mFlags & _Entity::kInvisible, 0u);
  EXPECT_GE(FinestIn(0, 8 * kCell), 14);
  const uint16_t visits = e->mScanStats[2];
  EXPECT_GT(visits, 0);
  Frame(Camera(8 * kCell - kCell / 2, kCell / 4, kCell / 2, false, 256));
  EXPECT_EQ(e->mScanStats[2], 0) << "skipped";
  e->mRenderFlags |= 4;
  Frame(Camera(8 * kCell - kCell / 2, kCell / 4, kCell / 2, false, 256));
  EXPECT_EQ(e->mFlags & _Entity::kInvisible, 0u);
  EXPECT_EQ(FinestIn(7 * kCell, 8 * kCell), 12);
}

TEST_F(ScanTest, MetricVerdictsAndPrioritiesOnBothSides)
{
  // The camera inside the chain of nodes around p: D = 0, so a node's metric
  // is sdp - 6 + detailDelta. Build the chain, load it, then judge the sdp-14
  // node (whose parent is not a supernode) at chosen metrics.
  const int32_t p[3] = {3 * kCell + 1000, 1000, 1000};
  const ClientCameraBlock cam = Camera(float(p[0]), float(p[1]), float(p[2]), true, 1);
  struct Case
  {
    float m;
    uint32_t priority;
    int32_t server, client; // 0 keep, 1 refine, 2 collapse
  } cases[] = {
      {0.0f, 127, 1, 1},   {1.0f, 114, 1, 1},   {-1.0f, 140, 0, 0},  {-1.5f, 146, 0, 2},
      {-2.5f, 159, 2, 2},  {12.0f, 3, 1, 1},    {-9.97f, 254, 2, 2}, {-12.0f, 254, 2, 2},
  };
  for (int side = 0; side < 2; ++side)
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(side) + " " + std::to_string(c.m));
      r->clientStreaming = 0;
      Frame(cam, 8.0f);
      LoadAll();
      Node* n = NodeAt(14, p[0], p[1], p[2]);
      ASSERT_NE(n, nullptr);
      ASSERT_NE(n->child[0], nullptr);
      r->clientStreaming = uint8_t(side);
      Frame(cam, c.m - 8.0f);
      n = NodeAt(14, p[0], p[1], p[2]);
      ASSERT_NE(n, nullptr);
      EXPECT_EQ(n->RawPriority(), c.priority);
      const int32_t want = side ? c.client : c.server;
      EXPECT_EQ((n->refineMask & 1) != 0, want == 1);
      EXPECT_EQ(n->child[0] == nullptr, want == 2) << "a collapse returns the subtree";
      EXPECT_EQ(n->Status(), want == 2 ? NODE_STATUS_INVALIDATED : NODE_STATUS_DATA);
      EXPECT_EQ((n->coarseMask & 1) != 0, c.m < -1.0f);
      EXPECT_EQ(n->outsideMask, 0u);
    }
}

TEST_F(ScanTest, StatusChangesDuringTheWalk)
{
  const ClientCameraBlock cam = Camera(kCell / 2, kCell / 4, kCell / 2, true, 256);
  Frame(cam);
  LoadAll();
  Node* n = NodeAt(12, kCell / 2, kCell / 4, kCell / 2);
  ASSERT_NE(n, nullptr);
  // The entity's time leaves the node's state: back to INVALIDATED.
  n->stateIdx = 0, n->stateBegin = 0, n->stateEnd = 10;
  e->mPlayback.mode = Playback::MODE_CLAMP;
  e->mPlayback.kind = Playback::KIND_FIXED;
  e->mPlayback.period = 500;
  e->mPlayback.param = 0.0f;
  Frame(cam);
  EXPECT_EQ(e->mPlayback.currentTime, 500);
  EXPECT_EQ(n->Status(), NODE_STATUS_INVALIDATED);
  EXPECT_EQ(n->stateIdx, -2);

  // A data node whose eight children are all empty becomes terminal.
  Node* s13 = n->parent;
  s13->SetStatusBits(NODE_STATUS_NON_TERM_DATA);
  for (int i = 0; i < 8; ++i)
    if (s13->child[i]) s13->child[i]->SetStatusBits(NODE_STATUS_EMPTY);
  const uint32_t count = NodeCount();
  Frame(cam);
  EXPECT_EQ(s13->Status(), NODE_STATUS_TERM_DATA);
  EXPECT_EQ(s13->EmptyChildMask(), 255);
  EXPECT_LT(NodeCount(), count) << "EMPTY children are cleaned up by their parent's visit";
  for (Node* c : s13->child) EXPECT_EQ(c, nullptr);
}

TEST_F(ScanTest, ClientMarks)
{
  r->clientStreaming = 1;
  _Source* s = r->GetSource(source);
  s->emptyMarks.Setup(32, true, true, 0.8f, 0.3f);
  s->emptyMarks.Resize(32);
  s->noSurfaceMarks.Setup(32, true, true, 0.8f, 0.3f);
  s->noSurfaceMarks.Resize(32);
  // The root cell at the origin: child 1 (x half) is marked empty, child 0
  // has no surface.
  s->emptyMarks.InsertHead(_RAtomPos(uint32_t(entity), 1 << 15, 0, 0, 15, _KEVVRenderer::kDbUserWord));
  s->noSurfaceMarks.InsertHead(_RAtomPos(uint32_t(entity), 0, 0, 0, 15, _KEVVRenderer::kDbUserWord));
  const ClientCameraBlock cam = Camera(kCell / 2, kCell / 4, kCell / 2, true, 256);
  Frame(cam);
  const Node* root = nullptr;
  for (auto& slot : e->mRoots)
    if (slot.box.min[0] == 0 && slot.box.min[1] == 0 && slot.box.min[2] == 0) root = static_cast<Node*>(slot.node);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->child[1], nullptr) << "a child marked empty is not made";
  EXPECT_NE(root->EmptyChildMask() & 2, 0);
  ASSERT_NE(root->child[0], nullptr);
  EXPECT_EQ(root->child[0]->Status(), NODE_STATUS_DATA) << "no surface: loaded, with nothing to draw";
  ASSERT_NE(root->child[5], nullptr);
  EXPECT_EQ(root->child[5]->Status(), NODE_STATUS_INVALIDATED);
  // INVALIDATED children of a client are not refined until the server's data comes.
  ASSERT_NE(root->child[4], nullptr);
  EXPECT_EQ(root->child[4]->Status(), NODE_STATUS_INVALIDATED);
  for (const Node* c : root->child[4]->child) EXPECT_EQ(c, nullptr);
  // A mark arriving for an existing node empties it and its parent's bit.
  s->emptyMarks.InsertHead(_RAtomPos(uint32_t(entity), 0, 0, 1 << 15, 15, _KEVVRenderer::kDbUserWord));
  s->noSurfaceMarks.InsertHead(_RAtomPos(uint32_t(entity), 1 << 15, 0, 1 << 15, 15, _KEVVRenderer::kDbUserWord));
  Frame(cam);
  EXPECT_EQ(root->child[5]->Status(), NODE_STATUS_DATA);
  EXPECT_EQ(root->child[5]->timelineIdx, -2) << "the time fields are reset";
  EXPECT_EQ(root->child[5]->stateBegin, -1);
  ASSERT_NE(root->child[4], nullptr) << "a client keeps EMPTY nodes";
  EXPECT_EQ(root->child[4]->Status(), NODE_STATUS_EMPTY);
  EXPECT_NE(root->EmptyChildMask() & 16, 0);
}

} // namespace

TEST_F(ScanTest, TheDistanceQueryIsAnsweredByTheScan)
{
  const ClientCameraBlock cam = Camera(kCell / 2, kCell / 4, kCell / 2, true, 256);
  Frame(cam);
  EXPECT_EQ(r->distanceQueryResult.bestEntity, 0xFFFFFFFFu) << "no query placed: the probe stays off";

  // A probe point above the bar (y > kCell), a sphere reaching down into it.
  auto& q = r->distanceQuery;
  const float p[3] = {float(kCell / 2), float(2 * kCell), float(kCell / 2)};
  std::copy(p, p + 3, q.pointA);
  std::copy(p, p + 3, q.pointB);
  q.radius = float(kCell) * 1.5f;
  q.smallestNode = 0;
  Frame(cam);
  const _NearestNodeProbe& res = r->distanceQueryResult;
  ASSERT_EQ(res.bestEntity, uint32_t(entity));
  EXPECT_FLOAT_EQ(res.bestDistance, float(kCell)) << "straight down to the bar's top face";
  EXPECT_FLOAT_EQ(res.bestPoint[1], float(kCell));

  // Only nodes at least smallestNode metres big are offered: none is that big.
  q.smallestNode = float(1 << 20) / 8192.0f;
  Frame(cam);
  EXPECT_EQ(r->distanceQueryResult.bestEntity, 0xFFFFFFFFu);

  // Hostile values switch it off for the frame.
  q.smallestNode = 0;
  q.radius = std::nanf("");
  Frame(cam);
  EXPECT_EQ(r->distanceQueryResult.bestEntity, 0xFFFFFFFFu);
  q.radius = -1;
  Frame(cam);
  EXPECT_EQ(r->distanceQueryResult.bestEntity, 0xFFFFFFFFu);
}

// A client throttled at state 3 gets its invalidated nodes 4 metric units
// later (about 51 priority steps); loaded nodes and other clients do not.
TEST_F(ScanTest, AThrottledClientsInvalidatedNodesArePenalised)
{
  const int32_t p[3] = {3 * kCell + 1000, 1000, 1000};
  const ClientCameraBlock cam = Camera(float(p[0]), float(p[1]), float(p[2]), true, 1);
  Frame(cam, -8.0f);
  LoadAll();
  Node* n = NodeAt(14, p[0], p[1], p[2]);
  ASSERT_NE(n, nullptr);
  n->SetStatusBits(NODE_STATUS_INVALIDATED);
  Frame(cam, -8.0f);
  n = NodeAt(14, p[0], p[1], p[2]);
  ASSERT_NE(n, nullptr);
  ASSERT_EQ(n->Status(), NODE_STATUS_INVALIDATED);
  const uint32_t free = n->RawPriority();
  EXPECT_EQ(free, 127u);
  const uint64_t visits = r->nodeVisits;
  EXPECT_GT(visits, 0u);
  Frame(cam, -8.0f);
  EXPECT_EQ(r->nodeVisits, visits) << "the visit count is one scan's";
  n = NodeAt(14, p[0], p[1], p[2]);
  r->streaming.clients[0].SetThrottling(3, 1.0f, 0);
  const uint64_t penalties = r->stats.throttlePenalties;
  Frame(cam, -8.0f);
  n = NodeAt(14, p[0], p[1], p[2]);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->RawPriority(), free + 51u);
  EXPECT_GT(r->stats.throttlePenalties, penalties);
  // A client renderer takes no penalty.
  r->clientStreaming = 1;
  Frame(cam, -8.0f);
  n = NodeAt(14, p[0], p[1], p[2]);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->RawPriority(), free);
  r->clientStreaming = 0;
  r->streaming.clients[0].SetThrottling(0, 1.0f, 0);
}

// The pixel size at the focus distance is taken over the renderer's viewport.
TEST(ClientViews, PixelSizeOverTheViewport)
{
  auto r = std::make_unique<_KEVVRenderer>();
  r->fovLodScaling = 1;
  ClientCameraBlock b = Camera(0, 0, 0, true, 1.0f);
  b.extent[0] = 3840, b.extent[1] = 2160;
  b.fov[0] = b.fov[1] = 1.5707964f;
  b.focusSphere[0] = 8192.0f * 100;
  b.focusSphere[3] = 8192.0f * 200; // r - d = 100 m
  r->viewportSize[0] = 1000, r->viewportSize[1] = 500;
  _ClientView v;
  r->_SetupClientView(b, v);
  EXPECT_NEAR(v.pixelSize, 8192.0f * 100 / 1000, 1.0f) << "the narrower of the two over the viewport";
  EXPECT_EQ(v.resolution[0], 1920);
  r->viewportSize[0] = r->viewportSize[1] = 0;
  r->_SetupClientView(b, v);
  EXPECT_TRUE(std::isfinite(v.pixelSize));
  EXPECT_TRUE(std::isfinite(v.pixelSizeLevel));
}
