// The renderer: backend creation per kind, the failure messages and the adapter report.
#include "Render/PreRender/Renderer.h"

#include "Core/Tests/LogCapture.h"
#include "Render/Backend/Null/BackendNull.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace ke::render {
namespace {

// Compares whole messages, not substrings, so an expected text has to match the logged one
// character for character, trailing spaces included.
bool Logged(const ke::test::LogCapture& log, const std::string& text)
{
  const auto texts = log.Texts();
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

TEST(Renderer, KindsWithoutBackendFailWithTheirRegisteredName)
{
  InstallBackendNull();
  // The Null backend is installed just above, yet both kinds must still give a null renderer: a
  // kind that cannot be created is not quietly replaced by Null.
  for (BackendType kind : {BackendType::Unknown, BackendType::D3D}) {
    ke::test::LogCapture log;
    RendererDesc desc;
    desc.backendType = kind;
    // The level is echoed in the expected message as "debug level 3", which shows that the
    // caller's options reach the failure text.
    desc.options.mDebugLevel = 3;
    EXPECT_EQ(Renderer::Create(desc), nullptr);
    EXPECT_TRUE(Logged(log, std::string("Failed to initialize graphics adapter (type ") + BackendTypeName(kind) +
                                ", debug level 3) - the adapter's own errors above say why; rerun with "
                                "--render-device-dbglvl 2 for driver-level detail"));
    EXPECT_TRUE(Logged(log, "Failed to initialize renderer"));
  }
}

TEST(Renderer, BackendTypeNamesAreBoundsChecked)
{
  EXPECT_STREQ(BackendTypeName(BackendType::GL), "GL");
  EXPECT_STREQ(BackendTypeName(BackendType::WebGPU), "WebGPU");
  // Values on both sides of the enum's range give an empty string. EXPECT_STREQ tells that apart
  // from a null pointer, so callers may append the result to a string, as the failure message
  // does.
  EXPECT_STREQ(BackendTypeName(static_cast<BackendType>(6)), "");
  EXPECT_STREQ(BackendTypeName(static_cast<BackendType>(-1)), "");
}

TEST(Renderer, NullBackendIsCreatedAndReported)
{
  InstallBackendNull();
  ke::test::LogCapture log;
  RendererDesc desc;
  desc.backendType = BackendType::Null;
  auto renderer = Renderer::Create(desc);
  ASSERT_NE(renderer, nullptr);
  ASSERT_NE(renderer->GetBackend(), nullptr);
  EXPECT_EQ(renderer->GetBackend()->DeviceKind(), BackendType::Null);
  EXPECT_TRUE(Logged(log, "Pixel formats supported by the initialized render device: "));
  // The expected word is read from the backend's own capabilities, so the test checks the report
  // and does not fix what the Null backend supports.
  EXPECT_TRUE(Logged(log, "Immutable buffer: " + std::string(renderer->GetBackend()->Capabilities().bufferStorage
                                                                 ? "true"
                                                                 : "false")));
}

// Stands in for the GL backend's constructor: a Null backend that remembers the kind it was asked for.
BackendType gConstructedKind = BackendType::Unknown;
std::unique_ptr<BackendBase> ConstructStandInGL(const RenderDeviceSettings& settings)
{
  // The constructor is registered as a plain function address and cannot carry state, so the kind
  // it saw leaves through a global.
  gConstructedKind = settings.deviceKind;
  return std::make_unique<BackendNull>(settings);
}

TEST(Renderer, VulkanFallsBackToGLWithAWarningAndANormalReport)
{
  SetBackendConstructor(BackendType::GL, &ConstructStandInGL);
  ke::test::LogCapture log;
  RendererDesc desc;
  desc.backendType = BackendType::Vulkan;
  auto renderer = Renderer::Create(desc);
  SetBackendConstructor(BackendType::GL, nullptr);
  ASSERT_NE(renderer, nullptr);
  ASSERT_NE(renderer->GetBackend(), nullptr);
  // The settings must already name GL when the constructor runs, not the Vulkan that was asked
  // for.
  EXPECT_EQ(gConstructedKind, BackendType::GL);
  EXPECT_TRUE(Logged(log, "The Vulkan render device is not available in this build; using GL instead"));
  EXPECT_TRUE(Logged(log, "Pixel formats supported by the initialized render device: "));
  EXPECT_FALSE(Logged(log, "Failed to initialize renderer"));
}

TEST(Renderer, ReportListsEveryFormatAndTheDrawingCommands)
{
  DeviceCaps caps;
  caps.pixelFormats[0] = 1;
  auto lines = AdapterReportLines(caps);
  // Header, 47 formats, multi view, drawing commands with its names line, immutable buffer.
  ASSERT_EQ(lines.size(), 1u + 47u + 4u);
  EXPECT_EQ(lines[1], "  PixelFormat::Unknown: yes");
  EXPECT_EQ(lines[48], "Multi view rendering supported: false");
  EXPECT_EQ(lines[49], "Supported drawing commands: (none)");
  // With no commands the names line is still there but empty, so the line count does not depend on
  // the commands.
  EXPECT_EQ(lines[50], "");
  EXPECT_EQ(lines[51], "Immutable buffer: false");

  caps.multiview = 1;
  caps.maxMultiviewViews = 2;
  caps.drawingCommands = 1 | 4 | 32;
  caps.bufferStorage = 7; // any non-zero byte reads as true
  lines = AdapterReportLines(caps);
  // Multi view adds its max views line, which moves each later line down by one: the immutable
  // buffer line goes from 51 to 52.
  ASSERT_EQ(lines.size(), 1u + 47u + 5u);
  EXPECT_EQ(lines[48], "Multi view rendering supported: true");
  EXPECT_EQ(lines[49], "Multi view rendering max views: 2");
  EXPECT_EQ(lines[50], "Supported drawing commands: ");
  EXPECT_EQ(lines[51], "BaseVertex BaseVertexBaseInstance MultiBaseVertexBaseInstance");
  EXPECT_EQ(lines[52], "Immutable buffer: true");
}

} // namespace
} // namespace ke::render
