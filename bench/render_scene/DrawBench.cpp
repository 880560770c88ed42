// Draw recording through material binding on the Null backend, into a recorded frame: a
// vertex buffer of 36 vertices, a layout of one built-in and one material uniform. Three
// peers: the pipeline cache hit (same material, same target: the setters see no change and
// the current pipeline is reused without hashing), alternating between eight materials
// (each draw hashes its description and finds its entry), and a miss (a blend constant
// changes every draw, so every draw creates a backend pipeline; the target's pipelines are
// released, untimed, every 1024 draws). Before timing, every peer's draw is checked to
// record the same range, stream and constant values. The binding peers time material
// binding alone (the pipeline lookup and the uniform capture, no recorder work).
#include "Core/Asset/Asset.h"
#include "Core/Asset/AssetServices.h"
#include "Core/KEType.h"
#include "Core/Math/MathTypeRegistration.h"
#include "Render/Backend/Common/DrawCapture.h"
#include "Render/Backend/Common/Tests/RecordingFakes.h"
#include "Render/Backend/Null/Tests/NullTestBackend.h"
#include "Render/PreRender/PreRender.h"
#include "Render/PreRender/RenderParams.h"
#include "Render/PreRender/RenderTypeRegistration.h"
#include "Render/PreRender/Resources/Material.h"
#include "Render/PreRender/Resources/ResourceTypeRegistration.h"
#include "Render/PreRender/Resources/Textures/TextureTypeRegistration.h"
#include "Render/PreRender/Resources/VertexBuffer.h"
#include "Render/PreRender/Scene/DrawState.h"
#include "Render/PreRender/Scene/Effect.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ke::render {
namespace {

// Each benchmark builds a Fixture that connects the one shared PreRender to its own Null backend,
// then submits the same vertex buffer with one or several materials. LayoutOwner sits between the
// two, so every pipeline reports the same two constants and the recorded values can be checked.
// The draws or bindings made before a timed loop both verify the result and create the pipelines
// that the hit and alternating loops find again. Since the fixtures share PreRender, one must be
// torn down before the next is built. The draw loops call Step after each draw, which bounds how
// much one recorded frame holds.
constexpr int kMaterials = 8;
constexpr uint64_t kDrawsPerFrame = 1024;

// The Null backend's queries with one layout for every pipeline.
class LayoutOwner final : public RenderResourceInfo
{
public:
  // Only a reference is kept, so the wrapped object must outlive this one.
  explicit LayoutOwner(RenderResourceInfo& inner) : mInner(inner)
  {
    auto l = std::make_shared<PipelineLayout>();
    l->flags = 8;
    // The order matters to LastDrawIsTheCube, which expects the scale as value 0 and the gain as
    // value 1. The name "gain" has to match the key the fixture sets in each material's uniforms.
    l->constants = {{"h_userScale", 13, 1, 0, 0, 1}, {"gain", 13, 1, 0, 0, 1}};
    mLayout = l;
  }
  ResourceHandle AcquireBufferHandle(ResourceIdPair p) override { return mInner.AcquireBufferHandle(p); }
  ResourceHandle AcquireTextureHandle(ResourceIdPair p) override { return mInner.AcquireTextureHandle(p); }
  ResourceHandle AcquireSamplerHandle(ResourceIdPair p) override { return mInner.AcquireSamplerHandle(p); }
  bool DescribeBuffer(const ResourceHandle& h, BufferDescription& d) override { return mInner.DescribeBuffer(h, d); }
  bool DescribeShader(const ResourceHandle& h, ShaderDescription& d) override { return mInner.DescribeShader(h, d); }
  bool ValidatePipelineDescription(const PipelineDescription& d) override
  {
    return mInner.ValidatePipelineDescription(d);
  }
  bool IsRenderTargetReady(const ResourceHandle& h) override { return mInner.IsRenderTargetReady(h); }
  bool DescribeTexture(const ResourceHandle& h, TextureDescription& d) override
  {
    return mInner.DescribeTexture(h, d);
  }
  bool DescribeRenderTarget(const ResourceHandle& h, RenderTargetStorageDescription& d, std::vector<ResourceHandle>& t,
                            uint64_t& w) override
  {
    return mInner.DescribeRenderTarget(h, d, t, w);
  }
  // The handle is ignored and the shared layout returned, the one query here that does not go to
  // the wrapped object.
  std::shared_ptr<const PipelineLayout> GetPipelineLayout(const ResourceHandle&) override { return mLayout; }

private:
  RenderResourceInfo& mInner;
  std::shared_ptr<const PipelineLayout> mLayout;
};

void EnsureTypes()
{
  static std::once_flag once;
  // A fixture is built every time a benchmark function runs, but the type registry belongs to the
  // process, so this body runs once. The registrars are installed before KETypeRegisterAll goes
  // through them.
  std::call_once(once, [] {
    KETypeInstallAssetRegistrars();
    KETypeInstallMathRegistrars();
    KETypeInstallRenderRegistrars();
    KETypeInstallEffectRegistrars();
    KETypeInstallTextureRegistrars();
    KETypeInstallResourceRegistrars();
    KETypeRegisterAll();
  });
}

struct Fixture
{
  // The backend member is declared before owner, so it already exists when owner is initialised
  // from it.
  Fixture() : backend(std::make_unique<test::OwnedNullBackend>()), owner(*backend->GetResourceInfo())
  {
    EnsureTypes();
    // Passing owner instead of the backend's own resource info is what routes the layout queries
    // through LayoutOwner.
    pre().Connect(backend->GetResourceFactory(), &owner, backend->DefaultTargetAttachmentMask(), false);
    pre().InitDrawState();
    for (int i = 0; i < kMaterials; ++i) {
      auto blendAsset = std::make_shared<Asset>("b", "b", Guid::Generate(), "b");
      auto blend = std::make_shared<BlendParameters>();
      blendAsset->mResource.SetShared(blend, BlendParameters::kType);
      // Keeping the blend parameters reachable lets the miss benchmark edit the very object that
      // the effect's asset holds.
      blends.push_back(blend);

      auto effect = std::make_shared<Effect>();
      effect->SetNameIfEmpty("bench" + std::to_string(i));
      // The index makes each vertex text different, for example "v0" and "v1", while the fragment
      // text is the same for all materials. Without it the eight materials would describe the same
      // shaders.
      effect->mSources[ShaderType::Vertex] = "void main() { /* v" + std::to_string(i) + " */ }\n";
      effect->mSources[ShaderType::Fragment] = "out vec4 c;\nvoid main() { c = vec4(1.0); }\n";
      effect->mBlendParams = AssetLink(blendAsset);
      // The sources are assigned directly rather than loaded from files, so the effect is marked
      // ready by hand.
      effect->mInitialised = true;
      effect->mLoaded = true;
      auto effectAsset = std::make_shared<Asset>("e", "e", Guid::Generate(), "e");
      effectAsset->mResource.SetShared(effect, Effect::kType);

      auto material = std::make_shared<Material>();
      material->effect = AssetLink(effectAsset);
      KEAny gain;
      // LastDrawIsTheCube looks for exactly this 2.0 in the recorded payload; change both
      // together.
      gain.Set(2.0f, KETYPE_float);
      material->uniforms["gain"] = gain;
      assets.push_back(blendAsset);
      assets.push_back(effectAsset);
      materials.push_back(material);
    }
    const std::vector<VertexStreamLayoutEntry> positions{
        {uint32_t(GfxVertexComponent::Position0), uint32_t(GfxVertexComponentFormat::FloatVec3), 0, 0}};
    // 36 vertices of three 4-byte floats make 432 bytes. The positions can all be zero because the
    // checks look at counts, stride and constants, not at the vertex data.
    const std::vector<uint8_t> bytes(36 * 12, 0);
    cube.AddDataStream(bytes.size(), 12, 0, false, false, positions, "cube");
    cube.UpdateStreamRaw(0, 0, bytes.data(), bytes.size(), true);
    cube.UpdateVertexCount();

    auto colour = pre().CreateTextureAsset(TextureType::Texture2D, PixelFormat::RGBA8888, 64, 64, 1, 1, 1, 0x10, "c");
    backend->ServiceResources();
    target = pre().CreateRenderTargetFromAttachments({64, 64, 0, 8}, {colour}, "bench target");
    backend->ServiceResources();
    // PreRender receives the address of a member, so the destructor has to unbind it before the
    // fixture goes away.
    pre().SetRenderTarget(&target);
    NewFrame();
  }
  ~Fixture()
  {
    // PreRender outlives the fixture, so the target pointer and the recording are dropped first.
    // The disconnect comes while the backend and owner still exist, as members are destroyed only
    // after this body ends.
    pre().SetRenderTarget(nullptr);
    pre().GetRecorder().Reset();
    materials.clear();
    pre().Disconnect();
    SetDrawCaptureService(nullptr);
  }
  static PreRender& pre() { return PreRender::Get(); }
  void NewFrame()
  {
    pre().GetRecorder().Reset();
    test::BeginTestFrame(pre().GetRecorder(), admission, frame++);
  }
  // Starts a new recorded frame every kDrawsPerFrame draws, untimed.
  void Step(benchmark::State& state, uint64_t& draws)
  {
    // Draws 1 to 1023 return here at once; draw 1024 opens the next frame with the timer paused.
    if (++draws % kDrawsPerFrame != 0) return;
    state.PauseTiming();
    NewFrame();
    state.ResumeTiming();
  }
  bool Draw(int material) { return pre().DrawVertexBuffer(cube, materials[size_t(material)].get(), identity); }
  // The last recorded draw: one range of 36, one stream of stride 12, userScale 1 and gain 2.
  bool LastDrawIsTheCube()
  {
    const FrameRecording& f = pre().GetRecorder().GetFrameState().mRecording;
    if (f.mOperations.empty() || f.mOperations.back().kind != RecordedOperationKind::Draw) return false;
    const RecordedDraw& d = f.mDraws[f.mOperations.back().tableIndex];
    // The order of the tests guards the reads: ranges[0] is looked at only after rangeCount is
    // known to be 1, and likewise the stream. Exactly two values must exist before their offsets
    // are used below.
    if (d.rangeCount != 1 || d.ranges[0].count != 36 || d.streamCount != 1 || d.vertexStreams[0].stride != 12 ||
        d.values.size() != 2)
      return false;
    float values[2];
    // The payload is raw bytes, so the floats are copied out rather than read through a cast
    // pointer.
    std::memcpy(&values[0], d.payload.data() + d.values[0].offset, 4);
    std::memcpy(&values[1], d.payload.data() + d.values[1].offset, 4);
    return values[0] == 1.0f && values[1] == 2.0f;
  }

  // Declared first and therefore destroyed last, after owner, which refers into it, and after the
  // resources below.
  std::unique_ptr<test::OwnedNullBackend> backend;
  LayoutOwner owner;
  test::FakeBackend admission;
  uint64_t frame = 0;
  std::vector<std::shared_ptr<Asset>> assets;
  std::vector<std::shared_ptr<BlendParameters>> blends;
  std::vector<std::shared_ptr<Material>> materials;
  VertexBuffer cube{"cube"};
  RenderTargetInfo target;
  TMatrix4<float> identity;
};

void BM_DrawCacheHit(benchmark::State& state)
{
  Fixture f;
  // Besides checking the recording, this draw creates the pipeline, so the timed loop starts with
  // a filled cache.
  if (!f.Draw(0) || !f.LastDrawIsTheCube()) {
    state.SkipWithError("the draw does not record the cube");
    return;
  }
  uint64_t draws = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(f.Draw(0));
    f.Step(state, draws);
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
  state.counters["pipelines"] = double(f.pre().GetDrawState()->pipeline.GetCacheSize());
}
BENCHMARK(BM_DrawCacheHit);

void BM_DrawAlternatingMaterials(benchmark::State& state)
{
  Fixture f;
  for (int m = 0; m < kMaterials; ++m)
    if (!f.Draw(m) || !f.LastDrawIsTheCube()) {
      state.SkipWithError("a material's draw does not record the cube");
      return;
    }
  uint64_t draws = 0;
  int m = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(f.Draw(m));
    // The index runs 0 to 7 and back to 0, so no two neighbouring draws use the same material and
    // the current pipeline never fits the next draw.
    m = (m + 1) % kMaterials;
    f.Step(state, draws);
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
  state.counters["pipelines"] = double(f.pre().GetDrawState()->pipeline.GetCacheSize());
}
BENCHMARK(BM_DrawAlternatingMaterials);

void BM_DrawBlendChangeMiss(benchmark::State& state)
{
  Fixture f;
  BlendParameters& blend = *f.blends[0];
  if (!f.Draw(0) || !f.LastDrawIsTheCube()) {
    state.SkipWithError("the draw does not record the cube");
    return;
  }
  uint64_t draws = 0;
  float constant = 0.0f;
  for (auto _ : state) {
    constant += 1.0f / 1024.0f; // exact steps: never a value seen before
    blend.blendConstants[0] = constant;
    benchmark::DoNotOptimize(f.Draw(0));
    // Step has not counted this draw yet, hence the + 1. With draws at 1023, the 1024th draw has
    // just been made: its pipelines are released here, then Step counts to 1024 and starts a new
    // frame in the same iteration.
    if ((draws + 1) % kDrawsPerFrame == 0) {
      state.PauseTiming();
      f.pre().ReleaseRenderTargetPipelines(f.target.handle);
      f.backend->ServiceResources();
      state.ResumeTiming();
    }
    f.Step(state, draws);
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_DrawBlendChangeMiss);

void BM_BindMaterialHit(benchmark::State& state)
{
  Fixture f;
  const ResourceHandle* pipeline = nullptr;
  if (!f.pre().BindMaterial(f.cube, f.materials[0].get(), f.identity, pipeline)) {
    state.SkipWithError("the material does not bind");
    return;
  }
  // The id is copied because each later bind writes the pointer again. Comparing once after the
  // loop keeps the check out of the timing, and so covers the last bind only.
  const uint64_t expected = pipeline->GetId();
  // No Step is needed, since binding alone adds no draws to the open frame.
  for (auto _ : state) {
    f.pre().BindMaterial(f.cube, f.materials[0].get(), f.identity, pipeline);
    benchmark::DoNotOptimize(pipeline);
  }
  if (pipeline->GetId() != expected) state.SkipWithError("the bound pipeline changed");
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_BindMaterialHit);

void BM_BindMaterialAlternating(benchmark::State& state)
{
  Fixture f;
  const ResourceHandle* pipeline = nullptr;
  std::vector<uint64_t> expected;
  for (int m = 0; m < kMaterials; ++m) {
    if (!f.pre().BindMaterial(f.cube, f.materials[size_t(m)].get(), f.identity, pipeline)) {
      state.SkipWithError("a material does not bind");
      return;
    }
    // Entry m holds the id of material m's first bind, which is also the bind that fills the
    // cache.
    expected.push_back(pipeline->GetId());
  }
  int m = 0;
  bool same = true;
  for (auto _ : state) {
    f.pre().BindMaterial(f.cube, f.materials[size_t(m)].get(), f.identity, pipeline);
    // The expected id changes with every iteration, so the comparison has to sit inside the timed
    // loop. One mismatch leaves same false for the rest of the run, and it is reported after the
    // loop.
    same = same && pipeline->GetId() == expected[size_t(m)];
    m = (m + 1) % kMaterials;
  }
  if (!same) state.SkipWithError("a material bound another pipeline than its first");
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_BindMaterialAlternating);

} // namespace
} // namespace ke::render
