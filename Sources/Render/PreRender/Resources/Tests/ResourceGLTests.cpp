// Vertex streams and buffers, materials' textures and the sky's environment cube on the GL
// backend: made through the pre-render, written through replayed frames and read back.
#include "MaterialFixture.h"
#include "Render/PreRender/Resources/Textures/Tests/GLResourceFixture.h"

#include "Render/PreRender/Resources/Material.h"
#include "Render/PreRender/Resources/SkyAsset.h"
#include "Render/PreRender/Resources/VertexBuffer.h"
#include "Render/PreRender/Resources/VertexStream.h"
#include "Render/PreRender/Resources/Textures/SkyboxTexture.h"
#include "Render/PreRender/Resources/Textures/Texture.h"
#include "Render/PreRender/Resources/Textures/TextureResources.h"

namespace ke::render {
namespace {

// Creates streams, buffers and textures through the pre-render, replays the recorded frame on GL
// and compares the bytes read back with a copy kept on the CPU. Replay has to come between a write
// and its read, because the writes are carried out by the replayed frame. The tests go from single
// streams to whole vertex buffers, then to textures reached through a material and a sky asset.
class ResourceGLTest : public test::GLResourceTest
{
protected:
  static void SetUpTestSuite() { test::EnsureResourceTypes(); }
};

// One position of four floats takes 16 bytes, which matches the 16 passed when the streams are
// made.
const std::vector<VertexStreamLayoutEntry> kPositions{
    {uint32_t(GfxVertexComponent::Position0), uint32_t(GfxVertexComponentFormat::FloatVec4), 0, 0}};

std::vector<uint8_t> Bytes(size_t n, uint8_t seed)
{
  std::vector<uint8_t> b(n);
  // The values wrap at 256: Bytes(64, 1) starts 1, 14, 27 and has 5 at index 20. As 13 is odd, no
  // value repeats within 256 bytes, so data landing at a wrong offset is noticed.
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 13 + seed);
  return b;
}

TEST_F(ResourceGLTest, StreamsHoldTheirBytesThroughCreationWritesAndGrowth)
{
  const std::vector<uint8_t> initial = Bytes(64, 1);
  auto stream = VertexStream::Create(0, 16, 0, false, false, kPositions, "s", 64, initial.data());
  ASSERT_TRUE(stream);
  ASSERT_TRUE(Replay());
  EXPECT_TRUE(test::SameBytes(ReadBytes(stream->storage, 64), initial));

  // A write inside, then one past the end that grows the buffer keeping its front.
  std::vector<uint8_t> expected = initial;
  const std::vector<uint8_t> inside = Bytes(16, 77), tail = Bytes(48, 150);
  // This write and the growing one below share a frame, so the grown buffer must also carry over
  // bytes written earlier in that same frame.
  ASSERT_TRUE(stream->UpdateRaw(16, inside.data(), 16, false));
  std::copy(inside.begin(), inside.end(), expected.begin() + 16);
  const uint64_t before = stream->storage.GetId();
  // The write ends at 48 + 48 = 96, beyond the 64 bytes held. The stream moves to new storage of
  // 96 bytes, so a handle taken earlier no longer names its buffer.
  ASSERT_TRUE(stream->UpdateRaw(48, tail.data(), 48, true));
  EXPECT_NE(stream->storage.GetId(), before);
  EXPECT_EQ(stream->capacity, 96u);
  // Bytes 48 to 63 of the old content are overwritten by the tail, so the expectation is cut to 48
  // before the 48 new bytes are appended.
  expected.resize(48);
  expected.insert(expected.end(), tail.begin(), tail.end());
  ASSERT_TRUE(Replay());
  EXPECT_TRUE(test::SameBytes(ReadBytes(stream->storage, 96), expected));

  // An empty stream made by its first write.
  auto empty = VertexStream::Create(0, 16, 0, false, false, kPositions, "e", 0, nullptr);
  ASSERT_TRUE(empty);
  const std::vector<uint8_t> first = Bytes(32, 9);
  ASSERT_TRUE(empty->UpdateRaw(0, first.data(), 32, true));
  ASSERT_TRUE(Replay());
  EXPECT_TRUE(test::SameBytes(ReadBytes(empty->storage, 32), first));
}

TEST_F(ResourceGLTest, VertexBuffersKeepIndexAndDataStreamsApart)
{
  VertexBuffer buffer("mesh");
  const uint32_t positions = buffer.AddDataStream(0, 16, 0, false, false, kPositions, "positions");
  const uint32_t instances = buffer.AddDataStream(0, 16, 0, false, true, kPositions, "instances");
  ASSERT_TRUE(buffer.AddIndexStream(0, 4, uint32_t(GfxVertexComponentFormat::UInt32), 0, "indices"));
  // AddDataStream returns an index into dataStreams, and ~0u would mean that no stream was added.
  ASSERT_NE(positions, ~0u);
  ASSERT_NE(instances, ~0u);
  // The three streams differ in content and in size, 48, 32 and 24 bytes, so a write that reached
  // the wrong stream would show.
  const std::vector<uint8_t> p = Bytes(3 * 16, 3), q = Bytes(2 * 16, 90);
  const uint32_t indices[] = {0, 1, 2, 2, 1, 0};
  ASSERT_TRUE(buffer.UpdateStreamRaw(positions, 0, p.data(), p.size(), true));
  ASSERT_TRUE(buffer.UpdateStreamRaw(instances, 0, q.data(), q.size(), true));
  ASSERT_TRUE(buffer.indexStream->UpdateRaw(0, indices, sizeof indices, true));
  ASSERT_TRUE(Replay());
  EXPECT_TRUE(test::SameBytes(ReadBytes(buffer.dataStreams[positions]->storage, p.size()), p));
  EXPECT_TRUE(test::SameBytes(ReadBytes(buffer.dataStreams[instances]->storage, q.size()), q));
  const auto* ib = reinterpret_cast<const uint8_t*>(indices);
  EXPECT_TRUE(test::SameBytes(ReadBytes(buffer.indexStream->storage, sizeof indices),
                              std::vector<uint8_t>(ib, ib + sizeof indices)));
}

TEST_F(ResourceGLTest, MaterialTexturesReachTheStorageTheyName)
{
  auto material = std::make_shared<Material>();
  const Image source = test::Pattern(4, 4, PixelFormat::RGBA8888);
  // The texture receives a copy of the image, keeping source.pixels for the comparison at the end.
  auto texture = std::make_shared<Texture>("albedo", TextureDefaultSamplerParams(), uint32_t(ResourceUsage::Static),
                                           Image(source), true, false);
  ASSERT_TRUE(texture->handle.IsValid());
  material->SetTexture("albedo", ResourceRef(texture->GetResourceHandle(), nullptr), ResourceRef());
  ASSERT_TRUE(Replay());
  const MaterialProperty* pair = material->FindProperty("albedo");
  ASSERT_NE(pair, nullptr);
  ASSERT_EQ(pair->tag, MaterialProperty::TextureSampler);
  // The read goes through the handle stored in the material's property, not through the texture
  // object, so it checks what the material refers to.
  EXPECT_TRUE(test::SameBytes(Read(pair->textureRef.Handle(), PixelFormat::RGBA8888), source.pixels));
}

TEST_F(ResourceGLTest, TheSkysEnvironmentCubeIsTheConvertedPanorama)
{
  const Image panorama = test::Pattern(32, 16, PixelFormat::RGBA8888);
  auto skybox = std::make_shared<SkyboxTexture>();
  skybox->image = AssetLink(ImageAsset(Image(panorama)));
  skybox->textureType = SkyTextureType::Sphere;
  // The asset is put together in memory, with no file or source. Its holder shares the skybox,
  // which is why GetEnvironmentTexture is expected to return that very object.
  auto cubeAsset = std::make_shared<Asset>();
  cubeAsset->mType = KETYPE_SkyboxTexture;
  cubeAsset->mName = "night";
  cubeAsset->mId = Guid::Generate();
  cubeAsset->mResource.SetShared(skybox, KETYPE_SkyboxTexture);
  SkyAsset sky;
  sky.environment = AssetLink(cubeAsset);
  SkyboxTexture* environment = sky.GetEnvironmentTexture();
  ASSERT_EQ(environment, skybox.get());
  // The test loads the texture explicitly here; the link alone is not relied on to have created
  // it.
  environment->LoadFromAssetLink();
  ASSERT_TRUE(environment->texture.IsValid());
  ASSERT_TRUE(Replay());
  // The expected cube comes from the class's own converter, given the skybox's colour and
  // strength. The test therefore checks that the converted faces reach GL intact, not the
  // mathematics of the conversion.
  const Image cube = SkyboxTexture::ConvertToCubemap(panorama, skybox->color, skybox->strength, SkyTextureType::Sphere);
  EXPECT_TRUE(test::SameBytes(Read(environment->texture, PixelFormat::RGBA8888), cube.pixels));
}

} // namespace
} // namespace ke::render
