// A server-side renderer streaming a KEVV world to a client-side renderer in
// the same process, the actions handed over through the server's action list.
#include "kmRendScene/kmRendChangeDetector.h"
#include "kmRendScene/kmRendKEVV.h"
#include "kmRendScene/kmRendStateData.h"
#include "kmRendScene/kmRendVScene.h"

#include "RendTestSupport.h"

#include "kmRendScene/Tools/KevvWriter.h"
#include "kmRendScene/kmRendTimelineFile.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <tuple>
#include <vector>

using namespace KERendVolume;

namespace {

constexpr int32_t kCell = 1 << 16;
// Accepts every upload with 0 and stores nothing, so LoadRenderData can take nodes through their
// whole loading path without a graphics device.
struct NullUploader : Uploader
{
  int32_t UploadTSegm(uint32_t, int32_t, int32_t, int32_t, int32_t, uint32_t, const void*) override { return 0; }
  int32_t UploadGElms(uint32_t, uint32_t, uint32_t, const void*, void*, uint32_t) override { return 0; }
};

using PosKey = std::tuple<int32_t, int32_t, int32_t, int32_t, uint32_t, uint64_t>;
// Turns an R-atom key into an ordered value, so that keys can be kept in a std::set and whole sets
// compared. All of the position, level, entity and user word take part: two states of the same
// node are different keys.
PosKey Tuple(const _RAtomPos& k) { return {k.x, k.y, k.z, k.level, k.GetEntityId(), k.user}; }

// Flattens a mark table by following the chain of each bucket, which makes two tables comparable
// whatever their bucket order.
std::set<PosKey> Contents(const RASTHashTable& t, int32_t entity = -1)
{
  std::set<PosKey> out;
  for (uint32_t b = 0; b < t.bucketCount; ++b)
    for (auto* e = t.buckets[b]; e; e = e->next) {
      _RAtomPos k = e->value;
      // The client files its marks under its own entity index. Writing the server's index into the
      // copied key lets the two sides be compared; with -1 the keys stay as they are.
      if (entity >= 0) k.SetEntityId(uint32_t(entity));
      out.insert(Tuple(k));
    }
  return out;
}

// One root cell of timelines of sdp 13 to 15 (the upper half of y holds none)
// with one state [0, 1000) each; the server's own camera in slot 0 and the
// client's in slot 1.
class StreamPair : public ::testing::Test
{
protected:
  void SetUp() override
  {
    std::vector<kevvwrite::Timeline> tls;
    for (int32_t sdp = 13; sdp <= 15; ++sdp) {
      // Nodes per axis of the root cell: 8 at sdp 13, 4 at 14 and 2 at 15. With half of them in y
      // that makes 256, 32 and 4 timelines.
      const int32_t n = 1 << (16 - sdp);
      for (int32_t x = 0; x < n; ++x)
        for (int32_t y = 0; y < std::max(1, n / 2); ++y)
          for (int32_t z = 0; z < n; ++z) {
            kevvwrite::Timeline t;
            // Level counts from the finest sdp, so 13 to 15 become 0 to 2, the same range as
            // mSdpMin and mSdpMax below.
            t.x = x, t.y = y, t.z = z, t.level = int8_t(sdp - 13);
            kevvwrite::State st;
            st.begin = 0, st.end = 1000;
            st.res = 32, st.bits = 8, st.format = 0;
            st.tsegms.assign(32 * 32, uint8_t(x + y));
            // Every fourth finest node carries tsegms but no geometry.
            const bool bare = sdp == 13 && (x + y + z) % 4 == 0;
            for (uint32_t i = 0; i < (bare ? 0u : 40u); ++i) st.gelms.push_back(uint64_t(i + 1) << 40);
            t.states.push_back(std::move(st));
            tls.push_back(std::move(t));
          }
    }
    stream = std::make_unique<_StreamRec>();
    const std::string path = dir.File("world.kevv", kevvwrite::Placement1File(tls, TIMING_US, 1000));
    ASSERT_EQ(OpenFile(*stream, path.c_str(), STREAM_READ_FILE, 0, 0), 0);
    // The header can be read only from a stream that was opened, and the source set up below
    // refers to this record.
    ASSERT_EQ(_LoadFileHeader(*stream, 0, 0), 0);
    scene = std::make_unique<_KmRendVScene>();
    scene->tsegmMan.AddMat(5, TEXTURE_RGBA8888, {8192, 8192, 1}, {64, 64, 1});
    scene->quadBuffers.SetDefaults();
    ASSERT_EQ(scene->quadBuffers.AllocBuffers(int64_t(256) * 1024 * 8, false), 0);

    server = std::make_unique<_KEVVRenderer>();
    _KEVVRenderer& r = *server;
    r.Init(nullptr, 0); // the change detector
    // The context is held by the server from here on, and the frames load their tsegms and quads
    // into its managers.
    r.SetRenderContext(scene.get());
    r.serverStreaming = 1;
    r.rootSdpMax = 16;
    r.fovLodScaling = 1;
    r.viewDivisor = 4.0f;
    r.outsideFactor = 5.0f;
    r.currentFov = 0.5235988f;
    r.maxFov = 1.2f;
    source = r.AllocSource();
    r.SetSource(source, stream.get(), 0, 0, 1);
    // The summary is written by hand and has to agree with the timelines above: levels 0 to 2,
    // times 0 to 1000 and one root cell as the box.
    StreamInfo::Summary& si = r.GetSource(source)->sourceInfo;
    si.timingMode = TIMING_US;
    si.timeFrom = 0;
    si.timeTo = 1000;
    si.mSdpMin = 0;
    si.mSdpMax = 2;
    const int32_t box[6] = {0, 0, 0, kCell, kCell, kCell};
    std::memcpy(si.aabb, box, sizeof box);
    entity = r.CreateEntity(source, 16);
    ASSERT_GE(entity, 0);
    r.GetEntity(entity)->SetAabb({{0, 0, 0}, {kCell, kCell, kCell}});

    ClientCameraBlock b{};
    b.valid = 1;
    b.drawing = 1;
    b.camera.row[0] = {0, 0, 1, 0};
    b.camera.row[1] = {0, 1, 0, 0};
    b.camera.row[2] = {-1, 0, 0, 0};
    // In the middle of the cell in x and z, and at a quarter in y, which is the middle of the half
    // that holds timelines.
    b.camera.row[3] = {kCell / 2, kCell / 4, kCell / 2, 1};
    b.fov[0] = 1.2f, b.fov[1] = 0.7f;
    b.lodFactor = 256;
    b.extent[0] = 1920, b.extent[1] = 1080;
    b.divisor[0] = b.divisor[1] = 1;
    const uint32_t slots[] = {0, 1};
    const uint64_t gids[] = {uint64_t(-2), 7};
    r.streaming.AddClients(slots, gids, 2, &b);

    client = std::make_unique<_KEVVRenderer>();
    client->clientStreaming = 1;
  }

  // The server's frame, then everything queued for slot 1 handed to the client.
  std::vector<StreamAction> Frame()
  {
    // The steps depend on each other: the scan chooses the nodes, LoadRenderData fills them and
    // queues their actions, and the completion is queued last, so that it closes the client's list
    // for the frame.
    _KEVVRenderer& r = *server;
    ++frame;
    r.StartFrame(frame, frame * 16666);
    r._Scan();
    r.LoadRenderData(&up);
    r._QueueFrameCompleted(true);
    std::vector<StreamAction> sent;
    for (uint32_t j = 0; j < r.streaming.ClientActionCount(1); ++j) {
      // Copied before the queue is cut back below, because the tests look through the returned
      // actions after the server has dropped them.
      sent.push_back(*r.streaming.ClientActionAt(1, j));
      client->ReceiveStreamAction(sent.back(), 7);
    }
    EXPECT_EQ(r.streaming.ClientActionCount(0), 0u) << "the server's own camera is not a live client";
    // Only what was just handed over is dropped. If it stayed queued, the next frame would send it
    // again.
    r.streaming.DropSentActions(1, r.streaming.ClientActionCount(1));
    return sent;
  }

  rendtest::TempDir dir;
  std::unique_ptr<_StreamRec> stream;
  std::unique_ptr<_KmRendVScene> scene; // outlives both renderers
  std::unique_ptr<_KEVVRenderer> server, client;
  NullUploader up;
  int32_t source = -1, entity = -1;
  uint64_t frame = 0;
};

// Runs 30 frames, the first 8 throttled, and checks each list for order, budget and repeats.
// Afterwards it compares the client's entity, maps and marks with what the server believes it has
// sent.
TEST_F(StreamPair, StreamsWithinBudgetsAndKeepsMarksAndMapsInStep)
{
  std::set<PosKey> rendered;
  uint32_t nosurf = 0, frames = 0, full = 0;
  bool sawInfo = false;
  // Throttled while the world loads (30 nodes a frame), so that later frames
  // have more candidates than the client's minimum.
  server->streaming.clients[1].SetThrottling(3, 1.0f, 0);
  for (int f = 0; f < 30; ++f) {
    // Releases the client in frame 8, when enough nodes have loaded for the minimum of 40 to be
    // the limit. The same frame prints the preparation statistics, which have to name that 40.
    if (f == 8) server->streaming.clients[1].SetThrottling(0, 1.0f, 0);
    server->printFrameNodePrepStats = f == 8;
    rendtest::LogCapture log;
    const std::vector<StreamAction> sent = Frame();
    if (f == 8) {
      EXPECT_EQ(log.Count("RASTS of 40)) \n"), 1u) << log.Text();
    }
    // The emptiness test comes first because back() must not be called on an empty list.
    EXPECT_EQ(!sent.empty() && sent.back().kind == FRAME_COMPLETED, f >= 8) << "not while throttled";
    uint32_t ra = 0;
    for (const StreamAction& a : sent) {
      if (a.kind == SOURCE_INFO || a.kind == ENTITY_INFO) {
        // The client resolves an R-atom's entity through its map, so the infos that fill the map
        // have to come first.
        EXPECT_EQ(ra, 0u) << "info before the first R-atom";
        EXPECT_EQ(f, 0) << "info is sent once, also to a throttled client";
        sawInfo = true;
      }
      if (a.kind == RA_RENDER) {
        EXPECT_GE(f, 8) << "nothing for a throttled client";
        ++ra;
        // insert reports false for a key that is already there, which is how a repeat in any of
        // the frames is noticed.
        EXPECT_TRUE(rendered.insert(Tuple(a.ra.pos)).second) << "each R-atom at most once per client";
        // The low half holds the state's begin, 0, and the high half its end, 1000.
        EXPECT_EQ(a.ra.pos.user, uint64_t(1000) << 32) << "the state's time range as the user word";
      }
      nosurf += a.kind == MARK_NOSURF;
    }
    EXPECT_LE(ra, 40u) << "minimum 40 and a byte budget of 0, no priority-1 nodes";
    // Counts the frames that reached the limit exactly. Without at least one, the check for at
    // most 40 would pass just because there was little to send.
    full += ra == 40;
    frames += ra > 0;
  }
  EXPECT_TRUE(sawInfo);
  EXPECT_GT(full, 0u) << "some frame had more candidates than the minimum";
  EXPECT_GT(frames, 1u);
  EXPECT_GT(rendered.size(), 100u);
  // These are the nodes SetUp gave no gelms: finest level, with x + y + z a multiple of 4. Node
  // (1, 1, 2) is one of them, (1, 1, 1) is not.
  for (const PosKey& k : rendered)
    EXPECT_FALSE(std::get<3>(k) == 0 && (std::get<0>(k) + std::get<1>(k) + std::get<2>(k)) % 4 == 0)
        << "a node without geometry is never streamed as an R-atom";

  // The client mirrors the entity under its own index.
  const int32_t c = client->streaming.entityMap.GetClientIdx(entity);
  ASSERT_GE(c, 0);
  EXPECT_EQ(client->streaming.entityMap.GetServerIdx(c), entity);
  const _Entity* ce = client->GetEntity(c);
  const _Entity* se = server->GetEntity(entity);
  ASSERT_NE(ce, nullptr);
  EXPECT_EQ(ce->mBounds.aabb, se->mBounds.aabb);
  EXPECT_EQ(ce->mRootSdp, se->mRootSdp);
  EXPECT_EQ(ce->mNodeSdpMin, se->mNodeSdpMin);
  EXPECT_EQ(ce->mNodeSdpMax, se->mNodeSdpMax);
  const int32_t cs = client->streaming.sourceMap.GetClientIdx(source);
  ASSERT_EQ(cs, ce->mSourceId);

  // Both sides hold the same marks.
  const _Source* s = client->GetSource(cs);
  const _ClientStreamRec& mirror = server->streaming.clients[1];
  EXPECT_GT(mirror.noSurfaceMarks.count, 0u) << "through the parents' child codes and MARK_NOSURF (" << nosurf << ")";
  // The server's record of the client's marks decides what is sent next. If it drifted from the
  // client's own table, marks would be missing there or stay for good.
  EXPECT_EQ(Contents(s->emptyMarks, entity), Contents(mirror.emptyMarks));
  EXPECT_EQ(Contents(s->noSurfaceMarks, entity), Contents(mirror.noSurfaceMarks));

  // Every streamed node carries the client's bit.
  uint32_t marked = 0;
  // Held in a std::function because the lambda has to call itself.
  std::function<void(const _RendKEVVGraphNode*)> walk = [&](const _RendKEVVGraphNode* n) {
    if (!n) return;
    // Bit 1 belongs to client slot 1. Bit 0 is slot 0, the server's own camera, to which nothing
    // is streamed.
    marked += (n->streamedToMask >> 1) & 1;
    EXPECT_EQ(n->streamedToMask & 1, 0u);
    for (const auto* ch : n->child) walk(ch);
  };
  for (const _RootSlot& slot : se->mRoots) walk(static_cast<const _RendKEVVGraphNode*>(slot.node));
  EXPECT_GE(marked, rendered.size());
}


// First shows that nothing flows without a bubble, then places one and checks that each node sent
// afterwards touches it.
TEST_F(StreamPair, ABubbleRaisesTheNodesItTouchesToPriorityOne)
{
  // With no minimum and no byte budget only forced (priority-1) candidates go.
  server->streaming.clients[1].minRAtomsPerFrame = 0;
  // Runs the given number of frames and gathers the keys of the R-atoms sent in them.
  const auto rendered = [&](int frames) {
    std::set<PosKey> out;
    for (int f = 0; f < frames; ++f)
      for (const StreamAction& a : Frame())
        if (a.kind == RA_RENDER) out.insert(Tuple(a.ra.pos));
    return out;
  };
  EXPECT_TRUE(rendered(4).empty());
  PlayerBubble b{};
  // The start point, the axis, the length 100 and the radius 2000, as the bounds below use them:
  // from (16384, 8192, 16384) along x.
  const float capsule[8] = {kCell / 4, kCell / 8, kCell / 4, 1, 0, 0, 100, 2000};
  const float still[3] = {0, 0, 0};
  b.AddShape(capsule, still, 64);
  server->ReceivePlayerBubbleOnServer(1, b);
  const std::set<PosKey> near = rendered(12);
  ASSERT_FALSE(near.empty());
  for (const PosKey& k : near) {
    // Each streamed node's box touches the capsule grown by its radius.
    const int32_t size = 1 << (std::get<3>(k) + 13);
    const int32_t lo[3] = {std::get<0>(k) * size, std::get<1>(k) * size, std::get<2>(k) * size};
    for (int a = 0; a < 3; ++a) {
      // In x the grown capsule reaches from 14384 to 18484. At level 0 index 1 covers 8192 to
      // 16384 and touches it, while index 3 starts at 24576 and would fail.
      const float c0 = capsule[a] - capsule[7], c1 = capsule[a] + capsule[3 + a] * capsule[6] + capsule[7];
      EXPECT_LE(float(lo[a]), std::max(c0, c1)) << a;
      EXPECT_GE(float(lo[a] + size), std::min(c0, c1)) << a;
    }
  }
}

// Visits a node before its children and accepts null, so empty root slots and missing children
// need no test at the call. The children are read after f returns, so f must not free the node.
void Walk(_RendKEVVGraphNode* n, const std::function<void(_RendKEVVGraphNode*)>& f)
{
  if (!n) return;
  f(n);
  for (auto* c : n->child) Walk(c, f);
}

// Takes a picture of all node states, invalidates a box, and compares three things with it: the
// node states, the removals queued for the client, and the marks on both sides. At the end the
// nodes have to load and stream again.
TEST_F(StreamPair, AnInvalidatedBoxDropsExactlyTheNodesThatShowItOnBothSides)
{
  for (int f = 0; f < 12; ++f) Frame();
  const KmAabbI region{{24576, 8192, 24576}, {40960, 24576, 40960}}; // around the camera
  // Half-open boxes have to overlap on all three axes. A node from 16384 to 24576 in x ends where
  // the region starts and is left out; its neighbour from 24576 to 32768 is in.
  const auto inRegion = [&](const _RendKEVVGraphNode* n) {
    const int32_t size = 1 << n->Sdp();
    const KmAabbI b{{n->x, n->y, n->z}, {n->x + size, n->y + size, n->z + size}};
    for (int a = 0; a < 3; ++a)
      if (!(b.min[a] < region.max[a] && region.min[a] < b.max[a])) return false;
    return true;
  };
  // Keyed by the node's address, which relies on invalidation changing nodes in place and not
  // freeing them.
  std::map<_RendKEVVGraphNode*, uint32_t> before;
  std::set<PosKey> expected;
  _Entity& se = *server->GetEntity(entity);
  for (_RootSlot& slot : se.mRoots)
    Walk(static_cast<_RendKEVVGraphNode*>(slot.node), [&](_RendKEVVGraphNode* n) {
      before[n] = n->Status();
      // Keys are built ahead of the call, from the state range the nodes have while they are
      // streamed: begin in the low half of the user word, end in the high half.
      if (n->HasDataStatus() && inRegion(n))
        expected.insert(Tuple(_RAtomPos(uint32_t(entity), n->x, n->y, n->z, uint8_t(n->Sdp()),
                                        uint64_t(uint32_t(n->stateBegin)) | uint64_t(uint32_t(n->stateEnd)) << 32)));
    });
  // These two bounds make sure the region hits something yet leaves more than half of the nodes
  // alone, so that the comparison can fail in both directions.
  ASSERT_GT(expected.size(), 3u);
  ASSERT_LT(expected.size(), before.size() / 2);

  // On a client, and with masks that select no source, nothing changes.
  const uint64_t none[2] = {~uint64_t(0), ~uint64_t(1)};
  const uint64_t stream0[2] = {0, 1};
  client->InvalidateEntityData(region, 0, stream0, 3, true);
  server->InvalidateEntityData(region, 0, none, 3, true);
  for (auto& [n, status] : before) ASSERT_EQ(n->Status(), status);
  ASSERT_EQ(server->streaming.ClientActionCount(1), 0u);

  server->InvalidateEntityData(region, 0, stream0, 3, true);
  for (auto& [n, status] : before) {
    // Only nodes that hold a settled result are reset: empty, standby, or the data states from
    // NODE_STATUS_TERM_DATA up. Nodes in any other state keep it even inside the region.
    const bool hit = inRegion(n) && (status == NODE_STATUS_EMPTY || status == NODE_STATUS_STANDBY ||
                                     status >= NODE_STATUS_TERM_DATA);
    EXPECT_EQ(n->Status(), hit ? NODE_STATUS_INVALIDATED : status);
  }
  std::set<PosKey> removed;
  for (uint32_t j = 0; j < server->streaming.ClientActionCount(1); ++j) {
    const StreamAction& a = *server->streaming.ClientActionAt(1, j);
    // Other kinds, such as changes to marks, may be queued in between and are not part of this
    // comparison.
    if (a.kind != RA_REMOVE) continue;
    if (a.ra.pos.user == _KEVVRenderer::kDbUserWord) {
      // The cleared empty-child marks below the finest level.
      EXPECT_EQ(a.ra.pos.level, -1);
      continue;
    }
    removed.insert(Tuple(a.ra.pos));
  }
  EXPECT_EQ(removed, expected) << "one removal for each invalidated node, under the key it was sent with";

  // The client drops their marks; both sides stay in step, and the nodes come back.
  for (uint32_t j = 0; j < server->streaming.ClientActionCount(1); ++j)
    client->ReceiveStreamAction(*server->streaming.ClientActionAt(1, j), 7);
  // Already delivered by hand above, so the list is emptied before Frame would deliver it a second
  // time.
  server->streaming.ClearAllActions();
  const _Source* cs = client->GetSource(client->streaming.sourceMap.GetClientIdx(source));
  EXPECT_EQ(Contents(cs->noSurfaceMarks, entity), Contents(server->streaming.clients[1].noSurfaceMarks));
  EXPECT_EQ(Contents(cs->emptyMarks, entity), Contents(server->streaming.clients[1].emptyMarks));
  std::set<PosKey> again;
  for (int f = 0; f < 12; ++f)
    for (const StreamAction& a : Frame())
      if (a.kind == RA_RENDER && expected.count(Tuple(a.ra.pos))) again.insert(Tuple(a.ra.pos));
  EXPECT_FALSE(again.empty()) << "rebuilt nodes are streamed again";
}

// Each node invalidation asks the change detector first; the statistics of the
// matching entities are printed for the frames the limit leaves, also of one
// whose box the region misses.
TEST_F(StreamPair, InvalidationAsksTheChangeDetectorAndPrintsTheNodeStatistics)
{
  for (int f = 0; f < 12; ++f) Frame();
  RAtomChangeDetector* cd = server->ChangeDetector();
  ASSERT_NE(cd, nullptr);
  // A minimal source description on the stack. The detector gets only its address, so it is taken
  // away again before the test returns.
  RAtomChangeDetector::SourceDesc desc;
  desc.id = 0;
  desc.count = 1;
  cd->source = &desc;
  const KmAabbI region{{24576, 8192, 24576}, {40960, 24576, 40960}};
  // Starts two cells out in x, while the entity's box ends after one.
  const KmAabbI beside{{2 * kCell, 0, 0}, {3 * kCell, kCell, kCell}};
  const uint64_t stream0[2] = {0, 1};
  struct Case
  {
    const char* what;
    // A reference and not a copy, so the check below can compare addresses to tell whether a case
    // uses the region that meets the box.
    const KmAabbI& region;
    // Cast to uint16_t on use, so -1 becomes 65535, which stands for no collection and leaves the
    // detector unasked.
    int16_t collection;
    uint64_t limit;
    bool asked, printed;
  } cases[] = {{"no collection", region, -1, 0, false, true},
               {"a collection", region, 3, 0, true, true},
               {"past the limit", region, 3, 18921600000ull, true, false},
               {"the entity's box missed", beside, 3, 0, false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Advances the frame number that the expected heading contains, and gives the nodes of the
    // previous case a frame to load again.
    Frame();
    server->GetEntity(entity)->SetCollectionIdx(uint16_t(c.collection));
    // With 0 the statistics are printed; with a limit far above the current frame number they are
    // not, though the invalidation itself still happens.
    server->debugStatsFrameLimit = c.limit;
    rendtest::LogCapture log;
    // This counter runs on over the cases, so its growth is what counts.
    const uint64_t visits = server->stats.invalidationNodeVisits;
    server->InvalidateEntityData(c.region, 0, stream0, 3, true);
    // The last case expects 0 after two cases that were counted, so the detector has to start this
    // count afresh for them.
    EXPECT_EQ(cd->stats.encounteredRaCnt > 0, c.asked);
    EXPECT_EQ(server->stats.invalidationNodeVisits > visits, &c.region == &region) << "nodes are walked only where the region meets the box";
    const std::string head = "Frm " + std::to_string(frame) + " Entity #" + std::to_string(entity) +
                             " node hierarchy stats after invalidate:\n  Node stats - totals:\n    nodeC:          ";
    EXPECT_EQ(log.Text().find(head) != std::string::npos, c.printed) << log.Text();
  }
  // desc goes out of scope here, and the fixture's server with its detector lives on until
  // teardown.
  cd->source = nullptr;
}

// The calls go from no margin over a narrowed one to the full one, and the hit comes last: once
// the node is invalidated it could not show a miss any more.
TEST_F(StreamPair, TheMarginBandInvalidatesToo)
{
  for (int f = 0; f < 12; ++f) Frame();
  _RendKEVVGraphNode* node = nullptr;
  for (_RootSlot& slot : server->GetEntity(entity)->mRoots)
    Walk(static_cast<_RendKEVVGraphNode*>(slot.node), [&](_RendKEVVGraphNode* n) {
      // Takes the first finest node with data that the walk meets; the sdp is fixed because the
      // width of the band depends on it.
      if (!node && n->Sdp() == 13 && n->HasDataStatus()) node = n;
    });
  ASSERT_NE(node, nullptr);
  // 100 voxels past the node's upper x face; the margin at sdp 13 is margin x 2^8.
  const KmAabbI region{{node->x + 8192 + 100, node->y + 1, node->z + 1}, {node->x + 8192 + 101, node->y + 2, node->z + 2}};
  const uint64_t stream0[2] = {0, 1};
  server->InvalidateEntityData(region, 0, stream0, 3, true);
  EXPECT_TRUE(node->HasDataStatus()) << "outside without a margin";
  // The render context's level offsets narrow the band: 2^(14 - 4 - 5) voxels is short of 100.
  _KmRendVScene& scene = server->Scene();
  // The offsets of 2 and 2 take 4 from the exponent, which leaves 2^5 = 32 units.
  scene.levelOffsets[0] = scene.levelOffsets[1] = 2;
  server->InvalidateEntityData(region, 1, stream0, 3, true);
  EXPECT_TRUE(node->HasDataStatus()) << "outside the narrowed band";
  scene.levelOffsets[0] = scene.levelOffsets[1] = 0;
  server->InvalidateEntityData(region, 1, stream0, 3, true);
  EXPECT_EQ(node->Status(), NODE_STATUS_INVALIDATED) << "within the margin band";
  EXPECT_GT(server->stats.invalidationNodeVisits, 0u);
}

// Follows a removal from the server's nodes to the client: first the entity with its R-atoms and
// marks, then the source it used.
TEST_F(StreamPair, RemovedNodesAreRemovedOnTheClients)
{
  for (int f = 0; f < 12; ++f) Frame();
  std::set<PosKey> streamed;
  for (_RootSlot& slot : server->GetEntity(entity)->mRoots)
    Walk(static_cast<_RendKEVVGraphNode*>(slot.node), [&](_RendKEVVGraphNode* n) {
      // Gathered before the removal, since the nodes do not outlive their entity.
      if ((n->streamedToMask >> 1) & 1)
        streamed.insert(Tuple(_RAtomPos(uint32_t(entity), n->x, n->y, n->z, uint8_t(n->Sdp()),
                                        uint64_t(uint32_t(n->stateBegin)) | uint64_t(uint32_t(n->stateEnd)) << 32)));
    });
  ASSERT_FALSE(streamed.empty());
  // The client's indices are looked up now because the removal takes the mappings away, and they
  // are needed later to show that the slots are empty.
  const int32_t clientEntity = client->streaming.entityMap.GetClientIdx(entity);
  const int32_t clientSource = client->streaming.sourceMap.GetClientIdx(source);
  ASSERT_GE(clientEntity, 0);
  ASSERT_NE(client->GetSource(clientSource), nullptr);

  // The node removals, their marks cleared, and last the entity's own removal.
  server->RemoveEntity(entity);
  std::set<PosKey> removed;
  const uint32_t n = server->streaming.ClientActionCount(1);
  ASSERT_GT(n, 0u);
  for (uint32_t j = 0; j < n; ++j) {
    const StreamAction& a = *server->streaming.ClientActionAt(1, j);
    // The entity's removal has to close the list. If it came earlier the client would have no
    // mapping left for the R-atoms after it and would refuse them.
    if (j + 1 == n) {
      EXPECT_EQ(a.kind, uint32_t(ENTITY_REMOVE));
      EXPECT_EQ(a.entityIdx, uint32_t(entity));
    } else if (a.kind == RA_REMOVE) {
      removed.insert(Tuple(a.ra.pos));
    } else {
      EXPECT_TRUE(a.kind == UNMARK_EMPTY || a.kind == UNMARK_NOSURF) << a.kind;
    }
    EXPECT_EQ(client->ReceiveStreamAction(a, 7), 0) << a.kind;
  }
  EXPECT_EQ(removed, streamed);
  // Empties the list, so that the count below is the source's removal alone.
  server->streaming.DropSentActions(1, n);
  EXPECT_EQ(client->streaming.entityMap.GetClientIdx(entity), -1);
  EXPECT_EQ(client->GetEntity(clientEntity), nullptr);

  // The source the server releases goes on the client too.
  server->ReleaseSource(source);
  ASSERT_EQ(server->streaming.ClientActionCount(1), 1u);
  const StreamAction& a = *server->streaming.ClientActionAt(1, 0);
  EXPECT_EQ(a.kind, uint32_t(SOURCE_REMOVE));
  EXPECT_EQ(client->ReceiveStreamAction(a, 7), 0);
  EXPECT_EQ(client->streaming.sourceMap.GetClientIdx(source), -1);
  EXPECT_EQ(client->GetSource(clientSource), nullptr);
}

// A timeline node's R-atom dropped without freeing the node goes under the
// key it was sent with; the mark reasons set and clear the clients' marks.
TEST_F(StreamPair, NodeStatusReasonsReachTheClients)
{
  for (int f = 0; f < 12; ++f) Frame();
  _RendKEVVGraphNode* node = nullptr;
  for (_RootSlot& slot : server->GetEntity(entity)->mRoots)
    Walk(static_cast<_RendKEVVGraphNode*>(slot.node), [&](_RendKEVVGraphNode* n) {
      // Wants a node the client has, with a timeline state behind it, one level above the finest.
      if (!node && ((n->streamedToMask >> 1) & 1) && n->stateIdx >= 0 && n->Sdp() == 14) node = n;
    });
  ASSERT_NE(node, nullptr);
  // The word must be the one the R-atom was streamed with, because the client finds it by the full
  // key. For the state from 0 to 1000 that is 1000 << 32.
  const uint64_t user = _KEVVRenderer::_SentUserWord(node);
  EXPECT_EQ(user, uint64_t(1000) << 32);
  server->_SetNodeStatus(node, NODE_STATUS_INVALIDATED, 9, true, false, user, false);
  ASSERT_GE(server->streaming.ClientActionCount(1), 1u);
  const StreamAction& last = *server->streaming.ClientActionAt(1, server->streaming.ClientActionCount(1) - 1);
  EXPECT_EQ(last.kind, uint32_t(RA_REMOVE));
  EXPECT_EQ(last.ra.pos.user, user);
  EXPECT_EQ(last.ra.pos.x, node->x);
  // Clearing the bit is what keeps the same call below from queuing a second removal.
  EXPECT_EQ((node->streamedToMask >> 1) & 1, 0u) << "sent once";
  server->streaming.ClearAllActions();
  server->_SetNodeStatus(node, NODE_STATUS_INVALIDATED, 9, true, false, user, false);
  for (uint32_t j = 0; j < server->streaming.ClientActionCount(1); ++j)
    EXPECT_NE(server->streaming.ClientActionAt(1, j)->kind, uint32_t(RA_REMOVE)) << "not streamed any more";

  struct Case
  {
    int32_t reason;
    uint32_t kind; // the action for a key the client did not have marked
  } cases[] = {{11, MARK_EMPTY}, {12, UNMARK_EMPTY}, {13, MARK_NOSURF}, {14, UNMARK_NOSURF}};
  // The four reasons run on the same node and user word: 11 and 13 set the empty and the
  // no-surface mark, and 12 and 14 after them clear it again.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    server->streaming.ClearAllActions();
    server->_SetNodeStatus(node, NODE_STATUS_STANDBY, c.reason, false, false, _KEVVRenderer::kDbUserWord, false);
    bool seen = false;
    // Looks for the kind anywhere in the list, since the status change may queue other actions as
    // well.
    for (uint32_t j = 0; j < server->streaming.ClientActionCount(1); ++j) seen |= server->streaming.ClientActionAt(1, j)->kind == c.kind;
    EXPECT_TRUE(seen);
  }
  // Off a streaming server the reasons send nothing.
  server->streaming.ClearAllActions();
  server->serverStreaming = 0;
  server->_SetNodeStatus(node, NODE_STATUS_EMPTY, 11, false, false, _KEVVRenderer::kDbUserWord, false);
  EXPECT_EQ(server->streaming.ClientActionCount(1), 0u);
  // Set back so that the fixture is torn down in the mode it was set up in.
  server->serverStreaming = 1;
}

// Covers the three results of the call: -2 for a position outside the root grid, -1 for an unknown
// entity or an impossible level, and 0 when a node was found and changed.
TEST_F(StreamPair, ForgettingANodesCachedStatus)
{
  for (int f = 0; f < 12; ++f) Frame();
  _RendKEVVGraphNode* node = nullptr;
  for (_RootSlot& slot : server->GetEntity(entity)->mRoots)
    Walk(static_cast<_RendKEVVGraphNode*>(slot.node), [&](_RendKEVVGraphNode* n) {
      if (!node && n->Sdp() == 13 && n->Status() == NODE_STATUS_TERM_DATA) node = n;
    });
  ASSERT_NE(node, nullptr);
  _Source& src = *server->GetSource(source);
  const uint64_t db = _KEVVRenderer::kDbUserWord;
  // Far beyond the entity's single root cell of 2^16, so no node can be there, only a mark.
  const int32_t far = 1 << 30;
  src.emptyMarks.FindOrAdd(_RAtomPos(uint32_t(entity), far, 0, 0, 13, db));
  EXPECT_EQ(server->ForgetNodeCachedStatus(entity, far, 0, 0, 13, db, false, false, false, false, false, false), -2);
  EXPECT_EQ(src.emptyMarks.count, 0u) << "the marks go even outside the root grid";
  EXPECT_EQ(server->ForgetNodeCachedStatus(999, 0, 0, 0, 13, db, false, false, false, false, false, false), -1);
  EXPECT_EQ(server->ForgetNodeCachedStatus(entity, 0, 0, 0, 200, db, false, false, false, false, false, false), -1)
      << "a shift from a peer";

  // A missing child of a finest node: its parent learns the child is no longer known empty.
  ASSERT_TRUE(node->childFlags & 1u);
  EXPECT_EQ(server->ForgetNodeCachedStatus(entity, node->x, node->y, node->z, 12, db, true, false, false, false, false,
                                           false),
            0);
  EXPECT_EQ(node->childFlags & 1u, 0u);
  // The node had been settled as terminal. With a child unknown again it may have something below
  // it, so it goes back to plain data.
  EXPECT_EQ(node->Status(), NODE_STATUS_DATA);
  _RendKEVVGraphNode *deepest = nullptr, *parent = nullptr;
  // Any point within the node finds it, not just its corner; here it lies 5 units inside on each
  // axis.
  EXPECT_EQ(server->FindNodeAtLevel(entity, node->x + 5, node->y + 5, node->z + 5, 13, deepest, parent), node);
  EXPECT_EQ(parent, node->parent);
  // Now the node itself is forgotten. Its timeline and state indices are reset together with its
  // status, so that the next load looks both up anew and does not reuse the old state.
  EXPECT_EQ(server->ForgetNodeCachedStatus(entity, node->x, node->y, node->z, 13, db, false, true, true, false, false,
                                           false),
            0);
  EXPECT_EQ(node->Status(), NODE_STATUS_INVALIDATED);
  EXPECT_EQ(node->timelineIdx, -2);
  EXPECT_EQ(node->stateEnd, -1);
}

} // namespace
