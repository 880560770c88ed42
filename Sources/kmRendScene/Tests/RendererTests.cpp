/*
 * Drives the renderer through its public calls and checks both the fields it leaves behind and the
 * text it logs, often to the exact character. Time comes from a fake clock that the tests advance
 * by hand, so the limits on repeated messages can be tested without waiting. The frame test shows
 * the order of one frame: StartFrame, _Scan, LoadRenderData, then Render, with the frame mutex
 * held throughout. The source tests follow a source from AllocSource through SetSource or
 * SetOutStream to ReleaseSource, including when a stream record is freed with it. The last tests
 * cover the choice of the rendering camera and the state that Reset must undo.
 */
#include "kmRendScene/kmRendKEVV.h"
#include "kmRendScene/kmRendDebugDraw.h"
#include "kmRendScene/kmRendVScene.h"

#include "RendTestSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace KERendVolume;
using rendtest::LogCapture;

namespace {

// Milliseconds returned by FakeClock. The value is shared and is not reset between tests, so a
// test that needs a known start sets it first; it moves only when a test adds to it.
int64_t gFakeMs = 0;
int64_t FakeClock() { return gFakeMs; }

// One renderer runs through all the cases, so each call must fully replace the results of the one
// before. 131072 is 2^17, and the expected roots never go below 18, one above that bit: hints
// 17..23 give 18..23, while 10..12 lies wholly below and gives 18..18. The logged range is the
// root sdp minus 13, so 18..23 reads "5..10" and the zero view range's 32 reads "19..19".
TEST(Renderer, CommonParamsAndRenderModes)
{
  auto r = std::make_unique<_KEVVRenderer>();
  const struct
  {
    uint32_t viewRange;
    int32_t hintMin, hintMax;
    int32_t renderMode;
    int32_t rootMin, rootMax;
    uint32_t chunkA, chunkB;
    const char* note;
  } cases[] = {
      {131072, 17, 23, 0, 18, 23, 32, 32, "5..10"},
      {131072, 20, 23, 1, 20, 23, 32, 16, "7..10"}, // the hint's minimum above the view range's size
      {131072, 10, 12, 2, 18, 18, 16, 16, "5..5"},
      {0, 17, 23, -1, 32, 32, 32, 32, "19..19"}, // a zero view range has no highest bit
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.note);
    LogCapture log;
    // Pairs travel packed in 64 bits: the width and the hint's minimum in the low word, the height
    // and the hint's maximum in the high word. The inner uint32_t casts stop a negative value from
    // spreading its sign into the other half.
    r->SetCommonParams(c.viewRange, 1.7453293f, (uint64_t(720) << 32) | 1280,
                       (uint64_t(uint32_t(c.hintMax)) << 32) | uint32_t(c.hintMin), 1, uint32_t(c.renderMode));
    EXPECT_EQ(r->rootSdpMin, c.rootMin);
    EXPECT_EQ(r->rootSdpMax, c.rootMax);
    EXPECT_EQ(r->chunkSizeA, c.chunkA);
    EXPECT_EQ(r->chunkSizeB, c.chunkB);
    EXPECT_EQ(r->viewportSize[1], 720);
    EXPECT_EQ(log.Text(),
              std::string("Note: _KEVVRenderer: Final entity root node size mSDP range hint is ") + c.note + "\n");
  }
  // The last case had a view range of 0, so its diagonal is 0 too. The next call sets a real range
  // again before the diagonal is measured; the 50 degrees are half of the 1.7453293 rad passed in.
  EXPECT_EQ(r->viewRangeDiagonal, 0);
  r->SetCommonParams(131072, 1.7453293f, 0, 0, 0, 0);
  EXPECT_NEAR(r->viewRangeDiagonal, 203912, 1) << "131,072 / cos(50 degrees), truncated";
  // 30 degrees, not the 100 degrees passed in: the argument does not end up in currentFov.
  EXPECT_EQ(r->currentFov, 0.5235988f);
  EXPECT_EQ(r->viewDivisor, 4.0f);
}

TEST(Renderer, InitAndReset)
{
  auto r = std::make_unique<_KEVVRenderer>();
  EXPECT_EQ(r->rootSdpMin, 52);
  EXPECT_EQ(r->ChangeDetector(), nullptr);
  // Only the address matters here: the test checks that Init stores this pointer and that Reset
  // drops it.
  int context = 0;
  LogCapture log;
  r->Init(&context, 0);
  EXPECT_EQ(r->sceneContext, &context);
  EXPECT_NE(r->ChangeDetector(), nullptr);
  EXPECT_EQ(log.Text(), "Entity size=" + std::to_string(sizeof(_Entity)) + "B\n");
  // Moved off its default so that the check for -1 after Reset proves something.
  r->showShadowSubpassRAIndex = 4;
  r->Reset();
  EXPECT_EQ(r->sceneContext, nullptr);
  EXPECT_EQ(r->showShadowSubpassRAIndex, -1);
  EXPECT_EQ(r->showCdPrimitivesDetail, 1);
  EXPECT_EQ(r->debugStatsFrameLimit, 18921600000ull);
}

// The two "not detected" notes and the anomaly warning follow different rules. The early note
// belongs to the renderer's first call, the later note repeats after 3,000 s at the soonest, and
// warnings are limited to ten in a 60 s window.
TEST(Renderer, FrameIndexNotes)
{
  auto r = std::make_unique<_KEVVRenderer>();
  r->SetWallClock(&FakeClock);
  gFakeMs = 1000;
  const std::string early = "_KEVVRenderer::StartFrame: Early anomaly not detected";
  const std::string later = "_KEVVRenderer::StartFrame: Later anomaly not detected - incoming rendFrameIdx seems to "
                            "be correct (1), it was expected to be 1\n";
  const std::string wrong = "_KEVVRenderer::StartFrame: Possible anomaly detected - incoming rendFrameIdx seems to be "
                            "wrong - it was expected to be 3 but is 1,000\n";
  LogCapture log;
  r->StartFrame(0, 500);
  EXPECT_EQ(log.Count(early), 1u);
  r->StartFrame(1, 600);
  EXPECT_EQ(log.Count(later), 1u);
  r->StartFrame(2, 700);
  EXPECT_EQ(log.Count("Later anomaly not detected"), 1u) << "the correct note waits 3,000 s";
  EXPECT_EQ(r->frameInfo.prevFrameTime, 600u);
  // Cleared so that the warning for frame 1000 is the whole text, and also the first of the ten
  // counted below.
  log.Clear();
  r->StartFrame(1000, 800);
  EXPECT_EQ(log.Text(), wrong);
  EXPECT_EQ(r->frameInfo.rendFrameIdx, 1000u) << "a wrong index is accepted";

  // Eleven more wrong indices in the same minute: ten warnings in the window in all.
  for (uint64_t i = 0; i < 11; ++i) r->StartFrame(5000 + 2 * i, 0);
  // The step of 2 keeps each index wrong: after 5000 the renderer expects 5001 and gets 5002. With
  // frame 1000 that makes twelve wrong indices, of which ten are logged.
  EXPECT_EQ(log.Count("Possible anomaly detected"), 10u);
  gFakeMs += 60 * 1000;
  r->StartFrame(9, 0);
  EXPECT_EQ(log.Count("Possible anomaly detected"), 11u) << "a new window opens after 60 s";

  // Frame 10 correctly follows the accepted 9, and more than 3,000 s have passed since the note
  // for frame 1, so the note appears again.
  gFakeMs += 3000 * 1000;
  r->StartFrame(10, 0);
  EXPECT_EQ(log.Count("Later anomaly not detected"), 1u);

  log.Clear();
  r->Reset();
  // Back at kNoFrame, the renderer takes index 0 as a fresh start, not as a break after frame 10,
  // so nothing at all is logged for it.
  EXPECT_EQ(r->frameInfo.rendFrameIdx, _KEVVRenderer::kNoFrame);
  r->StartFrame(0, 0);
  EXPECT_EQ(log.Count("Early anomaly"), 0u) << "the first-call check runs once per renderer";
  EXPECT_EQ(log.Count("anomaly"), 0u);
}

// Counts the uploads and answers 0 to each. The frame test adds this count to the drawer's and
// expects a sum of zero.
class RecordingUploader : public Uploader
{
public:
  int32_t UploadTSegm(uint32_t, int32_t, int32_t, int32_t, int32_t, uint32_t, const void*) override
  {
    ++calls;
    return 0;
  }
  int32_t UploadGElms(uint32_t, uint32_t, uint32_t, const void*, void*, uint32_t) override
  {
    ++calls;
    return 0;
  }
  int calls = 0;
};

class RecordingDrawer : public Drawer
{
public:
  void Bind(uint32_t, uint32_t) override { ++calls; }
  void SetRAtomConstants(const float*, int32_t, const float*, const void*, const void*, const void*, uint32_t) override
  {
    ++calls;
  }
  void DrawRange(uint32_t, uint32_t) override { ++calls; }
  int calls = 0;
};

// Stores each line as six floats, start point then end point. The renderer takes ownership of the
// sink through a unique_ptr, so the lines go into a vector that belongs to the test and can be
// read there.
class RecordingSink : public DebugSink
{
public:
  explicit RecordingSink(std::vector<std::vector<float>>& lines) : mLines(lines) {}
  void DrawLine(const float a[3], const float b[3], float, const float*) override
  {
    mLines.push_back({a[0], a[1], a[2], b[0], b[1], b[2]});
  }
  void DrawText(const float*, const char*, const float*) override {}

private:
  std::vector<std::vector<float>>& mLines;
};

TEST(Renderer, FrameOrderOnEmptyTables)
{
  auto r = std::make_unique<_KEVVRenderer>();
  r->SetWallClock(&FakeClock);
  int context = 0;
  r->Init(&context, 0);
  r->SetCommonParams(131072, 1.7453293f, 0, (uint64_t(23) << 32) | 17, 0, 0);
  RecordingUploader uploader;
  RecordingDrawer drawer;
  LogCapture log;
  for (uint64_t frame = 0; frame < 3; ++frame) {
    // The caller takes the mutex for the whole frame. The guard ends with the loop body, so it is
    // released between frames.
    std::lock_guard lock(r->FrameMutex());
    r->StartFrame(frame, frame * 16666);
    r->_Scan();
    EXPECT_EQ(r->LoadRenderData(&uploader), 0);
    r->Render(&drawer);
  }
  EXPECT_EQ(log.Count("Early anomaly not detected"), 1u);
  // The clock stands still over the three frames: frame 1 logs this note and frame 2, though
  // equally correct, is held back by the 3,000 s limit.
  EXPECT_EQ(log.Count("Later anomaly not detected"), 1u);
  EXPECT_EQ(log.Count("Possible anomaly"), 0u);
  EXPECT_EQ(r->EntityMan().nowFrame, 2);
  EXPECT_EQ(uploader.calls + drawer.calls, 0) << "nothing to upload or draw";
  EXPECT_EQ(r->renderCamera.e, -1000);
  EXPECT_EQ(r->renderCamera.matrix[15], 1.0f);
  EXPECT_TRUE(r->renderCamera.box.IsEmpty());

  // Debug boxes reach the sink only while one is attached: 12 edges.
  std::vector<std::vector<float>> lines;
  const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  const float white[3] = {1, 1, 1};
  // Drawn with no sink attached. If such boxes were kept for later, the count below would be 24
  // instead of 12.
  r->DebugDrawIntBox({{0, 0, 0}, {1, 2, 3}}, identity, 1.0f, white);
  r->SetDebugSink(std::make_unique<RecordingSink>(lines));
  r->DebugDrawIntBox({{0, 0, 0}, {1, 2, 3}}, identity, 1.0f, white);
  EXPECT_EQ(lines.size(), 12u);
}

// ApplyRenderMode is called without a renderer and fills just the record it is given. Mode 1 gives
// the chunk sizes 32 and 16, the same pair SetCommonParams gives for that mode. The address
// comparison checks that KevvRenderer() hands out one and the same object.
TEST(Renderer, ApplyRenderModeAndTheProcessInstance)
{
  RenderFlagsRecord f{};
  _KEVVRenderer::ApplyRenderMode(f, 1);
  EXPECT_EQ(f.renderMode, 1);
  EXPECT_EQ(f.chunkSizeA, 32u);
  EXPECT_EQ(f.chunkSizeB, 16u);
  EXPECT_EQ(&KevvRenderer(), &KevvRenderer());
}

// ---- sources

class SourceTest : public ::testing::Test
{
protected:
  // googletest builds a new fixture for each test, so source ids start at 0 again in each one.
  std::unique_ptr<_KEVVRenderer> r = std::make_unique<_KEVVRenderer>();
};

TEST_F(SourceTest, DatabaseSourceAndLookups)
{
  EXPECT_EQ(r->FindFirstDefaultDbSource(), -1);
  const int32_t a = r->AllocSource(), b = r->AllocSource();
  ASSERT_EQ(a, 0);
  ASSERT_EQ(b, 1);
  // Source a stays unset for now, so its fields show what AllocSource leaves.
  // FindFirstDefaultDbSource must later pass over it and return b.
  const _Source& fresh = *r->GetSource(a);
  EXPECT_EQ(fresh.sourceInfo.timeFrom, INT32_MAX);
  EXPECT_EQ(fresh.rendCollection.groups[3].first, -1);
  EXPECT_EQ(fresh.emptyMarks.minBuckets, 16u);
  EXPECT_EQ(fresh.emptyMarks.growLoad, 1.6f);

  // The sdp range is packed with the maximum, 2, in the high word and the minimum, -4, in the low
  // one. Without the uint32_t cast, -4 would widen to 64 bits with its upper half all ones and
  // overwrite the 2.
  r->SetSource(b, 3, nullptr, (uint64_t(2) << 32) | uint32_t(-4), 1, {{0, 0, 0}, {8, 8, 8}});
  const _Source& s = *r->GetSource(b);
  EXPECT_EQ(s.dbCollectionIdx, 3);
  EXPECT_EQ(s.sourceInfo.mSdpMin, -4);
  EXPECT_EQ(s.sourceInfo.mSdpMax, 2);
  EXPECT_EQ(s.sourceInfo.timeFrom, -1);
  EXPECT_EQ(s.sourceInfo.states, ~uint64_t(0));
  EXPECT_EQ(s.sourceInfo.corruptTimelines, 0u);
  EXPECT_EQ(r->FindFirstDefaultDbSource(), b);

  r->GetSource(a)->SetSourceName("Data/a.kevv");
  EXPECT_EQ(r->FindSourceByName("Data/a.kevv"), a);
  EXPECT_EQ(r->FindSourceByName("Data/a.kev"), -1) << "the length must match too";
  EXPECT_EQ(r->FindSourceByName(""), -1) << "a source without a name never matches";

  _Source& named = *r->GetSource(b);
  // Cleared by hand so that bits set by the next calls can be seen. Only a changed range marks the
  // source: raising the maximum from 2 to 3 sets all 64 bits.
  named.infoPendingMask = 0;
  named.SetSourceSdpRange((uint64_t(2) << 32) | uint32_t(-4));
  EXPECT_EQ(named.infoPendingMask, 0u) << "the same range marks nothing";
  named.SetSourceSdpRange((uint64_t(3) << 32) | uint32_t(-4));
  EXPECT_EQ(named.infoPendingMask, ~uint64_t(0));

  LogCapture log;
  r->SetSource(7, 3, nullptr, 0, 0, KmAabbI::Empty());
  EXPECT_EQ(log.Text(), "Error: _KEVVRenderer::SetSource: Invalid source_i == 7!\n");
  r->ReleaseSource(a);
  EXPECT_EQ(r->GetSource(a), nullptr);
  EXPECT_EQ(r->AllocSource(), a) << "released ids are reused at once";
}

TEST_F(SourceTest, TimelineSourceCompletesItsHierarchy)
{
  _PrecompiledRAtomManag& manager = RAtomManager();
  const int32_t streamId = manager.AllocStreamRec();
  _StreamRec* stream = manager.GetStreamRec(streamId);
  _RAtomTimelineMan& tl = stream->timelines;
  // One leaf at level 0 with a state from 0 to 100.
  const int32_t leaf = tl.GetOrAlloc(5, 6, 7, 0, 1);
  // A state packs its begin in the low word and its end in the high word, so this one runs from 0
  // to 100, the time range the source reports below.
  tl.slots[leaf].InsertAndGet(uint64_t(100) << 32);

  const int32_t id = r->AllocSource();
  LogCapture log;
  r->SetSource(id, stream, streamId, 2, 1);
  const _Source& s = *r->GetSource(id);
  EXPECT_EQ(s.rAtomStream, stream);
  EXPECT_EQ(s.dbCollection, nullptr);
  EXPECT_EQ(s.releaseStreamResources, 1);
  EXPECT_EQ(s.sourceInfo.timeFrom, 0);
  EXPECT_EQ(s.sourceInfo.timeTo, 100);
  EXPECT_EQ(s.sourceInfo.mSdpMax, 2) << "raised to the completed hierarchy";
  EXPECT_NE(log.Text().find("Source 0 time range is (0,100)\n"), std::string::npos);
  EXPECT_NE(log.Text().find("_KEVVRenderer::SetSource: Completed RAtom hierarchy by adding 2 RAtom timelines.\n"),
            std::string::npos);
  // Each level up halves the position and rounds down: (5, 6, 7) at level 0 gives (2, 3, 3) at
  // level 1 and (1, 1, 1) at level 2. Those are the two timelines the log reports as added.
  EXPECT_EQ(tl.hash.Find(2, 3, 3, 1), 1) << "the parent, at half the position";
  EXPECT_EQ(tl.hash.Find(1, 1, 1, 2), 2);

  // A complete hierarchy adds nothing; only the time range is logged.
  log.Clear();
  r->SetSource(id, stream, streamId, 0, 0);
  EXPECT_EQ(log.Text(), "Source 0 time range is (0,100)\n");

  // A client-created source owns its stream record: releasing it frees the record.
  r->GetSource(id)->ownsRAtomStream = 1;
  // The record is gone after this call, so the stream and tl variables must not be used past it.
  r->ReleaseSource(id);
  EXPECT_EQ(manager.GetStreamRec(streamId), nullptr);
}

// SetOutStream treats its two ids differently. An unknown stream id such as 999 is logged but
// still stored in the source, while an unknown source id leaves nowhere to store anything and is
// only logged.
TEST_F(SourceTest, OutStreams)
{
  _PrecompiledRAtomManag& manager = RAtomManager();
  const int32_t streamId = manager.AllocStreamRec();
  const int32_t id = r->AllocSource();
  LogCapture log;
  r->SetOutStream(id, streamId, 1);
  EXPECT_EQ(r->GetSource(id)->outStream, manager.GetStreamRec(streamId));
  r->SetOutStream(id, -1, 0);
  EXPECT_EQ(log.Text(), "") << "-1 clears the out-stream quietly";
  r->SetOutStream(id, 999, 0);
  EXPECT_EQ(log.Text(),
            "Error: _KEVVRenderer::SetOutStream: Invalid kevv_coder_idx == 999 (was it freed for some reason?)!\n");
  EXPECT_EQ(r->GetSource(id)->outStreamId, 999) << "kept as given";
  log.Clear();
  r->SetOutStream(3, 0, 0);
  EXPECT_EQ(log.Text(), "Error: _KEVVRenderer::SetOutStream: Invalid source_id == 3!\n");
  // Replaces the stored 999 with the real stream, with 1 as the last argument, so that
  // ReleaseSource has an owned record to free.
  r->SetOutStream(id, streamId, 1);
  r->ReleaseSource(id);
  EXPECT_EQ(manager.GetStreamRec(streamId), nullptr) << "an owned out-stream goes with its source";
}


// The rendering camera is the last active slot of the side's own id; without
// one, slot 0, with a warning at most every 300 s. A client with several
// active cameras is warned at most every 10 s.
TEST(Renderer, RenderingCameraAndItsWarnings)
{
  constexpr int64_t S = _KEVVRenderer::kServerClientId, L = _KEVVRenderer::kLocalClientId;
  struct Case
  {
    bool server;
    // One bit for each slot: 0b110 makes slots 1 and 2 active, whatever id slot 0 holds. In the
    // first case slots 0 and 2 both carry the local id, and the later one, 2, wins.
    uint64_t active;
    int64_t ids[3];
    uint32_t camera;
    // In these cases the warning ends in y only where slot 0 holds the side's own id. In the last
    // case slot 0 holds the server id but the side is a client, so it ends in n.
    const char* answer; // nullptr: no server-camera warning
  } cases[] = {
      {false, 0b111, {L, 5, L}, 2, nullptr},
      {false, 0b011, {S, L, -1}, 1, nullptr},
      {true, 0b110, {-1, S, L}, 1, nullptr},
      {true, 0b110, {S, 4, L}, 0, "(y/n): y"},   // slot 0 holds the server id, though not active
      {true, 0b011, {L, 4, -1}, 0, "(y/n): n"},
      {false, 0b001, {S, -1, -1}, 0, "(y/n): n"},
  };
  for (const Case& c : cases) {
    auto r = std::make_unique<_KEVVRenderer>();
    // Set back for each case, because the one before left the clock 300 s further on.
    gFakeMs = 1000;
    r->SetWallClock(&FakeClock);
    r->serverStreaming = c.server;
    r->clientStreaming = !c.server;
    r->activeClientMask = c.active;
    std::copy(std::begin(c.ids), std::end(c.ids), r->clientIds);
    bool found = true;
    EXPECT_EQ(r->RenderingCamera(found), c.camera) << c.active;
    EXPECT_EQ(found, c.answer == nullptr);
    LogCapture log;
    // Called twice at the same instant: the second call must repeat neither warning.
    r->RenderStart();
    r->RenderStart();
    EXPECT_EQ(log.Count("server camera not set"), c.answer ? 1u : 0u) << c.active;
    if (c.answer) { EXPECT_EQ(log.Count(c.answer), 1u); }
    // 1 or 0, used as a factor for the expected counts. The warning concerns clients only, so a
    // server with two active slots expects 0.
    const size_t several = !c.server && __builtin_popcountll(c.active) > 1;
    EXPECT_EQ(log.Count("More than one rendering camera enabled on client"), several) << c.active;
    gFakeMs += 10 * 1000;
    r->RenderStart();
    EXPECT_EQ(log.Count("More than one rendering camera enabled on client"), 2 * several);
    EXPECT_EQ(log.Count("server camera not set"), c.answer ? 1u : 0u);
    // With the 10 s above this makes exactly 300 s, so the server-camera warning must return on
    // the limit itself and not just after it.
    gFakeMs += 290 * 1000;
    r->RenderStart();
    EXPECT_EQ(log.Count("server camera not set"), c.answer ? 2u : 0u);
  }
}

} // namespace

// Reset leaves nothing of the last run behind and a fresh debug sink in place;
// a client admitted without a camera block gets one from the render context.
TEST(Renderer, ResetClearsTheRunsStateAndAdmitsFromTheContext)
{
  auto r = std::make_unique<_KEVVRenderer>();
  auto scene = std::make_unique<_KmRendVScene>();
  r->SetRenderContext(scene.get());
  EXPECT_NE(r->GetDebugDraw(), nullptr) << "made by the constructor's reset";
  scene->viewportWidth = 1280, scene->viewportHeight = 720;
  scene->fovH = 90.0f, scene->fovV = 60.0f;
  scene->scaleCode = 0x00327832u; // '2x2'
  const uint32_t slots[] = {3};
  const uint64_t gids[] = {42};
  // The null last argument means that no camera blocks are supplied, so the size, the fields of
  // view and the scaling are taken from the scene. Its angles are in degrees and the block's in
  // radians: 90 becomes 1.5707964.
  r->streaming.AddClients(slots, gids, 1, nullptr);
  const ClientCameraBlock& b = r->clientCameras[3];
  EXPECT_EQ(b.valid, 1);
  EXPECT_EQ(b.extent[0], 1280);
  EXPECT_EQ(b.extent[1], 720);
  EXPECT_NEAR(b.fov[0], 1.5707964f, 1e-5f);
  EXPECT_NEAR(b.fov[1], 1.0471976f, 1e-5f);
  EXPECT_EQ(b.divisor[0], 2.0f);
  EXPECT_EQ(b.foveated, 1);
  // Admission also fills the client's view, with the extent divided by the divisor: 1280 / 2 =
  // 640.
  EXPECT_EQ(r->clientViewHistory[0][3].resolution[0], 640);
  // Only the width is cleared. The height is still 720, yet the block gets 200, so one missing
  // dimension replaces both.
  scene->viewportWidth = 0;
  r->streaming.AddClients(slots, gids, 1, nullptr);
  EXPECT_EQ(r->clientCameras[3].extent[0], 320) << "an unsized context gives 320 x 200";
  EXPECT_EQ(r->clientCameras[3].extent[1], 200);

  // This and the next four lines put state into the renderer that Reset has to undo; otherwise the
  // checks after it could pass on values that were never changed.
  r->streaming.clients[3].Append(RA_REMOVE);
  r->streaming.forceMarks = 1;
  r->streamCandidates.count = 5;
  r->nodeVisits = 9;
  r->SetDebugDraw(nullptr);
  r->Reset();
  EXPECT_NE(r->GetDebugDraw(), nullptr);
  EXPECT_EQ(r->clientViewHistory[0][3].resolution[0], 0);
  EXPECT_EQ(r->clientViewHistory[0][3].valid, 0u);
  EXPECT_EQ(r->streaming.ClientActionCount(3), 0u);
  EXPECT_FALSE(r->streaming.clients[3].IsLive());
  EXPECT_EQ(r->streaming.forceMarks, 0);
  EXPECT_EQ(r->streamCandidates.count, 0);
  EXPECT_EQ(r->nodeVisits, 0u);
  EXPECT_EQ(r->activeClientMask, 0u);
}
