// Captured draws per second: 1024 draws per frame through the recorder and the installed
// draw capture, each with a vertex and an index stream, a 4x4 matrix and a colour as plain
// constants, one texture, and a 96-byte constant block. Arg 0: every draw's block has
// its own logical key (a new snapshot each); arg 1: all share one key (snapshot reused).
// The frame is published and its result applied, so records are reused frame to frame.
#include "BenchLoop.h"
#include "Render/Backend/Common/DrawCapture.h"

#include <benchmark/benchmark.h>

#include <cstring>

namespace {

using namespace ke::render;

// Measures draw capture with small fakes standing in for the resources, the constants and the
// backend. Each iteration admits and begins a frame, records the same DrawArguments 1,024 times
// with only the draw number in Constants moving on, then publishes the frame and applies its
// result. Constants derives its values and block keys from that draw number, while Resources
// answers from one shared table and layout. Loop notes the draw count at replay, and the benchmark
// stops with an error if it is not kDraws.
constexpr uint32_t kDraws = 1024;

// Counts the draws of each frame it replays.
class Loop : public bench::LoopBackend
{
public:
  uint64_t mLastDraws = 0;

protected:
  // LoopBackend calls this just before it resets the recording, so the count has to be copied out
  // here.
  void OnReplay(const FrameRecording& frame) override { mLastDraws = frame.mDrawsInUse; }
};

using bench::AliveTable;

// Handles keep the id and serial they were asked for and share one AliveTable, which accepts every
// AddRef and always reports itself alive. The pipeline handle is ignored: whichever is passed, the
// one layout comes back, so it must be set before the first draw is recorded.
class Resources : public RenderResourceInfo
{
public:
  ResourceHandle AcquireBufferHandle(ResourceIdPair p) override { return {p.id, p.serial, table}; }
  ResourceHandle AcquireTextureHandle(ResourceIdPair p) override { return {p.id, p.serial, table}; }
  ResourceHandle AcquireSamplerHandle(ResourceIdPair p) override { return {p.id, p.serial, table}; }
  std::shared_ptr<const PipelineLayout> GetPipelineLayout(const ResourceHandle&) override { return layout; }
  std::shared_ptr<AliveTable> table = std::make_shared<AliveTable>();
  std::shared_ptr<const PipelineLayout> layout;
};

class Constants : public ShaderConstantSource
{
public:
  bool GetShaderConstant(const PipelineConstant& c, uint32_t type, int32_t count, uint8_t& implicitState,
                         void* destination) override
  {
    implicitState = 0;
    if (type == kShaderDataTypeTexture) {
      // A texture constant fills four 64-bit words, 32 bytes, with the same values for every draw.
      const uint64_t words[4] = {(uint64_t(1) << 32) | 7, 70, (uint64_t(1) << 32) | 8, 80};
      std::memcpy(destination, words, 32);
      return true;
    }
    // memset keeps only the low byte of the sum, so the values repeat every 256 draws. For h_tint,
    // at offset 64, draw 200 gives 264, and each byte becomes 8.
    std::memset(destination, int(c.offset + draw), size_t(count) * ConstantTypeSize(type));
    return true;
  }
  bool AllocateConstantBlock(uint32_t, uint32_t, uint32_t, bool&, ResourceIdPair&, uint32_t&) override { return false; }
  void GetBindingPlan(std::shared_ptr<const ConstantBindingPlan>& plan, const std::shared_ptr<const PipelineLayout>&,
                      bool& builtNow) override
  {
    plan.reset();
    builtNow = false;
  }
  bool GetBlockKey(uint32_t, uint32_t, uint64_t& key, uint32_t& detail) override
  {
    // Unshared keys run from 1 to 1,024 and start again at 1 in the next frame.
    key = shared ? 1 : draw + 1;
    detail = 0;
    return true;
  }
  bool IsPerObjectConstant(const PipelineConstant&) override { return false; }
  uint32_t draw = 0;
  bool shared = false;
};

void BM_CapturedDraws(benchmark::State& state)
{
  FrameDrawRecording capture;
  SetDrawCaptureService(&capture);
  Resources resources;
  auto layout = std::make_shared<PipelineLayout>();
  // The last three entries lie in the 96-byte block: a 64-byte matrix at 0, a colour at 64 and
  // h_time at 80.
  layout->constants = {{"h_model", 25, 1, 0, 0, 1},
                       {"colour", 16, 1, 0, 0, 1},
                       {"albedo", kShaderDataTypeTexture, 1, 0, 0, 1},
                       {"h_view", 25, 1, 0, 0, 0},
                       {"h_tint", 16, 1, 64, 0, 0},
                       {"h_time", 13, 1, 80, 0, 0}};
  layout->blocks = {{"Frame", 96, 1, 1, kConstantUpdateFrame, {3, 4, 5}}};
  resources.layout = layout;
  Constants constants;
  constants.shared = state.range(0) != 0;
  const ResourceHandle pipeline((uint64_t(1) << 32) | 1, 10, resources.table);
  VertexAttribute attributes[2] = {{VertexSemantic(1), GfxVertexComponentFormat(3), 0, 0},
                                   {VertexSemantic(2), GfxVertexComponentFormat(3), 12, 0}};
  const StreamDescription vertices{{(uint64_t(1) << 32) | 2, 20}, 0, attributes, 2, 24, 0, 0};
  const StreamDescription indices{{(uint64_t(1) << 32) | 3, 30}, 0, attributes, 1, 4, 0, 0};
  const DrawRange range{0, 36, 0, 0, 0};
  DrawArguments draw;
  draw.pipeline = &pipeline;
  draw.provider = &constants;
  draw.indexStream = &indices;
  draw.vertexStreams = &vertices;
  draw.streamCount = 1;
  draw.ranges = &range;
  draw.rangeCount = 1;
  draw.countStatistics = true;

  FrameRecorder recorder;
  Loop backend;
  uint64_t frame = 1;
  for (auto _ : state) {
    ++frame;
    if (!recorder.AdmitFrame(&backend, frame, frame + 1, frame + 2) || !recorder.BeginFrame(frame, frame + 1, frame + 2))
      return state.SkipWithError("a frame was refused");
    for (uint32_t d = 0; d < kDraws; ++d) {
      // Set before RecordDraw, because the provider computes both constants and block key from it.
      constants.draw = d;
      if (!recorder.RecordDraw(&resources, draw, false, {})) return state.SkipWithError("a draw was dropped");
    }
    if (!recorder.PublishFrame(backend) || !FrameBuilder::Apply(recorder, &backend, frame + 1, frame + 2))
      return state.SkipWithError("publication failed");
    if (backend.mLastDraws != kDraws) return state.SkipWithError("the frame lost draws");
  }
  SetDrawCaptureService(nullptr);
  state.SetItemsProcessed(int64_t(state.iterations()) * kDraws);
}

BENCHMARK(BM_CapturedDraws)->Arg(0)->Arg(1);

} // namespace
