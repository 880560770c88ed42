// The voxel object's data loader: gchunks into the geometry buffer, tile
// checks against the object's textures, and the suspension of voxel draws.
#include "Studio/Kelvane/VramDataLoader.h"

#include "Core/Image/Image.h"
#include "Render/PreRender/Resources/Textures/Texture.h"
#include "Render/PreRender/Resources/VertexBuffer.h"
#include "Render/PreRender/Resources/Tests/MaterialFixture.h"
#include "km_t/Tests/KmTestLog.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

using namespace ke::studio;
using Loader = VPuzzleObject::VRAMDataLoader;

namespace {

// Uploads go to the Null backend.
using VramDataLoaderTest = ke::render::test::ResourceAssetTest;

// An object with one 8192 x 8192 tsegm texture and a 4096-gelm geometry buffer.
std::unique_ptr<VPuzzleObject> MakeObject()
{
  auto o = std::make_unique<VPuzzleObject>();
  o->textures.push_back(std::make_unique<ke::render::Texture>());
  o->tsegmTextureDesc = {uint32_t(ke::PixelFormat::RGBA8888), 8192, 8192, 1};
  o->geometryBuffer = std::make_unique<ke::render::VertexBuffer>("ke_vpuzzle");
  EXPECT_EQ(o->geometryBuffer->AddDataStream(4096 * 8, 8, 0, false, true, {}, "gelms"), 0u);
  return o;
}

TEST_F(VramDataLoaderTest, ValidGChunksReachTheGeometryBuffer)
{
  auto o = MakeObject();
  std::vector<uint64_t> gelms(1024);
  {
    Loader l(*o);
    ASSERT_EQ(l.UploadGElms(0, 1024, 1024, gelms.data(), nullptr, 0), 0);
    ASSERT_EQ(l.PushGChunk(0, 3000, 10, gelms.data()), 0);
    EXPECT_TRUE(l.CompleteUploads());
  }
  EXPECT_EQ(o->voxelDrawsSuspended, 0);
  EXPECT_EQ(o->geometryBuffer->dataStreams[0]->capacity, 4096u * 8);
}

TEST_F(VramDataLoaderTest, MoreGChunksThanTheStagingAreaHoldsAllArrive)
{
  // The seventeenth chunk flushes the staging area from inside the push.
  auto o = MakeObject();
  std::vector<uint64_t> gelms(10, 5);
  {
    Loader l(*o);
    for (int32_t i = 0; i < 40; ++i) ASSERT_EQ(l.PushGChunk(0, i * 10, 10, gelms.data()), 0) << i;
    EXPECT_TRUE(l.CompleteUploads());
  }
  EXPECT_EQ(o->voxelDrawsSuspended, 0);
}

TEST_F(VramDataLoaderTest, AFailedUploadSuspendsDrawsWithOneLine)
{
  auto o = MakeObject();
  std::vector<uint64_t> gelms(1024, 7);
  kmtest::ProcessLogCapture log;
  const std::string line = "RenderVoxelUpload: load failed; voxel draws suspended until scene reload";
  struct Case
  {
    int32_t buffer, first, count;
  };
  // Another buffer; a write past the buffer's 4096 gelms.
  for (const Case& c : {Case{1, 0, 10}, Case{0, 4000, 200}}) {
    Loader l(*o);
    ASSERT_EQ(l.PushGChunk(c.buffer, c.first, c.count, gelms.data()), 0);
    EXPECT_FALSE(l.CompleteUploads()) << c.buffer << " " << c.first;
  }
  size_t lines = 0;
  for (const auto& e : log.Entries()) lines += e.text == line;
  EXPECT_EQ(lines, 1u);
  {
    Loader idle(*o);
    EXPECT_FALSE(idle.CompleteUploads()) << "suspended with nothing staged";
  }
  // Only valid chunks reach the buffer; unstaged pushes are checked too.
  Loader l(*o);
  EXPECT_EQ(l.PushGChunkToTargetRenderer(0, -1, 4, gelms.data()), -1);
  EXPECT_EQ(l.PushGChunkToTargetRenderer(2, 0, 4, gelms.data()), -1);
  EXPECT_EQ(l.PushGChunk(0, 0, 1025, gelms.data()), -1);
  EXPECT_FALSE(l.failed);
}

TEST_F(VramDataLoaderTest, TilesOutsideTheTexturesAreRefused)
{
  auto o = MakeObject();
  std::vector<uint32_t> texels(64 * 64, 0x01020304u);
  Loader l(*o);
  struct Tile
  {
    uint32_t texture, x, y, w, h;
    int32_t format;
  };
  for (const Tile& t : {Tile{1, 0, 0, 64, 64, 0}, Tile{0, 8160, 0, 64, 64, 0}, Tile{0, 0, 8160, 64, 64, 0},
                        Tile{0, 0, 0, 128, 64, 0}, Tile{0, 0, 0, 0, 64, 0}, Tile{0, 0, 0, 62, 64, 1},
                        Tile{0, 0, 0, 64, 64, 4}, Tile{0xFFFFFFFFu, 0, 0, 64, 64, 0}})
    EXPECT_EQ(l.PushTSegmToTargetRenderer(t.texture, t.x, t.y, t.w, t.h, t.format, texels.data()), -1)
        << t.texture << " " << t.x << "," << t.y << " " << t.w << "x" << t.h;
  EXPECT_EQ(o->helperTSegmImage, nullptr) << "nothing was uploaded";
  EXPECT_FALSE(l.failed);
}

TEST_F(VramDataLoaderTest, Dxt1TilesIntoAPbrHelperImageAreConverted)
{
  auto o = MakeObject();
  o->helperTSegmImage = std::make_unique<ke::Image>(Vec2ui(64, 64), ke::PixelFormat::UInt32);
  std::vector<uint64_t> blocks(256, 0x0000F800F800ull);
  kmtest::GLogCapture log;
  Loader l(*o);
  l.PushTSegmToTargetRenderer(0, 0, 0, 64, 64, 1, blocks.data());
  l.PushTSegmToTargetRenderer(0, 64, 0, 64, 64, 1, blocks.data());
  // The warning is process-wide (first use, then every 100000th): another test may have
  // taken the first.
  EXPECT_LE(log.Count("Using fallback to transcode DXT1wA source tsegm to PBR0 destination tsegm"), 1u);
  const uint32_t* px = reinterpret_cast<const uint32_t*>(o->helperTSegmImage->levels[0].data);
  EXPECT_NE(px[0], 0u);
  EXPECT_EQ(px[0], px[64 * 64 - 1]);
}

TEST_F(VramDataLoaderTest, ASegmentNarrowerThanTheHelperImageKeepsItsRows)
{
  // 32 x 32 segments into a 64 x 64 tile: row r of the segment is row r of the tile, for
  // texels and for rows of 4 x 4 blocks alike; the rest of the tile stays as it was.
  struct Case
  {
    ke::PixelFormat image;
    int32_t format;
    uint32_t unitBytes, units, rows; // per segment row unit: a texel or a block
  } cases[] = {{ke::PixelFormat::RGBA8888, 0, 4, 32, 32}, {ke::PixelFormat::DXT1_with_ALPHA, 1, 8, 8, 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.format));
    auto o = MakeObject();
    o->helperTSegmImage = std::make_unique<ke::Image>(Vec2ui(64, 64), c.image);
    std::vector<uint8_t> segment(size_t(c.unitBytes) * c.units * c.rows);
    for (size_t i = 0; i < segment.size(); ++i) segment[i] = uint8_t(1 + i / (size_t(c.unitBytes) * c.units));
    Loader l(*o);
    // The tile is filled before its upload (which the Null texture here refuses).
    l.PushTSegmToTargetRenderer(0, 0, 0, 32, 32, c.format, segment.data());
    const uint8_t* top = o->helperTSegmImage->levels[0].data;
    const size_t pitch = size_t(c.unitBytes) * c.units * 2, rowBytes = size_t(c.unitBytes) * c.units;
    for (uint32_t row = 0; row < c.rows; ++row) {
      EXPECT_EQ(top[row * pitch], uint8_t(row + 1)) << row;
      EXPECT_EQ(top[row * pitch + rowBytes - 1], uint8_t(row + 1)) << row;
      EXPECT_EQ(top[row * pitch + rowBytes], 0u) << "past the segment's row " << row;
    }
    EXPECT_EQ(top[c.rows * pitch], 0u) << "below the segment";
  }
}

} // namespace
