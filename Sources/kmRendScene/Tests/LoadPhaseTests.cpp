#include "kmRendScene/kmRendKEVV.h"
#include "kmRendScene/kmRendDebugDraw.h"
#include "kmRendScene/kmRendStateData.h"
#include "kmRendScene/kmRendVScene.h"

#include "KevvTestWorld.h"
#include "RendTestSupport.h"

#include "kmRendScene/Tools/KevvWriter.h"
#include "kmRendScene/kmRendTimelineFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <vector>

using namespace KERendVolume;

namespace {

using Node = _RendKEVVGraphNode;
constexpr int32_t kCell = 1 << 16;

// What the framework would have uploaded; a run can be made to fail.
struct RecordingUploader : Uploader
{
  struct TSegm
  {
    uint32_t texture;
    int32_t x, y, w, h;
    uint32_t format;
  };
  struct Run
  {
    uint32_t buffer, first, count;
    uint64_t firstGelm;
  };
  std::vector<TSegm> tsegms;
  std::vector<Run> runs;
  bool failGElms = false;

  int32_t UploadTSegm(uint32_t texture, int32_t x, int32_t y, int32_t w, int32_t h, uint32_t format,
                      const void* samples) override
  {
    EXPECT_NE(samples, nullptr);
    tsegms.push_back({texture, x, y, w, h, format});
    return 0;
  }
  int32_t UploadGElms(uint32_t buffer, uint32_t first, uint32_t count, const void* gelms, void*, uint32_t) override
  {
    if (failGElms) return -1;
    runs.push_back({buffer, first, count, *static_cast<const uint64_t*>(gelms)});
    return 0;
  }
};

// A KEVV file of one root cell of R-atom timelines, one for every node of
// sdp 13 to 15 below y = 2^15 and of sdp 12 around the camera, each with one state [0, 1000) of tsegms
// 32 x 32 x 8 bits and gelms, read on demand by the load phase; the render
// context has one 8192 x 8192 material of 64 x 64 cells and quad buffers of
// the given chunks. sizeAt may give a state other sizes than the default.
class LoadPhaseTest : public ::testing::Test
{
protected:
  using Sizes = std::pair<uint32_t, uint32_t>; // tsegms, gelms
  void Build(uint32_t tsegmsPerState, uint32_t gelmsPerState, int64_t bufferChunks = 256,
             const std::function<void(int32_t, int32_t, int32_t, int32_t, Sizes&)>& sizeAt = nullptr)
  {
    std::vector<kevvwrite::Timeline> tls;
    for (int32_t sdp = 12; sdp <= 15; ++sdp) {
      const int32_t n = 1 << (16 - sdp);
      for (int32_t x = 0; x < n; ++x)
        for (int32_t y = 0; y < std::max(1, n / 2); ++y)
          for (int32_t z = 0; z < n; ++z) {
            // Finest nodes only around the camera: one timelines block holds 512.
            if (sdp == 12 && (x < 6 || x >= 10 || y < 2 || y >= 6 || z < 6 || z >= 10)) continue;
            Sizes sizes{tsegmsPerState, gelmsPerState};
            if (sizeAt) sizeAt(sdp, x, y, z, sizes);
            kevvwrite::Timeline t;
            t.x = x, t.y = y, t.z = z, t.level = int8_t(sdp - 13);
            kevvwrite::State st;
            st.begin = 0, st.end = 1000;
            st.res = 32, st.bits = 8, st.format = 0;
            st.tsegms.assign(size_t(sizes.first) * 32 * 32, uint8_t(x + y));
            for (uint32_t i = 0; i < sizes.second; ++i) st.gelms.push_back(uint64_t(i + 1) << 40);
            t.states.push_back(std::move(st));
            tls.push_back(std::move(t));
          }
    }
    stream = std::make_unique<_StreamRec>();
    const std::string path = dir.File("world.kevv", kevvwrite::Placement1File(tls, TIMING_US, 1000));
    ASSERT_EQ(OpenFile(*stream, path.c_str(), STREAM_READ_FILE, 0, 0), 0);
    rendtest::LogCapture log;
    ASSERT_EQ(_LoadFileHeader(*stream, 0, 0), 0) << log.Text(); // states on demand
    scene = std::make_unique<_KmRendVScene>();
    ASSERT_EQ(kevvtest::PrepareScene(*scene, bufferChunks, &material), 0);

    r = std::make_unique<_KEVVRenderer>();
    r->SetRenderContext(scene.get());
    kevvtest::TuneLod(*r);
    source = kevvtest::AddTimelineSource(*r, *stream, {0, 0, 0, kCell, kCell, kCell}, -1, 2);
    entity = r->CreateEntity(source, 16);
    e = r->GetEntity(entity);
    // The collect phase walks only entities with a box.
    e->SetAabb({{0, 0, 0}, {kCell, kCell, kCell}});
    r->activeClientMask = 1;
    r->clientIds[0] = _KEVVRenderer::kLocalClientId;
  }

  // Before a second Build in one test: the renderer goes before its context.
  void Fresh()
  {
    r.reset();
    scene.reset();
    stream.reset();
  }

  void Frame()
  {
    ClientCameraBlock& b = r->clientCameras[0];
    b = kevvtest::Camera(kCell / 2, kCell / 4, kCell / 2, true, 256);
    b.localCamera = 1;
    b.drawing = draws;
    ++frame;
    r->StartFrame(frame, frame * 16666);
    r->_Scan();
    r->LoadRenderData(&up);
  }

  std::vector<Node*> Nodes()
  {
    std::vector<Node*> out;
    for (auto& slot : e->mRoots)
      kevvtest::WalkNodes(static_cast<Node*>(slot.node), [&](Node* n) {
        if (n->parent) out.push_back(n);
      });
    return out;
  }

  uint8_t draws = 1;
  rendtest::TempDir dir;
  std::unique_ptr<_StreamRec> stream;
  std::unique_ptr<_KmRendVScene> scene; // outlives the renderer
  std::unique_ptr<_KEVVRenderer> r;
  RecordingUploader up;
  int32_t material = -1, source = -1, entity = -1;
  _Entity* e = nullptr;
  uint64_t frame = 0;
};

TEST_F(LoadPhaseTest, BudgetedNodesGetTsegmsAndGeometry)
{
  Build(2, 100);
  Frame();
  uint32_t loaded = 0, waiting = 0;
  std::set<std::pair<int32_t, int32_t>> origins;
  for (Node* n : Nodes()) {
    if (n->HasDataStatus()) {
      ++loaded;
      _RAtomExtendedInfo* info = scene->ExtendedInfo(n->vramResource);
      ASSERT_NE(info, nullptr);
      EXPECT_EQ(info->tsegmCount, 2u);
      EXPECT_EQ(info->gelmCount, 100u);
      EXPECT_EQ(info->FadeIn(), 2u);
      ASSERT_NE(info->chunks, nullptr);
      EXPECT_EQ(info->chunks->word >> 21, 100u) << "gelms written into the chunk";
      // The owner chain: newest, then the previous one of the same owner.
      const _RAtomTSegm* t = scene->tsegmMan.TSegm(int64_t(info->newestTSegm) - 1);
      ASSERT_NE(t, nullptr);
      EXPECT_EQ(t->owner, n->vramResource);
      ASSERT_NE(scene->tsegmMan.TSegm(t->prevOfOwner), nullptr);
      EXPECT_EQ(scene->tsegmMan.TSegm(t->prevOfOwner)->prevOfOwner, -1);
    } else if (n->Status() == NODE_STATUS_INVALIDATED) {
      ++waiting;
      EXPECT_LT(n->vramResource, 0);
    }
  }
  // Within the stream budget of 30 outside the forced lists.
  EXPECT_GT(loaded, 0u);
  EXPECT_LE(loaded, r->prep.streamWithinLimit);
  EXPECT_LE(r->prep.streamWithinLimit, 30u + r->nodeMan.lists[1].count);
  EXPECT_GT(waiting, 0u) << "the rest are deferred to later frames";
  EXPECT_EQ(scene->extInfos.count, loaded);
  EXPECT_EQ(up.tsegms.size(), 2u * loaded);
  for (const auto& t : up.tsegms) {
    EXPECT_EQ(t.texture, 5u);
    EXPECT_EQ(t.w, 32);
    EXPECT_EQ(t.format, 0u);
    EXPECT_EQ(t.x % 64, 0);
    origins.insert({t.x, t.y});
  }
  EXPECT_EQ(origins.size(), up.tsegms.size()) << "every tsegm in a cell of its own";
  EXPECT_EQ(up.runs.size(), loaded);
  EXPECT_EQ(scene->tsegmMan.Mat(material)->used, 2u * loaded);

  // Later frames take the deferred nodes.
  for (int i = 0; i < 20; ++i) Frame();
  uint32_t after = 0;
  for (Node* n : Nodes()) after += n->HasDataStatus() ? 1 : 0;
  EXPECT_GT(after, loaded);
  EXPECT_EQ(scene->extInfos.count, after);
}

// The tsegm-material note is written once per process, and draws write it too: in a process
// of its own two loads of tsegms write it once. The child's exit code is the count.
TEST_F(LoadPhaseTest, TheTsegmMaterialNoteIsWrittenOnce)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
    {
      Build(2, 100);
      rendtest::LogCapture log;
      Frame();
      const size_t first = up.tsegms.size();
      Frame();
      if (first == 0 || up.tsegms.size() == first) std::_Exit(100); // not two loads of tsegms
      std::_Exit(int(log.Count("_KEVVRenderer::_LoadTSegmMaterial: This code can be speed up by removing most of it "
                               "(simple binding should be good enough here).\n")));
    },
    ::testing::ExitedWithCode(1), "");
}

TEST_F(LoadPhaseTest, GeometryGoesOutInRunsOfOneChunk)
{
  Build(1, 2500);
  Frame();
  std::map<uint32_t, std::vector<uint32_t>> runsByNode; // first slot of a node's chain -> counts
  size_t at = 0;
  ASSERT_FALSE(up.runs.empty());
  ASSERT_EQ(up.runs.size() % 3, 0u);
  for (; at < up.runs.size(); at += 3) {
    EXPECT_EQ(up.runs[at].count, 1024u);
    EXPECT_EQ(up.runs[at + 1].count, 1024u);
    EXPECT_EQ(up.runs[at + 2].count, 452u);
    EXPECT_EQ(up.runs[at].first % 1024, 0u);
  }
  for (Node* n : Nodes())
    if (n->HasDataStatus()) {
      std::vector<uint32_t> counts;
      for (_CompiledQuadChunk* c = scene->ExtendedInfo(n->vramResource)->chunks; c; c = c->next)
        counts.push_back(c->word >> 21);
      EXPECT_EQ(counts, (std::vector<uint32_t>{1024, 1024, 452}));
    }
}

TEST_F(LoadPhaseTest, SiblingGroupingUploadsTheGroupedGelms)
{
  Build(1, 300);
  r->renderMode = 1;
  Frame();
  uint32_t loaded = 0;
  for (Node* n : Nodes())
    if (n->HasDataStatus()) {
      ++loaded;
      const int32_t want = CountRAtomSiblingIdxGElms(*stream, n->timelineIdx, n->stateIdx, 1);
      ASSERT_GE(want, 300);
      uint32_t written = 0;
      for (_CompiledQuadChunk* c = scene->ExtendedInfo(n->vramResource)->chunks; c; c = c->next) written += c->word >> 21;
      EXPECT_EQ(written, uint32_t(want));
      EXPECT_EQ(scene->ExtendedInfo(n->vramResource)->gelmCount, uint32_t(want));
    }
  EXPECT_GT(loaded, 0u);
}

TEST_F(LoadPhaseTest, AFailedUploadLeavesTheNodeInvalidatedWithItsVramReleased)
{
  Build(2, 100);
  up.failGElms = true;
  Frame();
  for (Node* n : Nodes()) {
    EXPECT_FALSE(n->HasDataStatus());
    EXPECT_LT(n->vramResource, 0);
  }
  EXPECT_EQ(scene->extInfos.count, 0u);
  EXPECT_EQ(scene->tsegmMan.Mat(material)->used, 0u) << "the tsegms went back";
  up.failGElms = false;
  Frame();
  uint32_t loaded = 0;
  for (Node* n : Nodes()) loaded += n->HasDataStatus() ? 1 : 0;
  EXPECT_GT(loaded, 0u) << "taken again in the next frame";
}

TEST_F(LoadPhaseTest, StatesWithMoreTsegmsThanTheBaseTableAreRefused)
{
  // Two sdp-12 states at the camera: one over the base table, one filling it.
  const int32_t big[3] = {kCell / 2, kCell / 4, kCell / 2}, full[3] = {kCell / 2 - 4096, kCell / 4, kCell / 2};
  Build(0, 0, 256, [&](int32_t sdp, int32_t x, int32_t y, int32_t z, Sizes& sizes) {
    if (sdp != 12 || y != big[1] >> 12 || z != big[2] >> 12) return;
    if (x == big[0] >> 12) sizes = {6145, 10};
    if (x == full[0] >> 12) sizes = {6144, 10};
  });
  const auto nodeAt = [&](const int32_t p[3]) -> Node* {
    for (Node* n : Nodes())
      if (n->Sdp() == 12 && n->x == p[0] && n->y == p[1] && n->z == p[2]) return n;
    return nullptr;
  };
  rendtest::LogCapture log;
  for (int i = 0; i < 3; ++i) Frame();
  EXPECT_EQ(log.Count("Error: _KEVVRenderer::_LoadNodeKEVVRenderData: There are too many tsegms in the streamed "
                      "RAtom state: 6145 required, 6144 provided by the renderer"),
            1u)
      << log.Text();
  Node* refused = nodeAt(big);
  Node* taken = nodeAt(full);
  ASSERT_NE(refused, nullptr);
  ASSERT_NE(taken, nullptr);
  EXPECT_FALSE(refused->HasDataStatus());
  EXPECT_LT(refused->vramResource, 0);
  ASSERT_TRUE(taken->HasDataStatus());
  EXPECT_EQ(scene->ExtendedInfo(taken->vramResource)->tsegmCount, 6144u);
  EXPECT_EQ(scene->tsegmMan.Mat(material)->used, 6144u) << "nothing of the refused state stays";
}

TEST_F(LoadPhaseTest, ShortOfCellsLessUrgentNodesAreEvicted)
{
  Build(2, 10);
  // Room for three nodes' tsegms only.
  scene->tsegmMan.FreeMatSlot(material);
  material = scene->tsegmMan.AddMat(5, TEXTURE_RGBA8888, {384, 64, 1}, {64, 64, 1});
  rendtest::LogCapture log;
  for (int i = 0; i < 5; ++i) Frame();
  uint32_t loaded = 0;
  for (Node* n : Nodes()) loaded += n->HasDataStatus() ? 1 : 0;
  EXPECT_LE(loaded, 3u);
  EXPECT_EQ(scene->tsegmMan.Mat(material)->used, 2u * loaded);
  EXPECT_EQ(scene->extInfos.count, loaded) << "evicted nodes gave their records back";
  EXPECT_GT(r->stats.vresourceSearches, 0u);
}

} // namespace

namespace {

// What the render phase asked the drawer for.
struct RecordingDrawer : Drawer
{
  struct Call
  {
    char kind; // 'B'ind, 'C'onstants, 'D'raw
    uint32_t a, b;
    float position[3];
    uint32_t colourA, colourB;
  };
  std::vector<Call> calls;
  void Bind(uint32_t texture, uint32_t buffer) override { calls.push_back({'B', texture, buffer, {}, 0, 0}); }
  void SetRAtomConstants(const float p[3], int32_t sdp, const float*, const void*, const void* a, const void* b,
                         uint32_t) override
  {
    calls.push_back({'C', uint32_t(sdp), 0, {p[0], p[1], p[2]}, *static_cast<const uint32_t*>(a),
                     *static_cast<const uint32_t*>(b)});
  }
  void DrawRange(uint32_t first, uint32_t count) override { calls.push_back({'D', first, count, {}, 0, 0}); }
};

TEST_F(LoadPhaseTest, RenderDrawsTheLoadedNodesFrontToBack)
{
  Build(1, 1500);
  for (int i = 0; i < 30; ++i) Frame();
  RecordingDrawer d;
  r->Render(&d);
  ASSERT_FALSE(d.calls.empty());
  EXPECT_EQ(d.calls[0].kind, 'B');
  EXPECT_EQ(d.calls[0].a, 5u) << "the material's texture";
  // Each drawn R-atom: its constants, then one range per chunk (1024 + 476).
  std::vector<const RecordingDrawer::Call*> constants;
  for (size_t i = 0; i < d.calls.size(); ++i)
    if (d.calls[i].kind == 'C') {
      constants.push_back(&d.calls[i]);
      ASSERT_LT(i + 2, d.calls.size());
      EXPECT_EQ(d.calls[i + 1].kind, 'D');
      EXPECT_EQ(d.calls[i + 1].b, 1024u);
      EXPECT_EQ(d.calls[i + 2].b, 476u);
      EXPECT_EQ(d.calls[i].colourA, 0xFFFFFFFFu) << "no tint, no debug colour";
      EXPECT_EQ(d.calls[i].colourB, 0u);
    }
  EXPECT_EQ(r->stats.drawNodeCalls, constants.size());
  EXPECT_EQ(scene->drawStats.ratoms, constants.size());
  EXPECT_EQ(scene->drawStats.gelms, 1500u * constants.size());
  EXPECT_EQ(scene->drawStats.sibGroups, constants.size()) << "without grouping each R-atom is its own group";
  EXPECT_EQ(scene->drawStats.chunks, 2u * constants.size());
  EXPECT_GT(r->farthestDrawn, r->nearestDrawn);
  EXPECT_FALSE(e->mFallbackAabb.IsEmpty());
  // No drawn node overlaps another: a node is drawn instead of its children.
  for (size_t i = 0; i < constants.size(); ++i)
    for (size_t j = i + 1; j < constants.size(); ++j) {
      const auto& p = *constants[i];
      const auto& q = *constants[j];
      const float ep = float(1 << p.a), eq = float(1 << q.a);
      bool apart = false;
      for (int k = 0; k < 3; ++k)
        apart |= p.position[k] + ep <= q.position[k] || q.position[k] + eq <= p.position[k];
      EXPECT_TRUE(apart) << i << " and " << j;
    }
  // The records went back with the last pass: a second draw without a walk
  // draws nothing new.
  const size_t before = d.calls.size();
  for (uint32_t m = 0; m < scene->tsegmMan.mats.highWater; ++m) r->_DrawMaterialPostrenderRecs(int32_t(m), 0, &d);
  EXPECT_EQ(d.calls.size(), before);

  // Tint and LOD debug colouring fill the colour blocks.
  e->mGlobalColorTint = 0xFF0000FFu; // red at full strength
  RecordingDrawer tinted;
  r->Render(&tinted);
  for (const auto& c : tinted.calls)
    if (c.kind == 'C') {
      EXPECT_EQ(c.colourA & 0xFFFFFFu, 0u) << "the tint replaces the sample light";
      EXPECT_EQ(c.colourB & 0xFFu, 255u);
    }
}

// Without the pass array the legacy lists stay queued until the render context's
// last view and sub-view have drawn them.
TEST_F(LoadPhaseTest, LegacyListsLastUntilTheLastViewAndSubView)
{
  Build(1, 1500);
  for (int i = 0; i < 30; ++i) Frame();
  ASSERT_FALSE(r->renderPassArr.enabled);
  const auto drawAll = [&](RecordingDrawer& d) {
    for (uint32_t m = 0; m < scene->tsegmMan.mats.highWater; ++m) r->_DrawMaterialPostrenderRecs(int32_t(m), 0, &d);
    return std::count_if(d.calls.begin(), d.calls.end(), [](const auto& c) { return c.kind == 'C'; });
  };
  r->RenderStart();
  struct Case
  {
    _KmRendVScene::ViewCounters counters;
    bool kept;
  };
  const Case cases[] = {{{0, 2, 0, 1}, true}, {{1, 2, 0, 2}, true}, {{0, 1, 1, 2}, false}};
  RecordingDrawer first;
  const auto drawn = drawAll(first);
  ASSERT_GT(drawn, 0) << "the default counters stand at the last view";
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.counters.view << "/" << c.counters.views << " " << c.counters.subView
                                      << "/" << c.counters.subViews);
    r->RenderStart();
    scene->viewCounters = c.counters;
    RecordingDrawer d, again;
    EXPECT_EQ(drawAll(d), drawn);
    scene->viewCounters = {};
    EXPECT_EQ(drawAll(again), c.kept ? drawn : 0);
  }
}

TEST_F(LoadPhaseTest, ANodeWithAChildNotYetLoadedIsDrawnItself)
{
  Build(1, 10);
  for (int i = 0; i < 30; ++i) Frame();
  // Take a drawn node's data away: its parent is drawn instead.
  RecordingDrawer d;
  r->Render(&d);
  Node* parent = nullptr;
  Node* child = nullptr;
  for (Node* n : Nodes())
    if ((n->visitFlags & 1) && n->parent && n->parent->HasDataStatus() && n->parent->vramResource >= 0) {
      parent = n->parent;
      child = n;
      n->SetStatusBits(NODE_STATUS_INVALIDATED);
      break;
    }
  ASSERT_NE(parent, nullptr);
  const uint64_t nodes = r->stats.renderNodeCalls;
  const _RAtomExtendedInfo* parentInfo = scene->ExtendedInfo(parent->vramResource);
  ASSERT_NE(parentInfo, nullptr);
  RecordingDrawer again;
  r->RenderStart();
  bool parentQueued = false, childQueued = false;
  const _RAtomExtendedInfo* childInfo = scene->ExtendedInfo(child->vramResource);
  for (uint32_t m = 0; m < scene->tsegmMan.mats.highWater; ++m)
    if (auto* mat = scene->tsegmMan.Mat(int32_t(m)))
      for (auto& pr : mat->postRender)
        for (auto* rec = pr.chains[0]; rec; rec = rec->next) {
          parentQueued |= rec->info == parentInfo;
          childQueued |= childInfo && rec->info == childInfo;
        }
  EXPECT_TRUE(parentQueued);
  EXPECT_FALSE(childQueued);
  EXPECT_GT(r->stats.renderNodeCalls, nodes);
  r->Render(&again);
}

// Only a camera slot of the server, the local client or a free slot draws,
// with its drawing byte set; only the server's and the local camera feed the
// clip distances.
TEST_F(LoadPhaseTest, CameraSlotsThatMayDraw)
{
  Build(1, 10);
  for (int i = 0; i < 30; ++i) Frame();
  struct Case
  {
    int64_t id;
    uint8_t drawing, local;
    bool draws, clips;
  } cases[] = {
      {_KEVVRenderer::kLocalClientId, 1, 1, true, true},
      {_KEVVRenderer::kFreeClientId, 1, 1, true, true},
      {_KEVVRenderer::kServerClientId, 1, 0, true, false},
      {7, 1, 1, false, false}, // a remote client
      {_KEVVRenderer::kLocalClientId, 0, 1, false, false},
  };
  for (const Case& c : cases) {
    r->clientIds[0] = c.id;
    r->clientCameras[0].drawing = c.drawing;
    r->clientCameras[0].localCamera = c.local;
    RecordingDrawer d;
    r->Render(&d);
    size_t drawn = 0;
    for (const auto& call : d.calls) drawn += call.kind == 'C';
    EXPECT_EQ(drawn > 0, c.draws) << c.id << " " << int(c.drawing);
    EXPECT_EQ(r->nearestDrawn < 1e37f, c.clips) << c.id;
  }
}

// With sibling grouping the nodes drawn as one group take the material their
// loaded neighbours use, though another material has more free cells: the
// parent's children, and in mode 2 also those of the parent's sibling along x.
TEST_F(LoadPhaseTest, GroupedSiblingsShareTheirNeighboursMaterial)
{
  for (int32_t mode : {1, 2}) {
    SCOPED_TRACE(mode);
    Fresh();
    Build(1, 10);
    const int32_t second = scene->tsegmMan.AddMat(6, TEXTURE_RGBA8888, {8192, 8192, 1}, {64, 64, 1});
    ASSERT_GE(second, 0);
    r->renderMode = mode;
    for (int i = 0; i < 30; ++i) Frame();
    std::map<const Node*, std::set<int32_t>> byGroup; // group key: the parent, or in mode 2 the pair's even one
    std::set<int32_t> used;
    for (Node* n : Nodes()) {
      const _RAtomExtendedInfo* info = scene->ExtendedInfo(n->vramResource);
      const _RAtomTSegm* t = info ? scene->tsegmMan.TSegm(int64_t(info->newestTSegm) - 1) : nullptr;
      if (!t || !n->parent) continue;
      const Node* key = n->parent;
      if (mode == 2 && key->parent)
        for (int i = 0; i < 8; ++i)
          if (key->parent->child[i] == key) key = key->parent->child[i & ~1] ? key->parent->child[i & ~1] : key;
      byGroup[key].insert(int32_t(t->material));
      used.insert(int32_t(t->material));
    }
    EXPECT_EQ(used.size(), 2u) << "both materials take nodes";
    size_t groups = 0;
    for (const auto& [key, mats] : byGroup) {
      EXPECT_EQ(mats.size(), 1u);
      groups += 1;
    }
    EXPECT_GT(groups, 2u);
  }
}

// A transformed entity's extended infos carry a copy of its matrix; an
// untransformed one's carry none.
TEST_F(LoadPhaseTest, TransformedEntitiesGiveTheirRAtomsATransformCopy)
{
  for (const int32_t dx : {0, 16}) {
    Fresh();
    Build(1, 10);
    e->mTransformRec.xf.SetTranslation(7, TVector3<int>(dx, 0, 0));
    Frame();
    uint32_t loaded = 0;
    for (Node* n : Nodes())
      if (const _RAtomExtendedInfo* info = scene->ExtendedInfo(n->vramResource)) {
        ++loaded;
        if (dx == 0) {
          EXPECT_EQ(info->transform, nullptr);
          continue;
        }
        ASSERT_NE(info->transform, nullptr);
        EXPECT_EQ(info->transform->matrix[0], 1.0f);
        EXPECT_EQ(info->transform->matrix[12], float(dx)) << "row 3 holds the offset";
      }
    EXPECT_GT(loaded, 0u);
  }
}

// The client passes collect the drawn nodes of at least the minimum edge for
// the shadow subpasses when asked, and light static entities' R-atoms.
TEST_F(LoadPhaseTest, ClientPassesCollectLargeNodesAndLightStaticEntities)
{
  struct Passes : ClientPasses
  {
    std::vector<int32_t> collected; // sdp
    void CollectNodeForPasses(uint32_t, int32_t, _Entity&, _RendKEVVGraphNode& node, int32_t sdp,
                              const KmAabbI& box) override
    {
      EXPECT_EQ(box.max[0] - box.min[0], 1 << sdp);
      EXPECT_EQ(box.min[0], node.x);
      collected.push_back(sdp);
    }
    bool HasLightProbes() const override { return true; }
    void ComputeProbeLighting(const float*, float size, uint32_t colours[27], const _RAtomTransfRec*) override
    {
      EXPECT_GE(size, 4096.0f);
      std::fill(colours, colours + 27, 0x11223344u);
    }
  } passes;
  Build(1, 10);
  r->SetClientPasses(&passes);
  for (int i = 0; i < 30; ++i) Frame();
  struct Case
  {
    int32_t subpassIndex;
    float minEdgeMetres;
    uint8_t renderFlags;
    int32_t minSdp; // collected nodes; 99: none
    uint32_t light;
  } cases[] = {
      // Visible (bits 1 and 2), static (bit 0) or not.
      {-1, 0.0f, 0x0F, 99, 0x11223344u},
      {0, 0.0f, 0x0E, 0, 0xFFFFFFFFu},
      {0, 1.0f, 0x0F, 13, 0x11223344u}, // 1 m = 2^13 voxels
  };
  for (const Case& c : cases) {
    r->showShadowSubpassRAIndex = c.subpassIndex;
    r->minCollectionEdge = c.minEdgeMetres;
    e->mRenderFlags = c.renderFlags;
    passes.collected.clear();
    RecordingDrawer d;
    r->Render(&d);
    std::vector<int32_t> drawnAtLeast;
    size_t drawn = 0;
    for (const auto& call : d.calls)
      if (call.kind == 'C') {
        ++drawn;
        EXPECT_EQ(call.colourA, c.light);
        if (int32_t(call.a) >= c.minSdp) drawnAtLeast.push_back(int32_t(call.a));
      }
    std::sort(drawnAtLeast.begin(), drawnAtLeast.end());
    std::sort(passes.collected.begin(), passes.collected.end());
    EXPECT_EQ(passes.collected, drawnAtLeast) << c.minEdgeMetres;
    if (c.minSdp == 13) {
      EXPECT_FALSE(passes.collected.empty());
      EXPECT_LT(passes.collected.size(), drawn) << "the smaller nodes are left out";
    }
  }
  // The node-priority overlay: a label per usage list through the debug sink.
  struct Texts : _KEVVRenderer::_DebugDraw
  {
    int texts = 0;
    void AddText(const float*, const char*, const float*, uint32_t, uint32_t, const float*) override { ++texts; }
  };
  auto sink = std::make_unique<Texts>();
  Texts* labels = sink.get();
  r->SetDebugDraw(std::move(sink));
  r->showNodePrioListSizes = 1;
  RecordingDrawer d;
  r->Render(&d);
  EXPECT_EQ(labels->texts, 255);
}

} // namespace

namespace {

// What a GPU consumer would have drawn: 'B' begin, 'R' R-atom draw, then the
// ranges as they reach the consumer.
struct DrawConsumer : VRAMMultiDataConsumer
{
  struct Call
  {
    char kind;
    int32_t a, b;
    RADrawRecord rec;
  };
  std::vector<Call> calls;
  int32_t FlushTSegms() override { return 0; }
  int32_t FlushGChunks() override { return 0; }
  int32_t BeginRADraw(uint32_t texture, uint32_t buffer) override
  {
    DrawAccumulatedGChunks();
    draws.buffer = int32_t(buffer);
    calls.push_back({'B', int32_t(texture), int32_t(buffer), {}});
    return 0;
  }
  int32_t DrawRA(const RADrawRecord& rec) override
  {
    DrawAccumulatedGChunks();
    calls.push_back({'R', 0, 0, rec});
    return 0;
  }
  int32_t DrawAccumulatedGChunks() override
  {
    for (uint32_t i = 0; i < draws.count; ++i) calls.push_back({'D', draws.entries[i].first, draws.entries[i].count, {}});
    draws.count = 0;
    return 0;
  }
  size_t Count(char kind) const
  {
    return size_t(std::count_if(calls.begin(), calls.end(), [&](const Call& c) { return c.kind == kind; }));
  }
  int64_t Gelms() const
  {
    int64_t n = 0;
    for (const Call& c : calls) n += c.kind == 'D' ? c.b : 0;
    return n;
  }
};

// Shadow passes at 0 and 1, the colour pass at 3 (slot 2 abandoned), each an
// orthographic volume over the cell looking along +x.
void SetUpPasses(RenderPassArr& arr)
{
  arr.enabled = true;
  arr.ResetAll();
  ASSERT_EQ(arr.AllocShadowPasses(2), 0);
  ASSERT_EQ(arr.AllocColorPasses(1), 2);
  ASSERT_EQ(arr.AllocColorPasses(2), 3);
  ASSERT_EQ(arr.AllocColorPasses(1), 3);
  const float k = float(kCell);
  const TVector3<float> c[8] = {{0, 0, 0}, {0, 0, k}, {0, k, k}, {0, k, 0}, {k, 0, 0}, {k, 0, k}, {k, k, k}, {k, k, 0}};
  const int32_t res[2] = {256, 256};
  RenderPassView v;
  v.SetFromCorners(c, false, res, 1.0f);
  for (int32_t p = 0; p < arr.total; ++p) arr.GetPass(p).SetView(v);
}

} // namespace

// The render start's one walk is the collect phase: with the pass array in use it
// fills the passes and leaves nothing on the legacy lists, which no pass would
// ever draw or give back.
TEST_F(LoadPhaseTest, RenderStartCollectsIntoThePassesInUseAndQueuesNoLegacyRecord)
{
  Build(1, 1500);
  for (int i = 0; i < 30; ++i) Frame();
  SetUpPasses(r->renderPassArr);
  r->renderPassArr.enabled = true;
  for (int frame = 0; frame < 3; ++frame) r->RenderStart();
  EXPECT_GT(r->renderPassArr.GetPass(3).EntryCount(), 0u);
  EXPECT_LT(r->nearestDrawn, 1e37f) << "the colour pass feeds the clip distances";
  EXPECT_GT(r->farthestDrawn, r->nearestDrawn);
  size_t queued = 0;
  for (uint32_t m = 0; m < scene->tsegmMan.mats.highWater; ++m)
    if (auto* mat = scene->tsegmMan.Mat(int32_t(m)))
      for (auto& pr : mat->postRender)
        for (auto* head : pr.chains)
          for (auto* rec = head; rec; rec = rec->next) ++queued;
  EXPECT_EQ(queued, 0u);
}

TEST_F(LoadPhaseTest, CollectFillsThePassesInUseFrontToBack)
{
  Build(1, 1500);
  for (int i = 0; i < 30; ++i) Frame();
  SetUpPasses(r->renderPassArr);
  RenderPassArr& arr = r->renderPassArr;
  // Without a box the entity is not collected; with only global visibility neither.
  e->SetAabb({{INT_MAX, INT_MAX, INT_MAX}, {INT_MIN, INT_MIN, INT_MIN}});
  r->RenderCollectRAs(0);
  EXPECT_EQ(arr.GetPass(3).EntryCount(), 0u);
  e->SetAabb({{0, 0, 0}, {kCell, kCell, kCell}});
  e->mRenderFlags = 0x04;
  r->RenderCollectRAs(0);
  EXPECT_EQ(arr.GetPass(3).EntryCount(), 0u);
  e->mRenderFlags = 0x0E;
  r->RenderCollectRAs(0);
  const uint32_t n = arr.GetPass(3).EntryCount();
  ASSERT_GT(n, 0u);
  // The shadow passes choose their levels by their own pixel size.
  EXPECT_GT(arr.GetPass(0).EntryCount(), 0u);
  EXPECT_EQ(arr.GetPass(1).EntryCount(), arr.GetPass(0).EntryCount());
  EXPECT_EQ(arr.GetPass(2).EntryCount(), 0u) << "the abandoned slot";
  // Bucket order is depth order along +x.
  float lastCentre = -1;
  for (const auto& bucket : arr.GetPass(3).buckets) {
    float lo = 1e30f, hi = -1;
    for (const RenderPassRAEntry& en : bucket) {
      ASSERT_NE(en.ratom, nullptr);
      EXPECT_EQ(en.entity, e);
      EXPECT_TRUE(en.node->visitFlags & (1u << 3));
      const float centre = float(en.node->x) + std::ldexp(0.5f, en.node->Sdp());
      lo = std::min(lo, centre), hi = std::max(hi, centre);
    }
    if (bucket.empty()) continue;
    EXPECT_GE(lo, lastCentre);
    lastCentre = hi;
  }

  // The shadow subpass picked for display boxes each R-atom it takes, and only it.
  struct Lines : _KEVVRenderer::_DebugDraw
  {
    int lines = 0;
    void AddLine(const float*, const float*, const float* c, const float*, float width, uint32_t) override
    {
      lines += c[0] == 1.0f && c[1] == 0.0f && width == 3.0f;
    }
  };
  auto sink = std::make_unique<Lines>();
  Lines* boxes = sink.get();
  r->SetDebugDraw(std::move(sink));
  r->showShadowSubpassRAIndex = 1;
  SetUpPasses(arr);
  r->RenderCollectRAs(0);
  ASSERT_GT(arr.GetPass(1).EntryCount(), 0u);
  EXPECT_EQ(uint32_t(boxes->lines), 12 * arr.GetPass(1).EntryCount());
  r->showShadowSubpassRAIndex = -1;
}

TEST_F(LoadPhaseTest, ShadowPassesRefineByTheirPixelSizeAndCullAgainstTheirView)
{
  Build(1, 100);
  for (int i = 0; i < 30; ++i) Frame();
  e->SetAabb({{0, 0, 0}, {kCell, kCell, kCell}});
  RenderPassArr& arr = r->renderPassArr;
  struct Case
  {
    float xEnd;  // the view's extent along x (from 0), internal units
    int32_t res; // map pixels over the cell's 8 m
    int32_t sdp; // the level every entry is drawn at
  };
  // 256 pixels: 1/32 m each, so a 2 m node (sdp 14) is 64 pixels and stays; 128 pixels
  // keep 4 m nodes. Half the cell along x culls the nodes beyond it.
  const Case cases[] = {{float(kCell), 256, 14}, {float(kCell), 128, 15}, {float(kCell) / 2, 256, 14}};
  uint32_t full = 0;
  for (const Case& c : cases) {
    SetUpPasses(arr);
    const float k = float(kCell), x = c.xEnd;
    // Looking along +z over x in [0, xEnd), y and z over the cell.
    const TVector3<float> corners[8] = {{0, 0, 0}, {0, k, 0}, {x, k, 0}, {x, 0, 0},
                                        {0, 0, k}, {0, k, k}, {x, k, k}, {x, 0, k}};
    const int32_t res[2] = {c.res, c.res};
    RenderPassView v;
    v.SetFromCorners(corners, false, res, 1.0f);
    arr.GetPass(0).SetView(v);
    r->RenderCollectRAs(0);
    const RenderPass& p = arr.GetPass(0);
    ASSERT_GT(p.EntryCount(), 0u) << c.xEnd << " " << c.res;
    for (const auto& bucket : p.buckets)
      for (const RenderPassRAEntry& en : bucket) {
        EXPECT_EQ(en.node->Sdp(), c.sdp) << c.xEnd << " " << c.res;
        // Culled by bounding sphere: what stays reaches the view with its sphere.
        const float edge = std::ldexp(1.0f, en.node->Sdp());
        EXPECT_LT(float(en.node->x) + edge / 2 - edge * std::sqrt(3.0f) / 2, c.xEnd);
      }
    if (c.xEnd == float(kCell) && c.res == 256) full = p.EntryCount();
    if (c.xEnd < float(kCell)) { EXPECT_LT(p.EntryCount(), full); }
  }
}

TEST_F(LoadPhaseTest, CollectReportsANaNTransformOncePerMinute)
{
  Build(1, 100);
  for (int i = 0; i < 3; ++i) Frame();
  SetUpPasses(r->renderPassArr);
  e->SetAabb({{0, 0, 0}, {kCell, kCell, kCell}});
  TMatrix4<float> m;
  m(3, 0) = std::numeric_limits<float>::quiet_NaN();
  e->mTransformRec.xf.SetMatrix(0, m);
  static int64_t sNow = 1000000;
  r->SetWallClock([] { return sNow; });
  kmtest::GLogCapture log;
  const std::string text = "db_segm_ptr_tr.tr record not filled in correctly, some values are NaN";
  r->RenderCollectRAs(0);
  sNow += 59 * 1000;
  r->RenderCollectRAs(0);
  EXPECT_EQ(log.Count(text), 1u);
  EXPECT_EQ(r->renderPassArr.GetPass(3).EntryCount(), 0u);
  sNow += 2 * 1000;
  r->RenderCollectRAs(0);
  EXPECT_EQ(log.Count("Error: KEVVRenderer::RenderCollectEntityRAs: Entity 0 " + text + "\n"), 2u);
}

TEST_F(LoadPhaseTest, TheNodeGraphDumpWritesEveryCollectedRootInItsFrameOnly)
{
  Build(1, 100);
  for (int i = 0; i < 30; ++i) Frame();
  SetUpPasses(r->renderPassArr);
  e->SetAabb({{0, 0, 0}, {kCell, kCell, kCell}});
  const std::string path = dir.Path() + "/graph.txt";
  r->nodeGraphDump = {true, scene->frameCounter + 1, path};
  r->RenderCollectRAs(0);
  EXPECT_FALSE(std::ifstream(path).good()) << "not the dump frame";
  r->nodeGraphDump.frame = scene->frameCounter;
  r->RenderCollectRAs(0);
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_GT(lines.size(), 6u);
  EXPECT_EQ(lines[0], "id:0");
  EXPECT_EQ(lines[1].rfind(" entry_node_sdp,msdp:", 0), 0u);
  EXPECT_EQ(lines[4].rfind(" source:" + std::to_string(source) + " vx_db_id:", 0), 0u) << lines[4];
  EXPECT_NE(lines[4].find(" out_stream:No"), std::string::npos);
  // Once per pass in use: shadow passes 0 and 1 and the colour pass 3.
  size_t headers = 0, roots = 0, children = 0;
  for (const std::string& l : lines) {
    headers += l == "id:0";
    roots += l.rfind("    Root[", 0) == 0;
    if (l.find("child[") != std::string::npos) {
      ++children;
      EXPECT_NE(l.find(" ent:0 src:" + std::to_string(source) + " coder:"), std::string::npos) << l;
      EXPECT_NE(l.find(" oct_empty:"), std::string::npos) << l;
      EXPECT_EQ(l.back(), ')') << "the position closes the line";
    }
  }
  EXPECT_EQ(headers, 3u);
  EXPECT_GT(roots, 0u);
  EXPECT_GT(children, roots) << "the trees below the roots";
  // A root's first child at depth 0: the root-level mark's four columns, then the line.
  EXPECT_EQ(lines[6].rfind("    child[0] is DATA ent:0 src:" + std::to_string(source) + " coder:0 emptyM:N nosurfM:N ", 0),
            0u)
      << lines[6];
  EXPECT_EQ(lines[7].rfind("        child[0] is ", 0), 0u) << "a grandchild four spaces deeper";
}

TEST_F(LoadPhaseTest, DrawWalksTheBucketsWithAndWithoutGrouping)
{
  Build(1, 1500);
  for (int i = 0; i < 30; ++i) Frame();
  e->SetAabb({{0, 0, 0}, {kCell, kCell, kCell}});
  struct Case
  {
    uint32_t mode;
    bool fewerDraws;
  };
  for (const Case& c : {Case{0, false}, Case{1, true}, Case{2, true}}) {
    SetUpPasses(r->renderPassArr);
    r->SetRAGroupingMode(c.mode);
    r->RenderCollectRAs(0);
    const uint32_t n = r->renderPassArr.GetPass(3).EntryCount();
    DrawConsumer d;
    r->DrawCollectedRAs(3, &d);
    d.DrawAccumulatedGChunks();
    // Every collected R-atom's chunks are drawn once, grouped or not.
    EXPECT_EQ(d.Gelms(), int64_t(n) * 1500) << c.mode;
    EXPECT_EQ(d.Count('D'), size_t(n) * 2) << c.mode;
    EXPECT_EQ(scene->drawStats.raVisits, c.mode == 0 ? n : d.Count('R')) << "visits count in the render view";
    scene->drawStats.raVisits = 0;
    if (c.fewerDraws)
      EXPECT_LT(d.Count('R'), n) << c.mode;
    else
      EXPECT_EQ(d.Count('R'), n);
    EXPECT_EQ(d.Count('B'), d.Count('R'));
    EXPECT_EQ(d.calls.front().kind, 'B');
    EXPECT_EQ(d.calls.front().a, 5) << "the material's texture";
    for (const auto& call : d.calls)
      if (call.kind == 'R') {
        EXPECT_EQ(call.rec.mulColours[0], 0xFFFFFFFFu);
        EXPECT_EQ(call.rec.addColours[26], 0u);
        EXPECT_EQ(call.rec.transform, nullptr);
        if (c.mode >= 1) { EXPECT_EQ(call.rec.position[1] & (1 << call.rec.level), 0); }
      }
    // Grouped nodes leave the pass mask; without grouping it is not consulted.
    if (c.mode >= 1) {
      for (const auto& bucket : r->renderPassArr.GetPass(3).buckets)
        for (const RenderPassRAEntry& en : bucket) EXPECT_FALSE(en.node->visitFlags & (1u << 3));
    }
  }
  r->SetRAGroupingMode(0);
}

// A draw group is its parent's matching children in child order: group node 0, whose
// R-atom gets the tint and the highlight step, is the first of them, not the entry's.
TEST_F(LoadPhaseTest, DrawGroupsKeepTheirParentsChildOrder)
{
  Build(1, 100);
  for (int i = 0; i < 30; ++i) Frame();
  e->SetAabb({{0, 0, 0}, {kCell, kCell, kCell}});
  SetUpPasses(r->renderPassArr);
  r->SetRAGroupingMode(1);
  r->RenderCollectRAs(0);
  uint32_t reordered = 0;
  for (const auto& bucket : r->renderPassArr.GetPass(3).buckets)
    for (const RenderPassRAEntry& en : bucket) {
      if (!en.node->parent) continue;
      Node* group[16];
      const int32_t n = r->CollectDrawGroup(3, en.node, group);
      ASSERT_GE(n, 1);
      const auto slot = [&](const Node* c) {
        return std::find(std::begin(en.node->parent->child), std::end(en.node->parent->child), c) -
               std::begin(en.node->parent->child);
      };
      EXPECT_NE(std::find(group, group + n, en.node), group + n) << "the entry's node is in its group";
      for (int32_t k = 1; k < n; ++k) EXPECT_LT(slot(group[k - 1]), slot(group[k]));
      reordered += group[0] != en.node;
    }
  EXPECT_GT(reordered, 0u) << "some entry is not the first of its siblings";
  r->SetRAGroupingMode(0);
}

TEST_F(LoadPhaseTest, EachLoadPhaseRecomputesTheBudgets)
{
  Build(2, 100);
  RAtomPrepStats& ps = scene->prepStats;
  ps.SetFixedLimitsEnabled(1);
  ps.SetKindBudget(1, 4);
  Frame();
  EXPECT_GT(ps.lastFrame[1].required, 0u) << "the frame's demand was reported";
  EXPECT_EQ(ps.GetKindBudget(1), 4u) << "the fixed limit applies from the next frame";
  const uint32_t forced = r->nodeMan.lists[1].count;
  Frame();
  EXPECT_LE(r->prep.streamWithinLimit, 4u + forced);
  // Switched off, the limit lets the time budget decide again.
  ps.SetFixedLimitsEnabled(0);
  ps.SetTimeBudgetEnabled(0);
  Frame();
  EXPECT_EQ(ps.GetKindBudget(1), RAtomPrepStats::kNoLimit);
}

// The one-shot render draws pass 0 of the pass array in use into its drawer as a
// pass draw would; each draw phase, either entry, counts as a render pass call.
TEST_F(LoadPhaseTest, OneShotRenderDrawsPassZeroOfThePassArrayInUse)
{
  Build(1, 1500);
  for (int i = 0; i < 30; ++i) Frame();
  r->SetRAGroupingMode(0);
  SetUpPasses(r->renderPassArr);
  const uint64_t calls = r->stats.renderPassCalls;
  RecordingDrawer d;
  r->Render(&d);
  const uint32_t n = r->renderPassArr.GetPass(0).EntryCount();
  ASSERT_GT(n, 0u);
  size_t constants = 0, ranges = 0;
  for (const auto& call : d.calls) {
    constants += call.kind == 'C';
    ranges += call.kind == 'D';
    if (call.kind == 'C') {
      EXPECT_EQ(call.colourA, 0xFFFFFFFFu);
    }
  }
  EXPECT_EQ(constants, n);
  EXPECT_EQ(ranges, 2u * n);
  EXPECT_EQ(d.calls.front().kind, 'B');
  EXPECT_EQ(d.calls.front().a, 5u) << "the material's texture";
  EXPECT_EQ(r->stats.renderPassCalls, calls + 1);
  DrawConsumer c;
  r->DrawCollectedRAs(3, &c);
  EXPECT_EQ(r->stats.renderPassCalls, calls + 2);
}

// Without the pass array the render start queues the legacy lists, and the draw
// phase draws them through the pass's consumer: one begin per material and
// buffer, each R-atom with its colours and its two chunk ranges.
TEST_F(LoadPhaseTest, WithoutThePassArrayTheLegacyListsDrawThroughTheConsumer)
{
  Build(1, 1500);
  for (int i = 0; i < 30; ++i) Frame();
  r->renderPassArr.ResetAll();
  r->renderPassArr.enabled = false;
  r->RenderStart();
  DrawConsumer d;
  r->DrawCollectedRAs(0, &d);
  d.DrawAccumulatedGChunks();
  const size_t drawn = d.Count('R');
  ASSERT_GT(drawn, 0u);
  EXPECT_EQ(drawn, scene->drawStats.ratoms);
  EXPECT_EQ(d.calls.front().kind, 'B');
  EXPECT_EQ(d.calls.front().a, 5) << "the material's texture";
  EXPECT_EQ(d.Count('D'), drawn * 2);
  EXPECT_EQ(d.Gelms(), int64_t(drawn) * 1500);
  for (const auto& call : d.calls)
    if (call.kind == 'R') {
      EXPECT_EQ(call.rec.mulColours[26], 0xFFFFFFFFu);
      EXPECT_EQ(call.rec.addColours[0], 0u);
      EXPECT_EQ(call.rec.transform, nullptr);
      EXPECT_NE(call.rec.identity, nullptr);
      EXPECT_EQ(call.rec.position[0] & ((1 << call.rec.level) - 1), 0) << "a node corner";
    }
  EXPECT_GT(scene->drawStats.drawSeconds, 0.0f) << "the draw time in the render view";
}

TEST_F(LoadPhaseTest, HighlightCountsDownInColourPassesWhileTinted)
{
  Build(1, 100);
  for (int i = 0; i < 30; ++i) Frame();
  e->SetAabb({{0, 0, 0}, {kCell, kCell, kCell}});
  r->SetRAGroupingMode(0);
  SetUpPasses(r->renderPassArr);
  r->RenderCollectRAs(0);
  const RenderPassRAEntry first = [&] {
    for (const auto& b : r->renderPassArr.GetPass(3).buckets)
      if (!b.empty()) return b.front();
    return RenderPassRAEntry{};
  }();
  ASSERT_NE(first.ratom, nullptr);
  first.ratom->SetFadeIn(3);
  // Untinted: the counter stays.
  r->DrawCollectedRAs(3, nullptr);
  EXPECT_EQ(first.ratom->FadeIn(), 3u);
  e->mGlobalColorTint = 0x800000FFu;
  for (int frame = 0; frame < 3; ++frame) {
    DrawConsumer d;
    r->DrawCollectedRAs(0, &d);
    r->DrawCollectedRAs(3, &d);
    r->DrawCollectedRAs(1, &d);
    EXPECT_EQ(first.ratom->FadeIn(), uint32_t(2 - frame));
    for (const auto& call : d.calls)
      if (call.kind == 'R') {
        EXPECT_NE(call.rec.mulColours[0], 0xFFFFFFFFu);
        EXPECT_NE(call.rec.addColours[0] & 0xFFu, 0u) << "red tint added";
      }
  }
  // Without a consumer the chunks are still counted.
  const uint64_t before = r->drawPhaseStats.chunks;
  r->DrawCollectedRAs(3, nullptr);
  EXPECT_GT(r->drawPhaseStats.chunks, before);
}
