// Pass and resource-state derivation of a sealed frame, built by hand: clears become pass
// loads, draws share a pass per target, and attachments overwritten next are not stored.
#include "Render/Backend/Common/ReplayCore.h"

#include <gtest/gtest.h>

#include <map>

namespace ke::render {
namespace {

// Builds small recordings by hand and checks the passes, resource uses and discards derived from
// them. FrameBuilder appends operations together with their table entries, so the order of its
// calls gives the operation indices that the expectations name. DeriveFramePasses has to run
// first: DeriveFrameResourceStates reads its DerivedPasses and also marks in them the attachments
// that need not be stored. FakeStates answers the second step's questions with fixed identities,
// which lets the expected uses be written as plain numbers.
constexpr FrameAssetRef kTargetA{0x80000001u, 1};
constexpr FrameAssetRef kTargetB{0x80000002u, 1};
constexpr FrameAssetRef kTexture{0x80000003u, 1};

// The recording is public so that a test can adjust the operation or pass it has just added,
// usually through back().
struct FrameBuilder
{
  FrameRecording f;

  // The reference is good until the next operation is added, since growing the vector may move its
  // elements.
  RecordedOperation& Op(RecordedOperationKind kind)
  {
    f.mOperations.push_back({});
    f.mOperations.back().kind = kind;
    return f.mOperations.back();
  }
  void Clear(FrameAssetRef target, uint64_t mask = 8)
  {
    RecordedOperation& op = Op(RecordedOperationKind::TargetClear);
    op.secondAsset = target;
    op.attachmentMask = mask;
    // A nonzero filler, distinct from the zeros that a fullscreen pass with kFullscreenClearOutput
    // clears to.
    for (auto& v : op.clearValues) v.fill(0x3F);
  }
  void Draw(FrameAssetRef target, uint64_t mask = 8 | 2, std::vector<FrameAssetRef> textures = {})
  {
    RecordedDraw& d = f.mDraws.emplace_back();
    d.target = target;
    d.attachmentMask = mask;
    for (FrameAssetRef t : textures) d.textures.push_back({t, {}, 0});
    // The index is the count before the increment, so the first draw gets 0 and leaves mDrawsInUse
    // at 1. This matches the slot just appended because the builder grows mDraws and the counter
    // together.
    Op(RecordedOperationKind::Draw).tableIndex = uint32_t(f.mDrawsInUse++);
  }
  // The target to read from goes into the pass's own outputTarget, while the target to draw into
  // goes into the prepared entry. The derived pass takes its target from the prepared one.
  void Fullscreen(FrameAssetRef source, FrameAssetRef output, uint8_t outputKind = 0, uint32_t flags = 0,
                  std::array<uint8_t, 4> inputs = {1, 0, 0, 0})
  {
    RecordedFullscreenPass& p = f.mFullscreenPasses.emplace_back();
    p.outputTarget = source;
    p.attachmentMask = 8;
    p.outputKind = outputKind;
    p.flags = flags;
    p.inputKinds = inputs;
    // The prepared list runs parallel to mFullscreenPasses: one tableIndex addresses both, so an
    // entry must be added to each.
    f.mPreparedFullscreenPasses.emplace_back().outputTarget = output;
    Op(RecordedOperationKind::FullscreenPass).tableIndex = uint32_t(f.mFullscreenPasses.size() - 1);
  }
  void Marker() { Op(RecordedOperationKind::DebugMarker); }
};

// Runs a table of short frames and compares the pass index of each operation, the draws per pass
// and two counters.
TEST(DeriveFramePasses, ClearsDrawsAndMarkersGroupByTarget)
{
  struct Case
  {
    const char* name;
    std::function<void(FrameBuilder&)> build;
    std::vector<uint32_t> operationPass; // per operation; ~0 none
    std::vector<uint32_t> drawsPerPass;
    // Compared with counters[0]. Clears that join one pass still count singly, so the last case
    // expects 2.
    uint32_t loads;
    // Compared with counters[1]: passes opened by a clear that no draw followed.
    uint32_t passesWithoutDraws;
  };
  constexpr uint32_t kNone = kNoDerivedPass;
  // In the first case the clear is operation 0 and the draw operation 1; both fall into pass 0,
  // which has one draw and one load. Fullscreen passes do not share a pass even when their output
  // is the same, unlike plain draws.
  const Case cases[] = {
      {"clear then draw on one target", [](FrameBuilder& b) { b.Clear(kTargetA); b.Draw(kTargetA); }, {0, 0}, {1}, 1, 0},
      {"a draw on another target opens a pass",
       [](FrameBuilder& b) { b.Clear(kTargetA); b.Draw(kTargetA); b.Draw(kTargetB); }, {0, 0, 1}, {1, 1}, 1, 0},
      {"a marker between two draws does not split",
       [](FrameBuilder& b) { b.Draw(kTargetA); b.Marker(); b.Draw(kTargetA); }, {0, 0, 0}, {2}, 0, 0},
      {"two fullscreen passes in a row on one target",
       [](FrameBuilder& b) { b.Fullscreen(kTargetA, kTargetB); b.Fullscreen(kTargetA, kTargetB); }, {0, 1}, {1, 1}, 0, 0},
      {"a fullscreen pass after draws opens a pass",
       [](FrameBuilder& b) { b.Draw(kTargetB); b.Fullscreen(kTargetA, kTargetB); }, {0, 1}, {1, 1}, 0, 0},
      {"a clear after draws opens a pass; a buffer write closes it",
       [](FrameBuilder& b) {
         // The draw takes pass 0. The clear cannot join it, as a load happens at the start of a
         // pass, so it opens pass 1. The buffer write ends that pass with no draw in it, and the
         // marker after it finds no open pass to belong to.
         b.Draw(kTargetA);
         b.Clear(kTargetA);
         b.Op(RecordedOperationKind::BufferWrite);
         b.Marker();
       },
       {0, 1, kNone, kNone}, {1, 0}, 1, 1},
      {"two clears join one pass", [](FrameBuilder& b) { b.Clear(kTargetA, 8); b.Clear(kTargetA, 2); b.Draw(kTargetA); },
       {0, 0, 0}, {1}, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrameBuilder b;
    c.build(b);
    DerivedPasses out;
    ASSERT_TRUE(DeriveFramePasses(b.f, out));
    EXPECT_EQ(out.operationPass, c.operationPass);
    // Must stop the test on a mismatch, since the loop below indexes drawsPerPass by pass.
    ASSERT_EQ(out.passes.size(), c.drawsPerPass.size());
    for (size_t p = 0; p < out.passes.size(); ++p) EXPECT_EQ(out.passes[p].drawCount, c.drawsPerPass[p]) << p;
    EXPECT_EQ(out.counters[0], c.loads);
    EXPECT_EQ(out.counters[1], c.passesWithoutDraws);
    // An operation belongs to one pass at most, so the passes together cannot cover more
    // operations than the frame has. In the buffer write case they cover two of four.
    uint32_t covered = 0;
    for (const DerivedPass& p : out.passes) covered += p.operationCount;
    EXPECT_LE(covered, b.f.mOperations.size());
  }
}

TEST(DeriveFramePasses, LoadsCarryTheirValuesAndMasks)
{
  FrameBuilder b;
  b.Clear(kTargetA, 8 | 4); // depth-stencil and colour 0: values in bit order
  // The eight bytes are two little-endian 32-bit words, 1 and 5. The second is the stencil value
  // checked below as clearValue[1].
  b.f.mOperations.back().clearValues[0] = {1, 0, 0, 0, 5, 0, 0, 0}; // bit 4 comes before bit 8
  b.Draw(kTargetA, 8 | 4);
  b.Fullscreen(kTargetA, kTargetB, 0, kFullscreenClearOutput);
  DerivedPasses out;
  ASSERT_TRUE(DeriveFramePasses(b.f, out));
  ASSERT_EQ(out.passes.size(), 2u);
  const DerivedPass& p = out.passes[0];
  EXPECT_EQ(p.attachmentMask, 8u | 4u); // the clear's pass takes the first draw's mask
  EXPECT_EQ(p.loadCount, 1u);
  EXPECT_EQ(out.passLoad[0], 1);
  EXPECT_TRUE(p.attachments[0].clear);
  EXPECT_TRUE(p.attachments[kDerivedDepth].clear && p.attachments[kDerivedStencil].clear);
  EXPECT_EQ(p.attachments[kDerivedStencil].clearValue[1], 5u);
  // Colour 1 is outside the clear's mask and must not pick up a neighbour's clear.
  EXPECT_FALSE(p.attachments[1].clear);
  EXPECT_EQ(out.passes[1].target, kTargetB); // the fullscreen pass draws into its prepared output
  EXPECT_TRUE(out.passes[1].attachments[0].clear);
  // This clear comes from the pass's flag and not from a clear operation, so its value is zero in
  // all four components.
  EXPECT_EQ(out.passes[1].attachments[0].clearValue, (std::array<uint32_t, 4>{}));
}

// A bad index gives its operation no pass and makes the call return false, yet derivation goes on
// to the end of the frame.
TEST(DeriveFramePasses, AnIndexOutOfRangeFailsButTheRestDerives)
{
  for (auto kind : {RecordedOperationKind::Draw, RecordedOperationKind::FullscreenPass, RecordedOperationKind::UiWindow}) {
    SCOPED_TRACE(int(kind));
    FrameBuilder b;
    b.Draw(kTargetA);
    // Index 7 is beyond each of the three tables: one draw exists at this point and the other two
    // tables are empty.
    b.Op(kind).tableIndex = 7;
    b.Draw(kTargetA);
    DerivedPasses out;
    EXPECT_FALSE(DeriveFramePasses(b.f, out));
    // The failed operation also ends the open pass. The two draws share a target but land in
    // passes 0 and 1, whereas a marker between them would have kept them together.
    EXPECT_EQ(out.operationPass, (std::vector<uint32_t>{0, kNoDerivedPass, 1}));
  }
  DerivedPasses empty;
  // Leftover passes from an earlier use must be gone after deriving an empty frame, so a result
  // object can be reused.
  empty.passes.resize(3);
  EXPECT_TRUE(DeriveFramePasses(FrameRecording{}, empty));
  EXPECT_TRUE(empty.passes.empty());
}

// Target A: colour 0 = 100, depth 101 (with stencil); target B: colour 0 = 200; the
// default framebuffer: colour 0 = 900. Textures are their reference's low word.
class FakeStates : public ResourceStateCallbacks
{
public:
  bool DescribeTarget(FrameAssetRef target, TargetStateDescription& out) override
  {
    // Target B and the default framebuffer set no depth, so passes on them add no depth use. A
    // reference that is valid but names neither target, such as kTexture, is refused.
    if (target == kTargetA) {
      out.colour[0] = 100;
      out.depth = 101;
      out.depthHasStencil = 1;
    } else if (target == kTargetB) {
      out.colour[0] = 200;
    } else if (!target.IsValid()) {
      out.colour[0] = 900;
    } else {
      return false;
    }
    // The blit cases measure their rectangles against this 64 by 64 size.
    out.width = 64;
    out.height = 64;
    return true;
  }
  uint64_t TextureIdentity(FrameAssetRef texture) override { return texture.IsValid() ? texture.low : 0; }
};

// Two passes on one target, where the second clears what the first wrote. The uses must come out
// in order and the first pass must learn that its results are not needed.
TEST(DeriveFrameResourceStates, UsesTransitionsAndDiscards)
{
  FrameBuilder b;
  b.Clear(kTargetA, 8);
  b.Draw(kTargetA, 8 | 4, {kTexture});
  b.Clear(kTargetA, 8 | 4); // clears colour and depth-stencil again: pass 0 need not store them
  b.Draw(kTargetA);
  DerivedPasses passes;
  ASSERT_TRUE(DeriveFramePasses(b.f, passes));
  FakeStates states;
  DerivedResourceStates out;
  ASSERT_TRUE(DeriveFrameResourceStates(b.f, passes, states, out));

  using K = ResourceUseKind;
  // Attachment uses carry the first operation of their pass, so depth 101 is listed at 0 although
  // the draw at 1 brought it in. It is not a whole write there because the first clear covers
  // colour alone; the second clear covers both, hence 1 twice at operation 2. Present comes at 4,
  // one past the last operation.
  const std::vector<std::tuple<uint64_t, K, uint32_t, uint8_t>> expected = {
      {100, K::ColourAttachment, 0, 1}, {101, K::DepthAttachment, 0, 0}, {kTexture.low, K::Sampled, 1, 0},
      {100, K::ColourAttachment, 2, 1}, {101, K::DepthAttachment, 2, 1}, {900, K::Present, 4, 0}};
  ASSERT_EQ(out.uses.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(out.uses[i].identity, std::get<0>(expected[i]));
    EXPECT_EQ(out.uses[i].kind, std::get<1>(expected[i]));
    EXPECT_EQ(out.uses[i].operation, std::get<2>(expected[i]));
    EXPECT_EQ(out.uses[i].wholeWrite, std::get<3>(expected[i]));
  }
  // One transition per first sight; the second pass uses every attachment the same way.
  ASSERT_EQ(out.transitions.size(), 4u);
  // The first sights are 100, 101, the texture and then 900, which puts the present transition at
  // index 3.
  EXPECT_EQ(out.transitions[3].identity, 900u);
  EXPECT_EQ(out.transitions[3].to, K::Present);
  // Depth and stencil share identity 101 and count as one discard, though both of their flags are
  // set below.
  EXPECT_EQ(out.discards, 2u);
  EXPECT_TRUE(passes.passes[0].attachments[0].discardOnStore);
  EXPECT_TRUE(passes.passes[0].attachments[kDerivedDepth].discardOnStore);
  EXPECT_TRUE(passes.passes[0].attachments[kDerivedStencil].discardOnStore);
  // Nothing overwrites the second pass's colour, so it has to be stored.
  EXPECT_FALSE(passes.passes[1].attachments[0].discardOnStore);
}

// Only a blit that covers the whole destination makes its earlier content worthless; if one row or
// column is left out, the old pixels there must survive.
TEST(DeriveFrameResourceStates, BlitsWriteWholeOnlyWhenTheyCoverTheTarget)
{
  struct Case
  {
    const char* name;
    std::array<int32_t, 4> rect;
    uint64_t mask;
    uint8_t wholeWrite;
  };
  const Case cases[] = {
      {"covers", {0, 0, 64, 64}, 8, 1},
      {"starts before the origin", {-4, -4, 68, 68}, 8, 1},
      {"one row short", {0, 0, 64, 63}, 8, 0},
      {"offset", {1, 0, 64, 64}, 8, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrameBuilder b;
    // Gives B a pass before the blit, whose store the derivation can then keep or drop.
    b.Draw(kTargetB, 8);
    RecordedOperation& blit = b.Op(RecordedOperationKind::TargetBlit);
    // The first asset is the source and the second the destination, as the expected transfer uses
    // show.
    blit.firstAsset = kTargetA;
    blit.secondAsset = kTargetB;
    blit.attachmentMask = c.mask;
    blit.destinationRect = c.rect;
    DerivedPasses passes;
    ASSERT_TRUE(DeriveFramePasses(b.f, passes));
    FakeStates states;
    DerivedResourceStates out;
    ASSERT_TRUE(DeriveFrameResourceStates(b.f, passes, states, out));
    ASSERT_EQ(out.uses.size(), 4u); // B as attachment, A's colour read, B's colour written, present
    EXPECT_EQ(out.uses[1].identity, 100u);
    EXPECT_EQ(out.uses[1].kind, ResourceUseKind::TransferSource);
    EXPECT_EQ(out.uses[2].identity, 200u);
    EXPECT_EQ(out.uses[2].kind, ResourceUseKind::TransferDestination);
    EXPECT_EQ(out.uses[2].wholeWrite, c.wholeWrite);
    // A blit that overwrites B whole makes the pass before it skip storing B.
    EXPECT_EQ(passes.passes[0].attachments[0].discardOnStore, c.wholeWrite);
  }
}

// One fullscreen pass that samples its own source target, draws into a scratch target and copies
// the result back.
TEST(DeriveFrameResourceStates, FullscreenInputsCopyBackAndScratchOutputs)
{
  FrameBuilder b;
  b.Draw(kTargetA, 8);
  // Reads A's colour 0 and depth into scratch B, then copies B back into A.
  b.Fullscreen(kTargetA, kTargetB, 0, kFullscreenCopyBack, {1, 3, 8, 0});
  // Input kind 8 reads texture1. Kinds 1 and 3 read the source's colour 0 and depth, and the 0 in
  // the last slot adds no use.
  b.f.mFullscreenPasses.back().texture1 = kTexture;
  DerivedPasses passes;
  ASSERT_TRUE(DeriveFramePasses(b.f, passes));
  FakeStates states;
  DerivedResourceStates out;
  ASSERT_TRUE(DeriveFrameResourceStates(b.f, passes, states, out));
  // Reduced to identity and kind, so this test fixes the order of the uses but not their
  // operations or whole-write flags.
  std::vector<std::pair<uint64_t, ResourceUseKind>> uses;
  for (const ResourceUse& u : out.uses) uses.emplace_back(u.identity, u.kind);
  using K = ResourceUseKind;
  // The draw's mask names colour 0 alone, yet A's depth 101 is listed as an attachment as well.
  // For the fullscreen pass, output 200 comes before its three sampled inputs. The copy back then
  // reads 200 and writes 100, ahead of the present.
  EXPECT_EQ(uses, (std::vector<std::pair<uint64_t, K>>{{100, K::ColourAttachment},
                                                        {101, K::DepthAttachment},
                                                        {200, K::ColourAttachment},
                                                        {100, K::Sampled},
                                                        {101, K::Sampled},
                                                        {kTexture.low, K::Sampled},
                                                        {200, K::TransferSource},
                                                        {100, K::TransferDestination},
                                                        {900, K::Present}}));
  EXPECT_EQ(out.discards, 0u); // A is sampled next: it must be stored

  FrameBuilder bad;
  bad.Fullscreen(kTargetA, kTargetB);
  // The frame has one fullscreen pass, so index 3 is out of range.
  bad.f.mOperations.back().tableIndex = 3;
  DerivedPasses none;
  // The result is ignored on purpose: the state derivation has to reject the index by itself, even
  // when it is called after a failed pass derivation.
  DeriveFramePasses(bad.f, none);
  EXPECT_FALSE(DeriveFrameResourceStates(bad.f, none, states, out));
}

} // namespace
} // namespace ke::render
