/*
 * Moves texture tiles and geometry chunks into the owner's textures and geometry buffer, either
 * from staging slots or directly when staging does not accept them. A push tries staging first,
 * and CompleteUploads later empties both staging areas, tiles before chunks. Before each upload
 * the accumulated draws are issued and the atom batch is flushed, so earlier draws keep the data
 * they were recorded against. Two flags tie the steps together: mCompleting stops a flush from
 * starting again inside itself, and failed, once set, is never cleared here and ends in the
 * owner's voxel draws being suspended.
 */
#include "VramDataLoader.h"

#include "Core/Image/Image.h"
#include "Core/Image/PixelFormat.h"
#include "Core/Image/PixelFormatInfo.h"
#include "Core/Log/KELog.h"
#include "Core/Log/Log.h"
#include "Core/Script/FrameTime.h"
#include "Render/PreRender/Resources/Textures/Texture.h"
#include "km_t/TLogStream.h"
#include "kmRendScene/kmRendVScene.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace ke::studio {

namespace {

// Ties a streamed format code to its pixel format, its log text and its size rule. When block is
// set, texels are stored as 4x4 blocks, so sizes and row counts must be worked out in blocks.
struct FormatInfo
{
  PixelFormat pixelFormat;
  const char* text;
  bool block;
};

// Serves both the tiles' format codes and those of the materials. An unknown code returns false
// and leaves out unwritten, so callers must test the result before reading it.
bool LookUpFormat(int32_t code, FormatInfo& out)
{
  switch (code) {
  case 0: out = {PixelFormat::RGBA8888, "RGBA8888", false}; return true;
  case 1: out = {PixelFormat::DXT1_with_ALPHA, "DXT1_with_ALPHA", true}; return true;
  case 2: out = {PixelFormat::UInt32, "PBR_FMT0-as-UInt32", false}; return true;
  case 3: out = {PixelFormat::ETC2_RGBA_PUNCHTHROUGH_ALPHA, "ETC2_RGBA_PUNCHTHROUGH_ALPHA", true}; return true;
  default: return false;
  }
}

// Block formats take 8 bytes per 4x4 block, which is half a byte per texel; the others take 4
// bytes per texel. A 64x64 tile is 2048 bytes in the first case and 16384 in the second.
uint64_t SegmentBytes(const FormatInfo& f, uint64_t w, uint64_t h) { return f.block ? w * h / 2 : w * h * 4; }

// One report every 10 seconds of application time.
struct RateLimit
{
  // Starting 10 seconds in the past lets the first report through at once.
  double last = GetAppTime() - 10.0;
  bool Due()
  {
    const double now = GetAppTime();
    if (now - last < 10.0) return false;
    // Only a granted report moves the time on. Suppressed calls do not extend the wait, so a
    // constant error still shows up every 10 seconds.
    last = now;
    return true;
  }
};

void ErrorLine(const std::string& text)
{
  gLog.SetAttr(KM_ATTR_RED);
  gLog << text.c_str();
  // The attribute goes back to grey, not to whatever was set before the call.
  gLog.SetAttr(KM_ATTR_GREY);
}

void WarningLine(const std::string& text)
{
  gLog.SetAttr(KM_ATTR_YELLOW);
  gLog << text.c_str();
  gLog.SetAttr(KM_ATTR_GREY);
}

} // namespace

VPuzzleObject::VRAMDataLoader::VRAMDataLoader(VPuzzleObject& o) : owner(o)
{
  // Switches are stored as floats, and any value other than zero turns one on.
  const auto on = [](const char* key, float def) { return KELog::GetValue(key, def) != 0.0f; };
  atomBatching = on("DevRend/AtomBatching", 1.0f);
  atomDirectConstants = on("DevRend/AtomDirectConstants", 1.0f);
  atomBulkConstants = on("DevRend/AtomBulkConstants", 1.0f);
  atomDirectConstantsCheck = on("DevRend/AtomDirectConstantsCheck", 0.0f);
  // The range count ends up between 1 and 256 with its fraction dropped: 3.9 gives 3, 0.5 or a
  // negative value gives 1, and 1000 gives 256.
  const float ranges = KELog::GetValue("DevRend/AtomBatchRanges", 256.0f);
  // NaN reads as the default.
  atomBatchRanges = ranges >= 1.0f ? uint64_t(std::min(ranges, 256.0f)) : (ranges < 1.0f ? 1 : 256);
}

// Finishes pending work instead of dropping it. Uploads go first so that the remaining draws find
// their data in place, and the atom batch is flushed last.
VPuzzleObject::VRAMDataLoader::~VRAMDataLoader()
{
  CompleteUploads();
  if (draws.count) DrawAccumulatedGChunks();
  FlushAtomBatch();
}

// Returns true while voxel draws are still allowed. A nested call, made by a draw during a flush,
// only reports that state and leaves the staging areas to the outer call.
bool VPuzzleObject::VRAMDataLoader::CompleteUploads()
{
  // The flushes draw what is staged first, which asks for completed uploads again.
  if (mCompleting) return !owner.voxelDrawsSuspended;
  mCompleting = true;
  if (tsegms.count && FlushTSegms() != 0) failed = true;
  if (gchunks.count && FlushGChunks() != 0) failed = true;
  mCompleting = false;
  // Testing the suspended flag before it is set on the next line keeps this error to a single log
  // entry per suspension.
  if (failed && !owner.voxelDrawsSuspended)
    KE_LOG_ERROR("RenderVoxelUpload: load failed; voxel draws suspended until scene reload");
  if (failed) owner.voxelDrawsSuspended = 1;
  return !owner.voxelDrawsSuspended;
}

int32_t VPuzzleObject::VRAMDataLoader::PushTSegm(int32_t texture, int32_t x, int32_t y, int32_t width, int32_t height,
                                                 int32_t format, const void* texels)
{
  // A result of 0 means the tile was taken and nothing more is needed. Any other result leads to a
  // direct upload, provided the arguments are valid.
  if (VRAMMultiDataConsumer::PushTSegm(texture, x, y, width, height, format, texels) == 0) return 0;
  // A refused tile is not retried unstaged.
  if (!texels || texture < 0 || x < 0 || y < 0 || width < 1 || height < 1 || width > kMaxTSegmSide ||
      height > kMaxTSegmSide)
    return -1;
  // The range checks above work on the signed values, because a negative position cast first would
  // turn into a huge unsigned one.
  return PushTSegmToTargetRenderer(uint32_t(texture), uint32_t(x), uint32_t(y), uint32_t(width), uint32_t(height),
                                   format, texels);
}

int32_t VPuzzleObject::VRAMDataLoader::FlushTSegms()
{
  if (failed) return -1;
  // Remembers whether this call raised the guard. When CompleteUploads already holds it, it must
  // stay up until the gchunks are flushed too.
  const bool outer = !mCompleting;
  mCompleting = true;
  const int32_t result = FlushTSegmsNow();
  if (outer) mCompleting = false;
  return result;
}

// Uploads the staged tiles in push order and stops at the first one that is not accepted. Even a
// plain refusal, which does not set failed in the upload itself, becomes a lasting failure here.
int32_t VPuzzleObject::VRAMDataLoader::FlushTSegmsNow()
{
  for (uint32_t i = 0; i < tsegms.count; ++i) {
    const auto& e = tsegms.entries[i];
    if (PushTSegmToTargetRenderer(uint32_t(tsegms.texture), uint32_t(e.x), uint32_t(e.y), uint32_t(e.width),
                                  uint32_t(e.height), tsegms.format, GetTSegmStagingSlot(i)) != 0) {
      failed = true;
      break;
    }
  }
  // The staging state is reset on failure as well, so tiles after the failing one are discarded.
  // The -1 values mark that no texture or format is bound to the area.
  tsegms.count = 0;
  tsegms.width = tsegms.height = 0;
  tsegms.segmentBytes = 0;
  tsegms.texture = -1;
  tsegms.format = -1;
  return failed ? -1 : 0;
}

// Copies or transcodes one tile into the owner's helper image, then updates the texture from that
// image at x, y. Refused arguments return -1 without setting failed; a texture update that fails
// does set it.
int32_t VPuzzleObject::VRAMDataLoader::PushTSegmToTargetRenderer(uint32_t texture, uint32_t x, uint32_t y,
                                                                 uint32_t width, uint32_t height, int32_t format,
                                                                 const void* texels)
{
  // Static, so all loaders share these limits. Each message has its own, and one kind of error
  // cannot silence another.
  static RateLimit sNoMaterial, sUnsupported, sTooLarge;
  static uint32_t sFallbackCountdown = 0;
  // An upload closes the atom batch: its draws must not see the new texels.
  DrawAccumulatedGChunks();
  FlushAtomBatch();
  // Sums are widened because x = 0xFFFFFFF0 plus a width of 32 would wrap to 16 in 32 bits and
  // pass the size test.
  FormatInfo f;
  if (!LookUpFormat(format, f) || !texels) return -1;
  // Streamed positions index the owner's textures: the index, the tile's
  // sides and its place inside the texture are checked in 64 bits.
  if (texture >= owner.textures.size() || !owner.textures[texture] || width < 1 || height < 1 ||
      width > uint32_t(kMaxTSegmSide) || height > uint32_t(kMaxTSegmSide) || (f.block && (width % 4 || height % 4)) ||
      uint64_t(x) + width > owner.tsegmTextureDesc.width || uint64_t(y) + height > owner.tsegmTextureDesc.height) {
    KE_LOG_ERROR("VPuzzleObject::VRAMDataLoader::PushTSegmToTargetRenderer: refused tile ({})",
                 fmt::format("texture {} of {} at {},{} size {}x{}", texture, owner.textures.size(), x, y, width,
                             height));
    return -1;
  }
  // The helper image is created once per owner and then reused. Its size and format come from the
  // first usable material, not from the tile, so later tiles must fit that choice.
  if (!owner.helperTSegmImage) {
    const KERendVolume::_RAtomTSegmMan& man = KERendVolume::RenderContext().tsegmMan;
    const KERendVolume::_RAtomTSegmMan::_Mat* mat = nullptr;
    for (uint32_t m = 0; m < man.mats.highWater && !mat; ++m) {
      const auto* c = const_cast<KERendVolume::_RAtomTSegmMan&>(man).Mat(int32_t(m));
      // Widening the first factor makes the whole product 64-bit, so large dimensions cannot
      // overflow the test.
      if (c && c->format != -1 && c->format != -2 && int64_t(c->width) * c->height * c->depth > 0) mat = c;
    }
    if (!mat) {
      if (sNoMaterial.Due())
        ErrorLine("Error: VPuzzleObject::VRAMDataLoader::PushTSegmToTargetRenderer: Cannot upload tsegm - no valid "
                  "tsegm material found\n");
      return -1;
    }
    FormatInfo mf;
    if (!LookUpFormat(mat->format, mf) || mat->cellWidth < 1 || mat->cellHeight < 1 ||
        mat->cellWidth > kMaxTSegmSide || mat->cellHeight > kMaxTSegmSide) {
      if (sUnsupported.Due())
        ErrorLine("Error: VPuzzleObject::VRAMDataLoader::PushTSegmToTargetRenderer: Unsupported texel format of tsegm "
                  "texture - cannot create helper image for tsegm upload\n");
      return -1;
    }
    // Zero-filled, then the first segment is copied below: the pushed texels
    // may cover less than the image.
    owner.helperTSegmImage = std::make_unique<Image>(Vec2ui(uint32_t(mat->cellWidth), uint32_t(mat->cellHeight)),
                                                     mf.pixelFormat);
    WarningLine("Created helper_tsegm_image as a " + std::to_string(mat->cellWidth) + "x" +
                std::to_string(mat->cellHeight) + " image with " + mf.text + " format.\n");
  }
  Image& image = *owner.helperTSegmImage;
  const Image::Level* top = image.levels.empty() ? nullptr : &image.levels[0];
  if (!top || !top->data || top->width < width || top->height < height) {
    if (sTooLarge.Due())
      ErrorLine("Error: VPuzzleObject::VRAMDataLoader::PushTSegmToTargetRenderer: Cannot push tsegm - incoming tsegm "
                "too large (" + std::to_string(width) + "x" + std::to_string(height) +
                ") while currently used tsegms are smaller (" + std::to_string(top ? top->width : 0) + "x" +
                std::to_string(top ? top->height : 0) + ")\n");
    return -1;
  }
  const uint64_t bytes = SegmentBytes(f, width, height);
  if (image.format == f.pixelFormat && bytes <= top->size) {
    // A segment narrower than the image keeps its rows at the image's row pitch (rows of
    // 4 x 4 blocks for the block formats); copied whole it would fold into fewer rows.
    const uint64_t rowBytes = SegmentBytes(f, width, f.block ? 4 : 1);
    // For a 64x32 block tile, rowBytes is 64 * 4 / 2 = 128 and there are 32 / 4 = 8 rows. In a
    // 128-wide image the pitch is 256, so the second row is read from byte 128 and written at byte
    // 256.
    const uint64_t pitch = SegmentBytes(f, top->width, f.block ? 4 : 1);
    const uint32_t rows = f.block ? height / 4 : height;
    if (pitch == rowBytes) {
      std::memcpy(top->data, texels, size_t(bytes));
    } else {
      for (uint32_t row = 0; row < rows; ++row)
        std::memcpy(top->data + size_t(row) * pitch, static_cast<const uint8_t*>(texels) + size_t(row) * rowBytes,
                    size_t(rowBytes));
    }
  } else if ((image.format == PixelFormat::R32f || image.format == PixelFormat::UInt32) &&
             f.pixelFormat == PixelFormat::DXT1_with_ALPHA && uint64_t(width) * height * 4 <= top->size) {
    // Logs the first fallback and then one in every 100000, since this path can run for every
    // tile.
    if (sFallbackCountdown++ % 100000 == 0) {
      const std::string text = std::string("VPuzzleObject::VRAMDataLoader::PushTSegmToTargetRenderer: Using fallback "
                                           "to transcode DXT1wA source tsegm to PBR0 destination tsegm - this is "
                                           "fast, single-threaded code, but this is the wrong place to do it "
                                           "(dbgFmtStr=") + f.text + ")!";
      WarningLine("Warning: " + text + "\n");
      KE_LOG_WARN("{}", text);
    }
    // The output has 4 bytes per texel, hence the size test above and a row pitch of four times
    // the image width, not the tile width.
    ConvertDXT1ToPBR0(reinterpret_cast<uint32_t*>(top->data), static_cast<const uint64_t*>(texels), int32_t(width),
                      int32_t(height), 1.0f, top->width * 4);
  } else {
    const std::string src = PixelFormatToString(f.pixelFormat), dst = PixelFormatToString(image.format);
    ErrorLine("Error: VPuzzleObject::VRAMDataLoader::PushTSegmToTargetRenderer: Incompatible tsegm format pushed to "
              "consumer, source is '" + src + "', dest is '" + dst + "' (dbgFmtStr=" + f.text + ")!\n");
    KE_LOG_ERROR("VPuzzleObject::VRAMDataLoader::PushTSegmToTargetRenderer: Incompatible tsegm format pushed to "
                 "consumer, source is '{}', dest is '{}' (dbgFmtStr={})!",
                 src, dst, f.text);
  }
  // The draws issued at the top may have run into an upload failure, so the flag is checked again
  // before the texture is touched.
  if (failed) return -1;
  if (!owner.textures[texture]->UpdateByImage(image, x, y, 0)) {
    failed = true;
    return -1;
  }
  return 0;
}

int32_t VPuzzleObject::VRAMDataLoader::PushGChunk(int32_t buffer, int32_t first, int32_t count, const void* elements)
{
  if (VRAMMultiDataConsumer::PushGChunk(buffer, first, count, elements) == 0) return 0;
  if (!elements || count < 1 || uint32_t(count) > kGChunkSlotElements) return -1;
  // A negative buffer becomes a large unsigned number here and is refused by the test for buffer
  // 0; a negative first is refused there too.
  return PushGChunkToTargetRenderer(uint32_t(buffer), first, count, elements);
}

int32_t VPuzzleObject::VRAMDataLoader::FlushGChunks()
{
  if (failed) return -1;
  // A full staging area flushes from inside a push: the draws issued before each upload
  // must not complete the uploads again, which would flush this area under the loop.
  const bool outer = !mCompleting;
  mCompleting = true;
  const int32_t result = FlushGChunksNow();
  if (outer) mCompleting = false;
  return result;
}

// Writes the staged chunks in order until one fails. The remaining ones are then dropped and
// failed is set.
int32_t VPuzzleObject::VRAMDataLoader::FlushGChunksNow()
{
  bool bad = false;
  render::VertexBuffer* vb = owner.geometryBuffer.get();
  for (uint32_t i = 0; i < gchunks.count && !bad; ++i) {
    DrawAccumulatedGChunks();
    FlushAtomBatch();
    const auto& e = gchunks.entries[i];
    // Elements are 8 bytes, so first = 1000 with count = 16 writes 128 bytes at offset 8000. The
    // 64-bit product matters because a large first times 8 exceeds 32 bits. failed is read again
    // on every pass because the draws just issued may have set it.
    if (failed || gchunks.buffer != 0 || e.first < 0 || e.count < 1 || uint32_t(e.count) > kGChunkSlotElements ||
        !vb || !vb->UpdateStreamRaw(0, uint64_t(e.first) * 8, GetGChunkStagingSlot(i), uint64_t(e.count) * 8, false))
      bad = true;
  }
  if (bad) failed = true;
  gchunks.buffer = -1;
  gchunks.count = 0;
  return bad ? -1 : 0;
}

// Direct path for a chunk that was not staged, with the same limits as the flush. Bad arguments
// only return -1, while a failed buffer update sets failed and so blocks later uploads.
int32_t VPuzzleObject::VRAMDataLoader::PushGChunkToTargetRenderer(uint32_t buffer, int32_t first, int32_t count,
                                                                  const void* elements)
{
  DrawAccumulatedGChunks();
  FlushAtomBatch();
  render::VertexBuffer* vb = owner.geometryBuffer.get();
  if (failed || buffer != 0 || first < 0 || count < 1 || uint32_t(count) > kGChunkSlotElements || !vb) return -1;
  if (!vb->UpdateStreamRaw(0, uint64_t(first) * 8, elements, uint64_t(count) * 8, false)) {
    failed = true;
    return -1;
  }
  return failed ? -1 : 0;
}

} // namespace ke::studio
