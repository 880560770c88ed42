/*
 * Stands in for a graphics device: storages are built from their descriptions alone, uploaded data
 * is dropped, and reads are checked and then answered with zeroed memory. Render targets made from
 * handles are validated and sorted by CreateRenderTargetViews, which then hands over to
 * CreateRenderTargetStorage. ReadTexture depends on NullReadTextureBytes for the size it may
 * clear. Present is the one call that takes time: it sleeps out the rest of the frame interval and
 * then advances an atomic counter that other threads can read.
 */
#include "Render/Backend/Null/BackendNull.h"

#include "Core/Log/Log.h"
#include "Core/Script/FrameTime.h"
#include "Core/Thread/Thread.h"
#include "Core/UI/GLContext.h"
#include "Render/Backend/Common/RenderTypes.h"
#include "Render/Backend/Null/SurfaceQueries.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace ke::render {

BackendNull::BackendNull(const RenderDeviceSettings& settings)
{
  mCapabilities.drawingCommands = uint32_t(DrawingCommandsFlags::BaseVertex) | uint32_t(DrawingCommandsFlags::BaseInstance);
  mCapabilities.pixelFormats.fill(1);
  mDevice.settings = settings;
  mDevice.options.debugOutputLevel = settings.debugLevel;
  // A refresh-rate hint of 0 gives no rate to pace to: such a backend presents unpaced.
  if (settings.vsyncMode != VSyncMode::Disabled && settings.refreshRateHint > 0)
    mFrameInterval = 1.0 / double(settings.refreshRateHint);
  mNativeWindow = settings.nativeWindow;
  AdoptPendingShaderSet();
}

// The tables are cleared in this destructor, while the object is still a BackendNull; once the
// base destructor runs, virtual calls no longer reach the overrides of this class.
BackendNull::~BackendNull()
{
  // Render targets let go of their attachments before the textures go.
  ClearTables({&PipelineTable(), &RenderTargetTable(), &ShaderTable(), &SamplerTable(), &BufferTable(),
               &TextureTable()});
}

bool BackendNull::Present(uint64_t* frameNumber)
{
  if (mFrameInterval > 0.0) {
    // Only the unused part of the interval is slept: at 60 Hz, 10 ms after the last present, about
    // 6.7 ms remain. A late frame gives a negative value and goes out at once.
    const double remaining = mFrameInterval - (GetAppTime() - mLastPresent);
    if (remaining > 0.0) Thread::PreciseSleep(remaining);
    // Stamped after the sleep, so the next interval starts from the actual present and a late
    // frame does not shorten the one after it.
    mLastPresent = GetAppTime();
  }
  // fetch_add returns the count before the increment: the first present reports frame 0, and
  // PresentedFrameCount answers 1 afterwards.
  const uint64_t presented = mPresentedFrames.fetch_add(1, std::memory_order_acq_rel);
  if (frameNumber) *frameNumber = presented;
  return true;
}

bool BackendNull::QuerySwapChainInfo(SwapChainInfo& out)
{
  // Cleared before the window check, so a backend without a window succeeds with a size of 0 x 0
  // and an Unknown format.
  out = {};
  if (!mNativeWindow) return true;
  // No Win32 here: the client rectangle and the device context's pixel format
  // (utils::QuerySurfceSizeWin32 and QuerySurfceFormatWin32) have nothing to ask, so the
  // size is the window layer's pixel size of its window for the handle. That window is
  // this platform's device context too: with none, the size query already fails, so there
  // is no separate context failure.
  void* window = platform::FindGLWindow(mNativeWindow);
  // QueryWindowPixelSize answers true even when there is no size, so the tests for 0 are what turn
  // an empty window into a failure.
  if (!window || !utils::QueryWindowPixelSize(window, out.width, out.height) || out.width == 0 || out.height == 0) {
    // The query may have filled in one of the two dimensions; a failed call hands back neither.
    out = {};
    KE_LOG_ERROR("Failed to query surface size");
    return false;
  }
  // The window library's surfaces are 8 bits per channel RGBA here, as the GL backend
  // reports its own.
  out.format = PixelFormat::RGBA8888;
  return true;
}

bool BackendNull::ReadBuffer(BufferBase*, uint64_t, uint64_t size, void* destination)
{
  // A null destination is accepted only for a read of 0 bytes. The buffer and the offset play no
  // part, so no range is checked here.
  if (size && !destination) return false;
  if (size) std::memset(destination, 0, size);
  return true;
}

namespace {
uint64_t CeilDiv(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

// Blocks of one axis: origin rounded down, extent rounded up to the block, limited to the level.
uint64_t AxisBlocks(uint32_t start, uint32_t end, uint32_t levelSize, uint32_t shift, uint32_t block)
{
  // Shifting a 32-bit value by 32 or more is undefined in C++, so such deep levels are taken as 0
  // explicitly.
  const uint64_t s = shift < 32 ? start >> shift : 0;
  // Rounds down to a block boundary: a start of 5 with blocks of 4 gives an origin of 4.
  const uint64_t origin = s - s % block;
  // A reversed or empty range counts as 0 here, and the maximum below raises it to one texel.
  const uint64_t span = end > start ? end - start : 0;
  uint64_t extent = std::max<uint64_t>(1, shift < 32 ? span >> shift : 0);
  extent = CeilDiv(extent, block) * block;
  // Clips the rounded extent to the level: 6 texels in blocks of 4 become 8, are cut back to 6,
  // and still count as 2 blocks. An origin at or past the end leaves 0, which the last line turns
  // into one block.
  extent = std::min<uint64_t>(extent, levelSize > origin ? levelSize - origin : 0);
  return std::max<uint64_t>(1, CeilDiv(extent, block));
}
} // namespace

uint64_t NullReadTextureBytes(const TextureDescription& d, const TextureRegion& region, int32_t firstLevel,
                              uint32_t levelCount, PixelFormat dataFormat) noexcept
{
  if (levelCount == 0) return 0;
  const uint64_t blockBytes = PixelFormatBlockBytes(dataFormat);
  if (blockBytes == 0 || d.levelCount == 0) return 0;
  const PixelBlockSize b = PixelFormatBlockSize(dataFormat);
  // The region holds a begin and an end for each axis, in the order x, y, z.
  uint32_t x0 = region[0], x1 = region[1], y0 = region[2], y1 = region[3], z0 = region[4], z1 = region[5];
  uint64_t layers = 1;
  // Arrays carry their layer range in the axis after their last real one: y for 1D arrays, z for
  // 2D arrays and cubes. It is taken out as a plain count because layers, unlike texels, do not
  // halve from level to level. An empty layer range makes the total 0.
  if (d.type == TextureType::Texture1DArray) {
    layers = y1 > y0 ? y1 - y0 : 0;
    y0 = 0, y1 = 1;
  } else if (d.type == TextureType::Texture2DArray || d.type == TextureType::TextureCube ||
             d.type == TextureType::TextureCubeArray) {
    layers = z1 > z0 ? z1 - z0 : 0;
    z0 = 0, z1 = 1;
  }
  // A negative first level becomes 0, and one past the chain becomes the last level: 9 in a chain
  // of 4 reads level 3.
  const uint32_t first = std::min<uint32_t>(uint32_t(std::max(firstLevel, 0)), d.levelCount - 1);
  uint64_t total = 0;
  for (uint32_t i = 0; i < levelCount; ++i) {
    const uint32_t level = first + i;
    const uint32_t w = std::max<uint32_t>(1, level < 32 ? d.width >> level : 0);
    const uint32_t h = std::max<uint32_t>(1, level < 32 ? d.height >> level : 0);
    const uint32_t dp = std::max<uint32_t>(1, level < 32 ? d.depth >> level : 0);
    uint64_t bytes;
    // The region is given in texels of the first level read, so it is shifted by i, while the
    // level's own size is shifted by the absolute level. An overflow in any step answers 0, which
    // ReadTexture treats as a failure instead of clearing a wrapped size.
    if (__builtin_mul_overflow(layers, AxisBlocks(z0, z1, dp, i, b.depth), &bytes) ||
        __builtin_mul_overflow(bytes, AxisBlocks(y0, y1, h, i, b.height), &bytes) ||
        __builtin_mul_overflow(bytes, AxisBlocks(x0, x1, w, i, b.width), &bytes) ||
        __builtin_mul_overflow(bytes, blockBytes, &bytes) || __builtin_add_overflow(total, bytes, &total))
      return 0;
  }
  return total;
}

bool BackendNull::ReadTexture(TextureBase* texture, const TextureRegion& region, int32_t firstLevel,
                              uint32_t levelCount, PixelFormat dataFormat, void* destination, uint64_t destinationSize)
{
  if (!texture) return false;
  // Comes before the destination checks, so a read of no levels succeeds even with a null
  // destination.
  if (levelCount == 0) return true;
  const uint64_t bytes = NullReadTextureBytes(texture->Description(), region, firstLevel, levelCount, dataFormat);
  if (bytes == 0) {
    KE_LOG_ERROR("BackendNull::ReadTexture: the region does not compute in format {}", uint32_t(dataFormat));
    return false;
  }
  if (!destination || destinationSize < bytes) {
    KE_LOG_ERROR("BackendNull::ReadTexture: the destination holds {} bytes, the levels need {}", destinationSize,
                 bytes);
    return false;
  }
  std::memset(destination, 0, bytes);
  return true;
}

bool BackendNull::BeginRegion(const char* label)
{
  if (Options().debugOutputLevel > 0) KE_LOG_INFO("[BackendNull] Debug Region Begin {}", label ? label : "");
  return true;
}

bool BackendNull::EndRegion()
{
  if (Options().debugOutputLevel > 0) KE_LOG_INFO("[BackendNull] Debug Region End");
  return true;
}

bool BackendNull::InsertMarker(const char* label)
{
  if (Options().debugOutputLevel > 0) KE_LOG_INFO("[BackendNull] Debug Marker '{}'", label ? label : "");
  return true;
}

std::unique_ptr<RenderTargetBase> BackendNull::CreateRenderTargetViews(const RenderTargetDescription& description,
                                                                     const std::vector<ResourceHandle>& handles,
                                                                     const char* name)
{
  const std::vector<RenderTargetAttachmentDescription>& list = description.attachments;
  if (description.width == 0 || description.height == 0 || list.empty() || list.size() != handles.size()) {
    KE_LOG_ERROR("[BackendNull] Render target '{}' needs a size and one texture per attachment", name ? name : "");
    return nullptr;
  }
  // Storage keeps its attachments lowest bit first.
  std::vector<size_t> order(list.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Sorts indices and not the descriptions, so that handles and layers can be picked in the same
  // order: bits {8, 2} give the order {1, 0}.
  std::sort(order.begin(), order.end(),
            [&](size_t a, size_t b) { return list[a].attachmentBit < list[b].attachmentBit; });
  uint64_t mask = 0;
  std::vector<TextureBase*> textures;
  std::vector<uint32_t> layers;
  for (size_t i : order) {
    const RenderTargetAttachmentDescription& a = list[i];
    const uint64_t bit = a.attachmentBit;
    // The value and-ed with itself minus one is nonzero when more than one bit is set: 12 & 11 =
    // 8. The mask gathered so far catches a bit that was already used.
    if (bit == 0 || (bit & (bit - 1)) != 0 || std::string_view(AttachmentBitName(bit)) == "MAX_BIT" ||
        (mask & bit) != 0) {
      KE_LOG_ERROR("[BackendNull] Render target '{}' has an unknown or repeated attachment bit {}", name ? name : "",
                   bit);
      return nullptr;
    }
    TextureBase* t = TextureStorageOf(handles[i]);
    if (!t) {
      KE_LOG_ERROR("[BackendNull] Render target '{}': the {} attachment texture does not exist", name ? name : "",
                   AttachmentBitName(bit));
      return nullptr;
    }
    // A description with 0 layers counts as having one, so layer 0 is accepted.
    const uint32_t available = std::max(t->Description().layers, 1u);
    if (a.layer >= available) {
      KE_LOG_ERROR("[BackendNull] Render target '{}': layer {} of the {} attachment is outside its {} layers",
                   name ? name : "", a.layer, AttachmentBitName(bit), available);
      return nullptr;
    }
    mask |= bit;
    textures.push_back(t);
    layers.push_back(a.layer);
  }
  const RenderTargetStorageDescription rd{description.width, description.height, 1, 0, mask};
  // Textures and layers were pushed together in ascending bit order and so match the mask entry by
  // entry.
  return CreateRenderTargetStorage(rd, textures, name, nullptr, layers.data(), false);
}

std::unique_ptr<RenderTargetBase> BackendNull::CreateRenderTargetStorage(
    const RenderTargetStorageDescription& description, const std::vector<TextureBase*>& textures, const char* name,
    const uint32_t* mipLevels, const uint32_t* layers, bool)
{
  auto target = std::make_unique<RenderTargetNull>(*this, description, textures, name);
  target->SetAttachmentViews(mipLevels, layers);
  return target;
}

std::unique_ptr<ShaderBase> BackendNull::CreateShaderStorage(const ShaderDescription& description, const char*,
                                                             uint64_t, const char* name)
{
  // The source is not looked at, so any text yields a shader of the described stage.
  return std::make_unique<ShaderNull>(*this, description.stage, name);
}

std::unique_ptr<TextureBase> BackendNull::CreateTextureStorage(const TextureDescription& description, PixelFormat,
                                                               const void*, bool generateMipmaps, const char* name)
{
  // An explicit level count wins over generated mipmaps.
  const bool generate = generateMipmaps && description.levelCount <= 1;
  return std::make_unique<TextureNull>(*this, description, generate, name);
}

std::unique_ptr<BufferBase> BackendNull::CreateBufferStorage(const BufferDescription& description, const void*,
                                                             const char* name)
{
  return std::make_unique<BufferNull>(*this, description, name);
}

std::unique_ptr<SamplerBase> BackendNull::CreateSamplerStorage(const SamplerDescription& description, const char* name)
{
  return std::make_unique<SamplerNull>(*this, description, name);
}

std::unique_ptr<BackendBase> CreateBackendNull(const RenderDeviceSettings& settings)
{
  return std::make_unique<BackendNull>(settings);
}

// CreateBackend can build this kind only after the constructor has been registered here.
void InstallBackendNull() noexcept { SetBackendConstructor(BackendType::Null, &CreateBackendNull); }

} // namespace ke::render
