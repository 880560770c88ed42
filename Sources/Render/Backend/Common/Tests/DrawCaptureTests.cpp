// Draw capture through the recorder: what a committed draw holds, the reasons a draw is
// dropped and what a dropped draw leaves behind, range splitting, shared snapshots and
// per-range constant sets.
#include "RecordingFakes.h"

#include "Core/Tests/LogCapture.h"
#include "Render/Backend/Common/DrawCapture.h"
#include "Render/Backend/Common/LogOnce.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <set>

namespace ke::render {
namespace {

using test::FakeBackend;
using test::FakeHandleTable;

// Answers the look-ups of the capture from handles the fixture has issued, and knows the layout of
// one pipeline only.
class Resolver : public RenderResourceInfo
{
public:
  ResourceHandle AcquireBufferHandle(ResourceIdPair p) override { return Find(p); }
  ResourceHandle AcquireTextureHandle(ResourceIdPair p) override { return Find(p); }
  ResourceHandle AcquireSamplerHandle(ResourceIdPair p) override { return Find(p); }
  // Any pipeline but the stored one gets null, which is how the tests stand in for a pipeline that
  // is still being made.
  std::shared_ptr<const PipelineLayout> GetPipelineLayout(const ResourceHandle& h) override
  {
    return h.GetId() == pipeline.GetId() ? layout : nullptr;
  }
  // The look-up goes by id alone and ignores the serial. An id that was not issued gives an empty
  // handle, which the capture reports as unresolved.
  ResourceHandle Find(ResourceIdPair p)
  {
    auto it = handles.find(p.id);
    return it == handles.end() ? ResourceHandle{} : it->second;
  }
  std::map<uint64_t, ResourceHandle> handles;
  ResourceHandle pipeline;
  std::shared_ptr<const PipelineLayout> layout;
};

// Answers constants by name with fixed bytes; blocks get a logical key unless told not to.
class Provider : public ShaderConstantSource
{
public:
  // A name in failing returns before anything is written. A name without a value returns true and
  // leaves the destination as the caller prepared it, so a forgotten value does not show up as a
  // failed query.
  bool GetShaderConstant(const PipelineConstant& c, uint32_t type, int32_t count, uint8_t& implicitState,
                         void* destination) override
  {
    if (failing.count(c.name)) return false;
    implicitState = implicit.count(c.name) ? 1 : 0;
    auto it = values.find(c.name);
    // The copy is cut to the smaller of the two sizes, so a stored value may be longer than the
    // request. The texture limit test relies on this: it stores 64 bindings and asks for 58.
    const size_t size = size_t(count) * ConstantTypeSize(type);
    if (it != values.end()) std::memcpy(destination, it->second.data(), std::min(size, it->second.size()));
    return true;
  }
  // Allocation is always refused, so a block can be captured only through its logical key. With
  // keyed set to false a draw with a block has to fail.
  bool AllocateConstantBlock(uint32_t, uint32_t, uint32_t, bool&, ResourceIdPair&, uint32_t&) override { return false; }
  void GetBindingPlan(std::shared_ptr<const ConstantBindingPlan>& plan, const std::shared_ptr<const PipelineLayout>&,
                      bool& builtNow) override
  {
    // The parameter hides the member of the same name, hence the explicit this. With the default
    // null plan the capture reads the constants generically.
    plan = this->plan;
    builtNow = false;
  }
  bool GetBlockKey(uint32_t blockId, uint32_t, uint64_t& k, uint32_t& detail) override
  {
    if (!keyed) return false;
    k = key;
    // The block id goes into the detail, so two blocks under the same key stay apart: PerFrame is
    // found under {0x1234, 7, 16} and PerObject under {0x1234, 8, 16}.
    detail = blockId;
    return true;
  }
  bool IsPerObjectConstant(const PipelineConstant& c) override { return perObject.count(c.name) != 0; }

  // Raw bytes by constant name, exactly as they are copied out, so bools are one byte each and
  // floats are in memory order.
  std::map<std::string, std::vector<uint8_t>> values;
  std::set<std::string> failing, implicit, perObject;
  std::shared_ptr<const ConstantBindingPlan> plan;
  bool keyed = true;
  uint64_t key = 0x1234;
};

// Builds one texture binding as the provider delivers it: 32 bytes made of texture id, texture
// serial, sampler id and sampler serial, 8 bytes each. An array is several of these in a row.
std::vector<uint8_t> TextureValue(const ResourceHandle& texture, const ResourceHandle& sampler)
{
  std::vector<uint8_t> v(32);
  const uint64_t words[4] = {texture.GetId(), texture.GetSerial(), sampler.GetId(), sampler.GetSerial()};
  std::memcpy(v.data(), words, 32);
  return v;
}

// Gives each test an open frame, a pipeline whose layout has two plain values, one texture and one
// per-frame block, and a provider with bytes for all of them. Tests change one of these and draw
// again.
class DrawCaptureTest : public ::testing::Test
{
public:
  void SetUp() override
  {
    // The filters that log a text only once outlive a test, so without this reset a text logged by
    // an earlier test would be missing here.
    ResetRecordingLogFiltersForTesting();
    SetDrawCaptureService(&capture);
    ASSERT_TRUE(test::BeginTestFrame(recorder, backend));
    resolver.pipeline = Issue();
    vertexBuffer = Issue();
    indexBuffer = Issue();
    texture = Issue();
    sampler = Issue();
    attributes[0] = {VertexSemantic(1), GfxVertexComponentFormat(3), 0, 0};
    attributes[1] = {VertexSemantic(2), GfxVertexComponentFormat(3), 12, 1};
    // The stream keeps a pointer into the attributes array and a count of 2. The array is a member
    // so that it lives as long as the stream does.
    stream = {{vertexBuffer.GetId(), vertexBuffer.GetSerial()}, 16, attributes.data(), 2, 24, 9, 0};
    index = {{indexBuffer.GetId(), indexBuffer.GetSerial()}, 0, attributes.data(), 1, 4, 0, 0};

    layout = std::make_shared<PipelineLayout>();
    layout->flags = 8;
    // Each entry gives name, type, array count, byte offset inside a block, binding slot, and
    // whether the constant is read on its own. Block members refer to entries by index, so new
    // ones must be added at the end.
    layout->constants = {
        {"colour", 16, 1, 0, 0, 1},             // FloatVec4, plain
        {"flags", 3, 1, 0, 0, 1},               // BoolVec3, plain
        {"albedo", kShaderDataTypeTexture, 1, 0, 5, 1},
        {"tint", 3, 1, 4, 0, 0},                // BoolVec3, only inside the block
        {"scale", 13, 1, 0, 0, 0},              // Float, only inside the block
        {"unused", 0, 1, 0, 0, 0},
    };
    // The block has 16 bytes, binding slot 2 and id 7, and its members are constants 4 and 3:
    // scale in bytes 0 to 3 and tint in bytes 4 to 15.
    layout->blocks = {{"PerFrame", 16, 2, 7, kConstantUpdateFrame, {4, 3}}};
    provider.values["colour"] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    provider.values["flags"] = {1, 0, 7};
    provider.values["tint"] = {0, 5, 1};
    // These are the bytes of 1.0f with the lowest byte first, which reads back as 0x3f800000.
    provider.values["scale"] = {0, 0, 0x80, 0x3f};
    provider.values["albedo"] = TextureValue(texture, sampler);
    Publish();
  }
  // The registered service is a member of this fixture, so the global pointer has to be cleared
  // before the member is destroyed.
  void TearDown() override { SetDrawCaptureService(nullptr); }

  // Issues a handle and also enters it in the resolver. A handle made in any other way would be
  // reported as unresolved.
  ResourceHandle Issue()
  {
    ResourceHandle h = FakeHandleTable::Issue(backend.mTable);
    resolver.handles[h.GetId()] = h;
    return h;
  }
  // The resolver shares the layout object instead of copying it, so a test that edits the layout
  // later changes what the next draw sees without publishing again.
  void Publish() { resolver.layout = layout; }
  ResourceHandle layoutless; // a pipeline the resolver has no layout for

  // The arguments point at the fixture's own pipeline, provider and streams. A change made to
  // those after this call still reaches the draw, and the range array must live until the draw is
  // done.
  DrawArguments Args(const DrawRange* ranges, uint32_t rangeCount, uint32_t streamCount = 1)
  {
    DrawArguments a;
    a.pipeline = &resolver.pipeline;
    a.provider = &provider;
    a.indexStream = &index;
    a.vertexStreams = &stream;
    a.streamCount = streamCount;
    a.ranges = ranges;
    a.rangeCount = rangeCount;
    a.countStatistics = true;
    return a;
  }
  // The capture as the recorder calls it, with the arguments' counting flag as given (the
  // recorder sets it for voxel draws, which also changes the render stage).
  bool Draw(const DrawArguments& a, std::span<const RangeConstantSet> sets = {})
  {
    if (!recorder.IsRecording()) return false;
    DrawCaptureContext context(recorder, &resolver);
    return capture.RecordDraws(context, a, sets);
  }
  FrameRecording& Frame() { return recorder.GetFrameState().mRecording; }
  // True only if the text appears exactly once from the mark on, so it fails both for a missing
  // message and for a repeated one.
  bool Logged(const std::string& text) const
  {
    const auto texts = log.Texts();
    return std::count(texts.begin() + std::min(mark, texts.size()), texts.end(), text) == 1;
  }

  ke::test::LogCapture log;
  size_t mark = 0; // log lines before this one belong to earlier cases
  FrameDrawRecording capture;
  FakeBackend backend;
  FrameRecorder recorder;
  Resolver resolver;
  Provider provider;
  std::shared_ptr<PipelineLayout> layout;
  ResourceHandle vertexBuffer, indexBuffer, texture, sampler;
  // There are 17 so that the case claiming 17 attributes still points at that many real elements.
  std::array<VertexAttribute, 17> attributes{};
  StreamDescription stream, index;
  DrawRange range{0, 36, 0, 0, 0};
};

TEST_F(DrawCaptureTest, CommittedDrawHoldsStreamsConstantsAndBlock)
{
  SetCurrentRenderStage(3);
  SetProceduralBakeFlag(1);
  Viewport vp;
  vp.width = 320;
  vp.height = 200;
  recorder.SetViewport(vp);
  ASSERT_TRUE(recorder.SetRenderTarget(nullptr, 8 | 4)); // the default target's attachments
  DrawRange ranges[2] = {{0, 0, 0, 0, 0}, {6, 30, 0, 4, 2}};
  ASSERT_TRUE(Draw(Args(ranges, 2)));
  // The stage and the flag are global, so they are put back before the checks, where a failing
  // ASSERT could leave the test early.
  SetCurrentRenderStage(0);
  SetProceduralBakeFlag(0);

  FrameRecording& f = Frame();
  ASSERT_EQ(f.mOperations.size(), 1u);
  EXPECT_EQ(f.mOperations[0].kind, RecordedOperationKind::Draw);
  ASSERT_EQ(f.mDrawsInUse, 1u);
  const RecordedDraw& d = f.mDraws[f.mOperations[0].tableIndex];
  EXPECT_EQ(d.renderStage, 3u);
  EXPECT_EQ(d.bakeFlag, 1u);
  EXPECT_EQ(d.viewport.width, 320);
  EXPECT_TRUE(d.pipeline.IsValid());
  EXPECT_EQ(d.target.ToU64(), 0u); // default target
  EXPECT_EQ(d.attachmentMask, 8u | 4u);
  ASSERT_EQ(d.rangeCount, 1u);      // the empty range is dropped
  EXPECT_EQ(d.ranges[0].first, 6u);
  EXPECT_EQ(d.ranges[0].baseVertex, 2u);
  ASSERT_EQ(d.streamCount, 1u);
  EXPECT_EQ(d.vertexStreams[0].stride, 24u);
  EXPECT_EQ(d.vertexStreams[0].streamWord, 9u);
  EXPECT_EQ(d.vertexStreams[0].attributes[1].offset, 12u);
  EXPECT_EQ(d.vertexStreams[0].attributes[2].normalized, 1u); // beyond the count: reset state
  EXPECT_TRUE(d.indexStream.buffer.IsValid());

  // Plain values in constant order; the bool vector keeps one byte per component.
  ASSERT_EQ(d.values.size(), 2u);
  // The values lie back to back in the payload: colour takes bytes 0 to 15 and flags bytes 16 to
  // 18, which makes 19 in all, without padding.
  EXPECT_EQ(d.values[0].size, 16u);
  EXPECT_EQ(d.values[1].offset, 16u);
  EXPECT_EQ(d.values[1].size, 3u);
  ASSERT_EQ(d.payload.size(), 19u);
  EXPECT_EQ(d.payload[16], 1);
  EXPECT_EQ(d.payload[18], 7);
  ASSERT_EQ(d.textures.size(), 1u);
  EXPECT_EQ(d.textures[0].bindingSlot, 5u);

  // The block: a bool vector widens to one word per component.
  ASSERT_EQ(d.blocks.size(), 1u);
  const CapturedConstantBlock& b = d.blocks[0];
  EXPECT_EQ(b.logicalKey, 0x1234u);
  EXPECT_EQ(b.keyDetail, 7u);
  EXPECT_EQ(b.bindingSlot, 2u);
  EXPECT_EQ(b.newSnapshot, 1u);
  // A snapshot is found only if key, detail and size all match; the same reference asked for with
  // 12 bytes instead of 16 gives null below.
  const uint8_t* bytes = FrameDrawRecording::FindSnapshotBytes(f.mSnapshots, b.snapshot, {0x1234, 7, 16});
  ASSERT_NE(bytes, nullptr);
  uint32_t words[4];
  std::memcpy(words, bytes, 16);
  EXPECT_EQ(words[1], 0u);
  // Inside the block the provider's tint bytes 0, 5, 1 become the words 0, 1, 1: any non-zero byte
  // turns into 1. The plain flags above keep their raw 7.
  EXPECT_EQ(words[2], 1u);
  EXPECT_EQ(words[3], 1u);
  EXPECT_EQ(words[0], 0x3f800000u);
  EXPECT_EQ(FrameDrawRecording::FindSnapshotBytes(f.mSnapshots, b.snapshot, {0x1234, 7, 12}), nullptr);

  const CaptureStatistics& s = f.mStatistics;
  EXPECT_EQ(s.packets, 1u);
  EXPECT_EQ(s.orderedRanges, 1u);
  EXPECT_EQ(s.blockUploads, 1u);
  EXPECT_EQ(s.colour, 1u);
  EXPECT_EQ(s.instanced, 1u);
  // Owned bytes are the 16 of the block snapshot plus the 19 of the payload.
  EXPECT_EQ(s.ownedBytes, 16u + 19u);
  EXPECT_EQ(s.logicalBlocks, 1u);
  EXPECT_EQ(s.constantCounters[0], 5u); // three plain reads, two block constants
  EXPECT_EQ(s.constantCounters[2], 5u); // no plan: all generic
}

// Runs each case from the same starting state, breaks one thing and expects one log text, one more
// skipped draw, and no trace in the operations or the asset table.
TEST_F(DrawCaptureTest, DroppedDrawsLeaveTheFrameAsItWas)
{
  struct Case
  {
    const char* name;
    std::function<void(DrawCaptureTest&, DrawArguments&)> setUp;
    const char* logged;
  };
  const Case cases[] = {
      {"five streams", [](DrawCaptureTest&, DrawArguments& a) { a.streamCount = 5; },
       "RenderFrameRecording: draw skipped: invalid draw arguments; the rest of the frame is kept"},
      {"no stream list", [](DrawCaptureTest&, DrawArguments& a) { a.vertexStreams = nullptr; },
       "RenderFrameRecording: draw skipped: invalid draw arguments; the rest of the frame is kept"},
      {"17 attributes", [](DrawCaptureTest& t, DrawArguments&) { t.stream.attributeCount = 17; },
       "RenderFrameRecording: draw skipped: invalid stream; the rest of the frame is kept"},
      {"unknown index buffer", [](DrawCaptureTest& t, DrawArguments&) { t.index.buffer.id = 0x900000009ull; },
       "RenderFrameRecording: draw skipped: unresolved stream buffer; the rest of the frame is kept"},
      {"range past 32 bits", [](DrawCaptureTest& t, DrawArguments&) { t.range = {0xFFFFFFFFu, 1, 0, 0, 0}; },
       "RenderFrameRecording: draw skipped: invalid draw ranges; the rest of the frame is kept"},
      {"query fails", [](DrawCaptureTest& t, DrawArguments&) { t.provider.failing.insert("colour"); },
       "RenderFrameRecording: draw skipped: constant query failed (colour); the rest of the frame is kept"},
      {"implicit state", [](DrawCaptureTest& t, DrawArguments&) { t.provider.implicit.insert("flags"); },
       "RenderFrameRecording: draw skipped: constant depends on implicit state (flags); the rest of the frame is kept"},
      {"unknown sampler",
       [](DrawCaptureTest& t, DrawArguments&) { t.provider.values["albedo"] = TextureValue(t.texture, {}); },
       "RenderFrameRecording: draw skipped: unresolved sampler (albedo); the rest of the frame is kept"},
      {"block query fails", [](DrawCaptureTest& t, DrawArguments&) { t.provider.failing.insert("tint"); },
       "RenderFrameRecording: draw skipped: constant block query failed (PerFrame); the rest of the frame is kept"},
      {"no key, no allocation", [](DrawCaptureTest& t, DrawArguments&) { t.provider.keyed = false; },
       "RenderFrameRecording: draw skipped: no allocation for constant block (PerFrame); the rest of the frame is "
       "kept"},
      {"plan for another layout",
       [](DrawCaptureTest& t, DrawArguments&) {
         auto plan = std::make_shared<ConstantBindingPlan>();
         // The copy has equal contents and the entry count set below is right as well, so the
         // refusal must come from comparing the layout object itself and not what it holds.
         plan->layout = std::make_shared<PipelineLayout>(*t.layout);
         plan->entries.resize(t.layout->constants.size());
         t.provider.plan = plan;
       },
       "RenderFrameRecording: draw skipped: constant binding plan does not match the pipeline; the rest of the "
       "frame is kept"},
  };
  // The cases edit the provider, the streams and the range in place, so copies are kept and put
  // back before each case. Otherwise the first failure would carry over into all later ones.
  const Provider savedProvider = provider;
  const StreamDescription savedStream = stream, savedIndex = index;
  const DrawRange savedRange = range;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Several cases expect the same text, such as the two with invalid arguments. Without the
    // reset the second of them would log nothing.
    ResetRecordingLogFiltersForTesting();
    mark = log.Texts().size();
    provider = savedProvider;
    stream = savedStream;
    index = savedIndex;
    range = savedRange;
    // The arguments are built before the case changes anything. Edits to the stream or the range
    // still arrive through the pointers, while the stream count was copied and has to be changed
    // in the arguments.
    DrawArguments a = Args(&range, 1);
    c.setUp(*this, a);
    const size_t assets = Frame().mAssets.Size();
    const uint64_t skipped = Frame().mStatistics.skippedDraws;
    EXPECT_FALSE(Draw(a));
    // A draw can fail after its buffers or textures have been entered, for example at the block
    // query, so the number of assets shows that those entries were taken back.
    EXPECT_EQ(Frame().mAssets.Size(), assets);
    EXPECT_TRUE(Frame().mOperations.empty());
    EXPECT_EQ(Frame().mStatistics.skippedDraws, skipped + 1);
    EXPECT_EQ(Frame().mStatistics.packets, 0u);
    EXPECT_TRUE(Logged(c.logged));
    // The same text is not logged again.
    EXPECT_FALSE(Draw(a));
    EXPECT_TRUE(Logged(c.logged));
  }
  // A pipeline without a layout (still being made): refused with nothing logged or counted.
  provider = savedProvider;
  stream = savedStream;
  index = savedIndex;
  range = savedRange;
  layoutless = Issue();
  DrawArguments a = Args(&range, 1);
  a.pipeline = &layoutless;
  const size_t assets = Frame().mAssets.Size();
  const uint64_t skipped = Frame().mStatistics.skippedDraws;
  const size_t lines = log.Texts().size();
  // Only this refusal is silent: the skipped count, the asset count and the number of log lines
  // all stay at the values read just before.
  EXPECT_FALSE(Draw(a));
  EXPECT_EQ(Frame().mAssets.Size(), assets);
  EXPECT_EQ(Frame().mStatistics.skippedDraws, skipped);
  EXPECT_EQ(log.Texts().size(), lines);
}

TEST_F(DrawCaptureTest, ALayoutServesOnlyThePipelineItWasGivenFor)
{
  ASSERT_TRUE(Draw(Args(&range, 1)));
  // A pipeline the resolver has no layout for yet: its draw is refused, not drawn with the
  // last pipeline's layout; the first pipeline still draws after it.
  const ResourceHandle unmade = Issue();
  DrawArguments a = Args(&range, 1);
  a.pipeline = &unmade;
  EXPECT_FALSE(Draw(a));
  EXPECT_TRUE(Draw(Args(&range, 1)));
  // The first and the third draw are recorded; the refused one in between used up no entry.
  EXPECT_EQ(Frame().mDrawsInUse, 2u);
}

TEST_F(DrawCaptureTest, TextureLimitIsSixtyFourBindings)
{
  // The stored bytes cover 64 bindings, more than the 59 asked for at the end, so a lack of data
  // cannot be the cause of the failure there.
  std::vector<uint8_t> many;
  for (int i = 0; i < 64; ++i) {
    const auto one = TextureValue(texture, sampler);
    many.insert(many.end(), one.begin(), one.end());
  }
  provider.values["array"] = many;
  provider.values["five"] = std::vector<uint8_t>(many.begin(), many.begin() + 5 * 32);
  layout->constants.push_back({"five", kShaderDataTypeTexture, 5, 0, 10, 1});
  layout->constants.push_back({"array", kShaderDataTypeTexture, 58, 0, 20, 1});
  ASSERT_TRUE(Draw(Args(&range, 1))); // 1 + 5 + 58: exactly 64
  EXPECT_EQ(Frame().mDraws[0].textures.size(), 64u);
  // The elements of an array take consecutive slots from the constant's own, so the last of 58
  // starting at 20 sits at 77.
  EXPECT_EQ(Frame().mDraws[0].textures.back().bindingSlot, 20u + 57u);
  // Now 1 + 5 + 59 makes 65, one past the limit. The message names the constant that crosses it,
  // not the draw's first texture.
  layout->constants.back().arrayCount = 59;
  EXPECT_FALSE(Draw(Args(&range, 1)));
  EXPECT_TRUE(Logged("RenderFrameRecording: draw skipped: too many textures (array); the rest of the frame is kept"));
}

TEST_F(DrawCaptureTest, RangesAreSplitAtTwoHundredFiftySix)
{
  std::vector<DrawRange> ranges(257, DrawRange{0, 3, 0, 0, 0});
  ASSERT_TRUE(Draw(Args(ranges.data(), 256)));
  ASSERT_TRUE(Draw(Args(ranges.data(), 257)));
  // The call with 256 ranges makes one draw and the call with 257 makes two, of 256 and 1 ranges.
  ASSERT_EQ(Frame().mDrawsInUse, 3u);
  EXPECT_EQ(Frame().mDraws[0].rangeCount, 256u);
  EXPECT_EQ(Frame().mDraws[1].rangeCount, 256u);
  EXPECT_EQ(Frame().mDraws[2].rangeCount, 1u);

  // A failing second batch keeps the first.
  ranges[256] = {0xFFFFFFFFu, 1, 0, 0, 0};
  EXPECT_FALSE(Draw(Args(ranges.data(), 257)));
  EXPECT_EQ(Frame().mDrawsInUse, 4u);

  // Only empty ranges: success, nothing recorded or counted.
  std::vector<DrawRange> empty(3, DrawRange{0xFFFFFFFFu, 0, 0, 0, 0});
  ASSERT_TRUE(Draw(Args(empty.data(), 3)));
  EXPECT_EQ(Frame().mDrawsInUse, 4u);
  EXPECT_EQ(Frame().mStatistics.packets, 4u);
}

TEST_F(DrawCaptureTest, EqualKeysShareOneSnapshot)
{
  ASSERT_TRUE(Draw(Args(&range, 1)));
  // The bytes change and the key does not, so the capture reuses the first snapshot and 9, 9, 9, 9
  // never arrives. A provider therefore has to change its key whenever the contents change.
  provider.values["scale"] = {9, 9, 9, 9}; // same key: the earlier bytes stand
  ASSERT_TRUE(Draw(Args(&range, 1)));
  const FrameRecording& f = Frame();
  ASSERT_EQ(f.mSnapshots.snapshots.size(), 1u);
  EXPECT_EQ(f.mDraws[1].blocks[0].newSnapshot, 0u);
  EXPECT_EQ(f.mDraws[1].blocks[0].snapshot, f.mDraws[0].blocks[0].snapshot);
  EXPECT_EQ(f.mStatistics.unchangedBlocks, 1u);
  // A new key alone makes a second snapshot; the first one stays for the two draws that refer to
  // it.
  provider.key = 0x99;
  ASSERT_TRUE(Draw(Args(&range, 1)));
  EXPECT_EQ(f.mSnapshots.snapshots.size(), 2u);
}

TEST_F(DrawCaptureTest, PerRangeSetsMustMatchThePipeline)
{
  // A per-object block is taken from the sets when a draw brings them, while the per-frame block
  // is still captured once for the whole draw.
  layout->blocks.push_back({"PerObject", 16, 4, 8, kConstantUpdateObjectDraw, {4}});
  DrawRange ranges[3] = {{0, 3, 0, 0, 0}, {0, 0, 0, 0, 0}, {3, 3, 0, 0, 0}};
  // There is one set for each range passed in, empty ranges included, so that set and range share
  // an index.
  std::vector<RangeConstantSet> sets(3);
  for (RangeConstantSet& s : sets) {
    s.blockCount = 1;
    s.blocks[0].bindingSlot = 4;
    s.blocks[0].snapshot = {1, 1};
    s.textureCount = 1; // the albedo comes from the sets
    s.textures[0] = {{1, 1}, {2, 1}, 5};
  }
  sets[1] = {}; // an empty range needs no valid set
  ASSERT_TRUE(Draw(Args(ranges, 3), sets));
  const RecordedDraw& d = Frame().mDraws[0];
  EXPECT_EQ(d.blocksPerRange, 1u);
  EXPECT_EQ(d.texturesPerRange, 1u);
  // Two ranges with one block each: the set of the empty range is dropped together with its range.
  EXPECT_EQ(d.perRangeBlocks.size(), 2u);
  EXPECT_EQ(d.blocks.size(), 1u); // the per-frame block is captured for the draw
  EXPECT_TRUE(d.textures.empty());

  // The layout has its per-object block at slot 4, so a set that names slot 5 has the right count
  // and still does not match.
  sets[2].blocks[0].bindingSlot = 5;
  EXPECT_FALSE(Draw(Args(ranges, 3), sets));
  EXPECT_TRUE(Logged("RenderFrameRecording: draw skipped: per-range constant set does not match the pipeline "
                     "(per-range constants); the rest of the frame is kept"));
  sets[2].blocks[0].bindingSlot = 4;
  // Two sets for three ranges are refused, since the last range would have none.
  EXPECT_FALSE(Draw(Args(ranges, 3), std::span(sets).first(2)));
  EXPECT_TRUE(Logged("RenderFrameRecording: draw skipped: per-range constant sets do not cover the ranges "
                     "(per-range constants); the rest of the frame is kept"));
}

TEST_F(DrawCaptureTest, PerObjectConstantsFillASetTheDrawTakes)
{
  layout->blocks.push_back({"PerObject", 16, 4, 8, kConstantUpdateObjectDraw, {4, 3}});
  RangeConstantSet set;
  // The arguments hold the address of the set, so every capture below overwrites the same object.
  // That is why it can be checked for leftovers after a failure.
  ObjectConstantArguments args{&resolver.pipeline, &provider, &set, nullptr, nullptr};
  // Direct values replace the provider's for the names they carry.
  const std::string names[] = {"scale"};
  const float two = 2.0f;
  const DirectConstantValue values[] = {{&two, 4}};
  // The fields are the names, the values, their number, and a last one that turns on checking
  // against the provider. Here that is off, so the direct value is taken as it is.
  const DirectConstantValues direct{names, values, 1, 0};
  DirectValueMapCache cache;
  args.directValues = &direct;
  args.cache = &cache;
  ASSERT_TRUE(recorder.CaptureObjectConstants(&resolver, args));
  ASSERT_EQ(set.blockCount, 1u); // only the per-object block
  EXPECT_EQ(set.blocks[0].bindingSlot, 4u);
  ASSERT_EQ(set.textureCount, 1u);
  EXPECT_EQ(set.textures[0].bindingSlot, 5u);
  const uint8_t* bytes =
      FrameDrawRecording::FindSnapshotBytes(Frame().mSnapshots, set.blocks[0].snapshot, {0x1234, 8, 16});
  ASSERT_NE(bytes, nullptr);
  float scale;
  std::memcpy(&scale, bytes, 4);
  // The direct 2.0 is in the snapshot and not the provider's 1.0, so the replacement took place
  // before the block was stored.
  EXPECT_EQ(scale, 2.0f);
  EXPECT_EQ(cache.Size(), 1u);

  // The set serves one range of a draw.
  const RangeConstantSet sets[1] = {set};
  ASSERT_TRUE(Draw(Args(&range, 1), sets));
  EXPECT_EQ(Frame().mDraws[0].perRangeBlocks.size(), 1u);
  EXPECT_EQ(Frame().mDraws[0].perRangeTextures.size(), 1u);

  // No logical key and no allocation: the set comes back empty, reported once.
  provider.keyed = false;
  const size_t assets = Frame().mAssets.Size();
  // The set was full from the capture before. A failure must empty it, or a caller that ignored
  // the result would draw with the previous object's constants.
  EXPECT_FALSE(recorder.CaptureObjectConstants(&resolver, args));
  EXPECT_EQ(set.blockCount, 0u);
  EXPECT_EQ(set.textureCount, 0u);
  EXPECT_EQ(Frame().mAssets.Size(), assets);
  EXPECT_TRUE(Logged("RenderFrameRecording: object constants skipped: no allocation for constant block (PerObject); "
                     "the rest of the frame is kept"));

  provider.keyed = true;
  // With these eight the layout has nine per-object blocks, which is too many for one set. The
  // slots run from 10 to 17, so no two of them collide.
  for (uint32_t i = 0; i < 8; ++i) layout->blocks.push_back({"More", 16, 10 + i, 9, kConstantUpdateObjectFrame, {4}});
  EXPECT_FALSE(recorder.CaptureObjectConstants(&resolver, args));
  EXPECT_TRUE(Logged("RenderFrameRecording: object constants skipped: too many per-object blocks for per-range "
                     "binding (More); the rest of the frame is kept"));
  const ObjectConstantTimings timings = TakeObjectConstantTimings();
  EXPECT_GE(timings.blocks, 0.0);
  // Taking the timings also clears them, so a second call straight afterwards reads exactly zero.
  EXPECT_EQ(TakeObjectConstantTimings().blocks, 0.0);
}

TEST_F(DrawCaptureTest, VerifiedDirectValuesReportADifferenceOncePerName)
{
  layout->blocks.push_back({"PerObject", 16, 4, 8, kConstantUpdateObjectDraw, {4}});
  RangeConstantSet set;
  const std::string names[] = {"scale"};
  const float value = 3.0f; // the provider answers 1.0
  const DirectConstantValue values[] = {{&value, 4}};
  // The last field is 1 here: each direct value is compared with the provider's answer for the
  // same name.
  const DirectConstantValues direct{names, values, 1, 1};
  DirectValueMapCache cache;
  const ObjectConstantArguments args{&resolver.pipeline, &provider, &set, &direct, &cache};
  ASSERT_TRUE(recorder.CaptureObjectConstants(&resolver, args));
  provider.key = 0x77; // a new snapshot, so the block is read again
  ASSERT_TRUE(recorder.CaptureObjectConstants(&resolver, args));
  const std::string warning = "RenderDrawRangeConstants: direct value of 'scale' (4 bytes) differs from the "
                              "provider's (query ok)";
  // Both captures read the block and both differ, but the warning appears once, because it is
  // reported per name and not per capture.
  EXPECT_TRUE(Logged(warning));
}

TEST_F(DrawCaptureTest, BatchedCaptureAppliesPatchesAndDirectValues)
{
  // Slot 3: tint (bool3 widened) at 0, scale at 12.
  layout->constants[4].offset = 12;
  layout->constants[3].offset = 0;
  layout->blocks.push_back({"PerObject", 16, 3, 8, kConstantUpdateObjectDraw, {3, 4}});
  // As a per-object constant, tint is read from the provider again for each object instead of
  // being fixed when the batch is prepared.
  provider.perObject = {"tint"};
  const std::string names[] = {"scale"};
  // This is not const because the direct values point at it: the loop below changes it for each
  // object and prepares neither the values nor the batch again.
  float scale = 2.0f;
  const DirectConstantValue values[] = {{&scale, 4}};
  DirectConstantValues direct{names, values, 1, 0};
  DirectValueMapCache cache;
  RangeConstantSet set;
  const ObjectConstantArguments args{&resolver.pipeline, &provider, &set, &direct, &cache};
  ObjectConstantBatch batch;
  // Preparing once does the shared work, such as the albedo binding. Each capture then only
  // applies the patches to the prepared block and stores a snapshot of its own.
  ASSERT_TRUE(recorder.PrepareObjectConstantBatch(&resolver, batch, args));
  ASSERT_TRUE(batch.valid);
  ASSERT_EQ(batch.blocks.size(), 1u);
  EXPECT_EQ(batch.blocks[0].patches.size(), 2u); // tint from the provider, scale direct
  ASSERT_EQ(batch.textures.size(), 1u);

  // Looks the snapshot up under the key and detail the set carries, since a batched capture need
  // not use the provider's plain key. An empty vector means it was not found.
  const auto snapshotOf = [&](const RangeConstantSet& s) {
    const uint8_t* bytes = FrameDrawRecording::FindSnapshotBytes(
        Frame().mSnapshots, s.blocks[0].snapshot, {s.blocks[0].logicalKey, s.blocks[0].keyDetail, 16});
    return bytes ? std::vector<uint8_t>(bytes, bytes + 16) : std::vector<uint8_t>{};
  };
  for (float object : {2.0f, 5.0f}) {
    SCOPED_TRACE(object);
    scale = object;
    // Only the first component depends on the object: 0 for 2.0 and 1 for 5.0. A tint left over
    // from the first object would fail on the second.
    provider.values["tint"] = {uint8_t(object == 5.0f), 0, 1};
    ASSERT_TRUE(recorder.CaptureBatchedObjectConstants(&resolver, batch, args));
    ASSERT_EQ(set.blockCount, 1u);
    EXPECT_EQ(set.blocks[0].bindingSlot, 3u);
    // The provider's key is the same for both objects, yet each gets a new snapshot, as the
    // patches make their bytes differ.
    EXPECT_EQ(set.blocks[0].newSnapshot, 1);
    ASSERT_EQ(set.textureCount, 1u);
    EXPECT_EQ(set.textures[0].bindingSlot, 5u);
    const std::vector<uint8_t> bytes = snapshotOf(set);
    ASSERT_EQ(bytes.size(), 16u);
    uint32_t tint0;
    float captured;
    std::memcpy(&tint0, bytes.data(), 4);
    std::memcpy(&captured, bytes.data() + 12, 4);
    EXPECT_EQ(tint0, object == 5.0f ? 1u : 0u);
    EXPECT_EQ(captured, object);
  }
  // The batched snapshots stay out of the constant-range cache.
  EXPECT_EQ(Frame().mSnapshots.rangeCache.count({0x1234, 8, 16}), 0u);

  // A batch prepared in another frame answers false without a word.
  const size_t lines = log.Texts().size();
  // The frame state and its recording each keep a number, and both move on together as they would
  // in a real new frame. The batch still carries the old one.
  ++recorder.GetFrameState().mFrameNumber;
  ++Frame().mFrameNumber;
  EXPECT_FALSE(recorder.CaptureBatchedObjectConstants(&resolver, batch, args));
  EXPECT_EQ(set.blockCount, 0u);
  EXPECT_EQ(log.Texts().size(), lines);
}

TEST_F(DrawCaptureTest, BatchedCaptureFailures)
{
  layout->blocks.push_back({"PerObject", 16, 3, 8, kConstantUpdateObjectDraw, {4}});
  RangeConstantSet set;
  // The direct value names a texture this time, so its 32 bytes are a whole binding as
  // TextureValue builds it, not a number for a block.
  const std::string names[] = {"albedo"};
  const std::vector<uint8_t> binding = TextureValue(texture, sampler);
  DirectConstantValue values[] = {{binding.data(), 32}};
  const DirectConstantValues direct{names, values, 1, 0};
  const ObjectConstantArguments args{&resolver.pipeline, &provider, &set, &direct, nullptr};
  ObjectConstantBatch batch;
  ASSERT_TRUE(recorder.PrepareObjectConstantBatch(&resolver, batch, args));
  ASSERT_TRUE(recorder.CaptureBatchedObjectConstants(&resolver, batch, args));
  EXPECT_EQ(set.textures[0].bindingSlot, 5u);

  // Half a binding has the texture's id and serial but no sampler. The size is read again at each
  // capture, so the batch need not be prepared anew to see the change.
  values[0].size = 16;
  EXPECT_FALSE(recorder.CaptureBatchedObjectConstants(&resolver, batch, args));
  EXPECT_TRUE(Logged("RenderFrameRecording: object constants (batched) skipped: direct texture value is not a "
                     "binding (albedo); the rest of the frame is kept"));
  values[0].size = 32;

  // The logical key is asked for at each capture too: the batch was prepared while there was one,
  // and the capture still fails without it.
  provider.keyed = false;
  EXPECT_FALSE(recorder.CaptureBatchedObjectConstants(&resolver, batch, args));
  EXPECT_TRUE(Logged("RenderFrameRecording: object constants (batched) skipped: no logical key for constant block "
                     "(per-object block); the rest of the frame is kept"));
  provider.keyed = true;

  // Without a direct texture the prepared binding is a lease on the frame's asset table.
  DirectConstantValues noNames{nullptr, values, 1, 0};
  const ObjectConstantArguments leased{&resolver.pipeline, &provider, &set, &noNames, nullptr};
  ASSERT_TRUE(recorder.PrepareObjectConstantBatch(&resolver, batch, leased));
  ASSERT_EQ(batch.textures[0].bindings.size(), 1u);
  // Rolling the assets back to 0 empties the frame's table, and the prepared binding then points
  // at an entry that no longer exists. The capture has to notice this and must not hand out the
  // old reference.
  FrameDrawRecording::RollbackAssets(recorder.GetFrameState(), 0);
  EXPECT_FALSE(recorder.CaptureBatchedObjectConstants(&resolver, batch, leased));
  EXPECT_TRUE(Logged("RenderFrameRecording: object constants (batched) skipped: shared texture lease lost (albedo); "
                     "the rest of the frame is kept"));

  for (uint32_t i = 0; i < 8; ++i) layout->blocks.push_back({"More", 16, 10 + i, 9, kConstantUpdateObjectFrame, {4}});
  EXPECT_FALSE(recorder.PrepareObjectConstantBatch(&resolver, batch, args));
  // The same batch object was valid after the preparation above, so a failed one has to clear the
  // flag as well as return false.
  EXPECT_FALSE(batch.valid);
  EXPECT_TRUE(Logged("RenderFrameRecording: object constant batch skipped: too many per-object blocks for per-range "
                     "binding (More); the rest of the frame is kept"));
}

TEST_F(DrawCaptureTest, VerifiedBatchesReportTheFirstDifferenceOnce)
{
  // Slot 3 holds scale at byte 12; the object's direct value differs from the provider's in
  // its lowest byte.
  layout->constants[4].offset = 12;
  layout->blocks.push_back({"PerObject", 16, 3, 8, kConstantUpdateObjectDraw, {4}});
  const std::string names[] = {"scale"};
  // With the lowest byte first in memory, 0x3F800001 and 0x3F800000 differ only in the first of
  // their four bytes. Scale starts at 12, so that is the offset the warning names.
  const uint32_t bits = 0x3F800001u; // just above the provider's 1.0
  const DirectConstantValue values[] = {{&bits, 4}};
  const DirectConstantValues direct{names, values, 1, 1};
  RangeConstantSet set;
  const ObjectConstantArguments args{&resolver.pipeline, &provider, &set, &direct, nullptr};
  ObjectConstantBatch batch;
  ASSERT_TRUE(recorder.PrepareObjectConstantBatch(&resolver, batch, args));
  ASSERT_TRUE(recorder.CaptureBatchedObjectConstants(&resolver, batch, args));
  provider.key = 0x99; // the reference reads the provider again and differs the same way
  // The new key makes the per-object path read its block afresh, so the same difference is found a
  // second time and must not be logged again.
  ASSERT_TRUE(recorder.CaptureBatchedObjectConstants(&resolver, batch, args));
  const std::string warning = "RenderDrawRangeConstants: batched capture differs from the per-object path: block "
                              "slot 3 bytes (first difference at 12)";
  EXPECT_TRUE(Logged(warning));
  EXPECT_TRUE(Logged("RenderDrawRangeConstants: verifying batched captures against the per-object path"));
}

TEST(ConstantTypeSize, ElementSizes)
{
  // The sizes are for one element, and callers multiply by the array count: five elements of a
  // 32-byte type need 160 bytes. Numbers without an element size give 0, both between valid ones,
  // as 39 does, and at the end from 41 to 43.
  const std::pair<uint32_t, uint32_t> cases[] = {{0, 0},   {1, 1},   {4, 4},   {5, 4},   {8, 16},  {9, 4},
                                                 {13, 4},  {16, 16}, {17, 16}, {19, 32}, {23, 32}, {25, 64},
                                                 {26, 8},  {29, 32}, {30, 32}, {38, 128}, {39, 0}, {40, 32},
                                                 {41, 0},  {42, 0},  {43, 0}};
  for (auto [type, size] : cases) EXPECT_EQ(ConstantTypeSize(type), size) << type;
}

} // namespace
} // namespace ke::render
