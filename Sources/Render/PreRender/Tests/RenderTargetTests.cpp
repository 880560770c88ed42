// Layered render targets on the Null backend: attachment bits and names per format list,
// one backend target per layer drawing into that layer, failures, per-layer clears and the
// managed list.
#include "Render/PreRender/RenderTarget.h"

#include "Core/Tests/LogCapture.h"
#include "Render/Backend/Common/StorageBases.h"
#include "Render/Backend/Common/Tests/RecordingFakes.h"
#include "Render/Backend/Null/BackendNull.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace ke::render {
namespace {

// Format lists are passed as plain `uint32_t` values, which also lets a test put in a number that
// is no `PixelFormat` at all.
constexpr uint32_t kRGBA8 = uint32_t(PixelFormat::RGBA8888);
constexpr uint32_t kD16 = uint32_t(PixelFormat::Depth16);
constexpr uint32_t kD32 = uint32_t(PixelFormat::Depth32);
constexpr uint32_t kD24S8 = uint32_t(PixelFormat::Depth24Stencil8);

// Connects a `PreRender` to a Null backend for each test. `pre` is declared after `backend` and so
// is destroyed before it, and `TearDown` disconnects while both still exist. Creation goes through
// `pre`, and the tests call `ServiceResources` on the backend before they look at its storage.
class LayeredTargets : public ::testing::Test
{
protected:
  void SetUp() override
  {
    RenderDeviceSettings settings;
    settings.deviceKind = BackendType::Null;
    backend = std::make_unique<BackendNull>(settings);
    pre.ConnectBackend(*backend);
  }
  void TearDown() override { pre.Disconnect(); }

  // A line that is `text`, or starts with it (the format name comes from the type registry).
  static bool Has(const std::vector<std::string>& texts, const std::string& text)
  {
    // `rfind` with position 0 can match at the very start and nowhere else, which makes it a
    // prefix test that doesn't search the rest of the line.
    return std::any_of(texts.begin(), texts.end(), [&](const std::string& t) { return t.rfind(text, 0) == 0; });
  }

  std::unique_ptr<BackendNull> backend;
  PreRender pre;
};

// One format list with its expected outcome. Success and log output are judged separately, because
// a target can be created with a message, and creation can also fail without one.
struct FormatCase
{
  std::vector<uint32_t> formats;
  std::vector<uint64_t> bits; // lowest first; empty when creation fails
  const char* message;        // expected log text, null for none at all
  uint32_t layers = 1;
};

TEST_F(LayeredTargets, FormatListsGiveTheirAttachmentBits)
{
  // Depth alone takes bit 2, depth with stencil bit 4, and colours take 8, 16, 32 and 64 in turn.
  // The first case asks for colour before depth and still expects {4, 8}: the result is ordered by
  // bit, not by request. Two depth formats leave one depth attachment and a message, while an
  // empty list, zero layers or an unknown format give no target.
  const FormatCase cases[] = {
      {{kRGBA8, kD24S8}, {4, 8}, nullptr},
      {{kD32, kD16}, {2}, "More than 1 depth attachment"},
      {{kD16, kRGBA8, kRGBA8}, {2, 8, 16}, nullptr},
      {{kRGBA8, kRGBA8, kRGBA8, kRGBA8, kD24S8}, {4, 8, 16, 32, 64}, nullptr},
      // A fifth colour is refused quietly.
      {{kRGBA8, kRGBA8, kRGBA8, kRGBA8, kRGBA8}, {}, nullptr},
      {{kD16, kRGBA8, kRGBA8, kRGBA8, kRGBA8, kRGBA8, kRGBA8}, {}, nullptr},
      {{}, {}, "Failed to create render target resource for the layer #0 of the render target t"},
      {{}, {}, "Render target t needs at least one layer and one attachment", 0},
      {{kRGBA8}, {}, "Failed to create attachment for render target t", 0},
      {{kRGBA8, 0xFFFF}, {}, "Failed to create attachment for render target t"},
  };
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "case with " << c.formats.size() << " formats, " << c.layers << " layers");
    ke::test::LogCapture log;
    std::unique_ptr<RenderTarget> target = RenderTarget::CreateArray(pre, "t", 32, 16, c.layers, c.formats);
    // Runs while the log capture is still alive, so messages from the backend's side of the
    // creation are checked along with those from `CreateArray`.
    backend->ServiceResources();
    if (c.message) {
      EXPECT_TRUE(Has(log.Texts(), c.message));
    } else {
      // The streamed text is evaluated only when the expectation fails, so `front` is never called
      // on an empty list.
      EXPECT_TRUE(log.Texts().empty()) << log.Texts().front();
    }
    if (c.bits.empty()) {
      EXPECT_EQ(target, nullptr);
      continue;
    }
    ASSERT_NE(target, nullptr);
    // The cases that succeed leave `layers` at 1, so one layer is expected however many
    // attachments it has.
    ASSERT_EQ(target->Layers().size(), 1u);
    const RenderTargetInfo& layer = target->Layers()[0];
    ASSERT_EQ(layer.attachmentInfos.size(), c.bits.size());
    for (size_t i = 0; i < c.bits.size(); ++i) EXPECT_EQ(layer.attachmentInfos[i].attachmentBit, c.bits[i]);
  }
}

TEST_F(LayeredTargets, EveryLayerDrawsIntoItsLayerOfTheSameTextures)
{
  const uint32_t formats[] = {kRGBA8, kD24S8};
  std::unique_ptr<RenderTarget> target = RenderTarget::CreateArray(pre, "shadow", 64, 32, 3, formats);
  ASSERT_NE(target, nullptr);
  backend->ServiceResources();
  EXPECT_EQ(target->Name(), "shadow");
  EXPECT_EQ(target->Width(), 64u);
  ASSERT_EQ(target->Layers().size(), 3u);
  const RenderTargetInfo& first = target->Layers()[0];
  // Depth comes first although the format list names colour first, which is why index 0 is the
  // depth attachment in the rest of this test.
  ASSERT_EQ(first.attachmentInfos.size(), 2u);
  EXPECT_EQ(first.attachmentInfos[0].description.name, "shadow Depth Attachment");
  EXPECT_EQ(first.attachmentInfos[1].description.name, "shadow Color Attachment");
  EXPECT_EQ(first.attachmentInfos[1].description.type, TextureType::Texture2DArray);
  EXPECT_EQ(first.attachmentInfos[1].description.layers, 3u);
  // The asked use plus transfer and sampling (7), in the usage word; the word after the
  // level count stays 0 so fullscreen passes and readbacks take the attachments.
  EXPECT_EQ(first.attachmentInfos[1].description.usageFlags, 16u | 7u);
  // The depth texture asks for 32 where the colour one asks for 16; with the shared 7 the words
  // come to 39 and 23.
  EXPECT_EQ(first.attachmentInfos[0].description.usageFlags, 32u | 7u);
  EXPECT_EQ(first.attachmentInfos[1].description.flags, 0u);
  EXPECT_EQ(first.attachmentInfos[0].description.flags, 0u);

  for (uint32_t layer = 0; layer < 3; ++layer) {
    const RenderTargetInfo& info = target->Layers()[layer];
    // The mask joins the bits of both attachments, 4 | 8 = 12, and is the same for the three
    // layers.
    EXPECT_EQ(info.attachmentMask, 12u);
    for (size_t a = 0; a < 2; ++a)
      EXPECT_TRUE(info.attachmentInfos[a].texture.SameResource(first.attachmentInfos[a].texture));
    // The infos above are what `PreRender` reports; the storage shows what the backend really
    // bound. Both are checked, because the shared array textures look alike in the infos and the
    // layer choice shows up in the storage.
    RenderTargetBase* storage = backend->RenderTargetStorageOf(info.handle);
    ASSERT_NE(storage, nullptr);
    ASSERT_EQ(storage->Attachments().size(), 2u);
    for (const RenderTargetAttachment& a : storage->Attachments()) {
      // One layer starting at the loop's index: target 2 draws into layer 2 and can't reach 0 or
      // 1. A layer count of 3 would bind the whole array instead.
      EXPECT_EQ(a.firstLayer, layer);
      EXPECT_EQ(a.layerCount, 1u);
    }
  }
  // The textures are shared but the targets aren't. With one target for all layers, passes meant
  // for different layers would land in the same one.
  EXPECT_FALSE(target->Layers()[0].handle.SameResource(target->Layers()[1].handle));
  EXPECT_EQ(FormatAttachmentName("a", "Color"), "a Color Attachment");

  // Attachments by bit: the depth-and-stencil texture, the colour one, none for Depth alone.
  EXPECT_TRUE(target->GetAttachment(4).SameResource(first.attachmentInfos[0].texture));
  EXPECT_TRUE(target->GetAttachment(8).SameResource(first.attachmentInfos[1].texture));
  EXPECT_FALSE(target->GetAttachment(2).IsValid());
  // Compares addresses, not values: `GetAttachment` returns a reference, and for an absent bit it
  // has to refer to something that outlives the call.
  EXPECT_EQ(&target->GetAttachment(2), &target->GetAttachment(16)); // the one empty handle
}

TEST_F(LayeredTargets, TheBackendRefusesBadAttachmentEntries)
{
  ResourceHandle texture =
      pre.CreateTextureAsset(TextureType::Texture2DArray, PixelFormat::RGBA8888, 8, 8, 1, 2, 1, 16, "tex");
  backend->ServiceResources();
  struct Case
  {
    uint64_t bit;
    uint32_t layer;
    bool made;
  };
  // The texture has layers 0 and 1, so layer 2 is out of range. An entry must name exactly one
  // attachment bit, which rules out 8 | 16 and 0, and 128 lies past 64, the last colour bit.
  const Case cases[] = {{8, 0, true}, {8, 1, true}, {8, 2, false}, {8 | 16, 0, false}, {128, 0, false}, {0, 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "bit " << c.bit << " layer " << c.layer);
    RenderTargetDescription d;
    d.width = 8;
    d.height = 8;
    d.attachments.push_back({c.bit, PixelFormat::RGBA8888, c.layer});
    ke::test::LogCapture log;
    ResourceHandle h = pre.CreateRenderTarget(d, {texture}, "rt");
    backend->ServiceResources();
    // A refusal may show as an invalid handle or as a valid one without storage. Both count as not
    // made, so the test doesn't depend on where the check happens.
    RenderTargetBase* storage = h.IsValid() ? backend->RenderTargetStorageOf(h) : nullptr;
    EXPECT_EQ(storage != nullptr, c.made);
    if (storage) {
      EXPECT_EQ(storage->Attachments().at(0).firstLayer, c.layer);
    }
  }
  // A description that pairs the entries with a different number of textures is refused.
  RenderTargetDescription d;
  d.width = 8;
  d.height = 8;
  d.attachments.push_back({8, PixelFormat::RGBA8888, 0});
  // One entry with two textures leaves the second texture without a bit or layer, so the pair is
  // refused although the entry itself is valid.
  ResourceHandle h = pre.CreateRenderTarget(d, {texture, texture}, "rt");
  backend->ServiceResources();
  EXPECT_TRUE(!h.IsValid() || backend->RenderTargetStorageOf(h) == nullptr);
}

TEST_F(LayeredTargets, ClearAllLayersRecordsOneClearPerLayer)
{
  const uint32_t formats[] = {kD32};
  // A single depth format gives the attachment bit 2, the mask that is passed to the clear below.
  std::unique_ptr<RenderTarget> target = RenderTarget::CreateArray(pre, "cascade", 16, 16, 4, formats);
  ASSERT_NE(target, nullptr);
  backend->ServiceResources();
  test::FakeBackend admission; // admits the frame; the targets stay the Null backend's
  ASSERT_TRUE(test::BeginTestFrame(pre.GetRecorder(), admission));
  const ClearValue values[] = {MakeDepthClearValue(1.0f)};
  // One clear value is enough for the whole call: it has one entry per attachment in the mask, not
  // per layer, and is used again for the four layers.
  ASSERT_TRUE(target->ClearAllLayers(2, values));
  // The clears are read from the recorder's frame state, as operations waiting for a replay;
  // nothing has been executed at this point.
  const auto& ops = pre.GetRecorder().GetFrameState().mRecording.mOperations;
  ASSERT_EQ(ops.size(), 4u);
  for (size_t i = 0; i < ops.size(); ++i) {
    EXPECT_EQ(ops[i].kind, RecordedOperationKind::TargetClear);
    EXPECT_EQ(ops[i].attachmentMask, 2u);
    if (i > 0) { // each layer's own target
      // Neighbours are compared, which catches a loop that keeps clearing the first layer's
      // target.
      EXPECT_NE(ops[i].secondAsset, ops[i - 1].secondAsset);
    }
  }
}

TEST_F(LayeredTargets, APlainTargetsColourIsAFullscreenSource)
{
  // Its attachment's usage bits sit in the usage word: the word the fullscreen check reads
  // stays 0, so a pass may copy from the target.
  const uint32_t formats[] = {kRGBA8};
  std::unique_ptr<RenderTarget> target =
      RenderTarget::Create(pre, "scene", uint32_t(TextureType::Texture2D), 32, 16, 1, formats);
  ASSERT_NE(target, nullptr);
  backend->ServiceResources();
  test::FakeBackend admission;
  ASSERT_TRUE(test::BeginTestFrame(pre.GetRecorder(), admission));
  FullscreenPassRecord copy;
  copy.outputMode = 1;
  EXPECT_EQ(pre.RecordFullscreenPass(target->Layers()[0], {}, copy), FullscreenPassResult::Recorded);
}

TEST_F(LayeredTargets, ManagedTargetsAreListedUntilReleased)
{
  const uint32_t formats[] = {kD32};
  // The managed list shares ownership with the caller. `a` stays a valid object after its release
  // below, because this pointer still holds it.
  std::shared_ptr<RenderTarget> a = pre.CreateManagedRenderTarget("point_shadowmap", 16, 16, 6, formats);
  std::shared_ptr<RenderTarget> b = pre.CreateManagedRenderTarget("cascade_shadowmap_0", 16, 16, 2, formats);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->Layers().size(), 6u);
  ASSERT_EQ(pre.GetManagedRenderTargets().size(), 2u);
  pre.ReleaseManagedRenderTarget(nullptr); // not listed: nothing happens
  // The target is found by its address, and the list drops its share. The remaining entry must be
  // `b` itself, not a copy of it.
  pre.ReleaseManagedRenderTarget(a.get());
  ASSERT_EQ(pre.GetManagedRenderTargets().size(), 1u);
  EXPECT_EQ(pre.GetManagedRenderTargets()[0], b);
  // Zero layers make the creation fail, and the failed target must not leave a null entry in the
  // list for later readers to trip over.
  EXPECT_EQ(pre.CreateManagedRenderTarget("bad", 16, 16, 0, formats), nullptr);
  EXPECT_EQ(pre.GetManagedRenderTargets().size(), 1u);

  // Disconnecting empties the list and turns further creation into a null result. `TearDown`
  // disconnects again after this, so a second call has to be harmless.
  pre.Disconnect();
  EXPECT_TRUE(pre.GetManagedRenderTargets().empty());
  EXPECT_EQ(pre.CreateManagedRenderTarget("x", 16, 16, 1, formats), nullptr);
}

} // namespace
} // namespace ke::render
