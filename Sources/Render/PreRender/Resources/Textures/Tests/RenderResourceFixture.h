// Shared set-up of the render resource tests: the type registry with the render
// registrations, the process-wide pre-render on a Null backend with a frame recording
// (so writes land in the frame and creations go straight to the backend), and in-memory
// assets.
#pragma once

#include "Core/Asset/Asset.h"
#include "Core/Asset/AssetServices.h"
#include "Core/Image/Image.h"
#include "Core/Image/ImageScript.h"
#include "Core/KEType.h"
#include "Core/Math/MathTypeRegistration.h"
#include "Core/Tests/LogCapture.h"
#include "Core/XNode.h"
#include "Render/Backend/Common/Tests/RecordingFakes.h"
#include "Render/Backend/Null/BackendNull.h"
#include "Render/PreRender/PreRender.h"
#include "Render/PreRender/RenderTypeRegistration.h"
#include "Render/PreRender/Resources/Textures/TextureTypeRegistration.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ke::render::test {

// The header of a DDS file of the given size, format and mip count (148 bytes with a
// DX10 format, 128 without); the caller appends the texel bytes.
inline std::string DdsHeader(uint32_t width, uint32_t height, uint32_t mips, const char* fourCC, uint32_t dxgi)
{
  std::string bytes(dxgi ? 148 : 128, '\0');
  std::memcpy(bytes.data(), "DDS ", 4);
  const auto put = [&](size_t at, uint32_t v) { std::memcpy(bytes.data() + at, &v, 4); };
  put(4, 124);
  put(12, height);
  put(16, width);
  put(28, mips);
  put(76, 32);
  put(80, 4); // FourCC present
  std::memcpy(bytes.data() + 84, fourCC, 4);
  if (dxgi) put(128, dxgi);
  return bytes;
}


inline void EnsureRenderTypes()
{
  static std::once_flag once;
  std::call_once(once, [] {
    KETypeInstallMathRegistrars();
    KETypeInstallAssetRegistrars();
    KETypeInstallImageRegistrars();
    KETypeInstallRenderRegistrars();
    KETypeInstallTextureRegistrars();
    KETypeRegisterAll();
  });
}

class NullFrameTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite() { EnsureRenderTypes(); }

  void SetUp() override
  {
    RenderDeviceSettings settings;
    settings.deviceKind = BackendType::Null;
    backend = std::make_unique<BackendNull>(settings);
    Pre().ConnectBackend(*backend);
    ASSERT_TRUE(render::test::BeginTestFrame(Pre().GetRecorder(), admission));
  }
  void TearDown() override
  {
    Pre().GetRecorder().Reset();
    Pre().Disconnect();
  }

  static PreRender& Pre() { return PreRender::Get(); }
  const FrameRecording& Frame() { return Pre().GetRecorder().GetFrameState().mRecording; }
  std::vector<RecordedOperation> Ops(RecordedOperationKind kind)
  {
    std::vector<RecordedOperation> out;
    for (const RecordedOperation& op : Frame().mOperations)
      if (op.kind == kind) out.push_back(op);
    return out;
  }
  TextureDescription Describe(const ResourceHandle& h)
  {
    backend->ServiceResources();
    TextureDescription d;
    EXPECT_TRUE(Pre().GetTextureDesc(h, d));
    return d;
  }
  bool Logged(const std::string& text) const
  {
    const auto texts = log.Texts();
    return std::find(texts.begin(), texts.end(), text) != texts.end();
  }

  // A written tree turned into one being read, as a parsed document is.
  static void MarkLoading(XNode& node)
  {
    node.loading = true;
    node.cursor = 0;
    for (auto& child : node.children) MarkLoading(*child);
  }

  // An asset holding `image` as its resource, as a decoded image asset does.
  static std::shared_ptr<Asset> ImageAsset(Image image, const char* name = "rock")
  {
    auto asset = std::make_shared<Asset>();
    asset->mType = KETYPE_Image;
    asset->mName = name;
    asset->mId = Guid::Generate();
    asset->mResource.SetShared(std::make_shared<Image>(std::move(image)), KETYPE_Image);
    return asset;
  }
  // A w x h image of one level filled with `byte`.
  static Image Filled(uint32_t w, uint32_t h, PixelFormat format, uint8_t byte, uint32_t depth = 1, bool cube = false)
  {
    Image image(Vec2ui(w, h), depth, cube, format);
    std::fill(image.pixels.begin(), image.pixels.end(), byte);
    return image;
  }

  render::test::FakeBackend admission;
  std::unique_ptr<BackendNull> backend;
  ke::test::LogCapture log;
};

} // namespace ke::render::test
