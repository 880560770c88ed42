// Frames recorded through the recorder, published to the GL backend, replayed and
// presented, against the same scene drawn directly: the pixels must be equal.
#include "GLBackendFixture.h"

#include "Render/Backend/Common/FrameBuilder.h"
#include "Render/Backend/Common/FrameDriver.h"
#include "Render/Backend/Common/FrameRecorder.h"
#include "Render/Backend/Common/ReplayResources.h"
#include "Render/Backend/Common/ShaderSourceSet.h"
#include "Render/Backend/OpenGL/FrameReplayGL.h"
#include "Render/Backend/OpenGL/FullscreenPipeline.h"
#include "ReplayScene.h"

#include <bit>
#include <cstring>
#include <thread>

namespace ke::render::test {
namespace {

const char* kVertex = R"(
in vec3 v_position0;
void main() { gl_Position = vec4(v_position0, 1.0); }
)";

const char* kFragment = R"(
uniform vec4 u_tint;
out vec4 outColor;
void main() { outColor = u_tint; }
)";

constexpr float kTriangle[] = {-1, -1, 0, 1, -1, 0, -1, 1, 0};
constexpr float kTint[4] = {1.0f, 0.5f, 0.0f, 1.0f};
constexpr float kClear[4] = {0.0f, 0.0f, 0.25f, 1.0f};

class FrameReplayGLTest : public GLBackendTest
{
protected:
  void SetUp() override
  {
    GLBackendTest::SetUp();
    if (!mGL) return;
    mTarget = MakeTarget(16, 16, {{8, PixelFormat::RGBA8888}}, &mTargetHandle);
    ASSERT_NE(mTarget, nullptr);
    mVS = MakeShader(ShaderType::Vertex, kVertex, "replay vs");
    mFS = MakeShader(ShaderType::Fragment, kFragment, "replay fs");
    mPositions = MakeBuffer(sizeof kTriangle, uint32_t(GfxIBufferUsage::UsageVertexBufferBIT), kTriangle);
    mScratch = MakeBuffer(16, uint32_t(GfxIBufferUsage::UsageVertexBufferBIT), nullptr, ResourceUsage::Dynamic);
    PipelineDescription p;
    p.name = "replay triangle";
    p.shaders = {mVS, mFS};
    p.renderTarget = mTargetHandle;
    p.vertexStreams.push_back({{{VertexSemantic::Position0, GfxVertexComponentFormat::FloatVec3, 0, 0}}, 12, 0});
    mPipelineHandle = mGL->CreatePipeline(p);
    mPipeline = static_cast<PipelineGL*>(mGL->PipelineStorageOf(mPipelineHandle));
    ASSERT_NE(mPipeline, nullptr);
  }
  void TearDown() override
  {
    mPipelineHandle.Reset();
    mRecorder.reset();
    GLBackendTest::TearDown();
  }

  bool Admit(uint64_t index, uint64_t a = 1, uint64_t b = 1)
  {
    if (!mRecorder->AdmitFrame(mGL->GetFrameAdmission(), index, a, b)) return false;
    mRecorder->SetViewport({0, 0, 16, 16});
    return mRecorder->BeginFrame(index, a, b);
  }

  RenderTargetRecord TargetRecord() const
  {
    RenderTargetRecord r;
    r.handle = mTargetHandle;
    r.width = r.height = 16;
    r.attachmentMask = 8;
    return r;
  }

  void RecordClear()
  {
    std::array<std::array<uint8_t, 16>, 1> value{};
    std::memcpy(value[0].data(), kClear, 16);
    const RenderTargetRecord r = TargetRecord();
    ASSERT_TRUE(mRecorder->ClearTarget(&r, 8, value, mGL->DefaultTargetAttachmentMask()));
  }

  void RecordTriangle(const float tint[4])
  {
    FrameRecording& frame = mRecorder->GetFrameState().mRecording;
    RecordedDraw d;
    d.pipeline = mRecorder->PassResource(FrameAssetClass::Pipeline, mPipelineHandle, 0);
    d.target = mRecorder->PassResource(FrameAssetClass::RenderTarget, mTargetHandle, 0);
    DrawStreamBinding& s = d.vertexStreams[0];
    s.ResetState();
    s.buffer = frame.mAssets.Intern(FrameAssetClass::Buffer, mPositions, 0);
    s.stride = 12;
    s.attributeCount = 1;
    s.attributes[0] = {VertexSemantic::Position0, GfxVertexComponentFormat::FloatVec3, 0, 0};
    d.streamCount = 1;
    d.ranges = {{0, 3, 0, 0, 0}};
    d.rangeCount = 1;
    d.viewport = {0, 0, 16, 16};
    d.payload.resize(16);
    std::memcpy(d.payload.data(), tint, 16);
    d.values = {{0, 0, 16}};
    d.attachmentMask = 8;
    const size_t slot = size_t(frame.mDrawsInUse);
    if (frame.mDraws.size() <= slot) frame.mDraws.resize(slot + 1);
    frame.mDraws[slot] = std::move(d);
    ++frame.mDrawsInUse;
    RecordedOperation op;
    op.kind = RecordedOperationKind::Draw;
    op.tableIndex = uint32_t(slot);
    // As the draw capture commits a draw.
    frame.mOperations.push_back(op);
  }

  // Publishes, replays (with the begin values the front end expects) and presents.
  bool PublishAndReplay(uint64_t a = 0, uint64_t b = 0)
  {
    if (!mRecorder->PublishFrame(*mGL)) return false;
    const bool applied = FrameBuilder::Apply(*mRecorder, mGL->GetFrameResultSource(), a, b);
    uint64_t presented = 0;
    EXPECT_TRUE(mGL->Present(&presented));
    EXPECT_TRUE(mGL->WaitForFrameRenderingIsComplete(presented, 1000000000ull));
    return applied;
  }

  // Replays n frames of a clear, a buffer write and a triangle drawn at the given stage,
  // counting their indices on from index.
  void ReplayStagedFrames(int n, uint32_t stage, uint64_t& index)
  {
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(Admit(++index));
      RecordClear();
      const uint32_t pattern[4] = {1, 2, 3, uint32_t(index)};
      BufferDescription d;
      d.size = 16;
      ASSERT_TRUE(mRecorder->WriteBuffer(mScratch, d, 0, pattern, 16, 0));
      RecordTriangle(kTint);
      FrameRecording& frame = mRecorder->GetFrameState().mRecording;
      frame.mDraws[frame.mDrawsInUse - 1].renderStage = stage;
      ASSERT_TRUE(PublishAndReplay());
    }
  }

  // The same scene through the backend's own calls.
  std::vector<uint8_t> DrawDirectly(const float tint[4])
  {
    const std::array<uint32_t, 4> clear = {std::bit_cast<uint32_t>(kClear[0]), std::bit_cast<uint32_t>(kClear[1]),
                                           std::bit_cast<uint32_t>(kClear[2]), std::bit_cast<uint32_t>(kClear[3])};
    EXPECT_TRUE(mGL->ClearTarget(mTarget, 8, &clear));
    mGL->SetViewportAndScissor({{0, 0, 16, 16}, 0, {}}, false);
    mGL->StateCache().UseProgram(mPipeline->Program()->GLProgram());
    EXPECT_TRUE(mGL->BindConstant(mPipeline->Program()->Constants()[0], tint, 16));
    VertexStreamBinding stream;
    stream.buffer = {mPositions.GetId(), mPositions.GetSerial()};
    stream.elements = &mElement;
    stream.elementCount = 1;
    stream.stride = 12;
    const DrawRange range{0, 3, 0, 0, 0};
    EXPECT_TRUE(mGL->Draw(mPipeline, mTarget, nullptr, &stream, 1, &range, 1));
    return ReadRGBA8(mTarget->AttachmentTexture(8));
  }

  std::unique_ptr<FrameRecorder> mRecorder = std::make_unique<FrameRecorder>();
  RenderTargetGL* mTarget = nullptr;
  ResourceHandle mTargetHandle, mVS, mFS, mPositions, mScratch, mPipelineHandle;
  PipelineGL* mPipeline = nullptr;
  VertexAttribute mElement{VertexSemantic::Position0, GfxVertexComponentFormat::FloatVec3, 0, 0};
};

TEST_F(FrameReplayGLTest, ReplayedFrameMatchesTheDirectDrawing)
{
  const std::vector<uint8_t> reference = DrawDirectly(kTint);
  // Something else first, so equal pixels come from the replay.
  const std::array<uint32_t, 4> zero{};
  ASSERT_TRUE(mGL->ClearTarget(mTarget, 8, &zero));

  ASSERT_TRUE(Admit(1));
  RecordClear();
  RecordTriangle(kTint);
  ASSERT_TRUE(PublishAndReplay());
  EXPECT_TRUE(mGL->FrameReplayed());
  const std::vector<uint8_t> replayed = ReadRGBA8(mTarget->AttachmentTexture(8));
  EXPECT_EQ(replayed, reference);
  EXPECT_EQ(Pixel(replayed, 16, 1, 1), (std::array<uint8_t, 4>{255, 128, 0, 255}));
  EXPECT_EQ(Pixel(replayed, 16, 14, 14), (std::array<uint8_t, 4>{0, 0, 64, 255}));
  const BackendFrameStats& stats = mGL->FrameStats();
  EXPECT_EQ(stats.replayFailures, 0u);
  EXPECT_EQ(stats.operationsPlanned, 2u);
  // The clear ran as the pass's load.
  EXPECT_EQ(stats.operationsExecuted, 2u);
  EXPECT_EQ(stats.passLoadClears, 1u);
  EXPECT_EQ(mGL->PresentedFrameCount(), 1u);
}

// A reload stores a new shader set from another thread; a backend that only replays takes it
// at the next replayed frame, and keeps it until another one is stored.
TEST_F(FrameReplayGLTest, ReplayedFrameTakesAReloadedShaderSet)
{
  const std::shared_ptr<const ShaderSourceSet> before = mGL->CurrentShaderSet();
  auto reloaded = std::make_shared<ShaderSourceSet>();
  reloaded->texts[ShaderSourceSet::kIncludeTest] = "reloaded";
  std::thread([&] { mGL->StorePendingShaderSet(reloaded); }).join();
  EXPECT_EQ(mGL->CurrentShaderSet(), before);
  for (uint64_t frame : {1, 2}) {
    ASSERT_TRUE(Admit(frame));
    RecordClear();
    RecordTriangle(kTint);
    ASSERT_TRUE(PublishAndReplay());
    EXPECT_EQ(mGL->CurrentShaderSet(), reloaded);
  }
}

// Scope markers the recorder could not keep count as scope errors of the replayed frame,
// whose pass and scope records start empty.
TEST_F(FrameReplayGLTest, DroppedScopeMarkersAreScopeErrors)
{
  for (uint64_t frame : {1, 2}) {
    ASSERT_TRUE(Admit(frame));
    RecordClear();
    RecordTriangle(kTint);
    mRecorder->GetFrameState().mRecording.mDroppedScopeMarkers = 2;
    ASSERT_TRUE(PublishAndReplay());
    EXPECT_EQ(mGL->FrameStats().scopeErrors, 2u);
    EXPECT_EQ(mGL->FrameStats().passesCounted, 1u);
    EXPECT_EQ(mGL->FrameStats().unscopedDraws, 1u);
  }
}

// A target recorded under another stamp than the one it now carries is not resolved.
TEST_F(FrameReplayGLTest, ATargetRecordedUnderAnotherStampIsNotResolved)
{
  ke::test::LogCapture log;
  ASSERT_TRUE(Admit(1));
  ASSERT_EQ(mTarget->Description().word, 0u);
  EXPECT_TRUE(mRecorder->PassResource(FrameAssetClass::RenderTarget, mTargetHandle, 12345).IsValid());
  ASSERT_TRUE(PublishAndReplay());
  EXPECT_TRUE(Logged(log, "a target of frame 1 is not available"));
}

// Off the owner's thread only a frame with owner work (assets to resolve, creations,
// fullscreen passes) is refused for want of the resource owner.
TEST_F(FrameReplayGLTest, OffOwnerPublicationIsRefusedOnlyForOwnerWork)
{
  ke::test::LogCapture log;
  ASSERT_TRUE(Admit(1)); // nothing recorded: no asset to resolve
  bool published = false;
  std::thread([&] { published = mRecorder->PublishFrame(*mGL); }).join();
  EXPECT_TRUE(published);
  EXPECT_TRUE(FrameBuilder::Apply(*mRecorder, mGL->GetFrameResultSource(), 0, 0));
  EXPECT_FALSE(Logged(log, "no resource owner"));

  ASSERT_TRUE(Admit(2));
  RecordClear(); // names the target: its storage is resolved on the owner
  std::thread([&] { published = mRecorder->PublishFrame(*mGL); }).join();
  EXPECT_FALSE(published);
  EXPECT_TRUE(Logged(log, "no resource owner"));
}

TEST_F(FrameReplayGLTest, DroppedPictureStillRunsTheBufferWrites)
{
  const std::array<uint32_t, 4> zero{};
  ASSERT_TRUE(mGL->ClearTarget(mTarget, 8, &zero));
  ASSERT_TRUE(Admit(1, 5, 6));
  RecordClear();
  const uint32_t pattern[4] = {1, 2, 3, 4};
  BufferDescription d;
  d.size = 16;
  ASSERT_TRUE(mRecorder->WriteBuffer(mScratch, d, 0, pattern, 16, 0));
  RecordTriangle(kTint);
  // The front end expects other begin values: the frame is stale.
  ke::test::LogCapture log;
  EXPECT_FALSE(PublishAndReplay(7, 6));
  EXPECT_TRUE(Logged(log, "picture dropped because it is stale"));
  uint32_t read[4] = {};
  ASSERT_TRUE(mGL->ReadBuffer(mGL->BufferStorageOf(mScratch), 0, 16, read));
  EXPECT_EQ(std::memcmp(read, pattern, 16), 0);
  const std::vector<uint8_t> pixels = ReadRGBA8(mTarget->AttachmentTexture(8));
  EXPECT_EQ(Pixel(pixels, 16, 1, 1), (std::array<uint8_t, 4>{0, 0, 0, 0}));
  EXPECT_EQ(mGL->FrameStats().droppedFrames, 1u);
}

TEST_F(FrameReplayGLTest, TicketsFencesAndRecycledRecordings)
{
  // Two tickets at a time; the third waits for a replay.
  FrameAdmission* admission = mGL->GetFrameAdmission();
  FrameTicket t1, t2, t3;
  EXPECT_EQ(admission->GrantFrameTicket({1, 1, 1, 10, 0}, t1), FrameAdmissionStatus::Granted);
  EXPECT_EQ(admission->GrantFrameTicket({2, 1, 1, 10, 0}, t2), FrameAdmissionStatus::Refused); // same serial
  EXPECT_EQ(admission->GrantFrameTicket({2, 1, 1, 11, 0}, t2), FrameAdmissionStatus::Granted);
  EXPECT_EQ(admission->GrantFrameTicket({3, 1, 1, 12, 0}, t3), FrameAdmissionStatus::Deferred);
  EXPECT_EQ(admission->GrantFrameTicket({3, 0, 1, 12, 0}, t3), FrameAdmissionStatus::Refused);
  EXPECT_EQ(t2.frameNumber, t1.frameNumber + 1);
  admission->ReleaseFrameTicket(t1);
  admission->ReleaseFrameTicket(t2);
  EXPECT_EQ(t1.frameNumber, 0u);

  // Frames through the whole path: one fence per replayed frame, recordings come back.
  for (uint64_t i = 1; i <= 4; ++i) {
    ASSERT_TRUE(Admit(i));
    RecordClear();
    RecordTriangle(kTint);
    ASSERT_TRUE(PublishAndReplay());
  }
  ASSERT_TRUE(mGL->Finish());
  mGL->Poll();
  const FrameFenceRing& fences = mGL->Replay().Fences();
  EXPECT_EQ(fences.LastIssued(), 4u);
  EXPECT_EQ(fences.LastCompleted(), 4u);
  EXPECT_EQ(fences.Count(), 0u);
  EXPECT_EQ(mGL->Replay().RetainedAssets(), 0u);
  EXPECT_LE(mGL->Replay().RecycledCount(), uint64_t(kMaxRecycledRecordings));

  // Admission polls the ring and releases what completed frames kept alive, without a
  // poll of its own by the backend.
  // The replay polls the ring as it ends, and a frame the device already finished is
  // released there: the check needs a frame still outstanding at that poll. A loaded
  // machine can finish small frames before it, so the frames are heavier and tried longer.
  uint64_t next = 5;
  bool outstanding = false;
  for (; next < 205 && !outstanding; ++next) {
    ASSERT_TRUE(Admit(next));
    RecordClear();
    for (int k = 0; k < 64; ++k) RecordTriangle(kTint);
    ASSERT_TRUE(PublishAndReplay());
    ASSERT_TRUE(mGL->Finish());
    outstanding = fences.Count() == 1 && mGL->Replay().RetainedAssets() > 0;
  }
  ASSERT_TRUE(outstanding) << "every frame was done by the replay's own poll";
  FrameTicket t5;
  EXPECT_EQ(admission->GrantFrameTicket({next, 1, 1, 100, 0}, t5), FrameAdmissionStatus::Granted);
  EXPECT_EQ(fences.Count(), 0u);
  EXPECT_EQ(mGL->Replay().RetainedAssets(), 0u);
  admission->ReleaseFrameTicket(t5);
  // A serial already consumed is refused.
  FrameTicket old;
  EXPECT_EQ(admission->GrantFrameTicket({next + 3, 1, 1, 1, 0}, old), FrameAdmissionStatus::Refused);
}

// GPU time per timing slot: timer queries where the device has them, read once the frame's
// fence signalled; without them CPU time between glFinish calls when asked for, else none.
TEST_F(FrameReplayGLTest, GpuTimersAndCpuSlotTiming)
{
  constexpr uint32_t kStage = 3;
  uint64_t index = 0;
  auto runFrames = [&](int n) { ReplayStagedFrames(n, kStage, index); };
  const BackendFrameStats& stats = mGL->FrameStats();
  ke::test::LogCapture log;
  runFrames(3);
  const int32_t mode = mGL->Replay().TimerQueryMode();
  ASSERT_NE(mode, -1);
  if (mode == 1) {
    EXPECT_TRUE(Logged(log, "RenderGpuTimers: timer queries on"));
    ASSERT_TRUE(mGL->Finish());
    runFrames(1); // its replay polls the signalled fences and reads the earlier queries
    EXPECT_GE(stats.timedFrames, 1u);
    EXPECT_GE(stats.slotCounts[kStage], 1u);
    EXPECT_GE(stats.slotCounts[kOtherTimingSlot], 1u); // the buffer write
    EXPECT_EQ(stats.slotCounts[0], 0u);
    EXPECT_EQ(stats.gpuTimingsValid, 1u);
    EXPECT_EQ(stats.cpuTimed, 0u);
    EXPECT_LE(mGL->Replay().PendingTimerBatches(), size_t(kMaxTimerBatches));
  } else {
    EXPECT_TRUE(Logged(log, "RenderGpuTimers: timer queries unavailable"));
  }

  // Without timer queries and without finish timing nothing is timed.
  mGL->Replay().DisableTimerQueriesForTest();
  ASSERT_TRUE(mGL->Finish());
  runFrames(1); // reads whatever queries were still pending
  EXPECT_EQ(mGL->Replay().PendingTimerBatches(), 0u);
  const uint32_t timedBefore = stats.timedFrames;
  const std::array<uint32_t, kTimingSlotCount> countsBefore = stats.slotCounts;
  runFrames(2);
  EXPECT_EQ(stats.gpuTimingsValid, 0u);
  EXPECT_EQ(stats.timedFrames, timedBefore);
  EXPECT_EQ(stats.slotCounts, countsBefore);

  // With finish timing every frame is timed on the CPU, one slot change per stage run.
  mGL->SetFrameStatsBlock(nullptr, false, true);
  runFrames(2);
  EXPECT_EQ(stats.gpuTimingsValid, 1u);
  EXPECT_EQ(stats.cpuTimed, 1u);
  EXPECT_EQ(stats.timedFrames, timedBefore + 2);
  EXPECT_EQ(stats.lastTimedFrame, index);
  EXPECT_EQ(stats.slotCounts[kStage], countsBefore[kStage] + 2);
  EXPECT_EQ(stats.slotCounts[kOtherTimingSlot], countsBefore[kOtherTimingSlot] + 2);
  EXPECT_GE(stats.gpuFrameMilliseconds, 0.0);
  EXPECT_EQ(stats.framesInReplay, 0u);
  EXPECT_EQ(stats.replayFailures, 0u);
  // One fence per replayed frame, retired by the polls.
  EXPECT_EQ(stats.insertedFences, index);
  EXPECT_GT(stats.fencePolls, 0u);
  EXPECT_GT(stats.fenceDeletions, 0u);
  mGL->SetFrameStatsBlock(nullptr, false, false);
}

// Each replayed operation's time goes to the record of its stage (or kind) and target; with
// finish timing the waits add time, not operations.
TEST_F(FrameReplayGLTest, PassTimesByStageAndTarget)
{
  constexpr uint32_t kStage = 3;
  uint64_t index = 0;
  auto runFrames = [&](int n) { ReplayStagedFrames(n, kStage, index); };
  const BackendFrameStats& stats = mGL->FrameStats();
  auto find = [&](const std::string& prefix) -> const PassTimeRecord* {
    for (const PassTimeRecord& r : stats.passTimes)
      if (r.name.rfind(prefix, 0) == 0) return &r;
    return nullptr;
  };
  runFrames(3);
  const std::string stage = std::string(GetRenderStageName(kStage)) + " > ";
  const PassTimeRecord* draw = find(stage);
  const PassTimeRecord* write = find("buffer write > (no pass)");
  ASSERT_TRUE(draw && write);
  EXPECT_GT(draw->name.size(), stage.size()); // the target's name follows
  EXPECT_EQ(draw->operations, 3u);
  EXPECT_EQ(write->operations, 3u);
  EXPECT_GE(draw->milliseconds, 0.0);
  const size_t records = stats.passTimes.size();
  mGL->SetFrameStatsBlock(nullptr, false, true);
  runFrames(2);
  mGL->SetFrameStatsBlock(nullptr, false, false);
  EXPECT_EQ(stats.passTimes.size(), records);
  EXPECT_EQ(find(stage)->operations, 5u);
  EXPECT_EQ(find("buffer write > (no pass)")->operations, 5u);
  EXPECT_EQ(stats.replayFailures, 0u);
}

// Frames draw into a storage of the replay's own over the target's attachment textures,
// made once and reused while frames use it, dropped after a frame start without use.
TEST_F(FrameReplayGLTest, TargetsAreCapturedOnceAndSweptWhenUnused)
{
  const std::vector<uint8_t> reference = DrawDirectly(kTint);
  const std::array<uint32_t, 4> zero{};
  ASSERT_TRUE(mGL->ClearTarget(mTarget, 8, &zero));
  const BackendFrameStats& stats = mGL->FrameStats();
  uint64_t firstWord = 0;
  for (uint64_t i = 1; i <= 3; ++i) {
    ASSERT_TRUE(mGL->StartFrame(0, 0, 0));
    ASSERT_TRUE(Admit(i));
    RecordClear();
    RecordTriangle(kTint);
    ASSERT_TRUE(PublishAndReplay());
    EXPECT_EQ(mGL->Replay().CapturedTargets(), 1u);
    if (i == 1) firstWord = stats.lastTargetWord;
    EXPECT_EQ(stats.lastTargetWord, firstWord) << "captured anew in frame " << i;
    mGL->ClearFrameMarks();
  }
  EXPECT_NE(firstWord, mTarget->Identity());
  EXPECT_EQ(ReadRGBA8(mTarget->AttachmentTexture(8)), reference);
  ASSERT_TRUE(mGL->StartFrame(0, 0, 0));
  EXPECT_EQ(mGL->Replay().CapturedTargets(), 1u);
  ASSERT_TRUE(mGL->StartFrame(0, 0, 0));
  EXPECT_EQ(mGL->Replay().CapturedTargets(), 0u);

  // A loop that only presents sweeps at Present, once a frame as well.
  mGL->ClearFrameMarks();
  for (uint64_t i = 4; i <= 6; ++i) {
    ASSERT_TRUE(Admit(i));
    RecordClear();
    RecordTriangle(kTint);
    ASSERT_TRUE(PublishAndReplay());
    if (i == 4) firstWord = stats.lastTargetWord;
    EXPECT_EQ(stats.lastTargetWord, firstWord) << "captured anew in frame " << i;
    EXPECT_EQ(mGL->Replay().CapturedTargets(), 1u);
  }
  ASSERT_TRUE(mGL->Present(nullptr));
  EXPECT_EQ(mGL->Replay().CapturedTargets(), 0u);
  EXPECT_EQ(stats.replayFailures, 0u);
}

// An attachment is a sub-resource when it draws into one level or layer of more.
TEST_F(GLBackendTest, SubresourceAttachments)
{
  struct Case
  {
    TextureDescription texture;
    uint8_t layered;
    uint32_t layerCount;
    bool expected;
  };
  const Case cases[] = {
      {Texture(TextureType::Texture2D, PixelFormat::RGBA8888, 8, 8), 0, 1, false},
      {Texture(TextureType::Texture2D, PixelFormat::RGBA8888, 8, 8, 1, 2), 0, 1, true},
      {Texture(TextureType::Texture2DArray, PixelFormat::RGBA8888, 8, 8, 3), 0, 1, true},
      {Texture(TextureType::Texture2DArray, PixelFormat::RGBA8888, 8, 8, 3), 1, 3, false},
      {Texture(TextureType::Texture2DArray, PixelFormat::RGBA8888, 8, 8, 3), 1, 2, true},
      {Texture(TextureType::TextureCube, PixelFormat::RGBA8888, 8, 8, 6), 1, 6, false},
      {Texture(TextureType::TextureCube, PixelFormat::RGBA8888, 8, 8, 6), 0, 1, true},
  };
  for (const Case& c : cases) {
    TextureGL* t = MakeTexture(c.texture);
    ASSERT_NE(t, nullptr);
    RenderTargetAttachment a;
    a.texture = ResourceRef::Acquire(t);
    a.layered = c.layered;
    a.layerCount = c.layerCount;
    EXPECT_EQ(IsSubresourceAttachment(a), c.expected) << int(c.texture.type) << " " << c.texture.levelCount;
  }
  EXPECT_FALSE(IsSubresourceAttachment(RenderTargetAttachment{}));
}

// The attachments a pass leaves unstored, named as glInvalidateFramebuffer wants them.
TEST(PassStoreAttachmentsTest, NamesPerFramebufferKind)
{
  const uint64_t colour = uint64_t(RTAttachmentFlags::Color0) | uint64_t(RTAttachmentFlags::Color1);
  const uint64_t depthStencil = colour | uint64_t(RTAttachmentFlags::DepthAndStencil);
  const uint64_t depthOnly = colour | uint64_t(RTAttachmentFlags::Depth);
  struct Case
  {
    std::vector<uint32_t> discard; // attachment indices 0-3 colour, 4 depth, 5 stencil
    bool toTarget;
    uint64_t set;
    std::vector<uint32_t> expected;
  };
  const Case cases[] = {
      {{1, 4}, true, depthStencil, {GL_COLOR_ATTACHMENT1, GL_DEPTH_ATTACHMENT}},
      {{4, 5}, true, depthStencil, {GL_DEPTH_STENCIL_ATTACHMENT}},
      {{5}, true, depthStencil, {GL_STENCIL_ATTACHMENT}},
      {{4, 5}, true, depthOnly, {GL_DEPTH_ATTACHMENT}}, // no stencil to name
      {{5}, true, depthOnly, {}},
      {{0, 3}, true, colour, {GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT3}},
      {{0, 4, 5}, false, 0, {GL_COLOR, GL_DEPTH, GL_STENCIL}},
      {{}, true, depthStencil, {}},
  };
  for (const Case& c : cases) {
    DerivedPass pass;
    for (uint32_t a : c.discard) pass.attachments[a].discardOnStore = 1;
    std::array<uint32_t, 6> list{};
    const uint32_t count = PassStoreAttachments(pass, c.toTarget, c.set, list);
    EXPECT_EQ(std::vector<uint32_t>(list.begin(), list.begin() + count), c.expected) << c.discard.size();
  }
}

// A pass whose picture the next pass overwrites whole is not stored: its colour is
// invalidated, and the frame's picture is that of the later pass.
TEST_F(FrameReplayGLTest, OverwrittenPassesAreInvalidatedAtTheirStore)
{
  const std::vector<uint8_t> reference = DrawDirectly(kTint);
  ASSERT_TRUE(Admit(1));
  const float other[4] = {0.0f, 1.0f, 0.0f, 1.0f};
  RecordClear();
  RecordTriangle(other);
  RecordClear();
  RecordTriangle(kTint);
  ASSERT_TRUE(PublishAndReplay());
  const BackendFrameStats& stats = mGL->FrameStats();
  EXPECT_EQ(stats.derivedPasses, 2u);
  EXPECT_EQ(stats.attachmentsNotStored, 1u);
  EXPECT_EQ(stats.attachmentsInvalidated, 1u);
  EXPECT_EQ(stats.replayFailures, 0u);
  EXPECT_EQ(ReadRGBA8(mTarget->AttachmentTexture(8)), reference);
}

// Draws whose constants come in a block: the frame's snapshots go to the constant arena
// and each draw binds its range; a block without its snapshot leaves that draw out only.
TEST_F(GLBackendTest, ConstantBlocksReachTheDrawThroughTheArena)
{
  RenderTargetGL* target = nullptr;
  ResourceHandle targetHandle;
  target = MakeTarget(16, 16, {{8, PixelFormat::RGBA8888}}, &targetHandle);
  ASSERT_NE(target, nullptr);
  ResourceHandle vs = MakeShader(ShaderType::Vertex, "in vec3 v_position0;\nuniform ObjectDraw { vec4 u_offset; };\n"
                                                     "void main() { gl_Position = vec4(v_position0 + u_offset.xyz, 1.0); }\n");
  ResourceHandle fs = MakeShader(ShaderType::Fragment, "uniform Frame { vec4 u_tint; };\nout vec4 outColor;\n"
                                                       "void main() { outColor = u_tint; }\n");
  ResourceHandle positions = MakeBuffer(sizeof kTriangle, uint32_t(GfxIBufferUsage::UsageVertexBufferBIT), kTriangle);
  PipelineDescription p;
  p.name = "block triangle";
  p.shaders = {vs, fs};
  p.renderTarget = targetHandle;
  p.vertexStreams.push_back({{{VertexSemantic::Position0, GfxVertexComponentFormat::FloatVec3, 0, 0}}, 12, 0});
  ResourceHandle pipelineHandle = mGL->CreatePipeline(p);
  auto* pipeline = static_cast<PipelineGL*>(mGL->PipelineStorageOf(pipelineHandle));
  ASSERT_NE(pipeline, nullptr);
  const auto& blocks = pipeline->Program()->Blocks();
  ASSERT_EQ(blocks.size(), 2u);
  uint32_t offsetBinding = 0, tintBinding = 0;
  for (const ProgramBlock& b : blocks) (b.name == "ObjectDraw" ? offsetBinding : tintBinding) = b.binding;

  FrameRecorder recorder;
  ASSERT_TRUE(recorder.AdmitFrame(mGL->GetFrameAdmission(), 1, 1, 1));
  ASSERT_TRUE(recorder.BeginFrame(1, 1, 1));
  FrameRecording& frame = recorder.GetFrameState().mRecording;
  const float offsets[2][4] = {{0, 0, 0, 0}, {1, 1, 0, 0}};
  const FrameAssetRef tint = ConstantSnapshotTable::Add(frame.mSnapshots, {1, 0, 16}, kTint);
  ASSERT_TRUE(tint.IsValid());
  auto draw = [&](const float offset[4], bool withTint) {
    RecordedDraw d;
    d.pipeline = recorder.PassResource(FrameAssetClass::Pipeline, pipelineHandle, 0);
    d.target = recorder.PassResource(FrameAssetClass::RenderTarget, targetHandle, 0);
    d.vertexStreams[0].ResetState();
    d.vertexStreams[0].buffer = frame.mAssets.Intern(FrameAssetClass::Buffer, positions, 0);
    d.vertexStreams[0].stride = 12;
    d.vertexStreams[0].attributeCount = 1;
    d.vertexStreams[0].attributes[0] = {VertexSemantic::Position0, GfxVertexComponentFormat::FloatVec3, 0, 0};
    d.streamCount = 1;
    d.ranges = {{0, 3, 0, 0, 0}};
    d.rangeCount = 1;
    d.viewport = {0, 0, 16, 16};
    d.attachmentMask = 8;
    CapturedConstantBlock o;
    o.snapshot = ConstantSnapshotTable::Add(frame.mSnapshots, {2 + uint64_t(offset[0]), 0, 16}, offset);
    o.logicalKey = 2 + uint64_t(offset[0]), o.size = 16, o.bindingSlot = offsetBinding;
    d.blocks.push_back(o);
    // Both draws share the tint snapshot; the second draw's is missing when asked.
    CapturedConstantBlock t;
    t.snapshot = withTint ? tint : FrameAssetRef{77, tint.high};
    t.logicalKey = 1, t.size = 16, t.bindingSlot = tintBinding;
    d.blocks.push_back(t);
    const size_t slot = size_t(frame.mDrawsInUse++);
    frame.mDraws.resize(slot + 1);
    frame.mDraws[slot] = std::move(d);
    RecordedOperation op;
    op.kind = RecordedOperationKind::Draw;
    op.tableIndex = uint32_t(slot);
    frame.mOperations.push_back(op);
  };
  draw(offsets[0], true);
  draw(offsets[1], true);
  draw(offsets[0], false);
  // A range of four vertices over a buffer of three: left out too, GL would read past it.
  draw(offsets[0], true);
  frame.mDraws[size_t(frame.mDrawsInUse - 1)].ranges[0].count = 4;
  // The capture's constant counters as draw capture would leave them.
  frame.mStatistics.constantCounters[0] = 9;
  frame.mStatistics.constantCounters[1] = 5;
  frame.mStatistics.constantCounters[2] = 3;
  frame.mStatistics.constantCounters[3] = 2;
  const BackendFrameStats before = mGL->FrameStats();
  const uint32_t constantBuffersBefore = mGL->ResourceStatistics()->bufferCount[3].load();
  ke::test::LogCapture log;
  ASSERT_TRUE(recorder.PublishFrame(*mGL));
  FrameBuilder::Apply(recorder, mGL->GetFrameResultSource(), 0, 0);
  const std::vector<uint8_t> pixels = ReadRGBA8(target->AttachmentTexture(8));
  // The first triangle at the lower left, the second moved up and right by half the target.
  EXPECT_EQ(Pixel(pixels, 16, 1, 1), (std::array<uint8_t, 4>{255, 128, 0, 255}));
  EXPECT_EQ(Pixel(pixels, 16, 9, 9), (std::array<uint8_t, 4>{255, 128, 0, 255}));
  EXPECT_EQ(Pixel(pixels, 16, 14, 1), (std::array<uint8_t, 4>{0, 0, 0, 0}));
  // The draw without its snapshot is left out at validation.
  EXPECT_EQ(mGL->FrameStats().replayFailures, 0u);
  EXPECT_EQ(mGL->FrameStats().skippedOperations, 2u);
  EXPECT_TRUE(Logged(log, "draw operation 2 skipped, it does not validate"));

  // What the upload and the draws counted.
  const BackendFrameStats& after = mGL->FrameStats();
  GLint alignment = 0;
  glGetIntegerv(GL_UNIFORM_BUFFER_OFFSET_ALIGNMENT, &alignment);
  const uint64_t packed = (after.constantSnapshotBytes - before.constantSnapshotBytes) / 16;
  EXPECT_GE(packed, 3u); // the tint once, each offset once
  EXPECT_EQ((after.constantSnapshotBytes - before.constantSnapshotBytes) % 16, 0u);
  const uint64_t gap = uint64_t(std::max(alignment, 16)) - 16;
  EXPECT_EQ(after.constantAlignmentPadding - before.constantAlignmentPadding, (packed - 1) * gap);
  EXPECT_GE(after.constantStagingGrowths - before.constantStagingGrowths, 1u);
  EXPECT_GT(after.constantUploadMilliseconds, before.constantUploadMilliseconds);
  EXPECT_LE(after.constantPackingMilliseconds - before.constantPackingMilliseconds,
            after.constantUploadMilliseconds - before.constantUploadMilliseconds);
  EXPECT_EQ(after.recordingConstantQueries - before.recordingConstantQueries, 9u);
  EXPECT_EQ(after.recordingResolvedConstantQueries - before.recordingResolvedConstantQueries, 5u);
  EXPECT_EQ(after.recordingNamedConstantQueries - before.recordingNamedConstantQueries, 3u);
  EXPECT_EQ(after.recordingConstantBindingPlans - before.recordingConstantBindingPlans, 2u);
  EXPECT_EQ(after.operationKindCounts[0] - before.operationKindCounts[0], 2u);
  EXPECT_EQ(after.unscopedDraws, 2u); // no scope open: the frame's own count
  EXPECT_GE(after.uniformBufferBindings - before.uniformBufferBindings, 3u);
  EXPECT_GT(after.vertexInputMilliseconds, before.vertexInputMilliseconds);
  EXPECT_GT(after.nativeDrawMilliseconds, before.nativeDrawMilliseconds);
  // The arena's buffer is one of the backend's constant buffers, written as one.
  EXPECT_EQ(mGL->ResourceStatistics()->bufferCount[3].load(), constantBuffersBefore + 1);
  ASSERT_EQ(after.bufferUploads.entries.count("Recorded frame constants"), 1u);
  EXPECT_EQ(after.bufferUploads.entries.at("Recorded frame constants").bytes,
            (packed - 1) * uint64_t(std::max(alignment, 16)) + 16);
}

// Fullscreen passes without a shader are blits into a scratch output; passes that cannot
// be prepared are left out with the site that failed, and the frame's other work runs.
TEST_F(FrameReplayGLTest, FullscreenBlitPassesAndTheirPreparationSites)
{
  ResourceHandle rgbHandle;
  ASSERT_NE(MakeTarget(16, 16, {{8, PixelFormat::RGB888}}, &rgbHandle), nullptr);
  ke::test::LogCapture log;
  ASSERT_TRUE(Admit(1));
  RecordClear();
  auto pass = [&](const ResourceHandle& target, uint8_t output, bool withPipeline) {
    RecordedFullscreenPass p;
    p.outputTarget = mRecorder->PassResource(FrameAssetClass::RenderTarget, target, 0);
    if (withPipeline) p.pipeline = mRecorder->PassResource(FrameAssetClass::Pipeline, mPipelineHandle, 0);
    p.outputKind = output;
    p.renderStage = 9;
    p.attachmentMask = 8;
    ASSERT_TRUE(mRecorder->FullscreenPass(p));
  };
  pass(mTargetHandle, 1, false); // a blit into the half-size scratch output
  pass(mTargetHandle, 0, false); // "blit": a shaderless pass may not write scratch output 0
  pass(rgbHandle, 1, false);     // "source": an RGB888 colour attachment
  pass(mTargetHandle, 2, true);  // "pipeline"
  RecordTriangle(kTint);
  ASSERT_TRUE(PublishAndReplay());
  for (const char* site : {"blit", "source", "pipeline"})
    EXPECT_TRUE(Logged(log, std::string("skipped, publication failed at ") + site)) << site;
  const BackendFrameStats& stats = mGL->FrameStats();
  EXPECT_EQ(stats.replayFailures, 0u);
  EXPECT_EQ(stats.skippedOperations, 3u);
  bool blitCounted = false;
  for (const TargetPassRecord& r : stats.targetPasses)
    if (r.name == "Fullscreen output" && r.width == 8 && r.height == 8) blitCounted = true;
  EXPECT_TRUE(blitCounted);
  // The draw after the passes still lands.
  EXPECT_EQ(Pixel(ReadRGBA8(mTarget->AttachmentTexture(8)), 16, 1, 1), (std::array<uint8_t, 4>{255, 128, 0, 255}));
}

const char* kEffectVertex = R"(
in vec2 v_position0;
in vec2 v_texCoord0;
out vec2 uv;
void main() { uv = v_texCoord0; gl_Position = vec4(v_position0, 0.0, 1.0); }
)";

// Reads its input through a loose vector, an integer of the small area and a block member.
const char* kEffectFragment = R"(
uniform sampler2D u_source;
uniform vec4 u_scale;
uniform int u_mode;
layout(std140) uniform EffectBlock { vec4 u_offset; };
in vec2 uv;
out vec4 outColor;
void main() { outColor = texture(u_source, uv) * u_scale + u_offset + vec4(0.0, float(u_mode) * 0.25, 0.0, 0.0); }
)";

SampledPipelineRequest EffectRequest()
{
  SampledPipelineRequest r;
  r.effectKind = 2;
  SampledPipelineParams& p = r.params;
  p.effectKind = 2;
  p.samplerCount = 1;
  std::strcpy(p.samplers[0].name, "u_source");
  p.uniformCount = 3;
  std::strcpy(p.uniforms[0].name, "u_scale");
  p.uniforms[0].wordCount = 4;
  std::strcpy(p.uniforms[1].name, "u_offset");
  p.uniforms[1].wordCount = 4, p.uniforms[1].wordOffset = 4;
  std::strcpy(p.uniforms[2].name, "u_mode");
  p.uniforms[2].kind = 1, p.uniforms[2].wordCount = 1;
  p.mainWords = 8, p.smallWords = 1;
  return r;
}

ResourceHandle MakeEffectPipeline(BackendGL& gl, const ResourceHandle& vs, const ResourceHandle& fs,
                                  const SampledPipelineRequest& request)
{
  PipelineDescription d;
  d.name = "test effect";
  d.shaders = {vs, fs};
  d.depthWrite = 0;
  d.vertexStreams.push_back({{{VertexSemantic::Position0, GfxVertexComponentFormat::FloatVec2, 0, 0},
                              {VertexSemantic::TexCoord0, GfxVertexComponentFormat::FloatVec2, 8, 0}},
                             16,
                             0});
  d.sampledRequest = std::make_shared<SampledPipelineRequest>(request);
  return gl.CreatePipeline(d);
}

// An effect pipeline is made only when its program fits its kind's parameters.
TEST_F(GLBackendTest, EffectPipelinesKeepTheirSampledLayout)
{
  const ResourceHandle vs = MakeShader(ShaderType::Vertex, kEffectVertex, "effect vs");
  const ResourceHandle fs = MakeShader(ShaderType::Fragment, kEffectFragment, "effect fs");
  ResourceHandle fits = MakeEffectPipeline(*mGL, vs, fs, EffectRequest());
  auto* pipeline = static_cast<PipelineGL*>(mGL->PipelineStorageOf(fits));
  ASSERT_NE(pipeline, nullptr);
  ASSERT_NE(pipeline->SampledLayout(), nullptr);
  EXPECT_EQ(pipeline->SampledLayout()->blocks.size(), 1u);
  SampledPipelineRequest cube = EffectRequest();
  cube.params.samplers[0].type = 3; // the program samples a plain 2D texture
  EXPECT_FALSE(MakeEffectPipeline(*mGL, vs, fs, cube).IsValid());
  SampledPipelineRequest notAnEffect = cube;
  notAnEffect.effectKind = 0; // the parameters are not read
  EXPECT_TRUE(MakeEffectPipeline(*mGL, vs, fs, notAnEffect).IsValid());
}

// Effect passes draw through their pipeline into their output: from the source through a
// scratch output and back, or from a pass texture into the source itself.
TEST_F(FrameReplayGLTest, EffectPassesDrawTheirPipelineIntoTheOutput)
{
  const ResourceHandle vs = MakeShader(ShaderType::Vertex, kEffectVertex, "effect vs");
  const ResourceHandle fs = MakeShader(ShaderType::Fragment, kEffectFragment, "effect fs");
  ResourceHandle effect = MakeEffectPipeline(*mGL, vs, fs, EffectRequest());
  ASSERT_TRUE(effect.IsValid());
  std::vector<uint8_t> texels(16 * 16 * 4);
  for (size_t i = 0; i < texels.size(); i += 4) texels[i + 2] = 128, texels[i + 3] = 255;
  ASSERT_NE(MakeTexture(Texture(TextureType::Texture2D, PixelFormat::RGBA8888, 16, 16), texels.data()), nullptr);
  const ResourceHandle texture = mHandles.back();
  struct Case
  {
    const char* what;
    uint8_t inputKind, outputKind;
    uint32_t flags;
    std::array<uint8_t, 4> expected;
  };
  // scale (1, 1, 2, 0.5), offset (0.5, 0, 0, 0.5), mode 2: red from the block, green from
  // the integer, blue and alpha from the input (blue 0.25 in the clear colour, 0.5 in the texture).
  const Case cases[] = {
      {"source through scratch output 0, copied back", 1, 0, kFullscreenCopyBack, {128, 128, 128, 255}},
      {"pass texture into the source", 8, kFullscreenOutputSource, 0, {128, 128, 255, 255}},
  };
  uint64_t frameIndex = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ke::test::LogCapture log;
    ASSERT_TRUE(Admit(frameIndex++));
    RecordClear();
    RecordedFullscreenPass p;
    p.outputTarget = mRecorder->PassResource(FrameAssetClass::RenderTarget, mTargetHandle, 0);
    p.pipeline = mRecorder->PassResource(FrameAssetClass::Pipeline, effect, 0);
    p.texture1 = mRecorder->PassResource(FrameAssetClass::Texture, texture, 0);
    p.inputKinds[0] = c.inputKind;
    p.outputKind = c.outputKind;
    p.flags = c.flags;
    p.renderStage = 9;
    p.attachmentMask = 8;
    const float words[8] = {1.0f, 1.0f, 2.0f, 0.5f, 0.5f, 0.0f, 0.0f, 0.5f};
    std::memcpy(p.parameters.data(), words, sizeof words);
    p.parameters[kFullscreenMainAreaWords] = 2;
    ASSERT_TRUE(mRecorder->FullscreenPass(p));
    ASSERT_TRUE(PublishAndReplay());
    EXPECT_FALSE(Logged(log, "publication failed at"));
    EXPECT_FALSE(Logged(log, "prepared draw failed"));
    EXPECT_EQ(mGL->FrameStats().replayFailures, 0u);
    EXPECT_EQ(mGL->FrameStats().skippedOperations, 0u);
    const std::vector<uint8_t> pixels = ReadRGBA8(mTarget->AttachmentTexture(8));
    for (auto [x, y] : {std::pair{0, 0}, std::pair{7, 9}, std::pair{15, 15}}) {
      const std::array<uint8_t, 4> got = Pixel(pixels, 16, x, y);
      for (size_t k = 0; k < 4; ++k) EXPECT_NEAR(got[k], c.expected[k], 1) << x << "," << y << " channel " << k;
    }
  }
}

// A fullscreen pass blends as its pipeline says: the minimum of the effect's colour and the
// cleared source it draws into.
TEST_F(FrameReplayGLTest, EffectPassesBlendAsTheirPipelineSays)
{
  const ResourceHandle vs = MakeShader(ShaderType::Vertex, kEffectVertex, "effect vs");
  const ResourceHandle fs = MakeShader(ShaderType::Fragment, kEffectFragment, "effect fs");
  PipelineDescription d;
  d.name = "blended effect";
  d.shaders = {vs, fs};
  d.depthTestEnable = 0;
  d.blend.enabled = 1;
  d.blend.colorOp = d.blend.alphaOp = BlendOp::Min;
  d.vertexStreams.push_back({{{VertexSemantic::Position0, GfxVertexComponentFormat::FloatVec2, 0, 0},
                              {VertexSemantic::TexCoord0, GfxVertexComponentFormat::FloatVec2, 8, 0}},
                             16,
                             0});
  d.sampledRequest = std::make_shared<SampledPipelineRequest>(EffectRequest());
  ResourceHandle effect = mGL->CreatePipeline(d);
  ASSERT_TRUE(effect.IsValid());
  std::vector<uint8_t> texels(16 * 16 * 4);
  for (size_t i = 0; i < texels.size(); i += 4) texels[i + 2] = 128, texels[i + 3] = 255;
  ASSERT_NE(MakeTexture(Texture(TextureType::Texture2D, PixelFormat::RGBA8888, 16, 16), texels.data()), nullptr);
  ke::test::LogCapture log;
  ASSERT_TRUE(Admit(1));
  RecordClear();
  RecordedFullscreenPass p;
  p.outputTarget = mRecorder->PassResource(FrameAssetClass::RenderTarget, mTargetHandle, 0);
  p.pipeline = mRecorder->PassResource(FrameAssetClass::Pipeline, effect, 0);
  p.texture1 = mRecorder->PassResource(FrameAssetClass::Texture, mHandles.back(), 0);
  p.inputKinds[0] = 8;
  p.outputKind = kFullscreenOutputSource;
  p.renderStage = 9;
  p.attachmentMask = 8;
  const float words[8] = {1.0f, 1.0f, 2.0f, 0.5f, 0.5f, 0.0f, 0.0f, 0.5f};
  std::memcpy(p.parameters.data(), words, sizeof words);
  p.parameters[kFullscreenMainAreaWords] = 2;
  ASSERT_TRUE(mRecorder->FullscreenPass(p));
  ASSERT_TRUE(PublishAndReplay());
  EXPECT_FALSE(Logged(log, "prepared draw failed"));
  // Unblended the pass gives (128, 128, 255, 255); the clear colour is (0, 0, 64, 255).
  const std::array<uint8_t, 4> got = Pixel(ReadRGBA8(mTarget->AttachmentTexture(8)), 16, 7, 9);
  const std::array<uint8_t, 4> expected = {0, 0, 64, 255};
  for (size_t k = 0; k < 4; ++k) EXPECT_NEAR(got[k], expected[k], 1) << "channel " << k;
}

// Effect passes whose inputs cannot be read are left out with the site, the frame runs on.
TEST_F(FrameReplayGLTest, EffectPassesWithUnreadableInputsAreLeftOut)
{
  const ResourceHandle vs = MakeShader(ShaderType::Vertex, kEffectVertex, "effect vs");
  const ResourceHandle fs = MakeShader(ShaderType::Fragment, kEffectFragment, "effect fs");
  ResourceHandle effect = MakeEffectPipeline(*mGL, vs, fs, EffectRequest());
  ASSERT_TRUE(effect.IsValid());
  struct Case
  {
    const char* what;
    uint8_t inputKind, outputKind;
    const char* site;
  };
  const Case cases[] = {
      {"scratch output 1 read and written", 5, 1, "input is the output"},
      {"the source read and written", 1, kFullscreenOutputSource, "input is the output"},
      {"a colour 1 the source does not have", 2, 1, "input"},
      {"an input kind above 9", 10, 1, "input"},
      {"a second input without a sampler of the layout", 0, 1, "input"},
  };
  uint64_t frameIndex = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ke::test::LogCapture log;
    ASSERT_TRUE(Admit(frameIndex++));
    RecordClear();
    RecordedFullscreenPass p;
    p.outputTarget = mRecorder->PassResource(FrameAssetClass::RenderTarget, mTargetHandle, 0);
    p.pipeline = mRecorder->PassResource(FrameAssetClass::Pipeline, effect, 0);
    p.inputKinds = {c.inputKind, 0, 0, 0};
    if (c.inputKind == 0) p.inputKinds = {1, 1, 0, 0};
    p.outputKind = c.outputKind;
    p.renderStage = 10 + uint32_t(frameIndex); // each case its own once-only report
    p.attachmentMask = 8;
    ASSERT_TRUE(mRecorder->FullscreenPass(p));
    RecordTriangle(kTint);
    const uint64_t skippedBefore = mGL->FrameStats().skippedOperations;
    const uint64_t failuresBefore = mGL->FrameStats().replayFailures;
    ASSERT_TRUE(PublishAndReplay());
    EXPECT_TRUE(Logged(log, std::string("publication failed at ") + c.site));
    EXPECT_EQ(mGL->FrameStats().skippedOperations - skippedBefore, 1u);
    EXPECT_EQ(mGL->FrameStats().replayFailures, failuresBefore);
    EXPECT_EQ(Pixel(ReadRGBA8(mTarget->AttachmentTexture(8)), 16, 1, 1), (std::array<uint8_t, 4>{255, 128, 0, 255}));
  }
}

// Operations that do not check out against the live resources are left out, the rest run;
// unbalanced debug regions drop the picture, whose writes still run.
TEST_F(FrameReplayGLTest, InvalidOperationsAreLeftOutAndOpenRegionsDropThePicture)
{
  ke::test::LogCapture log;
  ASSERT_TRUE(Admit(1));
  RecordClear();
  BufferDescription claimed;
  claimed.size = 64; // the buffer holds 16 bytes
  const uint32_t pattern[4] = {5, 6, 7, 8};
  ASSERT_TRUE(mRecorder->WriteBuffer(mScratch, claimed, 32, pattern, 16, 0));
  ASSERT_TRUE(mRecorder->WriteBuffer(mScratch, claimed, 0, pattern, 16, 0));
  RecordTriangle(kTint);
  ASSERT_TRUE(PublishAndReplay());
  EXPECT_TRUE(Logged(log, "buffer write operation 1 skipped, it does not validate"));
  EXPECT_EQ(mGL->FrameStats().skippedOperations, 1u);
  EXPECT_EQ(Pixel(ReadRGBA8(mTarget->AttachmentTexture(8)), 16, 1, 1), (std::array<uint8_t, 4>{255, 128, 0, 255}));

  const uint32_t later[4] = {9, 10, 11, 12};
  const std::array<uint32_t, 4> zero{};
  ASSERT_TRUE(mGL->ClearTarget(mTarget, 8, &zero));
  ASSERT_TRUE(Admit(2));
  ASSERT_TRUE(mRecorder->DebugRegion(RecordedOperationKind::DebugRegionBegin, "never closed"));
  ASSERT_TRUE(mRecorder->WriteBuffer(mScratch, claimed, 0, later, 16, 0));
  RecordTriangle(kTint);
  EXPECT_FALSE(PublishAndReplay());
  EXPECT_TRUE(Logged(log, "unclosed debug regions"));
  uint32_t read[4] = {};
  ASSERT_TRUE(mGL->ReadBuffer(mGL->BufferStorageOf(mScratch), 0, 16, read));
  EXPECT_EQ(std::memcmp(read, later, 16), 0);
  EXPECT_EQ(Pixel(ReadRGBA8(mTarget->AttachmentTexture(8)), 16, 1, 1), (std::array<uint8_t, 4>{0, 0, 0, 0}));
}

// The shell's order through the frame driver: admit, record, publish, apply, present.
TEST_F(FrameReplayGLTest, FrameDriverRunsFramesOnGL)
{
  const std::vector<uint8_t> reference = DrawDirectly(kTint);
  const std::array<uint32_t, 4> zero{};
  ASSERT_TRUE(mGL->ClearTarget(mTarget, 8, &zero));
  FrameDriver driver(*mRecorder, *mGL);
  for (int frame = 0; frame < 3; ++frame) {
    const FrameDriverResult r = driver.RunFrame([&](FrameRecorder& recorder) {
      recorder.SetViewport({0, 0, 16, 16});
      RecordClear();
      RecordTriangle(kTint);
      return &recorder == mRecorder.get();
    });
    EXPECT_TRUE(r.admitted && r.recorded && r.published && r.applied) << frame;
    ASSERT_TRUE(mGL->Present(nullptr));
  }
  EXPECT_EQ(ReadRGBA8(mTarget->AttachmentTexture(8)), reference);
  EXPECT_EQ(mGL->PresentedFrameCount(), 3u);
}

// A scene of many draws, into a target and into the default framebuffer (our own
// framebuffer under EGL), replayed and drawn directly.
TEST_F(GLBackendTest, ReplayedSceneMatchesTheDirectDrawingOnEitherFramebuffer)
{
  // One recorder, as the front end keeps: its serials go on rising.
  FrameRecorder recorder;
  uint64_t index = 0;
  for (bool toDefault : {false, true}) {
    ReplayScene scene(*mGL, 64, 64, toDefault);
    ASSERT_TRUE(scene.Create());
    ASSERT_TRUE(scene.RunDirectFrame(150));
    const std::vector<uint8_t> reference = scene.Read();
    ASSERT_TRUE(scene.RunRecordedFrame(recorder, ++index, 150)) << toDefault;
    EXPECT_TRUE(scene.Read() == reference) << toDefault;
    EXPECT_NE(Pixel(reference, 64, 1, 1), Pixel(reference, 64, 63, 63));
  }
  EXPECT_EQ(mGL->FrameStats().replayFailures, 0u);
}

// A depth map no draw of the frame samples is cleared and drawn all the same, so what a
// later readback of it sees is what the frame drew; the colour picture is unchanged.
TEST_F(GLBackendTest, DepthMapsNoDrawSamplesAreStillClearedAndDrawn)
{
  ReplayScene scene(*mGL, 64, 64, false);
  scene.SetShadowPass(64, false);
  ASSERT_TRUE(scene.Create());
  ASSERT_TRUE(scene.RunDirectFrame(20));
  const std::vector<uint8_t> reference = scene.Read();
  FrameRecorder recorder;
  for (const bool sampled : {false, true}) {
    SCOPED_TRACE(sampled ? "sampled" : "not sampled");
    ASSERT_TRUE(scene.ClearShadowDepth(0.25f));
    scene.SetShadowSampled(sampled);
    ASSERT_TRUE(scene.RunRecordedFrame(recorder, sampled ? 2 : 1, 20));
    mGL->Finish();
    EXPECT_TRUE(scene.Read() == reference);
    EXPECT_EQ(scene.ReadShadowDepth(1, 1), 0.5f); // under the first triangle
    EXPECT_EQ(scene.ReadShadowDepth(63, 63), 1.0f);
  }
  EXPECT_EQ(mGL->FrameStats().replayFailures, 0u);
  EXPECT_EQ(mGL->FrameStats().skippedOperations, 0u);
}

// The replay's self-checks report after 120 frames on a balanced path.
TEST_F(GLBackendTest, SelfChecksPassAfterOneHundredTwentyFrames)
{
  mGL->EnsureFrameReplay();
  ReplayScene scene(*mGL, 32, 32, false);
  scene.SetConstantBlocks(true);
  ASSERT_TRUE(scene.Create());
  FrameRecorder recorder;
  ke::test::LogCapture log;
  for (uint64_t i = 1; i <= 125; ++i) ASSERT_TRUE(scene.RunRecordedFrame(recorder, i, 4)) << i;
  mGL->Finish();
  mGL->Present(nullptr);
  EXPECT_TRUE(Logged(log, "RenderWholeFrameFrames: PASSED"));
  EXPECT_TRUE(Logged(log, "RenderFrameReplayFrames: PASSED"));
  EXPECT_TRUE(Logged(log, "RenderReplayAssetFrames: PASSED"));
  EXPECT_TRUE(Logged(log, "RenderFrameMailboxFrames: PASSED"));
  EXPECT_TRUE(Logged(log, "RenderConstantArenaFrames: PASSED ("));
  EXPECT_EQ(mGL->FrameStats().replayFailures, 0u);
  EXPECT_EQ(mGL->FrameStats().skippedOperations, 0u);
  EXPECT_FALSE(Logged(log, "FAILED"));
}

}  // namespace
}  // namespace ke::render::test
