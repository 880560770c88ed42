/*
 * Turns render enumeration values into names, vertex format sizes and pixel block sizes, and keeps
 * two stage values per thread. The tables are indexed directly by the enumerator's number, so
 * their order has to follow the enumerations. Lookups check the range first and answer a fallback
 * (0, a 1 x 1 block, an empty string, null or a default name) instead of reading past a table. The
 * names are string literals: they stay valid for the whole run and are not freed.
 */
#include "Core/Image/PixelFormatInfo.h"
#include "Render/Backend/Common/RenderTypes.h"

#include <cstring>

namespace ke::render {

namespace {
// Each thread has its own copy, starting at 0. A stage set on one thread is not seen on another,
// so work handed across threads has to set it again there.
thread_local uint32_t tCurrentRenderStage = 0;
thread_local uint32_t tFrameStage = 0;

// The position is the stage number, so inserting a name anywhere but at the end renumbers the
// stages after it. Entry 0 doubles as the answer for numbers outside the table.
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
  // The table has 24 names, so 23 is the last stage with its own name and 24 already falls back.
  if (renderStage == 0 || renderStage >= std::size(kRenderStageNames)) return kRenderStageNames[0];
  return kRenderStageNames[renderStage];
}

const char* AttachmentBitName(uint64_t attachmentBit) noexcept
{
  // Matches a single bit, not a mask: 24, which is Color0 and Color1 together, hits no case and
  // gives "MAX_BIT".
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

namespace {
// Indexed by GfxVertexComponentFormat: {components per location, bytes}. A matrix AxB
// takes A locations of B components.
constexpr uint8_t kVertexFormats[51][2] = {
    {0, 0},                                                    // Unknown
    {1, 1}, {2, 2}, {3, 3}, {4, 4},                            // Int8
    {1, 2}, {2, 4}, {3, 6}, {4, 8},                            // Int16
    {1, 4}, {2, 8}, {3, 12}, {4, 16},                          // Int32
    {1, 1}, {2, 2}, {3, 3}, {4, 4},                            // UInt8
    {1, 2}, {2, 4}, {3, 6}, {4, 8},                            // UInt16
    {1, 4}, {2, 8}, {3, 12}, {4, 16},                          // UInt32
    {1, 4}, {2, 8}, {3, 12}, {4, 16},                          // Float
    {2, 16}, {3, 24}, {4, 32}, {2, 24}, {3, 36}, {4, 48}, {2, 32}, {3, 48}, {4, 64}, // FloatMat
    {1, 8}, {2, 16}, {3, 24}, {4, 32},                         // Double
    {2, 32}, {3, 48}, {4, 64}, {2, 48}, {3, 72}, {4, 96}, {2, 64}, {3, 96}, {4, 128}, // DoubleMat
};

// Shares its order with kSemanticNames. The first two entries are null because Unknown and Index
// have no shader attribute.
constexpr const char* kAttributeNames[15] = {nullptr,       nullptr,       "v_position0", "v_position1", "v_position2",
                                             "v_texCoord0", "v_color0",    "v_color1",    "v_normal0",   "v_normal1",
                                             "v_data0",     "v_data1",     "v_data2",     "v_data3",     "v_data4"};
constexpr const char* kSemanticNames[15] = {"Unknown", "Index",   "Position0", "Position1", "Position2",
                                            "TexCoord0", "Color0", "Color1",   "Normal0",   "Normal1",
                                            "Data0",   "Data1",   "Data2",     "Data3",     "Data4"};
constexpr const char* kShaderDataTypeNames[43] = {
    "Unknown",      "Bool",         "BoolVec2",     "BoolVec3",     "BoolVec4",     "Int",          "IntVec2",
    "IntVec3",      "IntVec4",      "UInt",         "UIntVec2",     "UIntVec3",     "UIntVec4",     "Float",
    "FloatVec2",    "FloatVec3",    "FloatVec4",    "FloatMat2x2",  "FloatMat2x3",  "FloatMat2x4",  "FloatMat3x2",
    "FloatMat3x3",  "FloatMat3x4",  "FloatMat4x2",  "FloatMat4x3",  "FloatMat4x4",  "Double",       "DoubleVec2",
    "DoubleVec3",   "DoubleVec4",   "DoubleMat2x2", "DoubleMat2x3", "DoubleMat2x4", "DoubleMat3x2", "DoubleMat3x3",
    "DoubleMat3x4", "DoubleMat4x2", "DoubleMat4x3", "DoubleMat4x4", "Image",        "Texture",      "Buffer",
    "AccelerationStructure"};
constexpr const char* kShaderStageNames[10] = {"MAX_ENUM", "Vertex", "Fragment",     "Compute",   "RayGen",
                                               "AnyHit",   "ClosestHit", "Miss", "Intersection", "Callable"};
} // namespace

uint32_t VertexFormatComponentCount(GfxVertexComponentFormat format) noexcept
{
  const auto v = uint32_t(format);
  // Components of one location, not of the whole format: FloatMat3x4 is {4, 48}, three locations
  // of 4 components, and gives 4.
  return v < std::size(kVertexFormats) ? kVertexFormats[v][0] : 0;
}

uint32_t VertexFormatSize(GfxVertexComponentFormat format) noexcept
{
  const auto v = uint32_t(format);
  // The size covers all locations of a matrix: FloatMat3x4 gives 48, which is 3 x 4 floats of 4
  // bytes.
  return v < std::size(kVertexFormats) ? kVertexFormats[v][1] : 0;
}

VertexSemantic VertexSemanticFromName(const char* attributeName) noexcept
{
  if (!attributeName) return VertexSemantic::Unknown;
  // Starts at 2 because entries 0 and 1 are null, which strcmp must not be given.
  for (uint32_t i = 2; i < std::size(kAttributeNames); ++i)
    if (std::strcmp(attributeName, kAttributeNames[i]) == 0) return VertexSemantic(i);
  return VertexSemantic::Unknown;
}

const char* VertexSemanticToAttributeName(VertexSemantic semantic) noexcept
{
  const auto v = uint32_t(semantic);
  return v < std::size(kAttributeNames) ? kAttributeNames[v] : nullptr;
}

const char* VertexSemanticName(VertexSemantic semantic) noexcept
{
  const auto v = uint32_t(semantic);
  return v < std::size(kSemanticNames) ? kSemanticNames[v] : "";
}

const char* ShaderDataTypeName(ShaderDataType type) noexcept
{
  const auto v = uint32_t(type);
  return v < std::size(kShaderDataTypeNames) ? kShaderDataTypeNames[v] : "";
}

const char* ShaderStageToString(ShaderType stage) noexcept
{
  const auto v = uint32_t(stage);
  // Stage 0 takes the same fallback name as a value above 9.
  return v >= 1 && v < std::size(kShaderStageNames) ? kShaderStageNames[v] : kShaderStageNames[0];
}

uint32_t GetCurrentRenderStage() noexcept { return tCurrentRenderStage; }
void SetCurrentRenderStage(uint32_t renderStage) noexcept { tCurrentRenderStage = renderStage; }
uint32_t GetFrameStage() noexcept { return tFrameStage; }
void SetFrameStage(uint32_t frameStage) noexcept { tFrameStage = frameStage; }

uint64_t PixelFormatBlockBytes(PixelFormat format) noexcept
{
  // Both checks come before the descriptor lookup, so Unknown and out-of-range values never reach
  // it.
  if (static_cast<uint32_t>(format) == 0 || static_cast<uint32_t>(format) >= kPixelFormatCount) return 0;
  return pixelformat::GetBytesPerPixelOrBlock(pixelformat::GetPixelFormatDescriptor(format));
}

PixelBlockSize PixelFormatBlockSize(PixelFormat format) noexcept
{
  PixelBlockSize size;
  if (static_cast<uint32_t>(format) == 0 || static_cast<uint32_t>(format) >= kPixelFormatCount) return size;
  const auto& d = pixelformat::GetPixelFormatDescriptor(format);
  // A descriptor that leaves a block dimension at 0 counts as 1, so callers can divide by the
  // result. The depth keeps its default of 1.
  size.width = d.blockWidth ? d.blockWidth : 1;
  size.height = d.blockHeight ? d.blockHeight : 1;
  return size;
}

} // namespace ke::render
