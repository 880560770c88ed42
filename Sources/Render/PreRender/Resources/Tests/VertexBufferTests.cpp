// Vertex streams and buffers against the Null backend with a frame recording: creation,
// exact growth, the recorded writes and copies, and the render objects' draw.
#include "Render/PreRender/Resources/SceneRenderObject.h"
#include "Render/PreRender/Resources/Material.h"
#include "Render/PreRender/Resources/VertexBuffer.h"

#include "Core/Tests/LogCapture.h"
#include "Render/Backend/Common/BackendEnums.h"
#include "Render/Backend/Common/Tests/RecordingFakes.h"
#include "Render/Backend/Null/BackendNull.h"
#include "Render/PreRender/PreRender.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace ke::render {
namespace {

// One four-float position per element, which makes 16 bytes. The strides and element counts in the
// tests below build on that size.
const std::vector<VertexStreamLayoutEntry> kPositions{
    {uint32_t(GfxVertexComponent::Position0), uint32_t(GfxVertexComponentFormat::FloatVec4), 0, 0}};

// Gives each test the PreRender singleton connected to a Null backend, with a recorded frame
// already open. Stream updates then end up as entries in the recording, which the tests count and
// inspect in place of real device work.
class VertexStreamTest : public ::testing::Test
{
protected:
  // The backend must be connected before the frame begins. A failed assertion here makes the test
  // framework skip the test body, so no test runs without an open frame.
  void SetUp() override
  {
    RenderDeviceSettings settings;
    settings.deviceKind = BackendType::Null;
    backend = std::make_unique<BackendNull>(settings);
    PreRender::Get().ConnectBackend(*backend);
    ASSERT_TRUE(test::BeginTestFrame(PreRender::Get().GetRecorder(), admission));
  }
  // The singleton outlives the test while the backend is a member of it, so the recording is
  // dropped and the connection cut before the members are destroyed.
  void TearDown() override
  {
    PreRender::Get().GetRecorder().Reset();
    PreRender::Get().Disconnect();
  }

  // Returns a copy, a snapshot of the recording so far. Call it again after further updates to see
  // their entries.
  std::vector<RecordedOperation> Ops()
  {
    return PreRender::Get().GetRecorder().GetFrameState().mRecording.mOperations;
  }
  // If the owner does not know the handle, the test is marked as failed but goes on with a default
  // description.
  BufferDescription Describe(const ResourceHandle& h)
  {
    BufferDescription d;
    EXPECT_TRUE(PreRender::Get().GetResourceOwner()->DescribeBuffer(h, d));
    return d;
  }
  // Matches a whole message, not a part of it, so a change in the wording or the numbers of a log
  // line breaks the callers.
  bool Logged(const std::string& text) const
  {
    const auto texts = log.Texts();
    return std::find(texts.begin(), texts.end(), text) != texts.end();
  }

  test::FakeBackend admission;
  std::unique_ptr<BackendNull> backend;
  ke::test::LogCapture log;
  // Source data for the updates. No single update may ask for more than these 256 bytes, or it
  // would read past the end.
  std::vector<uint8_t> bytes = std::vector<uint8_t>(256, 0x11);
};

TEST_F(VertexStreamTest, UpdatesCreateGrowAndWriteExactly)
{
  // One update and the state expected right after it. The two counts add up over the steps of a
  // case and start from zero with each case.
  struct Step
  {
    uint64_t offset, size;
    bool allowGrow, ok;
    uint64_t capacity;
    size_t writes, copies; // recorded so far
  };
  // With createStorageFirst the stream is created at its initial size with a buffer behind it.
  // Without it the stream is created empty and only its capacity number is set, which gives a
  // capacity with no storage.
  struct Case
  {
    const char* label;
    uint64_t initial;
    bool createStorageFirst;
    std::vector<Step> steps;
  };
  // Growth is exact, to offset plus size: 48 + 32 gives 80 and 95 + 10 gives 105. A copy is
  // expected only where old storage has bytes in front of the offset. In the last case 60 + 8 = 68
  // exceeds 64 and growth is refused, so capacity and counts stay as they were.
  const Case cases[] = {
      {"empty stream, growth allowed", 0, false, {{0, 48, true, true, 48, 1, 0}}},
      {"empty stream, growth refused", 0, false, {{0, 48, false, false, 0, 0, 0}}},
      {"whole capacity without storage: data with the creation", 100, false, {{0, 100, false, true, 100, 0, 0}}},
      {"past capacity without storage", 100, false, {{95, 10, true, true, 105, 1, 0}}},
      {"grow at an offset keeps the front", 64, true, {{48, 32, true, true, 80, 1, 1}}},
      {"grow from 0 copies nothing", 64, true, {{0, 128, true, true, 128, 1, 0}}},
      {"within capacity", 64, true, {{16, 16, false, true, 64, 1, 0}, {60, 8, false, false, 64, 1, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Clears the entries of the case before, so that the counts start at zero; a frame has to be
    // opened again before anything can be recorded.
    PreRender::Get().GetRecorder().Reset();
    ASSERT_TRUE(test::BeginTestFrame(PreRender::Get().GetRecorder(), admission));
    auto stream = VertexStream::Create(0, 16, 0, false, false, kPositions, "s", c.createStorageFirst ? c.initial : 0,
                                       nullptr);
    ASSERT_TRUE(stream);
    if (!c.createStorageFirst) stream->capacity = c.initial;
    for (const Step& s : c.steps) {
      EXPECT_EQ(stream->UpdateRaw(s.offset, bytes.data(), s.size, s.allowGrow), s.ok);
      EXPECT_EQ(stream->capacity, s.capacity);
      const auto ops = Ops();
      EXPECT_EQ(std::count_if(ops.begin(), ops.end(), [](auto& o) { return o.kind == RecordedOperationKind::BufferWrite; }),
                ptrdiff_t(s.writes));
      EXPECT_EQ(std::count_if(ops.begin(), ops.end(), [](auto& o) { return o.kind == RecordedOperationKind::BufferCopy; }),
                ptrdiff_t(s.copies));
    }
    // The refused update on an empty stream never gets a buffer, so there is nothing to describe
    // in that case. Elsewhere the view must follow the new buffer after growth, and its element
    // count rounds down: 105 / 16 gives 6.
    if (stream->storage.IsValid()) {
      EXPECT_EQ(Describe(stream->storage).size, stream->capacity);
      EXPECT_EQ(stream->view.bufferId, stream->storage.GetId());
      EXPECT_EQ(stream->view.elementCount, stream->capacity / 16);
    }
  }
  EXPECT_TRUE(Logged("Failed to update stream buffer named 's'. The buffer has capacity of 0, but the update "
                     "operation requested to update data of size 48 at offset 0."));
  const auto ops = Ops();
  // The kept front of the grown buffer: 48 bytes copied to offset 0 ... checked on its own.
  auto stream = VertexStream::Create(0, 16, 0, false, false, kPositions, "g", 64, nullptr);
  // The recorder is not reset here, but the last case of the table recorded no copy, so the first
  // copy found below belongs to this stream.
  ASSERT_TRUE(stream->UpdateRaw(48, bytes.data(), 32, true));
  const auto after = Ops();
  auto copy = std::find_if(after.begin(), after.end(), [](auto& o) { return o.kind == RecordedOperationKind::BufferCopy; });
  ASSERT_NE(copy, after.end());
  EXPECT_EQ(copy->size, 48u);
  // The new data is recorded last, after the copy of the old front: 32 bytes at offset 48,
  // directly behind the 48 that were kept.
  EXPECT_EQ(after.back().destinationOffset, 48u);
  EXPECT_EQ(after.back().size, 32u);

  // Null data and a size of zero are refused even though growth is allowed.
  EXPECT_FALSE(stream->UpdateRaw(0, nullptr, 4, true));
  EXPECT_FALSE(stream->UpdateRaw(0, bytes.data(), 0, true));
  EXPECT_TRUE(Logged("VertexStream::UpdateRaw: Invalid input parameters"));
}

// The two layouts differ in their component, Index against Position0, and the described buffer
// types differ with them. The second stream also sets the arguments that the first leaves at zero
// or false, which shows in its dynamic usage and per-instance view.
TEST_F(VertexStreamTest, IndexAndVertexBuffersTakeTheirUsageBits)
{
  const std::vector<VertexStreamLayoutEntry> indices{
      {uint32_t(GfxVertexComponent::Index), uint32_t(GfxVertexComponentFormat::UInt32), 0, 1}};
  auto index = VertexStream::Create(0, 4, 0, false, false, indices, "i", 64, nullptr);
  auto vertex = VertexStream::Create(0, 16, 1, true, true, kPositions, "v", 64, nullptr);
  ASSERT_TRUE(index && vertex);
  const BufferDescription di = Describe(index->storage);
  EXPECT_EQ(di.type, uint32_t(GfxIBufferType::Index));
  EXPECT_EQ(di.usageFlags, 0x63u);
  const BufferDescription dv = Describe(vertex->storage);
  EXPECT_EQ(dv.type, uint32_t(GfxIBufferType::Vertex));
  EXPECT_EQ(dv.usageFlags, 0xA3u | 0x40000u);
  EXPECT_EQ(dv.usage, ResourceUsage::Dynamic);
  EXPECT_EQ(vertex->view.perInstance, 1);
}

TEST_F(VertexStreamTest, VertexBuffersNameCountAndValidateTheirStreams)
{
  VertexBuffer mesh("mesh");
  // The size of a buffer object without streams, and the base to which the stream capacities are
  // added below.
  EXPECT_EQ(mesh.GetSizeInBytes(), 112u);
  EXPECT_FALSE(mesh.IsValid());
  const uint64_t stride = VertexLayoutStride(kPositions);
  EXPECT_EQ(stride, 16u);
  // Returns the slot of the new stream, which UpdateStreamRaw takes later. With no name given, the
  // stream is named after its slot; a given name is put behind the buffer's own.
  EXPECT_EQ(mesh.AddDataStream(0, stride, 0, false, false, kPositions, nullptr), 0u);
  EXPECT_EQ(mesh.dataStreams[0]->name, "mesh data stream 0");
  // The stride is taken as passed, 8 here, even though the layout describes 16 bytes. It decides
  // the element count further down.
  EXPECT_EQ(mesh.AddDataStream(0, 8, 0, false, false, kPositions, "uv"), 1u);
  EXPECT_EQ(mesh.dataStreams[1]->name, "mesh uv");
  EXPECT_FALSE(mesh.IsValid()); // no storage yet
  EXPECT_EQ(mesh.vertexCount, 0u);

  ASSERT_TRUE(mesh.UpdateStreamRaw(0, 0, bytes.data(), 160, true)); // 10 elements
  ASSERT_TRUE(mesh.UpdateStreamRaw(1, 0, bytes.data(), 48, true));  // 6 elements
  // The stream with the fewest elements sets the vertex count: 160 / 16 = 10 and 48 / 8 = 6, so 6.
  // A draw can then not run past the shorter stream.
  EXPECT_EQ(mesh.vertexCount, 6u);
  EXPECT_TRUE(mesh.IsValid());
  // Only slots 0 and 1 exist, so the update is refused instead of adding a stream.
  EXPECT_FALSE(mesh.UpdateStreamRaw(2, 0, bytes.data(), 4, true));
  EXPECT_EQ(mesh.GetSizeInBytes(), 112u + 160 + 48);

  ASSERT_TRUE(mesh.AddIndexStream(0, 2, uint32_t(GfxVertexComponentFormat::UInt16), 0, nullptr));
  EXPECT_EQ(mesh.indexStream->name, "mesh index stream");
  VertexStream* first = mesh.indexStream.get();
  // A second call succeeds but changes nothing: the stream made first stays, whatever size, format
  // or name is passed.
  EXPECT_TRUE(mesh.AddIndexStream(64, 4, uint32_t(GfxVertexComponentFormat::UInt32), 0, "other"));
  EXPECT_EQ(mesh.indexStream.get(), first);
  // An index stream is optional, but once it is there it needs storage like the others, so adding
  // one makes a valid buffer invalid until it is filled.
  EXPECT_FALSE(mesh.IsValid()); // the index stream has no storage
  ASSERT_TRUE(mesh.indexStream->UpdateRaw(0, bytes.data(), 24, true));
  EXPECT_TRUE(mesh.IsValid());

  // Drops the streams and the index view but keeps the name, so the size falls back to the base of
  // 112.
  mesh.Reset();
  EXPECT_EQ(mesh.GetSizeInBytes(), 112u);
  EXPECT_EQ(mesh.name, "mesh");
  EXPECT_EQ(mesh.indexView, nullptr);
}

// Records what a render object hands to the draw state.
class FakeDrawPath : public SceneDrawPath
{
public:
  // Knows view 0 only, so that the refusal for another view can be tested as well.
  bool GetViewViewport(uint64_t viewIndex, Viewport& out) override
  {
    if (viewIndex != 0) return false;
    out = mViewport;
    return true;
  }
  // Keeps the addresses and the element count for comparison, and answers false on purpose: Render
  // must return true all the same.
  bool Draw(const VertexBuffer& vb, const std::shared_ptr<Material>& material, const DrawRange& range,
            const TMatrix4<float>&) override
  {
    mDraws.push_back({&vb, range.count});
    mMaterials.push_back(material.get());
    return false;
  }
  Viewport mViewport{1, 2, 30, 40};
  std::vector<std::pair<const VertexBuffer*, uint32_t>> mDraws;
  std::vector<const Material*> mMaterials;
};

// Smallest concrete render object. Its buffer starts out null and is borrowed from the test, which
// has to keep it alive.
class Quad : public studio::SceneRenderObject
{
public:
  VertexBuffer* GetVertexBuffer() override { return mBuffer; }
  VertexBuffer* mBuffer = nullptr;
};

TEST_F(VertexStreamTest, RenderObjectsDrawInADebugRegionWithTheViewViewport)
{
  PreRender& pre = PreRender::Get();
  pre.Connect(pre.GetImmediateListener(), pre.GetResourceOwner(), pre.GetDefaultTargetAttachments(), true);
  FakeDrawPath path;
  // The draw path is set globally and points at a local, so it must be cleared before the test
  // ends.
  SetSceneDrawPath(&path);
  VertexBuffer mesh("quad");
  // 64 bytes at a stride of 16 make 4 vertices, the count that the draw is expected to receive.
  mesh.AddDataStream(64, 16, 0, false, false, kPositions, nullptr);
  Quad quad;
  quad.name = "quad";
  quad.material = std::make_shared<Material>();

  // Having nothing to draw counts as success, both here and for the disabled object below; neither
  // may leave a debug region or a viewport change in the recording.
  EXPECT_TRUE(quad.Render()); // no vertex buffer: nothing at all
  quad.mBuffer = &mesh;
  quad.enabled = 0;
  EXPECT_TRUE(quad.Render());
  EXPECT_TRUE(Ops().empty());
  EXPECT_TRUE(path.mDraws.empty());

  quad.enabled = 1;
  EXPECT_TRUE(quad.Render()); // whatever the draw answered
  const auto ops = Ops();
  ASSERT_GE(ops.size(), 2u);
  // The region must enclose everything else, so its begin and end are the first and last entries
  // of the recording.
  EXPECT_EQ(ops.front().kind, RecordedOperationKind::DebugRegionBegin);
  EXPECT_EQ(ops.back().kind, RecordedOperationKind::DebugRegionEnd);
  // The view's viewport has to arrive in two places, the object itself and the recorder.
  EXPECT_EQ(quad.viewport.width, 30);
  EXPECT_EQ(PreRender::Get().GetRecorder().GetViewport().height, 40);
  ASSERT_EQ(path.mDraws.size(), 1u);
  EXPECT_EQ(path.mDraws[0].second, 4u); // the vertex count
  EXPECT_EQ(path.mMaterials[0], quad.material.get()); // the draw state binds the object's own material

  // With an index stream the draw counts indices instead of vertices: 24 / 4 = 6, where the vertex
  // stream alone gave 4.
  mesh.AddIndexStream(24, 4, uint32_t(GfxVertexComponentFormat::UInt32), 0, nullptr);
  DrawRange range;
  EXPECT_EQ(quad.FillDrawArgs(mesh, range), 6u);
  EXPECT_FALSE(quad.UseViewViewport(1));
  SetSceneDrawPath(nullptr);
}

} // namespace
} // namespace ke::render
