// The statistics service: control bits, one record per frame, snapshots, the memory
// report and the resource list.
#include "Render/PreRender/RenderStats.h"

#include "Render/Backend/Null/BackendNull.h"

#include <gtest/gtest.h>

namespace ke::render {
namespace {

class FakeDiagnostics : public BackendDiagnostics
{
public:
  void SetStatsTarget(std::shared_ptr<RenderStatsRecord> t, bool strict, bool finish) override
  {
    target = std::move(t);
    strictValidation = strict;
    gpuFinishTiming = finish;
  }
  void SetErrorChecksEnabled(bool enabled) override { errorChecks = enabled; }
  BackendType GetBackendType() override { return BackendType::WebGPU; }
  std::string GetPlatformText() override { return "platform"; }
  RenderMemoryTotals GetMemoryTotals() override { return memory; }
  RenderReadbackFigures GetReadbackFigures() override { return readback; }
  void ListResources(std::vector<RenderResourceEntry>& out) override
  {
    ++listCalls;
    out.push_back({"resource " + std::to_string(listCalls), "2D", 16});
  }

  std::shared_ptr<RenderStatsRecord> target;
  bool strictValidation = false, gpuFinishTiming = false, errorChecks = true;
  RenderMemoryTotals memory;
  RenderReadbackFigures readback;
  int listCalls = 0;
};

TEST(RenderStats, ResetStateAndControlBits)
{
  RenderStats stats;
  EXPECT_EQ(stats.GetControl(), 8u);
  EXPECT_FALSE(stats.GetErrorChecksEnabled());
  stats.SetEnabled(true);
  stats.SetStrictValidation(true);
  stats.SetGpuFinishTiming(true);
  stats.SetErrorChecksEnabled(true);
  EXPECT_EQ(stats.GetControl(), 1u | 4u | 16u);
  stats.Reset();
  EXPECT_EQ(stats.GetControl(), 8u);
  EXPECT_EQ(stats.GetSnapshot()->frameNumber, 0u);
}

TEST(RenderStats, BeginFrameAppliesTheByteAndSwitchesTheTarget)
{
  RenderStats stats;
  FakeDiagnostics diag;
  stats.SetStrictValidation(true);
  EXPECT_EQ(stats.BeginFrame(diag), nullptr);
  EXPECT_TRUE(diag.strictValidation);
  EXPECT_FALSE(diag.errorChecks);
  EXPECT_EQ(diag.target, nullptr);

  stats.SetEnabled(true);
  EXPECT_EQ(diag.target, nullptr); // not at the call
  RenderStatsRecord* record = stats.BeginFrame(diag);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(diag.target.get(), record);
  record->drawCalls = 5;
  stats.PublishFrame(diag);
  EXPECT_EQ(stats.GetSnapshot()->drawCalls, 5u);

  stats.SetEnabled(false);
  EXPECT_NE(diag.target, nullptr);
  EXPECT_EQ(stats.BeginFrame(diag), nullptr);
  EXPECT_EQ(diag.target, nullptr);
}

TEST(RenderStats, EachResetFrameCountsIntoItsOwnRecord)
{
  RenderStats stats;
  FakeDiagnostics diag;
  stats.SetEnabled(true);
  stats.RequestReset();
  RenderStatsRecord* first = stats.BeginFrame(diag);
  first->drawCalls = 3;
  EXPECT_EQ(stats.GetControl() & 2u, 0u); // the request is consumed
  // The next frame begins before the first one's replay is done with its record.
  stats.RequestReset();
  RenderStatsRecord* second = stats.BeginFrame(diag);
  ASSERT_NE(first, second);
  first->drawCalls += 1; // the late replay of the first frame
  second->drawCalls = 7;
  stats.PublishFrame(diag);
  EXPECT_EQ(stats.GetSnapshot()->drawCalls, 4u);
  stats.PublishFrame(diag);
  EXPECT_EQ(stats.GetSnapshot()->drawCalls, 7u);
  EXPECT_EQ(stats.GetSnapshot()->frameNumber, 2u);
}

TEST(RenderStats, SnapshotsWhileOffCarryEverythingButTheRecord)
{
  RenderStats stats;
  FakeDiagnostics diag;
  diag.memory.textureCounts[3] = 2;
  diag.memory.textureBytes[3] = 4096;
  diag.memory.bufferCounts[1] = 1;
  diag.memory.bufferBytes[1] = 64;
  diag.readback.readbackRequests = 1;
  stats.BeginFrame(diag);
  stats.PublishFrame(diag);
  auto s = stats.GetSnapshot();
  EXPECT_FALSE(s->active);
  EXPECT_EQ(s->drawCalls, 0u);
  EXPECT_EQ(s->frameNumber, 1u);
  EXPECT_EQ(s->backendType, BackendType::WebGPU);
  EXPECT_EQ(s->platformText, "platform");
  EXPECT_GT(s->time, 0.0);

  std::map<std::string, uint64_t> bytes, counts;
  bytes["GPU Textures (2D)"] = 1;
  stats.AddGpuMemoryStats(bytes, counts);
  EXPECT_EQ(bytes["GPU Textures (2D)"], 4097u);
  EXPECT_EQ(counts["GPU Textures (2D)"], 2u);
  EXPECT_EQ(bytes["GPU Buffers (Vertex)"], 64u);
  EXPECT_EQ(bytes.count("GPU Textures (Cube)"), 0u);
  EXPECT_EQ(bytes.count("GPU Readback Staging"), 1u);
  EXPECT_EQ(bytes.count("Renderer Readback Results"), 1u);
  EXPECT_EQ(counts["Renderer Readback Requests"], 1u);
}

TEST(RenderStats, ResourceListAnswersFromTheFrameBefore)
{
  RenderStats stats;
  FakeDiagnostics diag;
  EXPECT_TRUE(stats.GetResourceList()->empty());
  EXPECT_TRUE(stats.GetResourceList()->empty()); // a second reader, same frame
  stats.PublishFrame(diag);
  EXPECT_EQ(diag.listCalls, 1);
  const auto list = stats.GetResourceList();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].name, "resource 1");
  stats.PublishFrame(diag);
  stats.PublishFrame(diag); // no request in between
  EXPECT_EQ(diag.listCalls, 2);
}

TEST(RenderStats, NullBackendMemoryTotals)
{
  RenderDeviceSettings settings;
  settings.deviceKind = BackendType::Null;
  BackendNull backend(settings);
  TextureDescription d;
  d.type = TextureType::Texture2D;
  d.format = PixelFormat::RGBA8888;
  d.width = d.height = 16;
  d.depth = d.layers = d.levelCount = 1;
  ResourceHandle t = backend.CreateTexture(d, PixelFormat::Unknown, nullptr, false, "t");
  ASSERT_TRUE(t.IsValid());
  BackendBaseDiagnostics diag(backend);
  RenderStats stats;
  stats.PublishFrame(diag);
  auto s = stats.GetSnapshot();
  EXPECT_EQ(s->backendType, BackendType::Null);
  EXPECT_EQ(s->memory.textureCounts[3], 1u);
  EXPECT_EQ(s->memory.textureBytes[3], 16u * 16u * 4u);
}

} // namespace
} // namespace ke::render
