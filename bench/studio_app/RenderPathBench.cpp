// Frames per second of the empty world (a client side that does nothing) in each
// render-update worker mode, unpaced and unthrottled: on the Null device (which records
// nothing, so the overlap mode has nothing to overlap) and on a recording stand-in device
// that admits every frame, takes every publication and replays it at once (the frame
// path of the GPU devices without their GPU work). Each run checks that every iteration
// was one presented frame and that the worker mode is the one asked for. On the GL device
// with a window: the empty world and a fixed test scene of 64 material draws.
#include "BenchStudio.h"
#include "Studio/Assistant/CaptureRequest.h"
#include "Context.h"
#include "Studio.h"

#include "Core/Image/Image.h"
#include "Core/Text/CommandLine.h"
#include "Render/Backend/Null/BackendNull.h"
#include "Render/PreRender/PreRender.h"
#include "Render/PreRender/Resources/Material.h"
#include "Render/PreRender/Resources/VertexBuffer.h"
#include "Studio/Client/Client.h"
#include "Studio/Client/ClientSide.h"
#include "Studio/Server/ServerSide.h"
#include "Tests/StubClient.h"
#include "Tests/TestDrawAssets.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace ke::bench {

namespace {

std::unique_ptr<ke::studio::Studio>& Current()
{
  static std::unique_ptr<ke::studio::Studio> studio;
  return studio;
}
std::string& CurrentOptions()
{
  static std::string options;
  return options;
}
std::unique_ptr<ke::CommandLine>& CurrentCommandLine()
{
  static std::unique_ptr<ke::CommandLine> cmd;
  return cmd;
}

} // namespace

ke::Guid& TestDrawMaterialId()
{
  static ke::Guid id;
  return id;
}

std::string& StartDisplay()
{
  static std::string display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
  return display;
}

bool HasDisplay() { return !StartDisplay().empty(); }

void ReleaseStudio()
{
  if (!Current()) return;
  Current()->Shutdown();
  Current().reset();
  CurrentOptions().clear();
}

ke::studio::Studio& StudioFor(const char* options, ke::render::BackendConstructor device, bool window)
{
  static ke::render::BackendConstructor currentDevice = nullptr;
  static bool currentWindow = false;
  static std::string folder;
  if (!device) device = &ke::render::CreateBackendNull;
  if (Current() && CurrentOptions() == options && currentDevice == device && currentWindow == window)
    return *Current();
  StartDisplay();
  if (Current()) {
    Current()->Shutdown();
    Current().reset();
  }
  if (folder.empty()) {
    // A data folder of its own, so the developer's settings and logs are never touched.
    folder = (std::filesystem::temp_directory_path() / "ke_bench_XXXXXX").string();
    if (!::mkdtemp(folder.data())) std::abort();
    ::setenv("XDG_DATA_HOME", folder.c_str(), 1);
    // The GPU devices read their built-in shader texts from the app data folder: a copy of
    // the source tree's, which the test scene's assets join (never written into the tree).
    std::filesystem::create_directories(folder + "/app");
    std::filesystem::copy(std::string(KE_SOURCE_ROOT) + "/Data", folder + "/app/Data",
                          std::filesystem::copy_options::recursive);
    TestDrawMaterialId() = ke::studio::WriteTestDrawAssets(folder + "/app/Data/TestDraw");
  }
  if (window) {
    ::setenv("DISPLAY", StartDisplay().c_str(), 1);
  } else {
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
  }
  CurrentOptions() = options;
  // Nothing to drive unless the benchmark brings its own side: the build's client and
  // server would connect, load a plexa and count frames of their own.
  if (!ke::studio::GetClientMaker()) ke::studio::SetClientMaker([] { return std::unique_ptr<ke::studio::ClientSide>(); });
  if (!ke::studio::GetServerMaker()) ke::studio::SetServerMaker([] { return std::unique_ptr<ke::studio::ServerSide>(); });
  currentDevice = device;
  currentWindow = window;
  ke::studio::InstallStudioRenderBackends();
  ke::render::SetBackendConstructor(ke::render::BackendType::Null, device);
  CurrentCommandLine() = std::make_unique<ke::CommandLine>(
    std::string(window ? "" : "-windowless ") + "-disable-main-thread-watchdog -log-level Warn -max-client-fps 0 " +
      options,
    window ? folder + "/app/KelvaneStudio" : std::string("/opt/kelvane/KelvaneStudio"));
  Current() = std::make_unique<ke::studio::Studio>(*CurrentCommandLine(), ke::studio::Studio::CallerDriven{});
  return *Current();
}

} // namespace ke::bench

namespace {

using namespace ke;

// Admits, takes and replays every frame on the thread that made it.
class RecordingStandIn final : public render::BackendNull,
                               public render::FrameAdmission,
                               public render::FrameResultSource {
public:
  explicit RecordingStandIn(const render::RenderDeviceSettings& s) : BackendNull(s), mOwner(std::this_thread::get_id())
  {}
  ~RecordingStandIn() override
  {
    CloseCreationQueue();
    ClearTables({&PipelineTable(), &RenderTargetTable(), &ShaderTable(), &SamplerTable(), &BufferTable(),
                 &TextureTable()});
  }
  render::BackendType DeviceKind() override { return render::BackendType::GL; }
  bool IsRenderOwnerThread() override { return std::this_thread::get_id() == mOwner; }
  render::FrameAdmission* GetFrameAdmission() override { return this; }
  render::FrameResultSource* GetFrameResultSource() override { return this; }
  bool Present(uint64_t*) override { return true; }
  bool PublishSealedFrame(std::unique_ptr<render::FrameRecording>& r) override
  {
    mMailbox.push_back(std::move(r));
    return true;
  }
  render::FrameAdmissionStatus GrantFrameTicket(const render::FrameTicket& request, render::FrameTicket& ticket) override
  {
    ticket = request;
    ticket.frameNumber = ++mFrames;
    return render::FrameAdmissionStatus::Granted;
  }
  void ReleaseFrameTicket(render::FrameTicket& ticket) override { ticket = {}; }
  std::unique_ptr<render::FrameRecording> TakeRecycledRecording() override
  {
    if (mRecycled.empty()) return nullptr;
    auto r = std::move(mRecycled.back());
    mRecycled.pop_back();
    return r;
  }
  bool ReplayPendingFrame(render::FrameResult& result, uint64_t, uint64_t) override
  {
    if (mMailbox.empty()) return false;
    std::unique_ptr<render::FrameRecording> frame = std::move(mMailbox.front());
    mMailbox.pop_front();
    result.publicationId = frame->mPublicationId;
    result.frameNumber = frame->mFrameNumber;
    result.serial = frame->mSerial;
    result.success = 1;
    frame->Reset();
    mRecycled.push_back(std::move(frame));
    return true;
  }

private:
  std::thread::id mOwner;
  std::deque<std::unique_ptr<render::FrameRecording>> mMailbox;
  std::vector<std::unique_ptr<render::FrameRecording>> mRecycled;
  uint64_t mFrames = 0;
};

std::unique_ptr<render::BackendBase> MakeStandIn(const render::RenderDeviceSettings& s)
{
  return std::make_unique<RecordingStandIn>(s);
}

class EmptyClient final : public studio::StubClient {
public:
  void Update() override { ++mFrames; }
  uint64_t GetFrameCounter() const override { return mFrames; }

private:
  uint64_t mFrames = 0;
};

// Device: 0 Null, 1 recording stand-in. Mode: the worker mode asked for.
void BM_EmptyWorldFrames(benchmark::State& state)
{
  const bool recording = state.range(0) != 0;
  const auto mode = static_cast<uint8_t>(state.range(1));
  studio::SetClientMaker([] { return std::make_unique<EmptyClient>(); });
  static const char* const options[3] = {"-render-device-vsyncmode Disabled -render-update-synchronous",
                                         "-render-device-vsyncmode Disabled -render-update-worker",
                                         "-render-device-vsyncmode Disabled -render-update-overlap"};
  studio::Studio& studio = bench::StudioFor(options[mode], recording ? &MakeStandIn : nullptr);
  studio.StepFrame(); // the worker decision is taken on the first frame
  const uint64_t before = studio.GetPresentedFrames();
  for (auto _ : state) benchmark::DoNotOptimize(studio.StepFrame());
  // The overlap mode presents each frame inside the next hand-off, the frame before the
  // loop in its first iteration: still one frame per iteration.
  const uint64_t presented = studio.GetPresentedFrames() - before;
  if (studio.GetWorkerMode() != mode) state.SkipWithError("the studio runs another worker mode");
  else if (presented != static_cast<uint64_t>(state.iterations()))
    state.SkipWithError("not every iteration presented one frame");
  else if (recording != studio.IsRecordingBackend()) state.SkipWithError("wrong render device");
  state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.SetItemsProcessed(state.iterations());
  studio::SetClientMaker(nullptr);
}
BENCHMARK(BM_EmptyWorldFrames)
  ->ArgNames({"recording", "mode"})
  ->ArgsProduct({{0, 1}, {0, 1, 2}})
  ->UseRealTime()
  ->Unit(benchmark::kMicrosecond);

// The empty world on the GL device with a 640x360 window, unpaced, in each worker mode:
// every frame recorded, replayed and presented (swapped). Needs a display (Xvfb will do).
void BM_EmptyWorldFramesGL(benchmark::State& state)
{
  if (!bench::HasDisplay()) {
    state.SkipWithError("no display: run under Xvfb (xvfb-run -a)");
    return;
  }
  const auto mode = static_cast<uint8_t>(state.range(0));
  studio::SetClientMaker([] { return std::make_unique<EmptyClient>(); });
  static const char* const options[3] = {
    "-window-size 640x360 -render-device GL -render-device-vsyncmode Disabled -render-update-synchronous",
    "-window-size 640x360 -render-device GL -render-device-vsyncmode Disabled -render-update-worker",
    "-window-size 640x360 -render-device GL -render-device-vsyncmode Disabled -render-update-overlap"};
  studio::Studio& studio = bench::StudioFor(options[mode], nullptr, true);
  if (studio.GetBackendType() != render::BackendType::GL || !studio.IsRecordingBackend()) {
    state.SkipWithError("the GL device did not start");
    studio::SetClientMaker(nullptr);
    return;
  }
  for (int i = 0; i < 3; ++i) studio.StepFrame(); // worker decision, targets, first replays
  const uint64_t before = studio.GetPresentedFrames();
  const uint64_t droppedBefore = studio.Overlapped().GetTotalDropped();
  for (auto _ : state) benchmark::DoNotOptimize(studio.StepFrame());
  // A GPU device may drop a frame now and then (its replay gave no picture): the rate is
  // that of the presented frames, the dropped ones are counted beside it.
  const uint64_t presented = studio.GetPresentedFrames() - before;
  const uint64_t dropped = studio.Overlapped().GetTotalDropped() - droppedBefore;
  if (studio.GetWorkerMode() != mode) state.SkipWithError("the studio runs another worker mode");
  else if (presented + dropped + 1 < static_cast<uint64_t>(state.iterations()))
    state.SkipWithError("frames neither presented nor dropped");
  state.counters["fps"] = benchmark::Counter(static_cast<double>(presented), benchmark::Counter::kIsRate);
  state.counters["dropped"] = static_cast<double>(dropped);
  state.SetItemsProcessed(state.iterations());
  studio::SetClientMaker(nullptr);
  // The window and its GL context go now, not in the process's static teardown.
  bench::ReleaseStudio();
}
BENCHMARK(BM_EmptyWorldFramesGL)->ArgName("mode")->DenseRange(0, 2)->UseRealTime()->Unit(benchmark::kMicrosecond);

// A fixed test scene: up to 64 draws a frame, each of its own small triangle (one cell of
// an 8x8 grid over the view) in the one flat material of the test draw, the meshes built
// once. The view fills the window (the empty world shows none).
class TestSceneClient final : public studio::StubClient {
public:
  static constexpr uint32_t kCells = 64;
  static inline TestSceneClient* sCurrent = nullptr;
  TestSceneClient() { sCurrent = this; }
  ~TestSceneClient() override { sCurrent = nullptr; }

  void GetViewPanelRect(int32_t& left, int32_t& top, int32_t& right, int32_t& bottom) const override
  {
    left = top = 0;
    right = 640;
    bottom = 360;
  }
  void RenderClientScene(uint32_t) override
  {
    if (!material) material = render::GetMaterialAsset(bench::TestDrawMaterialId());
    if (!material || meshes.empty()) return;
    uint32_t drawn = 0;
    for (const auto& mesh : meshes)
      drawn += render::PreRender::Get().DrawVertexBuffer(*mesh, material.get(), TMatrix4<float>::Identity()) ? 1 : 0;
    lastDrawn = drawn;
  }
  bool HasScreenshotRequest() const override { return request.pending; }
  bool GetScreenshotRequest(studio::CaptureRequest& out) const override
  {
    out = request;
    return request.pending;
  }
  void DeliverScreenshot(const std::vector<uint8_t>& bytes) override
  {
    picture = bytes;
    request.pending = false;
  }
  void FailScreenshotRequest(const std::string&) override { request.pending = false; }

  // Cell n holds a right triangle over its lower left, inset from the cell's edges.
  void BuildMeshes(uint32_t draws)
  {
    const std::vector<render::VertexStreamLayoutEntry> positions{
        {uint32_t(render::GfxVertexComponent::Position0), uint32_t(render::GfxVertexComponentFormat::FloatVec3), 0, 0}};
    for (uint32_t n = 0; n < draws; ++n) {
      const float x = -1.0f + 0.25f * float(n % 8), y = -1.0f + 0.25f * float(n / 8);
      const float corners[9] = {x + 0.02f, y + 0.02f, 0.5f, x + 0.23f, y + 0.02f, 0.5f, x + 0.02f, y + 0.23f, 0.5f};
      auto mesh = std::make_unique<render::VertexBuffer>("test scene triangle");
      if (mesh->AddDataStream(sizeof(corners), 12, 0, false, false, positions, "triangle") != 0 ||
          !mesh->UpdateStreamRaw(0, 0, corners, sizeof(corners), true))
        return;
      mesh->UpdateVertexCount();
      meshes.push_back(std::move(mesh));
    }
  }

  std::shared_ptr<render::Material> material;
  std::vector<std::unique_ptr<render::VertexBuffer>> meshes;
  std::atomic<uint32_t> lastDrawn{0};
  studio::CaptureRequest request;
  std::vector<uint8_t> picture;
};

// Whether the view shows the scene as drawn: the inside of the first cell's triangle in the
// flat orange (without draws not), the cell's upper right (outside the triangle) never.
bool ShowsTheTestScene(const std::vector<uint8_t>& bytes, bool drawn)
{
  if (bytes.empty()) return false;
  Image image(bytes.data(), static_cast<uint32_t>(bytes.size()), 4);
  if (!image.IsValid() || image.levels.at(0).width != 640 || image.levels[0].height != 360) return false;
  auto orange = [&](int x, int y) {
    const uint8_t* p = image.levels[0].data + (y * 640 + x) * 4;
    return std::abs(int(p[0]) - 255) <= 8 && std::abs(int(p[1]) - 128) <= 8 && int(p[2]) <= 8;
  };
  return orange(29, 343) == drawn && orange(20, 350) == drawn && !orange(64, 324);
}

// The test scene on the GL device with a 640x360 window, unpaced, in each worker mode, with
// 64 draws and with none (the view alone). Before the timing the scene must draw: every
// draw recorded and one capture showing it.
void BM_TestSceneFramesGL(benchmark::State& state)
{
  if (!bench::HasDisplay()) {
    state.SkipWithError("no display: run under Xvfb (xvfb-run -a)");
    return;
  }
  const auto mode = static_cast<uint8_t>(state.range(0));
  const auto draws = static_cast<uint32_t>(state.range(1));
  studio::SetClientMaker([] { return std::make_unique<TestSceneClient>(); });
  static const char* const options[3] = {
    "-window-size 640x360 -render-device GL -render-device-vsyncmode Disabled -render-update-synchronous",
    "-window-size 640x360 -render-device GL -render-device-vsyncmode Disabled -render-update-worker",
    "-window-size 640x360 -render-device GL -render-device-vsyncmode Disabled -render-update-overlap"};
  studio::Studio& studio = bench::StudioFor(options[mode], nullptr, true);
  auto finish = [] {
    studio::SetClientMaker(nullptr);
    bench::ReleaseStudio();
  };
  TestSceneClient* client = TestSceneClient::sCurrent;
  if (studio.GetBackendType() != render::BackendType::GL || !studio.IsRecordingBackend() || !client) {
    state.SkipWithError("the GL device did not start");
    finish();
    return;
  }
  client->BuildMeshes(draws);
  if (client->meshes.size() != draws) {
    state.SkipWithError("the test scene's meshes were not built");
    finish();
    return;
  }
  // The material loads, its pipeline is made and the targets settle; then one capture.
  for (int i = 0; i < 30; ++i) studio.StepFrame();
  client->request = studio::CaptureRequest{};
  client->request.pending = true;
  client->request.requestId = 1;
  client->request.width = 640;
  client->request.height = 360;
  for (int i = 0; i < 60 && client->request.pending; ++i) studio.StepFrame();
  if (client->lastDrawn != draws) {
    state.SkipWithError("not every draw of the test scene recorded");
    finish();
    return;
  }
  if (!ShowsTheTestScene(client->picture, draws != 0)) {
    state.SkipWithError("the capture does not show the test scene");
    finish();
    return;
  }
  const uint64_t before = studio.GetPresentedFrames();
  const uint64_t droppedBefore = studio.Overlapped().GetTotalDropped();
  for (auto _ : state) benchmark::DoNotOptimize(studio.StepFrame());
  const uint64_t presented = studio.GetPresentedFrames() - before;
  const uint64_t dropped = studio.Overlapped().GetTotalDropped() - droppedBefore;
  if (studio.GetWorkerMode() != mode) state.SkipWithError("the studio runs another worker mode");
  else if (presented + dropped + 1 < static_cast<uint64_t>(state.iterations()))
    state.SkipWithError("frames neither presented nor dropped");
  else if (client->lastDrawn != draws) state.SkipWithError("the test scene stopped drawing");
  state.counters["fps"] = benchmark::Counter(static_cast<double>(presented), benchmark::Counter::kIsRate);
  state.counters["dropped"] = static_cast<double>(dropped);
  state.SetItemsProcessed(state.iterations());
  client->meshes.clear();
  client->material.reset();
  finish();
}
BENCHMARK(BM_TestSceneFramesGL)
  ->ArgNames({"mode", "draws"})
  ->ArgsProduct({{0, 1, 2}, {0, TestSceneClient::kCells}})
  ->UseRealTime()
  ->Unit(benchmark::kMicrosecond);

} // namespace

// The studio is shut down before the process's static teardown, which would otherwise run
// its shut-down after the render statistics and other statics it reaches are gone.
int main(int argc, char** argv)
{
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  ke::bench::ReleaseStudio();
  ke::bench::PrintSampleFrameRatio();
  benchmark::Shutdown();
  return 0;
}
