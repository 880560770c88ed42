// The statistics service: control bits, one record per frame, snapshots, the memory
// report and the resource list.
#include "Render/PreRender/RenderStats.h"

#include "Render/Backend/Null/BackendNull.h"

#include <gtest/gtest.h>

#include <functional>

namespace ke::render {
namespace {

// Records what the statistics service pushes into a backend's diagnostics and hands back figures
// the test sets beforehand. Its fields are public so that a test can fill `memory` and `readback`
// before a publication and look at `target` and the flags after `BeginFrame`. Nothing is counted
// here except `ListResources` calls.
class FakeDiagnostics : public BackendDiagnostics
{
public:
  void SetStatsTarget(std::shared_ptr<RenderStatsRecord> t, bool strict, bool finish) override
  {
    // The fake shares ownership of the record, so a target stays readable here until the next
    // `SetStatsTarget` replaces it, even if the service has let go of it by then.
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
    // The call number goes into the name, so a list shows which call produced it: the first gives
    // "resource 1", the second "resource 2".
    out.push_back({"resource " + std::to_string(listCalls), "2D", 16});
  }

  std::shared_ptr<RenderStatsRecord> target;
  // `errorChecks` starts as true, the opposite of the service's reset state. A false value after
  // `BeginFrame` therefore proves that the service passed its setting on.
  bool strictValidation = false, gpuFinishTiming = false, errorChecks = true;
  RenderMemoryTotals memory;
  RenderReadbackFigures readback;
  int listCalls = 0;
};

TEST(RenderStats, ResetStateAndControlBits)
{
  RenderStats stats;
  // Bit 8 is inverted: it is set while error checks are off, so the reset state is 8 and not 0.
  EXPECT_EQ(stats.GetControl(), 8u);
  EXPECT_FALSE(stats.GetErrorChecksEnabled());
  stats.SetEnabled(true);
  stats.SetStrictValidation(true);
  stats.SetGpuFinishTiming(true);
  stats.SetErrorChecksEnabled(true);
  // Three switches add 1, 4 and 16, while turning error checks on removes 8, which gives 21. Bit 2
  // is absent because no reset was requested.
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
  // With statistics off there is no record to count into, but the validation and error check
  // settings are still handed to the diagnostics. They don't depend on the enabled switch.
  EXPECT_EQ(stats.BeginFrame(diag), nullptr);
  EXPECT_TRUE(diag.strictValidation);
  EXPECT_FALSE(diag.errorChecks);
  EXPECT_EQ(diag.target, nullptr);

  stats.SetEnabled(true);
  EXPECT_EQ(diag.target, nullptr); // not at the call
  RenderStatsRecord* record = stats.BeginFrame(diag);
  ASSERT_NE(record, nullptr);
  // The caller and the backend must write to the same object. If they held two copies, counts made
  // during replay would miss the record that gets published.
  EXPECT_EQ(diag.target.get(), record);
  record->drawCalls = 5;
  stats.PublishFrame(diag);
  EXPECT_EQ(stats.GetSnapshot()->drawCalls, 5u);

  stats.SetEnabled(false);
  // Switching off waits for the frame boundary just as switching on does. A frame already under
  // way keeps its record, and the next `BeginFrame` takes the target away.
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
  // The reset request made before this call gives the frame a fresh record. The raw pointer is
  // used again after the next `BeginFrame`, so the service has to keep the record alive until it
  // is published.
  RenderStatsRecord* first = stats.BeginFrame(diag);
  first->drawCalls = 3;
  EXPECT_EQ(stats.GetControl() & 2u, 0u); // the request is consumed
  // The next frame begins before the first one's replay is done with its record.
  stats.RequestReset();
  RenderStatsRecord* second = stats.BeginFrame(diag);
  // Two different addresses are the point of the test: with one shared record, the second frame's
  // reset would wipe the 3 draws that the first frame still has to publish.
  ASSERT_NE(first, second);
  first->drawCalls += 1; // the late replay of the first frame
  second->drawCalls = 7;
  stats.PublishFrame(diag);
  // Publications follow the order in which the frames began. The first one takes the older record
  // with 3 + 1 = 4 draws, although the newer record already holds 7, and the second one takes the
  // 7.
  EXPECT_EQ(stats.GetSnapshot()->drawCalls, 4u);
  stats.PublishFrame(diag);
  EXPECT_EQ(stats.GetSnapshot()->drawCalls, 7u);
  EXPECT_EQ(stats.GetSnapshot()->frameNumber, 2u);
}

TEST(RenderStats, SnapshotsWhileOffCarryEverythingButTheRecord)
{
  RenderStats stats;
  FakeDiagnostics diag;
  // Slot 3 of the texture arrays is reported as "GPU Textures (2D)" and slot 1 of the buffer
  // arrays as "GPU Buffers (Vertex)". The other slots keep their defaults, so that missing rows
  // can be checked too.
  diag.memory.textureCounts[3] = 2;
  diag.memory.textureBytes[3] = 4096;
  diag.memory.bufferCounts[1] = 1;
  diag.memory.bufferBytes[1] = 64;
  diag.readback.readbackRequests = 1;
  // Statistics are off, so this returns null and the snapshot below has no record behind it:
  // `active` is false and the draw count is 0, while frame number, backend, platform text and time
  // are still filled in.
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
  // A value is already in the map to show that the report adds to what it finds: 1 + 4096 = 4097.
  // The count had no entry, so it becomes plain 2.
  bytes["GPU Textures (2D)"] = 1;
  stats.AddGpuMemoryStats(bytes, counts);
  EXPECT_EQ(bytes["GPU Textures (2D)"], 4097u);
  EXPECT_EQ(counts["GPU Textures (2D)"], 2u);
  EXPECT_EQ(bytes["GPU Buffers (Vertex)"], 64u);
  // An unused texture kind gets no row at all. The check goes through `count`, because
  // `operator[]` would insert the missing key and hide the difference between absent and zero.
  EXPECT_EQ(bytes.count("GPU Textures (Cube)"), 0u);
  // The two readback byte rows are present although the fake sets nothing but the request count,
  // so unlike texture kinds they aren't left out when there is nothing to report.
  EXPECT_EQ(bytes.count("GPU Readback Staging"), 1u);
  EXPECT_EQ(bytes.count("Renderer Readback Results"), 1u);
  EXPECT_EQ(counts["Renderer Readback Requests"], 1u);
}

TEST(RenderStats, ResourceListAnswersFromTheFrameBefore)
{
  RenderStats stats;
  FakeDiagnostics diag;
  // Reading the list also asks for a new one. Nothing has been published yet, so the answer is an
  // empty list and not a null pointer, and the request waits for the next publication.
  EXPECT_TRUE(stats.GetResourceList()->empty());
  EXPECT_TRUE(stats.GetResourceList()->empty()); // a second reader, same frame
  stats.PublishFrame(diag);
  // Two readers asked, yet the backend was queried once. Requests made between two publications
  // merge into one, which keeps a possibly long listing from being repeated per reader.
  EXPECT_EQ(diag.listCalls, 1);
  // This read returns the list built by the publication above and at the same time places the
  // request that the next publication answers.
  const auto list = stats.GetResourceList();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].name, "resource 1");
  stats.PublishFrame(diag);
  stats.PublishFrame(diag); // no request in between
  // The second publication serves the request from the read above and brings the calls to 2. The
  // third finds no request and leaves the count there, so unread lists cost nothing.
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
  // A single level, layer and depth slice keep the expected size to one product, with no smaller
  // levels to add.
  d.depth = d.layers = d.levelCount = 1;
  ResourceHandle t = backend.CreateTexture(d, PixelFormat::Unknown, nullptr, false, "t");
  ASSERT_TRUE(t.IsValid());
  // The texture exists before the diagnostics do and is still counted below. Memory figures are
  // totals of what is alive, not growth since a starting point like the per-frame counters.
  BackendBaseDiagnostics diag(backend);
  RenderStats stats;
  stats.PublishFrame(diag);
  auto s = stats.GetSnapshot();
  EXPECT_EQ(s->backendType, BackendType::Null);
  EXPECT_EQ(s->memory.textureCounts[3], 1u);
  // 16 by 16 texels at 4 bytes each make 1024 bytes, reported in the same slot 3 that holds 2D
  // textures.
  EXPECT_EQ(s->memory.textureBytes[3], 16u * 16u * 4u);
}

// A Null backend that exposes a statistics block the test writes.
class CountingBackend : public BackendNull
{
public:
  explicit CountingBackend(const RenderDeviceSettings& s) : BackendNull(s) {}
  // Returns the address of the live block, not a copy, so whatever a test writes to `block` is
  // what the diagnostics see at their next read. The backend therefore has to outlive the
  // diagnostics built on it.
  const BackendFrameStats* CountedFrameStats() override { return &block; }
  BackendFrameStats block;
};

RenderDeviceSettings NullSettings()
{
  RenderDeviceSettings settings;
  settings.deviceKind = BackendType::Null;
  return settings;
}

// Every figure of the block that a profile row shows reaches the published record, as
// the growth since the frame before.
TEST(RenderStats, EveryBlockFigureReachesTheSnapshot)
{
  using Block = BackendFrameStats;
  using Rec = RenderStatsRecord;
  // One figure to follow from block to record. `work` makes it grow by 3 and may run several
  // times, and `read` fetches it from the record as a double, so that counts and milliseconds
  // share one comparison; 3 is exact in both.
  struct Row
  {
    const char* name;
    std::function<void(Block&)> work;
    std::function<double(const Rec&)> read;
  };
  // Two rows read the same field: queries counted while recording and GL constant binds both end
  // up in `shaderConstantQueries`. Each row runs on its own backend, so the two sources are tested
  // apart and don't add up here. A new block figure needs a row here to be covered.
  const Row rows[] = {
      {"draw calls", [](Block& b) { b.drawCalls += 3; }, [](const Rec& r) { return r.drawCalls; }},
      {"pipeline switches", [](Block& b) { b.pipelineSwitches += 3; }, [](const Rec& r) { return r.pipelineSwitches; }},
      {"texture bindings", [](Block& b) { b.textureBindings += 3; }, [](const Rec& r) { return r.textureBindings; }},
      {"sampler bindings", [](Block& b) { b.samplerBindings += 3; }, [](const Rec& r) { return r.samplerBindings; }},
      {"uniform buffer bindings", [](Block& b) { b.uniformBufferBindings += 3; },
       [](const Rec& r) { return r.uniformBufferBindings; }},
      {"recorded constant queries", [](Block& b) { b.recordingConstantQueries += 3; },
       [](const Rec& r) { return r.shaderConstantQueries; }},
      {"GL constant binds", [](Block& b) { b.constantBindings += 3; }, [](const Rec& r) { return r.shaderConstantQueries; }},
      {"pending polls", [](Block& b) { b.pendingFencePolls += 3; }, [](const Rec& r) { return r.completionCounts[4]; }},
      {"event processing", [](Block& b) { b.eventProcessingMilliseconds += 3; },
       [](const Rec& r) { return r.completionTimings[2]; }},
      {"operation kind count", [](Block& b) { b.operationKindCounts[3] += 3; },
       [](const Rec& r) { return r.operationCounts[3]; }},
      {"operation kind time", [](Block& b) { b.operationKindMilliseconds[0] += 3; },
       [](const Rec& r) { return r.operationTimings[0]; }},
      {"stage CPU time", [](Block& b) { b.drawStageMilliseconds[21] += 3; },
       [](const Rec& r) { return r.stageCpuTimings[21]; }},
      {"stage GPU time", [](Block& b) { b.slotMilliseconds[22] += 3; }, [](const Rec& r) { return r.stageGpuTimings[22]; }},
      {"GPU frame total", [](Block& b) { b.gpuFrameMilliseconds += 3; }, [](const Rec& r) { return r.gpuFrameTotal; }},
      {"timed frames", [](Block& b) { b.timedFrames += 3; }, [](const Rec& r) { return r.gpuTimedFrames; }},
      {"vertex input", [](Block& b) { b.vertexInputMilliseconds += 3; }, [](const Rec& r) { return r.vertexInputBinding; }},
      {"native draws", [](Block& b) { b.nativeDrawMilliseconds += 3; }, [](const Rec& r) { return r.nativeDrawWrappers; }},
      {"frame submit", [](Block& b) { b.frameSubmitMilliseconds += 3; }, [](const Rec& r) { return r.frameSubmit; }},
      {"constant upload", [](Block& b) { b.constantUploadMilliseconds += 3; }, [](const Rec& r) { return r.constantUpload; }},
      {"constant packing", [](Block& b) { b.constantPackingMilliseconds += 3; },
       [](const Rec& r) { return r.constantPacking; }},
      {"constant snapshot bytes", [](Block& b) { b.constantSnapshotBytes += 3; },
       [](const Rec& r) { return r.constantSnapshotBytes; }},
      {"constant padding", [](Block& b) { b.constantAlignmentPadding += 3; },
       [](const Rec& r) { return r.constantAlignmentPadding; }},
      {"constant growths", [](Block& b) { b.constantStagingGrowths += 3; },
       [](const Rec& r) { return r.constantStagingGrowths; }},
      {"resolved queries", [](Block& b) { b.recordingResolvedConstantQueries += 3; },
       [](const Rec& r) { return r.resolvedConstantQueries; }},
      {"named queries", [](Block& b) { b.recordingNamedConstantQueries += 3; },
       [](const Rec& r) { return r.namedConstantQueries; }},
      {"binding plans", [](Block& b) { b.recordingConstantBindingPlans += 3; },
       [](const Rec& r) { return r.constantBindingPlans; }},
      {"error queries", [](Block& b) { b.errorQueries += 3; }, [](const Rec& r) { return r.glGetErrorCalls; }},
      {"strict replays", [](Block& b) { b.strictValidationReplays += 3; },
       [](const Rec& r) { return r.strictValidationReplays; }},
      {"buffer upload by kind", [](Block& b) { ReplayStatistics::CountBufferUpload(b, 3, "ubo", 3); },
       [](const Rec& r) { return r.bufferWritesByKind[3].bytes; }},
      {"buffer upload by name",
       [](Block& b) {
         // Two uploads under one name must merge into one entry: 2 + 1 = 3 bytes. A later upload
         // that replaced the earlier one would leave 1.
         ReplayStatistics::CountBufferUpload(b, 1, "vb", 2);
         ReplayStatistics::CountBufferUpload(b, 1, "vb", 1);
       },
       [](const Rec& r) { return r.bufferWritesByResource.count("vb") ? r.bufferWritesByResource.at("vb").bytes : 0; }},
      {"buffer upload time by name", [](Block& b) { ReplayStatistics::CountBufferUpload(b, 1, "vb", 1, 3.0); },
       [](const Rec& r) { return r.bufferWritesByResource.count("vb") ? r.bufferWritesByResource.at("vb").cpuMs : 0; }},
      {"buffer orphans by name", [](Block& b) { UploadStats::EntryForName(b.bufferUploads, "vb").orphans += 3; },
       [](const Rec& r) {
         // `at` throws for a missing key, so presence is tested first. That matters in the idle
         // second frame, where the map may have no entry for a name without activity; absent then
         // reads as 0.
         return r.bufferWritesByResource.count("vb") ? double(r.bufferWritesByResource.at("vb").orphans) : 0.0;
       }},
      {"texture upload by name", [](Block& b) { ReplayStatistics::CountTextureUpload(b, "albedo", 3); },
       [](const Rec& r) {
         return r.textureWritesByResource.count("albedo") ? r.textureWritesByResource.at("albedo").bytes : 0;
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new backend for each row starts with an untouched block, so a figure written by one row
    // can't leak into the next.
    CountingBackend backend(NullSettings());
    row.work(backend.block); // before the diagnostics exist: belongs to no frame
    BackendBaseDiagnostics diag(backend);
    RenderStats stats;
    stats.SetEnabled(true);
    stats.BeginFrame(diag);
    row.work(backend.block);
    stats.PublishFrame(diag);
    // The block holds 6 by now, 3 from before the diagnostics existed and 3 from this frame.
    // Reading 3 proves that the diagnostics took the earlier value as their starting point.
    EXPECT_EQ(row.read(*stats.GetSnapshot()), 3.0);
    stats.BeginFrame(diag);
    stats.PublishFrame(diag); // nothing happened in this frame
    // Still 6 in the block, but no growth since the last publication. A result of 3 would mean
    // that the reused record or the starting point wasn't renewed between frames.
    EXPECT_EQ(row.read(*stats.GetSnapshot()), 0.0);
  }
}

// The frame's pass and scope records are copied as the replay left them, and only for a
// frame that was replayed since the previous publication.
TEST(RenderStats, FrameRecordsComeFromTheReplayedFrame)
{
  CountingBackend backend(NullSettings());
  BackendBaseDiagnostics diag(backend);
  RenderStats stats;
  stats.SetEnabled(true);
  BackendFrameStats& b = backend.block;

  stats.BeginFrame(diag);
  // The records are started afresh and `replayAttempts` is raised by hand, in place of a real
  // replay. The growth of that counter is what marks the block's records as belonging to this
  // frame.
  ReplayStatistics::StartFrameRecords(b);
  ++b.replayAttempts;
  ReplayStatistics::AddRegionDraws(b, 2); // no scope open
  RecordedTimingScope open;
  open.opens = 1;
  open.scopeId = 5;
  open.scopeValue = -3;
  // One open and no close leaves the scope open for the rest of the frame. The 2 draws counted
  // before it become `unscopedDraws`, and the 4 after it belong to the scope.
  ReplayStatistics::ApplyTimingScope(b, open);
  ReplayStatistics::AddRegionDraws(b, 4);
  ReplayStatistics::CountTargetPass(b, 9, "Main", 640, 480, 2, 5);
  // The same target follows itself, so no new pass begins: the entry goes to 2 packets and 2 + 1 =
  // 3 ranges, and `drawTargetRuns` stays at 1.
  ReplayStatistics::CountTargetPass(b, 9, "Main", 640, 480, 1, 5);
  b.lastTimedFrame = 7;
  b.gpuTimingsValid = 1;
  stats.PublishFrame(diag);
  auto s = stats.GetSnapshot();
  ASSERT_EQ(s->passes.size(), 1u);
  EXPECT_EQ(s->passes[0].name, "Main");
  EXPECT_EQ(s->passes[0].packets, 2u);
  EXPECT_EQ(s->passes[0].ranges, 3u);
  EXPECT_EQ(s->drawTargetRuns, 1u);
  ASSERT_EQ(s->explicitPasses.size(), 1u);
  EXPECT_EQ(s->explicitPasses[0].renderStage, 5u);
  EXPECT_EQ(s->explicitPasses[0].ordinal, -3);
  EXPECT_EQ(s->explicitPasses[0].draws, 4u);
  // A scope that was never closed is published all the same, but marked as incomplete and counted
  // in `openPasses`, so its figures aren't taken for a finished pass.
  EXPECT_FALSE(s->explicitPasses[0].complete);
  EXPECT_EQ(s->openPasses, 1u);
  EXPECT_EQ(s->explicitPassCount, 1u);
  EXPECT_EQ(s->unscopedDraws, 2u);
  EXPECT_EQ(s->gpuTimedFrame, 7u);
  EXPECT_TRUE(s->gpuTimingAvailable);

  stats.BeginFrame(diag); // no replay in this frame: its records are not the frame's
  stats.PublishFrame(diag);
  s = stats.GetSnapshot();
  // The block still holds "Main" and the open scope from the frame before. Without the check on
  // `replayAttempts`, they would be published a second time here.
  EXPECT_TRUE(s->passes.empty());
  EXPECT_TRUE(s->explicitPasses.empty());

  stats.BeginFrame(diag);
  ReplayStatistics::StartFrameRecords(b);
  ++b.replayAttempts;
  stats.PublishFrame(diag);
  s = stats.GetSnapshot();
  EXPECT_TRUE(s->passes.empty());
  // The scope left open in the first frame must not carry over: starting new records also drops
  // the stack of open scopes, or later draws would be credited to a scope of an old frame.
  EXPECT_EQ(s->openPasses, 0u);
}

// Past the record bound a scope has no record: its draws and its close leave the last
// recorded scope alone.
TEST(RenderStats, ScopesPastTheBoundDoNotTouchOlderRecords)
{
  BackendFrameStats b;
  // `close` keeps its default values, and applied after an open it ends that scope. `open` differs
  // from it by its `opens` count.
  RecordedTimingScope open, close;
  open.opens = 1;
  // Opening and closing in turn gives a row of siblings with no nesting. The record list is
  // exactly full afterwards, and no scope is open.
  for (uint32_t i = 0; i < kMaxTimingScopeRecords; ++i) {
    ReplayStatistics::ApplyTimingScope(b, open);
    ReplayStatistics::ApplyTimingScope(b, close);
  }
  ReplayStatistics::ApplyTimingScope(b, open); // the outer scope that stays open
  ASSERT_EQ(b.scopes.size(), kMaxTimingScopeRecords);
  // The last record was closed properly in the loop, so a stray second close would go unnoticed.
  // Setting the flag back to 0 makes such a close visible below.
  b.scopes.back().closed = 0;
  ReplayStatistics::AddRegionDraws(b, 5);
  ReplayStatistics::ApplyTimingScope(b, close);
  // The 5 draws belong to the scope without a record. Zero here shows that they weren't credited
  // to the last record merely because it is at the end of the list.
  EXPECT_EQ(b.scopes.back().draws, 0u);
  EXPECT_EQ(b.scopes.back().closed, 0u);
  // The opened count goes on past the bound, one higher than the number of records, so a reader
  // can tell that scopes are missing from the list.
  EXPECT_EQ(b.scopesOpened, kMaxTimingScopeRecords + 1);
}

} // namespace
} // namespace ke::render
