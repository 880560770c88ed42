// One object thumbnail on the GL device, from the request to the saved PNG (the studio's
// frames in thumbnail mode, the readback of the supersampled target, the scale-down and
// encode, the write), against the same readback and PNG encode and write done directly on
// the studio's main target of the same size. Needs a display (Xvfb will do).
#include "BenchStudio.h"
#include "Context.h"
#include "ObjectThumbnail.h"
#include "Studio.h"
#include "Core/Image/Image.h"
#include "Render/Backend/Common/BackendBase.h"
#include "Render/PreRender/PreRender.h"
#include "Tests/StubClient.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace ke;

class FrameClient final : public studio::StubClient {
public:
  void Update() override { ++mFrames; }
  uint64_t GetFrameCounter() const override { return mFrames; }

private:
  uint64_t mFrames = 0;
};

// The thumbnail's render target is 4 x 128 = 512 pixels square: the window's main target
// has the same size for the direct peer.
constexpr const char* kOptions =
  "-window-size 512x512 -render-device GL -render-device-vsyncmode Disabled -render-update-synchronous";

studio::Studio* GLStudio(benchmark::State& state)
{
  if (!bench::HasDisplay()) {
    state.SkipWithError("no display: run under Xvfb (xvfb-run -a)");
    return nullptr;
  }
  studio::SetClientMaker([] { return std::make_unique<FrameClient>(); });
  studio::Studio& studio = bench::StudioFor(kOptions, nullptr, true);
  if (studio.GetBackendType() != render::BackendType::GL) {
    state.SkipWithError("the GL device did not start");
    return nullptr;
  }
  for (int i = 0; i < 3; ++i) studio.StepFrame();
  return &studio;
}

std::string OutputFolder()
{
  static const std::string folder = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "ke_bench_thumb_XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    return pattern;
  }();
  return folder;
}

void BM_ThumbnailRequestToSavedFile(benchmark::State& state)
{
  studio::Studio* studio = GLStudio(state);
  if (!studio) return;
  studio::Context& context = studio::GetContext();
  uint64_t frames = 0;
  for (auto _ : state) {
    studio::ObjectThumbnailRequest request;
    request.width = request.height = 128;
    request.hasFocus = true; // framed without an entity lookup: the cost is the pass and the save
    request.warmupFrames = 0;
    request.name = "bench";
    request.outputFolder = OutputFolder();
    studio::SetThumbnailRenderSize(request);
    studio::SubmitObjectThumbnail(request);
    while (context.mObjectThumbnail.active) {
      studio->StepFrame();
      ++frames;
    }
  }
  if (!std::filesystem::exists(OutputFolder() + "/bench.png")) state.SkipWithError("no thumbnail was written");
  state.counters["frames"] = benchmark::Counter(double(frames), benchmark::Counter::kAvgIterations);
  state.SetItemsProcessed(state.iterations());
  studio::SetClientMaker(nullptr);
  bench::ReleaseStudio();
}
BENCHMARK(BM_ThumbnailRequestToSavedFile)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same work without the thumbnail machinery: a readback of the main target's colour
// attachment, polled frame by frame, then the PNG encode at 128 pixels and the write.
void BM_DirectReadbackAndPng(benchmark::State& state)
{
  studio::Studio* studio = GLStudio(state);
  if (!studio) return;
  render::BackendBase& backend = *studio->GetBackend();
  uint64_t frames = 0;
  bool written = false;
  for (auto _ : state) {
    const render::RenderTargetInfo& target = studio->GetRenderInputs().mainTarget;
    uint64_t id = 0;
    for (const render::RenderTargetAttachmentInfo& a : target.attachmentInfos)
      if (a.attachmentBit == 8) id = backend.RequestTextureReadbackByHandle(a.texture);
    if (id == 0) {
      state.SkipWithError("readback refused");
      break;
    }
    render::ReadbackResult result;
    while (!backend.TakeReadbackResult(id, result)) {
      studio->StepFrame();
      ++frames;
    }
    const Image image(Vec2ui(result.width, result.height), result.data.data(),
                      static_cast<uint32_t>(result.data.size()), PixelFormat::RGBA8888);
    std::vector<uint8_t> bytes;
    image.SaveAsPNG(128, 128, bytes);
    std::ofstream(OutputFolder() + "/direct.png", std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    written = !bytes.empty();
  }
  if (!written) state.SkipWithError("nothing was encoded");
  state.counters["frames"] = benchmark::Counter(double(frames), benchmark::Counter::kAvgIterations);
  state.SetItemsProcessed(state.iterations());
  studio::SetClientMaker(nullptr);
  bench::ReleaseStudio();
}
BENCHMARK(BM_DirectReadbackAndPng)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
