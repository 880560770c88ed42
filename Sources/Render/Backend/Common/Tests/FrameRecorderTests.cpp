// The recorder: argument checks and their logged reasons, the bytes of each recorded
// operation, skips at the frame's limits, scratch recording, draws, and creations.
#include "RecordingFakes.h"

#include "Core/Tests/LogCapture.h"
#include "Render/Backend/Common/DrawCapture.h"
#include "Render/Backend/Common/LogOnce.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace ke::render {

namespace {

using test::FakeBackend;
using test::FakeHandleTable;

// The whole text must match, not a part of it, so the expected strings below carry the exact
// numbers and masks.
bool Logged(const ke::test::LogCapture& log, const std::string& text)
{
  const auto texts = log.Texts();
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// Each test starts with a frame already recording, one target and one 256-byte buffer. The
// recorder is declared after the backend and the log, so it is destroyed before them and both
// outlive whatever its frame still holds.
class RecorderTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    // Messages are logged once per distinct case, so without this reset a message already logged
    // by an earlier test would be missing from this test's capture.
    ResetRecordingLogFiltersForTesting();
    ASSERT_TRUE(test::BeginTestFrame(recorder, backend));
    target.handle = FakeHandleTable::Issue(backend.mTable);
    target.width = 640;
    target.height = 480;
    target.attachmentMask = 2 | 8 | 16; // depth, colour 0, colour 1
    // A recognisable stamp, so that a test can tell that the recorded asset came from this target.
    target.targetStamp = 77;
    buffer = FakeHandleTable::Issue(backend.mTable);
    bufferDescription.size = 256;
  }

  const FrameRecording& Frame() const { return recorder.GetFrameState().mRecording; }
  // There must be at least one recorded operation, since back() on an empty container is
  // undefined.
  const RecordedOperation& Last() const { return Frame().mOperations.back(); }

  // One clear value is 16 bytes. Filling it with a single byte lets a case name a value by one
  // number.
  static std::array<uint8_t, 16> Value(uint8_t v)
  {
    std::array<uint8_t, 16> a{};
    a.fill(v);
    return a;
  }

  ke::test::LogCapture log;
  FakeBackend backend;
  FrameRecorder recorder;
  RenderTargetRecord target;
  ResourceHandle buffer;
  BufferDescription bufferDescription;
};

TEST_F(RecorderTest, ClearTargetMasksAndValueCounts)
{
  struct Case
  {
    const char* name;
    bool defaultTarget;
    uint64_t requested;
    std::vector<uint8_t> values; // one fill byte per value
    bool ok;
    uint64_t mask;
    std::vector<uint8_t> recorded;
  };
  // Values go with the requested bits from the lowest up. With the target's 2 | 8 | 16, a request
  // for 8 | 32 and values {5, 6} keeps bit 8 with 5 and drops 6 with bit 32. The number of values
  // is checked against the requested mask, before bits are dropped.
  const Case cases[] = {
      {"all of the target's", false, 2 | 8 | 16, {1, 2, 3}, true, 2 | 8 | 16, {1, 2, 3}},
      {"bits the target lacks drop their values", false, 8 | 32, {5, 6}, true, 8, {5}},
      {"no shared bit records mask 0", false, 64, {9}, true, 0, {}},
      {"default target uses the default mask", true, 8 | 16, {4, 7}, true, 8, {4}},
      {"too few values", false, 2 | 8, {1}, false, 0, {}},
      {"too many values", false, 8, {1, 2}, false, 0, {}},
      {"no values for a set bit", false, 8, {}, false, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::array<uint8_t, 16>> values;
    for (uint8_t v : c.values) values.push_back(Value(v));
    const size_t before = Frame().mOperations.size();
    // The last argument is the default target's mask and applies when the target is null: a
    // request for 8 | 16 against 8 keeps bit 8 and its value 4.
    EXPECT_EQ(recorder.ClearTarget(c.defaultTarget ? nullptr : &target, c.requested, values, 8), c.ok);
    // A refused argument loses that one operation. The frame itself stays usable.
    EXPECT_FALSE(recorder.GetFrameState().mFailed);
    if (!c.ok) {
      EXPECT_EQ(Frame().mOperations.size(), before);
      continue;
    }
    const RecordedOperation& op = Last();
    EXPECT_EQ(op.kind, RecordedOperationKind::TargetClear);
    EXPECT_EQ(op.attachmentMask, c.mask);
    // Slots past the recorded values must be zero, so no bytes of a dropped value remain in the
    // operation.
    for (size_t i = 0; i < kMaxClearValues; ++i)
      EXPECT_EQ(op.clearValues[i], i < c.recorded.size() ? Value(c.recorded[i]) : Value(0)) << i;
    if (c.defaultTarget) {
      // The default target has no asset, and the invalid reference is what marks it in the
      // recorded operation.
      EXPECT_FALSE(op.secondAsset.IsValid());
    } else {
      const FrameAsset* asset = Frame().mAssets.Find(op.secondAsset);
      ASSERT_NE(asset, nullptr);
      // The asset keeps the stamp beside the handle, and the handle sits in the slot of its asset
      // class.
      EXPECT_EQ(asset->targetStamp, 77u);
      EXPECT_EQ(asset->handles[uint32_t(FrameAssetClass::RenderTarget)].GetId(), target.handle.GetId());
    }
  }
  // 2 | 8 is 0xa, which asks for two values, and the case gave one.
  EXPECT_TRUE(Logged(log, "FrameRecorder::ClearTarget: 1 clear values for the 2 attachments of mask 0xa"));
}

TEST_F(RecorderTest, ClearTargetRefusesSixAttachments)
{
  // Six bits with six values: the counts agree, so the limit of five is what refuses the call.
  target.attachmentMask = 2 | 4 | 8 | 16 | 32 | 64;
  std::vector<std::array<uint8_t, 16>> values(6, Value(1));
  EXPECT_FALSE(recorder.ClearTarget(&target, target.attachmentMask, values, 0));
  EXPECT_TRUE(Frame().mOperations.empty());
  EXPECT_FALSE(recorder.GetFrameState().mFailed);
  EXPECT_TRUE(Logged(log, "FrameRecorder::ClearTarget: more than five attachments to clear"));
}

TEST_F(RecorderTest, CopyBufferRanges)
{
  struct Case
  {
    const char* name;
    bool sameBuffer;
    uint64_t sourceOffset, destinationOffset, size;
    bool ok;
  };
  // Ranges are half open. In one buffer, 0 to 64 and 64 to 128 touch and are allowed, while a size
  // of 65 shares one byte and is refused. Against 256 bytes, 200 + 56 ends exactly at the end and
  // 200 + 57 passes it.
  const Case cases[] = {
      {"within one buffer, apart", true, 0, 64, 64, true},
      {"within one buffer, overlapping", true, 0, 64, 65, false},
      {"empty", false, 0, 0, 0, false},
      {"past the source", false, 200, 0, 57, false},
      {"to the source's end", false, 200, 0, 56, true},
      {"past the destination", false, 0, 255, 2, false},
      {"offset beyond the size", false, 257, 0, 1, false},
  };
  // A second handle with the same description, so the bounds are the same and only the overlap
  // rule can tell the two buffers apart.
  ResourceHandle other = FakeHandleTable::Issue(backend.mTable);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = Frame().mOperations.size();
    EXPECT_EQ(recorder.CopyBuffer(buffer, bufferDescription, c.sourceOffset, c.sameBuffer ? buffer : other,
                                  bufferDescription, c.destinationOffset, c.size),
              c.ok);
    // An accepted copy adds exactly one operation and a refused one adds none. This is an ASSERT
    // because Last() below relies on it.
    ASSERT_EQ(Frame().mOperations.size(), before + (c.ok ? 1 : 0));
    if (!c.ok) continue;
    const RecordedOperation& op = Last();
    EXPECT_EQ(op.kind, RecordedOperationKind::BufferCopy);
    EXPECT_EQ(op.sourceOffset, c.sourceOffset);
    EXPECT_EQ(op.destinationOffset, c.destinationOffset);
    EXPECT_EQ(op.size, c.size);
    // One buffer used on both sides is entered in the asset table once, so both references are
    // equal.
    EXPECT_EQ(op.firstAsset == op.secondAsset, c.sameBuffer);
  }
  EXPECT_TRUE(Logged(log, "FrameRecorder::CopyBuffer: the ranges overlap within one buffer"));
  EXPECT_TRUE(Logged(log, "FrameRecorder::CopyBuffer: 57 bytes at 200 pass the source's 256 bytes"));
}

TEST_F(RecorderTest, WriteBufferCarriesItsBytes)
{
  const uint8_t bytes[5] = {1, 2, 3, 4, 5};
  ASSERT_TRUE(recorder.WriteBuffer(buffer, bufferDescription, 16, bytes, 5, 0xC0FFEE));
  const RecordedOperation& op = Last();
  EXPECT_EQ(op.kind, RecordedOperationKind::BufferWrite);
  EXPECT_EQ(op.destinationOffset, 16u);
  EXPECT_EQ(op.size, 5u);
  EXPECT_EQ(op.userWord, 0xC0FFEEu);
  EXPECT_EQ(op.noData, 0);
  // Payload offsets are multiples of 16, though this write carries just 5 bytes.
  EXPECT_EQ(op.payloadOffset % 16, 0u);
  EXPECT_EQ(std::memcmp(Frame().mPayload.Data() + op.payloadOffset, bytes, 5), 0);

  // Written from nothing: the whole buffer, no payload.
  const uint64_t arena = Frame().mPayload.Length();
  // A null pointer is accepted when the write covers the whole buffer, here offset 0 and 256
  // bytes. It is recorded with noData set.
  ASSERT_TRUE(recorder.WriteBuffer(buffer, bufferDescription, 0, nullptr, 256, 0));
  EXPECT_EQ(Last().noData, 1);
  EXPECT_EQ(Last().size, 256u);
  EXPECT_EQ(Frame().mPayload.Length(), arena);
  // Both writes name the same buffer, so they share one asset entry.
  EXPECT_EQ(Frame().mAssets.Size(), 1u);

  // A blank write of 255 of the 256 bytes is refused, as it would leave part of the buffer out.
  EXPECT_FALSE(recorder.WriteBuffer(buffer, bufferDescription, 0, nullptr, 255, 0));
  // With this flag, even the whole-buffer blank write that passed above is refused.
  bufferDescription.usageFlags = kBufferUsageNoBlankWrite;
  EXPECT_FALSE(recorder.WriteBuffer(buffer, bufferDescription, 0, nullptr, 256, 0));
  // 250 + 7 is 257, one byte past the end. The next call fails for its size of zero.
  EXPECT_FALSE(recorder.WriteBuffer(buffer, bufferDescription, 250, bytes, 7, 0));
  EXPECT_FALSE(recorder.WriteBuffer(buffer, bufferDescription, 0, bytes, 0, 0));
  EXPECT_EQ(Frame().mOperations.size(), 2u);
  EXPECT_FALSE(recorder.GetFrameState().mFailed);
  EXPECT_TRUE(Logged(log, "FrameRecorder::WriteBuffer: the buffer may not be written without bytes"));
  EXPECT_TRUE(Logged(log, "FrameRecorder::WriteBuffer: 7 bytes at 250 pass the buffer's 256 bytes"));
}

TEST_F(RecorderTest, LimitsSkipTheOperationAndKeepTheFrame)
{
  ResourceHandle texture = FakeHandleTable::Issue(backend.mTable);
  TextureDescription description;
  description.type = TextureType::Texture2D;
  description.format = PixelFormat::RGBA8888;
  description.width = description.height = 4;
  description.depth = description.layers = description.levelCount = 1;
  // 4 x 4 texels of 4 bytes make 64, the exact length of the region, so the limits and not the
  // length check turn the writes away.
  const std::vector<uint8_t> texels(64, 1);
  const uint8_t bytes[40] = {};
  {
    // The three limits are operations, upload bytes and assets. Both writes, 40 and 64 bytes, pass
    // the budget of 32.
    test::ScopedLimits limits({0xFFFFFFFF, 32, 0x7FFFFFFF});
    EXPECT_FALSE(recorder.WriteBuffer(buffer, bufferDescription, 0, bytes, 40, 0));
    EXPECT_FALSE(recorder.WriteTexture(texture, description, {0, 4, 0, 4, 0, 1}, PixelFormat::RGBA8888,
                                       texels.data(), texels.size(), 0));
  }
  {
    // Now the budget is wide open and the asset table takes no entry, so each call that has to
    // enter a resource is skipped.
    test::ScopedLimits limits({0xFFFFFFFF, 0xFFFFFFFF, 0});
    EXPECT_FALSE(recorder.WriteBuffer(buffer, bufferDescription, 0, bytes, 40, 0));
    EXPECT_FALSE(recorder.WriteTexture(texture, description, {0, 4, 0, 4, 0, 1}, PixelFormat::RGBA8888,
                                       texels.data(), texels.size(), 0));
    std::array<std::array<uint8_t, 16>, 1> one{};
    EXPECT_FALSE(recorder.ClearTarget(&target, 8, one, 0));
    EXPECT_FALSE(recorder.BlitTarget(&target, {0, 0, 1, 1}, nullptr, {0, 0, 1, 1}, 8));
    // Bytes 0 to 4 and 128 to 132 of one buffer do not overlap, so the copy is valid apart from
    // the full table.
    EXPECT_FALSE(recorder.CopyBuffer(buffer, bufferDescription, 0, buffer, bufferDescription, 128, 4));
    // This call returns a reference instead of a bool, and an invalid reference is its sign of a
    // skip.
    EXPECT_FALSE(recorder.PassResource(FrameAssetClass::Texture, texture, 0).IsValid());
  }
  EXPECT_TRUE(Frame().mOperations.empty());
  // The writes refused for the budget left no asset behind either, although the table had room at
  // that point.
  EXPECT_EQ(Frame().mAssets.Size(), 0u);
  // Two skips from the upload budget and six from the asset table.
  EXPECT_EQ(Frame().mStatistics.skippedOperations, 8u);
  EXPECT_FALSE(recorder.GetFrameState().mFailed);
  for (const char* text : {
           "RenderFrameRecording: buffer upload skipped: the frame upload budget is full; the rest of the frame is kept",
           "RenderFrameRecording: texture upload skipped: the frame upload budget is full; the rest of the frame is kept",
           "RenderFrameRecording: buffer upload skipped: the frame asset table is full; the rest of the frame is kept",
           "RenderFrameRecording: texture upload skipped: the frame asset table is full; the rest of the frame is kept",
           "RenderFrameRecording: target clear skipped: the frame asset table is full; the rest of the frame is kept",
           "RenderFrameRecording: target blit skipped: the frame asset table is full; the rest of the frame is kept",
           "RenderFrameRecording: buffer copy skipped: the frame asset table is full; the rest of the frame is kept",
           "RenderFrameRecording: pass resource skipped: the frame asset table is full; the rest of the frame is kept",
       })
    EXPECT_TRUE(Logged(log, text)) << text;
  // Logged once per distinct pair.
  EXPECT_EQ(log.Texts().size(), 8u);
}

TEST_F(RecorderTest, TheOperationLimitFailsTheFrame)
{
  // Unlike the byte and asset limits, running out of operations fails the whole frame: two markers
  // fit and the third sets mFailed.
  test::ScopedLimits limits({2, 0xFFFFFFFF, 0x7FFFFFFF});
  EXPECT_TRUE(recorder.DebugRegion(RecordedOperationKind::DebugMarker, "a"));
  EXPECT_TRUE(recorder.DebugRegion(RecordedOperationKind::DebugMarker, "b"));
  EXPECT_FALSE(recorder.DebugRegion(RecordedOperationKind::DebugMarker, "c"));
  EXPECT_TRUE(recorder.GetFrameState().mFailed);
  // The failure site is the shared check that the builders go through, not the builder that was
  // called.
  EXPECT_STREQ(recorder.GetFrameState().mFailFunction, "CanAppend");
  EXPECT_TRUE(Logged(log, "FrameRecorder::CanAppend: the frame holds as many operations as it can"));
}

// The payload size is worked out from the description, the region and the format of the data. Zero
// is the answer for a region or description that cannot be written.
TEST(TextureWritePayload, SizesByTypeAndFormat)
{
  struct Case
  {
    const char* name;
    TextureType type;
    PixelFormat format;
    uint32_t width, height, depth, layers, levels;
    // Begin and end for x, then y, then z. The ends are exclusive.
    std::array<uint32_t, 6> region;
    PixelFormat dataFormat;
    uint64_t bytes;
  };
  // The region {2, 5, 1, 3, 0, 1} is 3 x 2 texels, and RGB data makes it 18 bytes even though the
  // texture is RGBA. Array layers take the axis after the image's own: y for 1D arrays, z for 2D
  // arrays and cubes. Block formats count whole 4 x 4 blocks: 6 x 6 needs 2 x 2 of them, and 5 to
  // 7 lies inside the single block 4 to 8. The four DXT1 levels 8, 4, 2 and 1 take 4 + 1 + 1 + 1
  // blocks.
  const Case cases[] = {
      {"2D whole", TextureType::Texture2D, PixelFormat::RGBA8888, 4, 4, 1, 1, 1, {0, 4, 0, 4, 0, 1}, PixelFormat::RGBA8888, 64},
      {"2D part, RGB data", TextureType::Texture2D, PixelFormat::RGBA8888, 8, 8, 1, 1, 1, {2, 5, 1, 3, 0, 1}, PixelFormat::RGB888, 3 * 2 * 3},
      {"2D all levels", TextureType::Texture2D, PixelFormat::RGBA8888, 4, 4, 1, 1, 3, {0, 4, 0, 4, 0, 1}, PixelFormat::RGBA8888, (16 + 4 + 1) * 4},
      {"2D array layers from z", TextureType::Texture2DArray, PixelFormat::A8, 4, 2, 1, 6, 1, {0, 4, 0, 2, 1, 4}, PixelFormat::A8, 4 * 2 * 3},
      {"1D array layers from y", TextureType::Texture1DArray, PixelFormat::R32f, 8, 1, 1, 4, 1, {0, 8, 1, 3, 0, 1}, PixelFormat::R32f, 8 * 2 * 4},
      {"cube face", TextureType::TextureCube, PixelFormat::RGBA8888, 2, 2, 1, 6, 1, {0, 2, 0, 2, 5, 6}, PixelFormat::RGBA8888, 16},
      {"3D slab", TextureType::Texture3D, PixelFormat::A8, 4, 4, 4, 1, 1, {0, 4, 0, 4, 1, 3}, PixelFormat::A8, 32},
      {"DXT1 whole", TextureType::Texture2D, PixelFormat::DXT1, 8, 8, 1, 1, 1, {0, 8, 0, 8, 0, 1}, PixelFormat::DXT1, 4 * 8},
      {"DXT5 6x6 rounds up to 2x2 blocks", TextureType::Texture2D, PixelFormat::DXT5, 6, 6, 1, 1, 1, {0, 6, 0, 6, 0, 1}, PixelFormat::DXT5, 4 * 16},
      {"DXT1 levels below a block take one", TextureType::Texture2D, PixelFormat::DXT1, 8, 8, 1, 1, 4, {0, 8, 0, 8, 0, 1}, PixelFormat::DXT1, (4 + 1 + 1 + 1) * 8},
      {"DXT1 part aligns to its block", TextureType::Texture2D, PixelFormat::DXT1, 16, 16, 1, 1, 1, {5, 7, 5, 7, 0, 1}, PixelFormat::DXT1, 8},
      {"region past the width", TextureType::Texture2D, PixelFormat::RGBA8888, 4, 4, 1, 1, 1, {0, 5, 0, 4, 0, 1}, PixelFormat::RGBA8888, 0},
      {"empty region", TextureType::Texture2D, PixelFormat::RGBA8888, 4, 4, 1, 1, 1, {2, 2, 0, 4, 0, 1}, PixelFormat::RGBA8888, 0},
      {"no levels", TextureType::Texture2D, PixelFormat::RGBA8888, 4, 4, 1, 1, 0, {0, 4, 0, 4, 0, 1}, PixelFormat::RGBA8888, 0},
      {"33 levels", TextureType::Texture2D, PixelFormat::RGBA8888, 4, 4, 1, 1, 33, {0, 4, 0, 4, 0, 1}, PixelFormat::RGBA8888, 0},
      {"layers past the count", TextureType::Texture2DArray, PixelFormat::A8, 4, 4, 1, 2, 1, {0, 4, 0, 4, 0, 3}, PixelFormat::A8, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TextureDescription d;
    d.type = c.type;
    d.format = c.format;
    d.width = c.width;
    d.height = c.height;
    d.depth = c.depth;
    d.layers = c.layers;
    d.levelCount = c.levels;
    EXPECT_EQ(TextureWritePayloadSize(d, c.region, c.dataFormat), c.bytes);
  }
}

TEST_F(RecorderTest, WriteTextureRefusesALengthThatIsNotTheRegions)
{
  ResourceHandle texture = FakeHandleTable::Issue(backend.mTable);
  TextureDescription d;
  d.type = TextureType::Texture2D;
  d.format = PixelFormat::RGBA8888;
  d.width = d.height = 4;
  d.depth = d.layers = 1;
  d.levelCount = 2;
  // Two levels of 4 x 4 and 2 x 2 texels are 16 + 4, at 4 bytes each 80.
  std::vector<uint8_t> texels(80);
  // Rising byte values let the comparison at the end catch a payload that was shifted or cut.
  for (size_t i = 0; i < texels.size(); ++i) texels[i] = uint8_t(i);
  // 64 bytes would fill the first level alone. The data must cover both levels exactly, so one
  // byte too many is refused as well.
  EXPECT_FALSE(recorder.WriteTexture(texture, d, {0, 4, 0, 4, 0, 1}, PixelFormat::RGBA8888, texels.data(), 64, 0));
  EXPECT_FALSE(recorder.WriteTexture(texture, d, {0, 4, 0, 4, 0, 1}, PixelFormat::RGBA8888, texels.data(), 81, 0));
  // The length is right here, so the unknown data format is what refuses the write.
  EXPECT_FALSE(recorder.WriteTexture(texture, d, {0, 4, 0, 4, 0, 1}, PixelFormat::Unknown, texels.data(), 80, 0));
  EXPECT_TRUE(Frame().mOperations.empty());
  EXPECT_TRUE(Logged(log, "FrameRecorder::WriteTexture: the data holds 64 bytes, the region 80"));

  ASSERT_TRUE(recorder.WriteTexture(texture, d, {0, 4, 0, 4, 0, 1}, PixelFormat::RGBA8888, texels.data(), 80, 3));
  const RecordedOperation& op = Last();
  EXPECT_EQ(op.kind, RecordedOperationKind::TextureWrite);
  // The level count is stored with the operation, since the region alone describes the first
  // level.
  EXPECT_EQ(op.levelCount, 2u);
  EXPECT_EQ(op.dataFormat, uint32_t(PixelFormat::RGBA8888));
  EXPECT_EQ(op.region, (std::array<uint32_t, 6>{0, 4, 0, 4, 0, 1}));
  EXPECT_EQ(op.size, 80u);
  EXPECT_EQ(op.userWord, 3u);
  EXPECT_EQ(op.payloadOffset % 16, 0u);
  EXPECT_EQ(std::memcmp(Frame().mPayload.Data() + op.payloadOffset, texels.data(), 80), 0);
}

TEST_F(RecorderTest, BlitPassesWindowsAndTimingScopes)
{
  // A copy with the same size and mask but its own handle and stamp, so the two sides of the blit
  // can be told apart.
  RenderTargetRecord other = target;
  other.handle = FakeHandleTable::Issue(backend.mTable);
  other.targetStamp = 5;
  ASSERT_TRUE(recorder.BlitTarget(&target, {1, 2, 3, 4}, &other, {5, 6, 7, 8}, 8));
  EXPECT_EQ(Last().kind, RecordedOperationKind::TargetBlit);
  EXPECT_EQ(Last().attachmentMask, 8u);
  EXPECT_EQ(Last().sourceRect, (std::array<int32_t, 4>{1, 2, 3, 4}));
  EXPECT_EQ(Last().destinationRect, (std::array<int32_t, 4>{5, 6, 7, 8}));
  // The source becomes the first asset and the destination the second.
  EXPECT_EQ(Frame().mAssets.Find(Last().firstAsset)->targetStamp, 77u);
  EXPECT_EQ(Frame().mAssets.Find(Last().secondAsset)->targetStamp, 5u);

  RecordedFullscreenPass pass;
  pass.outputTarget = recorder.PassResource(FrameAssetClass::RenderTarget, other.handle, other.targetStamp);
  ASSERT_TRUE(pass.outputTarget.IsValid());
  // The same handle, class and stamp give back the reference that the blit already made, not a new
  // entry.
  EXPECT_EQ(pass.outputTarget, Frame().mOperations[0].secondAsset);
  ASSERT_TRUE(recorder.FullscreenPass(pass));
  EXPECT_EQ(Last().kind, RecordedOperationKind::FullscreenPass);
  // The operation repeats the pass's output target as its first asset and points to the pass
  // itself by its index in a table.
  EXPECT_EQ(Last().firstAsset, pass.outputTarget);
  EXPECT_EQ(Last().tableIndex, 0u);

  // A window needs draw commands, texture entries and geometry. The three refused calls below each
  // leave one of them out and add nothing to the tables.
  auto geometry = std::make_shared<UiGeometry>();
  RecordedUiWindow window;
  window.target = 0x1234;
  std::vector<RecordedUiDrawCommand> commands(2);
  std::vector<RecordedUiTextureEntry> textures(1);
  EXPECT_FALSE(recorder.UiWindow(window, {}, textures, geometry));
  EXPECT_FALSE(recorder.UiWindow(window, commands, {}, geometry));
  EXPECT_FALSE(recorder.UiWindow(window, commands, textures, nullptr));
  ASSERT_TRUE(recorder.UiWindow(window, commands, textures, geometry));
  ASSERT_TRUE(recorder.UiWindow(window, commands, textures, geometry));
  EXPECT_EQ(Last().kind, RecordedOperationKind::UiWindow);
  // The window's target is a plain 64-bit word, and the operation carries it as its second asset.
  EXPECT_EQ(Last().secondAsset.ToU64(), 0x1234u);
  EXPECT_EQ(Last().tableIndex, 1u);
  // The windows of a frame share one command table and one texture table. The first window took 2
  // commands and 1 texture, so the second starts at 2 and 1.
  const RecordedUiWindow& w = Frame().mUiWindows[1];
  EXPECT_EQ(w.firstDrawCommand, 2u);
  EXPECT_EQ(w.drawCommandCount, 2u);
  EXPECT_EQ(w.firstTextureEntry, 1u);
  EXPECT_EQ(w.textureEntryCount, 1u);
  EXPECT_EQ(w.geometryIndex, 1u);
  // The local pointer and one reference per recorded window. The frame shares ownership, so the
  // geometry stays alive until the recording lets it go.
  EXPECT_EQ(geometry.use_count(), 3);

  recorder.SetViewport({0, 0, 320, 200});
  // No render target has been set yet, so this scope takes its size from the viewport.
  recorder.MarkTimingScope({4, 9, true});
  ASSERT_TRUE(recorder.SetRenderTarget(&target, 0));
  recorder.MarkTimingScope({5, 1, true});
  recorder.MarkTimingScope({5, -1, false});
  ASSERT_EQ(Frame().mTimingScopes.size(), 3u);
  const RecordedTimingScope& viewportScope = Frame().mTimingScopes[0];
  // The blit, the fullscreen pass and two windows are operations 0 to 3. Setting the viewport adds
  // none, so the scope starts at 4.
  EXPECT_EQ(viewportScope.firstOperation, 4u);
  EXPECT_EQ(viewportScope.width, 320u);
  EXPECT_EQ(viewportScope.height, 200u);
  EXPECT_EQ(viewportScope.targetWord, 0u);
  const RecordedTimingScope& targetScope = Frame().mTimingScopes[1];
  // Once a target is set, its 640 x 480 replaces the viewport's size, and its handle's serial
  // identifies it.
  EXPECT_EQ(targetScope.width, 640u);
  EXPECT_EQ(targetScope.targetWord, target.handle.GetSerial());
  EXPECT_EQ(Frame().mTimingScopes[2].opens, 0);
  // A closing mark carries no size, even with a target set.
  EXPECT_EQ(Frame().mTimingScopes[2].width, 0u);
  EXPECT_TRUE(Frame().mViewportSet);
}

TEST_F(RecorderTest, BuildersOutsideAFrameFailAtCanAppend)
{
  // This recorder has not begun a frame, so the first builder call has nothing to append to.
  FrameRecorder idle;
  EXPECT_FALSE(idle.DebugRegion(RecordedOperationKind::DebugMarker, "x"));
  EXPECT_TRUE(idle.GetFrameState().mFailed);
  EXPECT_STREQ(idle.GetFrameState().mFailFunction, "CanAppend");
  EXPECT_TRUE(Logged(log, "FrameRecorder::CanAppend: no frame is recording"));
  // A later failure keeps the first site.
  const uint32_t line = idle.GetFrameState().mFailLine;
  // The arguments describe a valid blank write, so it is the missing frame that refuses it. The
  // first failure's line stays, which keeps the root cause visible.
  EXPECT_FALSE(idle.WriteBuffer(buffer, bufferDescription, 0, nullptr, 256, 0));
  EXPECT_EQ(idle.GetFrameState().mFailLine, line);
  // The next frame starts clean.
  FakeBackend other;
  // Beginning a frame clears the failure left by the calls made outside one.
  ASSERT_TRUE(test::BeginTestFrame(idle, other));
  EXPECT_FALSE(idle.GetFrameState().mFailed);
}

TEST_F(RecorderTest, DebugRegionRefusalFailsTheFrame)
{
  // A refused debug operation fails the whole frame, unlike a refused clear, copy or write, which
  // leaves it usable.
  EXPECT_FALSE(recorder.DebugRegion(RecordedOperationKind::DebugMarker, nullptr));
  EXPECT_TRUE(recorder.GetFrameState().mFailed);
  EXPECT_STREQ(recorder.GetFrameState().mFailFunction, "DebugRegion");
  EXPECT_TRUE(Logged(log, "FrameRecorder::DebugRegion: a debug marker needs a label"));
  FakeBackend other;
  // The fixture's recorder has already failed, so the second refusal is tried on a fresh one.
  FrameRecorder second;
  ASSERT_TRUE(test::BeginTestFrame(second, other));
  EXPECT_FALSE(second.DebugRegion(RecordedOperationKind::UiWindow, "x"));
  EXPECT_TRUE(Logged(log, "FrameRecorder::DebugRegion: a UI window is not a debug operation"));
}

// Stands in for the capture service and keeps what the recorder passed to it: the stage, the
// counting flag, the recorder and the batch's state.
class FakeCapture : public DrawCaptureService
{
public:
  bool RecordDraws(DrawCaptureContext& context, const DrawArguments& arguments,
                   std::span<const RangeConstantSet>) override
  {
    // The stage has to be read during the call, because the recorder puts the old one back before
    // it returns.
    stages.push_back(GetCurrentRenderStage());
    counted.push_back(arguments.countStatistics);
    ids.push_back(int(arguments.rangeCount));
    recorderSeen = &context.GetRecorder();
    // Looks the buffer up through the context on every draw, so repeated draws show whether the
    // handle is acquired again.
    bufferRef = context.BufferAsset({bufferId, bufferSerial});
    return true;
  }
  bool CaptureObjectConstantBatch(DrawCaptureContext&, ObjectConstantBatch& batch,
                                  const ObjectConstantArguments&) override
  {
    // Keeps the state in which the batch arrived, to show whether the recorder had cleared it by
    // then.
    preparedValid = batch.valid;
    return true;
  }
  bool CaptureObjectConstants(DrawCaptureContext&, const ObjectConstantArguments&) override { return true; }
  bool CaptureBatchedObjectConstants(DrawCaptureContext&, ObjectConstantBatch&, const ObjectConstantArguments&) override
  {
    return true;
  }
  void InvalidateBatch(ObjectConstantBatch& batch) override { batch.valid = false; }

  std::vector<uint32_t> stages;
  std::vector<bool> counted;
  std::vector<int> ids;
  FrameRecorder* recorderSeen = nullptr;
  uint64_t bufferId = 0, bufferSerial = 0;
  FrameAssetRef bufferRef;
  // Starts as true, so the check for false fails if the capture was not reached.
  bool preparedValid = true;
};

// Knows a single buffer and counts how often it is asked for one. Other ids, and all textures and
// samplers, give an empty handle.
class FakeResolver : public RenderResourceInfo
{
public:
  ResourceHandle AcquireBufferHandle(ResourceIdPair pair) override
  {
    ++acquired;
    return pair.id == handle.GetId() ? handle : ResourceHandle{};
  }
  ResourceHandle AcquireTextureHandle(ResourceIdPair) override { return {}; }
  ResourceHandle AcquireSamplerHandle(ResourceIdPair) override { return {}; }
  std::shared_ptr<const PipelineLayout> GetPipelineLayout(const ResourceHandle&) override { return nullptr; }
  ResourceHandle handle;
  int acquired = 0;
};

TEST_F(RecorderTest, RecordDrawSetsTheVoxelStage)
{
  FakeCapture capture;
  FakeResolver resolver;
  resolver.handle = buffer;
  capture.bufferId = buffer.GetId();
  capture.bufferSerial = buffer.GetSerial();
  DrawArguments draw;
  draw.rangeCount = 7;
  // With no capture service there is nobody to record the draw, so the call returns false.
  EXPECT_FALSE(recorder.RecordDraw(&resolver, draw, false, {})); // nothing installed
  SetDrawCaptureService(&capture);
  // A stage that the voxel rule does not set, so a draw left alone and a restored stage can both
  // be recognised.
  SetCurrentRenderStage(13);
  ASSERT_TRUE(recorder.RecordDraw(&resolver, draw, true, {}));                // default target: voxel colour
  ASSERT_TRUE(recorder.SetRenderTarget(&target, 0));
  ASSERT_TRUE(recorder.RecordDraw(&resolver, draw, true, {}));                // has colour 0: voxel colour
  // Dropping the colour bits leaves depth alone. The target has to be set again for the recorder
  // to see the new mask.
  target.attachmentMask = 2;
  ASSERT_TRUE(recorder.SetRenderTarget(&target, 0));
  ASSERT_TRUE(recorder.RecordDraw(&resolver, draw, true, {}));                // depth only: shadow depth
  ASSERT_TRUE(recorder.RecordDraw(&resolver, draw, false, {}));               // not voxel: left alone
  // Voxel draws see stage 1 when the target has colour and 2 when it has depth alone. The last
  // draw is not voxel and sees the caller's 13.
  EXPECT_EQ(capture.stages, (std::vector<uint32_t>{1, 1, 2, 13}));
  EXPECT_EQ(GetCurrentRenderStage(), 13u);
  // Voxel draws are handed over to be counted; the capture counts what it commits, by the
  // pipeline's flags, so the recorder itself counts nothing.
  EXPECT_EQ(capture.counted, (std::vector<bool>{true, true, true, false}));
  EXPECT_EQ(Frame().mStatistics.colour, 0u);
  EXPECT_EQ(Frame().mStatistics.depth, 0u);
  EXPECT_EQ(capture.recorderSeen, &recorder);
  // The buffer was acquired once, then found by id.
  EXPECT_TRUE(capture.bufferRef.IsValid());
  // Four draws asked for the same buffer, and the later three found it in the frame's asset table.
  EXPECT_EQ(resolver.acquired, 1);

  ObjectConstantBatch batch;
  batch.valid = 1; // prepared earlier: the recorder invalidates it first
  EXPECT_TRUE(recorder.PrepareObjectConstantBatch(&resolver, batch, ObjectConstantArguments{}));
  EXPECT_FALSE(capture.preparedValid);
  // The service is a global pointer to a local object, so it must be cleared before this function
  // returns. The stage is global as well, and RenderStageNames expects to find it at 0.
  SetDrawCaptureService(nullptr);
  SetCurrentRenderStage(0);
}

TEST_F(RecorderTest, CreationsReserveAndCarryTheirDescriptions)
{
  BufferDescription b;
  b.name = "b";
  b.size = 16;
  // Initial data, when given, must be exactly as long as the buffer.
  b.initialData.resize(16);
  ResourceHandle made = recorder.CreateBuffer(backend, b);
  ASSERT_TRUE(made.IsValid());
  ShaderDescription emptyShader;
  // A shader without contents is turned away before a handle is reserved, so it leaves no trace in
  // the list below.
  EXPECT_FALSE(recorder.CreateShader(backend, emptyShader).IsValid());
  BufferDescription wrong = b;
  wrong.initialData.resize(15);
  EXPECT_FALSE(recorder.CreateBuffer(backend, wrong).IsValid());
  EXPECT_TRUE(recorder.CreateSampler(backend, SamplerDescription{"s"}).IsValid());
  // One entry for each handle asked of the backend: 4 for the buffer and 7 for the sampler. The
  // shader and the wrongly sized buffer were refused first.
  EXPECT_EQ(backend.mReservations, (std::vector<uint32_t>{4, 7}));
  const auto& creations = Frame().mCreations.Entries();
  ASSERT_EQ(creations.size(), 2u);
  EXPECT_EQ(creations[0].Alternative(), 0u);
  EXPECT_EQ(creations[0].Handle().GetId(), made.GetId());
  EXPECT_EQ(creations[1].Alternative(), 1u);
  // The returned handle and the recorded creation each hold a reference, so the id stays in use if
  // the caller drops its own.
  EXPECT_EQ(backend.mTable->Count(made.GetId()), 2u);
  EXPECT_TRUE(Logged(log, "FrameRecorder::Create: the buffer's initial data does not match its size"));

  backend.mRefuseReservations = true;
  EXPECT_FALSE(recorder.CreateSampler(backend, SamplerDescription{"t"}).IsValid());
  // In a failed frame the recorder does not ask the backend at all. The list grows to 3 through
  // sampler "t", whose reservation was tried and refused, and "u" adds nothing.
  recorder.FailFrame();
  backend.mRefuseReservations = false;
  EXPECT_FALSE(recorder.CreateSampler(backend, SamplerDescription{"u"}).IsValid());
  EXPECT_EQ(backend.mReservations.size(), 3u);
}

TEST_F(RecorderTest, TextureAndTargetCreationsFollowTheirRules)
{
  TextureDescription d;
  d.name = "big";
  d.type = TextureType::Texture2D;
  d.format = PixelFormat::RGBA8888;
  d.width = d.height = 2048;
  d.depth = d.layers = d.levelCount = 1;
  // Copied before any chunk is added, so the single-chunk and four-chunk textures differ in their
  // split alone.
  TextureDescription oneChunk = d;
  // One chunk covers all 2048 x 2048 x 4 bytes, 16 MiB, and is refused for a texture of this size.
  oneChunk.chunks.push_back({0, 0, 0, 2048, 0, 2048, 0, 1, std::vector<uint8_t>(2048u * 2048 * 4)});
  EXPECT_FALSE(recorder.CreateTexture(backend, std::move(oneChunk)).IsValid());
  // Four slices of 512 rows, each 512 x 2048 x 4 = 4194304 bytes, with offsets that follow on
  // without a gap.
  for (uint32_t i = 0; i < 4; ++i)
    d.chunks.push_back({uint64_t(i) * 4194304, 0, 0, 2048, i * 512, (i + 1) * 512, 0, 1,
                        std::vector<uint8_t>(4194304)});
  ResourceHandle texture = recorder.CreateTexture(backend, std::move(d));
  ASSERT_TRUE(texture.IsValid());
  EXPECT_EQ(Frame().mCreations.DataBytes(), 16777216u);
  // 44 fixed bytes, 3 for the name "big" and 64 for each of the four chunks. The texel data is
  // counted apart, in DataBytes.
  EXPECT_EQ(Frame().mCreations.DescriptionBytes(), 44u + 3 + 4 * 64);

  RenderTargetDescription rt;
  rt.width = rt.height = 16;
  rt.attachments.push_back({8, PixelFormat::RGBA8888});
  EXPECT_FALSE(recorder.CreateRenderTarget(backend, rt).IsValid()); // no handle for its attachment
  rt.attachmentHandles.push_back(texture);
  EXPECT_TRUE(recorder.CreateRenderTarget(backend, rt).IsValid());
  RenderTargetFromAttachmentsDescription ra;
  ra.width = ra.height = 16;
  // Two mask bits need two attachment handles, so the first try with one handle is refused.
  ra.attachmentMask = 8 | 2;
  ra.attachmentHandles.push_back(texture);
  EXPECT_FALSE(recorder.CreateRenderTargetFromAttachments(backend, ra).IsValid());
  ra.attachmentHandles.push_back(texture);
  EXPECT_TRUE(recorder.CreateRenderTargetFromAttachments(backend, ra).IsValid());
  EXPECT_TRUE(recorder.CreatePipeline(backend, PipelineDescription{}).IsValid());
  EXPECT_TRUE(recorder.CreateShader(backend, ShaderDescription{ShaderType::Fragment, "x", "fs"}).IsValid());
  // In order: texture, render target, target from attachments, pipeline and shader. The three
  // refused creations reserved nothing.
  EXPECT_EQ(backend.mReservations, (std::vector<uint32_t>{5, 0, 1, 2, 6}));

  // Creations never carried out make their owner forget the ids when the frame goes.
  recorder.Reset();
  // Five handles were reserved and none of their creations was carried out, so each is reported as
  // failed when the recording is reset.
  EXPECT_EQ(backend.mTable->mFailed.size(), 5u);
}

TEST_F(RecorderTest, CaptureContextInternsIntoTheActiveFrame)
{
  // Gives no layout for a handle whose serial is 1 and a new layout for others, so a test picks
  // the outcome by the serial it issues.
  struct LayoutResolver : RenderResourceInfo
  {
    ResourceHandle AcquireBufferHandle(ResourceIdPair) override { return {}; }
    ResourceHandle AcquireTextureHandle(ResourceIdPair) override { return {}; }
    ResourceHandle AcquireSamplerHandle(ResourceIdPair) override { return {}; }
    std::shared_ptr<const PipelineLayout> GetPipelineLayout(const ResourceHandle& p) override
    {
      return p.GetSerial() == 1 ? nullptr : std::make_shared<PipelineLayout>();
    }
  } resolver;
  DrawCaptureContext context(recorder, &resolver);
  EXPECT_EQ(&context.GetFrameState(), &recorder.GetFrameState());
  // 262144 is 256 x 1024 bytes.
  EXPECT_EQ(context.ScratchCapacity(), 262144u);
  std::shared_ptr<const PipelineLayout> layout;
  ResourceHandle pipeline = FakeHandleTable::Issue(backend.mTable);
  EXPECT_TRUE(context.PipelineAsset(pipeline, layout).IsValid());
  EXPECT_NE(layout, nullptr);
  // The second argument fixes the serial at 1, which the resolver answers with no layout.
  ResourceHandle noLayout = FakeHandleTable::Issue(backend.mTable, 1);
  EXPECT_FALSE(context.PipelineAsset(noLayout, layout).IsValid());
  // The failed call also clears the output. Otherwise the layout of the previous pipeline would
  // still be in it.
  EXPECT_EQ(layout, nullptr);
  const FrameAssetRef rt = context.RenderTargetAsset(target.handle, 77);
  EXPECT_EQ(Frame().mAssets.Find(rt)->targetStamp, 77u);
  // The resolver has no textures or samplers. The id belongs to a pipeline already in the table,
  // and that entry must not be found under another class.
  EXPECT_FALSE(context.TextureAsset({pipeline.GetId(), 0}).IsValid());
  EXPECT_FALSE(context.SamplerAsset({pipeline.GetId(), pipeline.GetSerial()}).IsValid());
}

TEST(TextureInitialData, ChunkSplit)
{
  // Builds an RGBA texture whose chunks are bands of full rows laid end to end: each chunk starts
  // at the row and the byte where the last one stopped.
  auto make = [](uint32_t w, uint32_t h, std::vector<uint32_t> rowsPerChunk) {
    TextureDescription d;
    d.type = TextureType::Texture2D;
    d.format = PixelFormat::RGBA8888;
    d.width = w;
    d.height = h;
    d.depth = d.layers = d.levelCount = 1;
    uint32_t row = 0;
    uint64_t offset = 0;
    for (uint32_t rows : rowsPerChunk) {
      TextureDataChunk c;
      c.offset = offset;
      c.xEnd = w;
      c.yBegin = row;
      c.yEnd = row + rows;
      c.zEnd = 1;
      c.data.resize(uint64_t(rows) * w * 4);
      offset += c.data.size();
      row += rows;
      d.chunks.push_back(std::move(c));
    }
    return d;
  };
  // A large texture is accepted in four equal bands of 4 MiB. One single chunk is refused, and so
  // are the uneven bands of 256 and 768 rows, although they cover the texture.
  EXPECT_TRUE(CheckTextureInitialData(make(2048, 2048, {512, 512, 512, 512})));
  EXPECT_FALSE(CheckTextureInitialData(make(2048, 2048, {2048})));
  EXPECT_FALSE(CheckTextureInitialData(make(2048, 2048, {256, 768, 512, 512})));
  // Three bands end at row 1536, so the last 512 rows have no data.
  EXPECT_FALSE(CheckTextureInitialData(make(2048, 2048, {512, 512, 512})));
  // 16 x 16 x 4 is 1024 bytes, small enough for one chunk.
  EXPECT_TRUE(CheckTextureInitialData(make(16, 16, {16})));

  // No chunks here: the data comes as one block, which must be exactly 1024 bytes long.
  TextureDescription withBlock = make(16, 16, {});
  withBlock.initialData.resize(16 * 16 * 4);
  EXPECT_TRUE(CheckTextureInitialData(withBlock));
  withBlock.initialData.resize(16 * 16 * 4 - 1);
  EXPECT_FALSE(CheckTextureInitialData(withBlock));
}

TEST(TextureDescriptionCheckTest, NormalisesAndSizes)
{
  TextureDescription d;
  d.type = TextureType::Texture2D;
  d.format = PixelFormat::DXT1;
  d.width = 1024;
  d.height = 512;
  d.depth = 3; // ignored for 2D
  d.layers = 4;
  // Zero asks for the full chain. From 1024 down to 1 the larger side gives 11 levels.
  d.levelCount = 0;
  TextureDescriptionCheck check;
  ASSERT_TRUE(CheckTextureDescription(d, PixelFormat::DXT1, true, true, check));
  EXPECT_EQ(check.levelCount, 11u);
  // A plain 2D texture has one slice and one layer, so the 3 and the 4 given above both become 1
  // in the normalised copy. The caller's description is left as it was.
  EXPECT_EQ(check.normalised.depth, 1u);
  EXPECT_EQ(check.normalised.layers, 1u);
  EXPECT_EQ(check.normalised.usageFlags & 3, 3u);
  EXPECT_EQ(check.normalised.flags, 0u);
  // Levels below one block still take a whole block of 8 bytes.
  uint64_t expected = 0;
  for (uint32_t l = 0; l < 11; ++l)
    expected += uint64_t((std::max(1u, 1024u >> l) + 3) / 4) * ((std::max(1u, 512u >> l) + 3) / 4) * 8;
  // fullSize adds up the whole chain, while initialDataSize below covers the first level alone:
  // 256 x 128 blocks of 8 bytes.
  EXPECT_EQ(check.fullSize, expected);
  EXPECT_EQ(check.initialDataSize, 256u * 128 * 8);

  d.type = TextureType::TextureCube;
  d.layers = 6;
  EXPECT_FALSE(CheckTextureDescription(d, PixelFormat::DXT1, false, false, check)); // not square
  // Equal sides and six layers make a valid cube. A seventh layer is refused again below.
  d.height = 1024;
  EXPECT_TRUE(CheckTextureDescription(d, PixelFormat::DXT1, false, false, check));
  d.layers = 7;
  EXPECT_FALSE(CheckTextureDescription(d, PixelFormat::DXT1, false, false, check));
  d.type = TextureType::Unknown;
  EXPECT_FALSE(CheckTextureDescription(d, PixelFormat::DXT1, false, false, check));
}

TEST(RenderStageNames, Table)
{
  // Stages 1 and 23 have names, while 0 and 24 on either side fall back to the common label
  // instead of reading outside the table.
  EXPECT_STREQ(GetRenderStageName(1), "Voxel color");
  EXPECT_STREQ(GetRenderStageName(9), "SSAO + fog composite");
  EXPECT_STREQ(GetRenderStageName(23), "God rays composite");
  EXPECT_STREQ(GetRenderStageName(0), "Unlabelled draw");
  EXPECT_STREQ(GetRenderStageName(24), "Unlabelled draw");
  EXPECT_STREQ(AttachmentBitName(4), "DepthAndStencil");
  // 3 is two bits together and not one attachment, so it gets the fallback name.
  EXPECT_STREQ(AttachmentBitName(3), "MAX_BIT");
  {
    // Each scope puts back the stage it found, so leaving the inner one returns to 4 and leaving
    // the outer one to 0.
    ScopedRenderStage outer(4);
    {
      ScopedRenderStage inner(2);
      EXPECT_EQ(GetCurrentRenderStage(), 2u);
    }
    EXPECT_EQ(GetCurrentRenderStage(), 4u);
  }
  // This holds if the stage was 0 on entry, so tests that set it directly must put it back.
  EXPECT_EQ(GetCurrentRenderStage(), 0u);
}

} // namespace
} // namespace ke::render

namespace ke::render {
namespace {

TEST(RenderTypeTables, FormatsSemanticsAndNames)
{
  struct Case
  {
    GfxVertexComponentFormat format;
    // For matrices the component count is that of one column, while the byte size covers all
    // columns.
    uint32_t components, bytes;
  };
  // FloatMat2x3 has 2 columns of 3 floats: 3 components and 2 x 3 x 4 = 24 bytes. DoubleMat4x3
  // gives 3 and 4 x 3 x 8 = 96. The value 51 is no known format and yields zeros, like Unknown.
  const Case cases[] = {
      {GfxVertexComponentFormat::Unknown, 0, 0},     {GfxVertexComponentFormat::Int8, 1, 1},
      {GfxVertexComponentFormat::UInt8Vec4, 4, 4},   {GfxVertexComponentFormat::UInt16, 1, 2},
      {GfxVertexComponentFormat::UInt32, 1, 4},      {GfxVertexComponentFormat::FloatVec3, 3, 12},
      {GfxVertexComponentFormat::FloatMat2x3, 3, 24}, {GfxVertexComponentFormat::FloatMat4x4, 4, 64},
      {GfxVertexComponentFormat::DoubleVec2, 2, 16}, {GfxVertexComponentFormat::DoubleMat4x3, 3, 96},
      {GfxVertexComponentFormat(51), 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.format));
    EXPECT_EQ(VertexFormatComponentCount(c.format), c.components);
    EXPECT_EQ(VertexFormatSize(c.format), c.bytes);
  }
  EXPECT_EQ(VertexSemanticFromName("v_texCoord0"), VertexSemantic::TexCoord0);
  EXPECT_EQ(VertexSemanticFromName("v_data4"), VertexSemantic::Data4);
  // The index semantic has no attribute name, so this text is not recognised and the reverse
  // lookup below gives null.
  EXPECT_EQ(VertexSemanticFromName("v_index"), VertexSemantic::Unknown);
  EXPECT_EQ(VertexSemanticFromName(nullptr), VertexSemantic::Unknown);
  // Semantics 2 to 14 must survive the trip to a name and back, which ties the two lookups
  // together: a change in one alone fails here.
  for (uint32_t s = 2; s <= 14; ++s)
    EXPECT_EQ(VertexSemanticFromName(VertexSemanticToAttributeName(VertexSemantic(s))), VertexSemantic(s));
  EXPECT_EQ(VertexSemanticToAttributeName(VertexSemantic::Index), nullptr);
  EXPECT_STREQ(VertexSemanticName(VertexSemantic::Normal1), "Normal1");
  // A value past the end of the table gives an empty string and not null, so the result can be
  // printed without a check.
  EXPECT_STREQ(VertexSemanticName(VertexSemantic(15)), "");
  EXPECT_STREQ(ShaderDataTypeName(ShaderDataType::FloatMat3x4), "FloatMat3x4");
  EXPECT_STREQ(ShaderDataTypeName(ShaderDataType::AccelerationStructure), "AccelerationStructure");
  EXPECT_STREQ(ShaderDataTypeName(ShaderDataType(43)), "");
  EXPECT_STREQ(ShaderStageToString(ShaderType::Vertex), "Vertex");
  EXPECT_STREQ(ShaderStageToString(ShaderType::Callable), "Callable");
  // Both ends of the enum, Unknown and Count, share one fallback name because neither is a stage.
  EXPECT_STREQ(ShaderStageToString(ShaderType::Unknown), "MAX_ENUM");
  EXPECT_STREQ(ShaderStageToString(ShaderType::Count), "MAX_ENUM");
}

} // namespace
} // namespace ke::render
