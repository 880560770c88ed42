#include "Render/Backend/Common/RenderTypes.h"

namespace ke::render {

namespace {
thread_local uint32_t tCurrentRenderStage = 0;
thread_local uint32_t tFrameStage = 0;

constexpr const char* kRenderStageNames[] = {
    "Unlabelled draw",
    "Voxel color",
    "Shadow depth",
    "Scene objects",
    "UI",
    "SSAO evaluation",
    "SSAO blur horizontal",
    "SSAO blur vertical",
    "SSAO composite",
    "SSAO + fog composite",
    "Fog composite",
    "Tone mapping",
    "FXAA",
    "Depth of field",
    "Depth of field downsample",
    "Screen-space reflections",
    "SSR depth reduction",
    "Screen composite",
    "Outline composite",
    "Outline mask",
    "Environment convolution",
    "Billboards",
    "God rays",
    "God rays composite",
};
} // namespace

const char* GetRenderStageName(uint32_t renderStage) noexcept
{
  if (renderStage == 0 || renderStage >= std::size(kRenderStageNames)) return kRenderStageNames[0];
  return kRenderStageNames[renderStage];
}

const char* AttachmentBitName(uint64_t attachmentBit) noexcept
{
  switch (attachmentBit) {
  case 2: return "Depth";
  case 4: return "DepthAndStencil";
  case 8: return "Color0";
  case 16: return "Color1";
  case 32: return "Color2";
  case 64: return "Color3";
  default: return "MAX_BIT";
  }
}

uint32_t GetCurrentRenderStage() noexcept { return tCurrentRenderStage; }
void SetCurrentRenderStage(uint32_t renderStage) noexcept { tCurrentRenderStage = renderStage; }
uint32_t GetFrameStage() noexcept { return tFrameStage; }
void SetFrameStage(uint32_t frameStage) noexcept { tFrameStage = frameStage; }

uint64_t PixelFormatBlockBytes(PixelFormat format) noexcept
{
  if (static_cast<uint32_t>(format) == 0 || static_cast<uint32_t>(format) >= kPixelFormatCount) return 0;
  return pixelformat::GetBytesPerPixelOrBlock(pixelformat::GetPixelFormatDescriptor(format));
}

PixelBlockSize PixelFormatBlockSize(PixelFormat format) noexcept
{
  PixelBlockSize size;
  if (static_cast<uint32_t>(format) == 0 || static_cast<uint32_t>(format) >= kPixelFormatCount) return size;
  const auto& d = pixelformat::GetPixelFormatDescriptor(format);
  size.width = d.blockWidth ? d.blockWidth : 1;
  size.height = d.blockHeight ? d.blockHeight : 1;
  return size;
}

} // namespace ke::render
