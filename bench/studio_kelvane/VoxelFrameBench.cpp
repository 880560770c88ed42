// The voxel world's frame on the Null backend with a frame recording. BM_VoxelWorldFrame:
// the world's hooks for one frame and one view (BeginFrame, PreUpdate, EarlyUpdate,
// Update with the scene update's camera hand-over, scan and load phases, LateUpdate, the frame skip,
// RenderObjs with the collect phase, two cascade passes and the colour pass recorded, and
// EndFrame) over a generated KEVV world of two cells with 944 timelines. Its figures go beside the
// 16.7 ms of a 60 Hz frame, the object's 0.1 s render guard and the empty-world frame of
// bench_studio_app (BM_EmptyStudioFrame). BM_UpdateProfiling and the two settings passes
// are timed per call beside their 0.5 ms guards.
//   build/release/bench/bench_studio_kelvane --benchmark_filter='Voxel|Update'
//     --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
#include "RecordingWorld.h"

#include "Core/Script/FrameTime.h"
#include "Core/Text/CommandLine.h"
#include "Studio/Kelvane/VoxelFirstScene.h"
#include "game_core/KmProjCore.h"
#include "game_volume/kmVolumePlotterHead.h"
#include "kmRendScene/Tests/KevvTestWorld.h"
#include "kmRendScene/kmRendTimelineFile.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>

using namespace kelvanebench;

namespace {

constexpr int32_t kCell = 1 << 16;
constexpr int32_t kCells = 2;

void EnsureHeads()
{
  KmPlotterHeadSet& heads = KmGetProjCore()->mHeads;
  while (heads.mCount < 4) {
    heads.mHeads[heads.mCount] = new _KmVPlotterHead(heads.mCount);
    ++heads.mCount;
  }
}

// A client world over the recording world's pre-render, with one KEVV entity: levels 15
// to 12 over one 8 m cell, the finest level over its middle, 100 gelms per state.
struct VoxelFrameWorld
{
  World& recording = TheWorld();
  // The detail level gives the handed-over camera the LOD factor 256 of the renderer's own
  // fixtures, so that about a thousand R-atoms load around it.
  CommandLine commandLine{"-client-vram-mb 256 -kevvrend-detail 102400", "/bin/bench"};
  std::unique_ptr<studio::VoxelFirstScene> scene;
  std::vector<std::unique_ptr<KERendVolume::_StreamRec>> streams;
  uint32_t timelines = 0;
  bool ok = false;
  const char* failure = "no recording world";

  VoxelFrameWorld()
  {
    if (!recording.ok) return;
    EnsureHeads();
    studio::VoxelWorldSetup setup;
    setup.nullBackend = true;
    // The world's VRAM budget.
    setup.commandLine = &commandLine;
    scene = std::make_unique<studio::VoxelFirstScene>(true, false, setup);
    studio::VPuzzleObject& object = *scene->voxelObject;
    object.material = recording.object.material;
    // The world's textures and geometry buffer for RGBA tsegms, as after the server's info.
    scene->AllocVRAMResources(false, 0);
    failure = "no VRAM";
    if (!scene->IsVRAMAllocated()) return;
    recording.backend->ServiceResources(); // the textures' device side

    KERendVolume::KEVVRendererWithCD& r = KERendVolume::KevvRenderer();
    kevvtest::TuneLod(r);
    // Two cells side by side along +x, one stream file and entity each (a file's
    // timelines block holds at most 512 records).
    for (int32_t cell = 0; cell < kCells; ++cell) {
      std::vector<kevvwrite::Timeline> tls;
      for (int32_t sdp = 12; sdp <= 15; ++sdp) {
        const int32_t n = 1 << (16 - sdp);
        for (int32_t x = 0; x < n; ++x)
          for (int32_t y = 0; y < std::max(1, n / 2); ++y)
            for (int32_t z = 0; z < n; ++z) {
              if (sdp == 12 && (x < 5 || x >= 11 || y < 2 || y >= 7 || z < 5 || z >= 11)) continue;
              kevvwrite::Timeline t;
              t.x = x + cell * n, t.y = y, t.z = z, t.level = int8_t(sdp - 13);
              kevvwrite::State st;
              st.begin = 0, st.end = 1000;
              st.res = 32, st.bits = 8, st.format = 0;
              st.tsegms.assign(size_t(32) * 32, uint8_t(x + y));
              for (uint32_t i = 0; i < 100; ++i) st.gelms.push_back(uint64_t(i + 1) << 40);
              t.states.push_back(std::move(st));
              tls.push_back(std::move(t));
            }
      }
      timelines += uint32_t(tls.size());
      const std::string path = recording.dir + "world" + std::to_string(cell) + ".kevv";
      {
        std::ofstream out(path, std::ios::binary);
        const std::string bytes = kevvwrite::Placement1File(tls, KERendVolume::TIMING_US, 1000);
        out.write(bytes.data(), std::streamsize(bytes.size()));
      }
      streams.push_back(std::make_unique<KERendVolume::_StreamRec>());
      KERendVolume::_StreamRec& stream = *streams.back();
      failure = "a KEVV file does not open";
      if (KERendVolume::OpenFile(stream, path.c_str(), KERendVolume::STREAM_READ_FILE, 0, 0) != 0) return;
      failure = "a KEVV file's header does not load";
      if (KERendVolume::_LoadFileHeader(stream, 0, 0) != 0) return;
      const int32_t x0 = cell * kCell;
      const int32_t source = kevvtest::AddTimelineSource(r, stream, {x0, 0, 0, x0 + kCell, kCell, kCell}, -1, 2);
      KERendVolume::_Entity* e = r.GetEntity(r.CreateEntity(source, 16));
      failure = "no entity";
      if (!e) return;
      e->SetAabb({{x0, 0, 0}, {x0 + kCell, kCell, kCell}});
    }
    // The renderer draws its own data here, not what a server lists for it.
    r.clientStreaming = 0;
    r.activeClientMask = 1;
    r.clientIds[0] = KERendVolume::_KEVVRenderer::kLocalClientId;
    r.clientCameras[0] = kevvtest::Camera(kCell / 2, kCell / 4, kCell / 2, true, 256);
    r.clientCameras[0].localCamera = 1;
    r.clientCameras[0].drawing = 1;
    KERendVolume::RenderContext().pbrMode = 0;
    KERendVolume::RenderContext().raGroupingMode = 0;
    // The studio's view: from the cell's middle along +x, in metres.
    studio::ViewRecord& view = PreRender::Get().viewStack.back()[0];
    view.viewportWidth = 1280;
    view.viewportHeight = 720;
    view.eye = TMatrix4<float>::LookAt({4.0f, 2.0f, 4.0f}, {8.0f, 2.0f, 4.0f}, {0.0f, 1.0f, 0.0f}).GetInverted();
    view.projPersp = TMatrix4<float>::Perspective(60.0f, 16.0f / 9.0f, 0.1f, 100.0f);
    // Two cascades, each with a target of its own.
    PreRender::Get().SetStateFlags(2);
    scene->SetShadowViewCounts(2, 0);
    object.shadowTargets = {&cascadeTargets[0], &cascadeTargets[1]};
    ok = true;
  }
  ~VoxelFrameWorld()
  {
    PreRender::Get().ClearStateFlags(2);
    scene.reset();
    KERendVolume::KevvRenderer().RemoveAllEntities();
  }

  void DescribeCascades(uint64_t frame)
  {
    for (uint32_t i = 0; i < 2; ++i) {
      TMatrix4<float> projection; // an orthographic box of 16 m around the cell
      const float s = 1.0f / (8.0f * float(i + 1));
      projection.row[0] = {s, 0, 0, 0};
      projection.row[1] = {0, s, 0, 0};
      projection.row[2] = {0, 0, -s, 0};
      projection.row[3] = {-4.0f * s, -4.0f * s, 0, 1};
      scene->SetShadowViewFromMatrices(frame, i, projection, TMatrix4<float>(), 1024, 1.0f);
    }
  }

  void Frame()
  {
    Time& time = Time::Get();
    ++time.mAppFrame;
    recording.NewFrame();
    DescribeCascades(time.mAppFrame);
    scene->BeginFrame();
    scene->PreUpdate();
    scene->EarlyUpdate();
    scene->Update();
    scene->LateUpdate();
    scene->SetVoxelObjectFrameSkip(1);
    scene->RenderObjs();
    scene->EndFrame();
  }

  RenderTargetInfo cascadeTargets[2];
};

VoxelFrameWorld& TheFrameWorld()
{
  static VoxelFrameWorld w;
  return w;
}

void BM_VoxelWorldFrame(benchmark::State& state)
{
  VoxelFrameWorld& w = TheFrameWorld();
  if (!w.ok) return state.SkipWithError(w.failure);
  KERendVolume::KEVVRendererWithCD& r = KERendVolume::KevvRenderer();
  // Warm: the scan and load phases bring the world's R-atoms in over the first frames.
  for (int i = 0; i < 60; ++i) w.Frame();
  studio::VPuzzleObject& object = *w.scene->voxelObject;
  // The measured frames scan, load, collect and draw the R-atoms in view in the three
  // passes, with the camera the scene update hands to the renderer from the studio view.
  const uint64_t framesBefore = object.rendererFrame, drawsBefore = r.drawPhaseStats.raDraws;
  for (auto _ : state) w.Frame();
  const uint64_t frames = object.rendererFrame - framesBefore;
  const double atomsPerFrame = double(r.drawPhaseStats.raDraws - drawsBefore) / double(std::max<uint64_t>(frames, 1));
  if (frames != uint64_t(state.iterations())) return state.SkipWithError("not one renderer frame per iteration");
  if (object.renderedPasses.size() != 3) return state.SkipWithError("not two cascades and the colour pass each frame");
  if (r.loadedNodes < 100) return state.SkipWithError("the world's R-atoms did not load");
  state.counters["ratoms_loaded"] = double(r.loadedNodes);
  state.counters["ratoms_drawn_per_frame"] = atomsPerFrame;
  state.counters["timelines"] = double(w.timelines);
  state.counters["frame_budget_ms"] = 16.7;
  state.counters["render_guard_ms"] = 100.0;
  // What the drawn-pass record holds after the run: one frame's passes, whatever its length.
  state.counters["pass_record_bytes"] =
      double(object.renderedPasses.capacity() * sizeof(studio::VPuzzleObject::DrawnPass));
}
BENCHMARK(BM_VoxelWorldFrame)->Unit(benchmark::kMicrosecond);

// Per-call time of one world step against its guard.
template <typename TStep> void TimeAgainstGuard(benchmark::State& state, TStep step, double guardMs)
{
  VoxelFrameWorld& w = TheFrameWorld();
  if (!w.ok) return state.SkipWithError(w.failure);
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) step(w);
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() / double(state.iterations());
  state.counters["guard_ms"] = guardMs;
  state.counters["share_of_guard"] = ms / guardMs;
}

void BM_UpdateProfiling(benchmark::State& state)
{
  TimeAgainstGuard(state, [](VoxelFrameWorld& w) { w.scene->UpdateProfiling(); }, 0.5);
}
BENCHMARK(BM_UpdateProfiling)->Unit(benchmark::kMicrosecond);

void BM_UpdateSettingsFromUI(benchmark::State& state)
{
  TimeAgainstGuard(state, [](VoxelFrameWorld& w) { w.scene->UpdateSettingsFromUI(); }, 0.5);
}
BENCHMARK(BM_UpdateSettingsFromUI)->Unit(benchmark::kMicrosecond);

void BM_UpdateSettingsFromUi(benchmark::State& state)
{
  TimeAgainstGuard(state, [](VoxelFrameWorld& w) { w.scene->voxelObject->UpdateSettingsFromUi(); }, 0.5);
}
BENCHMARK(BM_UpdateSettingsFromUi)->Unit(benchmark::kMicrosecond);

} // namespace
