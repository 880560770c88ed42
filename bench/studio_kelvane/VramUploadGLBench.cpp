// Tile uploads of the voxel loader on GL (llvmpipe on headless EGL): 64 tiles of 64 x 64
// RGBA texels staged by the loader, written through its helper image into a tsegm texture
// and replayed by the GL backend, against a memcpy of the same bytes and against plain
// glTexSubImage2D calls into a texture of the same size followed by glFinish. Every side
// checks the texels it wrote before it reports a rate.
#define GL_GLEXT_PROTOTYPES 1

#include "RecordingWorld.h"
#include "Studio/Kelvane/VramDataLoader.h"

#include "Core/Asset/AssetServices.h"
#include "Core/Image/Image.h"
#include "Core/Image/ImageScript.h"
#include "Core/KEType.h"
#include "Core/Math/MathTypeRegistration.h"
#include "Render/Backend/Common/FrameBuilder.h"
#include "Render/Backend/OpenGL/BackendGL.h"
#include "Render/PreRender/PreRender.h"
#include "Render/PreRender/RenderTypeRegistration.h"
#include "Render/PreRender/Resources/Textures/Texture.h"
#include "Render/PreRender/Resources/Textures/TextureTypeRegistration.h"
#include "Render/PreRender/Sampler.h"

#include <GL/gl.h>
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

using namespace ke;
using namespace ke::render;
using ke::studio::VPuzzleObject;

namespace {

// Times one fixed set of tiles through three write paths that share the tile data, the placement
// rule and the final comparison. The loader path records into a frame that the shared GL world
// keeps open, then replays that frame, waits for it and opens the next in every iteration. The raw
// GL path issues its calls directly, but only after the same world has been set up. Texels are
// compared once, after the timed loop, and a failed step or comparison ends in SkipWithError
// instead of a valid rate.
constexpr uint32_t kSide = 64, kTiles = 64, kTextureSide = 512;
// 64 * 64 * 4 = 16384 bytes a tile, so the 64 tiles of one iteration move 1 MiB on each side.
constexpr size_t kTileBytes = size_t(kSide) * kSide * 4;

std::vector<uint32_t> Tiles()
{
  // The fixed seed gives each benchmark the same texels.
  std::mt19937 rng(5);
  std::vector<uint32_t> t(size_t(kTiles) * kSide * kSide);
  // Sets the highest byte, which is alpha in RGBA byte order on a little-endian host. No texel is
  // zero, so a tile left unwritten in a zero-filled buffer cannot pass the comparison.
  for (uint32_t& v : t) v = rng() | 0xFF000000u;
  return t;
}

// Tile i at column i % 8, row i / 8 of the 512 x 512 texture.
void TilePlace(uint32_t i, uint32_t& x, uint32_t& y)
{
  // Eight columns and eight rows of 64 texels cover the 512 x 512 texture with no gap or overlap.
  // Tile 10 lands at x = 2 * 64 = 128, y = 1 * 64 = 64.
  x = (i % 8) * kSide;
  y = (i / 8) * kSide;
}

// Compares row by row, because a tile's rows are contiguous in tiles but kTextureSide texels apart
// in the texture. Row 2 of tile 9 is at (64 + 2) * 512 + 64 = 33856 in the texture and at (9 * 64
// + 2) * 64 = 36992 in tiles. Sizes are not checked, so both vectors must hold all 262144 texels.
bool SameTiles(const std::vector<uint32_t>& texture, const std::vector<uint32_t>& tiles)
{
  for (uint32_t i = 0; i < kTiles; ++i) {
    uint32_t x0, y0;
    TilePlace(i, x0, y0);
    for (uint32_t y = 0; y < kSide; ++y)
      if (std::memcmp(&texture[size_t(y0 + y) * kTextureSide + x0], &tiles[(size_t(i) * kSide + y) * kSide],
                      kSide * 4) != 0)
        return false;
  }
  return true;
}

// The front end on a GL backend with one frame open.
struct GLWorld
{
  std::unique_ptr<BackendBase> backend;
  // Borrowed from backend. Null means that the backend or its first frame could not be set up, and
  // the GL benchmarks test this before anything else.
  BackendGL* gl = nullptr;
  // Number of the frame now open; Replay advances it before the next admission.
  uint64_t frame = 0;

  GLWorld()
  {
    kelvanebench::InstallBenchTypes();
    RenderDeviceSettings s;
    s.deviceKind = BackendType::GL;
    s.stateCache = 1;
    s.uploadStaging = 1;
    backend = CreateBackendGL(s);
    if (!backend) return;
    gl = static_cast<BackendGL*>(backend.get());
    PreRender::Get().ConnectBackend(*gl);
    // Admit reads gl, so it is set first. On failure only gl is cleared; backend stays set, which
    // tells the destructor that a connection was made.
    if (!Admit()) gl = nullptr;
  }
  // Tests backend and not gl, since a refused first frame clears gl after the connection exists.
  // The body runs before the members are destroyed, so the front end is disconnected while the
  // backend is still alive.
  ~GLWorld()
  {
    if (!backend) return;
    PreRender::Get().GetRecorder().Reset();
    PreRender::Get().Disconnect();
  }
  // Opens the frame numbered frame: admission first, then the viewport, then the begin. A refused
  // admission leaves the recorder's viewport untouched.
  bool Admit()
  {
    FrameRecorder& r = PreRender::Get().GetRecorder();
    if (!r.AdmitFrame(gl->GetFrameAdmission(), frame, 1, 1)) return false;
    r.SetViewport({0, 0, 16, 16});
    return r.BeginFrame(frame, 1, 1);
  }
  // Publishes the frame, replays it, waits for it and opens the next one.
  bool Replay()
  {
    FrameRecorder& r = PreRender::Get().GetRecorder();
    if (!r.PublishFrame(*gl)) return false;
    // The result is kept instead of returned at once, so the frame is still presented and waited
    // for when a part of the replay fails.
    const bool applied = FrameBuilder::Apply(r, gl->GetFrameResultSource(), 1, 1);
    uint64_t presented = 0;
    // The wait needs the number that Present fills in, so it is skipped when Present fails.
    const bool ok = gl->Present(&presented) && gl->WaitForFrameRenderingIsComplete(presented, 1000000000ull);
    ++frame;
    // The next frame is opened only after a fully successful replay. After a false result, callers
    // must stop recording.
    return applied && ok && Admit();
  }
};

GLWorld& TheGL()
{
  // Built on the first call and shared by both GL benchmarks. A failed set-up is not tried again,
  // so each of them then skips.
  static GLWorld w;
  return w;
}

void BM_LoaderTileUploadGL(benchmark::State& state)
{
  GLWorld& w = TheGL();
  if (!w.gl) return state.SkipWithError("no GL context (after the Null-backend worlds of this binary, run the GL benchmarks alone: --benchmark_filter=GL)");
  const std::vector<uint32_t> tiles = Tiles();
  VPuzzleObject object;
  object.tsegmTextureDesc = {uint32_t(PixelFormat::RGBA8888), kTextureSide, kTextureSide, 1};
  SamplerParams sampler;
  object.textures.push_back(std::make_unique<Texture>(
      "ke_puzzle", sampler, 0, Image(Vec2ui{kTextureSide, kTextureSide}, nullptr, 0, PixelFormat::RGBA8888), false,
      false));
  object.textures[0]->Update(false);
  // Sized to exactly one tile, the extent that every push below uses.
  object.helperTSegmImage = std::make_unique<Image>(Vec2ui(kSide, kSide), PixelFormat::RGBA8888);
  // Replays the frame holding the texture's creation here, so the first timed iteration does not
  // pay for it.
  if (!w.Replay()) return state.SkipWithError("texture creation not replayed");
  for (auto _ : state) {
    {
      // The inner scope ends the loader's life before Replay publishes the frame, so whatever its
      // destructor does belongs to the same iteration.
      VPuzzleObject::VRAMDataLoader l(object);
      for (uint32_t i = 0; i < kTiles; ++i) {
        uint32_t x, y;
        TilePlace(i, x, y);
        if (l.PushTSegm(0, int32_t(x), int32_t(y), kSide, kSide, 0, &tiles[size_t(i) * kSide * kSide]) != 0)
          return state.SkipWithError("tile refused");
      }
    }
    // Part of the timed work: an iteration covers staging, publishing, replay and the wait for
    // completion.
    if (!w.Replay()) return state.SkipWithError("replay failed");
  }
  // Reading back once is enough, because each iteration writes the same texels to the same places.
  std::vector<uint32_t> back(size_t(kTextureSide) * kTextureSide);
  TextureBase* t = w.gl->TextureStorageOf(object.textures[0]->GetResourceHandle());
  const TextureRegion all = {0, kTextureSide, 0, kTextureSide, 0, 1};
  if (!t || !w.gl->ReadTexture(t, all, 0, 1, PixelFormat::RGBA8888, back.data(), back.size() * 4) ||
      !SameTiles(back, tiles))
    state.SkipWithError("the texture does not hold the tiles");
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTiles * kTileBytes));
  state.SetItemsProcessed(int64_t(state.iterations()) * kTiles);
}
BENCHMARK(BM_LoaderTileUploadGL)->Unit(benchmark::kMicrosecond);

// The peer: the same tiles with glTexSubImage2D into a texture of the same size.
void BM_RawTexSubImageGL(benchmark::State& state)
{
  GLWorld& w = TheGL();
  if (!w.gl) return state.SkipWithError("no GL context (after the Null-backend worlds of this binary, run the GL benchmarks alone: --benchmark_filter=GL)");
  const std::vector<uint32_t> tiles = Tiles();
  GLuint tex = 0;
  glGenTextures(1, &tex);
  glBindTexture(GL_TEXTURE_2D, tex);
  // The null pointer allocates storage without uploading, so the timed calls only replace texels.
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, kTextureSide, kTextureSide, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  // A tile row is 64 * 4 = 256 bytes, a multiple of 4, so GL reads the rows as tightly packed.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  for (auto _ : state) {
    for (uint32_t i = 0; i < kTiles; ++i) {
      uint32_t x, y;
      TilePlace(i, x, y);
      glTexSubImage2D(GL_TEXTURE_2D, 0, GLint(x), GLint(y), kSide, kSide, GL_RGBA, GL_UNSIGNED_BYTE,
                      &tiles[size_t(i) * kSide * kSide]);
    }
    // Without this the loop could time only the queueing of commands; the loader side waits for
    // its frame too.
    glFinish();
  }
  std::vector<uint32_t> back(size_t(kTextureSide) * kTextureSide);
  // Reads whichever texture is bound, so it must come before the unbinding below.
  glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, back.data());
  glBindTexture(GL_TEXTURE_2D, 0);
  glDeleteTextures(1, &tex);
  if (!SameTiles(back, tiles)) state.SkipWithError("the texture does not hold the tiles");
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTiles * kTileBytes));
  state.SetItemsProcessed(int64_t(state.iterations()) * kTiles);
}
BENCHMARK(BM_RawTexSubImageGL)->Unit(benchmark::kMicrosecond);

// The floor: a memcpy of the same bytes into a texture-sized host area.
void BM_TileMemcpyHost(benchmark::State& state)
{
  const std::vector<uint32_t> tiles = Tiles();
  std::vector<uint32_t> area(size_t(kTextureSide) * kTextureSide);
  for (auto _ : state) {
    for (uint32_t i = 0; i < kTiles; ++i) {
      uint32_t x0, y0;
      TilePlace(i, x0, y0);
      for (uint32_t y = 0; y < kSide; ++y)
        std::memcpy(&area[size_t(y0 + y) * kTextureSide + x0], &tiles[(size_t(i) * kSide + y) * kSide], kSide * 4);
    }
    // Makes the compiler assume that memory is observed, so it cannot drop the repeated copies.
    benchmark::ClobberMemory();
  }
  if (!SameTiles(area, tiles)) state.SkipWithError("copy differs");
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTiles * kTileBytes));
  state.SetItemsProcessed(int64_t(state.iterations()) * kTiles);
}
BENCHMARK(BM_TileMemcpyHost)->Unit(benchmark::kMicrosecond);

} // namespace
