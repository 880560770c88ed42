// The structure check of a sealed frame: a frame as the recorder leaves it passes; each
// broken count, index, label or payload range fails it.
#include "RecordingFakes.h"

#include "Render/Backend/Common/ReplayCore.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

namespace ke::render {
namespace {

// A frame with a labelled marker, a buffer write with data, one without, a texture write,
// a draw, a fullscreen pass and a UI window.
void BuildFrame(FrameRecording& f)
{
  const char label[] = "shadows";
  // The size counts the terminating zero, so "shadows" takes 8 bytes. The label goes in first
  // because the marker below leaves its payloadOffset at the default.
  ASSERT_TRUE(f.mPayload.TryAllocate(label, sizeof(label), 1, 0xFFFFFFFFu));
  const uint8_t data[64] = {};
  ASSERT_TRUE(f.mPayload.TryAllocate(data, sizeof(data), 16, 0xFFFFFFFFu));
  // Counting back from the end of the arena finds the data whatever padding its alignment put
  // between it and the label.
  const uint32_t dataOffset = uint32_t(f.mPayload.Length() - sizeof(data));
  // Two slots with one in use: index 1 lies inside the vector but outside the used part, which is
  // what the draw index case relies on.
  f.mDraws.resize(2);
  f.mDrawsInUse = 1;
  f.mFullscreenPasses.resize(1);
  f.mFullscreenPasses[0].outputTarget = {0x80000001u, 1};
  f.mUiWindows.resize(1);
  // The returned reference points into mOperations and may dangle after the next push_back, so an
  // operation must be filled in before the next one is added.
  auto op = [&](RecordedOperationKind kind) -> RecordedOperation& {
    f.mOperations.push_back({});
    f.mOperations.back().kind = kind;
    return f.mOperations.back();
  };
  RecordedOperation& marker = op(RecordedOperationKind::DebugMarker);
  marker.size = sizeof(label);
  RecordedOperation& write = op(RecordedOperationKind::BufferWrite);
  write.payloadOffset = dataOffset;
  write.size = 64;
  RecordedOperation& blank = op(RecordedOperationKind::BufferWrite);
  // Without data there is no payload range to check, so a size far larger than the arena is still
  // valid.
  blank.noData = 1;
  blank.size = 1 << 20;
  RecordedOperation& texture = op(RecordedOperationKind::TextureWrite);
  texture.payloadOffset = dataOffset;
  texture.size = 64;
  op(RecordedOperationKind::Draw);
  op(RecordedOperationKind::FullscreenPass);
  op(RecordedOperationKind::UiWindow);
  op(RecordedOperationKind::DebugRegionEnd);
  f.mTimingScopes.resize(2);
  // Eight operations were added, with indices 0 to 7, so 8 is the end position and 9 the first
  // value out of range. The two scopes must also stay in ascending order.
  f.mTimingScopes[0].firstOperation = 1;
  f.mTimingScopes[1].firstOperation = 8; // at the end: allowed
  f.mViewportSet = 1;
  f.mViewport.width = 64;
  f.mViewport.height = 32;
}

TEST(ValidateFrameStructure, EachBrokenRuleFailsTheFrame)
{
  {
    // The untouched frame must pass first, otherwise the failures below would prove nothing. A
    // recording with no content is valid as well.
    FrameRecording f;
    BuildFrame(f);
    EXPECT_TRUE(ValidateFrameStructure(f));
    FrameRecording empty;
    EXPECT_TRUE(ValidateFrameStructure(empty));
  }
  struct Case
  {
    const char* name;
    std::function<void(FrameRecording&)> breakIt;
  };
  // The indices follow the order in BuildFrame: 0 marker, 1 buffer write, 3 texture write, 4 draw,
  // 5 fullscreen pass, 6 UI window. A label size of 3 ends at "sha", with no zero byte. Offset
  // 0xFFFFFFF0 plus 64 bytes would wrap to 48 in 32-bit arithmetic and look valid, so that case
  // also guards the range check against overflow.
  const Case cases[] = {
      {"label of 1025 bytes", [](FrameRecording& f) { f.mOperations[0].size = 1025; }},
      {"empty label", [](FrameRecording& f) { f.mOperations[0].size = 0; }},
      {"label without its terminator", [](FrameRecording& f) { f.mOperations[0].size = 3; }},
      {"buffer write past the arena", [](FrameRecording& f) { f.mOperations[1].size = f.mPayload.Length(); }},
      {"texture write past the arena", [](FrameRecording& f) { f.mOperations[3].payloadOffset = 0xFFFFFFF0u; }},
      {"draw index", [](FrameRecording& f) { f.mOperations[4].tableIndex = 1; }},
      {"fullscreen index", [](FrameRecording& f) { f.mOperations[5].tableIndex = 1; }},
      {"fullscreen output", [](FrameRecording& f) { f.mFullscreenPasses[0].outputTarget = {}; }},
      {"UI window index", [](FrameRecording& f) { f.mOperations[6].tableIndex = 1; }},
      {"draws in use", [](FrameRecording& f) { f.mDrawsInUse = 3; }},
      {"scopes out of order", [](FrameRecording& f) { f.mTimingScopes[0].firstOperation = 9; }},
      {"scope past the operations", [](FrameRecording& f) { f.mTimingScopes[1].firstOperation = 9; }},
      {"viewport width", [](FrameRecording& f) { f.mViewport.width = 0; }},
      {"scissor height", [](FrameRecording& f) {
         // The height is left at its default, so enabling the scissor with a width alone must
         // fail.
         f.mViewport.scissorEnabled = 1;
         f.mViewport.scissorWidth = 4;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrameRecording f;
    // A fresh frame per case keeps one broken rule from hiding the next.
    BuildFrame(f);
    c.breakIt(f);
    EXPECT_FALSE(ValidateFrameStructure(f));
  }
  // A viewport that was never set is not checked.
  FrameRecording f;
  BuildFrame(f);
  f.mViewportSet = 0;
  f.mViewport.width = 0;
  EXPECT_TRUE(ValidateFrameStructure(f));
}

TEST(RetirementList, AssetsLiveUntilTheirFenceCompletes)
{
  auto table = test::FakeHandleTable::Make();
  // The handles a and b hold one count each for the whole test, so a count of 1 below means the
  // list holds nothing more of that id.
  const ResourceHandle a = test::FakeHandleTable::Issue(table), b = test::FakeHandleTable::Issue(table);
  auto assets = [&](const ResourceHandle& h, size_t n) {
    std::vector<FrameAsset> list(n);
    // Copying the handle takes a reference, so n assets raise the count from 1 to 1 + n.
    for (FrameAsset& asset : list) asset.handles[0] = h;
    return list;
  };
  RetirementList retire;
  std::vector<FrameAsset> now = assets(a, 2);
  retire.Retain(0, now); // fence 0: released at once
  EXPECT_TRUE(now.empty());
  EXPECT_EQ(table->Count(a.GetId()), 1u);

  std::vector<FrameAsset> first = assets(a, 2), second = assets(b, 3);
  retire.Retain(5, first);
  retire.Retain(7, second);
  // Two assets wait for fence 5 and three for fence 7. The count of a is its own handle plus two
  // copies.
  EXPECT_EQ(retire.RetainedAssets(), 5u);
  EXPECT_EQ(table->Count(a.GetId()), 3u);
  // Fence 4 completes neither entry; 6 completes the one at 5 and leaves the one at 7, so b still
  // counts 1 + 3.
  EXPECT_EQ(retire.ReleaseCompleted(4), 0u);
  EXPECT_EQ(retire.ReleaseCompleted(6), 2u);
  EXPECT_EQ(table->Count(a.GetId()), 1u);
  EXPECT_EQ(table->Count(b.GetId()), 4u);
  EXPECT_EQ(retire.SpareLists(), 1u);
  // The next retained frame leaves the caller a spare list to fill.
  std::vector<FrameAsset> third = assets(a, 1);
  retire.Retain(9, third);
  EXPECT_TRUE(third.empty());
  // The capacity comes from the emptied list of fence 5, which had held two assets.
  EXPECT_GE(third.capacity(), 2u);
  // The three assets of fence 7 and the one of fence 9 go together.
  EXPECT_EQ(retire.ReleaseCompleted(100), 4u);
  EXPECT_EQ(retire.RetainedAssets(), 0u);
  EXPECT_EQ(table->Count(b.GetId()), 1u);
}

} // namespace
} // namespace ke::render
