// Texture creation on the Null backend (from an image held by code, and from an image
// asset with a format conversion) and the sky box's panorama-to-cube conversion, in
// megapixels per second of source (textures) or of cube output (conversions); material
// creation from its description text, in materials per second.
#include "Core/Asset/Asset.h"
#include "Core/Asset/AssetServices.h"
#include "Core/Image/ImageScript.h"
#include "Core/KEType.h"
#include "Core/Math/MathTypeRegistration.h"
#include "Render/Backend/Null/BackendNull.h"
#include "Render/PreRender/PreRender.h"
#include "Render/PreRender/RenderTypeRegistration.h"
#include "Render/PreRender/Resources/Material.h"
#include "Render/PreRender/Resources/ResourceTypeRegistration.h"
#include "Render/PreRender/Resources/Textures/SkyboxTexture.h"
#include "Render/PreRender/Resources/Textures/Texture.h"
#include "Render/PreRender/Resources/Textures/TextureTypeRegistration.h"
#include "Render/PreRender/Scene/Effect.h"

#include <benchmark/benchmark.h>

#include <mutex>

namespace ke::render {
namespace {

// Several benchmarks in one process call this, and the once flag keeps registration to a single
// run. The installers come first and KETypeRegisterAll last; keep that order when adding a module.
void EnsureTypes()
{
  static std::once_flag once;
  std::call_once(once, [] {
    KETypeInstallMathRegistrars();
    KETypeInstallAssetRegistrars();
    KETypeInstallImageRegistrars();
    KETypeInstallRenderRegistrars();
    KETypeInstallEffectRegistrars();
    KETypeInstallTextureRegistrars();
    KETypeInstallResourceRegistrars();
    KETypeRegisterAll();
  });
}

// bytesPerPixel must match the format, because the loop writes w * h * bytesPerPixel bytes
// straight into level 0. The product is 64-bit, and the shifted term changes the pattern every
// 2048 bytes: byte 1 is 7, byte 2049 is 8.
Image Gradient(uint32_t w, uint32_t h, PixelFormat format, uint32_t bytesPerPixel)
{
  Image image(Vec2ui(w, h), format);
  uint8_t* p = image.levels[0].data;
  for (uint64_t i = 0; i < uint64_t(w) * h * bytesPerPixel; ++i) p[i] = uint8_t(i * 7 + (i >> 11));
  return image;
}

// Ties the connection of PreRender::Get() to a scope. The destructor's body runs before mBackend
// is destroyed, so the disconnect happens while the backend is alive. Benchmarks declare the
// session before their textures, so the textures are destroyed first.
class NullSession
{
public:
  NullSession()
  {
    RenderDeviceSettings settings;
    settings.deviceKind = BackendType::Null;
    mBackend = std::make_unique<BackendNull>(settings);
    PreRender::Get().ConnectBackend(*mBackend);
  }
  ~NullSession() { PreRender::Get().Disconnect(); }
  BackendNull& Backend() { return *mBackend; }

private:
  std::unique_ptr<BackendNull> mBackend;
};

// The counter holds total megapixels, and kIsRate divides it by the elapsed time: 100 iterations
// of 1024 x 1024 are 104.8576 MP, or about 52.4 MP/s over two seconds.
void SetMegapixels(benchmark::State& state, uint64_t pixelsPerIteration)
{
  state.counters["MP/s"] =
      benchmark::Counter(double(pixelsPerIteration) * double(state.iterations()) / 1e6, benchmark::Counter::kIsRate);
}

void BM_TextureFromImage(benchmark::State& state)
{
  EnsureTypes();
  NullSession session;
  const auto side = uint32_t(state.range(0));
  const Image source = Gradient(side, side, PixelFormat::RGBA8888, 4);
  for (auto _ : state) {
    // The temporary Image is made inside the timed loop, so its construction counts towards the
    // rate.
    Texture texture("bench", TextureDefaultSamplerParams(), 0, Image(source), true, false);
    session.Backend().ServiceResources();
    benchmark::DoNotOptimize(texture.handle.GetId());
    if (!texture.handle.IsValid()) state.SkipWithError("texture not created");
  }
  SetMegapixels(state, uint64_t(side) * side);
}
BENCHMARK(BM_TextureFromImage)->Arg(256)->Arg(1024)->Unit(benchmark::kMicrosecond);

void BM_TextureFromAssetConverted(benchmark::State& state)
{
  EnsureTypes();
  NullSession session;
  const auto side = uint32_t(state.range(0));
  const Image source = Gradient(side, side, PixelFormat::RGB888, 3);
  auto asset = std::make_shared<Asset>();
  asset->mType = KETYPE_Image;
  for (auto _ : state) {
    state.PauseTiming();
    // Each iteration gives the asset a fresh Image, made with the timer paused so that only the
    // texture's work is measured.
    asset->mResource.SetShared(std::make_shared<Image>(source), KETYPE_Image);
    state.ResumeTiming();
    Texture texture;
    texture.imageLink = AssetLink(asset);
    // The source is RGB888, so asking for RGBA8888 is what brings the conversion into the
    // measurement.
    texture.pixelFormat = uint32_t(PixelFormat::RGBA8888);
    // The default-constructed texture has been given only a link and a format; this call has to
    // turn them into a valid handle.
    const bool ok = texture.GetResourceHandle().IsValid();
    session.Backend().ServiceResources();
    if (!ok) state.SkipWithError("texture not created");
  }
  SetMegapixels(state, uint64_t(side) * side);
}
BENCHMARK(BM_TextureFromAssetConverted)->Arg(1024)->Unit(benchmark::kMicrosecond);

void BM_CubemapConversion(benchmark::State& state)
{
  EnsureTypes();
  // The first argument picks the projection (0 dome, otherwise sphere), the second the source
  // format (0 for 8-bit, otherwise float).
  const bool dome = state.range(0) == 0;
  const bool wide = state.range(1) != 0;
  const Image panorama = wide ? Gradient(2048, 1024, PixelFormat::RGBA32f, 16) : Gradient(2048, 1024, PixelFormat::RGBA8888, 4);
  // Keep the float panorama finite: bytes as floats may be NaN.
  if (wide) {
    auto* f = reinterpret_cast<float*>(panorama.levels[0].data);
    // 2048 * 1024 * 4 floats cover exactly the bytes Gradient filled at 16 a pixel. The values run
    // from 0 to 976/977, so they stay below 1.
    for (uint64_t i = 0; i < 2048ull * 1024 * 4; ++i) f[i] = float(i % 977) / 977.0f;
  }
  for (auto _ : state) {
    Image cube = SkyboxTexture::ConvertToCubemap(panorama, Vec4f(0.2f, 0.3f, 0.4f, 1.0f), 1.5f,
                                                 dome ? SkyTextureType::Dome : SkyTextureType::Sphere);
    if (!cube.IsCubemap()) state.SkipWithError("conversion failed");
    benchmark::DoNotOptimize(cube.levels[0].data[12345]);
  }
  // Counts the six cube faces written, not the 2048 x 1024 pixels read.
  SetMegapixels(state, 6ull * kSkyboxFaceSize * kSkyboxFaceSize);
  state.SetLabel(std::string(dome ? "dome " : "sphere ") + (wide ? "RGBA32f" : "RGBA8888"));
}
// Dome and sphere from 8-bit pixels, then dome from floats; sphere from floats is not registered.
BENCHMARK(BM_CubemapConversion)->Args({0, 0})->Args({1, 0})->Args({0, 1})->Unit(benchmark::kMillisecond);

// What the asset loader does with a material file: parse the text, make the registry's
// object, read the description (an effect link and four uniforms).
void BM_MaterialFromDescription(benchmark::State& state)
{
  // No NullSession here: the material is read without this benchmark connecting a backend.
  EnsureTypes();
  // Generated once, outside the loop, so each iteration parses the same text. The effect and the
  // albedo uniform share this link.
  const std::string link = "<id>" + Guid::Generate().ToString() + "</id><type>Effect</type>";
  const std::string text =
      "<kelvane type=\"Material\"><effect>" + link + "</effect><uniforms>"
      "<p><key>tint</key><val type=\"Vec3f\"><x>0.5</x><y>0.25</y><z>1</z></val></p>"
      "<p><key>edge</key><val type=\"Vec4f\"><x>1</x><y>2</y><z>3</z><w>4</w></val></p>"
      "<p><key>gain</key><val type=\"float\">2</val></p>"
      "<p><key>albedo</key><val type=\"AssetLink\">" + link + "</val></p></uniforms></kelvane>";
  for (auto _ : state) {
    KEAny value;
    // The uniforms are looked at only after a successful load. Four are expected: tint, edge, gain
    // and albedo, so this count must follow any change to the text.
    if (!value.LoadFromFile(text, "Red.keMaterial", AssetValueTypes()) ||
        value.AsRef<Material>()->uniforms.size() != 4)
      state.SkipWithError("material not read");
    benchmark::DoNotOptimize(value.value);
  }
  state.counters["materials/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MaterialFromDescription)->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace ke::render
