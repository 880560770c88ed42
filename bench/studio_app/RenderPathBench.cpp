// Frames per second of the empty world (a client side that does nothing) in each
// render-update worker mode, unpaced and unthrottled: on the Null device (which records
// nothing, so the overlap mode has nothing to overlap) and on a recording stand-in device
// that admits every frame, takes every publication and replays it at once (the frame
// path of the GPU devices without their GPU work). Each run checks that every iteration
// was one presented frame and that the worker mode is the one asked for.
#include "BenchStudio.h"
#include "Context.h"
#include "Studio.h"

#include "Core/Text/CommandLine.h"
#include "Render/Backend/Null/BackendNull.h"
#include "Studio/Client/Client.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>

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
    // The GPU devices read their built-in shader texts from the app data folder.
    std::filesystem::create_directories(folder + "/app");
    std::error_code ec;
    std::filesystem::create_directory_symlink(std::string(KE_SOURCE_ROOT) + "/Data", folder + "/app/Data", ec);
  }
  if (window) {
    ::setenv("DISPLAY", StartDisplay().c_str(), 1);
  } else {
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
  }
  CurrentOptions() = options;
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

class EmptyClient final : public studio::Client {
public:
  void SetPlexaURL(const std::string&) override {}
  void SetViewSizes(const TVector2<uint32_t>&, const Vec2f&, const Vec2f&) override {}
  void Init(bool) override {}
  void OnUniversalLink(const std::string&) override {}
  void OnSDLEvent(const Event&) override {}
  void OnAppBackground() override {}
  void OnAppForeground() override {}
  void StartAISession() override {}
  void OnClose() override {}
  void Shutdown() override {}
  void EarlyUpdate() override {}
  void FixedUpdate() override {}
  void PreUpdate() override {}
  void Update() override { ++mFrames; }
  void LateUpdate() override {}
  bool IsConnected() const override { return false; }
  bool TakePendingPlexaUrl() override { return false; }
  void ConnectToPendingPlexaUrl() override {}
  void SetFirstScene(studio::FirstScene*) override {}
  ChangedFileList GetChangedFiles() override { return {}; }
  void HandleChangedFiles(const ChangedFileList&) override {}
  uint64_t GetFrameCounter() const override { return mFrames; }
  bool HasVRDevice() const override { return false; }
  uint64_t GetSceneRenderingValue() const override { return 0; }
  void RequestLuaReset() override {}
  void SetCaptureView(bool, const Vec3f&, const Vec3f&) override {}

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
  const uint64_t droppedBefore = studio.GetTotalDroppedFrames();
  for (auto _ : state) benchmark::DoNotOptimize(studio.StepFrame());
  // A GPU device may drop a frame now and then (its replay gave no picture): the rate is
  // that of the presented frames, the dropped ones are counted beside it.
  const uint64_t presented = studio.GetPresentedFrames() - before;
  const uint64_t dropped = studio.GetTotalDroppedFrames() - droppedBefore;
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

} // namespace
