// Resource creation through the pre-render: the direct path on the Null backend, the
// recorded path on a recording fake, the upload chunking tables and target resizing.
#include "Render/PreRender/PreRender.h"
#include "Render/PreRender/RenderParams.h"

#include "Core/Tests/LogCapture.h"
#include "Render/Backend/Common/Tests/RecordingFakes.h"
#include "Render/Backend/Null/BackendNull.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <variant>

namespace ke::render {
namespace {

// Answers as a GPU backend, and the tests built on it look for their creations in the frame's
// recording instead of in backend storage.
class GpuFake : public test::FakeBackend
{
public:
  bool IsGpuBackend() override { return true; }
};

// Runs creations against a real Null backend. The backend is declared before the pre-render and so
// is destroyed after it, and TearDown disconnects while both are still alive.
class NullResources : public ::testing::Test
{
protected:
  void SetUp() override
  {
    RenderDeviceSettings settings;
    settings.deviceKind = BackendType::Null;
    backend = std::make_unique<BackendNull>(settings);
    pre.ConnectBackend(*backend);
  }
  void TearDown() override { pre.Disconnect(); }

  TextureDescription Described(const ResourceHandle& h)
  {
    // Servicing comes first so that a texture created just before can be described. A failed
    // lookup marks the test as failed but still returns the default description, because ASSERT
    // cannot be used in a function that returns a value.
    backend->ServiceResources();
    TextureDescription d;
    EXPECT_TRUE(pre.GetTextureDesc(h, d));
    return d;
  }

  std::unique_ptr<BackendNull> backend;
  PreRender pre;
};

TEST_F(NullResources, TextureAssetCubesAndFullChains)
{
  // One layer is asked for, and the cube type raises it to six, one per face.
  ResourceHandle cube = pre.CreateTextureAsset(TextureType::TextureCube, PixelFormat::RGBA8888, 64, 64, 1, 1, 1, 0,
                                               "cube");
  ASSERT_TRUE(cube.IsValid());
  EXPECT_EQ(Described(cube).layers, 6u);

  // A level count of 0xFFFFFFFF asks for the full chain. The longer side decides its length: 512
  // halves nine times to reach 1, which makes 10 levels.
  ResourceHandle chain = pre.CreateTextureAsset(TextureType::Texture2D, PixelFormat::RGBA8888, 512, 256, 1, 1,
                                                0xFFFFFFFFu, 0, "chain");
  ASSERT_TRUE(chain.IsValid());
  EXPECT_EQ(Described(chain).levelCount, 10u);

  ke::test::LogCapture log;
  // Cube faces must be square, so 256 by 128 gives an invalid handle and an error that carries the
  // texture's name.
  EXPECT_FALSE(pre.CreateTextureAsset(TextureType::TextureCube, PixelFormat::RGBA8888, 256, 128, 1, 1, 1, 0, "bad")
                   .IsValid());
  const auto lines = log.Lines();
  const auto failed = std::find_if(lines.begin(), lines.end(), [](const ke::test::LogLine& l) {
    return l.text == "Failed to create texture named bad";
  });
  ASSERT_NE(failed, lines.end());
  EXPECT_EQ(failed->file, "Render/PreRender/PreRender");
  EXPECT_EQ(failed->level, spdlog::level::err);
}

TEST_F(NullResources, InvalidTexturesAndEmptyInputsAreRefused)
{
  TextureDescription cube;
  cube.type = TextureType::TextureCube;
  cube.format = PixelFormat::RGBA8888;
  cube.width = 256;
  cube.height = 128;
  cube.depth = 1;
  cube.layers = 6;
  cube.levelCount = 1;
  EXPECT_FALSE(pre.CreateTexture(cube, PixelFormat::Unknown, {}, false, "c").IsValid());
  // The faces are square now, but 8 layers do not make a cube. Going back to 6 below makes the
  // same description pass, which shows that the layer count alone was refused.
  cube.height = 256;
  cube.layers = 8;
  EXPECT_FALSE(pre.CreateTexture(cube, PixelFormat::Unknown, {}, false, "c").IsValid());
  cube.layers = 6;
  EXPECT_TRUE(pre.CreateTexture(cube, PixelFormat::Unknown, {}, false, "c").IsValid());
  // Data that is not the description's initial data.
  std::vector<uint8_t> few(10);
  // A single 256 by 256 RGBA8888 face takes 262144 bytes, so ten bytes cannot fill the texture.
  EXPECT_FALSE(pre.CreateTexture(cube, PixelFormat::RGBA8888, few, false, "c").IsValid());

  BufferDescription empty;
  EXPECT_FALSE(pre.CreateBuffer(empty, {}, "b", 0).IsValid());
  // A shader needs both a source pointer and a length: null with length 4 fails, and so does real
  // text with length 0. The accepted call passes 13, the exact number of characters in the text.
  EXPECT_FALSE(pre.CreateShader(1, nullptr, 4, "s").IsValid());
  EXPECT_FALSE(pre.CreateShader(1, "void main(){}", 0, "s").IsValid());
  EXPECT_TRUE(pre.CreateShader(1, "void main(){}", 13, "s").IsValid());
  EXPECT_TRUE(pre.CreateSampler(SamplerParams{}, "sampler").IsValid());

  // A pre-render that was never connected must refuse with invalid handles and not reach for a
  // backend. The empty target info still reports one layer, not zero.
  PreRender unconnected;
  EXPECT_FALSE(unconnected.CreateSampler(SamplerParams{}, "sampler").IsValid());
  EXPECT_FALSE(unconnected.CreateShader(1, "x", 1, "s").IsValid());
  const RenderTargetInfo none = unconnected.CreateRenderTargetFromAttachments({}, {}, "t");
  EXPECT_FALSE(none.handle.IsValid());
  EXPECT_EQ(none.layers, 1u);
}

TEST_F(NullResources, GeneratedMipsTakeTheFullChainAndTransferBits)
{
  TextureDescription d;
  d.type = TextureType::Texture2D;
  d.format = PixelFormat::RGBA8888;
  d.width = d.height = 1024;
  d.depth = d.layers = d.levelCount = 1;
  // Only the top level is supplied, 1024 * 1024 * 4 bytes; the lower levels are left to mip
  // generation.
  std::vector<uint8_t> top(1024 * 1024 * 4, 0x7F);
  ResourceHandle h = pre.CreateTexture(d, PixelFormat::RGBA8888, top, true, "mips");
  ASSERT_TRUE(h.IsValid());
  const TextureDescription out = Described(h);
  // The description asked for one level, but generating mips widens it to the full chain: 1024
  // halves ten times to reach 1, so 11 levels.
  EXPECT_EQ(out.levelCount, 11u);
  // The description set no usage itself, so both low bits must have been added for the mip
  // generation.
  EXPECT_EQ(out.usageFlags & 3u, 3u);
  EXPECT_EQ(out.flags, 0u);
}

TEST_F(NullResources, RenderTargetsDescribeAndResize)
{
  auto colour = pre.CreateTextureAsset(TextureType::Texture2D, PixelFormat::RGBA8888, 64, 32, 1, 1, 1, 0x10, "c");
  auto depth = pre.CreateTextureAsset(TextureType::Texture2D, PixelFormat::Depth24Stencil8, 64, 32, 1, 1, 1, 0x20, "d");
  backend->ServiceResources();
  // The mask has two bits for the two handles passed below. The infos come back with the lowest
  // bit first, 4 and then 8, although the mask is written the other way round.
  RenderTargetSize size{64, 32, 0, 8 | 4};
  RenderTargetInfo info = pre.CreateRenderTargetFromAttachments(size, std::vector<ResourceHandle>{depth, colour}, "target");
  backend->ServiceResources();
  ASSERT_TRUE(info.handle.IsValid());
  EXPECT_EQ(info.width, 64u);
  ASSERT_EQ(info.attachmentInfos.size(), 2u);
  EXPECT_EQ(info.attachmentInfos[0].attachmentBit, 4u);
  EXPECT_EQ(info.attachmentInfos[1].attachmentBit, 8u);

  // The id shows whether the target was rebuilt: the same id means that the existing target was
  // kept.
  const uint64_t id = info.handle.GetId();
  // Resizing to the current size succeeds without making a new target.
  EXPECT_TRUE(pre.ResizeRenderTarget(info, 64, 32));
  EXPECT_EQ(info.handle.GetId(), id);
  // A zero width is refused, and the info keeps its old handle, so the caller can go on using the
  // target.
  EXPECT_FALSE(pre.ResizeRenderTarget(info, 0, 100));
  EXPECT_EQ(info.handle.GetId(), id);

  // Made current before the real resize, so that the test can see the recorder move to the new
  // handle and not stay on the replaced one.
  pre.SetRenderTarget(&info);
  ASSERT_TRUE(pre.ResizeRenderTarget(info, 128, 64));
  EXPECT_NE(info.handle.GetId(), id);
  EXPECT_EQ(info.width, 128u);
  ASSERT_EQ(info.attachmentInfos.size(), 2u);
  EXPECT_EQ(info.attachmentInfos[1].description.width, 128u);
  EXPECT_TRUE(pre.GetRecorder().GetTargetHandle().SameResource(info.handle)); // made current again
  pre.SetRenderTarget(nullptr);
}

TEST_F(NullResources, TargetsFromAttachmentsDrawIntoTheLayersGiven)
{
  auto colour = pre.CreateTextureAsset(TextureType::Texture2DArray, PixelFormat::RGBA8888, 16, 16, 1, 3, 1, 0x10, "c");
  auto depth =
      pre.CreateTextureAsset(TextureType::Texture2DArray, PixelFormat::Depth24Stencil8, 16, 16, 1, 3, 1, 0x20, "d");
  backend->ServiceResources();
  const RenderTargetSize size{16, 16, 0, 8 | 4};
  const std::vector<ResourceHandle> textures{depth, colour};
  // Layers pair with textures by position: depth draws into its layer 2 and colour into its layer
  // 1.
  const std::vector<uint32_t> layers{2, 1};
  RenderTargetInfo info = pre.CreateRenderTargetFromAttachments(size, textures, "layered", nullptr, &layers);
  backend->ServiceResources();
  ASSERT_TRUE(info.handle.IsValid());
  const RenderTargetBase* storage = backend->RenderTargetStorageOf(info.handle);
  ASSERT_NE(storage, nullptr);
  ASSERT_EQ(storage->Attachments().size(), 2u);
  EXPECT_EQ(storage->Attachments()[0].firstLayer, 2u);
  EXPECT_EQ(storage->Attachments()[1].firstLayer, 1u);

  // A layer outside its texture, or a list that does not match the attachments, makes nothing.
  ke::test::LogCapture log;
  // The textures have 3 layers, numbered 0 to 2, so 3 is the first layer outside. The second
  // entry, 0, is valid, which shows that one bad layer is enough to refuse the target.
  const std::vector<uint32_t> outside{3, 0};
  RenderTargetInfo refused = pre.CreateRenderTargetFromAttachments(size, textures, "outside", nullptr, &outside);
  backend->ServiceResources();
  // Accepts a refusal at either stage: an invalid handle straight away, or a reserved handle that
  // has no storage once the backend has been serviced.
  EXPECT_FALSE(refused.handle.IsValid() && backend->RenderTargetStorageOf(refused.handle));
  const auto texts = log.Texts();
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Render target outside draws into layer 3 of a texture with 3 layers"),
            texts.end());
  const std::vector<uint32_t> one{0};
  // Two attachments with one layer entry must fail at the call itself, with no servicing needed.
  EXPECT_FALSE(pre.CreateRenderTargetFromAttachments(size, textures, "short", nullptr, &one).handle.IsValid());
}

TEST(PreRenderTargets, InfoOfAStaleHandleIsEmpty)
{
  RenderDeviceSettings settings;
  settings.deviceKind = BackendType::Null;
  PreRender pre;
  ResourceHandle stale;
  {
    // Lives only in this inner block, so the handle outlives the backend that issued it.
    BackendNull backend(settings);
    pre.ConnectBackend(backend);
    stale = pre.CreateTextureAsset(TextureType::Texture2D, PixelFormat::RGBA8888, 4, 4, 1, 1, 1, 0, "t");
    backend.ServiceResources();
    // Has to come before the block ends, or the pre-render would stay connected to a destroyed
    // backend.
    pre.Disconnect();
  }
  RenderDeviceSettings again;
  again.deviceKind = BackendType::Null;
  // A second backend is connected so that the lookup really runs, against one that never issued
  // this handle. The result is zero sizes and the default single layer.
  BackendNull other(again);
  pre.ConnectBackend(other);
  const RenderTargetInfo info = pre.GetRenderTargetInfo(stale);
  EXPECT_EQ(info.width, 0u);
  EXPECT_EQ(info.height, 0u);
  EXPECT_EQ(info.layers, 1u);
  pre.Disconnect();
}

class RecordedResources : public ::testing::Test
{
protected:
  void SetUp() override
  {
    pre.Connect(&gpu, nullptr, 12, false);
    // A frame has to be open before the tests create anything, since LastCreation reads that
    // frame's recording.
    ASSERT_TRUE(test::BeginTestFrame(pre.GetRecorder(), gpu));
  }
  void TearDown() override { pre.Disconnect(); }

  const FrameResourceCreation& LastCreation()
  {
    // Takes the newest entry, so the recording must not be empty; the tests assert that a creation
    // succeeded before they call this.
    return pre.GetRecorder().GetFrameState().mRecording.mCreations.Entries().back();
  }

  GpuFake gpu;
  PreRender pre;
};

TEST_F(RecordedResources, LargeBuffersTravelInChunks)
{
  BufferDescription d;
  d.size = kChunkedUploadThreshold;
  // One byte more than the threshold, so the same data serves both cases: the first call passes
  // all but the last byte.
  std::vector<uint8_t> data(d.size + 1, 0x42);
  ASSERT_TRUE(pre.CreateBuffer(d, std::span(data).first(d.size), "whole", 0).IsValid());
  {
    const auto& b = std::get<BufferDescription>(LastCreation().GetDescription());
    // The threshold itself still travels whole; chunking starts one byte above it.
    EXPECT_TRUE(b.chunks.empty());
    EXPECT_EQ(b.initialData.size(), d.size);
  }
  d.size += 1;
  ASSERT_TRUE(pre.CreateBuffer(d, data, "chunked", 0).IsValid());
  const auto& b = std::get<BufferDescription>(LastCreation().GetDescription());
  EXPECT_TRUE(b.initialData.empty());
  // Chunks hold 4 MiB (4194304 bytes) each. Sixteen full ones cover the threshold and the extra
  // byte needs a seventeenth, so chunk 15 starts at 15 * 4 MiB and chunk 16 holds one byte.
  ASSERT_EQ(b.chunks.size(), 17u);
  EXPECT_EQ(b.chunks[15].offset, 15u * 4194304u);
  EXPECT_EQ(b.chunks[16].data.size(), 1u);

  std::vector<BufferDataChunk> out(1);
  EXPECT_FALSE(PreRender::SplitUploadChunks(data, out)); // the output must start empty
  out.clear();
  // Empty data is refused even when the output is empty as required.
  EXPECT_FALSE(PreRender::SplitUploadChunks({}, out));
}

TEST_F(RecordedResources, RecordedCreationsGoIntoTheFrame)
{
  SamplerParams p;
  p.filtering = TextureFiltering::Trilinear;
  ASSERT_TRUE(pre.CreateSampler(p, "s").IsValid());
  EXPECT_EQ(std::get<SamplerDescription>(LastCreation().GetDescription()).filter, TextureFiltering::Trilinear);
  // The stage arrives as the number 2 and must be recorded as Fragment; 3 is the length of the
  // source.
  ASSERT_TRUE(pre.CreateShader(2, "abc", 3, "frag").IsValid());
  const auto& shader = std::get<ShaderDescription>(LastCreation().GetDescription());
  EXPECT_EQ(shader.source, "abc");
  EXPECT_EQ(shader.stage, ShaderType::Fragment);
  // One reservation for each creation, in call order: the sampler and then the shader.
  EXPECT_EQ(gpu.mReservations, (std::vector<uint32_t>{7, 6}));
}

TEST_F(RecordedResources, MipsToGenerateRecordOnlyTheGivenLevel)
{
  // Both sides of the chunking threshold: the frame's creation check must accept the
  // top level alone, whole or in chunks.
  for (uint32_t size : {16u, 2048u}) {
    SCOPED_TRACE(size);
    TextureDescription d;
    d.type = TextureType::Texture2D;
    d.format = PixelFormat::RGBA8888;
    d.width = d.height = size;
    d.depth = d.layers = d.levelCount = 1;
    // Fills one level only: 1024 bytes at size 16, and 16 MiB at size 2048.
    std::vector<uint8_t> top(size_t(size) * size * 4, 0x7F);
    ASSERT_TRUE(pre.CreateTexture(d, PixelFormat::RGBA8888, top, true, "mips").IsValid());
    const auto& t = std::get<TextureDescription>(LastCreation().GetDescription());
    EXPECT_TRUE(t.generateMipmaps);
    // Unlike on the Null backend, the recorded description keeps the single level given, and the
    // flag carries the request for the rest. A longer chain here would promise data that was not
    // supplied.
    EXPECT_EQ(t.levelCount, 1u);
  }
}

// One row of the split table: a level 0 size with its level count, the number of chunks expected
// over all levels, and the y ranges to check from index rangeStart on.
struct ChunkCase
{
  uint32_t width, height, levels;
  size_t chunks;
  std::vector<std::pair<uint32_t, uint32_t>> firstRanges; // y ranges of the first chunks
  size_t rangeStart;                                      // index of the first listed chunk
};

TEST(TextureChunks, RowRunsPerLevelAndSlice)
{
  // An RGBA32f texel takes 16 bytes and a chunk holds up to 4 MiB. At width 4096 a row is 65536
  // bytes, so 64 rows fit and 256 rows need 4 chunks. At width 8192, level 0 needs 256 / 32 = 8
  // chunks, and level 1, 4096 by 128, needs 2. Its 64-row runs are listed doubled, as 0 to 128 and
  // 128 to 256.
  const ChunkCase cases[] = {
      // 64 KiB rows: 64 rows a chunk.
      {4096, 256, 1, 4, {{0, 64}, {64, 128}}, 0},
      // 128 KiB rows at level 0 (32 a chunk), 64 KiB at level 1, whose chunks count in level-0 rows.
      {8192, 256, 2, 8 + 2, {{0, 128}, {128, 256}}, 8},
  };
  for (const ChunkCase& c : cases) {
    TextureDescription d;
    d.type = TextureType::Texture2D;
    d.format = PixelFormat::RGBA32f;
    d.width = c.width;
    d.height = c.height;
    d.depth = d.layers = 1;
    d.levelCount = c.levels;
    uint64_t total = 0;
    // Adds up the tightly packed levels. The shifts need no lower limit of 1 here, since the
    // smallest side in the table is 128.
    for (uint32_t l = 0; l < c.levels; ++l) total += uint64_t(c.width >> l) * (c.height >> l) * 16;
    std::vector<uint8_t> data(total, 1);
    std::vector<TextureDataChunk> chunks;
    ASSERT_TRUE(PlanTextureUploadChunks(d, PixelFormat::RGBA32f, false, data, chunks)) << c.width;
    ASSERT_EQ(chunks.size(), c.chunks);
    for (size_t i = 0; i < c.firstRanges.size(); ++i) {
      const TextureDataChunk& k = chunks[c.rangeStart + i];
      EXPECT_EQ(k.yBegin, c.firstRanges[i].first);
      EXPECT_EQ(k.yEnd, c.firstRanges[i].second);
      // x also counts in level 0 texels: the level 1 chunks of the second case are 4096 texels
      // wide but end at 8192.
      EXPECT_EQ(k.xEnd, c.width);
    }
    // Feeds the planned chunks back in as the texture's data, so the planner and the creation
    // check have to agree on the same layout.
    d.chunks = chunks;
    d.dataFormat = PixelFormat::RGBA32f;
    EXPECT_TRUE(CheckTextureInitialData(d)); // the recorder accepts the split
  }

  // A row above 4 MiB cannot be cut.
  TextureDescription wide;
  wide.type = TextureType::Texture2D;
  wide.format = PixelFormat::RGBA32f;
  // A row of 524288 texels at 16 bytes is 8 MiB, twice what a chunk holds, and chunks are cut only
  // between rows.
  wide.width = 524288;
  wide.height = 1;
  wide.depth = wide.layers = wide.levelCount = 1;
  std::vector<uint8_t> row(uint64_t(wide.width) * 16);
  std::vector<TextureDataChunk> chunks;
  EXPECT_FALSE(PlanTextureUploadChunks(wide, PixelFormat::RGBA32f, false, row, chunks));
  // Eight bytes are only half a texel, so this data is too short for the texture as well.
  EXPECT_FALSE(PlanTextureUploadChunks(wide, PixelFormat::RGBA32f, false, std::span(row).first(8), chunks));
}

} // namespace
} // namespace ke::render

#include "Core/XFile.h"
#include "Render/PreRender/Sampler.h"

namespace ke::render {
namespace {

TEST_F(NullResources, SamplerMadeOnFirstUseAndReplaced)
{
  Sampler sampler(TextureDefaultSamplerParams());
  ASSERT_TRUE(sampler.InitSamplerResource(pre));
  backend->ServiceResources();
  EXPECT_EQ(sampler.reportedParams.filtering, TextureFiltering::Linear);
  const uint64_t first = sampler.handle.GetId();
  // A second call does not keep the existing sampler: it makes a new one, and the handle gets a
  // new id.
  ASSERT_TRUE(sampler.InitSamplerResource(pre));
  backend->ServiceResources();
  EXPECT_NE(sampler.handle.GetId(), first);
  // Serviced once more before counting, so that the release of the replaced sampler has been
  // carried out.
  backend->ServiceResources();
  EXPECT_EQ(backend->ResourceStatistics()->samplerCount.load(), 1u); // the first went with its handle
  EXPECT_TRUE(sampler.GetHandle(pre).IsValid());

  // Depth comparison and the border colour reach the backend and come back reported.
  SamplerParams shadow = TextureDefaultSamplerParams();
  shadow.compareEnable = true;
  shadow.compareOp = CompareFunc::Lequal;
  shadow.borderColor = SamplerBorderColor::WhiteOpaqueFloat;
  Sampler comparing(shadow);
  ASSERT_TRUE(comparing.InitSamplerResource(pre));
  EXPECT_TRUE(comparing.reportedParams.compareEnable);
  EXPECT_EQ(comparing.reportedParams.compareOp, CompareFunc::Lequal);
  EXPECT_EQ(comparing.reportedParams.borderColor, SamplerBorderColor::WhiteOpaqueFloat);
  // Reads the sampler back from the backend as well, so the check does not rest only on what the
  // Sampler object stored about itself.
  SamplerDescription stored;
  ASSERT_TRUE(pre.GetSamplerDesc(comparing.handle, stored));
  EXPECT_EQ(stored.compareEnable, 1u);

  PreRender unconnected;
  Sampler lost;
  ke::test::LogCapture log;
  // With no backend connected, the call returns false and logs an error, and the test checks both
  // the text and the source it is logged under.
  EXPECT_FALSE(lost.InitSamplerResource(unconnected));
  const auto lines = log.Lines();
  const auto failed = std::find_if(lines.begin(), lines.end(), [](const ke::test::LogLine& l) {
    return l.text == "Failed to create sampler for the given parameters";
  });
  ASSERT_NE(failed, lines.end());
  EXPECT_EQ(failed->file, "Render/PreRender/Resources/Textures/Sampler");
}

TEST(SamplerRecord, IsTheParametersBehindItsHeader)
{
  Sampler s(FullscreenDefaultSamplerParams());
  XFile f;
  s.Save(f);
  // Pins the saved size, header included, so a field added to or dropped from the record shows up
  // here.
  ASSERT_EQ(f.data.size(), 37u);
  Sampler back;
  // Loads from the same XFile straight after Save, with no rewind between them. The whole
  // parameter set is compared, then one field that the fullscreen defaults set.
  back.Load(f);
  EXPECT_EQ(back.params, FullscreenDefaultSamplerParams());
  EXPECT_EQ(back.params.compareOp, CompareFunc::Lequal);
  // The plain defaults do not filter, unlike the texture defaults, which the sampler test above
  // finds to be Linear.
  EXPECT_EQ(DefaultSamplerParams().filtering, TextureFiltering::None);
}

} // namespace
} // namespace ke::render
